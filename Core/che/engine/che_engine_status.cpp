// Status, statistics, learning progress, ensemble and pipeline figures, and the engine's JSON
// retrievers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Core/che/common/che_engine_json.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/evolving/evolving_network.h"
#include "Core/che/evolving/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"

namespace Korvalis::CHE {

CHEEngine::EngineStatus CHEEngine::GetStatus() const {
    EngineStatus s;
    const int k = std::clamp(current_phase_.load(), 0, 4);
    s.phase = kPhases[k].name;
    s.phaseNumber = k;
    s.learningProgress = static_cast<double>(phase_samples_.load()) / static_cast<double>(kPhases[k].target);
    s.isActive = running_.load();
    // The time is in seconds on the steady clock, not wall-clock time.
    s.lastUpdateTime = options_.clock->SteadyNanos() / 1000000000LL;
    s.totalAnomaliesDetected = static_cast<std::int32_t>(total_anomalies_.load());
    const double c = confirmed_feedback_count_.load(), f = false_positive_feedback_count_.load();
    const double t = c + f > 0 ? (c / (c + f) - 0.5) * 0.2 : 0.0;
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
    s.droppedAtStop = dropped_at_stop_.load();
    return s;
}

// Memory use is an estimate from element counts times type sizes, key lengths and stored values.
// It is not measured from the allocator.
CHEEngine::Statistics CHEEngine::GetStatistics() const {
    Statistics s;
    s.totalSamplesProcessed = static_cast<std::int32_t>(total_samples_.load());
    s.totalAnomaliesDetected = static_cast<std::int32_t>(total_anomalies_.load());
    // Bytes held by what the models learned: their parameters and the records they keep.
    std::size_t bytes = 0;
    if (pattern_memory_) {
        const std::size_t t = pattern_memory_->GetTemporalPatterns().size();
        const std::size_t a = pattern_memory_->GetActivityPatterns().size();
        s.totalPatternsLearned = static_cast<std::int32_t>(t + a);
        bytes += t * sizeof(TemporalPattern) + a * sizeof(ActivityPattern);
    }
    if (signature_collector_) {
        const std::size_t n = signature_collector_->GetAllSignatures().size();
        s.totalBehavioralSignatures = static_cast<std::int32_t>(n);
        bytes += n * sizeof(BehavioralSignature);
    }
    // Takes the confidence from GetStatus, so both report the same figure.
    s.averageConfidence = GetStatus().confidenceScore;
    if (auto net = Network()) {
        const std::int32_t cycles = net->TrainCycles();
        s.nnTrainingCycles = cycles;
        // The mean error per training cycle is left unset until the first cycle.
        if (cycles >= 1) s.neuralNetworkError = net->CumulativeError() / cycles;
        bytes += net->NeuronCount() * sizeof(V3::Neuron) + net->SynapseCount() * sizeof(V3::Synapse);
    }
    const std::int32_t c = confirmed_feedback_count_.load(), f = false_positive_feedback_count_.load();
    s.feedbackCount = c + f;
    // Without any feedback both rates stay unset rather than 0.
    if (c + f >= 1) {
        s.falsePositiveRate = static_cast<double>(f) / (c + f);
        s.detectionAccuracy = static_cast<double>(c) / (c + f);
    }
    // A negative mean is treated as no measurement yet and left out.
    if (const double ms = processing_ms_mean_.load(); ms >= 0) s.processingTimeMs = ms;
    if (lstm_network_) {
        s.lstmProcessedSamples = sequence_scorer_->ProcessedSamples();
        s.isTraining = sequence_scorer_->IsTraining();
        s.lstmBatchesProcessed = sequence_scorer_->BatchesProcessed();
        if (auto model = lstm_network_->GetModel()) {
            s.lstmLearningRate = model->GetConfig().learning_rate;
            bytes += model->ParameterCount() * sizeof(double);
            // Errors of sequences scored by a trained model; an untrained one scores nothing.
            if (sequence_scorer_->IsTrained() && model->GetErrorHistorySize() > 0)
                s.lstmReconstructionError = model->GetErrorMean();
        }
        bytes += sequence_scorer_->SeriesBytes();
        const std::int64_t total = total_samples_.load(), last = last_lstm_training_sample_.load();
        if (last > 0) s.lastTrainingSample = last;
        // Training repeats every 300 samples below 1000 processed, 500 below 5000 and 800 after
        // that.
        const std::int64_t interval = total < 1000 ? 300 : total < 5000 ? 500 : 800;
        std::int64_t countdown;
        // Before 100 samples the countdown is to sample 120 (30 processed gives 90). While
        // training it is 0. Before any training it is still to 120, never below 0. After that it
        // is the interval minus the samples since the last training: 2000 processed, last at 1700,
        // gives 500 - 300 = 200.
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
    {
        // Both baseline tables are counted under baseline_mutex_.
        std::lock_guard lock(baseline_mutex_);
        for (const auto* table : {&learned_baselines_, &context_statistics_})
            for (const auto& [key, b] : *table)
                bytes += sizeof(ComponentBaseline) + key.size() + b.recent_values.size() * sizeof(double);
    }
    // 1048576 bytes make one MB.
    s.memoryUsageMB = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return s;
}

// Builds five stages. Those before the current one are complete, the current one shows its own
// progress, and later ones are pending. Overall progress is the stage percentages over 5: with
// phase 2 half done it is (100 + 100 + 50) / 5 = 50.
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
            st.progress = static_cast<double>(in_phase) / static_cast<double>(kPhases[i].target) * 100;
            st.samplesCollected = static_cast<std::int32_t>(in_phase);
        } else {
            st.status = "Pending";
        }
        lp.overallProgress += st.progress / 5;
        lp.stages.push_back(st);
    }
    lp.currentPhase = kPhases[cur].name;
    // The estimate is the end of the current phase, in milliseconds, not the end of all learning.
    // It is left unset when no pace is known.
    if (const auto left = GetLearningPace().seconds_until_next_phase)
        lp.estimatedCompletionTime =
            options_.clock->NowTicks() / 10000 + static_cast<std::int64_t>(*left * 1000);
    return lp;
}

// Measures the sample rate of this run from the first and latest sample marks. A negative start
// means no sample was recorded yet.
CHEEngine::LearningPace CHEEngine::GetLearningPace() const {
    LearningPace pace;
    // Between the first and the latest sample of this run.
    const std::int64_t start_ns = pace_start_ns_.load();
    if (start_ns < 0) return pace;
    const double seconds = static_cast<double>(pace_last_ns_.load() - start_ns) / 1e9;
    const std::int64_t samples = pace_last_samples_.load() - pace_start_samples_.load();
    // Half a minute and two samples at least: a rate from less says nothing.
    if (seconds < 30 || samples < 2) return pace;
    // Example: 600 samples in 300 s is 2 per second, 120 per minute. With 1000 samples left in the
    // phase, the next phase is 500 s away.
    const double per_second = static_cast<double>(samples) / seconds;
    pace.samples_per_minute = per_second * 60;
    const int p = std::clamp(current_phase_.load(), 0, 4);
    // The last phase has no next phase, so only the rate is given.
    if (p < 4) {
        const std::int64_t left = std::max<std::int64_t>(kPhases[p].target - phase_samples_.load(), 0);
        pace.seconds_until_next_phase = static_cast<double>(left) / per_second;
    }
    return pace;
}

// history_mutex_ stays held through GetStatistics, which takes baseline_mutex_, so the two are
// taken in that order here. Each score is set only when its model has something to judge by.
CHEEngine::EnsembleStatus CHEEngine::GetEnsembleStatus() const {
    std::lock_guard lock(history_mutex_);
    EnsembleStatus e;
    const Statistics stats = GetStatistics();
    // The LSTM votes once it has a trained model to score with.
    if (lstm_network_ && sequence_scorer_->IsTrained()) {
        const double N = stats.totalSamplesProcessed;
        if (N > 100) {
            // The score rises from 50 toward 90 at 10000 samples. At 5000 it is 70, which still
            // reads "Learning" because "Normal" needs more than 70.
            e.lstmScore = std::min(N / 10000, 1.0) * 40 + 50;
            e.lstmStatus = *e.lstmScore > 70 ? "Normal" : "Learning";
        }
    }
    if (stats.neuralNetworkError) {
        // An error of 0.3 per cycle scores 70. An error above 1 scores 0.
        e.neuralScore = std::clamp((1 - *stats.neuralNetworkError) * 100, 0.0, 100.0);
        e.neuralStatus = *e.neuralScore > 50 ? "Normal" : "Learning";
    }
    if (pattern_memory_) {
        const double T = static_cast<double>(pattern_memory_->GetTemporalPatterns().size());
        if (T > 0) {
            // Ten points per temporal pattern, so 6 patterns score 60 and 10 or more score 100.
            e.patternScore = std::min(T * 10, 100.0);
            e.patternStatus = *e.patternScore > 50 ? "Normal" : "Learning";
        }
    }
    // Judged by the user's verdicts: without any there is nothing to score.
    if (GetStatus().phaseNumber > 1 && stats.falsePositiveRate) {
        const double r = *stats.falsePositiveRate;
        e.statisticalScore = std::clamp((1 - r) * 100, 0.0, 100.0);
        e.statisticalStatus = r > 0.2 ? "High Variance" : "Normal";
    }
    if (state_detector_) {
        static const std::pair<double, const char*> table[] = {
            {90, "Idle"},      {75, "Working"},     {60, "Gaming"}, {65, "Streaming"},
            {55, "Compiling"}, {70, "Maintenance"}, {20, "Mining"}, {5, "Infected"}};
        const int st = static_cast<int>(state_detector_->GetCurrentState());
        // The detector's state value indexes the eight-entry table directly. Any value outside
        // 0..7 reads "Unknown" with no score.
        if (st >= 0 && st < 8) {
            e.contextScore = table[st].first;
            e.contextStatus = table[st].second;
        } else {
            e.contextStatus = "Unknown";  // no state detected yet
        }
    }
    return e;
}

// Counts the pipeline rows in the last hours as a funnel. Each stage sees the rows that passed
// every earlier stage, and passes those that also have its own column set. With no database, no
// initialised manager or no rows, everything stays 0 and the rejection rate is 100.
CHEEngine::PipelineStats CHEEngine::GetPipelineStats(int hours) const {
    PipelineStats ps;
    ps.windowSeconds = static_cast<std::int64_t>(hours) * 3600;
    ps.rejectionRate = 100;
    if (!db_) return ps;
    auto& sql = db_->Manager();
    if (!sql.IsInitialized()) return ps;
    const std::int64_t cutoff = NowSeconds() - ps.windowSeconds;
    auto count = [&](const std::string& q) -> std::int32_t {
        auto st = sql.Prepare(q);
        // A failed prepare, bind or step counts as 0 rows.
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
    std::string cond = base;
    for (const auto& [name, column] : stages) {
        PipelineStageStats s;
        s.name = name;
        s.processed = count(cond);
        // The condition grows cumulatively. With 100 rows, 80 of them past deviation and 50 past
        // correlation as well, Deviation shows 100 in and 80 passed, and Correlation 80 in and 50
        // passed.
        cond += std::string(" AND ") + column + " = 1";
        s.passed = count(cond);
        s.rejected = s.processed - s.passed;
        s.passRate = s.processed >= 1 ? static_cast<double>(s.passed) / s.processed * 100 : 0;
        ps.stages.push_back(s);
    }
    // Alerts are the rows that passed every stage.
    ps.alertsGenerated = ps.stages.back().passed;
    ps.rejectionRate = ps.totalProcessed >= 1
                           ? (1 - static_cast<double>(ps.alertsGenerated) / ps.totalProcessed) * 100
                           : 100;
    return ps;
}

double CHEEngine::GetFeedbackReliability() const {
    const double c = confirmed_feedback_count_.load(), f = false_positive_feedback_count_.load();
    // With no feedback the reliability is taken as full, 1.0.
    return c + f == 0 ? 1.0 : c / (c + f);
}

// Returns the last limit entries, oldest first. A negative limit gives none.
std::vector<CHEEngine::AnomalyMemoryRecord> CHEEngine::GetRecentAnomalies(int limit) const {
    std::lock_guard lock(history_mutex_);
    std::vector<AnomalyMemoryRecord> out;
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
        r.severity = std::isfinite(q) ? static_cast<std::int32_t>(std::clamp(q, -100.0, 100.0)) : 0;
        r.confidence = 0.75;
        r.description = "Anomaly detected in " + e.key + " context: " + e.context;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<CHEEngine::PotentialAnomaly> CHEEngine::GetPotentialAnomalies() const {
    std::lock_guard lock(potential_mutex_);
    // The three retrievers below copy their container under its own lock, so callers get a
    // snapshot.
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

// With the pipeline disabled, or no hook installed, the list is empty. The hook is copied under
// hooks_mutex_ and called outside it, and its exceptions are logged and swallowed.
std::vector<EarlyWarningRecord> CHEEngine::GetEarlyWarnings() {
    if (!decision_pipeline_enabled_) return {};
    std::function<std::vector<EarlyWarningRecord>()> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.early_warnings;
    }
    try {
        return f ? f() : std::vector<EarlyWarningRecord>{};
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "[CHE] GetEarlyWarnings error: {}", e.what());
        return {};
    }
}

std::vector<AlarmRecord> CHEEngine::GetActiveAlarms() {
    // Mirrors GetEarlyWarnings for the active alarms hook.
    if (!decision_pipeline_enabled_) return {};
    std::function<std::vector<AlarmRecord>()> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.active_alarms;
    }
    try {
        return f ? f() : std::vector<AlarmRecord>{};
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "[CHE] GetActiveAlarms error: {}", e.what());
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// JSON retrievers

// ---------------------------------------------------------------------------------------------
// What the engine was given and what its analyses found

void CHEEngine::Observe(const TelemetryData& data) {
    // A reading here is a finite positive value. The sensor flags below are raised only by such
    // readings.
    const bool reading = std::isfinite(data.value) && data.value > 0;
    if (data.component_type == "CPU" && data.metric_name == "temperature" && reading)
        seen_cpu_temperature_.store(true);
    if (data.component_type == "GPU") {
        seen_gpu_.store(true);
        if (data.metric_name == "temperature" && reading) seen_gpu_temperature_.store(true);
    }
    // A sensor figure of 0 (temperature, power, clock, latency) is a machine without that sensor
    // or measurement: the feed sends 0 for it, and it is not a figure the engine watches.
    const std::string& m = data.metric_name;
    const bool sensor =
        m == "temperature" || m == "power" || m == "frequency" || m == "clock_speed" || m == "latency_ms";
    // Sensor figures that are zero, negative or non-finite are not recorded.
    if (sensor && !reading) return;
    if (data.component_type == "Process" && m == "pid") return;  // which process, not a figure of it
    std::lock_guard lock(analysis_mutex_);
    // Bounded: the collector's vocabulary is small, a stray producer's need not be.
    if (observed_figures_.size() >= 32 && !observed_figures_.count(data.component_type)) return;
    auto& names = observed_figures_[data.component_type];
    if (names.size() < 64) names.insert(data.metric_name);
}

CHEEngine::Observations CHEEngine::GetObservations() const {
    Observations o;
    o.cpu_temperature = seen_cpu_temperature_.load();
    o.gpu = seen_gpu_.load();
    o.gpu_temperature = seen_gpu_temperature_.load();
    std::lock_guard lock(analysis_mutex_);
    for (const auto& [type, names] : observed_figures_)
        o.figures.emplace_back(type, std::vector<std::string>(names.begin(), names.end()));
    return o;
}

namespace {

// Non-finite values print as 0.0.
std::string OneDecimal(double v) { return fmt::format("{:.1f}", std::isfinite(v) ? v : 0.0); }

// Keeps one entry per component type and id, replacing an existing one even when the list is full.
// A new component is added only while fewer than 64 are held.
void Replace(std::vector<CHEEngine::MeasuredPrediction>& list, CHEEngine::MeasuredPrediction p) {
    auto it = std::find_if(list.begin(), list.end(), [&](const CHEEngine::MeasuredPrediction& e) {
        return e.component_type == p.component_type && e.component_id == p.component_id;
    });
    if (it != list.end())
        *it = std::move(p);
    else if (list.size() < 64)
        list.push_back(std::move(p));
}

}  // namespace

void CHEEngine::NoteFailureFinding(const std::string& component, const StateMetrics& m,
                                   const FailureFinding& f) {
    MeasuredPrediction p;
    // Type and id are both the component name for these whole-machine components.
    p.component_type = p.component_id = component;
    p.finding = f;
    p.at = options_.clock->NowTicks();
    // What each component's prediction rests on; without that reading it says nothing.
    if (component == "CPU") {
        if (seen_cpu_temperature_.load())
            p.basis = "CPU temperature " + OneDecimal(m.cpu_temperature) + " °C";
        else
            p.missing = "no CPU temperature reading";
    } else if (component == "Memory") {
        // The scope releases analysis_mutex_ before it is taken again below to store the
        // prediction.
        bool seen;
        {
            std::lock_guard lock(analysis_mutex_);
            auto it = observed_figures_.find("Memory");
            seen = it != observed_figures_.end() && it->second.count("utilization_percent") > 0;
        }
        if (seen)
            p.basis = "memory in use " + OneDecimal(m.memory_usage) + " %";
        else
            p.missing = "no memory reading";
    } else if (component == "GPU") {
        // Without any GPU record, no GPU prediction is stored, not even a "missing" one.
        if (!seen_gpu_.load()) return;  // no GPU on this machine
        if (seen_gpu_temperature_.load())
            p.basis = "GPU temperature " + OneDecimal(m.gpu_temperature) + " °C";
        else
            p.missing = "no GPU temperature reading";
    } else {
        // Drives reach the list only through NoteDriveFinding.
        return;  // drives are predicted from their SMART figures
    }
    std::lock_guard lock(analysis_mutex_);
    Replace(analysis_.predictions, std::move(p));
}

void CHEEngine::NoteDriveFinding(const std::string& drive, const DiskFigures& d, const FailureFinding& f) {
    MeasuredPrediction p;
    p.component_type = "Disk";
    p.component_id = drive;
    p.finding = f;
    p.at = options_.clock->NowTicks();
    // A drive's basis is always filled, so its prediction always reads as measured.
    p.basis = fmt::format(
        "SMART: {} power-on hours, {} reallocated and {} pending sectors, {} uncorrectable errors",
        d.power_on_hours, d.reallocated, d.pending, d.uncorrectable);
    std::lock_guard lock(analysis_mutex_);
    Replace(analysis_.predictions, std::move(p));
}

void CHEEngine::NoteHealthFinding(const HealthFinding& r) {
    std::lock_guard lock(analysis_mutex_);
    // Only the latest health finding is kept, with the time it was noted.
    analysis_.health = r;
    analysis_.health_at = options_.clock->NowTicks();
}

void CHEEngine::NoteBottleneckFinding(const BottleneckFinding& a) {
    std::lock_guard lock(analysis_mutex_);
    analysis_.bottleneck = a;
    analysis_.bottleneck_at = options_.clock->NowTicks();
}

CHEEngine::AnalysisResults CHEEngine::GetAnalysisResults() const {
    std::lock_guard lock(analysis_mutex_);
    // Returns a copy made under the lock.
    return analysis_;
}

std::vector<CHEEngine::ModelReset> CHEEngine::GetModelResets() const {
    std::lock_guard lock(analysis_mutex_);
    return model_resets_;
}

// ---------------------------------------------------------------------------------------------
// JSON retrievers. Each shows what the engine's periodic analyses last found on this machine's
// readings: asking the analysers again here would judge a half-built sample and raise proposals
// from a read. Before the first analysis they say "not enough data yet".

namespace {

constexpr const char* kNotEnoughData = "not enough data yet";

}  // namespace

std::string CHEEngine::GetBottleneckJson() const {
    const AnalysisResults r = GetAnalysisResults();
    JsonWriter w;
    w.BeginObject().Key("bottlenecks").BeginArray();
    // The array stays empty when the finding has severity 0 or less. The measurement time is still
    // given, which tells "nothing found" apart from "not analysed yet".
    if (r.bottleneck && r.bottleneck->severity > 0) {
        const BottleneckFinding& a = *r.bottleneck;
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
    w.EndArray();
    if (r.bottleneck)
        w.Field("measuredAtMs", r.bottleneck_at / 10000).Field("scale", "percent");
    else
        w.Field("status", kNotEnoughData);
    w.EndObject();
    return w.Text();
}

std::string CHEEngine::GetDegradationJson() const {
    const AnalysisResults r = GetAnalysisResults();
    JsonWriter w;
    // Before the first health finding the object is null with the not-enough-data status.
    if (!r.health) {
        w.BeginObject().Key("degradation").Raw("null").Field("status", kNotEnoughData).EndObject();
        return w.Text();
    }
    const HealthFinding& h = *r.health;
    const Observations o = GetObservations();
    // A component counts as reported when Observe recorded any figure of its type.
    auto observed = [&o](const char* type) {
        return std::any_of(o.figures.begin(), o.figures.end(),
                           [type](const auto& f) { return f.first == type; });
    };
    // Only components this machine reported; each score is 0-100, 100 meaning no strain.
    w.BeginObject().Key("degradation").BeginObject().Key("components").BeginObject();
    if (observed("CPU")) w.Field("cpu_health", h.cpu_health);
    if (observed("Memory")) w.Field("memory_health", h.memory_health);
    if (o.gpu) w.Field("gpu_health", h.gpu_health);
    if (observed("Disk")) w.Field("storage_health", h.storage_health);
    w.EndObject();
    std::vector<std::string> degrading;
    // GPU entries are shown only on a machine that reported a GPU, and Thermal only where a CPU or
    // GPU temperature was read.
    for (const auto& c : h.degrading_components)
        if ((c != "GPU" || o.gpu) && (c != "Thermal" || o.cpu_temperature || o.gpu_temperature))
            degrading.push_back(c);
    w.Field("degrading_components", degrading)
        .Field("scale", "0-100, 100 = no strain")
        .EndObject()
        .Field("measuredAtMs", r.health_at / 10000)
        .EndObject();
    return w.Text();
}

std::string CHEEngine::GetHealthPredictionsJson() const {
    const AnalysisResults r = GetAnalysisResults();
    JsonWriter w;
    w.BeginObject().Key("predictions").BeginArray();
    for (const MeasuredPrediction& p : r.predictions) {
        const FailureFinding& f = p.finding;
        w.BeginObject().Field("component_type", p.component_type).Field("component_id", p.component_id);
        // An empty basis marks a prediction without its reading, so only the reason is given.
        if (p.basis.empty()) {
            w.Field("status", kNotEnoughData).Field("reason", p.missing).EndObject();
            continue;
        }
        w.Field("status", "measured")
            .Field("basis", p.basis)
            .Field("failure_probability", f.failure_probability);
        // A time to failure is only estimated where a risk was found.
        if (f.failure_probability > 0 && f.hours_to_failure > 0)
            w.Field("time_to_failure_hours", static_cast<std::int64_t>(f.hours_to_failure));
        w.Field("confidence", f.confidence)
            .Field("is_critical", f.is_critical)
            .Field("recommendation", f.recommendation)
            .Field("risk_factors", f.risk_factors)
            .Field("measured_at_ms", p.at / 10000)
            .EndObject();
    }
    w.EndArray();
    // The status is added only when no component has been noted yet.
    if (r.predictions.empty()) w.Field("status", kNotEnoughData);
    w.EndObject();
    return w.Text();
}

// cloud_ok requires a connection success within the fresh window. The window is 5 minutes unless
// the settings give a positive value, so 5 minutes means a gap of at most 300000 ms.
std::string CHEEngine::GetCloudStatsJson() const {
    const auto& c = EngineCloudCounters();
    const std::int64_t succ = c.advice_success.load(), fail = c.advice_failure.load();
    const std::int64_t now_ms = options_.clock->NowTicks() / 10000;
    const std::int64_t ok_ms = c.conn_last_ok_ms.load();
    int fresh_minutes = 5;
    try {
        const int m = ConfigManager::GetInstance().GetSettings().cloud_connectivity_fresh_minutes;
        if (m > 0) fresh_minutes = m;
    } catch (...) {
    }
    JsonWriter w;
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
    const int hour = options_.clock->ToLocal(options_.clock->NowTicks()).hour;
    {
        std::lock_guard lock(shared_mutex_);
        auto band_of = [](double load) {
            // The load band is the load over 20, truncated and held to 0..5: 45 gives 2, 100 or
            // more gives 5, and NaN gives 0.
            return std::clamp(static_cast<int>(std::isfinite(load) ? std::trunc(load / 20) : 0), 0, 5);
        };
        // Baselines with no samples count as not learnt, and their field is left out.
        auto mean_of = [&](const std::string& key) -> std::optional<double> {
            auto it = seasonal_baselines_.find(key);
            if (it == seasonal_baselines_.end() || it->second.count < 1) return std::nullopt;
            return it->second.mean;
        };
        auto reading = [](bool has, double v) { return has ? std::optional<double>(v) : std::nullopt; };
        // The seasonal key combines component, local hour and band, so the baseline shown matches
        // the present hour and load.
        const int cpu_band = band_of(shared_.last_cpu_load), gpu_band = band_of(shared_.last_gpu_load);
        // A temperature only where a sensor gave one, a baseline only where one was learnt.
        w.Field("hour_of_day", static_cast<std::int64_t>(hour))
            .Field("load_band", static_cast<std::int64_t>(cpu_band))
            .OptField("baseline_cpu_c", mean_of(BuildSeasonalKey("CPU", hour, cpu_band)))
            .OptField("current_cpu_c", reading(shared_.has_cpu_temp, shared_.last_cpu_temp))
            .OptField("baseline_gpu_c", mean_of(BuildSeasonalKey("GPU", hour, gpu_band)))
            .OptField("current_gpu_c", reading(shared_.has_gpu_temp, shared_.last_gpu_temp));
    }
    std::function<std::pair<std::int64_t, std::int32_t>()> opp;
    {
        std::lock_guard lock(hooks_mutex_);
        opp = hooks_.cloud_opportunistic;
    }
    // A missing or throwing hook reports 0 for both the last send time and today's count.
    std::pair<std::int64_t, std::int32_t> o{0, 0};
    try {
        if (opp) o = opp();
    } catch (...) {
        o = {0, 0};
    }
    w.Field("opp_last_ms", o.first).Field("opp_sent_today", static_cast<std::int64_t>(o.second)).EndObject();
    return w.Text();
}

// Each recommendation reads "target: action (confidence: N%)". N is the confidence times 100,
// truncated, so 0.876 gives 87; a non-finite confidence gives 0.
std::vector<std::string> CHEEngine::GetModelRecommendations() const {
    std::function<std::vector<Recommendation>()> f;
    {
        std::lock_guard lock(hooks_mutex_);
        f = hooks_.recommendations;
    }
    std::vector<std::string> out;
    if (!f) return out;
    for (const auto& r : f())
        out.push_back(
            r.target + ": " + r.action + " (confidence: " +
            std::to_string(static_cast<long long>(std::isfinite(r.confidence) ? r.confidence * 100 : 0)) +
            "%)");
    return out;
}

}  // namespace Korvalis::CHE
