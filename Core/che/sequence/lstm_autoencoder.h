// The LSTM autoencoder behind the CHE anomaly score: stacked LSTM encoder layers compress a
// sequence into a latent code, decoder layers expand it back, and the reconstruction error
// against a learned threshold tells how unusual the input is.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/memory/state_metrics.h"
#include "Core/che/sequence/adam_optimizer.h"
#include "Core/che/sequence/lstm_cell.h"

namespace Korvalis::CHE {

// Stored as the first 48 bytes of the model file, in this field order.
struct LSTMConfig {
    std::int32_t input_size = 50;
    std::int32_t hidden_size = 128;
    std::int32_t encoding_size = 32;
    std::int32_t num_layers = 3;
    std::int32_t sequence_length = 60;
    double dropout_rate = 0.2;
    double learning_rate = 0.001;
    std::int32_t batch_size = 32;
    std::int32_t epochs = 1;

    // The configuration brought into the model's range: at least one layer, a hidden size of
    // at least one unit per layer, an input of at least 14 features, dropout in [0, 0.9], and
    // every size bounded so that no layer needs an absurd allocation.
    LSTMConfig Sanitized() const;
    // The shape fields (sizes, layers, sequence length) are equal.
    bool SameShape(const LSTMConfig& other) const;
    // The shape the learning engine runs: 42 features, 20-step sequences.
    static LSTMConfig ForEngine();
};

class LSTMLayer {
  public:
    LSTMLayer(int input_size, int hidden_size, double dropout_rate, SeedSource seeds = {});

    // Resets the cell and runs it over the sequence. In training every step is cached and the
    // outputs go through inverted dropout (the cached values are those before dropout).
    LSTMSequence Forward(const LSTMSequence& sequence, bool training);
    // Backpropagation through time over the steps of the last training Forward; `gradients`
    // receives the sum over steps, clipped to +-5, and a copy is returned.
    LSTMGradients Backward(const LSTMSequence& output_grads);
    // The same without clipping, into `out`; `input_grads` receives the gradient arriving at
    // each input step. The dropout masks of the last training Forward are applied.
    void BackwardThroughTime(const LSTMSequence& output_grads, LSTMGradients* out, LSTMSequence* input_grads);

    LSTMCell& Cell() { return *cell_; }
    const LSTMCell& Cell() const { return *cell_; }

    int input_size;
    int hidden_size;
    double dropout_rate;
    LSTMGradients gradients;

  private:
    std::unique_ptr<LSTMCell> cell_;
    std::mt19937 rng_;
    std::vector<Vector> masks_;
};

class LSTMAutoencoder {
  public:
    // Parameter gradients of the whole model, one record per layer plus the two projections.
    struct Gradients {
        std::vector<LSTMGradients> encoder;
        std::vector<LSTMGradients> decoder;
        Matrix encoder_dense;
        Vector encoder_dense_bias;
        Matrix decoder_dense;
        Vector decoder_dense_bias;
    };

    // `seeds` feeds the cells' weight generators and the layers' dropout generators (the
    // system's random device when empty).
    explicit LSTMAutoencoder(const LSTMConfig& config, SeedSource seeds = {});

    // Dense projections from a fixed seed (42, normal, std 0.1); cells draw their own weights.
    void InitializeWeights();
    Vector Encode(const LSTMSequence& sequence, bool training);
    LSTMSequence Decode(const Vector& latent, bool training);
    static Vector ApplyDense(const Vector& x, const Matrix& m, const Vector& bias);
    // Mean of squared differences over the overlapping steps and elements; 0 when none.
    static double MeanSquaredError(const LSTMSequence& input, const LSTMSequence& reconstruction);
    // Reconstructs the sequence, records and returns its error.
    double SequenceError(const LSTMSequence& sequence);
    // Error of one sample, scaled with the same feature function the network trains on.
    double ComputeReconstructionError(const StateMetrics& metrics);
    void RecordError(double error);
    double ComputeThreshold() const;

    // Training (epochs of at most five batches; threshold recomputed at the end). Never throws.
    // `stop`, asked before each batch, ends the run early: false is returned and the threshold
    // is left as it was.
    bool Train(const std::vector<LSTMSequence>& sequences, const std::function<bool()>& stop = {});
    void TrainBatch(const std::vector<LSTMSequence>& batch);
    static void UpdateCell(LSTMCell& cell, const LSTMGradients& grads, AdamOptimizer& optimizer,
                           const std::string& prefix);
    // One training forward pass and full backpropagation through time of one sequence, done
    // under the model mutex so no other pass touches the cells in between. Adds the gradients
    // of the summed squared reconstruction error into `grads` (shaped on first use) and
    // returns the mean squared error. Dropout applies only when `dropout` is true.
    double ComputeGradients(const LSTMSequence& sequence, bool dropout, Gradients* grads);
    Gradients ZeroGradients() const;

    // Model file. Save writes atomically and reports any failure; Load reads the whole file
    // into a staging copy, checks every count, shape and value against this model and swaps
    // only on full success (false otherwise, the model untouched).
    bool Save(const std::string& path) const;
    bool Load(const std::string& path);

    LSTMConfig GetConfig() const;
    double GetThreshold() const;
    void SetThreshold(double threshold);
    std::int32_t GetTrainingSamples() const;
    double GetErrorMean() const;
    double GetErrorStd() const;
    std::size_t GetErrorHistorySize() const;
    // Weights and biases of every layer and projection.
    std::size_t ParameterCount() const;

    // Direct parameter access for tests and tools; callers must not race a training run.
    std::vector<std::unique_ptr<LSTMLayer>>& EncoderLayers() { return encoder_layers_; }
    std::vector<std::unique_ptr<LSTMLayer>>& DecoderLayers() { return decoder_layers_; }
    Matrix& EncoderDense() { return encoder_dense_; }
    Vector& EncoderDenseBias() { return encoder_dense_bias_; }
    Matrix& DecoderDense() { return decoder_dense_; }
    Vector& DecoderDenseBias() { return decoder_dense_bias_; }
    AdamOptimizer& Optimizer() { return optimizer_; }

  private:
    Vector EncodeLocked(const LSTMSequence& sequence, bool training);
    LSTMSequence DecodeLocked(const Vector& latent, bool training);
    bool ValidSequence(const LSTMSequence& sequence) const;
    void ResetAllCells();

    LSTMConfig config_;
    std::vector<std::unique_ptr<LSTMLayer>> encoder_layers_;
    std::vector<std::unique_ptr<LSTMLayer>> decoder_layers_;
    Matrix encoder_dense_;
    Vector encoder_dense_bias_;
    Matrix decoder_dense_;
    Vector decoder_dense_bias_;

    // Guarded by stats_mutex_: shared by the scoring threads and the training thread.
    double threshold_ = 0.1;
    std::int32_t training_samples_ = 0;
    std::deque<double> error_history_;
    double error_mean_ = 0;
    double error_std_ = 0;
    mutable std::mutex stats_mutex_;

    // The model mutex: forward passes, backward passes and parameter updates.
    mutable std::mutex mutex_;
    AdamOptimizer optimizer_;
};

}  // namespace Korvalis::CHE
