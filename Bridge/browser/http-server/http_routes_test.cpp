/*
 * Exercises the HTTP routes end to end: most tests build a ServerHarness, set its fakes (bridge
 * retrievers, settings store, learning engine, updates, identity, peers), send requests, and check
 * status codes, exact bodies and what each fake was asked. A few tests build an HttpServer
 * directly from HttpServices, call Start(0, ...) and read Port(), so that a real
 * ConfigManager-backed store or a key store adapter sits behind the routes. Fakes are changed
 * between requests on a server that is already running, so each request sees the state set just
 * before it. Table-driven cases pair each request with its expected status and effect, and each
 * expectation streams the target or body so a failure names its case.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "Core/shared-utils/config_manager.h"
#include "http_settings.h"
#include "http_test_support.h"
#include "http_update_json.h"
#include "key_store_adapter.h"
#include "settings_store.h"

namespace korvalis::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Reads the whole file into one string so the configuration file can be compared byte for byte
// before and after refused updates; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- telemetry history ---------------------------------------------------------------------

TEST(HistoryRoute, AsksForTheWindowItWasGivenAndRefusesOthers) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Atomic because the retriever writes it while serving a request and the loop reads it after
    // the response; 0 means the retriever was never asked.
    std::atomic<std::uint32_t> asked{0};
    // The retriever records the window it was handed and answers an empty snapshot list, so a 200
    // here only shows that the seconds parameter was accepted and passed through.
    h.bridge.SetRetriever(DataKind::kTelemetryHistory, Retriever([&](const RetrieverArgs& a) {
                              asked = a.seconds;
                              return Retrieved::Ok(R"({"snapshots":[]})");
                          }));
    struct Case {
        const char* target;
        int status;
        std::uint32_t seconds;  // what the retriever is asked for; 0: not asked
    };
    // The window defaults to 300 when seconds is absent or empty and must lie in 1..86400: 0 and
    // 86401 fall outside, -5 and "5m" are not whole numbers, and 99999999999 exceeds what a 32-bit
    // count can hold, so all five are refused.
    const Case cases[] = {
        {"/api/telemetry/history", 200, 300},
        {"/api/telemetry/history?seconds=60", 200, 60},
        {"/api/telemetry/history?seconds=86400", 200, 86400},
        {"/api/telemetry/history?seconds=", 200, 300},
        {"/api/telemetry/history?seconds=0", 400, 0},
        {"/api/telemetry/history?seconds=86401", 400, 0},
        {"/api/telemetry/history?seconds=-5", 400, 0},
        {"/api/telemetry/history?seconds=5m", 400, 0},
        {"/api/telemetry/history?seconds=99999999999", 400, 0},
    };
    for (const auto& c : cases) {
        // Reset before each request so a refused case that leaves 0 proves the route refused
        // before calling the retriever.
        asked = 0;
        const HttpResponse r = h.Get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.raw;
        EXPECT_EQ(asked.load(), c.seconds) << c.target;
        // Every refusal names the same error, whatever made the parameter unreadable.
        if (c.status == 400) {
            EXPECT_EQ(ParseJson(r.body)["error"].asString(), "Invalid seconds") << c.target;
        }
    }
}

// A failed retrieval must surface as a 5xx carrying the retriever's own message, and the body must
// hold no snapshots member that a client could draw as an empty history.
TEST(HistoryRoute, AnUnreadableHistoryIsAnErrorNotAnEmptyChart) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.bridge.SetRetriever(DataKind::kTelemetryHistory, Retriever([](const RetrieverArgs&) {
                              return Retrieved::Failed("database is locked");
                          }));
    const HttpResponse r = h.Get("/api/telemetry/history");
    EXPECT_GE(r.status, 500) << r.raw;
    EXPECT_NE(r.body.find("database is locked"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("snapshots"), std::string::npos) << r.body;
}

// ---- settings ------------------------------------------------------------------------------

TEST(SettingsValidation, AcceptsOnlySchemaKeysWithValidValues) {
    // ok says whether ParseSettingsUpdate accepts the body; key and stored, when set, name one
    // update and the normalized text it must hold.
    struct Case {
        const char* body;
        bool ok;
        const char* key;
        const char* stored;
    };
    // Keys match case-insensitively ("language" becomes LANGUAGE) and values are normalized ("EL"
    // becomes "el"); numbers may come as strings; a duplicate key keeps its last value; an empty
    // object is a valid empty update. Refused: a poll interval below 250, a GPU threshold above
    // 120 or with a fraction, an unknown unit, a boolean written as a word, a key outside the
    // schema, a value holding a newline, '=' or NUL, an array value, and anything that is not a
    // complete JSON object.
    const Case cases[] = {
        {R"({"language":"EL"})", true, "LANGUAGE", "el"},
        {R"({"CPU_TEMP_THRESHOLD": 90 , "SHOW_TOOLTIPS":false})", true, "CPU_TEMP_THRESHOLD", "90"},
        {R"({"HARDWARE_POLL_MS":"250"})", true, "HARDWARE_POLL_MS", "250"},
        {R"({"LANGUAGE":"en","LANGUAGE":"el"})", true, "LANGUAGE", "el"},
        {R"({})", true, nullptr, nullptr},
        {R"({"HARDWARE_POLL_MS":249})", false, nullptr, nullptr},
        {R"({"GPU_TEMP_THRESHOLD":121})", false, nullptr, nullptr},
        {R"({"GPU_TEMP_THRESHOLD":80.5})", false, nullptr, nullptr},
        {R"({"TEMP_UNIT":"k"})", false, nullptr, nullptr},
        {R"({"SHOW_TRAY_ICON":"yes"})", false, nullptr, nullptr},
        {R"({"LOG_LEVEL":"DEBUG"})", false, nullptr, nullptr},  // not a user-facing setting
        {"{\"LANGUAGE\":\"en\\nEVIL=1\"}", false, nullptr, nullptr},
        {R"({"LANGUAGE":"en=1"})", false, nullptr, nullptr},
        {"{\"LANGUAGE\":\"e\\u0000n\"}", false, nullptr, nullptr},
        {R"({"LANGUAGE":["en"]})", false, nullptr, nullptr},
        {"not json", false, nullptr, nullptr},
        {R"(["LANGUAGE"])", false, nullptr, nullptr},
        {R"({"LANGUAGE":"en")", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        // On refusal the result is empty and error is filled; on success it can be indexed by
        // canonical key to get the text that will be written.
        auto updates = ParseSettingsUpdate(c.body, &error);
        EXPECT_EQ(updates.has_value(), c.ok) << c.body << " " << error;
        if (updates && c.key) {
            EXPECT_EQ((*updates)[c.key], c.stored) << c.body;
        }
        // A refusal must always explain itself, since the error text is all a caller gets back.
        if (!updates) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Uses the real ConfigManager over a temporary directory, so each update is checked three ways: in
// the response, in the file on disk, and in the settings the manager loaded.
TEST(SettingsRoutes, RoundTripThroughTheConfigurationFile) {
    TempDir dir;
    auto manager = Korvalis::ConfigManager::CreateForTesting();
    manager.Initialize(dir.path());
    ConfigManagerSettingsStore store(manager);
    HttpServices services;
    services.settings = &store;
    HttpServer server(services);
    ASSERT_TRUE(server.Start(0, ""));
    const int port = server.Port();

    // Fresh file: the defaults.
    Json::Value doc = ParseJson(Request(port, "GET", "/api/config").body);
    // A fresh directory reports defaults: LANGUAGE en and HARDWARE_POLL_MS 1000, with 11 options
    // grouped in 4 sections and no key marked as updated.
    EXPECT_EQ(doc["values"]["LANGUAGE"].asString(), "en");
    EXPECT_EQ(doc["values"]["HARDWARE_POLL_MS"].asString(), "1000");
    EXPECT_EQ(doc["options"].size(), 11u);
    EXPECT_EQ(doc["sections"].size(), 4u);
    EXPECT_EQ(doc["updatedKeys"].size(), 0u);

    // The lower-case key and the bare number are both accepted, and the stored values come back as
    // text under their canonical keys.
    auto r = Request(port, "POST", "/api/config",
                     R"({"language":"el","CPU_TEMP_THRESHOLD":90,"SHOW_TOOLTIPS":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    doc = ParseJson(r.body);
    EXPECT_EQ(doc["values"]["LANGUAGE"].asString(), "el");
    EXPECT_EQ(doc["values"]["CPU_TEMP_THRESHOLD"].asString(), "90");
    EXPECT_EQ(doc["values"]["SHOW_TOOLTIPS"].asString(), "false");
    // Kept so that the refusals below can be shown to leave the file exactly as this update wrote
    // it.
    std::string file = ReadFile(manager.GetConfigPath());
    EXPECT_NE(file.find("LANGUAGE=el"), std::string::npos);
    EXPECT_NE(file.find("CPU_TEMP_THRESHOLD=90"), std::string::npos);
    EXPECT_EQ(manager.GetSettings().language, "el");

    // Refused updates leave the file untouched; nesting beyond any settings document is refused
    // like every other malformed body.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_value = R"({"LANGUAGE":)" + std::string(100000, '{') + "}";
    // An empty body, a value whose CRLF would add a second KEY=value line, a key outside the
    // schema, a lone brace and the two deep bodies each must get 400.
    for (const std::string& body : {std::string(), std::string(R"({"LANGUAGE":"en\r\nHARDWARE_POLL_MS=1"})"),
                                    std::string(R"({"EVIL_KEY":"1"})"), std::string("{"), deep, deep_value}) {
        auto bad = Request(port, "POST", "/api/config", body);
        EXPECT_EQ(bad.status, 400) << body.substr(0, 40);
        // Only the two deep bodies exceed 1000 bytes, and they must get the same generic answer as
        // any other malformed body.
        if (body.size() > 1000) {
            EXPECT_EQ(bad.body, R"({"error":"Invalid request body","message":"body is not JSON"})");
        }
    }
    // An empty body has its own error text here, unlike the other malformed bodies above.
    EXPECT_EQ(Request(port, "POST", "/api/config", "").body, R"({"error":"Empty body"})");
    // Byte-for-byte comparison with the text saved after the accepted update: none of the refused
    // bodies touched the file.
    EXPECT_EQ(ReadFile(manager.GetConfigPath()), file);
    // The path takes only GET and POST.
    EXPECT_EQ(Request(port, "DELETE", "/api/config").status, 405);
}

TEST(SettingsRoutes, ValuesAreTheOnesInEffect) {
    TempDir dir;
    auto manager = Korvalis::ConfigManager::CreateForTesting();
    manager.Initialize(dir.path());
    // Values the configuration refuses at load time: it runs with its defaults instead.
    ASSERT_TRUE(manager.WriteCanonicalConfig(
        {{"HARDWARE_POLL_MS", "0"}, {"TEMP_UNIT", "k"}, {"CPU_TEMP_THRESHOLD", "500"}, {"LANGUAGE", "EL"}}));
    ASSERT_TRUE(manager.Reload());
    // The raw text stays "0", so the route must report what GetSettings uses rather than what the
    // file holds.
    ASSERT_EQ(manager.GetRaw("HARDWARE_POLL_MS").value_or(""), "0");
    ConfigManagerSettingsStore store(manager);
    HttpServices services;
    services.settings = &store;
    HttpServer server(services);
    ASSERT_TRUE(server.Start(0, ""));
    Json::Value values = ParseJson(Request(server.Port(), "GET", "/api/config").body)["values"];
    // Poll interval 1000, unit c and CPU threshold 80 are the defaults that replaced the refused
    // values; GPU_TEMP_THRESHOLD, never written, reads its default 85.
    EXPECT_EQ(values["HARDWARE_POLL_MS"].asString(), std::to_string(manager.GetSettings().hardware_poll_ms));
    EXPECT_EQ(values["HARDWARE_POLL_MS"].asString(), "1000");
    EXPECT_EQ(values["TEMP_UNIT"].asString(), "c");
    EXPECT_EQ(values["CPU_TEMP_THRESHOLD"].asString(), "80");
    EXPECT_EQ(values["LANGUAGE"].asString(), "el");  // accepted, in its normal form
    EXPECT_EQ(values["GPU_TEMP_THRESHOLD"].asString(), "85");
}

TEST(SettingsRoutes, FailedWriteOrReloadAnswers500) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.settings.raw["LANGUAGE"] = "el\"x";  // odd stored text is escaped
    // The value is read back through JSON parsing, so a quote in the stored text only survives if
    // the route escaped it.
    EXPECT_EQ(ParseJson(h.Get("/api/config").body)["values"]["LANGUAGE"].asString(), "el\"x");
    // A failed write answers 500 with a fixed body; a failed reload after the write also answers
    // 500.
    h.settings.fail_write = true;
    auto r = h.Post("/api/config", R"({"LANGUAGE":"en"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Failed to write configuration"})");
    h.settings.fail_write = false;
    h.settings.fail_reload = true;
    EXPECT_EQ(h.Post("/api/config", R"({"LANGUAGE":"en"})").status, 500);
}

// ---- learning engine ----------------------------------------------------------------------

ProposedEvent Proposal(const std::string& category, std::int64_t ms) {
    // Builds the same CPU temperature proposal each time, varying only the category and the time.
    // The summary holds a quote and a tab to exercise escaping, and the timestamp is ms times
    // 10000, so a route that divides by 10000 reports ms again: Proposal(x, 3000) is reported as
    // 3000.
    ProposedEvent p;
    p.category = category;
    p.component_type = "CPU";
    p.component_id = "cpu0";
    p.metric_name = "temp";
    p.units = "C";
    p.value = 91.5;
    p.reference = 70;
    p.severity = 2;
    p.summary = "Hot \"core\"\t";
    p.evidence = "seen 3x";
    p.source = "lstm";
    p.timestamp = ms * 10000;
    return p;
}

TEST(CheRoutes, DecisionRecordsFilterAndExplain) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // The id carries a quote that must round-trip; its two times, 5000000 and 20000000, divided by
    // 10000 are the firstDetectedMs 500 and lastUpdatedMs 2000 checked below.
    h.che.warnings.push_back(EarlyWarningRecord{
        "w\"1", "k", Proposal("thermal", 1000), 0.35, 5000000, 20000000, {"r1"}, "chrome"});
    // The second reason code holds a newline that must survive encoding; the expected
    // lastUpdatedMs 3000 equals the proposal's timestamp 30000000 divided by 10000, not this
    // record's 10000000.
    h.che.alarms.push_back(
        AlarmRecord{"a1", "k", Proposal("power", 3000), 0.9, 10000000, {"r2", "r\n3"}, "chrome"});

    Json::Value all = ParseJson(h.Get("/api/che/decision-records").body);
    EXPECT_TRUE(all["pipelineEnabled"].asBool());
    ASSERT_EQ(all["earlyWarnings"].size(), 1u);
    ASSERT_EQ(all["alarms"].size(), 1u);
    const Json::Value& w = all["earlyWarnings"][0];
    EXPECT_EQ(w["id"].asString(), "w\"1");
    EXPECT_EQ(w["summary"].asString(), "Hot \"core\"\t");
    EXPECT_EQ(w["tier"].asString(), "early_warning");
    EXPECT_EQ(w["firstDetectedMs"].asInt64(), 500);
    EXPECT_EQ(w["lastUpdatedMs"].asInt64(), 2000);
    // The key joins the proposal's component type, component id and metric name with colons.
    EXPECT_EQ(w["proposalKey"].asString(), "CPU:cpu0:temp");
    // The explanation text includes the cause process named in the record's last field.
    EXPECT_NE(w["description"].asString().find("υψηλή τιμή chrome"), std::string::npos);
    EXPECT_EQ(all["alarms"][0]["lastUpdatedMs"].asInt64(), 3000);
    EXPECT_EQ(all["alarms"][0]["reasonCodes"][1].asString(), "r\n3");

    struct Case {
        const char* query;
        std::size_t warnings;
        std::size_t alarms;
    };
    // An empty tier applies no tier filter. since=2000 keeps only the alarm (lastUpdatedMs 3000)
    // and drops the warning whose lastUpdatedMs is exactly 2000. Subsystem compares the category
    // case-sensitively after percent-decoding, so %61 becomes 'a' and "therm%61l" matches. Empty
    // pairs from "&&" and a trailing "&" are skipped.
    const Case cases[] = {
        {"?tier=early", 1, 0},
        {"?tier=alarm", 0, 1},
        {"?tier=", 1, 1},
        {"?since=0", 1, 1},
        {"?since=2000", 0, 1},
        {"?since=99999999999999", 0, 0},
        {"?subsystem=thermal", 1, 0},
        {"?subsystem=Thermal", 0, 0},
        {"?subsystem=therm%61l&tier=early", 1, 0},
        {"?subsystem=power&&tier=alarm&", 0, 1},
    };
    for (const auto& c : cases) {
        auto r = h.Get(std::string("/api/che/decision-records") + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        Json::Value v = ParseJson(r.body);
        EXPECT_EQ(v["earlyWarnings"].size(), c.warnings) << c.query;
        EXPECT_EQ(v["alarms"].size(), c.alarms) << c.query;
    }
    // A filter the route does not know or cannot read is refused, not dropped, and the refusal
    // names the known ones (a name that merely ends in a known one is no filter either).
    struct Refused {
        const char* query;
        const char* says;
    };
    // Filter names must match exactly, so "Tier" and "xsubsystem" are unknown. since must be a
    // non-negative whole number that fits its type. A decoded name holding a quote and a newline
    // is echoed escaped inside the JSON message.
    const Refused refused[] = {
        {"?explain=1", "unknown filter 'explain'; the known filters are subsystem, tier"},
        {"?xsubsystem=thermal", "unknown filter 'xsubsystem'"},
        {"?tier=early&Tier=alarm", "unknown filter 'Tier'"},
        {"?tier=other", "tier must be early or alarm"},
        {"?since=abc", "since must be a whole number"},
        {"?since=-5", "since must be a whole number"},
        {"?since=99999999999999999999999", "since must be a whole number"},
        {"?%22%0A=1", R"(unknown filter '\"\n')"},
    };
    for (const auto& c : refused) {
        auto r = h.Get(std::string("/api/che/decision-records") + c.query);
        EXPECT_EQ(r.status, 400) << c.query;
        Json::Value v = ParseJson(r.body);
        EXPECT_EQ(v["error"].asString(), "Invalid filter") << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.query << " " << r.body;
    }

    // With the pipeline off, the answer is this exact body with every list empty, even though the
    // fake still holds a warning and an alarm.
    h.che.pipeline = false;
    EXPECT_EQ(h.Get("/api/che/decision-records").body,
              R"({"pipelineEnabled":false,"earlyWarnings":[],"alarms":[],"history":[]})");
    // A failing statistics retriever becomes an error member inside its own part of the summary;
    // the rest of the summary is still served.
    h.bridge.SetRetriever(DataKind::kCheStatistics, [] { return Retrieved::Failed("engine stopped"); });
    Json::Value summary = ParseJson(h.Get("/api/che/summary").body);
    EXPECT_EQ(summary["statistics"]["error"].asString(), "engine stopped");
    EXPECT_TRUE(summary["v2Thresholds"].isNull());  // no retriever installed: no part, not an empty one
    EXPECT_FALSE(summary["decisionRecords"]["pipelineEnabled"].asBool());
}

// A record lists its first and newest reading; ended records follow, newest first, with when
// and why they ended, filtered like the live ones.
TEST(CheRoutes, DecisionRecordsCarryReadingsAndTheHistoryOfEndedRecords) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // last_reading_at 25000000 is reported as lastReadingMs 2500, and first_value is passed
    // through unchanged.
    AlarmRecord live{"a1", "k", Proposal("power", 3000), 0.9, 10000000, {"r2"}, "chrome"};
    live.first_value = 61.25;
    live.last_reading_at = 25000000;
    h.che.alarms.push_back(live);
    // Times are given in ms and multiplied by 10000, so resolvedAtMs reports resolved_ms again;
    // level 1 comes back as tier early_warning and level 2 as alarm.
    auto ended = [](const char* id, const char* category, std::int32_t level, std::int64_t resolved_ms,
                    const char* why) {
        Korvalis::CHE::ResolvedRecord r;
        r.id = id;
        r.event = Proposal(category, 1000);
        r.level = level;
        r.confidence = 0.7;
        r.first_detected = 1000 * 10000;
        r.last_updated = 2000 * 10000;
        r.resolved_at = resolved_ms * 10000;
        r.resolution = why;
        r.first_value = 80;
        r.last_reading_at = 1500 * 10000;
        r.cause_process = "chrome";
        return r;
    };
    // Stored with the earlier ending first; the route must list the record ended at 5000 ahead of
    // the one ended at 4000.
    h.che.history = {ended("old", "thermal", 1, 4000, "expired"),
                     ended("new", "power", 2, 5000, "back_to_normal")};

    const Json::Value all = ParseJson(h.Get("/api/che/decision-records").body);
    ASSERT_EQ(all["alarms"].size(), 1u);
    EXPECT_DOUBLE_EQ(all["alarms"][0]["firstValue"].asDouble(), 61.25);
    EXPECT_EQ(all["alarms"][0]["lastReadingMs"].asInt64(), 2500);
    // A live record carries no resolution members, and a non-process finding carries no process
    // members.
    EXPECT_FALSE(all["alarms"][0].isMember("resolvedAtMs"));
    EXPECT_FALSE(all["alarms"][0].isMember("processPid")) << "not a process finding";
    ASSERT_EQ(all["history"].size(), 2u);
    const Json::Value& newest = all["history"][0];
    EXPECT_EQ(newest["id"].asString(), "new");
    EXPECT_EQ(newest["tier"].asString(), "alarm");
    EXPECT_EQ(newest["resolvedAtMs"].asInt64(), 5000);
    EXPECT_EQ(newest["resolution"].asString(), "back_to_normal");
    EXPECT_EQ(newest["lastUpdatedMs"].asInt64(), 2000);
    EXPECT_EQ(newest["lastReadingMs"].asInt64(), 1500);
    EXPECT_DOUBLE_EQ(newest["firstValue"].asDouble(), 80);
    EXPECT_NE(newest["description"].asString().find("chrome"), std::string::npos);
    EXPECT_EQ(all["history"][1]["tier"].asString(), "early_warning");
    EXPECT_EQ(all["history"][1]["resolution"].asString(), "expired");

    // History obeys the same filters: tier=early keeps only the level-1 record, and
    // subsystem=power keeps only "new".
    EXPECT_EQ(ParseJson(h.Get("/api/che/decision-records?tier=early").body)["history"].size(), 1u);
    EXPECT_EQ(
        ParseJson(h.Get("/api/che/decision-records?subsystem=power").body)["history"][0]["id"].asString(),
        "new");
    // The summary lists them without their texts.
    const Json::Value summary = ParseJson(h.Get("/api/che/summary").body)["decisionRecords"];
    ASSERT_EQ(summary["history"].size(), 2u);
    EXPECT_FALSE(summary["history"][0].isMember("description"));
}

// A process finding names its process by pid, user and path, in the record and in its cause line.
TEST(CheRoutes, AProcessFindingNamesItsProcess) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    AlarmRecord a{"p1", "k", Proposal("che_anomaly", 3000), 0.9, 10000000, {"r"}, "python3"};
    // Component type Process plus a pid, user and path is what makes this a process finding.
    a.event.component_type = "Process";
    a.event.component_id = "python3";
    a.event.process_pid = 4242;
    a.event.process_user = "alice";
    a.event.process_path = "/usr/bin/python3.11";
    h.che.alarms.push_back(a);
    const Json::Value r = ParseJson(h.Get("/api/che/decision-records").body)["alarms"][0];
    EXPECT_EQ(r["processPid"].asInt64(), 4242);
    EXPECT_EQ(r["processUser"].asString(), "alice");
    EXPECT_EQ(r["processPath"].asString(), "/usr/bin/python3.11");
    // The explanation's cause line appends "(pid, user, path)" after the process name.
    EXPECT_NE(r["description"].asString().find("(pid 4242, user alice, /usr/bin/python3.11)"),
              std::string::npos)
        << r["description"].asString();
}

// No verdict yet: no reliability figure, rather than a perfect one.
TEST(CheRoutes, FeedbackReliabilityIsAbsentUntilTheUserGaveAVerdict) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // The fake starts with no reliability figure, and the member is omitted until one is set.
    EXPECT_FALSE(ParseJson(h.Get("/api/che/status").body).isMember("feedbackReliability"));
    h.che.feedback_reliability = 0.75;
    EXPECT_DOUBLE_EQ(ParseJson(h.Get("/api/che/status").body)["feedbackReliability"].asDouble(), 0.75);
}

// Without an engine every engine route is unavailable, lists included: an empty list would say
// the engine found nothing. The summary names the missing parts null.
TEST(CheRoutes, WithoutAnEngineEveryEngineRouteIsUnavailable) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Copies the harness's services and drops only the engine, so any 503 below can come from
    // nothing but the missing engine.
    HttpServices services = h.services;
    services.che = nullptr;
    // A second server on its own port, sharing the harness's UI root and bridge; the bridge is
    // attached after Start.
    HttpServer server(services, {});
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());
    // Includes routes whose paths do not mention the engine but whose answers come from it, such
    // as recommendations, bottleneck, degradation, cloud statistics and health predictions.
    for (const char* route :
         {"/api/che/status", "/api/che/decision-records", "/api/che/decision-records?tier=early",
          "/api/che/anomaly-history", "/api/che/potential-anomalies", "/api/recommendations",
          "/api/bottleneck", "/api/degradation", "/api/che/cloud-stats", "/api/health-predictions"}) {
        const HttpResponse r = Request(port, "GET", route);
        EXPECT_EQ(r.status, 503) << route << "\n" << r.raw;
        EXPECT_EQ(ParseJson(r.body)["error"].asString(), "CHE engine not available") << route;
    }
    // Statistics come through the bridge, so they stay available without the engine; the feedback
    // retriever answers empty text, and its summary part, v2Feedback, must still be null.
    h.bridge.SetRetriever(DataKind::kCheStatistics, [] { return Retrieved::Ok(R"({"samples":3})"); });
    h.bridge.SetRetriever(DataKind::kCheFeedback, [] { return Retrieved::Ok(""); });
    const HttpResponse r = Request(port, "GET", "/api/che/summary");
    ASSERT_EQ(r.status, 200) << r.raw;
    const Json::Value summary = ParseJson(r.body);
    for (const char* part : {"status", "decisionRecords", "learningProgress", "v2Feedback"})
        EXPECT_TRUE(summary[part].isNull()) << part << ": " << r.body;
    EXPECT_EQ(summary["statistics"]["samples"].asInt(), 3);
    server.Stop();
}

// The status and the decision records have one encoder each: the summary carries the same
// members as their own routes (the summary's records only without the explanation texts).
TEST(CheRoutes, SummaryCarriesTheSameStatusAndRecordMembersAsTheirRoutes) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Pace, phase time, a model reset and a watched list are set so that optional members appear
    // in both encodings being compared.
    h.che.status.samples_per_minute = 30;
    h.che.status.seconds_until_next_phase = 120;
    h.che.status.model_resets.push_back({"lstm", "/x/lstm.bin", "/x/lstm.bin.bad", 5});
    h.che.status.watching.push_back({"CPU", {"temp"}});
    h.che.warnings.push_back(
        EarlyWarningRecord{"w1", "k", Proposal("thermal", 1000), 0.35, 5000000, 20000000, {"r1"}, "chrome"});
    h.che.alarms.push_back(AlarmRecord{"a1", "k", Proposal("power", 3000), 0.9, 10000000, {"r2"}, "chrome"});
    // Sorted member names only, so the comparison ignores member order and values and checks just
    // that both encoders emit the same members.
    auto names = [](const Json::Value& v) {
        std::vector<std::string> n = v.getMemberNames();
        std::sort(n.begin(), n.end());
        return n;
    };
    const Json::Value status = ParseJson(h.Get("/api/che/status").body);
    const Json::Value records = ParseJson(h.Get("/api/che/decision-records").body);
    const Json::Value summary = ParseJson(h.Get("/api/che/summary").body);
    EXPECT_EQ(names(summary["status"]), names(status));
    EXPECT_EQ(names(summary["status"]["modelResets"][0]), names(status["modelResets"][0]));
    // droppedBatches is present even though the test never sets it.
    EXPECT_TRUE(status.isMember("droppedBatches"));
    for (const char* tier : {"earlyWarnings", "alarms"}) {
        ASSERT_EQ(summary["decisionRecords"][tier].size(), 1u) << tier;
        // The two explanation texts are the only members the summary leaves out, so they are
        // removed from the routed record before comparing.
        Json::Value routed = records[tier][0];
        routed.removeMember("description");
        routed.removeMember("recommendedAction");
        EXPECT_EQ(names(summary["decisionRecords"][tier][0]), names(routed)) << tier;
    }
}

TEST(CheRoutes, StatusFeedbackAndResolve) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.che.status.phase_name = "Deep Learning";
    h.che.status.phase_number = 3;
    h.che.status.growth_threshold = 0.22;
    h.che.status.growth_cooldown_ms = 5000;
    Json::Value s = ParseJson(h.Get("/api/che/status").body);
    EXPECT_EQ(s["phase"].asString(), "Deep Learning");
    EXPECT_EQ(s["evolution"]["growthCooldownMs"].asUInt(), 5000u);
    // Checked against the raw body so that 0.22 must be written exactly, not as a longer
    // floating-point expansion.
    EXPECT_NE(h.Get("/api/che/status").body.find("\"growthThreshold\":0.22"), std::string::npos);

    // Accepted feedback answers this exact body.
    EXPECT_EQ(h.Post("/api/che/anomaly-feedback", R"({"anomalyId":"x1","feedback":"incorrect"})").body,
              R"({"status":"accepted"})");
    EXPECT_EQ(h.Post("/api/che/anomaly-feedback", R"({"anomalyId":"x2","feedback":"correct"})").status, 200);
    // The fake records each verdict as a pair whose second member is true for "incorrect" and
    // false for "correct".
    ASSERT_EQ(h.che.feedback.size(), 2u);
    EXPECT_TRUE(h.che.feedback[0].second);
    EXPECT_FALSE(h.che.feedback[1].second);
    // Only the two verdicts the learner knows; anything else would count as one of them.
    for (const char* value : {"Incorrect", "confirmed", "wrong", "correct "}) {
        auto refused = h.Post("/api/che/anomaly-feedback",
                              std::string(R"({"anomalyId":"x2","feedback":")") + value + R"("})");
        EXPECT_EQ(refused.status, 400) << value;
        EXPECT_EQ(refused.body, R"({"error":"Invalid feedback: it must be 'correct' or 'incorrect'"})")
            << value;
    }
    // An id the engine never raised changes nothing.
    h.che.unknown_ids = {"never-raised"};
    auto unknown =
        h.Post("/api/che/anomaly-feedback", R"({"anomalyId":"never-raised","feedback":"incorrect"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"Unknown anomaly"})");
    ASSERT_EQ(h.che.feedback.size(), 2u);
    // A missing anomalyId and a body that is not JSON are both refused before reaching the
    // learner.
    EXPECT_EQ(h.Post("/api/che/anomaly-feedback", R"({"feedback":"correct"})").status, 400);
    EXPECT_EQ(h.Post("/api/che/anomaly-feedback", "garbage{").status, 400);
    // A quote with a semicolon, a space, 129 characters and a non-ASCII byte sequence are each
    // refused with the same fixed body.
    const std::string hostile_ids[] = {"x'); DROP TABLE alerts;--", "a b", std::string(129, 'a'), "\xce\xb1"};
    for (const std::string& id : hostile_ids) {
        auto refused =
            h.Post("/api/che/anomaly-feedback", R"({"anomalyId":")" + id + R"(","feedback":"correct"})");
        EXPECT_EQ(refused.status, 400) << id;
        EXPECT_EQ(refused.body, R"({"error":"Invalid anomalyId"})") << id;
    }
    // Letters, digits, underscore, hyphen, dot and colon are accepted in an id.
    EXPECT_EQ(
        h.Post("/api/che/anomaly-feedback", R"({"anomalyId":"CHE_00ff-1.2:3","feedback":"correct"})").status,
        200);
    ASSERT_EQ(h.che.feedback.size(), 3u) << "refused ids never reach the learner";
    // throw_feedback makes the learner throw; the route must answer 500 and never claim the
    // verdict was accepted.
    h.che.throw_feedback = true;
    auto failed = h.Post("/api/che/anomaly-feedback", R"({"anomalyId":"x3","feedback":"correct"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.find("accepted"), std::string::npos);

    // The fake's default resolve outcome yields 501. The next three outcomes map stored to 200,
    // not found to 404 with a fixed body, and failed to 500.
    EXPECT_EQ(h.Post("/api/che/resolve-anomaly", R"({"anomalyId":"x1","resolution":"fixed"})").status, 501);
    h.che.resolve_outcome = ResolveOutcome::kStored;
    EXPECT_EQ(h.Post("/api/che/resolve-anomaly", R"({"anomalyId":"x1","resolution":"fixed"})").status, 200);
    h.che.resolve_outcome = ResolveOutcome::kNotFound;
    auto missing = h.Post("/api/che/resolve-anomaly", R"({"anomalyId":"x9","resolution":"fixed"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"Unknown anomaly"})");
    h.che.resolve_outcome = ResolveOutcome::kFailed;
    EXPECT_EQ(h.Post("/api/che/resolve-anomaly", R"({"anomalyId":"x1","resolution":"fixed"})").status, 500);
    // A body without resolution is refused before the engine is asked.
    EXPECT_EQ(h.Post("/api/che/resolve-anomaly", R"({"anomalyId":"x1"})").status, 400);

    // Quotes and a percent sign in a recommendation must round-trip under its text member.
    h.che.recommendations = {"Restart: \"leak\" (confidence: 80%)"};
    Json::Value rec = ParseJson(h.Get("/api/recommendations").body);
    EXPECT_EQ(rec["recommendations"][0]["text"].asString(), "Restart: \"leak\" (confidence: 80%)");
}

// ---- updates and versions -----------------------------------------------------------------

TEST(UpdateJson, EventAndPlanTexts) {
    // Stage code 5 is written as "applying"; a timestamp of 0 becomes an ISO UTC time with
    // milliseconds at the epoch; componentId comes last; the quote and newline in the message are
    // escaped.
    EXPECT_EQ(
        UpdateEventToJson(UpdateEventInfo{5, "a\"b\n", "ui", 0.5, false, 0}),
        R"({"stage":"applying","message":"a\"b\n","progress":0.5,"terminal":false,"timestamp":"1970-01-01T00:00:00.000Z","componentId":"ui"})");
    // Stage code 12 is written as "idle", and a negative progress of -3 is written as 0.
    EXPECT_NE(UpdateEventToJson(UpdateEventInfo{12, "", "", -3, true, 0})
                  .find(R"("stage":"idle","message":"","progress":0,)"),
              std::string::npos);
    // A NaN progress is also written as 0, so the output stays valid JSON.
    EXPECT_NE(UpdateEventToJson(UpdateEventInfo{1, "", "", std::nan(""), true, 0}).find(R"("progress":0,)"),
              std::string::npos);
    // An empty plan still emits all three members, with an empty channel, 0 and an empty list.
    EXPECT_EQ(UpdatePlanToJson({}), R"({"channel":"","timestampUnix":0,"components":[]})");
    // Versions drop everything after '+' ("2.1.0+9" becomes "2.1.0"); component code 4 is named
    // UI, and the unknown code 9 is named UNKNOWN with its install type blanked and reloadUi
    // false.
    UpdatePlanInfo plan{"beta",
                        1700000000,
                        {{4, "2.1.0+9", "https://x/ui.zip", true, "unzip-replace", true, "2.0.0+1"},
                         {9, "1", "u", false, "ignored", true, ""}}};
    EXPECT_EQ(
        UpdatePlanToJson(plan),
        R"({"channel":"beta","timestampUnix":1700000000,"components":[{"name":"UI","installedVersion":"2.0.0","availableVersion":"2.1.0","packageUrl":"https://x/ui.zip","installType":"unzip-replace","reloadUi":true},{"name":"UNKNOWN","installedVersion":"","availableVersion":"1","packageUrl":"u","installType":"","reloadUi":false}]})");
}

TEST(UpdateRoutes, ApplyIsSingleFlight) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Nothing cached and nothing offered.
    EXPECT_EQ(h.Post("/api/update/apply").body, R"({"error":"No update plan available"})");
    EXPECT_EQ(h.updates.apply_calls.load(), 0);

    // Component code 2 is named Service; the check caches this plan for the apply that follows.
    h.updates.check_result =
        UpdatePlanInfo{"stable", 1, {{2, "2.0.0", "u", true, "replace", false, "1.0.0"}}};
    EXPECT_EQ(ParseJson(h.Post("/api/update/check").body)["updates"]["components"][0]["name"].asString(),
              "Service");
    const int checks = h.updates.check_calls.load();
    {
        // Closing the gate under gate_mutex makes the fake apply block until Release, so the first
        // apply stays in flight.
        std::lock_guard lock(h.updates.gate_mutex);
        h.updates.released = false;
    }
    // Apply answers "started" at once while the work runs on; the unchanged check count shows it
    // used the cached plan rather than checking again.
    auto first = h.Post("/api/update/apply");
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(ParseJson(first.body)["status"].asString(), "started");
    EXPECT_EQ(h.updates.check_calls.load(), checks);  // the cached plan was used
    ASSERT_TRUE(WaitUntil([&] { return h.updates.apply_calls.load() == 1; }));
    // While the first apply is blocked, every further apply gets 409 and starts nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.Post("/api/update/apply").status, 409);
    h.updates.Release();
    // After Release the in-flight apply finishes; polling until an apply is accepted shows the
    // slot was freed, and the second apply call then reaches the updater.
    ASSERT_TRUE(WaitUntil([&] { return h.Post("/api/update/apply").status == 200; }));
    EXPECT_TRUE(WaitUntil([&] { return h.updates.apply_calls.load() == 2; }));
}

// A check without a feed is no failed check: the answer says the feed is not configured, and
// a feed that could not be read stays a failure.
TEST(UpdateRoutes, ACheckWithoutAFeedSaysSo) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // The failure text selects the answer: a missing feed gives 503 with feedConfigured false,
    // while any other failure gives 502 with the error alone.
    h.updates.check_failure = "no update feed configured";
    auto none = h.Post("/api/update/check");
    EXPECT_EQ(none.status, 503);
    Json::Value v = ParseJson(none.body);
    EXPECT_EQ(v["error"].asString(), "no update feed configured");
    EXPECT_TRUE(v["feedConfigured"].isBool() && !v["feedConfigured"].asBool()) << none.body;

    h.updates.check_failure = "Failed to parse manifest protobuf";
    auto broken = h.Post("/api/update/check");
    EXPECT_EQ(broken.status, 502);
    EXPECT_EQ(broken.body, R"({"error":"Failed to parse manifest protobuf"})");
}

TEST(UpdateRoutes, VersionTexts) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Code 1 is the desktop component; its build suffix "+12" is dropped in the answer.
    h.updates.installed.versions = {{1, "3.1.0+12"}};
    // Before the feed was read nothing is known to be the latest, or not.
    Json::Value v = ParseJson(h.Get("/api/version").body);
    EXPECT_EQ(v["desktop"]["installed"].asString(), "3.1.0");
    // All four members carry isLatest, and it stays null until the feed has been read.
    for (const char* member : {"desktop", "service", "ui", "dlls"}) {
        EXPECT_TRUE(v[member].isMember("isLatest")) << member;
        EXPECT_TRUE(v[member]["isLatest"].isNull()) << member;
    }
    // Once the feed is read, the plan offering code 4 marks UI as not latest, while the desktop,
    // not offered, is latest.
    h.updates.plan.items.push_back(UpdatePlanItemInfo{4, "2", "u", false, "", false, ""});
    h.updates.plan.feed_read = true;
    v = ParseJson(h.Get("/api/version").body);
    EXPECT_TRUE(v["desktop"]["isLatest"].asBool());
    EXPECT_FALSE(v["ui"]["isLatest"].asBool());
    EXPECT_TRUE(v["ui"]["isLatest"].isBool());
    EXPECT_EQ(v["service"]["installed"].asString(), "1.0.0.0");  // the build-stamped version
    EXPECT_EQ(v["dlls"]["installed"].asString(), "");
    EXPECT_TRUE(v.isMember("checkedAt"));

    // The route answers the stamped version and no updatedAt member.
    EXPECT_EQ(h.Get("/api/app/version").body, R"({"version":"1.0.0"})");
    // Stops the harness's server before starting a second one backed by a key store.
    h.server->Stop();

    // No stamped version: the key store decides.
    TempDir keys_dir;
    platform::KeyStore keys(keys_dir.path());
    ASSERT_TRUE(keys.SetString(platform::kComponentsRootKey, "UI", "1.2.3.4"));
    ASSERT_TRUE(keys.SetString(platform::kProductRootKey, "UpdatedAt", "2024-01-02T03:04:05.006Z"));
    KeyStoreProductKeys adapter(keys);
    HttpServices services;
    services.keys = &adapter;
    HttpServer server(services);
    ASSERT_TRUE(server.Start(0, ""));
    EXPECT_EQ(Request(server.Port(), "GET", "/api/app/version").body,
              R"({"version":"1.2.3","updatedAt":"2024-01-02T03:04:05.006Z"})");
    // Through the adapter, an empty subkey writes under the product root, which the key store then
    // reads back.
    ASSERT_TRUE(adapter.SetDword("", "IdentityInitialized", 1));
    EXPECT_EQ(keys.GetInt(platform::kProductRootKey, "IdentityInitialized").value_or(0), 1);
}

// The status says when a model was reset (and where its file is), the measured pace only once
// there is one, and what the engine watches.
TEST(CheRoutes, StatusReportsModelResetsPaceAndWhatIsWatched) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Defaults: no resets, and pace and time to the next phase are omitted while they are zero.
    Json::Value s = ParseJson(h.Get("/api/che/status").body);
    EXPECT_EQ(s["modelResets"].size(), 0u);
    EXPECT_FALSE(s.isMember("samplesPerMinute"));
    EXPECT_FALSE(s.isMember("secondsUntilNextPhase"));

    h.che.status.samples_processed = 130;
    h.che.status.samples_per_minute = 12;
    h.che.status.seconds_until_next_phase = 1850;
    // The first reset has a kept file and a time; the second has an empty keptAs and a time of 0,
    // and both members are omitted rather than written empty.
    h.che.status.model_resets = {
        {"LSTM", "/d/che_ai/lstm_model.dat", "/d/che_ai/lstm_model.dat.rejected", 1772452800000},
        {"neural network", "/d/che_ai/neural_network.dat", "", 0}};
    h.che.status.watching = {{"CPU", {"frequency", "utilization_percent"}}, {"Memory", {"available_mb"}}};
    s = ParseJson(h.Get("/api/che/status").body);
    EXPECT_EQ(s["samplesProcessed"].asInt(), 130);
    EXPECT_EQ(s["samplesPerMinute"].asDouble(), 12);
    EXPECT_EQ(s["secondsUntilNextPhase"].asDouble(), 1850);
    ASSERT_EQ(s["modelResets"].size(), 2u);
    EXPECT_EQ(s["modelResets"][0]["keptAs"].asString(), "/d/che_ai/lstm_model.dat.rejected");
    EXPECT_EQ(s["modelResets"][0]["atMs"].asInt64(), 1772452800000);
    EXPECT_FALSE(s["modelResets"][1].isMember("keptAs"));  // could not be kept
    EXPECT_FALSE(s["modelResets"][1].isMember("atMs"));    // time unknown
    ASSERT_EQ(s["watching"].size(), 2u);
    // Each watched component lists its figures in the order given.
    EXPECT_EQ(s["watching"][0]["figures"][1].asString(), "utilization_percent");
}

// ---- methods and bodies --------------------------------------------------------------------

// Every read route answers only GET: another method is a 405 naming what the path takes, never
// the read (an event stream included).
TEST(RouteMethods, EveryReadRouteRefusesOtherMethodsWithAllow) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    const char* const read_routes[] = {"/health",
                                       "/api/sensors",
                                       "/api/processes/cpu",
                                       "/api/processes/memory",
                                       "/api/processes/gpu",
                                       "/api/processes/disk",
                                       "/api/processes/network",
                                       "/api/processes",
                                       "/api/telemetry",
                                       "/api/alerts",
                                       "/api/bottleneck",
                                       "/api/degradation",
                                       "/api/recommendations",
                                       "/api/che/anomaly-history",
                                       "/api/che/potential-anomalies",
                                       "/api/che/decision-records",
                                       "/api/update/events",
                                       "/api/version",
                                       "/api/che/summary",
                                       "/api/che/status",
                                       "/api/app/version",
                                       "/api/access",
                                       "/api/che/v2/ensemble",
                                       "/api/che/v2/pipeline",
                                       "/api/che/v2/thresholds",
                                       "/api/che/v2/feedback",
                                       "/api/che/cloud-stats",
                                       "/api/app-conflicts",
                                       "/api/inventory",
                                       "/api/health-predictions",
                                       "/api/network",
                                       "/api/network/inventory",
                                       "/api/network/stats",
                                       "/api/system-status",
                                       "/api/che/statistics",
                                       "/api/che/learning-progress",
                                       "/api/stream"};
    for (const char* path : read_routes) {
        for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
            // Each read route, sent a "{}" body under POST, PUT, DELETE and PATCH, must answer 405
            // with Allow: GET and this exact body, the event stream included.
            auto r = Request(h.port, method, path, "{}");
            EXPECT_EQ(r.status, 405) << method << " " << path << "\n" << r.raw.substr(0, 300);
            EXPECT_EQ(r.headers["allow"], "GET") << method << " " << path;
            EXPECT_EQ(r.body, R"({"error":"Method Not Allowed"})") << method << " " << path;
        }
    }
    // Paths with a read and a write name both; write-only paths name theirs.
    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    } cases[] = {
        {"PUT", "/api/config", "GET, POST"},       {"DELETE", "/first-run", "GET, POST"},
        {"GET", "/api/set-view", "POST"},          {"GET", "/api/service/stop", "POST"},
        {"GET", "/api/alerts/a1/dismiss", "POST"},
    };
    // Mixed paths list GET before POST in Allow; write-only paths list only POST.
    for (const auto& c : cases) {
        auto r = Request(h.port, c.method, c.path);
        EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
        EXPECT_EQ(r.headers["allow"], c.allow) << c.method << " " << c.path;
    }
    // After all the refusals, the same server still serves a plain read.
    EXPECT_EQ(h.Get("/api/che/decision-records").status, 200);
}

// Every route that reads a JSON object answers a body that is not one the same way.
TEST(RouteBodies, ABodyThatIsNotJsonIsRefusedAlikeEverywhere) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    const char* const targets[] = {"/api/set-view", "/api/verify-process", "/api/che/anomaly-feedback",
                                   "/api/che/resolve-anomaly", "/api/config"};
    for (const char* target : targets) {
        // A form-encoded body, truncated JSON, an array, a lone brace and JSON null must all get
        // the same exact answer on every route.
        for (const char* body : {"view=cpu", "{\"view\":", "[\"cpu\"]", "{", "null"}) {
            auto r = h.Post(target, body);
            EXPECT_EQ(r.status, 400) << target << " " << body;
            EXPECT_EQ(r.body, R"({"error":"Invalid request body","message":"body is not JSON"})")
                << target << " " << body;
        }
    }
    // An empty body counts as "not JSON" here, unlike /api/config, which has its own "Empty body"
    // text.
    EXPECT_EQ(h.Post("/api/set-view", "").body,
              R"({"error":"Invalid request body","message":"body is not JSON"})");
    // An empty object passes the body check and reaches the member check, which names the missing
    // member.
    EXPECT_EQ(h.Post("/api/set-view", "{}").body, R"({"error":"Missing view"})");
}

// A member of the wrong type is refused by name, never read as missing or as its default (a
// file path of 5 once verified the process without its path).
TEST(RouteBodies, AMemberOfTheWrongTypeIsRefusedByName) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // Retrievers are installed so that the correctly typed bodies at the end can reach 200.
    h.bridge.SetRetriever(DataKind::kProcessVerify, Retriever([](const RetrieverArgs&) {
                              return Retrieved::Ok(R"({"verified":true})");
                          }));
    h.bridge.SetRetriever(DataKind::kActiveView, Retriever([](const RetrieverArgs&) {
                              return Retrieved::Ok(R"({"success":true})");
                          }));
    struct Case {
        const char* target;
        const char* body;
        const char* member;
    };
    // A number, an array, a boolean and an object each stand where a string is required, and every
    // case names the member at fault.
    const Case cases[] = {
        {"/api/set-view", R"({"view":5})", "view"},
        {"/api/set-view", R"({"view":["cpu"]})", "view"},
        {"/api/verify-process", R"({"process_name":"bash","file_path":5})", "file_path"},
        {"/api/verify-process", R"({"process_name":true})", "process_name"},
        {"/api/che/anomaly-feedback", R"({"anomalyId":7,"feedback":"correct"})", "anomalyId"},
        {"/api/che/anomaly-feedback", R"({"anomalyId":"a1","feedback":false})", "feedback"},
        {"/api/che/resolve-anomaly", R"({"anomalyId":"a1","resolution":{}})", "resolution"},
        {"/first-run", R"({"company_name":"Acme","user_full_name":42})", "user_full_name"},
    };
    for (const auto& c : cases) {
        // The names are taken only before they are set, the other routes only after.
        const bool first_run = std::string_view(c.target) == "/first-run";
        h.identity.Set(first_run ? IdentityNames{"--", "--"} : IdentityNames{"Acme", "Jane Doe"});
        auto r = h.Post(c.target, c.body);
        EXPECT_EQ(r.status, 400) << c.target << " " << c.body;
        EXPECT_EQ(r.body, std::string(R"({"error":"Invalid request body","message":")") + c.member +
                              " must be a string\"}")
            << c.target << " " << c.body;
    }
    // The same bodies with the right types get past the check.
    h.identity.Set(IdentityNames{"Acme", "Jane Doe"});
    EXPECT_EQ(h.Post("/api/verify-process", R"({"process_name":"bash","file_path":"/bin/bash"})").status,
              200);
    EXPECT_EQ(h.Post("/api/set-view", R"({"view":"cpu"})").status, 200);
    // No store call at all: the refused first-run body never reached the identity store, and the
    // later requests did not touch it.
    EXPECT_EQ(h.identity.store_calls, 0);
}

// Every page a local user may read selects its view, so every local user may set it (as over
// gRPC); only the known names are taken.
TEST(SystemRoutes, SetViewAnswersEveryLocalUser) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // asked_views is written by the retriever while serving and read by the test between requests;
    // asked returns a copy taken under the same lock.
    std::mutex mutex;
    std::vector<std::string> asked_views;
    h.bridge.SetRetriever(DataKind::kActiveView, Retriever([&](const RetrieverArgs& a) {
                              std::lock_guard lock(mutex);
                              asked_views.push_back(a.view);
                              return Retrieved::Ok(R"({"success":true})");
                          }));
    const auto asked = [&] {
        std::lock_guard lock(mutex);
        return asked_views;
    };
    struct Case {
        const char* who;
        std::optional<std::uint32_t> uid;
        const char* view;
    } cases[] = {
        {"an ordinary user", 1000, "cpu"},
        {"nobody", 65534, "gpu"},
        {"a caller nobody can name", std::nullopt, "disk"},
    };
    // Only uid 0 is an administrator, so none of the three callers below is one.
    h.peers->SetAdministrators({0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        // std::nullopt makes the peer's uid unknown to the server.
        h.peers->SetPeerUid(c.uid);
        auto r = h.Post("/api/set-view", std::string(R"({"view":")") + c.view + "\"}");
        EXPECT_EQ(r.status, 200) << r.body;
        ASSERT_FALSE(asked().empty());
        EXPECT_EQ(asked().back(), c.view);
        // A known name with a trailing newline is refused as unknown and never reaches the
        // retriever, as the unchanged last entry shows.
        auto unknown = h.Post("/api/set-view", R"({"view":"cpu\n"})");
        EXPECT_EQ(unknown.status, 400);
        EXPECT_EQ(ParseJson(unknown.body)["error"].asString(), "Unknown view");
        EXPECT_EQ(asked().back(), c.view);
    }
    // Exactly one accepted call per caller; the three refusals added none.
    EXPECT_EQ(asked().size(), 3u);
}

}  // namespace
}  // namespace korvalis::service
