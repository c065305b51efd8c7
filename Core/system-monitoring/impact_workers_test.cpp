#include "impact_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Core/shared-utils/deadline_for_tests.h"

namespace Korvalis::SystemMonitoring {
namespace {

using namespace std::chrono_literals;

// The owner's end (its destructor, or Join) ends the workers' waits and joins them: nothing of
// theirs runs or is held afterwards, and it takes no more than the workers need to return.
TEST(ImpactWorkers, TheOwnerEndsAndJoinsItsWorkers) {
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "joined");
        auto captured = std::make_shared<int>(0);
        std::atomic<int> ended{0};
        auto workers = std::make_unique<ImpactWorkers>();
        for (int i = 0; i < 3; ++i) {
            workers->Launch([captured, &ended](const ImpactWorkers::StopWaiter& waiter) {
                EXPECT_FALSE(waiter.WaitFor(1h));
                ++ended;
            });
        }
        EXPECT_EQ(workers->Running(), 3u);

        EXPECT_TRUE(test_support::ReturnsWithin(60s, [&] {
            if (destroy) {
                workers.reset();
            } else {
                workers->Join();
            }
        }));
        EXPECT_EQ(ended.load(), 3);
        EXPECT_EQ(captured.use_count(), 1);
        if (!destroy) {
            EXPECT_EQ(workers->Running(), 0u);
            // A worker launched after the stop sees it at once and is joined like the others.
            workers->Launch([&ended](const ImpactWorkers::StopWaiter& waiter) {
                if (waiter.StopRequested() && !waiter.WaitFor(1h)) ++ended;
            });
            workers->Join();
            EXPECT_EQ(ended.load(), 4);
            EXPECT_EQ(workers->Launched(), 4u);
        }
    }
}

}  // namespace
}  // namespace Korvalis::SystemMonitoring
