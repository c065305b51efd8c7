/*
 * Tests the alert routes end to end: an HttpServer on a port the system picks, with a DbAlertStore
 * over a real SQLite alerts table in a temporary directory, and a DbIdentityStore for the
 * first-run form. The fixture seeds three alerts with different statuses, then each test sends
 * requests through the harness and reads rows back with direct SQL to see what changed. A stub
 * store whose every call fails covers the error answers, and AlertToJson is also checked directly
 * on odd records.
 */
#include "http_alerts.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>

#include "Core/database/database_schema.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "db_stores.h"
#include "http_test_support.h"
#include "platform/key_store.h"

namespace korvalis::service {
namespace {

using namespace testing;
namespace db = Korvalis::Database;

// Seconds on the same clock the suppression code uses, so the expected end time can be bracketed
// before and after a request.
std::int64_t Now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The alert routes on a real alerts table through the storage facade.
class AlertRoutesTest : public ::testing::Test {
  protected:
    // Rows go in before the store and server exist, so every test starts from the same three
    // alerts: a1 active, a2 acknowledged, a3 resolved.
    void SetUp() override {
        ASSERT_TRUE(handler.Initialize((dir.path() / "korvalis.db").string()).success);
        ASSERT_TRUE(db::DatabaseSchema::CreateAllTables(manager));
        // The description holds "Why this matters:" and "How to fix:" sections; the list test
        // expects only its first line as "message" and the Greek line as "whyImportant".
        Insert("a1", 100, "warning", "active",
               "CPU hot \"really\"\n\nWhy this matters:\nΗ CPU ζεσταίνεται\n\nHow to fix:\nClean fans",
               "EN: clean\nEL: καθαρίστε");
        Insert("a2", 200, "critical", "acknowledged", "Disk failing", "");
        // a3 is resolved; the list test counts 2, so it must not be listed.
        Insert("a3", 300, "info", "resolved", "Old", "");
        store = std::make_unique<DbAlertStore>(handler);
        identity = std::make_unique<DbIdentityStore>(handler, "machine-1", "host-1", &keys);
        h.services.alerts = store.get();
        h.services.identity = identity.get();
        h.server = std::make_unique<HttpServer>(h.services);
        ASSERT_TRUE(h.server->Start(0, h.ui_root));
        h.port = h.server->Port();
    }
    // The server goes first so no request can reach the database after the handler shuts it down.
    void TearDown() override {
        h.server.reset();
        handler.Shutdown();
    }
    // Every row gets component CPU/cpu0, type anomaly, title "Title" and current value 87.456; the
    // binds 1 to 6 follow the placeholder order.
    void Insert(const std::string& id, std::int64_t ts, const std::string& severity,
                const std::string& status, const std::string& description, const std::string& action) {
        auto s = manager.Prepare(
            "INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, severity, "
            "title, "
            "description, current_value, recommended_action, status) VALUES (?, ?, 'CPU', 'cpu0', 'anomaly', "
            "?, "
            "'Title', ?, 87.456, ?, ?)");
        ASSERT_TRUE(s && s->IsValid());
        s->BindText(1, id);
        s->BindInt64(2, ts);
        s->BindText(3, severity);
        s->BindText(4, description);
        s->BindText(5, action);
        s->BindText(6, status);
        ASSERT_TRUE(s->Step());
    }
    // "<gone>" marks a deleted row, so a dismissal can be told apart from any status.
    std::string StatusOf(const std::string& id) {
        auto s = manager.Prepare("SELECT status FROM alerts WHERE alert_id = ?");
        s->BindText(1, id);
        return s->StepRow() ? s->GetText(0) : std::string("<gone>");
    }
    // -1 when the row is missing.
    std::int64_t SuppressedUntil(const std::string& id) {
        auto s = manager.Prepare("SELECT suppressed_until FROM alerts WHERE alert_id = ?");
        s->BindText(1, id);
        return s->StepRow() ? s->GetInt64(0) : -1;
    }
    int Count() {
        auto s = manager.Prepare("SELECT COUNT(*) FROM alerts");
        return s->StepRow() ? s->GetInt(0) : -1;
    }

    // Declaration order matters: keys lives under dir, and manager, queue and handler are built in
    // that order and destroyed in reverse.
    TempDir dir;
    platform::KeyStore keys{dir.path() / "registry"};
    db::SQLiteManager manager;
    db::DbWriteQueue queue{&manager};
    db::DbOperationsHandler handler{manager, queue};
    std::unique_ptr<DbAlertStore> store;
    std::unique_ptr<DbIdentityStore> identity;
    ServerHarness h{HttpServerOptions{}, false};
};

// a2 (timestamp 200) comes before a1 (timestamp 100), and resolved a3 is left out.
TEST_F(AlertRoutesTest, ListsActiveAndAcknowledgedNewestFirstWithTextsIntact) {
    // The learning engine records the unit of its figures in the technical details.
    auto details = manager.Prepare("UPDATE alerts SET technical_details = ? WHERE alert_id = 'a2'");
    ASSERT_TRUE(details);
    // A second "units=" sits inside cause_process's value; the expected unit is "C", not "x".
    details->BindText(1, "metric=same_load_hotter, value=9.5, reference=2, units=C, cause_process=units=x");
    ASSERT_TRUE(details->Step());
    auto r = h.Get("/api/alerts");
    ASSERT_EQ(r.status, 200);
    Json::Value doc = ParseJson(r.body);
    ASSERT_EQ(doc["count"].asInt(), 2);
    ASSERT_EQ(doc["alerts"].size(), 2u);
    const Json::Value& a2 = doc["alerts"][0];
    const Json::Value& a1 = doc["alerts"][1];
    EXPECT_EQ(a2["id"].asString(), "a2");
    EXPECT_TRUE(a2["acknowledged"].asBool());
    EXPECT_FALSE(a2.isMember("recommendedAction"));
    EXPECT_EQ(a2["units"].asString(), "C");
    EXPECT_FALSE(a1.isMember("units"));  // not recorded: no unit is made up
    EXPECT_EQ(a1["message"].asString(), "CPU hot \"really\"");
    EXPECT_EQ(a1["whyImportant"].asString(), "Η CPU ζεσταίνεται");  // Greek survives
    EXPECT_EQ(a1["recommendedAction"].asString(), "EN: clean\nEL: καθαρίστε");
    EXPECT_EQ(a1["type"].asString(), "warning");
    EXPECT_EQ(a1["alertType"].asString(), "anomaly");
    // A timestamp of 100 s becomes 100000 ms.
    EXPECT_EQ(a1["timestampMs"].asInt64(), 100000);
    EXPECT_NE(r.body.find("\"currentValue\":87.46"), std::string::npos);
    // Figures nothing measured are null, not a measured 0.
    for (const char* key : {"baselineValue", "deviationSigma", "failureProbability", "timeToFailureHours"})
        EXPECT_TRUE(a1[key].isNull()) << key;
    // Checked on the raw text too, so a stored 0 is never printed as a number.
    EXPECT_EQ(r.body.find("\"baselineValue\":0"), std::string::npos);
}

TEST_F(AlertRoutesTest, ActionsChangeTheRow) {
    EXPECT_EQ(h.Post("/api/alerts/a1/acknowledge").body, R"({"success":true})");
    EXPECT_EQ(StatusOf("a1"), "acknowledged");

    // The span is bracketed: before + 259200 <= suppressed_until <= now + 259200 for 3 days.
    auto before = Now();
    EXPECT_EQ(h.Post("/api/alerts/a1/suppress", R"({"days":3})").status, 200);
    EXPECT_EQ(StatusOf("a1"), "suppressed");
    EXPECT_GE(SuppressedUntil("a1"), before + 3 * 86400);
    EXPECT_LE(SuppressedUntil("a1"), Now() + 3 * 86400);

    EXPECT_EQ(h.Post("/api/alerts/a2/dismiss").status, 200);
    EXPECT_EQ(StatusOf("a2"), "<gone>");
    // Count 0: a1 is suppressed, a2 deleted and a3 resolved, so none is listed.
    EXPECT_EQ(ParseJson(h.Get("/api/alerts").body)["count"].asInt(), 0);

    EXPECT_EQ(h.Post("/api/alerts/a1").body, R"({"error":"Missing action"})");
    EXPECT_EQ(h.Post("/api/alerts/a1/ack").body, R"({"error":"Unknown action"})");
    // A trailing slash leaves an empty action, which is unknown.
    EXPECT_EQ(h.Post("/api/alerts/a1/").body, R"({"error":"Unknown action"})");
    EXPECT_EQ(h.Get("/api/alerts/a1/dismiss").status, 405);  // GET is not an action
    // None of the refused requests touched a1.
    EXPECT_EQ(StatusOf("a1"), "suppressed");
}

// A body that says nothing keeps the default span; one that says something else than a span in
// range is refused and suppresses nothing (it once suppressed for the default 7 days).
TEST_F(AlertRoutesTest, SuppressTakesADaySpanInRangeOrRefusesTheBody) {
    struct Case {
        std::string body;
        int status;
        std::int64_t days;    // for 200
        std::string message;  // for 400
    };
    const std::string range = "days must be a whole number from 1 to 3650";
    // Whole numbers in text or as 3.0 are accepted; padded or partly numeric text, fractions,
    // other JSON types and values past 3650 or past 64 bits are refused rather than clamped or
    // wrapped.
    const Case cases[] = {
        {R"({"days":3})", 200, 3, ""},
        {R"({"days":"3"})", 200, 3, ""},
        {R"({"days":3.0})", 200, 3, ""},
        {R"({"days":3650})", 200, 3650, ""},
        {"", 200, 7, ""},
        {"{}", 200, 7, ""},
        {R"({"reason":"noisy"})", 200, 7, ""},
        {"not json", 400, 0, "body is not JSON"},
        {R"({"days":)", 400, 0, "body is not JSON"},
        {"[7]", 400, 0, "body is not JSON"},
        {R"({"days":"abc"})", 400, 0, range},
        {R"({"days":"5abc"})", 400, 0, range},
        {R"({"days":" 5"})", 400, 0, range},
        {R"({"days":""})", 400, 0, range},
        {R"({"days":2.5})", 400, 0, range},
        {R"({"days":true})", 400, 0, range},
        {R"({"days":null})", 400, 0, range},
        {R"({"days":[3]})", 400, 0, range},
        {R"({"days":0})", 400, 0, range},
        {R"({"days":-5})", 400, 0, range},
        {R"({"days":3651})", 400, 0, range},
        {R"({"days":"99999999999999999999"})", 400, 0, range},
        {R"({"days":18446744073709551615})", 400, 0, range},
        {R"({"days":1e300})", 400, 0, range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // s1 is inserted fresh for every case and deleted at its end, so each case starts from one
        // active row.
        Insert("s1", 400, "info", "active", "x", "");
        const auto before = Now();
        auto r = h.Post("/api/alerts/s1/suppress", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(StatusOf("s1"), "suppressed");
            EXPECT_GE(SuppressedUntil("s1"), before + c.days * 86400);
            EXPECT_LE(SuppressedUntil("s1"), Now() + c.days * 86400);
        } else {
            Json::Value v = ParseJson(r.body);
            // A refused body answers a fixed error with the parser's reason in "message", and s1
            // stays active.
            EXPECT_EQ(v["error"].asString(), "Invalid request body");
            EXPECT_EQ(v["message"].asString(), c.message);
            EXPECT_EQ(StatusOf("s1"), "active");
        }
        ASSERT_TRUE(manager.ExecuteSQL("DELETE FROM alerts WHERE alert_id = 's1'"));
    }
}

// Each id is URL-encoded in the path, so %00 reaches the handler as a NUL and %27 as a quote.
TEST_F(AlertRoutesTest, IdsOutsideTheAlphabetAreRefusedAndChangeNothing) {
    const int before = Count();
    // A NUL once cut the id short, so "a2<NUL>zzz" deleted a2.
    for (const char* id :
         {"a2%00zzz", "a2%00", "%00", "x'%20OR%20'1'='1", "a1'--", "a1';DELETE%20FROM%20alerts;--",
          "%27%29%3B%20DROP%20TABLE%20alerts%3B--", "a1%20", "%E2%82%AC", "a1%0A"}) {
        for (const char* action : {"/dismiss", "/acknowledge", "/suppress"}) {
            // The body is a valid span, so any 400 here can only come from the id check.
            auto r = h.Post(std::string("/api/alerts/") + id + action, R"({"days":1})");
            EXPECT_EQ(r.status, 400) << id << action;
            EXPECT_EQ(r.body, R"({"error":"Invalid alert id"})") << id << action;
        }
    }
    // "/api/alerts//dismiss" leaves a slash at position 0 and so an empty id.
    EXPECT_EQ(h.Post("/api/alerts//dismiss").status, 400);  // empty id
    // 129 characters is one past the limit of 128.
    EXPECT_EQ(h.Post("/api/alerts/" + std::string(129, 'a') + "/dismiss").status, 400);
    EXPECT_EQ(Count(), before);
    EXPECT_EQ(StatusOf("a1"), "active");
    EXPECT_EQ(StatusOf("a2"), "acknowledged");
}

// Ids that pass the alphabet check but match no row answer 404 from the store's row count.
TEST_F(AlertRoutesTest, UnknownIdsAnswer404AndChangeNothing) {
    const int before = Count();
    for (const char* action : {"/acknowledge", "/dismiss", "/suppress"}) {
        // "a" and "a10" are prefix and extension of a1, "A1" differs only in case; none is found,
        // so the match is whole and case-sensitive.
        for (const char* id : {"nope", "a", "a10", "A1", "a1-"}) {  // prefixes and near misses too
            auto r = h.Post(std::string("/api/alerts/") + id + action);
            EXPECT_EQ(r.status, 404) << id << action;
            EXPECT_EQ(r.body, R"({"error":"Alert not found"})") << id << action;
        }
    }
    EXPECT_EQ(Count(), before);
    EXPECT_EQ(StatusOf("a1"), "active");
    EXPECT_EQ(StatusOf("a2"), "acknowledged");
    EXPECT_EQ(StatusOf("a3"), "resolved");
    // An id with the whole alphabet reaches the store and is found.
    Insert("Ab-9_z", 400, "info", "active", "x", "");
    EXPECT_EQ(h.Post("/api/alerts/Ab-9_z/acknowledge").status, 200);
    EXPECT_EQ(StatusOf("Ab-9_z"), "acknowledged");
}

TEST_F(AlertRoutesTest, FirstRunIdentityOnTheRealTable) {
    // Empty table: the gate is open, and a submission inserts the row.
    auto r = h.Post("/first-run", "company_name=%CE%A9%CE%BC%CE%AD%CE%B3%CE%B1+%26+Sons&user_full_name=Ann");
    EXPECT_EQ(r.status, 400) << r.body;  // "&" is no letter
    r = h.Post("/first-run", "company_name=%CE%A9%CE%BC%CE%AD%CE%B3%CE%B1+Sons+2&user_full_name=Ann");
    EXPECT_EQ(r.status, 200) << r.body;
    StoreResult sr;
    auto names = identity->QueryIdentity(sr);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->company_name, "Ωμέγα Sons 2");
    // Kept in the key store too, for a fresh database after a lost one.
    EXPECT_EQ(keys.GetString(db::kIdentityRootKey, "CompanyName"), "Ωμέγα Sons 2");
    EXPECT_EQ(keys.GetString(db::kIdentityRootKey, "UserFullName"), "Ann");
    EXPECT_EQ(keys.GetString(db::kIdentityRootKey, "MachineId"), "machine-1");
    // Once the names are stored the form answers 403.
    EXPECT_EQ(h.Post("/first-run", "company_name=X&user_full_name=Y").status, 403);

    // The placeholder row closes the gate until the names are stored.
    ASSERT_TRUE(manager.ExecuteSQL("UPDATE machine_identity SET company_name = '--', user_full_name = '--'"));
    EXPECT_EQ(h.Get("/api/inventory").status, 403);
    EXPECT_EQ(h.Post("/first-run", "company_name=Acme&user_full_name=Bob").status, 200);
    EXPECT_EQ(h.Get("/api/inventory").status, 503);  // gate open; no retriever table in this test
}

// A store whose reads fail, as a locked or damaged database does.
class FailingAlertStore : public IAlertStore {
  public:
    // Read failures carry a message the route must pass through; the other calls fail with "x".
    StoreResult QueryActiveAlerts(std::vector<AlertRecord>&) override {
        return {false, "database is locked"};
    }
    StoreResult UpdateAlertStatus(const std::string&, const std::string&) override { return {false, "x"}; }
    StoreResult DeleteAlert(const std::string&) override { return {false, "x"}; }
    StoreResult SuppressAlert(const std::string&, std::int64_t) override { return {false, "x"}; }
};

// A failed read is no empty alert list: the route answers 500 with the reason, and 503 when
// there is no store at all.
TEST(AlertRoutes, ReadFailureAnswers5xxWithTheReason) {
    FailingAlertStore failing;
    // The same request against a failing store and against no store at all.
    for (IAlertStore* store : {static_cast<IAlertStore*>(&failing), static_cast<IAlertStore*>(nullptr)}) {
        ServerHarness h;
        h.services.alerts = store;
        h.server = std::make_unique<HttpServer>(h.services);
        ASSERT_TRUE(h.server->Start(0, h.ui_root));
        h.port = h.server->Port();
        auto r = h.Get("/api/alerts");
        // A failing read answers 500 and a missing store 503, both under the same error text with
        // their own reason.
        EXPECT_EQ(r.status, store != nullptr ? 500 : 503);
        Json::Value v = ParseJson(r.body);
        EXPECT_EQ(v["error"].asString(), "Failed to get alerts");
        EXPECT_EQ(v["message"].asString(),
                  store != nullptr ? "database is locked" : "Database not initialized");
    }
}

// The quote in the id must survive escaping and the control byte in the title must still give
// parseable JSON; codes 9 fall back to "info" and "suppressed".
TEST(AlertJson, StoreFailureAndMissingStore) {
    EXPECT_EQ(BuildAlertsJson(nullptr), R"({"alerts":[],"error":"Database not initialized"})");
    AlertRecord a;
    a.alert_id = "id\"1";
    a.title = std::string("t\x01", 2);
    a.severity = 9;
    a.status = 9;
    a.system_links = {"l1", "l2"};
    Json::Value v = ParseJson(AlertToJson(a));
    EXPECT_EQ(v["id"].asString(), "id\"1");
    EXPECT_EQ(v["severity"].asString(), "info");
    EXPECT_EQ(v["status"].asString(), "suppressed");
    EXPECT_EQ(v["systemLinks"].size(), 2u);
    EXPECT_FALSE(v.isMember("externalLinks"));
}

}  // namespace
}  // namespace korvalis::service
