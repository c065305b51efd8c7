/*
 * Runs DbWriteQueue against a real SQLiteManager on a fresh temporary database that holds one
 * table t, checking order, batching, counting, logging and the outcomes handed to completions.
 * Many tests first park the writer inside a Gate task, so later tasks pile up in the queue and are
 * released together when the gate opens. Helpers build tasks that only report success, capture the
 * database log, collect completion results by name, and read the database file without its log to
 * see what a checkpoint copied. TearDown stops the queue before shutting the manager down, so the
 * worker has drained and ended before the connection closes.
 */
#include "db_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

using testing::FastSettings;
using testing::FastTimings;
using testing::WaitUntil;

// A write task that reports success once `body` has run, for tests about order and timing.
template <typename F>
WriteTask Done(F body) {
    // mutable lets a body that changes its own captured copies be called; the task holds a copy of
    // body, so anything body captures by reference must outlive the task.
    return [body]() mutable {
        body();
        // Success is reported whatever body did, so a failed statement inside body shows up only
        // through what the queue checks itself, such as a transaction left open.
        return DbResult::Ok();
    };
}

// A gate a task can block on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Set before blocking, so the test can poll until the writer is parked inside the task and
    // know later tasks will queue up behind it.
    std::atomic<bool> reached{false};
    void Wait() {
        reached = true;
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers an Open that came before Wait as well as spurious wakeups.
        cv.wait(lock, [&] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m);
            // Set under the mutex so a waiter cannot read false and then miss the notify.
            open = true;
        }
        cv.notify_all();
    }
};

// The database log of one test (the suite keeps file logging off otherwise).
struct DatabaseLog : test_support::LogCapture {
    // The suite keeps file logging off, so it is switched on for this object's lifetime and off
    // again in the destructor.
    DatabaseLog() : LogCapture("korvalis_dbq_", "database") { Logging::SetFileLoggingEnabled(true); }
    ~DatabaseLog() { Logging::SetFileLoggingEnabled(false); }
};

// Collects the outcomes handed to completions, by task name.
struct Outcomes {
    std::mutex m;
    std::map<std::string, DbResult> by_name;
    WriteCompletion For(const std::string& name) {
        // Completions run on the writer thread, so each one writes under m; this is captured, so
        // the Outcomes object must outlive every task queued with its completions.
        return [this, name](const DbResult& r) {
            std::lock_guard<std::mutex> lock(m);
            by_name[name] = r;
        };
    }
};

// COUNT(*) of t as the database file alone holds it, without its write-ahead log; -1 when
// the file cannot be read yet.
std::int64_t RowsInFileOnly(const std::string& uri) {
    sqlite3* db = nullptr;
    std::int64_t v = -1;
    // SQLITE_OPEN_URI lets callers pass "?immutable=1", which makes SQLite read the main file as
    // it is and ignore the write-ahead log.
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            // v stays -1 when the open, the prepare or the step fails, for example before the
            // table reaches the file.
            v = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    // Called even when the open failed, since SQLite may still hand back a handle then; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return v;
}

class DbWriteQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::MakeTempDir("queue");
        ASSERT_TRUE(manager_.Initialize((dir_ / "q.db").string()));
        ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x INTEGER)"));
    }
    void TearDown() override {
        // Stop first: it runs whatever is still queued and ends the worker, so no task touches the
        // connection once Shutdown starts.
        queue_.Stop();
        manager_.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
    // manager_ is declared before queue_, so it is built first and destroyed last; queue_ keeps a
    // pointer to it.
    SQLiteManager manager_{FastSettings()};
    DbWriteQueue queue_{&manager_, FastTimings()};
};

TEST_F(DbWriteQueueTest, RefusesTasksBeforeStartAndAfterStop) {
    std::atomic<int> ran{0};
    EXPECT_FALSE(queue_.EnqueueWrite(Done([&] { ++ran; }), "refused"));
    // A queue that is not running counts as drained at once, even with a zero timeout.
    EXPECT_TRUE(queue_.WaitForDrain(0));
    queue_.Start();
    queue_.Stop();
    // After Stop the running flag is off again, so this task is refused too; neither refused task
    // is ever called, hence ran stays 0.
    EXPECT_FALSE(queue_.EnqueueWrite(Done([&] { ++ran; }), "refused"));
    EXPECT_EQ(ran.load(), 0);
}

// Each queue keeps its own state: two queues number their writes each from one.
TEST_F(DbWriteQueueTest, EachQueueNumbersItsOwnWrites) {
    DatabaseLog log;
    DbWriteQueue other{&manager_, FastTimings()};
    queue_.Start();
    other.Start();
    auto task = [] { return DbResult::Ok(); };
    ASSERT_TRUE(queue_.EnqueueWrite(task, "first"));
    ASSERT_TRUE(other.EnqueueWrite(task, "other"));
    ASSERT_TRUE(queue_.EnqueueWrite(task, "second"));
    // Trace: "first" and "other" are each the first write of their own queue, so #1 appears twice
    // and "second" is #2. The counts are taken without draining, so the tracker line is written
    // when the task is queued.
    EXPECT_EQ(log.Count("[DB_WRITE_TRACKER #1] "), 2u);
    EXPECT_EQ(log.Count("[DB_WRITE_TRACKER #2] "), 1u);
    EXPECT_EQ(log.Count("[DB_WRITE_TRACKER #3] "), 0u);
    other.Stop();
}

TEST_F(DbWriteQueueTest, RunsTasksInArrivalOrderAfterTheStartDelay) {
    auto timings = FastTimings();
    // 300 ms of start delay, measured from just before Start.
    timings.start_delay = std::chrono::milliseconds(300);
    queue_.SetTimings(timings);
    std::vector<int> order;
    std::mutex m;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first_run{};
    queue_.Start();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(queue_.EnqueueWrite(Done([&, i] {
                                            std::lock_guard<std::mutex> lock(m);
                                            // Only the first task to run records its time, under m
                                            // like the order vector.
                                            if (order.empty()) first_run = std::chrono::steady_clock::now();
                                            order.push_back(i);
                                        }),
                                        "ordered"));
    }
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    // The first task ran no sooner than the start delay after Start.
    EXPECT_GE(first_run - started, std::chrono::milliseconds(300));
    EXPECT_EQ(queue_.ProcessedCount(), 50u);
}

TEST_F(DbWriteQueueTest, StopDrainsEverythingStillQueued) {
    auto timings = FastTimings();
    timings.start_delay = std::chrono::seconds(30);  // the stop cuts the delay short
    queue_.SetTimings(timings);
    queue_.Start();
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        // Even-numbered tasks are batchable and odd ones not, so no two batchable tasks are
        // adjacent and the drain mixes both paths.
        ASSERT_TRUE(queue_.EnqueueWrite(Done([&] { ++ran; }), "drained", i % 2 == 0));
    }
    auto t0 = std::chrono::steady_clock::now();
    queue_.Stop();
    // Stop cuts the 30 s start delay short and still runs all 100 tasks well within 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(queue_.IsRunning());
}

TEST_F(DbWriteQueueTest, ThrowingTaskIsCountedAndTheNextOneRuns) {
    queue_.Start();
    std::atomic<bool> after{false};
    queue_.EnqueueWrite([]() -> DbResult { throw std::runtime_error("task broke"); }, "throws");
    // An empty WriteTask compiles but throws bad_function_call when called, which the queue counts
    // as a failed write.
    queue_.EnqueueWrite(WriteTask{}, "empty");  // an empty callable counts as a failure too
    // A thrown non-std value such as an int is also caught and counted.
    queue_.EnqueueWrite([]() -> DbResult { throw 42; }, "throws");
    queue_.EnqueueWrite(Done([&] { after = true; }), "after");
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_TRUE(after.load());
    // Three failures; "after" still ran and succeeded.
    EXPECT_EQ(queue_.FailedCount(), 3u);
}

TEST_F(DbWriteQueueTest, StopFromInsideATaskDoesNotDeadlockAndRunsTheRest) {
    queue_.Start();
    std::atomic<int> ran{0};
    Gate gate;
    queue_.EnqueueWrite(Done([&] {
                            gate.Wait();
                            queue_.Stop();  // on the writer thread: only requests the stop
                            ++ran;
                        }),
                        "stops");
    // The two later tasks are queued while the first is still blocked, before it calls Stop, so
    // they are already waiting when the stop is requested.
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    queue_.EnqueueWrite(Done([&] { ++ran; }), "after stop");
    queue_.EnqueueWrite(Done([&] { ++ran; }), "after stop");
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !queue_.IsRunning(); }));
    // The task that asked for the stop finished and both queued tasks ran before the worker ended
    // itself.
    EXPECT_EQ(ran.load(), 3);
    // A later start brings a fresh worker that runs new tasks.
    queue_.Start();
    ASSERT_TRUE(queue_.IsRunning());
    ASSERT_TRUE(queue_.EnqueueWrite(Done([&] { ++ran; }), "restarted"));
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_EQ(ran.load(), 4);
}

TEST_F(DbWriteQueueTest, WaitForDrainCoversTheRunningTask) {
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite(Done([&] { gate.Wait(); }), "gate");
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    // The queue is empty but a task is still running, so the queue is not drained even with no
    // timeout.
    EXPECT_FALSE(queue_.WaitForDrain(0));
    EXPECT_FALSE(queue_.WaitForDrain(30));
    gate.Open();
    EXPECT_TRUE(queue_.WaitForDrain(10000));
}

TEST_F(DbWriteQueueTest, ConsecutiveBatchableTasksShareOneTransaction) {
    queue_.Start();
    Gate gate;
    // The gate holds the writer, so all 21 tasks below are queued before any of them runs and the
    // 20 batchable ones sit next to each other.
    queue_.EnqueueWrite(Done([&] { gate.Wait(); }), "gate");
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    std::atomic<int> inside_transaction{0};
    for (int i = 0; i < 20; ++i) {
        queue_.EnqueueWrite(Done([&, i] {
                                // A connection outside autocommit has a transaction open, here the
                                // batch's own.
                                if (!manager_.IsAutocommit()) ++inside_transaction;
                                manager_.ExecuteSQL("INSERT INTO t VALUES (" + std::to_string(i) + ")");
                            }),
                            "batched", true);
    }
    // Starts true, so the check passes only if the standalone task runs and finds no transaction
    // open.
    std::atomic<bool> standalone_in_tx{true};
    queue_.EnqueueWrite(Done([&] { standalone_in_tx = !manager_.IsAutocommit(); }), "standalone");
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    // With the default max_batch of 2048, all 20 batchable tasks fit one batch and each ran inside
    // its transaction.
    EXPECT_EQ(inside_transaction.load(), 20);
    EXPECT_FALSE(standalone_in_tx.load());
    // The batch committed and the connection is back in autocommit.
    EXPECT_TRUE(manager_.IsAutocommit());
    auto s = manager_.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetInt(0), 20);
}

TEST_F(DbWriteQueueTest, TransactionLeftOpenByATaskIsRolledBack) {
    queue_.Start();
    queue_.EnqueueWrite(Done([&] {
                            // The script stops at the missing table, so BEGIN and the first insert
                            // have run but COMMIT has not, leaving a transaction open that holds
                            // row 1.
                            manager_.ExecuteSQL(
                                "BEGIN TRANSACTION;\nINSERT INTO t VALUES (1);\nINSERT INTO missing VALUES "
                                "(2);\nCOMMIT;\n");
                        }),
                        "left open");
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_TRUE(manager_.IsAutocommit());
    auto s = manager_.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s->StepRow());
    // The queue rolled the leftover transaction back, so row 1 is gone.
    EXPECT_EQ(s->GetInt(0), 0);
}

TEST_F(DbWriteQueueTest, PastTheHardCapTasksAreDroppedAndCounted) {
    WriteQueueLimits limits;
    limits.soft_cap = 2;
    limits.hard_cap = 5;
    queue_.SetLimits(limits);
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite(Done([&] { gate.Wait(); }), "gate");
    // The gate task has already left the queue, so the queue is empty when the fillers arrive.
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += queue_.EnqueueWrite(Done([] {}), "filler") ? 1 : 0;
    // Trace: the first five fillers bring the length to hard_cap 5 and the other five are refused;
    // soft_cap 2 only logs a warning and refuses nothing.
    EXPECT_EQ(accepted, 5);
    EXPECT_EQ(queue_.DroppedCount(), 5u);
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));
}

TEST_F(DbWriteQueueTest, IdleWatchCheckpointsTheLog) {
    auto timings = FastTimings();
    // A 10 ms interval lets an idle checkpoint come soon after the drain.
    timings.checkpoint_interval = std::chrono::milliseconds(10);
    queue_.SetTimings(timings);
    WriteQueueLimits limits;
    limits.emergency_wal_bytes = 1;  // every idle turn with a log escalates
    queue_.SetLimits(limits);
    queue_.Start();
    for (int i = 0; i < 200; ++i) {
        queue_.EnqueueWrite(
            Done([&, i] { manager_.ExecuteSQL("INSERT INTO t VALUES (" + std::to_string(i) + ")"); }),
            "batched", true);
    }
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    // Once idle, the watch copies the log into the database file. The file is read on its own
    // (the log ignored), so nothing here checkpoints for the queue.
    const std::string main_file = "file:" + (dir_ / "q.db").string() + "?immutable=1";
    // On failure the last count read is printed.
    EXPECT_TRUE(WaitUntil([&] { return RowsInFileOnly(main_file) == 200; })) << RowsInFileOnly(main_file);
    // The escalated checkpoint raises the busy timeout for itself and gives the connection its
    // own setting back, so later locked writes do not wait longer than configured.
    queue_.Stop();
    auto s = manager_.Prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(s->StepRow());
    // The busy timeout equals the manager's configured value again.
    EXPECT_EQ(s->GetInt(0), manager_.GetSettings().busy_timeout_ms);
}

// A checkpoint that succeeds but leaves the log file its size is what every start with a
// fresh database sees: said at INFO, and no ERROR line for an operator to chase.
TEST_F(DbWriteQueueTest, AnEscalatedCheckpointThatKeepsTheLogSizeIsNoError) {
    DatabaseLog logs;
    auto timings = FastTimings();
    timings.checkpoint_interval = std::chrono::milliseconds(10);
    queue_.SetTimings(timings);
    WriteQueueLimits limits;
    limits.emergency_wal_bytes = 1;
    queue_.SetLimits(limits);
    queue_.Start();
    for (int i = 0; i < 50; ++i) {
        queue_.EnqueueWrite(
            Done([&, i] { manager_.ExecuteSQL("INSERT INTO t VALUES (" + std::to_string(i) + ")"); }),
            "batched", true);
    }
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    const std::string line = "Emergency checkpoint: WAL not shrinking (normal)";
    // Waits for the idle watch to escalate and log the line, printing the whole log if it never
    // appears.
    ASSERT_TRUE(WaitUntil([&] { return logs.Contains(line); })) << logs.Text();
    queue_.Stop();
    const std::string text = logs.Text();
    const std::size_t at = text.find(line);
    // Finds where the message's line begins: just after the last newline before it, or the start
    // of the text when there is none.
    const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    // The INFO level tag sits between the line's start and the message.
    EXPECT_NE(text.substr(start, at - start).find("[INFO]"), std::string::npos)
        << text.substr(start, at - start);
    // No line at ERROR level anywhere in the log.
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
}

// --- tasks that report their result ---

TEST_F(DbWriteQueueTest, CheckedTaskOutcomesAreCountedLoggedOnceAndHandedBack) {
    DatabaseLog logs;
    struct Case {
        const char* name;
        WriteTask task;
        bool batchable;
        bool success;
        const char* message_part;
    };
    // A raw pointer for the task lambdas; every task ends before the fixture is torn down.
    SQLiteManager* m = &manager_;
    std::vector<Case> cases = {
        {"plain-ok", [] { return DbResult::Ok(1); }, false, true, ""},
        {"plain-fails", [] { return DbResult::Fail("disk said no"); }, false, false, "disk said no"},
        {"throws", []() -> DbResult { throw std::runtime_error("boom"); }, false, false, "boom"},
        {"empty", WriteTask{}, false, false, "bad_function_call"},
        // Reports success, but the transaction it left open is rolled back: nothing was written.
        {"left-open",
         [m] {
             // Opens a transaction and never ends it; the task reports success, but the queue
             // rolls the transaction back and reports a failure instead.
             m->ExecuteSQL("BEGIN; INSERT INTO t VALUES (5);");
             return DbResult::Ok();
         },
         false, false, "left a transaction open"},
        {"batched-ok-1",
         [m] {
             // The success field mirrors ExecuteSQL's result.
             return DbResult{m->ExecuteSQL("INSERT INTO t VALUES (1)"), "", 0, 1};
         },
         true, true, ""},
        {"batched-fails", [] { return DbResult::Fail("bad row"); }, true, false, "bad row"},
        {"batched-ok-2",
         [m] {
             return DbResult{m->ExecuteSQL("INSERT INTO t VALUES (2)"), "", 0, 1};
         },
         true, true, ""},
    };
    queue_.Start();
    Gate gate;
    // The gate lets all cases queue together, so the three batchable cases at the end run as
    // neighbours in one batch.
    queue_.EnqueueWrite(Done([&] { gate.Wait(); }), "gate");
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    Outcomes outcomes;
    for (auto& c : cases) {
        ASSERT_TRUE(
            queue_.EnqueueWrite(c.task, std::string("label-") + c.name, c.batchable, outcomes.For(c.name)));
    }
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));

    std::uint64_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(outcomes.by_name.count(c.name), 1u);
        const DbResult& r = outcomes.by_name[c.name];
        EXPECT_EQ(r.success, c.success);
        // An empty message_part is found at position 0 of any message, so successful cases pass
        // this check whatever their message.
        EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
        if (!c.success) {
            ++failures;
            // Each failure is logged exactly once under its label, whether it failed in the task,
            // by exception, by leftover transaction or inside the batch.
            EXPECT_EQ(logs.Count(std::string("Write failed (label-") + c.name + ")"), 1u);
        }
    }
    EXPECT_EQ(queue_.FailedCount(), failures);
    // Trace: 8 cases with 5 failures leave 3 successes, plus the gate task makes 4.
    EXPECT_EQ(queue_.ProcessedCount(), cases.size() - failures + 1);  // + the gate
    // A failing neighbour does not take the batch's other writes with it.
    auto s = manager_.Prepare("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
    ASSERT_TRUE(s->StepRow());
    // Rows 1 and 2 committed though batched-fails ran between them, and left-open's row 5 was
    // rolled back.
    EXPECT_EQ(s->GetText(0), "1,2");
}

TEST_F(DbWriteQueueTest, FailedBatchCommitFailsEveryWriteOfTheBatch) {
    DatabaseLog logs;
    ASSERT_TRUE(manager_.ExecuteSQL(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite(Done([&] { gate.Wait(); }), "gate");
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    SQLiteManager* m = &manager_;
    auto insert = [m](const std::string& sql) {
        return [m, sql] { return m->ExecuteSQL(sql) ? DbResult::Ok(1) : DbResult::Fail("insert failed"); };
    };
    Outcomes outcomes;
    // The orphan row passes its own statement; the deferred key check fails the COMMIT.
    queue_.EnqueueWrite(insert("INSERT INTO t VALUES (1)"), "first", true, outcomes.For("first"));
    queue_.EnqueueWrite(insert("INSERT INTO child VALUES (99)"), "orphan", true, outcomes.For("orphan"));
    queue_.EnqueueWrite(insert("INSERT INTO t VALUES (2)"), "third", true, outcomes.For("third"));
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));

    for (const char* name : {"first", "orphan", "third"}) {
        SCOPED_TRACE(name);
        // The commit failed, so every write of the batch is reported failed, even the two whose
        // own statements worked.
        EXPECT_FALSE(outcomes.by_name[name].success);
        EXPECT_EQ(outcomes.by_name[name].message, "batch commit failed");
    }
    EXPECT_EQ(queue_.FailedCount(), 3u);
    // The batch failure is logged once as a whole, and none of its writes gets a line of its own.
    EXPECT_EQ(logs.Count("Batch commit failed; 3 writes rolled back"), 1u);
    EXPECT_EQ(logs.Count("Write failed ("), 0u);
    // The failed commit left no transaction open.
    EXPECT_TRUE(manager_.IsAutocommit());

    // The connection is usable again: the next write commits.
    std::promise<DbResult> later;
    queue_.EnqueueWrite(insert("INSERT INTO t VALUES (7)"), "later", false,
                        [&](const DbResult& r) { later.set_value(r); });
    // get() blocks until the writer calls the completion, so no drain wait is needed.
    EXPECT_TRUE(later.get_future().get().success);
    auto s = manager_.Prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(s->StepRow());
    // Only 7: rows 1 and 2 were lost with the failed batch.
    EXPECT_EQ(s->GetText(0), "7");
}

TEST_F(DbWriteQueueTest, WritesLostToARolledBackBatchAreNotReportedDone) {
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite(Done([&] { gate.Wait(); }), "gate");
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    SQLiteManager* m = &manager_;
    auto run = [m](const std::string& sql) {
        return [m, sql] { return m->ExecuteSQL(sql) ? DbResult::Ok(1) : DbResult::Fail("failed"); };
    };
    Outcomes outcomes;
    queue_.EnqueueWrite(run("INSERT INTO t VALUES (1)"), "before", true, outcomes.For("before"));
    // Stands for SQLite ending the transaction on its own (an I/O error, an interrupted write).
    queue_.EnqueueWrite(run("ROLLBACK"), "rollback", true, outcomes.For("rollback"));
    queue_.EnqueueWrite(run("INSERT INTO t VALUES (3)"), "after", true, outcomes.For("after"));
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    // before's insert succeeded on its own, but its transaction was rolled back, so it is reported
    // failed with this message.
    EXPECT_EQ(outcomes.by_name["before"].message, "batch transaction rolled back");
    EXPECT_FALSE(outcomes.by_name["before"].success);
    EXPECT_FALSE(outcomes.by_name["rollback"].success);
    EXPECT_TRUE(outcomes.by_name["after"].success);
    auto s = manager_.Prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(s->StepRow());
    // Row 1 went with the rollback; only the task after it kept its row.
    EXPECT_EQ(s->GetText(0), "3");
}

// Writes that keep failing (a full disk) make the queue report failing writes until one
// succeeds; each label's streak is logged when it starts, when its reason changes, every 100th
// time and when it ends, not once per write.
TEST_F(DbWriteQueueTest, FailingWritesAreReportedUntilOneSucceeds) {
    DatabaseLog logs;
    queue_.Start();
    // Each call blocks until its completion has run, so tasks run one at a time and the streak
    // counts below are exact.
    auto run = [&](const std::string& label, DbResult outcome) {
        std::promise<DbResult> seen;
        ASSERT_TRUE(queue_.EnqueueWrite([outcome] { return outcome; }, label, false,
                                        [&](const DbResult& r) { seen.set_value(r); }));
        EXPECT_EQ(seen.get_future().get().success, outcome.success);
    };
    const DbResult full = DbResult::Fail("database or disk is full");
    run("history", full);
    run("alerts", full);
    // Trace: two failures in a row are below kFailingStreak 3.
    EXPECT_FALSE(queue_.WritesFailing());
    run("history", full);
    // The third failure in a row makes writes count as failing.
    EXPECT_TRUE(queue_.WritesFailing());
    for (int i = 0; i < 247; ++i) run("history", full);
    run("history", DbResult::Fail("disk I/O error"));
    EXPECT_TRUE(queue_.WritesFailing());
    // Trace: history failed 1 + 1 + 247 + 1 = 250 times and alerts once, 251 in a row across both
    // labels.
    EXPECT_EQ(queue_.FailingStreak(), 251u);
    EXPECT_EQ(queue_.FailedCount(), 251u);

    // Any label's success ends the queue-wide streak, though history's own streak goes on.
    run("alerts", DbResult::Ok(1));
    EXPECT_FALSE(queue_.WritesFailing());
    EXPECT_EQ(queue_.FailingStreak(), 0u);
    run("history", DbResult::Ok(1));
    ASSERT_TRUE(queue_.WaitForDrain(10000));

    // history: the first, the 100th, the 200th and the changed reason; alerts: its first.
    EXPECT_EQ(logs.Count("Write failed (history)"), 4u);
    // Counted per label: history's 200th failure is the queue's 201st in a row.
    EXPECT_EQ(logs.Count("Write failed (history): database or disk is full (200 failed in a row)"), 1u);
    // The changed reason is logged at history's 250th failure, with its per-label count.
    EXPECT_EQ(logs.Count("Write failed (history): disk I/O error (250 failed in a row)"), 1u);
    EXPECT_EQ(logs.Count("Write failed (alerts): database or disk is full"), 1u);
    EXPECT_EQ(logs.Count("Writes of history succeed again after 250 failed in a row"), 1u);
    // One failure is no streak to report the end of.
    EXPECT_EQ(logs.Count("Writes of alerts succeed again"), 0u);
}

TEST_F(DbWriteQueueTest, RefusedCheckedTaskNeverCallsItsCompletion) {
    bool called = false;
    EXPECT_FALSE(queue_.EnqueueWrite([] { return DbResult::Ok(); }, "refused", false,
                                     [&](const DbResult&) { called = true; }));
    EXPECT_FALSE(called);
    // A refused task is not a failed write; it is neither run nor counted as failed.
    EXPECT_EQ(queue_.FailedCount(), 0u);
}

}  // namespace
}  // namespace Korvalis::Database
