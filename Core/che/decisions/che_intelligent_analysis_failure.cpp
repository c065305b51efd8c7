// The failure risk of one component from one sample: the readings past their limits and how long
// they stayed there, the model and feedback figures, and the proposal of a risk that holds.
#include <algorithm>
#include <cmath>

#include "Core/che/decisions/che_intelligent_analysis.h"
#include "Core/che/decisions/che_intelligent_analysis_shared.h"

namespace Korvalis::CHE {

using analysis_detail::Limit;
using analysis_detail::ModelFactors;
using analysis_detail::ProgressPercent;

namespace {

// Where a component's failure risk begins: a processor near where it throttles, a GPU near its
// own limit (GPUs run hotter by design), memory with almost no room left; a processor past
// kCpuCritical is in danger.
constexpr double kCpuHot = 80;          // °C
constexpr double kCpuCritical = 90;     // °C
constexpr double kGpuHot = 85;          // °C
constexpr double kMemoryPressure = 95;  // percent in use

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// The reading a component's failure risk is judged on and the limit past which the risk rules
// begin; `span` is how far past the limit counts as far (the step to the next rule, or 10 °C / 5
// points).
struct RiskLimit {
    double value = 0;
    double limit = 0;
    double span = 1;
    bool known = false;
};

RiskLimit LimitOf(const std::string& component, const StateMetrics& m) {
    if (component == "CPU") return {m.cpu_temperature, kCpuHot, kCpuCritical - kCpuHot, true};
    if (component == "GPU") return {m.gpu_temperature, kGpuHot, 10, true};
    if (component == "Memory") return {m.memory_usage, kMemoryPressure, 5, true};
    return {};
}

// The confidence of a failure risk from its evidence: how far past the limit the reading is and
// for how long it has stayed there (full weight after five minutes). A first reading just past
// the limit is 0.3; one far past it 0.5, which only repeated readings lift to an early warning
// (0.55) and a sustained run to an alarm (0.75).
double EvidenceConfidence(const RiskLimit& l, double seconds_past) {
    const double far = std::clamp((l.value - l.limit) / l.span, 0.0, 1.0);
    const double lasting = std::clamp(seconds_past / 300.0, 0.0, 1.0);
    return std::min(0.3 + 0.2 * far + 0.45 * lasting, 0.95);
}

}  // namespace

ComponentFailureRisk PredictFailureIntelligent(IAnalysisContext& ctx, const StateMetrics& m,
                                               const std::string& component) {
    ComponentFailureRisk r;
    r.component = component;
    double& p = r.failure_probability;
    auto raise = [&](double factor) { p = std::min(p * factor, 0.95); };

    if (component == "CPU") {
        if (m.cpu_temperature > kCpuCritical) {
            p = 0.8;
            r.hours_to_failure = 168;
            r.risk_factors.push_back("Critical temperature");
        } else if (m.cpu_temperature > kCpuHot) {
            p = 0.4;
            r.hours_to_failure = 720;
            r.risk_factors.push_back("High temperature");
        }
    } else if (component == "Memory") {
        if (m.memory_usage > kMemoryPressure) {
            p = 0.3;
            r.hours_to_failure = 1440;
            r.risk_factors.push_back("Memory pressure");
        }
    } else if (component == "GPU") {
        if (m.gpu_temperature > kGpuHot) {
            p = 0.5;
            r.hours_to_failure = 720;
            r.risk_factors.push_back("GPU overheating");
        }
    }
    if ((component == "CPU" || component == "Memory" || component == "GPU") && p >= 0.8) {
        r.above_limit = true;
        r.action_required = true;
    }
    const RiskLimit limit = LimitOf(component, m);
    const double seconds_past =
        limit.known ? ctx.SecondsPastLimit(component, limit.value > limit.limit) : 0.0;

    if (ctx.HasLstm() && ctx.LstmTrained()) {
        // The score runs 0..100; the rules are written for a fraction.
        const double s = ctx.LstmAnomalyScore(m) / 100.0;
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

}  // namespace Korvalis::CHE
