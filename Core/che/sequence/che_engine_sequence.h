// The engine's view of the LSTM autoencoder: one compact series of feature vectors (a ring
// holding just the samples the newest training windows cover, ~60 KiB at 42 features) seen as
// sliding windows. Each sample is scored as the
// most recent full sequence, training runs on the newest sequences, and the model's threshold
// therefore comes from errors of the same kind as the scores.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/che/memory/state_metrics.h"
#include "Core/che/sequence/lstm_autoencoder.h"

namespace Korvalis::CHE {

class SequenceScorer {
  public:
    using ModelSource = std::function<std::shared_ptr<LSTMAutoencoder>()>;

    struct Score {
        double score = 0;  // 0..100, 100 at or above the model's threshold
        double ratio = 0;  // error / threshold, not capped
        bool scored = false;
    };

    // Sequences per training run: the newest this many windows of the series.
    static constexpr std::size_t kTrainingSequences = 160;

    // A capacity of 0 keeps what training reads: kTrainingSequences windows of sequence_length.
    SequenceScorer(ModelSource model, int sequence_length, int feature_count, std::size_t capacity = 0);
    ~SequenceScorer();
    SequenceScorer(const SequenceScorer&) = delete;
    SequenceScorer& operator=(const SequenceScorer&) = delete;

    // Appends the sample to the series and, once a model is trained and a full sequence is held,
    // scores the newest sequence.
    Score AddAndScore(const StateMetrics& metrics);
    void Append(const StateMetrics& metrics);
    // Starts a training run on the newest sequences (needs at least 32 of them); false when one
    // is running or the series is too short.
    bool StartTraining();
    // Runs a training pass on the caller's thread (replays, tests); false when none could run.
    bool TrainNow();
    void StopTraining();
    bool IsTraining() const { return training_.load(); }
    bool IsTrained() const { return trained_.load(); }
    // A model loaded from a file counts as trained.
    void MarkTrained() { trained_.store(true); }
    std::int32_t ProcessedSamples() const { return processed_.load(); }
    // The score of the newest sample (0 before the first).
    double LastScore() const { return last_score_.load(); }
    std::int32_t BatchesProcessed() const { return batches_.load(); }
    std::size_t SampleCount() const;
    std::size_t SequenceLength() const { return static_cast<std::size_t>(sequence_length_); }
    // Bytes held by the series; the worker allocates it on first use, so read under the lock.
    std::size_t SeriesBytes() const;

  private:
    // The newest `count` samples (oldest first) as one sequence; caller holds mutex_.
    LSTMSequence NewestLocked(std::size_t count, std::size_t skip_newest) const;
    std::vector<LSTMSequence> TrainingSetLocked() const;
    void RunTraining(std::vector<LSTMSequence> set);

    ModelSource model_;
    int sequence_length_;
    int feature_count_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<double> ring_;
    std::size_t head_ = 0;  // next slot to write
    std::size_t size_ = 0;
    std::atomic<bool> training_{false};
    std::atomic<bool> trained_{false};
    std::atomic<std::int32_t> processed_{0};
    std::atomic<std::int32_t> batches_{0};
    std::atomic<double> last_score_{0};
    std::mutex thread_mutex_;
    std::thread thread_;
};

}  // namespace Korvalis::CHE
