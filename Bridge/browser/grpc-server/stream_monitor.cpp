/*
 * Keeps two process-wide atomic counters, one handing out rising session numbers and one counting
 * live sessions, and builds a StreamSession's start and end log lines from them. A session takes
 * its number and its position among open streams when constructed and gives its place back when
 * destroyed. The log lines read the shared count at the moment they are built, so they reflect
 * every session alive then, not only this one.
 */
#include "stream_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "Core/shared-utils/logger.h"

namespace korvalis::monitoring {

namespace {

// Only ever incremented, so numbers keep rising after streams end; it holds 0 until the first
// session is made.
std::atomic<std::int32_t> g_session_counter{0};
std::atomic<std::int32_t> g_active_streams{0};

}  // namespace

std::uint32_t EffectiveStreamInterval(std::uint32_t requested_ms, std::uint32_t hardware_poll_ms) {
    const std::uint32_t chosen = requested_ms != 0 ? requested_ms : hardware_poll_ms;
    // For example a request of 0 with a 600000 ms poll gives 60000, 0 with a poll of 0 gives 100,
    // and 99 requested gives 100.
    return std::clamp(chosen, kMinStreamIntervalMs, kMaxStreamIntervalMs);
}

// fetch_add returns the value before the increment, so the first session gets number 1 and
// position_ counts this session itself.
StreamMonitor::StreamSession::StreamSession(std::uint32_t interval_ms)
    : id_(g_session_counter.fetch_add(1) + 1),
      interval_ms_(interval_ms),
      start_(std::chrono::steady_clock::now()),
      position_(g_active_streams.fetch_add(1) + 1) {}

StreamMonitor::StreamSession::~StreamSession() { g_active_streams.fetch_sub(1); }

// The total shown is the live count when the text is built, which can differ from the position
// this session was counted at.
std::string StreamMonitor::StreamSession::StartText() const {
    return fmt::format("[StreamTelemetry] Stream #{} started with interval: {}ms (Total active streams: {})",
                       id_, interval_ms_, g_active_streams.load());
}

std::string StreamMonitor::StreamSession::EndText(std::chrono::steady_clock::time_point now) const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count() / 1'000'000'000;
    // The session is still counted while its end line is built, so one is taken off to show the
    // count it leaves behind.
    return fmt::format("[StreamTelemetry] Stream #{} ended after {} seconds (Remaining active streams: {})",
                       id_, seconds, g_active_streams.load() - 1);
}

void StreamMonitor::StreamSession::LogStart() const { KLOG(GrpcServer, Info, "{}", StartText()); }

void StreamMonitor::StreamSession::LogEnd() const {
    KLOG(GrpcServer, Info, "{}", EndText(std::chrono::steady_clock::now()));
}

std::int32_t StreamMonitor::ActiveStreams() { return g_active_streams.load(); }

std::int32_t StreamMonitor::LastSessionId() { return g_session_counter.load(); }

}  // namespace korvalis::monitoring
