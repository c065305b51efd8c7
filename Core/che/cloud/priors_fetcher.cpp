/*
 * Fetches prior thresholds and expected processes for this machine's hardware bucket from a cloud
 * endpoint. FetchPriors builds the query from the stored inventory bucket key and gets the body
 * through HttpGetJson. An answer is applied only when it parses to a JSON object. Each well-formed
 * threshold element goes to a sink, and the collected per-state process sets go to the engine
 * together with a time-to-live. The AdaptiveThresholdManager overload wraps the manager in a local
 * sink and delegates to the sink version.
 */
#include "Core/che/cloud/priors_fetcher.h"

#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

#include "Core/che/cloud/machine_summary.h"
#include "Core/che/memory/adaptive_threshold_manager.h"
#include "Core/database/db_operations_handler.h"
#include "platform/json_parse.h"

namespace Korvalis::CHE {

namespace {

const CloudTimeouts kPriorsTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                    std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};

// Absent or null: the fallback. A number: its value. Anything else: no value (the element is bad).
std::optional<double> NumberMember(const Json::Value& object, const char* name, double fallback) {
    // On a non-object, jsoncpp's operator[] yields a null value, so the fallback applies.
    const Json::Value& v = object[name];
    if (v.isNull()) return fallback;
    if (!v.isNumeric()) return std::nullopt;
    const double d = v.asDouble();
    // Non-finite numbers make the element bad, just as a wrong type does.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Clamps before casting, because converting an out-of-range double to int is undefined. Inside the
// range it truncates toward zero: 99.9 gives 99 and 1e12 gives INT_MAX. Every caller here passes
// only finite values.
int TruncateToInt(double d) {
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

}  // namespace

PriorsFetcher::PriorsFetcher(std::shared_ptr<CloudEndpoint> endpoint, ICloudEngineServices* engine,
                             Database::DbOperationsHandler& db)
    : endpoint_(std::move(endpoint)), engine_(engine), db_(db) {}

// The key comes from the stored inventory on each call, so it follows the newest snapshot.
std::string PriorsFetcher::BuildBucketKey() const { return LoadInventoryBucketKey(db_); }

// Returns false when there is no endpoint, when it is disabled, or when no reply came; in those
// cases `answer` is untouched. Only reply.answered is checked here, not the content of the body.
bool PriorsFetcher::HttpGetJson(const std::string& path_and_query, std::string& answer) {
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return false;
    CloudReply reply = endpoint_->GetJson(path_and_query, "Korvalis/PriorsFetcher", kPriorsTimeouts);
    if (!reply.answered) return false;
    answer = std::move(reply.body);
    return true;
}

// Matching is exact and case-sensitive, so "gaming" or "STREAMING" maps to IDLE.
SystemState PriorsFetcher::StateFromLabel(const std::string& label) {
    if (label == "Working") return SystemState::WORKING;
    if (label == "Gaming") return SystemState::GAMING;
    if (label == "Conferencing") return SystemState::STREAMING;
    return SystemState::IDLE;
}

// Skips non-object items and executables that are not strings or are empty. A label with no usable
// name adds no entry, so that state has no set in `out`.
void PriorsFetcher::ParseKnownProcesses(const Json::Value& known, const char* label, int state_id,
                                        std::map<int, std::set<std::string>>& out) {
    const Json::Value& list = known[label];
    if (!list.isArray()) return;
    std::set<std::string> names;
    for (const Json::Value& item : list) {
        if (!item.isObject()) continue;
        const Json::Value& exe = item["executable"];
        if (exe.isString() && !exe.asString().empty()) names.insert(EnsureUtf8(exe.asString()));
    }
    if (!names.empty()) out[state_id] = std::move(names);
}

bool PriorsFetcher::FetchPriors(AdaptiveThresholdManager* manager) {
    if (manager == nullptr) return false;
    // The adapter only forwards each call. It lives on the stack for this call alone, so the
    // manager reference never outlives the fetch.
    struct ManagerSink final : IPriorThresholdSink {
        explicit ManagerSink(AdaptiveThresholdManager& m) : manager(m) {}
        void SetPriorThresholds(const std::string& component, const std::string& metric, SystemState state,
                                double warning, double critical, int samples) override {
            manager.SetPriorThresholds(component, metric, state, warning, critical, samples);
        }
        AdaptiveThresholdManager& manager;
    } sink(*manager);
    return FetchPriors(&sink);
}

bool PriorsFetcher::FetchPriors(IPriorThresholdSink* thresholds) {
    // A null sink returns before any request is made.
    if (thresholds == nullptr) return false;
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return false;
    const std::string query = std::string(kPriorsPath) + "?bucket_key=" + BuildBucketKey() + "&days=7&top=20";
    std::string answer;
    if (!HttpGetJson(query, answer)) return false;

    Json::Value root;
    if (!korvalis::platform::ParseJson(answer, root) || !root.isObject()) return false;

    // The default of 3600 applies when ttl_s is missing, non-numeric or non-finite. Zero and
    // negative values pass through unchanged, while 90.7 becomes 90 and 1e20 becomes INT_MAX.
    int ttl = 3600;
    if (const Json::Value& t = root["ttl_s"]; t.isNumeric() && std::isfinite(t.asDouble())) {
        ttl = TruncateToInt(t.asDouble());
    }

    // State ids 0 to 3 follow the order Idle, Working, Gaming, Conferencing. When known_processes
    // is missing, this map stays empty and the engine still receives it.
    std::map<int, std::set<std::string>> known;
    if (const Json::Value& k = root["known_processes"]; k.isObject()) {
        ParseKnownProcesses(k, "Idle", 0, known);
        ParseKnownProcesses(k, "Working", 1, known);
        ParseKnownProcesses(k, "Gaming", 2, known);
        ParseKnownProcesses(k, "Conferencing", 3, known);
    }

    if (const Json::Value& list = root["thresholds"]; list.isArray()) {
        for (const Json::Value& t : list) {
            if (!t.isObject()) continue;
            const Json::Value& component = t["component"];
            const Json::Value& metric = t["metric"];
            const Json::Value& state = t["state"];
            // A missing or null warn, crit or n defaults to 0, which per the sink contract leaves
            // that stored figure alone.
            const auto warn = NumberMember(t, "warn", 0);
            const auto crit = NumberMember(t, "crit", 0);
            const auto n = NumberMember(t, "n", 0);
            // A wrong-typed member spoils only its own element.
            if (!warn || !crit || !n) continue;
            // A non-string component or metric becomes an empty string, and a missing or
            // non-string state counts as Idle.
            thresholds->SetPriorThresholds(
                component.isString() ? component.asString() : std::string(),
                metric.isString() ? metric.asString() : std::string(),
                StateFromLabel(state.isString() ? state.asString() : std::string("Idle")), *warn, *crit,
                TruncateToInt(*n));
        }
    }

    // Runs after every threshold has been handed over. Exceptions from the engine are swallowed,
    // so an applied answer still returns true.
    if (engine_ != nullptr) {
        try {
            engine_->SetKnownProcesses(ttl, known);
        } catch (...) {
        }
    }
    return true;
}

}  // namespace Korvalis::CHE
