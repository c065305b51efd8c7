// The idle WAL watch skips checkpoints that would copy nothing; it must still copy every change,
// including changes made on the connection outside the queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_support.h"
#include "db_write_queue.h"
#include "full_disk_vfs_for_tests.h"

namespace Korvalis::Database {
namespace {

using testing::WaitUntil;

// Rows of t in the database file at `path` alone (its log is not read); -1 when unreadable.
std::int64_t RowsInFileOnly(const std::string& path) {
    const std::string uri = "file:" + path + "?immutable=1";
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

class WalWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::MakeTempDir("walwatch");
        ASSERT_TRUE(manager_.Initialize((dir_ / "w.db").string()));
        ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x INTEGER)"));
        auto timings = testing::FastTimings();
        timings.checkpoint_interval = std::chrono::milliseconds(5);
        queue_.SetTimings(timings);
        WriteQueueLimits limits;
        limits.emergency_wal_bytes = std::uint64_t{1} << 40;  // regular checkpoints only
        queue_.SetLimits(limits);
        queue_.Start();
    }
    void TearDown() override {
        queue_.Stop();
        manager_.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Rows in the main database file alone, so they show only once the watch has checkpointed.
    std::int64_t RowsInMainFile() { return RowsInFileOnly((dir_ / "w.db").string()); }

    std::filesystem::path dir_;
    SQLiteManager manager_{testing::FastSettings()};
    DbWriteQueue queue_{&manager_, testing::FastTimings()};
};

TEST_F(WalWatchTest, ChangesFromTheQueueAndFromOtherThreadsAreCheckpointed) {
    const struct {
        const char* name;
        bool queued;
        std::int64_t rows_after;
    } steps[] = {
        {"queued writes", true, 50},
        {"idle turns with nothing new", true, 50},
        {"direct write on the connection", false, 51},
        {"queued again", true, 101},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::int64_t add = step.rows_after - std::max<std::int64_t>(0, RowsInMainFile());
        for (std::int64_t i = 0; i < add; ++i) {
            if (step.queued) {
                ASSERT_TRUE(queue_.EnqueueWrite(
                    [this] {
                        return manager_.ExecuteSQL("INSERT INTO t VALUES (1)")
                                   ? DbResult::Ok(1)
                                   : DbResult::Fail("insert failed");
                    },
                    "insert", true));
            } else {
                ASSERT_TRUE(manager_.ExecuteSQL("INSERT INTO t VALUES (2)"));
            }
        }
        ASSERT_TRUE(queue_.WaitForDrain(10000));
        EXPECT_TRUE(WaitUntil([&] { return RowsInMainFile() == step.rows_after; })) << RowsInMainFile();
    }
}

// Commits in the log sync nothing; a checkpoint syncs the log and the database file. A log file
// past the emergency size stays that size once checkpointed (the log rewinds inside it), so
// small commits after that are no emergency: until the regular interval ends nothing is synced,
// and a clean stop still leaves every row in the database file.
TEST(WalWatchSyncs, SmallCommitsAfterACheckpointSyncNothingUntilTheIntervalEnds) {
    testing::FullDiskVfs disk;  // counts syncs; outlives the connection
    const auto dir = testing::MakeTempDir("walsyncs");
    const std::string path = (dir / "s.db").string();
    {
        SQLiteManager manager(testing::FastSettings());
        ASSERT_TRUE(manager.Initialize(path));
        ASSERT_TRUE(manager.ExecuteSQL("CREATE TABLE t(x)"));
        auto timings = testing::FastTimings();
        timings.checkpoint_interval = std::chrono::hours(1);
        timings.emergency_cooldown = std::chrono::milliseconds(0);
        WriteQueueLimits limits;
        limits.emergency_wal_bytes = 64 * 1024;
        DbWriteQueue queue(&manager, timings, limits);
        queue.Start();
        auto insert = [&] {
            return queue.EnqueueWrite(
                [&] {
                    return manager.ExecuteSQL("INSERT INTO t VALUES (randomblob(300))")
                               ? DbResult::Ok(1)
                               : DbResult::Fail("insert failed");
                },
                "insert", true);
        };
        // A log of some 80 pages, past the emergency size.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(insert());
        ASSERT_TRUE(queue.WaitForDrain(10000));
        // The first long log is checkpointed at once.
        auto rows_in_file = [&] { return RowsInFileOnly(path); };
        ASSERT_TRUE(WaitUntil([&] { return rows_in_file() == 1000; })) << rows_in_file();
        // The first commit after it starts the log over, which syncs the log's new header.
        ASSERT_TRUE(insert());
        ASSERT_TRUE(queue.WaitForDrain(10000));
        const int synced = disk.Syncs();
        // One commit at a time (a page or two each, well within the log's file), the watch running
        // between them.
        for (int i = 0; i < 19; ++i) {
            ASSERT_TRUE(insert());
            ASSERT_TRUE(queue.WaitForDrain(10000));
        }
        EXPECT_EQ(disk.Syncs(), synced);
        EXPECT_EQ(rows_in_file(), 1000);
        queue.Stop();
        manager.Shutdown();
    }
    EXPECT_EQ(RowsInFileOnly(path), 1020);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace Korvalis::Database
