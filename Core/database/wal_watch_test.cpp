// The idle WAL watch skips checkpoints that would copy nothing; it must still copy every change,
// including changes made on the connection outside the queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_support.h"
#include "db_write_queue.h"

namespace Korvalis::Database {
namespace {

using testing::WaitUntil;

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

    // Rows in the main database file alone (the log is not read), so they show only once the
    // watch has checkpointed; -1 when the file cannot be read.
    std::int64_t RowsInMainFile() {
        const std::string uri = "file:" + (dir_ / "w.db").string() + "?immutable=1";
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

}  // namespace
}  // namespace Korvalis::Database
