// Engine construction, telemetry intake, the worker, validation, baselines, learning phases
// and the small checks and helpers the pipeline builds on.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>

#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/che/evolving/neural_migration.h"
#include "Core/che/memory/database_signature_store.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/paths.h"

namespace Korvalis::CHE {

namespace {

// Draws from the injected seed source when one is set, otherwise from std::random_device, so each
// call consumes one value of the source and tests with a fixed source get reproducible seeds.
std::uint32_t NextSeed(const SeedSource& seeds) {
    if (seeds) return seeds();
    std::random_device rd;
    return rd();
}

}  // namespace

// Function-local static: one counter set for the whole process, built on the first call with the
// language's thread-safe initialization and shared by every engine.
CloudCounters& EngineCloudCounters() {
    static CloudCounters counters;
    return counters;
}

// ---------------------------------------------------------------------------------------------
// Statistical detector

StatisticalDetector::Result StatisticalDetector::StatisticalCheck(const std::string& key,
                                                                  double value) const {
    // Returns a default Result (no score, no type) when the key is unknown or its window holds
    // fewer than 10 values. Otherwise it applies two tests. The z-score test: mean 50, std_dev 5
    // and value 75 give z = 5, and if 5 exceeds z_threshold_ the score is min(5 / 5 * weight_, 1).
    // The sudden-change test then runs independently and, when it fires, overwrites type and
    // description, while details keep the lines of both tests.
    Result r;
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end() || it->second.recent.size() < 10) return r;
    const Stats& s = it->second;
    r.mean = s.mean;
    if (s.std_dev > 0) {
        const double z = std::fabs(value - s.mean) / s.std_dev;
        r.z_score = z;
        if (z > z_threshold_) {
            r.score = std::min(z / 5.0 * weight_, 1.0);
            r.type = "statistical";
            r.description = "Value significantly deviates from baseline";
            r.details.push_back(fmt::format("Z-score: {:f}", z));
            r.details.push_back(fmt::format("Threshold: {:f}", z_threshold_));
        }
    }
    // The guard above leaves at least 10 values in the window, so n here is always 5 and the
    // division never uses zero.
    double m = 0;
    const std::size_t n = std::min<std::size_t>(5, s.recent.size());
    for (std::size_t i = s.recent.size() - n; i < s.recent.size(); ++i) m += s.recent[i];
    m /= static_cast<double>(n);
    // The 0.000001 keeps a zero mean from dividing by zero. The ratio is not capped: a last-five
    // mean of 40 with value 100 gives change 1.5, so score becomes 1.5.
    const double change = std::fabs(value - m) / (std::fabs(m) + 0.000001);
    r.change = change;
    if (change > 0.5) {
        r.score = std::max(r.score, change);
        r.type = "sudden_change";
        r.description = "Sudden change detected";
        r.details.push_back(fmt::format("Change rate: {:f}%", change * 100));
    }
    return r;
}

// Only appends and trims to kWindow; mean and std_dev stay stale until Refresh runs.
void StatisticalDetector::Learn(Stats& s, double value) {
    s.recent.push_back(value);
    while (s.recent.size() > kWindow) s.recent.pop_front();
}

// Sample standard deviation (divides by n - 1). Observe calls this only after at least one value
// was learned, so n is never zero here.
void StatisticalDetector::Refresh(Stats& s) {
    const double n = static_cast<double>(s.recent.size());
    const double mean = std::accumulate(s.recent.begin(), s.recent.end(), 0.0) / n;
    double sq = 0;
    for (double v : s.recent) sq += (v - mean) * (v - mean);
    s.mean = mean;
    s.std_dev = s.recent.size() > 1 ? std::sqrt(sq / (n - 1)) : 0.0;
}

// Non-finite values are ignored. Keys are kept in least-recently-observed order through seen_, and
// each Stats stores its own iterator into that list. A value beyond z_threshold_ is deferred into
// held instead of entering the window, so a burst of outliers is judged against the baseline from
// before the burst. Deferred values are learned in arrival order, either once kHeldBack of them
// are pending or ahead of the next unflagged value. Either way, each value eventually joins the
// window.
void StatisticalDetector::Observe(const std::string& key, double value) {
    if (!std::isfinite(value)) return;
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) {
        // Names of short-lived programs keep coming: the key silent the longest makes room.
        if (table_.size() >= kMaxKeys) {
            table_.erase(seen_.back());
            seen_.pop_back();
        }
        seen_.push_front(key);
        it = table_.emplace(key, Stats{}).first;
        it->second.seen = seen_.begin();
    } else {
        // splice moves the node without invalidating it, so the iterator stored in Stats stays
        // valid.
        seen_.splice(seen_.begin(), seen_, it->second.seen);
    }
    Stats& s = it->second;
    // The same test StatisticalCheck uses; it needs 10 values and a nonzero spread, so early
    // values are never deferred.
    const bool flagged =
        s.recent.size() >= 10 && s.std_dev > 0 && std::fabs(value - s.mean) / s.std_dev > z_threshold_;
    if (flagged) {
        s.held.push_back(value);
        if (s.held.size() < kHeldBack) return;
    }
    for (double v : s.held) Learn(s, v);
    s.held.clear();
    if (!flagged) Learn(s, value);
    Refresh(s);
}

std::size_t StatisticalDetector::KeyCount() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

// ---------------------------------------------------------------------------------------------
// Construction

CHEEngine& CHEEngine::GetInstance() {
    // Built once on first use, with database-backed signatures and the engine components turned
    // on; every other option keeps its EngineOptions default.
    static CHEEngine engine([] {
        EngineOptions o;
        o.signatures_from_database = true;
        o.with_components = true;
        return o;
    }());
    return engine;
}

// Seeding order matters: the first draw seeds the id generator, and a second draw is discarded.
// The network, and the LSTM through lo.seeds, then draw from the same source in a fixed sequence.
CHEEngine::CHEEngine(EngineOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = SystemClock();
    id_rng_.seed(NextSeed(options_.seeds));
    (void)NextSeed(options_.seeds);  // keeps the seeds the models draw below as they were
    // The model branch builds the network, pattern memory, state detector, LSTM, sequence scorer
    // and signature collector. Without models, only a sequence scorer with no model source is
    // made, so the scorer can always be called.
    if (options_.with_models) {
        neural_network_ = MakeNetwork();
        pattern_memory_ = std::make_unique<PatternMemory>(options_.clock);
        state_detector_ = std::make_unique<SystemStateDetector>(options_.clock);
        LSTMNetwork::Options lo;
        lo.seeds = options_.seeds;
        lstm_network_ = std::make_unique<LSTMNetwork>(std::move(lo));
        lstm_network_->Initialize(LSTMConfig::ForEngine());
        // The lambda holds a raw pointer and asks the LSTM for its current model on each call, so
        // it depends on lstm_network_ staying alive as long as the scorer uses it.
        auto* lstm = lstm_network_.get();
        const LSTMConfig cfg = LSTMConfig::ForEngine();
        sequence_scorer_ = std::make_unique<SequenceScorer>([lstm] { return lstm->GetModel(); },
                                                            cfg.sequence_length, cfg.input_size);
        std::shared_ptr<SignatureStore> store;
        // Without the option the store stays null and the collector is given no store.
        if (options_.signatures_from_database) store = DatabaseSignatureStore::ForService();
        signature_collector_ = std::make_unique<BehavioralSignatureCollector>(store, options_.clock);
    } else {
        sequence_scorer_ = std::make_unique<SequenceScorer>(nullptr, 20, 42);
    }
    // The grace window ends 90 seconds after construction, measured in the injected clock's ticks.
    startup_grace_end_ = options_.clock->NowTicks() + 90 * kTicksPerSecond;
    watch_ = std::make_unique<ConditionWatch>(MakeWatchServices());
    if (options_.with_components) {
        // The components take a reference to this engine. Their hooks replace the defaults
        // directly, without hooks_mutex_, because no other thread can see the engine yet.
        components_ = std::make_unique<EngineComponents>(
            *this, options_.clock, options_.save_timings.value_or(SaveManagerTimings{}));
        hooks_ = components_->MakeHooks();
    }
}

// Stop's exceptions are swallowed because a destructor must not throw. Clearing auto_save_waiting_
// under priors_mutex_ and then notifying lets the auto-save thread leave its wait, so the join
// does not block. Scorer training is stopped last.
CHEEngine::~CHEEngine() {
    try {
        Stop();
    } catch (...) {
    }
    {
        std::lock_guard lock(priors_mutex_);
        auto_save_waiting_ = false;
    }
    priors_cv_.notify_all();
    if (auto_save_thread_.joinable()) auto_save_thread_.join();
    if (sequence_scorer_) sequence_scorer_->StopTraining();
}

// With no seed source the network gets std::nullopt and chooses its own seed.
std::shared_ptr<V3::EvolvingNeuralNetwork> CHEEngine::MakeNetwork() const {
    std::optional<std::uint32_t> seed;
    if (options_.seeds) seed = options_.seeds();
    return std::make_shared<V3::EvolvingNeuralNetwork>(options_.clock, seed);
}

// Returns a shared_ptr copy taken under the lock, so a caller keeps using the network it got even
// if ApplyCriticalFixes swaps in a new one.
std::shared_ptr<V3::EvolvingNeuralNetwork> CHEEngine::Network() const {
    std::lock_guard lock(network_mutex_);
    return neural_network_;
}

// Hooks are copied in and out under hooks_mutex_, so readers get a consistent copy while another
// thread replaces them.
void CHEEngine::SetHooks(EngineHooks hooks) {
    std::lock_guard lock(hooks_mutex_);
    hooks_ = std::move(hooks);
}

EngineHooks CHEEngine::Hooks() const {
    std::lock_guard lock(hooks_mutex_);
    return hooks_;
}

// std::nullopt means no state detector exists. CurrentState instead reports IDLE in that case.
std::optional<SystemState> CHEEngine::DetectedState() const {
    if (!state_detector_) return std::nullopt;
    return state_detector_->GetCurrentState();
}

SystemState CHEEngine::CurrentState() const {
    return state_detector_ ? state_detector_->GetCurrentState() : SystemState::IDLE;
}

// ---------------------------------------------------------------------------------------------
// Intake

void CHEEngine::ProcessTelemetryBatch(const TelemetryBatch& batch) {
    // Batches arriving while the engine is stopped, or with no metrics, are ignored completely.
    // They do not even advance the batch counters.
    if (!running_.load() || batch.metrics.empty()) return;
    const std::int64_t now = options_.clock->SteadyNanos();
    ++batch_log_counter_;
    // On the first batch the previous time equals now, so the first log reports 0 ms and a rate of
    // 0.
    if (previous_batch_ns_ < 0) previous_batch_ns_ = now;
    // Logs the first 20 batches and then every 100th one.
    if (batch_log_counter_ <= 20 || batch_log_counter_ % 100 == 0) {
        const std::int64_t ms = (now - previous_batch_ns_) / 1000000;
        std::map<std::string, int> types;
        for (const auto& m : batch.metrics) ++types[m.component_type];
        KLOG(CheEngine, Debug, "\n[CHE BATCH] ============ Batch #{} ============", batch_log_counter_);
        KLOG(CheEngine, Debug, "[CHE BATCH] Metrics count: {}", batch.metrics.size());
        KLOG(CheEngine, Debug, "[CHE BATCH] Time since last batch: {}ms", ms);
        KLOG(CheEngine, Debug, "[CHE BATCH] Processing rate: {} batches/sec", ms > 0 ? 1000.0 / ms : 0.0);
        KLOG(CheEngine, Debug, "[CHE BATCH] Metric breakdown:");
        for (const auto& [t, n] : types) KLOG(CheEngine, Debug, "  - {}: {} metrics", t, n);
    }
    previous_batch_ns_ = now;
    ++batch_number_;
    // Every record of the batch carries this one stamp.
    const std::int64_t stamp = batch.timestamp.time_since_epoch().count();
    // One batch never takes more than the whole queue; its last kept record closes the sample.
    // A drive's temperature marks go to the watch's marks, never into the queue: they are no figure.
    std::vector<const TelemetryMetric*> metrics;
    metrics.reserve(batch.metrics.size());
    for (const auto& m : batch.metrics) {
        const bool warning = m.metric_name == kTemperatureWarningMark;
        if (!warning && m.metric_name != kTemperatureCriticalMark) {
            metrics.push_back(&m);
            continue;
        }
        // Non-finite or negative marks are dropped. Marks are keyed by "type:id".
        if (!std::isfinite(m.value) || m.value < 0) continue;
        std::lock_guard lock(temperature_marks_mutex_);
        const std::string key = m.component_type + ":" + m.component_id;
        // Devices come and go; the marks are sent with every batch, so a full table starts over.
        if (feed_temperature_marks_.size() >= watch_limits::kMaxWatched &&
            !feed_temperature_marks_.count(key))
            feed_temperature_marks_.clear();
        TemperatureMarks& marks = feed_temperature_marks_[key];
        (warning ? marks.warning : marks.alarm) = m.value;
    }
    // A batch made only of temperature marks queues nothing, though batch_number_ has already
    // advanced.
    if (metrics.empty()) return;
    // The cap is at least 1. With cap 1000 and 1500 metrics, only the first 1000 are queued and
    // 500 are counted as dropped.
    const std::size_t cap = std::max<std::size_t>(options_.max_queued_samples, 1);
    const std::size_t take = std::min(metrics.size(), cap);
    if (take < metrics.size()) dropped_samples_.fetch_add(static_cast<std::int64_t>(metrics.size() - take));
    {
        std::lock_guard lock(queue_mutex_);
        // Drop the oldest whole batches so a worker that falls behind costs bounded memory.
        while (!telemetry_queue_.empty() && telemetry_queue_.size() + take > cap) {
            const std::int32_t oldest = telemetry_queue_.front().batch_number;
            std::int64_t n = 0;
            while (!telemetry_queue_.empty() && telemetry_queue_.front().batch_number == oldest) {
                telemetry_queue_.pop_front();
                ++n;
            }
            dropped_batches_.fetch_add(1);
            dropped_samples_.fetch_add(n);
        }
        // Only the last record queued from this batch is marked last_in_batch; the worker closes
        // the sample on that record.
        for (std::size_t i = 0; i < take; ++i) {
            const auto& m = *metrics[i];
            telemetry_queue_.push_back(TelemetryData{m.component_type, m.component_id, m.metric_name, m.value,
                                                     stamp, batch_number_, i + 1 == take});
        }
    }
    // Notified after the lock is released, so the woken worker can take the lock at once.
    queue_cv_.notify_one();
}

// Clamps the phase to 0..4 and sums the targets of the earlier phases. The total is raised to at
// least that sum, and the remainder becomes the progress inside the phase. Example: targets 100
// and 200 with phase 2 and total 350 give phase_samples 50.
void CHEEngine::SetProgressForTesting(std::int32_t phase, std::int64_t total_samples) {
    const int p = std::clamp(phase, 0, 4);
    std::int64_t before = 0;
    for (int i = 0; i < p; ++i) before += kPhases[i].target;
    current_phase_.store(p);
    total_samples_.store(std::max(total_samples, before));
    phase_samples_.store(total_samples_.load() - before);
}

std::size_t CHEEngine::QueueSize() const {
    std::lock_guard lock(queue_mutex_);
    return telemetry_queue_.size();
}

// Records missing a type, id or metric are skipped. Longer fields are cut to 100 bytes through
// CutUtf8 before any model sees them.
void CHEEngine::ProcessOneQueued(TelemetryData data) {
    if (data.component_type.empty() || data.component_id.empty() || data.metric_name.empty()) {
        std::cerr << "[CHE WORKER] WARNING: Received empty telemetry data, skipping" << std::endl;
        // The sample still closes: a lost closing record must not lose the whole batch.
        if (data.last_in_batch) CloseSample();
        return;
    }
    for (auto* s : {&data.component_type, &data.component_id, &data.metric_name})
        if (s->size() > 100) *s = BehavioralSignatureCollector::CutUtf8(*s, 100);
    Observe(data);
    const auto began = std::chrono::steady_clock::now();
    // A failing record is logged and swallowed. The phase update and the timing below still run,
    // so one bad record does not stall learning.
    try {
        ProcessDataBatch(data);
    } catch (const std::exception& e) {
        std::cerr << "[CHE WORKER] ERROR processing data: " << e.what() << std::endl;
    }
    UpdateLearningPhase();
    // Time per sample: the records of one batch, measured on the worker's own clock.
    sample_ms_accumulated_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (data.last_in_batch) {
        const double previous = processing_ms_mean_.load();
        // Exponential average over samples: the first closing record seeds it directly (the mean
        // starts negative), then previous 10 ms and this sample 20 ms give 11 ms.
        processing_ms_mean_.store(previous < 0 ? sample_ms_accumulated_
                                               : previous * 0.9 + sample_ms_accumulated_ * 0.1);
        sample_ms_accumulated_ = 0;
        const std::int64_t now = options_.clock->SteadyNanos(), samples = total_samples_.load();
        // The pace start is set once, at the first closed sample. The pace end moves with every
        // closed sample.
        if (pace_start_ns_.load() < 0) {
            pace_start_samples_.store(samples);
            pace_start_ns_.store(now);
        }
        pace_last_samples_.store(samples);
        pace_last_ns_.store(now);
    }
}

// Holds queue_mutex_ at all times except while a record is being processed, which leaves producers
// free to enqueue. open_batch tracks whether the last record taken left a sample unfinished.
void CHEEngine::WorkerThreadFunc() {
    KLOG(CheEngine, Debug, "[CHE WORKER] Thread started, waiting for telemetry data...");
    bool first_data = false;
    // Batch whose closing record the worker has not reached yet (0: between samples).
    std::int32_t open_batch = 0;
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        // Woken by a batch or by Stop (which clears the flag under this lock): nothing to poll.
        queue_cv_.wait(lock, [this] { return !telemetry_queue_.empty() || !running_.load(); });
        // Checked before every record, so a stop never waits for a full queue to drain.
        if (!running_.load()) break;
        if (!first_data) {
            KLOG(CheEngine, Debug, "[CHE WORKER] First data received! Starting processing...");
            first_data = true;
        }
        TelemetryData d = std::move(telemetry_queue_.front());
        telemetry_queue_.pop_front();
        open_batch = d.last_in_batch ? 0 : d.batch_number;
        lock.unlock();
        ProcessOneQueued(std::move(d));
        lock.lock();
    }
    // The sample in progress is finished so the models never hold half a sample; every later
    // record is dropped and counted.
    while (open_batch != 0 && !telemetry_queue_.empty() &&
           telemetry_queue_.front().batch_number == open_batch) {
        TelemetryData d = std::move(telemetry_queue_.front());
        telemetry_queue_.pop_front();
        if (d.last_in_batch) open_batch = 0;
        lock.unlock();
        ProcessOneQueued(std::move(d));
        lock.lock();
    }
    const auto dropped = static_cast<std::int64_t>(telemetry_queue_.size());
    telemetry_queue_.clear();
    lock.unlock();
    dropped_at_stop_.store(dropped);
    dropped_samples_.fetch_add(dropped);
    if (dropped > 0)
        KLOG(CheEngine, Info, "[CHE WORKER] Stopped with {} queued record(s) unprocessed; dropped", dropped);
    KLOG(CheEngine, Debug, "[CHE WORKER] Thread stopping...");
}

// Processes records on the calling thread without checking running_, one record per lock. Returns
// how many records it handled.
std::size_t CHEEngine::DrainQueueForTesting() {
    std::size_t n = 0;
    for (;;) {
        TelemetryData d;
        {
            std::lock_guard lock(queue_mutex_);
            if (telemetry_queue_.empty()) break;
            d = std::move(telemetry_queue_.front());
            telemetry_queue_.pop_front();
        }
        ProcessOneQueued(std::move(d));
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Validation and baselines

bool CHEEngine::ValidateTelemetryData(const TelemetryData& d) {
    // Limits depend on the metric name. Byte and frequency metrics may reach 1e15 in magnitude,
    // percentages must lie in -10..110, temperature in -50..150, and any other metric within 1e12
    // in magnitude.
    const double v = d.value;
    if (!std::isfinite(v)) return false;
    const std::string& m = d.metric_name;
    if (m == "available_bytes" || m == "used_bytes" || m == "total_bytes" || m == "frequency_hz" ||
        m == "clock_speed") {
        if (std::fabs(v) > 1e15) return false;
    } else if (m == "utilization_percent" || m == "load_percent") {
        if (v < -10 || v > 110) return false;
    } else if (m == "temperature") {
        if (v < -50 || v > 150) return false;
    } else if (std::fabs(v) > 1e12) {
        return false;
    }
    // Each name must be non-empty and at most 100 bytes.
    for (const std::string* s : {&d.component_type, &d.component_id, &d.metric_name})
        if (s->empty() || s->size() > 100) return false;
    // Each name must be valid UTF-8 and contain only printable ASCII, tab, CR, LF or bytes of 0x80
    // and above. Any other control byte rejects the record.
    for (const std::string* s : {&d.component_type, &d.component_id, &d.metric_name}) {
        bool ok = korvalis::util::IsValidUtf8(*s);
        for (unsigned char c : *s) {
            if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) continue;
            ok = false;
            break;
        }
        if (!ok) {
            std::cerr << "[CHE] Corrupted string detected in telemetry data" << std::endl;
            return false;
        }
    }
    // This narrows utilization_percent to 0..100, while load_percent keeps the wider -10..110
    // range.
    if (m == "utilization_percent" && (v < 0 || v > 100)) return false;
    return true;
}

// Welford's running update. Values 2 then 4 give: after 2, mean 2 and m2 0. After 4, d = 2, mean
// 3, m2 = (4 - 3) * 2 = 2, variance 2 / 1 = 2 and std_dev about 1.414. Variance and std_dev change
// only from the second sample on. The range and recent values are kept only when with_range is
// set, and the window is trimmed to the last 100.
void CHEEngine::AddToBaseline(ComponentBaseline& b, double x, bool with_range) {
    const std::int32_t n = b.sample_count;
    b.sample_count = n + 1;
    const double d = x - b.mean;
    b.mean += d / (n + 1);
    b.m2 += (x - b.mean) * d;
    if (b.sample_count > 1) {
        b.variance = b.m2 / n;
        b.std_dev = std::sqrt(std::max(b.variance, 0.0));
    }
    if (!with_range) return;
    b.min_value = std::min(b.min_value, x);
    b.max_value = std::max(b.max_value, x);
    b.recent_values.push_back(x);
    while (b.recent_values.size() > 100) b.recent_values.pop_front();
}

void CHEEngine::UpdateBaseline(const std::string& component_key, const std::string& metric, double value) {
    std::lock_guard lock(baseline_mutex_);
    // operator[] creates an empty baseline the first time a key is seen.
    AddToBaseline(learned_baselines_[component_key + "_" + metric], value, true);
}

void CHEEngine::UpdateStateBaseline(const std::string& metric_key, double value, const std::string& state) {
    std::lock_guard lock(baseline_mutex_);
    // Keyed as metric key, "_", state. Every 100th sample of a key is saved while baseline_mutex_
    // is still held.
    ComponentBaseline& b = context_statistics_[metric_key + "_" + state];
    AddToBaseline(b, value, false);
    if (b.sample_count % 100 == 0) SaveBaselineToDatabase(metric_key, b, state);
}

CHEEngine::ComponentBaseline CHEEngine::GetContextualBaseline(const std::string& component_key,
                                                              const std::string& metric,
                                                              const std::string& context) {
    std::lock_guard lock(baseline_mutex_);
    // The contextual baseline is used only once it has kKnownBaselineSamples samples. Otherwise
    // the general learned baseline is returned, and operator[] creates an empty one when none
    // exists.
    auto it = context_statistics_.find(component_key + "_" + metric + "_" + context);
    if (it != context_statistics_.end() && it->second.sample_count >= kKnownBaselineSamples)
        return it->second;
    return learned_baselines_[component_key + "_" + metric];
}

// An unknown key yields n zeros. A known key yields its last min(n, size) values, padded at the
// end with its mean: n = 5 with recent [1, 2, 3] and mean 2 gives [1, 2, 3, 2, 2].
std::vector<double> CHEEngine::GetRecentValues(const std::string& key, std::size_t n) const {
    std::lock_guard lock(baseline_mutex_);
    auto it = learned_baselines_.find(key);
    if (it == learned_baselines_.end()) return std::vector<double>(n, 0.0);
    const auto& r = it->second.recent_values;
    const std::size_t k = std::min(n, r.size());
    std::vector<double> out(r.end() - static_cast<std::ptrdiff_t>(k), r.end());
    while (out.size() < n) out.push_back(it->second.mean);
    return out;
}

std::optional<CHEEngine::ComponentBaseline> CHEEngine::GetLearnedBaseline(const std::string& key) const {
    std::lock_guard lock(baseline_mutex_);
    auto it = learned_baselines_.find(key);
    if (it == learned_baselines_.end()) return std::nullopt;
    return it->second;
}

std::optional<CHEEngine::ComponentBaseline> CHEEngine::GetContextBaseline(const std::string& key) const {
    std::lock_guard lock(baseline_mutex_);
    auto it = context_statistics_.find(key);
    if (it == context_statistics_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, CHEEngine::ComponentBaseline>> CHEEngine::CopyContextBaselines() const {
    std::lock_guard lock(baseline_mutex_);
    // A copy taken under the lock, so callers can iterate it while learning goes on.
    return {context_statistics_.begin(), context_statistics_.end()};
}

CHEEngine::BaselineSummary CHEEngine::GetBaselineSummary() const {
    std::lock_guard lock(baseline_mutex_);
    BaselineSummary s;
    // The keys the pipeline learns under (component type, id and metric of the feed); disks
    // and adapters are summed over every device.
    auto mean_of = [&](const char* k) {
        auto it = learned_baselines_.find(k);
        return it == learned_baselines_.end() ? 0.0 : it->second.mean;
    };
    auto sum_of = [&](const std::string& type, const std::string& metric) {
        double total = 0;
        for (const auto& [k, b] : learned_baselines_) {
            // The key must be longer than type + "_" + metric so that an id separates prefix and
            // suffix. For example, "Disk_io_throughput" itself is skipped.
            if (b.sample_count <= 0 || k.size() <= type.size() + metric.size() + 1) continue;
            if (k.compare(0, type.size() + 1, type + "_") == 0 &&
                k.compare(k.size() - metric.size() - 1, std::string::npos, "_" + metric) == 0)
                total += b.mean;
        }
        return total;
    };
    s.cpu = mean_of("CPU_Overall_utilization_percent");
    s.memory = mean_of("Memory_RAM_utilization_percent");
    s.gpu = mean_of("GPU_GPU0_load_percent");
    s.disk = sum_of("Disk", "io_throughput");
    s.network = sum_of("Network", "download_mbps");
    // Each baseline with samples adds min(count * 0.08, 0.8), and these are averaged. Confidence
    // therefore never exceeds 0.8, and a key with 5 samples contributes 0.4.
    double conf = 0;
    int with = 0;
    for (const auto& [k, b] : learned_baselines_) {
        if (b.sample_count <= 0) continue;
        s.sample_total += b.sample_count;
        conf += std::min(b.sample_count * 0.08, 0.8);
        ++with;
    }
    s.confidence = with > 0 ? conf / with : 0.0;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Learning phases

void CHEEngine::UpdateLearningPhase() {
    // Advances at most one phase per call and resets phase_samples_ to 0. Phase 4 is the last.
    const std::int32_t p = current_phase_.load();
    if (p < 4 && phase_samples_.load() >= kPhases[p].target) {
        const std::int32_t np = current_phase_.fetch_add(1) + 1;
        phase_samples_.store(0);
        std::string rule;
        for (int i = 0; i < 52; ++i) rule += "═";
        KLOG(CheEngine, Debug, "\n{}", rule);
        KLOG(CheEngine, Debug, "║  CHE PHASE ADVANCEMENT: Phase {} → Phase {}", np - 1, np);
        KLOG(CheEngine, Debug, "║  NEW PHASE: {}", kPhases[np].name);
        KLOG(CheEngine, Debug, "{}", rule);
        KLOG(CheEngine, Debug, "[CHE PHASE] Next phase requires {} samples (total so far: {})",
             kPhases[np].target, total_samples_.load());
    }
}

// Does nothing unless debug logging for CheEngine is on. The evolution section appears only when
// total is a multiple of 500, and its statistics print only when neural expansion is enabled.
void CHEEngine::Dashboard(std::int64_t total) {
    if (!Logger::GetInstance().ShouldLog(LogComponent::CheEngine, LogLevel::Debug)) return;
    std::string border;
    for (int i = 0; i < 62; ++i) border += "═";
    const EngineStatus st = GetStatus();
    const Statistics stats = GetStatistics();
    auto line = [](const std::string& s) { KLOG(CheEngine, Debug, "{}", s); };
    auto active = [](bool b) { return b ? std::string("✓ Active") : std::string("✗ Inactive"); };
    line("\n" + border);
    line("║            CHE AI SYSTEM METRICS DASHBOARD                  ║");
    line(border);
    line("║ GENERAL STATUS:");
    line(fmt::format("║   Phase: {} ({}/4)", st.phase, current_phase_.load()));
    line(fmt::format("║   Progress: {}%", st.learningProgress * 100));
    line(fmt::format("║   Samples: {} total, {} in phase", total, phase_samples_.load()));
    line(fmt::format("║   Confidence: {}%", st.confidenceScore * 100));
    line("║");
    line("║ AI COMPONENTS:");
    line("║   LSTM: " + active(lstm_network_ != nullptr));
    line("║   Neural Network: " + active(Network() != nullptr));
    line("║   Anomaly Detector: " + active(true));
    line("║   Pattern Memory: " + active(pattern_memory_ != nullptr));
    line("║");
    line("║ DETECTION METRICS:");
    line(fmt::format("║   Anomalies Found: {}", total_anomalies_.load()));
    line(fmt::format("║   Patterns Learned: {}", stats.totalPatternsLearned));
    line(fmt::format("║   Behavioral Signatures: {}", stats.totalBehavioralSignatures));
    line(stats.falsePositiveRate ? fmt::format("║   False Positive Rate: {}%", *stats.falsePositiveRate * 100)
                                 : std::string("║   False Positive Rate: no feedback yet"));
    if (lstm_network_) {
        line("║");
        line("║ LSTM STATUS:");
        line(std::string("║   Training: ") + (sequence_scorer_->IsTraining() ? "Active" : "Idle"));
        line(fmt::format("║   Samples Processed: {}", sequence_scorer_->ProcessedSamples()));
        line(std::string("║   Has Trained Model: ") + (sequence_scorer_->IsTrained() ? "Yes" : "No"));
    }
    if (auto net = Network(); net && total % 500 == 0) {
        line(border);
        line("║                  NEURAL EVOLUTION STATUS                     ║");
        line(border);
        if (neural_expansion_enabled_) net->PrintEvolutionStats();
    }
    line(border);
}

// ---------------------------------------------------------------------------------------------
// Checks and helpers

CorrelationResult CHEEngine::CorrelateSignals(const std::vector<ModelSignal>& signals) {
    // Fewer than two signals returns an uncorrelated default. Only signals with strength above 3.0
    // count, so two weak signals plus one strong one still give no correlation.
    CorrelationResult r;
    if (signals.size() < 2) return r;
    for (const auto& s : signals)
        if (s.strength > 3.0) r.correlated_signals.push_back(s);
    const std::size_t n = r.correlated_signals.size();
    if (n >= 3) {
        r.correlated = true;
        r.confidence = 0.9;
        r.description = "Multiple correlated anomalies detected";
        r.recommendation = "Investigate system behavior";
        bool cpu = false, heat = false, memory = false;
        // The feed's names ("utilization_percent") and the older short ones.
        for (const auto& s : r.correlated_signals) {
            cpu = cpu ||
                  (s.source == "CPU" && (s.metric == "utilization" || s.metric == "utilization_percent"));
            heat = heat || s.metric == "temperature";
            memory = memory ||
                     (s.source == "Memory" && (s.metric == "usage" || s.metric == "utilization_percent"));
        }
        // The thermal case needs a CPU signal and the memory case needs no CPU signal, so at most
        // one of these two overrides applies.
        if (cpu && heat) {
            r.description = "Thermal throttling detected";
            r.recommendation = "Check cooling system";
            r.confidence = 0.95;
        }
        if (memory && !cpu) {
            r.description = "Possible memory leak";
            r.recommendation = "Check application memory usage";
            r.confidence = 0.85;
        }
    } else if (n == 2) {
        r.correlated = true;
        r.confidence = 0.6;
        r.description = "Moderate anomaly detected";
        r.recommendation = "Monitor system";
    }
    return r;
}

// The first argument is not used. Phases 0 and 1 give 6.0, and phase 4 and above give 2.4.
double CHEEngine::GetAnomalyThreshold(const std::string&, int phase) {
    if (phase <= 1) return 6.0;
    if (phase == 2) return 4.5;
    if (phase == 3) return 3.0;
    return 0.8 * 3.0;
}

// The integer is cast straight to SystemState before it is named.
std::string CHEEngine::GetStateName(int s) { return SystemStateToString(static_cast<SystemState>(s)); }

std::string CHEEngine::SanitizeText(const std::string& text, std::size_t max) {
    // Valid UTF-8 names keep their letters, so two non-ASCII process names never share a key.
    const std::string cut = BehavioralSignatureCollector::CutUtf8(text, max);
    // Bytes of 0x80 and above survive only when the whole cut text is valid UTF-8; otherwise every
    // such byte is dropped. Control bytes and DEL are removed, and quotes, semicolons and
    // backslashes become '_'. For example "a;b" becomes "a_b", and text left empty becomes
    // "unknown".
    const bool utf8 = korvalis::util::IsValidUtf8(cut);
    std::string out;
    for (char ch : cut) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            if (utf8) out += ch;
            continue;
        }
        if (c < 0x20 || c > 0x7E) continue;
        out += (ch == '"' || ch == '\'' || ch == ';' || ch == '\\') ? '_' : ch;
    }
    return out.empty() ? "unknown" : out;
}

// Lowercases ASCII letters and strips a trailing ".exe" only when a name precedes it: "Chrome.EXE"
// becomes "chrome", while ".exe" alone stays.
std::string CHEEngine::NormalizeProcessName(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() >= 5 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// Uses only the common prefix of the two vectors. Two empty inputs give NaN rather than 0.
double CHEEngine::ComputeRmse(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += (b[i] - a[i]) * (b[i] - a[i]);
    return std::sqrt(s / static_cast<double>(n));
}

// "cpu", hour 7, band 2 becomes "cpu_h07_b2". snprintf truncates anything past 63 characters.
std::string CHEEngine::BuildSeasonalKey(const std::string& name, int hour, int band) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s_h%02d_b%d", name.c_str(), hour, band);
    return buf;
}

// Twenty slots are returned, of which 12 are filled and the rest stay 0. Slot 0 scales the value
// by metric family: 60 degrees gives 0.5, 150% is clamped to 1, and an unlisted metric of 500
// gives 0.5. Beyond a magnitude of 1e6 it switches to log10(|x| + 1) / 10 with the value's sign,
// so 2,000,000 gives about 0.63. Slots 1 to 9 are 0/1 flags for type and metric, and slots 10 and
// 11 hold hour and weekday fractions.
std::vector<double> CHEEngine::BuildNetworkFeatures(const TelemetryData& d, const LocalTimeFields& local) {
    std::vector<double> f(20, 0.0);
    const std::string& m = d.metric_name;
    const std::string& t = d.component_type;
    const double x = d.value;
    auto clampv = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
    if (m == "utilization_percent" || m == "load_percent") {
        f[0] = clampv(x, 0, 100) / 100;
    } else if (m == "temperature") {
        f[0] = clampv(x, 0, 120) / 120;
    } else if (m == "read_rate" || m == "write_rate" || m == "read_speed" || m == "write_speed") {
        f[0] = clampv(x, 0, 10000) / 10000;
    } else if (m == "available_mb" || m == "used_mb") {
        f[0] = clampv(x, 0, 131072) / 131072;
    } else {
        double v = std::fabs(x) > 1000000 ? std::copysign(std::log10(std::fabs(x) + 1) / 10, x) : x / 1000;
        f[0] = std::isnan(v) ? 0.0 : clampv(v, -1, 1);
    }
    f[1] = t == "CPU";
    f[2] = t == "GPU";
    f[3] = t == "Memory";
    f[4] = t == "Disk";
    f[5] = t == "Network";
    f[6] = m == "utilization_percent";
    f[7] = m == "temperature";
    f[8] = m == "read_rate";
    f[9] = m == "write_rate";
    f[10] = local.hour / 24.0;
    f[11] = local.weekday / 7.0;
    // A final pass clamps every slot to [-1, 1] and replaces non-finite ones with 0.
    for (double& v : f) v = std::isfinite(v) ? clampv(v, -1, 1) : 0.0;
    return f;
}

bool CHEEngine::IsContextuallySignificant(const TelemetryData& d, const ComponentBaseline& b,
                                          double deviation, SystemState state) const {
    // A baseline with fewer than 100 samples is never significant. The limit falls from 5.0 to 2.5
    // as phases advance, is raised by half while gaming or compiling and lowered by a fifth while
    // idle. Phase 3 while gaming therefore gives 4.5.
    if (b.sample_count < 100) return false;
    const int p = current_phase_.load();
    double limit = p <= 1 ? 5.0 : p == 2 ? 4.0 : p == 3 ? 3.0 : 2.5;
    if (state == SystemState::GAMING || state == SystemState::COMPILING) limit *= 1.5;
    if (state == SystemState::IDLE) limit *= 0.8;
    // Temperature under load must exceed 1.1 times the highest value seen, and while idle it must
    // exceed mean plus one standard deviation. Other states add no temperature rule.
    if (d.metric_name == "temperature") {
        if (state == SystemState::GAMING || state == SystemState::COMPILING) {
            if (b.max_value * 1.1 > d.value) return false;
        } else if (state == SystemState::IDLE) {
            if (b.mean + b.std_dev > d.value) return false;
        }
    } else if (d.metric_name == "utilization_percent") {
        // Utilization counts only when at least 3 of the last 5 recent values are above 80.
        if (b.recent_values.size() < 5) return false;
        int high = 0;
        for (std::size_t i = b.recent_values.size() - 5; i < b.recent_values.size(); ++i)
            high += b.recent_values[i] > 80;
        if (high < 3) return false;
    }
    return deviation > limit;
}

bool CHEEngine::IsSustainedDeviation(const TelemetryData& d, double deviation) {
    // Keeps one window per component type, holding deviations of the last 11 seconds on the steady
    // clock. A lone entry must exceed 5; otherwise the window average must exceed 2.5, so [3, 2]
    // averaging 2.5 does not count.
    std::lock_guard lock(sustained_mutex_);
    const std::int64_t now = options_.clock->SteadyNanos();
    auto& w = sustained_windows_[d.component_type];
    w.emplace_back(deviation, now);
    while (!w.empty() && now - w.front().second >= 11000000000LL) w.pop_front();
    if (w.size() <= 1) return deviation > 5;
    double s = 0;
    for (const auto& [v, t] : w) s += v;
    return s / static_cast<double>(w.size()) > 2.5;
}

void CHEEngine::ApplyCriticalFixes() {
    if (auto net = Network()) {
        // Probes the network with twenty inputs of 0.5, and replaces it only when the first output
        // is non-finite.
        const auto out = net->Predict(std::vector<double>(20, 0.5));
        if (!out.empty() && !std::isfinite(out[0])) {
            // Swapped whole: a save running on another thread keeps the old network alive.
            auto fresh = MakeNetwork();
            {
                std::lock_guard lock(network_mutex_);
                neural_network_ = std::move(fresh);
            }
            // A new network is untrained: its errors say nothing until it has learned again.
            network_train_steps_ = 0;
            network_errors_ = ModelErrorThresholds{};
        }
    }
    {
        std::lock_guard lock(baseline_mutex_);
        for (auto& [k, b] : learned_baselines_) {
            // Resets every learned baseline whose spread exceeds five times its mean or falls
            // below 0.001. This includes baselines with a single sample, whose std_dev is still 0.
            if (b.std_dev > 5 * b.mean || b.std_dev < 0.001) b = ComponentBaseline{};
        }
    }
    std::lock_guard lock(queue_mutex_);
    // Beyond 10000 queued records, only the newest 1000 are kept, without regard to batch
    // boundaries.
    if (telemetry_queue_.size() > 10000)
        telemetry_queue_.erase(
            telemetry_queue_.begin(),
            telemetry_queue_.begin() + static_cast<std::ptrdiff_t>(telemetry_queue_.size() - 1000));
}

std::filesystem::path CHEEngine::DefaultModelFolder() {
    // Built from the platform's program-data directory.
    return korvalis::platform::ProgramDataDir() / "Korvalis" / "che_ai";
}

std::filesystem::path CHEEngine::ModelFolder() const {
    std::filesystem::path folder =
        options_.model_folder.empty() ? DefaultModelFolder() : options_.model_folder;
    std::error_code ec;
    // Directory creation errors are caught in ec and ignored; the path is returned either way.
    std::filesystem::create_directories(folder, ec);
    return folder;
}

StateMetrics CHEEngine::GetCurrentMetrics() const {
    // A copy of the shared metrics taken under shared_mutex_.
    std::lock_guard lock(shared_mutex_);
    return shared_.current;
}

CHEEngine::GateCounters CHEEngine::Gates() const {
    // Each counter is loaded on its own, so the counters may come from slightly different moments.
    GateCounters g;
    g.records = gates_.records.load();
    g.deviation_signals = gates_.deviation_signals.load();
    g.statistical_signals = gates_.statistical_signals.load();
    g.lstm_signals = gates_.lstm_signals.load();
    g.network_signals = gates_.network_signals.load();
    g.correlated = gates_.correlated.load();
    g.found = gates_.found.load();
    g.counted = gates_.counted.load();
    g.potentials_offered = gates_.potentials_offered.load();
    g.potentials_stored = gates_.potentials_stored.load();
    g.potentials_to_alerts = gates_.potentials_to_alerts.load();
    g.reports_offered = gates_.reports_offered.load();
    g.reports_proposed = gates_.reports_proposed.load();
    return g;
}

CHEEngine::RecordTrace CHEEngine::LastTrace() const {
    // A copy of the last trace taken under trace_mutex_.
    std::lock_guard lock(trace_mutex_);
    return last_trace_;
}

}  // namespace Korvalis::CHE
