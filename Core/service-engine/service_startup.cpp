#include "service_startup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "crash_protection.h"
#include "service_helpers.h"

namespace fs = std::filesystem;
using Korvalis::LogComponent;
using Korvalis::LogLevel;

std::atomic<bool> g_startServicesGuard{false};
std::atomic<bool> g_stopServicesGuard{false};

namespace {

void LogMain(LogLevel level, std::string_view piece,
             const std::source_location& location = std::source_location::current()) {
    Korvalis::Logger::GetInstance().Log(LogComponent::ServiceMain, level,
                                        "[" + FormatLogTimestamp() + std::string(piece), location);
}

// Runs one start-up step. A failing step is logged and the sequence goes on with less; a
// critical step's exception leaves StartServices.
void RunStartStep(const char* name, const std::function<void()>& step, bool critical = false) {
    try {
        step();
    } catch (const std::exception& e) {
        LogMain(LogLevel::Error, fmt::format("] Start-up step '{}' failed: {}", name, e.what()));
        if (critical) throw;
    } catch (...) {
        LogMain(LogLevel::Error, fmt::format("] Start-up step '{}' failed with an unknown exception", name));
        if (critical) throw;
    }
}

// Runs one shutdown step in its own guard; later steps run whatever happens here.
void RunStopStep(const char* name, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        LogMain(LogLevel::Error, fmt::format("] Shutdown step '{}' failed: {}", name, e.what()));
    } catch (...) {
        LogMain(LogLevel::Error, fmt::format("] Shutdown step '{}' failed with an unknown exception", name));
    }
}

// Loads korvalis.conf (the executable's folder when the data folder fails), rewrites it in
// canonical form and configures the logger from it.
void LoadConfigurationAndLogger() {
    auto& config = Korvalis::ConfigManager::GetInstance();
    try {
        config.Initialize(GetProgramDataPath(fs::path("Korvalis") / "config"));
    } catch (const std::exception& e) {
        LogMain(LogLevel::Warn, fmt::format("] Configuration folder unusable ({}); using the program folder", e.what()));
        config.Initialize({});
    }
    config.WriteCanonicalConfig({});
    const Korvalis::ConfigSettings s = config.GetSettings();

    Korvalis::Logging::SetFileLoggingEnabled(s.log_to_files && s.enable_logging_v2);
    if (s.enable_logging_v2) Korvalis::Logging::SetRotationLimits(s.max_log_size_bytes, s.max_archives);
    Korvalis::Logging::SetConsoleEcho(s.dev_verbose_console);
    Korvalis::Logging::SetAppName("KorvalisService");
    Korvalis::Logging::SetGlobalLevel(s.log_level);
    Korvalis::Logging::ResetComponentLevels();
    for (const auto& [component, level] : s.component_log_levels) {
        Korvalis::Logging::SetComponentLevel(component, level);
    }
    RefreshCrashLogTarget();
}

void RunMainLoop() {
    auto last_minute = std::chrono::steady_clock::now();
    while (!g_shutdownRequested.load()) {
        if (WaitForShutdown(std::chrono::seconds(1))) break;
        auto now = std::chrono::steady_clock::now();
        if (now - last_minute < std::chrono::seconds(60)) continue;
        last_minute = now;
        // ---- once-a-minute work (the session heartbeat joins here) ----
        RefreshCrashTimeZone();
    }
}

}  // namespace

void StartServices() {
    if (g_startServicesGuard.exchange(true)) {
        LogMain(LogLevel::Warn, "] StartServices already running; ignoring duplicate call");
        return;
    }

    // ---- start-up steps, in start order (add new subsystems below, each in its own step) ----
    RunStartStep("configuration", LoadConfigurationAndLogger, /*critical=*/true);
    RunStartStep("announce", [] {
        std::string line = fmt::format("KorvalisService is running; data folder: {}\n",
                                       GetProgramDataPath("Korvalis").string());
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });
    // ---- end of start-up steps ----

    RunMainLoop();

    // ---- join the worker threads started above, in start order ----
}

void StopServices() {
    if (g_stopServicesGuard.exchange(true)) {
        LogMain(LogLevel::Debug, "] StopServices already executed; skipping duplicate call");
        return;
    }
    LogMain(LogLevel::Info, "] StopServices requested; beginning shutdown sequence...");
    g_running.store(false);
    RequestShutdown();
    g_startServicesGuard.store(false);

    // ---- shutdown steps, in stop order (add new subsystems below, each in RunStopStep) ----
    RunStopStep("flush", [] {});
    // ---- end of shutdown steps ----

    LogMain(LogLevel::Info, "] StopServices completed.");
}
