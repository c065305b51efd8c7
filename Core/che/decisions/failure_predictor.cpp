/*
 * Scores one drive's SMART figures into a health value of 0..1, then combines health with a
 * Weibull age curve into a failure probability. PredictDiskFailure logs the figures, then adds
 * critical risk factors, warning signs, a failure mode, a time estimate once the probability
 * passes 0.5, and backup actions. The component prediction and both analysers at the end forward
 * to the analyses set on them, and return a default result when none is set.
 */
#include "Core/che/decisions/failure_predictor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

constexpr std::int32_t kReallocatedWarning = 5;
constexpr std::int32_t kReallocatedCritical = 50;
constexpr std::int32_t kPendingCritical = 10;
constexpr std::int32_t kUncorrectableCritical = 5;
constexpr std::int32_t kTemperatureWarning = 50;
constexpr std::int32_t kSsdLifeCritical = 5;
constexpr double kWeibullScaleHours = 50000.0;
constexpr double kWeibullShape = 1.5;
constexpr double kCriticalProbability = 0.9;

// Share of health lost to age alone, by the fraction of ten years of power-on time.
double AgeWear(double x) {
    // x is power-on hours over 87600, ten years of hours. Below 0.05 the share falls from 0.1
    // toward 0, and up to 0.8 it is 0.02. Beyond that it rises on a square, from 0.02 at 0.8 to
    // 0.82 at 1.0, and keeps growing: 100000 hours gives x 1.14 and about 2.35.
    if (x < 0.05) return 0.1 * (1.0 - x / 0.05);
    if (x < 0.8) return 0.02;
    const double t = (x - 0.8) / 0.2;
    return 0.8 * t * t + 0.02;
}

// A factor never below 0: two far-out figures must not multiply back into a healthy drive.
double Factor(double f) { return std::clamp(f, 0.0, 1.0); }

}  // namespace

double DiskHealthScore(const SMARTData& d) {
    double health = 1.0;
    // Each figure multiplies health by a factor clamped to 0..1: 60 reallocated sectors give 0.4
    // and 3% SSD life gives 0.03. An ssd_life_left of 0 means unknown and is skipped.
    if (d.reallocated_sectors >= 1) health = Factor(1.0 - d.reallocated_sectors / 100.0);
    if (d.pending_sectors > 0) health *= Factor(1.0 - d.pending_sectors / 50.0);
    if (d.uncorrectable_errors > 0) health *= Factor(1.0 - d.uncorrectable_errors / 10.0);
    if (d.ssd_life_left > 0) health *= Factor(d.ssd_life_left / 100.0);
    if (d.temperature > kTemperatureWarning)
        health *= std::max(1.0 - (d.temperature - kTemperatureWarning) / 20.0, 0.5);
    // The age loss is weighted by 0.3. At 20000 hours AgeWear is 0.02, so the factor is 0.994, and
    // 60 reallocated sectors end at 0.3976.
    if (d.power_on_hours > 0) health *= Factor(1.0 - 0.3 * AgeWear(d.power_on_hours / 87600.0));
    return std::clamp(health, 0.0, 1.0);
}

std::int32_t EstimateHoursToFailure(double health, double rate) {
    // Health or rate that is negative, zero or NaN, and health above 1, all give the fixed 720
    // hours.
    if (!(rate > 0) || !(health > 0) || health > 1) return 720;
    // Counts the days until health falls to 0.1 at the given rate, with the rate held to
    // 0.001..0.5. The days are then held to 0.04..730 and truncated to hours: health 0.3976 at 0.1
    // per day gives 2.976 days, so 71 hours.
    double days = std::max(std::min(health, 1.0) - 0.1, 0.0) / std::min(std::max(rate, 0.001), 0.5);
    days = std::min(std::max(days, 0.04), 730.0);
    const auto hours = static_cast<std::int64_t>(days * 24.0);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(hours, 1, 17520));
}

FailurePrediction FailurePredictor::PredictDiskFailure(const SMARTData& d, const std::string& drive) const {
    FailurePrediction p;
    p.component = d.label.empty() ? drive : drive + " (" + d.label + ")";
    p.failure_predicted = 0;
    p.failure_probability = 0;
    p.confidence = 0.8;

    const double health = DiskHealthScore(d);

    KLOG(CheEngine, Info, "[CHE DEBUG] Disk {} SMART values:", drive);
    KLOG(CheEngine, Info, "  - Reallocated sectors: {} (critical threshold: {})", d.reallocated_sectors,
         kReallocatedCritical);
    KLOG(CheEngine, Info, "  - Pending sectors: {} (critical threshold: {})", d.pending_sectors,
         kPendingCritical);
    KLOG(CheEngine, Info, "  - Uncorrectable errors: {} (critical threshold: {})", d.uncorrectable_errors,
         kUncorrectableCritical);
    KLOG(CheEngine, Info, "  - Temperature: {}C", d.temperature);
    KLOG(CheEngine, Info, "  - Power on hours: {}", d.power_on_hours);
    KLOG(CheEngine, Info, "  - SSD life left: {}%", d.ssd_life_left);

    bool critical = false;
    if (d.reallocated_sectors > kReallocatedCritical) {
        p.risk_factors.push_back("Critical reallocated sectors count: " +
                                 std::to_string(d.reallocated_sectors));
        KLOG(CheEngine, Info, "[CHE DEBUG] CRITICAL: Reallocated sectors exceed threshold!");
        critical = true;
    }
    if (d.pending_sectors > kPendingCritical) {
        p.risk_factors.push_back("Critical pending sectors: " + std::to_string(d.pending_sectors));
        KLOG(CheEngine, Info, "[CHE DEBUG] CRITICAL: Pending sectors exceed threshold!");
        critical = true;
    }
    if (d.uncorrectable_errors > kUncorrectableCritical) {
        p.risk_factors.push_back("Critical uncorrectable errors: " + std::to_string(d.uncorrectable_errors));
        KLOG(CheEngine, Info, "[CHE DEBUG] CRITICAL: Uncorrectable errors exceed threshold!");
        critical = true;
    }
    if (d.ssd_life_left > 0 && d.ssd_life_left < kSsdLifeCritical) {
        p.risk_factors.push_back("SSD life critically low: " + std::to_string(d.ssd_life_left) + "%");
        critical = true;
    }

    // Weibull failure share by power-on hours, with scale 50000 and shape 1.5: 50000 hours gives 1
    // - e^-1, about 0.632, and no hours gives 0.
    const double age_factor =
        d.power_on_hours <= 0
            ? 0.0
            : std::min(1.0 - std::exp(-std::pow(d.power_on_hours / kWeibullScaleHours, kWeibullShape)), 1.0);
    // Lower health raises the age share by the factor 2 - health: health 0.994 at 50000 hours
    // gives 1.006 * 0.632, about 0.636.
    p.failure_probability = (2.0 - health) * age_factor;

    // Any SMART figure past its critical threshold lifts the probability to at least 0.7. The
    // failure mode names the first such figure, in the order checked above.
    if (critical) {
        p.failure_probability = std::max(p.failure_probability, 0.7);
        p.failure_predicted = 1;
        if (d.reallocated_sectors > kReallocatedCritical) {
            p.failure_mode = "Bad sectors are increasing - mechanical failure likely";
        } else if (d.pending_sectors > kPendingCritical) {
            p.failure_mode = "Pending sectors indicate potential data loss";
        } else if (d.uncorrectable_errors > kUncorrectableCritical) {
            p.failure_mode = "Uncorrectable errors - immediate backup required";
        } else {
            p.failure_mode = "SSD wear level critical - replacement needed";
        }
    }
    if (d.reallocated_sectors > kReallocatedWarning) {
        p.warning_signs.push_back("Elevated reallocated sectors");
        p.failure_probability = std::max(p.failure_probability, 0.3);
        if (p.failure_mode.empty()) p.failure_mode = "Early signs of sector degradation";
    }
    if (d.temperature > kTemperatureWarning) {
        p.warning_signs.push_back("High operating temperature");
        if (p.failure_mode.empty()) p.failure_mode = "Temperature-related stress detected";
    }
    if (p.failure_mode.empty() && p.failure_probability > 0.3)
        p.failure_mode = "Disk health declining based on SMART metrics";

    if (p.failure_probability > 0.5) {
        // Uses 0.002 per reallocated sector per day, capped at 0.1 (50 sectors), or 0.01 with
        // none. Health is clamped to at least 0.1, so a zero score still gets an estimate instead
        // of the 720-hour fallback.
        p.degradation_rate = d.reallocated_sectors > 0 ? std::min(0.002 * d.reallocated_sectors, 0.1) : 0.01;
        p.hours_to_failure = EstimateHoursToFailure(std::clamp(health, 0.1, 1.0), p.degradation_rate);
        p.failure_imminent = p.hours_to_failure < 24;
        p.immediate_action = p.hours_to_failure < 24;
    }
    // p.critical depends on the probability alone, unlike the local critical flag: 60 reallocated
    // sectors give 0.7 and stay non-critical.
    p.critical = p.failure_probability > kCriticalProbability;

    if (p.failure_probability > 0.3) {
        p.recommendation = "Backup critical data immediately";
        p.actions.push_back("Run full disk diagnostics");
        p.actions.push_back("Check disk cables and connections");
        // The test is strictly above 0.7, so the 0.7 floor from a critical SMART figure alone adds
        // no replacement action.
        if (p.failure_probability > 0.7) p.actions.push_back("Replace drive as soon as possible");
    }
    return p;
}

FailurePrediction FailurePredictor::PredictComponentFailure(const StateMetrics& metrics,
                                                            const std::string& component) const {
    if (analyses_ != nullptr) return analyses_->PredictFailureIntelligent(metrics, component);
    FailurePrediction p;
    p.component = component;
    return p;
}

}  // namespace Korvalis::CHE

// The result types of the two analysers below live with the intelligent analyses.
#include "Core/che/decisions/che_intelligent_analysis.h"

namespace Korvalis::CHE {

BottleneckAnalysis BottleneckAnalyzer::AnalyzeBottlenecks(const StateMetrics& metrics) const {
    if (analyses_ == nullptr) return BottleneckAnalysis{};
    return analyses_->AnalyzeBottlenecksIntelligent(metrics);
}

SystemHealthReport DegradationScorer::GenerateHealthReport(const StateMetrics& metrics) const {
    if (analyses_ == nullptr) return SystemHealthReport{};
    return analyses_->GenerateIntelligentHealthReport(metrics);
}

}  // namespace Korvalis::CHE
