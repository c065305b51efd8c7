// Shared pieces of the storage tests: a temporary folder and a fresh manager, queue and facade
// with fast timings.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"

namespace Korvalis::Database::testing {

// The process id keeps concurrent test runs apart, and a random 64-bit number from a generator
// seeded once per process keeps calls within one run apart; create_directories throws if the
// folder cannot be made.
inline std::filesystem::path MakeTempDir(const std::string& tag) {
    static std::mt19937_64 rng{std::random_device{}()};
    auto dir = std::filesystem::temp_directory_path() /
               ("korvalis-db-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A 50 ms busy timeout and a 1 ms retry unit keep lock-contention waits short in tests;
// mmap_size_mib is set to 0.
inline SQLiteSettings FastSettings() {
    SQLiteSettings s;
    s.busy_timeout_ms = 50;
    s.retry_unit = std::chrono::milliseconds(1);
    s.mmap_size_mib = 0;
    return s;
}

// No start delay, so the worker takes tasks at once; a 5 ms idle wait and a 50 ms checkpoint
// interval let idle WAL checks and checkpoints happen within a test's span.
inline WriteQueueTimings FastTimings() {
    WriteQueueTimings t;
    t.start_delay = std::chrono::milliseconds(0);
    t.idle_wait = std::chrono::milliseconds(5);
    t.emergency_step_pause = std::chrono::milliseconds(1);
    t.checkpoint_interval = std::chrono::milliseconds(50);
    return t;
}

// Polls `cond` until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

// A facade over its own manager and queue in a temporary folder.
struct Storage {
    // Members are built in declaration order (dir, manager, queue, handler), which this list
    // follows: the queue takes the manager, and the handler takes both.
    explicit Storage(const std::string& tag, WriteQueueTimings timings = FastTimings(),
                     SQLiteSettings settings = FastSettings())
        : dir(MakeTempDir(tag)),
          manager(std::make_unique<SQLiteManager>(settings)),
          queue(std::make_unique<DbWriteQueue>(manager.get(), timings)),
          handler(std::make_unique<DbOperationsHandler>(*manager, *queue)) {
        // A 1 ms recovery pause and a 5 s drain timeout keep the handler's waits short under test.
        handler->SetRecoveryPause(std::chrono::milliseconds(1));
        handler->SetShutdownDrainTimeout(std::chrono::milliseconds(5000));
    }
    // Teardown runs in reverse dependency order: the handler shuts down first, each owner is
    // released before what it refers to, and the folder goes last; the error_code overload keeps
    // remove_all from throwing in a destructor.
    ~Storage() {
        handler->Shutdown();
        handler.reset();
        queue.reset();
        manager.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The database file lies inside the temporary folder, so remove_all in the destructor also
    // takes the files SQLite creates next to it.
    std::string Path() const { return (dir / "korvalis.db").string(); }
    bool Open() { return handler->Initialize(Path()).success; }

    // Single-value query on the facade's connection.
    std::int64_t Int(const std::string& sql) {
        auto stmt = manager->Prepare(sql);
        // -1 when the statement fails to prepare or yields no row.
        if (!stmt || !stmt->StepRow()) return -1;
        return stmt->GetInt64(0);
    }
    std::string Text(const std::string& sql) {
        auto stmt = manager->Prepare(sql);
        if (!stmt || !stmt->StepRow()) return "<none>";
        return stmt->IsNull(0) ? "<null>" : stmt->GetText(0);
    }

    std::filesystem::path dir;
    std::unique_ptr<SQLiteManager> manager;
    std::unique_ptr<DbWriteQueue> queue;
    std::unique_ptr<DbOperationsHandler> handler;
};

// Reads one integer with a separate plain connection.
inline std::int64_t ExternalInt(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t v = -1;
    // A read-only open, so the check never writes to the file; sqlite3_close runs even when the
    // open failed, because SQLite may still hand back a handle, and closing a null handle is
    // harmless.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            v = sqlite3_column_int64(st, 0);
        }
        // Finalizing a null statement is harmless, so this runs whether or not prepare succeeded.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

inline std::string ExternalText(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string v = "<none>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            v = t ? reinterpret_cast<const char*>(t) : "<null>";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

// As a gtest environment, its SetUp runs once before the tests, after it is registered.
class QuietLogs : public ::testing::Environment {
  public:
    void SetUp() override { Korvalis::Logging::SetFileLoggingEnabled(false); }
};

}  // namespace Korvalis::Database::testing
