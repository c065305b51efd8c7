// One long short-term memory cell (input, forget and output gates and a cell candidate) with
// per-step caches for backpropagation through time, and the record of its gradients.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/common/binary_io.h"
#include "Core/che/common/che_clock.h"

namespace Korvalis::CHE {

using Vector = std::vector<double>;
// A list of rows; row r belongs to output unit r.
using Matrix = std::vector<Vector>;
// Time steps, oldest first, each one feature vector.
using LSTMSequence = std::vector<Vector>;

struct LSTMCache {
    Vector input;
    Vector prev_hidden;
    Vector prev_cell;
    Vector input_gate;
    Vector forget_gate;
    Vector output_gate;
    Vector cell_candidate;
    Vector cell_state;
    Vector hidden_state;
};

struct LSTMGradients {
    Matrix dW_input, dW_forget, dW_output, dW_cell;
    Matrix dU_input, dU_forget, dU_output, dU_cell;
    Vector db_input, db_forget, db_output, db_cell;
    Vector dh_prev;
    Vector dc_prev;
    Vector dx;

    // Shapes every field for (input_size, hidden_size), all zeros.
    void Initialize(int input_size, int hidden_size);
    // Zeros every element, keeping the shapes.
    void Zero();
    // Adds the W, U and b gradients of `other`; dh_prev, dc_prev and dx stay as they are.
    void Accumulate(const LSTMGradients& other);
    // Limits every W, U and b gradient to [-limit, limit].
    void Clip(double limit);
    // Multiplies every W, U and b gradient by `factor`.
    void Scale(double factor);
    // True when no W, U or b gradient is NaN or infinite.
    bool AllFinite() const;
};

// The twelve parameter blocks of a cell, outside any cell (a load's staging area).
struct LSTMCellWeights {
    Matrix W_input, W_forget, W_output, W_cell;
    Matrix U_input, U_forget, U_output, U_cell;
    Vector b_input, b_forget, b_output, b_cell;
};

class LSTMCell {
  public:
    // Both sizes at least 1. Weights are drawn at once (InitializeWeights) from a generator
    // seeded by `seeds` (the system's random device when empty).
    LSTMCell(int input_size, int hidden_size, SeedSource seeds = {});

    // Glorot normal weights (std sqrt(2 / (n_h + n_in))), biases 0.01 times a draw.
    void InitializeWeights();
    // One step without caching; returns the new hidden state.
    Vector Forward(const Vector& x);
    // One step; with `use_cache` true the step's values are kept for Backward.
    Vector ForwardWithCache(const Vector& x, bool use_cache);
    // The steps of a whole sequence from the present state, with the same figures as one
    // ForwardWithCache per step; the weights are laid out for the steps once per call.
    LSTMSequence ForwardSequence(const LSTMSequence& xs, bool use_cache);
    // Gradients of kept step `timestep`, given the gradients arriving at its hidden and cell
    // state. All zeros when the step is not kept.
    LSTMGradients Backward(const Vector& dh_next, const Vector& dc_next, int timestep);
    // Backward's gradients added straight into `acc` (shaped for this cell), with the gradients
    // for the previous step in dh_prev and dc_prev and for the input in dx; a step that is not
    // kept adds nothing and leaves those three zero.
    void BackwardInto(const Vector& dh_next, const Vector& dc_next, int timestep, LSTMGradients& acc,
                      Vector& dh_prev, Vector& dc_prev, Vector& dx);
    // Zero hidden and cell state, empty cache.
    void ResetState();

    int InputSize() const { return n_in_; }
    int HiddenSize() const { return n_h_; }
    std::size_t CacheSize() const;

    // The cell's block of the model file: rows and columns of W_input (int32), the eight
    // matrices row by row, then the four bias vectors.
    void WriteWeights(ByteWriter& out) const;
    // Reads one block into this cell. Throws std::runtime_error("LSTM weight dimensions
    // mismatch during load") when the stored shape differs, and std::runtime_error when the
    // block is cut short or holds a non-finite value; the cell changes only on success.
    void ReadWeights(ByteReader& in);
    // Parses one block of the given shape without touching any cell; false with `error` set
    // when the shape differs, the block is cut short or a value is not finite.
    static bool ParseWeights(ByteReader& in, int hidden_size, int input_size, LSTMCellWeights* out,
                             std::string* error);
    void AssignWeights(LSTMCellWeights&& weights);
    // Whoever writes the weight members below directly calls this before the next
    // ForwardSequence, which otherwise keeps using the layout it made of them last.
    void MarkWeightsChanged() { packed_valid_ = false; }

    Vector hidden_state;
    Vector cell_state;
    Matrix W_input, W_forget, W_output, W_cell;
    Matrix U_input, U_forget, U_output, U_cell;
    Vector b_input, b_forget, b_output, b_cell;

  private:
    // Lays the weights out in packed_ (see there) from the weight members.
    void PackWeights();
    // One step on the packed weights; `same_input` when x is bit for bit the previous step's
    // input, whose share of the gate sums is then reused.
    Vector Step(const Vector& x, LSTMCache* record, bool same_input = false);
    // The kept step `t` when its record is whole, else null. Caller holds mutex_.
    const LSTMCache* UsableStepLocked(int t) const;
    void AddStepGradientsLocked(const LSTMCache& E, std::size_t n, const Vector& dh_next,
                                const Vector& dc_next, LSTMGradients& acc, Vector& dh_prev, Vector& dc_prev,
                                Vector& dx);

    int n_in_;
    int n_h_;
    SeedSource seeds_;
    std::vector<LSTMCache> cache_;
    // The four gates' weights side by side for a step: row r (an input, then a hidden unit) holds
    // that value's weight for every gate and unit ([input, forget, output, cell] x n_h), so a step
    // adds one value's share to all 4 n_h gate sums at a time. Each sum still starts at its bias
    // and adds the inputs, then the hidden units, in order: the figures are those of one gate
    // row after another.
    std::vector<double> packed_, packed_bias_;
    bool packed_valid_ = false;
    std::vector<double> input_sums_, sums_;  // a step's gate sums after its inputs, and in all
    Vector di_, df_, do_, dg_;               // gate gradients of the step being worked back, under mutex_
    mutable std::mutex mutex_;
};

double Sigmoid(double z);

}  // namespace Korvalis::CHE
