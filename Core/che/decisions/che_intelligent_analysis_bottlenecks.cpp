// The bottleneck analysis of one sample: which resource limits the machine most, how badly, and
// what the user can do about it.
#include <algorithm>

#include "Core/che/common/bottleneck_references.h"
#include "Core/che/decisions/che_intelligent_analysis.h"
#include "Core/che/decisions/che_intelligent_analysis_shared.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

using analysis_detail::kNoteLimit;
using analysis_detail::Limit;
using analysis_detail::ModelFactors;
using analysis_detail::OneDecimal;
using analysis_detail::Whole;

namespace {

// Appends only while the text is still shorter than kNoteLimit, so once a recommendation reaches
// that length, any later notes are dropped.
void AppendNote(std::string& text, const std::string& note) {
    if (text.size() < kNoteLimit) text += note;
}

// One resource in the contest for dominant bottleneck. Its value must pass its floor, using >=
// when inclusive and > otherwise, and must also exceed the current leader's severity.
struct Candidate {
    double value;
    double floor;
    bool inclusive;
    std::int32_t type;
    const char* component;
};

// Texts for one bottleneck type, indexed by bottleneck_type: the proposal's metric name and
// reference, its reason code, the default recommendation and the contributing-factor text.
struct BottleneckTexts {
    const char* metric;
    double reference;
    const char* reason;
    const char* recommendation;
    const char* cause;
};

const BottleneckTexts& TextsFor(std::int32_t type) {
    static const BottleneckTexts kTexts[] = {
        {"", 0, "", "", ""},
        {"cpu_usage", bottleneck_references::kCpu, "cpu_high",
         "Consider closing CPU-intensive applications or upgrading CPU", "High CPU utilization"},
        {"memory_usage", bottleneck_references::kMemory, "memory_high",
         "Close unused applications or add more RAM", "High memory usage"},
        {"gpu_usage", bottleneck_references::kGpu, "gpu_high",
         "Reduce graphics quality settings or upgrade GPU", "High GPU load"},
        {"disk_pressure", bottleneck_references::kDisk, "disk_io_high",
         "Check for disk-intensive processes or upgrade to SSD", "High disk I/O"},
        {"nic_util", bottleneck_references::kNetwork, "network_io_high",
         "Check network bandwidth usage and background downloads", "High network traffic"},
    };
    // A type outside 1..5 falls back to entry 0, whose texts are all empty.
    return kTexts[(type >= 0 && type <= 5) ? type : 0];
}

}  // namespace

// Submits one proposal per detected bottleneck, carrying the untempered severity. The returned
// severity is then changed step by step: the state, the adaptive warnings, the ensemble
// statistics, the pattern history and the final confidence each may lower it. Only the idle rule
// can raise it, and it caps at 100.
BottleneckAnalysis AnalyzeBottlenecksIntelligent(IAnalysisContext& ctx, const StateMetrics& m) {
    BottleneckAnalysis a;
    a.cpu_impact = m.cpu_usage;
    a.memory_impact = m.memory_usage;
    a.gpu_impact = m.gpu_usage;
    // Disk and network impacts are fixed levels, not rates. Disk 50 clears its floor of 40 and 10
    // never does; network 30 meets its inclusive floor and 5 never does. With cpu 45, memory 55,
    // gpu 20 and a disk read of 150, CPU and memory miss their floors, and Disk wins with severity
    // 50.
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
        // Severity starts at 0, so the first candidate past its floor always takes the lead. A CPU
        // and a GPU both at 70 give CPU.
        if (above_floor && c.value > a.severity) {
            a.bottleneck_type = c.type;
            a.component = c.component;
            a.severity = c.value;
        }
    }
    // When no candidate passes its floor, nothing is submitted and the recommendation stays empty.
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
    // For disk and network, the proposal's value is the fixed impact level, not a measured rate.
    p.value = a.bottleneck_type == 1   ? m.cpu_usage
              : a.bottleneck_type == 2 ? m.memory_usage
              : a.bottleneck_type == 3 ? m.gpu_usage
              : a.bottleneck_type == 4 ? a.disk_impact
                                       : a.network_impact;
    p.reference = texts.reference;
    p.units = "%";
    const AnalysisStatus status = ctx.Status();
    p.confidence = std::clamp(status.confidence_score, 0.0, 1.0);
    // Proposal severity: 72 gives 2, 40 gives 1, 20 gives 0.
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

    // The state defaults to IDLE for the threshold lookups below. The explaining state, however,
    // becomes UNKNOWN when no state is known, so that default never triggers the idle rule.
    const SystemState state = ctx.CurrentState().value_or(SystemState::IDLE);
    const std::int32_t type = a.bottleneck_type;
    // Idle means a quiet CPU, GPU and disk: a busy one in this very sample says the held state
    // lags the load, so it neither explains nor raises the finding; nor does an unknown state.
    const bool state_known = ctx.CurrentState().has_value();
    const bool contradicts_idle = type == 1 || type == 3 || type == 4;
    const SystemState explaining =
        !state_known || (state == SystemState::IDLE && contradicts_idle) ? SystemState::UNKNOWN : state;
    switch (explaining) {
        case SystemState::IDLE:
            // Only a memory or network bottleneck reaches here: a memory severity of 80 becomes
            // 120, capped at 100.
            a.severity = std::min(a.severity * 1.5, 100.0);
            a.recommendation =
                "Unexpected resource usage during idle state - investigate background processes";
            break;
        case SystemState::GAMING:
            // Below its bottleneck reference, the load is what a game asks of the resource.
            if (type == 3 && a.severity < bottleneck_references::kGpu) {
                a.severity *= 0.5;
                a.recommendation = "GPU usage normal for gaming workload";
            } else if (type == 1 && a.severity < bottleneck_references::kCpu) {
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

    // Compares raw usage against the adaptive warning, not the tempered severity, so the two cuts
    // stack. A compiling CPU at 80 below a warning of 90 goes 80 × 0.4 = 32, then × 0.3 = 9.6.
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

    // Applies only while severity is still above 50. A first statistic of 0.2 scales it by 0.7; a
    // missing one counts as 0 and halves it, and the note then reads 0%.
    if (a.severity > 50 && ctx.HasEnsembleVoter()) {
        const double first = ctx.ConfidenceStatisticsFirst().value_or(0.0);
        if (first < 0.5) {
            a.severity *= first + 0.5;
            AppendNote(a.recommendation, " (ML confidence: " + Whole(first * 100) + "%)");
        }
    }

    // The pattern memory only has to exist; its count may be zero. It also needs more than 1000
    // samples and fewer than 5 anomalies.
    if (ctx.PatternCount().has_value() && status.total_samples > 1000 && status.anomalies_found < 5 &&
        a.severity < 70) {
        a.severity *= 0.7;
        AppendNote(a.recommendation, " (Historical data shows this is normal)");
    }

    if (auto final_confidence = ctx.FinalConfidence(ModelFactors(ctx, false))) {
        if (*final_confidence < 0.3) {
            a.severity *= 0.5;
            AppendNote(a.recommendation, " (Low confidence - monitoring)");
        }
    }

    // The type's cause text becomes the contributing factor whenever the list is empty.
    if (a.contributing_factors.empty()) a.contributing_factors.push_back(texts.cause);
    // Every returned text goes through Limit, including the notes appended above.
    Limit(a.recommendation);
    for (auto* list : {&a.contributing_factors, &a.affected_processes, &a.optimization_steps}) {
        for (auto& text : *list) Limit(text);
    }
    return a;
}

}  // namespace Korvalis::CHE
