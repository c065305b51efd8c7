/*
 * Turns five detector confidences on a 0..100 scale into one weighted confidence, clamped to
 * 0..100, with a level and a recommendation. Each result is added to running totals, which
 * GetStatistics reports as fractions. One mutex guards the weights, the threshold and the totals,
 * so a calculation and a statistics read never see a half-updated total. The constructor
 * normalizes the weights once, and every later call reads them unchanged.
 */
#include "Core/che/decisions/confidence_calculator.h"

#include <algorithm>
#include <cmath>

namespace Korvalis::CHE {

ConfidenceCalculator::ConfidenceCalculator() {
    // Rescales the weights to sum to 1, so a result stays on the 0..100 scale of its inputs; a sum
    // of 0 or less leaves them untouched.
    const double sum =
        weights_.lstm + weights_.neural + weights_.pattern + weights_.statistical + weights_.context;
    if (sum > 0) {
        weights_.lstm /= sum;
        weights_.neural /= sum;
        weights_.pattern /= sum;
        weights_.statistical /= sum;
        weights_.context /= sum;
    }
}

void ConfidenceCalculator::Initialize(Database::DbOperationsHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_handler_ = handler;
}

ConfidenceWeights ConfidenceCalculator::Weights() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return weights_;
}

ConfidenceResult ConfidenceCalculator::CalculateConfidence(const ConfidenceFactors& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    ConfidenceResult r;
    r.factors = f;
    const double sum = weights_.lstm * f.lstm_confidence + weights_.neural * f.neural_confidence +
                       weights_.pattern * f.pattern_confidence +
                       weights_.statistical * f.statistical_confidence +
                       weights_.context * f.context_confidence;
    // NaN fails "> 0" and becomes 0, so a broken detector cannot poison the result.
    r.final_confidence = std::min(sum > 0 ? sum : 0.0, 100.0);
    // A factor counts as agreeing only when it is above 0, so NaN, zero and negative readings do
    // not count.
    for (double v : {f.lstm_confidence, f.neural_confidence, f.pattern_confidence, f.statistical_confidence,
                     f.context_confidence}) {
        if (v > 0) ++r.agreeing_models;
    }
    const double c = r.final_confidence;
    r.meets_threshold = c >= threshold_;
    if (c >= 90) {
        r.level = "Very High";
    } else if (c >= 75) {
        r.level = "High";
    } else if (c >= 50) {
        r.level = "Medium";
    } else if (c >= 25) {
        r.level = "Low";
    } else {
        r.level = "Very Low";
    }
    const int a = r.agreeing_models;
    // The recommendation needs both a confidence band and enough agreeing factors, and falls
    // through otherwise: 95 from one factor is "Very High" but gets only the "Minor deviation"
    // text.
    if (c >= 90 && a >= 4) {
        r.recommendation = "Critical issue detected. Immediate action recommended.";
    } else if (c >= 75 && a >= 3) {
        r.recommendation = "Significant anomaly detected. Investigation recommended.";
    } else if (c >= 50 && a >= 2) {
        r.recommendation = "Potential issue detected. Monitor closely.";
    } else if (c >= 25) {
        r.recommendation = "Minor deviation detected. Continue monitoring.";
    } else {
        r.recommendation = "System operating normally.";
    }

    ++calculations_;
    confidence_sum_ += c;
    agreeing_sum_ += a;
    last_confidence_ = c;
    return r;
}

ConfidenceStatistics ConfidenceCalculator::GetStatistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ConfidenceStatistics s;
    s.calculations = calculations_;
    if (calculations_ > 0) {
        // The sums stay on the 0..100 scale and are divided by 100 here; with no calculations the
        // averages stay 0.
        s.average_confidence = confidence_sum_ / static_cast<double>(calculations_) / 100.0;
        s.average_agreeing_models = agreeing_sum_ / static_cast<double>(calculations_);
    }
    s.last_confidence = last_confidence_ / 100.0;
    s.threshold = threshold_;
    return s;
}

}  // namespace Korvalis::CHE
