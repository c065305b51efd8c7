#include "Core/che/watch/figure_watch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace Korvalis::CHE {
namespace {

const FigureTraits kLoad{1, 97, 0, 3, 0, 20};
const FigureTraits kMemory{1, 90, 100, 3, 0, 20};

// A watch fed one reading every 5 s.
class Feeder {
  public:
    explicit Feeder(FigureTraits traits, std::uint32_t seed = 1) : watch(traits), rng_(seed) {}
    // `n` readings of `value(i)` plus noise of `sd`; returns the state after the last.
    const FigureState& Feed(int n, const std::function<double(int)>& value, double sd = 0) {
        std::normal_distribution<double> noise(0, 1);
        for (int i = 0; i < n; ++i) {
            watch.Observe(value(i) + (sd > 0 ? sd * noise(rng_) : 0), t);
            t += 5;
        }
        return watch.State();
    }
    const FigureState& Level(int n, double v, double sd = 0) {
        return Feed(
            n, [v](int) { return v; }, sd);
    }
    FigureWatch watch;
    double t = 0;

  private:
    std::mt19937 rng_;
};

TEST(FigureWatch, ABurstIsAnExcursionThatEndsAfterTheHold) {
    Feeder f(kLoad);
    EXPECT_FALSE(f.Level(FigureWatch::kLearnReadings - 1, 10, 1).learned);
    const FigureState& s = f.Level(100, 10, 1);
    ASSERT_TRUE(s.learned);
    EXPECT_NEAR(s.normal, 10, 0.5);
    EXPECT_FALSE(s.in_excursion);
    f.Level(6, 80, 1);
    EXPECT_TRUE(s.in_excursion);
    EXPECT_NEAR(s.peak, 72, 4);
    EXPECT_EQ(s.similar, 0);
    EXPECT_FALSE(s.sustained) << "30 s is no lasting shift";
    // Back within normal: the excursion ends once the hold time has passed, not before.
    f.Level(static_cast<int>(FigureWatch::kHoldSeconds / 5) - 1, 10, 1);
    EXPECT_TRUE(s.in_excursion);
    f.Level(1, 10, 1);
    EXPECT_FALSE(s.in_excursion);
    EXPECT_TRUE(s.closed);
    ASSERT_EQ(f.watch.Episodes().size(), 1u);
    EXPECT_NEAR(f.watch.Episodes()[0].duration, 25, 5);
    // The burst did not move the normal.
    EXPECT_NEAR(s.normal, 10, 0.5);
}

// A job that recurs (a minute near 90 % every quarter hour) is familiar from its fourth run on; a
// run that goes on longer than it ever did is not, however it began. An excursion opens on its
// second reading out, so a single reading is no run.
TEST(FigureWatch, WhatRecursBecomesFamiliarAndWhatOutlastsItIsNot) {
    Feeder f(kLoad);
    f.Level(200, 10, 1.5);
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE(run);
        EXPECT_FALSE(f.Level(1, 88, 1.5).in_excursion);
        const FigureState& s = f.Level(1, 88, 1.5);
        ASSERT_TRUE(s.in_excursion);
        EXPECT_EQ(s.similar, run - 1);
        EXPECT_EQ(s.Familiar(), run >= 4);
        f.Level(10, 88, 1.5);
        f.Level(168, 10, 1.5);
    }
    // A runaway: familiar while it looks like the job, then not.
    const FigureState& s = f.Level(12, 99, 0.5);
    EXPECT_TRUE(s.Familiar());
    f.Level(24, 99, 0.5);
    EXPECT_FALSE(s.Familiar());
    EXPECT_EQ(s.similar, 0);
}

// Shifts of about 5 standard deviations of the noise are out of normal within a minute or so of
// their start; the noise alone never is, for hours.
TEST(FigureWatch, ASustainedShiftIsSeenAndNoiseIsNot) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        Feeder f(kLoad, seed);
        bool noise_sustained = false;
        for (int i = 0; i < 2000; ++i)
            noise_sustained |= f.Feed(
                                    1, [&](int) { return 25 + 4 * std::sin(f.t / 573); }, 3)
                                   .sustained;
        EXPECT_FALSE(noise_sustained);
        int first = -1;
        for (int i = 0; i < 60 && first < 0; ++i)
            if (f.Level(1, 40, 3).sustained) first = i;
        EXPECT_GE(first, 10);
        EXPECT_LE(first, 30) << "within 2.5 minutes";
    }
}

// Pinned means saturated in most readings of every minute: a reading below the mark now and then
// does not end it, a busy figure that reaches the mark in a quarter of its readings never is.
TEST(FigureWatch, PinnedIsMostOfEveryMinuteAtTheMark) {
    Feeder f(kMemory);
    f.Level(100, 40, 0.5);
    // Pinned once the minute's share reaches 80 % (10 of 12 readings), counted from its first.
    EXPECT_EQ(f.Level(9, 92).saturated_for, 0);
    EXPECT_DOUBLE_EQ(f.Level(1, 92).saturated_for, 45);
    for (int i = 0; i < 24; ++i) f.Feed(1, [&](int) { return i % 6 == 0 ? 85.0 : 93.0; });
    EXPECT_DOUBLE_EQ(f.watch.State().saturated_for, 165);
    // Released only once more than half the minute is below the mark, so a figure at the mark
    // does not flap.
    EXPECT_GT(f.Level(4, 85).saturated_for, 0) << "a third of the minute below the mark";
    EXPECT_EQ(f.Level(3, 85).saturated_for, 0) << "most of the minute below the mark";
    Feeder busy(kLoad);
    busy.Level(100, 60, 2);
    double longest = 0;
    for (int i = 0; i < 720; ++i)
        longest =
            std::max(longest, busy.Feed(1, [&](int) { return i % 4 == 0 ? 99.0 : 92.0; }).saturated_for);
    EXPECT_EQ(longest, 0);
}

// An excursion the figure has never made (at first sight half as far again as its edge and twice
// as far as any it made before) is unprecedented from its first readings; one as far as an
// earlier one, just beyond the edge, or a rise that creeps out of normal, is not.
TEST(FigureWatch, AnExcursionFarBeyondAnyBeforeIsUnprecedented) {
    struct Case {
        const char* name;
        double base, sd;
        double before;  // an earlier burst to this level (0: none)
        double now;     // the new excursion's level
        bool unprecedented;
    };
    const Case cases[] = {
        {"a spike on a figure that never left its normal", 25, 2, 0, 80, true},
        {"a shift on a figure that never left its normal", 25, 2, 0, 55, true},
        {"a quiet figure, a smaller scale", 5, 1, 0, 25, true},
        {"just beyond the edge", 25, 1, 0, 29, false},
        {"as far as a burst before", 10, 1.5, 85, 90, false},
        {"half as far again as a burst before", 10, 1.5, 40, 55, false},
        {"three times as far as a burst before", 10, 1.5, 25, 70, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f(kLoad);
        f.Level(200, c.base, c.sd);
        if (c.before > 0) {
            f.Level(12, c.before);
            f.Level(200, c.base, c.sd);
            ASSERT_FALSE(f.watch.Episodes().empty());
        }
        const FigureState& s = f.Level(2, c.now);
        ASSERT_TRUE(s.in_excursion);
        EXPECT_EQ(s.unprecedented, c.unprecedented) << "peak " << s.peak << ", before " << s.furthest_before;
        // It stays what it was at first sight while it lasts, and ends with it.
        EXPECT_EQ(f.Level(20, c.now).unprecedented, c.unprecedented);
        EXPECT_FALSE(f.Level(40, c.base, c.sd).unprecedented);
    }
    Feeder creep(kMemory);
    creep.Level(200, 40, 0.5);
    const FigureState& s = creep.Feed(
        480, [](int i) { return 40 + i / 12.0; }, 0.3);  // a point a minute for 40 minutes
    ASSERT_TRUE(s.in_excursion);
    EXPECT_GT(s.peak, 30);
    EXPECT_FALSE(s.unprecedented);
}

// Memory leaking steadily: a trend with the time left before it is full, long before it is.
TEST(FigureWatch, ASteadyRiseGivesTheTimeLeft) {
    Feeder f(kMemory);
    f.Level(200, 40, 0.5);
    const double per_hour = 27;
    const FigureState& s = f.Feed(
        400, [&](int i) { return 40 + per_hour * i * 5 / 3600; }, 0.3);  // 33 minutes
    ASSERT_TRUE(s.trend.has_value());
    EXPECT_NEAR(s.trend->per_hour, per_hour, 2);
    EXPECT_NEAR(s.trend->minutes_left, (100 - s.value) / per_hour * 60, 10);
    EXPECT_LT(s.value, 60);
    // Level again: no trend.
    f.Level(400, 55, 0.3);
    EXPECT_FALSE(s.trend.has_value());
}

// A leak too slow to show above the noise in half an hour (2.5 points an hour under noise of a
// point) is paced over hours, and its readings are not learned as normal; once it stops, the pace
// over hours lets it go within half an hour.
TEST(FigureWatch, ThePaceOverHoursSeesASlowRiseAndLetsAStoppedOneGo) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        Feeder f(kMemory, seed);
        f.Level(200, 40, 1);
        const FigureState& s = f.Feed(
            3 * 720, [](int i) { return 40 + 2.5 * i / 720; }, 1);
        ASSERT_TRUE(s.long_trend.has_value());
        EXPECT_NEAR(s.long_trend->per_hour, 2.5, 0.8);
        ASSERT_TRUE(s.trend.has_value());
        EXPECT_GT(s.trend->over_seconds, watch_limits::kTrendWindow) << "the pace over hours is the one used";
        EXPECT_NEAR(s.trend->minutes_left, (100 - 47.5) / 2.5 * 60, 8 * 60);
        EXPECT_LT(s.normal, 43) << "the slow rise was not learned as normal";
        int gone = -1;
        for (int i = 0; i < 360 && gone < 0; ++i)
            if (!f.Level(1, 47.5, 1).long_trend) gone = i;
        EXPECT_GE(gone, 0) << "still paced half an hour after the rise stopped";
    }
}

// A rise that gives back half its climb or more has fallen back on its own, also where it lands
// below the level it rose from (a restart frees a little more than the rise took), and its pace
// ends with it; a rise that gives back less, or one within the noise, has not fallen back.
TEST(FigureWatch, ARiseThatGivesBackHalfItsClimbHasFallenBack) {
    const struct {
        const char* name;
        double top, back;
        std::size_t falls;
    } cases[] = {
        {"back to where it rose from", 80, 60, 1},
        {"back below where it rose from", 80, 57, 1},
        {"back by a third of its climb", 80, 73, 0},
        {"a rise within the noise", 61.5, 60, 0},
    };
    // Rises of six lengths, so that the fall lands at every place within a half-minute mean.
    for (const auto& c : cases)
        for (int offset = 0; offset < 6; ++offset) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            Feeder f(kMemory, 1 + static_cast<std::uint32_t>(offset));
            f.Level(200, 60, 0.3);
            const int rise = 720 + offset;
            f.Feed(
                rise, [&](int i) { return 60 + (c.top - 60) * i / rise; }, 0.3);
            const bool was_rising = f.watch.State().trend.has_value();
            // The rise is over within the half minute it fell back in, not once its pace has aged.
            const bool still_rising = f.Level(6, c.back, 0.3).trend.has_value();
            if (c.falls > 0) {
                EXPECT_TRUE(was_rising);
                EXPECT_FALSE(still_rising);
            }
            f.Level(60, c.back, 0.3);
            EXPECT_EQ(f.watch.Falls().size(), c.falls);
            if (c.falls > 0) {
                EXPECT_NEAR(f.watch.Falls().back().high, c.top, 1);
            }
        }
}

TEST(FigureWatch, AFlatReadingCountsOnlyWhereTheFigureNormallyChanges) {
    Feeder load(kLoad);
    load.Level(300, 30, 3);
    EXPECT_EQ(load.watch.State().flat_for, 0);
    EXPECT_DOUBLE_EQ(load.Level(61, 0).flat_for, 300);
    EXPECT_FALSE(load.watch.State().in_excursion) << "a fall of load is no excursion";
    EXPECT_DOUBLE_EQ(load.Level(1, 0.5).flat_for, 0);
    // A figure that repeats itself anyway (a whole-degree temperature, a steady share).
    Feeder steady(kLoad);
    steady.Feed(300, [](int i) { return 45.0 + (i / 20) % 2; });
    EXPECT_EQ(steady.Level(100, 45).flat_for, 0);
}

// Hours at a new level make it the normal, once; a saturated figure is never normal that way.
TEST(FigureWatch, ALongExcursionBecomesTheNewNormal) {
    Feeder shift(kLoad);
    shift.Level(200, 25, 2);
    int adopted = 0;
    const int hours4 = static_cast<int>(FigureWatch::kAdoptSeconds / 5);
    for (int i = 0; i < hours4 + 100; ++i) adopted += shift.Level(1, 45, 2).adopted;
    EXPECT_EQ(adopted, 1);
    EXPECT_FALSE(shift.watch.State().in_excursion);
    EXPECT_NEAR(shift.watch.State().normal, 45, 1);
    Feeder full(kMemory);
    full.Level(200, 40, 0.5);
    for (int i = 0; i < hours4 + 100; ++i) adopted += full.Level(1, 95, 0.3).adopted;
    EXPECT_EQ(adopted, 1);
    EXPECT_TRUE(full.watch.State().in_excursion);
    EXPECT_GT(full.watch.State().saturated_for, FigureWatch::kAdoptSeconds);
}

// Out for three minutes and more by a harmful distance (most readings beyond the edge).
TEST(FigureWatch, APersistingHarmfulDistanceIsMaterial) {
    Feeder f(kLoad);
    f.Level(200, 20, 2);
    EXPECT_FALSE(f.Level(30, 60, 2).material) << "two and a half minutes";
    EXPECT_TRUE(f.Level(10, 60, 2).material);
    Feeder small(kLoad);
    small.Level(200, 20, 2);
    EXPECT_FALSE(small.Level(60, 35, 2).material) << "15 points is out of normal, not harmful";
    EXPECT_TRUE(small.watch.State().sustained);
}

}  // namespace
}  // namespace Korvalis::CHE
