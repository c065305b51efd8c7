// The service when parts of its install or data folder are unusable: an incomplete web UI
// bundle leaves the data routes and the stream working, and a data folder that cannot be
// written is reported as such, not as a second instance.
#include "platform/tcp_socket.h"
#include "startup_test_support.h"

namespace startup_test {
namespace {

using StartupDegraded = ServiceRun;

// The service and its sidecar in a folder of their own, beside `ui_index` as their web UI.
fs::path InstallAlone(const fs::path& dir, const std::string& ui_index) {
    fs::create_directories(dir);
    for (const char* program : {"KorvalisService", "KorvalisLHMService"}) {
        fs::copy_file(fs::path(KORVALIS_BIN_DIR) / program, dir / program);
    }
    Write(dir / "ui" / "index.html", ui_index);
    return dir / "KorvalisService";
}

// Reads the event stream until `needle` arrives.
bool StreamSees(int port, const std::string& needle, std::chrono::milliseconds timeout) {
    auto s = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(port));
    if (!s) return false;
    const std::string request =
        "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (!s->SendAll(request, 2s).ok()) return false;
    std::string data;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && data.find(needle) == std::string::npos) {
        auto r = s->Receive(buf, sizeof(buf), 200ms);
        if (r.ok()) {
            data.append(buf, r.bytes);
        } else if (r.status != korvalis::platform::IoStatus::kTimeout) {
            break;
        }
    }
    return data.find(needle) != std::string::npos;
}

TEST_F(StartupDegraded, IncompleteUiBundleLeavesTheDataRoutesAndTheStreamWorking) {
    WriteConfig("LOG_LEVEL=INFO\n");
    // A bundle built without its chart library: index.html names files that are not there.
    const fs::path program = InstallAlone(
        pd_ / "bin",
        "<!doctype html><link href=\"/assets/vendor/uPlot.min.css\"><script src=\"/assets/app.js\">");
    Start(program);

    std::optional<int> port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    EXPECT_NE(MainLog().find("Could not find UI dist folder. UI will not be available."), std::string::npos);
    EXPECT_TRUE(PollUntil([&] { return Stdout().find("UI not available: ") != std::string::npos; }, 5s))
        << Stdout();

    // The built-in first-run page needs no bundle.
    EXPECT_EQ(korvalis::testing::HttpGet(*port, "/").status, 200);
    auto first_run = korvalis::testing::HttpRequest(
        *port, "POST", "/first-run", R"({"company_name":"Acme","user_full_name":"Test User"})");
    ASSERT_EQ(first_run.status, 200) << first_run.body;

    // Pages say the UI is missing; the data routes answer with data once the telemetry runs.
    auto page = korvalis::testing::HttpGet(*port, "/");
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.body, "UI not available");
    korvalis::testing::HttpReply sensors;
    EXPECT_TRUE(PollUntil(
        [&] {
            sensors = korvalis::testing::HttpGet(*port, "/api/sensors");
            return sensors.status == 200;
        },
        30s))
        << sensors.status << " " << sensors.body;
    EXPECT_NE(sensors.body.find(R"("utilizationPercent":)"), std::string::npos) << sensors.body;
    // The stream carries live frames, not only heartbeats.
    EXPECT_TRUE(StreamSees(*port, "data: {\"sensors\"", 20s));
    // Health names the missing UI, and only what is really missing.
    auto health = korvalis::testing::HttpGet(*port, "/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("UI not available"), std::string::npos) << health.body;
    EXPECT_EQ(health.body.find("live data not connected"), std::string::npos) << health.body;
    EXPECT_EQ(health.body.find("database"), std::string::npos) << health.body;
    EXPECT_EQ(Stop(), 0);
}

TEST_F(StartupDegraded, UnwritableDataFolderIsReportedAsSuch) {
    WriteConfig("LOG_LEVEL=INFO\n");
    // Where the instance lock belongs sits a file: no lock can be made there, even as root.
    Write(pd_ / "services", "not a folder");
    Start();
    EXPECT_EQ(WaitExit(30s), 1);
    const std::string err = Stderr();
    EXPECT_NE(err.find("KorvalisService cannot start: the data folder " + (pd_ / "services").string() +
                       " cannot be written (Not a directory)."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("already running"), std::string::npos) << err;
}

TEST_F(StartupDegraded, ReadOnlyDataFolderIsReportedAsSuch) {
    WriteConfig("LOG_LEVEL=INFO\n");
    // The registry folder belongs to another user and the service may not write it, nor change
    // its mode (it would, were the folder its own).
    fs::path program = kService;
    if (::geteuid() == 0) {
        // Root writes everywhere: the service runs as an unprivileged user, from a copy in its
        // data folder (which that user reaches wherever the build lives); the folder stays root's.
        program = InstallAlone(pd_ / "bin", "<!doctype html>");
        ASSERT_EQ(korvalis::platform::fake::GiveToUnprivilegedUser(pd_), "");
        fs::create_directories(pd_ / "services");
        unprivileged_ = true;
    } else {
        // Any other user: the file system's root stands in for it.
        fs::create_directory_symlink("/", pd_ / "services");
    }
    Start(program);
    EXPECT_EQ(WaitExit(30s), 1) << Stderr();
    EXPECT_NE(Stderr().find("cannot be written (Permission denied)."), std::string::npos) << Stderr();
}

}  // namespace
}  // namespace startup_test
