#include "db_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

using testing::FastSettings;
using testing::FastTimings;
using testing::WaitUntil;

// A gate a task can block on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> reached{false};
    void Wait() {
        reached = true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

class DbWriteQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::MakeTempDir("queue");
        ASSERT_TRUE(manager_.Initialize((dir_ / "q.db").string()));
        ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x INTEGER)"));
    }
    void TearDown() override {
        queue_.Stop();
        manager_.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
    SQLiteManager manager_{FastSettings()};
    DbWriteQueue queue_{&manager_, FastTimings()};
};

TEST_F(DbWriteQueueTest, RefusesTasksBeforeStartAndAfterStop) {
    std::atomic<int> ran{0};
    EXPECT_FALSE(queue_.EnqueueWrite([&] { ++ran; }));
    EXPECT_TRUE(queue_.WaitForDrain(0));
    queue_.Start();
    queue_.Stop();
    EXPECT_FALSE(queue_.EnqueueWrite([&] { ++ran; }));
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(DbWriteQueueTest, RunsTasksInArrivalOrderAfterTheStartDelay) {
    auto timings = FastTimings();
    timings.start_delay = std::chrono::milliseconds(300);
    queue_.SetTimings(timings);
    std::vector<int> order;
    std::mutex m;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first_run{};
    queue_.Start();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(queue_.EnqueueWrite([&, i] {
            std::lock_guard<std::mutex> lock(m);
            if (order.empty()) first_run = std::chrono::steady_clock::now();
            order.push_back(i);
        }));
    }
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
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
        ASSERT_TRUE(queue_.EnqueueWrite([&] { ++ran; }, i % 2 == 0));
    }
    auto t0 = std::chrono::steady_clock::now();
    queue_.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(queue_.IsRunning());
}

TEST_F(DbWriteQueueTest, ThrowingTaskIsCountedAndTheNextOneRuns) {
    queue_.Start();
    std::atomic<bool> after{false};
    queue_.EnqueueWrite([] { throw std::runtime_error("task broke"); });
    queue_.EnqueueWrite(WriteTask{});  // empty callable counts as a failure too
    queue_.EnqueueWrite([] { throw 42; });
    queue_.EnqueueWrite([&] { after = true; });
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_TRUE(after.load());
    EXPECT_EQ(queue_.FailedCount(), 3u);
}

TEST_F(DbWriteQueueTest, StopFromInsideATaskDoesNotDeadlockAndRunsTheRest) {
    queue_.Start();
    std::atomic<int> ran{0};
    Gate gate;
    queue_.EnqueueWrite([&] {
        gate.Wait();
        queue_.Stop();  // on the writer thread: only requests the stop
        ++ran;
    });
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    queue_.EnqueueWrite([&] { ++ran; });
    queue_.EnqueueWrite([&] { ++ran; });
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !queue_.IsRunning(); }));
    EXPECT_EQ(ran.load(), 3);
    // A later start brings a fresh worker that runs new tasks.
    queue_.Start();
    ASSERT_TRUE(queue_.IsRunning());
    ASSERT_TRUE(queue_.EnqueueWrite([&] { ++ran; }));
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_EQ(ran.load(), 4);
}

TEST_F(DbWriteQueueTest, WaitForDrainCoversTheRunningTask) {
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite([&] { gate.Wait(); });
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    EXPECT_FALSE(queue_.WaitForDrain(0));
    EXPECT_FALSE(queue_.WaitForDrain(30));
    gate.Open();
    EXPECT_TRUE(queue_.WaitForDrain(10000));
}

TEST_F(DbWriteQueueTest, ConsecutiveBatchableTasksShareOneTransaction) {
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite([&] { gate.Wait(); });
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    std::atomic<int> inside_transaction{0};
    for (int i = 0; i < 20; ++i) {
        queue_.EnqueueWrite(
            [&, i] {
                if (!manager_.IsAutocommit()) ++inside_transaction;
                manager_.ExecuteSQL("INSERT INTO t VALUES (" + std::to_string(i) + ")");
            },
            true);
    }
    std::atomic<bool> standalone_in_tx{true};
    queue_.EnqueueWrite([&] { standalone_in_tx = !manager_.IsAutocommit(); });
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_EQ(inside_transaction.load(), 20);
    EXPECT_FALSE(standalone_in_tx.load());
    EXPECT_TRUE(manager_.IsAutocommit());
    auto s = manager_.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetInt(0), 20);
}

TEST_F(DbWriteQueueTest, TransactionLeftOpenByATaskIsRolledBack) {
    queue_.Start();
    queue_.EnqueueWrite([&] {
        manager_.ExecuteSQL(
            "BEGIN TRANSACTION;\nINSERT INTO t VALUES (1);\nINSERT INTO missing VALUES (2);\nCOMMIT;\n");
    });
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    EXPECT_TRUE(manager_.IsAutocommit());
    auto s = manager_.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetInt(0), 0);
}

TEST_F(DbWriteQueueTest, PastTheHardCapTasksAreDroppedAndCounted) {
    WriteQueueLimits limits;
    limits.soft_cap = 2;
    limits.hard_cap = 5;
    queue_.SetLimits(limits);
    queue_.Start();
    Gate gate;
    queue_.EnqueueWrite([&] { gate.Wait(); });
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += queue_.EnqueueWrite([] {}) ? 1 : 0;
    EXPECT_EQ(accepted, 5);
    EXPECT_EQ(queue_.DroppedCount(), 5u);
    gate.Open();
    ASSERT_TRUE(queue_.WaitForDrain(10000));
}

TEST_F(DbWriteQueueTest, IdleWatchCheckpointsTheLog) {
    auto timings = FastTimings();
    timings.checkpoint_interval = std::chrono::milliseconds(10);
    queue_.SetTimings(timings);
    WriteQueueLimits limits;
    limits.emergency_wal_bytes = 1;  // every idle turn with a log escalates
    queue_.SetLimits(limits);
    queue_.Start();
    for (int i = 0; i < 200; ++i) {
        queue_.EnqueueWrite(
            [&, i] { manager_.ExecuteSQL("INSERT INTO t VALUES (" + std::to_string(i) + ")"); }, true);
    }
    ASSERT_TRUE(queue_.WaitForDrain(10000));
    // Once idle, the watch copies the log into the database file.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::recursive_mutex> lock(manager_.ConnectionMutex());
        int log = -1, done = -1;
        sqlite3_wal_checkpoint_v2(manager_.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
        return log == done;
    }));
    EXPECT_TRUE(WaitUntil(
        [&] { return testing::ExternalInt((dir_ / "q.db").string(), "SELECT COUNT(*) FROM t") == 200; }));
}

}  // namespace
}  // namespace Korvalis::Database
