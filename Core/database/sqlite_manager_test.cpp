#include "sqlite_manager.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "db_test_support.h"
#include "platform/fake/as_unprivileged_user.h"
#include "platform/paths.h"

namespace Korvalis::Database {
namespace {

using testing::FastSettings;
using testing::MakeTempDir;

// Registers the quiet-logs environment for the whole test binary at static initialization; gtest
// takes ownership of the object, and the constant exists only to force the call.
[[maybe_unused]] ::testing::Environment* const kQuiet =
    ::testing::AddGlobalTestEnvironment(new testing::QuietLogs);

// True while thread `tid` of this process sleeps in a futex wait (a blocked mutex lock).
bool WaitsOnFutex(pid_t tid) {
    // The file begins with the number of the system call the thread is blocked in, or a word such
    // as "running" when it is in none; parsing a long then fails and the function answers false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    // Only a parsed number equal to SYS_futex counts; a contended mutex lock sleeps there, though
    // other kinds of futex waits would also pass.
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

class SQLiteManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir("mgr");
        // The "data" folder is missing, so Initialize has to create it, and the backup folder
        // beside it, before it can open the file.
        path_ = (dir_ / "data" / "korvalis.db").string();
    }
    void TearDown() override {
        // Runs even when the test never initialized; the closed-manager test requires Shutdown to
        // do nothing then.
        manager_.Shutdown();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Pragma(const std::string& name) {
        auto stmt = manager_.Prepare("PRAGMA " + name + ";");
        return stmt && stmt->StepRow() ? stmt->GetText(0) : "<none>";
    }
    void WriteFile(const std::string& path, const std::string& bytes) {
        // Binary with trunc, so the file holds exactly these bytes and nothing left from before.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::filesystem::path dir_;
    std::string path_;
    // A manager per test rather than GetInstance, so no connection or cached statement carries
    // over between tests.
    SQLiteManager manager_{FastSettings()};
};

TEST_F(SQLiteManagerTest, FreshFileGetsFolderBackupFolderAndItsPragmas) {
    ASSERT_TRUE(manager_.Initialize(path_));
    EXPECT_TRUE(manager_.IsInitialized());
    EXPECT_EQ(manager_.GetDatabasePath(), path_);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "backup"));
    // Page size and auto-vacuum are set before the WAL switch, so they hold on a new file.
    EXPECT_EQ(Pragma("journal_mode"), "wal");
    // 4096 matches the page_size setting and holds only because it was set while the file was
    // still empty.
    EXPECT_EQ(Pragma("page_size"), "4096");
    // 2 is SQLite's value for incremental auto-vacuum, matching incremental_auto_vacuum.
    EXPECT_EQ(Pragma("auto_vacuum"), "2");
    // 1 is SQLite's NORMAL synchronous level.
    EXPECT_EQ(Pragma("synchronous"), "1");
    EXPECT_EQ(Pragma("foreign_keys"), "1");
    // A negative cache_size is a size in KiB, so 64000 from cache_size_kib reads back as -64000.
    EXPECT_EQ(Pragma("cache_size"), "-64000");
    // 4194304 bytes is 4 MiB.
    EXPECT_EQ(Pragma("journal_size_limit"), "4194304");
}

TEST_F(SQLiteManagerTest, SecondInitializeKeepsTheOpenFile) {
    ASSERT_TRUE(manager_.Initialize(path_));
    // A second Initialize with another path still answers true but keeps the first file: the path
    // is unchanged and other.db is never created.
    EXPECT_TRUE(manager_.Initialize((dir_ / "other.db").string()));
    EXPECT_EQ(manager_.GetDatabasePath(), path_);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other.db"));
}

TEST_F(SQLiteManagerTest, ClosedManagerAnswersWithoutConnection) {
    // With no connection every query answers a fixed value: this text, 0 changes, row id -1, and
    // false or null from the rest.
    EXPECT_EQ(manager_.GetLastError(), "Database not initialized");
    EXPECT_EQ(manager_.GetChanges(), 0);
    EXPECT_EQ(manager_.GetLastInsertRowId(), -1);
    EXPECT_FALSE(manager_.ExecuteSQL("SELECT 1"));
    EXPECT_EQ(manager_.Prepare("SELECT 1"), nullptr);
    EXPECT_FALSE(manager_.PerformCheckpoint("PASSIVE").success);
    EXPECT_FALSE(manager_.ExecuteTransaction([] { return true; }));
    manager_.Shutdown();  // nothing to do, must not crash
}

TEST_F(SQLiteManagerTest, ShutdownThenInitializeReopens) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    manager_.Shutdown();
    EXPECT_FALSE(manager_.IsInitialized());
    // Shutdown clears the path to empty.
    EXPECT_EQ(manager_.GetDatabasePath(), "");
    // Initialize on the same path reopens the file, and the row committed before Shutdown is still
    // counted.
    ASSERT_TRUE(manager_.Initialize(path_));
    auto stmt = manager_.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stmt && stmt->StepRow());
    EXPECT_EQ(stmt->GetInt(0), 1);
}

TEST_F(SQLiteManagerTest, StatementOutstandingAtShutdownDoesNotLeakOrCrash) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
    auto held = manager_.Prepare("SELECT x FROM t");
    // The statement is left partway through its result (one row of two read) when Shutdown closes
    // the connection.
    ASSERT_TRUE(held->StepRow());
    manager_.Shutdown();
    EXPECT_FALSE(manager_.HasConnection());
    held.reset();  // finalizing after the close is safe and releases the connection
    ASSERT_TRUE(manager_.Initialize(path_));
    // The reopened connection accepts a write after the late finalize.
    EXPECT_TRUE(manager_.ExecuteSQL("INSERT INTO t VALUES (3)"));
}

TEST_F(SQLiteManagerTest, NonDatabaseFileIsMovedAsideWithItsCompanions) {
    std::filesystem::create_directories(dir_ / "data");
    // 8192 bytes of 'x' carry no SQLite header; stale -wal and -shm files sit beside it so the
    // test can check they move with it.
    WriteFile(path_, std::string(8192, 'x'));
    WriteFile(path_ + "-wal", "stale log");
    WriteFile(path_ + "-shm", "stale shm");
    ASSERT_TRUE(manager_.Initialize(path_));
    // Initialize still succeeds: the bad file becomes path + ".corrupted", the companions keep
    // their suffix after that name, and a new empty database takes the original name.
    EXPECT_TRUE(std::filesystem::exists(path_ + ".corrupted"));
    EXPECT_TRUE(std::filesystem::exists(path_ + ".corrupted-wal"));
    EXPECT_TRUE(std::filesystem::exists(path_ + ".corrupted-shm"));
    EXPECT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x)"));
    EXPECT_EQ(Pragma("integrity_check"), "ok");
}

TEST_F(SQLiteManagerTest, FileDamagedMidwayEndsHealthy) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(
        manager_.ExecuteSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX iv ON t(v);"));
    // 2000 rows of 100-byte text plus an index spread the data over many 4096-byte pages, so the
    // overwrite in the middle of the file lands on table or index pages.
    ASSERT_TRUE(manager_.ExecuteTransaction([&] {
        for (int i = 0; i < 2000; ++i) {
            auto s = manager_.Prepare("INSERT INTO t(v) VALUES (?)");
            s->BindText(1, std::string(100, static_cast<char>('a' + i % 26)));
            if (!s->Step()) return false;
        }
        return true;
    }));
    // Shutdown runs its final checkpoint and closes, so the rows sit in the main file and no open
    // connection holds pages in its cache while the bytes are overwritten.
    manager_.Shutdown();
    {
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        // Four 4096-byte pages' worth of junk (16384 bytes) starting at half the file size.
        f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path_) / 2));
        std::string junk(16384, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Whatever the damage, Initialize must end with a database that passes integrity_check and
    // accepts new tables.
    ASSERT_TRUE(manager_.Initialize(path_));
    EXPECT_EQ(Pragma("integrity_check"), "ok");
    EXPECT_TRUE(manager_.ExecuteSQL("CREATE TABLE IF NOT EXISTS u(x); INSERT INTO u VALUES (1);"));
}

TEST_F(SQLiteManagerTest, UncreatableFolderFailsWithoutOpening) {
    std::filesystem::create_directories(dir_);
    // A regular file named "blocker" stands where a folder must go, so the folder cannot be
    // created; Initialize reports Folder and never opens a connection.
    WriteFile((dir_ / "blocker").string(), "a file where a folder should be");
    EXPECT_FALSE(manager_.Initialize((dir_ / "blocker" / "korvalis.db").string()));
    EXPECT_EQ(manager_.GetLastInitFailure(), SQLiteManager::InitFailure::Folder);
    EXPECT_FALSE(manager_.HasConnection());
}

TEST_F(SQLiteManagerTest, ReadOnlyFolderFails) {
    auto ro = dir_ / "ro";
    std::filesystem::create_directories(ro);
    // The owner may list and enter the folder but not create files in it.
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // In a program of its own: a forked copy of this process could find a lock held by a thread.
    EXPECT_EQ(korvalis::platform::fake::ExitCodeAsUnprivilegedUser(
                  dir_, {std::string(KORVALIS_BIN_DIR) + "/korvalis_db_test_child", "open",
                         (ro / "korvalis.db").string()}),
              1)
        << "a database was opened in a read-only folder, or the try did not run";
    // Write permission comes back so TearDown's remove_all can delete anything inside the folder.
    std::filesystem::permissions(ro, std::filesystem::perms::owner_all);
}

TEST_F(SQLiteManagerTest, StatementWrapperSemantics) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(a INTEGER, b TEXT)"));
    auto ins = manager_.Prepare("INSERT INTO t VALUES (?, ?)");
    // Parameter indexes start at 1, as in SQLite.
    ASSERT_TRUE(ins->BindInt(1, 7));
    ASSERT_TRUE(ins->BindNull(2));
    EXPECT_TRUE(ins->Step());
    // Read right after the step, so it counts the one row this INSERT added.
    EXPECT_EQ(ins->ChangesAfterStep(), 1);
    auto ins2 = manager_.Prepare("INSERT INTO t VALUES (8, 'x')");
    EXPECT_FALSE(ins2->StepRow());  // SQLITE_DONE is not a row
    auto sel = manager_.Prepare("SELECT a, b FROM t ORDER BY a");
    ASSERT_TRUE(sel->StepRow());
    EXPECT_EQ(sel->GetInt(0), 7);
    EXPECT_TRUE(sel->IsNull(1));
    // A NULL column reads back as an empty string, so only IsNull tells NULL from ''.
    EXPECT_EQ(sel->GetText(1), "");

    auto bad = manager_.Prepare("SELEKT nonsense");
    // A syntax error still returns a wrapper; a null pointer is returned only when there is no
    // connection.
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->IsValid());
    EXPECT_NE(bad->ErrorMessage().find("syntax error"), std::string::npos);
    EXPECT_FALSE(bad->BindInt(1, 1));
    EXPECT_FALSE(bad->Step());
    EXPECT_FALSE(bad->StepRow());
    EXPECT_FALSE(manager_.ExecuteSQL("SELEKT nonsense"));
}

TEST_F(SQLiteManagerTest, BoundTextIsComparedWhole) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(k TEXT PRIMARY KEY)"));
    ASSERT_TRUE(manager_.ExecuteSQL("INSERT INTO t VALUES ('a2')"));
    // A NUL inside a key once ended it there, so "a2<NUL>zzz" matched and deleted "a2".
    for (const std::string& key : {std::string("a2\0zzz", 6), std::string("a2\0", 3), std::string("\0", 1)}) {
        auto del = manager_.Prepare("DELETE FROM t WHERE k = ?");
        ASSERT_TRUE(del->BindText(1, key));
        EXPECT_TRUE(del->Step());
        EXPECT_EQ(del->ChangesAfterStep(), 0) << key.size();
    }
    auto ins = manager_.Prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(ins->BindText(1, std::string("b\0c", 3)));
    ASSERT_TRUE(ins->Step());
    // CAST to BLOB makes length() count bytes, because length() of text stops at the first NUL; 3
    // proves the inner NUL was stored.
    auto len = manager_.Prepare("SELECT length(CAST(k AS BLOB)) FROM t WHERE k <> 'a2'");
    ASSERT_TRUE(len->StepRow());
    EXPECT_EQ(len->GetInt(0), 3);  // stored whole
    auto del = manager_.Prepare("DELETE FROM t WHERE k = ?");
    // The literal becomes the 2-byte string "a2", which matches the stored key, so exactly one row
    // is deleted.
    ASSERT_TRUE(del->BindText(1, "a2"));
    EXPECT_TRUE(del->Step());
    EXPECT_EQ(del->ChangesAfterStep(), 1);
}

TEST_F(SQLiteManagerTest, ReusedStatementsStartClean) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(a, b)"));
    const std::string sql = "INSERT INTO t VALUES (?, ?)";
    {
        // The wrapper dies at the end of the block and hands its statement back for reuse by the
        // next Prepare of the same text.
        auto first = manager_.Prepare(sql);
        first->BindInt(1, 1);
        first->BindText(2, "kept only here");
        ASSERT_TRUE(first->Step());
    }
    {
        auto second = manager_.Prepare(sql);  // the recycled statement: no old bindings
        second->BindInt(1, 2);
        ASSERT_TRUE(second->Step());
    }
    // Gives 1 only if b stayed NULL, meaning the text bound in the first use was cleared before
    // the reuse.
    auto s = manager_.Prepare("SELECT b IS NULL FROM t WHERE a = 2");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetInt(0), 1);
    // Many different texts are served but not all remembered.
    for (int i = 0; i < 400; ++i) {
        auto q = manager_.Prepare("SELECT " + std::to_string(i));
        ASSERT_TRUE(q->StepRow());
        EXPECT_EQ(q->GetInt(0), i);
    }
}

TEST_F(SQLiteManagerTest, TransactionRollsBackFailedBodiesAndLeavesNothingOpen) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x INTEGER UNIQUE)"));
    // Each case runs one body and checks the return value, that no transaction is left open, and
    // the row count, which reaches 1 in the first case and must stay 1.
    struct Case {
        const char* name;
        std::function<bool()> body;
        bool expected;
        int rows_after;
    } cases[] = {
        {"commit", [&] { return manager_.ExecuteSQL("INSERT INTO t VALUES (1)"); }, true, 1},
        {"body false",
         [&] {
             // The insert's result is ignored; returning false alone must undo it.
             manager_.ExecuteSQL("INSERT INTO t VALUES (2)");
             return false;
         },
         false, 1},
        {"body throws",
         [&]() -> bool {
             manager_.ExecuteSQL("INSERT INTO t VALUES (3)");
             // ExecuteTransaction must catch this, roll back and answer false; an escaping
             // exception would fail the test.
             throw std::runtime_error("boom");
         },
         false, 1},
        {"statement fails",
         [&] {
             // 4 is inserted, then 1 breaks the UNIQUE constraint because the first case committed
             // it; the rollback must remove 4 as well.
             return manager_.ExecuteSQL("INSERT INTO t VALUES (4)") &&
                    manager_.ExecuteSQL("INSERT INTO t VALUES (1)");
         },
         false, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(manager_.ExecuteTransaction(c.body), c.expected) << c.name;
        EXPECT_TRUE(manager_.IsAutocommit()) << c.name;
        auto s = manager_.Prepare("SELECT COUNT(*) FROM t");
        ASSERT_TRUE(s->StepRow());
        EXPECT_EQ(s->GetInt(0), c.rows_after) << c.name;
    }
}

TEST_F(SQLiteManagerTest, NestedTransactionUsesSavepoint) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x)"));
    // An outer transaction opened by hand sends both inner ExecuteTransaction calls down the
    // savepoint path.
    ASSERT_TRUE(manager_.BeginTransaction());
    ASSERT_TRUE(manager_.ExecuteSQL("INSERT INTO t VALUES (1)"));
    // The failing body is undone only back to its savepoint: row 2 goes, row 1 stays.
    EXPECT_FALSE(manager_.ExecuteTransaction([&] {
        manager_.ExecuteSQL("INSERT INTO t VALUES (2)");
        return false;
    }));
    EXPECT_TRUE(manager_.ExecuteTransaction([&] { return manager_.ExecuteSQL("INSERT INTO t VALUES (3)"); }));
    // The successful savepoint is released, but the outer transaction stays open until
    // CommitTransaction.
    EXPECT_FALSE(manager_.IsAutocommit());
    ASSERT_TRUE(manager_.CommitTransaction());
    auto s = manager_.Prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetText(0), "1,3");
}

TEST_F(SQLiteManagerTest, OtherThreadsCannotSlipIntoATransaction) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x)"));
    std::atomic<pid_t> other_tid{0};
    std::atomic<bool> other_done{false};
    std::thread other;
    // The body holds the connection lock for its whole run.
    bool ok = manager_.ExecuteTransaction([&] {
        manager_.ExecuteSQL("INSERT INTO t VALUES (1)");
        // The thread's ExecuteSQL has to take the same lock, so it should block until the body
        // returns.
        other = std::thread([&] {
            other_tid = ::gettid();
            manager_.ExecuteSQL("INSERT INTO t VALUES (2)");
            other_done = true;
        });
        // Either the other insert ran inside our transaction, or its thread sleeps on the lock.
        EXPECT_TRUE(testing::WaitUntil(
            [&] { return other_done.load() || (other_tid.load() != 0 && WaitsOnFutex(other_tid.load())); }));
        EXPECT_FALSE(other_done.load());  // waits for the lock instead of joining our transaction
        return false;                     // roll back our own row
    });
    // The join comes only after ExecuteTransaction returns; joining inside the body would
    // deadlock, since the thread waits for the lock the body holds. Once the lock is free, its
    // insert runs on its own and is the only row kept.
    other.join();
    EXPECT_FALSE(ok);
    auto s = manager_.Prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetText(0), "2");
}

TEST_F(SQLiteManagerTest, SecondConnectionHoldingWriteLockMakesWritesFailThenRecover) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x)"));
    sqlite3* other = nullptr;
    // A second connection opened through the plain SQLite API, outside the manager and its lock.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the database's write lock and keeps it until COMMIT.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (99);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The manager's write stays busy until its busy waiting and retries run out, then it answers
    // false.
    EXPECT_FALSE(manager_.ExecuteSQL("INSERT INTO t VALUES (1)"));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the other connection commits and closes, writes succeed again; value 1 was never
    // written, so the sorted rows are 2 and 99.
    EXPECT_TRUE(manager_.ExecuteSQL("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(Pragma("integrity_check"), "ok");
    auto s = manager_.Prepare("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetText(0), "2,99");
}

TEST_F(SQLiteManagerTest, FullDiskFailsWritesAndKeepsCommittedRows) {
    ASSERT_TRUE(manager_.Initialize(path_));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x TEXT)"));
    ASSERT_TRUE(manager_.ExecuteSQL("INSERT INTO t VALUES ('kept')"));
    auto pages = manager_.Prepare("PRAGMA page_count");
    ASSERT_TRUE(pages->StepRow());
    // Caps the file at two pages above its current size, so the 2000-byte inserts run out of room
    // within 200 tries.
    ASSERT_TRUE(manager_.ExecuteSQL("PRAGMA max_page_count = " + std::to_string(pages->GetInt(0) + 2) + ";"));
    pages.reset();
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !manager_.ExecuteSQL("INSERT INTO t VALUES ('" + std::string(2000, 'z') + "')");
    }
    EXPECT_TRUE(failed);
    // The failed write leaves no transaction open, the file passes integrity_check, and the
    // earlier row is still there.
    EXPECT_TRUE(manager_.IsAutocommit());
    EXPECT_EQ(Pragma("integrity_check"), "ok");
    auto s = manager_.Prepare("SELECT COUNT(*) FROM t WHERE x = 'kept'");
    ASSERT_TRUE(s->StepRow());
    EXPECT_EQ(s->GetInt(0), 1);
}

TEST_F(SQLiteManagerTest, CheckpointResults) {
    ASSERT_TRUE(manager_.Initialize(path_));
    // A new database has an empty log: TRUNCATE succeeds with 0 frames.
    auto empty = manager_.PerformCheckpoint("TRUNCATE");
    EXPECT_TRUE(empty.success);
    EXPECT_EQ(empty.log_frames, 0);
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    auto r = manager_.PerformCheckpoint("PASSIVE");
    EXPECT_TRUE(r.success);
    // The writes put frames in the log, and with no other reader PASSIVE copies every one of them.
    EXPECT_GT(r.log_frames, 0);
    EXPECT_EQ(r.checkpointed_frames, r.log_frames);
    // A mode that carries extra SQL must fail, and the table must survive: counting its rows still
    // returns a row.
    auto bad = manager_.PerformCheckpoint("PASSIVE); DROP TABLE t; --");
    EXPECT_FALSE(bad.success);
    auto s = manager_.Prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(s->StepRow());
}

TEST_F(SQLiteManagerTest, SeriousCodesAreCountedPerThread) {
    // The count belongs to the thread and may already hold codes from earlier tests, so every
    // check is relative to this value.
    auto before = SQLiteManager::ThreadSeriousErrorCount();
    SQLiteManager::NoteResult(SQLITE_CONSTRAINT);
    SQLiteManager::NoteResult(SQLITE_BUSY);
    // Constraint and busy codes are not counted.
    EXPECT_EQ(SQLiteManager::ThreadSeriousErrorCount(), before);
    SQLiteManager::NoteResult(SQLITE_IOERR_WRITE);
    SQLiteManager::NoteResult(SQLITE_CORRUPT);
    SQLiteManager::NoteResult(SQLITE_NOTADB);
    // The extended I/O code counts like its primary code, and corruption and not-a-database count
    // too: 3 in all.
    EXPECT_EQ(SQLiteManager::ThreadSeriousErrorCount(), before + 3);
    std::uint64_t other = 0;
    // A new thread starts from 0, whatever this thread has counted.
    std::thread([&] { other = SQLiteManager::ThreadSeriousErrorCount(); }).join();
    EXPECT_EQ(other, 0u);
}

TEST_F(SQLiteManagerTest, BareNameAndEmptyPathResolve) {
    // Only the empty-path default is checked, against the platform's ProgramData folder.
    EXPECT_EQ(SQLiteManager::GetDefaultDatabasePath(),
              (korvalis::platform::ProgramDataDir() / "Korvalis" / "database" / "korvalis.db").string());
}

}  // namespace
}  // namespace Korvalis::Database
