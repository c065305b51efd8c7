// Hourly roll-up and retention of the telemetry history tables.
#include <gtest/gtest.h>

#include "database_schema.h"
#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;

// Every test hour starts at kHour + k × 3600, so the samples below fall inside known hours.
constexpr std::int64_t kHour = 1'765'000'800;  // a whole hour (multiple of 3600)
static_assert(kHour % 3600 == 0);

class TelemetryMaintenanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s_.manager));
    }

    // Inserts one CPU row into telemetry_realtime. An empty value binds NULL, so tests can store a
    // missing reading.
    void Add(std::int64_t ts, const char* metric, std::optional<double> value, const char* id = "Overall") {
        auto st = s_.manager->Prepare(
            "INSERT INTO telemetry_realtime (timestamp, component_type, component_id, metric_name, value) "
            "VALUES (?, 'CPU', ?, ?, ?)");
        st->BindInt64(1, ts);
        st->BindText(2, id);
        st->BindText(3, metric);
        if (value) {
            st->BindDouble(4, *value);
        } else {
            st->BindNull(4);
        }
        ASSERT_TRUE(st->Step());
    }

    std::string Hourly(std::int64_t hour, const char* metric) {
        auto st = s_.manager->Prepare(
            "SELECT min_value || '/' || max_value || '/' || avg_value || '/' || p50_value || '/' || "
            "p95_value "
            "|| '/' || round(std_dev, 4) || '/' || sample_count FROM telemetry_hourly WHERE hour_timestamp = "
            "? "
            "AND metric_name = ?");
        st->BindInt64(1, hour);
        st->BindText(2, metric);
        if (!st->StepRow()) return "<none>";
        return st->GetText(0);
    }

    Storage s_{"telemetry-maint"};
};

TEST_F(TelemetryMaintenanceTest, HourStatistics) {
    // Timestamps kHour+101 to kHour+120 all fall inside the first hour; the average expected below
    // is (1 + 20) / 2 = 10.5.
    for (int v = 20; v >= 1; --v) Add(kHour + 100 + v, "load", v);  // 1..20, stored out of order
    Add(kHour + 5, "temp", 42);
    Add(kHour + 6, "temp", std::nullopt);  // a missing reading is not a sample
    Add(kHour + 7, "power", std::nullopt);

    // Now is one minute past the hour's end, the earliest moment the next test shows an hour being
    // aggregated.
    auto r = s_.handler->AggregateMinuteData(kHour + 3600 + 60);
    ASSERT_TRUE(r.success) << r.message;
    // Two rows, load and temp; power has only a NULL sample and gets none.
    EXPECT_EQ(r.rows_affected, 2);
    // Nearest rank: p50 = 10th, p95 = 19th of 20; population deviation sqrt((20^2 - 1) / 12).
    EXPECT_EQ(Hourly(kHour, "load"), "1.0/20.0/10.5/10.0/19.0/5.7663/20");
    // The NULL at kHour+6 is skipped, so temp has a single sample of 42 with deviation 0.
    EXPECT_EQ(Hourly(kHour, "temp"), "42.0/42.0/42.0/42.0/42.0/0.0/1");
    EXPECT_EQ(Hourly(kHour, "power"), "<none>");
}

TEST_F(TelemetryMaintenanceTest, OnlyFinishedHoursOnceEachAcrossGaps) {
    Add(kHour + 10, "load", 1);
    Add(kHour + 3 * 3600 + 10, "load", 3);  // two hours without samples in between
    Add(kHour + 4 * 3600 + 10, "load", 4);  // still running at the times below

    struct Step {
        const char* name;
        std::int64_t now;
        int rows;
    };
    // An hour is aggregated only once now is at least 60 s past its end: kHour+3600+59 gives
    // nothing, while +60 gives the first hour. At kHour+4×3600+600 the two empty hours produce no
    // rows and the hour at kHour+3×3600 is the only new one. The hour holding sample 4 waits until
    // kHour+5×3600+60.
    const Step steps[] = {
        {"first hour not over", kHour + 3599, 0},
        {"over but its last samples may still be queued", kHour + 3600 + 59, 0},
        {"first hour settled", kHour + 3600 + 60, 1},
        {"nothing new", kHour + 3600 + 120, 0},
        {"backlog up to the running hour", kHour + 4 * 3600 + 600, 1},
        {"running hour over", kHour + 5 * 3600 + 60, 1},
        {"again", kHour + 5 * 3600 + 120, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto r = s_.handler->AggregateMinuteData(step.now);
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(r.rows_affected, step.rows);
    }
    // Three hours had samples, so there are three rows, each written once despite the repeated
    // runs.
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM telemetry_hourly"), 3);
    EXPECT_EQ(Hourly(kHour + 3 * 3600, "load"), "3.0/3.0/3.0/3.0/3.0/0.0/1");
}

TEST_F(TelemetryMaintenanceTest, RetentionPerTable) {
    using H = DbOperationsHandler;
    // 400 days past kHour, so every cut-off lies after kHour.
    const std::int64_t now = kHour + 400 * 86400;
    // One second older than the realtime limit, so it is deleted; the row exactly at the limit
    // stays.
    Add(now - H::kRealtimeRetentionSeconds - 1, "load", 1);
    Add(now - H::kRealtimeRetentionSeconds, "load", 2);
    // Inserts a minimal row into the hourly or daily table, keyed by that table's time column.
    auto hourly = [&](const char* table, const char* column, std::int64_t t) {
        auto st = s_.manager->Prepare(std::string("INSERT INTO ") + table + " (" + column +
                                      ", component_type, component_id, metric_name, sample_count) VALUES (?, "
                                      "'CPU', 'Overall', 'load', 1)");
        st->BindInt64(1, t);
        ASSERT_TRUE(st->Step());
    };
    // Each table gets one row an hour (or day) past its limit and one row inside it.
    hourly("telemetry_hourly", "hour_timestamp", now - H::kHourlyRetentionSeconds - 3600);
    hourly("telemetry_hourly", "hour_timestamp", now - H::kHourlyRetentionSeconds + 3600);
    hourly("telemetry_daily", "date_timestamp", now - H::kDailyRetentionSeconds - 86400);
    hourly("telemetry_daily", "date_timestamp", now - H::kDailyRetentionSeconds + 86400);

    auto r = s_.handler->CleanOldData(0, now);
    ASSERT_TRUE(r.success) << r.message;
    // One old row per table makes three deletions.
    EXPECT_EQ(r.rows_affected, 3);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM telemetry_realtime"), 1);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM telemetry_hourly"), 1);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM telemetry_daily"), 1);
    // A second pass finds nothing left to delete.
    EXPECT_EQ(s_.handler->CleanOldData(0, now).rows_affected, 0);
}

TEST(TelemetryMaintenance, CleanUpKeepsTheConnectionsMemoryMapSetting) {
    auto settings = testing::FastSettings();
    settings.mmap_size_mib = 4;
    Storage s("telemetry-maint-mmap", testing::FastTimings(), settings);
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.handler->CleanOldData(0).success);
        EXPECT_EQ(s.Int("PRAGMA mmap_size"), 4 * 1048576);
        EXPECT_EQ(s.Int("SELECT COUNT(*) FROM telemetry_realtime"), 0);  // reads still work
    }
}

// Without a schema, both operations must report failure carrying SQLite's no such table text.
TEST(TelemetryMaintenance, MissingTablesAreFailuresNotSuccess) {
    Storage s("telemetry-maint-bare");
    ASSERT_TRUE(s.Open());  // no schema
    auto clean = s.handler->CleanOldData(0);
    EXPECT_FALSE(clean.success);
    EXPECT_NE(clean.message.find("no such table"), std::string::npos) << clean.message;
    auto roll = s.handler->AggregateMinuteData();
    EXPECT_FALSE(roll.success);
    EXPECT_NE(roll.message.find("no such table"), std::string::npos) << roll.message;
}

}  // namespace
}  // namespace Korvalis::Database
