// The save routines of the save manager: what each save type writes. Rows go through
// che_save_types_sql (bound statements, one transaction per save, the real outcome).
#include "Core/che/persistence/che_save_types.h"

#include <json/json.h>

#include <filesystem>
#include <system_error>

#include "Core/che/persistence/ai_save_manager_impl.h"
#include "Core/che/sequence/lstm_network.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

using Database::DbResult;

// Shared error text for the routines that need both the engine and the handler; if either is
// missing they fail before reading any data.
constexpr const char* kNoEngineOrHandler = "CHE engine or DB handler not initialized";

// Size of a saved model file, used only for the log line. The error_code overload does not throw,
// so a missing or unreadable file reports 0 bytes.
std::uintmax_t FileSize(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Integer division drops any remainder: ticks worth 2.5 seconds are stored as 2.
std::int64_t TicksToSeconds(std::int64_t ticks) { return ticks / kTicksPerSecond; }

// With empty indentation the writer puts the whole JSON value on one line, so each column holds a
// single-line text.
std::string CompactJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Builds a {min, max} object and, when asked, adds "typical" taken from the mean. The cpu and
// memory ranges carry "typical"; the disk and network ranges do not.
Json::Value Range(const MetricStats& s, bool with_typical) {
    Json::Value v(Json::objectValue);
    v["min"] = s.min;
    v["max"] = s.max;
    if (with_typical) v["typical"] = s.mean;
    return v;
}

// The stored kind of a temporal pattern, from the widest time field it is tied to.
const char* PatternType(const TemporalPattern& p) {
    // A negative field means the pattern is not tied to it, and the checks run from month down to
    // hour. For example, a pattern with hour 8 and day_of_week 1 is "weekly", because day_of_week
    // is checked first. If all four fields are negative, the type is "custom".
    if (p.month_of_year >= 0) return "seasonal";
    if (p.day_of_month >= 0) return "monthly";
    if (p.day_of_week >= 0) return "weekly";
    if (p.hour_of_day >= 0) return "daily";
    return "custom";
}

// Writes one upsert per pattern, so saving the same pattern_id again replaces its row. Each range
// is written twice: nested in resource_patterns alongside granularity and enabled, and again in
// its own column. The values must stay in the order of the sixteen placeholders, and auto_detected
// is fixed at 1.
BoundStatement TemporalPatternRow(const TemporalPattern& p) {
    Json::Value resources(Json::objectValue);
    resources["granularity"] = p.granularity;
    resources["enabled"] = p.enabled;
    resources["cpu"] = Range(p.cpu_stats, true);
    resources["memory"] = Range(p.memory_stats, true);
    resources["disk_io"] = Range(p.disk_stats, false);
    resources["network"] = Range(p.network_stats, false);
    return {
        "INSERT OR REPLACE INTO che_temporal_patterns (pattern_id, pattern_type, hour_of_day, day_of_week, "
        "day_of_month, month_of_year, resource_patterns, typical_cpu_range, typical_memory_range, "
        "typical_disk_range, typical_network_range, occurrence_count, confidence_score, last_matched, "
        "created_at, description, auto_detected) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {p.pattern_id, std::string(PatternType(p)), std::int64_t{p.hour_of_day}, std::int64_t{p.day_of_week},
         std::int64_t{p.day_of_month}, std::int64_t{p.month_of_year}, CompactJson(resources),
         CompactJson(Range(p.cpu_stats, true)), CompactJson(Range(p.memory_stats, true)),
         CompactJson(Range(p.disk_stats, false)), CompactJson(Range(p.network_stats, false)),
         std::int64_t{p.occurrence_count}, p.confidence_score, TicksToSeconds(p.last_matched),
         TicksToSeconds(p.created_at), p.description}};
}

// Also an upsert on the pattern row. The user_labeled flag is stored as the integer 0 or 1, and
// both seen times are stored in seconds.
BoundStatement ActivityPatternRow(const ActivityPattern& p) {
    return {
        "INSERT OR REPLACE INTO che_activity_patterns (pattern_id, activity_name, peak_cpu, peak_memory, "
        "peak_disk_io, typical_duration_seconds, sample_count, confidence_score, user_labeled, first_seen, "
        "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {p.pattern_id, p.activity_name, p.peak_cpu, p.peak_memory, p.peak_disk_io,
         std::int64_t{p.typical_duration_seconds}, std::int64_t{p.sample_count}, p.confidence_score,
         std::int64_t{p.user_labeled ? 1 : 0}, TicksToSeconds(p.first_seen), TicksToSeconds(p.last_seen)}};
}

// The state an anomaly was seen in: the description ends in "context: <state>".
std::string ContextState(const std::string& description) {
    // rfind takes the last marker, so earlier text that contains the marker is ignored. For
    // example, "spike context: IDLE" gives "IDLE". Text with no marker, or with the marker at its
    // very end, gives "UNKNOWN".
    static const std::string kMarker = "context: ";
    auto pos = description.rfind(kMarker);
    if (pos == std::string::npos || pos + kMarker.size() >= description.size()) return "UNKNOWN";
    return description.substr(pos + kMarker.size());
}

// The row id is made from the timestamp, component type, component id and anomaly type, e.g.
// "1700:cpu:core0:spike". INSERT OR IGNORE then skips a record that an earlier save already wrote.
// The machine is fixed as 'local', and the full description is kept as suspected_cause.
BoundStatement AnomalyRow(const AnomalyMemoryRecord& a) {
    Json::Value vector(Json::objectValue);
    vector["component_type"] = a.component_type;
    vector["component_id"] = a.component_id;
    vector["anomaly_type"] = a.anomaly_type;
    vector["severity"] = a.severity;
    vector["resolved"] = a.resolved;
    // The same record saved again keeps its row: its id is made from what identifies it.
    std::string id =
        std::to_string(a.timestamp) + ":" + a.component_type + ":" + a.component_id + ":" + a.anomaly_type;
    return {
        "INSERT OR IGNORE INTO che_anomaly_memory (anomaly_id, machine_id, timestamp, anomaly_vector, "
        "context_state, confidence_score, anomaly_type, primary_component, secondary_components, "
        "suspected_cause) VALUES (?, 'local', ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, a.timestamp, CompactJson(vector), ContextState(a.description), a.confidence, a.anomaly_type,
         a.component_type, a.component_id, a.description}};
}

}  // namespace

// The switch has no default, so a value outside the enumerators reaches the final return and gives
// "UNKNOWN".
std::string SaveTypeToString(SaveType type) {
    switch (type) {
        case SaveType::AI_MODELS:
            return "AI_MODELS";
        case SaveType::PATTERNS:
            return "PATTERNS";
        case SaveType::BEHAVIORAL_SIGS:
            return "BEHAVIORAL_SIGS";
        case SaveType::BASELINES:
            return "BASELINES";
        case SaveType::THRESHOLDS:
            return "THRESHOLDS";
        case SaveType::LEARNING_METRICS:
            return "LEARNING_METRICS";
        case SaveType::STATE_HISTORY:
            return "STATE_HISTORY";
        case SaveType::ANOMALIES:
            return "ANOMALIES";
        case SaveType::FULL_CHECKPOINT:
            return "FULL_CHECKPOINT";
        case SaveType::EMERGENCY_SAVE:
            return "EMERGENCY_SAVE";
    }
    return "UNKNOWN";
}

// Returns nullopt when there is no network or it is untrained, meaning there is nothing to save.
// This is kept apart from false, which means the write itself failed.
std::optional<bool> SaveTrainedLstm(LSTMNetwork* lstm, const std::string& file) {
    if (lstm == nullptr || !lstm->IsTrained()) return std::nullopt;
    return lstm->SaveModel(file);
}

// last_error shares queue_mutex, so a reader holding that lock sees a whole string. Each new
// failure overwrites the previous text.
void AISaveManager::Impl::SetLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    last_error = text;
}

// Current time in whole seconds from the manager's clock; it stamps the baseline and
// learning-metric rows.
std::int64_t AISaveManager::Impl::NowSeconds() const { return TicksToSeconds(clock->NowTicks()); }

// Passes the statements to the writer, waiting up to timings.write_wait. The returned flag is the
// writer's real outcome. On failure the error becomes "<description> failed: <message>", for
// example "SaveBaselines failed: ...".
bool AISaveManager::Impl::ExecuteBatch(const std::vector<BoundStatement>& statements,
                                       const std::string& description, bool transaction) {
    if (handler == nullptr) {
        SetLastError("Database handler not initialized");
        return false;
    }
    const DbResult r =
        WriteBoundStatements(*handler, statements, description, timings.write_wait, transaction);
    if (!r.success) SetLastError(description + " failed: " + r.message);
    return r.success;
}

// Runs one save routine. EMERGENCY_SAVE and any out-of-range value fall through to the error, for
// example "Unknown save type 9", and return false.
bool AISaveManager::Impl::RunSaveRoutine(SaveType type) {
    switch (type) {
        case SaveType::AI_MODELS:
            return SaveAIModels();
        case SaveType::PATTERNS:
            return SavePatterns();
        case SaveType::BEHAVIORAL_SIGS:
            return SaveBehavioralSignatures();
        case SaveType::BASELINES:
            return SaveBaselines();
        case SaveType::THRESHOLDS:
            return SaveThresholds();
        case SaveType::LEARNING_METRICS:
            return SaveLearningMetrics();
        case SaveType::STATE_HISTORY:
            return SaveStateHistory();
        case SaveType::ANOMALIES:
            return SaveAnomalies();
        case SaveType::FULL_CHECKPOINT:
            return SaveFullCheckpoint();
        case SaveType::EMERGENCY_SAVE:
            break;
    }
    SetLastError("Unknown save type " + std::to_string(static_cast<std::int32_t>(type)));
    return false;
}

// Writes four files into the engine's model directory. A nullopt answer means that part is absent,
// so it is skipped without failing. A false answer marks the save failed but the later files are
// still written, so last_error keeps the message of the last file that failed.
bool AISaveManager::Impl::SaveAIModels() {
    if (engine == nullptr) {
        SetLastError("CHE engine not initialized");
        return false;
    }
    bool result = true;
    const std::filesystem::path dir = engine->ModelDirectory();
    const std::filesystem::path lstm_file = dir / "lstm_model.dat";
    if (auto saved = engine->SaveLstmModel(lstm_file.string())) {
        if (*saved) {
            KLOG(CheEngine, Info, "[SAVE_MANAGER] LSTM model saved: {} bytes", FileSize(lstm_file));
        } else {
            result = false;
            SetLastError("Failed to save LSTM model");
        }
    }
    const std::filesystem::path watch_file = dir / "condition_watch.dat";
    if (auto saved = engine->SaveConditionWatch(watch_file.string())) {
        if (!*saved) {
            result = false;
            SetLastError("Failed to save the condition watch");
        }
    }
    const std::filesystem::path held_file = dir / "held_records.dat";
    if (auto saved = engine->SaveHeldRecords(held_file.string())) {
        if (!*saved) {
            result = false;
            SetLastError("Failed to save the held records");
        }
    }
    const std::filesystem::path net_file = dir / "neural_network.dat";
    if (auto saved = engine->SaveNeuralNetwork(net_file.string())) {
        if (*saved) {
            KLOG(CheEngine, Info, "[SAVE_MANAGER] Neural network saved: {} bytes", FileSize(net_file));
        } else {
            result = false;
            SetLastError("Failed to save neural network");
        }
    }
    return result;
}

// A nullopt snapshot is a failure. An empty snapshot succeeds without writing anything. Temporal
// and activity rows go into one batch, so they succeed or fail together.
bool AISaveManager::Impl::SavePatterns() {
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    auto patterns = engine->GetPatterns();
    if (!patterns) {
        SetLastError("Pattern memory not initialized");
        return false;
    }
    std::vector<BoundStatement> statements;
    for (const auto& p : patterns->temporal) statements.push_back(TemporalPatternRow(p));
    for (const auto& p : patterns->activity) statements.push_back(ActivityPatternRow(p));
    if (!statements.empty() && !ExecuteBatch(statements, "SavePatterns")) return false;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Patterns saved: {} temporal, {} activity",
         patterns->temporal.size(), patterns->activity.size());
    return true;
}

// The engine writes the signatures itself. A nullopt answer fails with the collector message;
// false fails with the save message.
bool AISaveManager::Impl::SaveBehavioralSignatures() {
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    auto saved = engine->SaveBehavioralSignatures();
    if (!saved) {
        SetLastError("Behavioral collector not initialized");
        return false;
    }
    if (!*saved) {
        SetLastError("Failed to save behavioral signatures");
        return false;
    }
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Behavioral signatures saved");
    return true;
}

// Every row is stored under state NORMAL, and all rows share the sample count, confidence and a
// single timestamp. The deviations are fixed values, not computed: 5.0 for the usage metrics and
// 10.0 for the disk and network rates.
bool AISaveManager::Impl::SaveBaselines() {
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    const BaselineSummary s = engine->GetBaselineSummary();
    const std::int64_t now = NowSeconds();
    struct Row {
        const char* metric;
        double mean;
        double deviation;
    };
    std::vector<Row> rows = {{"cpu_usage", s.cpu_mean, 5.0}, {"memory_usage", s.memory_mean, 5.0}};
    // A GPU row is written only when its mean is above zero. With gpu_mean 0 the batch holds four
    // rows instead of five.
    if (s.gpu_mean > 0) rows.push_back({"gpu_usage", s.gpu_mean, 5.0});
    rows.push_back({"disk_io_rate", s.disk_mean, 10.0});
    rows.push_back({"network_usage", s.network_mean, 10.0});
    std::vector<BoundStatement> statements;
    for (const auto& r : rows) {
        statements.push_back(
            {"INSERT OR REPLACE INTO che_baselines (state_name, metric_name, baseline_value, "
             "std_deviation, samples_count, confidence_score, last_updated) VALUES "
             "('NORMAL', ?, ?, ?, ?, ?, ?)",
             {std::string(r.metric), r.mean, r.deviation, s.total_samples, s.confidence, now}});
    }
    if (!ExecuteBatch(statements, "SaveBaselines")) return false;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Component baselines saved (5 components)");
    return true;
}

// The engine writes the thresholds itself. A false answer records the error text before failing.
bool AISaveManager::Impl::SaveThresholds() {
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    auto saved = engine->SaveThresholds();
    if (!saved) return false;
    if (!*saved) {
        SetLastError("Failed to save adaptive thresholds");
        return false;
    }
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Adaptive thresholds saved");
    return true;
}

namespace {

// An empty optional becomes SQL NULL, so a missing accuracy or loss is stored as NULL rather than
// 0.
BoundStatement::Value Nullable(const std::optional<double>& v) {
    if (!v) return nullptr;
    return *v;
}

}  // namespace

// GCC 12 at -O3 warns that destroying the temporaries of the row's value list may read a string
// none of them holds: a false positive of its uninitialized-use analysis over std::variant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool AISaveManager::Impl::SaveLearningMetrics() {
    // This is a plain INSERT, so each call appends a new row with the current time, building a
    // history of counters. Because there is only one statement, no transaction is requested.
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    const LearningCounters c = engine->GetLearningCounters();
    BoundStatement row{
        "INSERT INTO che_learning_metrics (timestamp, total_samples_processed, total_patterns_learned, "
        "total_anomalies_detected, overall_accuracy, lstm_loss, state_detection_accuracy) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)",
        {NowSeconds(), c.total_samples_processed, c.total_patterns_learned, c.total_anomalies_detected,
         Nullable(c.detection_accuracy), Nullable(c.lstm_training_loss), c.confidence_score}};
    return ExecuteBatch({row}, "SaveLearningMetrics", false);
}
#pragma GCC diagnostic pop

// The engine writes the history itself and answers with a plain bool.
bool AISaveManager::Impl::SaveStateHistory() {
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    if (!engine->SaveStateHistory()) {
        SetLastError("Failed to save state history");
        return false;
    }
    KLOG(CheEngine, Info, "[SAVE_MANAGER] State history saved");
    return true;
}

// Saves at most the 100 most recent records. An empty list succeeds without a write. Records
// already stored by an earlier save are skipped through their derived id.
bool AISaveManager::Impl::SaveAnomalies() {
    if (engine == nullptr || handler == nullptr) {
        SetLastError(kNoEngineOrHandler);
        return false;
    }
    const auto records = engine->GetRecentAnomalies(100);
    if (records.empty()) return true;
    std::vector<BoundStatement> statements;
    statements.reserve(records.size());
    for (const auto& a : records) statements.push_back(AnomalyRow(a));
    if (!ExecuteBatch(statements, "SaveAnomalies")) return false;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Anomalies saved: {} records", records.size());
    return true;
}

// The call comes before && ok, so a routine still runs when an earlier one failed. For example, if
// SavePatterns fails, ok is false but SaveBaselines, SaveAnomalies and the rest still run.
bool AISaveManager::Impl::SaveFullCheckpoint() {
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Full checkpoint started...");
    bool ok = true;
    // Every routine runs, whatever an earlier one answered.
    ok = SaveAIModels() && ok;
    ok = SavePatterns() && ok;
    ok = SaveBehavioralSignatures() && ok;
    ok = SaveBaselines() && ok;
    ok = SaveThresholds() && ok;
    ok = SaveLearningMetrics() && ok;
    ok = SaveStateHistory() && ok;
    ok = SaveAnomalies() && ok;
    // The WAL checkpoint and database optimisation run only when every routine succeeded.
    if (ok) {
        CheckpointWAL();
        OptimizeDatabase();
        KLOG(CheEngine, Info, "[SAVE_MANAGER] Full checkpoint completed successfully");
    } else {
        std::string error;
        {
            // The error is copied under the lock and logged after the lock is released. It is the
            // text of the last routine that failed.
            std::lock_guard<std::mutex> lock(queue_mutex);
            error = last_error;
        }
        KLOG(CheEngine, Error, "[SAVE_MANAGER] Full checkpoint failed: {}", error);
    }
    return ok;
}

}  // namespace Korvalis::CHE
