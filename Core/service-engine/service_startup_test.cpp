#include "service_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "platform/fake/test_ports.h"
#include "platform/tcp_socket.h"
#include "service_helpers.h"
#include "test_http_client.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data folder of the test's own with a settings file, and ports that never need the
// service's default ones free.
class ServiceStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/startup_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        pd_ = tmpl;
        fs::create_directories(pd_ / "Korvalis" / "config");
        start_port_ = korvalis::testing::FreeHttpStartPort();
        ASSERT_GT(start_port_, 0);
        std::ofstream(pd_ / "Korvalis" / "config" / "korvalis.conf")
            << "LOG_LEVEL=ERROR\nLOG_LEVEL_SENSORS=DEBUG\nHTTP_PORT=" << start_port_ << "\n";
        ::setenv("PROGRAMDATA", tmpl, 1);
        ::setenv("KORVALIS_GRPC_ADDRESS", korvalis::testing::kTestGrpcAddress, 1);
        Korvalis::Logging::SetLogRoot(pd_ / "Korvalis");
        g_shutdownRequested = false;
        g_running = true;
    }
    void TearDown() override {
        ::unsetenv("PROGRAMDATA");
        ::unsetenv("KORVALIS_GRPC_ADDRESS");
        Korvalis::Logging::SetLogRoot(fs::path());
        std::error_code ec;
        fs::remove_all(pd_, ec);
    }

    // The HTTP server once it runs; null after 10 s without one.
    static std::shared_ptr<korvalis::service::HttpServer> RunningHttp(const ServiceRuntime& runtime) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::shared_ptr<korvalis::service::HttpServer> http;
        while (!(http = runtime.Http()) || !http->IsRunning()) {
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            std::this_thread::sleep_for(10ms);
        }
        return http;
    }

    fs::path pd_;
    int start_port_ = 0;
};

TEST_F(ServiceStartup, ConfiguresLoggerRunsUntilStopAndStopsOnce) {
    EXPECT_THROW(StartServices(), std::runtime_error);  // nothing to start without a runtime
    ServiceRuntime runtime;
    EXPECT_THROW(ServiceRuntime(), std::logic_error);

    std::thread worker(StartServices);
    auto& logger = Korvalis::Logger::GetInstance();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logger.GetGlobalLevel() != Korvalis::LogLevel::Error &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(logger.GetGlobalLevel(), Korvalis::LogLevel::Error);
    EXPECT_TRUE(logger.ShouldLog(Korvalis::LogComponent::Sensors, Korvalis::LogLevel::Debug));
    EXPECT_EQ(GetHttpPort(), start_port_);
    // The file was rewritten in canonical form, the user's values kept.
    std::ifstream in(pd_ / "Korvalis" / "config" / "korvalis.conf");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("# Korvalis configuration file\n", 0), 0u);
    EXPECT_NE(text.find("\nLOG_LEVEL=ERROR\n"), std::string::npos);

    // The HTTP server answers on the configured port once it is stored.
    std::shared_ptr<korvalis::service::HttpServer> http = RunningHttp(runtime);
    ASSERT_NE(http, nullptr);
    const int port = http->Port();
    EXPECT_GE(port, start_port_);
    EXPECT_LT(port, start_port_ + 4);
    http.reset();
    // The bound port is written back to the settings.
    std::ifstream again(pd_ / "Korvalis" / "config" / "korvalis.conf");
    std::string rewritten((std::istreambuf_iterator<char>(again)), {});
    EXPECT_NE(rewritten.find("\nHTTP_PORT=" + std::to_string(port) + "\n"), std::string::npos);
    // Health answers "ok", or 503 naming what is not working (yet).
    const auto health = korvalis::testing::HttpGet(port, "/health");
    EXPECT_TRUE((health.status == 200 && health.body == "ok") ||
                (health.status == 503 && health.body.rfind("degraded\n", 0) == 0))
        << health.status << " " << health.body;

    // The routes read through the adapters the runtime owns: the alert list comes from its store.
    const auto alerts = korvalis::testing::HttpGet(port, "/api/alerts");
    EXPECT_EQ(alerts.status, 200) << alerts.body;
    EXPECT_NE(alerts.body.find("\"count\":"), std::string::npos) << alerts.body;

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
}

// A gRPC port another program holds: the start failure is logged with its reason and /health
// answers degraded naming it, while the HTTP side runs on.
TEST_F(ServiceStartup, GrpcPortInUseShowsDegradedWithTheReason) {
    korvalis::platform::TcpListener holder;
    ASSERT_TRUE(holder.Listen(0));
    const std::string address = "127.0.0.1:" + std::to_string(holder.Port());
    ::setenv("KORVALIS_GRPC_ADDRESS", address.c_str(), 1);
    ServiceRuntime runtime;
    std::thread worker(StartServices);
    std::shared_ptr<korvalis::service::HttpServer> http = RunningHttp(runtime);
    ASSERT_NE(http, nullptr);
    const int port = http->Port();
    http.reset();
    const std::string problem = "gRPC server not started on " + address + ": could not listen on " + address;
    korvalis::testing::HttpReply health;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        health = korvalis::testing::HttpGet(port, "/health");
        if (health.body.find(problem) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body.rfind("degraded\n", 0), 0u) << health.body;
    EXPECT_NE(health.body.find(problem), std::string::npos) << health.body;
    RequestShutdown();
    worker.join();
    StopServices();
}

// A caller that ends a run without the stop sequence still gets the servers and their threads
// taken down when it lets go of the runtime.
TEST_F(ServiceStartup, RuntimeLeftRunningStopsWhenDestroyed) {
    auto runtime = std::make_unique<ServiceRuntime>();
    std::thread worker(StartServices);
    std::shared_ptr<korvalis::service::HttpServer> http = RunningHttp(*runtime);
    ASSERT_NE(http, nullptr);
    const int port = http->Port();
    http.reset();
    RequestShutdown();
    worker.join();
    EXPECT_TRUE(runtime->StartGuardSet());
    runtime.reset();
    EXPECT_EQ(korvalis::testing::HttpGet(port, "/health").status, 0);
    EXPECT_FALSE(g_running.load());
    StopServices();       // no runtime: nothing to stop
    ServiceRuntime next;  // the place is free again
}

}  // namespace
