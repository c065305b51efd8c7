/*
 * Runs the software monitor thread against fake package sources, impact workers and a proposal
 * sink. StopSignals wakes the thread's wait as soon as Stop is called. The first test pushes a
 * second package list so the first check finds "app" and launches one impact worker; the stop must
 * then end the thread and that worker within 5 s and log each milestone once. The second test
 * stops before the thread starts, so only Initialize reads the source.
 */
#include "software_monitor_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "Core/system-monitoring/software_monitor_test_support.h"

namespace Korvalis::Service {
namespace {

using namespace std::chrono_literals;
using SystemMonitoring::testing::Fakes;
using SystemMonitoring::testing::Package;
using SystemMonitoring::testing::Pkg;

// Sets the shutdown flag under the mutex before notifying, so a waiter cannot test the predicate
// and then sleep through the notification.
class StopSignals : public IWorkerSignals {
  public:
    bool ShutdownRequested() const override { return shutdown_.load(); }
    bool Running() const override { return !shutdown_.load(); }
    void Wait(std::chrono::steady_clock::duration d, bool) override {
        std::unique_lock lock(m_);
        // The predicate returns at once when a stop already happened; otherwise the wait ends at
        // the timeout or on Stop.
        cv_.wait_for(lock, d, [&] { return shutdown_.load(); });
    }
    void Stop() {
        {
            std::lock_guard lock(m_);
            shutdown_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::atomic<bool> shutdown_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

// Spins with yield until cond holds; returns false if the timeout passes first.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SoftwareMonitorThread, ChecksThenStopsPromptlyAndEndsPendingImpactWork) {
    Korvalis::test_support::LogCapture logs("korvalis-swthread-", "service_main");
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("base", "1")});
    f.source->Push(std::vector<Package>{Pkg("base", "1"), Pkg("app", "1")});
    SoftwareMonitorThreadOptions options;
    options.poll = 30s;  // the stop must cut this short
    options.monitor = f.Options(10min);
    options.monitor.check_interval_ms = 0;
    SystemMonitoring::SystemMonitorThreadSafe wrapper(nullptr);
    StopSignals signals;

    // The thread runs in std::async so the test can bound its end with wait_for.
    auto done = std::async(std::launch::async, [&] { RunSoftwareMonitorThread(wrapper, signals, options); });
    // Initialize's scan and the first check, which finds the new program.
    ASSERT_TRUE(PollUntil([&] { return f.workers->Launched() == 1; }));
    EXPECT_EQ(f.workers->Running(), 1u);

    auto start = std::chrono::steady_clock::now();
    signals.Stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.workers->WaitForIdle(5s));  // the ten-minute wait ended with the stop
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The impact work was cut off by the stop and left nothing in the sink.
    EXPECT_TRUE(f.sink->Proposals().empty());

    // Each milestone line must appear exactly once: one start, one detection, one clean stop.
    for (const char* line :
         {"] [SOFTWARE_MONITOR] Thread started", "] [SOFTWARE_MONITOR] Monitor object created",
          "] [SOFTWARE_MONITOR] Monitor initialized", "] [SOFTWARE_MONITOR] Monitoring started",
          "] [SOFTWARE_MONITOR] Detected 1 software changes",
          "] [SOFTWARE_MONITOR] Monitoring stopped cleanly"}) {
        EXPECT_EQ(logs.Count(line), 1u) << line;
    }
}

TEST(SoftwareMonitorThread, StopBeforeTheFirstCheck) {
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("base", "1")});
    SoftwareMonitorThreadOptions options;
    options.monitor = f.Options();
    SystemMonitoring::SystemMonitorThreadSafe wrapper(nullptr);
    StopSignals signals;
    signals.Stop();
    RunSoftwareMonitorThread(wrapper, signals, options);
    // Source calls are counted to show that no CheckForChanges ran after the initial scan.
    EXPECT_EQ(f.source->Calls(), 1);  // Initialize only
    EXPECT_EQ(f.workers->Launched(), 0u);
}

}  // namespace
}  // namespace Korvalis::Service
