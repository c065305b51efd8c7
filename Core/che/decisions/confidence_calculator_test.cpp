/*
 * Checks the weighted confidence, level, agreement count and recommendation over worked cases,
 * that the statistics average the results on a 0..1 scale, and that the default weights sum to 1.
 */
#include "Core/che/decisions/confidence_calculator.h"

#include <gtest/gtest.h>

#include <limits>

#include "Core/che/decisions/ensemble_voter.h"

namespace Korvalis::CHE {
namespace {

TEST(ConfidenceCalculatorTest, LevelsAndRecommendations) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Traced with the default weights: {100,100,100,0,0} gives 25+20+20 = 65 with three agreeing,
    // so "Medium"; {380,0,0,0,0} gives 95 with one agreeing, so only "Minor deviation";
    // {-100,-100,10,0,0} sums to -43 and clamps to 0, yet 10 still agrees; a NaN factor makes the
    // sum NaN, which becomes 0 while the other four still count.
    struct Case {
        ConfidenceFactors f;
        double final_confidence;
        int agreeing;
        const char* level;
        const char* recommendation;
    } cases[] = {
        {{100, 100, 100, 100, 100},
         100,
         5,
         "Very High",
         "Critical issue detected. Immediate action recommended."},
        {{100, 100, 100, 0, 0}, 65, 3, "Medium", "Potential issue detected. Monitor closely."},
        {{380, 0, 0, 0, 0}, 95, 1, "Very High", "Minor deviation detected. Continue monitoring."},
        {{-100, -100, 10, 0, 0}, 0, 1, "Very Low", "System operating normally."},
        {{500, 500, 500, 500, 500},
         100,
         5,
         "Very High",
         "Critical issue detected. Immediate action recommended."},
        {{75, 75, 75, 75, 75}, 75, 5, "High", "Significant anomaly detected. Investigation recommended."},
        {{100, 100, 100, 100, 0}, 80, 4, "High", "Significant anomaly detected. Investigation recommended."},
        {{100, 0, 0, 100, 0}, 40, 2, "Low", "Minor deviation detected. Continue monitoring."},
        {{nan, 100, 100, 100, 100}, 0, 4, "Very Low", "System operating normally."},
    };
    // One calculator serves every case, so its totals build up across the cases, but only the
    // per-call results are checked here.
    ConfidenceCalculator calc;
    for (const auto& c : cases) {
        ConfidenceResult r = calc.CalculateConfidence(c.f);
        EXPECT_NEAR(r.final_confidence, c.final_confidence, 1e-9) << c.level;
        EXPECT_EQ(r.agreeing_models, c.agreeing) << c.final_confidence;
        EXPECT_EQ(r.level, c.level) << c.final_confidence;
        EXPECT_EQ(r.recommendation, c.recommendation) << c.final_confidence;
        EXPECT_EQ(r.meets_threshold, c.final_confidence >= 75.0);
    }
}

TEST(ConfidenceCalculatorTest, StatisticsAreRunningFigures) {
    ConfidenceCalculator calc;
    ConfidenceStatistics empty = calc.GetStatistics();
    EXPECT_EQ(empty.calculations, 0);
    EXPECT_EQ(empty.average_confidence, 0);
    EXPECT_EQ(empty.threshold, 75.0);
    calc.CalculateConfidence({100, 100, 100, 100, 100});  // 100, 5 agree
    calc.CalculateConfidence({100, 100, 100, 0, 0});      // 65, 3 agree
    ConfidenceStatistics s = calc.GetStatistics();
    EXPECT_EQ(s.calculations, 2);
    // (100 + 65) / 2 = 82.5, reported as 0.825; agreeing models average (5 + 3) / 2 = 4.
    EXPECT_NEAR(s.average_confidence, 0.825, 1e-9);
    EXPECT_NEAR(s.last_confidence, 0.65, 1e-9);
    EXPECT_NEAR(s.average_agreeing_models, 4.0, 1e-9);
}

TEST(ConfidenceCalculatorTest, WeightsSumToOne) {
    ConfidenceWeights w = ConfidenceCalculator().Weights();
    EXPECT_NEAR(w.lstm + w.neural + w.pattern + w.statistical + w.context, 1.0, 1e-12);
    EXPECT_NEAR(w.lstm, 0.25, 1e-12);
    // A default voter has no storage handler, so it reports not initialized.
    EnsembleVoter voter;
    EXPECT_FALSE(voter.IsInitialized());
}

}  // namespace
}  // namespace Korvalis::CHE
