// The learning-engine feed: turns one telemetry snapshot into the engine's metric batch and
// one process sample per listed process, and hands both to the engine's intake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "che_engine_interface.h"
#include "telemetry.pb.h"

namespace korvalis::service {

// The batch of `snapshot` in the engine's order: CPU overall and per core, GPUs, memory,
// disks, adapters, processes. When `intake` is not null each process's sample is handed to it
// just before that process's metrics are appended. Process memory is reported as labelled:
// "memory_mb" in MiB (as the snapshot carries it) and the sample's memory in GiB.
Korvalis::CHE::TelemetryBatch BuildCheTelemetryBatch(const korvalis::TelemetrySnapshot& snapshot,
                                                     Korvalis::CHE::ITelemetryIntake* intake,
                                                     std::chrono::steady_clock::time_point now);

class CheFeed {
  public:
    explicit CheFeed(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake = nullptr);

    void SetIntake(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake);

    // Builds the batch and hands it over. False when there is no intake or the hand-over
    // failed (the failure is logged; nothing is thrown).
    bool Send(const korvalis::TelemetrySnapshot& snapshot, std::chrono::steady_clock::time_point now);

    bool HasIntake() const { return Intake() != nullptr; }

    // Batches handed over so far.
    std::int32_t BatchCount() const;

    // Batch numbers worth a log line: 1..10, every 10th up to 100, then every 50th.
    static bool ShouldLogBatch(std::int32_t n);

  private:
    std::shared_ptr<Korvalis::CHE::ITelemetryIntake> Intake() const;

    mutable std::mutex mutex_;  // guards intake_
    std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake_;
    std::atomic<std::int32_t> batch_count_{0};
};

}  // namespace korvalis::service
