#include "service_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "service_helpers.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// StartServices and StopServices are one-shot per process, so one test walks the whole life.
TEST(ServiceStartup, ConfiguresLoggerRunsUntilStopAndStopsOnce) {
    char tmpl[] = "/tmp/startup_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path pd = tmpl;
    fs::create_directories(pd / "Korvalis" / "config");
    std::ofstream(pd / "Korvalis" / "config" / "korvalis.conf") << "LOG_LEVEL=ERROR\nLOG_LEVEL_SENSORS=DEBUG\nHTTP_PORT=9001\n";
    ::setenv("PROGRAMDATA", tmpl, 1);
    Korvalis::Logging::SetLogRoot(pd / "Korvalis");
    g_shutdownRequested = false;
    g_running = true;

    std::thread worker(StartServices);
    auto& logger = Korvalis::Logger::GetInstance();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logger.GetGlobalLevel() != Korvalis::LogLevel::Error && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(logger.GetGlobalLevel(), Korvalis::LogLevel::Error);
    EXPECT_TRUE(logger.ShouldLog(Korvalis::LogComponent::Sensors, Korvalis::LogLevel::Debug));
    EXPECT_EQ(GetHttpPort(), 9001);
    // The file was rewritten in canonical form, the user's values kept.
    std::ifstream in(pd / "Korvalis" / "config" / "korvalis.conf");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("# Korvalis configuration file\n", 0), 0u);
    EXPECT_NE(text.find("\nHTTP_PORT=9001\n"), std::string::npos);

    StartServices();  // a duplicate call returns at once
    RequestShutdown();
    worker.join();
    StopServices();
    EXPECT_FALSE(g_running.load());
    EXPECT_TRUE(g_shutdownRequested.load());
    EXPECT_FALSE(g_startServicesGuard.load());
    StopServices();  // only logs
    EXPECT_TRUE(g_stopServicesGuard.load());

    ::unsetenv("PROGRAMDATA");
    Korvalis::Logging::SetLogRoot(fs::path());
    fs::remove_all(pd);
}

}  // namespace
