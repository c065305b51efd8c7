// Queued persistence of the CHE's learning state: save requests in a critical and a normal
// queue, a save thread handing batches of at most five to the database writer, retries,
// periodic WAL checkpoints and an emergency save on the caller's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/persistence/che_save_types.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

struct SaveManagerTimings {
    // Least time between two non-critical saves of one type, indexed by SaveType.
    std::array<std::chrono::milliseconds, kSaveTypeCount> min_interval{
        std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(5),
        std::chrono::seconds(10), std::chrono::seconds(5),  std::chrono::seconds(5),  std::chrono::seconds(5),
        std::chrono::seconds(5),  std::chrono::seconds(5)};
    // How long a save made away from the writer thread waits for its statements to run.
    std::chrono::milliseconds write_wait{10000};
    // How long Stop waits for the database writer to run what was queued.
    std::chrono::milliseconds drain_timeout{10000};
};

class AISaveManager {
  public:
    using Timings = SaveManagerTimings;

    static constexpr std::size_t kMaxBatch = 5;
    static constexpr std::int32_t kMaxRetries = 3;

    // `clock` times the throttles and the auto-save interval (its steady reading); the model
    // and row times are its system time.
    explicit AISaveManager(Timings timings = {}, std::shared_ptr<const Clock> clock = SystemClock());
    // Stops, then waits until no write task of this manager is running; tasks still queued
    // afterwards find the manager gone and do nothing.
    ~AISaveManager();
    AISaveManager(const AISaveManager&) = delete;
    AISaveManager& operator=(const AISaveManager&) = delete;

    // Neither pointer is owned; both must outlive the manager. The engine implements ISaveSource
    // (or hands an adapter over) and passes its database handler.
    void Initialize(ISaveSource* engine, Database::DbOperationsHandler* handler);
    void SetAutoSaveInterval(int seconds);
    void SetAutoSaveInterval(std::chrono::milliseconds interval);
    // Processed requests after which a WAL checkpoint is queued.
    void SetBatchSize(int n);
    void EnableAutoSave(bool on);
    void Start();
    bool IsInitialized() const;
    void RequestSave(SaveType type, bool critical = false);
    void RequestBatchSave(const std::vector<SaveType>& types, bool critical = false);
    // Models, learning metrics and thresholds at once on the calling thread, stopping at the
    // first failure; true only when all three were written.
    bool EmergencySave();
    // Stops and joins the save thread, writes every request still queued, then waits for the
    // database writer to drain.
    void Stop();

    std::string GetLastError() const;
    // Requests waiting in both queues.
    std::size_t PendingCount() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Korvalis::CHE
