// The health-predictions answer: the engine's learning stage, its predictive alerts weighed into
// one system health word, and display names of the machine's components.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/prediction_enhancer.h"
#include "bridge_retrievers.h"
#include "telemetry.pb.h"

namespace korvalis::service {

using PredictiveAlert = Korvalis::Bridge::PredictionEnhancer::PredictiveAlert;
using LearningStageInfo = Korvalis::Bridge::PredictionEnhancer::LearningStageInfo;

// Where the retriever reads the learning engine; the defaults are PredictionEnhancer's.
struct HealthPredictionSource {
    std::function<bool()> initializing = Korvalis::Bridge::PredictionEnhancer::CheckCHEInitializing;
    std::function<std::int32_t()> seconds_until_ready =
        Korvalis::Bridge::PredictionEnhancer::GetSecondsUntilReady;
    std::function<LearningStageInfo()> stage = Korvalis::Bridge::PredictionEnhancer::GetLearningStageInfo;
    std::function<std::vector<PredictiveAlert>()> predictions =
        Korvalis::Bridge::PredictionEnhancer::AnalyzeSystemHealth;
};

// "Checking" (empty while initialising), "Good", "Monitoring", "Warning" or "Critical" from the
// weighted failure probabilities of CPU, GPU, Memory, Motherboard (highest each) and Disk (mean).
std::string SystemHealthWord(const std::vector<PredictiveAlert>& predictions, bool initializing);

// The drive model named in a disk prediction's evidence ("Model: <name>"), or empty.
std::string DiskDisplayName(const std::vector<std::string>& evidence);

// The whole answer. Every text is escaped; non-finite numbers are written as null.
std::string BuildHealthPredictionsJson(const korvalis::HardwareInventory& inventory, bool initializing,
                                       std::int32_t seconds_until_ready, const LearningStageInfo& stage,
                                       const std::vector<PredictiveAlert>& predictions);

// The retriever: {"error":"gRPC server not available"} without a server, else the answer.
JsonRetriever HealthPredictionsRetriever(FacadeLoader load, HealthPredictionSource source = {});

}  // namespace korvalis::service
