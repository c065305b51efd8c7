/*
 * Drives RunCouplingCheck with a sidecar probe that becomes ready, never becomes ready, or is cut
 * short by a stop. The test Signals class sleeps on a condition variable in Wait and wakes at once
 * when Stop is called. Counters record how often the probe and the stop callback ran. A table test
 * checks which KORVALIS_SIDECAR_GRACE_MS values replace the 25 s default.
 */
#include "coupling_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace Korvalis::Service {
namespace {

using namespace std::chrono_literals;

class Signals : public IWorkerSignals {
  public:
    bool ShutdownRequested() const override { return stop_.load(); }
    bool Running() const override { return !stop_.load(); }
    void Wait(std::chrono::steady_clock::duration d, bool) override {
        std::unique_lock lock(m_);
        // The predicate makes Wait return early once Stop was called, and it also covers a Stop
        // that happened before the wait began.
        cv_.wait_for(lock, d, [&] { return stop_.load(); });
    }
    void Stop() {
        {
            // The flag is set under the mutex so a waiter cannot check it and then sleep past the
            // notification.
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

TEST(CouplingCheck, ReadySidecarEndsTheCheckWithoutAStop) {
    Signals signals;
    std::atomic<int> polls{0};
    int stops = 0;
    // Not ready (or throwing) for a few polls, then ready.
    auto ready = [&] {
        // Poll 1 and poll 3 report not ready, poll 2 throws, and poll 4 succeeds. That gives
        // exactly four polls, a true result and no stop.
        int n = ++polls;
        if (n == 2) throw std::runtime_error("probe failed");
        return n >= 4;
    };
    EXPECT_TRUE(RunCouplingCheck(ready, [&] { ++stops; }, signals, {10s, 5ms}));
    EXPECT_EQ(polls.load(), 4);
    EXPECT_EQ(stops, 0);
}

TEST(CouplingCheck, MissingSidecarStopsTheServiceAfterTheGracePeriod) {
    Signals signals;
    int stops = 0;
    auto begin = std::chrono::steady_clock::now();
    // The probe never succeeds, so after 150 ms the check gives up, calls the stop callback once
    // and returns false.
    EXPECT_FALSE(RunCouplingCheck([] { return false; }, [&] { ++stops; }, signals, {150ms, 10ms}));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
    EXPECT_EQ(stops, 1);
}

TEST(CouplingCheck, AStopDuringTheGracePeriodEndsItWithoutASecondStop) {
    Signals signals;
    int stops = 0;
    // Grace and poll are both an hour, so only Stop can end the check. This holds whether Stop
    // lands before the loop starts or during a Wait.
    auto check = std::async(std::launch::async, [&] {
        return RunCouplingCheck([] { return false; }, [&] { ++stops; }, signals, {1h, 1h});
    });
    signals.Stop();
    ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(check.get());
    EXPECT_EQ(stops, 0);
}

TEST(CouplingCheck, GracePeriodFromTheEnvironment) {
    struct Case {
        const char* value;
        std::chrono::milliseconds grace;
    };
    // Values that are unset, zero, not a number, carry a unit, or exceed 600000 keep the 25 s
    // default; 1500 is taken as 1500 ms. The poll interval is never changed.
    for (const Case& c : std::vector<Case>{{nullptr, 25000ms},
                                           {"1500", 1500ms},
                                           {"0", 25000ms},
                                           {"abc", 25000ms},
                                           {"15s", 25000ms},
                                           {"600001", 25000ms}}) {
        if (c.value) {
            ::setenv("KORVALIS_SIDECAR_GRACE_MS", c.value, 1);
        } else {
            ::unsetenv("KORVALIS_SIDECAR_GRACE_MS");
        }
        EXPECT_EQ(CouplingCheckTimingsFromEnvironment().grace, c.grace) << (c.value ? c.value : "unset");
        EXPECT_EQ(CouplingCheckTimingsFromEnvironment().poll, 200ms);
    }
    ::unsetenv("KORVALIS_SIDECAR_GRACE_MS");
}

}  // namespace
}  // namespace Korvalis::Service
