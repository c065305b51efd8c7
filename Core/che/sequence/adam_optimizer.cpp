/*
 * Applies Adam updates in place to named matrix and vector parameters, keeping first and second
 * moment buffers per name and rebuilding them when a shape changes. One step counter is shared by
 * every name and kind, so bias correction advances per update call, not per parameter.
 */
#include "Core/che/sequence/adam_optimizer.h"

#include <cmath>

namespace Korvalis::CHE {

AdamOptimizer::AdamOptimizer(double lr) : learning_rate(lr) {}

void AdamOptimizer::UpdateMatrix(const std::string& name, Matrix& P, const Matrix& G) {
    // Ragged or mismatched shapes are rejected before the step counter moves.
    if (P.empty() || G.empty() || G.size() != P.size()) return;
    for (std::size_t i = 0; i < P.size(); ++i)
        if (G[i].size() != P[i].size()) return;
    step += 1;
    auto it = m_matrices.find(name);
    // The buffers are stale when the name is new or the row count or first-row width differs from
    // P. Stale buffers are replaced with zeros, so the moments restart for that name.
    const bool stale = it == m_matrices.end() || it->second.size() != P.size() ||
                       (!P[0].empty() && (it->second.empty() || it->second[0].size() != P[0].size()));
    if (stale && !P[0].empty()) {
        m_matrices[name] = Matrix(P.size(), Vector(P[0].size(), 0.0));
        v_matrices[name] = Matrix(P.size(), Vector(P[0].size(), 0.0));
    }
    auto mi = m_matrices.find(name);
    auto vi = v_matrices.find(name);
    if (mi == m_matrices.end() || vi == v_matrices.end()) return;
    Matrix& m = mi->second;
    Matrix& v = vi->second;
    if (m.size() != P.size() || v.size() != P.size()) return;
    // The bias correction undoes the zero start of the moments. At step 1 with beta1=0.9, m=0.1g
    // and c1=0.1, so m/c1 equals g. Likewise sqrt(v/c2) equals |g|, so the first move is about
    // learning_rate in the direction against g.
    const double c1 = 1 - std::pow(beta1, step);
    const double c2 = 1 - std::pow(beta2, step);
    for (std::size_t i = 0; i < P.size(); ++i) {
        const std::size_t n = std::min({m[i].size(), v[i].size(), G[i].size(), P[i].size()});
        for (std::size_t j = 0; j < n; ++j) {
            const double g = G[i][j];
            m[i][j] = beta1 * m[i][j] + (1 - beta1) * g;
            v[i][j] = beta2 * v[i][j] + (1 - beta2) * g * g;
            P[i][j] -= (m[i][j] / c1) * learning_rate / (std::sqrt(v[i][j] / c2) + epsilon);
        }
    }
}

void AdamOptimizer::UpdateVector(const std::string& name, Vector& P, const Vector& G) {
    if (P.empty() || G.empty() || P.size() != G.size()) return;
    step += 1;
    // Vector moments are reset the same way when the parameter length changes.
    if (m_vectors.find(name) == m_vectors.end() || m_vectors[name].size() != P.size()) {
        m_vectors[name] = Vector(P.size(), 0.0);
        v_vectors[name] = Vector(P.size(), 0.0);
    }
    Vector& m = m_vectors[name];
    Vector& v = v_vectors[name];
    const double c1 = 1 - std::pow(beta1, step);
    const double c2 = 1 - std::pow(beta2, step);
    for (std::size_t j = 0; j < P.size(); ++j) {
        const double g = G[j];
        m[j] = beta1 * m[j] + (1 - beta1) * g;
        v[j] = beta2 * v[j] + (1 - beta2) * g * g;
        P[j] -= (m[j] / c1) * learning_rate / (std::sqrt(v[j] / c2) + epsilon);
    }
}

}  // namespace Korvalis::CHE
