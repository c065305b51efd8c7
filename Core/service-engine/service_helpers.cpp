/*
 * Process-wide stop signalling plus a few small service utilities. RequestShutdown sets
 * g_shutdownRequested under one shared mutex, calls an optional registered waker, then notifies
 * one condition variable. WaitForShutdown, WaitForStop and InterruptibleSleep all sleep on that
 * variable and recheck the flags, and g_running adds a second reason to end a wait. The remaining
 * functions convert wide strings to UTF-8, build ProgramData paths, read the HTTP port from the
 * settings, and start a service and poll it until it runs.
 */
#include "service_helpers.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/paths.h"
#include "platform/service_control.h"

namespace fs = std::filesystem;

std::atomic<bool> g_shutdownRequested{false};
std::atomic<bool> g_running{true};

namespace {
// Pairs with g_wake and also guards g_waker; the waits below hold it between checking a flag and
// sleeping.
std::mutex g_wake_mutex;
std::condition_variable g_wake;
std::function<void()> g_waker;  // under g_wake_mutex
}  // namespace

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    auto put = [&out](char32_t cp) { korvalis::util::AppendUtf8(cp, out); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto u = static_cast<std::uint32_t>(text[i]);
        // A high surrogate followed by a low one forms one code point, e.g. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
            auto low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Reached by a lone surrogate or, with 32-bit wchar_t, by a value past 0x10FFFF.
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 0xFFFD;
        put(u);
    }
    return out;
}

fs::path GetProgramDataPath(const fs::path& relative) {
    return korvalis::platform::ProgramDataDir() / relative;
}

void RequestShutdown() {
    {
        std::lock_guard lock(g_wake_mutex);
        // Set under the mutex so a waiter between its predicate check and its sleep cannot miss
        // the notify.
        g_shutdownRequested.exchange(true);
        // The waker runs under the lock, so SetShutdownWaker clearing it blocks until this call
        // ends.
        if (g_waker) g_waker();
    }
    g_wake.notify_all();
}

void SetShutdownWaker(std::function<void()> waker) {
    std::lock_guard lock(g_wake_mutex);
    g_waker = std::move(waker);
}

bool WaitForShutdown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_wake_mutex);
    // Returns the predicate, so the result is true at once if the flag was already set.
    return g_wake.wait_for(lock, timeout, [] { return g_shutdownRequested.load(); });
}

void WaitForStop(std::chrono::steady_clock::time_point deadline, bool until_not_running) {
    std::unique_lock lock(g_wake_mutex);
    g_wake.wait_until(lock, deadline, [until_not_running] {
        return g_shutdownRequested.load() || (until_not_running && !g_running.load());
    });
}

void InterruptibleSleep(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        // Zero or negative seconds returns without waiting.
        if (g_shutdownRequested.load() || !g_running.load()) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::unique_lock lock(g_wake_mutex);
        // RequestShutdown's notify ends this wait early; a g_running clear without a notify is
        // seen by the end of this one-second step.
        g_wake.wait_until(lock, until, [] { return g_shutdownRequested.load() || !g_running.load(); });
    }
}

int GetHttpPort() {
    auto port = Korvalis::ConfigManager::GetInstance().GetInt("HTTP_PORT");
    // A missing value, 80 or 70000 all give 8123.
    if (!port || *port < 1024 || *port > 65535) return 8123;
    return *port;
}

bool EnsureServiceRunning(korvalis::platform::ServiceControl& control, std::string_view name,
                          std::uint32_t timeout_ms) {
    using korvalis::platform::ServiceState;
    std::string n(name);
    int error = 0;
    auto q = control.Query(n, &error);
    if (!q) return false;
    if (q->state == ServiceState::Running) return true;
    // Its result is not checked; the polling below decides the outcome.
    control.Start(n, &error);
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Each poll sleeps first, so even a zero timeout makes one query after Start; 1000 ms
        // allows about five polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        q = control.Query(n, &error);
        if (!q) return false;
        if (q->state == ServiceState::Running) return true;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms)) return false;
    }
}

bool EnsureServiceRunning(std::string_view name, std::uint32_t timeout_ms) {
    auto control = korvalis::platform::CreateServiceControl();
    return EnsureServiceRunning(*control, name, timeout_ms);
}
