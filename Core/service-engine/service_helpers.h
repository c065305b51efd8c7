// Small process-wide helpers of the service: the stop flags, the message time stamp, the data
// folder, a stop-aware sleep, the configured HTTP port and the self-start of the installed service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Core/shared-utils/log_timestamp.h"

namespace korvalis::platform {
class ServiceControl;
}

// A stop of the service has been requested; every long-running loop ends when it is set.
extern std::atomic<bool> g_shutdownRequested;
// The services are running; cleared once by StopServices.
extern std::atomic<bool> g_running;

// UTF-16 (or UTF-32 code points, as wchar_t holds on Linux) to UTF-8; unpaired surrogates and
// invalid code points become U+FFFD.
std::string ToUtf8(const std::wstring& text);

// The ProgramData folder joined with `relative` ("Korvalis", "Korvalis/config"). Creates nothing.
std::filesystem::path GetProgramDataPath(const std::filesystem::path& relative);

// Sleeps `seconds` one-second steps, returning early once a stop is requested or the services
// stopped running.
void InterruptibleSleep(int seconds);

// Sets g_shutdownRequested and wakes every WaitForShutdown and the shutdown waker.
void RequestShutdown();
// One function RequestShutdown calls (under its lock, after setting the flag) for a wait that is
// not on WaitForShutdown; an empty one clears it. Clearing waits for a call in progress.
void SetShutdownWaker(std::function<void()> waker);
// Waits up to `timeout` for g_shutdownRequested. True when it is set.
bool WaitForShutdown(std::chrono::milliseconds timeout);
// Waits until `deadline`, ending early once g_shutdownRequested is set or, with
// `until_not_running`, once g_running is clear.
void WaitForStop(std::chrono::steady_clock::time_point deadline, bool until_not_running);

// HTTP_PORT from the settings when 1024..65535, else 8123.
int GetHttpPort();

// Starts the service `name` unless it runs, then polls its state every 200 ms until it runs
// (true) or `timeout_ms` has passed, the query fails or the service does not exist (false).
bool EnsureServiceRunning(std::string_view name, std::uint32_t timeout_ms);
bool EnsureServiceRunning(korvalis::platform::ServiceControl& control, std::string_view name,
                          std::uint32_t timeout_ms);
