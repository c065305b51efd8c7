// Learning-engine routes: status, decision records, summary, analyses and anomaly feedback.
#include <charconv>
#include <optional>
#include <string_view>

#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

// The accepted filter names, repeated in the unknown-filter refusal so that a caller learns which
// names the route reads.
constexpr std::string_view kDecisionFilters =
    "subsystem, tier (early or alarm) and since (milliseconds since 1970)";

// An empty subsystem, an empty tier and a since_ms of 0 each mean that filter is off.
// BuildDecisionRecordsJson tests for exactly these values, so a query without filters lists every
// record.
struct DecisionFilter {
    std::string subsystem;
    std::string tier;
    std::uint64_t since_ms = 0;
};

// The decision-records query: only the known filters, each with a value it can use; a filter the
// route does not know or cannot read is refused rather than ignored.
std::optional<DecisionFilter> ParseDecisionFilter(std::string_view path_with_query, std::string* error) {
    DecisionFilter f;
    // Without a '?' the query stays empty, the loop never runs, and the all-off filter is
    // returned.
    const std::size_t q = path_with_query.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : path_with_query.substr(q + 1);
    while (!query.empty()) {
        // Splits on '&'. substr(0, npos) takes the rest of the text, and the last pair empties the
        // query, which ends the loop. In "tier=alarm&&since=5" the empty middle pair is skipped
        // below.
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // A pair without '=' gets an empty value, so a bare "since" or "tier" leaves that filter
        // off instead of being refused.
        const std::size_t eq = pair.find('=');
        // Names and values are decoded before they are compared, so an encoded name is matched the
        // same way as a plain one.
        const std::string name = UrlDecode(pair.substr(0, eq));
        const std::string value =
            eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1));
        // A repeated filter overwrites the earlier one: "subsystem=a&subsystem=b" filters on "b".
        if (name == "subsystem") {
            f.subsystem = value;
        } else if (name == "tier") {
            // An empty tier is accepted and turns the tier filter off, because the passes lambda
            // only reacts to "early" or "alarm".
            if (!value.empty() && value != "early" && value != "alarm") {
                *error = "tier must be early or alarm";
                return std::nullopt;
            }
            f.tier = value;
        } else if (name == "since") {
            // Reset first because from_chars leaves its output untouched when it fails. Without
            // the reset, "since=5&since=" would keep 5, although an empty value is accepted below
            // as meaning no filter.
            f.since_ms = 0;
            const char* end = value.data() + value.size();
            // For an unsigned target, from_chars refuses a sign, and a value beyond the uint64
            // range gives result_out_of_range. "since=-5", "since=+5" and
            // "since=99999999999999999999" are all refused. "since=12ab" stops at 'a' and is
            // caught by the stop != end test.
            const auto [stop, ec] = std::from_chars(value.data(), end, f.since_ms);
            if (!value.empty() && (ec != std::errc() || stop != end)) {
                *error = "since must be a whole number of milliseconds since 1970";
                return std::nullopt;
            }
        } else {
            *error = "unknown filter '" + name.substr(0, 64) + "'; the known filters are " +
                     std::string(kDecisionFilters);
            return std::nullopt;
        }
    }
    return f;
}

// The 503 body shared by every engine route when no engine is attached.
constexpr std::string_view kEngineNotAvailable = R"({"error":"CHE engine not available"})";

std::string Bool(bool b) { return b ? "true" : "false"; }
using korvalis::util::QuoteJson;

// Shared by early warnings, alarms and ended records. Each needs id, event, confidence,
// first_detected, reason_codes, first_value and last_reading_at. The last-updated time is passed
// in because alarms take it from their event timestamp instead of a field of their own.
template <typename Record>
std::string RecordJson(const Record& r, bool early, std::int64_t last_updated_ticks,
                       const std::string* description, const std::string* action) {
    const ProposedEvent& p = r.event;
    korvalis::util::JsonWriter w;
    // Every tick value is divided by 10000 for its ...Ms field, and the division truncates:
    // 17000000123456 becomes 1700000012. Optional process fields are given only for a non-zero pid
    // or a non-empty text.
    w.BeginObject()
        .Field("id", r.id)
        .Field("componentType", p.component_type)
        .Field("componentId", p.component_id)
        .Field("metricName", p.metric_name)
        .Field("summary", p.summary)
        .Field("evidence", p.evidence)
        .Field("confidence", r.confidence)
        .Field("tier", early ? "early_warning" : "alarm")
        .Field("firstDetectedMs", std::int64_t{r.first_detected / 10000})
        .Field("lastUpdatedMs", std::int64_t{last_updated_ticks / 10000})
        .Field("reasonCodes", r.reason_codes)
        .Field("proposalKey", p.Key())
        .Field("source", p.source)
        .Field("metricUnits", p.units)
        .Field("metricValue", p.value)
        .Field("referenceValue", p.reference)
        .Field("proposedSeverity", std::int64_t{p.severity})
        .OptField("processPid",
                  p.process_pid != 0 ? std::optional<std::int64_t>(p.process_pid) : std::nullopt)
        .OptField("processUser",
                  p.process_user.empty() ? std::nullopt : std::optional<std::string>(p.process_user))
        .OptField("processPath",
                  p.process_path.empty() ? std::nullopt : std::optional<std::string>(p.process_path))
        // The episode's first reading and when its newest one (metricValue) was taken.
        .Field("firstValue", r.first_value)
        .Field("lastReadingMs", std::int64_t{r.last_reading_at / 10000});
    // Compiled only for record types that have resolved_at, so only ended records carry
    // resolvedAtMs and resolution. For the other types the branch does not exist at all.
    if constexpr (requires { r.resolved_at; }) {
        // An ended record: when and why it ended ("back_to_normal", "learned_as_normal",
        // "expired", ...).
        w.Field("resolvedAtMs", std::int64_t{r.resolved_at / 10000}).Field("resolution", r.resolution);
    }
    // With no explanation the two pointers are null and both fields are left out, rather than sent
    // as empty text.
    if (description != nullptr) w.Field("description", *description);
    if (action != nullptr) w.Field("recommendedAction", *action);
    w.EndObject();
    return w.Text();
}

// The engine status of /api/che/status and of the summary.
std::string CheStatusJson(const CheEngineStatus& s, std::optional<double> feedback_reliability) {
    korvalis::util::JsonWriter w;
    // Optional figures go through OptField, and the evolution tuning values are grouped in a
    // nested "evolution" object.
    w.BeginObject()
        .Field("phase", s.phase_name)
        .Field("phaseNumber", s.phase_number)
        .Field("learningProgress", s.learning_progress)
        .Field("isActive", s.running)
        .Field("lastUpdateTime", s.last_update_time)
        .Field("totalAnomaliesDetected", s.anomaly_count)
        .Field("confidenceScore", s.confidence_score)
        .OptField("feedbackReliability", feedback_reliability)
        .Field("pipelineEnabled", s.pipeline_enabled)
        .Field("neuralExpansionEnabled", s.v3_expansion_enabled)
        .Key("evolution")
        .BeginObject()
        .Field("growthThreshold", s.growth_threshold)
        .Field("pruneThreshold", s.prune_threshold)
        .Field("growthCooldownMs", std::int64_t{s.growth_cooldown_ms})
        .Field("minNeuronAgeCycles", std::int64_t{s.min_neuron_age_cycles})
        .Field("warmupPredictions", std::int64_t{s.warmup_predictions})
        .Field("tuningEnabled", s.tuning_enabled)
        .EndObject()
        .Field("samplesProcessed", s.samples_processed)
        .Field("droppedBatches", s.dropped_batches)
        .OptField("samplesPerMinute", s.samples_per_minute)
        .OptField("secondsUntilNextPhase", s.seconds_until_next_phase);
    // A model that could not be loaded and started fresh: which, when, and where its file is.
    w.Key("modelResets").BeginArray();
    // One object per model reset. keptAs is written only when non-empty, and atMs only when above
    // 0, so an unknown time is not shown as 1970.
    for (const CheModelReset& r : s.model_resets) {
        w.BeginObject().Field("model", r.model).Field("file", r.file);
        if (!r.kept_as.empty()) w.Field("keptAs", r.kept_as);
        if (r.at_ms > 0) w.Field("atMs", std::int64_t{r.at_ms});
        w.EndObject();
    }
    // Each watched component becomes an object with its name and its figures.
    w.EndArray().Key("watching").BeginArray();
    for (const auto& [component, figures] : s.watching)
        w.BeginObject().Field("component", component).Field("figures", figures).EndObject();
    w.EndArray().EndObject();
    return w.Text();
}

// Anomaly and alert ids are short plain texts ("CHE_" + hex digits, dashed record ids); anything
// else in a feedback request is refused before it reaches the learner or its table.
bool IsPlainAnomalyId(const std::string& id) {
    // Accepts 1 to 128 characters from an explicit ASCII set. "CHE_1a2B" and "3f-2a:7.1" pass,
    // while "a b", "a/b" and any non-ASCII byte fail. The ranges are spelled out, so the result
    // does not depend on the locale.
    if (id.empty() || id.size() > 128) return false;
    for (char ch : id) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '_' || ch == '.' || ch == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Returns the literal "null" without an engine, so the summary's decisionRecords field reads null.
// Otherwise it returns {"pipelineEnabled", "earlyWarnings", "alarms", "history"}, with each list
// passed through the same filter and optional explanations.
std::string HttpServer::BuildDecisionRecordsJson(bool with_explanations, std::string_view subsystem,
                                                 std::string_view tier, std::uint64_t since_ms) {
    ICheEngine* che = services_.che;
    if (che == nullptr) return "null";
    const bool pipeline = che->IsDecisionPipelineEnabled();
    const std::vector<EarlyWarningRecord> warnings = che->GetEarlyWarnings();
    const std::vector<AlarmRecord> alarms = che->GetActiveAlarms();
    const std::vector<Korvalis::CHE::ResolvedRecord> ended = che->GetResolvedRecords();
    // A record must pass every active filter. Subsystem is compared with the event's category, and
    // tier with the list the record is in (or its level for ended records). With since_ms =
    // 1700000000000, an event stamped 16999999990000 ticks (1699999999 ms) is dropped.
    auto passes = [&](const ProposedEvent& p, bool early) {
        if (!subsystem.empty() && p.category != subsystem) return false;
        if (tier == "early" && !early) return false;
        if (tier == "alarm" && early) return false;
        // Negative timestamps are refused before the cast. Cast first, they would wrap to huge
        // unsigned values and pass any since filter.
        if (since_ms != 0 &&
            (p.timestamp < 0 || static_cast<std::uint64_t>(p.timestamp / 10000) < since_ms)) {
            return false;
        }
        return true;
    };
    // Returns false when explanations were not asked for or no explainer is attached. The caller
    // then passes null pointers and the record is sent without description and recommendedAction.
    auto explain = [&](const auto& r, std::string& description, std::string& action) {
        if (!with_explanations || services_.explainer == nullptr) return false;
        const ProposedEvent& p = r.event;
        AlertTextInput in;
        in.component = p.component_type;
        in.metric = p.metric_name;
        in.units = p.units;
        in.value = p.value;
        in.reference_value = p.reference;
        in.source = p.source;
        // The cause the decision was made with, as its alerts row states it.
        in.cause_process = r.cause_process;
        // Process detail is added only when the record is about the very process named as its
        // cause, not for any process record.
        if (p.component_type == "Process" && r.cause_process == p.component_id)
            in.cause_detail = ProcessDetailText(p);
        description = services_.explainer->BuildDescription(in, p.evidence, r.reason_codes);
        action = services_.explainer->BuildRecommendedAction(in, r.reason_codes);
        return true;
    };
    // The outer object is put together by hand, while each record comes whole from RecordJson.
    std::string o = "{\"pipelineEnabled\":" + Bool(pipeline) + ",\"earlyWarnings\":[";
    bool first = true;
    // first is set only for kept records, so commas fall between the records that pass the filter
    // and never before a skipped one.
    for (const auto& w : warnings) {
        if (!passes(w.event, true)) continue;
        std::string d, a;
        bool has = explain(w, d, a);
        if (!first) o += ',';
        first = false;
        // Early warnings report their own last_updated time.
        o += RecordJson(w, true, w.last_updated, has ? &d : nullptr, has ? &a : nullptr);
    }
    o += "],\"alarms\":[";
    first = true;
    for (const auto& al : alarms) {
        if (!passes(al.event, false)) continue;
        std::string d, a;
        bool has = explain(al, d, a);
        if (!first) o += ',';
        first = false;
        // Alarms report their event timestamp as lastUpdatedMs.
        o += RecordJson(al, false, al.event.timestamp, has ? &d : nullptr, has ? &a : nullptr);
    }
    // Ended records, newest first: what was raised while the user was away.
    o += "],\"history\":[";
    first = true;
    // The ended records are walked from back to front.
    for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        // Level 0 or 1 counts as an early warning and 2 or above as an alarm. This one test
        // decides both the tier filter and the "tier" field written for the record.
        const bool early = it->level < 2;
        if (!passes(it->event, early)) continue;
        std::string d, a;
        bool has = explain(*it, d, a);
        if (!first) o += ',';
        first = false;
        o += RecordJson(*it, early, it->last_updated, has ? &d : nullptr, has ? &a : nullptr);
    }
    o += "]}";
    return o;
}

// Answers 503 without an engine. A thrown exception is logged and its message returned with 500.
void HttpServer::HandleApiCheStatus(Connection& c) {
    if (services_.che == nullptr) {
        SendJson(c, 503, kEngineNotAvailable);
        return;
    }
    try {
        SendJson(c, 200, CheStatusJson(services_.che->GetStatus(), services_.che->GetFeedbackReliability()));
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Exception in CHE status handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// A filter that cannot be read gets 400 with its reason, and no records are fetched. This route
// always asks for explanations.
void HttpServer::HandleApiCheDecisionRecords(Connection& c) {
    if (services_.che == nullptr) {
        SendJson(c, 503, kEngineNotAvailable);
        return;
    }
    try {
        std::string error;
        const std::optional<DecisionFilter> filter = ParseDecisionFilter(c.request.path_with_query, &error);
        if (!filter) {
            SendJson(c, 400, ErrorJson("Invalid filter", error));
            return;
        }
        SendJson(c, 200, BuildDecisionRecordsJson(true, filter->subsystem, filter->tier, filter->since_ms));
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// Gathers the engine status, five bridge parts and the unfiltered decision records into one
// object. Any part can be null on its own without failing the rest.
std::string HttpServer::CheSummaryJson() {
    GrpcBridge* bridge = Bridge();
    // A part without a source is null, never an empty object that reads as "nothing there"; one
    // that failed says why.
    auto part = [bridge](DataKind kind) {
        // Without a bridge, or with no answer for the kind, the part is null. A failed retrieval
        // becomes an error object carrying its reason.
        std::optional<Retrieved> r = bridge != nullptr ? bridge->GetJson(kind) : std::nullopt;
        if (!r) return std::string("null");
        if (!r->ok()) return ErrorJson(r->reason);
        // An empty answer also becomes null, so the assembled text stays valid JSON.
        return r->json.empty() ? std::string("null") : std::move(r->json);
    };
    std::string status = "null";
    if (services_.che != nullptr)
        status = CheStatusJson(services_.che->GetStatus(), services_.che->GetFeedbackReliability());
    std::string o = "{\"status\":" + status;
    o += ",\"statistics\":" + part(DataKind::kCheStatistics);
    o += ",\"learningProgress\":" + part(DataKind::kCheLearningProgress);
    o += ",\"v2Ensemble\":" + part(DataKind::kCheEnsemble);
    o += ",\"v2Thresholds\":" + part(DataKind::kCheThresholds);
    o += ",\"v2Feedback\":" + part(DataKind::kCheFeedback);
    // Explanations are off here, so the summary never calls the explainer, and no filter is
    // applied.
    o += ",\"decisionRecords\":" + BuildDecisionRecordsJson(false, {}, {}, 0) + "}";
    return o;
}

// When BridgeOrUnavailable yields null, this handler sends nothing further itself.
void HttpServer::HandleApiCheSummary(Connection& c) {
    if (BridgeOrUnavailable(c) == nullptr) return;
    try {
        SendJson(c, 200, CheSummaryJson());
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// One handler for every engine route that returns ready JSON. get picks the engine method, and
// what names the route in the error log.
void HttpServer::HandleApiCheEngineJson(Connection& c, std::string (ICheEngine::*get)(),
                                        std::string_view what) {
    if (services_.che == nullptr) {
        SendJson(c, 503, kEngineNotAvailable);
        return;
    }
    try {
        SendJson(c, 200, (services_.che->*get)());
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "[HTTP] Exception in {} handler: {}", what, e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// Each recommendation string is wrapped as {"text":...} and escaped with QuoteJson.
void HttpServer::HandleApiRecommendations(Connection& c) {
    if (services_.che == nullptr) {
        SendJson(c, 503, kEngineNotAvailable);
        return;
    }
    try {
        const std::vector<std::string> list = services_.che->GetModelRecommendations();
        std::string o = "{\"recommendations\":[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) o += ',';
            o += "{\"text\":" + QuoteJson(list[i]) + "}";
        }
        o += "]}";
        SendJson(c, 200, o);
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// The checks run in order: body readable, both fields present, id shape, verdict, then engine
// presence. A malformed request therefore gets 400 even when no engine is attached.
void HttpServer::HandleApiCheAnomalyFeedback(Connection& c) {
    JsonBody body(c.request.body);
    // A missing field reads as empty and is answered by the "Missing" check below.
    const std::string id = body.Text("anomalyId").value_or("");
    const std::string feedback = body.Text("feedback").value_or("");
    if (!body.Ok()) {
        SendJson(c, 400, body.Error());
        return;
    }
    if (id.empty() || feedback.empty()) {
        SendJson(c, 400, R"({"error":"Missing anomalyId or feedback"})");
        return;
    }
    if (!IsPlainAnomalyId(id)) {
        SendJson(c, 400, R"({"error":"Invalid anomalyId"})");
        return;
    }
    // The two verdicts the learner knows; any other text would silently count as one of them.
    if (feedback != "correct" && feedback != "incorrect") {
        SendJson(c, 400, R"({"error":"Invalid feedback: it must be 'correct' or 'incorrect'"})");
        return;
    }
    if (services_.che == nullptr) {
        SendJson(c, 503, kEngineNotAvailable);
        return;
    }
    try {
        // The learner is given a flag that is true for "incorrect" and false for "correct". An id
        // the engine does not know gets 404, not 200.
        if (services_.che->SubmitUserFeedback(id, feedback == "incorrect") ==
            FeedbackOutcome::kUnknownAnomaly) {
            SendJson(c, 404, R"({"error":"Unknown anomaly"})");
            return;
        }
        SendJson(c, 200, R"({"status":"accepted"})");
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Warn, "[CHE] Feedback submission failed: {}", e.what());
        SendJson(c, 500, ErrorJson(std::string("Feedback submission failed: ") + e.what()));
    }
}

// No engine leaves the outcome at kNotSupported (501), and an exception from the engine becomes
// kFailed (500), so each case maps to exactly one answer below.
void HttpServer::HandleApiCheResolveAnomaly(Connection& c) {
    JsonBody body(c.request.body);
    const std::string id = body.Text("anomalyId").value_or("");
    const std::string resolution = body.Text("resolution").value_or("");
    if (!body.Ok()) {
        SendJson(c, 400, body.Error());
        return;
    }
    if (id.empty() || resolution.empty()) {
        SendJson(c, 400, R"({"error":"Missing anomalyId or resolution"})");
        return;
    }
    ResolveOutcome outcome = ResolveOutcome::kNotSupported;
    try {
        if (services_.che != nullptr) outcome = services_.che->ResolveAnomaly(id, resolution);
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Warn, "[CHE] Resolve failed: {}", e.what());
        outcome = ResolveOutcome::kFailed;
    }
    // Each outcome maps to its own status: stored 200, unknown id 404, unsupported 501, failed
    // 500.
    switch (outcome) {
        case ResolveOutcome::kStored:
            SendJson(c, 200, R"({"status":"success","message":"Anomaly marked as resolved"})");
            break;
        case ResolveOutcome::kNotFound:
            SendJson(c, 404, R"({"error":"Unknown anomaly"})");
            break;
        case ResolveOutcome::kNotSupported:
            SendJson(c, 501, R"({"error":"Resolving anomalies is not supported"})");
            break;
        case ResolveOutcome::kFailed:
            SendJson(c, 500, R"({"error":"Failed to resolve anomaly"})");
            break;
    }
}

// The bridge's predictions are preferred when it has that kind. The engine is asked only when the
// bridge is absent or lacks it, and only that path needs an engine.
void HttpServer::HandleApiHealthPredictions(Connection& c) {
    GrpcBridge* bridge = Bridge();
    if (bridge != nullptr && bridge->Has(DataKind::kHealthPredictions)) {
        SendRetrieved(c, DataKind::kHealthPredictions, "Failed to get health predictions");
        return;
    }
    if (services_.che == nullptr) {
        SendJson(c, 503, kEngineNotAvailable);
        return;
    }
    try {
        SendJson(c, 200, services_.che->GetHealthPredictionsJson());
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson("Failed to get health predictions", e.what()));
    }
}

}  // namespace korvalis::service
