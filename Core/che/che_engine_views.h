// The CHE status views the web UI shows: compact JSON texts built from the engine's records.
// Each throws when building it fails; the summary, which feeds the event stream, answers
// {"error": <text>} instead.
#pragma once

#include <string>

#include "che_engine.h"

namespace Korvalis::CHE {

std::string GetCHEStatus(const CHEEngine& engine);
std::string GetCHEStatistics(const CHEEngine& engine);
std::string GetCHELearningProgress(const CHEEngine& engine);
std::string GetCHEv2Ensemble(const CHEEngine& engine);
std::string GetCHEv2Feedback(const CHEEngine& engine);
std::string GetCHEv2Thresholds(const CHEEngine& engine);
// All of the above plus the current early warnings and alarms.
std::string GetCHESummary(CHEEngine& engine);

}  // namespace Korvalis::CHE
