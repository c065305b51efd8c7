/*
 * Runs one anomaly candidate through seven checks in order (deviation, correlation, context,
 * temporal persistence, ensemble agreement, confidence, suppression) and stops at the first one
 * that fails. ProcessAnomaly holds the pipeline mutex for the whole run, builds each
 * PipelineStageResult through Stage, then classifies the outcome as alert, monitor or ignored.
 * Only the suppression check keeps state: it reads and appends recent_alerts_, which
 * ProcessAnomaly prunes on every hundredth run. Every result, whatever its outcome, goes to
 * SavePipelineResult, which logs it and queues one row on the database write queue.
 */
#include "Core/che/decisions/alert_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>

#include "Core/che/common/decision_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// Steady-clock nanoseconds become whole seconds by integer division, so ages truncate: 299.9 s
// counts as 299.
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Six decimal places, so a z-score of 1.2 reads "1.200000" in the rejection text.
std::string PrintfFixed(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

// Whole-number percent for reason texts; the tests expect 14.99 to print as 14 and NaN as 0.
std::string Int(double value) { return std::to_string(TruncateToInteger(value)); }

}  // namespace

std::string AlertPipeline::GeneratePipelineId() {
    // The generator is shared by every instance and thread, so each draw is taken under this lock;
    // it is seeded once, on the first call.
    static std::mutex gen_mutex;
    static std::mt19937 gen{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out(16, '0');
    std::lock_guard<std::mutex> lock(gen_mutex);
    for (char& ch : out) ch = kHex[digit(gen)];
    return out;
}

// A null clock falls back to SystemClock(), and the id generator starts as GeneratePipelineId.
AlertPipeline::AlertPipeline(std::shared_ptr<const Clock> clock, PipelineConfig config)
    : clock_(clock ? std::move(clock) : SystemClock()), config_(config), id_generator_(GeneratePipelineId) {}

// The handler is stored but not owned, and every queued write captures it, so it has to outlive
// those writes; until this is called, runs are only logged.
void AlertPipeline::Initialize(Database::DbOperationsHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_handler_ = handler;
}

void AlertPipeline::SetIdGenerator(IdGenerator generator) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function restores the random default, so id_generator_ is never empty when
    // ProcessAnomaly calls it.
    id_generator_ = generator ? std::move(generator) : IdGenerator(GeneratePipelineId);
}

std::int32_t AlertPipeline::RunCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return run_count_;
}

std::size_t AlertPipeline::RecentAlertCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recent_alerts_.size();
}

PipelineStageResult AlertPipeline::Stage(std::int32_t number, bool passed, std::string reason,
                                         double score) const {
    PipelineStageResult r;
    r.stage = number;
    r.passed = passed;
    r.reason = std::move(reason);
    // Scores reach logs and JSON; a broken input gives 0 rather than NaN or infinity.
    r.score = std::isfinite(score) ? score : 0.0;
    r.time_ns = clock_->SteadyNanos();
    return r;
}

PipelineStageResult AlertPipeline::CheckDeviation(const PipelineInput& in) const {
    // Both limits are inclusive and compared as absolute values, so -15 % or a z-score of -1.5
    // still passes; a NaN in either fails because every comparison with NaN is false.
    const bool passed = std::fabs(in.deviation_percent) >= config_.min_deviation_percent &&
                        std::fabs(in.z_score) >= config_.min_z_score;
    // The larger of two normalised strengths: z-score 3 and deviation 40 % give max(0.6, 0.4) =
    // 0.6.
    const double score = std::max(in.z_score / 5.0, in.deviation_percent / 100.0);
    if (passed) return Stage(1, true, "Significant deviation detected", score);
    return Stage(1, false,
                 "Insufficient deviation (" + Int(in.deviation_percent) +
                     "% deviation, z-score: " + PrintfFixed(in.z_score) + ")",
                 score);
}

PipelineStageResult AlertPipeline::CheckCorrelation(const PipelineInput& in) const {
    // Signal count over ten: 3 signals score 0.3, and more than ten score above 1.
    const double score = in.correlated_signals / 10.0;
    const std::string n = std::to_string(in.correlated_signals);
    if (in.correlated_signals >= config_.min_correlated_signals)
        return Stage(2, true, n + " correlated signals detected", score);
    return Stage(2, false,
                 "Insufficient correlation (only " + n + " correlated signals, need " +
                     std::to_string(config_.min_correlated_signals) + ")",
                 score);
}

bool AlertPipeline::IsNormalForState(const PipelineInput& in) const {
    // An input flagged as expected counts as normal in every state, before any per-state rule.
    if (in.expected_for_state) return true;
    // Names are compared exactly; a metric such as a model name matches none of these rules and so
    // is never normal.
    switch (in.state) {
        case SystemState::COMPILING:
            return in.component == "CPU" && in.metric == "utilization" && in.value > 80;
        case SystemState::GAMING:
            return in.component == "GPU" && (in.metric == "utilization" || in.metric == "temperature") &&
                   in.value > 70;
        case SystemState::IDLE:
            return (in.metric == "utilization" || in.metric == "usage") && in.value < 20;
        default:
            return false;
    }
}

PipelineStageResult AlertPipeline::CheckContext(const PipelineInput& in) const {
    if (!config_.context_check_enabled) return Stage(3, true, "Context check disabled", 1.0);
    const bool normal = IsNormalForState(in);
    // Strict mode rejects any normal reading; otherwise a normal reading still passes when
    // deviation is above 50 %, e.g. compiling CPU utilisation at 85 with 60 % deviation.
    const bool passed = config_.strict_context ? !normal : (!normal || in.deviation_percent > 50.0);
    const double score = normal ? 0.0 : 1.0;
    if (passed) return Stage(3, true, "Abnormal for current context", score);
    return Stage(3, false, "Normal behavior for " + SystemStateToString(in.state) + " state", score);
}

PipelineStageResult AlertPipeline::CheckTemporalPersistence(const PipelineInput& in) const {
    // Half the score is fixed and half grows with duration, saturating at 120 s: 60 s gives (0.5 +
    // 1) * 0.5 = 0.75, 240 s gives 1.0.
    const double score = (std::min(in.sustained_seconds / 120.0, 1.0) + 1.0) * 0.5;
    const std::string s = std::to_string(in.sustained_seconds);
    if (in.sustained_seconds >= config_.min_sustained_seconds)
        return Stage(4, true, "Sustained for " + s + " seconds", score);
    return Stage(
        4, false,
        "Not sustained (only " + s + " seconds, need " + std::to_string(config_.min_sustained_seconds) + ")",
        score);
}

PipelineStageResult AlertPipeline::CheckEnsembleAgreement(const PipelineInput& in) const {
    bool passed = in.agreeing_models >= config_.min_agreeing_models;
    // Majority uses integer division: 3 of 5 passes since 3 > 2, while 2 of 4 fails since 2 > 2 is
    // false. With zero models the minimum alone decides.
    if (config_.require_majority) passed = passed && in.agreeing_models > in.total_models / 2;
    // No models consulted: the share has no value; 0 keeps NaN out of anything that prints it.
    const double score = in.total_models > 0
                             ? static_cast<double>(in.agreeing_models) / static_cast<double>(in.total_models)
                             : 0.0;
    const std::string ratio = std::to_string(in.agreeing_models) + "/" + std::to_string(in.total_models);
    if (passed) return Stage(5, true, ratio + " models agree", score);
    return Stage(5, false, "Insufficient ensemble agreement (" + ratio + " models agree)", score);
}

PipelineStageResult AlertPipeline::CheckConfidence(const PipelineInput& in) const {
    double required = config_.confidence_threshold;
    // At IDLE the requirement becomes the larger of threshold − 10 and 60, so the default 50 rises
    // to 60; gaming or compiling takes the smaller of threshold + 5 and 85, so 50 becomes 55.
    if (config_.state_aware_confidence) {
        if (in.state == SystemState::IDLE) {
            required = std::max(required - 10.0, 60.0);
        } else if (in.state == SystemState::GAMING || in.state == SystemState::COMPILING) {
            required = std::min(required + 5.0, 85.0);
        }
    }
    const double score = in.confidence / 100.0;
    // A NaN confidence fails here because the comparison is false, and Stage turns its NaN score
    // into 0.
    if (in.confidence >= required)
        return Stage(6, true, "High confidence (" + Int(in.confidence) + "%)", score);
    return Stage(6, false, "Confidence too low (" + Int(in.confidence) + "%, need " + Int(required) + "%)",
                 score);
}

PipelineStageResult AlertPipeline::CheckSuppression(const PipelineInput& in) {
    if (!config_.suppression_enabled) return Stage(7, true, "Alert generated", 1.0);
    // Suppression is per component instance and metric, so the same metric on cpu1 does not
    // suppress cpu0.
    const std::string key = in.component + ":" + in.component_id + ":" + in.metric;
    const std::int64_t now = clock_->SteadyNanos();
    // Any matching entry inside the window suppresses; whole seconds are compared with <, so an
    // alert exactly 300 s old (default window) no longer suppresses.
    for (const auto& recent : recent_alerts_) {
        const std::int64_t age_s = (now - recent.time_ns) / kNanosPerSecond;
        if (recent.key == key && age_s < config_.suppression_window_seconds)
            return Stage(7, false, "Alert suppressed (recent similar alert)", 0.0);
    }
    // Only generated alerts are recorded, so a suppressed run does not restart the window; expired
    // entries for the same key remain until pruning, so a key can appear more than once.
    recent_alerts_.push_back({key, now});
    return Stage(7, true, "Alert generated", 1.0);
}

PipelineResult AlertPipeline::ProcessAnomaly(const PipelineInput& input) {
    // The lock covers the checks, run_count_, recent_alerts_ and the SavePipelineResult call, so
    // concurrent runs are handled one at a time.
    std::unique_lock<std::mutex> lock(mutex_);
    const std::int64_t start = clock_->SteadyNanos();
    PipelineResult result;
    result.pipeline_id = id_generator_();
    result.anomaly_id = input.anomaly_id;

    bool reached_last = false;
    // A failure breaks out, so later stages are neither evaluated nor recorded, and suppression
    // state is touched only when stages 1 to 6 all pass.
    for (std::int32_t stage = 1; stage <= 7; ++stage) {
        PipelineStageResult r;
        switch (stage) {
            case 1:
                r = CheckDeviation(input);
                break;
            case 2:
                r = CheckCorrelation(input);
                break;
            case 3:
                r = CheckContext(input);
                break;
            case 4:
                r = CheckTemporalPersistence(input);
                break;
            case 5:
                r = CheckEnsembleAgreement(input);
                break;
            case 6:
                r = CheckConfidence(input);
                break;
            default:
                r = CheckSuppression(input);
                break;
        }
        const bool passed = r.passed;
        // Copied before r is moved into stages, because afterwards r.reason would be a moved-from
        // string.
        const std::string reason = r.reason;
        result.stages.push_back(std::move(r));
        if (stage == 7) reached_last = true;
        if (passed) {
            ++result.stages_passed;
            if (stage == 7) result.alert_generated = true;
            continue;
        }
        // rejection_stage keeps its default of 1 when an alert is generated.
        result.rejection_stage = stage;
        result.rejection_reason = reason;
        // Failing deviation or context marks the candidate ignored; any other failure, including
        // suppression, leaves it for monitoring, so exactly one of alert_generated, monitor and
        // ignored ends up true.
        if (stage == 1 || stage == 3) {
            result.ignored = true;
        } else {
            result.monitor = true;
        }
        break;
    }

    result.final_confidence = input.confidence;
    result.processing_time_ms = static_cast<std::int32_t>((clock_->SteadyNanos() - start) / 1000000);
    ++run_count_;
    // Called for every outcome, so rejected and suppressed runs are stored too.
    SavePipelineResult(result);

    // Pruning needs a run that reached stage 7 and a count divisible by 100; if that run stopped
    // earlier, pruning waits for the next multiple. Only entries strictly older than the window
    // are dropped.
    if (reached_last && run_count_ % 100 == 0) {
        const std::int64_t now = clock_->SteadyNanos();
        recent_alerts_.erase(std::remove_if(recent_alerts_.begin(), recent_alerts_.end(),
                                            [&](const RecentAlert& a) {
                                                return (now - a.time_ns) / kNanosPerSecond >
                                                       config_.suppression_window_seconds;
                                            }),
                             recent_alerts_.end());
    }
    return result;
}

void AlertPipeline::SavePipelineResult(const PipelineResult& result) {
    Database::DbOperationsHandler* handler = db_handler_;
    if (handler == nullptr) {
        KLOG(CheEngine, Info, "[CHE SAVE] WARNING: db_handler_ is null, cannot save!");
        return;
    }
    // Stages that never ran are absent from result.stages and report 0, so a rejection at stage 2
    // yields flags 1,0,0,0,0,0,0.
    auto passed = [&](std::int32_t stage) {
        for (const auto& s : result.stages) {
            if (s.stage == stage) return s.passed ? 1 : 0;
        }
        return 0;
    };
    const std::string summary =
        fmt::format("stages_passed={}, stage1={}, stage2={}, rejection_stage={}", result.stages_passed,
                    passed(1), passed(2), result.rejection_stage);
    // Log level follows the outcome: monitored runs at Debug, ignored runs at Trace, generated
    // alerts at Info.
    if (result.monitor && !result.alert_generated) {
        KLOG(CheEngine, Debug, "[CHE SAVE] (monitor) pipeline result: {}", summary);
    } else if (!result.monitor && !result.alert_generated) {
        KLOG(CheEngine, Trace, "[CHE SAVE] (ignored) pipeline result: {}", summary);
    } else {
        KLOG(CheEngine, Info, "[CHE SAVE] Saving pipeline result: {}", summary);
    }

    int flags[7];
    for (int i = 0; i < 7; ++i) flags[i] = passed(i + 1);
    // The write runs later on the handler's queue, so the lambda holds its own copy of the result,
    // a shared clock reference and the flags by value.
    std::shared_ptr<const Clock> clock = clock_;
    PipelineResult copy = result;
    handler->QueueWriteOperation(
        [handler, clock, copy = std::move(copy), f = std::to_array(flags)]() {
            // Values are bound to placeholders, so text such as anomaly_id or rejection_reason is
            // stored as written and never becomes part of the SQL.
            auto stmt = handler->Manager().Prepare(
                "INSERT INTO che_alert_pipeline (pipeline_id, timestamp, anomaly_id, stage1_deviation, "
                "stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, stage6_confidence, "
                "stage7_generated, total_stages_passed, rejection_stage, rejection_reason, final_confidence, "
                "processing_time_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            if (!stmt) return Database::DbResult::Fail("Database not open", Database::kDbErrorNotInitialized);
            if (!stmt->IsValid()) return Database::DbResult::Fail(stmt->FailureText());
            stmt->BindText(1, copy.pipeline_id);
            // Wall-clock time in whole seconds, taken when the queued write executes rather than
            // when the run happened.
            stmt->BindInt64(2, clock->NowTicks() / kTicksPerSecond);
            stmt->BindText(3, copy.anomaly_id);
            for (int i = 0; i < 7; ++i) stmt->BindInt(4 + i, f[i]);
            stmt->BindInt(11, copy.stages_passed);
            stmt->BindInt(12, copy.rejection_stage);
            stmt->BindText(13, copy.rejection_reason);
            // A non-finite confidence is stored as NULL.
            if (std::isfinite(copy.final_confidence)) {
                stmt->BindDouble(14, copy.final_confidence);
            } else {
                stmt->BindNull(14);
            }
            stmt->BindInt(15, copy.processing_time_ms);
            return stmt->Step() ? Database::DbResult::Ok(1) : Database::DbResult::Fail(stmt->FailureText());
        },
        "CHE:SavePipelineResult", Database::DbOperationsHandler::WriteMode::Batchable);
}

}  // namespace Korvalis::CHE
