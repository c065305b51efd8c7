// The feature vector of one sample as the LSTM models see it, for training and for scoring.
#pragma once

#include "Core/che/memory/state_metrics.h"
#include "Core/che/sequence/lstm_cell.h"

namespace Korvalis::CHE {

// The 14 scaled fields (cpu, gpu, memory, disk, network, two temperatures, fan, power,
// process count, two auxiliary counts, two auxiliary rates), zeros up to `feature_count`.
// Every value lies in [-1, 1]; NaN and infinities never come out.
Vector ExtractTrainingFeatures(const StateMetrics& metrics, int feature_count);
// The per-position scaling of ExtractTrainingFeatures.
Vector NormalizeTrainingFeatures(const Vector& raw);

}  // namespace Korvalis::CHE
