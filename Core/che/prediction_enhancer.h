// What the health-predictions route asks of the CHE: predictive alerts once the engine is past
// its first learning stage, the learning stage it is in, and how long until predictions are ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Korvalis::CHE {
class CHEEngine;
}

namespace Korvalis::Bridge {

// Marks the first use of the bridge (later calls do nothing).
void EnsureCHEInitialized();

class PredictionEnhancer {
  public:
    struct PredictiveAlert {
        std::string component_type;
        std::string component_id;
        std::string prediction_type;
        double failure_probability = 0;
        double time_to_failure_hours = 0;
        double confidence = 0;
        double figures[4] = {0, 0, 0, 0};
        std::vector<std::string> evidence;
        std::vector<std::string> factors;
        std::string severity;
        std::string recommended_action;
        std::int64_t action_timeframe_minutes = 0;
        std::string model_version;
        std::int64_t timestamp = 0;  // 100-ns ticks
    };

    struct LearningStageInfo {
        std::int32_t stage_number = 0;
        std::string stage_name;
        std::string stage_description;
        std::int32_t minutes_in_stage = 0;
        std::int32_t minutes_until_next_stage = 0;
        std::int32_t total_minutes_elapsed = 0;
        double confidence_level = 0;
        bool can_make_predictions = false;
    };

    static std::vector<PredictiveAlert> AnalyzeSystemHealth();
    static PredictiveAlert CreatePredictiveAlert(const std::string& type, const std::string& id,
                                                 double probability);
    static bool CheckCHEInitializing();
    static std::int32_t GetSecondsUntilReady();
    static LearningStageInfo GetLearningStageInfo();

    // Tests: the engine asked (default the process-wide one) and the monotonic clock.
    static void SetEngineForTesting(const CHE::CHEEngine* engine);
    static void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);
    static void ResetForTesting();
};

}  // namespace Korvalis::Bridge
