// Bookkeeping of the gRPC telemetry streams: one session per open StreamTelemetry call with its
// number, interval and start time, the process-wide count of open streams, and the bracketed
// timestamp text of the service's collection log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvalis::monitoring {

// Bounds of a stream's interval: shorter would flood full collections, longer would keep a
// stream silent for minutes.
inline constexpr std::uint32_t kMinStreamIntervalMs = 100;
inline constexpr std::uint32_t kMaxStreamIntervalMs = 60000;

// The interval a stream runs at: the requested one, or `hardware_poll_ms` when the request
// gives 0, clamped to kMinStreamIntervalMs..kMaxStreamIntervalMs.
std::uint32_t EffectiveStreamInterval(std::uint32_t requested_ms, std::uint32_t hardware_poll_ms);

class StreamMonitor {
  public:
    // One open stream, owned by the handler call that opened it. Construction counts the
    // stream as active; destruction, however the handler leaves, uncounts it.
    class StreamSession {
      public:
        explicit StreamSession(std::uint32_t interval_ms);
        ~StreamSession();
        StreamSession(const StreamSession&) = delete;
        StreamSession& operator=(const StreamSession&) = delete;

        // INFO "[StreamTelemetry] Stream #<id> started with interval: <ms>ms (Total active streams: <n>)".
        void LogStart() const;
        // INFO "[StreamTelemetry] Stream #<id> ended after <s> seconds (Remaining active streams: <n>)".
        void LogEnd() const;

        std::string StartText() const;
        // The end line as it reads at `now` (whole seconds since the start, truncated).
        std::string EndText(std::chrono::steady_clock::time_point now) const;

        std::int32_t Id() const { return id_; }
        std::uint32_t IntervalMs() const { return interval_ms_; }
        std::chrono::steady_clock::time_point Start() const { return start_; }
        // False when this session was opened while `max_active` others were already open.
        bool WithinLimit(std::int32_t max_active) const { return position_ <= max_active; }

      private:
        std::int32_t id_;
        std::uint32_t interval_ms_;
        std::chrono::steady_clock::time_point start_;
        std::int32_t position_;  // the active count right after this session was counted
    };

    // Sessions constructed and not yet destroyed.
    static std::int32_t ActiveStreams();
    // The last session number handed out (0 before the first stream).
    static std::int32_t LastSessionId();
};

}  // namespace korvalis::monitoring
