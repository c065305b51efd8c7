/*
 * Wraps SQLiteManager and DbWriteQueue in one process-wide facade. Initialize opens the file,
 * first moving aside a damaged file together with its -wal and -shm companions, and then starts
 * the write queue; Shutdown drains and stops the queue, checkpoints and closes. Synchronous reads,
 * roll-ups, clean-ups and CHE statistics go through SafeExecute. SafeExecute refuses work during
 * shutdown or before Initialize, takes the recursive facade lock, and counts consecutive serious
 * failures until EmergencyRecovery runs. Writes can instead be handed to the writer thread with a
 * completion callback or a future, and a single plain data statement is marked batchable.
 */
#include "db_operations_handler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "Core/shared-utils/logger.h"

namespace Korvalis::Database {

namespace fs = std::filesystem;

namespace {

// Wall-clock Unix seconds. They name recovery backups, serve as the default "now" for roll-up and
// clean-up, and set the daily aggregation window.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A single plain data statement may share a batch transaction with its neighbours.
bool IsBatchableStatement(const std::string& sql) {
    // Leading whitespace is skipped so that "  insert ..." is classified the same as "INSERT ...".
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string head;
    // At most eight letters are read and upper-cased. "InsertX ..." becomes INSERTX and is
    // rejected, and so is a statement opening with WITH.
    for (std::size_t j = i;
         j < sql.size() && head.size() < 8 && std::isalpha(static_cast<unsigned char>(sql[j])); ++j) {
        head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[j]))));
    }
    if (head != "INSERT" && head != "UPDATE" && head != "DELETE" && head != "REPLACE") return false;
    // Only a trailing run of semicolons and whitespace may follow the first semicolon. "DELETE
    // FROM t; " is batchable, "UPDATE a SET x=1; DELETE FROM b" is not, and a semicolon inside a
    // quoted value such as 'a;b' also makes the statement standalone.
    std::size_t semi = sql.find(';');
    if (semi == std::string::npos) return true;
    return sql.find_first_not_of(" \t\r\n;", semi) == std::string::npos;
}

// The head of a statement (up to its first parenthesis or line end, at most 48 bytes), to name
// it in a log line without writing out its values.
std::string StatementLabel(const std::string& sql) {
    std::size_t start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "empty statement";
    // The label stops at the first parenthesis, line end or semicolon and is capped at 48 bytes. "
    // INSERT INTO telemetry_realtime (a, b) VALUES ..." gives "INSERT INTO telemetry_realtime "
    // before trailing spaces are trimmed.
    std::size_t end = sql.find_first_of("(\r\n;", start);
    std::string head = sql.substr(
        start, std::min<std::size_t>(end == std::string::npos ? sql.size() - start : end - start, 48));
    while (!head.empty() && head.back() == ' ') head.pop_back();
    return head;
}

// Moves a damaged file aside with its companions; never deletes the log.
bool MoveWithCompanions(const std::string& path, const std::string& target) {
    // If the main file cannot be renamed nothing else is moved and false is returned. Errors when
    // moving the companions are ignored, and true is still returned.
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return false;
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ec2;
        if (fs::exists(path + suffix, ec2)) fs::rename(path + suffix, target + suffix, ec2);
    }
    return true;
}

}  // namespace

// A function-local static bound to the two singletons. It is built on the first call, and its
// destructor runs during static destruction.
DbOperationsHandler* DbOperationsHandler::GetInstance() {
    static DbOperationsHandler instance(SQLiteManager::GetInstance(), DbWriteQueue::GetInstance());
    return &instance;
}

DbOperationsHandler::DbOperationsHandler(SQLiteManager& manager, DbWriteQueue& queue)
    : manager_(manager), queue_(queue) {
    KLOG(Database, Debug, "[DB_HANDLER] Database operations handler created");
}

// The destructor only shuts down a handler that is still initialized, and it swallows every
// exception because a throwing destructor would terminate the program.
DbOperationsHandler::~DbOperationsHandler() {
    try {
        if (initialized_.load()) {
            KLOG(Database, Info, "[DB_HANDLER] Shutting down database handler...");
            Shutdown();
        }
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

DbResult DbOperationsHandler::Initialize(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return InitializeLocked(path);
}

DbResult DbOperationsHandler::InitializeLocked(const std::string& path) {
    // A second Initialize is reported as success without reopening, even when a different path is
    // passed.
    if (initialized_.load()) return DbResult::Ok(0, "Already initialized");
    try {
        KLOG(Database, Debug, "[DB_HANDLER] Initializing database...");
        // ShutdownLocked leaves emergency_shutdown_ set, so clearing it here is what lets guarded
        // calls run again after a restart or a full recovery.
        consecutive_errors_ = 0;
        emergency_shutdown_ = false;
        recovery_pending_ = false;
        db_path_ = path;

        fs::path parent = fs::path(path).parent_path();
        std::error_code ec;
        // A failure to create the directory is only logged; the open below decides whether the
        // handler starts.
        if (!parent.empty() && parent != "." && !fs::exists(parent, ec)) {
            if (fs::create_directories(parent, ec) && !ec) {
                KLOG(Database, Debug, "[DB_HANDLER] Created database directory: {}", parent.string());
            } else {
                KLOG(Database, Error, "[DB_HANDLER] Failed to create directory: {}", ec.message());
            }
        }

        bool replaced = false;
        // Only an existing regular file is checked. A missing file, or an empty path, goes
        // straight to the open that creates it.
        if (!db_path_.empty() && fs::is_regular_file(db_path_, ec)) {
            KLOG(Database, Debug, "[DB_HANDLER] Existing database found, checking integrity...");
            bool needs_recovery = false;
            // quick_check returns a single "ok" row when it finds nothing, and otherwise returns
            // rows describing problems. Only the first row is read. If prepare or step fails, the
            // file is kept.
            if (manager_.Initialize(db_path_)) {
                auto stmt = manager_.Prepare("PRAGMA quick_check;");
                if (stmt && stmt->IsValid() && stmt->StepRow()) {
                    std::string text = stmt->GetText(0);
                    if (text != "ok") {
                        KLOG(Database, Warn, "[DB_HANDLER] Integrity check failed: {}", text);
                        needs_recovery = true;
                    }
                }
                // The statement is released before any Shutdown so the connection is not closed
                // with a statement still open.
                stmt.reset();
                if (needs_recovery) manager_.Shutdown();
            } else {
                // Only a damaged file is moved aside; a file we merely cannot open stays.
                needs_recovery = manager_.GetLastInitFailure() == SQLiteManager::InitFailure::Corrupt;
            }
            if (needs_recovery) {
                KLOG(Database, Warn, "[DB_HANDLER] Database needs recovery");
                // The damaged file keeps its name plus a seconds suffix, for example korvalis.db
                // becomes korvalis.db.corrupted_12345, so older backups are never overwritten by a
                // later one.
                std::string target = db_path_ + ".corrupted_" + std::to_string(NowSeconds());
                if (MoveWithCompanions(db_path_, target)) {
                    KLOG(Database, Warn, "[DB_HANDLER] Corrupted database backed up to: {}", target);
                } else {
                    KLOG(Database, Error, "[DB_HANDLER] Failed to backup corrupted database");
                }
                // replaced is set even when the move failed. It only selects the warning logged
                // after the open.
                replaced = true;
            }
        }

        if (manager_.Initialize(db_path_)) {
            if (replaced) KLOG(Database, Warn, "[DB_HANDLER] New empty database opened at: {}", db_path_);
            // initialized_ is set before the queue starts, so tasks the writer runs find the
            // handler open.
            initialized_ = true;
            queue_.Start();
            KLOG(Database, Debug, "[DB_HANDLER] Database initialized successfully");
            return DbResult::Ok();
        }
        // The handler stays uninitialized. Guarded calls then fail with kDbErrorNotInitialized,
        // and HealthProblem reports memory-only mode.
        KLOG(Database, Error, "[DB_HANDLER] Failed to initialize SQLite manager; running without a database");
        return DbResult::Fail("Failed to initialize SQLite manager", kDbErrorInitFailed);
    } catch (const std::exception& e) {
        std::string msg = std::string("Exception during initialization: ") + e.what();
        KLOG(Database, Error, "[DB_HANDLER] {}", msg);
        return DbResult::Fail(msg, kDbErrorInitException);
    } catch (...) {
        KLOG(Database, Error, "[DB_HANDLER] Unknown exception during initialization");
        return DbResult::Fail("Unknown exception during initialization", kDbErrorInitUnknown);
    }
}

DbResult DbOperationsHandler::Shutdown() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return ShutdownLocked();
}

DbResult DbOperationsHandler::ShutdownLocked() {
    if (!initialized_.load()) return DbResult::Ok(0, "Not initialized");
    try {
        KLOG(Database, Debug, "[DB_HANDLER] Shutting down database...");
        // Raising the flag first makes new SafeExecute calls refuse and makes threads waiting in
        // LockGuarded give up, so the drain below is not blocked by work arriving behind it.
        emergency_shutdown_ = true;
        // On the writer thread the queue cannot drain while it is running this call, so the wait
        // is skipped there. shutdown_drain_ bounds the wait everywhere else.
        if (!queue_.IsWriterThread() && !queue_.WaitForDrain(shutdown_drain_.count())) {
            KLOG(Database, Warn, "[DB_HANDLER] Write queue did not drain within timeout; forcing shutdown");
        }
        queue_.Stop();
        // A TRUNCATE checkpoint copies the log into the main file and empties it before closing.
        // Its result is ignored, so a busy database does not stop the close.
        manager_.ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
        manager_.Shutdown();
        initialized_ = false;
        KLOG(Database, Debug, "[DB_HANDLER] Database shutdown complete");
        return DbResult::Ok();
    } catch (const std::exception& e) {
        std::string msg = std::string("Exception during shutdown: ") + e.what();
        KLOG(Database, Error, "[DB_HANDLER] {}", msg);
        return DbResult::Fail(msg, -1);
    } catch (...) {
        KLOG(Database, Error, "[DB_HANDLER] Unknown exception during shutdown");
        return DbResult::Fail("Unknown exception during shutdown", -2);
    }
}

// Recovery runs in two stages. When the database is open, it first rebuilds the telemetry index
// and reindexes, and stops there if integrity_check then passes. Otherwise it closes, waits
// recovery_pause_, and reopens the same path; that reopen reruns quick_check and may move the file
// aside.
DbResult DbOperationsHandler::EmergencyRecovery() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DbResult result;
    try {
        KLOG(Database, Info, "[DB_HANDLER] Starting emergency recovery...");
        if (initialized_.load()) {
            KLOG(Database, Info, "[DB_HANDLER] Attempting index repair...");
            manager_.ExecuteSQL("DROP INDEX IF EXISTS idx_telemetry_component;");
            manager_.ExecuteSQL(
                "CREATE INDEX IF NOT EXISTS idx_telemetry_component ON telemetry_realtime(component_type, "
                "component_id, timestamp);");
            manager_.ExecuteSQL("REINDEX;");
            auto stmt = manager_.Prepare("PRAGMA integrity_check;");
            // integrity_check returns the single row "ok" only when it finds no problem; any other
            // first row, or a failed step, leads on to the full reopen.
            if (stmt && stmt->StepRow() && stmt->GetText(0) == "ok") {
                KLOG(Database, Info, "[DB_HANDLER] Index repair successful");
                consecutive_errors_ = 0;
                result.success = true;
                return result;
            }
        }
        KLOG(Database, Info, "[DB_HANDLER] Performing full database recovery...");
        // ShutdownLocked raises emergency_shutdown_ and InitializeLocked clears it again, so after
        // a successful reopen guarded calls are accepted.
        if (initialized_.load()) ShutdownLocked();
        std::this_thread::sleep_for(recovery_pause_);
        result = InitializeLocked(db_path_);
        if (result.success) {
            KLOG(Database, Info, "[DB_HANDLER] Emergency recovery successful");
            // The final REINDEX result is ignored; success is decided by the reopen alone.
            manager_.ExecuteSQL("REINDEX;");
        } else {
            KLOG(Database, Error, "[DB_HANDLER] Emergency recovery failed");
        }
        return result;
    } catch (...) {
        // Any exception, of any type, becomes a failure code; the lock_guard still releases the
        // facade lock.
        return DbResult::Fail("Emergency recovery crashed", kDbErrorRecoveryCrashed);
    }
}

// ---------------------------------------------------------------------------------------------
// Guarded and queued execution

bool DbOperationsHandler::LockGuarded(std::unique_lock<std::recursive_mutex>& lock) {
    // Waits for the facade lock, but gives up once a shutdown begins so that a writer task
    // cannot hold up the queue drain of the shutdown that owns the lock.
    for (int spins = 0; !lock.try_lock(); ++spins) {
        if (emergency_shutdown_.load()) return false;
        // The first 64 failed attempts only yield. After that each retry sleeps 200 microseconds,
        // so a long wait does not burn a core while the shutdown flag is still polled each round.
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

DbResult DbOperationsHandler::SafeExecute(std::function<DbResult()> task, const std::string& operation) {
    // The refusal check is a lambda because it must be repeated after a recovery, which can leave
    // the handler closed or shutting down.
    auto refusal = [this]() -> std::optional<DbResult> {
        if (emergency_shutdown_.load())
            return DbResult::Fail("Emergency shutdown in progress", kDbErrorShuttingDown);
        if (!initialized_.load()) return DbResult::Fail("Database not initialized", kDbErrorNotInitialized);
        return std::nullopt;
    };
    if (auto r = refusal()) return *r;
    if (DbWriteQueue::InBatch()) {
        // The writer holds the connection lock for the batch; waiting for the facade lock here
        // could deadlock against a guarded call that waits for the connection.
        KLOG(Database, Error, "[DB_HANDLER] {} refused: guarded operation inside a batched write", operation);
        return DbResult::Fail("Guarded operation inside a batched write", -1);
    }

    const bool on_writer = queue_.IsWriterThread();
    bool run_recovery = false;
    // exchange clears the pending flag in the same step, so exactly one non-writer caller runs a
    // recovery that the writer deferred.
    if (!on_writer && recovery_pending_.exchange(false)) run_recovery = true;
    std::int32_t expected = consecutive_errors_.load();
    // The compare-exchange lets only the thread that resets the counter from at least
    // kRecoveryThreshold to zero act on it; other threads that read the same value fall through.
    if (expected >= kRecoveryThreshold && consecutive_errors_.compare_exchange_strong(expected, 0)) {
        if (on_writer) {
            // Recovery stops and restarts the writer; it runs from the next guarded call made
            // on another thread.
            recovery_pending_ = true;
            KLOG(Database, Warn,
                 "[DB_HANDLER] Too many consecutive errors; recovery deferred off the writer thread");
        } else {
            run_recovery = true;
        }
    }
    if (run_recovery) {
        KLOG(Database, Error, "[DB_HANDLER] Too many consecutive errors, attempting recovery...");
        // The recovery result is ignored. The counter is zeroed again so that failures counted
        // during the recovery do not retrigger it at once.
        EmergencyRecovery();
        consecutive_errors_ = 0;
        if (auto r = refusal()) return *r;
    }

    std::unique_lock<std::recursive_mutex> lock(mutex_, std::defer_lock);
    if (!LockGuarded(lock)) return DbResult::Fail("Emergency shutdown in progress", kDbErrorShuttingDown);
    // The per-thread count is read before the task so the difference afterwards shows whether this
    // task itself met a serious SQLite error.
    const std::uint64_t serious_before = SQLiteManager::ThreadSeriousErrorCount();
    DbResult result;
    try {
        // An empty task turns into a std::bad_function_call, which the catch below reports as
        // failure -1. Exceptions not derived from std::exception are not caught here.
        if (!task) throw std::bad_function_call();
        result = task();
    } catch (const std::exception& e) {
        result = DbResult::Fail(e.what(), -1);
    }
    if (result.success) {
        // Any success clears the streak, so only an unbroken run of serious failures can reach the
        // recovery threshold.
        consecutive_errors_ = 0;
    } else {
        // Only I/O and corruption failures say something about the file itself.
        if (SQLiteManager::ThreadSeriousErrorCount() > serious_before) ++consecutive_errors_;
        KLOG(Database, Error, "[DB_HANDLER] {} failed: {}", operation, result.message);
    }
    return result;
}

DbResult DbOperationsHandler::QueueWriteOperation(WriteTask task, const std::string& requester,
                                                  WriteMode mode, WriteCompletion done) {
    // The counter only numbers the request in the debug log.
    std::int32_t n = ++request_counter_;
    KLOG(Database, Debug, "[DB_QUEUE_REQUEST #{}] Write requested by: {}", n, requester);
    if (!queue_.IsRunning()) return DbResult::Fail("Write queue not running", kDbErrorNotInitialized);
    if (!queue_.EnqueueWrite(std::move(task), requester, mode == WriteMode::Batchable, std::move(done))) {
        // After a refused enqueue, running is checked again to tell a queue that stopped meanwhile
        // apart from a full one. Success here means the task was accepted, not that it has run;
        // its result arrives through done.
        if (!queue_.IsRunning()) return DbResult::Fail("Write queue not running", kDbErrorNotInitialized);
        return DbResult::Fail("Write queue full");
    }
    return DbResult::Ok();
}

std::future<DbResult> DbOperationsHandler::QueueWriteOperationFuture(WriteTask task,
                                                                     const std::string& requester,
                                                                     WriteMode mode) {
    // The promise is shared so that the completion lambda, which may be copied and runs later on
    // the writer thread, keeps it alive.
    auto promise = std::make_shared<std::promise<DbResult>>();
    std::future<DbResult> outcome = promise->get_future();
    DbResult queued = QueueWriteOperation(std::move(task), requester, mode,
                                          [promise](const DbResult& r) { promise->set_value(r); });
    // When the queue refuses the task, the future is completed here with the refusal, so the
    // caller always gets a result from the future.
    if (!queued.success) promise->set_value(queued);
    return outcome;
}

std::future<DbResult> DbOperationsHandler::ExecuteQueuedSQL(const std::string& sql,
                                                            const std::string& label) {
    // The lambda captures the manager pointer and a copy of sql, because the caller's string may
    // be gone by the time the writer thread runs the task.
    SQLiteManager* manager = &manager_;
    return QueueWriteOperationFuture(
        [manager, sql]() {
            // Run here rather than through SQLiteManager::ExecuteSQL, whose error line carries the
            // statement text: the queue reports a failure once, under the label. The
            // connection's busy timeout covers a locked database.
            std::lock_guard<std::recursive_mutex> lock(manager->ConnectionMutex());
            sqlite3* db = manager->Handle();
            // A closed connection reports kDbErrorNotInitialized, the same code SafeExecute gives
            // before Initialize.
            if (db == nullptr) return DbResult::Fail("Database not open", kDbErrorNotInitialized);
            char* err = nullptr;
            int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
            SQLiteManager::NoteResult(rc);
            // sqlite3_changes counts rows changed by the last completed statement of the text.
            if (rc == SQLITE_OK) return DbResult::Ok(sqlite3_changes(db));
            std::string text = err ? err : sqlite3_errstr(rc);
            // sqlite3_free accepts a null pointer, so this line is reached whether or not an error
            // message was set.
            sqlite3_free(err);
            return DbResult::Fail("SQL execution failed: " + text);
        },
        label.empty() ? StatementLabel(sql) : label,
        IsBatchableStatement(sql) ? WriteMode::Batchable : WriteMode::Standalone);
}

// An empty string means healthy; otherwise the text names the first problem found.
std::string DbOperationsHandler::HealthProblem() const {
    if (!initialized_.load()) return "database not open (memory-only mode)";
    if (queue_.WritesFailing()) return "database writes failing";
    return {};
}

// This path runs on the caller's thread under the facade lock, not through the write queue.
// Capturing sql by reference is fine because SafeExecute runs the task before returning.
DbResult DbOperationsHandler::ExecuteSQL(const std::string& sql) {
    return SafeExecute(
        [this, &sql]() {
            return manager_.ExecuteSQL(sql) ? DbResult::Ok() : DbResult::Fail("SQL execution failed");
        },
        "ExecuteSQL");
}

DbResult DbOperationsHandler::QueryRows(const std::string& sql, std::vector<std::vector<std::string>>& rows) {
    return SafeExecute(
        [this, &sql, &rows]() {
            auto stmt = manager_.Prepare(sql);
            if (!stmt) return DbResult::Fail("Failed to create query");
            if (!stmt->IsValid()) return DbResult::Fail(stmt->ErrorMessage());
            // rows is cleared only after a successful prepare, so a prepare failure leaves the
            // caller's previous contents in place.
            rows.clear();
            while (stmt->StepRow()) {
                std::vector<std::string> row;
                int n = stmt->ColumnCount();
                row.reserve(static_cast<std::size_t>(n));
                // NULL columns come back as empty strings, so a NULL cannot be told apart from ''.
                for (int c = 0; c < n; ++c) row.push_back(stmt->IsNull(c) ? std::string() : stmt->GetText(c));
                rows.push_back(std::move(row));
            }
            // StepRow stops both at the end of the rows and on an error; only SQLITE_DONE means
            // every row was read.
            if (stmt->LastResult() != SQLITE_DONE) return DbResult::Fail(manager_.GetLastError());
            return DbResult::Ok(static_cast<std::int32_t>(rows.size()));
        },
        "QueryRows");
}

// Only the first column of the first row is read. value is left untouched whenever the call fails,
// including when the query returns no rows.
DbResult DbOperationsHandler::QuerySingleInt(const std::string& sql, int& value) {
    return SafeExecute(
        [this, &sql, &value]() {
            auto stmt = manager_.Prepare(sql);
            if (!stmt) return DbResult::Fail("Failed to create query");
            if (!stmt->IsValid()) return DbResult::Fail(stmt->ErrorMessage());
            if (!stmt->StepRow()) {
                if (stmt->LastResult() != SQLITE_DONE) return DbResult::Fail(manager_.GetLastError());
                return DbResult::Fail("No rows returned");
            }
            value = stmt->GetInt(0);
            return DbResult::Ok(1);
        },
        "QuerySingleInt");
}

// ---------------------------------------------------------------------------------------------
// Aggregation and maintenance

namespace {

// Statistics of one component, id and metric over one hour.
struct HourlyStats {
    std::string component_type;
    std::string component_id;
    std::string metric_name;
    std::vector<double> values;  // ascending
};

// Nearest-rank percentile of ascending `v` (not empty).
double Percentile(const std::vector<double>& v, double p) {
    // Nearest rank: 10 values with p 0.95 give ceil(9.5) = 10, which is v[9]; p 0.5 gives rank 5,
    // v[4]. The clamp turns rank 0, from p 0, into the first element.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Writes one hourly row. Because the values are ascending, front and back are the minimum and
// maximum. The standard deviation divides by n, as a population would. For 2,4,4,4,5,5,7,9: the
// mean is 5, the squares sum to 32, 32/8 = 4 and the deviation is 2; p50 is v[3] = 4 and p95 is
// v[7] = 9.
bool WriteHourlyRow(SQLiteManager& manager, std::int64_t hour, const HourlyStats& g) {
    const auto& v = g.values;
    double sum = 0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double sq = 0;
    for (double x : v) sq += (x - mean) * (x - mean);
    // INSERT OR REPLACE lets a re-aggregated hour overwrite a row that collides on a uniqueness
    // constraint instead of failing.
    auto st = manager.Prepare(
        "INSERT OR REPLACE INTO telemetry_hourly (hour_timestamp, component_type, component_id, "
        "metric_name, min_value, max_value, avg_value, p50_value, p95_value, std_dev, sample_count) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st || !st->IsValid()) return false;
    st->BindInt64(1, hour);
    st->BindText(2, g.component_type);
    st->BindText(3, g.component_id);
    st->BindText(4, g.metric_name);
    st->BindDouble(5, v.front());
    st->BindDouble(6, v.back());
    st->BindDouble(7, mean);
    st->BindDouble(8, Percentile(v, 0.50));
    st->BindDouble(9, Percentile(v, 0.95));
    st->BindDouble(10, std::sqrt(sq / static_cast<double>(v.size())));
    st->BindInt64(11, static_cast<std::int64_t>(v.size()));
    return st->Step();
}

// Hands back the memory the connection holds for pages it no longer uses: the clean pages of
// its cache, and the pages of the memory map that reads touched (the map is dropped and comes
// back on the next read). Without this the telemetry history, read once by the roll-up and once
// by the clean-up, would stay resident as it moves through the file.
void ReleaseConnectionMemory(SQLiteManager& manager) {
    // The connection mutex is held for the whole sequence so no other statement runs between the
    // release and the mmap reset.
    std::lock_guard<std::recursive_mutex> lock(manager.ConnectionMutex());
    sqlite3* db = manager.Handle();
    if (db == nullptr) return;
    sqlite3_db_release_memory(db);
    std::int64_t mmap_bytes = 0;
    {
        auto st = manager.Prepare("PRAGMA mmap_size");
        if (!st || !st->IsValid() || !st->StepRow()) return;
        // The current size is read so that it can be restored exactly after the map is dropped.
        mmap_bytes = st->GetInt64(0);
    }
    // With mmap disabled, or on a failed read of the size, only the cache release is done.
    if (mmap_bytes <= 0) return;
    manager.ExecuteSQL("PRAGMA mmap_size = 0;");
    manager.ExecuteSQL("PRAGMA mmap_size = " + std::to_string(mmap_bytes) + ";");
}

// An hour is rolled up once its last samples have had this long to leave the write queue.
constexpr std::int64_t kHourSettleSeconds = 60;
// Hours rolled up by one call at most; a longer backlog is finished by the next calls.
constexpr int kHoursPerPass = 48;

}  // namespace

DbResult DbOperationsHandler::AggregateMinuteData() { return AggregateMinuteData(NowSeconds()); }

DbResult DbOperationsHandler::AggregateMinuteData(std::int64_t now_seconds) {
    return SafeExecute(
        [this, now_seconds]() {
            // Only whole hours that end at least kHourSettleSeconds before now are eligible. With
            // now 7259 the limit is (7199)/3600*3600 = 3600, so hour 3600 waits until now reaches
            // 7260.
            const std::int64_t limit = (now_seconds - kHourSettleSeconds) / 3600 * 3600;
            std::int64_t from = 0;
            {
                // Resumes one hour after the newest hourly row. An empty table gives 0, so the
                // first run starts at the oldest sample.
                auto st =
                    manager_.Prepare("SELECT COALESCE(MAX(hour_timestamp) + 3600, 0) FROM telemetry_hourly");
                if (!st) return DbResult::Fail("Failed to prepare hourly aggregation query");
                if (!st->IsValid())
                    return DbResult::Fail("Failed to aggregate hourly data: " + st->ErrorMessage());
                if (!st->StepRow())
                    return DbResult::Fail("Failed to aggregate hourly data: " + manager_.GetLastError());
                from = st->GetInt64(0);
            }
            std::int32_t written = 0;
            for (int pass = 0; pass < kHoursPerPass && from < limit; ++pass) {
                std::int64_t first = 0;
                {
                    // Looking up the earliest sample at or after from skips whole empty stretches
                    // in one query instead of stepping through them hour by hour.
                    auto st = manager_.Prepare(
                        "SELECT MIN(timestamp) FROM telemetry_realtime WHERE timestamp >= ? AND timestamp < "
                        "?");
                    if (!st || !st->IsValid())
                        return DbResult::Fail("Failed to prepare hourly aggregation query");
                    st->BindInt64(1, from);
                    st->BindInt64(2, limit);
                    if (!st->StepRow())
                        return DbResult::Fail("Failed to aggregate hourly data: " + manager_.GetLastError());
                    // MIN over no rows is NULL, which means no eligible samples remain.
                    if (st->IsNull(0)) break;
                    first = st->GetInt64(0);
                }
                const std::int64_t hour = first / 3600 * 3600;
                std::int32_t rows = 0;
                // Each hour is written in its own transaction. A failure rolls back only that hour
                // and returns; hours already written stay, and the next call resumes after them.
                bool ok = manager_.ExecuteTransaction([&]() {
                    auto st = manager_.Prepare(
                        "SELECT component_type, component_id, metric_name, value FROM telemetry_realtime "
                        "WHERE timestamp >= ? AND timestamp < ? AND value IS NOT NULL "
                        "ORDER BY component_type, component_id, metric_name, value");
                    if (!st || !st->IsValid()) return false;
                    st->BindInt64(1, hour);
                    st->BindInt64(2, hour + 3600);
                    HourlyStats group;
                    while (st->StepRow()) {
                        std::string type = st->GetText(0), id = st->GetText(1), metric = st->GetText(2);
                        // A change in any of the three keys ends the current group, which is
                        // written before the new one starts.
                        if (!group.values.empty() &&
                            (type != group.component_type || id != group.component_id ||
                             metric != group.metric_name)) {
                            if (!WriteHourlyRow(manager_, hour, group)) return false;
                            ++rows;
                            group.values.clear();
                        }
                        if (group.values.empty()) {
                            group.component_type = std::move(type);
                            group.component_id = std::move(id);
                            group.metric_name = std::move(metric);
                        }
                        group.values.push_back(st->GetDouble(3));
                    }
                    // Stepping that stopped on an error, rather than at the end, discards the hour
                    // through the transaction.
                    if (st->LastResult() != SQLITE_DONE) return false;
                    if (!group.values.empty()) {
                        if (!WriteHourlyRow(manager_, hour, group)) return false;
                        ++rows;
                    }
                    return true;
                });
                if (!ok) return DbResult::Fail("Failed to aggregate hourly data: " + manager_.GetLastError());
                written += rows;
                // from moves past the hour even when it wrote no rows, for example when every
                // value was NULL, so the next pass cannot find it again.
                from = hour + 3600;
            }
            if (written > 0) {
                KLOG(Database, Debug, "[DB_HANDLER] Hourly aggregation completed: {} metrics aggregated",
                     written);
                // Memory is only released after a pass that wrote rows, since only then were
                // realtime pages read in bulk.
                ReleaseConnectionMemory(manager_);
            }
            return DbResult::Ok(written);
        },
        "AggregateMinuteData");
}

DbResult DbOperationsHandler::CleanOldData(int days) { return CleanOldData(days, NowSeconds()); }

// The days argument is ignored; each table is cut at its own fixed retention before now_seconds.
DbResult DbOperationsHandler::CleanOldData(int /*days*/, std::int64_t now_seconds) {
    return SafeExecute(
        [this, now_seconds]() {
            struct Step {
                const char* sql;
                std::int64_t cutoff;
            };
            const Step steps[] = {
                {"DELETE FROM telemetry_realtime WHERE timestamp < ?",
                 now_seconds - kRealtimeRetentionSeconds},
                {"DELETE FROM telemetry_hourly WHERE hour_timestamp < ?",
                 now_seconds - kHourlyRetentionSeconds},
                {"DELETE FROM telemetry_daily WHERE date_timestamp < ?",
                 now_seconds - kDailyRetentionSeconds},
            };
            std::int32_t deleted = 0;
            std::string failure;
            // Each delete runs even if an earlier one failed. Only the first error message is
            // kept, and it turns the whole call into a failure after the others have run.
            for (const auto& step : steps) {
                auto st = manager_.Prepare(step.sql);
                if (!st || !st->IsValid()) {
                    if (failure.empty()) failure = st ? st->ErrorMessage() : std::string("no open database");
                    continue;
                }
                st->BindInt64(1, step.cutoff);
                if (!st->Step()) {
                    if (failure.empty()) failure = manager_.GetLastError();
                    continue;
                }
                // ChangesAfterStep is summed, so the result counts rows removed from all three
                // tables together.
                deleted += st->ChangesAfterStep();
            }
            // No checkpoint here: the write queue's idle watch copies the log, and one each minute
            // on top of it cost three disk syncs a minute on an idle machine.
            ReleaseConnectionMemory(manager_);
            if (!failure.empty()) return DbResult::Fail("Failed to clean old telemetry: " + failure);
            return DbResult::Ok(deleted);
        },
        "CleanOldData");
}

// No database work is done, but the call still goes through SafeExecute: it is refused when the
// handler is closed, and its success clears the error streak.
DbResult DbOperationsHandler::RecalculateBaselines() {
    return SafeExecute([]() { return DbResult::Ok(0, "CHE handles baselines automatically"); },
                       "RecalculateBaselines");
}

// Builds yesterday's daily rows from the hourly ones. The mean is weighted by sample_count. The
// deviation is the square root of the unweighted average, over hours, of each hour's variance plus
// its squared distance from that weighted daily mean. HAVING drops groups with no samples, which
// would divide by zero.
DbResult DbOperationsHandler::AggregateToDaily() {
    return SafeExecute(
        [this]() {
            static const char* kSql =
                "INSERT OR REPLACE INTO telemetry_daily (date_timestamp, component_type, component_id, "
                "metric_name, "
                "min_value, max_value, avg_value, p50_value, p95_value, std_dev, sample_count) "
                "SELECT ? as date_timestamp, component_type, component_id, metric_name, "
                "MIN(min_value) as min_value, MAX(max_value) as max_value, "
                "SUM(avg_value * sample_count) / SUM(sample_count) as avg_value, "
                "AVG(p50_value) as p50_value, MAX(p95_value) as p95_value, "
                "SQRT(AVG(std_dev * std_dev + (avg_value - "
                "(SELECT SUM(th2.avg_value * th2.sample_count) / SUM(th2.sample_count) "
                "FROM telemetry_hourly th2 WHERE th2.hour_timestamp >= ? AND th2.hour_timestamp < ? "
                "AND th2.component_type = telemetry_hourly.component_type "
                "AND th2.component_id = telemetry_hourly.component_id "
                "AND th2.metric_name = telemetry_hourly.metric_name)) * (avg_value - "
                "(SELECT SUM(th3.avg_value * th3.sample_count) / SUM(th3.sample_count) "
                "FROM telemetry_hourly th3 WHERE th3.hour_timestamp >= ? AND th3.hour_timestamp < ? "
                "AND th3.component_type = telemetry_hourly.component_type "
                "AND th3.component_id = telemetry_hourly.component_id "
                "AND th3.metric_name = telemetry_hourly.metric_name)))) as std_dev, "
                "SUM(sample_count) as sample_count "
                "FROM telemetry_hourly WHERE hour_timestamp >= ? AND hour_timestamp < ? "
                "GROUP BY component_type, component_id, metric_name HAVING SUM(sample_count) > 0";
            // Days are UTC-aligned: a clock of 200000 gives today 172800 and yesterday 86400. This
            // method reads the clock itself and has no injected time.
            std::int64_t today = NowSeconds() / 86400 * 86400;
            std::int64_t yesterday = today - 86400;
            auto stmt = manager_.Prepare(kSql);
            if (!stmt) return DbResult::Fail("Failed to prepare daily aggregation query");
            // The seven values follow the placeholders in order: the output date, the two subquery
            // ranges, then the outer range.
            const std::int64_t binds[] = {yesterday, yesterday, today, yesterday, today, yesterday, today};
            for (int i = 0; i < 7; ++i) stmt->BindInt64(i + 1, binds[i]);
            if (!stmt->Step()) {
                // When preparing failed, the statement's own error is reported; otherwise the
                // connection's last error is.
                return DbResult::Fail("Failed to aggregate daily data: " +
                                      (stmt->IsValid() ? manager_.GetLastError() : stmt->ErrorMessage()));
            }
            int changes = stmt->ChangesAfterStep();
            KLOG(Database, Debug, "[DB_HANDLER] Daily aggregation completed: {} metrics aggregated", changes);
            return DbResult::Ok(changes);
        },
        "AggregateToDaily");
}

// ---------------------------------------------------------------------------------------------
// CHE cloud statistics and seasonal baselines

DbResult DbOperationsHandler::LoadCheCloudStats(CheCloudStatsRow& row) {
    return SafeExecute(
        [this, &row]() {
            auto stmt = manager_.Prepare(
                "SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms, rollup_flushes, "
                "rollup_states, rollup_samples, COALESCE(updated_at, strftime('%s','now')) FROM "
                "che_cloud_stats WHERE "
                "id=1");
            if (!stmt) return DbResult::Fail("Failed to create query");
            if (!stmt->IsValid()) return DbResult::Fail(stmt->ErrorMessage());
            if (stmt->StepRow()) {
                // The pointers follow the SELECT column order, so column i fills the i-th field.
                std::int64_t* fields[] = {&row.advice_success,  &row.advice_failure, &row.advice_cache_hits,
                                          &row.advice_total_ms, &row.rollup_flushes, &row.rollup_states,
                                          &row.rollup_samples,  &row.updated_at};
                for (int i = 0; i < 8; ++i) *fields[i] = stmt->GetInt64(i);
                return DbResult::Ok(1, "loaded");
            }
            // A step error is reported, while a missing row, seen as SQLITE_DONE, seeds the row
            // below.
            if (stmt->LastResult() != SQLITE_DONE) return DbResult::Fail(manager_.GetLastError());
            stmt.reset();
            // INSERT OR IGNORE creates the single id 1 row with zero counters, and its result is
            // ignored. The caller gets zeroed fields and Ok(0, "initialized") instead of Ok(1,
            // "loaded").
            manager_.ExecuteSQL(
                "INSERT OR IGNORE INTO che_cloud_stats (id, advice_success, advice_failure, "
                "advice_cache_hits, "
                "advice_total_ms, rollup_flushes, rollup_states, rollup_samples, updated_at) VALUES "
                "(1,0,0,0,0,0,0,0,strftime('%s','now'))");
            row = CheCloudStatsRow{};
            return DbResult::Ok(0, "initialized");
        },
        "LoadCheCloudStats");
}

// The first call inserts the id 1 row and later calls add to it. A success adds 1 to
// advice_success and a failure 1 to advice_failure, and a negative elapsed time counts as 0. The
// roll-up columns are untouched on conflict.
DbResult DbOperationsHandler::UpsertCheCloudStatsIncrement(bool success, int elapsed_ms, bool cache_hit) {
    return SafeExecute(
        [this, success, elapsed_ms, cache_hit]() {
            auto stmt = manager_.Prepare(
                "INSERT INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, "
                "advice_total_ms, "
                "rollup_flushes, rollup_states, rollup_samples, updated_at) VALUES (1, ?, ?, ?, ?, 0, 0, 0, "
                "strftime('%s','now')) ON CONFLICT(id) DO UPDATE SET  advice_success = advice_success + "
                "excluded.advice_success, advice_failure = advice_failure + excluded.advice_failure, "
                "advice_cache_hits = advice_cache_hits + excluded.advice_cache_hits, advice_total_ms = "
                "advice_total_ms + excluded.advice_total_ms, updated_at = strftime('%s','now')");
            if (!stmt) return DbResult::Fail("Failed to create query");
            if (!stmt->IsValid()) return DbResult::Fail(stmt->ErrorMessage());
            stmt->BindInt(1, success ? 1 : 0);
            stmt->BindInt(2, success ? 0 : 1);
            stmt->BindInt(3, cache_hit ? 1 : 0);
            stmt->BindInt(4, elapsed_ms > 0 ? elapsed_ms : 0);
            if (!stmt->Step()) return DbResult::Fail("execute failed: " + manager_.GetLastError());
            return DbResult::Ok(1, "ok");
        },
        "UpsertCheCloudStatsIncrement");
}

// Each call adds one flush. Negative states or samples count as 0, and the advice columns are
// untouched on conflict.
DbResult DbOperationsHandler::UpsertCheRollupIncrement(int states, int samples) {
    return SafeExecute(
        [this, states, samples]() {
            auto stmt = manager_.Prepare(
                "INSERT INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, "
                "advice_total_ms, "
                "rollup_flushes, rollup_states, rollup_samples, updated_at) VALUES (1, 0, 0, 0, 0, 1, ?, ?, "
                "strftime('%s','now')) ON CONFLICT(id) DO UPDATE SET  rollup_flushes = rollup_flushes + "
                "excluded.rollup_flushes, rollup_states = rollup_states + excluded.rollup_states, "
                "rollup_samples = "
                "rollup_samples + excluded.rollup_samples, updated_at = strftime('%s','now')");
            if (!stmt) return DbResult::Fail("Failed to create query");
            if (!stmt->IsValid()) return DbResult::Fail(stmt->ErrorMessage());
            stmt->BindInt(1, states > 0 ? states : 0);
            stmt->BindInt(2, samples > 0 ? samples : 0);
            if (!stmt->Step()) return DbResult::Fail("execute failed: " + manager_.GetLastError());
            return DbResult::Ok(1, "ok");
        },
        "UpsertCheRollupIncrement");
}

DbResult DbOperationsHandler::LoadSeasonalBaselines(std::vector<SeasonalBaselineRow>& rows) {
    return SafeExecute(
        [this, &rows]() {
            // rows is cleared before preparing, so a failed call returns an empty vector.
            rows.clear();
            auto stmt = manager_.Prepare(
                "SELECT component_type, hour_of_day, load_band, mean_temp, sample_count, last_updated FROM "
                "che_seasonal_temp_baselines");
            if (!stmt) return DbResult::Fail("prepare failed");
            if (!stmt->IsValid()) return DbResult::Fail("prepare failed: " + stmt->ErrorMessage());
            while (stmt->StepRow()) {
                SeasonalBaselineRow r;
                r.component_type = stmt->GetText(0);
                r.hour_of_day = stmt->GetInt(1);
                r.load_band = stmt->GetInt(2);
                r.mean_temp = stmt->GetDouble(3);
                r.sample_count = stmt->GetInt(4);
                r.last_updated = stmt->GetInt64(5);
                rows.push_back(std::move(r));
            }
            if (stmt->LastResult() != SQLITE_DONE) return DbResult::Fail(manager_.GetLastError());
            return DbResult::Ok(static_cast<std::int32_t>(rows.size()));
        },
        "LoadSeasonalBaselines");
}

// Rows are keyed by component_type, hour_of_day and load_band. last_updated always comes from the
// database clock, so row.last_updated is ignored.
DbResult DbOperationsHandler::UpsertSeasonalBaseline(const SeasonalBaselineRow& row) {
    return SafeExecute(
        [this, &row]() {
            auto stmt = manager_.Prepare(
                "INSERT INTO che_seasonal_temp_baselines (component_type, hour_of_day, load_band, mean_temp, "
                "sample_count, last_updated) VALUES (?, ?, ?, ?, ?, strftime('%s','now')) "
                "ON CONFLICT(component_type, hour_of_day, load_band) DO UPDATE SET "
                "mean_temp = excluded.mean_temp, sample_count = excluded.sample_count, "
                "last_updated = excluded.last_updated");
            if (!stmt) return DbResult::Fail("prepare failed");
            if (!stmt->IsValid()) return DbResult::Fail("prepare failed: " + stmt->ErrorMessage());
            stmt->BindText(1, row.component_type);
            stmt->BindInt(2, row.hour_of_day);
            stmt->BindInt(3, row.load_band);
            stmt->BindDouble(4, row.mean_temp);
            stmt->BindInt(5, row.sample_count);
            if (!stmt->Step()) return DbResult::Fail("execute failed");
            return DbResult::Ok(1);
        },
        "UpsertSeasonalBaseline");
}

}  // namespace Korvalis::Database
