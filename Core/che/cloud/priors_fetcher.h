// Priors from machines of the same hardware class: prior warning and critical thresholds per
// component, metric and state for the adaptive thresholds, and the processes expected in each
// state for the engine. The engine's priors threads call FetchPriors.
#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Core/che/cloud/cloud_endpoint.h"
#include "Core/che/cloud/cloud_engine_services.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

// Where prior thresholds go (the adaptive threshold manager). Values of 0 or less leave the
// stored figure as it is.
class IPriorThresholdSink {
  public:
    virtual ~IPriorThresholdSink() = default;
    virtual void SetPriorThresholds(const std::string& component, const std::string& metric,
                                    SystemState state, double warning, double critical, int samples) = 0;
};

class AdaptiveThresholdManager;

class PriorsFetcher {
  public:
    PriorsFetcher(std::shared_ptr<CloudEndpoint> endpoint, ICloudEngineServices* engine,
                  Database::DbOperationsHandler& db);

    // True when an answer was applied. Elements of the wrong shape are skipped one by one; the
    // expected processes and their expiry change only with an applied answer.
    bool FetchPriors(IPriorThresholdSink* thresholds);
    // The same into the engine's threshold manager.
    bool FetchPriors(AdaptiveThresholdManager* manager);

    std::string BuildBucketKey() const;
    bool HttpGetJson(const std::string& path_and_query, std::string& answer);

    // "Idle" 0, "Working" 1, "Gaming" 2, "Conferencing" 3 (STREAMING); anything else IDLE.
    static SystemState StateFromLabel(const std::string& label);
    // Adds the set of `executable` names of one label's array, when it is not empty.
    static void ParseKnownProcesses(const Json::Value& known, const char* label, int state_id,
                                    std::map<int, std::set<std::string>>& out);

  private:
    std::shared_ptr<CloudEndpoint> endpoint_;
    ICloudEngineServices* engine_;
    Database::DbOperationsHandler& db_;
};

}  // namespace Korvalis::CHE
