// The whole start-up and ordered shutdown of the real service: start-up order, the HTTP port
// loop with its write-back, the retrievers behind the HTTP server, the session ended NORMAL and
// the database closed last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "startup_test_support.h"

namespace startup_test {
namespace {

// Holds 127.0.0.1:port in the listening state; taken already by another program counts too.
class PortBlocker {
  public:
    explicit PortBlocker(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connections of earlier runs may linger in TIME_WAIT on this port.
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) ::listen(fd_, 1);
    }
    ~PortBlocker() { ::close(fd_); }

  private:
    int fd_ = -1;
};

using StartupSequence = ServiceRun;

TEST_F(StartupSequence, StartsInOrderBindsTheNextPortAndStopsWithTheDatabaseLast) {
    WriteConfig("LOG_LEVEL=INFO\n");
    WriteUiBundle();
    PortBlocker blocker(http_port_);
    Start();

    std::optional<int> port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    EXPECT_EQ(*port, http_port_ + 1);
    ASSERT_TRUE(WaitForLog("[ALERT] Thread started"));
    std::string log = MainLog();
    EXPECT_TRUE(InOrder(log, {"Initializing SQLite database...", "Database initialized successfully.",
                              "Database tables created successfully.", "Started machine session tracking",
                              "[HTTP] Serving UI from: ",
                              "HTTP server listening on port " + std::to_string(*port) + ", UI path = ",
                              "Service is running. Press Ctrl+C to stop."}));
    // The gRPC server starts on a thread of its own once the database step is done.
    EXPECT_TRUE(InOrder(log, {"Started machine session tracking", "Starting gRPC server on 127.0.0.1:0..."}));
    EXPECT_EQ(log.find("WARNING: gRPC server is not available"), std::string::npos);
    for (const char* worker :
         {"[SMART] Thread started", "[BASELINE] Thread started", "[DB_CLEANUP] Thread started",
          "[AGGREGATION] Data aggregation thread started", "[ALERT] Thread started"}) {
        EXPECT_GT(log.find(worker), log.find("Service is running.")) << worker;
    }
    // The bound port is written back to the settings.
    EXPECT_NE(
        ReadAll(Root() / "config" / "korvalis.conf").find("\nHTTP_PORT=" + std::to_string(*port) + "\n"),
        std::string::npos);

    // The retrievers behind the real server, with this machine's live data.
    auto sensors = korvalis::testing::HttpGet(*port, "/api/sensors");
    EXPECT_EQ(sensors.status, 200);
    EXPECT_NE(sensors.body.find(R"("utilizationPercent":)"), std::string::npos) << sensors.body;
    auto cpu = korvalis::testing::HttpGet(*port, "/api/processes/cpu?limit=5");
    EXPECT_EQ(cpu.status, 200);
    EXPECT_EQ(cpu.body.rfind(R"({"processes":[{"pid":)", 0), 0u) << cpu.body;
    EXPECT_NE(cpu.body.find(R"("timestampMs":")"), std::string::npos) << cpu.body;
    auto first_run = korvalis::testing::HttpRequest(
        *port, "POST", "/first-run", R"({"company_name":"Acme","user_full_name":"Test User"})");
    EXPECT_EQ(first_run.status, 200) << first_run.body;
    auto reread = korvalis::testing::HttpRequest(*port, "POST", "/api/refresh-disks", "");
    EXPECT_EQ(reread.status, 200) << reread.body;
    EXPECT_EQ(reread.body.rfind(R"({"status":"success","message":"Drives re-read: )", 0), 0u) << reread.body;
    EXPECT_EQ(korvalis::testing::HttpGet(*port, "/api/system-status").body.rfind(R"({"adminRights":)", 0),
              0u);
    auto view = korvalis::testing::HttpRequest(*port, "POST", "/api/set-view", R"({"view":"memory"})");
    EXPECT_EQ(
        view.body.rfind(R"({"success":true,"message":"View set to memory","processes":{"processes":[)", 0),
        0u)
        << view.body;
    EXPECT_NE(korvalis::testing::HttpGet(*port, "/api/inventory").body.find(R"("components":[)"),
              std::string::npos);
    EXPECT_EQ(korvalis::testing::HttpGet(*port, "/").status, 200);

    EXPECT_EQ(Stop(), 0);
    log = MainLog();
    EXPECT_TRUE(
        InOrder(log, {"StopServices requested; beginning shutdown sequence...", "Stopping gRPC server...",
                      "gRPC server stopped", "Stopping HTTP server...", "HTTP server stopped",
                      "Database shutdown complete.", "StopServices completed."}));
    EXPECT_EQ(log.find("did not drain"), std::string::npos);
    // The session ended normally and the write queue drained before the database closed.
    EXPECT_EQ(Query("SELECT termination_type FROM machine_sessions"), std::vector<std::string>{"NORMAL"});
    EXPECT_EQ(Query("SELECT is_active FROM machine_sessions"), std::vector<std::string>{"0"});
    EXPECT_EQ(korvalis::testing::HttpGet(*port, "/health").status, 0);
}

TEST_F(StartupSequence, SigtermDuringStartUpStillEndsWithTheOrderedShutdown) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Start();
    ASSERT_TRUE(WaitForLog("Initializing SQLite database...", 30s)) << MainLog();
    EXPECT_EQ(Stop(), 0) << Stdout();
    std::string log = MainLog();
    EXPECT_TRUE(
        InOrder(log, {"StopServices requested", "Database shutdown complete.", "StopServices completed."}))
        << log;
    EXPECT_EQ(Query("SELECT count(*) FROM machine_sessions WHERE is_active = 1"),
              std::vector<std::string>{"0"})
        << log;
}

}  // namespace
}  // namespace startup_test
