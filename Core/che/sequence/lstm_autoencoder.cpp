/*
 * Builds a stacked LSTM autoencoder. Encoder layers narrow the hidden width, a tanh dense layer
 * maps the last step to the latent, and a second dense layer maps back. That vector is repeated
 * over the configured sequence length and decoder layers widen it back to the input width. Scoring
 * encodes and decodes under mutex_ and records the mean squared error in a bounded history under
 * stats_mutex_, whose spread and 95th percentile feed ComputeThreshold. The config is sanitized at
 * construction.
 */
#include "Core/che/sequence/lstm_autoencoder.h"

#include <algorithm>
#include <cmath>

#include "Core/che/sequence/lstm_features.h"

namespace Korvalis::CHE {

namespace {
constexpr std::size_t kMaxErrorHistory = 1000;
constexpr std::int32_t kMaxSize = 4096;

// Reads past the end of the vector give 0.
double At(const Vector& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }
}  // namespace

// The 42-feature input and 20-step sequences describe the shape the engine scores with.
LSTMConfig LSTMConfig::ForEngine() {
    LSTMConfig c;
    c.input_size = 42;
    c.hidden_size = 64;
    c.encoding_size = 32;
    c.sequence_length = 20;
    c.learning_rate = 0.001;
    c.batch_size = 32;
    return c;
}

LSTMConfig LSTMConfig::Sanitized() const {
    LSTMConfig c = *this;
    c.num_layers = std::clamp(c.num_layers, 1, 16);
    c.input_size = std::clamp(c.input_size, 14, kMaxSize);
    // Hidden is kept at or above num_layers so every encoder width H/e stays at least 1.
    c.hidden_size = std::clamp(c.hidden_size, c.num_layers, kMaxSize);
    c.encoding_size = std::clamp(c.encoding_size, 1, kMaxSize);
    c.sequence_length = std::clamp(c.sequence_length, 1, 100000);
    // A NaN rate fails the comparison and becomes 0. The 0.9 cap keeps the dropout scale
    // 1/(1-rate) at most 10.
    if (!(c.dropout_rate >= 0)) c.dropout_rate = 0;
    c.dropout_rate = std::min(c.dropout_rate, 0.9);
    // A NaN, infinite or negative rate falls back to 0.001.
    if (!std::isfinite(c.learning_rate) || c.learning_rate < 0) c.learning_rate = 0.001;
    c.batch_size = std::clamp(c.batch_size, 1, 1 << 20);
    c.epochs = std::clamp(c.epochs, 0, 1 << 20);
    return c;
}

// Only the network shape is compared, while dropout, learning rate, batch size and epochs are
// ignored.
bool LSTMConfig::SameShape(const LSTMConfig& o) const {
    return input_size == o.input_size && hidden_size == o.hidden_size && encoding_size == o.encoding_size &&
           num_layers == o.num_layers && sequence_length == o.sequence_length;
}

// ---------------------------------------------------------------------------------------------
// LSTMLayer

LSTMLayer::LSTMLayer(int in, int hidden, double dropout, SeedSource seeds)
    : input_size(in), hidden_size(hidden), dropout_rate(dropout) {
    // An empty seed source is replaced by device seeds. The same source seeds both the cell and
    // the dropout generator.
    if (!seeds) seeds = RandomDeviceSeeds();
    cell_ = std::make_unique<LSTMCell>(in, hidden, seeds);
    rng_.seed(seeds());
    gradients.Initialize(in, hidden);
}

LSTMSequence LSTMLayer::Forward(const LSTMSequence& sequence, bool training) {
    // Every pass starts from zero state and drops the old masks, so Backward pairs with this pass
    // only.
    cell_->ResetState();
    masks_.clear();
    LSTMSequence out = cell_->ForwardSequence(sequence, training);
    if (!training) return out;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (Vector& y : out) {
        if (dropout_rate > 0) {
            Vector mask(y.size());
            // This is inverted dropout. At rate 0.2, kept units are scaled by 1.25 so the expected
            // activation matches inference, where no mask is applied.
            const double keep = 1.0 / (1.0 - dropout_rate);
            for (std::size_t k = 0; k < y.size(); ++k) {
                const double r = uniform(rng_);
                // A unit is dropped when the uniform draw falls below the rate.
                mask[k] = dropout_rate > r ? 0.0 : keep;
                y[k] *= mask[k];
            }
            masks_.push_back(std::move(mask));
        }
    }
    return out;
}

// Walks the steps from last to first. dh carries the gradient handed back from the later step,
// plus this step's output gradient masked as in the forward pass. The resizes keep both carries nh
// long whatever BackwardInto left in them.
void LSTMLayer::BackwardThroughTime(const LSTMSequence& D, LSTMGradients* out, LSTMSequence* input_grads) {
    out->Initialize(input_size, hidden_size);
    const std::size_t nh = static_cast<std::size_t>(hidden_size);
    Vector dh(nh, 0.0), dc(nh, 0.0), dh_prev, dc_prev, dx;
    if (input_grads) input_grads->assign(D.size(), Vector(static_cast<std::size_t>(input_size), 0.0));
    for (std::size_t step = D.size(); step-- > 0;) {
        const Vector& d = D[step];
        // Steps without a mask (inference pass or zero rate) pass the gradient through unscaled.
        const Vector* mask = step < masks_.size() ? &masks_[step] : nullptr;
        for (std::size_t j = 0; j < nh && j < d.size(); ++j) dh[j] += mask ? d[j] * At(*mask, j) : d[j];
        cell_->BackwardInto(dh, dc, static_cast<int>(step), *out, dh_prev, dc_prev, dx);
        if (input_grads) {
            Vector& in = (*input_grads)[step];
            for (std::size_t k = 0; k < in.size() && k < dx.size(); ++k) in[k] = dx[k];
        }
        dh.swap(dh_prev);
        dc.swap(dc_prev);
        dh.resize(nh, 0.0);
        dc.resize(nh, 0.0);
    }
}

LSTMGradients LSTMLayer::Backward(const LSTMSequence& D) {
    // A missing cell or empty input returns zeroed gradients of the right shape, and the stored
    // gradients stay untouched.
    if (!cell_ || D.empty()) {
        LSTMGradients g;
        g.Initialize(input_size, hidden_size);
        return g;
    }
    BackwardThroughTime(D, &gradients, nullptr);
    // The clipped result also stays in the gradients member after it is returned.
    gradients.Clip(5.0);
    return gradients;
}

// ---------------------------------------------------------------------------------------------
// LSTMAutoencoder

LSTMAutoencoder::LSTMAutoencoder(const LSTMConfig& config, SeedSource seeds)
    : config_(config.Sanitized()), optimizer_(config_.learning_rate) {
    if (!seeds) seeds = RandomDeviceSeeds();
    // For example, with L=2, H=64, I=42 and E=32 the encoder is 42→64→32 and the dense layers are
    // 32→32→32. The decoder is then 32→64 and 64→42. The last decoder layer always outputs I, so
    // reconstructions have the input width.
    const int L = config_.num_layers, H = config_.hidden_size, I = config_.input_size,
              E = config_.encoding_size;
    int in = I;
    for (int e = 1; e <= L; ++e) {
        const int hidden = H / e;
        encoder_layers_.push_back(std::make_unique<LSTMLayer>(in, hidden, config_.dropout_rate, seeds));
        in = hidden;
    }
    // The dense layers take and give H/L values, the width of the last encoder layer.
    encoder_dense_.assign(E, Vector(H / L, 0.0));
    encoder_dense_bias_.assign(E, 0.0);
    decoder_dense_.assign(H / L, Vector(E, 0.0));
    decoder_dense_bias_.assign(H / L, 0.0);
    in = H / L;
    for (int d = 1; d <= L; ++d) {
        const int hidden = d < L ? H / (L - d) : I;
        decoder_layers_.push_back(std::make_unique<LSTMLayer>(in, hidden, config_.dropout_rate, seeds));
        in = hidden;
    }
    InitializeWeights();
}

void LSTMAutoencoder::InitializeWeights() {
    // The fixed seed makes the dense weights identical on every construction. The cells then
    // initialize their own weights.
    std::mt19937 gen(42);
    std::normal_distribution<double> dist(0.0, 0.1);
    for (auto& row : encoder_dense_)
        for (double& v : row) v = dist(gen);
    for (double& v : encoder_dense_bias_) v = dist(gen);
    for (auto& row : decoder_dense_)
        for (double& v : row) v = dist(gen);
    for (double& v : decoder_dense_bias_) v = dist(gen);
    for (auto& layer : encoder_layers_) layer->Cell().InitializeWeights();
    for (auto& layer : decoder_layers_) layer->Cell().InitializeWeights();
}

// Each output is squashed by tanh into (-1,1). A missing bias counts as 0, and mismatched widths
// use only the overlap.
Vector LSTMAutoencoder::ApplyDense(const Vector& x, const Matrix& M, const Vector& b) {
    Vector y(M.size());
    for (std::size_t r = 0; r < M.size(); ++r) {
        double s = r < b.size() ? b[r] : 0.0;
        const std::size_t n = std::min(x.size(), M[r].size());
        for (std::size_t k = 0; k < n; ++k) s += M[r][k] * x[k];
        y[r] = std::tanh(s);
    }
    return y;
}

Vector LSTMAutoencoder::EncodeLocked(const LSTMSequence& sequence, bool training) {
    if (training)
        for (auto& layer : encoder_layers_) layer->Cell().ResetState();
    LSTMSequence seq = sequence;
    for (auto& layer : encoder_layers_) seq = layer->Forward(seq, training);
    // An empty sequence yields tanh of the bias alone.
    if (seq.empty()) return ApplyDense({}, encoder_dense_, encoder_dense_bias_);
    // Only the last step's output feeds the latent, so the whole sequence must be summarized
    // there.
    return ApplyDense(seq.back(), encoder_dense_, encoder_dense_bias_);
}

LSTMSequence LSTMAutoencoder::DecodeLocked(const Vector& z, bool training) {
    if (training)
        for (auto& layer : decoder_layers_) layer->Cell().ResetState();
    Vector d = ApplyDense(z, decoder_dense_, decoder_dense_bias_);
    // The same vector is repeated at each step, so a reconstruction always has sequence_length
    // steps regardless of the input length.
    LSTMSequence seq(static_cast<std::size_t>(config_.sequence_length), d);
    for (auto& layer : decoder_layers_) seq = layer->Forward(seq, training);
    return seq;
}

Vector LSTMAutoencoder::Encode(const LSTMSequence& sequence, bool training) {
    std::lock_guard lock(mutex_);
    return EncodeLocked(sequence, training);
}

LSTMSequence LSTMAutoencoder::Decode(const Vector& latent, bool training) {
    std::lock_guard lock(mutex_);
    return DecodeLocked(latent, training);
}

// Squared differences are averaged over the overlapping steps and features only. For example,
// steps (1,2) and (1,4) give 4/2=2. No overlap gives 0.
double LSTMAutoencoder::MeanSquaredError(const LSTMSequence& A, const LSTMSequence& B) {
    double sum = 0;
    std::size_t terms = 0;
    const std::size_t steps = std::min(A.size(), B.size());
    for (std::size_t t = 0; t < steps; ++t) {
        const std::size_t n = std::min(A[t].size(), B[t].size());
        for (std::size_t k = 0; k < n; ++k) {
            const double d = A[t][k] - B[t][k];
            sum += d * d;
        }
        terms += n;
    }
    return terms == 0 ? 0.0 : sum / static_cast<double>(terms);
}

double LSTMAutoencoder::SequenceError(const LSTMSequence& sequence) {
    LSTMSequence reconstruction;
    {
        // One lock for both halves: a training pass cannot slip in between.
        std::lock_guard lock(mutex_);
        // The latent is used only inside this locked call and never stored.
        reconstruction = DecodeLocked(EncodeLocked(sequence, false), false);
    }
    const double e = MeanSquaredError(sequence, reconstruction);
    RecordError(e);
    return e;
}

double LSTMAutoencoder::ComputeReconstructionError(const StateMetrics& metrics) {
    // This is a one-step sequence, so only the reconstruction's first step enters the error.
    LSTMSequence one{ExtractTrainingFeatures(metrics, config_.input_size)};
    return SequenceError(one);
}

void LSTMAutoencoder::RecordError(double e) {
    // Non-finite errors are dropped and cannot disturb the statistics.
    if (!std::isfinite(e)) return;
    std::lock_guard lock(stats_mutex_);
    error_history_.push_back(e);
    while (error_history_.size() > kMaxErrorHistory) error_history_.pop_front();
    double sum = 0;
    for (double v : error_history_) sum += v;
    const double n = static_cast<double>(error_history_.size());
    error_mean_ = sum / n;
    double sq = 0;
    for (double v : error_history_) sq += (v - error_mean_) * (v - error_mean_);
    error_std_ = std::sqrt(sq / n);
}

double LSTMAutoencoder::ComputeThreshold() const {
    std::lock_guard lock(stats_mutex_);
    // With no recorded errors the threshold is 0.1.
    if (error_history_.empty()) return 0.1;
    const double n = static_cast<double>(error_history_.size());
    double mean = 0;
    for (double v : error_history_) mean += v;
    mean /= n;
    double sq = 0;
    for (double v : error_history_) sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / n);
    // w grows with training samples and reaches 1 at 10000. For example, 5000 samples give w=0.5
    // and k=3.25, and the threshold is half of 1.2 times the 95th percentile plus half of
    // mean+3.25·sd. With 1000 errors the percentile index is 950.
    const double w = std::min(static_cast<double>(training_samples_) / 10000.0, 1.0);
    const double k = 2.5 + 1.5 * (1 - w);
    std::vector<double> sorted(error_history_.begin(), error_history_.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t idx = std::min(static_cast<std::size_t>(std::floor(0.95 * n)), sorted.size() - 1);
    const double p = sorted[idx];
    return (1 - w) * (1.2 * p) + w * (mean + k * sd);
}

LSTMConfig LSTMAutoencoder::GetConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// This returns the stored value set through SetThreshold, not ComputeThreshold's result.
double LSTMAutoencoder::GetThreshold() const {
    std::lock_guard lock(stats_mutex_);
    return threshold_;
}

void LSTMAutoencoder::SetThreshold(double threshold) {
    std::lock_guard lock(stats_mutex_);
    threshold_ = threshold;
}

std::int32_t LSTMAutoencoder::GetTrainingSamples() const {
    std::lock_guard lock(stats_mutex_);
    return training_samples_;
}

double LSTMAutoencoder::GetErrorMean() const {
    std::lock_guard lock(stats_mutex_);
    return error_mean_;
}

double LSTMAutoencoder::GetErrorStd() const {
    std::lock_guard lock(stats_mutex_);
    return error_std_;
}

std::size_t LSTMAutoencoder::ParameterCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto* layers : {&encoder_layers_, &decoder_layers_}) {
        for (const auto& l : *layers) {
            const std::size_t in = static_cast<std::size_t>(l->input_size),
                              h = static_cast<std::size_t>(l->hidden_size);
            // For example, a 42→64 layer counts 4·(64·42+64·64+64)=27392 parameters.
            n += 4 * (h * in + h * h + h);  // four gates: input and recurrent weights, bias
        }
    }
    for (const Matrix* m : {&encoder_dense_, &decoder_dense_})
        for (const auto& row : *m) n += row.size();
    return n + encoder_dense_bias_.size() + decoder_dense_bias_.size();
}

std::size_t LSTMAutoencoder::GetErrorHistorySize() const {
    std::lock_guard lock(stats_mutex_);
    return error_history_.size();
}

// Zeroes the recurrent state of every encoder and decoder cell.
void LSTMAutoencoder::ResetAllCells() {
    for (auto& layer : encoder_layers_) layer->Cell().ResetState();
    for (auto& layer : decoder_layers_) layer->Cell().ResetState();
}

}  // namespace Korvalis::CHE
