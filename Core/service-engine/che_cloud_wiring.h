// Plugs the cloud exchange into the learning engine: the exporter's samples and flushes, the
// decision manager's advice and the threshold priors. With KORVALIS_CLOUD_ORIGIN unset the
// endpoint is off and nothing is sent.
#pragma once

#include <map>
#include <set>
#include <string>

#include "Core/che/che_engine.h"
#include "Core/che/cloud_engine_services.h"

namespace Korvalis::Service {

// The engine as the cloud exchange reaches it.
class EngineCloudServices final : public CHE::ICloudEngineServices {
  public:
    explicit EngineCloudServices(CHE::CHEEngine& engine) : engine_(engine) {}
    std::string GetCurrentStateLabel() override;
    std::string GetMostActiveProcess() override;
    std::string ExportSignaturesJson(std::size_t max_count) override;
    void RecordAdviceResult(bool success, int latency_ms, bool cache_hit) override;
    void RecordExportResult(bool ok) override;
    void RecordConnectivityResult(bool ok) override;
    void RecordRollupFlush(int states, int samples) override;
    // States missing from `processes` get an empty set, so every earlier set is replaced.
    void SetKnownProcesses(int ttl_s, const std::map<int, std::set<std::string>>& processes) override;

  private:
    CHE::CHEEngine& engine_;
};

// Attaches the process-wide exporter, advice client and priors fetcher to `engine` (the
// process-wide one) and routes its cloud hooks to them. Call before the engine starts.
void ConnectCloudExchange(CHE::CHEEngine& engine);

// "off" while no cloud origin is configured, else the endpoint's state.
std::string CloudExchangeStatus();

// The engine's cloud statistics with the exchange state added as "exchange".
std::string CloudStatsWithExchange(const std::string& stats_json, const std::string& exchange);

}  // namespace Korvalis::Service
