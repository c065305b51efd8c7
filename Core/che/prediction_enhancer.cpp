/*
 * Bridges the health-prediction route to the CHE engine through one process-wide state guarded by
 * a mutex. The first public query stamps a start time. Every query then reads the engine status (a
 * test-injected engine if set, otherwise the process-wide instance) and that start time to derive
 * the learning stage, readiness countdown and fixed alerts. Tests can swap the engine and the
 * clock. ResetForTesting clears only the initialized flag, so the next query restamps the start.
 */
#include "prediction_enhancer.h"

#include <mutex>

#include "Core/shared-utils/logger.h"
#include "che_engine.h"

namespace Korvalis::Bridge {

namespace {

// The engine and now members are test overrides. A null engine means the process-wide instance,
// and an empty now means steady_clock.
struct BridgeState {
    std::mutex mutex;
    bool initialized = false;
    std::chrono::steady_clock::time_point start{};
    const CHE::CHEEngine* engine = nullptr;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// A function-local static gives one lazily built instance, and its initialization is thread-safe
// under the language rules.
BridgeState& State() {
    static BridgeState s;
    return s;
}

std::chrono::steady_clock::time_point Now() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.now ? s.now() : std::chrono::steady_clock::now();
}

// The pointer is copied under the lock and GetStatus runs after the lock is released, so engine
// calls never hold the bridge mutex.
CHE::CHEEngine::EngineStatus Status() {
    const CHE::CHEEngine* engine;
    {
        std::lock_guard lock(State().mutex);
        engine = State().engine;
    }
    return engine ? engine->GetStatus() : CHE::CHEEngine::GetInstance().GetStatus();
}

// The start time is read in its own scope because Now() takes the same non-recursive mutex. Before
// EnsureCHEInitialized runs, start is the default time_point, so the result is the time since the
// clock's epoch.
std::int64_t SecondsSinceStart() {
    std::chrono::steady_clock::time_point start;
    {
        std::lock_guard lock(State().mutex);
        start = State().start;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(Now() - start).count();
}

}  // namespace

// The log line is written outside the lock. Only the call that flips initialized announces, so
// concurrent first calls log once.
void EnsureCHEInitialized() {
    auto& s = State();
    bool announce = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.initialized) {
            s.initialized = true;
            s.start = s.now ? s.now() : std::chrono::steady_clock::now();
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
    // The thresholds are strict. For example, p=0.5 gives degradation, 720 hours, Medium and the
    // monitor action with 10080 minutes. p=0.75 gives failure, 168 hours and High. p=0.8 exactly
    // still falls in the High branch, not Critical.
    a.prediction_type = p > 0.7 ? "failure" : p > 0.4 ? "degradation" : "normal";
    a.failure_probability = p;
    a.time_to_failure_hours = p > 0.8 ? 24 : p > 0.6 ? 168 : 720;
    a.confidence = Status().confidenceScore;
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
        // A timeframe of -1 is paired only with the no-action recommendation.
        a.action_timeframe_minutes = -1;
    }
    a.model_version = "CHE-1.0";
    // The timestamp comes from the CHE system clock, so SetClockForTesting does not affect it.
    a.timestamp = CHE::SystemClock()->NowTicks();
    return a;
}

std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::AnalyzeSystemHealth() {
    EnsureCHEInitialized();
    // The status phase is zero-based, while stages here count from 1.
    const int stage = Status().phaseNumber + 1;
    std::vector<PredictiveAlert> out;
    if (stage >= 2) {
        // The probabilities are fixed and all are at most 0.2, so each alert comes out as normal,
        // 720 hours, Low, with the no-action recommendation.
        out.push_back(CreatePredictiveAlert("CPU", "CPU0", 0.15));
        out.push_back(CreatePredictiveAlert("Memory", "MEMORY", 0.1));
        out.push_back(CreatePredictiveAlert("GPU", "GPU0", 0.05));
        out.push_back(CreatePredictiveAlert("Disk", "C:", 0.2));
        KLOG(GrpcServer, Info, "[PredictionEnhancer] Generated {} predictive alerts from CHE analysis",
             out.size());
    } else {
        KLOG(GrpcServer, Info,
             "[PredictionEnhancer] CHE in learning phase {} - limited predictions available", stage);
    }
    return out;
}

bool PredictionEnhancer::CheckCHEInitializing() {
    EnsureCHEInitialized();
    const auto s = Status();
    // Only stage 1 with learning progress below half counts as initializing. Stage 1 at 0.5 or
    // more already reports ready.
    return s.phaseNumber + 1 == 1 && s.learningProgress < 0.5;
}

std::int32_t PredictionEnhancer::GetSecondsUntilReady() {
    EnsureCHEInitialized();
    if (!CheckCHEInitializing()) return 0;
    const auto s = Status();
    if (s.learningProgress > 0) {
        // For example, with some progress and 120 seconds since start this returns 180. After 300
        // seconds it returns 30 instead of zero or a negative value. Zero progress falls through
        // to a flat 180.
        const std::int64_t c = 300 - SecondsSinceStart();
        return c > 0 ? static_cast<std::int32_t>(c) : 30;
    }
    return 180;
}

PredictionEnhancer::LearningStageInfo PredictionEnhancer::GetLearningStageInfo() {
    EnsureCHEInitialized();
    const auto s = Status();
    LearningStageInfo info;
    info.stage_number = s.phaseNumber + 1;
    info.stage_name = s.phase;
    info.confidence_level = s.confidenceScore;
    info.can_make_predictions = info.stage_number >= 2;
    static const char* descriptions[] = {"Collecting baseline metrics and establishing normal patterns",
                                         "Discovering patterns and correlations in system behavior",
                                         "Building behavioral profiles for components",
                                         "Training deep neural networks for anomaly detection",
                                         "Continuous learning and refinement"};
    // Stage numbers outside 1..5 get the generic description instead of indexing past the table.
    info.stage_description = info.stage_number >= 1 && info.stage_number <= 5
                                 ? descriptions[info.stage_number - 1]
                                 : "Advanced learning phase";
    const auto m = static_cast<std::int32_t>(SecondsSinceStart() / 60);
    // Both fields hold minutes since the bridge start, not since the current stage began.
    info.minutes_in_stage = info.total_minutes_elapsed = m;
    const double q = s.learningProgress;
    // This projects the time left from progress. For example, m=10 and q=0.25 give 40-10=30. q=0
    // gives a fixed 30.
    info.minutes_until_next_stage = q > 0 ? static_cast<std::int32_t>(m / q) - m : 30;
    return info;
}

void PredictionEnhancer::SetEngineForTesting(const CHE::CHEEngine* engine) {
    std::lock_guard lock(State().mutex);
    State().engine = engine;
}

void PredictionEnhancer::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lock(State().mutex);
    State().now = std::move(now);
}

void PredictionEnhancer::ResetForTesting() {
    std::lock_guard lock(State().mutex);
    // Start, engine and clock overrides are kept. The next Ensure call restamps start with
    // whatever clock is set then.
    State().initialized = false;
}

}  // namespace Korvalis::Bridge
