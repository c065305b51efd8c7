// The kinds of save the CHE save manager performs, one queued save request, and the source the
// manager reads the learning state from (implemented by the engine, faked in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/memory/pattern_memory.h"

namespace Korvalis::CHE {

class LSTMNetwork;

enum class SaveType : std::int32_t {
    AI_MODELS = 0,
    PATTERNS = 1,
    BEHAVIORAL_SIGS = 2,
    BASELINES = 3,
    THRESHOLDS = 4,
    LEARNING_METRICS = 5,
    STATE_HISTORY = 6,
    ANOMALIES = 7,
    FULL_CHECKPOINT = 8,
    EMERGENCY_SAVE = 9,
};

inline constexpr std::size_t kSaveTypeCount = 10;

// "AI_MODELS" ... "EMERGENCY_SAVE"; "UNKNOWN" for any other value.
std::string SaveTypeToString(SaveType type);

// One queued save; copied by value into queues and batches.
struct SaveRequest {
    enum Status : std::int32_t { kQueued = 0, kRunning = 1, kCompleted = 2, kFailed = 3 };

    SaveType type = SaveType::AI_MODELS;
    std::int32_t status = kQueued;
    std::chrono::steady_clock::time_point request_time{};
    // Zero until the request has been processed.
    std::chrono::steady_clock::time_point completion_time{};
    std::int32_t retry_count = 0;
    // On failure, the manager's last error text.
    std::string error;
    // Decides the queue the request goes to and returns to on a retry.
    bool critical = false;
};

// Means of the engine's component baselines ("CPU", "Memory", "GPU", "Disk", "Network"; 0 for a
// missing one), their confidence and their total sample count.
struct BaselineSummary {
    double cpu_mean = 0;
    double memory_mean = 0;
    double gpu_mean = 0;
    double disk_mean = 0;
    double network_mean = 0;
    double confidence = 0;
    std::int64_t total_samples = 0;
};

// One remembered anomaly of the engine.
struct AnomalyMemoryRecord {
    // Seconds since 1970-01-01 UTC.
    std::int64_t timestamp = 0;
    std::string component_type;
    std::string component_id;
    std::string anomaly_type;
    std::int32_t severity = 0;
    double confidence = 0.75;
    std::string description;
    bool resolved = false;
};

// The engine's status and statistics figures stored as one learning-metrics row.
struct LearningCounters {
    std::int64_t total_samples_processed = 0;
    std::int64_t total_patterns_learned = 0;
    std::int64_t total_anomalies_detected = 0;
    // Absent (stored as NULL) while nothing has measured them: no user feedback yet, no
    // reconstruction error of a trained LSTM yet.
    std::optional<double> detection_accuracy;
    std::optional<double> lstm_training_loss;
    // The engine status's confidence score.
    double confidence_score = 0;
};

// Copies of the pattern memory's patterns.
struct PatternSnapshot {
    std::vector<TemporalPattern> temporal;
    std::vector<ActivityPattern> activity;
};

// What the save manager writes, read from the engine. Every call may come from the database
// writer thread or from the thread running an emergency save; implementations copy under their
// own locks. A component the engine does not have answers std::nullopt.
class ISaveSource {
  public:
    virtual ~ISaveSource() = default;

    // The folder of the model files (created on demand by the source).
    virtual std::filesystem::path ModelDirectory() = 0;
    // Writes the LSTM model to `file` through its atomic writer; nullopt when there is no LSTM
    // network or it has not completed a training run. SaveTrainedLstm does exactly this.
    virtual std::optional<bool> SaveLstmModel(const std::string& file) = 0;
    // Writes the evolving network to `file` through its atomic writer; nullopt without one.
    virtual std::optional<bool> SaveNeuralNetwork(const std::string& file) = 0;
    // Writes the condition watch's state to `file` atomically; nullopt without one.
    virtual std::optional<bool> SaveConditionWatch(const std::string&) { return std::nullopt; }
    // Writes the raised early warnings and alarms to `file` atomically; nullopt without a
    // decision manager.
    virtual std::optional<bool> SaveHeldRecords(const std::string&) { return std::nullopt; }
    // nullopt without pattern memory.
    virtual std::optional<PatternSnapshot> GetPatterns() = 0;
    // Writes the behavioural signatures through their store; true only once they are written,
    // nullopt without a collector.
    virtual std::optional<bool> SaveBehavioralSignatures() = 0;
    // Writes the adaptive thresholds; true only once they are written, nullopt without a
    // threshold manager.
    virtual std::optional<bool> SaveThresholds() = 0;
    virtual BaselineSummary GetBaselineSummary() = 0;
    virtual LearningCounters GetLearningCounters() = 0;
    // Stores the current system state row; true only once it is written.
    virtual bool SaveStateHistory() = 0;
    // The last `limit` remembered anomalies, oldest first.
    virtual std::vector<AnomalyMemoryRecord> GetRecentAnomalies(std::size_t limit) = 0;
};

// The usual SaveLstmModel: nullopt for a null or untrained network, else its SaveModel result.
std::optional<bool> SaveTrainedLstm(LSTMNetwork* lstm, const std::string& file);

}  // namespace Korvalis::CHE
