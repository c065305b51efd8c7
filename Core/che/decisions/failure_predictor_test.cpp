/*
 * Pins the drive score, probability, mode, time estimate and lists to worked SMART examples.
 * Checks that extreme or negative figures keep every output finite and in range. Tests the time
 * estimate's fallbacks and caps, and that component predictions reach the analyses when they are
 * set.
 */
#include "Core/che/decisions/failure_predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/che/common/che_test_support.h"

namespace Korvalis::CHE {
namespace {

// Builds SMART data from the figures the cases vary; crc errors, power cycles and the label stay 0
// or empty.
SMARTData Smart(int reallocated, int hours, int temperature, int pending = 0, int uncorrectable = 0,
                int life = 0) {
    SMARTData d;
    d.reallocated_sectors = reallocated;
    d.power_on_hours = hours;
    d.temperature = temperature;
    d.pending_sectors = pending;
    d.uncorrectable_errors = uncorrectable;
    d.ssd_life_left = life;
    return d;
}

TEST(FailurePredictorTest, WorkedExamples) {
    // For "50000 hours": health 0.994, probability 1.006 * 0.632 = 0.6359, and rate 0.01 gives
    // 89.4 days, so 2145 hours. For "old, worn and hot": 10 reallocated sectors give 0.9, 100000
    // hours an age factor near 0.294 and 60C gives 0.5, so health is 0.1322; its probability
    // passes 0.9, so it is critical without any risk factor.
    struct Case {
        const char* name;
        SMARTData data;
        double health;
        double probability;
        const char* mode;
        // Hours stay kHoursNotEstimated unless the probability passed 0.5. For "SSD worn out",
        // health 0.03 is raised to 0.1, which leaves 0 days, raised to 0.04 days, which is 0.96
        // hours and ends at 1.
        int hours;
        double rate;
        bool critical;
        std::vector<std::string> risks;
        std::vector<std::string> warnings;
        // Zero power-on hours make the probability 0 whatever the health, as "temperature 51"
        // shows: health 0.95 yet no actions and no recommendation.
        std::size_t actions;
    } cases[] = {
        {"all zero",
         Smart(0, 0, 0),
         1.0,
         0.0,
         "",
         FailurePrediction::kHoursNotEstimated,
         0,
         false,
         {},
         {},
         0},
        {"60 reallocated, 20000 hours",
         Smart(60, 20000, 40),
         0.3976,
         0.7,
         "Bad sectors are increasing - mechanical failure likely",
         71,
         0.1,
         false,
         {"Critical reallocated sectors count: 60"},
         {"Elevated reallocated sectors"},
         2},
        {"50000 hours",
         Smart(0, 50000, 0),
         0.994,
         0.6359,
         "Disk health declining based on SMART metrics",
         2145,
         0.01,
         false,
         {},
         {},
         2},
        {"old, worn and hot",
         Smart(10, 100000, 60),
         0.1322,
         1.757,
         "Early signs of sector degradation",
         38,
         0.02,
         true,
         {},
         {"Elevated reallocated sectors", "High operating temperature"},
         3},
        {"SSD worn out",
         Smart(0, 0, 0, 0, 0, 3),
         0.03,
         0.7,
         "SSD wear level critical - replacement needed",
         1,
         0.01,
         false,
         {"SSD life critically low: 3%"},
         {},
         2},
        {"temperature 50 adds nothing",
         Smart(0, 0, 50),
         1.0,
         0,
         "",
         FailurePrediction::kHoursNotEstimated,
         0,
         false,
         {},
         {},
         0},
        {"temperature 51",
         Smart(0, 0, 51),
         0.95,
         0,
         "Temperature-related stress detected",
         FailurePrediction::kHoursNotEstimated,
         0,
         false,
         {},
         {"High operating temperature"},
         0},
    };
    FailurePredictor predictor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(DiskHealthScore(c.data), c.health, 5e-4);
        FailurePrediction p = predictor.PredictDiskFailure(c.data, "sda");
        EXPECT_NEAR(p.failure_probability, c.probability, 5e-4);
        EXPECT_EQ(p.failure_mode, c.mode);
        EXPECT_EQ(p.hours_to_failure, c.hours);
        EXPECT_NEAR(p.degradation_rate, c.rate, 1e-12);
        EXPECT_EQ(p.critical, c.critical);
        EXPECT_EQ(p.risk_factors, c.risks);
        EXPECT_EQ(p.warning_signs, c.warnings);
        EXPECT_EQ(p.actions.size(), c.actions);
        EXPECT_EQ(p.recommendation.empty(), c.actions == 0);
        // Each risk factor comes from a critical figure, which also sets failure_predicted, so the
        // two agree.
        EXPECT_EQ(p.failure_predicted, c.risks.empty() ? 0 : 1);
        EXPECT_EQ(p.confidence, 0.8);
        EXPECT_EQ(p.component, "sda");
        // Only the SSD case, at 1 hour, is imminent.
        EXPECT_EQ(p.failure_imminent, p.hours_to_failure >= 0 && p.hours_to_failure < 24);
    }
}

TEST(FailurePredictorTest, LabelIsShownWithTheDrive) {
    SMARTData d;
    d.label = "Samsung 980";
    EXPECT_EQ(FailurePredictor().PredictDiskFailure(d, "nvme0n1").component, "nvme0n1 (Samsung 980)");
}

TEST(FailurePredictorTest, FiguresOutOfRangeStayDefined) {
    // The int maximums push every ratio and the Weibull power far out of range; the minimums fail
    // each "above 0" test and leave health at 1.
    const int big = std::numeric_limits<int>::max();
    const int small = std::numeric_limits<int>::min();
    const SMARTData cases[] = {
        Smart(big, big, big, big, big, big),
        Smart(small, small, small, small, small, small),
        Smart(-5, -1, -40, -3, -2, -7),
        Smart(0, 0, 0, 0, 0, 250),
        Smart(0, 0, 0, 60, 20),  // two far-out factors must not multiply back into health
    };
    FailurePredictor predictor;
    for (const auto& d : cases) {
        FailurePrediction p = predictor.PredictDiskFailure(d, "sdz");
        const double h = DiskHealthScore(d);
        EXPECT_TRUE(h >= 0.0 && h <= 1.0) << h;
        EXPECT_TRUE(std::isfinite(p.failure_probability));
        EXPECT_GE(p.failure_probability, 0.0);
        EXPECT_TRUE(std::isfinite(p.degradation_rate));
        EXPECT_TRUE(p.hours_to_failure == FailurePrediction::kHoursNotEstimated ||
                    (p.hours_to_failure >= 1 && p.hours_to_failure <= 17520));
    }
    // Pending 60 gives 1 - 1.2 and uncorrectable 20 gives 1 - 2. Each is clamped to 0, whereas
    // unclamped they would multiply back to 0.2.
    EXPECT_EQ(DiskHealthScore(Smart(0, 0, 0, 60, 20)), 0.0);
}

TEST(FailurePredictorTest, TimeEstimate) {
    EXPECT_EQ(EstimateHoursToFailure(0.5, 0), 720);
    EXPECT_EQ(EstimateHoursToFailure(0, 0.1), 720);
    EXPECT_EQ(EstimateHoursToFailure(1.5, 0.1), 720);
    // NaN fails the "health > 0" test and takes the fallback.
    EXPECT_EQ(EstimateHoursToFailure(std::numeric_limits<double>::quiet_NaN(), 0.1), 720);
    // Health 0.1 leaves 0 days, raised to 0.04 days, which is 0.96 hours, truncated to 0 and then
    // clamped to 1.
    EXPECT_EQ(EstimateHoursToFailure(0.1, 0.1), 1) << "0.04 days";
    // The rate is raised to 0.001, so 0.9 / 0.001 = 900 days, capped at 730 days, which is 17520
    // hours.
    EXPECT_EQ(EstimateHoursToFailure(1.0, 0.0001), 17520) << "capped at 730 days";
}

class FakeAnalyses : public IFailurePredictionSource {
  public:
    FailurePrediction PredictFailureIntelligent(const StateMetrics& m,
                                                const std::string& component) override {
        FailurePrediction p;
        p.component = component;
        // The probability echoes the CPU temperature, so the test can tell the forwarded answer
        // from the default one.
        p.failure_probability = m.cpu_temperature / 100.0;
        return p;
    }
};

TEST(FailurePredictorTest, ComponentPredictionForwardsToTheAnalyses) {
    testing::PinEnvironment();
    StateMetrics m;
    m.cpu_temperature = 42;
    FailurePredictor alone;
    FailurePrediction none = alone.PredictComponentFailure(m, "CPU");
    EXPECT_EQ(none.component, "CPU");
    EXPECT_EQ(none.failure_probability, 0);
    EXPECT_EQ(none.hours_to_failure, FailurePrediction::kHoursNotEstimated);
    FakeAnalyses analyses;
    FailurePredictor wired(&analyses);
    EXPECT_DOUBLE_EQ(wired.PredictComponentFailure(m, "CPU").failure_probability, 0.42);
}

}  // namespace
}  // namespace Korvalis::CHE
