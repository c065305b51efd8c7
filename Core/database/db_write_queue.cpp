/*
 * Runs database writes one at a time on a single worker thread, in queue order, and keeps the
 * write-ahead log in check while idle. Producers call EnqueueWrite, which appends to a bounded
 * FIFO under mutex_ and wakes the worker. ProcessQueue takes one task or a run of batchable tasks,
 * releases the lock and hands them to RunBatch, which wraps several tasks in one transaction under
 * the connection lock; Finish then counts, logs and calls the completion. When the FIFO is empty,
 * WalWatch measures the -wal file and runs regular or escalating emergency checkpoints. Start must
 * come before EnqueueWrite, and Stop lets the worker drain what is queued before it is joined.
 */
#include "db_write_queue.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"
#include "platform/thread_name.h"
#include "sqlite_manager.h"

namespace Korvalis::Database {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the calling thread runs a task of a batch: a fact about the thread, not the queue.
thread_local bool tls_in_batch = false;

// Most labels whose failure streaks are followed; a label past it is logged on every failure.
constexpr std::size_t kMaxTrackedLabels = 256;

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Returns false when no path is given, when stat fails (no log file yet) or when the path is not a
// regular file; size is left untouched then.
bool WalSize(const std::string& wal_path, std::uint64_t& size) {
    struct stat st {};
    if (wal_path.empty() || ::stat(wal_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// -1 when unknown. The watch runs under the queue's lock, so it never waits for the connection:
// a connection in use counts as changed.
std::int64_t TotalChanges(SQLiteManager& m) {
    // Callers compare the result only with counts of 0 or more, so -1 for a busy or missing
    // connection never matches and reads as changed.
    std::unique_lock<std::recursive_mutex> lock(m.ConnectionMutex(), std::try_to_lock);
    if (!lock.owns_lock()) return -1;
    sqlite3* db = m.Handle();
    return db == nullptr ? -1 : static_cast<std::int64_t>(sqlite3_total_changes64(db));
}

}  // namespace

// Built on first call; a queue with a null manager uses the SQLiteManager singleton through
// Manager().
DbWriteQueue& DbWriteQueue::GetInstance() {
    static DbWriteQueue instance;
    return instance;
}

// Delegates with default timings and limits.
DbWriteQueue::DbWriteQueue(SQLiteManager* manager) : DbWriteQueue(manager, Timings{}, Limits{}) {}

DbWriteQueue::DbWriteQueue(SQLiteManager* manager, Timings timings, Limits limits)
    : manager_(manager), timings_(timings), limits_(limits) {}

// Stop joins a running worker; the extra join collects a worker that stopped itself. A destructor
// must not throw, so errors from logging or joining are swallowed.
DbWriteQueue::~DbWriteQueue() {
    try {
        Stop();
        if (worker_.joinable()) worker_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fifo_.empty()) {
            KLOG(Database, Warn, "[DB_QUEUE] {} queued writes discarded at exit", fifo_.size());
        }
    } catch (...) {
    }
}

// A null manager falls back to the singleton, so the process-wide queue and queues with their own
// manager share this code.
SQLiteManager& DbWriteQueue::Manager() { return manager_ ? *manager_ : SQLiteManager::GetInstance(); }

// Takes mutex_ so the change does not race the worker's reads made under that lock; the start
// delay is copied once when the worker begins, so a later change misses it.
void DbWriteQueue::SetTimings(const Timings& timings) {
    std::lock_guard<std::mutex> lock(mutex_);
    timings_ = timings;
}

void DbWriteQueue::SetLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
}

// worker_id_ is set by the worker itself and reset to the empty id when it ends, so this is false
// once the worker has exited.
bool DbWriteQueue::IsWriterThread() const { return worker_id_.load() == std::this_thread::get_id(); }

std::size_t DbWriteQueue::QueueLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_.size();
}

void DbWriteQueue::Start() {
    // Start on the writer thread could reach the join below on its own thread, which cannot
    // succeed.
    if (IsWriterThread()) {
        KLOG(Database, Error, "[DB_QUEUE] ERROR: Start called on the writer thread; ignored");
        return;
    }
    // lifecycle_mutex_ serializes Start and Stop, so two callers cannot both create or join the
    // worker.
    std::lock_guard<std::mutex> life(lifecycle_mutex_);
    if (running_.load()) return;
    // A worker that stopped itself has ended (or is ending) on its own; collect it.
    if (worker_.joinable()) worker_.join();
    // Cleared before the thread exists, because the worker's loop exits at once while stop_ is
    // set.
    stop_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset for the new worker: active_ tells WaitForDrain whether a batch is running, and
        // soft_warned_ re-arms the soft-cap warning.
        active_ = 0;
        soft_warned_ = false;
    }
    try {
        // If the thread cannot be created, running_ stays false, so EnqueueWrite refuses every
        // task.
        worker_ = korvalis::platform::NamedThread("kv-db-queue", &DbWriteQueue::ProcessQueue, this);
    } catch (const std::system_error& e) {
        KLOG(Database, Error, "[DB_QUEUE] ERROR: Cannot start writer thread: {}", e.what());
        return;
    }
    running_ = true;
    KLOG(Database, Info, "[DB_QUEUE] Database write queue started");
}

// Returns false without queueing when the queue is not running, is stopped with its worker gone,
// or is at hard_cap; done is never called for a refused task.
bool DbWriteQueue::EnqueueWrite(WriteTask task, std::string label, bool batchable, WriteCompletion done) {
    std::size_t size_before = 0;
    std::int32_t tracker = 0;
    bool warn_soft = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A stopped worker no longer drains; refuse rather than strand the task.
        if (!running_.load() || (stop_.load() && worker_id_.load() == std::thread::id{})) {
            lock.unlock();
            KLOG(Database, Error, "[DB_QUEUE] ERROR: Cannot enqueue - queue not running!");
            return false;
        }
        if (fifo_.size() >= limits_.hard_cap) {
            // Drops are counted under the lock and logged on the 1st and every 1000th, so drops 1,
            // 1000 and 2000 are logged.
            std::uint64_t dropped = ++dropped_;
            lock.unlock();
            if (dropped == 1 || dropped % 1000 == 0) {
                KLOG(Database, Warn,
                     "[DB_QUEUE] WARNING: Queue full ({} tasks); write dropped (dropped so far: {})",
                     limits_.hard_cap, dropped);
            }
            return false;
        }
        size_before = fifo_.size();
        // Hysteresis on the length before this push: the warning fires once when it reaches
        // soft_cap and re-arms only once it falls below half. With soft_cap 1000, a warning at
        // 1000 is not repeated until a push finds fewer than 500 tasks.
        if (size_before >= limits_.soft_cap && !soft_warned_) {
            soft_warned_ = true;
            warn_soft = true;
        } else if (size_before < limits_.soft_cap / 2) {
            soft_warned_ = false;
        }
        tracker = ++write_tracker_;
        fifo_.push_back(Entry{std::move(task), std::move(label), batchable, std::move(done)});
    }
    // Notified after the lock is released, so the woken worker can take mutex_ at once.
    work_cv_.notify_one();
    KLOG(Database, Info, "[DB_WRITE_TRACKER #{}] Database write queued (Queue size: {})", tracker,
         size_before + 1);
    if (warn_soft) {
        KLOG(Database, Warn,
             "[DB_QUEUE] WARNING: Queue length {} passed its soft cap of {} (dropped so far: {})",
             size_before + 1, limits_.soft_cap, dropped_.load());
    }
    return true;
}

// True when the FIFO is empty and no batch is running, or when the queue is not running; a timeout
// of 0 or less checks once without waiting.
bool DbWriteQueue::WaitForDrain(std::int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Not running counts as drained, so callers never wait out the full timeout on a stopped
    // queue; the worker notifies drain_cv_ whenever the FIFO empties and again at exit.
    auto drained = [this] { return !running_.load() || (fifo_.empty() && active_ == 0); };
    if (timeout_ms <= 0) return drained();
    return drain_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), drained);
}

// Only the first call does the work, because running_ is cleared at its end.
void DbWriteQueue::Stop() {
    if (!running_.load()) return;
    KLOG(Database, Info, "[DB_QUEUE] Stopping database write queue...");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_, so the worker, which tests stop_ in its wait predicates under that
        // lock, cannot miss the notify that follows.
        stop_ = true;
    }
    work_cv_.notify_all();
    if (IsWriterThread()) {
        // Cannot join ourselves: the worker drains what is queued after the current task and
        // ends; the next Start collects the thread.
        return;
    }
    std::lock_guard<std::mutex> life(lifecycle_mutex_);
    // The worker drains the FIFO before returning, so this join waits for every queued task to
    // run.
    if (worker_.joinable()) worker_.join();
    // Cleared only after the join, so EnqueueWrite keeps accepting tasks while the draining worker
    // can still run them.
    running_ = false;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = fifo_.size();
    }
    drain_cv_.notify_all();
    if (left > 0) {
        KLOG(Database, Warn, "[DB_QUEUE] {} queued writes were not run", left);
    }
    KLOG(Database, Info, "[DB_QUEUE] Database write queue stopped. Processed: {}, Failed: {}, Dropped: {}",
         processed_.load(), failed_.load(), dropped_.load());
}

// Sleeps for d but returns true early once stop_ is set, so start delays and task pauses never
// hold up Stop.
bool DbWriteQueue::WaitStopAware(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return work_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

// Turns every outcome into a DbResult: a missing task or any exception becomes a failure, and a
// failure with no message gets "write failed". timed is false inside a batch, which skips
// slow-task logging.
DbResult DbWriteQueue::RunOne(Entry& entry, bool timed) {
    auto t0 = Clock::now();
    DbResult result;
    try {
        if (!entry.task) throw std::bad_function_call();
        result = entry.task();
        auto ms = Ms(Clock::now() - t0);
        if (timed && ms > timings_.slow_task.count()) {
            KLOG(Database, Info, "[DB_QUEUE] Slow task completed in {}ms", ms);
        }
    } catch (const std::exception& e) {
        result = DbResult::Fail(std::string("task threw: ") + e.what());
    } catch (...) {
        result = DbResult::Fail("task threw an unknown exception");
    }
    if (!result.success && result.message.empty()) result.message = "write failed";
    return result;
}

// Runs in RunBatch on the worker thread, outside mutex_; the completion is called after the
// counters and logs are updated.
void DbWriteQueue::Finish(Entry& entry, const DbResult& result, bool log) {
    if (result.success) {
        ++processed_;
        failing_streak_ = 0;
        // A success ends the label's streak, and the recovery is logged only after more than one
        // failure in a row.
        auto it = failing_labels_.find(entry.label);
        if (it != failing_labels_.end()) {
            if (it->second.count > 1) {
                KLOG(Database, Info, "[DB_QUEUE] Writes of {} succeed again after {} failed in a row",
                     entry.label, it->second.count);
            }
            failing_labels_.erase(it);
        }
    } else {
        ++failed_;
        ++failing_streak_;
        // A label that keeps failing for the same reason (a full disk) is logged when it starts
        // failing, when the reason changes and every 100th time, not for every write.
        LabelFailures none;
        auto it = failing_labels_.find(entry.label);
        // Once kMaxTrackedLabels labels are tracked, a new label uses the local none, whose count
        // starts at 0 each time, so each of its failures counts as a first and is logged.
        if (it == failing_labels_.end() && failing_labels_.size() < kMaxTrackedLabels)
            it = failing_labels_.emplace(entry.label, LabelFailures{}).first;
        LabelFailures& f = it != failing_labels_.end() ? it->second : none;
        ++f.count;
        // Example: failures 1, 2 and 3 with one message log only at 1; a different message on 4
        // logs at 4; then 100 and 200 log again. log is false for failures the batch line already
        // reported, but they still count.
        if (log && (f.count == 1 || f.count % 100 == 0 || result.message != f.last_message)) {
            if (f.count == 1) {
                KLOG(Database, Error, "[DB_QUEUE] Write failed ({}): {}", entry.label, result.message);
            } else {
                KLOG(Database, Error, "[DB_QUEUE] Write failed ({}): {} ({} failed in a row)", entry.label,
                     result.message, f.count);
            }
            f.last_message = result.message;
        }
    }
    // Exceptions from the completion are logged and never reach the worker loop.
    if (!entry.done) return;
    try {
        entry.done(result);
    } catch (const std::exception& e) {
        KLOG(Database, Error, "[DB_QUEUE] Completion of {} threw: {}", entry.label, e.what());
    } catch (...) {
        KLOG(Database, Error, "[DB_QUEUE] Completion of {} threw", entry.label);
    }
}

// Returns true when it rolled back, which RunBatch uses to turn a lone task's success into a
// failure.
bool DbWriteQueue::CloseLeftoverTransaction() {
    SQLiteManager& m = Manager();
    std::lock_guard<std::recursive_mutex> lock(m.ConnectionMutex());
    // Under the connection lock no other thread's transaction can be open, so an open one
    // was left behind by a task (for example a batch text that failed part-way).
    if (m.HasConnection() && !m.IsAutocommit()) {
        KLOG(Database, Warn, "[DB_QUEUE] A write task left a transaction open; rolling it back");
        m.RollbackTransaction();
        return true;
    }
    return false;
}

void DbWriteQueue::RunBatch(std::deque<Entry>& batch) {
    SQLiteManager& m = Manager();
    // A single task runs with no wrapping transaction and with slow-task timing.
    if (batch.size() == 1) {
        DbResult r = RunOne(batch.front(), true);
        // Whatever the task wrote inside the transaction it left open is gone now.
        if (CloseLeftoverTransaction() && r.success)
            r = DbResult::Fail("left a transaction open; rolled back");
        Finish(batch.front(), r);
        return;
    }
    // One result per task, filled in order; reported marks failures that get the batch-level log
    // line instead of their own.
    std::vector<DbResult> results;
    results.reserve(batch.size());
    // Failures already reported by the one batch-level line.
    std::vector<char> reported(batch.size(), 0);
    {
        // The connection lock is held for the whole batch, so no other thread's statement can
        // land inside this transaction and be reported committed before it is.
        std::lock_guard<std::recursive_mutex> conn(m.ConnectionMutex());
        // Lets code running inside a task learn through InBatch that it is inside the batch
        // transaction; cleared before the connection lock is released.
        tls_in_batch = true;
        // A transaction is begun only when none is already open; with no connection or a failed
        // begin, each task still runs on its own.
        bool began = m.HasConnection() && m.IsAutocommit() && m.BeginTransaction();
        // Tasks run so far inside the open transaction.
        std::size_t in_transaction = 0;
        for (auto& entry : batch) {
            results.push_back(RunOne(entry, false));
            if (!began) continue;
            ++in_transaction;
            if (m.IsAutocommit()) {
                // SQLite rolled the whole transaction back (a full disk, an I/O error): every
                // write of the batch so far is lost; the rest runs on its own.
                for (std::size_t i = results.size() - in_transaction; i < results.size(); ++i) {
                    if (results[i].success) results[i] = DbResult::Fail("batch transaction rolled back");
                }
                began = false;
            }
        }
        // Commits only while the batch transaction is still open. On a failed commit it rolls back
        // and turns each success among the last in_transaction results into a failure, logged once
        // by this line rather than per task.
        if (began && m.HasConnection() && !m.IsAutocommit() && !m.CommitTransaction()) {
            KLOG(Database, Error, "[DB_QUEUE] ERROR: Batch commit failed; {} writes rolled back",
                 in_transaction);
            m.RollbackTransaction();
            for (std::size_t i = results.size() - in_transaction; i < results.size(); ++i) {
                if (!results[i].success) continue;
                results[i] = DbResult::Fail("batch commit failed");
                reported[i] = 1;
            }
        }
        tls_in_batch = false;
    }
    // Takes the connection lock again and rolls back a transaction a task opened and left when no
    // batch transaction held it; unlike the single-task path, results are not changed.
    CloseLeftoverTransaction();
    // Completions run in queue order, after the connection lock is released.
    for (std::size_t i = 0; i < batch.size(); ++i) Finish(batch[i], results[i], reported[i] == 0);
}

bool DbWriteQueue::InBatch() { return tls_in_batch; }

// Copies timings_ once for the start delay, then loops holding mutex_, which it releases only to
// run a batch, to wait, or to checkpoint inside WalWatch.
void DbWriteQueue::ProcessQueue() {
    worker_id_ = std::this_thread::get_id();
    KLOG(Database, Info, "[DB_QUEUE] Worker thread started");
    Timings timings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timings = timings_;
    }
    WaitStopAware(timings.start_delay);
    if (!stop_.load()) KLOG(Database, Info, "[DB_QUEUE] Startup delay complete, beginning normal operation");

    WatchState watch;
    watch.last_checkpoint = Clock::now();
    // Set 60 s in the past, so the cooldown never holds back the first emergency checkpoint.
    watch.last_emergency = Clock::now() - std::chrono::seconds(60);
    // Called with mutex_ held. A non-batchable head goes alone; a batchable head collects the
    // batchable tasks that follow, up to max_batch, stopping at the first non-batchable one so
    // order is kept. With max_batch 8, B B N B yields a batch of two.
    auto take_batch = [this](std::deque<Entry>& batch) {
        batch.push_back(std::move(fifo_.front()));
        fifo_.pop_front();
        if (batch.back().batchable) {
            while (!fifo_.empty() && fifo_.front().batchable && batch.size() < limits_.max_batch) {
                batch.push_back(std::move(fifo_.front()));
                fifo_.pop_front();
            }
        }
        // Keeps WaitForDrain from reporting drained while the taken tasks run outside the lock.
        active_ = 1;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
        auto now = Clock::now();
        // WalWatch runs only while idle; true means it found nothing written since the last
        // checkpoint.
        const bool quiet = fifo_.empty() && WalWatch(lock, watch, now);
        if (fifo_.empty() && !stop_.load()) {
            // With nothing changed there is nothing to watch: a queued task wakes the worker at
            // once, and changes made on the connection outside the queue are seen within a
            // second.
            auto wait = timings_.idle_wait;
            // Ten idle waits, capped at 1 s but never below one idle wait: 5 ms gives 50 ms, 200
            // ms gives 1 s, 2 s gives 2 s.
            const auto longest = std::max(wait, std::min(wait * 10, std::chrono::milliseconds(1000)));
            if (quiet) {
                wait = longest;
            } else {
                // Written since the last checkpoint: nothing is due before the next one may run.
                const auto due = std::chrono::ceil<std::chrono::milliseconds>(
                    watch.last_checkpoint + timings_.checkpoint_interval - Clock::now());
                // Waits until the next checkpoint is due, bounded to [idle_wait, longest]. With
                // idle_wait 5 ms, an interval of 50 ms and 20 ms since the last checkpoint, the
                // wait is 30 ms; an overdue one (negative due) gives 5 ms.
                wait = std::clamp(due, wait, longest);
            }
            work_cv_.wait_for(lock, wait, [this] { return stop_.load() || !fifo_.empty(); });
            // Woken with nothing queued and nothing running, so WaitForDrain callers are released.
            if (fifo_.empty() && active_ == 0) drain_cv_.notify_all();
        }
        if (stop_.load()) break;
        if (fifo_.empty()) continue;
        std::deque<Entry> batch;
        take_batch(batch);
        // Read under the lock before it is released.
        auto pause = timings_.task_pause;
        lock.unlock();
        RunBatch(batch);
        batch.clear();
        // Pause after each batch, cut short by Stop.
        if (pause.count() > 0) WaitStopAware(pause);
        lock.lock();
        // Cleared only after relocking, so WaitForDrain never sees an empty FIFO with active_ at 0
        // while a batch runs.
        active_ = 0;
        if (fifo_.empty()) drain_cv_.notify_all();
    }

    // Drain: everything still queued runs before the worker ends, including tasks that
    // producers add meanwhile.
    std::uint64_t drained = 0;
    // Unlike the main loop, this drain has no pause and no WAL watch.
    while (!fifo_.empty()) {
        std::deque<Entry> batch;
        take_batch(batch);
        lock.unlock();
        drained += batch.size();
        RunBatch(batch);
        batch.clear();
        lock.lock();
        active_ = 0;
    }
    // Cleared under mutex_ in the same hold that found the FIFO empty, so from here EnqueueWrite
    // refuses tasks and none is stranded.
    worker_id_ = std::thread::id{};
    active_ = 0;
    lock.unlock();
    drain_cv_.notify_all();
    if (drained > 0) KLOG(Database, Info, "[DB_QUEUE] Drained {} queued writes before stopping", drained);
    KLOG(Database, Info, "[DB_QUEUE] Worker thread exiting");
    // A stop requested from inside a task leaves nobody to clear the running flag.
    if (stop_.load() && running_.load()) {
        // try_to_lock: a Start or Stop that holds lifecycle_mutex_ may be joining this very
        // thread, so blocking here could deadlock; that caller sets running_ itself.
        std::unique_lock<std::mutex> life(lifecycle_mutex_, std::try_to_lock);
        if (life.owns_lock()) running_ = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Idle WAL watch and checkpoint escalation

bool DbWriteQueue::WalWatch(std::unique_lock<std::mutex>& lock, WatchState& state, Clock::time_point now) {
    // The connection is the log's only writer: with nothing changed since the last regular
    // checkpoint (which ran on a log below the emergency size) the log has not grown, so there is
    // nothing to measure and nothing to copy.
    if (state.changes_at_checkpoint >= 0 && TotalChanges(Manager()) == state.changes_at_checkpoint) {
        // True tells the loop it may wait the longest idle time.
        return true;
    }
    std::uint64_t size = 0;
    bool should = false;
    bool force = false;
    std::string wal_path;
    try {
        std::string path = Manager().GetDatabasePath();
        if (!path.empty()) {
            wal_path = path + "-wal";
            // A missing log file counts as size 0.
            if (!WalSize(wal_path, size)) {
                size = 0;
                KLOG(Database, Debug, "[WAL_CHECK] No WAL file exists at: {}", wal_path);
            } else {
                KLOG(Database, Debug, "[WAL_CHECK] Current WAL size: {}KB ({} bytes)", size / 1024, size);
                // Emergency needs a log above emergency_wal_bytes and larger than it was right
                // after the last checkpoint, so a log that a non-TRUNCATE checkpoint rewound but
                // left at full size does not retrigger it.
                if (size > limits_.emergency_wal_bytes && size > state.size_at_checkpoint) {
                    auto gap = now - state.last_emergency;
                    // A second emergency within emergency_cooldown of the last one is skipped and
                    // logged with the time remaining.
                    if (gap > timings_.emergency_cooldown) {
                        KLOG(Database, Info,
                             "[EMERGENCY_TRIGGER] WAL exceeds 512KB threshold! Size: {}KB. Time since "
                             "last "
                             "emergency: {}s (cooldown: 2s)",
                             size / 1024, std::chrono::duration_cast<std::chrono::seconds>(gap).count());
                        should = true;
                        force = true;
                    } else {
                        KLOG(Database, Info,
                             "[EMERGENCY_SKIP] WAL is {}KB but cooldown active ({}ms remaining)", size / 1024,
                             Ms(timings_.emergency_cooldown - gap));
                    }
                } else if (size > limits_.regular_report_wal_bytes) {
                    // Between regular_report_wal_bytes and the emergency size a checkpoint is
                    // wanted once checkpoint_interval has passed; below it only the interval check
                    // after this block applies.
                    auto elapsed = now - state.last_checkpoint;
                    should = elapsed > timings_.checkpoint_interval;
                    KLOG(Database, Debug,
                         "[REGULAR_CHECK] WAL is {}KB. Time since last checkpoint: {}ms (interval: "
                         "{}ms). Will checkpoint: {}",
                         size / 1024, Ms(elapsed), timings_.checkpoint_interval.count(),
                         should ? "YES" : "NO");
                }
            }
        }
    } catch (...) {
    }
    // Even a small or missing log gets a pass once the interval has passed, so writes kept in a
    // log under the report size are still copied.
    if (!should && !(now - state.last_checkpoint > timings_.checkpoint_interval)) return false;
    std::int64_t changes = -1;
    if (!force) {
        // Idle with nothing written since the last checkpoint: skip the pass, it would copy nothing.
        changes = TotalChanges(Manager());
        if (changes >= 0 && changes == state.changes_at_checkpoint) {
            // Marks the interval as served, so the next pass waits a full interval.
            state.last_checkpoint = now;
            return true;
        }
    }

    KLOG(Database, Trace, "[DB_QUEUE] DEBUG: Entering checkpoint section (should={}, force={})",
         should ? 1 : 0, force ? 1 : 0);
    // mutex_ is released during the checkpoint so producers can queue writes; it is retaken before
    // returning, and false makes the loop check the FIFO again.
    lock.unlock();
    try {
        SQLiteManager& m = Manager();
        if (m.IsInitialized() && m.HasConnection()) {
            if (force) {
                EmergencySequence(size, wal_path, now, state);
                // -1 makes the next idle pass measure again, since no change count was taken for a
                // forced run.
                state.changes_at_checkpoint = -1;
            } else {
                // A checkpoint that failed (a full disk) copied nothing: it is tried again.
                state.changes_at_checkpoint = RegularCheckpoint(size, wal_path) ? changes : -1;
                std::uint64_t after = 0;
                state.size_at_checkpoint =
                    state.changes_at_checkpoint >= 0 && WalSize(wal_path, after) ? after : 0;
            }
            // Set even when the pass failed, so a failing checkpoint is retried one interval later
            // rather than on every wake.
            state.last_checkpoint = now;
        }
    } catch (const std::exception& e) {
        KLOG(Database, Error, "[DB_QUEUE] ERROR: Checkpoint exception: {}", e.what());
    } catch (...) {
        KLOG(Database, Error, "[DB_QUEUE] ERROR: Unknown checkpoint exception!");
    }
    lock.lock();
    return false;
}

// RESTART first, then PASSIVE if it does not succeed. Returns whether the last mode tried reported
// no SQLite error, so a pass that only stopped on busy readers still records the change count.
bool DbWriteQueue::RegularCheckpoint(std::uint64_t before, const std::string& wal_path) {
    SQLiteManager& m = Manager();
    KLOG(Database, Debug, "[REGULAR_CHECKPOINT] Starting regular checkpoint. WAL before: {}KB",
         before / 1024);
    KLOG(Database, Debug, "[CHECKPOINT_TRY] Attempting RESTART checkpoint...");
    auto r = m.PerformCheckpoint("RESTART");
    if (r.success) {
        KLOG(Database, Debug, "[CHECKPOINT_RESULT] RESTART checkpoint ACTUALLY succeeded");
    } else {
        KLOG(Database, Debug,
             "[CHECKPOINT_RESULT] RESTART failed (busy={}, frames={}, checkpointed={}), trying PASSIVE...",
             r.busy, r.log_frames, r.checkpointed_frames);
        r = m.PerformCheckpoint("PASSIVE");
        if (r.success) {
            KLOG(Database, Debug, "[CHECKPOINT_RESULT] PASSIVE checkpoint ACTUALLY succeeded");
        } else {
            KLOG(Database, Debug,
                 "[CHECKPOINT_RESULT] PASSIVE also failed (busy={}, frames={}, checkpointed={})", r.busy,
                 r.log_frames, r.checkpointed_frames);
        }
    }
    NoteCheckpoint(r.success, r.error);
    std::uint64_t after = 0;
    if (WalSize(wal_path, after)) {
        KLOG(Database, Debug,
             "[REGULAR_COMPLETE] Regular checkpoint complete. WAL size: before={}KB, after={}KB, "
             "reduced={}",
             before / 1024, after / 1024, after < before ? "yes" : "no");
        // Counts successful passes that left the log no smaller; logged at the 1st, 101st, 201st
        // and so on.
        if (r.success && after >= before) {
            const std::int32_t n = ++regular_stable_count_;
            if (n % 100 == 1) {
                KLOG(Database, Debug,
                     "[CHECKPOINT_INFO] Regular checkpoint: WAL stable at {}KB (occurrences: {})",
                     before / 1024, n);
            }
        }
    }
    return r.error == 0;
}

// A success resets the streak; a failure with error 0 is not counted. Failures log at the 1st and
// every 100th, as 1, 100, 200.
void DbWriteQueue::NoteCheckpoint(bool success, int error) {
    if (success) {
        const std::uint64_t failed = checkpoint_failing_streak_.exchange(0);
        if (failed > 1)
            KLOG(Database, Info, "[DB_QUEUE] Checkpoints succeed again after {} failed in a row", failed);
    } else if (error != 0) {
        const std::uint64_t failed = ++checkpoint_failing_streak_;
        if (failed == 1 || failed % 100 == 0) {
            KLOG(Database, Error, "[DB_QUEUE] Checkpoint failed: {} ({} failed in a row)",
                 sqlite3_errstr(error), failed);
        }
    }
}

// Tries PASSIVE, FULL, RESTART and TRUNCATE in turn, pausing emergency_step_pause before each
// after the first and stopping at the first success, with a 10 s busy timeout meanwhile.
void DbWriteQueue::EmergencySequence(std::uint64_t before, const std::string& wal_path, Clock::time_point now,
                                     WatchState& state) {
    SQLiteManager& m = Manager();
    // Set before any attempt, so the cooldown applies even when every mode fails.
    state.last_emergency = now;
    KLOG(Database, Info, "[EMERGENCY_START] Beginning emergency checkpoint sequence. WAL before: {}KB",
         before / 1024);
    KLOG(Database, Debug, "[CHECKPOINT] Setting busy_timeout to 10000ms for emergency checkpoint");
    m.ExecuteSQL("PRAGMA busy_timeout = 10000;");
    struct Step {
        const char* mode;
        bool pause_before;
        const char* try_line;
    };
    const Step steps[] = {
        {"PASSIVE", false, "Attempting PASSIVE checkpoint..."},
        {"FULL", true, "Attempting FULL checkpoint..."},
        {"RESTART", true, "Attempting RESTART checkpoint..."},
        {"TRUNCATE", true, "Attempting TRUNCATE checkpoint (last resort)..."},
    };
    const char* succeeded = nullptr;
    int error = 0;
    for (const auto& s : steps) {
        if (s.pause_before) {
            KLOG(Database, Debug, "[CHECKPOINT_WAIT] Waiting {}ms before {} checkpoint...",
                 std::chrono::duration_cast<std::chrono::milliseconds>(timings_.emergency_step_pause).count(),
                 s.mode);
            std::this_thread::sleep_for(timings_.emergency_step_pause);
        }
        KLOG(Database, Debug, "[CHECKPOINT_TRY] {}", s.try_line);
        auto r = m.PerformCheckpoint(s.mode);
        // Keeps the last mode's error, which NoteCheckpoint and the failure lines report.
        error = r.error;
        if (r.success) {
            KLOG(Database, Debug, "[CHECKPOINT_RESULT] {} checkpoint succeeded", s.mode);
            succeeded = s.mode;
            break;
        }
        KLOG(Database, Debug,
             "[CHECKPOINT_RESULT] {} checkpoint failed (busy={}, frames={}, checkpointed={})", s.mode, r.busy,
             r.log_frames, r.checkpointed_frames);
    }
    NoteCheckpoint(succeeded != nullptr, error);
    // Back to the connection's own setting, not a fixed figure.
    const std::int32_t busy_ms = m.GetSettings().busy_timeout_ms;
    KLOG(Database, Debug, "[CHECKPOINT] Restoring busy_timeout to {}ms", busy_ms);
    // Restored whether or not any mode succeeded.
    m.ExecuteSQL("PRAGMA busy_timeout = " + std::to_string(busy_ms) + ";");
    std::uint64_t after = 0;
    const bool measured = WalSize(wal_path, after);
    // 0 after a failure or an unmeasured log, so the next emergency check triggers on size alone.
    state.size_at_checkpoint = succeeded != nullptr && measured ? after : 0;
    if (succeeded != nullptr) {
        KLOG(Database, Info,
             "[EMERGENCY_COMPLETE] Checkpoint mode {} reported SUCCESS. WAL size: before={}KB, "
             "after={}KB, "
             "reduced={}",
             succeeded, before / 1024, after / 1024, after < before ? "yes" : "no");
        if (after >= before) {
            // Only a TRUNCATE checkpoint shrinks the file; the others rewind the log, which then
            // reuses its space. Not a failure.
            const std::int32_t n = ++emergency_stall_count_;
            if (n % 50 == 1) {
                KLOG(Database, Info,
                     "[CHECKPOINT_INFO] Emergency checkpoint: WAL not shrinking (normal). Count: {}", n);
            }
        }
    } else if (error == 0) {
        // Every mode failed without an SQLite error code, which NoteCheckpoint does not log, so it
        // is logged here as an error.
        KLOG(Database, Error, "[EMERGENCY_FAILED] All checkpoint modes failed! WAL remains at {}KB",
             after / 1024);
    } else {
        // Reported once per run of failures by NoteCheckpoint.
        KLOG(Database, Debug, "[EMERGENCY_FAILED] All checkpoint modes failed ({})! WAL remains at {}KB",
             sqlite3_errstr(error), after / 1024);
    }
}

}  // namespace Korvalis::Database
