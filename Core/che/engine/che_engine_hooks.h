// The components the CHE engine calls out to, as plain records and functions: the decision
// manager, the alert pipeline, the analysers, feedback learning, thresholds, the save manager
// and the cloud exchange. Every hook is optional; a missing one skips the step that needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/decisions/proposed_event.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::CHE {

// What the alert pipeline is given for one potential anomaly.
struct PipelineCandidate {
    std::string anomaly_id;
    std::string component;
    std::string component_id;
    std::string metric;
    double value = 0;
    double deviation_percent = 0;
    double z_score = 0;
    std::int32_t state = 0;
    bool expected_for_state = false;
    std::int32_t correlated_signals = 0;
    std::int32_t agreeing_models = 0;
    std::int32_t total_models = 5;
    std::int32_t sustained_seconds = 0;
    double confidence = 0;
};

struct PipelineOutcome {
    std::int32_t stages_passed = 0;
    std::string rejection_reason;
    // Every stage passed: the finding is offered as an alert.
    bool alert_generated = false;
};

struct BottleneckFinding {
    std::int32_t type = 0;
    std::string component;
    double severity = 0;
    double cpu_impact = 0, memory_impact = 0, gpu_impact = 0, disk_impact = 0;
    std::vector<std::string> contributing_factors;
    std::string recommendation;
};

struct HealthFinding {
    double overall_health = 100;
    std::int32_t system_status = 0;
    double cpu_health = 100, memory_health = 100, gpu_health = 100, storage_health = 100;
    double degradation_rate = 0;
    std::vector<std::string> degrading_components;
};

struct FailureFinding {
    std::string component;
    double failure_probability = 0;
    std::int32_t hours_to_failure = 0;
    std::string failure_mode;
    double confidence = 0;
    bool failure_imminent = false;
    bool is_critical = false;
    std::vector<std::string> risk_factors;
    std::vector<std::string> warning_signs;
    std::string recommendation;
    std::vector<std::string> actions;
    double degradation_rate = 0;
};

struct DiskFigures {
    std::int32_t reallocated = 0, pending = 0, uncorrectable = 0, crc = 0, power_on_hours = 0,
                 power_cycles = 0, temperature = 0;
};

struct Recommendation {
    std::string target;
    std::string action;
    double confidence = 0;
};

struct EngineHooks {
    std::function<Decision(const ProposedEvent&)> submit_proposal;
    // The decision manager's view of a raised condition: its level (0 none), that it still holds
    // (its time to live starts again), that it is over (with the cause), and the timer's sweep of
    // records whose time to live has passed.
    std::function<std::int32_t(const std::string& key)> decision_level;
    std::function<void(const std::string& key)> hold_decision;
    std::function<void(const std::string& key, const std::string& cause)> resolve_decision;
    std::function<void()> sweep_decisions;
    std::function<std::vector<EarlyWarningRecord>()> early_warnings;
    std::function<std::vector<AlarmRecord>()> active_alarms;
    std::function<PipelineOutcome(const PipelineCandidate&)> alert_pipeline;
    std::function<BottleneckFinding(const StateMetrics&)> analyze_bottlenecks;
    std::function<HealthFinding(const StateMetrics&)> health_report;
    std::function<FailureFinding(const StateMetrics&, const std::string& component)> predict_failure;
    std::function<FailureFinding(const DiskFigures&, const std::string& drive)> predict_disk_failure;
    // Records the user's verdict (true = the anomaly was wrong) and applies any learning.
    std::function<void(const std::string& anomaly_id, bool incorrect)> record_feedback;
    // Total feedback and model updates.
    std::function<std::pair<std::int32_t, std::int32_t>()> feedback_totals;
    std::function<std::vector<Recommendation>()> recommendations;
    // Total, learning and stable thresholds.
    std::function<std::vector<std::int32_t>()> threshold_totals;
    std::function<void()> fetch_priors;
    // Save manager: request (type as its SaveType number, critical), emergency save, stop (which
    // first ends the decision manager's writer).
    std::function<void(std::int32_t, bool)> request_save;
    std::function<bool()> emergency_save;
    std::function<void()> stop_saves;
    std::function<void(bool)> enable_auto_save;
    // Cloud exporter: one learning-step sample and the early-flush request.
    std::function<void(const StateMetrics&, const std::string& state_label)> cloud_add_sample;
    std::function<void()> cloud_flush_request;
    // Last opportunistic flush (ms) and flushes today.
    std::function<std::pair<std::int64_t, std::int32_t>()> cloud_opportunistic;
};

// Save types as the save manager numbers them.
namespace SaveKind {
inline constexpr std::int32_t kAiModels = 0, kPatterns = 1, kBehavioralSigs = 2, kBaselines = 3,
                              kThresholds = 4, kLearningMetrics = 5, kStateHistory = 6, kAnomalies = 7,
                              kFullCheckpoint = 8, kEmergencySave = 9;
}

}  // namespace Korvalis::CHE
