/*
 * Adapts the engine to the service layer's HTTP and text interfaces. CheEngineHttpAdapter copies
 * the engine status into the service struct and writes potential anomalies and anomaly history as
 * JSON. For alarms and warnings it prefers the component decision manager when there is one.
 * Feedback and resolution both depend on IsKnownAnomaly, which searches the engine's in-memory
 * lists first and then the alerts table. The other adapters pass explainer and statistics text
 * calls through, converting the service's alert input to the engine's form.
 */
#include "che_service_adapters.h"

#include <chrono>

#include "Core/che/common/che_engine_json.h"
#include "Core/che/common/decision_text.h"
#include "Core/che/decisions/alert_explainer.h"
#include "Core/che/decisions/che_decision_manager.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/che/engine/che_engine_views.h"
#include "Core/database/db_operations_handler.h"
#include "che_cloud_wiring.h"

namespace Korvalis::Service {

namespace {

// Copies field by field between the service's and the explainer's input structs. The names differ,
// for example component becomes component_type and reference_value becomes reference.
CHE::AlertTextInput ToExplainerInput(const korvalis::service::AlertTextInput& in) {
    CHE::AlertTextInput out;
    out.component_type = in.component;
    out.metric_name = in.metric;
    out.units = in.units;
    out.value = in.value;
    out.reference = in.reference_value;
    out.cause_process = in.cause_process;
    out.source = in.source;
    return out;
}

}  // namespace

korvalis::service::CheEngineStatus CheEngineHttpAdapter::GetStatus() {
    const CHE::CHEEngine::EngineStatus s = engine_.GetStatus();
    korvalis::service::CheEngineStatus out;
    out.phase_name = s.phase;
    out.phase_number = s.phaseNumber;
    out.learning_progress = s.learningProgress;
    out.running = s.isActive;
    out.last_update_time = s.lastUpdateTime;
    out.anomaly_count = s.totalAnomaliesDetected;
    out.confidence_score = s.confidenceScore;
    out.pipeline_enabled = s.pipelineEnabled;
    out.v3_expansion_enabled = s.neuralExpansionEnabled;
    out.growth_threshold = s.growthThreshold;
    out.prune_threshold = s.pruneThreshold;
    out.growth_cooldown_ms = s.growthCooldownMs;
    out.min_neuron_age_cycles = s.minNeuronAgeCycles;
    out.warmup_predictions = s.warmupPredictions;
    out.tuning_enabled = s.tuningEnabled;
    out.samples_processed = engine_.TotalSamples();
    out.dropped_batches = s.droppedBatches;
    const auto pace = engine_.GetLearningPace();
    out.samples_per_minute = pace.samples_per_minute;
    out.seconds_until_next_phase = pace.seconds_until_next_phase;
    for (const auto& r : engine_.GetModelResets())
        out.model_resets.push_back({r.model, r.file, r.kept_as, r.at / 10000});
    out.watching = engine_.GetObservations().figures;
    return out;
}

std::vector<CHE::EarlyWarningRecord> CheEngineHttpAdapter::GetEarlyWarnings() {
    // A disabled decision pipeline reports no warnings, even if records exist somewhere.
    if (!engine_.IsDecisionPipelineEnabled()) return {};
    // When components exist, the decision manager's list is used in place of the engine's own
    // list.
    if (CHE::EngineComponents* c = engine_.Components()) return c->Decisions().GetEarlyWarnings();
    return engine_.GetEarlyWarnings();
}

std::vector<CHE::AlarmRecord> CheEngineHttpAdapter::GetActiveAlarms() {
    if (!engine_.IsDecisionPipelineEnabled()) return {};
    if (CHE::EngineComponents* c = engine_.Components()) return c->Decisions().GetActiveAlarms();
    return engine_.GetActiveAlarms();
}

std::string CheEngineHttpAdapter::GetCloudStatsJson() {
    std::string json = engine_.GetCloudStatsJson();
    // exchange_status_ is an optional callable. When it is empty, the engine's JSON is returned
    // unchanged.
    return exchange_status_ ? CloudStatsWithExchange(json, exchange_status_()) : json;
}

std::string CheEngineHttpAdapter::GetPotentialAnomaliesJson() {
    CHE::JsonWriter w;
    w.BeginObject().Key("potential").BeginArray();
    for (const CHE::CHEEngine::PotentialAnomaly& p : engine_.GetPotentialAnomalies()) {
        w.BeginObject()
            .Field("id", p.anomaly_id)
            .Field("source", p.model_source)
            .Field("componentType", p.component_type)
            .Field("componentId", p.component_id)
            .Field("description", p.description)
            .Field("score", p.score)
            .Field("confidence", p.confidence)
            .Field("threshold", p.threshold)
            .Field("margin", p.margin)
            .Field("severity", p.severity)
            .Field("rising", p.rising)
            .Field("timestamp", p.timestamp)
            .Field("signals", p.signals)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Text();
}

std::string CheEngineHttpAdapter::GetAnomalyHistoryJson() {
    CHE::JsonWriter w;
    w.BeginObject().Key("anomalies").BeginArray();
    // Asks the engine for at most 50 records. Each record becomes one object in the "anomalies"
    // array.
    for (const CHE::CHEEngine::AnomalyMemoryRecord& r : engine_.GetRecentAnomalies(50)) {
        w.BeginObject()
            .Field("timestamp", r.timestamp)
            .Field("componentType", r.component_type)
            .Field("componentId", r.component_id)
            .Field("type", r.anomaly_type)
            .Field("severity", r.severity)
            .Field("confidence", r.confidence)
            .Field("description", r.description)
            .Field("resolved", r.resolved)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Text();
}

namespace {

// Longest resolution text kept with the alert row.
constexpr std::size_t kMaxResolutionBytes = 1024;

// Linear search that compares the member selected by the pointer-to-member `field` against the id.
template <typename List, typename Id>
bool HasId(const List& list, const std::string& id, Id field) {
    for (const auto& item : list) {
        if (item.*field == id) return true;
    }
    return false;
}

}  // namespace

bool CheEngineHttpAdapter::IsKnownAnomaly(const std::string& anomaly_id) {
    using Engine = CHE::CHEEngine;
    // The checks short-circuit on the first hit. Warnings and alarms go through this adapter's
    // getters, so they add nothing while the pipeline is disabled.
    if (HasId(GetEarlyWarnings(), anomaly_id, &CHE::EarlyWarningRecord::id) ||
        HasId(GetActiveAlarms(), anomaly_id, &CHE::AlarmRecord::id) ||
        HasId(engine_.GetGeneratedAlerts(), anomaly_id, &Engine::GeneratedAlert::alert_id) ||
        HasId(engine_.GetRecentReports(), anomaly_id, &Engine::AnomalyReport::anomaly_id) ||
        HasId(engine_.GetPotentialAnomalies(), anomaly_id, &Engine::PotentialAnomaly::anomaly_id)) {
        return true;
    }
    // Every raised decision and alert keeps its row after it leaves memory.
    Database::DbOperationsHandler* db = engine_.DbHandler();
    // Without an initialized database, only the in-memory lists decide.
    if (db == nullptr || !db->IsInitialized()) return false;
    bool found = false;
    // The SafeExecute result is ignored, so a prepare or query failure leaves found false and
    // reads as "unknown".
    db->SafeExecute(
        [&]() {
            auto stmt = db->Manager().Prepare("SELECT 1 FROM alerts WHERE alert_id = ? LIMIT 1");
            if (!stmt || !stmt->IsValid()) return Database::DbResult::Fail("prepare failed");
            stmt->BindText(1, anomaly_id);
            found = stmt->StepRow();
            return Database::DbResult::Ok();
        },
        "IsKnownAnomaly");
    return found;
}

korvalis::service::FeedbackOutcome CheEngineHttpAdapter::SubmitUserFeedback(const std::string& anomaly_id,
                                                                            bool incorrect) {
    // A verdict on an id the engine never raised would only skew what it learns.
    if (!IsKnownAnomaly(anomaly_id)) return korvalis::service::FeedbackOutcome::kUnknownAnomaly;
    // Reached only for ids found in memory or in the alerts table.
    engine_.SubmitUserFeedback(anomaly_id, incorrect);
    return korvalis::service::FeedbackOutcome::kRecorded;
}

korvalis::service::ResolveOutcome CheEngineHttpAdapter::ResolveAnomaly(const std::string& anomaly_id,
                                                                       const std::string& resolution) {
    using korvalis::service::ResolveOutcome;
    Database::DbOperationsHandler* db = engine_.DbHandler();
    if (db == nullptr || !db->IsInitialized()) return ResolveOutcome::kFailed;
    // The resolution text is cut to at most 1024 bytes by BoundedUtf8 before it is stored.
    const std::string notes = CHE::BoundedUtf8(resolution, kMaxResolutionBytes);
    // resolved_at is stored as whole seconds since the Unix epoch.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Database::DbResult r = db->SafeExecute(
        [&]() {
            auto stmt = db->Manager().Prepare(
                "UPDATE alerts SET status = 'resolved', resolved_at = ?, resolution_notes = ? "
                "WHERE alert_id = ?");
            if (!stmt || !stmt->IsValid())
                return Database::DbResult::Fail("Failed to prepare resolve statement");
            stmt->BindInt64(1, now);
            stmt->BindText(2, notes);
            stmt->BindText(3, anomaly_id);
            if (!stmt->Step()) return Database::DbResult::Fail("Failed to resolve alert");
            // The changed-row count is returned so that an id with no alert row can be told apart
            // from a failure.
            return Database::DbResult::Ok(stmt->ChangesAfterStep());
        },
        "ResolveAnomaly");
    // A prepare or step failure, or any error reported by SafeExecute, gives kFailed.
    if (!r.success) return ResolveOutcome::kFailed;
    // At least one alert row was updated. Resolving the same id again also updates it and returns
    // kStored.
    if (r.rows_affected > 0) return ResolveOutcome::kStored;
    // A finding the engine holds only in memory (a potential anomaly) has no record to resolve.
    return IsKnownAnomaly(anomaly_id) ? ResolveOutcome::kNotSupported : ResolveOutcome::kNotFound;
}

// Both explainer methods convert the service input with ToExplainerInput and forward the extra
// text and signals unchanged.
std::string AlertExplainerAdapter::BuildDescription(const korvalis::service::AlertTextInput& input,
                                                    const std::string& extra,
                                                    const std::vector<std::string>& signals) {
    return CHE::AlertExplainer::BuildDescription(ToExplainerInput(input), extra, signals);
}

std::string AlertExplainerAdapter::BuildRecommendedAction(const korvalis::service::AlertTextInput& input,
                                                          const std::vector<std::string>& signals) {
    return CHE::AlertExplainer::BuildRecommendedAction(ToExplainerInput(input), signals);
}

// Each text adapter hands the engine to the matching free function and returns its text as is.
std::string CheTextAdapter::GetCHEStatistics() { return CHE::GetCHEStatistics(engine_); }
std::string CheTextAdapter::GetCHELearningProgress() { return CHE::GetCHELearningProgress(engine_); }
std::string CheTextAdapter::GetCHEv2Ensemble() { return CHE::GetCHEv2Ensemble(engine_); }
std::string CheTextAdapter::GetCHEv2Thresholds() { return CHE::GetCHEv2Thresholds(engine_); }
std::string CheTextAdapter::GetCHEv2Feedback() { return CHE::GetCHEv2Feedback(engine_); }

// The engine's result from SubmitProposal is discarded, so the caller gets no outcome.
void CheSoftwareProposalSink::SubmitProposal(const CHE::ProposedEvent& proposal) {
    (void)engine_.SubmitProposal(proposal);
}

}  // namespace Korvalis::Service
