/*
 * Implements one LSTM cell with input, forget, output and candidate gates, plus its gradient
 * records. Weights live as per-gate matrices and are copied into one packed, column-interleaved
 * matrix that Step multiplies against. InitializeWeights and AssignWeights invalidate that copy;
 * ForwardSequence repacks only when it is invalid, while Forward and ForwardWithCache repack on
 * every call. Training passes append a per-step record to the cache under the cell's mutex.
 * Backward and BackwardInto read those records by step index to produce one step of
 * backpropagation through time. WriteWeights and ParseWeights share one binary layout, and
 * ParseWeights fills a staging record so the cell changes only when the parse succeeds.
 */
#include "Core/che/sequence/lstm_cell.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// Replaces any previous contents with a rows × cols block of zeros.
void ShapeMatrix(Matrix& m, int rows, int cols) { m.assign(rows, Vector(cols, 0.0)); }
void ZeroMatrix(Matrix& m) {
    for (auto& row : m) std::fill(row.begin(), row.end(), 0.0);
}

// Visits the eight weight gradients, then the four bias gradients. It does not visit dh_prev,
// dc_prev or dx, so Clip, Scale and AllFinite act on parameter gradients only.
template <typename Fn>
void ForEachParam(LSTMGradients& g, Fn&& fn) {
    for (Matrix* m : {&g.dW_input, &g.dW_forget, &g.dW_output, &g.dW_cell, &g.dU_input, &g.dU_forget,
                      &g.dU_output, &g.dU_cell}) {
        for (auto& row : *m)
            for (double& v : row) fn(v);
    }
    for (Vector* v : {&g.db_input, &g.db_forget, &g.db_output, &g.db_cell})
        for (double& x : *v) fn(x);
}

// Adds only the overlapping rows and columns, so records of different shapes combine without
// indexing past either one.
void AddMatrix(Matrix& into, const Matrix& from) {
    for (std::size_t r = 0; r < into.size() && r < from.size(); ++r) {
        const std::size_t n = std::min(into[r].size(), from[r].size());
        for (std::size_t c = 0; c < n; ++c) into[r][c] += from[r][c];
    }
}

void AddVector(Vector& into, const Vector& from) {
    const std::size_t n = std::min(into.size(), from.size());
    for (std::size_t i = 0; i < n; ++i) into[i] += from[i];
}

// Reads past the end as 0, so a short weight row or gradient acts as if zero-padded.
double At(const Vector& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

}  // namespace

// For a large negative z, exp(−z) overflows to infinity and the result is 1 / inf = 0, not NaN.
// For example, z = −1000 gives 0.
double Sigmoid(double z) { return 1.0 / (std::exp(-z) + 1.0); }

// Input-weight gradients are hidden × input and recurrent ones hidden × hidden; dx has one entry
// per input element.
void LSTMGradients::Initialize(int input_size, int hidden_size) {
    for (Matrix* m : {&dW_input, &dW_forget, &dW_output, &dW_cell}) ShapeMatrix(*m, hidden_size, input_size);
    for (Matrix* m : {&dU_input, &dU_forget, &dU_output, &dU_cell}) ShapeMatrix(*m, hidden_size, hidden_size);
    for (Vector* v : {&db_input, &db_forget, &db_output, &db_cell, &dh_prev, &dc_prev})
        v->assign(hidden_size, 0.0);
    dx.assign(input_size, 0.0);
}

void LSTMGradients::Zero() {
    for (Matrix* m :
         {&dW_input, &dW_forget, &dW_output, &dW_cell, &dU_input, &dU_forget, &dU_output, &dU_cell})
        ZeroMatrix(*m);
    for (Vector* v : {&db_input, &db_forget, &db_output, &db_cell, &dh_prev, &dc_prev, &dx})
        std::fill(v->begin(), v->end(), 0.0);
}

// Sums the parameter gradients only; the state and input gradients of this record are left
// untouched.
void LSTMGradients::Accumulate(const LSTMGradients& o) {
    AddMatrix(dW_input, o.dW_input);
    AddMatrix(dW_forget, o.dW_forget);
    AddMatrix(dW_output, o.dW_output);
    AddMatrix(dW_cell, o.dW_cell);
    AddMatrix(dU_input, o.dU_input);
    AddMatrix(dU_forget, o.dU_forget);
    AddMatrix(dU_output, o.dU_output);
    AddMatrix(dU_cell, o.dU_cell);
    AddVector(db_input, o.db_input);
    AddVector(db_forget, o.db_forget);
    AddVector(db_output, o.db_output);
    AddVector(db_cell, o.db_cell);
}

// Clamps each parameter gradient into [−limit, limit]; with a limit of 5, 7.2 becomes 5 and −9
// becomes −5.
void LSTMGradients::Clip(double limit) {
    ForEachParam(*this, [limit](double& v) { v = std::min(std::max(v, -limit), limit); });
}

void LSTMGradients::Scale(double factor) {
    ForEachParam(*this, [factor](double& v) { v *= factor; });
}

bool LSTMGradients::AllFinite() const {
    bool finite = true;
    ForEachParam(const_cast<LSTMGradients&>(*this), [&finite](double& v) {
        if (!std::isfinite(v)) finite = false;
    });
    return finite;
}

// Sizes are raised to at least 1. An empty seed source is replaced by random device seeds before
// any weight is drawn.
LSTMCell::LSTMCell(int input_size, int hidden_size, SeedSource seeds)
    : n_in_(std::max(1, input_size)),
      n_h_(std::max(1, hidden_size)),
      seeds_(seeds ? std::move(seeds) : RandomDeviceSeeds()) {
    hidden_state.assign(n_h_, 0.0);
    cell_state.assign(n_h_, 0.0);
    for (Matrix* m : {&W_input, &W_forget, &W_output, &W_cell}) ShapeMatrix(*m, n_h_, n_in_);
    for (Matrix* m : {&U_input, &U_forget, &U_output, &U_cell}) ShapeMatrix(*m, n_h_, n_h_);
    for (Vector* v : {&b_input, &b_forget, &b_output, &b_cell}) v->assign(n_h_, 0.0);
    InitializeWeights();
}

// Each call takes a new seed from the source, so repeated calls draw different weights. The scale
// is sqrt(2 / (rows + columns)) of the input weights: 6 units and 14 inputs give sqrt(0.1) ≈
// 0.316, and the recurrent weights share it. Biases get 1% of normal draws.
void LSTMCell::InitializeWeights() {
    packed_valid_ = false;
    std::mt19937 gen(seeds_());
    const double scale =
        std::sqrt(2.0 / static_cast<double>(W_input.size() + (W_input.empty() ? 0 : W_input[0].size())));
    std::normal_distribution<double> dist(0.0, scale);
    for (Matrix* m : {&W_input, &W_forget, &W_output, &W_cell, &U_input, &U_forget, &U_output, &U_cell})
        for (auto& row : *m)
            for (double& v : row) v = dist(gen);
    for (Vector* b : {&b_input, &b_forget, &b_output, &b_cell})
        for (double& v : *b) v = 0.01 * dist(gen);
}

// The packed matrix has one row per input element followed by one row per hidden element, each 4 ×
// nh wide. Unit j of gate g sits in column g·nh + j. With 6 units and 14 inputs, rows are 24 wide
// and W_forget[2][5] lands at index 5·24 + 8.
void LSTMCell::PackWeights() {
    const std::size_t nh = static_cast<std::size_t>(n_h_), nin = static_cast<std::size_t>(n_in_);
    const std::size_t width = 4 * nh;
    packed_.resize((nin + nh) * width);
    packed_bias_.resize(width);
    const Matrix* W[4] = {&W_input, &W_forget, &W_output, &W_cell};
    const Matrix* U[4] = {&U_input, &U_forget, &U_output, &U_cell};
    const Vector* b[4] = {&b_input, &b_forget, &b_output, &b_cell};
    for (std::size_t gate = 0; gate < 4; ++gate)
        for (std::size_t j = 0; j < nh; ++j) {
            const std::size_t m = gate * nh + j;
            packed_bias_[m] = At(*b[gate], j);
            const Vector& w = (*W[gate])[j];
            const Vector& u = (*U[gate])[j];
            for (std::size_t k = 0; k < nin; ++k) packed_[k * width + m] = At(w, k);
            for (std::size_t k = 0; k < nh; ++k) packed_[(nin + k) * width + m] = At(u, k);
        }
    packed_valid_ = true;
}

namespace {

// Two doubles side by side (GCC and Clang vector extension): element-wise products and sums
// are those of the two doubles on their own.
using Pair = double __attribute__((vector_size(16)));

// memcpy loads from any address, so the double arrays need no 16-byte alignment.
Pair LoadPair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four doubles side by side: on a processor with AVX one instruction, else two pairs.
using Quad = double __attribute__((vector_size(32)));

// (By reference: a 32-byte vector passed by value would depend on the instruction set.)
void Load(Quad& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// sums[0 .. 16) += Σ_k values[k] * rows[k * width ..], k in order. The block's sums stay in
// registers while every row adds its share.
__attribute__((target_clones("avx", "default"))) void AddRowsBlock16(double* sums, const double* rows,
                                                                     const double* values, std::size_t count,
                                                                     std::size_t width) {
    // The 16 running sums start from the values already in `sums`, so the block adds onto the bias
    // or the earlier share.
    Quad a0, a1, a2, a3, w0, w1, w2, w3;
    Load(a0, sums);
    Load(a1, sums + 4);
    Load(a2, sums + 8);
    Load(a3, sums + 12);
    // Each k moves one packed row down, so the block adds values[k] times that row's 16 columns.
    for (std::size_t k = 0; k < count; ++k, rows += width) {
        const Quad v = {values[k], values[k], values[k], values[k]};
        Load(w0, rows);
        Load(w1, rows + 4);
        Load(w2, rows + 8);
        Load(w3, rows + 12);
        a0 += v * w0;
        a1 += v * w1;
        a2 += v * w2;
        a3 += v * w3;
    }
    std::memcpy(sums, &a0, sizeof a0);
    std::memcpy(sums + 4, &a1, sizeof a1);
    std::memcpy(sums + 8, &a2, sizeof a2);
    std::memcpy(sums + 12, &a3, sizeof a3);
}

// The same for two sums.
void AddRowsBlock2(double* sums, const double* rows, const double* values, std::size_t count,
                   std::size_t width) {
    // Two sums at a time, with the same per-k order as the wider block, so each sum matches the
    // scalar result.
    Pair acc = LoadPair(sums);
    for (std::size_t k = 0; k < count; ++k, rows += width) acc += Pair{values[k], values[k]} * LoadPair(rows);
    std::memcpy(sums, &acc, sizeof acc);
}

// sums[m] += Σ_k values[k] * rows[k * width + m], k in order, for every m < width: each sum is
// formed in the same order as a dot product of one weight row, several sums at a time.
void AddRows(double* sums, const double* rows, const double* values, std::size_t count, std::size_t width) {
    // Sixteen columns at a time, then pairs, then single columns. A width of 24 (six units) is one
    // block of 16 and four pairs.
    std::size_t m = 0;
    for (; m + 16 <= width; m += 16) AddRowsBlock16(sums + m, rows + m, values, count, width);
    for (; m + 2 <= width; m += 2) AddRowsBlock2(sums + m, rows + m, values, count, width);
    for (; m < width; ++m) {
        double acc = sums[m];
        for (std::size_t k = 0; k < count; ++k) acc += values[k] * rows[k * width + m];
        sums[m] = acc;
    }
}

}  // namespace

// Precondition: the packed matrix matches the weights; Step itself never repacks. Gate sums are
// the bias plus the input share plus the previous hidden share. The sum blocks follow the packing
// order: input, forget, output, then candidate.
Vector LSTMCell::Step(const Vector& x_in, LSTMCache* record, bool same_input) {
    const std::size_t nh = hidden_state.size();
    const std::size_t nin = static_cast<std::size_t>(n_in_);
    const std::size_t width = 4 * nh;
    // Inputs of another length are cut or padded to the cell's input size.
    Vector x(nin, 0.0);
    std::copy_n(x_in.begin(), std::min(nin, x_in.size()), x.begin());
    // The input share is reused only when the caller reports a repeated input and the saved sums
    // still have this width. The first step, or a change in hidden size, recomputes it.
    if (!same_input || input_sums_.size() != width) {
        input_sums_.assign(packed_bias_.begin(), packed_bias_.end());
        AddRows(input_sums_.data(), packed_.data(), x.data(), nin, width);
    }
    sums_.assign(input_sums_.begin(), input_sums_.end());
    AddRows(sums_.data(), packed_.data() + nin * width, hidden_state.data(), nh, width);
    Vector i(nh), f(nh), o(nh), g(nh);
    for (std::size_t j = 0; j < nh; ++j) {
        i[j] = Sigmoid(sums_[j]);
        f[j] = Sigmoid(sums_[nh + j]);
        o[j] = Sigmoid(sums_[2 * nh + j]);
        g[j] = std::tanh(sums_[3 * nh + j]);
    }
    // The previous hidden and cell states must be copied before the two loops below overwrite
    // them, because backpropagation needs the states this step started from.
    if (record) {
        record->input = x;
        record->prev_hidden = hidden_state;
        record->prev_cell = cell_state;
    }
    // c = i·g + f·c_prev, then h = tanh(c)·o, updated in place so the next Step continues from
    // them.
    for (std::size_t j = 0; j < nh; ++j) cell_state[j] = i[j] * g[j] + f[j] * cell_state[j];
    for (std::size_t j = 0; j < nh; ++j) hidden_state[j] = std::tanh(cell_state[j]) * o[j];
    if (record) {
        record->input_gate = std::move(i);
        record->forget_gate = std::move(f);
        record->output_gate = std::move(o);
        record->cell_candidate = std::move(g);
        record->cell_state = cell_state;
        record->hidden_state = hidden_state;
    }
    return hidden_state;
}

// Repacks on every call, so direct weight edits take effect at once, at the cost of a full pack
// per step.
Vector LSTMCell::Forward(const Vector& x) {
    PackWeights();
    return Step(x, nullptr);
}

// The record is appended under the mutex because Backward and BackwardInto read the cache under
// the same lock.
Vector LSTMCell::ForwardWithCache(const Vector& x, bool use_cache) {
    if (!use_cache) return Forward(x);
    PackWeights();
    LSTMCache record;
    Vector out = Step(x, &record);
    std::lock_guard lock(mutex_);
    cache_.push_back(std::move(record));
    return out;
}

// Packs only when the packed copy is marked invalid, so code that edits the weights directly must
// invalidate it first. The hidden state carries from step to step and across calls until
// ResetState.
LSTMSequence LSTMCell::ForwardSequence(const LSTMSequence& xs, bool use_cache) {
    if (!packed_valid_) PackWeights();
    LSTMSequence out;
    out.reserve(xs.size());
    for (std::size_t t = 0; t < xs.size(); ++t) {
        // A bit-for-bit repeat of the previous input (the decoder's first layer sees one input
        // for every step) adds the same share again.
        const bool same = t > 0 && xs[t].size() == xs[t - 1].size() &&
                          (xs[t].empty() ||
                           std::memcmp(xs[t].data(), xs[t - 1].data(), xs[t].size() * sizeof(double)) == 0);
        if (!use_cache) {
            out.push_back(Step(xs[t], nullptr, same));
            continue;
        }
        LSTMCache record;
        out.push_back(Step(xs[t], &record, same));
        std::lock_guard lock(mutex_);
        cache_.push_back(std::move(record));
    }
    return out;
}

// Caller holds the mutex. Returns null for a step outside the cache, for a record with an empty
// input or previous state, or when any per-unit vector no longer has the cell's hidden size.
const LSTMCache* LSTMCell::UsableStepLocked(int t) const {
    if (t < 0 || static_cast<std::size_t>(t) >= cache_.size()) return nullptr;
    const LSTMCache& E = cache_[static_cast<std::size_t>(t)];
    if (E.input.empty() || E.prev_hidden.empty() || E.prev_cell.empty()) {
        KLOG(CheEngine, Error,
             "[LSTM ERROR] Invalid cache at timestep {} - input size: {}, prev_hidden size: {}, prev_cell "
             "size: {}",
             t, E.input.size(), E.prev_hidden.size(), E.prev_cell.size());
        return nullptr;
    }
    const std::size_t unh = hidden_state.size();
    for (const Vector* v : {&E.cell_state, &E.output_gate, &E.input_gate, &E.forget_gate, &E.cell_candidate,
                            &E.prev_hidden, &E.prev_cell}) {
        if (v->size() != unh) return nullptr;
    }
    return &E;
}

namespace {

// One unit's share of a step's gradients over one weight block (the inputs or the previous
// hidden state `v`): grads[g][k] += gate[g] * v[k] for the four gates, and
// back[k] += w[0][k] * a + w[1][k] * b + w[2][k] * c + w[3][k] * d. Two k at a time, each element
// formed by the same operations in the same order as alone.
void AddGateGradients(double a, double b, double c, double d, const double* v, std::size_t n,
                      std::array<double*, 4> grads, std::array<const double*, 4> w, double* back) {
    // Each gate gradient is broadcast into both lanes so one multiply serves two k.
    const Pair pa = {a, a}, pb = {b, b}, pc = {c, c}, pd = {d, d};
    // Loads two elements at p, adds x and stores them back.
    auto add = [](double* p, Pair x) { std::memcpy(p, &(x += LoadPair(p)), sizeof x); };
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const Pair vk = LoadPair(v + k);
        add(grads[0] + k, pa * vk);
        add(grads[1] + k, pb * vk);
        add(grads[2] + k, pc * vk);
        add(grads[3] + k, pd * vk);
        add(back + k, LoadPair(w[0] + k) * pa + LoadPair(w[1] + k) * pb + LoadPair(w[2] + k) * pc +
                          LoadPair(w[3] + k) * pd);
    }
    for (; k < n; ++k) {
        const double vk = v[k];
        grads[0][k] += a * vk;
        grads[1][k] += b * vk;
        grads[2][k] += c * vk;
        grads[3][k] += d * vk;
        back[k] += w[0][k] * a + w[1][k] * b + w[2][k] * c + w[3][k] * d;
    }
}

}  // namespace

// Works on gradients of the gate pre-activation sums. do = dh·tanh(c)·o(1−o); the cell gradient
// gains dh·o·(1−tanh²c); then df = dc·c_prev·f(1−f), di = dc·g·i(1−i), dg = dc·i·(1−g²), and
// dc_prev = dc·f. For example, dh = 1, dc_next = 0, c = 0 and o = 0.5 give do = 0 and dc = 0.5.
void LSTMCell::AddStepGradientsLocked(const LSTMCache& E, std::size_t n, const Vector& dh_next,
                                      const Vector& dc_next, LSTMGradients& acc, Vector& dh_prev,
                                      Vector& dc_prev, Vector& dx) {
    const std::size_t unh = hidden_state.size();
    const Vector &x = E.input, &ig = E.input_gate, &fg = E.forget_gate, &og = E.output_gate,
                 &gg = E.cell_candidate;
    // Scratch kept across steps: a step allocates nothing.
    di_.resize(unh);
    df_.resize(unh);
    do_.resize(unh);
    dg_.resize(unh);
    // dh_prev is summed into across all units by the second AddGateGradients call, so it and
    // dc_prev must start at zero.
    dh_prev.assign(unh, 0.0);
    dc_prev.assign(unh, 0.0);
    for (std::size_t j = 0; j < unh; ++j) {
        const double dh = At(dh_next, j);
        double dc = At(dc_next, j);
        const double tc = std::tanh(E.cell_state[j]);
        do_[j] = dh * tc * og[j] * (1 - og[j]);
        dc += dh * og[j] * (1 - tc * tc);
        df_[j] = dc * E.prev_cell[j] * fg[j] * (1 - fg[j]);
        di_[j] = dc * gg[j] * ig[j] * (1 - ig[j]);
        dg_[j] = dc * ig[j] * (1 - gg[j] * gg[j]);
        dc_prev[j] = dc * fg[j];
    }
    // Each product is added to the running sum as it is formed: the same figures as a record
    // per step summed afterwards, without writing and reading that record. The gradients for the
    // previous step and the input run over the weight rows in order; each element still sums its
    // terms in the same order as a column walk would.
    dx.assign(n, 0.0);
    for (std::size_t j = 0; j < unh; ++j) {
        const double a = di_[j], b = df_[j], c = do_[j], d = dg_[j];
        AddGateGradients(
            a, b, c, d, x.data(), n,
            {acc.dW_input[j].data(), acc.dW_forget[j].data(), acc.dW_output[j].data(), acc.dW_cell[j].data()},
            {W_input[j].data(), W_forget[j].data(), W_output[j].data(), W_cell[j].data()}, dx.data());
        AddGateGradients(
            a, b, c, d, E.prev_hidden.data(), unh,
            {acc.dU_input[j].data(), acc.dU_forget[j].data(), acc.dU_output[j].data(), acc.dU_cell[j].data()},
            {U_input[j].data(), U_forget[j].data(), U_output[j].data(), U_cell[j].data()}, dh_prev.data());
        acc.db_input[j] += a;
        acc.db_forget[j] += b;
        acc.db_output[j] += c;
        acc.db_cell[j] += d;
    }
}

// Returns a fresh record and holds the lock throughout. When the step is unusable, the record is
// zeros shaped to the weight columns. `n` caps the input gradients at the shorter of the cached
// input and the weight width.
LSTMGradients LSTMCell::Backward(const Vector& dh_next, const Vector& dc_next, int t) {
    std::lock_guard lock(mutex_);
    const int nh = static_cast<int>(hidden_state.size());
    const int w_cols = W_input.empty() ? 0 : static_cast<int>(W_input[0].size());
    LSTMGradients G;
    const LSTMCache* E = UsableStepLocked(t);
    const int n = E ? std::min(static_cast<int>(E->input.size()), w_cols) : w_cols;
    G.Initialize(n, nh);
    if (E)
        AddStepGradientsLocked(*E, static_cast<std::size_t>(n), dh_next, dc_next, G, G.dh_prev, G.dc_prev,
                               G.dx);
    return G;
}

// Adds one step straight into `acc` when its shape matches the cell. Otherwise it falls back to
// Backward plus an overlap-only Accumulate. The fallback runs before the lock is taken, because
// Backward takes the same non-recursive mutex itself.
void LSTMCell::BackwardInto(const Vector& dh_next, const Vector& dc_next, int t, LSTMGradients& acc,
                            Vector& dh_prev, Vector& dc_prev, Vector& dx) {
    const std::size_t nh = hidden_state.size();
    const std::size_t w_cols = W_input.empty() ? 0 : W_input[0].size();
    const bool shaped = acc.dW_input.size() == nh && acc.dU_input.size() == nh && acc.db_input.size() == nh &&
                        (nh == 0 || (acc.dW_input[0].size() == w_cols && acc.dU_input[0].size() == nh));
    if (!shaped) {
        // A sum of another shape takes what overlaps, as Accumulate does.
        LSTMGradients G = Backward(dh_next, dc_next, t);
        acc.Accumulate(G);
        dh_prev = std::move(G.dh_prev);
        dc_prev = std::move(G.dc_prev);
        dx = std::move(G.dx);
        return;
    }
    std::lock_guard lock(mutex_);
    const LSTMCache* E = UsableStepLocked(t);
    // An unusable step adds nothing to `acc` and passes zero gradients backwards.
    if (!E) {
        dh_prev.assign(nh, 0.0);
        dc_prev.assign(nh, 0.0);
        dx.assign(w_cols, 0.0);
        return;
    }
    const std::size_t n = std::min(E->input.size(), w_cols);
    AddStepGradientsLocked(*E, n, dh_next, dc_next, acc, dh_prev, dc_prev, dx);
}

// Clears the state and the cache together, so a new training sequence's records start at index 0
// and line up with its steps.
void LSTMCell::ResetState() {
    std::fill(hidden_state.begin(), hidden_state.end(), 0.0);
    std::fill(cell_state.begin(), cell_state.end(), 0.0);
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t LSTMCell::CacheSize() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

// Layout: rows and columns as 32-bit integers, then the eight matrices row by row, then the four
// biases, in the order ParseWeights reads them. With 6 units and 14 inputs, that is 336 + 144 + 24
// = 504 doubles after the 8-byte header.
void LSTMCell::WriteWeights(ByteWriter& out) const {
    out.Put<std::int32_t>(static_cast<std::int32_t>(W_input.size()));
    out.Put<std::int32_t>(static_cast<std::int32_t>(W_input.empty() ? 0 : W_input[0].size()));
    for (const Matrix* m : {&W_input, &W_forget, &W_output, &W_cell, &U_input, &U_forget, &U_output, &U_cell})
        for (const auto& row : *m)
            for (double v : row) out.Put(v);
    for (const Vector* b : {&b_input, &b_forget, &b_output, &b_cell})
        for (double v : *b) out.Put(v);
}

// Fills `out` only; the cell is untouched. Fails on a short block, dimensions other than the
// expected ones, or any non-finite value, and sets `error` when it is given.
bool LSTMCell::ParseWeights(ByteReader& in, int hidden_size, int input_size, LSTMCellWeights* out,
                            std::string* error) {
    std::int32_t rows = 0, cols = 0;
    if (!in.Get(rows) || !in.Get(cols)) {
        if (error) *error = "LSTM weight block cut short";
        return false;
    }
    if (rows != hidden_size || cols != input_size) {
        if (error) *error = "LSTM weight dimensions mismatch during load";
        return false;
    }
    const std::uint64_t h = static_cast<std::uint64_t>(hidden_size),
                        n = static_cast<std::uint64_t>(input_size);
    // The size check uses 64-bit arithmetic and runs before any matrix is allocated, so a block
    // too short for its declared shape fails without building it.
    if (!in.CanHold(4 * h * n + 4 * h * h + 4 * h, 8)) {
        if (error) *error = "LSTM weight block cut short";
        return false;
    }
    bool finite = true;
    auto read_matrix = [&](Matrix& m, int r, int c) {
        m.assign(r, Vector(c, 0.0));
        for (auto& row : m)
            for (double& v : row) {
                // A read that fails part-way is caught by the stream check after all blocks, not
                // here.
                in.Get(v);
                if (!std::isfinite(v)) finite = false;
            }
    };
    auto read_vector = [&](Vector& v, int len) {
        v.assign(len, 0.0);
        for (double& x : v) {
            in.Get(x);
            if (!std::isfinite(x)) finite = false;
        }
    };
    for (Matrix* m : {&out->W_input, &out->W_forget, &out->W_output, &out->W_cell})
        read_matrix(*m, hidden_size, input_size);
    for (Matrix* m : {&out->U_input, &out->U_forget, &out->U_output, &out->U_cell})
        read_matrix(*m, hidden_size, hidden_size);
    for (Vector* v : {&out->b_input, &out->b_forget, &out->b_output, &out->b_cell})
        read_vector(*v, hidden_size);
    if (!in.Ok()) {
        if (error) *error = "LSTM weight block cut short";
        return false;
    }
    if (!finite) {
        if (error) *error = "LSTM weight block holds a non-finite value";
        return false;
    }
    return true;
}

// Expects exactly the cell's current shape. Throws std::runtime_error with the parse message,
// leaving the cell's weights as they were.
void LSTMCell::ReadWeights(ByteReader& in) {
    LSTMCellWeights w;
    std::string error;
    const int cols = W_input.empty() ? 0 : static_cast<int>(W_input[0].size());
    if (!ParseWeights(in, static_cast<int>(W_input.size()), cols, &w, &error))
        throw std::runtime_error(error);
    AssignWeights(std::move(w));
}

// Clears the packed flag so the next ForwardSequence repacks; the shapes are taken as given and
// not checked here.
void LSTMCell::AssignWeights(LSTMCellWeights&& w) {
    packed_valid_ = false;
    W_input = std::move(w.W_input);
    W_forget = std::move(w.W_forget);
    W_output = std::move(w.W_output);
    W_cell = std::move(w.W_cell);
    U_input = std::move(w.U_input);
    U_forget = std::move(w.U_forget);
    U_output = std::move(w.U_output);
    U_cell = std::move(w.U_cell);
    b_input = std::move(w.b_input);
    b_forget = std::move(w.b_forget);
    b_output = std::move(w.b_output);
    b_cell = std::move(w.b_cell);
}

}  // namespace Korvalis::CHE
