// The service without a usable database folder: it says so, runs in memory-only mode and still
// serves and stops cleanly when asked through the HTTP API.
#include "startup_test_support.h"

namespace startup_test {
namespace {

using StartupMemoryOnly = ServiceRun;

TEST_F(StartupMemoryOnly, UnusableDatabaseFolderLeavesEverythingElseRunning) {
    WriteConfig("LOG_LEVEL=INFO\n");
    // A file where the database folder belongs: no folder can be made there, even as root.
    Write(Root() / "database", "not a folder");
    Start();

    std::optional<int> port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    ASSERT_TRUE(WaitForLog("[ALERT] Thread started"));
    std::string log = MainLog();
    EXPECT_TRUE(InOrder(log, {"Initializing SQLite database...", "WARNING: Failed to initialize database: ",
                              ". Running in memory-only mode.", "HTTP server listening on port ",
                              "Service is running. Press Ctrl+C to stop."}));
    EXPECT_EQ(log.find("Started machine session tracking"), std::string::npos);
    // Health names what does not work.
    auto health = korvalis::testing::HttpGet(*port, "/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("\ndatabase not open (memory-only mode)"), std::string::npos) << health.body;

    // The stop route of the HTTP API stops the whole service through the host.
    EXPECT_EQ(korvalis::testing::HttpRequest(*port, "POST", "/api/service/stop").status, 202);
    EXPECT_EQ(WaitExit(60s), 0);
    EXPECT_TRUE(InOrder(
        MainLog(), {"Stopping HTTP server...", "Database shutdown complete.", "StopServices completed."}));
    EXPECT_NE(EngineLog().find("Internal stop request received"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(Root() / "database"));
}

}  // namespace
}  // namespace startup_test
