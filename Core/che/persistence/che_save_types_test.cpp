/*
 * Runs a real AISaveManager against the fixture's test database, with a scripted save source and a
 * manual clock, and checks what each save type leaves in the tables. Most tests ask for a critical
 * save, wait until the writer has called the matching source method, wait for the fixture's
 * Drained check, and then read rows back through the storage's own connection. The texts carry
 * quotes and SQL fragments to show they are stored as values. Failure cases break the database
 * (dropped or renamed table, full file, held write lock, query-only mode), count the attempts,
 * then heal it and check that the same save lands.
 */
#include "Core/che/persistence/che_save_types.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "Core/che/memory/adaptive_threshold_manager.h"
#include "Core/che/memory/behavioral_signatures.h"
#include "Core/che/memory/database_signature_store.h"
#include "Core/che/persistence/ai_save_manager_test_support.h"
#include "Core/che/sequence/lstm_network.h"
#include "Core/database/database_schema.h"

namespace Korvalis::CHE {
namespace {

using testing::SaveManagerFixture;
using testing::WaitUntil;

// The manual clocks start here, so rows stamped with the manager's "now" read back exactly this
// value in seconds.
constexpr std::int64_t kNowSeconds = 1700000000;
// Used as an id and a name; a later check that che_baselines still exists shows it was bound as
// text, not run.
constexpr const char* kHostile = "x'); DROP TABLE che_baselines; --";

// Seconds to clock ticks through kTicksPerSecond; Ticks(kNowSeconds) is every manual clock's
// start.
std::int64_t Ticks(std::int64_t seconds) { return seconds * kTicksPerSecond; }

// On a parse error the EXPECT records a non-fatal failure naming the text, and the partly filled
// value is still returned, so later lookups read defaults instead of crashing.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Builds a fresh manager per test over the fixture's source and storage, with auto-save off and an
// hour's interval, so only the test's own requests produce writes.
class SaveTypesTest : public SaveManagerFixture {
  protected:
    void SetUp() override {
        SaveManagerFixture::SetUp();
        clock_ = std::make_shared<ManualClock>(Ticks(kNowSeconds), 400LL * 24 * 3600 * 1000000000LL);
        manager_ = std::make_unique<AISaveManager>(FastSaveTimings(), clock_);
        manager_->Initialize(&source, storage.handler.get());
        manager_->EnableAutoSave(false);
        manager_->SetAutoSaveInterval(std::chrono::hours(1));
        manager_->Start();
    }
    // Drops the manager while the source and storage it was initialized with still exist.
    void TearDown() override { manager_.reset(); }

    // Asks for a critical save and waits until the writer has run it.
    void SaveNow(SaveType type, const std::string& call) {
        // The source's call count before the request; a rise proves the writer reached this save.
        const std::size_t before = source.Count(call);
        manager_->RequestSave(type, true);
        // The source call only shows the save started; Drained is also required so its rows are in
        // place before the caller reads them.
        ASSERT_TRUE(WaitUntil([&] { return source.Count(call) > before; }));
        ASSERT_TRUE(Drained());
    }

    // The columns of the first row of `sql` as text ("<null>" for NULL).
    std::vector<std::string> Row(const std::string& sql) {
        // Empty when the statement cannot be prepared or returns no row, so a comparison with an
        // expected vector then fails and shows the difference.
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

// A field set to -1 is left unset; which of hour, weekday, day and month are set decides the
// stored pattern_type, as the test below traces.
TemporalPattern MakeTemporal(std::string id, int hour, int weekday, int day, int month) {
    TemporalPattern p;
    p.pattern_id = std::move(id);
    p.hour_of_day = hour;
    p.day_of_week = weekday;
    p.day_of_month = day;
    p.month_of_year = month;
    // Each stats group's first three values come back as the "min", "max" and "typical" keys of
    // the stored range JSON.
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
    // Still five temporal rows and one activity row after this, so a repeat save replaces the
    // stored set.
    SaveNow(SaveType::PATTERNS, "patterns");  // a second save replaces, it does not add

    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_temporal_patterns"), 5);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_activity_patterns"), 1);
    // The table named inside kHostile is still there.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'che_baselines'"), 1);

    // Hour only gives "daily", a weekday gives "weekly" even with an hour set ("weekly'2" has hour
    // 9), a day of month "monthly", a month "seasonal", none "custom".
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
    // The doubled quote in 'weekly''2' is SQL for the single quote in the id.
    auto row = Row(
        "SELECT hour_of_day, day_of_week, day_of_month, month_of_year, occurrence_count, confidence_score, "
        "last_matched, created_at, description, auto_detected, typical_cpu_range, typical_disk_range, "
        "resource_patterns FROM che_temporal_patterns WHERE pattern_id = 'weekly''2'");
    ASSERT_EQ(row.size(), 13u);
    // last_matched reads 1690000500 although the pattern holds nine million ticks more, and
    // auto_detected is stored as 1.
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 10),
              (std::vector<std::string>{"9", "2", "-1", "-1", "3", "0.52", "1690000500", "1690000000",
                                        "O'Brien's \"nightly\" build ünïcode", "1"}));
    Json::Value cpu = ParseJson(row[10]);
    EXPECT_DOUBLE_EQ(cpu["min"].asDouble(), 1.5);
    EXPECT_DOUBLE_EQ(cpu["max"].asDouble(), 90);
    EXPECT_DOUBLE_EQ(cpu["typical"].asDouble(), 40.25);
    Json::Value disk = ParseJson(row[11]);
    EXPECT_DOUBLE_EQ(disk["max"].asDouble(), 1234567.0);
    // The disk range is stored without a "typical" key, though the pattern's disk_stats has a
    // third value.
    EXPECT_FALSE(disk.isMember("typical"));
    // resource_patterns gathers every component's range plus granularity 0 and enabled true in one
    // JSON object.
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

    // peak_disk_io reads back as "1234567.0", the text form of the stored real.
    EXPECT_EQ(
        Row("SELECT pattern_id, activity_name, peak_cpu, peak_memory, peak_disk_io, "
            "typical_duration_seconds, "
            "sample_count, confidence_score, user_labeled, first_seen, last_seen FROM che_activity_patterns"),
        (std::vector<std::string>{"act'1", "Robert'); DELETE FROM che_activity_patterns; --", "97.5", "61.25",
                                  "1234567.0", "420", "42", "0.8", "1", "1600000000", "1600000100"}));
}

// A pattern memory with no patterns still counts as a completed save: nothing pending, no error
// text.
TEST_F(SaveTypesTest, EmptyPatternMemoryWritesNothingAndSucceeds) {
    SaveNow(SaveType::PATTERNS, "patterns");
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_temporal_patterns"), 0);
    EXPECT_EQ(manager_->PendingCount(), 0u);
    EXPECT_EQ(manager_->GetLastError(), "");
}

TEST_F(SaveTypesTest, AnomaliesRoundTripOnceEachAndMeetTheEngineCleanup) {
    AnomalyMemoryRecord old_one{
        1000, "CPU", "CPU0", "spike", 2, 0.75, "Anomaly detected in spike context: IDLE", false};
    // Recent by the database's own clock, which the cleanup uses.
    const std::int64_t recent = SystemClock()->NowTicks() / kTicksPerSecond - 60;
    // The description ends in "context: GAMING", and that word becomes the row's context_state.
    AnomalyMemoryRecord hostile{recent,
                                "GPU'0",
                                "x'); DROP TABLE che_anomaly_memory; --",
                                "thermal \"runaway\"",
                                3,
                                0.75,
                                "Anomaly detected in thermal \"runaway\" context: GAMING",
                                true};
    source.anomalies = {old_one, hostile};
    SaveNow(SaveType::ANOMALIES, "anomalies");
    // Two rows after the second save, so a record already stored is not inserted again.
    SaveNow(SaveType::ANOMALIES, "anomalies");  // the same records again keep their rows
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 2);

    auto row =
        Row("SELECT machine_id, timestamp, context_state, confidence_score, anomaly_type, primary_component, "
            "secondary_components, suspected_cause, anomaly_vector FROM che_anomaly_memory WHERE "
            "primary_component = "
            "'GPU''0'");
    ASSERT_EQ(row.size(), 9u);
    // component_type lands in primary_component, component_id in secondary_components and the
    // description in suspected_cause, with machine_id "local".
    EXPECT_EQ(
        std::vector<std::string>(row.begin(), row.begin() + 8),
        (std::vector<std::string>{"local", std::to_string(recent), "GAMING", "0.75", "thermal \"runaway\"",
                                  "GPU'0", "x'); DROP TABLE che_anomaly_memory; --",
                                  "Anomaly detected in thermal \"runaway\" context: GAMING"}));
    // severity, resolved and component_id also go into the anomaly_vector JSON.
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

// No anomalies to save is a success with an empty error and no rows.
TEST_F(SaveTypesTest, NoRecentAnomaliesIsASuccessWithoutWrites) {
    SaveNow(SaveType::ANOMALIES, "anomalies");
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 0);
    EXPECT_EQ(manager_->GetLastError(), "");
}

TEST_F(SaveTypesTest, BaselinesOneRowPerMetricGpuOnlyWhenMeasured) {
    struct Case {
        double gpu_mean;
        std::int64_t rows;
    };
    // A GPU mean of 0 writes four rows (no gpu_usage); 12.5 writes five. Saving twice per case
    // must not double the count.
    for (const Case c : {Case{0, 4}, Case{12.5, 5}}) {
        SCOPED_TRACE(c.gpu_mean);
        ASSERT_TRUE(storage.handler->ExecuteSQL("DELETE FROM che_baselines").success);
        // Field order: cpu, memory, gpu, disk, network means, then confidence 0.8 and 777 samples.
        source.baselines = {41.5, 62.25, c.gpu_mean, 1234567.0, 3.5, 0.8, 777};
        SaveNow(SaveType::BASELINES, "baselines");
        SaveNow(SaveType::BASELINES, "baselines");
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_baselines"), c.rows);
    }
    // The cpu row's state is "NORMAL", its deviation 5.0 and last_updated the manual clock's
    // seconds; disk gets 10.0 below.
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

TEST_F(SaveTypesTest, LearningMetricsAddARowPerSave) {
    // Field order: samples 12345, patterns 17, anomalies 4, detection accuracy 0.9, LSTM loss
    // 0.15, confidence 0.62.
    source.counters = {12345, 17, 4, 0.9, 0.15, 0.62};
    SaveNow(SaveType::LEARNING_METRICS, "counters");
    SaveNow(SaveType::LEARNING_METRICS, "counters");
    // Learning metrics append: two saves give two rows.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"), 2);
    // detection_accuracy is stored as overall_accuracy and the confidence score as
    // state_detection_accuracy.
    EXPECT_EQ(
        Row("SELECT timestamp, total_samples_processed, total_patterns_learned, total_anomalies_detected, "
            "overall_accuracy, lstm_loss, state_detection_accuracy FROM che_learning_metrics LIMIT 1"),
        (std::vector<std::string>{std::to_string(kNowSeconds), "12345", "17", "4", "0.9", "0.15", "0.62"}));
}

TEST_F(SaveTypesTest, FailingStatementRollsTheSaveBackAndLeavesNoTransactionOpen) {
    // The activity insert now fails after the temporal insert of the same save has run.
    ASSERT_TRUE(storage.handler->ExecuteSQL("DROP TABLE che_activity_patterns").success);
    PatternSnapshot snap;
    snap.temporal = {MakeTemporal("first", 7, -1, -1, -1)};
    snap.activity = {ActivityPattern{}};
    source.patterns = snap;
    SaveNow(SaveType::PATTERNS, "patterns");

    // Both inserts are one transaction, so the failed activity write takes the temporal row back
    // with it.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_temporal_patterns"), 0)
        << "the temporal row went back too";
    // Autocommit again means the rollback ended the transaction; an open one would hold later
    // writes uncommitted.
    EXPECT_TRUE(storage.manager->IsAutocommit());
    EXPECT_NE(manager_->GetLastError().find("SavePatterns failed: no such table: che_activity_patterns"),
              std::string::npos)
        << manager_->GetLastError();
    // Another component's write right after commits and is visible to a second connection.
    EXPECT_TRUE(storage.handler
                    ->ExecuteQueuedSQL("INSERT INTO che_baselines (state_name, metric_name, baseline_value) "
                                       "VALUES ('IDLE', 'other', 1)")
                    .get()
                    .success);
    // Read through a separate sqlite connection, so the count shows a committed row, not one
    // pending in the storage's connection.
    EXPECT_EQ(Database::testing::ExternalInt(storage.Path(), "SELECT COUNT(*) FROM che_baselines"), 1);
}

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
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            heal = [&] {
                sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_close(other);
            };
        }
        source.anomalies.clear();
        for (int i = 0; i < 3; ++i) {
            // 4000-character ids make each insert need new pages; 'a' + i keeps the three ids
            // distinct.
            source.anomalies.push_back({kNowSeconds, "CPU", fault + std::string(4000, 'a' + i), "spike", 1,
                                        0.75, "context: IDLE", false});
        }
        const std::size_t attempts_before = source.Count("anomalies");
        SaveNow(SaveType::ANOMALIES, "anomalies");
        manager_->Stop();  // writes the retries, which fail as well
        // Four calls in all: the first run plus three retries written at Stop.
        EXPECT_EQ(source.Count("anomalies"), attempts_before + 4);
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 0);
        EXPECT_NE(manager_->GetLastError().find(fault), std::string::npos) << manager_->GetLastError();
        // No transaction is left open after the failed attempts.
        EXPECT_TRUE(storage.manager->IsAutocommit());

        // Healed, the same three records are saved on restart and then deleted so the next fault
        // starts empty.
        heal();
        manager_->Start();
        SaveNow(SaveType::ANOMALIES, "anomalies");
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_anomaly_memory"), 3);
        ASSERT_TRUE(storage.handler->ExecuteSQL("DELETE FROM che_anomaly_memory").success);
    }
}

// The engine's own threshold manager and signature collector behind the save source, over the
// test database; the other answers stay scripted.
class StoredComponentsSource : public testing::FakeSaveSource {
  public:
    // Real threshold manager and signature collector on the test database, with counters for how
    // often the manager asked for each save.
    StoredComponentsSource(std::filesystem::path dir, Database::testing::Storage& storage,
                           std::shared_ptr<const Clock> clock)
        : FakeSaveSource(std::move(dir)),
          threshold_manager(clock),
          collector(std::make_shared<DatabaseSignatureStore>(*storage.manager, *storage.handler), clock) {
        // Initialized on the test database's handler, so SaveAllThresholds writes there and the
        // test can read the rows back.
        threshold_manager.Initialize(storage.handler.get());
    }
    std::optional<bool> SaveThresholds() override {
        ++threshold_saves;
        return threshold_manager.SaveAllThresholds();
    }
    std::optional<bool> SaveBehavioralSignatures() override {
        ++signature_saves;
        return collector.SaveToDatabase();
    }

    AdaptiveThresholdManager threshold_manager;
    BehavioralSignatureCollector collector;
    // Atomic because the writer thread and an emergency save both call these overrides.
    std::atomic<int> threshold_saves{0};
    std::atomic<int> signature_saves{0};
};

class StoredComponentSaveTest : public SaveManagerFixture {
  protected:
    // Rows of `table` whose `column` holds `value`; -1 when the table cannot be read.
    std::int64_t RowsWith(const std::string& table, const std::string& column, const std::string& value) {
        // Table and column are pasted into the SQL and come from the test's constants; only the
        // value is bound.
        auto stmt = storage.manager->Prepare("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?");
        // -1 separates a table that cannot be read, such as a renamed one, from a readable table
        // with 0 matching rows.
        if (!stmt || !stmt->IsValid()) return -1;
        stmt->BindText(1, value);
        return stmt->StepRow() ? stmt->GetInt64(0) : -1;
    }
    bool Sql(const std::string& sql) { return storage.handler->ExecuteSQL(sql).success; }
};

// A save whose rows cannot be written is reported failed, tried four times in all, keeps no part
// of its rows and leaves the last-save time where it was; once the database takes writes again the
// same save lands and reads back.
TEST_F(StoredComponentSaveTest, ThresholdAndSignatureSavesReportWritesThatFailed) {
    struct Kind {
        SaveType type;
        const char* table;
        const char* column;
        const char* error;
    };
    // Each kind pairs a save type with the table and column its rows are found by and the error
    // text its failure leaves.
    const Kind kinds[] = {
        {SaveType::THRESHOLDS, "che_adaptive_thresholds", "component_type",
         "Failed to save adaptive thresholds"},
        {SaveType::BEHAVIORAL_SIGS, "che_behavioral_signatures", "process_name",
         "Failed to save behavioral signatures"},
    };
    struct Fault {
        const char* name;
        std::function<bool(const std::string& table)> apply;
        std::function<bool(const std::string& table)> heal;
    };
    // Each fault has an undo: recreating all tables, renaming the table back, or leaving
    // query-only mode.
    const Fault faults[] = {
        {"table dropped", [&](const std::string& t) { return Sql("DROP TABLE " + t); },
         [&](const std::string&) { return Database::DatabaseSchema::CreateAllTables(*storage.manager); }},
        {"table renamed",
         [&](const std::string& t) { return Sql("ALTER TABLE " + t + " RENAME TO moved_away"); },
         [&](const std::string& t) { return Sql("ALTER TABLE moved_away RENAME TO " + t); }},
        {"read-only database", [&](const std::string&) { return Sql("PRAGMA query_only = 1"); },
         [&](const std::string&) { return Sql("PRAGMA query_only = 0"); }},
    };
    const std::string name = "x'); DROP TABLE che_baselines; --";
    for (const auto& kind : kinds) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(SaveTypeToString(kind.type) + ", " + fault.name);
            // The rows of the case before, written again by its threshold manager's destructor.
            ASSERT_TRUE(Drained());
            // The doubled quote matches the single quote inside `name`.
            ASSERT_TRUE(Sql("DELETE FROM " + std::string(kind.table) + " WHERE " + kind.column +
                            " = 'x''); DROP TABLE che_baselines; --'"));
            // A fresh clock per case, so the throttle never sees an earlier case's saves.
            auto clock = std::make_shared<ManualClock>(Ticks(kNowSeconds), 400LL * 24 * 3600 * 1000000000LL);
            StoredComponentsSource fake{models.Path(), storage, clock};
            // Held in memory only until a save writes it.
            fake.threshold_manager.GetThresholds(name, "temp'erature", SystemState::GAMING);
            for (int i = 0; i < 10; ++i)
                fake.collector.RecordProcessBehavior(name, "/opt/it's", 12.5, 256, 1.5, 0.25);
            // Reads the counter of the save type under test.
            auto attempts = [&] {
                return kind.type == SaveType::THRESHOLDS ? fake.threshold_saves.load()
                                                         : fake.signature_saves.load();
            };
            AISaveManager manager(FastSaveTimings(), clock);
            manager.Initialize(&fake, storage.handler.get());
            manager.EnableAutoSave(false);
            manager.SetAutoSaveInterval(std::chrono::hours(1));

            // The fault is in place before the writer starts, so the first attempt already fails.
            ASSERT_TRUE(fault.apply(kind.table));
            manager.Start();
            manager.RequestSave(kind.type, true);
            ASSERT_TRUE(WaitUntil([&] { return attempts() >= 1; }));
            ASSERT_TRUE(Drained());
            manager.Stop();  // writes the three retries, which fail as well
            // One attempt plus three retries.
            EXPECT_EQ(attempts(), 4);
            EXPECT_EQ(manager.PendingCount(), 0u);
            EXPECT_EQ(manager.GetLastError(), kind.error);
            EXPECT_TRUE(storage.manager->IsAutocommit()) << "no transaction left open";
            // A non-critical request; its being queued shows a failed save leaves the last-save
            // time unchanged.
            manager.RequestSave(kind.type);
            EXPECT_EQ(manager.PendingCount(), 1u) << "no save of this type succeeded, so none is throttled";

            ASSERT_TRUE(fault.heal(kind.table));
            // Zero after healing shows every failed attempt rolled back completely.
            EXPECT_EQ(RowsWith(kind.table, kind.column, name), 0) << "nothing of the failed saves was kept";
            // Restarting runs the request left queued at 560, the fifth attempt, which now
            // succeeds.
            manager.Start();
            ASSERT_TRUE(WaitUntil([&] { return attempts() >= 5 && manager.PendingCount() == 0; }));
            ASSERT_TRUE(Drained());
            manager.Stop();
            EXPECT_EQ(attempts(), 5);
            EXPECT_EQ(RowsWith(kind.table, kind.column, name), 1);
            manager.RequestSave(kind.type);
            // With a successful save at the clock's current time, a new non-critical request is
            // dropped instead of queued.
            EXPECT_EQ(manager.PendingCount(), 0u) << "saved just now, so the next request is throttled";

            if (kind.type == SaveType::THRESHOLDS) {
                AdaptiveThresholdManager reloaded;
                reloaded.Initialize(storage.handler.get());
                const auto before = reloaded.GetStatistics().total;
                const ThresholdSet set = reloaded.GetThresholds(name, "temp'erature", SystemState::GAMING);
                // An unchanged total shows GetThresholds loaded the set from the database instead
                // of creating it.
                EXPECT_EQ(reloaded.GetStatistics().total, before) << "the set came from the database";
                EXPECT_EQ(set.warning, 75);
                EXPECT_EQ(set.critical, 90);
            } else {
                // A new collector over the same database must find the signature with its path and
                // averages.
                BehavioralSignatureCollector reloaded(
                    std::make_shared<DatabaseSignatureStore>(*storage.manager, *storage.handler), clock);
                const auto all = reloaded.GetAllSignatures();
                auto it = std::find_if(all.begin(), all.end(),
                                       [&](const BehavioralSignature& s) { return s.process_name == name; });
                ASSERT_NE(it, all.end());
                EXPECT_EQ(it->process_path, "/opt/it's");
                EXPECT_DOUBLE_EQ(it->avg_cpu_usage, 12.5);
                EXPECT_DOUBLE_EQ(it->avg_memory_mb, 256);
            }
        }
    }
}

// An emergency save runs away from the writer thread: it waits for the threshold write and
// answers its real outcome.
TEST_F(StoredComponentSaveTest, EmergencySaveWaitsForTheThresholdWrite) {
    // The manager is never started: EmergencySave does its writes itself and returns their
    // outcome.
    auto clock = std::make_shared<ManualClock>(Ticks(kNowSeconds), 400LL * 24 * 3600 * 1000000000LL);
    StoredComponentsSource fake{models.Path(), storage, clock};
    fake.threshold_manager.GetThresholds("Fan", "rpm", SystemState::IDLE);
    AISaveManager manager(FastSaveTimings(), clock);
    manager.Initialize(&fake, storage.handler.get());

    ASSERT_TRUE(Sql("ALTER TABLE che_adaptive_thresholds RENAME TO moved_away"));
    EXPECT_FALSE(manager.EmergencySave());
    EXPECT_EQ(manager.GetLastError(), "Failed to save adaptive thresholds");
    // One threshold write was made, and its failure is what EmergencySave returned.
    EXPECT_EQ(fake.threshold_saves.load(), 1);
    ASSERT_TRUE(Sql("ALTER TABLE moved_away RENAME TO che_adaptive_thresholds"));
    // The failed emergency save left no row after the table came back.
    EXPECT_EQ(RowsWith("che_adaptive_thresholds", "component_type", "Fan"), 0);

    EXPECT_TRUE(manager.EmergencySave());
    // Written by the time the save answered, not merely queued.
    EXPECT_EQ(RowsWith("che_adaptive_thresholds", "component_type", "Fan"), 1);
}

// Neither a null nor an untrained network yields a save, and no model file is created.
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
