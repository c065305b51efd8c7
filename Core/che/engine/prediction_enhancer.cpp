/*
 * Turns the CHE engine's failure predictions and status into the alert and learning-stage records
 * that the health-predictions route returns. A single process-wide BridgeState, guarded by a
 * mutex, holds a one-time "initialized" flag and an optional engine pointer for tests. Engine()
 * reads that pointer under the lock and falls back to CHEEngine::GetInstance() when it is null.
 * The public calls run EnsureCHEInitialized first, which logs once per process. Tests swap the
 * engine with SetEngineForTesting and re-arm the log with ResetForTesting.
 */
#include "Core/che/engine/prediction_enhancer.h"

#include <mutex>

#include "Core/che/engine/che_engine.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::Bridge {

namespace {

// The mutex guards both fields. The engine pointer is borrowed, not owned, and null means the
// process-wide engine.
struct BridgeState {
    std::mutex mutex;
    bool initialized = false;
    const CHE::CHEEngine* engine = nullptr;
};

// This is a function-local static, so it is built on first use and its construction is thread-safe
// under C++11.
BridgeState& State() {
    static BridgeState s;
    return s;
}

// The pointer is copied under the lock and the lock is released before it is dereferenced, so the
// engine calls that follow run without holding the bridge's mutex.
const CHE::CHEEngine& Engine() {
    const CHE::CHEEngine* engine;
    {
        std::lock_guard lock(State().mutex);
        engine = State().engine;
    }
    return engine ? *engine : CHE::CHEEngine::GetInstance();
}

}  // namespace

// The flag is flipped under the lock but the log is written after the lock is released. Even with
// concurrent callers, only the one that flipped the flag logs.
void EnsureCHEInitialized() {
    auto& s = State();
    bool announce = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.initialized) {
            s.initialized = true;
            announce = true;
        }
    }
    if (announce) KLOG(GrpcServer, Info, "[PredictionEnhancer] CHE system bridge initialized");
}

PredictionEnhancer::PredictiveAlert PredictionEnhancer::CreatePredictiveAlert(const std::string& type,
                                                                              const std::string& id,
                                                                              double p) {
    PredictiveAlert a;
    a.component_type = type;
    a.component_id = id;
    // These bands differ from the severity bands: p=0.75 is a "failure" prediction with severity
    // "High" and a 168-hour estimate.
    a.prediction_type = p > 0.7 ? "failure" : p > 0.4 ? "degradation" : "normal";
    a.failure_probability = p;
    a.time_to_failure_hours = p > 0.8 ? 24 : p > 0.6 ? 168 : 720;
    a.confidence = Engine().GetStatus().confidenceScore;
    a.severity = p > 0.8 ? "Critical" : p > 0.6 ? "High" : p > 0.4 ? "Medium" : "Low";
    if (p > 0.8) {
        a.recommended_action = "Immediate attention required - backup data and prepare replacement";
        a.action_timeframe_minutes = 60;
    } else if (p > 0.6) {
        a.recommended_action = "Schedule maintenance within 7 days";
        a.action_timeframe_minutes = 1440;
    } else if (p > 0.4) {
        a.recommended_action = "Monitor closely for changes";
        a.action_timeframe_minutes = 10080;
    } else {
        a.recommended_action = "No action needed - operating normally";
        // This is the only branch that sets a negative timeframe.
        a.action_timeframe_minutes = -1;
    }
    a.model_version = "CHE-1.0";
    a.timestamp = CHE::SystemClock()->NowTicks();
    return a;
}

// Each alert starts from CreatePredictiveAlert's probability bands. The prediction's own
// timestamp, basis, missing reading, confidence, factors and evidence then replace the defaults,
// and its recommendation does so only when it is non-empty. Unmeasured predictions are still
// returned.
std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::AnalyzeSystemHealth() {
    EnsureCHEInitialized();
    std::vector<PredictiveAlert> out;
    int measured = 0;
    for (const auto& m : Engine().GetAnalysisResults().predictions) {
        const CHE::FailureFinding& f = m.finding;
        PredictiveAlert a = CreatePredictiveAlert(m.component_type, m.component_id, f.failure_probability);
        a.timestamp = m.at;
        a.basis = m.basis;
        a.missing = m.missing;
        a.confidence = f.confidence;
        a.factors = f.risk_factors;
        a.evidence = f.warning_signs;
        if (!f.recommendation.empty()) a.recommended_action = f.recommendation;
        // The prediction's own estimate where it found a risk; none where it found none.
        if (f.failure_probability > 0 && f.hours_to_failure > 0)
            a.time_to_failure_hours = f.hours_to_failure;
        else
            a.time_to_failure_hours.reset();
        // An alert counts as measured only when its basis is non-empty. The count feeds only the
        // debug log.
        if (a.Measured()) ++measured;
        out.push_back(std::move(a));
    }
    KLOG(GrpcServer, Debug,
         "[PredictionEnhancer] {} predictions from the engine's analyses, {} with a reading", out.size(),
         measured);
    return out;
}

// phaseNumber is treated as zero-based. For example, phaseNumber 2 gives stage 3 and the
// description "Building behavioral profiles for components". Any stage outside 1..5 gets "Advanced
// learning phase".
PredictionEnhancer::LearningStageInfo PredictionEnhancer::GetLearningStageInfo() {
    EnsureCHEInitialized();
    const auto s = Engine().GetStatus();
    LearningStageInfo info;
    info.stage_number = s.phaseNumber + 1;
    info.stage_name = s.phase;
    info.confidence_level = s.confidenceScore;
    static const char* descriptions[] = {"Collecting baseline metrics and establishing normal patterns",
                                         "Discovering patterns and correlations in system behavior",
                                         "Building behavioral profiles for components",
                                         "Training deep neural networks for anomaly detection",
                                         "Continuous learning and refinement"};
    info.stage_description = info.stage_number >= 1 && info.stage_number <= 5
                                 ? descriptions[info.stage_number - 1]
                                 : "Advanced learning phase";
    // The optional is passed through as is, so an absent pace stays absent.
    info.seconds_until_next_stage = Engine().GetLearningPace().seconds_until_next_phase;
    return info;
}

// Passing nullptr restores the process-wide engine. The caller must keep the engine alive while it
// is set.
void PredictionEnhancer::SetEngineForTesting(const CHE::CHEEngine* engine) {
    std::lock_guard lock(State().mutex);
    State().engine = engine;
}

// Only the flag is cleared, so the next call logs again. The engine override is left as it is.
void PredictionEnhancer::ResetForTesting() {
    std::lock_guard lock(State().mutex);
    State().initialized = false;
}

}  // namespace Korvalis::Bridge
