// The engine's decision, validation, analysis, feedback and save components, built together and
// connected to the engine through its hooks. The engine owns one set when it is built with
// `EngineOptions::with_components`; Initialize hands them the storage handler.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/decisions/alert_pipeline.h"
#include "Core/che/decisions/che_decision_manager.h"
#include "Core/che/decisions/che_intelligent_analysis.h"
#include "Core/che/decisions/confidence_calculator.h"
#include "Core/che/decisions/ensemble_voter.h"
#include "Core/che/decisions/failure_predictor.h"
#include "Core/che/engine/che_engine_hooks.h"
#include "Core/che/memory/adaptive_threshold_manager.h"
#include "Core/che/memory/feedback_learning.h"
#include "Core/che/persistence/ai_save_manager.h"
#include "Core/che/persistence/che_save_types.h"

namespace Korvalis::CHE {

class CHEEngine;

class EngineComponents final : public IDecisionEngineServices,
                               public IIntelligentAnalyses,
                               public IAnalysisContext,
                               public ISaveSource {
  public:
    EngineComponents(CHEEngine& engine, std::shared_ptr<const Clock> clock,
                     SaveManagerTimings save_timings = {});
    ~EngineComponents() override;
    EngineComponents(const EngineComponents&) = delete;
    EngineComponents& operator=(const EngineComponents&) = delete;

    // Hands the storage handler to every component and starts the save manager (automatic
    // saving off; the engine switches it on after its start-up delay).
    void Initialize(Database::DbOperationsHandler* db);
    // The hooks that route the engine's calls to these components.
    EngineHooks MakeHooks();
    // Writes what the save manager still holds and ends its thread.
    void StopSaves();
    // True between the save manager's start in Initialize and StopSaves.
    bool SavesRunning() const { return saves_started_; }

    CheDecisionManager& Decisions() { return decisions_; }
    AlertPipeline& Pipeline() { return pipeline_; }
    AdaptiveThresholdManager& Thresholds() { return thresholds_; }
    ConfidenceCalculator& Confidence() { return confidence_; }
    FeedbackLearning& FeedbackComponent() { return feedback_; }
    AISaveManager& Saves() { return saves_; }

    // IDecisionEngineServices
    std::string GetMostActiveProcess() override;
    std::string GetMostActiveProcessFor(const std::string& component_type) override;

    // IIntelligentAnalyses
    FailurePrediction PredictFailureIntelligent(const StateMetrics& metrics,
                                                const std::string& component) override;
    BottleneckAnalysis AnalyzeBottlenecksIntelligent(const StateMetrics& metrics) override;
    SystemHealthReport GenerateIntelligentHealthReport(const StateMetrics& metrics) override;

    // IAnalysisContext
    std::int64_t NowTicks() override;
    AnalysisStatus Status() override;
    std::optional<SystemState> CurrentState() override;
    std::optional<double> EffectiveWarning(const std::string& component, const std::string& metric,
                                           SystemState state) override;
    bool HasEnsembleVoter() override { return true; }
    std::optional<double> ConfidenceStatisticsFirst() override;
    std::optional<double> FinalConfidence(const AnalysisConfidenceFactors& factors) override;
    bool HasLstm() override;
    bool LstmTrained() override;
    double LstmConfidence() override;
    double LstmAnomalyScore(const StateMetrics& metrics) override;
    std::optional<std::uint32_t> PatternCount() override;
    std::optional<PipelineVerdict> ProcessWithPipeline(const FailurePipelineInput& input) override;
    std::optional<FeedbackFigures> Feedback() override;
    std::optional<BaselineFigures> MetricBaseline(const std::string& key) override;
    bool HasFailurePredictor() override { return true; }
    bool HasBottleneckAnalyzer() override { return true; }
    void SubmitProposal(const ProposedEvent& proposal) override;
    double SecondsPastLimit(const std::string& component, bool past_now) override;

    // ISaveSource
    std::filesystem::path ModelDirectory() override;
    std::optional<bool> SaveLstmModel(const std::string& file) override;
    std::optional<bool> SaveNeuralNetwork(const std::string& file) override;
    std::optional<bool> SaveConditionWatch(const std::string& file) override;
    std::optional<bool> SaveHeldRecords(const std::string& file) override;
    std::optional<PatternSnapshot> GetPatterns() override;
    std::optional<bool> SaveBehavioralSignatures() override;
    std::optional<bool> SaveThresholds() override;
    Korvalis::CHE::BaselineSummary GetBaselineSummary() override;
    LearningCounters GetLearningCounters() override;
    bool SaveStateHistory() override;
    std::vector<Korvalis::CHE::AnomalyMemoryRecord> GetRecentAnomalies(std::size_t limit) override;

  private:
    CHEEngine& engine_;
    std::shared_ptr<const Clock> clock_;
    CheDecisionManager decisions_;
    AlertPipeline pipeline_;
    AdaptiveThresholdManager thresholds_;
    ConfidenceCalculator confidence_;
    EnsembleVoter voter_;
    FeedbackLearning feedback_;
    FailurePredictor failure_predictor_;
    BottleneckAnalyzer bottleneck_analyzer_;
    DegradationScorer degradation_scorer_;
    AISaveManager saves_;
    // How long a threshold or state-history save made away from the writer thread waits for
    // its write.
    const std::chrono::milliseconds write_wait_;
    bool saves_started_ = false;
    // When each component's current run past its failure-risk limit began (100-ns ticks).
    std::mutex limit_mutex_;
    std::map<std::string, std::int64_t> past_limit_since_;
};

}  // namespace Korvalis::CHE
