/*
 * Runs the alert store against a fresh database for each test. The fixture opens storage and
 * creates every table, Make builds alerts, and Active reads them back through QueryActiveAlerts.
 * The checks cover overwriting the same id, the texts and defaults written and read, refused
 * values, status changes and resolution, the newest-first 100-row limit, and the pure text
 * helpers.
 */
#include <gtest/gtest.h>

#include "alert.h"
#include "database_schema.h"
#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;

class AlertStoreTest : public ::testing::Test {
  protected:
    // Runs before each test, so every test starts from an empty schema; a failed open or schema
    // creation stops the test there.
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s_.manager));
    }
    // Sets only the fields the tests compare; tier is early_warning so that the "alarm" default
    // can be told apart from it.
    static Alert Make(const std::string& id, std::int64_t ts) {
        Alert a;
        a.alert_id = id;
        a.timestamp = ts;
        a.component_type = "CPU";
        a.component_id = "CPU0";
        a.alert_type = AlertType::Anomaly;
        a.severity = AlertSeverity::Warning;
        a.title = "Hot";
        a.tier = "early_warning";
        return a;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed query
    // is still reported, and whatever the vector holds is returned.
    std::vector<Alert> Active() {
        std::vector<Alert> out;
        EXPECT_TRUE(s_.handler->QueryActiveAlerts(out).success);
        return out;
    }
    Storage s_{"alerts"};
};

// The second upsert has no reason codes, so reason_codes becomes empty text instead of keeping
// "temp_high,fan_low". failure_mode stays empty and the row count stays one.
TEST_F(AlertStoreTest, UpsertOverwritesEveryColumnOfTheSameId) {
    Alert first = Make("a-1", 100);
    first.reason_codes = {"temp_high", "fan_low"};
    first.current_value = 91.5;
    ASSERT_TRUE(s_.handler->UpsertDecisionAlert(first).success);
    Alert second = Make("a-1", 200);
    second.title = "Hotter";
    second.tier = "alarm";
    second.severity = AlertSeverity::Critical;
    second.status = AlertStatus::Acknowledged;
    DbResult r = s_.handler->UpsertDecisionAlert(second);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.rows_affected, 1);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM alerts"), 1);
    EXPECT_EQ(
        s_.Text(
            "SELECT title || '|' || tier || '|' || severity || '|' || status || '|' || reason_codes || '|' "
            "|| failure_mode FROM alerts"),
        "Hotter|alarm|critical|acknowledged||");
}

// Type 7 lies outside the four texts and is stored as "threshold"; the empty tier is stored as
// "alarm".
TEST_F(AlertStoreTest, RecordsRoundTripWithDefaultsAndTexts) {
    Alert a = Make("round", 300);
    a.tier = "";
    a.reason_codes = {"x", "y"};
    a.description = "Base\n\nWhy this matters:\nBecause\n\nHow to fix:\nClean it";
    a.alert_type = static_cast<AlertType>(7);
    ASSERT_TRUE(s_.handler->UpsertDecisionAlert(a).success);
    // Concatenating columns in SQL shows the raw stored texts rather than the values as read back.
    EXPECT_EQ(s_.Text("SELECT tier || ':' || alert_type || ':' || reason_codes FROM alerts"),
              "alarm:threshold:x,y");
    auto alerts = Active();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].tier, "alarm");
    EXPECT_EQ(alerts[0].reason_codes, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(alerts[0].description, "Base");
    EXPECT_EQ(alerts[0].why_important, "Because");
    EXPECT_EQ(alerts[0].how_to_fix, "Clean it");

    // Stored texts outside the vocabulary read as the first value; empty pieces are dropped.
    ASSERT_TRUE(s_.manager->ExecuteSQL("UPDATE alerts SET severity = 'CRITICAL', reason_codes = 'a,,b,', "
                                       "tier = '' WHERE alert_id = 'round'") ==
                false);  // the CHECK refuses the upper-case severity
    // The UPDATE above failed as a whole and changed nothing, so reason_codes is written here on
    // its own; reading it back checks that SplitList drops empty pieces.
    ASSERT_TRUE(s_.manager->ExecuteSQL("UPDATE alerts SET reason_codes = 'a,,b,' WHERE alert_id = 'round'"));
    alerts = Active();
    EXPECT_EQ(alerts[0].reason_codes, (std::vector<std::string>{"a", "b"}));
}

// The refused upsert leaves the earlier row, with timestamp 1, intact, and is not counted by
// ConsecutiveErrors.
TEST_F(AlertStoreTest, RefusedTierLeavesTheRowAsItWas) {
    ASSERT_TRUE(s_.handler->UpsertDecisionAlert(Make("t", 1)).success);
    Alert bad = Make("t", 2);
    bad.tier = "panic";
    DbResult r = s_.handler->UpsertDecisionAlert(bad);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Failed to upsert alert");
    EXPECT_EQ(s_.Int("SELECT timestamp FROM alerts"), 1);
    EXPECT_EQ(s_.handler->ConsecutiveErrors(), 0);
}

TEST_F(AlertStoreTest, StatusUpdatesAndResolution) {
    ASSERT_TRUE(s_.handler->UpsertDecisionAlert(Make("s", 10)).success);
    EXPECT_TRUE(s_.handler->UpdateAlertStatus("s", "acknowledged").success);
    EXPECT_EQ(Active().at(0).status, AlertStatus::Acknowledged);

    // A missing id gives a failure result but, like the refused tier, does not raise
    // ConsecutiveErrors.
    DbResult missing = s_.handler->UpdateAlertStatus("nope", "acknowledged");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Alert not found");
    EXPECT_EQ(s_.handler->ConsecutiveErrors(), 0);
    // A status text outside the stored set is refused.
    EXPECT_FALSE(s_.handler->UpdateAlertStatus("s", "bogus").success);

    // Each case fixes notes, reason and tier, and the notes and tier expected after resolving; an
    // empty tier must keep the row's early_warning.
    struct Case {
        const char* notes;
        const char* reason;
        const char* tier;
        const char* stored_notes;
        const char* stored_tier;
    } cases[] = {
        {"confidence_dropped", "warning_resolved", "", "confidence_dropped [warning_resolved]",
         "early_warning"},
        {"", "alarm_resolved", "alarm", "[alarm_resolved]", "alarm"},
        {"expired", "", "proposal", "expired", "proposal"},
    };
    for (const auto& c : cases) {
        // Each case first re-creates row "r" through the upsert, which overwrites status, tier and
        // resolution_notes with Make's values before it is resolved again.
        ASSERT_TRUE(s_.handler->UpsertDecisionAlert(Make("r", 20)).success);
        ASSERT_TRUE(s_.handler->ResolveDecisionAlert("r", c.reason, c.notes, 999, 0.25, c.tier).success);
        EXPECT_EQ(s_.Text("SELECT resolution_notes FROM alerts WHERE alert_id = 'r'"), c.stored_notes);
        EXPECT_EQ(s_.Text("SELECT tier FROM alerts WHERE alert_id = 'r'"), c.stored_tier);
        EXPECT_EQ(s_.Text("SELECT status || ':' || cooling_until FROM alerts WHERE alert_id = 'r'"),
                  "resolved:999");
        EXPECT_GT(s_.Int("SELECT resolved_at FROM alerts WHERE alert_id = 'r'"), 0);
    }
    // Rows that were resolved are left out of the active query.
    for (const auto& a : Active()) EXPECT_NE(a.alert_id, "r");
}

// Timestamps run from 0 to 149, plus a resolved row at 1000. The resolved row is filtered out, and
// the limit keeps timestamps 149 down to 50.
TEST_F(AlertStoreTest, QueryReturnsTheHundredNewestActiveOrAcknowledged) {
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(s_.handler->UpsertDecisionAlert(Make("n" + std::to_string(i), i)).success);
    Alert resolved = Make("newest-but-resolved", 1000);
    resolved.status = AlertStatus::Resolved;
    ASSERT_TRUE(s_.handler->UpsertDecisionAlert(resolved).success);
    auto alerts = Active();
    ASSERT_EQ(alerts.size(), 100u);
    EXPECT_EQ(alerts.front().timestamp, 149);
    EXPECT_EQ(alerts.back().timestamp, 50);
}

// The last case puts the how marker before the why marker. The how text then takes in the why
// section, while description keeps the how section.
TEST(AlertTextsTest, DescriptionSplitAndLists) {
    struct Case {
        std::string text, description, why, how;
    } cases[] = {
        {"plain", "plain", "", ""},
        {"A\n\nHow to fix:\nB", "A\n\nHow to fix:\nB", "", ""},
        {"A\n\nWhy this matters:\nB", "A", "B", ""},
        {"A\n\nWhy this matters:\nB\n\nHow to fix:\nC", "A", "B", "C"},
        {"\n\nHow to fix:\nC\n\nWhy this matters:\nB", "\n\nHow to fix:\nC", "B",
         "C\n\nWhy this matters:\nB"},
    };
    for (const auto& c : cases) {
        std::string d, w, h;
        SplitAlertDescription(c.text, d, w, h);
        EXPECT_EQ(d, c.description) << c.text;
        EXPECT_EQ(w, c.why) << c.text;
        EXPECT_EQ(h, c.how) << c.text;
    }
    EXPECT_EQ(JoinList({}), "");
    EXPECT_EQ(JoinList({"a", "b"}), "a,b");
    EXPECT_EQ(SplitList(",a,,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitList(" a "), (std::vector<std::string>{" a "}));
    // Parsing is case-sensitive and falls back to the first value; an out-of-range enum prints as
    // the first text.
    EXPECT_EQ(AlertSeverityFromString("Critical"), AlertSeverity::Info);
    EXPECT_EQ(AlertStatusToString(static_cast<AlertStatus>(-1)), "active");
}

}  // namespace
}  // namespace Korvalis::Database
