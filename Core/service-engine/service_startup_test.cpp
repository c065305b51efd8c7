#include "service_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "service_helpers.h"
#include "test_http_client.h"
#include "tests/integration/test_ports.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A start brings up the process-wide singletons, so one test walks the whole life.
TEST(ServiceStartup, ConfiguresLoggerRunsUntilStopAndStopsOnce) {
    EXPECT_THROW(StartServices(), std::runtime_error);  // nothing to start without a runtime
    ServiceRuntime runtime;
    EXPECT_THROW(ServiceRuntime(), std::logic_error);
    char tmpl[] = "/tmp/startup_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path pd = tmpl;
    fs::create_directories(pd / "Korvalis" / "config");
    // Ports of this run's own: the test never needs the service's default ports free.
    const int start_port = korvalis::testing::FreeHttpStartPort();
    ASSERT_GT(start_port, 0);
    std::ofstream(pd / "Korvalis" / "config" / "korvalis.conf")
        << "LOG_LEVEL=ERROR\nLOG_LEVEL_SENSORS=DEBUG\nHTTP_PORT=" << start_port << "\n";
    ::setenv("PROGRAMDATA", tmpl, 1);
    ::setenv("KORVALIS_GRPC_ADDRESS", korvalis::testing::kTestGrpcAddress, 1);
    Korvalis::Logging::SetLogRoot(pd / "Korvalis");
    g_shutdownRequested = false;
    g_running = true;

    std::thread worker(StartServices);
    auto& logger = Korvalis::Logger::GetInstance();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logger.GetGlobalLevel() != Korvalis::LogLevel::Error &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(logger.GetGlobalLevel(), Korvalis::LogLevel::Error);
    EXPECT_TRUE(logger.ShouldLog(Korvalis::LogComponent::Sensors, Korvalis::LogLevel::Debug));
    EXPECT_EQ(GetHttpPort(), start_port);
    // The file was rewritten in canonical form, the user's values kept.
    std::ifstream in(pd / "Korvalis" / "config" / "korvalis.conf");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("# Korvalis configuration file\n", 0), 0u);
    EXPECT_NE(text.find("\nLOG_LEVEL=ERROR\n"), std::string::npos);

    // The HTTP server answers on the configured port once it is stored.
    deadline = std::chrono::steady_clock::now() + 10s;
    std::shared_ptr<korvalis::service::HttpServer> http;
    while (!(http = runtime.Http()) || !http->IsRunning()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(10ms);
    }
    const int port = http->Port();
    EXPECT_GE(port, start_port);
    EXPECT_LT(port, start_port + 4);
    http.reset();
    // The bound port is written back to the settings.
    std::ifstream again(pd / "Korvalis" / "config" / "korvalis.conf");
    std::string rewritten((std::istreambuf_iterator<char>(again)), {});
    EXPECT_NE(rewritten.find("\nHTTP_PORT=" + std::to_string(port) + "\n"), std::string::npos);
    // Health answers "ok", or 503 naming what is not working (yet).
    const auto health = korvalis::testing::HttpGet(port, "/health");
    EXPECT_TRUE((health.status == 200 && health.body == "ok") ||
                (health.status == 503 && health.body.rfind("degraded\n", 0) == 0))
        << health.status << " " << health.body;

    StartServices();  // a duplicate call returns at once
    RequestShutdown();
    worker.join();
    StopServices();
    EXPECT_EQ(runtime.Http(), nullptr);
    EXPECT_EQ(runtime.Grpc(), nullptr);
    EXPECT_EQ(korvalis::testing::HttpGet(port, "/health").status, 0);
    EXPECT_FALSE(g_running.load());
    EXPECT_TRUE(g_shutdownRequested.load());
    EXPECT_FALSE(runtime.StartGuardSet());
    StopServices();  // only logs
    EXPECT_TRUE(runtime.StopGuardSet());

    ::unsetenv("PROGRAMDATA");
    ::unsetenv("KORVALIS_GRPC_ADDRESS");
    Korvalis::Logging::SetLogRoot(fs::path());
    fs::remove_all(pd);
}

}  // namespace
