// What the health-predictions route asks of the CHE: the failure predictions it made from this
// machine's readings, and the learning stage it is in with how long the next one is away.
#pragma once

#include <cstdint>
#include <optional>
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
        // Hours until failure where the prediction found a risk and estimated them.
        std::optional<double> time_to_failure_hours;
        double confidence = 0;
        std::vector<std::string> evidence;
        std::vector<std::string> factors;
        std::string severity;
        std::string recommended_action;
        std::int64_t action_timeframe_minutes = 0;
        std::string model_version;
        std::int64_t timestamp = 0;  // 100-ns ticks, when the prediction was made
        // The reading the prediction rests on ("CPU temperature 54.0 °C"); when it is empty the
        // reading was never taken and `missing` says which (the figures above mean nothing).
        std::string basis;
        std::string missing;
        bool Measured() const { return !basis.empty(); }
    };

    struct LearningStageInfo {
        std::int32_t stage_number = 0;
        std::string stage_name;
        std::string stage_description;
        // At the pace measured so far; absent until there is one, and in the last stage.
        std::optional<double> seconds_until_next_stage;
        double confidence_level = 0;
    };

    // One alert per prediction the engine made (measured or waiting for its reading).
    static std::vector<PredictiveAlert> AnalyzeSystemHealth();
    static PredictiveAlert CreatePredictiveAlert(const std::string& type, const std::string& id,
                                                 double probability);
    static LearningStageInfo GetLearningStageInfo();

    // Tests: the engine asked (default the process-wide one).
    static void SetEngineForTesting(const CHE::CHEEngine* engine);
    static void ResetForTesting();
};

}  // namespace Korvalis::Bridge
