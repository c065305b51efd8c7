/*
 * Computes three readings from one StateMetrics snapshot through an IAnalysisContext: the dominant
 * resource bottleneck, the failure risk of one named component, and an overall health report. Each
 * reading starts from fixed thresholds on the metrics. It is then scaled by what the context
 * reports: system state, adaptive warnings, ensemble and LSTM confidence, feedback counts and
 * learned baselines. The bottleneck and failure functions submit a ProposedEvent to the context
 * when the finding is strong enough. The health report calls both of them when the context has the
 * matching component, so building one report can submit several proposals.
 */
#include "Core/che/decisions/che_intelligent_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Core/che/memory/behavioral_signatures.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// Texts longer than this are cut by CutUtf8 to kTextLimit - 3 and end with "...", which leaves
// room for the three dots.
constexpr std::size_t kTextLimit = 255;
// A note is added only while the text is shorter than this, and it is added whole. A 190-character
// recommendation plus a 40-character note becomes 230 characters, and Limit trims anything past
// kTextLimit afterwards.
constexpr std::size_t kNoteLimit = 200;

// Six significant digits, trailing zeros dropped (23, 91.15, 1.23457e+06).
std::string General(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Fixed to one decimal place, so 72.46 becomes "72.5".
std::string OneDecimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A value written as a whole number: its fraction dropped.
std::string Whole(double v) {
    // Converting NaN or infinity to long long is undefined, so those values print as "0". Other
    // values truncate toward zero: 99.9 gives "99" and -0.5 gives "0".
    if (!std::isfinite(v)) return "0";
    return std::to_string(static_cast<long long>(v));
}

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

void AppendNote(std::string& text, const std::string& note) {
    if (text.size() < kNoteLimit) text += note;
}

void Limit(std::string& text) {
    if (text.size() > kTextLimit) text = BehavioralSignatureCollector::CutUtf8(text, kTextLimit - 3) + "...";
}

// Learning progress is a fraction of the phase target; the rules and the report speak of it
// in percent.
double ProgressPercent(const AnalysisStatus& status) { return status.learning_progress * 100.0; }

// Builds the factors passed to FinalConfidence. With an LSTM present, the LSTM's own confidence is
// used and neural is fixed at 0.5. Pattern is set to 0.5 only when the caller asks for it and a
// pattern count exists. Failure prediction asks for pattern; the bottleneck and health functions
// do not.
AnalysisConfidenceFactors ModelFactors(IAnalysisContext& ctx, bool with_pattern) {
    AnalysisConfidenceFactors f;
    if (ctx.HasLstm()) {
        f.lstm = ctx.LstmConfidence();
        f.neural = 0.5;
    }
    if (with_pattern && ctx.PatternCount().has_value()) f.pattern = 0.5;
    return f;
}

// The reading a component's failure risk is judged on and the limit past which the risk rules
// begin: CPU above 80 °C, GPU above 85 °C, memory above 95 % in use; `span` is how far past the
// limit counts as far (the step to the next rule, or 10 °C / 5 points).
struct RiskLimit {
    double value = 0;
    double limit = 0;
    double span = 1;
    // False for any component that has no limit here, such as "Disk". Those components get no
    // evidence-based confidence.
    bool known = false;
};

// Component names are matched exactly. Any other name returns the default, with known false, value
// 0 and span 1.
RiskLimit LimitOf(const std::string& component, const StateMetrics& m) {
    if (component == "CPU") return {m.cpu_temperature, 80, 10, true};
    if (component == "GPU") return {m.gpu_temperature, 85, 10, true};
    if (component == "Memory") return {m.memory_usage, 95, 5, true};
    return {};
}

// The confidence of a failure risk from its evidence: how far past the limit the reading is and
// for how long it has stayed there (full weight after five minutes). A first reading just past
// the limit is 0.3; one far past it 0.5, which only repeated readings lift to an early warning
// (0.55) and a sustained run to an alarm (0.75).
double EvidenceConfidence(const RiskLimit& l, double seconds_past) {
    // Example: CPU at 85 °C against a limit of 80 with a span of 10 gives far = 0.5. After 150 s
    // past the limit, lasting = 0.5. The confidence is 0.3 + 0.1 + 0.225 = 0.625. A reading below
    // the limit clamps far to 0.
    const double far = std::clamp((l.value - l.limit) / l.span, 0.0, 1.0);
    const double lasting = std::clamp(seconds_past / 300.0, 0.0, 1.0);
    return std::min(0.3 + 0.2 * far + 0.45 * lasting, 0.95);
}

// A resource competing to be the bottleneck. Its value must pass floor (or equal it when
// inclusive). Type selects its row in TextsFor.
struct Candidate {
    double value;
    double floor;
    bool inclusive;
    std::int32_t type;
    const char* component;
};

struct BottleneckTexts {
    const char* metric;
    double reference;
    const char* reason;
    const char* recommendation;
    const char* cause;
};

// Types 1 to 5 match the candidate types. Type 0, or any out-of-range type, gets the empty first
// row.
const BottleneckTexts& TextsFor(std::int32_t type) {
    static const BottleneckTexts kTexts[] = {
        {"", 0, "", "", ""},
        {"cpu_usage", 85, "cpu_high", "Consider closing CPU-intensive applications or upgrading CPU",
         "High CPU utilization"},
        {"memory_usage", 85, "memory_high", "Close unused applications or add more RAM", "High memory usage"},
        {"gpu_usage", 90, "gpu_high", "Reduce graphics quality settings or upgrade GPU", "High GPU load"},
        {"disk_pressure", 80, "disk_io_high", "Check for disk-intensive processes or upgrade to SSD",
         "High disk I/O"},
        {"nic_util", 80, "network_io_high", "Check network bandwidth usage and background downloads",
         "High network traffic"},
    };
    return kTexts[(type >= 0 && type <= 5) ? type : 0];
}

}  // namespace

BottleneckAnalysis AnalyzeBottlenecksIntelligent(IAnalysisContext& ctx, const StateMetrics& m) {
    BottleneckAnalysis a;
    a.cpu_impact = m.cpu_usage;
    a.memory_impact = m.memory_usage;
    a.gpu_impact = m.gpu_usage;
    // Disk and network impacts take fixed values, not rates. Disk can pass its floor of 40 only
    // with a rate above 100. Network's 30 passes its floor only because that floor is inclusive.
    a.disk_impact = (m.disk_read_rate > 100 || m.disk_write_rate > 100) ? 50 : 10;
    a.network_impact = (m.network_in_rate > 100 || m.network_out_rate > 100) ? 30 : 5;

    // The dominant resource: a later candidate wins only when strictly above, so ties go to the
    // earlier one.
    const Candidate candidates[] = {
        {a.cpu_impact, 50, false, 1, "CPU"},        {a.memory_impact, 60, false, 2, "Memory"},
        {a.gpu_impact, 50, false, 3, "GPU"},        {a.disk_impact, 40, false, 4, "Disk"},
        {a.network_impact, 30, true, 5, "Network"},
    };
    for (const auto& c : candidates) {
        const bool above_floor = c.inclusive ? c.value >= c.floor : c.value > c.floor;
        if (above_floor && c.value > a.severity) {
            a.bottleneck_type = c.type;
            a.component = c.component;
            a.severity = c.value;
        }
    }
    // No candidate passed its floor, so no proposal is made and no adjustment applies.
    if (a.bottleneck_type == 0) {
        a.component = "None";
        a.severity = 0;
        return a;
    }
    const BottleneckTexts& texts = TextsFor(a.bottleneck_type);

    // The proposal carries the plain finding, before the engine's knowledge tempers it.
    ProposedEvent p;
    p.category = "bottleneck";
    p.component_type = a.component;
    p.component_id = "GLOBAL";
    p.metric_name = texts.metric;
    // For disk and network, the reported value is the fixed impact (50 or 30), not a measured
    // rate.
    p.value = a.bottleneck_type == 1   ? m.cpu_usage
              : a.bottleneck_type == 2 ? m.memory_usage
              : a.bottleneck_type == 3 ? m.gpu_usage
              : a.bottleneck_type == 4 ? a.disk_impact
                                       : a.network_impact;
    p.reference = texts.reference;
    p.units = "%";
    const AnalysisStatus status = ctx.Status();
    p.confidence = std::clamp(status.confidence_score, 0.0, 1.0);
    // Severity is banded from the unscaled usage. For example, memory at 65 gives band 1 and CPU
    // at 72 gives band 2.
    p.severity = a.severity >= 70 ? 2 : a.severity >= 35 ? 1 : 0;
    p.summary = a.component + " bottleneck \xE2\x80\x94 " + OneDecimal(a.severity) + "% severity";
    p.reason_codes = {texts.reason};
    p.source = "CHE_BottleneckAnalyzer";
    p.timestamp = ctx.NowTicks();
    p.ttl_seconds = 600;
    ctx.SubmitProposal(p);

    KLOG(CheEngine, Info, "[BOTTLENECK ANALYZER] Detected {} bottleneck with {}% severity", a.component,
         OneDecimal(a.severity));
    a.recommendation = texts.recommendation;

    // An unknown state counts as IDLE, so it gets the idle escalation below.
    const SystemState state = ctx.CurrentState().value_or(SystemState::IDLE);
    const std::int32_t type = a.bottleneck_type;
    switch (state) {
        case SystemState::IDLE:
            // Idle usage is treated as suspicious. CPU at 60 becomes 90, and the result is capped
            // at 100.
            a.severity = std::min(a.severity * 1.5, 100.0);
            a.recommendation =
                "Unexpected resource usage during idle state - investigate background processes";
            break;
        case SystemState::GAMING:
            // Only GPU below 90 or CPU below 85 is scaled down while gaming. Higher readings keep
            // their severity.
            if (type == 3 && a.severity < 90) {
                a.severity *= 0.5;
                a.recommendation = "GPU usage normal for gaming workload";
            } else if (type == 1 && a.severity < 85) {
                a.severity *= 0.6;
                a.recommendation = "CPU usage expected during gaming";
            }
            break;
        case SystemState::STREAMING:
            if (type == 5) {
                a.severity *= 0.5;
                a.recommendation = "Network usage normal for streaming";
            }
            break;
        case SystemState::COMPILING:
            if (type == 1) {
                a.severity *= 0.4;
                a.recommendation = "CPU usage expected during compilation";
            } else if (type == 4) {
                a.severity *= 0.5;
                a.recommendation = "Disk I/O normal for compilation";
            }
            break;
        default:
            break;
    }

    // Warnings are looked up for the current state. Each one only scales its own resource type, on
    // top of any state scaling. Compiling CPU at 80 becomes 32 after the state rule, then 9.6 if
    // 80 is under the CPU warning.
    const auto cpu_warning = ctx.EffectiveWarning("CPU", "utilization_percent", state);
    const auto memory_warning = ctx.EffectiveWarning("Memory", "utilization_percent", state);
    if (cpu_warning && m.cpu_usage < *cpu_warning && type == 1) {
        a.severity *= 0.3;
        a.recommendation = "CPU usage within adaptive thresholds";
    }
    if (memory_warning && m.memory_usage < *memory_warning && type == 2) {
        a.severity *= 0.4;
        a.recommendation = "Memory usage within adaptive thresholds";
    }

    // The multiplier first + 0.5 stays below 1 while first is under 0.5. A first of 0.2 gives ×0.7
    // and the note "(ML confidence: 20%)".
    if (a.severity > 50 && ctx.HasEnsembleVoter()) {
        const double first = ctx.ConfidenceStatisticsFirst().value_or(0.0);
        if (first < 0.5) {
            a.severity *= first + 0.5;
            AppendNote(a.recommendation, " (ML confidence: " + Whole(first * 100) + "%)");
        }
    }

    // Applies only when there is plenty of history (over 1000 samples), few anomalies, and a
    // severity not already high.
    if (ctx.PatternCount().has_value() && status.total_samples > 1000 && status.anomalies_found < 5 &&
        a.severity < 70) {
        a.severity *= 0.7;
        AppendNote(a.recommendation, " (Historical data shows this is normal)");
    }

    // Passes no pattern factor. A final confidence below 0.3 halves whatever severity the earlier
    // steps left.
    if (auto final_confidence = ctx.FinalConfidence(ModelFactors(ctx, false))) {
        if (*final_confidence < 0.3) {
            a.severity *= 0.5;
            AppendNote(a.recommendation, " (Low confidence - monitoring)");
        }
    }

    // The resource's cause is added only when no factor is present yet.
    if (a.contributing_factors.empty()) a.contributing_factors.push_back(texts.cause);
    Limit(a.recommendation);
    // Every returned text is trimmed to kTextLimit, including lists this function does not fill.
    for (auto* list : {&a.contributing_factors, &a.affected_processes, &a.optimization_steps}) {
        for (auto& text : *list) Limit(text);
    }
    return a;
}

// Sets a base probability from fixed temperature or usage limits, then scales it through a chain
// of checks whose order matters: LSTM score, system state, the validation pipeline, evidence and
// model confidence, feedback, and the health baseline. Each check sees the probability left by the
// one before. Raises are capped at 0.95. A proposal is submitted when the final probability is at
// least 0.35.
ComponentFailureRisk PredictFailureIntelligent(IAnalysisContext& ctx, const StateMetrics& m,
                                               const std::string& component) {
    ComponentFailureRisk r;
    r.component = component;
    double& p = r.failure_probability;
    // Increases never push the probability past 0.95. Reductions elsewhere multiply directly.
    auto raise = [&](double factor) { p = std::min(p * factor, 0.95); };

    // Only these three names get a base probability. "Disk" and other names keep the default, so
    // later multipliers act on that value.
    if (component == "CPU") {
        if (m.cpu_temperature > 90) {
            p = 0.8;
            r.hours_to_failure = 168;
            r.risk_factors.push_back("Critical temperature");
        } else if (m.cpu_temperature > 80) {
            p = 0.4;
            r.hours_to_failure = 720;
            r.risk_factors.push_back("High temperature");
        }
    } else if (component == "Memory") {
        if (m.memory_usage > 95) {
            p = 0.3;
            r.hours_to_failure = 1440;
            r.risk_factors.push_back("Memory pressure");
        }
    } else if (component == "GPU") {
        if (m.gpu_temperature > 85) {
            p = 0.5;
            r.hours_to_failure = 720;
            r.risk_factors.push_back("GPU overheating");
        }
    }
    // Action is flagged only from the base value, which means CPU above 90 °C. Later reductions do
    // not clear the flag.
    if ((component == "CPU" || component == "Memory" || component == "GPU") && p >= 0.8) {
        r.above_limit = true;
        r.action_required = true;
    }
    const RiskLimit limit = LimitOf(component, m);
    // The context is told whether the reading is currently past the limit, and returns how long it
    // has stayed there.
    const double seconds_past =
        limit.known ? ctx.SecondsPastLimit(component, limit.value > limit.limit) : 0.0;

    if (ctx.HasLstm() && ctx.LstmTrained()) {
        // The score runs 0..100; the rules are written for a fraction.
        const double s = ctx.LstmAnomalyScore(m) / 100.0;
        // A calm score lowers a high risk, and an abnormal score raises a moderate one. CPU at 92
        // °C (0.8) with a score of 80 rises to 1.04, which is capped at 0.95.
        if (s < 0.3 && p > 0.5) {
            p *= 0.7;
            r.confidence *= 0.8;
            r.risk_factors.push_back("ML models show normal patterns");
        } else if (s > 0.7 && p > 0.3) {
            raise(1.3);
            r.confidence = std::min(r.confidence * 1.2, 0.95);
            r.critical_indicators.push_back("ML models detect abnormal patterns");
        }
    }

    const SystemState state = ctx.CurrentState().value_or(SystemState::IDLE);
    // Example: CPU at 85 °C while idle raises 0.4 to 0.6. A probability of zero stays zero,
    // because every rule multiplies.
    if (component == "CPU" && (state == SystemState::GAMING || state == SystemState::COMPILING) &&
        m.cpu_temperature > 70 && m.cpu_temperature < 85) {
        p *= 0.6;
        r.risk_factors.push_back("Temperature elevated but normal for workload");
    } else if (component == "CPU" && state == SystemState::IDLE && m.cpu_temperature > 70) {
        raise(1.5);
        r.critical_indicators.push_back("High temperature during idle state");
    } else if (component == "GPU" && state == SystemState::GAMING && p < 0.5) {
        p *= 0.5;
        r.risk_factors.push_back("GPU stress normal for gaming");
    }

    // The probability is mapped to pipeline inputs: 0.8 becomes a deviation of 80 and a z-score of
    // 1.6. If the pipeline raises no alert, the risk and its confidence are both lowered.
    if (p > 0.6) {
        FailurePipelineInput input;
        input.component = component;
        input.deviation_percent = p * 100;
        input.z_score = p * 2;
        input.state = state;
        if (auto verdict = ctx.ProcessWithPipeline(input); verdict && !verdict->alert_generated) {
            p *= 0.5;
            r.confidence *= 0.6;
            r.risk_factors.push_back(verdict->requires_monitoring ? "Pipeline validation: monitoring required"
                                                                  : "Pipeline validation: low risk");
        }
    }

    // Model confidence replaces the risk's confidence only for components without a known limit.
    // For every component, a model confidence below 0.3 lowers the risk.
    if (p > 0.3) {
        // The risk's confidence is its evidence; the models' own confidence, when they have
        // little, lowers the risk instead.
        if (limit.known) r.confidence = EvidenceConfidence(limit, seconds_past);
        if (auto model_confidence = ctx.FinalConfidence(ModelFactors(ctx, true))) {
            if (!limit.known) r.confidence = std::clamp(*model_confidence, 0.0, 1.0);
            if (*model_confidence < 0.3) {
                p *= 0.7;
                r.risk_factors.push_back("Low ML confidence - needs more data");
            }
        }
    }

    // Feedback counts only once learning progress is past 50 %. The confidence scale needs more
    // than 10 feedbacks for this component: an adjustment of 0.1 turns a confidence of 0.6 into
    // 0.66.
    if (auto feedback = ctx.Feedback(); feedback && ProgressPercent(ctx.Status()) > 50) {
        if (feedback->false_positives > feedback->confirmed && p < 0.7) {
            p *= 0.7;
            r.risk_factors.push_back("Adjusted based on feedback learning");
        }
        auto count = feedback->component_feedback_counts.find(component);
        auto adjustment = feedback->component_adjustments.find(component);
        if (count != feedback->component_feedback_counts.end() && count->second > 10 &&
            adjustment != feedback->component_adjustments.end()) {
            r.confidence = std::min((adjustment->second + 1) * r.confidence, 0.95);
        }
    }

    // The risk is compared as a health score against the learned baseline. A risk of 0.6 gives
    // health 40; against a mean of 90 and a deviation of 10 that is 5 deviations away, so the risk
    // rises to 0.72. Between 2 and 3 deviations, nothing changes.
    if (auto baseline = ctx.MetricBaseline(component + "_health"); baseline && baseline->sample_count > 500) {
        const double health = 100 - p * 100;
        const double quotient =
            baseline->std_dev > 0 ? std::fabs(health - baseline->mean) / baseline->std_dev : 0.0;
        if (baseline->std_dev <= 0 || quotient < 2) {
            p *= 0.8;
            r.risk_factors.push_back("Within baseline normal range");
        } else if (quotient > 3) {
            raise(1.2);
            r.critical_indicators.push_back("Significant deviation from baseline");
        }
    }

    // Only the critical indicators become evidence and reason codes. Severity 2 starts at 0.7.
    if (p >= 0.35) {
        ProposedEvent proposal;
        proposal.category = "failure_risk";
        proposal.component_type = component;
        proposal.component_id = component;
        proposal.metric_name = "failure_probability";
        proposal.units = "ratio";
        proposal.value = p;
        proposal.reference = 0.5;
        proposal.severity = p >= 0.7 ? 2 : 1;
        proposal.confidence = std::clamp(r.confidence, 0.0, 1.0);
        proposal.summary = component + " failure risk";
        if (!r.failure_mode.empty()) proposal.evidence += r.failure_mode + "\n";
        if (!r.recommended_action.empty()) proposal.evidence += "Action: " + r.recommended_action + "\n";
        if (!r.critical_indicators.empty())
            proposal.evidence += "Factors: " + Join(r.critical_indicators, ", ");
        proposal.reason_codes = r.critical_indicators;
        proposal.source = "CHE_FailurePredictor";
        proposal.timestamp = ctx.NowTicks();
        proposal.ttl_seconds = 43200;
        ctx.SubmitProposal(proposal);
    }
    return r;
}

// Builds health scores from fixed formulas, then adds learning status, ensemble blending,
// per-component failure risks and the bottleneck. Maintenance is decided again at the end, after
// those later steps.
SystemHealthReport GenerateIntelligentHealthReport(IAnalysisContext& ctx, const StateMetrics& m) {
    SystemHealthReport h;
    // Temperatures above 70 take 2 points per degree. CPU at 50 % and 75 °C gives 100 - 15 - 10 =
    // 75.
    h.cpu_health = 100 - 0.3 * m.cpu_usage;
    if (m.cpu_temperature > 70) h.cpu_health -= 2 * (m.cpu_temperature - 70);
    h.memory_health = 100 - 0.3 * m.memory_utilization;
    h.gpu_health = 100 - 0.3 * m.gpu_usage;
    if (m.gpu_temperature > 70) h.gpu_health -= 2 * (m.gpu_temperature - 70);
    h.storage_health = (m.disk_read_rate > 100 || m.disk_write_rate > 100) ? 80 : 100;
    const double hottest = std::max(m.cpu_temperature, m.gpu_temperature);
    h.thermal_health = hottest > 80 ? 30 : hottest > 70 ? 60 : hottest > 60 ? 80 : 95;
    h.network_health = 90;

    // The weights sum to 1, so the overall score stays in the same range as the parts.
    h.overall_health = 0.25 * h.cpu_health + 0.2 * h.memory_health + 0.2 * h.gpu_health +
                       0.15 * h.storage_health + 0.1 * h.network_health + 0.1 * h.thermal_health;
    const double overall = h.overall_health;
    // The status is set from the unblended score, and the ensemble blend below does not update it.
    h.system_status = overall < 30 ? 4 : overall < 50 ? 3 : overall < 70 ? 2 : overall < 85 ? 1 : 0;

    // Storage and network are not checked here. A part under 30 also falls under 70, so it appears
    // in both lists.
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
    for (const auto& [name, health] : parts) {
        if (health < 30) h.critical_components.push_back(name);
    }
    h.degradation_rate = (100 - overall) / 100;
    h.maintenance_required = !h.critical_components.empty();
    // Days are chosen before the failure predictor adds components, so those additions do not
    // change this value.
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
    if (progress < 25) {
        h.recommendations.push_back("AI system still learning - assessment improving over time");
    } else if (progress > 75) {
        h.recommendations.push_back("AI models well-trained - high confidence in assessment");
    }

    if (ctx.HasEnsembleVoter()) {
        const double ensemble = ctx.ConfidenceStatisticsFirst().value_or(0.0) * 100;
        const double weight = progress > 50 ? 0.4 : 0.2;
        // Example: with progress above 50 %, a health of 80 and an ensemble of 60 give 0.6 × 80 +
        // 0.4 × 40 = 64.
        h.overall_health = (1 - weight) * h.overall_health + weight * (100 - ensemble);
        h.recommendations.push_back("Ensemble confidence: " + Whole(ensemble) + "%");
    }

    const SystemState state = ctx.CurrentState().value_or(SystemState::IDLE);
    h.recommendations.push_back("Learning Progress: " + Whole(progress) + "%");
    h.recommendations.push_back("Patterns Learned: " + std::to_string(ctx.PatternCount().value_or(0)));
    h.recommendations.push_back("False Positive Rate: " + Whole((1 - status.confidence_score) * 100) + "%");
    h.recommendations.push_back("Current State: " + SystemStateToString(state));

    if (ctx.HasFailurePredictor()) {
        // Each prediction may submit its own proposal. "Disk" has no base rule, so its risk comes
        // only from the later adjustments.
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
            if (risk.failure_probability > 0.6) {
                add(h.critical_components);
            } else if (risk.failure_probability > 0.4) {
                add(h.degrading_components);
            }
        }
    }

    if (ctx.HasBottleneckAnalyzer()) {
        // This call submits its own bottleneck proposal.
        const BottleneckAnalysis b = AnalyzeBottlenecksIntelligent(ctx, m);
        if (b.severity > 30) {
            h.recommendations.push_back("Bottleneck: " + b.component + " (" + Whole(b.severity) +
                                        "% severity)");
            if (!b.recommendation.empty()) h.recommendations.push_back(b.recommendation);
        }
    }

    // Recomputed so that components added by the predictor, and a blended score below 30, also
    // require maintenance.
    h.maintenance_required = !h.critical_components.empty() || h.overall_health < 30;

    if (auto final_confidence = ctx.FinalConfidence(ModelFactors(ctx, false))) {
        h.recommendations.push_back("Assessment confidence: " + Whole(*final_confidence * 100) + "%");
    }
    return h;
}

}  // namespace Korvalis::CHE
