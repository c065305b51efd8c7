// The health-predictions answer: the engine's learning stage, and for every component this
// machine has the failure prediction the engine made from its readings, or why there is none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/engine/prediction_enhancer.h"
#include "bridge_retrievers.h"
#include "telemetry.pb.h"

namespace korvalis::service {

using PredictiveAlert = Korvalis::Bridge::PredictionEnhancer::PredictiveAlert;
using LearningStageInfo = Korvalis::Bridge::PredictionEnhancer::LearningStageInfo;

// Where the retriever reads the learning engine; the defaults are PredictionEnhancer's.
struct HealthPredictionSource {
    std::function<LearningStageInfo()> stage = Korvalis::Bridge::PredictionEnhancer::GetLearningStageInfo;
    std::function<std::vector<PredictiveAlert>()> predictions =
        Korvalis::Bridge::PredictionEnhancer::AnalyzeSystemHealth;
};

inline constexpr const char* kNotEnoughData = "not enough data yet";

// kNotEnoughData while no prediction rests on a reading; otherwise "Good", "Monitoring",
// "Warning" or "Critical" from the weighted failure probabilities of CPU, GPU, Memory,
// Motherboard (highest each) and Disk (mean) of the predictions that do.
std::string SystemHealthWord(const std::vector<PredictiveAlert>& predictions);

// The whole answer: one prediction row per CPU, memory, GPU and drive of the inventory (then any
// prediction the inventory does not name). Every text is escaped; non-finite numbers are null.
std::string BuildHealthPredictionsJson(const korvalis::HardwareInventory& inventory,
                                       const LearningStageInfo& stage,
                                       const std::vector<PredictiveAlert>& predictions);

// The retriever: {"error":"gRPC server not available"} without a server, else the answer.
JsonRetriever HealthPredictionsRetriever(FacadeLoader load, HealthPredictionSource source = {});

}  // namespace korvalis::service
