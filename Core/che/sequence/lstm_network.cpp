/*
 * Turns a stream of metric samples into overlapping fixed-length training sequences, and scores
 * samples with an autoencoder that is trained on a background thread. Scoring copies the model and
 * buffer shared pointers under pointer_mutex_, so Initialize can swap them while callers finish
 * with the old ones. Every run lives in the one training_thread_ slot guarded by thread_mutex_. A
 * run is either requested by StartTraining or started on every 1100th scored sample. The atomic
 * training_, claimed by compare-exchange and cleared only by the run or a failed launch, admits
 * one run at a time. stop_requested_ and cancel_requested_ form the predicate the run polls
 * between batches and in its hold-open wait, which WakeHold interrupts.
 */
#include "Core/che/sequence/lstm_network.h"

#include <cmath>
#include <system_error>

#include "Core/che/sequence/lstm_features.h"
#include "Core/shared-utils/logger.h"
#include "platform/thread_name.h"

namespace Korvalis::CHE {

// ---------------------------------------------------------------------------------------------
// LSTMTrainingBuffer

LSTMTrainingBuffer::LSTMTrainingBuffer(int sequence_length, int feature_count)
    : sequence_length_(std::max(1, sequence_length)), feature_count_(feature_count) {}

Vector LSTMTrainingBuffer::NormalizeFeatures(const Vector& raw) { return NormalizeTrainingFeatures(raw); }

Vector LSTMTrainingBuffer::ExtractFeatures(const StateMetrics& m) const {
    return ExtractTrainingFeatures(m, feature_count_);
}

// Features are extracted before the lock is taken, so only the deque updates are serialized.
void LSTMTrainingBuffer::AddSample(const StateMetrics& m) {
    Vector features = ExtractFeatures(m);
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(features));
    while (samples_.size() > kMaxSamples) samples_.pop_front();
    // Once the window is full, each new sample yields one sequence of the latest sequence_length_
    // samples. With a length of 20, the 20th sample builds the first sequence and the 119th builds
    // the 100th, which makes the buffer ready.
    if (samples_.size() >= static_cast<std::size_t>(sequence_length_)) BuildSequence();
}

// The caller holds mutex_ and has at least sequence_length_ samples. The sequence copies the last
// n feature vectors, and the oldest sequence is dropped past 10000.
void LSTMTrainingBuffer::BuildSequence() {
    const std::size_t n = static_cast<std::size_t>(sequence_length_);
    LSTMSequence seq(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
    sequences_.push_back(std::move(seq));
    while (sequences_.size() > kMaxSequences) sequences_.pop_front();
}

std::vector<LSTMSequence> LSTMTrainingBuffer::GetSequences() const {
    std::lock_guard lock(mutex_);
    return {sequences_.begin(), sequences_.end()};
}

bool LSTMTrainingBuffer::IsReady() const {
    std::lock_guard lock(mutex_);
    return sequences_.size() > 99;
}

std::size_t LSTMTrainingBuffer::SampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::size_t LSTMTrainingBuffer::SequenceCount() const {
    std::lock_guard lock(mutex_);
    return sequences_.size();
}

// ---------------------------------------------------------------------------------------------
// LSTMNetwork

LSTMNetwork::LSTMNetwork() : LSTMNetwork(Options{}) {}

LSTMNetwork::LSTMNetwork(Options options) : options_(std::move(options)) {}

LSTMNetwork::~LSTMNetwork() {
    StopTraining();
    // A run that raced the stop sees the flags at once and ends; join whatever is left.
    for (;;) {
        // The slot is checked under thread_mutex_, the mutex every launcher holds. The loop ends
        // only when no handle is left and no run holds training_.
        JoinSlot();
        std::lock_guard lock(thread_mutex_);
        if (!training_thread_.joinable() && !training_.load()) break;
    }
}

std::shared_ptr<LSTMAutoencoder> LSTMNetwork::GetModel() const {
    std::lock_guard lock(pointer_mutex_);
    return model_;
}

std::shared_ptr<LSTMTrainingBuffer> LSTMNetwork::GetBuffer() const {
    std::lock_guard lock(pointer_mutex_);
    return buffer_;
}

void LSTMNetwork::WakeHold() {
    std::lock_guard lock(hold_mutex_);
    hold_cv_.notify_all();
}

// Moves the handle out under the lock and joins outside it, so launchers are not blocked for the
// length of a run. It never joins the calling thread, which would be an error for std::thread.
void LSTMNetwork::JoinSlot() {
    std::thread t;
    {
        std::lock_guard lock(thread_mutex_);
        if (training_thread_.joinable() && training_thread_.get_id() != std::this_thread::get_id()) {
            t = std::move(training_thread_);
        }
    }
    if (t.joinable()) t.join();
}

void LSTMNetwork::Initialize(const LSTMConfig& config) {
    std::lock_guard lock(mutex_);
    // Both flags are raised only to end any run. Their earlier values are put back afterwards, so
    // a StopTraining issued before Initialize still holds.
    const bool prev_stop = stop_requested_.load(), prev_cancel = cancel_requested_.load();
    stop_requested_ = true;
    cancel_requested_ = true;
    WakeHold();
    // No run may keep using the model that is about to be replaced.
    for (;;) {
        JoinSlot();
        std::lock_guard tl(thread_mutex_);
        if (!training_thread_.joinable() && !training_.load()) break;
    }
    auto model = std::make_shared<LSTMAutoencoder>(config, options_.seeds);
    // The buffer is sized from the config the model reports, so the two agree even if that differs
    // from the argument.
    const LSTMConfig used = model->GetConfig();
    auto buffer = std::make_shared<LSTMTrainingBuffer>(used.sequence_length, used.input_size);
    {
        std::lock_guard pl(pointer_mutex_);
        model_ = std::move(model);
        buffer_ = std::move(buffer);
    }
    // Any run was ended above, so a pending request no longer applies.
    training_requested_ = false;
    stop_requested_ = prev_stop;
    cancel_requested_ = prev_cancel;
    initialized_ = true;
}

// Returns 0 before Initialize or without a model. Otherwise it buffers the sample for training,
// computes its error and counts it. When model_out is given, it receives the same model the error
// came from, so the caller compares against that model's threshold.
double LSTMNetwork::ScoreWith(const StateMetrics& m, std::shared_ptr<LSTMAutoencoder>* model_out) {
    if (!initialized_.load()) return 0;
    std::shared_ptr<LSTMAutoencoder> model;
    std::shared_ptr<LSTMTrainingBuffer> buffer;
    {
        std::lock_guard lock(pointer_mutex_);
        model = model_;
        buffer = buffer_;
    }
    if (!model) return 0;
    if (buffer) buffer->AddSample(m);
    const double error = model->ComputeReconstructionError(m);
    // fetch_add returns the old value, so n is the new count. An automatic run is tried at n =
    // 1100, 2200, and so on, only when the buffer is ready.
    const std::int32_t n = processed_samples_.fetch_add(1) + 1;
    if (n % 1100 == 0 && buffer && buffer->IsReady()) StartAutomaticRun();
    if (model_out) *model_out = std::move(model);
    return error;
}

double LSTMNetwork::ComputeReconstructionError(const StateMetrics& m) { return ScoreWith(m, nullptr); }

double LSTMNetwork::GetAnomalyScore(const StateMetrics& m) {
    if (!initialized_.load()) return 0;
    std::shared_ptr<LSTMAutoencoder> model;
    const double error = ScoreWith(m, &model);
    if (!model) return 0;
    const double threshold = model->GetThreshold();
    // Written as !(threshold > 0) so that a NaN threshold also gives 0, as do zero and negative
    // thresholds.
    if (!(threshold > 0)) return 0;
    // For example, an error of 0.02 against a threshold of 0.2 gives 10, and any error at or above
    // the threshold is capped at 100. A NaN ratio scores 100.
    const double q = (error / threshold) * 100.0;
    if (std::isnan(q)) return 100;
    return std::min(q, 100.0);
}

void LSTMNetwork::AddTrainingSample(const StateMetrics& m) {
    auto buffer = GetBuffer();
    if (buffer) buffer->AddSample(m);
}

void LSTMNetwork::LaunchLocked() {
    try {
        training_thread_ =
            korvalis::platform::NamedThread("kv-lstm-train", &LSTMNetwork::PerformTrainingAsync, this);
    } catch (const std::system_error& e) {
        // A failed launch clears both flags, so a later request or the next 1100th sample can try
        // again; the error is logged and not rethrown.
        training_requested_ = false;
        training_ = false;
        KLOG(CheEngine, Error, "[LSTM CRITICAL ERROR] Training thread failed: {}", e.what());
    }
}

void LSTMNetwork::StartAutomaticRun() {
    std::lock_guard lock(thread_mutex_);
    // A run's own thread never starts the next one: it could not join itself, and a thread let
    // go could outlive the network.
    if (training_thread_.joinable() && training_thread_.get_id() == std::this_thread::get_id()) return;
    bool expected = false;
    // Fails while a run is active or held open, so automatic triggers during a hold start nothing.
    if (!training_.compare_exchange_strong(expected, true)) return;
    // With `training` clear under this mutex, a thread still in the slot has finished its run.
    if (training_thread_.joinable()) training_thread_.join();
    LaunchLocked();
}

void LSTMNetwork::StartTraining() {
    std::lock_guard lock(mutex_);
    // A request already pending, including a run still in its hold, makes further calls return at
    // once.
    if (training_requested_.load()) return;
    training_requested_ = true;
    auto buffer = GetBuffer();
    // An unready buffer leaves no request pending, so a later call can try again.
    if (!buffer || !buffer->IsReady()) {
        training_requested_ = false;
        return;
    }
    {
        std::unique_lock tl(thread_mutex_);
        // A run still in the slot is cancelled, which also ends its hold, and is joined outside
        // the lock so it can finish.
        if (training_thread_.joinable()) {
            cancel_requested_ = true;
            WakeHold();
            tl.unlock();
            JoinSlot();
        }
    }
    std::lock_guard tl(thread_mutex_);
    training_requested_ = true;
    // The flags are cleared only now, so the new run's stop predicate starts false.
    cancel_requested_ = false;
    stop_requested_ = false;
    bool expected = false;
    // An automatic run that started meanwhile serves this request.
    if (!training_.compare_exchange_strong(expected, true)) return;
    if (training_thread_.joinable()) training_thread_.join();
    LaunchLocked();
}

void LSTMNetwork::StopTraining() {
    {
        std::lock_guard lock(mutex_);
        // The flags stay raised until the next StartTraining or are restored by Initialize. Until
        // then, automatic runs that launch end at their first check without training.
        training_requested_ = false;
        cancel_requested_ = true;
        stop_requested_ = true;
    }
    WakeHold();
    JoinSlot();
}

void LSTMNetwork::PerformTrainingAsync() {
    auto stopping = [this] { return stop_requested_.load() || cancel_requested_.load(); };
    if (stopping()) {
        training_ = false;
        return;
    }
    try {
        auto buffer = GetBuffer();
        auto model = GetModel();
        if (!buffer || !model || !buffer->IsReady()) {
            training_requested_ = false;
            training_ = false;
            return;
        }
        std::vector<LSTMSequence> sequences = buffer->GetSequences();
        if (stopping()) {
            training_requested_ = false;
            training_ = false;
            return;
        }
        // A stop ends the run between batches; the threshold stays the one of the last full run.
        if (!model->Train(sequences, stopping)) {
            training_requested_ = false;
            training_ = false;
            return;
        }
        // Batches are counted as ceil(size / 32) with a fixed 32, whatever the config's batch
        // size. For example, 100 sequences count 4 and 1099 count 35.
        batches_processed_.fetch_add(static_cast<std::int32_t>((sequences.size() + 31) / 32));
        trained_ = true;
        // The threshold is recomputed only after a complete run; runs cut short return above and
        // keep the old one.
        model->SetThreshold(model->ComputeThreshold());
        {
            std::unique_lock lock(hold_mutex_);
            // training_ stays set through this wait, so saving, loading and new runs are refused
            // until it ends or a stop wakes it.
            hold_cv_.wait_for(lock, options_.hold_open, stopping);
        }
        sequences.clear();
        training_requested_ = false;
        training_ = false;
    } catch (const std::exception& e) {
        KLOG(CheEngine, Error, "[LSTM CRITICAL ERROR] Training thread failed: {}", e.what());
        training_requested_ = false;
        // After an exception both stop flags stay raised, so automatic runs end at once until
        // StartTraining clears them.
        stop_requested_ = true;
        cancel_requested_ = true;
        training_ = false;
    } catch (...) {
        KLOG(CheEngine, Error, "[LSTM CRITICAL ERROR] Training thread failed with unknown exception");
        training_requested_ = false;
        stop_requested_ = true;
        cancel_requested_ = true;
        training_ = false;
    }
}

bool LSTMNetwork::LoadModel(const std::string& path) {
    // Refused while a run is active or held open. The file is loaded into the current model
    // object, so anyone already holding its pointer sees the new weights.
    if (training_.load()) return false;
    auto model = GetModel();
    if (!model) return false;
    const bool ok = model->Load(path);
    if (ok) trained_ = true;
    return ok;
}

bool LSTMNetwork::SaveModel(const std::string& path) {
    auto model = GetModel();
    if (!model || training_.load()) return false;
    return model->Save(path);
}

}  // namespace Korvalis::CHE
