// The engine's intelligent analyses of one system sample: the dominant bottleneck, the
// failure risk of one component and the health report of the whole machine. They read the
// engine through IAnalysisContext, so every model component may be absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/decisions/proposed_event.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::CHE {

struct BottleneckAnalysis {
    // 0 none, 1 CPU, 2 memory, 3 GPU, 4 disk, 5 network.
    std::int32_t bottleneck_type = 0;
    std::string component = "None";
    // 0 to 100.
    double severity = 0;
    double cpu_impact = 0;
    double memory_impact = 0;
    double gpu_impact = 0;
    double disk_impact = 0;
    double network_impact = 0;
    std::vector<std::string> contributing_factors;
    std::vector<std::string> affected_processes;
    std::vector<std::string> optimization_steps;
    std::string recommendation;
};

struct SystemHealthReport {
    double overall_health = 0;
    // 0 healthy .. 4 worst.
    std::int32_t system_status = 0;
    double cpu_health = 0;
    double memory_health = 0;
    double gpu_health = 0;
    double storage_health = 0;
    double network_health = 0;
    double thermal_health = 0;
    double degradation_rate = 0;
    std::vector<std::string> critical_components;
    std::vector<std::string> degrading_components;
    bool maintenance_required = false;
    std::int32_t days_until_maintenance = 90;
    std::vector<std::string> recommendations;
};

// The failure risk of one component; the fields of the failure predictor's record, in its order.
struct ComponentFailureRisk {
    std::int32_t failure_predicted = 0;
    std::string component;
    double failure_probability = 0;
    std::int32_t hours_to_failure = 8760;
    std::string failure_mode;
    double confidence = 0.5;
    bool imminent = false;
    // Shown as "is_critical".
    bool above_limit = false;
    bool action_required = false;
    // Texts that raised the risk; shown as "risk_factors".
    std::vector<std::string> critical_indicators;
    // Findings that explain or lowered the risk.
    std::vector<std::string> risk_factors;
    std::string recommended_action;
    std::vector<std::string> further_actions;
};

// The five inputs of the confidence calculator, each 0..1.
struct AnalysisConfidenceFactors {
    double lstm = 0;
    double neural = 0;
    double pattern = 0;
    double statistical = 0;
    double context = 0;
};

// The engine status figures the analyses read.
struct AnalysisStatus {
    // Fraction of the current phase's target reached (0..1, above 1 only in the last phase).
    double learning_progress = 0;
    double confidence_score = 0;
    std::int64_t anomalies_found = 0;
    std::uint64_t total_samples = 0;
};

// The alert pipeline's answer to a failure risk.
struct PipelineVerdict {
    bool alert_generated = false;
    bool requires_monitoring = false;
};

// What the failure prediction hands the alert pipeline; every other pipeline figure is 0.
struct FailurePipelineInput {
    std::string component;
    double deviation_percent = 0;
    double z_score = 0;
    std::int32_t correlated_signals = 1;
    SystemState state = SystemState::IDLE;
    std::int32_t total_models = 5;
};

struct FeedbackFigures {
    std::int64_t false_positives = 0;
    std::int64_t confirmed = 0;
    std::map<std::string, std::int64_t> component_feedback_counts;
    std::map<std::string, double> component_adjustments;
};

struct BaselineFigures {
    double mean = 0;
    double std_dev = 0;
    std::int64_t sample_count = 0;
};

// The engine seen by the analyses. Optional answers are std::nullopt when the engine lacks the
// component; calls come from the caller's thread and implementations take their own locks.
class IAnalysisContext {
  public:
    virtual ~IAnalysisContext() = default;

    virtual std::int64_t NowTicks() { return SystemClock()->NowTicks(); }
    virtual AnalysisStatus Status() = 0;
    // The state detector's current state.
    virtual std::optional<SystemState> CurrentState() = 0;
    // The adaptive threshold set's effective warning for (component, metric, state).
    virtual std::optional<double> EffectiveWarning(const std::string& component, const std::string& metric,
                                                   SystemState state) = 0;
    virtual bool HasEnsembleVoter() = 0;
    // The first counter of the confidence calculator's statistics.
    virtual std::optional<double> ConfidenceStatisticsFirst() = 0;
    // The calculator's final confidence for the factors, as a fraction 0..1.
    virtual std::optional<double> FinalConfidence(const AnalysisConfidenceFactors& factors) = 0;
    virtual bool HasLstm() = 0;
    virtual bool LstmTrained() = 0;
    // 0..1 (0.85 once a sample was scored).
    virtual double LstmConfidence() = 0;
    // 0..100; feeds the sample to the LSTM.
    virtual double LstmAnomalyScore(const StateMetrics& metrics) = 0;
    // The pattern memory's total pattern count.
    virtual std::optional<std::uint32_t> PatternCount() = 0;
    virtual std::optional<PipelineVerdict> ProcessWithPipeline(const FailurePipelineInput& input) = 0;
    virtual std::optional<FeedbackFigures> Feedback() = 0;
    // A copy of the metric baseline under `key`; nullopt when none was ever created.
    virtual std::optional<BaselineFigures> MetricBaseline(const std::string& key) = 0;
    virtual bool HasFailurePredictor() = 0;
    virtual bool HasBottleneckAnalyzer() = 0;
    // The decision is not looked at.
    virtual void SubmitProposal(const ProposedEvent& proposal) = 0;
    // How long, in seconds, `component` has been past its failure-risk limit: each call tells
    // whether it is past it now; the first call past it answers 0 and a call below the limit
    // ends the run. The default keeps no history and always answers 0.
    virtual double SecondsPastLimit(const std::string& component, bool past_now) {
        (void)component;
        (void)past_now;
        return 0;
    }
};

BottleneckAnalysis AnalyzeBottlenecksIntelligent(IAnalysisContext& context, const StateMetrics& metrics);
ComponentFailureRisk PredictFailureIntelligent(IAnalysisContext& context, const StateMetrics& metrics,
                                               const std::string& component);
SystemHealthReport GenerateIntelligentHealthReport(IAnalysisContext& context, const StateMetrics& metrics);

}  // namespace Korvalis::CHE
