// Time sources of the CHE models: system time in 100-ns ticks, a steady clock and the local
// calendar. Models take a clock so tests can pin time; SystemClock() is the real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Korvalis::CHE {

inline constexpr std::int64_t kTicksPerSecond = 10000000;

// Calendar fields of a moment in local time (weekday 0 = Sunday, month 1..12).
struct LocalTimeFields {
    int hour = 0;
    int minute = 0;
    int weekday = 0;
    int day_of_month = 1;
    int month = 1;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // System time in 100-ns ticks since 1970-01-01 00:00 UTC.
    virtual std::int64_t NowTicks() const = 0;
    // Steady clock in nanoseconds (intervals only).
    virtual std::int64_t SteadyNanos() const = 0;
    // Local calendar fields of `ticks` (honours TZ).
    virtual LocalTimeFields ToLocal(std::int64_t ticks) const;
};

// The process-wide real clock.
std::shared_ptr<const Clock> SystemClock();

// A clock that moves only when told to; for tests and replays.
class ManualClock : public Clock {
  public:
    explicit ManualClock(std::int64_t ticks = 0, std::int64_t steady_ns = 0)
        : ticks_(ticks), steady_(steady_ns) {}
    std::int64_t NowTicks() const override { return ticks_.load(); }
    std::int64_t SteadyNanos() const override { return steady_.load(); }
    void SetTicks(std::int64_t ticks) { ticks_.store(ticks); }
    void SetSteadyNanos(std::int64_t ns) { steady_.store(ns); }
    // Moves both clocks forward by the same amount.
    void AdvanceSeconds(double seconds) {
        ticks_.fetch_add(static_cast<std::int64_t>(seconds * kTicksPerSecond));
        steady_.fetch_add(static_cast<std::int64_t>(seconds * 1e9));
    }
    void AdvanceTicks(std::int64_t ticks) {
        ticks_.fetch_add(ticks);
        steady_.fetch_add(ticks * 100);
    }

  private:
    std::atomic<std::int64_t> ticks_;
    std::atomic<std::int64_t> steady_;
};

// Source of 32-bit seeds for weight and dropout generators. The default draws from the
// system's non-deterministic random device.
using SeedSource = std::function<std::uint32_t()>;
SeedSource RandomDeviceSeeds();
// A reproducible seed sequence (thread-safe), for tests and benchmarks.
SeedSource FixedSeedSequence(std::uint32_t base);

}  // namespace Korvalis::CHE
