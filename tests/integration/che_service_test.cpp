// The learning engine inside the real service: its start and stop at their place, every CHE
// route answering JSON from the running engine, learning kept across a restart, damaged model
// files, a memory-only database and a stop request while the engine starts.
#include <json/json.h>

#include "startup_test_support.h"

namespace startup_test {
namespace {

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

// Reads the update-event stream until `event` arrives or `timeout` passes; the text read so far.
std::string ReadEventStreamUntil(int port, const std::string& event, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string request =
            "GET /api/update/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[16384];
        while (std::chrono::steady_clock::now() < deadline &&
               raw.find("event: " + event) == std::string::npos && raw.size() < (4u << 20)) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n == 0) break;
            if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return raw;
}

class CheService : public ServiceRun {
  protected:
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
        // Verdicts and resolutions only for anomalies the engine raised (a real one: che_alarm_test).
        {"POST", "/api/che/anomaly-feedback", R"({"anomalyId":"CHE_00ff","feedback":"incorrect"})", 404,
         "error"},
        {"POST", "/api/che/anomaly-feedback", R"({"anomalyId":"bad id'","feedback":"correct"})", 400,
         "error"},
        {"POST", "/api/che/resolve-anomaly", R"({"anomalyId":"no-such-alert","resolution":"fixed"})", 404,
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
        if (*r.member != '\0') {
            EXPECT_TRUE(v.isMember(r.member)) << r.target << ": " << reply.body;
        }
    }
    EXPECT_EQ(GetJson(port, "/api/che/v2/feedback")["totalFeedback"].asInt(), 0)
        << "unknown ids change nothing";
    // The collector sends the engine's summary on the update-event stream.
    const std::string events = ReadEventStreamUntil(port, "che-summary", 30s);
    const std::size_t at = events.find("event: che-summary\ndata: ");
    ASSERT_NE(at, std::string::npos) << events.substr(0, 2000);
    const std::size_t data = at + std::string("event: che-summary\ndata: ").size();
    Json::Value summary;
    ASSERT_TRUE(ParsesAsJson(events.substr(data, events.find('\n', data) - data), &summary));
    EXPECT_EQ(summary["status"]["phase"].asString(), "Initial Learning");
    EXPECT_TRUE(summary["decisionRecords"].isMember("alarms"));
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

TEST_F(CheService, DamagedModelFilesAreKeptAsideAndTheResetIsReported) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Write(Root() / "che_ai" / "lstm_model.dat", std::string(4096, '\x7f'));
    Write(Root() / "che_ai" / "neural_network.dat", "garbage");
    const int port = StartAndWaitForEngine();
    ASSERT_GT(port, 0);
    // Each rejected file is kept aside, and the log and the status say the model was reset.
    EXPECT_NE(
        MainLog().find("[CHE] Saved LSTM model could not be loaded; it starts fresh (the file is kept as "),
        std::string::npos)
        << MainLog();
    EXPECT_EQ(ReadAll(Root() / "che_ai" / "neural_network.dat.rejected"), "garbage");
    EXPECT_EQ(ReadAll(Root() / "che_ai" / "lstm_model.dat.rejected"), std::string(4096, '\x7f'));
    const Json::Value status = GetJson(port, "/api/che/status");
    EXPECT_TRUE(status["isActive"].asBool());
    ASSERT_EQ(status["modelResets"].size(), 2u) << status;
    EXPECT_EQ(status["modelResets"][1]["model"].asString(), "neural network");
    EXPECT_GT(status["modelResets"][1]["atMs"].asInt64(), 0);
    EXPECT_TRUE(PollUntil([&] { return SamplesProcessed(port) >= 1; }, 30s));
    EXPECT_EQ(Stop(), 0);
    // A sound network file was saved beside the rejected one, which the save left alone.
    EXPECT_NE(ReadAll(Root() / "che_ai" / "neural_network.dat"), "garbage");
    EXPECT_EQ(ReadAll(Root() / "che_ai" / "neural_network.dat.rejected"), "garbage");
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
    // Without a database the learning state cannot be saved, and the stop says so.
    EXPECT_EQ(MainLog().find("CHE stopped and models saved successfully."), std::string::npos);
    EXPECT_NE(MainLog().find("CHE stopped, but its models and learning state were not all saved"),
              std::string::npos)
        << MainLog();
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
