/*
 * Connects one engine to the cloud exchange. EngineCloudServices passes the exchange's queries and
 * counters on to the engine, and turns exceptions from the two label lookups into fallback values.
 * The wiring's constructor gives these services to the process-wide exporter, gives the decision
 * manager the advice source, and installs four engine hooks that capture the wiring or the
 * exporter. The destructor clears those hooks, the advice source and the exporter's engine before
 * the members go away. CloudStatsWithExchange adds the exchange state to an existing JSON object's
 * text.
 */
#include "che_cloud_wiring.h"

#include <chrono>
#include <unordered_set>

#include "Core/che/cloud/cloud_advice.h"
#include "Core/che/cloud/cloud_endpoint.h"
#include "Core/che/cloud/cloud_exporter.h"
#include "Core/che/cloud/priors_fetcher.h"
#include "Core/che/decisions/che_decision_manager.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/text_utils.h"

namespace Korvalis::Service {

std::string EngineCloudServices::GetCurrentStateLabel() {
    try {
        return engine_.GetCurrentStateLabel();
    } catch (...) {
        // Any exception from the engine is reported as "Idle", so the exchange always gets a state
        // label.
        return "Idle";
    }
}

std::string EngineCloudServices::GetMostActiveProcess() {
    try {
        return engine_.GetMostActiveProcess();
    } catch (...) {
        // An exception from the engine becomes an empty process name rather than reaching the
        // exchange.
        return {};
    }
}

std::string EngineCloudServices::ExportSignaturesJson(std::size_t max_count) {
    return engine_.ExportSignaturesJson(max_count);
}

void EngineCloudServices::RecordAdviceResult(bool success, int latency_ms, bool cache_hit) {
    engine_.RecordAdviceResult(success, latency_ms, cache_hit);
}
void EngineCloudServices::RecordExportResult(bool ok) { engine_.RecordExportResult(ok); }
void EngineCloudServices::RecordConnectivityResult(bool ok) { engine_.RecordConnectivityResult(ok); }
void EngineCloudServices::RecordRollupFlush(int states, int samples) {
    engine_.RecordRollupFlush(states, samples);
}

void EngineCloudServices::SetKnownProcesses(int ttl_s,
                                            const std::map<int, std::set<std::string>>& processes) {
    // A zero or negative TTL falls back to 3600 seconds.
    const std::int64_t ttl = ttl_s > 0 ? ttl_s : 3600;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Seconds are scaled by 10,000,000 into 100-nanosecond units: now = 1,000 s with ttl = 3600
    // gives (4,600) × 10^7 = 46,000,000,000.
    const std::int64_t expiry = (now + ttl) * 10000000LL;
    // States 0 to 3 are always set, with an empty set when the map lacks them, so names from an
    // earlier call do not linger.
    for (int state = 0; state <= 3; ++state) {
        auto it = processes.find(state);
        std::unordered_set<std::string> names;
        if (it != processes.end()) names.insert(it->second.begin(), it->second.end());
        engine_.SetKnownProcesses(state, std::move(names), expiry);
    }
    // A state outside 0 to 3 is set only when the map has it, so such states are not cleared by
    // later calls.
    for (const auto& [state, names] : processes) {
        if (state < 0 || state > 3) engine_.SetKnownProcesses(state, {names.begin(), names.end()}, expiry);
    }
}

// Members are built in declaration order, and advice_ is built from advice_client_, so
// advice_client_ must stay declared first.
CloudExchangeWiring::CloudExchangeWiring(CHE::CHEEngine& engine, Database::DbOperationsHandler& db)
    : engine_(engine),
      services_(engine),
      advice_client_(CHE::CloudEndpoint::Default(), &services_, &db),
      advice_(advice_client_),
      priors_(CHE::CloudEndpoint::Default(), &services_, db) {
    CHE::CloudExporter& exporter = CHE::CloudExporter::Instance();
    exporter.AttachEngine(&services_);
    // The hooks are copied, edited and set back whole, which keeps the hooks this wiring does not
    // own.
    CHE::EngineHooks hooks = engine.Hooks();
    // Without components there is no decision manager or threshold manager, so fetch_priors is
    // left as it was.
    if (CHE::EngineComponents* components = engine.Components()) {
        components->Decisions().SetCloudAdvice(&advice_);
        CHE::AdaptiveThresholdManager* thresholds = &components->Thresholds();
        // The hook captures this, so it is valid only while the wiring lives. The destructor
        // clears it.
        hooks.fetch_priors = [this, thresholds] { (void)priors_.FetchPriors(thresholds); };
    }
    hooks.cloud_add_sample = [&exporter](const CHE::StateMetrics& m, const std::string& state) {
        exporter.AddSample(m.cpu_usage, m.gpu_usage, m.memory_usage, m.disk_io_rate, m.network_rate,
                           m.cpu_temperature, m.gpu_temperature, state);
    };
    // A flush request only raises the exporter's flag. The flush itself happens when the exporter
    // acts on it.
    hooks.cloud_flush_request = [&exporter] { exporter.opportunisticRequested.store(true); };
    hooks.cloud_opportunistic = [&exporter] {
        return std::pair<std::int64_t, std::int32_t>{exporter.LastOpportunisticFlushMs(),
                                                     exporter.OpportunisticFlushesToday()};
    };
    engine.SetHooks(std::move(hooks));
}

CloudExchangeWiring::~CloudExchangeWiring() {
    // This runs before the members are destroyed, so no hook or advice pointer can reach priors_
    // or advice_ after they are gone.
    CHE::EngineHooks hooks = engine_.Hooks();
    hooks.fetch_priors = nullptr;
    hooks.cloud_add_sample = nullptr;
    hooks.cloud_flush_request = nullptr;
    hooks.cloud_opportunistic = nullptr;
    engine_.SetHooks(std::move(hooks));
    if (CHE::EngineComponents* components = engine_.Components())
        components->Decisions().SetCloudAdvice(nullptr);
    CHE::CloudExporter::Instance().AttachEngine(nullptr);
}

std::unique_ptr<CloudExchangeWiring> ConnectCloudExchange(CHE::CHEEngine& engine,
                                                          Database::DbOperationsHandler& db) {
    return std::make_unique<CloudExchangeWiring>(engine, db);
}

std::string CloudExchangeStatus() { return CHE::CloudExporter::Instance().ExchangeStatus(); }

// Takes the text up to the last '}' and appends the field: {"a":1} becomes {"a":1,"exchange":…}.
// Text that does not start with '{' or has no '}' is returned unchanged.
std::string CloudStatsWithExchange(const std::string& stats_json, const std::string& exchange) {
    const std::size_t end = stats_json.rfind('}');
    if (stats_json.empty() || stats_json.front() != '{' || end == std::string::npos) return stats_json;
    std::string out = stats_json.substr(0, end);
    // Only whitespace after the opening brace means an empty object, so "{}" gets no comma.
    if (out.find_first_not_of(" \t\r\n", 1) != std::string::npos) out += ',';
    out += "\"exchange\":" + korvalis::util::QuoteJson(exchange) + "}";
    return out;
}

}  // namespace Korvalis::Service
