/*
 * SequenceScorer keeps a fixed-capacity ring of feature vectors. Append writes one sample per
 * call, and AddAndScore runs the newest full window through the model once it is trained.
 * StartTraining and TrainNow copy the newest windows under mutex_ and train either on a named
 * thread or on the caller's thread. The training_ flag lets only one run claim at a time,
 * thread_mutex_ serializes start and stop, and the destructor waits for any run.
 */
#include "Core/che/sequence/che_engine_sequence.h"

#include <algorithm>
#include <cmath>

#include "Core/che/sequence/lstm_features.h"
#include "platform/thread_name.h"

namespace Korvalis::CHE {

// Sequence length is at least 1, width at least 14, and an explicit capacity at least one window.
// A capacity of 0 holds exactly 160 windows: with L=20 that is 160+19=179 samples.
SequenceScorer::SequenceScorer(ModelSource model, int sequence_length, int feature_count,
                               std::size_t capacity)
    : model_(std::move(model)),
      sequence_length_(std::max(sequence_length, 1)),
      feature_count_(std::max(feature_count, 14)),
      capacity_(capacity > 0 ? std::max<std::size_t>(capacity, static_cast<std::size_t>(sequence_length_))
                             : kTrainingSequences + static_cast<std::size_t>(sequence_length_) - 1) {}

SequenceScorer::~SequenceScorer() { StopTraining(); }

void SequenceScorer::Append(const StateMetrics& m) {
    // Features are extracted before taking the lock. A vector shorter than the width leaves the
    // rest of the slot as it was.
    const Vector f = ExtractTrainingFeatures(m, feature_count_);
    std::lock_guard lock(mutex_);
    const std::size_t width = static_cast<std::size_t>(feature_count_);
    // Allocated on first use so an engine that never scores holds nothing.
    if (ring_.empty()) ring_.assign(capacity_ * width, 0.0);
    std::copy_n(f.begin(), std::min(f.size(), width),
                ring_.begin() + static_cast<std::ptrdiff_t>(head_ * width));
    // head_ wraps and size_ saturates, so the oldest sample is overwritten once the ring is full.
    head_ = (head_ + 1) % capacity_;
    size_ = std::min(size_ + 1, capacity_);
}

std::size_t SequenceScorer::SampleCount() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::size_t SequenceScorer::SeriesBytes() const {
    std::lock_guard lock(mutex_);
    // This reports the allocated ring, which is 0 until the first Append.
    return ring_.capacity() * sizeof(double);
}

LSTMSequence SequenceScorer::NewestLocked(std::size_t count, std::size_t skip_newest) const {
    const std::size_t width = static_cast<std::size_t>(feature_count_);
    LSTMSequence seq;
    seq.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Age 0 is the newest sample.
        const std::size_t age = skip_newest + count - 1 - i;
        // The caller must keep skip_newest+count within size_. For example, with capacity 179 and
        // head 5, age 0 maps to slot 4 and age 10 wraps to (5+178-10)%179=173.
        const std::size_t slot = (head_ + capacity_ - 1 - age) % capacity_;
        const auto begin = ring_.begin() + static_cast<std::ptrdiff_t>(slot * width);
        seq.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return seq;
}

SequenceScorer::Score SequenceScorer::AddAndScore(const StateMetrics& m) {
    Append(m);
    // Every sample is counted, whether or not it gets scored.
    processed_.fetch_add(1);
    Score out;
    if (!trained_.load()) return out;
    // The model is fetched on each call. An untrained scorer, a missing model or a short series
    // returns the default Score with scored=false.
    auto model = model_ ? model_() : nullptr;
    if (!model) return out;
    LSTMSequence seq;
    {
        std::lock_guard lock(mutex_);
        const std::size_t L = static_cast<std::size_t>(sequence_length_);
        if (size_ < L) return out;
        seq = NewestLocked(L, 0);
    }
    const double error = model->SequenceError(seq);
    const double threshold = model->GetThreshold();
    // A non-positive or NaN threshold, or a non-finite error, leaves the sample unscored. For
    // example, error 0.03 with threshold 0.02 gives ratio 1.5 and a score capped at 100.
    if (!(threshold > 0) || !std::isfinite(error)) return out;
    out.ratio = error / threshold;
    out.score = std::min(out.ratio * 100.0, 100.0);
    out.scored = true;
    last_score_.store(out.score);
    return out;
}

std::vector<LSTMSequence> SequenceScorer::TrainingSetLocked() const {
    const std::size_t L = static_cast<std::size_t>(sequence_length_);
    std::vector<LSTMSequence> set;
    if (size_ < L) return set;
    // For example, 179 samples with L=20 give 160 windows. 50 samples give 31 windows, which the
    // 32-window minimum then refuses.
    const std::size_t windows = std::min(size_ - L + 1, kTrainingSequences);
    set.reserve(windows);
    // Oldest of the chosen windows first, so the last batch the model sees is the newest.
    for (std::size_t w = windows; w-- > 0;) set.push_back(NewestLocked(L, w));
    return set;
}

void SequenceScorer::RunTraining(std::vector<LSTMSequence> set) {
    auto model = model_ ? model_() : nullptr;
    if (model && !set.empty()) {
        model->Train(set);
        // Batches are counted as ceil(n/32), so 160 sequences count 5. training_ is cleared even
        // when no model was found, so later starts are not blocked.
        batches_.fetch_add(static_cast<std::int32_t>((set.size() + 31) / 32));
        trained_.store(true);
    }
    training_.store(false);
}

bool SequenceScorer::TrainNow() {
    bool expected = false;
    // The compare-exchange claims the run and fails while another run holds the flag.
    if (!training_.compare_exchange_strong(expected, true)) return false;
    std::vector<LSTMSequence> set;
    {
        std::lock_guard lock(mutex_);
        set = TrainingSetLocked();
    }
    if (set.size() < 32) {
        training_.store(false);
        return false;
    }
    RunTraining(std::move(set));
    return true;
}

bool SequenceScorer::StartTraining() {
    std::lock_guard tl(thread_mutex_);
    bool expected = false;
    if (!training_.compare_exchange_strong(expected, true)) return false;
    std::vector<LSTMSequence> set;
    {
        std::lock_guard lock(mutex_);
        set = TrainingSetLocked();
    }
    if (set.size() < 32) {
        training_.store(false);
        return false;
    }
    // A finished earlier thread must be joined before reassignment, because assigning to a
    // joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = korvalis::platform::NamedThread("kv-che-sequence", &SequenceScorer::RunTraining, this,
                                                  std::move(set));
    } catch (const std::system_error&) {
        // If the thread cannot be created, the claim is released so a later start can try again.
        training_.store(false);
        return false;
    }
    return true;
}

void SequenceScorer::StopTraining() {
    std::lock_guard tl(thread_mutex_);
    // A run is one bounded pass over at most 160 sequences; it is waited for, not cut short.
    if (thread_.joinable()) thread_.join();
}

}  // namespace Korvalis::CHE
