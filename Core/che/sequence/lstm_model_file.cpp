// lstm_model.dat: the autoencoder's configuration, threshold statistics, dense projections and
// every cell's parameters, little-endian, without magic number. Writes are atomic; reads are
// checked in full and applied only when the whole file fits this model.
#include <cerrno>
#include <cmath>
#include <string>

#include "Core/che/common/binary_io.h"
#include "Core/che/sequence/lstm_autoencoder.h"
#include "Core/shared-utils/logger.h"
#include "platform/files.h"

namespace Korvalis::CHE {

namespace {

// Load asks for one byte more than this cap, so an oversized file shows up either as an EFBIG
// failure or as data longer than the cap.
constexpr std::size_t kMaxModelFileBytes = 512u << 20;

// Shape as two uint64 values (0 columns for an empty matrix), then the values row by row, unlike
// the cell block's int32 shape.
void PutMatrix(ByteWriter& w, const Matrix& m) {
    w.Put<std::uint64_t>(m.size());
    w.Put<std::uint64_t>(m.empty() ? 0 : m[0].size());
    for (const auto& row : m)
        for (double v : row) w.Put(v);
}

void PutVector(ByteWriter& w, const Vector& v) {
    w.Put<std::uint64_t>(v.size());
    for (double x : v) w.Put(x);
}

// Checks the stored shape against the expected one before asking whether fr * fc 8-byte values
// remain. A stored count therefore never sizes an allocation beyond the model's own shape.
bool ReadMatrix(ByteReader& r, std::size_t rows, std::size_t cols, Matrix* out, std::string* error) {
    std::uint64_t fr = 0, fc = 0;
    if (!r.Get(fr) || !r.Get(fc)) {
        *error = "dense block cut short";
        return false;
    }
    if (fr != rows || fc != cols) {
        *error = "dense shape " + std::to_string(fr) + "x" + std::to_string(fc) + " does not fit the model";
        return false;
    }
    if (!r.CanHold(fr * fc, 8)) {
        *error = "dense block cut short";
        return false;
    }
    out->assign(rows, Vector(cols, 0.0));
    for (auto& row : *out)
        for (double& v : row) {
            // The return value is ignored because room was checked first; r.Ok() at the end still
            // catches a failed read.
            r.Get(v);
            if (!std::isfinite(v)) {
                *error = "dense block holds a non-finite value";
                return false;
            }
        }
    return r.Ok();
}

bool ReadVector(ByteReader& r, std::size_t len, Vector* out, std::string* error) {
    std::uint64_t n = 0;
    if (!r.Get(n)) {
        *error = "bias block cut short";
        return false;
    }
    if (n != len) {
        *error = "bias length " + std::to_string(n) + " does not fit the model";
        return false;
    }
    if (!r.CanHold(n, 8)) {
        *error = "bias block cut short";
        return false;
    }
    out->assign(len, 0.0);
    for (double& v : *out) {
        r.Get(v);
        if (!std::isfinite(v)) {
            *error = "bias block holds a non-finite value";
            return false;
        }
    }
    return r.Ok();
}

// Gives 0 for an empty matrix, the same value PutMatrix writes.
std::size_t Cols(const Matrix& m) { return m.empty() ? 0 : m[0].size(); }

}  // namespace

bool LSTMAutoencoder::Save(const std::string& path) const {
    ByteWriter w;
    {
        // The whole snapshot is taken under mutex_, with stats_mutex_ nested inside, in the same
        // order Load uses. The file write comes after both are released.
        std::lock_guard lock(mutex_);
        w.Put(config_.input_size);
        w.Put(config_.hidden_size);
        w.Put(config_.encoding_size);
        w.Put(config_.num_layers);
        w.Put(config_.sequence_length);
        w.Put<std::int32_t>(0);  // filler before the first float64
        w.Put(config_.dropout_rate);
        w.Put(config_.learning_rate);
        w.Put(config_.batch_size);
        w.Put(config_.epochs);
        {
            std::lock_guard stats(stats_mutex_);
            w.Put(threshold_);
            w.Put(error_mean_);
            w.Put(error_std_);
            w.Put(training_samples_);
        }
        PutMatrix(w, encoder_dense_);
        PutVector(w, encoder_dense_bias_);
        PutMatrix(w, decoder_dense_);
        PutVector(w, decoder_dense_bias_);
        // Each layer list is preceded by its count, which Load compares with the live model.
        w.Put<std::uint64_t>(encoder_layers_.size());
        for (const auto& layer : encoder_layers_) layer->Cell().WriteWeights(w);
        w.Put<std::uint64_t>(decoder_layers_.size());
        for (const auto& layer : decoder_layers_) layer->Cell().WriteWeights(w);
    }
    korvalis::platform::FileError err;
    if (!korvalis::platform::WriteFileAtomic(path, w.Data(), &err)) {
        KLOG(CheEngine, Warn, "[CHE] Failed to write LSTM model file {}: {}", path, err.message);
        return false;
    }
    return true;
}

bool LSTMAutoencoder::Load(const std::string& path) {
    korvalis::platform::FileError ferr;
    auto data = korvalis::platform::ReadFileBounded(path, kMaxModelFileBytes + 1, &ferr);
    std::string error;
    auto reject = [&](const std::string& why) {
        KLOG(CheEngine, Warn, "[CHE] LSTM model file {} not loaded: {}", path, why);
        return false;
    };
    // A missing or unreadable file returns false without a log line; only an oversize failure is
    // reported.
    if (!data) return ferr.code == EFBIG ? reject("file too large") : false;
    if (data->size() > kMaxModelFileBytes) return reject("file too large");

    ByteReader r(*data);
    LSTMConfig file;
    std::int32_t filler = 0;
    double threshold = 0, mean = 0, sd = 0;
    std::int32_t samples = 0;
    r.Get(file.input_size);
    r.Get(file.hidden_size);
    r.Get(file.encoding_size);
    r.Get(file.num_layers);
    r.Get(file.sequence_length);
    r.Get(filler);
    r.Get(file.dropout_rate);
    r.Get(file.learning_rate);
    r.Get(file.batch_size);
    r.Get(file.epochs);
    r.Get(threshold);
    r.Get(mean);
    r.Get(sd);
    r.Get(samples);
    // Failed reads are not checked one by one; this single Ok check covers the whole header.
    if (!r.Ok()) return reject("header cut short");

    const LSTMConfig running = GetConfig();
    if (!file.SameShape(running)) return reject("written for another configuration");
    const LSTMConfig sane = file.Sanitized();
    // A value that Sanitized would change counts as out of range. A NaN also fails the ==
    // comparison and is rejected.
    if (!(sane.dropout_rate == file.dropout_rate && sane.learning_rate == file.learning_rate &&
          sane.batch_size == file.batch_size && sane.epochs == file.epochs)) {
        return reject("configuration values out of range");
    }
    // Written as negated checks, so a NaN statistic is rejected too.
    if (!std::isfinite(threshold) || threshold < 0 || !std::isfinite(mean) || mean < 0 ||
        !std::isfinite(sd) || sd < 0 || samples < 0) {
        return reject("threshold statistics out of range");
    }

    // Staging copies; the model is touched only after everything has been read and checked.
    Matrix enc_dense, dec_dense;
    Vector enc_bias, dec_bias;
    // Expected shapes come from this model's own dense members, so the file must match them
    // exactly.
    if (!ReadMatrix(r, encoder_dense_.size(), Cols(encoder_dense_), &enc_dense, &error) ||
        !ReadVector(r, encoder_dense_bias_.size(), &enc_bias, &error) ||
        !ReadMatrix(r, decoder_dense_.size(), Cols(decoder_dense_), &dec_dense, &error) ||
        !ReadVector(r, decoder_dense_bias_.size(), &dec_bias, &error)) {
        return reject(error);
    }
    // One staging record per layer; ParseWeights fills these without touching any live cell.
    std::vector<LSTMCellWeights> enc_cells(encoder_layers_.size()), dec_cells(decoder_layers_.size());
    auto read_layers = [&](const std::vector<std::unique_ptr<LSTMLayer>>& layers,
                           std::vector<LSTMCellWeights>& staged) {
        std::uint64_t count = 0;
        if (!r.Get(count)) {
            error = "layer count cut short";
            return false;
        }
        if (count != layers.size()) {
            error = "layer count " + std::to_string(count) + " does not fit the model";
            return false;
        }
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const LSTMCell& cell = layers[i]->Cell();
            // The live cell's W_input gives the expected shape: its rows are the hidden size and
            // its columns the input size.
            if (!LSTMCell::ParseWeights(r, static_cast<int>(cell.W_input.size()),
                                        static_cast<int>(Cols(cell.W_input)), &staged[i], &error)) {
                return false;
            }
        }
        return true;
    };
    if (!read_layers(encoder_layers_, enc_cells) || !read_layers(decoder_layers_, dec_cells))
        return reject(error);
    // Trailing bytes mean the file does not fit this model, even though every block parsed.
    if (!r.AtEnd()) return reject("unexpected bytes after the last layer");

    {
        // Only the four trainable settings are copied, because the shape fields were already
        // required to match. The stats lock is taken inside mutex_, as in Save.
        std::lock_guard lock(mutex_);
        config_.dropout_rate = file.dropout_rate;
        config_.learning_rate = file.learning_rate;
        config_.batch_size = file.batch_size;
        config_.epochs = file.epochs;
        encoder_dense_ = std::move(enc_dense);
        encoder_dense_bias_ = std::move(enc_bias);
        decoder_dense_ = std::move(dec_dense);
        decoder_dense_bias_ = std::move(dec_bias);
        for (std::size_t i = 0; i < encoder_layers_.size(); ++i)
            encoder_layers_[i]->Cell().AssignWeights(std::move(enc_cells[i]));
        for (std::size_t i = 0; i < decoder_layers_.size(); ++i)
            decoder_layers_[i]->Cell().AssignWeights(std::move(dec_cells[i]));
        std::lock_guard stats(stats_mutex_);
        threshold_ = threshold;
        error_mean_ = mean;
        error_std_ = sd;
        training_samples_ = samples;
    }
    return true;
}

}  // namespace Korvalis::CHE
