// The health report of the whole machine from one sample: each component's health, the
// degradation rate and the maintenance advice.
#include <algorithm>
#include <cstdio>

#include "Core/che/decisions/che_intelligent_analysis.h"
#include "Core/che/decisions/che_intelligent_analysis_shared.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

using analysis_detail::ModelFactors;
using analysis_detail::OneDecimal;
using analysis_detail::ProgressPercent;
using analysis_detail::Whole;

namespace {

// Six significant digits, trailing zeros dropped (23, 91.15, 1.23457e+06).
std::string General(double v) {
    // snprintf truncates anything longer than the 64-byte buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

// Scores each component from the raw sample, then adjusts the result with whatever engine
// components exist. It also runs the failure and bottleneck analyses, so a single report can
// submit several proposals and feed the sample to the LSTM more than once.
SystemHealthReport GenerateIntelligentHealthReport(IAnalysisContext& ctx, const StateMetrics& m) {
    SystemHealthReport h;
    // Nothing clamps the scores. CPU at 60% and 80 °C gives 100 − 18 − 20 = 62, and extreme
    // temperatures drive it below 0.
    h.cpu_health = 100 - 0.3 * m.cpu_usage;
    if (m.cpu_temperature > 70) h.cpu_health -= 2 * (m.cpu_temperature - 70);
    // Memory health reads memory_utilization, while the bottleneck analysis reads memory_usage.
    h.memory_health = 100 - 0.3 * m.memory_utilization;
    h.gpu_health = 100 - 0.3 * m.gpu_usage;
    if (m.gpu_temperature > 70) h.gpu_health -= 2 * (m.gpu_temperature - 70);
    h.storage_health = (m.disk_read_rate > 100 || m.disk_write_rate > 100) ? 80 : 100;
    const double hottest = std::max(m.cpu_temperature, m.gpu_temperature);
    h.thermal_health = hottest > 80 ? 30 : hottest > 70 ? 60 : hottest > 60 ? 80 : 95;
    h.network_health = 90;

    // The weights sum to 1. Taking CPU 62, memory 85, GPU 91, storage 100, network 90 and thermal
    // 60 gives 80.7, which is status 1.
    h.overall_health = 0.25 * h.cpu_health + 0.2 * h.memory_health + 0.2 * h.gpu_health +
                       0.15 * h.storage_health + 0.1 * h.network_health + 0.1 * h.thermal_health;
    const double overall = h.overall_health;
    // Status comes from the health score before the ensemble blend and is not recomputed
    // afterwards.
    h.system_status = overall < 30 ? 4 : overall < 50 ? 3 : overall < 70 ? 2 : overall < 85 ? 1 : 0;

    const std::pair<const char*, double> parts[] = {{"CPU", h.cpu_health},
                                                    {"Memory", h.memory_health},
                                                    {"GPU", h.gpu_health},
                                                    {"Thermal", h.thermal_health}};
    for (const auto& [name, health] : parts) {
        if (health < 70) {
            h.degrading_components.push_back(name);
            KLOG(CheEngine, Info, "[DEGRADATION DETECTED] {} health at {}%", name, General(health));
        }
    }
    // A score under 30 is also under 70, so every critical component is listed as degrading too
    // and gets both recommendations.
    for (const auto& [name, health] : parts) {
        if (health < 30) h.critical_components.push_back(name);
    }
    // An overall score of 80.7 gives 0.193, which is logged as 19.3% per day.
    h.degradation_rate = (100 - overall) / 100;
    h.maintenance_required = !h.critical_components.empty();
    // Days until maintenance come only from the health-score lists; components added later by the
    // failure predictions do not change it.
    h.days_until_maintenance = !h.critical_components.empty() ? 1 : !h.degrading_components.empty() ? 30 : 90;
    for (const auto& name : h.critical_components) {
        h.recommendations.push_back("CRITICAL: Immediate attention needed for " + name);
    }
    for (const auto& name : h.degrading_components) {
        h.recommendations.push_back("WARNING: Monitor degradation in " + name);
    }
    if (!h.degrading_components.empty() || overall < 70) {
        KLOG(CheEngine, Info, "\n[SYSTEM DEGRADATION ANALYSIS]");
        KLOG(CheEngine, Info, "Overall System Health: {}%", OneDecimal(overall));
        KLOG(CheEngine, Info, "Degradation Rate: {}% per day", General(h.degradation_rate * 100));
        KLOG(CheEngine, Info, "Components Degrading: {}", h.degrading_components.size());
        if (h.maintenance_required) KLOG(CheEngine, Info, "WARNING: IMMEDIATE MAINTENANCE REQUIRED!");
    }

    const AnalysisStatus status = ctx.Status();
    const double progress = ProgressPercent(status);
    // Progress between 25 and 75 adds no learning note.
    if (progress < 25) {
        h.recommendations.push_back("AI system still learning - assessment improving over time");
    } else if (progress > 75) {
        h.recommendations.push_back("AI models well-trained - high confidence in assessment");
    }

    if (ctx.HasEnsembleVoter()) {
        // The first statistic is read as a fraction and blended in as its complement. At progress
        // 60 the weight is 0.4, so an overall of 80.7 with a statistic of 0.3 becomes 0.6 × 80.7 +
        // 0.4 × 70 = 76.42.
        const double ensemble = ctx.ConfidenceStatisticsFirst().value_or(0.0) * 100;
        const double weight = progress > 50 ? 0.4 : 0.2;
        h.overall_health = (1 - weight) * h.overall_health + weight * (100 - ensemble);
        h.recommendations.push_back("Ensemble confidence: " + Whole(ensemble) + "%");
    }

    const SystemState state = ctx.CurrentState().value_or(SystemState::IDLE);
    h.recommendations.push_back("Learning Progress: " + Whole(progress) + "%");
    h.recommendations.push_back("Patterns Learned: " + std::to_string(ctx.PatternCount().value_or(0)));
    // A confidence score of 0.82 is reported as 18%.
    h.recommendations.push_back("False Positive Rate: " + Whole((1 - status.confidence_score) * 100) + "%");
    h.recommendations.push_back("Current State: " + SystemStateToString(state));

    // For Disk, the predictor has no starting rule and later steps only scale its probability, so
    // Disk stays at 0 and is always skipped.
    if (ctx.HasFailurePredictor()) {
        for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
            const ComponentFailureRisk risk = PredictFailureIntelligent(ctx, m, name);
            if (risk.failure_probability <= 0.3) continue;
            h.recommendations.push_back(std::string(name) + ": " + risk.recommended_action +
                                        " (Risk: " + Whole(risk.failure_probability * 100) + "%, " +
                                        "Confidence: " + Whole(risk.confidence * 100) + "%)");
            // A component already listed by its health score is not listed twice.
            auto add = [&](std::vector<std::string>& list) {
                if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
            };
            // A risk above 0.6 marks the component critical, and one above 0.4 marks it degrading.
            // A risk of 0.3..0.4 only adds the recommendation.
            if (risk.failure_probability > 0.6) {
                add(h.critical_components);
            } else if (risk.failure_probability > 0.4) {
                add(h.degrading_components);
            }
        }
    }

    if (ctx.HasBottleneckAnalyzer()) {
        const BottleneckAnalysis b = AnalyzeBottlenecksIntelligent(ctx, m);
        if (b.severity > 30) {
            h.recommendations.push_back("Bottleneck: " + b.component + " (" + Whole(b.severity) +
                                        "% severity)");
            if (!b.recommendation.empty()) h.recommendations.push_back(b.recommendation);
        }
    }

    h.maintenance_required = !h.critical_components.empty() || h.overall_health < 30;

    if (auto final_confidence = ctx.FinalConfidence(ModelFactors(ctx, false))) {
        h.recommendations.push_back("Assessment confidence: " + Whole(*final_confidence * 100) + "%");
    }
    return h;
}

}  // namespace Korvalis::CHE
