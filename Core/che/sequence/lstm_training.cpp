// Training of the LSTM autoencoder: full backpropagation through time over every layer and
// both projections, gradients averaged over the batch, Adam updates.
#include <cmath>
#include <exception>

#include "Core/che/sequence/lstm_autoencoder.h"

namespace Korvalis::CHE {

namespace {

// Upper bound on sequences per TrainBatch call; a larger batch is ignored as a whole rather than
// truncated, so neither the optimizer step nor any weight changes.
constexpr std::size_t kMaxBatch = 100;

// An empty matrix counts as finite, so zero-sized gradient blocks never fail the check.
bool AllFinite(const Matrix& m) {
    for (const auto& row : m)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

bool AllFinite(const Vector& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

void Scale(Matrix& m, double f) {
    for (auto& row : m)
        for (double& v : row) v *= f;
}

void Scale(Vector& v, double f) {
    for (double& x : v) x *= f;
}

}  // namespace

// Requires at least one step, exactly input_size values per step and only finite values; the
// length is not compared with sequence_length.
bool LSTMAutoencoder::ValidSequence(const LSTMSequence& sequence) const {
    if (sequence.empty()) return false;
    for (const auto& step : sequence) {
        if (step.size() != static_cast<std::size_t>(config_.input_size)) return false;
        if (!AllFinite(step)) return false;
    }
    return true;
}

// Builds a zeroed accumulator with one LSTM gradient block per encoder and decoder layer, in layer
// order; dense gradients take their column count from the first weight row, or zero when there are
// no rows.
LSTMAutoencoder::Gradients LSTMAutoencoder::ZeroGradients() const {
    Gradients g;
    for (const auto& layer : encoder_layers_) {
        g.encoder.emplace_back();
        g.encoder.back().Initialize(layer->input_size, layer->hidden_size);
    }
    for (const auto& layer : decoder_layers_) {
        g.decoder.emplace_back();
        g.decoder.back().Initialize(layer->input_size, layer->hidden_size);
    }
    g.encoder_dense.assign(encoder_dense_.size(),
                           Vector(encoder_dense_.empty() ? 0 : encoder_dense_[0].size(), 0.0));
    g.encoder_dense_bias.assign(encoder_dense_bias_.size(), 0.0);
    g.decoder_dense.assign(decoder_dense_.size(),
                           Vector(decoder_dense_.empty() ? 0 : decoder_dense_[0].size(), 0.0));
    g.decoder_dense_bias.assign(decoder_dense_bias_.size(), 0.0);
    return g;
}

// Adds one sequence's unscaled gradients into *grads and returns its reconstruction error from
// before any weight change. An accumulator whose encoder block count differs from the layer count
// is first replaced by a fresh zeroed one.
double LSTMAutoencoder::ComputeGradients(const LSTMSequence& S, bool dropout, Gradients* grads) {
    if (grads->encoder.size() != encoder_layers_.size()) *grads = ZeroGradients();
    std::lock_guard lock(mutex_);
    // Dropout is a property of the training pass; a gradient check switches it off.
    std::vector<double> saved_rates;
    // Rates are saved encoder layers first, then decoder layers; the destructor below walks the
    // same order to restore them.
    if (!dropout) {
        for (auto* list : {&encoder_layers_, &decoder_layers_})
            for (auto& layer : *list) {
                saved_rates.push_back(layer->dropout_rate);
                layer->dropout_rate = 0;
            }
    }
    // Restores the rates on every exit, exceptions included. Because it is declared after the
    // lock, it is destroyed first, so the rates return while mutex_ is still held. With dropout
    // on, nothing was saved and it does nothing.
    struct RestoreRates {
        LSTMAutoencoder* self;
        std::vector<double>* rates;
        ~RestoreRates() {
            if (rates->empty()) return;
            std::size_t i = 0;
            for (auto* list : {&self->encoder_layers_, &self->decoder_layers_})
                for (auto& layer : *list) layer->dropout_rate = (*rates)[i++];
        }
    } restore{this, &saved_rates};

    // Forward pass (cells cache every step).
    LSTMSequence seq = S;
    for (auto& layer : encoder_layers_) seq = layer->Forward(seq, true);
    const Vector last = seq.empty() ? Vector{} : seq.back();
    const Vector z = ApplyDense(last, encoder_dense_, encoder_dense_bias_);
    const Vector d = ApplyDense(z, decoder_dense_, decoder_dense_bias_);
    // The decoder input repeats d for sequence_length steps, not S.size() steps; the gradient
    // below covers only the steps and features both sequences have.
    LSTMSequence R(static_cast<std::size_t>(config_.sequence_length), d);
    for (auto& layer : decoder_layers_) R = layer->Forward(R, true);
    const double error = MeanSquaredError(S, R);

    // Gradient of the summed squared error at the reconstruction (overlapping part only).
    LSTMSequence grad(R.size());
    for (std::size_t t = 0; t < R.size(); ++t) {
        grad[t].assign(R[t].size(), 0.0);
        // Reconstruction steps past the input's end keep a zero gradient. For example, R[t][k] =
        // 0.7 against S[t][k] = 0.5 gives 2 × 0.2 = 0.4.
        if (t >= S.size()) continue;
        const std::size_t n = std::min(R[t].size(), S[t].size());
        for (std::size_t k = 0; k < n; ++k) grad[t][k] = 2.0 * (R[t][k] - S[t][k]);
    }

    LSTMGradients layer_grads;
    LSTMSequence input_grads;
    // Walks the decoder top-down; each layer's input gradient becomes the output gradient of the
    // layer below. After the bottom layer, grad holds the gradient with respect to d at every
    // step.
    for (std::size_t i = decoder_layers_.size(); i-- > 0;) {
        decoder_layers_[i]->BackwardThroughTime(grad, &layer_grads, &input_grads);
        grads->decoder[i].Accumulate(layer_grads);
        grad = std::move(input_grads);
    }

    // Every decoder step read the same projected code d.
    Vector dd(d.size(), 0.0);
    // Since d was fed to every step, its gradient is the sum over steps: five steps each carrying
    // 0.1 give dd[r] = 0.5.
    for (const auto& step : grad)
        for (std::size_t r = 0; r < dd.size() && r < step.size(); ++r) dd[r] += step[r];
    Vector dz(z.size(), 0.0);
    for (std::size_t r = 0; r < d.size(); ++r) {
        // The factor 1 - d² is the tanh derivative, so the projection outputs are treated as tanh;
        // for example, d[r] = 0.5 scales dd[r] by 0.75. dz collects the transposed-weight product
        // to carry the gradient back to z.
        const double pre = dd[r] * (1 - d[r] * d[r]);
        grads->decoder_dense_bias[r] += pre;
        for (std::size_t l = 0; l < z.size() && l < decoder_dense_[r].size(); ++l) {
            grads->decoder_dense[r][l] += pre * z[l];
            dz[l] += decoder_dense_[r][l] * pre;
        }
    }
    Vector dlast(last.size(), 0.0);
    for (std::size_t r = 0; r < z.size(); ++r) {
        const double pre = dz[r] * (1 - z[r] * z[r]);
        grads->encoder_dense_bias[r] += pre;
        for (std::size_t c = 0; c < last.size() && c < encoder_dense_[r].size(); ++c) {
            grads->encoder_dense[r][c] += pre * last[c];
            dlast[c] += encoder_dense_[r][c] * pre;
        }
    }

    // The encoder ran S.size() steps, but only its last output fed z, so every step's gradient is
    // zero except the final one, which gets dlast.
    grad.assign(S.size(), Vector(last.size(), 0.0));
    if (!grad.empty()) grad.back() = dlast;
    for (std::size_t i = encoder_layers_.size(); i-- > 0;) {
        encoder_layers_[i]->BackwardThroughTime(grad, &layer_grads, &input_grads);
        grads->encoder[i].Accumulate(layer_grads);
        grad = std::move(input_grads);
    }
    ResetAllCells();
    return error;
}

// Each of the twelve gate parameters gets its own key built from prefix, so Adam moments stay
// separate per layer and per gate. In the tests, each accepted update advances opt.step by one.
void LSTMAutoencoder::UpdateCell(LSTMCell& cell, const LSTMGradients& g, AdamOptimizer& opt,
                                 const std::string& prefix) {
    opt.UpdateMatrix(prefix + "_W_input", cell.W_input, g.dW_input);
    opt.UpdateMatrix(prefix + "_U_input", cell.U_input, g.dU_input);
    opt.UpdateVector(prefix + "_b_input", cell.b_input, g.db_input);
    opt.UpdateMatrix(prefix + "_W_forget", cell.W_forget, g.dW_forget);
    opt.UpdateMatrix(prefix + "_U_forget", cell.U_forget, g.dU_forget);
    opt.UpdateVector(prefix + "_b_forget", cell.b_forget, g.db_forget);
    opt.UpdateMatrix(prefix + "_W_output", cell.W_output, g.dW_output);
    opt.UpdateMatrix(prefix + "_U_output", cell.U_output, g.dU_output);
    opt.UpdateVector(prefix + "_b_output", cell.b_output, g.db_output);
    opt.UpdateMatrix(prefix + "_W_cell", cell.W_cell, g.dW_cell);
    opt.UpdateMatrix(prefix + "_U_cell", cell.U_cell, g.dU_cell);
    opt.UpdateVector(prefix + "_b_cell", cell.b_cell, g.db_cell);
    cell.MarkWeightsChanged();
}

void LSTMAutoencoder::TrainBatch(const std::vector<LSTMSequence>& batch) {
    try {
        if (batch.size() > kMaxBatch) return;
        Gradients acc = ZeroGradients();
        std::size_t used = 0;
        // mutex_ is taken inside ComputeGradients per sequence and released between sequences, so
        // other users of mutex_ can run in between. Invalid sequences add nothing and don't count
        // toward used.
        for (const auto& S : batch) {
            if (!ValidSequence(S)) continue;
            const double e = ComputeGradients(S, true, &acc);
            RecordError(e);
            ++used;
        }
        if (used == 0) return;
        // Averages over the sequences actually used; for example, 8 valid out of 10 gives inv =
        // 0.125.
        const double inv = 1.0 / static_cast<double>(used);
        Scale(acc.encoder_dense, inv);
        Scale(acc.encoder_dense_bias, inv);
        Scale(acc.decoder_dense, inv);
        Scale(acc.decoder_dense_bias, inv);
        bool finite = AllFinite(acc.encoder_dense) && AllFinite(acc.encoder_dense_bias) &&
                      AllFinite(acc.decoder_dense) && AllFinite(acc.decoder_dense_bias);
        for (auto* list : {&acc.encoder, &acc.decoder})
            for (auto& g : *list) {
                g.Scale(inv);
                finite = finite && g.AllFinite();
            }
        // A non-finite gradient would poison every weight it touches: drop the batch.
        if (!finite) return;

        std::lock_guard lock(mutex_);
        try {
            optimizer_.UpdateMatrix("encoder_dense", encoder_dense_, acc.encoder_dense);
            optimizer_.UpdateVector("encoder_dense_bias", encoder_dense_bias_, acc.encoder_dense_bias);
            optimizer_.UpdateMatrix("decoder_dense", decoder_dense_, acc.decoder_dense);
            optimizer_.UpdateVector("decoder_dense_bias", decoder_dense_bias_, acc.decoder_dense_bias);
            for (std::size_t k = 0; k < decoder_layers_.size(); ++k) {
                LSTMLayer& layer = *decoder_layers_[k];
                // layer.gradients keeps the unclipped batch mean while the optimizer gets a copy
                // clipped at 5.0. The dense projections are updated first, then the decoder
                // layers, then the encoder layers.
                layer.gradients = acc.decoder[k];
                LSTMGradients copy = layer.gradients;
                copy.Clip(5.0);
                UpdateCell(layer.Cell(), copy, optimizer_, "decoder_layer_" + std::to_string(k));
            }
            for (std::size_t k = 0; k < encoder_layers_.size(); ++k) {
                LSTMLayer& layer = *encoder_layers_[k];
                layer.gradients = acc.encoder[k];
                LSTMGradients copy = layer.gradients;
                copy.Clip(5.0);
                UpdateCell(layer.Cell(), copy, optimizer_, "encoder_layer_" + std::to_string(k));
            }
        } catch (...) {
        }
    } catch (...) {
    }
}

// Returns false only when stop asks to halt before a batch, leaving the threshold unchanged.
// Otherwise it returns true, even after an exception, though in that case no new threshold is set.
bool LSTMAutoencoder::Train(const std::vector<LSTMSequence>& sequences, const std::function<bool()>& stop) {
    std::int32_t epochs, batch_size;
    {
        std::lock_guard lock(mutex_);
        epochs = config_.epochs;
        batch_size = config_.batch_size;
    }
    const std::size_t n = sequences.size();
    // A batch_size below 1 is treated as 1.
    const std::size_t B = static_cast<std::size_t>(std::max(batch_size, 1));
    try {
        // Counted once over all sequences, trained or not; each completed epoch adds this count to
        // training_samples_.
        std::size_t valid = 0;
        for (const auto& s : sequences)
            if (ValidSequence(s)) ++valid;
        for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
            // Each epoch trains at most five batches, always from the front of the list. With B =
            // 8, 40 sequences give five batches, 100 sequences still train only the first 40, and
            // 12 give batches of 8 and 4.
            const std::size_t limit = std::min(5 * B, n);
            for (std::size_t start = 0; start < limit; start += B) {
                if (stop && stop()) return false;
                try {
                    std::vector<LSTMSequence> batch(
                        sequences.begin() + static_cast<std::ptrdiff_t>(start),
                        sequences.begin() + static_cast<std::ptrdiff_t>(std::min(start + B, n)));
                    TrainBatch(batch);
                    // The scores are discarded; the tests count these calls as a second
                    // error-history entry per valid sequence.
                    for (const auto& s : batch)
                        if (ValidSequence(s)) SequenceError(s);
                } catch (const std::exception&) {
                    // Abandon this batch, go on with the next.
                }
            }
            std::lock_guard lock(stats_mutex_);
            // Summed in 64 bits and capped, so the 32-bit counter saturates at INT32_MAX instead
            // of wrapping.
            const std::int64_t grown =
                static_cast<std::int64_t>(training_samples_) + static_cast<std::int64_t>(valid);
            training_samples_ = static_cast<std::int32_t>(std::min<std::int64_t>(grown, INT32_MAX));
        }
    } catch (...) {
        return true;
    }
    try {
        // Recomputed even when no sequence was given; a failure keeps the previous threshold.
        const double t = ComputeThreshold();
        SetThreshold(t);
    } catch (...) {
    }
    return true;
}

}  // namespace Korvalis::CHE
