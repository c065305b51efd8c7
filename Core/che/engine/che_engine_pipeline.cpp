// The per-sample pipeline: closing a sample, baselines, the combined sample and its learning
// step, model scores, detection and counting, the potential-anomaly generators, training, the
// seasonal temperature step and the periodic duties.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "Core/che/engine/che_engine.h"
#include "Core/che/evolving/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

long long Whole(double v) { return std::isfinite(v) ? static_cast<long long>(v) : 0; }

// A signal counts towards a correlation above this strength (standard deviations, or three
// times a model's error over its threshold).
constexpr double kStrongSignal = 3.0;
// A baseline's spread is known well enough to weigh a deviation from it once it holds this many
// samples (the contextual significance test asks as much); a younger one (a new metric, a new
// device or process, a learning state resumed without its baselines) gives no evidence yet.
constexpr std::int32_t kKnownBaseline = CHEEngine::kKnownBaselineSamples;
// The evolving network counts as trained after this many training steps.
constexpr std::int64_t kNetworkTrainedSteps = 500;
// A generated finding's confidence stays within these: no model is ever sure either way.
constexpr double kMinGeneratedConfidence = 0.1;
constexpr double kMaxGeneratedConfidence = 0.99;

// A finding below its alert is of medium severity past this score (most of the way to it).
const char* PotentialSeverity(double score) { return score > 0.3 ? "medium" : "low"; }
// The LSTM's score (0..100) above this is a signal towards a correlation, as the model's
// threshold is crossed; from kLstmFindingScore up to it, a potential anomaly of its own, of medium
// severity past kLstmMediumScore.
constexpr double kLstmSignalScore = 50;
constexpr double kLstmFindingScore = 5;
constexpr double kLstmMediumScore = 40;
// A baseline states its normal in a finding once it holds this many samples: ten make no normal.
constexpr std::int32_t kNormalStatedSamples = 11;
// A generator that found something is quiet for a minute, so one condition is one finding.
constexpr std::int64_t kGeneratorQuietSeconds = 60;
// The generators find what lies between normal and alarming, scored at most kPotentialThreshold;
// past their bands the counted anomalies and the watch report: a temperature 10 % to 50 % above
// its normal and below kThermalCeiling; memory in use from 70 % to 90 %; a disk queue of 5 to 20
// requests or a response time of 50 to 200 ms; network traffic 2 to 5 times its normal and at
// least kSpikeMinMbps, or 1 % to 5 % of its packets lost.
constexpr double kThermalMinRise = 10;
constexpr double kThermalMaxRise = 50;
constexpr double kThermalCeiling = 85;
constexpr double kMemoryFindingFrom = 70;
constexpr double kMemoryFindingTo = 90;
constexpr double kQueueFindingFrom = 5;
constexpr double kQueueFindingTo = 20;
constexpr double kResponseFindingFrom = 50;
constexpr double kResponseFindingTo = 200;
constexpr double kSpikeMinRatio = 2;
constexpr double kSpikeMaxRatio = 5;
constexpr double kSpikeMinMbps = 10;
constexpr double kLossFindingFrom = 1;
constexpr double kLossFindingTo = 5;

// A core's usage is a share of the overall CPU figure; the memory available is the complement of
// the memory in use; a disk's or adapter's throughput is the sum of its two directions; the file
// cache grows and shrinks by design; a process's figures are alerted by the process intake.
bool RestatesAnotherFigure(const CHEEngine::TelemetryData& d) {
    const std::string& t = d.component_type;
    const std::string& m = d.metric_name;
    return t == "Process" || (t == "CPU" && d.component_id.rfind("Core", 0) == 0) ||
           (t == "Memory" && (m == "available_mb" || m == "cached_mb")) ||
           (t == "Disk" && m == "io_throughput") || (t == "Network" && m == "throughput_mbps");
}

// Which way a figure moves when something is wrong: load, heat, delay and loss when they rise,
// the memory available when it falls (+1 rise, -1 fall), the processor's clock either way (0).
// A figure moving the other way (a busy machine falling quiet) is a change, not a fault.
int HarmfulDirection(const std::string& type, const std::string& metric) {
    if (metric == "available_mb") return -1;
    if ((type == "CPU" && metric == "frequency") || (type == "GPU" && metric == "clock_speed")) return 0;
    return 1;
}

}  // namespace

void CHEEngine::CloseSample() {
    total_samples_.fetch_add(1);
    phase_samples_.fetch_add(1);
    const std::int64_t n = total_samples_.load();
    if (n % 100 == 0) {
        std::function<void(std::int32_t, bool)> save;
        {
            std::lock_guard lock(hooks_mutex_);
            save = hooks_.request_save;
        }
        if (save) save(SaveKind::kAiModels, false);
    }
    if (n > 0 && n % 1000 == 0) SaveLearningProgressToDatabase();
    if (n % 100 == 0) Dashboard(n);
    // Records whose time to live has passed end even while nothing is proposed or read.
    std::function<void()> sweep;
    {
        std::lock_guard lock(hooks_mutex_);
        sweep = hooks_.sweep_decisions;
    }
    if (sweep) sweep();
    watch_->EndQuietProcessRecords(WatchSeconds());
    ProcessPerSampleChecks();
    RunSeasonalStep(options_.clock->ToLocal(options_.clock->NowTicks()).hour);
}

void CHEEngine::ProcessDataBatch(const TelemetryData& data) {
    RecordTrace trace;
    if (!ValidateTelemetryData(data)) {
        ++rejected_records_;
        if (rejected_records_ <= 5 || rejected_records_ % 100 == 0)
            std::cerr << "[CHE] Invalid metric rejected: " << data.component_type << "/" << data.metric_name
                      << " value=" << data.value << std::endl;
        // A rejected closing record still closes its sample, so one bad name cannot stall learning.
        if (data.last_in_batch) CloseSample();
        std::lock_guard lock(trace_mutex_);
        last_trace_ = trace;
        return;
    }
    trace.validated = true;
    if (data.last_in_batch) CloseSample();

    const std::string type = SanitizeText(data.component_type, 256);
    const std::string id = SanitizeText(data.component_id, 256);
    const std::string metric = SanitizeText(data.metric_name, 256);
    const std::string component_key = type + "_" + id;
    const std::string metric_key = component_key + "_" + metric;
    const double v = data.value;
    std::int64_t n = total_samples_.load();

    UpdateBaseline(component_key, data.metric_name, v);
    // The condition watch sees the reading before any finding about it is proposed.
    if (!RestatesAnotherFigure(data) && HarmfulDirection(data.component_type, data.metric_name) != 0)
        watch_->ObserveFigure(data.component_type, data.component_id, data.metric_name, data.value,
                              WatchSeconds());

    // Once per sample: the analyses look at the whole combined sample, not at one record.
    if (data.last_in_batch && n % 20 == 0 && n > 50) {
        KLOG(CheEngine, Debug, "\n[CHE INTELLIGENT ANALYSIS] Running system analysis...");
        KLOG(CheEngine, Debug, "[CHE] Running bottleneck detection...");
        RunBottleneckAnalysis(current_metrics_);
        KLOG(CheEngine, Debug, "[CHE] Running failure prediction...");
        RunFailurePrediction(current_metrics_);
        KLOG(CheEngine, Debug, "[CHE] Running system degradation analysis...");
        RunDegradationAnalysis(current_metrics_);
        KLOG(CheEngine, Debug, "[CHE INTELLIGENT ANALYSIS] Analysis complete\n");
    }

    {
        std::lock_guard lock(baseline_mutex_);
        ComponentBaseline& b = learned_baselines_[metric_key];
        if (b.sample_count > 1000 && b.sample_count % 10000 == 0) {
            b.mean *= 0.95;
            b.sample_count = 1000;
        }
        if (b.sample_count > 1000 && b.std_dev > 2 * b.mean) b.std_dev = 2 * b.mean;
    }

    const std::string& t = data.component_type;
    const std::string& m = data.metric_name;
    if (pattern_memory_) {
        StateMetrics& cm = current_metrics_;
        if (t == "CPU" && m == "utilization_percent")
            cm.cpu_usage = v;
        else if (t == "GPU" && m == "load_percent")
            cm.gpu_usage = v;
        else if (t == "Memory" && m == "utilization_percent")
            cm.memory_usage = cm.memory_utilization = v;
        else if (t == "Disk" && (m == "read_speed" || m == "write_speed"))
            cm.disk_io_rate = std::max(cm.disk_io_rate, v);
        else if (t == "Network" && m == "download_mbps")
            cm.network_rate = v;
        else if (t == "CPU" && m == "temperature")
            cm.cpu_temperature = v;
        else if (t == "GPU" && m == "temperature")
            cm.gpu_temperature = v;
        else if (t == "Motherboard" && m == "fan_speed")
            cm.fan_speed = v;
        else if (t == "Motherboard" && m == "power_watts")
            cm.power_watts = v;
        else if (t == "Process" && m == "pid")
            ++cm.process_count;

        // Once per tenth sample, on its closing record, when the combined sample is whole.
        if (data.last_in_batch && n % 10 == 0) {
            cm.timestamp = options_.clock->NowTicks();
            SystemState learn_state = SystemState::IDLE;
            if (state_detector_) {
                double conf = 0;
                learn_state = state_detector_->DetectState(cm, conf);
            }
            pattern_memory_->LearnFromMetrics(cm, learn_state);
            pattern_memory_->UpdatePatterns(cm, options_.clock->NowTicks());
            std::function<void(const StateMetrics&, const std::string&)> add;
            {
                std::lock_guard lock(hooks_mutex_);
                add = hooks_.cloud_add_sample;
            }
            {
                std::lock_guard lock(shared_mutex_);
                shared_.last_cpu_load = cm.cpu_usage;
                shared_.last_gpu_load = cm.gpu_usage;
                shared_.last_cpu_temp = cm.cpu_temperature;
                shared_.last_gpu_temp = cm.gpu_temperature;
                // A temperature only once a sensor gave one: 0 °C from a machine without
                // sensors is no reading, and must not become a baseline.
                shared_.has_cpu_load = true;
                shared_.has_gpu_load = seen_gpu_.load();
                shared_.has_cpu_temp = seen_cpu_temperature_.load();
                shared_.has_gpu_temp = seen_gpu_temperature_.load();
            }
            if (add) add(cm, GetCurrentStateLabel());
            cm.process_count = 0;
            cm.disk_io_rate = 0;
            cm.network_rate = 0;
        }
        std::lock_guard lock(shared_mutex_);
        shared_.current = cm;
    }

    // The context is the state the detector holds from whole samples. Asking it about a sample
    // made of this record alone would feed its histories zeros for every other figure, and the
    // machine would always look idle.
    const SystemState state = state_detector_ ? state_detector_->GetCurrentState() : SystemState::IDLE;
    const std::string state_name = GetStateName(static_cast<int>(state));

    double lstm_score = 0, lstm_ratio = 0;
    if (lstm_network_ && data.last_in_batch) {
        const auto s = sequence_scorer_->AddAndScore(current_metrics_);
        lstm_score = s.score;
        lstm_ratio = s.ratio;
    }

    // The network learns to reproduce a record's first features; how far its output lies from
    // them is its anomaly score, judged against the errors it usually makes on this metric.
    NetworkJudgement network;
    auto net = Network();
    const LocalTimeFields local = options_.clock->ToLocal(options_.clock->NowTicks());
    if (net) {
        const auto input = BuildNetworkFeatures(data, local);
        const double error = ComputeRmse(net->Predict(input), input);
        if (std::isfinite(error))
            network = network_errors_.Judge(metric_key, error, network_train_steps_ >= kNetworkTrainedSteps);
    }

    if (signature_collector_ && data.last_in_batch && n % 50 == 0) {
        const auto count = static_cast<std::int32_t>(signature_collector_->GetAllSignatures().size());
        signature_count_.store(count);
        if (count > 0 && n % 100 == 0)
            KLOG(CheEngine, Debug,
                 "[CHE] Real process signatures: {} (from actual processes like chrome.exe, not fake "
                 "system_CPU)",
                 count);
    }

    const bool found =
        DetectAndCount(data, component_key, metric_key, state_name, state, lstm_score, lstm_ratio, network);

    n = total_samples_.load();
    if (net && n % 100 == 0 && (!found || n % 300 == 0)) {
        ++nn_training_number_;
        const auto input = BuildNetworkFeatures(data, local);
        const auto before = ComputeRmse(net->Predict(input), input);
        net->Train(input, input, 0.01);
        ++network_train_steps_;
        const auto after = ComputeRmse(net->Predict(input), input);
        KLOG(CheEngine, Debug, "[NN TRAIN] Reconstruction error - Before: {}, After: {}, Improvement: {}",
             before, after, before - after);
        if (previous_nn_error_ > 0 && std::fabs(previous_nn_error_ - after) < 1e-6)
            KLOG(CheEngine, Debug, "[NN TRAIN] WARNING: Error not changing - network may not be learning!");
        previous_nn_error_ = after;
    }

    if (!found && n % 10 == 0) UpdateStateBaseline(metric_key, v, state_name);

    if (data.last_in_batch && n % 200 == 0) {
        const int p = current_phase_.load();
        const double prog = static_cast<double>(phase_samples_.load()) / kPhases[p].target * 100;
        KLOG(CheEngine, Debug,
             "[CHE PROGRESS] Phase {} ({}) - {}/{} ({:.1f}%) - Total: {}, Anomalies: {}, Queue: {}", p,
             kPhases[p].name, phase_samples_.load(), kPhases[p].target, prog, n, total_anomalies_.load(),
             QueueSize());
    }

    std::lock_guard lock(trace_mutex_);
    trace.anomaly_found = found;
    trace.counted = last_trace_.counted;
    trace.deviation = last_trace_.deviation;
    trace.lstm_score = lstm_score;
    trace.network_score = network.error;
    last_trace_ = trace;
}

ModelErrorThresholds::Judgement ModelErrorThresholds::Judge(const std::string& key, double error,
                                                            bool model_trained) {
    Judgement j;
    j.error = error;
    auto it = stats_.find(key);
    if (it == stats_.end()) {
        if (stats_.size() >= kMaxKeys) return j;
        it = stats_.emplace(key, Stats{}).first;
    }
    Stats& e = it->second;
    if (model_trained && e.count >= kMinErrors) j.threshold = e.mean + 3 * std::sqrt(e.variance);
    // The weight of a new error: a plain mean at first, then one hundredth.
    const double a = std::max(1.0 / static_cast<double>(e.count + 1), 0.01);
    const double d = error - e.mean;
    e.mean += a * d;
    e.variance = (1 - a) * (e.variance + a * d * d);
    ++e.count;
    return j;
}

bool CHEEngine::DetectAndCount(const TelemetryData& data, const std::string& component_key,
                               const std::string& metric_key, const std::string& state_name,
                               SystemState state, double lstm_score, double lstm_ratio,
                               const NetworkJudgement& network) {
    const ComponentBaseline b = GetContextualBaseline(component_key, data.metric_name, state_name);
    const double v = data.value;
    double deviation = 0;
    if (b.sample_count >= 10) {
        if (b.std_dev < 0.001)
            deviation = std::fabs(b.mean) > 0.001 ? std::fabs(v - b.mean) / b.mean : 0.0;
        else
            deviation = std::fabs(v - b.mean) / b.std_dev;
    }
    {
        std::lock_guard lock(trace_mutex_);
        last_trace_.deviation = deviation;
        last_trace_.counted = false;
    }
    gates_.records.fetch_add(1);
    // No statistical, model or generator finding: the watch alone judges it, by its room.
    if (ConditionWatch::JudgedByRoomOnly(data.component_type, data.metric_name)) return false;
    const std::int64_t now = options_.clock->SteadyNanos();
    // A process id names a process; it is no measurement, and a new one is no anomaly; the idle
    // pseudo-process is the processor's idle share, no program. A value on the harmless side of
    // its normal is no evidence either.
    const bool measured = !(data.component_type == "Process" &&
                            (data.metric_name == "pid" || IsIdlePseudoProcess(data.component_id)));
    const int harmful = HarmfulDirection(data.component_type, data.metric_name);
    const bool against = harmful == 0 || (harmful > 0 ? v > b.mean : v < b.mean);
    const auto check =
        measured ? statistical_detector_.StatisticalCheck(metric_key, v) : StatisticalDetector::Result{};

    // The evidence: the record's distance from its context, the statistical detector beside it
    // (the context keeps the last word: a value normal for its state is no anomaly however new it
    // is), and each model that is trained, as its error against its own threshold. An untrained
    // model's output says nothing about the data.
    std::vector<ModelSignal> signals;
    std::vector<std::string> evidence;
    const double record_strength = measured && against && b.sample_count >= kKnownBaseline ? deviation : 0.0;
    signals.push_back({data.component_type, data.metric_name, v, b.mean, record_strength, now});
    if (record_strength > kStrongSignal) {
        gates_.deviation_signals.fetch_add(1);
        evidence.push_back(
            fmt::format("Deviation: {:.1f} standard deviations from the {} baseline", deviation, state_name));
        if (check.z_score > kStrongSignal) {
            gates_.statistical_signals.fetch_add(1);
            signals.push_back({"Statistical", data.metric_name, v, 0, check.z_score, now});
            evidence.push_back(fmt::format("Statistical check: z-score {:.1f}", check.z_score));
        }
    }
    if (lstm_score > kLstmSignalScore) {
        // Three standard deviations at the model's threshold, more above it.
        signals.push_back({"LSTM", "anomaly_score", lstm_score / 100, 0, 3.0 * lstm_ratio, now});
        if (lstm_ratio > 1) {
            gates_.lstm_signals.fetch_add(1);
            evidence.push_back(fmt::format("Sequence model error: {:.1f}x its threshold", lstm_ratio));
        }
        if (++lstm_log_count_ <= 10)
            KLOG(CheEngine, Debug, "[CHE ANOMALY] LSTM detected potential anomaly! Score: {}% for {}/{}",
                 lstm_score, data.component_type, data.metric_name);
    }
    if (network.threshold > 0) {
        const double ratio = network.error / network.threshold;
        signals.push_back(
            {"NeuralNetwork", "anomaly_score", network.error, network.threshold, 3.0 * ratio, now});
        if (ratio > 1) {
            gates_.network_signals.fetch_add(1);
            evidence.push_back(fmt::format("Network model error: {:.1f}x its threshold", ratio));
        }
    }
    RunPotentialGenerators(data, component_key, state_name, lstm_score, evidence);

    bool found = false;
    bool counted = false;
    const CorrelationResult corr = CorrelateSignals(signals);
    if (corr.correlated && corr.confidence > 0.5) {
        gates_.correlated.fetch_add(1);
        if (check.score > 0.5) {
            found = true;
            gates_.found.fetch_add(1);
            const double t = GetAnomalyThreshold(component_key, current_phase_.load());
            // The phase thresholds are distances in standard deviations (as the fallback path
            // compares them with the deviation); the check's score caps its z-score part at 1, so
            // the uncapped z-score or change ratio, whichever is stronger, is what meets them.
            const double strength = std::max(check.z_score, check.change);
            if (strength > t) {
                counted = true;
                total_anomalies_.fetch_add(1);
                gates_.counted.fetch_add(1);
                RecordAnomalyHistory(SanitizeText(data.component_type, 256) + ":" +
                                         SanitizeText(data.component_id, 256) + ":" +
                                         SanitizeText(data.metric_name, 256),
                                     v, b, state_name);
                {
                    std::lock_guard lock(trace_mutex_);
                    last_trace_.counted = true;
                }
                KLOG(CheEngine, Debug,
                     "[CHE] ⚠ Anomaly detected and counted! Component: {}, Score: {} > Threshold: {}",
                     component_key, strength, t);
                RaiseCountedAnomaly(data, b, strength, t, corr);
            } else if (++below_threshold_logs_ <= 20) {
                KLOG(CheEngine, Debug,
                     "[CHE] ○ Anomaly detected but below threshold. Component: {}, Score: {} <= Threshold: "
                     "{} (Phase "
                     "{} = {}x base)",
                     component_key, strength, t, current_phase_.load(), t / 0.7);
            }
        }
    }
    // A reading judged normal ends the run of counted ones: a count is sustained only over
    // consecutive samples, not over two bursts with a quiet sample between.
    if (!counted)
        EndAnomalyPersistence("STATISTICAL_" + data.component_type + "_" + data.metric_name,
                              data.component_id);
    // The detector learns every validated measurement after it was judged.
    if (measured) statistical_detector_.Observe(metric_key, v);
    (void)state;
    return found;
}

void CHEEngine::RaiseCountedAnomaly(const TelemetryData& d, const ComponentBaseline& b, double strength,
                                    double threshold, const CorrelationResult& corr) {
    // One event, one alert: figures that restate another figure's event, or the system's own
    // book-keeping, stay counted and recorded without an alert of their own.
    if (RestatesAnotherFigure(d)) return;
    // A counted anomaly is offered to the alert pipeline like the other findings. Its score is
    // 0.5 at the phase threshold and nears 1 far beyond it; the correlation's doubt shrinks in
    // the same proportion, so a value far out is a confident finding.
    const double ratio = threshold / strength;
    PotentialAnomaly p = MakePotential(GenerateAnomalyId(), NowSeconds(), "STATISTICAL", d.component_type,
                                       d.component_id, 1.0 / (1.0 + ratio), kPotentialThreshold);
    p.confidence =
        std::clamp(1.0 - (1.0 - corr.confidence) * ratio, kMinGeneratedConfidence, kMaxGeneratedConfidence);
    p.severity = PotentialSeverity(p.score);
    // No figures in the title: the persistence tracker and the alert cooldown key on it.
    p.description = "Unusual " + d.metric_name + " on " + d.component_type + " " + d.component_id;
    p.metric = d.metric_name;
    p.reading_units = ReadingUnits(d.metric_name);
    p.reading = d.value;
    p.normal = b.mean;
    // The metric first: it names the proposal's metric and its keyword codes.
    p.signals = {d.metric_name,
                 fmt::format("{}: {} against a normal {} ({:.1f}x the threshold)", d.metric_name,
                             Whole(d.value), Whole(b.mean), strength / threshold)};
    for (const auto& s : corr.correlated_signals)
        if (s.source != d.component_type) p.signals.push_back(s.source + " " + s.metric);
    StorePotential(p, true);
}

bool CHEEngine::ThrottlePass(const std::string& key, std::int64_t now_ns) {
    std::lock_guard lock(potential_mutex_);
    auto it = potential_throttle_.find(key);
    return it == potential_throttle_.end() || (now_ns - it->second) / 1000000000LL >= kGeneratorQuietSeconds;
}

void CHEEngine::ThrottleMark(const std::string& key, std::int64_t now_ns) {
    std::lock_guard lock(potential_mutex_);
    potential_throttle_[key] = now_ns;
}

void CHEEngine::RunPotentialGenerators(const TelemetryData& d, const std::string& component_key,
                                       const std::string& state_name, double s,
                                       const std::vector<std::string>& evidence) {
    const std::string& t = d.component_type;
    const std::string& m = d.metric_name;
    const double v = d.value;
    const std::int64_t n = total_samples_.load();
    auto clamp_conf = [](double c) {
        return std::min(std::max(c, kMinGeneratedConfidence), kMaxGeneratedConfidence);
    };
    auto base = [&](const std::string& source, double score) {
        PotentialAnomaly p = MakePotential(GenerateAnomalyId(), NowSeconds(), source, t, d.component_id,
                                           score, kPotentialThreshold);
        p.severity = PotentialSeverity(score);
        p.metric = m;
        p.reading = v;
        p.reading_units = ReadingUnits(m);
        return p;
    };
    // Each finding carries the corroborating evidence of the record beside its own signals, so
    // the alert pipeline's correlation stage weighs evidence rather than the kind of finding.
    auto store = [&](PotentialAnomaly& p) {
        p.signals.insert(p.signals.end(), evidence.begin(), evidence.end());
        StorePotentialAnomaly(p);
    };

    // 1. LSTM-based.
    if (s > kLstmFindingScore && s <= kLstmSignalScore) {
        const ComponentBaseline B = GetContextualBaseline(component_key, m, state_name);
        PotentialAnomaly p = base("LSTM_AUTOENCODER", s / 100);
        if (B.sample_count >= kNormalStatedSamples) p.normal = B.mean;
        p.severity = s > kLstmMediumScore ? "medium" : "low";
        const double nb = B.sample_count;
        p.confidence = clamp_conf(0.3 * std::min(n / 10000.0, 1.0) + 0.4 * std::min(s / 50, 1.0) +
                                  0.2 * std::min(n / 100000.0 + 0.6, 0.95) + (nb <= 100 ? nb / 1000 : 0.1));
        const std::string Q = B.sample_count < kNormalStatedSamples
                                  ? fmt::format(" (current: {})", Whole(v))
                                  : fmt::format(" (current: {}, normal: {})", Whole(v), Whole(B.mean));
        std::string detail;
        const std::string& id = d.component_id;
        if (t == "CPU") {
            if (m == "utilization_percent")
                detail = "CPU utilization" + Q + "%" + (v > 90 ? " - system under heavy load" : "");
            else if (m == "temperature")
                detail = "CPU temperature" + Q + "°C" + (v > 80 ? " - thermal throttling risk" : "");
            else
                detail = "CPU " + m + Q;
        } else if (t == "Memory") {
            if (m == "utilization_percent")
                detail = "memory utilization" + Q + "%" +
                         (v > 90   ? " - critical memory pressure"
                          : v > 80 ? " - high memory usage"
                                   : "");
            else if (m == "available_mb")
                detail = "available memory" + Q + " MB" + (v < 500 ? " - low memory warning" : "");
            else
                detail = "memory " + m + Q;
        } else if (t == "GPU") {
            if (m == "utilization_percent")
                detail = "GPU utilization" + Q + "%" + (v > 95 ? " - GPU at maximum capacity" : "");
            else if (m == "temperature")
                detail = "GPU temperature" + Q + "°C" + (v > 85 ? " - thermal limit approaching" : "");
            else if (m == "memory_used_mb")
                detail = "GPU memory usage" + Q + " MB";
            else
                detail = "GPU " + m + Q;
        } else if (t == "Disk") {
            if (m == "queue_length")
                detail = "disk queue length for " + id + Q + (v > 10 ? " - disk bottleneck detected" : "");
            else if (m == "response_time_ms")
                detail =
                    "disk response time for " + id + Q + " ms" + (v > 100 ? " - slow disk performance" : "");
            else if (m == "utilization_percent")
                detail = "disk utilization for " + id + Q + "%" + (v > 95 ? " - disk saturated" : "");
            else
                detail = "disk " + m + " for " + id + Q;
        } else if (t == "Network") {
            if (m == "bytes_sent" || m == "bytes_recv")
                detail = "network traffic on " + id + " (" + std::to_string(Whole(v / 1048576)) + " MB/s)" +
                         (v / 1048576 > 100 ? " - high network activity" : "");
            else if (m == "packets_lost")
                detail = "packet loss on " + id + Q + (v > 0 ? " - network quality issue" : "");
            else
                detail = "network " + m + " for " + id + Q;
        } else if (t == "Process") {
            const bool has = B.sample_count >= kNormalStatedSamples && B.mean >= 0;
            const std::string P =
                m == "cpu_usage" ? (has ? fmt::format(" (current: {}%, normal: {}%)", Whole(v), Whole(B.mean))
                                        : fmt::format(" (current: {}%)", Whole(v)))
                : m == "memory_mb"
                    ? (has ? fmt::format(" (current: {} MB, normal: {} MB)", Whole(v), Whole(B.mean))
                           : fmt::format(" (current: {} MB)", Whole(v)))
                    : "";
            if (m == "pid")
                detail = (id == "System interrupts" || id == "System Idle Process")
                             ? "system-level activity pattern anomaly"
                             : "abnormal behavior pattern for " + id;
            else if (m == "cpu_usage")
                detail = id == "System interrupts" ? "interrupt handling overhead" + P +
                                                         " - check Device Manager for problematic drivers"
                                                   : id + " CPU usage" + P;
            else if (m == "memory_mb")
                detail = "memory usage for " + id + P;
            else
                detail = m + " for " + id;
        } else {
            detail = m + " for " + t + " " + id;
        }
        std::string top;
        if (id == "System interrupts") top = GetTopProcessName();
        const bool more = B.sample_count >= kNormalStatedSamples && B.mean >= 0;
        if (t == "Process" && id == "System interrupts") {
            if (!top.empty()) {
                p.description = top + (s > 30 ? ": High resource usage detected"
                                              : ": Abnormal behavior pattern detected");
                p.component_id = top;
            } else {
                p.description = s > 30 ? "System: High resource activity detected - checking for cause"
                                       : "System: Abnormal pattern detected - identifying source";
            }
        } else if (t == "Process" && m == "cpu_usage") {
            p.description = id +
                            (v > 80   ? ": Excessive CPU usage"
                             : v > 50 ? ": High CPU usage"
                                      : ": Unusual CPU pattern") +
                            (more ? fmt::format(" (current: {}%, normal: {}%)", Whole(v), Whole(B.mean))
                                  : fmt::format(" ({}%)", Whole(v)));
        } else if (t == "Process" && m == "memory_mb") {
            p.description = id +
                            (v > 2000   ? ": Excessive memory usage"
                             : v > 1000 ? ": High memory usage"
                                        : ": Memory anomaly") +
                            (more ? fmt::format(" (current: {} MB, normal: {} MB)", Whole(v), Whole(B.mean))
                                  : fmt::format(" ({} MB)", Whole(v)));
        } else if (t == "Process") {
            p.description = id + ": " + detail;
        } else {
            p.description = std::string(s > 40   ? "Significant anomaly: "
                                        : s > 20 ? "Unusual pattern: "
                                                 : "Deviation detected: ") +
                            detail;
        }
        if (id == "System interrupts") {
            if (!top.empty()) {
                p.signals = {"Process " + top + " showing unusual behavior",
                             "Resource usage pattern changed from baseline"};
                if (s > 30) {
                    p.signals.push_back("Check if " + top + " is responding normally");
                    p.signals.push_back("Consider restarting " + top + " if issue persists");
                }
            } else {
                p.signals = {"System resource pattern anomaly detected"};
                if (s > 30) {
                    p.signals.push_back("Multiple processes may be involved");
                    p.signals.push_back("Check Task Manager for high resource usage");
                }
            }
        } else if (t == "Process" && m == "cpu_usage" && v > 30) {
            p.signals = {fmt::format("Process using {}% CPU", Whole(v))};
        } else if (t == "Process" && m == "memory_mb" && v > 500) {
            p.signals = {fmt::format("Memory usage: {} MB", Whole(v))};
        } else if (t == "CPU" && m == "utilization_percent") {
            p.signals = {fmt::format("CPU load: {}%", Whole(v))};
            if (v > 80) p.signals.push_back("Check for runaway processes");
        } else if (t == "CPU" && m == "temperature" && v > 70) {
            p.signals = {fmt::format("Temperature: {} °C", Whole(v)), "Check cooling system"};
        } else if (t == "Memory" && m == "utilization_percent" && v > 80) {
            p.signals = {fmt::format("Memory usage: {}%", Whole(v)),
                         "Consider closing applications or adding RAM"};
        } else if (t == "Memory" && m == "available_mb" && v < 1000) {
            p.signals = {fmt::format("Only {} MB available", Whole(v))};
        } else if (t == "GPU" && m == "utilization_percent" && v > 90) {
            p.signals = {fmt::format("GPU load: {}%", Whole(v)), "Heavy graphics workload detected"};
        } else if (t == "GPU" && m == "temperature" && v > 80) {
            p.signals = {fmt::format("GPU temp: {} °C", Whole(v))};
        } else if (t == "Disk" && m == "utilization_percent" && v > 90) {
            p.signals = {fmt::format("Disk {} at {}% utilization", id, Whole(v))};
        } else if (t == "Disk" && m == "queue_length" && v > 5) {
            p.signals = {fmt::format("Disk queue: {} operations pending", Whole(v))};
        } else if (t == "Network" && (m == "bytes_sent" || m == "bytes_recv")) {
            p.signals = {fmt::format("Traffic: {} MB/s", Whole(v / 1048576))};
        }
        p.signals.push_back(s > 40
                                ? fmt::format("Significant pattern deviation ({}% anomaly score)", Whole(s))
                            : s > 20 ? fmt::format("Moderate pattern deviation ({}% anomaly score)", Whole(s))
                                     : "Minor pattern deviation detected");
        store(p);
    }

    const std::int64_t now_ns = options_.clock->SteadyNanos();
    // 2. Thermal.
    if ((t == "CPU" || t == "GPU") && m == "temperature") {
        const std::string key = t + "_thermal";
        if (ThrottlePass(key, now_ns)) {
            const ComponentBaseline B = GetContextualBaseline(component_key, m, state_name);
            const double mean = B.mean;
            const double pct = (v - mean) / mean * 100;
            if (std::isfinite(pct) && pct >= kThermalMinRise && pct <= kThermalMaxRise &&
                v < kThermalCeiling) {
                PotentialAnomaly p = base("Thermal", std::min(pct / 100, kPotentialThreshold));
                double c = 0.3 * std::min(B.sample_count / 1000.0, 1.0) + std::min(pct / 100, 0.4) + 0.2;
                if (B.recent_values.size() >= 4) {
                    double above = 0;
                    for (double r : B.recent_values) above += r > 1.1 * mean;
                    c += 0.1 * above / static_cast<double>(B.recent_values.size());
                }
                p.confidence = clamp_conf(c);
                p.description =
                    fmt::format("{} temperature elevated: {}C ({}% above normal)", t, Whole(v), Whole(pct));
                p.signals = {fmt::format("Temperature: {}C vs normal {}C", Whole(v), Whole(mean))};
                store(p);
                ThrottleMark(key, now_ns);
            }
        }
    }
    // 3. Memory.
    if (t == "Memory" && m == "utilization_percent" && ThrottlePass("memory_usage", now_ns) &&
        v >= kMemoryFindingFrom && v <= kMemoryFindingTo) {
        const ComponentBaseline B = GetContextualBaseline("Memory", m, state_name);
        PotentialAnomaly p = base("Memory", (v - kMemoryFindingFrom) / 40);
        double c = 0.3 * p.score;
        if (B.std_dev > 0) c += std::min(std::fabs(v - B.mean) / B.std_dev / 10, 0.4);
        c += 0.2 * std::min(B.sample_count / 1000.0, 1.0);
        if (current_metrics_.cpu_usage > 70) c += 0.1;
        p.confidence = clamp_conf(c);
        p.description = fmt::format("Memory usage elevated: {}% utilization", Whole(v));
        p.signals = {fmt::format("Memory utilization: {}%", Whole(v))};
        store(p);
        ThrottleMark("memory_usage", now_ns);
    }
    // 4. Storage.
    if (t == "Disk") {
        std::string first;
        double score = -1;
        if (m == "queue_length" && v >= kQueueFindingFrom && v <= kQueueFindingTo) {
            first = fmt::format("Disk queue length elevated: {}", Whole(v));
            score = std::min(v / 40, kPotentialThreshold);
        } else if (m == "response_time" && v >= kResponseFindingFrom && v <= kResponseFindingTo) {
            first = fmt::format("Disk response time elevated: {}ms", Whole(v));
            score = std::min((v - kResponseFindingFrom) / 300, kPotentialThreshold);
        }
        if (score >= 0) {
            const ComponentBaseline B = GetContextualBaseline(d.component_id, "io_rate", state_name);
            PotentialAnomaly p = base("Storage", score);
            double c = 0.35 * score;
            if (B.sample_count > 10 && B.max_value > 0) c += std::min((v / (B.mean + 0.001) - 1) / 5, 0.35);
            c += 0.2 * std::min(B.sample_count / 500.0, 1.0) + (B.variance > 1000 ? 0.1 : 0.05);
            p.confidence = clamp_conf(c);
            p.description = first + " on " + d.component_id;
            p.signals = {fmt::format("{}: {:f}", m, v)};
            store(p);
        }
    }
    // 5. Network.
    if (t == "Network") {
        const std::string key = "network_" + m;
        if (ThrottlePass(key, now_ns)) {
            const ComponentBaseline B = GetContextualBaseline(component_key, m, state_name);
            const double mean = B.mean;
            std::string first;
            double score = -1;
            if ((m == "download_mbps" || m == "upload_mbps") && mean > 0) {
                const double r = v / mean;
                if (r >= kSpikeMinRatio && r <= kSpikeMaxRatio && v >= kSpikeMinMbps) {
                    first = fmt::format("Network {} spike: {} Mbps ({}x normal)", m, Whole(v), Whole(r));
                    score = std::min((r - kSpikeMinRatio) / 6, kPotentialThreshold);
                }
            } else if (m == "packet_loss_percent" && v >= kLossFindingFrom && v <= kLossFindingTo) {
                first = fmt::format("Network packet loss detected: {:f}%", v);
                score = v / 10;
            }
            if (score >= 0) {
                PotentialAnomaly p = base("Network", score);
                p.confidence = 0.65;
                p.description = first + " on " + d.component_id;
                p.signals = {fmt::format("{}: {:f}", m, v)};
                if (mean > 0) p.signals.push_back(fmt::format("Baseline: {}", Whole(mean)));
                store(p);
                ThrottleMark(key, now_ns);
            }
        }
    }
}

void CHEEngine::ProcessPerSampleChecks() {
    const std::int64_t n = total_samples_.load();
    if (n >= 1 && n % 30 == 0) {
        if (lstm_network_ && n >= 100) {
            const std::int64_t interval = n < 1000 ? 300 : n < 5000 ? 500 : 800;
            const std::int64_t last = last_lstm_training_sample_.load();
            const bool due = !first_training_done_ || n - last >= interval;
            first_training_done_ = true;
            if (due && !sequence_scorer_->IsTraining()) {
                KLOG(CheEngine, Debug,
                     "[CHE] Starting LSTM training at sample {} (last trained at sample {}, interval: {})", n,
                     last, interval);
                const bool started = options_.synchronous_training ? sequence_scorer_->TrainNow()
                                                                   : sequence_scorer_->StartTraining();
                if (started) {
                    last_lstm_training_sample_.store(n);
                    SaveLearningProgressToDatabase();
                }
            }
        }
        ApplyCriticalFixes();
    }
    if (n > 0 && n % 36000 == 0)
        KLOG(CheEngine, Debug, "[CHE] Auto-saving learning checkpoint ({} samples, {} anomalies)", n,
             total_anomalies_.load());
}

void CHEEngine::RunSeasonalStep(int hour) {
    struct Item {
        const char* word;
        double load, temp;
        bool ok;
    };
    std::vector<Item> items;
    {
        std::lock_guard lock(shared_mutex_);
        items.push_back({"CPU", shared_.last_cpu_load, shared_.last_cpu_temp,
                         shared_.has_cpu_load && shared_.has_cpu_temp});
        items.push_back({"GPU", shared_.last_gpu_load, shared_.last_gpu_temp,
                         shared_.has_gpu_load && shared_.has_gpu_temp});
    }
    for (const Item& it : items) {
        if (!it.ok) continue;
        const int band =
            std::clamp(static_cast<int>(std::isfinite(it.load) ? std::trunc(it.load / 20) : 0), 0, 5);
        const std::string key = BuildSeasonalKey(it.word, hour, band);
        double mean;
        std::int32_t count;
        {
            std::lock_guard lock(shared_mutex_);
            SeasonalEntry& e = seasonal_baselines_[key];
            e.mean = (e.count * e.mean + it.temp) / (e.count + 1);
            e.count += 1;
            mean = e.mean;
            count = e.count;
        }
        if (db_ && count % 25 == 0) {
            Database::DbOperationsHandler::SeasonalBaselineRow row;
            row.component_type = it.word;
            row.hour_of_day = hour;
            row.load_band = band;
            row.mean_temp = mean;
            row.sample_count = count;
            (void)db_->UpsertSeasonalBaseline(row);
        }
        const double excess = it.temp - mean;
        if (count >= 30 && excess > 8.0 && it.load >= band * 20 && it.load < band * 20 + 20) {
            ProposedEvent e;
            e.category = "degradation";
            e.component_type = it.word;
            e.component_id = std::string(it.word) + "0";
            e.metric_name = "same_load_hotter";
            e.units = "C";
            e.value = excess;
            e.reference = 2.0;
            e.confidence = 0.7;
            e.severity = excess > 15.0 ? 2 : 1;
            e.summary = std::string(it.word) + " runs hotter at same load";
            e.evidence = fmt::format("At ~{}-{}% load, temp {:.1f}C vs baseline ~{:.1f}C.", band * 20,
                                     band * 20 + 20, it.temp, mean);
            e.reason_codes = {"same_load_hotter", "thermal_rise"};
            e.source = "CHE_SeasonalBaseline";
            e.timestamp = options_.clock->NowTicks();
            e.ttl_seconds = 3600;
            (void)SubmitProposal(e);
            std::function<void()> flush;
            {
                std::lock_guard lock(hooks_mutex_);
                flush = hooks_.cloud_flush_request;
            }
            try {
                if (flush) flush();
            } catch (...) {
            }
        }
    }
}

}  // namespace Korvalis::CHE
