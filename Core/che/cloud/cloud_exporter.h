// Hourly statistics per activity state for the cloud: the CHE worker feeds one sample at a time;
// the exporter sends a rollup per state at the hour's end, once at start-up, on request after
// high-signal events (a few a day) and when the machine description changes, each followed by
// the behavioural signatures. It also probes the endpoint's reachability.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/cloud/cloud_endpoint.h"
#include "Core/che/cloud/cloud_engine_services.h"
#include "Core/che/cloud/machine_summary.h"
#include "Core/che/common/che_clock.h"
#include "Core/shared-utils/config_manager.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

class CloudExporter {
  public:
    // The samples of one state in the current hour.
    struct Series {
        std::vector<double> cpu, gpu, ram, disk, net, cpu_temp, gpu_temp;
        std::size_t Count() const { return cpu.size(); }
    };

    using SettingsSource = std::function<Korvalis::ConfigSettings()>;

    CloudExporter(std::shared_ptr<CloudEndpoint> endpoint, ICloudEngineServices* engine,
                  Database::DbOperationsHandler& db, std::shared_ptr<const Clock> clock = SystemClock(),
                  SettingsSource settings = {},
                  ComponentVersionSources versions = ComponentVersionSources::Default());

    // The process-wide exporter over the default endpoint and storage facade.
    static CloudExporter& Instance();

    // The engine whose counters and signatures the exporter uses; null detaches. Set before the
    // worker feeds samples.
    void AttachEngine(ICloudEngineServices* engine) { engine_ = engine; }

    // One sample of the learning step, on the CHE worker; may flush (and so block for the
    // exchange's time-outs).
    void AddSample(double cpu, double gpu, double ram, double disk, double net, double cpu_temp,
                   double gpu_temp, const std::string& state);

    // Set from any thread to ask for an early flush.
    std::atomic<bool> opportunisticRequested{false};

    // For the cloud statistics view (read from other threads).
    std::int64_t LastOpportunisticFlushMs() const { return opp_last_ms_.load(); }
    int OpportunisticFlushesToday() const { return opp_today_.load(); }
    // "off" when no origin is configured.
    const char* ExchangeStatus() const { return endpoint_ != nullptr ? endpoint_->StatusText() : "off"; }

    // Test views.
    const std::unordered_map<std::string, Series>& SeriesByState() const { return series_; }
    std::int64_t HourStart() const { return hour_start_; }
    const MachineSummary& Summary() const { return summary_; }

    // Element floor((n - 1) * q) of the ascending order; 0 for an empty series.
    static double Percentile(std::vector<double> values, double q);
    // Start of the local clock hour holding `unix_seconds`.
    static std::int64_t LocalHourStart(std::int64_t unix_seconds);
    // 64-bit FNV-1a, "%016llx".
    static std::string Digest(std::string_view text);
    // A JSON object whose `ok` member is true.
    static bool Accepted(const std::string& answer);

  private:
    void MaybeFlush();
    bool FlushOneState(const std::string& state, const Series& series, std::int64_t hour_start);
    void SendSignatures(const std::string& state, const std::string& bucket_key);
    CloudReply PostJson(std::string_view path, const std::string& body);
    void CheckConnectivity(const Korvalis::ConfigSettings& settings);
    void RecordFlush(int states, int samples);

    std::shared_ptr<CloudEndpoint> endpoint_;
    ICloudEngineServices* engine_;
    Database::DbOperationsHandler& db_;
    std::shared_ptr<const Clock> clock_;
    SettingsSource settings_;

    std::unordered_map<std::string, Series> series_;
    std::int64_t hour_start_ = 0;
    MachineSummary summary_;
    bool startup_flush_done_ = false;
    std::string last_signatures_digest_;
    std::optional<std::int64_t> last_signatures_steady_;
    std::optional<std::int64_t> last_opp_steady_;
    std::int64_t opp_day_ = 0;
    std::atomic<int> opp_today_{0};
    std::atomic<std::int64_t> opp_last_ms_{0};
    std::optional<std::int64_t> last_probe_steady_;
};

}  // namespace Korvalis::CHE
