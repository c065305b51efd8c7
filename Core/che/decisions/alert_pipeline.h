// The seven-stage alert pipeline: deviation, correlation, context, temporal persistence,
// ensemble agreement, confidence and suppression. Every run is stored in che_alert_pipeline.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

// One candidate as handed to ProcessAnomaly; the stages only read it.
struct PipelineInput {
    std::string anomaly_id;
    std::string component;
    std::string component_id;
    std::string metric;
    // Used only by the per-state context rules.
    double value = 0;
    double expected_value = 0;
    // deviation_percent and z_score are compared by absolute value in stage 1.
    double deviation_percent = 0;
    double z_score = 0;
    std::int32_t correlated_signals = 0;
    SystemState state = SystemState::IDLE;
    // When true, stage 3 treats the reading as normal in every state.
    bool expected_for_state = false;
    std::int32_t sustained_seconds = 0;
    std::int32_t agreeing_models = 0;
    // Zero is allowed; stage 5 then scores 0 and only the minimum agreeing count decides.
    std::int32_t total_models = 0;
    // Compared with the threshold as is and divided by 100 for the stage score.
    double confidence = 0;  // percent
};

// One executed stage; score is always finite because Stage replaces NaN and infinity with 0.
struct PipelineStageResult {
    std::int32_t stage = 0;
    bool passed = false;
    std::string reason;
    double score = 0;
    std::int64_t time_ns = 0;  // steady clock
};

// Outcome of one run; stages holds only the stages that ran, up to and including the failing one,
// and exactly one of alert_generated, monitor and ignored is true after ProcessAnomaly.
struct PipelineResult {
    std::string pipeline_id;
    std::string anomaly_id;
    std::vector<PipelineStageResult> stages;
    std::int32_t stages_passed = 0;
    std::int32_t total_stages = 7;
    bool alert_generated = false;
    bool monitor = false;
    bool ignored = false;
    // Stays 1 when an alert is generated, so it means something only when alert_generated is
    // false.
    std::int32_t rejection_stage = 1;
    std::string rejection_reason;
    double final_confidence = 0;
    std::int32_t processing_time_ms = 0;
};

// Minimums are inclusive: a value equal to one passes.
struct PipelineConfig {
    double min_deviation_percent = 15.0;
    double min_z_score = 1.5;
    std::int32_t min_correlated_signals = 2;
    bool context_check_enabled = true;
    bool strict_context = false;
    std::int32_t min_sustained_seconds = 10;
    std::int32_t min_agreeing_models = 2;
    bool require_majority = false;
    double confidence_threshold = 50.0;
    bool state_aware_confidence = true;
    bool suppression_enabled = true;
    // Compared in whole seconds; also the age beyond which recent alerts are pruned.
    std::int32_t suppression_window_seconds = 300;
};

class AlertPipeline {
  public:
    // 16 random lower-case hex digits.
    using IdGenerator = std::function<std::string()>;

    explicit AlertPipeline(std::shared_ptr<const Clock> clock = SystemClock(), PipelineConfig config = {});
    AlertPipeline(const AlertPipeline&) = delete;
    AlertPipeline& operator=(const AlertPipeline&) = delete;

    void Initialize(Database::DbOperationsHandler* handler);
    void SetIdGenerator(IdGenerator generator);

    // Never fails; every run is handed to SavePipelineResult.
    PipelineResult ProcessAnomaly(const PipelineInput& input);
    // Logs and queues the row; without a handler only logs.
    void SavePipelineResult(const PipelineResult& result);

    const PipelineConfig& Config() const { return config_; }
    std::int32_t RunCount() const;
    std::size_t RecentAlertCount() const;

    static std::string GeneratePipelineId();

  private:
    // One generated alert: key is component:component_id:metric, time_ns a steady-clock reading.
    struct RecentAlert {
        std::string key;
        std::int64_t time_ns = 0;
    };

    PipelineStageResult CheckDeviation(const PipelineInput& input) const;
    PipelineStageResult CheckCorrelation(const PipelineInput& input) const;
    PipelineStageResult CheckContext(const PipelineInput& input) const;
    PipelineStageResult CheckTemporalPersistence(const PipelineInput& input) const;
    PipelineStageResult CheckEnsembleAgreement(const PipelineInput& input) const;
    PipelineStageResult CheckConfidence(const PipelineInput& input) const;
    PipelineStageResult CheckSuppression(const PipelineInput& input);
    bool IsNormalForState(const PipelineInput& input) const;
    PipelineStageResult Stage(std::int32_t number, bool passed, std::string reason, double score) const;

    std::shared_ptr<const Clock> clock_;
    // Fixed at construction, so Config() returns a reference without locking.
    const PipelineConfig config_;
    // Not owned; set by Initialize and read by SavePipelineResult.
    Database::DbOperationsHandler* db_handler_ = nullptr;
    IdGenerator id_generator_;
    // Counts every ProcessAnomaly call whatever the outcome, and drives pruning every hundredth
    // run.
    std::int32_t run_count_ = 0;
    // Grows by one per generated alert and shrinks only during pruning.
    std::deque<RecentAlert> recent_alerts_;
    // mutable so the const getters can lock it.
    mutable std::mutex mutex_;
};

}  // namespace Korvalis::CHE
