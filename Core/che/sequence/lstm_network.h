// The CHE's sequence-based anomaly scorer: wraps one LSTM autoencoder with a training buffer
// of sliding-window sequences, a 0..100 score against the learned threshold, background
// training on a thread of its own and guarded model file access.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/memory/state_metrics.h"
#include "Core/che/sequence/lstm_autoencoder.h"

namespace Korvalis::CHE {

// Feature vectors of the latest samples and the sequences built from them (a sliding window
// with step 1), each bounded at 10000.
class LSTMTrainingBuffer {
  public:
    static constexpr std::size_t kMaxSamples = 10000;
    static constexpr std::size_t kMaxSequences = 10000;

    LSTMTrainingBuffer(int sequence_length, int feature_count);

    void AddSample(const StateMetrics& metrics);
    std::vector<LSTMSequence> GetSequences() const;
    // At least 100 sequences are held.
    bool IsReady() const;
    Vector ExtractFeatures(const StateMetrics& metrics) const;
    static Vector NormalizeFeatures(const Vector& raw);

    std::size_t SampleCount() const;
    std::size_t SequenceCount() const;

  private:
    void BuildSequence();

    int sequence_length_;
    int feature_count_;
    std::deque<Vector> samples_;
    std::deque<LSTMSequence> sequences_;
    mutable std::mutex mutex_;
};

class LSTMNetwork {
  public:
    struct Options {
        // Seeds of the model's weight and dropout generators (random device when empty).
        SeedSource seeds;
        // How long a finished run stays open (saving and loading refused meanwhile); a stop
        // request ends the wait at once.
        std::chrono::milliseconds hold_open{5000};
    };

    LSTMNetwork();
    explicit LSTMNetwork(Options options);
    ~LSTMNetwork();
    LSTMNetwork(const LSTMNetwork&) = delete;
    LSTMNetwork& operator=(const LSTMNetwork&) = delete;

    // Builds a new model and buffer. A running training run is stopped and waited for first.
    void Initialize(const LSTMConfig& config);
    // 0..100: the sample's reconstruction error relative to the model's threshold.
    double GetAnomalyScore(const StateMetrics& metrics);
    // The error of one sample; the sample is buffered for training and counted, and every
    // 1100th sample starts a training run when the buffer is ready and none is active.
    double ComputeReconstructionError(const StateMetrics& metrics);
    void AddTrainingSample(const StateMetrics& metrics);
    void StartTraining();
    void StopTraining();
    void PerformTrainingAsync();

    bool IsTraining() const { return training_.load(); }
    bool IsTrained() const { return trained_.load(); }
    std::int32_t GetProcessedSamples() const { return processed_samples_.load(); }
    std::int32_t GetBatchesProcessed() const { return batches_processed_.load(); }
    double GetConfidence() const { return processed_samples_.load() > 0 ? 0.85 : 0.0; }
    bool LoadModel(const std::string& path);
    bool SaveModel(const std::string& path);

    // The current model and buffer (null before Initialize).
    std::shared_ptr<LSTMAutoencoder> GetModel() const;
    std::shared_ptr<LSTMTrainingBuffer> GetBuffer() const;

  private:
    double ScoreWith(const StateMetrics& metrics, std::shared_ptr<LSTMAutoencoder>* model_out);
    void StartAutomaticRun();
    // Starts a run on the thread slot; caller holds thread_mutex_ and has set training_.
    void LaunchLocked();
    void JoinSlot();
    void WakeHold();

    Options options_;
    std::shared_ptr<LSTMAutoencoder> model_;
    std::shared_ptr<LSTMTrainingBuffer> buffer_;
    mutable std::mutex pointer_mutex_;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> training_requested_{false};
    std::atomic<bool> trained_{false};
    std::atomic<std::int32_t> processed_samples_{0};
    std::atomic<std::int32_t> batches_processed_{0};
    std::atomic<bool> training_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> cancel_requested_{false};

    // The network mutex: Initialize, StartTraining, StopTraining.
    std::mutex mutex_;
    // Guards the training thread handle (every run, requested or automatic, lives there).
    std::mutex thread_mutex_;
    std::thread training_thread_;
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
};

}  // namespace Korvalis::CHE
