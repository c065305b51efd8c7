// Adam optimizer of the LSTM autoencoder; keeps first and second moments per parameter name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Core/che/sequence/lstm_cell.h"

namespace Korvalis::CHE {

class AdamOptimizer {
  public:
    explicit AdamOptimizer(double learning_rate);

    // Skipped (no step) when the shapes of parameter and gradient disagree or either is empty.
    void UpdateMatrix(const std::string& name, Matrix& param, const Matrix& grad);
    void UpdateVector(const std::string& name, Vector& param, const Vector& grad);

    std::int32_t Step() const { return step; }

    double learning_rate;
    double beta1 = 0.9;
    double beta2 = 0.999;
    double epsilon = 1e-8;
    std::int32_t step = 0;
    std::map<std::string, Matrix> m_matrices;
    std::map<std::string, Matrix> v_matrices;
    std::map<std::string, Vector> m_vectors;
    std::map<std::string, Vector> v_vectors;
};

}  // namespace Korvalis::CHE
