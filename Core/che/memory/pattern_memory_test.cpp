/*
 * Tests PatternMemory through its public calls, using a manual clock set to a fixed local time so
 * that every pattern id, description and time match can be checked exactly. Samples differ only in
 * CPU, memory, disk and GPU. Each test fills the window through LearnFromMetrics, which needs ten
 * samples before any detection runs, and then reads copies of the patterns back. The cases cover
 * the running statistics, the hourly, quarter-hour and high-usage temporal patterns, confidence
 * growth through UpdatePatterns, activity patterns with their similarity score, and non-numeric
 * input.
 */
#include "Core/che/memory/pattern_memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Core/che/common/che_test_support.h"

namespace Korvalis::CHE {
namespace {

using testing::UtcTicks;

// Every other field keeps the StateMetrics default of zero and the timestamp is the system time,
// so only these four values can steer detection.
StateMetrics Sample(double cpu, double mem = 40, double disk = 5, double gpu = 0) {
    StateMetrics m;
    m.cpu_usage = cpu;
    m.memory_usage = mem;
    m.disk_io_rate = disk;
    m.gpu_usage = gpu;
    return m;
}

class PatternMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    // Monday 2024-01-15, 14:20 local (UTC).
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(UtcTicks(2024, 1, 15, 14, 20));

    // Returns a pointer into `list`, so it stays valid only until that vector is reassigned;
    // nullptr when no pattern has the id.
    const TemporalPattern* Find(const std::vector<TemporalPattern>& list, const std::string& id) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const TemporalPattern& p) { return p.pattern_id == id; });
        return it == list.end() ? nullptr : &*it;
    }
    std::vector<TemporalPattern> list_;
};

// Population statistics of 2 and 4: the mean is 3 and each value lies 1 from it, so std_dev is
// sqrt((1 + 1) / 2) = 1.
TEST(MetricStatsTest, RunningValues) {
    MetricStats s;
    s.Update(2);
    s.Update(4);
    EXPECT_EQ(s.min, 2);
    EXPECT_EQ(s.max, 4);
    EXPECT_DOUBLE_EQ(s.mean, 3);
    EXPECT_DOUBLE_EQ(s.std_dev, 1);
    EXPECT_EQ(s.count, 2);
}

// Nine samples leave the window below the ten needed for detection; the tenth creates one hourly
// pattern, and its CPU value of 37.9 appears in the id as 30.
TEST_F(PatternMemoryTest, HourlyPatternFromTheTenthSample) {
    PatternMemory memory(clock_);
    for (int i = 0; i < 9; ++i) memory.LearnFromMetrics(Sample(37.9), SystemState::WORKING);
    EXPECT_EQ(memory.GetTotalPatternCount(), 0u);
    memory.LearnFromMetrics(Sample(37.9), SystemState::WORKING);
    list_ = memory.GetTemporalPatterns();
    ASSERT_EQ(list_.size(), 1u);
    const TemporalPattern& p = list_[0];
    EXPECT_EQ(p.pattern_id, "hour_14_cpu_30");
    EXPECT_EQ(p.description, "Hour 14 CPU~30%");
    EXPECT_EQ(p.hour_of_day, 14);
    // The clock's date is a Monday and the expected day_of_week is 1, so the hourly pattern is
    // bound to that weekday as well as to the hour.
    EXPECT_EQ(p.day_of_week, 1);
    EXPECT_EQ(p.day_of_month, -1);
    EXPECT_DOUBLE_EQ(p.confidence_score, 0.5);
    // All ten window samples were fed into the new pattern's CPU statistics.
    EXPECT_EQ(p.cpu_stats.count, 10);
    EXPECT_EQ(p.created_at, clock_->NowTicks());

    // An eleventh sample at the same time finds the id already present and adds no duplicate.
    memory.LearnFromMetrics(Sample(37.9), SystemState::WORKING);
    EXPECT_EQ(memory.GetTemporalPatterns().size(), 1u);
    EXPECT_TRUE(memory.MatchesTime(p, UtcTicks(2024, 1, 22, 14, 59)));   // next Monday
    EXPECT_FALSE(memory.MatchesTime(p, UtcTicks(2024, 1, 16, 14, 20)));  // Tuesday
    EXPECT_FALSE(memory.MatchesTime(p, UtcTicks(2024, 1, 15, 15, 0)));
}

// For each case the expected hour id shows CPU cut down to a multiple of ten (9.99 to 0, 55.7 to
// 50), and a high-usage id shows both values cut to whole numbers; at CPU 9.99 with memory 40 no
// high-usage pattern is made.
TEST_F(PatternMemoryTest, BucketsAndHighUsagePatterns) {
    struct Case {
        double cpu, mem;
        const char* hour_id;
        const char* high_id;  // nullptr: none
        const char* high_description;
    } cases[] = {
        {9.99, 40, "hour_14_cpu_0", nullptr, nullptr},
        {100, 40, "hour_14_cpu_100", "high_100_40", "HighUsage CPU:100% Mem:40%"},
        {55.7, 72.3, "hour_14_cpu_50", "high_55_72", "HighUsage CPU:55% Mem:72%"},
    };
    for (const auto& c : cases) {
        PatternMemory memory(clock_);
        for (int i = 0; i < 10; ++i) memory.LearnFromMetrics(Sample(c.cpu, c.mem), SystemState::UNKNOWN);
        list_ = memory.GetTemporalPatterns();
        EXPECT_NE(Find(list_, c.hour_id), nullptr) << c.hour_id;
        if (c.high_id) {
            const TemporalPattern* high = Find(list_, c.high_id);
            ASSERT_NE(high, nullptr) << c.high_id;
            EXPECT_EQ(high->description, c.high_description);
            EXPECT_DOUBLE_EQ(high->confidence_score, 0.6);
            // A high-usage pattern has no time fields that bind it, so an unrelated date and hour
            // still match.
            EXPECT_TRUE(memory.MatchesTime(*high, UtcTicks(2030, 7, 4, 3, 33)));
        } else {
            EXPECT_EQ(list_.size(), 1u);
        }
    }
}

// At 9:00 a quarter-hour pattern is added beside the hourly one and matches 9:07 on another date;
// a later sample at 9:07 adds nothing new, and one at 14:45 adds a second quarter-hour pattern.
TEST_F(PatternMemoryTest, QuarterHourPatterns) {
    clock_->SetTicks(UtcTicks(2024, 1, 15, 9, 0));
    PatternMemory memory(clock_);
    for (int i = 0; i < 10; ++i) memory.LearnFromMetrics(Sample(10), SystemState::IDLE);
    list_ = memory.GetTemporalPatterns();
    const TemporalPattern* q = Find(list_, "min_9_0");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->description, "15min@9:00");
    EXPECT_DOUBLE_EQ(q->confidence_score, 0.4);
    EXPECT_TRUE(memory.MatchesTime(*q, UtcTicks(2024, 3, 2, 9, 7)));

    clock_->SetTicks(UtcTicks(2024, 1, 15, 9, 7));
    memory.LearnFromMetrics(Sample(10), SystemState::IDLE);
    EXPECT_EQ(memory.GetTemporalPatterns().size(), list_.size());
    clock_->SetTicks(UtcTicks(2024, 1, 15, 14, 45));
    memory.LearnFromMetrics(Sample(10), SystemState::IDLE);
    list_ = memory.GetTemporalPatterns();
    ASSERT_NE(Find(list_, "min_14_45"), nullptr);
    EXPECT_EQ(Find(list_, "min_14_45")->description, "15min@14:45");
}

TEST_F(PatternMemoryTest, UpdatePatternsRaisesConfidenceUpToCap) {
    PatternMemory memory(clock_);
    for (int i = 0; i < 10; ++i) memory.LearnFromMetrics(Sample(55.7, 72.3), SystemState::UNKNOWN);
    // Forty updates at a time that matches only the high-usage pattern raise its confidence from
    // 0.6 to the 0.95 cap, its occurrences from 1 to 41 and its CPU statistics from 10 to 50
    // samples.
    for (int i = 0; i < 40; ++i) memory.UpdatePatterns(Sample(60, 70), UtcTicks(2024, 2, 1, 3, 0));
    list_ = memory.GetTemporalPatterns();
    const TemporalPattern* high = Find(list_, "high_55_72");
    ASSERT_NE(high, nullptr);
    EXPECT_DOUBLE_EQ(high->confidence_score, 0.95);
    EXPECT_EQ(high->occurrence_count, 41);
    EXPECT_EQ(high->cpu_stats.count, 50);
    // The hourly pattern is tied to Mondays at 14:xx and saw none of those samples.
    EXPECT_EQ(Find(list_, "hour_14_cpu_50")->occurrence_count, 1);
}

// Disk 5 makes no activity pattern; disk 60 makes one from the ten-sample window, and one more
// sample lengthens it by one second and adds 0.05 confidence (0.35 to 0.40).
TEST_F(PatternMemoryTest, ActivityPatterns) {
    PatternMemory quiet(clock_);
    for (int i = 0; i < 10; ++i) quiet.LearnFromMetrics(Sample(10, 40, 5), SystemState::IDLE);
    EXPECT_TRUE(quiet.GetActivityPatterns().empty());

    PatternMemory busy(clock_);
    for (int i = 0; i < 10; ++i) busy.LearnFromMetrics(Sample(10, 40, 60), SystemState::UNKNOWN);
    auto acts = busy.GetActivityPatterns();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].pattern_id, "activity_0");
    EXPECT_EQ(acts[0].activity_name, "UnknownActivity_0");
    EXPECT_DOUBLE_EQ(acts[0].confidence_score, 0.35);
    EXPECT_EQ(acts[0].typical_duration_seconds, 10);
    EXPECT_DOUBLE_EQ(acts[0].peak_disk_io, 60);
    busy.LearnFromMetrics(Sample(10, 40, 60), SystemState::UNKNOWN);
    acts = busy.GetActivityPatterns();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_DOUBLE_EQ(acts[0].confidence_score, 0.40);
    EXPECT_EQ(acts[0].typical_duration_seconds, 11);
}

// Forty busy samples grow one pattern to a 40-value sequence; UpdatePatterns compares only the
// latest ten samples with it and leaves last_seen unchanged.
TEST_F(PatternMemoryTest, ActivityLongerThanTenSamplesIsNeverMarked) {
    PatternMemory memory(clock_);
    for (int i = 0; i < 40; ++i) memory.LearnFromMetrics(Sample(10, 40, 60), SystemState::UNKNOWN);
    auto before = memory.GetActivityPatterns();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].cpu_sequence.size(), 40u);
    memory.UpdatePatterns(Sample(10, 40, 60), clock_->NowTicks() + 12345);
    EXPECT_EQ(memory.GetActivityPatterns()[0].last_seen, before[0].last_seen);
}

TEST(PatternSimilarity, DistanceTable) {
    ActivityPattern p;
    p.cpu_sequence = {20, 30, 40};
    p.memory_sequence = {50, 50, 50};
    p.disk_sequence = {10, 10, 10};
    auto samples = [&](double dcpu, double dmem) {
        std::vector<StateMetrics> out;
        for (int i = 0; i < 3; ++i) out.push_back(Sample(p.cpu_sequence[i] + dcpu, 50 + dmem, 10));
        return out;
    };
    EXPECT_DOUBLE_EQ(PatternMemory::CalculateSimilarity(p, samples(0, 0)), 1.0);
    // With CPU and memory each shifted by 50 and disk exact, the expected value counts a distance
    // of 0.5 for each shifted channel averaged over three channels: 1 - 1/3, about 0.667.
    EXPECT_NEAR(PatternMemory::CalculateSimilarity(p, samples(50, 50)), 1 - (0.5 + 0.5) / 3, 1e-12);
    // Within the tolerance the similarity is raised to 0.8 at least.
    p.variation_tolerance = 0.5;
    EXPECT_DOUBLE_EQ(PatternMemory::CalculateSimilarity(p, samples(50, 50)), 0.8);
    // Too few samples, an empty pattern and non-numbers give 0.
    EXPECT_EQ(PatternMemory::CalculateSimilarity(p, {Sample(1)}), 0);
    EXPECT_EQ(PatternMemory::CalculateSimilarity(ActivityPattern{}, samples(0, 0)), 0);
    EXPECT_EQ(PatternMemory::CalculateSimilarity(p, samples(std::nan(""), 0)), 0);
}

// NaN CPU and a memory value that overflows to infinity pass through both learning and updating;
// no resulting pattern id may contain the text nan.
TEST_F(PatternMemoryTest, NonFiniteSamplesCreateNoBrokenIds) {
    PatternMemory memory(clock_);
    for (int i = 0; i < 12; ++i) {
        memory.LearnFromMetrics(Sample(std::nan(""), 1e308 * 10), SystemState::UNKNOWN);
        memory.UpdatePatterns(Sample(std::nan("")), clock_->NowTicks());
    }
    for (const auto& p : memory.GetTemporalPatterns()) {
        EXPECT_EQ(p.pattern_id.find("nan"), std::string::npos);
    }
}

}  // namespace
}  // namespace Korvalis::CHE
