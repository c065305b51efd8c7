/*
 * Tests for the storage facade: each one builds a Storage from the test support under its own
 * name, opens it, and drives the handler through lifecycle refusals, query answers, failure
 * counting and emergency recovery, queued writes and the outcomes they report, the health answer,
 * draining at shutdown, damaged or unopenable files, the maintenance roll-ups and the domain
 * stores. Results are read back through the handler, directly through the manager, or through the
 * file path. Serious failures are simulated by noting an I/O error code with the manager, while
 * benign ones come from real constraint, lock and missing-row failures.
 */
#include "db_operations_handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "database_schema.h"
#include "db_test_support.h"
#include "full_disk_vfs_for_tests.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;
using testing::WaitUntil;

// Notes an SQLite I/O read error before failing, so SafeExecute treats the failure as serious and
// adds it to the consecutive error count, which the recovery tests rely on.
DbResult SeriousFailure() {
    SQLiteManager::NoteResult(SQLITE_IOERR_READ);
    return DbResult::Fail("disk I/O error");
}

// Before Open every entry is refused as not initialised and nothing is counted. After Shutdown,
// guarded calls answer shutting down while the stopped queue still answers not initialised, and a
// second Open works again.
TEST(DbOperationsHandlerTest, LifecycleRefusalsAndAnswers) {
    Storage s("facade-life");
    int v = 0;
    DbResult before = s.handler->QuerySingleInt("SELECT 1", v);
    EXPECT_EQ(before.error_code, kDbErrorNotInitialized);
    EXPECT_EQ(before.message, "Database not initialized");
    EXPECT_EQ(s.handler->ConsecutiveErrors(), 0);
    EXPECT_EQ(s.handler->Shutdown().message, "Not initialized");
    // The refused future is ready at once, so get() returns without a writer.
    EXPECT_EQ(s.handler->ExecuteQueuedSQL("INSERT INTO t VALUES (1)").get().error_code,
              kDbErrorNotInitialized);
    EXPECT_EQ(s.handler->QueueWriteOperation([] { return DbResult::Ok(); }, "test").error_code,
              kDbErrorNotInitialized);

    ASSERT_TRUE(s.Open());
    // Open has already initialised the handler on this path, so a second Initialize is turned
    // away.
    EXPECT_EQ(s.handler->Initialize(s.Path()).message, "Already initialized");
    EXPECT_TRUE(s.handler->QuerySingleInt("SELECT 41 + 1", v).success);
    EXPECT_EQ(v, 42);
    ASSERT_TRUE(s.handler->Shutdown().success);
    EXPECT_EQ(s.handler->QuerySingleInt("SELECT 1", v).error_code, kDbErrorShuttingDown);
    EXPECT_EQ(s.handler->ExecuteQueuedSQL("SELECT 1").get().error_code, kDbErrorNotInitialized);
    ASSERT_TRUE(s.Open());
    EXPECT_TRUE(s.handler->QuerySingleInt("SELECT 1", v).success);
}

// A NULL column comes back as an empty string and rows_affected counts the rows returned. A
// preparation failure carries SQLite's own message, while an ExecuteSQL failure carries a fixed
// one.
TEST(DbOperationsHandlerTest, QueriesReportNullsRowsAndPreparationFailures) {
    Storage s("facade-query");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(
        s.handler->ExecuteSQL("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, NULL), (2, 'x');").success);
    std::vector<std::vector<std::string>> rows;
    DbResult r = s.handler->QueryRows("SELECT a, b FROM t ORDER BY a", rows);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.rows_affected, 2);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", ""}, {"2", "x"}}));

    rows = {{"untouched"}};
    DbResult bad = s.handler->QueryRows("SELECT nope FROM missing_table", rows);
    EXPECT_FALSE(bad.success);
    EXPECT_NE(bad.message.find("no such table"), std::string::npos);

    // v starts at 7 so the check below shows that a query with no rows leaves the output
    // unchanged.
    int v = 7;
    DbResult none = s.handler->QuerySingleInt("SELECT a FROM t WHERE a > 100", v);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.message, "No rows returned");
    EXPECT_EQ(v, 7);
    EXPECT_EQ(s.handler->ExecuteSQL("INSERT INTO missing VALUES (1)").message, "SQL execution failed");
}

// Ten constraint violations and ten empty results, twice the recovery threshold, must leave the
// counter at zero, because only I/O and corruption failures count.
TEST(DbOperationsHandlerTest, BenignFailuresDoNotCountTowardRecovery) {
    Storage s("facade-benign");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1);").success);
    int v = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(s.handler->ExecuteSQL("INSERT INTO t VALUES (1)").success);            // constraint
        EXPECT_FALSE(s.handler->QuerySingleInt("SELECT x FROM t WHERE x = 5", v).success);  // no rows
    }
    EXPECT_EQ(s.handler->ConsecutiveErrors(), 0);
}

TEST(DbOperationsHandlerTest, FiveSeriousFailuresStartRecoveryOnTheNextCall) {
    Storage s("facade-recover");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x); INSERT INTO t VALUES (1);").success);
    for (int i = 0; i < DbOperationsHandler::kRecoveryThreshold; ++i) {
        EXPECT_FALSE(s.handler->SafeExecute(SeriousFailure, "Probe").success);
    }
    // Each serious failure adds exactly one; reaching the threshold does not itself start
    // recovery.
    EXPECT_EQ(s.handler->ConsecutiveErrors(), 5);
    int v = 0;
    // The healthy file passes the index repair: the connection stays open.
    EXPECT_TRUE(s.handler->QuerySingleInt("SELECT COUNT(*) FROM t", v).success);
    EXPECT_EQ(v, 1);
    // The recovery run by this call resets the counter.
    EXPECT_EQ(s.handler->ConsecutiveErrors(), 0);
    EXPECT_TRUE(s.handler->IsInitialized());
}

// Six serious failures inside a queued task only mark recovery as pending. The task is Standalone
// by default, so guarded calls are allowed inside it; only batched tasks refuse them.
TEST(DbOperationsHandlerTest, RecoveryIsNeverRunOnTheWriterThread) {
    Storage s("facade-writer");
    ASSERT_TRUE(s.Open());
    std::atomic<bool> done{false};
    std::atomic<bool> pending_seen{false};
    s.handler->QueueWriteOperation(
        [&] {
            for (int i = 0; i < DbOperationsHandler::kRecoveryThreshold + 1; ++i) {
                s.handler->SafeExecute(SeriousFailure, "WriterProbe");
            }
            // Read on the writer thread before returning, since a later guarded call from another
            // thread clears the flag.
            pending_seen = s.handler->RecoveryPending();
            done = true;
            return DbResult::Ok();
        },
        "test");
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_TRUE(pending_seen.load());
    // The queue keeps working after it.
    std::atomic<bool> later{false};
    ASSERT_TRUE(s.handler
                    ->QueueWriteOperation(
                        [&] {
                            later = true;
                            return DbResult::Ok();
                        },
                        "test")
                    .success);
    ASSERT_TRUE(WaitUntil([&] { return later.load(); }));
    // The next guarded call from another thread runs the recovery.
    int v = 0;
    // The first guarded call from the test thread runs the pending recovery and clears the flag,
    // and the writer is still running afterwards.
    EXPECT_TRUE(s.handler->QuerySingleInt("SELECT 1", v).success);
    EXPECT_FALSE(s.handler->RecoveryPending());
    EXPECT_TRUE(s.queue->IsRunning());
}

// A gate task holds the writer so three Batchable tasks pile up behind it. Each one's guarded
// ExecuteSQL must come back with the batch refusal instead of waiting on the facade's lock, or the
// drain below would never finish.
TEST(DbOperationsHandlerTest, GuardedCallsInsideABatchAreRefusedNotDeadlocked) {
    Storage s("facade-batch");
    ASSERT_TRUE(s.Open());
    std::atomic<bool> release{false};
    std::atomic<bool> blocked{false};
    s.handler->QueueWriteOperation(
        [&] {
            blocked = true;
            WaitUntil([&] { return release.load(); });
            return DbResult::Ok();
        },
        "gate");
    ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i) {
        s.handler->QueueWriteOperation(
            [&] {
                if (s.handler->ExecuteSQL("SELECT 1").message == "Guarded operation inside a batched write")
                    ++refused;
                return DbResult::Ok();
            },
            "batch", DbOperationsHandler::WriteMode::Batchable);
    }
    release = true;
    // Returns true once the gate and all three batched tasks have run.
    ASSERT_TRUE(s.queue->WaitForDrain(10000));
    EXPECT_EQ(refused.load(), 3);
    int v = 0;
    // Once the batch is done, guarded calls from outside work again.
    EXPECT_TRUE(s.handler->QuerySingleInt("SELECT 1", v).success);
}

TEST(DbOperationsHandlerTest, FullRecoveryReopensAndRestartsTheWriter) {
    Storage s("facade-full");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x); INSERT INTO t VALUES (5);").success);
    ASSERT_TRUE(s.handler->Shutdown().success);
    // Its result is ignored: the call only records the path again before the handler is shut down
    // once more.
    s.handler->Initialize(s.Path());
    // Not initialised: the index repair is skipped and the full path reopens the last path.
    ASSERT_TRUE(s.handler->Shutdown().success);
    // EmergencyRecovery on a closed handler reopens the recorded path and restarts the writer; the
    // row written before it must still be there.
    DbResult r = s.handler->EmergencyRecovery();
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(s.handler->IsInitialized());
    EXPECT_TRUE(s.queue->IsRunning());
    EXPECT_EQ(s.Int("SELECT x FROM t"), 5);
}

TEST(DbOperationsHandlerTest, QueuedStatementsReportTheirRealOutcome) {
    test_support::LogCapture logs("korvalis_facade_", "database");
    Logging::SetFileLoggingEnabled(true);
    Storage s("facade-outcome");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x TEXT)").success);
    // One queued statement with its expected success, its row count (checked only on success) and
    // a piece of the message.
    struct Case {
        const char* sql;
        bool success;
        std::int32_t rows;
        const char* message_part;
    };
    // The third text keeps its first insert ('c') because the text has no transaction of its own,
    // while the fourth wraps its insert ('d') in BEGIN and loses it, which gives the "a,b,c"
    // expected below.
    const Case cases[] = {
        {"INSERT INTO t VALUES ('a'), ('b')", true, 2, ""},
        {"INSERT INTO missing_table VALUES ('secret-value-1')", false, 0, "no such table"},
        {"INSERT INTO t VALUES ('c'); INSERT INTO missing_table VALUES ('secret-value-2')", false, 0,
         "no such table"},
        // A text that opens a transaction and fails inside it is rolled back as a whole.
        {"BEGIN; INSERT INTO t VALUES ('d'); INSERT INTO missing_table VALUES ('secret-value-3'); COMMIT;",
         false, 0, "no such table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // get() blocks until the writer has run the statement, so the outcome is the real one and
        // not just "queued".
        DbResult r = s.handler->ExecuteQueuedSQL(c.sql).get();
        EXPECT_EQ(r.success, c.success);
        if (c.success) {
            EXPECT_EQ(r.rows_affected, c.rows);
        }
        EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
    }
    EXPECT_EQ(s.Text("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)"), "a,b,c");
    // The failed BEGIN text must not leave a transaction open on the connection.
    EXPECT_TRUE(s.manager->IsAutocommit());
    // One line per failure, naming the statement without its values.
    EXPECT_EQ(logs.Count("Write failed (INSERT INTO missing_table VALUES)"), 1u);
    // The label is the head of the whole text, so the third case logs under its first statement
    // and the fourth under BEGIN; the values with their marker text never reach the log.
    EXPECT_EQ(logs.Count("Write failed (INSERT INTO t VALUES)"), 1u);
    EXPECT_EQ(logs.Count("Write failed (BEGIN)"), 1u);
    EXPECT_FALSE(logs.Contains("secret-value"));
    Logging::SetFileLoggingEnabled(false);
}

// Queued is not stored: the caller learns which one happened from the write itself.
TEST(DbOperationsHandlerTest, QueuedSmartRowsThatCannotBeStoredCountAsFailed) {
    Storage s("facade-smart-fail");
    ASSERT_TRUE(s.Open());  // no schema: the smart_data table is missing
    DiskSmartData drive;
    drive.drive_letter = "sda";
    // Queued success only means queued, so the real outcome comes through the completion. The
    // promise is held by a shared_ptr captured by value so it stays alive until the writer thread
    // calls the completion.
    auto store = [&] {
        auto outcome = std::make_shared<std::promise<DbResult>>();
        EXPECT_TRUE(
            s.handler->StoreSmartData({drive}, [outcome](const DbResult& r) { outcome->set_value(r); })
                .success);
        return outcome->get_future().get();
    };
    DbResult lost = store();
    EXPECT_FALSE(lost.success);
    EXPECT_NE(lost.message.find("no such table: smart_data"), std::string::npos) << lost.message;
    // The failed write is counted by the queue even though StoreSmartData reported success.
    EXPECT_EQ(s.queue->FailedCount(), 1u);

    // The same drive, stored again once the tables exist, gives a single stored row.
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    DbResult stored = store();
    EXPECT_TRUE(stored.success) << stored.message;
    EXPECT_EQ(stored.rows_affected, 1);
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM smart_data"), 1);
}

// The health answer names storage while its writes fail and nothing once one succeeds again.
// The connection is made read-only, so each write really fails inside SQLite.
TEST(DbOperationsHandlerTest, HealthSaysWritesAreFailingWhileTheyFail) {
    Storage s("facade-health");
    // Before Open the answer names memory-only mode.
    EXPECT_EQ(s.handler->HealthProblem(), "database not open (memory-only mode)");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x)").success);
    EXPECT_EQ(s.handler->HealthProblem(), "");

    SQLiteManager* m = s.manager.get();
    // Writes through the manager directly, so the failure is SQLite's own readonly refusal and no
    // facade guard is involved; Ok(1) reports the one inserted row.
    auto insert = [m] {
        auto st = m->Prepare("INSERT INTO t VALUES (1)");
        if (!st) return DbResult::Fail("no connection");
        return st->Step() ? DbResult::Ok(1) : DbResult::Fail(st->FailureText());
    };
    ASSERT_TRUE(s.manager->ExecuteSQL("PRAGMA query_only = ON"));
    // The health answer stays empty until the failed count reaches kFailingStreak, and only after
    // the last of these writes does it say writes are failing.
    for (std::uint64_t i = 1; i <= DbWriteQueue::kFailingStreak; ++i) {
        EXPECT_EQ(s.handler->HealthProblem(), "");
        DbResult r = s.handler->QueueWriteOperationFuture(insert, "test insert").get();
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.message.find("readonly database"), std::string::npos) << r.message;
        EXPECT_EQ(s.queue->FailedCount(), i);
    }
    EXPECT_EQ(s.handler->HealthProblem(), "database writes failing");

    ASSERT_TRUE(s.manager->ExecuteSQL("PRAGMA query_only = OFF"));
    // A single successful write clears the answer.
    EXPECT_TRUE(s.handler->QueueWriteOperationFuture(insert, "test insert").get().success);
    EXPECT_EQ(s.handler->HealthProblem(), "");
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM t"), 1);
}

// A disk that fills up while the service runs: the writes that need room and the idle
// checkpoints into the database file fail, and the health answer says so until both work
// again; what was committed before stays.
TEST(DbOperationsHandlerTest, FullDiskShowsAsFailingWritesUntilThereIsRoomAgain) {
    testing::FullDiskVfs disk;  // outlives the storage's connection
    auto timings = testing::FastTimings();
    // A 10 ms checkpoint interval lets the idle writer keep retrying checkpoints while the disk is
    // full.
    timings.checkpoint_interval = std::chrono::milliseconds(10);
    Storage s("facade-full-disk", timings);
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x BLOB)").success);
    auto insert = [&] {
        // Each row is a 65536-byte blob, so every insert needs new room in the file.
        return s.handler->ExecuteQueuedSQL("INSERT INTO t VALUES (zeroblob(65536))", "big row").get();
    };
    ASSERT_TRUE(insert().success);
    EXPECT_EQ(s.handler->HealthProblem(), "");

    disk.SetFull(true);
    // Each of kFailingStreak inserts fails with SQLite's full-disk message.
    for (std::uint64_t i = 0; i < DbWriteQueue::kFailingStreak; ++i) {
        DbResult r = insert();
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.message.find("database or disk is full"), std::string::npos) << r.message;
    }
    EXPECT_EQ(s.handler->HealthProblem(), "database writes failing");
    // Idle, the writer keeps trying to copy the committed row into the file, which must grow.
    EXPECT_TRUE(
        WaitUntil([&] { return s.queue->CheckpointFailingStreak() >= DbWriteQueue::kFailingStreak; }));

    // Room again: the next write works, and so does the next checkpoint.
    disk.SetFull(false);
    EXPECT_TRUE(insert().success);
    // Polled because the answer clears only once both the write streak and the checkpoint streak
    // are reset, and the checkpoint succeeds on the writer's own schedule.
    EXPECT_TRUE(WaitUntil([&] { return s.handler->HealthProblem().empty(); })) << s.handler->HealthProblem();
    EXPECT_EQ(s.queue->CheckpointFailingStreak(), 0u);
    // Only the row from before the disk filled and the one after it exist; none of the failed
    // inserts left anything behind.
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM t"), 2);
}

TEST(DbOperationsHandlerTest, QueuedWritesLandBeforeShutdownCompletes) {
    auto timings = testing::FastTimings();
    // A 30 s start delay for the queue's timings, so the writer's own pace cannot account for the
    // writes landing.
    timings.start_delay = std::chrono::seconds(30);
    Storage s("facade-drain", timings);
    s.handler->SetShutdownDrainTimeout(std::chrono::milliseconds(50));  // the stop drains regardless
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x)").success);
    std::vector<std::future<DbResult>> outcomes;
    for (int i = 0; i < 100; ++i) {
        outcomes.push_back(s.handler->ExecuteQueuedSQL("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
    }
    // Shutdown must run all 100 queued statements even with a 50 ms drain limit, so each future is
    // already ready when it returns.
    ASSERT_TRUE(s.handler->Shutdown().success);
    for (auto& f : outcomes) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_TRUE(f.get().success);
    }
    // Read through the file path after shutdown, so the count and the integrity check reflect what
    // reached the file.
    EXPECT_EQ(testing::ExternalInt(s.Path(), "SELECT COUNT(*) FROM t"), 100);
    EXPECT_EQ(testing::ExternalText(s.Path(), "PRAGMA integrity_check"), "ok");
}

TEST(DbOperationsHandlerTest, ExistingDamagedFileIsMovedAsideAndItsLogKept) {
    Storage s("facade-damaged");
    {
        // 4096 bytes of 0x7f, which is not a valid database header, plus a write-ahead log beside
        // it.
        std::ofstream(s.Path(), std::ios::binary) << std::string(4096, '\x7f');
        std::ofstream(s.Path() + "-wal", std::ios::binary) << "log bytes";
    }
    // Open moves the damaged file aside under a ".corrupted" name and keeps its "-wal" file next
    // to it; the search below looks for a name holding both.
    ASSERT_TRUE(s.Open());
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(s.dir)) {
        if (e.path().filename().string().find(".corrupted") != std::string::npos &&
            e.path().filename().string().find("-wal") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // A fresh database has taken the path, and both tables and the full schema can be created in
    // it.
    EXPECT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x)").success);
    EXPECT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
}

TEST(DbOperationsHandlerTest, FileThatCannotBeOpenedIsLeftAlone) {
    Storage s("facade-unopenable");
    // A folder at the database path makes opening fail without leaving a damaged file behind.
    std::filesystem::create_directories(s.Path());  // a folder where the file should be
    DbResult r = s.handler->Initialize(s.Path());
    // The failure is an init failure, the folder is not moved aside, and the handler stays not
    // initialised.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error_code, kDbErrorInitFailed);
    EXPECT_TRUE(std::filesystem::is_directory(s.Path()));
    int v = 0;
    EXPECT_EQ(s.handler->QuerySingleInt("SELECT 1", v).error_code, kDbErrorNotInitialized);
}

TEST(DbOperationsHandlerTest, LockedDatabaseFailsWithoutCountingAndRecovers) {
    Storage s("facade-locked");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.handler->ExecuteSQL("CREATE TABLE t(x)").success);
    sqlite3* other = nullptr;
    // A second connection takes the write lock with BEGIN IMMEDIATE, so the handler's insert fails
    // as locked.
    ASSERT_EQ(sqlite3_open(s.Path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(s.handler->ExecuteSQL("INSERT INTO t VALUES (2)").success);
    // A locked database is a benign failure and is not counted toward recovery.
    EXPECT_EQ(s.handler->ConsecutiveErrors(), 0);
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(s.handler->ExecuteSQL("INSERT INTO t VALUES (3)").success);
    // Rows 1 and 3 are stored; row 2 was never written.
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM t"), 2);
}

TEST(DbOperationsHandlerTest, MaintenanceOperations) {
    Storage s("facade-maint");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    // With empty tables there are no hourly rows to write.
    EXPECT_EQ(s.handler->AggregateMinuteData().rows_affected, 0);
    // The days argument is ignored, so 0 deletes only what is past the fixed retentions.
    EXPECT_TRUE(s.handler->CleanOldData(0).success);
    EXPECT_EQ(s.handler->RecalculateBaselines().message, "CHE handles baselines automatically");

    // Yesterday's hourly rows roll up into one daily row per metric.
    std::int64_t today =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        86400 * 86400;
    std::int64_t y = today - 86400;
    auto add = [&](std::int64_t hour, double mn, double mx, double avg, double sd, int n,
                   const char* metric) {
        auto st = s.manager->Prepare(
            "INSERT INTO telemetry_hourly (hour_timestamp, component_type, component_id, metric_name, "
            "min_value, "
            "max_value, avg_value, p50_value, p95_value, std_dev, sample_count) VALUES (?, 'CPU', 'CPU0', ?, "
            "?, ?, ?, "
            "?, ?, ?, ?)");
        st->BindInt64(1, hour);
        st->BindText(2, metric);
        st->BindDouble(3, mn);
        st->BindDouble(4, mx);
        st->BindDouble(5, avg);
        // p50 is bound to the average and p95 to the maximum; the roll-up checks below read
        // neither.
        st->BindDouble(6, avg);
        st->BindDouble(7, mx);
        st->BindDouble(8, sd);
        st->BindInt(9, n);
        ASSERT_TRUE(st->Step());
    };
    // Yesterday's two "load" hours carry 1 and 3 samples, the "empty" hour carries none and makes
    // no daily row, and today's row is left out, so one daily row is written.
    add(y, 10, 20, 10, 0, 1, "load");
    add(y + 3600, 30, 40, 30, 0, 3, "load");
    add(y + 7200, 1, 1, 1, 0, 0, "empty");
    add(today, 99, 99, 99, 0, 5, "load");  // today's rows wait for tomorrow
    DbResult r = s.handler->AggregateToDaily();
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.rows_affected, 1);
    EXPECT_EQ(s.Int("SELECT sample_count FROM telemetry_daily WHERE metric_name = 'load'"), 4);
    // Sample-weighted mean: (10×1 + 30×3) / 4 = 100 / 4 = 25; min and max are 10 and 40 across the
    // two hours.
    EXPECT_EQ(s.Text("SELECT avg_value FROM telemetry_daily"), "25.0");
    EXPECT_EQ(s.Text("SELECT min_value || '/' || max_value FROM telemetry_daily"), "10.0/40.0");
    // Plain mean over the hourly rows of (std_dev^2 + (avg - weighted mean)^2): (225 + 25) / 2.
    EXPECT_EQ(s.Text("SELECT round(std_dev, 4) FROM telemetry_daily"), "11.1803");
}

TEST(DbOperationsHandlerTest, CheCloudStatsAndSeasonalBaselines) {
    Storage s("facade-che");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    // The table is emptied so the first Load takes the "initialized" path, which creates the row
    // and resets the caller's values (9 becomes 0).
    ASSERT_TRUE(s.handler->ExecuteSQL("DELETE FROM che_cloud_stats").success);
    DbOperationsHandler::CheCloudStatsRow row;
    row.advice_success = 9;
    EXPECT_EQ(s.handler->LoadCheCloudStats(row).message, "initialized");
    EXPECT_EQ(row.advice_success, 0);
    // A failed, cached call adds one failure and one cache hit, but its negative elapsed time adds
    // nothing: the total of 120 ms comes from the next call alone.
    EXPECT_TRUE(s.handler->UpsertCheCloudStatsIncrement(false, -5, true).success);
    EXPECT_TRUE(s.handler->UpsertCheCloudStatsIncrement(true, 120, false).success);
    EXPECT_TRUE(s.handler->UpsertCheRollupIncrement(3, 120).success);
    // Negative counts still add a flush (2 in all) but leave states at 3 and samples at 120.
    EXPECT_TRUE(s.handler->UpsertCheRollupIncrement(-1, -1).success);
    EXPECT_EQ(s.handler->LoadCheCloudStats(row).message, "loaded");
    EXPECT_EQ(row.advice_success, 1);
    EXPECT_EQ(row.advice_failure, 1);
    EXPECT_EQ(row.advice_cache_hits, 1);
    EXPECT_EQ(row.advice_total_ms, 120);
    EXPECT_EQ(row.rollup_flushes, 2);
    EXPECT_EQ(row.rollup_states, 3);
    EXPECT_EQ(row.rollup_samples, 120);

    std::vector<DbOperationsHandler::SeasonalBaselineRow> rows;
    EXPECT_EQ(s.handler->LoadSeasonalBaselines(rows).rows_affected, 0);
    // The key is CPU, hour 14, load band 2; last_updated is left 0 and the store fills it.
    DbOperationsHandler::SeasonalBaselineRow b{"CPU", 14, 2, 55.5, 25, 0};
    EXPECT_EQ(s.handler->UpsertSeasonalBaseline(b).rows_affected, 1);
    b.mean_temp = 60.25;
    b.sample_count = 50;
    // The same key again replaces the mean and count in place, so one row remains.
    EXPECT_TRUE(s.handler->UpsertSeasonalBaseline(b).success);
    ASSERT_TRUE(s.handler->LoadSeasonalBaselines(rows).success);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].component_type, "CPU");
    EXPECT_DOUBLE_EQ(rows[0].mean_temp, 60.25);
    EXPECT_EQ(rows[0].sample_count, 50);
    EXPECT_GT(rows[0].last_updated, 0);
}

// The engine's ended records: stored by id, pruned by age and count in the same write, read back
// newest within the bounds and oldest first; a write SQLite refuses is a failure and keeps what
// was there.
TEST(DbOperationsHandlerTest, EndedRecordsStayWithinTheirBounds) {
    Storage s("facade-ended");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    // The summary holds both quote kinds and the pid is above the signed 32-bit range, to check
    // that both come back unchanged.
    auto row = [](const std::string& id, std::int64_t resolved_at) {
        EndedRecordRow r;
        r.record_id = id;
        r.proposal_key = "Disk:sda:usage_percent";
        r.level = 2;
        r.resolution = "back_to_normal";
        r.resolved_at = resolved_at;
        r.summary = "Disk sda space used nearly full: 'x' \"y\"";
        r.reason_codes = {"headroom_low", "disk_full"};
        r.process_pid = 4000000000u;
        return r;
    };
    auto ids = [&](std::size_t limit, std::int64_t oldest) {
        std::vector<EndedRecordRow> rows;
        EXPECT_TRUE(s.handler->LoadEndedRecords(rows, limit, oldest).success);
        std::string out;
        for (const auto& r : rows) out += r.record_id;
        return out;
    };
    // With keep = 3, each store prunes down to the newest three, leaving ids 3, 4 and 5 (ended at
    // 30, 40 and 50).
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(s.handler->StoreEndedRecord(row(std::to_string(i), i * 10), 3, 0).success);
    EXPECT_EQ(ids(10, 0), "345") << "the newest three, oldest first";
    EXPECT_EQ(ids(2, 0), "45");
    // Only id 5 ended at or after 45.
    EXPECT_EQ(ids(10, 45), "5");
    ASSERT_TRUE(s.handler->StoreEndedRecord(row("5", 50), 3, 0).success);
    EXPECT_EQ(ids(10, 0), "345") << "stored again under its id, not twice";
    // An oldest of 45 drops ids 3 and 4 (ended at 30 and 40), leaving 5 and 6.
    ASSERT_TRUE(s.handler->StoreEndedRecord(row("6", 60), 3, 45).success);
    EXPECT_EQ(ids(10, 0), "56") << "those that ended before the oldest time go";

    std::vector<EndedRecordRow> rows;
    ASSERT_TRUE(s.handler->LoadEndedRecords(rows, 1, 0).success);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].summary, row("6", 60).summary);
    EXPECT_EQ(rows[0].reason_codes, row("6", 60).reason_codes);
    EXPECT_EQ(rows[0].process_pid, 4000000000u);

    // In query-only mode the whole store of id 7 fails, and neither its insert nor a prune of the
    // existing rows takes effect.
    ASSERT_TRUE(s.manager->ExecuteSQL("PRAGMA query_only = ON"));
    EXPECT_FALSE(s.handler->StoreEndedRecord(row("7", 70), 3, 0).success);
    ASSERT_TRUE(s.manager->ExecuteSQL("PRAGMA query_only = OFF"));
    EXPECT_EQ(ids(10, 0), "56");
}

}  // namespace
}  // namespace Korvalis::Database
