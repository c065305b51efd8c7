// The single database writer thread: runs queued write tasks one at a time in arrival order,
// groups consecutive batchable tasks into one transaction, and checkpoints the WAL when idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "db_result.h"

namespace Korvalis::Database {

class SQLiteManager;

// A write task: runs on the writer thread and reports whether its write happened. A failed
// result, an exception or an empty callable is a failed write.
using WriteTask = std::function<DbResult()>;
// Receives a task's final outcome on the writer thread, after the task's transaction ended.
using WriteCompletion = std::function<void(const DbResult&)>;

struct WriteQueueTimings {
    std::chrono::milliseconds start_delay{3000};
    std::chrono::milliseconds idle_wait{100};
    // Least time between two idle checkpoints of a log below the emergency size. Each one that
    // copies something syncs the log and the database file to disk; commits themselves do not.
    std::chrono::milliseconds checkpoint_interval{30000};
    std::chrono::milliseconds emergency_cooldown{2000};
    std::chrono::milliseconds emergency_step_pause{500};
    std::chrono::milliseconds slow_task{1000};
    // Pause after each task or batch outside the drain.
    std::chrono::milliseconds task_pause{0};
};
struct WriteQueueLimits {
    // Most tasks grouped into one transaction.
    std::size_t max_batch = 2048;
    // Queue length past which a warning is logged.
    std::size_t soft_cap = 10000;
    // Queue length past which new tasks are refused and counted as dropped.
    std::size_t hard_cap = 200000;
    std::uint64_t emergency_wal_bytes = 524288;
    std::uint64_t regular_report_wal_bytes = 102400;
};

class DbWriteQueue {
  public:
    using Timings = WriteQueueTimings;
    using Limits = WriteQueueLimits;

    // The process-wide queue, working on SQLiteManager::GetInstance().
    static DbWriteQueue& GetInstance();

    // `manager` null means SQLiteManager::GetInstance().
    explicit DbWriteQueue(SQLiteManager* manager = nullptr);
    DbWriteQueue(SQLiteManager* manager, Timings timings, Limits limits = {});
    ~DbWriteQueue();
    DbWriteQueue(const DbWriteQueue&) = delete;
    DbWriteQueue& operator=(const DbWriteQueue&) = delete;

    // Starts the worker unless it runs. The running flag is set only once the thread exists.
    void Start();
    // Appends the task; false (task dropped, logged) when the queue is not running or full.
    // A failure (a failed result, an exception, or the task's transaction rolled back) is
    // counted and logged under `label`; `done` receives the outcome either way. When the task is
    // refused `done` is not called.
    // A batchable task may share one transaction with its neighbours, run while the writer
    // holds the connection lock: it uses SQLiteManager only (no guarded facade operations),
    // and must not begin or end transactions itself nor checkpoint or vacuum.
    bool EnqueueWrite(WriteTask task, std::string label, bool batchable = false, WriteCompletion done = {});
    // True once nothing is queued or running (at once when the queue is not running).
    bool WaitForDrain(std::int64_t timeout_ms);
    // Stops the worker after it has run every queued task. Called on the worker itself it
    // only requests the stop; the worker drains and ends after the current task.
    void Stop();

    bool IsRunning() const { return running_.load(); }
    // True on the writer thread.
    bool IsWriterThread() const;
    // True while the calling thread runs a task of a batch.
    static bool InBatch();
    // Tasks that succeeded / failed (failures include tasks of a batch whose commit failed).
    std::uint64_t ProcessedCount() const { return processed_.load(); }
    std::uint64_t FailedCount() const { return failed_.load(); }
    std::uint64_t DroppedCount() const { return dropped_.load(); }
    // Writes that failed since the last one that succeeded.
    std::uint64_t FailingStreak() const { return failing_streak_.load(); }
    // Idle checkpoints that failed with an error (a full disk) since the last one that worked.
    std::uint64_t CheckpointFailingStreak() const { return checkpoint_failing_streak_.load(); }
    // True while writes fail: the last kFailingStreak write tasks all failed, or as many idle
    // checkpoints, which write the database file itself. One that succeeds ends it.
    bool WritesFailing() const {
        return failing_streak_.load() >= kFailingStreak ||
               checkpoint_failing_streak_.load() >= kFailingStreak;
    }
    static constexpr std::uint64_t kFailingStreak = 3;
    std::size_t QueueLength();

    void SetTimings(const Timings& timings);
    void SetLimits(const Limits& limits);

  private:
    struct Entry {
        WriteTask task;
        std::string label;
        bool batchable = false;
        WriteCompletion done;
    };
    // The idle watch of one worker run.
    struct WatchState {
        std::chrono::steady_clock::time_point last_checkpoint;
        std::chrono::steady_clock::time_point last_emergency;
        // Rows the connection had changed at the last regular checkpoint; -1 before the first.
        // A regular checkpoint with nothing changed since has nothing to copy.
        std::int64_t changes_at_checkpoint = -1;
        // The log file's size after the last checkpoint that succeeded. A checkpoint rewinds the
        // log without shrinking its file, so only growth past this size says the log is long.
        std::uint64_t size_at_checkpoint = 0;
    };

    void ProcessQueue();
    DbResult RunOne(Entry& entry, bool timed);
    // Counts the outcome, logs a failure (unless `log` is false: already reported) and calls
    // `done`. Runs on the writer thread only.
    void Finish(Entry& entry, const DbResult& result, bool log = true);
    void RunBatch(std::deque<Entry>& batch);
    // True when a transaction left open by a task had to be rolled back.
    bool CloseLeftoverTransaction();
    // Idle WAL watch; entered and left with `lock` held. True when the connection has changed nothing since
    // the last regular checkpoint.
    bool WalWatch(std::unique_lock<std::mutex>& lock, WatchState& state,
                  std::chrono::steady_clock::time_point now);
    // False when the checkpoint failed with an error.
    bool RegularCheckpoint(std::uint64_t before, const std::string& wal_path);
    // Follows the idle checkpoints' outcome for WritesFailing: `error` is SQLite's code of a
    // checkpoint that failed with one; one that was only busy says nothing.
    void NoteCheckpoint(bool success, int error);
    void EmergencySequence(std::uint64_t before, const std::string& wal_path,
                           std::chrono::steady_clock::time_point now, WatchState& state);
    bool WaitStopAware(std::chrono::milliseconds d);
    SQLiteManager& Manager();

    SQLiteManager* manager_;
    Timings timings_;
    Limits limits_;
    std::mutex mutex_;
    std::deque<Entry> fifo_;
    std::condition_variable work_cv_;
    std::condition_variable drain_cv_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::atomic<std::thread::id> worker_id_{};
    std::uint64_t active_ = 0;
    bool soft_warned_ = false;
    // The number of the last queued write, for the log; under mutex_.
    std::int32_t write_tracker_ = 0;
    // How often a checkpoint left the log as large as before; on the writer thread only.
    std::int32_t regular_stable_count_ = 0;
    std::int32_t emergency_stall_count_ = 0;
    std::atomic<std::uint64_t> processed_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> failing_streak_{0};
    std::atomic<std::uint64_t> checkpoint_failing_streak_{0};
    // Labels whose writes are failing, with how many in a row and the reason last logged; kept
    // by the writer thread alone.
    struct LabelFailures {
        std::uint64_t count = 0;
        std::string last_message;
    };
    std::map<std::string, LabelFailures> failing_labels_;
    std::mutex lifecycle_mutex_;
};

}  // namespace Korvalis::Database
