/*
 * Exercises the collector against a ManualClock, so time moves only when a test advances it. The
 * tests cover name validation and clamping, the ten-sample and thousand-sample window rules, the
 * 31-second execution gap, and the caps on windows and profiles. They also cover persistence
 * through a real SQLite file. SignatureDatabase builds the manager, writer queue and handler,
 * creates the table and starts the writer. Rows reads results back as text. Tests call Drain
 * before querying, so queued writes are finished first. SignatureTest pins the environment and
 * supplies the shared clock, a Find helper and a vector that keeps found pointers valid.
 */
#include "Core/che/memory/behavioral_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "Core/che/common/che_test_support.h"
#include "Core/che/memory/database_signature_store.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"

namespace Korvalis::CHE {
namespace {

using testing::TempDir;
// The manual clock's starting tick count. Stored seconds are compared against kStart /
// kTicksPerSecond.
constexpr std::int64_t kStart = 17000000000000000LL;  // 2023-11-14

// No unique constraint exists on process_name. One row per name and path comes only from the
// store's update-then-insert statements. The defaults on signature_id, the dates, trust_score and
// execution_count fill the columns that a test insert leaves out.
const char* kSchema =
    "CREATE TABLE che_behavioral_signatures ("
    " signature_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),"
    " machine_id TEXT NOT NULL, process_name TEXT NOT NULL, process_path TEXT,"
    " cpu_signature TEXT, memory_signature TEXT, io_signature TEXT, network_signature TEXT, gpu_signature "
    "TEXT,"
    " avg_cpu_usage REAL, avg_memory_mb REAL, avg_io_mbps REAL, avg_network_mbps REAL,"
    " typical_duration_seconds INTEGER, category TEXT DEFAULT 'unknown', trust_score REAL DEFAULT 0.5,"
    " anomaly_count INTEGER DEFAULT 0, first_seen INTEGER DEFAULT (strftime('%s','now')),"
    " last_seen INTEGER DEFAULT (strftime('%s','now')), execution_count INTEGER DEFAULT 1);";

// A real SQLite file behind the storage facade, with its writer thread.
class SignatureDatabase {
  public:
    // Members are built in declaration order: manager_, then queue_ (given its address), then
    // handler_ (referring to both). ok_ is true only when opening the file and creating the table
    // both succeed. The writer is started regardless.
    explicit SignatureDatabase(const std::string& path)
        : queue_(&manager_, Timings()), handler_(manager_, queue_) {
        ok_ = manager_.Initialize(path) && manager_.ExecuteSQL(kSchema);
        queue_.Start();
    }
    // The writer is stopped before the manager shuts down, so no queued write runs against a
    // closed database.
    ~SignatureDatabase() {
        queue_.Stop();
        manager_.Shutdown();
    }
    bool Ok() const { return ok_; }
    // Each call makes a new store over the same manager and handler, so a collector built after a
    // restart sees what the earlier one wrote.
    std::shared_ptr<SignatureStore> Store() {
        return std::make_shared<DatabaseSignatureStore>(manager_, handler_);
    }
    // True when the queue emptied within the wait, so a following Rows sees every queued write.
    bool Drain() { return queue_.WaitForDrain(10000); }
    Database::SQLiteManager& Manager() { return manager_; }
    Database::DbWriteQueue& Queue() { return queue_; }

    // Every column is read as text. A statement that fails to prepare yields no rows.
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        auto stmt = manager_.Prepare(sql);
        while (stmt && stmt->StepRow()) {
            std::vector<std::string> row;
            for (int i = 0; i < stmt->ColumnCount(); ++i) row.push_back(stmt->GetText(i));
            rows.push_back(row);
        }
        return rows;
    }

  private:
    // With no start delay and a short idle wait, queued writes run promptly during tests.
    static Database::WriteQueueTimings Timings() {
        Database::WriteQueueTimings t;
        t.start_delay = std::chrono::milliseconds(0);
        t.idle_wait = std::chrono::milliseconds(5);
        return t;
    }
    Database::SQLiteManager manager_;
    Database::DbWriteQueue queue_;
    Database::DbOperationsHandler handler_;
    bool ok_ = false;
};

class SignatureTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    // The returned pointer points into the given vector, so it stays valid only while that vector
    // lives; all_ holds the results most tests search.
    const BehavioralSignature* Find(const std::vector<BehavioralSignature>& all, const std::string& name) {
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const BehavioralSignature& s) { return s.process_name == name; });
        return it == all.end() ? nullptr : &*it;
    }
    // One clock per test, shared with every collector the test builds.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
    std::vector<BehavioralSignature> all_;
};

// Empty and 257-byte names are rejected and a 256-byte name is accepted, leaving exactly one
// profile.
TEST_F(SignatureTest, NamesAndLimits) {
    BehavioralSignatureCollector c(nullptr, clock_);
    c.RecordProcessBehavior("", "/bin/x", 1, 1, 1, 1);
    c.RecordProcessBehavior(std::string(257, 'a'), "/bin/x", 1, 1, 1, 1);
    c.RecordProcessBehavior(std::string(256, 'b'), "/bin/b", 1, 1, 1, 1);
    ASSERT_EQ(c.GetAllSignatures().size(), 1u);

    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in[4];
        double out[4];
    } cases[] = {
        {{150, -3, 20000, 20000}, {100, 0, 10000, 10000}},
        {{50, 2e6, -1, 5}, {50, 1000000, 0, 5}},
        {{nan, nan, inf, -inf}, {100, 1000000, 10000, 0}},
    };
    for (const auto& k : cases) {
        // Each case uses a fresh collector with ten equal samples, so each average equals the
        // clamped input. Examples: NaN CPU gives 100, NaN memory gives 1000000, infinite I/O gives
        // 10000 and negative infinite network gives 0.
        BehavioralSignatureCollector one(nullptr, clock_);
        for (int i = 0; i < 10; ++i)
            one.RecordProcessBehavior("proc", "/p", k.in[0], k.in[1], k.in[2], k.in[3]);
        auto s = one.GetAllSignatures().at(0);
        EXPECT_EQ(s.avg_cpu_usage, k.out[0]);
        EXPECT_EQ(s.avg_memory_mb, k.out[1]);
        EXPECT_EQ(s.avg_io_mbps, k.out[2]);
        EXPECT_EQ(s.avg_network_mbps, k.out[3]);
    }
}

// Nine samples leave the averages at 0. The tenth makes CPU the mean of 1..10, which is 5.5, and
// memory the mean of 10..100, which is 55. first_seen is the first sample's time, kStart plus 5
// seconds. The differing path is ignored.
TEST_F(SignatureTest, AveragesFromTheTenthSampleAndWindowOfThousand) {
    BehavioralSignatureCollector c(nullptr, clock_);
    for (int i = 1; i <= 9; ++i) {
        clock_->AdvanceSeconds(5);
        c.RecordProcessBehavior("app", "/usr/bin/app", i, 10 * i, 0, 0);
    }
    auto s = c.GetAllSignatures().at(0);
    EXPECT_EQ(s.execution_count, 1);
    EXPECT_EQ(s.avg_cpu_usage, 0);
    EXPECT_EQ(s.first_seen, kStart + 5 * kTicksPerSecond);
    c.RecordProcessBehavior("app", "/elsewhere/app", 10, 100, 0, 0);
    s = c.GetAllSignatures().at(0);
    EXPECT_DOUBLE_EQ(s.avg_cpu_usage, 5.5);
    EXPECT_DOUBLE_EQ(s.avg_memory_mb, 55);
    EXPECT_EQ(s.process_path, "/usr/bin/app");
    EXPECT_EQ(s.last_seen, clock_->NowTicks());

    for (int i = 11; i <= 1001; ++i)
        c.RecordProcessBehavior("app", "/usr/bin/app", i % 2 == 0 ? 100 : 0, 0, 0, 0);
    // Samples 2 .. 1001 remain: 500 of value 100 among the even ones 12..1000, and 2,4,..10.
    double expected = 0;
    for (int i = 2; i <= 1001; ++i) expected += i <= 10 ? i : (i % 2 == 0 ? 100 : 0);
    // The samples come 5 seconds apart or with no gap, so they stay a single execution throughout.
    EXPECT_DOUBLE_EQ(c.GetAllSignatures().at(0).avg_cpu_usage, expected / 1000);
}

// Each gap is compared with 31 seconds: 5 gives 1, 30 gives 1, 31 gives 2, 5 gives 2, and 100
// gives 3 executions.
TEST_F(SignatureTest, ExecutionsStartAfterThirtyOneSecondsOfSilence) {
    BehavioralSignatureCollector c(nullptr, clock_);
    c.RecordProcessBehavior("job", "/j", 1, 1, 1, 1);
    struct Step {
        double gap_seconds;
        int executions;
    } steps[] = {{5, 1}, {30, 1}, {31, 2}, {5, 2}, {100, 3}};
    for (const auto& st : steps) {
        clock_->AdvanceSeconds(st.gap_seconds);
        c.RecordProcessBehavior("job", "/j", 1, 1, 1, 1);
        EXPECT_EQ(c.GetAllSignatures().at(0).execution_count, st.executions) << st.gap_seconds;
    }
}

TEST_F(SignatureTest, SampleWindowsOfEndedProcessesMakeRoomRunningOnesStay) {
    const auto max = BehavioralSignatureCollector::kMaxWindows;
    BehavioralSignatureCollector c(nullptr, clock_);
    // A full table of running processes: a newcomer cannot push any of them out.
    for (std::size_t i = 0; i < max; ++i) c.RecordProcessBehavior("run" + std::to_string(i), "", 1, 1, 0, 0);
    // Every window was sampled only 5 seconds ago, under the gap, so none has ended and the
    // newcomer's window is added as the 129th.
    clock_->AdvanceSeconds(5);
    c.RecordProcessBehavior("newcomer", "", 1, 1, 0, 0);
    EXPECT_EQ(c.SampleWindowCount(), max + 1);
    for (std::size_t i = 0; i < max; ++i) c.RecordProcessBehavior("run" + std::to_string(i), "", 1, 1, 0, 0);
    for (const auto& s : c.GetAllSignatures()) EXPECT_EQ(s.execution_count, 1) << s.process_name;

    // Short-lived processes, each seen once and gone: the windows stay bounded, the profiles
    // within theirs (the ones seen least recently go: the first table's).
    for (int i = 0; i < 1000; ++i) {
        // Forty seconds exceeds the 31-second gap, so by each newcomer the oldest window has ended
        // and is dropped. The count stays at max + 1. The profiles grow to 1129 names, so the 105
        // seen least recently are evicted, all from the first table.
        clock_->AdvanceSeconds(40);
        c.RecordProcessBehavior("short" + std::to_string(i), "", 1, 1, 0, 0);
    }
    EXPECT_LE(c.SampleWindowCount(), max + 1);
    EXPECT_EQ(c.GetAllSignatures().size(),
              std::min(max + 1 + 1000, BehavioralSignatureCollector::kMaxSignatures));
    // A dropped process that comes back is a new execution with its profile kept.
    c.RecordProcessBehavior("short0", "", 1, 1, 0, 0);
    for (const auto& s : c.GetAllSignatures()) {
        if (s.process_name == "short0") {
            EXPECT_EQ(s.execution_count, 2);
        }
    }
}

// The quoted name checks that values are bound rather than spliced into SQL. The long name is cut
// to 100 bytes. The UTF-8 name is cut to 99 bytes because its two-byte character spans bytes 99
// and 100.
TEST_F(SignatureTest, RoundTripThroughSQLite) {
    TempDir dir;
    SignatureDatabase db(dir.File("korvalis.db"));
    ASSERT_TRUE(db.Ok());
    const std::string quoted = "O'Brien's \"tool\"'); DROP TABLE che_behavioral_signatures; --";
    const std::string long_name = std::string(150, 'n');
    const std::string utf8_name = std::string(99, 'u') + "\xC3\xA9" + "tail";  // é straddles byte 100
    {
        BehavioralSignatureCollector c(db.Store(), clock_);
        EXPECT_TRUE(c.GetAllSignatures().empty());
        for (int i = 0; i < 10; ++i) {
            c.RecordProcessBehavior(quoted, "/opt/it's here/tool", 12.345678901, 256, 1.5, 0.25);
            c.RecordProcessBehavior(long_name, "/bin/long", 1, 2, 3, 4);
            c.RecordProcessBehavior(utf8_name, "/bin/u", 1, 2, 3, 4);
        }
        ASSERT_TRUE(c.SaveToDatabase());
        ASSERT_TRUE(db.Drain());
        // Sixty seconds of silence exceeds the gap, so the next sample starts execution 2. The
        // second save then updates the existing row, whose name and path match.
        clock_->AdvanceSeconds(60);
        for (int i = 0; i < 10; ++i)
            c.RecordProcessBehavior(quoted, "/opt/it's here/tool", 50, 512, 1.5, 0.25);
        ASSERT_TRUE(c.SaveToDatabase());
        ASSERT_TRUE(db.Drain());
    }
    // The path's quote is doubled as an SQL literal. first_seen keeps its original value because
    // the update leaves that column alone.
    auto rows = db.Rows(
        "SELECT process_name, execution_count, last_seen, first_seen FROM che_behavioral_signatures "
        "WHERE process_path = '/opt/it''s here/tool'");
    ASSERT_EQ(rows.size(), 1u) << "second save must update, not insert";
    EXPECT_EQ(rows[0][0], quoted);
    EXPECT_EQ(rows[0][1], "2");
    EXPECT_EQ(rows[0][2], std::to_string(clock_->NowTicks() / kTicksPerSecond));
    EXPECT_EQ(rows[0][3], std::to_string(kStart / kTicksPerSecond));
    EXPECT_EQ(db.Rows("SELECT 1 FROM che_behavioral_signatures WHERE process_name = '" +
                      std::string(100, 'n') + "'")
                  .size(),
              1u);
    EXPECT_EQ(
        db.Rows("SELECT 1 FROM che_behavioral_signatures WHERE process_name = '" + std::string(99, 'u') + "'")
            .size(),
        1u);

    // After the restart, memory averages the ten samples at 256 and the ten at 512, giving 384.
    // trust_score comes from the column default of 0.5.
    clock_->AdvanceSeconds(3600);
    BehavioralSignatureCollector restarted(db.Store(), clock_);
    all_ = restarted.GetAllSignatures();
    ASSERT_EQ(all_.size(), 3u);
    const BehavioralSignature* s = Find(all_, quoted);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->process_path, "/opt/it's here/tool");
    EXPECT_EQ(s->execution_count, 2);
    EXPECT_DOUBLE_EQ(s->avg_memory_mb, 384);
    EXPECT_EQ(s->first_seen, kStart);
    EXPECT_DOUBLE_EQ(s->trust_score, 0.5);
    // The first sample after a restart is a new execution.
    restarted.RecordProcessBehavior(quoted, "/opt/it's here/tool", 1, 1, 1, 1);
    EXPECT_EQ(Find(restarted.GetAllSignatures(), quoted)->execution_count, 3);
}

TEST_F(SignatureTest, LoadingRules) {
    TempDir dir;
    SignatureDatabase db(dir.File("korvalis.db"));
    ASSERT_TRUE(db.Ok());
    // The two 'dup' rows test that the first row read wins. 'nodates' tests NULL path and zero
    // dates. 'foreign' has another machine_id and is filtered out by the store's query.
    ASSERT_TRUE(
        db.Manager().ExecuteSQL("INSERT INTO che_behavioral_signatures (machine_id, process_name, "
                                "process_path, avg_cpu_usage, trust_score, "
                                "anomaly_count, execution_count, first_seen, last_seen) VALUES "
                                "('local', 'dup', '/first', 1, 0.9, 2, 5, 1000, 2000),"
                                "('local', 'dup', '/second', 2, 0.1, 0, 1, 1000, 2000),"
                                "('local', 'nodates', NULL, 3, 0.5, 0, 1, 0, 0),"
                                "('other', 'foreign', '/f', 4, 0.5, 0, 1, 1000, 1000);"));
    BehavioralSignatureCollector c(db.Store(), clock_);
    all_ = c.GetAllSignatures();
    ASSERT_EQ(all_.size(), 2u);
    const BehavioralSignature* dup = Find(all_, "dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->process_path, "/first");
    EXPECT_DOUBLE_EQ(dup->trust_score, 0.9);
    EXPECT_EQ(dup->anomaly_count, 2);
    EXPECT_EQ(dup->first_seen, 1000 * kTicksPerSecond);
    EXPECT_EQ(dup->last_seen, 2000 * kTicksPerSecond);
    const BehavioralSignature* nodates = Find(all_, "nodates");
    ASSERT_NE(nodates, nullptr);
    EXPECT_EQ(nodates->process_path, "");
    EXPECT_EQ(nodates->first_seen, clock_->NowTicks());
    EXPECT_EQ(nodates->last_seen, nodates->first_seen);
}

// The missing table makes the load fail. The queue is never started, so the save cannot complete
// and returns false. The null store returns false too.
TEST_F(SignatureTest, WithoutDatabase) {
    TempDir dir;
    {
        // A database without the table: nothing loads, saving is handed over and fails there.
        Database::SQLiteManager manager;
        ASSERT_TRUE(manager.Initialize(dir.File("empty.db")));
        Database::DbWriteQueue queue(&manager);
        Database::DbOperationsHandler handler(manager, queue);
        BehavioralSignatureCollector c(std::make_shared<DatabaseSignatureStore>(manager, handler), clock_);
        c.RecordProcessBehavior("x", "/x", 1, 1, 1, 1);
        EXPECT_EQ(c.GetAllSignatures().size(), 1u);
        // The writer queue is not running: the save says so.
        EXPECT_FALSE(c.SaveToDatabase());
        manager.Shutdown();
    }
    BehavioralSignatureCollector none(nullptr, clock_);
    none.RecordProcessBehavior("x", "/x", 1, 1, 1, 1);
    EXPECT_FALSE(none.SaveToDatabase());
}

// A save answers whether the profiles are in the database, not whether a write was queued.
TEST_F(SignatureTest, SaveSaysWhetherTheRowsWereWritten) {
    TempDir dir;
    SignatureDatabase db(dir.File("korvalis.db"));
    ASSERT_TRUE(db.Ok());
    struct Case {
        const char* name;
        std::function<bool()> apply, heal;
        bool saved;
    };
    // Each helper captures the literal's pointer, which stays valid for the whole program.
    auto sql = [&](const char* text) { return [&db, text] { return db.Manager().ExecuteSQL(text); }; };
    const Case cases[] = {
        {"written", [] { return true; }, [] { return true; }, true},
        {"table renamed", sql("ALTER TABLE che_behavioral_signatures RENAME TO moved_away"),
         sql("ALTER TABLE moved_away RENAME TO che_behavioral_signatures"), false},
        {"read-only database", sql("PRAGMA query_only = 1"), sql("PRAGMA query_only = 0"), false},
        {"writer stopped",
         [&] {
             db.Queue().Stop();
             return true;
         },
         [&] {
             db.Queue().Start();
             return true;
         },
         false},
    };
    // One collector serves all cases, so each save rewrites earlier profiles by update as well as
    // adding the case's new one.
    BehavioralSignatureCollector c(db.Store(), clock_);
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string name = "proc'" + std::to_string(++n);
        c.RecordProcessBehavior(name, "/bin/p", 1, 2, 3, 4);
        const std::string count =
            "SELECT COUNT(*) FROM che_behavioral_signatures WHERE process_name = 'proc''" +
            std::to_string(n) + "'";
        ASSERT_TRUE(tc.apply());
        EXPECT_EQ(c.SaveToDatabase(), tc.saved);
        ASSERT_TRUE(tc.heal());
        ASSERT_TRUE(db.Drain());
        EXPECT_EQ(db.Rows(count).at(0).at(0), tc.saved ? "1" : "0") << "a failed save keeps none of its rows";
        EXPECT_TRUE(c.SaveToDatabase());
        EXPECT_EQ(db.Rows(count).at(0).at(0), "1") << "written by the time the save answered";
        EXPECT_TRUE(db.Manager().IsAutocommit());
    }
}

// Old profiles already stored, last seen long before the test's clock: old1 the longest ago.
constexpr int kStoredOld = static_cast<int>(BehavioralSignatureCollector::kMaxSignatures) + 76;
// The recursive query numbers rows 1..1100, naming them old1..old1100 with last_seen of 1000 + i
// seconds, so old1 is the oldest.
std::string InsertOldRows() {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kStoredOld) +
           ") INSERT INTO che_behavioral_signatures (machine_id, process_name, process_path, first_seen, "
           "last_seen) SELECT 'local', 'old' || i, '/o', 1000, 1000 + i FROM n;";
}

// Thousands of short-lived programs, each under a new name, beside one that runs throughout:
// the profiles seen least recently go, from memory and from the table, and a restart loads no
// more than are kept.
TEST_F(SignatureTest, NameChurnKeepsTheProfilesSeenLast) {
    constexpr std::size_t kMax = BehavioralSignatureCollector::kMaxSignatures;
    TempDir dir;
    SignatureDatabase db(dir.File("korvalis.db"));
    ASSERT_TRUE(db.Ok());
    ASSERT_TRUE(db.Manager().ExecuteSQL(InsertOldRows()));
    const std::string count = "SELECT COUNT(*) FROM che_behavioral_signatures";
    auto has = [&](const std::string& name) {
        return !db.Rows("SELECT 1 FROM che_behavioral_signatures WHERE process_name = '" + name + "'")
                    .empty();
    };
    {
        BehavioralSignatureCollector c(db.Store(), clock_);
        all_ = c.GetAllSignatures();
        EXPECT_EQ(all_.size(), kMax);
        EXPECT_NE(Find(all_, "old" + std::to_string(kStoredOld)), nullptr);
        EXPECT_EQ(Find(all_, "old1"), nullptr);

        const int cycles = 3000;
        for (int i = 0; i < cycles; ++i) {
            clock_->AdvanceSeconds(1);
            c.RecordProcessBehavior("build-daemon", "/usr/bin/build-daemon", 3, 40, 0, 0);
            c.RecordProcessBehavior("cc1-" + std::to_string(i), "/tmp/b/cc1-" + std::to_string(i), 90, 20, 1,
                                    0);
            if (i % 100 == 0) {
                EXPECT_LE(c.GetAllSignatures().size(), kMax);
            }
            if (i % 1000 == 999) {
                ASSERT_TRUE(c.SaveToDatabase());
                EXPECT_EQ(db.Rows(count).at(0).at(0), std::to_string(kMax)) << i;
            }
        }
        all_ = c.GetAllSignatures();
        EXPECT_EQ(all_.size(), kMax);
        ASSERT_NE(Find(all_, "build-daemon"), nullptr);
        EXPECT_EQ(Find(all_, "build-daemon")->execution_count, 1) << "running throughout: never dropped";
        EXPECT_NE(Find(all_, "cc1-" + std::to_string(cycles - 1)), nullptr);
        EXPECT_EQ(Find(all_, "cc1-0"), nullptr);
        EXPECT_LE(c.SampleWindowCount(), BehavioralSignatureCollector::kMaxWindows);
    }
    EXPECT_TRUE(has("build-daemon"));
    EXPECT_TRUE(has("cc1-2999"));
    EXPECT_FALSE(has("cc1-0"));
    EXPECT_FALSE(has("old" + std::to_string(kStoredOld)));

    // The table holds exactly 1024 rows, and all of them load.
    BehavioralSignatureCollector restarted(db.Store(), clock_);
    all_ = restarted.GetAllSignatures();
    EXPECT_EQ(all_.size(), kMax);
    EXPECT_NE(Find(all_, "build-daemon"), nullptr);
}

// A collector that could not read the table never saw what it holds: its save trims nothing.
TEST_F(SignatureTest, SaveAfterAFailedLoadKeepsTheStoredProfiles) {
    TempDir dir;
    SignatureDatabase db(dir.File("korvalis.db"));
    ASSERT_TRUE(db.Ok());
    ASSERT_TRUE(db.Manager().ExecuteSQL(InsertOldRows()));
    ASSERT_TRUE(db.Manager().ExecuteSQL("ALTER TABLE che_behavioral_signatures RENAME TO away"));
    BehavioralSignatureCollector c(db.Store(), clock_);
    ASSERT_TRUE(db.Manager().ExecuteSQL("ALTER TABLE away RENAME TO che_behavioral_signatures"));
    c.RecordProcessBehavior("new", "/bin/new", 1, 1, 1, 1);
    ASSERT_TRUE(c.SaveToDatabase());
    EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM che_behavioral_signatures").at(0).at(0),
              std::to_string(kStoredOld + 1));
}

// A two-byte character cut at 3 and a three-byte character cut at 4 both fall back to "ab". A cut
// at 5 is the full length and returns the text unchanged.
TEST(CutUtf8Test, CutsOnCharacterBoundaries) {
    EXPECT_EQ(BehavioralSignatureCollector::CutUtf8("abc", 100), "abc");
    EXPECT_EQ(BehavioralSignatureCollector::CutUtf8("abcdef", 3), "abc");
    EXPECT_EQ(BehavioralSignatureCollector::CutUtf8("ab\xC3\xA9z", 3), "ab");
    EXPECT_EQ(BehavioralSignatureCollector::CutUtf8("ab\xE2\x82\xAC", 4), "ab");
    EXPECT_EQ(BehavioralSignatureCollector::CutUtf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

}  // namespace
}  // namespace Korvalis::CHE
