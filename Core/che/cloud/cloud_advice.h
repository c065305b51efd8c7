// Advice from the cloud for a newly raised early warning or alarm: a recommended action in
// English and Greek and optionally tuned thresholds, cached per situation for the answer's
// time-to-live.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/che/cloud/cloud_endpoint.h"
#include "Core/che/cloud/cloud_engine_services.h"
#include "Core/che/common/che_clock.h"
#include "Core/che/decisions/che_decision_manager.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

// The situation advice is asked for (taken from the proposal).
struct AdviceQuery {
    std::string component_type;
    std::string metric_name;
    double value = 0;
    double reference = 0;
};

struct AdviceAnswer {
    std::string recommended_action_en;
    std::string recommended_action_el;
    double warn = 0;  // 0: none
    double crit = 0;  // 0: none
};

struct AdviceCacheEntry {
    std::string recommended_action_en;
    std::string recommended_action_el;
    std::int64_t expires_at = 0;  // steady-clock nanoseconds
    double warn = 0;
    double crit = 0;
};

class CloudAdviceClient {
  public:
    static constexpr std::size_t kDefaultMaxCacheEntries = 512;
    // Longest time-to-live taken from an answer (a larger one is cut to this).
    static constexpr std::int64_t kMaxTtlSeconds = 7 * 24 * 3600;
    // Tuned thresholds outside (0, kMaxThreshold] are ignored.
    static constexpr double kMaxThreshold = 1e6;

    CloudAdviceClient(std::shared_ptr<CloudEndpoint> endpoint, ICloudEngineServices* engine,
                      Database::DbOperationsHandler* db, std::shared_ptr<const Clock> clock = SystemClock(),
                      std::size_t max_cache_entries = kDefaultMaxCacheEntries);

    // True when advice text came (from the cache or the endpoint); `out` then holds it. A
    // missing or unusable answer gives false and the caller keeps its local texts. With the
    // exchange off nothing is sent and the result is false.
    bool TryFetchCloudAdvice(const AdviceQuery& query, AdviceAnswer& out);
    // The same with the busiest process already named by the caller (empty: none).
    bool TryFetchCloudAdvice(const AdviceQuery& query, const std::string& top_process, AdviceAnswer& out);

    // component|metric|state|v|r[|top], values cut to one decimal.
    static std::string BuildAdviceKey(const AdviceQuery& query, const std::string& state,
                                      const std::string& top_process);
    // 64-bit FNV-1a as 16 lower-case hexadecimal digits.
    static std::string HashAdviceKey(std::string_view key);
    // "usage" of a CPU -> "cpu_usage", "download_mbps" -> "nic_throughput", "read_speed" -> "disk_io"...
    static std::string NormalizeMetricName(const std::string& component_type, const std::string& metric_name);
    static std::string BuildAdviceRequest(const AdviceQuery& query, const std::string& machine_hash,
                                          const std::string& bucket_key, std::int64_t timestamp_ms,
                                          const std::string& state, const std::string& top_process);

    std::int64_t Calls() const { return calls_.load(); }
    std::int64_t Successes() const { return success_.load(); }
    std::int64_t Timeouts() const { return timeouts_.load(); }
    std::int64_t CacheHits() const { return cache_hits_.load(); }
    std::size_t CacheSize() const;

  private:
    bool Fetch(const AdviceQuery& query, const std::string* top_process, AdviceAnswer& out);
    void Insert(const std::string& key, AdviceCacheEntry entry, std::int64_t now);

    std::shared_ptr<CloudEndpoint> endpoint_;
    ICloudEngineServices* engine_;
    Database::DbOperationsHandler* db_;
    std::shared_ptr<const Clock> clock_;
    std::size_t max_cache_entries_;

    mutable std::mutex cache_mutex_;
    std::unordered_map<std::string, AdviceCacheEntry> cache_;
    std::atomic<std::int64_t> calls_{0};
    std::atomic<std::int64_t> success_{0};
    std::atomic<std::int64_t> timeouts_{0};
    std::atomic<std::int64_t> cache_hits_{0};
};

// The decision manager's advice source (CheDecisionManager::SetCloudAdvice) over the client.
class CloudAdviceSource final : public ICloudAdvice {
  public:
    explicit CloudAdviceSource(CloudAdviceClient& client) : client_(client) {}
    bool TryFetchAdvice(const ProposedEvent& proposal, const std::string& top_process,
                        CloudAdvice& advice) override;

  private:
    CloudAdviceClient& client_;
};

}  // namespace Korvalis::CHE
