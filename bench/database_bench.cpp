// Telemetry-sized rows written through the write queue (single tasks and batches) next to a
// raw prepared-insert loop in one transaction, on the same kind of file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "Core/database/database_schema.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "bench/bench_smoke.h"

namespace {

using namespace Korvalis::Database;
namespace fs = std::filesystem;

// One row of five placeholders, bound in column order (timestamp, component_type, component_id,
// metric_name, value). Both the raw loop and InsertRow use it, so all benchmarks write identical
// rows.
constexpr const char* kInsert =
    "INSERT INTO telemetry_realtime (timestamp, component_type, component_id, metric_name, value) VALUES (?, "
    "?, ?, ?, "
    "?)";

// The directory name carries the process id. Any leftover from an earlier run with that id is
// removed before the directory is recreated. Members are built manager, then queue, then handler,
// because the queue gets the manager's raw pointer and the handler references both. The tables are
// created only after Initialize has opened the file.
struct Bench {
    Bench() {
        Korvalis::Logging::SetFileLoggingEnabled(false);
        Korvalis::Logging::SetGlobalLevel(Korvalis::LogLevel::Warn);  // the shipped default
        dir = fs::temp_directory_path() / ("korvalis-dbbench-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        WriteQueueTimings t;
        t.start_delay = std::chrono::milliseconds(0);
        t.idle_wait = std::chrono::milliseconds(5);
        manager = std::make_unique<SQLiteManager>();
        queue = std::make_unique<DbWriteQueue>(manager.get(), t);
        handler = std::make_unique<DbOperationsHandler>(*manager, *queue);
        handler->Initialize((dir / "bench.db").string());
        DatabaseSchema::CreateAllTables(*manager);
    }
    ~Bench() {
        // Shutdown runs before the directory is deleted, so the handler finishes with the database
        // before its files disappear.
        handler->Shutdown();
        fs::remove_all(dir);
    }
    std::uint64_t WalBytes() const {
        // The error_code overload does not throw. A missing or unreadable WAL file reports 0
        // bytes.
        std::error_code ec;
        auto s = fs::file_size(dir / "bench.db-wal", ec);
        return ec ? 0 : s;
    }
    fs::path dir;
    std::unique_ptr<SQLiteManager> manager;
    std::unique_ptr<DbWriteQueue> queue;
    std::unique_ptr<DbOperationsHandler> handler;
};

// Prepares the statement anew on every call, so each queued task pays for a prepare. The queue
// lambda maps the Step result to Ok or Fail.
bool InsertRow(SQLiteManager& m, std::int64_t i) {
    auto stmt = m.Prepare(kInsert);
    stmt->BindInt64(1, 1700000000 + i);
    stmt->BindText(2, "CPU");
    stmt->BindText(3, "CPU0");
    stmt->BindText(4, "temperature");
    // The value cycles through 40 to 69: i = 31 gives 40 + 1 = 41.
    stmt->BindDouble(5, 40.0 + static_cast<double>(i % 30));
    return stmt->Step();
}

void BM_RawPreparedInsertOneTransaction(benchmark::State& state) {
    Bench b;
    const auto rows = state.range(0);
    std::int64_t n = 0;
    // n keeps counting across iterations, so timestamps never repeat. With rows = 10000, the
    // second iteration starts at 1700010000.
    for (auto _ : state) {
        sqlite3* db = b.manager->Handle();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        // The statement is prepared once per transaction and reset after each step. Every row
        // reuses the compiled statement. Return codes go unchecked.
        sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
        for (std::int64_t i = 0; i < rows; ++i, ++n) {
            sqlite3_bind_int64(st, 1, 1700000000 + n);
            sqlite3_bind_text(st, 2, "CPU", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 3, "CPU0", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 4, "temperature", -1, SQLITE_STATIC);
            sqlite3_bind_double(st, 5, 40.0 + static_cast<double>(n % 30));
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["wal_bytes"] = static_cast<double>(b.WalBytes());
}
BENCHMARK(BM_RawPreparedInsertOneTransaction)
    ->Arg(korvalis::bench::Size(10000, 100))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void QueueRun(benchmark::State& state, DbOperationsHandler::WriteMode mode) {
    Bench b;
    const auto rows = state.range(0);
    // The tasks capture n by reference and m by value. Waiting for the drain in every iteration
    // keeps n and b alive until the queued tasks have finished.
    std::atomic<std::int64_t> n{0};
    SQLiteManager* m = b.manager.get();
    for (auto _ : state) {
        for (std::int64_t i = 0; i < rows; ++i) {
            b.handler->QueueWriteOperation(
                [m, &n] { return InsertRow(*m, n++) ? DbResult::Ok(1) : DbResult::Fail("insert failed"); },
                "bench", mode);
        }
        // Each iteration times the enqueueing plus the wait until the queue has drained.
        b.queue->WaitForDrain(600000);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    // Give the idle watch a moment to checkpoint, then report what the log holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    state.counters["wal_bytes"] = static_cast<double>(b.WalBytes());
}

void BM_QueueBatchedTasks(benchmark::State& state) {
    QueueRun(state, DbOperationsHandler::WriteMode::Batchable);
}
BENCHMARK(BM_QueueBatchedTasks)
    ->Arg(korvalis::bench::Size(10000, 100))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueueSingleTasks(benchmark::State& state) {
    QueueRun(state, DbOperationsHandler::WriteMode::Standalone);
}
BENCHMARK(BM_QueueSingleTasks)
    ->Arg(korvalis::bench::Size(1000, 20))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
