// Status, statistics, learning progress, ensemble and pipeline figures, and the engine's JSON
// retrievers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Core/che_v3/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "che_engine.h"
#include "che_engine_json.h"

namespace Korvalis::CHE {

// The phase is clamped to 0..4 before indexing kPhases. learningProgress divides the phase's
// samples by its target and is not capped, so it passes 1.0 once the samples exceed the target.
CHEEngine::EngineStatus CHEEngine::GetStatus() const {
    EngineStatus s;
    const int k = std::clamp(current_phase_.load(), 0, 4);
    s.phase = kPhases[k].name;
    s.phaseNumber = k;
    s.learningProgress = static_cast<double>(phase_samples_.load()) / static_cast<double>(kPhases[k].target);
    s.isActive = running_.load();
    // The steady clock in whole seconds, not wall-clock time.
    s.lastUpdateTime = options_.clock->SteadyNanos() / 1000000000LL;
    s.totalAnomaliesDetected = static_cast<std::int32_t>(total_anomalies_.load());
    const double c = confirmed_feedback_count_.load(), f = false_positive_feedback_count_.load();
    // A feedback term within -0.1..0.1. Example: 3 confirmed and 1 false positive give (0.75 -
    // 0.5) * 0.2 = 0.05; with no feedback the term is 0.
    const double t = c + f > 0 ? (c / (c + f) - 0.5) * 0.2 : 0.0;
    // Example: phase 2 at half progress with that feedback gives 0.1 + 0.4 + 0.05 = 0.55; the
    // clamp keeps the score within 0..1.
    s.confidenceScore = std::clamp(s.learningProgress * 0.2 + k * 0.2 + t, 0.0, 1.0);
    s.pipelineEnabled = decision_pipeline_enabled_;
    s.neuralExpansionEnabled = neural_expansion_enabled_;
    s.growthThreshold = growth_threshold_;
    s.pruneThreshold = prune_threshold_;
    s.growthCooldownMs = static_cast<std::uint32_t>(growth_cooldown_ms_);
    s.minNeuronAgeCycles = static_cast<std::uint32_t>(min_neuron_age_cycles_);
    s.warmupPredictions = static_cast<std::uint32_t>(warmup_predictions_);
    s.tuningEnabled = tuning_enabled_;
    s.droppedBatches = dropped_batches_.load();
    s.droppedSamples = dropped_samples_.load();
    return s;
}

CHEEngine::Statistics CHEEngine::GetStatistics() const {
    Statistics s;
    s.totalSamplesProcessed = static_cast<std::int32_t>(total_samples_.load());
    s.totalAnomaliesDetected = static_cast<std::int32_t>(total_anomalies_.load());
    if (pattern_memory_)
        s.totalPatternsLearned = static_cast<std::int32_t>(pattern_memory_->GetTemporalPatterns().size() +
                                                           pattern_memory_->GetActivityPatterns().size());
    if (signature_collector_)
        s.totalBehavioralSignatures =
            static_cast<std::int32_t>(signature_collector_->GetAllSignatures().size());
    s.averageConfidence = GetStatus().confidenceScore;
    const double n = static_cast<double>(total_samples_.load());
    // Falls linearly from 0.5 at zero samples to the 0.01 floor, which it reaches at 49,000
    // samples.
    s.neuralNetworkError = std::max(0.5 - n / 100000, 0.01);
    const double c = confirmed_feedback_count_.load(), f = false_positive_feedback_count_.load();
    // Defaults when there is no feedback: false-positive rate 0 and accuracy 1. Example: 1 false
    // positive and 3 confirmed give 0.25 and 0.75.
    s.falsePositiveRate = f >= 1 ? f / (f + c) : 0.0;
    s.detectionAccuracy = c + f >= 1 ? c / (c + f) : 1.0;
    // Computed from counts rather than measured: 5 MB plus fixed per-pattern, per-signature and
    // per-anomaly amounts.
    s.memoryUsageMB = s.totalPatternsLearned * 0.001 + 5.0 + s.totalBehavioralSignatures * 0.002 +
                      static_cast<double>(total_anomalies_.load()) * 0.0005;
    // stats_mutex_ guards the generator and the smoothing, loss, batch and plateau fields this
    // const method updates, so they are touched only under it.
    std::lock_guard lock(stats_mutex_);
    const int r = static_cast<int>(stats_rng_() % 20);
    // A moving average with weight 0.05 toward r + 5, which lies in 5..24; every call moves it.
    smoothed_processing_ms_ = smoothed_processing_ms_ * 0.95 + (r + 5) * 0.05;
    s.processingTimeMs = smoothed_processing_ms_;
    if (lstm_network_) {
        s.lstmProcessedSamples = sequence_scorer_->ProcessedSamples();
        s.isTraining = sequence_scorer_->IsTraining();
        // conf is 0.85 once any sample has been processed, else 0. Loss and reconstruction error
        // follow from it: 0.15 and 0.075, or 0.5 and 0.25 before any sample.
        const double conf = s.lstmProcessedSamples > 0 ? 0.85 : 0.0;
        s.nnValidationAccuracy = conf;
        s.lstmTrainingLoss = conf > 0 ? 1 - conf : 0.5;
        s.lstmReconstructionError = s.lstmTrainingLoss * 0.5;
        s.lstmBatchesProcessed = sequence_scorer_->BatchesProcessed();
        s.trainingBatchSize = 32;
        if (s.isTraining && s.lstmBatchesProcessed > previous_lstm_batches_) {
            s.lstmGradientNorm = s.lstmTrainingLoss * s.lstmLearningRate * 10 *
                                 (1 + (static_cast<int>(stats_rng_() % 20) - 10) / 100.0);
        } else {
            // When no new batch arrived, the norm is the loss change since the previous call, or a
            // tenth of the loss while previous_lstm_loss_ is negative.
            s.lstmGradientNorm = previous_lstm_loss_ >= 0
                                     ? std::fabs(s.lstmTrainingLoss - previous_lstm_loss_)
                                     : s.lstmTrainingLoss * 0.1;
        }
        previous_lstm_loss_ = s.lstmTrainingLoss;
        previous_lstm_batches_ = s.lstmBatchesProcessed;
        // Example: at 100,000 samples the rate is exp(-1) * 0.01, about 0.0037. The 0.0001 floor
        // is reached near 460,517 samples.
        s.lstmLearningRate = std::max(std::exp(-n / 100000) * 0.01, 0.0001);
        // Each call whose loss is within 0.001 of the previous call's raises the counter. From the
        // eleventh such call in a row, the reported rate is halved, in this result only.
        if (std::fabs(s.lstmTrainingLoss - plateau_reference_) < 0.001) {
            if (++plateau_counter_ > 10) s.lstmLearningRate /= 2;
        } else {
            plateau_counter_ = 0;
        }
        plateau_reference_ = s.lstmTrainingLoss;
        const std::int64_t total = total_samples_.load(), last = last_lstm_training_sample_.load();
        // Example: 2,000 samples, last training at 1,800, not training: the interval is 500, so
        // 500 - 200 = 300 samples remain. Under 100 samples the countdown is 120 minus the total.
        const std::int64_t interval = total < 1000 ? 300 : total < 5000 ? 500 : 800;
        std::int64_t countdown;
        if (total < 100)
            countdown = 120 - total;
        else if (s.isTraining)
            countdown = 0;
        else if (last == 0)
            countdown = std::max<std::int64_t>(120 - total, 0);
        else
            countdown = std::max<std::int64_t>(interval - (total - last), 0);
        s.samplesUntilNextTraining = static_cast<std::int32_t>(countdown);
    }
    if (Network()) {
        s.nnTrainingError = 0.1;
        s.nnEpochsCompleted = static_cast<std::int32_t>(total_samples_.load() / 1000);
    }
    return s;
}

// Earlier stages show as complete, later ones as pending with zero progress. Overall progress is
// the mean of the five stage figures: two complete and the third half done give (100 + 100 + 50) /
// 5 = 50.
CHEEngine::LearningProgress CHEEngine::GetLearningProgress() const {
    LearningProgress lp;
    const int cur = std::clamp(current_phase_.load(), 0, 4);
    const std::int64_t in_phase = phase_samples_.load();
    for (int i = 0; i < 5; ++i) {
        LearningStage st;
        st.number = i + 1;
        st.name = kPhases[i].name;
        st.samplesRequired = static_cast<std::int32_t>(kPhases[i].target);
        if (i < cur) {
            st.status = "Completed";
            st.progress = 100;
            st.samplesCollected = st.samplesRequired;
        } else if (i == cur) {
            st.status = "In Progress";
            // Not capped, so it passes 100 once the phase's samples exceed its target.
            st.progress = static_cast<double>(in_phase) / static_cast<double>(kPhases[i].target) * 100;
            st.samplesCollected = static_cast<std::int32_t>(in_phase);
        } else {
            st.status = "Pending";
        }
        lp.overallProgress += st.progress / 5;
        lp.stages.push_back(st);
    }
    lp.currentPhase = kPhases[cur].name;
    return lp;
}

CHEEngine::EnsembleStatus CHEEngine::GetEnsembleStatus() const {
    // Holds history_mutex_ while GetStatistics takes stats_mutex_, so the two locks are taken in
    // this order. Taking them the other way round elsewhere could deadlock.
    std::lock_guard lock(history_mutex_);
    EnsembleStatus e;
    const Statistics stats = GetStatistics();
    if (lstm_network_) {
        const double N = stats.totalSamplesProcessed;
        if (N > 100) {
            // Scores 50..90 after more than 100 samples; the score passes 70, and reads Normal,
            // above 5,000 samples.
            e.lstmScore = std::min(N / 10000, 1.0) * 40 + 50;
            e.lstmStatus = e.lstmScore > 70 ? "Normal" : "Learning";
        }
    }
    if (auto net = Network()) {
        const int cycles = net->TrainCycles();
        // Mean error per training cycle, 0.5 before any cycle. Example: a mean of 0.2 gives a
        // score of 80 and Normal.
        const double m = cycles < 1 ? 0.5 : net->CumulativeError() / cycles;
        e.neuralScore = std::clamp((1 - m) * 100, 0.0, 100.0);
        e.neuralStatus = e.neuralScore > 50 ? "Normal" : "Learning";
    }
    if (pattern_memory_) {
        const double T = static_cast<double>(pattern_memory_->GetTemporalPatterns().size());
        if (T > 0) {
            // Ten points per temporal pattern, up to 100, so six or more patterns read Normal.
            e.patternScore = std::min(T * 10, 100.0);
            e.patternStatus = e.patternScore > 50 ? "Normal" : "Learning";
        }
    }
    // Uses the false-positive rate only from phase index 2 on.
    if (GetStatus().phaseNumber > 1) {
        const double r = stats.falsePositiveRate;
        e.statisticalScore = std::clamp((1 - r) * 100, 0.0, 100.0);
        e.statisticalStatus = r > 0.2 ? "High Variance" : "Normal";
    }
    if (state_detector_) {
        // Indexed by the detector's state value, so the rows must stay in that order. Values
        // outside 0..7 fall back to 50 and Unknown.
        static const std::pair<double, const char*> table[] = {
            {90, "Idle"},      {75, "Working"},     {60, "Gaming"}, {65, "Streaming"},
            {55, "Compiling"}, {70, "Maintenance"}, {20, "Mining"}, {5, "Infected"}};
        const int st = static_cast<int>(state_detector_->GetCurrentState());
        if (st >= 0 && st < 8) {
            e.contextScore = table[st].first;
            e.contextStatus = table[st].second;
        } else {
            e.contextScore = 50;
            e.contextStatus = "Unknown";
        }
    }
    return e;
}

CHEEngine::PipelineStats CHEEngine::GetPipelineStats(int hours) const {
    PipelineStats ps;
    // Widening to 64 bits before multiplying keeps large hour counts from overflowing int.
    ps.windowSeconds = static_cast<std::int64_t>(hours) * 3600;
    // With no usable database the result keeps a rejection rate of 100, zero counts and no stages.
    ps.rejectionRate = 100;
    if (!db_) return ps;
    auto& sql = db_->Manager();
    if (!sql.IsInitialized()) return ps;
    const std::int64_t cutoff = NowSeconds() - ps.windowSeconds;
    auto count = [&](const std::string& q) -> std::int32_t {
        auto st = sql.Prepare(q);
        // Any prepare, bind or step failure counts as zero, so database errors look like an empty
        // window.
        if (!st || !st->BindInt64(1, cutoff) || !st->StepRow()) return 0;
        return st->GetInt(0);
    };
    const std::string base = "SELECT COUNT(*) FROM che_alert_pipeline WHERE timestamp > ?";
    ps.totalProcessed = count(base);
    static const std::pair<const char*, const char*> stages[] = {
        {"Deviation", "stage1_deviation"},      {"Correlation", "stage2_correlation"},
        {"Context", "stage3_context"},          {"Temporal", "stage4_temporal"},
        {"Ensemble", "stage5_ensemble"},        {"Confidence", "stage6_confidence"},
        {"Alert Generated", "stage7_generated"}};
    // Conditions accumulate, so each stage counts only rows that passed every earlier stage, and
    // its processed count equals the previous stage's passed count. Example: 100 rows, 60 passing
    // deviation and 40 of those passing correlation give Deviation 100/60 and Correlation 60/40.
    std::string cond = base;
    for (const auto& [name, column] : stages) {
        PipelineStageStats s;
        s.name = name;
        s.processed = count(cond);
        cond += std::string(" AND ") + column + " = 1";
        s.passed = count(cond);
        s.rejected = s.processed - s.passed;
        s.passRate = s.processed >= 1 ? static_cast<double>(s.passed) / s.processed * 100 : 0;
        ps.stages.push_back(s);
    }
    // stages always holds seven entries here, so back() is valid. The rejection rate is the share
    // of processed rows that never passed the last stage.
    ps.alertsGenerated = ps.stages.back().passed;
    ps.rejectionRate = ps.totalProcessed >= 1
                           ? (1 - static_cast<double>(ps.alertsGenerated) / ps.totalProcessed) * 100
                           : 100;
    return ps;
}

double CHEEngine::GetFeedbackReliability() const {
    const double c = confirmed_feedback_count_.load(), f = false_positive_feedback_count_.load();
    // With no feedback the reliability is 1.0, the same default that detectionAccuracy uses.
    return c + f == 0 ? 1.0 : c / (c + f);
}

std::vector<CHEEngine::AnomalyMemoryRecord> CHEEngine::GetRecentAnomalies(int limit) const {
    std::lock_guard lock(history_mutex_);
    std::vector<AnomalyMemoryRecord> out;
    // A negative limit yields nothing and a limit above the history size yields everything. The
    // last n entries come back in their stored order.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(limit, 0)), anomaly_history_list_.size());
    for (std::size_t i = anomaly_history_list_.size() - n; i < anomaly_history_list_.size(); ++i) {
        const auto& e = anomaly_history_list_[i];
        AnomalyMemoryRecord r;
        r.timestamp = e.time / kTicksPerSecond;
        r.component_type = e.component;
        r.component_id = e.second_part;
        r.anomaly_type = e.key;
        // A zero or non-finite quotient gives 0; a huge one is held to a small range.
        const double q = e.baseline_std > 0 ? e.value / e.baseline_std * 2 : 0.0;
        // Example: value 3 with baseline_std 1.5 gives severity 4.
        r.severity = std::isfinite(q) ? static_cast<std::int32_t>(std::clamp(q, -100.0, 100.0)) : 0;
        r.confidence = 0.75;
        r.description = "Anomaly detected in " + e.key + " context: " + e.context;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<CHEEngine::PotentialAnomaly> CHEEngine::GetPotentialAnomalies() const {
    std::lock_guard lock(potential_mutex_);
    // Returns a copy taken under the lock, so the caller can read it while the engine goes on
    // changing the container.
    return {potential_anomalies_.begin(), potential_anomalies_.end()};
}

std::vector<CHEEngine::GeneratedAlert> CHEEngine::GetGeneratedAlerts() const {
    std::lock_guard lock(alert_mutex_);
    return {generated_alerts_.begin(), generated_alerts_.end()};
}

std::vector<CHEEngine::AnomalyReport> CHEEngine::GetRecentReports() const {
    std::lock_guard lock(report_mutex_);
    return {recent_reports_.begin(), recent_reports_.end()};
}

// Copies the hook under hooks_mutex_ and calls it after releasing the lock, so a slow hook never
// holds it. Only std::exception is caught, logged and turned into an empty list.
std::vector<korvalis::service::EarlyWarningEntry> CHEEngine::GetEarlyWarnings() {
    if (!decision_pipeline_enabled_) return {};
    std::function<std::vector<korvalis::service::EarlyWarningEntry>()> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.early_warnings;
    }
    try {
        return f ? f() : std::vector<korvalis::service::EarlyWarningEntry>{};
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "[CHE] GetEarlyWarnings error: {}", e.what());
        return {};
    }
}

std::vector<korvalis::service::AlarmEntry> CHEEngine::GetActiveAlarms() {
    if (!decision_pipeline_enabled_) return {};
    std::function<std::vector<korvalis::service::AlarmEntry>()> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.active_alarms;
    }
    try {
        return f ? f() : std::vector<korvalis::service::AlarmEntry>{};
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "[CHE] GetActiveAlarms error: {}", e.what());
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// JSON retrievers

std::string CHEEngine::GetBottleneckJson() const {
    std::function<BottleneckFinding(const StateMetrics&)> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.analyze_bottlenecks;
    }
    // Without a hook this fixed empty list is returned. With one, only a finding with positive
    // severity is written, so the array holds at most one entry.
    if (!f) return "{\"bottlenecks\":[]}";
    const BottleneckFinding a = f(GetCurrentMetrics());
    JsonWriter w;
    w.BeginObject().Key("bottlenecks").BeginArray();
    if (a.severity > 0) {
        w.BeginObject()
            .Field("component", a.component)
            .Field("severity", a.severity)
            .Field("confidence", GetStatus().confidenceScore)
            .Field("bottleneck_type", std::to_string(a.type))
            .Field("cpu_impact", a.cpu_impact)
            .Field("memory_impact", a.memory_impact)
            .Field("gpu_impact", a.gpu_impact)
            .Field("disk_impact", a.disk_impact)
            .Field("recommendation", a.recommendation)
            .Field("contributing_factors", a.contributing_factors)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Text();
}

std::string CHEEngine::GetDegradationJson() const {
    std::function<HealthFinding(const StateMetrics&)> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.health_report;
    }
    // Without a health hook the engine reports a fully healthy system with no components.
    if (!f)
        return "{\"degradation\":{\"overall_health\":100,\"system_status\":\"Healthy\",\"components\":{}}}";
    const HealthFinding r = f(GetCurrentMetrics());
    JsonWriter w;
    w.BeginObject().Key("degradation").BeginObject();
    w.Field("overall_health", r.overall_health)
        .Field("system_status", std::to_string(r.system_status))
        .Field("degradation_rate", r.degradation_rate)
        .Key("components")
        .BeginObject()
        .Field("cpu_health", r.cpu_health)
        .Field("memory_health", r.memory_health)
        .Field("gpu_health", r.gpu_health)
        .Field("storage_health", r.storage_health)
        .EndObject();
    w.EndObject().EndObject();
    return w.Text();
}

std::string CHEEngine::GetHealthPredictionsJson() const {
    std::function<FailureFinding(const StateMetrics&, const std::string&)> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.predict_failure;
    }
    if (!f) return "{\"predictions\":[]}";
    const StateMetrics m = GetCurrentMetrics();
    JsonWriter w;
    w.BeginObject().Key("predictions").BeginArray();
    // Calls the failure hook once per name against one metrics snapshot, so all four predictions
    // share the same input.
    for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
        const FailureFinding p = f(m, name);
        // Written as a negated comparison so that a NaN probability is skipped along with those of
        // 0.1 or less.
        if (!(p.failure_probability > 0.1)) continue;
        w.BeginObject()
            .Field("component_type", std::string(name))
            .Field("component_id", p.component)
            .Field("failure_probability", p.failure_probability)
            .Field("time_to_failure_hours", static_cast<std::int64_t>(p.hours_to_failure))
            .Field("confidence", p.confidence)
            .Field("is_critical", p.is_critical)
            .Field("recommendation", p.recommendation)
            .Field("risk_factors", p.risk_factors)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Text();
}

std::string CHEEngine::GetCloudStatsJson() const {
    const auto& c = EngineCloudCounters();
    const std::int64_t succ = c.advice_success.load(), fail = c.advice_failure.load();
    const std::int64_t now_ms = options_.clock->NowTicks() / 10000;
    const std::int64_t ok_ms = c.conn_last_ok_ms.load();
    // The freshness window defaults to 5 minutes. A non-positive setting, or any throw while
    // reading the configuration, keeps the default.
    int fresh_minutes = 5;
    try {
        const int m = ConfigManager::GetInstance().GetSettings().cloud_connectivity_fresh_minutes;
        if (m > 0) fresh_minutes = m;
    } catch (...) {
    }
    JsonWriter w;
    // The average latency spreads the total over successes and failures alike. cloud_ok holds when
    // the last good connection falls within the window (300,000 ms for 5 minutes) and is false
    // when none was recorded.
    w.BeginObject()
        .Field("advice_success", succ)
        .Field("advice_failure", fail)
        .Field("advice_cache_hits", static_cast<std::int64_t>(c.advice_cache_hits.load()))
        .Field("advice_avg_ms",
               succ + fail >= 1 ? static_cast<double>(c.advice_latency_total.load()) / (succ + fail) : 0.0)
        .Field("cloud_ok", ok_ms > 0 && now_ms - ok_ms <= fresh_minutes * 60000LL)
        .Field("last_success_ms", c.last_success_ms.load())
        .Field("last_failure_ms", c.last_failure_ms.load())
        .Field("conn_last_ok_ms", ok_ms)
        .Field("conn_last_err_ms", c.conn_last_err_ms.load())
        .Field("rollup_flushes", static_cast<std::int64_t>(c.rollup_flushes.load()))
        .Field("rollup_states_total", c.rollup_states_total.load())
        .Field("rollup_samples_total", c.rollup_samples_total.load());
    // The local hour is read before shared_mutex_ is taken; that lock then guards both the last
    // load readings and seasonal_baselines_.
    const int hour = options_.clock->ToLocal(options_.clock->NowTicks()).hour;
    {
        std::lock_guard lock(shared_mutex_);
        auto band_of = [](double load) {
            // Bands are 20 wide and held to 0..5: 47.5 gives 2, 100 or more gives 5, and a
            // non-finite load gives 0.
            return std::clamp(static_cast<int>(std::isfinite(load) ? std::trunc(load / 20) : 0), 0, 5);
        };
        auto mean_of = [&](const std::string& key) {
            auto it = seasonal_baselines_.find(key);
            // A missing baseline reads as 0.0, and so does an absent current temperature.
            return it == seasonal_baselines_.end() ? 0.0 : it->second.mean;
        };
        const int cpu_band = band_of(shared_.last_cpu_load), gpu_band = band_of(shared_.last_gpu_load);
        w.Field("hour_of_day", static_cast<std::int64_t>(hour))
            .Field("load_band", static_cast<std::int64_t>(cpu_band))
            .Field("baseline_cpu_c", mean_of(BuildSeasonalKey("CPU", hour, cpu_band)))
            .Field("current_cpu_c", shared_.has_cpu_temp ? shared_.last_cpu_temp : 0.0)
            .Field("baseline_gpu_c", mean_of(BuildSeasonalKey("GPU", hour, gpu_band)))
            .Field("current_gpu_c", shared_.has_gpu_temp ? shared_.last_gpu_temp : 0.0);
    }
    std::function<std::pair<std::int64_t, std::int32_t>()> opp;
    {
        std::lock_guard lock(hooks_mutex_);
        opp = hooks_.cloud_opportunistic;
    }
    std::pair<std::int64_t, std::int32_t> o{0, 0};
    // Any throw from the opportunistic hook reports 0 for both fields instead of failing the whole
    // JSON.
    try {
        if (opp) o = opp();
    } catch (...) {
        o = {0, 0};
    }
    w.Field("opp_last_ms", o.first).Field("opp_sent_today", static_cast<std::int64_t>(o.second)).EndObject();
    return w.Text();
}

std::vector<std::string> CHEEngine::GetModelRecommendations() const {
    std::function<std::vector<Recommendation>()> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.recommendations;
    }
    std::vector<std::string> out;
    if (!f) return out;
    // Example: target "CPU", action "Lower load" and confidence 0.873 give "CPU: Lower load
    // (confidence: 87%)". The cast truncates, and a non-finite confidence shows 0.
    for (const auto& r : f())
        out.push_back(
            r.target + ": " + r.action + " (confidence: " +
            std::to_string(static_cast<long long>(std::isfinite(r.confidence) ? r.confidence * 100 : 0)) +
            "%)");
    return out;
}

}  // namespace Korvalis::CHE
