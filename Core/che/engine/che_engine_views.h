// The CHE views the web UI shows: compact JSON texts built from the engine's records.
// Each throws when building it fails.
#pragma once

#include <string>

#include "Core/che/engine/che_engine.h"

namespace Korvalis::CHE {

std::string GetCHEStatistics(const CHEEngine& engine);
std::string GetCHELearningProgress(const CHEEngine& engine);
std::string GetCHEv2Ensemble(const CHEEngine& engine);
std::string GetCHEv2Feedback(const CHEEngine& engine);
std::string GetCHEv2Thresholds(const CHEEngine& engine);

}  // namespace Korvalis::CHE
