/*
 * Gives the Clock interface its real implementation and the local-calendar conversion that clocks
 * without their own override use, plus two seed sources. SystemClock hands out one RealClock for
 * the whole process.
 */
#include "Core/che/common/che_clock.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

namespace Korvalis::CHE {

namespace {

class RealClock : public Clock {
  public:
    std::int64_t NowTicks() const override {
        auto d = std::chrono::system_clock::now().time_since_epoch();
        // Nanoseconds divided by 100 give ticks: one second, 1e9 ns, becomes kTicksPerSecond
        // ticks.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
    }
    std::int64_t SteadyNanos() const override {
        auto d = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
};

}  // namespace

LocalTimeFields Clock::ToLocal(std::int64_t ticks) const {
    std::time_t secs = static_cast<std::time_t>(ticks / kTicksPerSecond);
    // Division truncates toward zero, so negative ticks are floored here: -5 ticks gives 0, then
    // -1, the second before the epoch.
    if (ticks < 0 && ticks % kTicksPerSecond != 0) --secs;
    std::tm tm{};
    LocalTimeFields out;
    // When the conversion fails, the defaults come back: midnight, Sunday, the first of January.
    if (::localtime_r(&secs, &tm) == nullptr) return out;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.weekday = tm.tm_wday;
    out.day_of_month = tm.tm_mday;
    out.month = tm.tm_mon + 1;
    return out;
}

std::shared_ptr<const Clock> SystemClock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
    return clock;
}

SeedSource RandomDeviceSeeds() {
    return [] {
        std::random_device rd;
        return static_cast<std::uint32_t>(rd());
    };
}

SeedSource FixedSeedSequence(std::uint32_t base) {
    struct State {
        std::mutex mutex;
        std::mt19937 gen;
    };
    // All copies of the returned function share this one generator, so they draw from a single
    // sequence, and the mutex serializes their draws.
    auto state = std::make_shared<State>();
    state->gen.seed(base);
    return [state] {
        std::lock_guard lock(state->mutex);
        return static_cast<std::uint32_t>(state->gen());
    };
}

}  // namespace Korvalis::CHE
