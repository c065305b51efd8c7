/*
 * Builds the engine's decision, pipeline, threshold, confidence, voting, feedback, analysis and
 * save parts around one shared clock, and wires them to the engine in both directions. MakeHooks
 * returns lambdas the engine calls into these parts. The interface overrides let the parts call
 * back into the engine, mostly by forwarding or converting between field layouts and scales.
 * Initialize hands every part the storage handler and starts the save manager once, with automatic
 * saving off. StopSaves ends it once, from the stop hook or the destructor. The hooks capture
 * `this`, so they are only usable while this object lives.
 */
#include "Core/che/engine/che_engine_components.h"

#include "Core/che/engine/che_engine.h"
#include "Core/che/evolving/neural_migration.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

// Members are built in their declaration order, which this list follows. The decision manager,
// pipeline, thresholds, feedback and save manager share the one clock, and the analysers are given
// this object as their context.
EngineComponents::EngineComponents(CHEEngine& engine, std::shared_ptr<const Clock> clock,
                                   SaveManagerTimings save_timings)
    : engine_(engine),
      clock_(clock),
      decisions_(clock),
      pipeline_(clock),
      thresholds_(clock),
      feedback_(clock),
      failure_predictor_(this),
      bottleneck_analyzer_(this),
      degradation_scorer_(this),
      saves_(save_timings, clock),
      write_wait_(save_timings.write_wait) {
    // Lets the decision manager ask this object, and through it the engine, for the most active
    // process.
    decisions_.SetEngineServices(this);
}

// StopSaves returns at once if saving never started or already stopped, so destruction after the
// stop hook is harmless.
EngineComponents::~EngineComponents() { StopSaves(); }

void EngineComponents::Initialize(Database::DbOperationsHandler* db) {
    decisions_.Initialize(db);
    confidence_.Initialize(db);
    KLOG(CheEngine, Debug, "[CHE] ✓ Confidence calculator initialized");
    pipeline_.Initialize(db);
    KLOG(CheEngine, Debug, "[CHE] ✓ Alert pipeline initialized");
    voter_.Initialize(db);
    KLOG(CheEngine, Debug, "[CHE] ✓ Ensemble voter initialized");
    thresholds_.Initialize(db);
    KLOG(CheEngine, Debug, "[CHE] ✓ Adaptive threshold manager initialized");
    feedback_.Initialize(db);
    KLOG(CheEngine, Debug, "[CHE] ✓ Feedback learning initialized");
    // The flag keeps a repeated Initialize from starting the save manager a second time, though
    // the other parts are initialised again. Automatic saving stays off until the enable_auto_save
    // hook turns it on.
    if (!saves_started_) {
        saves_.Initialize(this, db);
        saves_.SetAutoSaveInterval(300);
        saves_.SetBatchSize(10);
        saves_.EnableAutoSave(false);
        saves_.Start();
        saves_started_ = true;
    }
}

void EngineComponents::StopSaves() {
    if (!saves_started_) return;
    // The flag is cleared before Stop, so a second StopSaves returns without stopping the manager
    // again.
    saves_started_ = false;
    saves_.Stop();
}

EngineHooks EngineComponents::MakeHooks() {
    EngineHooks h;
    h.submit_proposal = [this](const ProposedEvent& e) { return decisions_.SubmitProposal(e); };
    h.decision_level = [this](const std::string& key) { return decisions_.LevelOf(key); };
    // The results of Hold and Resolve are discarded; the engine only triggers them.
    h.hold_decision = [this](const std::string& key) { (void)decisions_.Hold(key); };
    h.resolve_decision = [this](const std::string& key, const std::string& cause) {
        (void)decisions_.Resolve(key, cause);
    };
    h.sweep_decisions = [this] { decisions_.Sweep(); };
    h.early_warnings = [this] { return decisions_.GetEarlyWarnings(); };
    h.active_alarms = [this] { return decisions_.GetActiveAlarms(); };
    // Copies the engine's candidate field by field into the pipeline's input. The state arrives as
    // an integer code and is cast to SystemState. Only three pipeline results go back to the
    // engine.
    h.alert_pipeline = [this](const PipelineCandidate& c) {
        PipelineInput in;
        in.anomaly_id = c.anomaly_id;
        in.component = c.component;
        in.component_id = c.component_id;
        in.metric = c.metric;
        in.value = c.value;
        in.deviation_percent = c.deviation_percent;
        in.z_score = c.z_score;
        in.correlated_signals = c.correlated_signals;
        in.state = static_cast<SystemState>(c.state);
        in.expected_for_state = c.expected_for_state;
        in.sustained_seconds = c.sustained_seconds;
        in.agreeing_models = c.agreeing_models;
        in.total_models = c.total_models;
        in.confidence = c.confidence * 100;  // the pipeline works in percent
        const PipelineResult r = pipeline_.ProcessAnomaly(in);
        return PipelineOutcome{r.stages_passed, r.rejection_reason, r.alert_generated};
    };
    // This conversion and the next two use aggregate initialisation, so the order of values must
    // match the field order of the target struct.
    h.analyze_bottlenecks = [this](const StateMetrics& m) {
        const BottleneckAnalysis a = bottleneck_analyzer_.AnalyzeBottlenecks(m);
        return BottleneckFinding{a.bottleneck_type, a.component,  a.severity,    a.cpu_impact,
                                 a.memory_impact,   a.gpu_impact, a.disk_impact, a.contributing_factors,
                                 a.recommendation};
    };
    h.health_report = [this](const StateMetrics& m) {
        const SystemHealthReport r = degradation_scorer_.GenerateHealthReport(m);
        return HealthFinding{r.overall_health, r.system_status,  r.cpu_health,       r.memory_health,
                             r.gpu_health,     r.storage_health, r.degradation_rate, r.degrading_components};
    };
    auto to_finding = [](const FailurePrediction& p) {
        return FailureFinding{p.component,     p.failure_probability, p.hours_to_failure, p.failure_mode,
                              p.confidence,    p.failure_imminent,    p.critical,         p.risk_factors,
                              p.warning_signs, p.recommendation,      p.actions,          p.degradation_rate};
    };
    // The converter is captured by copy and shared with the disk hook.
    h.predict_failure = [this, to_finding](const StateMetrics& m, const std::string& c) {
        return to_finding(failure_predictor_.PredictComponentFailure(m, c));
    };
    // Each disk figure is copied into the SMART record the predictor reads; the drive name is
    // passed as is.
    h.predict_disk_failure = [this, to_finding](const DiskFigures& d, const std::string& drive) {
        SMARTData s;
        s.reallocated_sectors = d.reallocated;
        s.pending_sectors = d.pending;
        s.uncorrectable_errors = d.uncorrectable;
        s.crc_errors = d.crc;
        s.power_on_hours = d.power_on_hours;
        s.power_cycles = d.power_cycles;
        s.temperature = d.temperature;
        return to_finding(failure_predictor_.PredictDiskFailure(s, drive));
    };
    h.record_feedback = [this](const std::string& id, bool incorrect) {
        // "Incorrect" is recorded as a false positive and anything else as correct, with empty
        // text. Every feedback then runs a full analysis, and learning is applied only when that
        // analysis proposes adjustments.
        feedback_.RecordFeedback(id, incorrect ? FALSE_POSITIVE : CORRECT, "", 3);
        const LearningOutcome outcome = feedback_.AnalyzeFeedback();
        if (!outcome.adjustments.empty()) feedback_.ApplyLearning(outcome);
    };
    h.feedback_totals = [this] {
        const auto s = feedback_.GetStatistics();
        return std::pair<std::int32_t, std::int32_t>{s.total_feedback, s.model_updates};
    };
    h.recommendations = [this] {
        std::vector<Recommendation> out;
        for (const auto& r : feedback_.GetRecommendations())
            out.push_back({r.target, r.action, r.confidence});
        return out;
    };
    h.threshold_totals = [this] {
        const auto s = thresholds_.GetStatistics();
        return std::vector<std::int32_t>{s.total, s.learning, s.stable};
    };
    h.request_save = [this](std::int32_t type, bool critical) {
        // Requests made before the save manager is initialised are dropped silently. The integer
        // type is cast straight to SaveType.
        if (saves_.IsInitialized()) saves_.RequestSave(static_cast<SaveType>(type), critical);
    };
    h.emergency_save = [this] { return saves_.EmergencySave(); };
    // The engine's worker has ended: the decision manager writes what it decided, then saves stop.
    h.stop_saves = [this] {
        // The decision manager stops first, so what it hands over on stopping is still taken by
        // the save manager before that ends.
        decisions_.Stop();
        StopSaves();
    };
    h.enable_auto_save = [this](bool on) { saves_.EnableAutoSave(on); };
    return h;
}

std::string EngineComponents::GetMostActiveProcess() { return engine_.GetMostActiveProcess(); }

// Delegates to the engine's per-component cause lookup.
std::string EngineComponents::GetMostActiveProcessFor(const std::string& component_type) {
    return engine_.CauseProcessFor(component_type);
}

FailurePrediction EngineComponents::PredictFailureIntelligent(const StateMetrics& m,
                                                              const std::string& component) {
    // The qualified name calls the free analysis function, not this member of the same name. Its
    // risk fields are then copied under the prediction's names, for example imminent to
    // failure_imminent and critical_indicators to warning_signs.
    const ComponentFailureRisk r = Korvalis::CHE::PredictFailureIntelligent(*this, m, component);
    FailurePrediction p;
    p.failure_predicted = r.failure_predicted;
    p.component = r.component;
    p.failure_probability = r.failure_probability;
    p.hours_to_failure = r.hours_to_failure;
    p.failure_mode = r.failure_mode;
    p.confidence = r.confidence;
    p.failure_imminent = r.imminent;
    p.critical = r.above_limit;
    p.immediate_action = r.action_required;
    p.risk_factors = r.risk_factors;
    p.warning_signs = r.critical_indicators;
    p.recommendation = r.recommended_action;
    p.actions = r.further_actions;
    return p;
}

BottleneckAnalysis EngineComponents::AnalyzeBottlenecksIntelligent(const StateMetrics& m) {
    // Qualified for the same reason: the free function, given this object as its context, does the
    // work.
    return Korvalis::CHE::AnalyzeBottlenecksIntelligent(*this, m);
}

SystemHealthReport EngineComponents::GenerateIntelligentHealthReport(const StateMetrics& m) {
    return Korvalis::CHE::GenerateIntelligentHealthReport(*this, m);
}

std::int64_t EngineComponents::NowTicks() { return clock_->NowTicks(); }

// The engine's sample total is converted to the unsigned width the status expects.
AnalysisStatus EngineComponents::Status() {
    const auto s = engine_.GetStatus();
    return AnalysisStatus{s.learningProgress, s.confidenceScore, engine_.TotalAnomalies(),
                          static_cast<std::uint64_t>(engine_.TotalSamples())};
}

std::optional<SystemState> EngineComponents::CurrentState() { return engine_.DetectedState(); }

// Answers the learned threshold's effective warning for this component, metric and state, or
// nothing when there is none.
std::optional<double> EngineComponents::EffectiveWarning(const std::string& component,
                                                         const std::string& metric, SystemState state) {
    return thresholds_.GetThresholds(component, metric, state).GetEffectiveWarning();
}

std::optional<double> EngineComponents::ConfidenceStatisticsFirst() {
    return confidence_.GetStatistics().average_confidence;
}

// Each fraction is scaled to percent, and the result is divided back. For example, lstm 0.85,
// neural 0.5 and pattern 0.5 become 85, 50 and 50, and the calculator's 41.25 returns as 0.4125.
std::optional<double> EngineComponents::FinalConfidence(const AnalysisConfidenceFactors& f) {
    // The analyses speak in fractions, the calculator in percent (its levels and its running
    // average are on that scale): one conversion each way.
    ConfidenceFactors c;
    c.lstm_confidence = f.lstm * 100;
    c.neural_confidence = f.neural * 100;
    c.pattern_confidence = f.pattern * 100;
    c.statistical_confidence = f.statistical * 100;
    c.context_confidence = f.context * 100;
    return confidence_.CalculateConfidence(c).final_confidence / 100;
}

bool EngineComponents::HasLstm() { return engine_.Lstm() != nullptr; }
bool EngineComponents::LstmTrained() { return engine_.Sequences().IsTrained(); }
// A fixed 0.85 once the sequence model has processed any sample, otherwise 0.
double EngineComponents::LstmConfidence() { return engine_.Sequences().ProcessedSamples() > 0 ? 0.85 : 0.0; }
// The score of the newest sequence: scoring again here would feed the series a second time.
double EngineComponents::LstmAnomalyScore(const StateMetrics&) { return engine_.Sequences().LastScore(); }

// Empty when the engine has no pattern store, which tells the caller apart from a store with zero
// patterns.
std::optional<std::uint32_t> EngineComponents::PatternCount() {
    auto* p = engine_.Patterns();
    if (!p) return std::nullopt;
    return p->GetTotalPatternCount();
}

// Only part of the pipeline input is filled here; the rest keeps its defaults. Only the alert and
// monitor verdicts come back.
std::optional<PipelineVerdict> EngineComponents::ProcessWithPipeline(const FailurePipelineInput& input) {
    PipelineInput in;
    in.component = input.component;
    in.deviation_percent = input.deviation_percent;
    in.z_score = input.z_score;
    in.correlated_signals = input.correlated_signals;
    in.state = input.state;
    in.total_models = input.total_models;
    const PipelineResult r = pipeline_.ProcessAnomaly(in);
    return PipelineVerdict{r.alert_generated, r.monitor};
}

std::optional<FeedbackFigures> EngineComponents::Feedback() {
    const auto s = feedback_.GetStatistics();
    FeedbackFigures f;
    f.false_positives = s.false_positives;
    f.confirmed = s.correct;
    for (const auto& [k, v] : s.feedback_by_component) f.component_feedback_counts[k] = v;
    for (const auto& [k, v] : s.component_adjustments) f.component_adjustments[k] = v;
    return f;
}

// Empty when the engine has learned no baseline under this key.
std::optional<BaselineFigures> EngineComponents::MetricBaseline(const std::string& key) {
    const auto b = engine_.GetLearnedBaseline(key);
    if (!b) return std::nullopt;
    return BaselineFigures{b->mean, b->std_dev, b->sample_count};
}

void EngineComponents::SubmitProposal(const ProposedEvent& proposal) {
    (void)engine_.SubmitProposal(proposal);
}

// The first call with past_now set records the current tick and answers 0. Later calls answer the
// seconds since then; for example, 30 s on, they answer 30. A call with past_now false forgets the
// start, so the next run begins from 0 again. The mutex guards the map against concurrent callers.
double EngineComponents::SecondsPastLimit(const std::string& component, bool past_now) {
    std::lock_guard lock(limit_mutex_);
    if (!past_now) {
        past_limit_since_.erase(component);
        return 0;
    }
    const std::int64_t now = clock_->NowTicks();
    const auto [it, first] = past_limit_since_.try_emplace(component, now);
    return first ? 0.0 : static_cast<double>(now - it->second) / kTicksPerSecond;
}

std::filesystem::path EngineComponents::ModelDirectory() { return engine_.ModelFolder(); }

std::optional<bool> EngineComponents::SaveLstmModel(const std::string& file) {
    auto* lstm = engine_.Lstm();
    // Empty, not false, when there is no sequence model or it is untrained: nothing to save is not
    // a failed write.
    if (!lstm || !engine_.Sequences().IsTrained()) return std::nullopt;
    return lstm->SaveModel(file);
}

std::optional<bool> EngineComponents::SaveNeuralNetwork(const std::string& file) {
    auto net = engine_.NeuralNetwork();
    // Empty when the engine has no neural network; otherwise the file write's own result.
    if (!net) return std::nullopt;
    return net->SaveToFile(file);
}

std::optional<bool> EngineComponents::SaveConditionWatch(const std::string& file) {
    return engine_.SaveConditionWatch(file);
}

std::optional<bool> EngineComponents::SaveHeldRecords(const std::string& file) {
    return decisions_.SaveHeldTo(file);
}

std::optional<PatternSnapshot> EngineComponents::GetPatterns() {
    auto* p = engine_.Patterns();
    if (!p) return std::nullopt;
    return PatternSnapshot{p->GetTemporalPatterns(), p->GetActivityPatterns()};
}

std::optional<bool> EngineComponents::SaveBehavioralSignatures() {
    auto* s = engine_.Signatures();
    if (!s) return std::nullopt;
    return s->SaveToDatabase();
}

// Waits at most write_wait_ for the rows and reports whether they were written.
std::optional<bool> EngineComponents::SaveThresholds() { return thresholds_.SaveAllThresholds(write_wait_); }

Korvalis::CHE::BaselineSummary EngineComponents::GetBaselineSummary() {
    const auto s = engine_.GetBaselineSummary();
    return Korvalis::CHE::BaselineSummary{s.cpu,     s.memory,     s.gpu,         s.disk,
                                          s.network, s.confidence, s.sample_total};
}

LearningCounters EngineComponents::GetLearningCounters() {
    const auto s = engine_.GetStatistics();
    return LearningCounters{s.totalSamplesProcessed, s.totalPatternsLearned,    s.totalAnomaliesDetected,
                            s.detectionAccuracy,     s.lstmReconstructionError, s.averageConfidence};
}

// Waits at most write_wait_ for the engine's state-history write.
bool EngineComponents::SaveStateHistory() { return engine_.WriteStateHistory(write_wait_); }

std::vector<Korvalis::CHE::AnomalyMemoryRecord> EngineComponents::GetRecentAnomalies(std::size_t limit) {
    // The limit is capped before the conversion to int, so a huge size_t cannot overflow it.
    return engine_.GetRecentAnomalies(static_cast<int>(std::min<std::size_t>(limit, 100000)));
}

}  // namespace Korvalis::CHE
