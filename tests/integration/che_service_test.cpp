// The learning engine inside the real service: its start and stop at their place, every CHE
// route answering JSON from the running engine, learning kept across a restart, damaged model
// files, a memory-only database and a stop request while the engine starts.
#include <json/json.h>

#include "startup_test_support.h"

namespace startup_test {
namespace {

constexpr const char* kIdentityForm = R"({"company_name":"Acme Works","user_full_name":"Ann Lee"})";

bool ParsesAsJson(const std::string& text, Json::Value* out = nullptr) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    bool ok = r->parse(text.data(), text.data() + text.size(), &v, &errors);
    if (out != nullptr) *out = v;
    return ok;
}

Json::Value GetJson(int port, const std::string& target) {
    Json::Value v;
    ParsesAsJson(korvalis::testing::HttpGet(port, target).body, &v);
    return v;
}

class CheService : public ServiceRun {
  protected:
    // Starts the service and waits until the engine reported its learning phase.
    int StartAndWaitForEngine(bool with_identity = true) {
        // A later run must not find the earlier run's dashboard line.
        fs::remove(pd_ / "stdout.txt");
        Start();
        std::optional<int> port = WaitForDashboard();
        EXPECT_TRUE(port.has_value()) << Stdout() << MainLog();
        if (!port) return 0;
        EXPECT_TRUE(WaitForLog("[CHE] Learning phase: ", 60s)) << MainLog();
        if (with_identity) {
            EXPECT_EQ(korvalis::testing::HttpRequest(*port, "POST", "/first-run", kIdentityForm).status, 200);
        }
        return *port;
    }
    std::int64_t SamplesProcessed(int port) {
        return GetJson(port, "/api/che/statistics")["totalSamplesProcessed"].asInt64();
    }
};

TEST_F(CheService, StartsAfterTheWorkersServesEveryRouteAndStopsBeforeTheDatabase) {
    WriteConfig("LOG_LEVEL=INFO\n");
    WriteUiBundle();
    const int port = StartAndWaitForEngine();
    ASSERT_GT(port, 0);
    // The worker threads are started just before; their first lines may come later.
    EXPECT_TRUE(InOrder(
        MainLog(), {"Service is running. Press Ctrl+C to stop.", "[CHE] Initializing Computer Help Engine...",
                    "[CHE] CHE Engine started successfully", "[CHE] Learning phase: Initial Learning"}));

    // The telemetry feed reaches the engine: its sample count grows while the service runs.
    ASSERT_TRUE(PollUntil([&] { return SamplesProcessed(port) >= 2; }, 30s)) << MainLog();

    struct Route {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* member;  // must be in the answer
    };
    const Route routes[] = {
        {"GET", "/api/che/status", "", 200, "phase"},
        {"GET", "/api/che/statistics", "", 200, "totalSamplesProcessed"},
        {"GET", "/api/che/learning-progress", "", 200, "stages"},
        {"GET", "/api/che/summary", "", 200, "decisionRecords"},
        {"GET", "/api/che/decision-records", "", 200, "alarms"},
        {"GET", "/api/che/decision-records?tier=early", "", 200, "earlyWarnings"},
        {"GET", "/api/che/potential-anomalies", "", 200, "potential"},
        {"GET", "/api/che/anomaly-history", "", 200, "anomalies"},
        {"GET", "/api/che/cloud-stats", "", 200, "cloud_ok"},
        {"GET", "/api/che/v2/ensemble", "", 200, ""},
        {"GET", "/api/che/v2/pipeline", "", 200, "totalSamplesProcessed"},
        {"GET", "/api/che/v2/thresholds", "", 200, ""},
        {"GET", "/api/che/v2/feedback", "", 200, "totalFeedback"},
        {"GET", "/api/bottleneck", "", 200, ""},
        {"GET", "/api/degradation", "", 200, ""},
        {"GET", "/api/health-predictions", "", 200, "learningStage"},
        {"GET", "/api/recommendations", "", 200, "recommendations"},
        {"POST", "/api/che/anomaly-feedback", R"({"anomalyId":"CHE_00ff","feedback":"incorrect"})", 200,
         "status"},
        {"POST", "/api/che/anomaly-feedback", R"({"anomalyId":"bad id'","feedback":"correct"})", 400,
         "error"},
        {"POST", "/api/che/resolve-anomaly", R"({"anomalyId":"no-such-alert","resolution":"fixed"})", 500,
         "error"},
    };
    for (const Route& r : routes) {
        auto reply = korvalis::testing::HttpRequest(port, r.method, r.target, r.body);
        Json::Value v;
        EXPECT_EQ(reply.status, r.status) << r.target << ": " << reply.body;
        ASSERT_TRUE(ParsesAsJson(reply.body, &v)) << r.target << ": " << reply.body;
        EXPECT_TRUE(v.isObject()) << r.target;
        EXPECT_FALSE(reply.body.find("not available") != std::string::npos ||
                     reply.body.find("retriever not set") != std::string::npos)
            << r.target << ": " << reply.body;
        if (*r.member != '\0') EXPECT_TRUE(v.isMember(r.member)) << r.target << ": " << reply.body;
    }
    EXPECT_EQ(GetJson(port, "/api/che/v2/feedback")["totalFeedback"].asInt(), 1);
    // No cloud origin configured: the exchange is off and says so.
    EXPECT_EQ(GetJson(port, "/api/che/cloud-stats")["exchange"].asString(), "off");
    // Still learning: the status says how far, it is not an error.
    Json::Value status = GetJson(port, "/api/che/status");
    EXPECT_TRUE(status["isActive"].asBool());
    EXPECT_GT(status["learningProgress"].asDouble(), 0);

    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(InOrder(MainLog(), {"Stopping gRPC server...", "Stopping HTTP server...",
                                    "HTTP server stopped", "Stopping CHE and saving neural models...",
                                    "CHE processed ", "CHE stopped and models saved successfully.",
                                    "Database shutdown complete.", "StopServices completed."}));
    EXPECT_TRUE(fs::exists(Root() / "che_ai" / "neural_network.dat"));
}

TEST_F(CheService, LearningContinuesAfterARestart) {
    WriteConfig("LOG_LEVEL=INFO\n");
    int port = StartAndWaitForEngine();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(PollUntil([&] { return SamplesProcessed(port) >= 3; }, 30s));
    EXPECT_EQ(Stop(), 0);
    const std::vector<std::string> saved = Query("SELECT MAX(samples_collected) FROM che_learning_progress");
    ASSERT_EQ(saved.size(), 1u);
    const std::int64_t before = std::atoll(saved[0].c_str());
    ASSERT_GE(before, 3) << saved[0];

    port = StartAndWaitForEngine(false);  // the identity is stored already
    ASSERT_GT(port, 0);
    EXPECT_GE(SamplesProcessed(port), before);
    EXPECT_EQ(Stop(), 0);
}

TEST_F(CheService, DamagedModelFilesLeaveTheEngineUntrainedAndSaySo) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Write(Root() / "che_ai" / "lstm_model.dat", std::string(4096, '\x7f'));
    Write(Root() / "che_ai" / "neural_network.dat", "garbage");
    const int port = StartAndWaitForEngine();
    ASSERT_GT(port, 0);
    EXPECT_NE(MainLog().find("[CHE] Saved LSTM model could not be loaded; the engine starts untrained"),
              std::string::npos);
    EXPECT_TRUE(GetJson(port, "/api/che/status")["isActive"].asBool());
    EXPECT_TRUE(PollUntil([&] { return SamplesProcessed(port) >= 1; }, 30s));
    EXPECT_EQ(Stop(), 0);
    // The broken network file was replaced by a sound one.
    EXPECT_NE(ReadAll(Root() / "che_ai" / "neural_network.dat"), "garbage");
}

TEST_F(CheService, MemoryOnlyDatabaseRunsTheEngineWithoutPersistence) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Write(Root() / "database", "not a folder");
    // Without a database the identity cannot be stored; the CHE routes do not need it then.
    const int port = StartAndWaitForEngine(false);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(InOrder(MainLog(), {". Running in memory-only mode.",
                                    "[CHE] Database not open: learning state is kept in memory only",
                                    "[CHE] CHE Engine started successfully"}));
    EXPECT_TRUE(PollUntil([&] { return SamplesProcessed(port) >= 1; }, 30s));
    EXPECT_EQ(korvalis::testing::HttpGet(port, "/api/che/status").status, 200);
    EXPECT_EQ(Stop(), 0);
    EXPECT_NE(MainLog().find("CHE stopped and models saved successfully."), std::string::npos);
}

TEST_F(CheService, StopRequestWhileTheEngineStartsEndsCleanly) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Start();
    ASSERT_TRUE(WaitForLog("[CHE] Initializing Computer Help Engine...", 60s)) << MainLog();
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(60s), 0);
    EXPECT_TRUE(InOrder(MainLog(), {"[CHE] Initializing Computer Help Engine...",
                                    "Stopping CHE and saving neural models...", "StopServices completed."}));
}

}  // namespace
}  // namespace startup_test
