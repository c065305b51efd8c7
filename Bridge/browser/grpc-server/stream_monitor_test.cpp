/*
 * Checks the interval choice and clamping, and the numbering, counting and log text of stream
 * sessions against the process-wide counters.
 */
#include "stream_monitor.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace korvalis::monitoring {
namespace {

using namespace std::chrono_literals;

TEST(StreamInterval, ZeroTakesThePollSettingAndAllIsClamped) {
    struct Case {
        std::uint32_t requested, poll, expected;
    };
    // Each row is requested interval, poll setting and expected result; the rows probe both bounds
    // from each side and the largest unsigned request.
    const Case cases[] = {
        {0, 1000, 1000},
        {0, 250, 250},
        {0, 600000, 60000},
        {0, 0, 100},
        {1, 1000, 100},
        {99, 1000, 100},
        {100, 1000, 100},
        {250, 1000, 250},
        {60000, 1000, 60000},
        {60001, 1000, 60000},
        {std::numeric_limits<std::uint32_t>::max(), 1000, 60000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EffectiveStreamInterval(c.requested, c.poll), c.expected) << c.requested << " / " << c.poll;
    }
}

TEST(StreamSession, NumbersCountsAndLines) {
    // The counters are shared by every test in the process, so counts are checked relative to what
    // was open on entry.
    const std::int32_t before = StreamMonitor::ActiveStreams();
    auto first = std::make_unique<StreamMonitor::StreamSession>(1000);
    auto second = std::make_unique<StreamMonitor::StreamSession>(250);
    EXPECT_EQ(second->Id(), first->Id() + 1);
    EXPECT_EQ(StreamMonitor::LastSessionId(), second->Id());
    EXPECT_EQ(StreamMonitor::ActiveStreams(), before + 2);
    EXPECT_EQ(second->StartText(),
              "[StreamTelemetry] Stream #" + std::to_string(second->Id()) +
                  " started with interval: 250ms (Total active streams: " + std::to_string(before + 2) + ")");
    // 2.9 s after the start reads as 2 whole seconds, and the remaining count is before + 1
    // because both sessions are still alive when the line is built.
    EXPECT_EQ(first->EndText(first->Start() + 2900ms),
              "[StreamTelemetry] Stream #" + std::to_string(first->Id()) +
                  " ended after 2 seconds (Remaining active streams: " + std::to_string(before + 1) + ")");
    // Resetting a pointer destroys its session at that point, each destruction dropping the active
    // count by exactly one.
    first.reset();
    EXPECT_EQ(StreamMonitor::ActiveStreams(), before + 1);
    const std::int32_t ended = second->Id();
    second.reset();
    EXPECT_EQ(StreamMonitor::ActiveStreams(), before);
    StreamMonitor::StreamSession third(100);
    // Ids are never reused, so the next session follows the last number handed out even though no
    // stream is open.
    EXPECT_EQ(third.Id(), ended + 1);  // numbers keep rising after streams end
}

TEST(StreamSession, LimitCountsTheSessionsOpenBeforeIt) {
    const std::int32_t open = StreamMonitor::ActiveStreams();
    // a is counted at position open + 1 and b at open + 2, so a limit of open + 1 admits a but not
    // b, and open + 2 admits both.
    StreamMonitor::StreamSession a(1000);
    StreamMonitor::StreamSession b(1000);
    EXPECT_TRUE(a.WithinLimit(open + 1));
    EXPECT_FALSE(b.WithinLimit(open + 1));
    EXPECT_TRUE(b.WithinLimit(open + 2));
}

}  // namespace
}  // namespace korvalis::monitoring
