/*
 * Builds a schema on a scratch Storage through DatabaseSchema::CreateAllTables, prints every
 * sqlite_master object and each table's columns as text, and compares that text with a golden
 * fixture file. Setting KORVALIS_UPDATE_GOLDEN rewrites the fixture from the current layout before
 * the comparison. Other tests check that a second run changes nothing and keeps edited rows, and
 * that sample inserts are accepted or rejected as listed. They also check that older alerts and
 * machine_sessions tables gain columns in place, that a failing step leaves no table behind, and
 * that a closed manager creates nothing.
 */
#include "database_schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "che_schema.h"
#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;

// KORVALIS_FIXTURES_DIR is joined to the relative path by literal concatenation at compile time,
// so the macro must expand to a string literal.
const char* const kGolden = KORVALIS_FIXTURES_DIR "/database/schema_golden.txt";

// Every object of sqlite_master with the columns of each table, in a stable order.
std::string DescribeSchema(SQLiteManager& m) {
    std::ostringstream out;
    std::vector<std::string> tables;
    // Ordering by type and then name keeps the text the same whatever order the schema code
    // creates objects in. Table names are only collected here and described after this statement
    // has been fully stepped.
    auto objects = m.Prepare("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name");
    while (objects->StepRow()) {
        out << objects->GetText(0) << " " << objects->GetText(1) << " on " << objects->GetText(2) << "\n";
        if (objects->GetText(0) == "table") tables.push_back(objects->GetText(1));
    }
    for (const auto& t : tables) {
        auto cols = m.Prepare("PRAGMA table_info(" + t + ")");
        while (cols->StepRow()) {
            // table_info columns are cid, name, type, notnull, dflt_value and pk, so indexes 1 to
            // 5 give name, declared type, NOT NULL flag, default text and primary-key position.
            out << "  " << t << "." << cols->GetText(1) << " " << cols->GetText(2)
                << (cols->GetInt(3) ? " NOT NULL" : "")
                << (cols->IsNull(4) ? "" : " DEFAULT " + cols->GetText(4)) << (cols->GetInt(5) ? " PK" : "")
                << "\n";
        }
    }
    return out.str();
}

// A missing fixture yields an empty string, so the comparison fails with a readable diff rather
// than throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(DatabaseSchemaTest, NewFileMatchesTheGoldenLayoutAndSecondRunChangesNothing) {
    Storage s("schema-golden");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    const std::string layout = DescribeSchema(*s.manager);
    // When updating, the file is written first, so this run's comparison passes trivially; the
    // counts below still check the layout.
    if (std::getenv("KORVALIS_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden) << layout;
    EXPECT_EQ(layout, ReadFile(kGolden));

    // Excluding the sqlite_ prefix leaves out internal tables such as sqlite_sequence, which
    // AUTOINCREMENT creates.
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
              41);
    // Indexes created implicitly for UNIQUE and PRIMARY KEY constraints have a NULL sql, so only
    // explicit CREATE INDEX objects are counted.
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 32);
    EXPECT_EQ(s.Text("SELECT version || ':' || description FROM schema_version"), "1:Initial schema version");
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM che_cloud_stats WHERE id = 1 AND advice_success = 0"), 1);
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM che_adaptive_thresholds"), 14);
    EXPECT_EQ(
        s.Text("SELECT warning_threshold || '/' || critical_threshold FROM che_adaptive_thresholds WHERE "
               "component_type = 'Memory' AND system_state = 'GAMING'"),
        "80.0/95.0");

    // Adjusted thresholds and counters survive a restart; nothing is seeded twice.
    ASSERT_TRUE(s.manager->ExecuteSQL(
        "UPDATE che_adaptive_thresholds SET warning_threshold = 1 WHERE component_type = 'CPU' AND "
        "metric_name = "
        "'temperature' AND system_state = 'IDLE'; UPDATE che_cloud_stats SET advice_success = 7;"));
    // The second run must match the first layout and keep the edited threshold and counter, so
    // seeding must skip rows that already exist.
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    EXPECT_EQ(DescribeSchema(*s.manager), layout);
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM che_adaptive_thresholds"), 14);
    EXPECT_EQ(s.Int("SELECT warning_threshold FROM che_adaptive_thresholds WHERE system_state = 'IDLE' AND "
                    "component_type = 'CPU' AND metric_name = 'temperature'"),
              1);
    EXPECT_EQ(s.Int("SELECT advice_success FROM che_cloud_stats"), 7);
}

TEST(DatabaseSchemaTest, TableConstraintsHold) {
    Storage s("schema-checks");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    struct Case {
        const char* sql;
        bool accepted;
    } cases[] = {
        {"INSERT INTO che_cloud_stats (id) VALUES (2)", false},
        {"INSERT INTO che_state_definitions (state_name) VALUES ('SLEEPING')", false},
        {"INSERT INTO che_state_definitions (state_name) VALUES ('GAMING')", true},
        {"INSERT INTO che_state_history (detected_state, confidence) VALUES ('ANYTHING', 0.5)", true},
        {"INSERT INTO che_learning_stages (stage_number, stage_name, min_hours_required, "
         "min_samples_required, "
         "target_accuracy) VALUES (6, 's', 1, 1, 1)",
         false},
        {"INSERT INTO che_anomaly_memory (machine_id, anomaly_vector, context_state, confidence_score, "
         "user_feedback) "
         "VALUES ('m', 'v', 'c', 1, 'whatever')",
         true},
        {"INSERT INTO che_alert_pipeline (anomaly_id) VALUES ('a')", false},
        {"INSERT INTO alerts (component_type, component_id, alert_type, severity, title, tier) VALUES ('c', "
         "'i', 't', "
         "'info', 'x', 'other')",
         false},
        {"INSERT INTO software_changes (change_type) VALUES ('reboot')", false},
        {"INSERT INTO system_events (event_type, severity, source) VALUES ('e', 'emergency', 's')", false},
        {"INSERT INTO feedback_learning (outcome_id, adjustment_count, timestamp) VALUES ('LO1', 0, 5)",
         true},
        {"INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, timestamp) VALUES ('FB1', "
         "'a', 1, 5)",
         true},
    };
    // Streaming c.sql into the expectation names the statement whose outcome differed.
    for (const auto& c : cases) EXPECT_EQ(s.manager->ExecuteSQL(c.sql), c.accepted) << c.sql;
}

// The hand-written tables lack the newer columns and each holds one row, so the assertions show
// the defaults the upgrade fills in for rows that predate it.
TEST(DatabaseSchemaTest, OlderAlertAndSessionTablesAreUpgradedInPlace) {
    Storage s("schema-upgrade");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.manager->ExecuteSQL(
        "CREATE TABLE alerts (alert_id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL DEFAULT "
        "(strftime('%s','now')), "
        "component_type TEXT NOT NULL, component_id TEXT NOT NULL, alert_type TEXT NOT NULL, severity TEXT "
        "NOT NULL, "
        "title TEXT NOT NULL, description TEXT, technical_details TEXT, current_value REAL, baseline_value "
        "REAL, "
        "threshold_value REAL, deviation_sigma REAL, failure_probability REAL, time_to_failure_hours REAL, "
        "confidence_score REAL, failure_mode TEXT, ml_model_version TEXT, recommended_action TEXT, "
        "kb_article_url "
        "TEXT, status TEXT DEFAULT 'active', acknowledged_at INTEGER, acknowledged_by TEXT, resolved_at "
        "INTEGER, "
        "resolution_notes TEXT, suppressed_until INTEGER, parent_alert_id TEXT, related_alerts TEXT);"
        "INSERT INTO alerts (alert_id, component_type, component_id, alert_type, severity, title) VALUES "
        "('old', "
        "'CPU', 'CPU0', 'anomaly', 'warning', 'Old');"
        "CREATE TABLE machine_sessions (session_id INTEGER PRIMARY KEY AUTOINCREMENT, start_time INTEGER NOT "
        "NULL, "
        "end_time INTEGER, duration_seconds INTEGER, is_active INTEGER DEFAULT 1);"
        "INSERT INTO machine_sessions (start_time) VALUES (100);"));
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    EXPECT_EQ(s.Text("SELECT tier FROM alerts WHERE alert_id = 'old'"), "alarm");
    EXPECT_EQ(s.Text("SELECT decision_confidence FROM alerts WHERE alert_id = 'old'"), "0.0");
    EXPECT_EQ(s.Text("SELECT reason_codes FROM alerts WHERE alert_id = 'old'"), "<null>");
    // The highest cid being source shows that added columns are appended after the old ones.
    EXPECT_EQ(s.Text("SELECT name FROM pragma_table_info('alerts') ORDER BY cid DESC LIMIT 1"), "source");
    EXPECT_EQ(s.Text("SELECT last_heartbeat FROM machine_sessions"), "<null>");
    EXPECT_EQ(s.Text("SELECT termination_type FROM machine_sessions"), "<null>");
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM che_decision_history"), 0) << "added to an older file";
    std::vector<Alert> alerts;
    // Reading through the handler shows that the upgraded row is usable by the normal query path
    // and not only by raw SQL.
    ASSERT_TRUE(s.handler->QueryActiveAlerts(alerts).success);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].tier, "alarm");
}

TEST(DatabaseSchemaTest, FailingStepRollsBackTheWholeLayout) {
    Storage s("schema-rollback");
    ASSERT_TRUE(s.Open());
    // A table squatting on an index name makes the last core index fail.
    ASSERT_TRUE(s.manager->ExecuteSQL("CREATE TABLE idx_software_changes_time(x)"));
    EXPECT_FALSE(DatabaseSchema::CreateAllTables(*s.manager));
    // Autocommit being back on shows the failed run did not leave its transaction open on the
    // connection.
    EXPECT_TRUE(s.manager->IsAutocommit());
    // None of the tables created before the failing index remain, so the whole layout was rolled
    // back together.
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('alerts', 'che_cloud_stats', "
                    "'machine_identity')"),
              0);
}

// A default-constructed SQLiteManager was never opened, and both schema entry points report
// failure on it.
TEST(DatabaseSchemaTest, ClosedDatabaseCreatesNothing) {
    SQLiteManager closed;
    EXPECT_FALSE(DatabaseSchema::CreateAllTables(closed));
    EXPECT_FALSE(CHE::CHESchema::CreateAllCHETables(closed));
}

}  // namespace
}  // namespace Korvalis::Database
