// Plugs the cloud exchange into the learning engine: the exporter's samples and flushes, the
// decision manager's advice and the threshold priors. With KORVALIS_CLOUD_ORIGIN unset the
// endpoint is off and nothing is sent.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Core/che/cloud/cloud_advice.h"
#include "Core/che/cloud/cloud_engine_services.h"
#include "Core/che/cloud/priors_fetcher.h"
#include "Core/che/engine/che_engine.h"
#include "Core/database/db_operations_handler.h"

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

// The cloud exchange wired into one engine: the advice client and the priors fetcher over
// the engine and the storage facade, the engine's cloud hooks and the process-wide exporter.
// Made before the engine starts; destroyed after it has stopped, which detaches it all again.
class CloudExchangeWiring {
  public:
    CloudExchangeWiring(CHE::CHEEngine& engine, Database::DbOperationsHandler& db);
    ~CloudExchangeWiring();
    CloudExchangeWiring(const CloudExchangeWiring&) = delete;
    CloudExchangeWiring& operator=(const CloudExchangeWiring&) = delete;

  private:
    CHE::CHEEngine& engine_;
    EngineCloudServices services_;
    CHE::CloudAdviceClient advice_client_;
    CHE::CloudAdviceSource advice_;
    CHE::PriorsFetcher priors_;
};

// Wires the cloud exchange into `engine`; the caller owns the result.
std::unique_ptr<CloudExchangeWiring> ConnectCloudExchange(CHE::CHEEngine& engine,
                                                          Database::DbOperationsHandler& db);

// "off" while no cloud origin is configured, else the endpoint's state.
std::string CloudExchangeStatus();

// The engine's cloud statistics with the exchange state added as "exchange".
std::string CloudStatsWithExchange(const std::string& stats_json, const std::string& exchange);

}  // namespace Korvalis::Service
