/*
 * Tests the CHE save types by driving an AISaveManager against a test database: most tests fill
 * the fixture's source with patterns, anomalies, baselines or counters, ask for a critical save,
 * wait until the writer has run it and read the tables back with SQL. Ids and texts carry quotes
 * and SQL fragments to show that they end up stored as data, and saving twice shows which types
 * replace their rows and which add new ones. Further tests break the database with a dropped
 * table, a page limit or a held write lock. They check that the save is rolled back, the error is
 * kept and later saves work again.
 */
#include "che_save_types.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include <functional>

#include "ai_save_manager_test_support.h"
#include "lstm_network.h"

namespace Korvalis::CHE {
namespace {

using testing::SaveManagerFixture;
using testing::WaitUntil;

// Fixed time of the manual clock in seconds; rows stamped by a save (baselines' last_updated,
// learning metrics' timestamp) are expected to hold exactly this number.
constexpr std::int64_t kNowSeconds = 1700000000;
// A text with a quote and SQL after it, used as an id or component text; the test then checks that
// che_baselines still exists and that the text reads back unchanged.
constexpr const char* kHostile = "x'); DROP TABLE che_baselines; --";

// Converts seconds to the clock's tick unit, so stored second values such as 1690000000 can be
// compared with the ticks given to the records.
std::int64_t Ticks(std::int64_t seconds) { return seconds * kTicksPerSecond; }

// Parses a JSON column read back from the database; a parse failure is recorded as a non-fatal
// test failure showing the text, and the value returned may then be empty.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Each test gets its own manager over the fixture's source and storage, with time fixed by a
// manual clock so that saved timestamps are predictable.
class SaveTypesTest : public SaveManagerFixture {
  protected:
    void SetUp() override {
        SaveManagerFixture::SetUp();
        // The clock starts at kNowSeconds, converted to ticks.
        clock_ = std::make_shared<ManualClock>(Ticks(kNowSeconds), 400LL * 24 * 3600 * 1000000000LL);
        manager_ = std::make_unique<AISaveManager>(FastSaveTimings(), clock_);
        manager_->Initialize(&source, storage.handler.get());
        // Automatic saves are off and the interval is an hour, so only the saves a test asks for
        // write anything.
        manager_->EnableAutoSave(false);
        manager_->SetAutoSaveInterval(std::chrono::hours(1));
        // Start must follow Initialize, since the manager needs the source and the database
        // handler before it can write.
        manager_->Start();
    }
    void TearDown() override { manager_.reset(); }

    // Asks for a critical save and waits until the writer has run it.
    void SaveNow(SaveType type, const std::string& call) {
        // The source's call count is taken first, so the wait below only ends once this request's
        // save has reached the source.
        const std::size_t before = source.Count(call);
        manager_->RequestSave(type, true);
        ASSERT_TRUE(WaitUntil([&] { return source.Count(call) > before; }));
        // Drained must also hold before the test reads the tables, so that it never sees a save
        // that is only half written.
        ASSERT_TRUE(Drained());
    }

    // The columns of the first row of `sql` as text ("<null>" for NULL).
    std::vector<std::string> Row(const std::string& sql) {
        // Stays empty when the statement cannot be prepared or has no row, so the tests' size
        // checks fail instead of indexing past the end.
        std::vector<std::string> out;
        auto stmt = storage.manager->Prepare(sql);
        if (!stmt || !stmt->StepRow()) return out;
        for (int i = 0; i < stmt->ColumnCount(); ++i)
            out.push_back(stmt->IsNull(i) ? "<null>" : stmt->GetText(i));
        return out;
    }

    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AISaveManager> manager_;
};

// A value of -1 leaves that time field unset; the pattern-type check below expects an hour alone
// to give "daily", a weekday "weekly", a day of the month "monthly", a month "seasonal" and none
// of them "custom".
TemporalPattern MakeTemporal(std::string id, int hour, int weekday, int day, int month) {
    TemporalPattern p;
    p.pattern_id = std::move(id);
    p.hour_of_day = hour;
    p.day_of_week = weekday;
    p.day_of_month = day;
    p.month_of_year = month;
    // The first three numbers of each stats set come back as "min", "max" and "typical" in the
    // stored JSON ranges.
    p.cpu_stats = {1.5, 90, 40.25, 3, 10};
    p.memory_stats = {20, 70, 45.5, 2, 10};
    p.disk_stats = {0, 1234567.0, 10, 1, 10};
    p.network_stats = {0.00001, 5, 1, 1, 10};
    p.occurrence_count = 3;
    p.confidence_score = 0.52;
    p.created_at = Ticks(1690000000);
    p.last_matched = Ticks(1690000500) + 9999999;  // the fraction of a second is dropped
    p.description = "O'Brien's \"nightly\" build ünïcode";
    return p;
}

// Saves five temporal patterns, one of each kind, and one activity pattern whose texts hold quotes
// and SQL, then checks counts, types and column values.
TEST_F(SaveTypesTest, PatternsRoundTripWithQuotesAndSqlInTheirTexts) {
    PatternSnapshot snap;
    snap.temporal = {MakeTemporal(kHostile, 7, -1, -1, -1), MakeTemporal("weekly'2", 9, 2, -1, -1),
                     MakeTemporal("monthly", -1, -1, 15, -1), MakeTemporal("season", -1, -1, -1, 12),
                     MakeTemporal("always", -1, -1, -1, -1)};
    ActivityPattern a;
    a.pattern_id = "act'1";
    a.activity_name = "Robert'); DELETE FROM che_activity_patterns; --";
    a.peak_cpu = 97.5;
    a.peak_memory = 61.25;
    a.peak_disk_io = 1234567.0;
    a.typical_duration_seconds = 420;
    a.sample_count = 42;
    a.confidence_score = 0.8;
    a.user_labeled = true;
    a.first_seen = Ticks(1600000000);
    a.last_seen = Ticks(1600000100);
    snap.activity = {a};
    source.patterns = snap;

    SaveNow(SaveType::PATTERNS, "patterns");
    SaveNow(SaveType::PATTERNS, "patterns");  // a second save replaces, it does not add

    // Five and one rows after two saves show that a pattern save replaces the stored patterns
    // instead of adding to them.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_temporal_patterns"), 5);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_activity_patterns"), 1);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'che_baselines'"), 1);

    const std::pair<const char*, const char*> kinds[] = {{"x'); DROP TABLE che_baselines; --", "daily"},
                                                         {"weekly'2", "weekly"},
                                                         {"monthly", "monthly"},
                                                         {"season", "seasonal"},
                                                         {"always", "custom"}};
    for (const auto& [id, kind] : kinds) {
        SCOPED_TRACE(id);
        auto stmt =
            storage.manager->Prepare("SELECT pattern_type FROM che_temporal_patterns WHERE pattern_id = ?");
        stmt->BindText(1, id);
        ASSERT_TRUE(stmt->StepRow());
        EXPECT_EQ(stmt->GetText(0), kind);
    }
    // The doubled quote in 'weekly''2' is SQL's escape for the single quote inside the stored id.
    auto row = Row(
        "SELECT hour_of_day, day_of_week, day_of_month, month_of_year, occurrence_count, confidence_score, "
        "last_matched, created_at, description, auto_detected, typical_cpu_range, typical_disk_range, "
        "resource_patterns FROM che_temporal_patterns WHERE pattern_id = 'weekly''2'");
    ASSERT_EQ(row.size(), 13u);
    // Times are stored in whole seconds, and auto_detected reads back as "1" for these patterns.
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 10),
              (std::vector<std::string>{"9", "2", "-1", "-1", "3", "0.52", "1690000500", "1690000000",
                                        "O'Brien's \"nightly\" build ünïcode", "1"}));
    Json::Value cpu = ParseJson(row[10]);
    EXPECT_DOUBLE_EQ(cpu["min"].asDouble(), 1.5);
    EXPECT_DOUBLE_EQ(cpu["max"].asDouble(), 90);
    EXPECT_DOUBLE_EQ(cpu["typical"].asDouble(), 40.25);
    Json::Value disk = ParseJson(row[11]);
    EXPECT_DOUBLE_EQ(disk["max"].asDouble(), 1234567.0);
    // The disk range is expected without a "typical" member, even though its stats carry a typical
    // value of 10.
    EXPECT_FALSE(disk.isMember("typical"));
    // resource_patterns holds every resource's range together with granularity 0 and enabled set
    // to true.
    Json::Value all = ParseJson(row[12]);
    EXPECT_EQ(all["granularity"].asInt(), 0);
    EXPECT_TRUE(all["enabled"].asBool());
    EXPECT_DOUBLE_EQ(all["network"]["min"].asDouble(), 0.00001);
    EXPECT_DOUBLE_EQ(all["memory"]["typical"].asDouble(), 45.5);

    // The engine's own read of the patterns works on what was stored.
    EXPECT_EQ(
        storage.Int("SELECT COUNT(*) FROM (SELECT pattern_type, resource_patterns, occurrence_count, "
                    "confidence_score FROM che_temporal_patterns ORDER BY last_matched DESC LIMIT 100)"),
        5);

    // The activity texts and numbers come back unchanged; user_labeled reads as "1" and first_seen
    // and last_seen as whole seconds.
    EXPECT_EQ(
        Row("SELECT pattern_id, activity_name, peak_cpu, peak_memory, peak_disk_io, "
            "typical_duration_seconds, "
            "sample_count, confidence_score, user_labeled, first_seen, last_seen FROM che_activity_patterns"),
        (std::vector<std::string>{"act'1", "Robert'); DELETE FROM che_activity_patterns; --", "97.5", "61.25",
                                  "1234567.0", "420", "42", "0.8", "1", "1600000000", "1600000100"}));
}

// An empty snapshot still runs a save that succeeds: no rows, nothing left pending and no error
// kept.
TEST_F(SaveTypesTest, EmptyPatternMemoryWritesNothingAndSucceeds) {
    SaveNow(SaveType::PATTERNS, "patterns");
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_temporal_patterns"), 0);
    EXPECT_EQ(manager_->PendingCount(), 0u);
    EXPECT_EQ(manager_->GetLastError(), "");
}

// Saves one old and one recent anomaly twice, checks how the recent one is stored and then runs
// the cleanup statement against both.
TEST_F(SaveTypesTest, AnomaliesRoundTripOnceEachAndMeetTheEngineCleanup) {
    // A timestamp of 1000 seconds lies far beyond the cleanup's 90-day limit.
    AnomalyMemoryRecord old_one{
        1000, "CPU", "CPU0", "spike", 2, 0.75, "Anomaly detected in spike context: IDLE", false};
    // Recent by the database's own clock, which the cleanup uses.
    const std::int64_t recent = SystemClock()->NowTicks() / kTicksPerSecond - 60;
    AnomalyMemoryRecord hostile{recent,
                                "GPU'0",
                                "x'); DROP TABLE che_anomaly_memory; --",
                                "thermal \"runaway\"",
                                3,
                                0.75,
                                "Anomaly detected in thermal \"runaway\" context: GAMING",
                                true};
    // Saving the same two records twice must leave two rows, not four.
    source.anomalies = {old_one, hostile};
    SaveNow(SaveType::ANOMALIES, "anomalies");
    SaveNow(SaveType::ANOMALIES, "anomalies");  // the same records again keep their rows
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 2);

    // The doubled quote in 'GPU''0' is SQL's escape for the quote stored in the component name.
    auto row =
        Row("SELECT machine_id, timestamp, context_state, confidence_score, anomaly_type, primary_component, "
            "secondary_components, suspected_cause, anomaly_vector FROM che_anomaly_memory WHERE "
            "primary_component = "
            "'GPU''0'");
    ASSERT_EQ(row.size(), 9u);
    // The test expects machine_id "local", context_state taken from the word after "context: " in
    // the description, and the component id stored as secondary_components.
    EXPECT_EQ(
        std::vector<std::string>(row.begin(), row.begin() + 8),
        (std::vector<std::string>{"local", std::to_string(recent), "GAMING", "0.75", "thermal \"runaway\"",
                                  "GPU'0", "x'); DROP TABLE che_anomaly_memory; --",
                                  "Anomaly detected in thermal \"runaway\" context: GAMING"}));
    // anomaly_vector is expected to carry the severity, the resolved flag and the component id as
    // JSON.
    Json::Value v = ParseJson(row[8]);
    EXPECT_EQ(v["severity"].asInt(), 3);
    EXPECT_TRUE(v["resolved"].asBool());
    EXPECT_EQ(v["component_id"].asString(), "x'); DROP TABLE che_anomaly_memory; --");

    // The engine's cleanup removes the old unconfirmed record and keeps the recent one.
    ASSERT_TRUE(
        storage.handler
            ->ExecuteSQL("DELETE FROM che_anomaly_memory WHERE timestamp < strftime('%s', 'now', '-90 days') "
                         "AND (user_feedback IS NULL OR user_feedback != 'confirmed')")
            .success);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 1);
}

// With no anomalies to save, the save succeeds without writing a row and leaves no error.
TEST_F(SaveTypesTest, NoRecentAnomaliesIsASuccessWithoutWrites) {
    SaveNow(SaveType::ANOMALIES, "anomalies");
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 0);
    EXPECT_EQ(manager_->GetLastError(), "");
}

// Each case starts from an empty table and saves twice; a measured GPU mean of 12.5 adds a fifth
// gpu_usage row to the four rows written when it is 0.
TEST_F(SaveTypesTest, BaselinesOneRowPerMetricGpuOnlyWhenMeasured) {
    struct Case {
        double gpu_mean;
        std::int64_t rows;
    };
    for (const Case c : {Case{0, 4}, Case{12.5, 5}}) {
        SCOPED_TRACE(c.gpu_mean);
        ASSERT_TRUE(storage.handler->ExecuteSQL("DELETE FROM che_baselines").success);
        // The test reads back the first value as cpu_usage, the fourth as disk_io_rate, the third
        // as gpu_usage, the sixth as confidence_score and the seventh as samples_count.
        source.baselines = {41.5, 62.25, c.gpu_mean, 1234567.0, 3.5, 0.8, 777};
        SaveNow(SaveType::BASELINES, "baselines");
        SaveNow(SaveType::BASELINES, "baselines");
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_baselines"), c.rows);
    }
    // These checks read the rows left by the last case; state_name is "NORMAL" and last_updated is
    // the manual clock's second.
    EXPECT_EQ(
        Row("SELECT state_name, baseline_value, std_deviation, samples_count, confidence_score, last_updated "
            "FROM che_baselines WHERE metric_name = 'cpu_usage'"),
        (std::vector<std::string>{"NORMAL", "41.5", "5.0", "777", "0.8", std::to_string(kNowSeconds)}));
    EXPECT_EQ(
        Row("SELECT baseline_value, std_deviation FROM che_baselines WHERE metric_name = 'disk_io_rate'"),
        (std::vector<std::string>{"1234567.0", "10.0"}));
    EXPECT_EQ(Row("SELECT baseline_value FROM che_baselines WHERE metric_name = 'gpu_usage'"),
              (std::vector<std::string>{"12.5"}));
}

// Unlike the other types, each learning-metrics save appends a row, so two saves give two rows
// stamped with the manual clock's second.
TEST_F(SaveTypesTest, LearningMetricsAddARowPerSave) {
    source.counters = {12345, 17, 4, 0.9, 0.15, 0.62};
    SaveNow(SaveType::LEARNING_METRICS, "counters");
    SaveNow(SaveType::LEARNING_METRICS, "counters");
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"), 2);
    EXPECT_EQ(
        Row("SELECT timestamp, total_samples_processed, total_patterns_learned, total_anomalies_detected, "
            "overall_accuracy, lstm_loss, state_detection_accuracy FROM che_learning_metrics LIMIT 1"),
        (std::vector<std::string>{std::to_string(kNowSeconds), "12345", "17", "4", "0.9", "0.15", "0.62"}));
}

// With che_activity_patterns dropped, the activity insert fails after the temporal insert, so the
// temporal row must be rolled back as well.
TEST_F(SaveTypesTest, FailingStatementRollsTheSaveBackAndLeavesNoTransactionOpen) {
    ASSERT_TRUE(storage.handler->ExecuteSQL("DROP TABLE che_activity_patterns").success);
    PatternSnapshot snap;
    snap.temporal = {MakeTemporal("first", 7, -1, -1, -1)};
    snap.activity = {ActivityPattern{}};
    source.patterns = snap;
    SaveNow(SaveType::PATTERNS, "patterns");

    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_temporal_patterns"), 0)
        << "the temporal row went back too";
    // Autocommit shows that no transaction was left open on the shared connection after the
    // failure.
    EXPECT_TRUE(storage.manager->IsAutocommit());
    // The kept error names the failing save and carries SQLite's message.
    EXPECT_NE(manager_->GetLastError().find("SavePatterns failed: no such table: che_activity_patterns"),
              std::string::npos)
        << manager_->GetLastError();
    // Another component's write right after commits and is visible to a second connection.
    EXPECT_TRUE(storage.handler
                    ->ExecuteQueuedSQL("INSERT INTO che_baselines (state_name, metric_name, baseline_value) "
                                       "VALUES ('IDLE', 'other', 1)")
                    .get()
                    .success);
    // Reading through a second connection proves that the queued insert was committed and not held
    // inside a transaction that was never closed.
    EXPECT_EQ(Database::testing::ExternalInt(storage.Path(), "SELECT COUNT(*) FROM che_baselines"), 1);
}

// Runs the same sequence for a full and for a locked database: every attempt fails, nothing is
// stored, the error names the fault and, after the fault is removed, the next save stores all
// three records.
TEST_F(SaveTypesTest, FullOrLockedDatabaseFailsEveryAttemptThenSavesResume) {
    for (const std::string fault : {"full", "locked"}) {
        SCOPED_TRACE(fault);
        std::function<void()> heal;
        sqlite3* other = nullptr;
        if (fault == "full") {
            // No page may be added: every insert fails with "database or disk is full".
            const auto pages = storage.Int("PRAGMA page_count");
            ASSERT_TRUE(
                storage.handler->ExecuteSQL("PRAGMA max_page_count = " + std::to_string(pages)).success);
            heal = [&] { storage.handler->ExecuteSQL("PRAGMA max_page_count = 1073741823"); };
        } else {
            // Another process holds the write lock.
            ASSERT_EQ(sqlite3_open_v2(storage.Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            // BEGIN IMMEDIATE on a second connection takes the write lock, so the manager's writes
            // find the database locked.
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            // heal captures `other` by reference, so it closes the connection opened in this pass
            // of the loop.
            heal = [&] {
                sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_close(other);
            };
        }
        source.anomalies.clear();
        for (int i = 0; i < 3; ++i) {
            // Each component text is 4000 characters long and made distinct by its letter, so the
            // rows need new pages and do not collapse into one.
            source.anomalies.push_back({kNowSeconds, "CPU", fault + std::string(4000, 'a' + i), "spike", 1,
                                        0.75, "context: IDLE", false});
        }
        const std::size_t attempts_before = source.Count("anomalies");
        SaveNow(SaveType::ANOMALIES, "anomalies");
        // Stop writes the pending retries, which fail too; the count below expects four attempts
        // in all since before SaveNow.
        manager_->Stop();  // writes the retries, which fail as well
        EXPECT_EQ(source.Count("anomalies"), attempts_before + 4);
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 0);
        // The error is expected to contain the fault's own word, as in SQLite's "database or disk
        // is full" and "database is locked".
        EXPECT_NE(manager_->GetLastError().find(fault), std::string::npos) << manager_->GetLastError();
        EXPECT_TRUE(storage.manager->IsAutocommit());

        heal();
        manager_->Start();
        SaveNow(SaveType::ANOMALIES, "anomalies");
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 3);
        // The table is emptied so that the next pass counts its rows from zero.
        ASSERT_TRUE(storage.handler->ExecuteSQL("DELETE FROM che_anomaly_memory").success);
    }
}

// Neither a null network nor an untrained one is saved: both calls give nullopt and no model file
// appears.
TEST(SaveTrainedLstmTest, NothingToSaveWithoutATrainedNetwork) {
    testing::PinEnvironment();
    testing::TempDir dir;
    EXPECT_EQ(SaveTrainedLstm(nullptr, dir.File("lstm_model.dat")), std::nullopt);
    LSTMNetwork untrained;
    EXPECT_EQ(SaveTrainedLstm(&untrained, dir.File("lstm_model.dat")), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.File("lstm_model.dat")));
}

}  // namespace
}  // namespace Korvalis::CHE
