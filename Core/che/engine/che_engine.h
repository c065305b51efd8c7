// The CHE learning engine: takes the telemetry batches of the collector, runs every sample on
// its own worker through baselines, models, detection and alert generation, keeps its learning
// state in SQLite and answers status, statistics and JSON views.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/common/che_engine_interface.h"
#include "Core/che/decisions/decision_record_source.h"
#include "Core/che/engine/che_engine_hooks.h"
#include "Core/che/memory/behavioral_signatures.h"
#include "Core/che/memory/pattern_memory.h"
#include "Core/che/memory/state_metrics.h"
#include "Core/che/memory/system_state_detector.h"
#include "Core/che/persistence/ai_save_manager.h"
#include "Core/che/persistence/che_save_types.h"
#include "Core/che/sequence/che_engine_sequence.h"
#include "Core/che/sequence/lstm_network.h"
#include "Core/che/watch/condition_watch.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}
namespace Korvalis::CHE::V3 {
class EvolvingNeuralNetwork;
}

namespace Korvalis::CHE {

class EngineComponents;

// One entry of the per-sample signal list; `reference` is the baseline mean the value was
// compared with, `strength` how far it lies out, in standard deviations.
struct ModelSignal {
    std::string source;
    std::string metric;
    double value = 0;
    double reference = 0;
    double strength = 0;
    std::int64_t time = 0;  // steady nanoseconds
};

struct CorrelationResult {
    bool correlated = false;
    double confidence = 0;
    std::vector<ModelSignal> correlated_signals;
    std::string description;
    std::string recommendation;
};

// Per-key running statistics of recent values, checked with a z-score and a sudden-change test.
// A run of values the z-score test flags is judged against the window as it stood before the
// run: the run joins the window when it ends or once it holds kHeldBack values, so a lasting
// change becomes the new normal after a minute at the 5 s feed instead of hiding itself after a
// few samples, and a short burst still counts towards the spread of what is normal. At most
// kMaxKeys keys are kept; a new one beyond them replaces the key observed least recently.
class StatisticalDetector {
  public:
    static constexpr std::size_t kWindow = 100;
    static constexpr std::size_t kHeldBack = 12;
    static constexpr std::size_t kMaxKeys = 2048;

    struct Result {
        double score = 0;
        std::string type = "normal";
        std::string description = "Value within normal range";
        std::vector<std::string> details;
        // How far the value lies out: standard deviations from the window's mean, and the
        // change relative to the mean of the last five values (0 when not computed).
        double z_score = 0;
        double change = 0;
        // The window's mean the value was judged against (absent before the key has a window).
        std::optional<double> mean;
    };

    Result StatisticalCheck(const std::string& key, double value) const;
    // Adds the value to the key's window (or holds a flagged one back, see above) and refreshes
    // its mean and standard deviation.
    void Observe(const std::string& key, double value);
    std::size_t KeyCount() const;

  private:
    struct Stats {
        std::deque<double> recent;
        std::vector<double> held;  // the current run of flagged values, oldest first
        double mean = 0;
        double std_dev = 0;
        std::list<std::string>::iterator seen;  // its place in seen_
    };
    static void Learn(Stats& s, double value);
    static void Refresh(Stats& s);
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Stats> table_;
    std::list<std::string> seen_;  // the keys, most recently observed first
    double weight_ = 1.0;
    double z_threshold_ = 3.0;
};

// A model's errors per metric, as a slow running mean and variance: the model's own threshold
// for each metric (mean + 3 standard deviations of its errors). An error is judged against the
// errors seen before it, and only once the model is trained and the metric has history; keys
// beyond the cap are never judged.
class ModelErrorThresholds {
  public:
    static constexpr std::int64_t kMinErrors = 100;
    static constexpr std::size_t kMaxKeys = 512;

    struct Judgement {
        double error = 0;
        double threshold = 0;  // 0: not judged
    };
    Judgement Judge(const std::string& key, double error, bool model_trained);

  private:
    struct Stats {
        double mean = 0;
        double variance = 0;
        std::int64_t count = 0;
    };
    std::unordered_map<std::string, Stats> stats_;
};

// Everything a test or the service may inject. Empty paths and functions mean "the real one".
struct EngineOptions {
    std::shared_ptr<const Clock> clock = SystemClock();
    // Seeds for the models and the id generator; the random device when empty.
    SeedSource seeds;
    // Folder of lstm_model.dat and neural_network.dat; default <ProgramData>/Korvalis/che_ai.
    std::filesystem::path model_folder;
    // ProgramData root searched for the legacy "Korvalis/database" folder; default $ProgramData.
    std::filesystem::path data_root;
    // Folder of the executable (second legacy folder); default the folder of /proc/self/exe.
    std::filesystem::path program_folder;
    // The priors thread looks at the clock at least once every 60 times this.
    std::chrono::milliseconds worker_wait{1000};
    std::chrono::milliseconds priors_first_delay{2000};
    std::chrono::milliseconds auto_save_delay{60000};
    std::chrono::milliseconds lstm_stop_wait{10000};
    // Samples waiting for the worker; older whole batches are dropped beyond it.
    std::size_t max_queued_samples = 6000;
    // Builds the LSTM, the evolving network, the pattern memory, the state detector and the
    // signature collector (tests of single stages may switch them off).
    bool with_models = true;
    // Loads stored behavioural signatures at construction (needs the service database).
    bool signatures_from_database = false;
    // Trains the LSTM on the worker itself instead of a thread of its own (replays, tests).
    bool synchronous_training = false;
    // Builds the decision manager, alert pipeline, thresholds, confidence calculator, feedback
    // learning, analysers and save manager and routes the hooks to them.
    bool with_components = false;
    // Throttles and waits of the save manager (its defaults when empty).
    std::optional<SaveManagerTimings> save_timings;
};

// The unit a figure of the feed is read in ("%", "°C", "MiB"), empty for a figure whose unit the
// engine does not know: a finding about such a figure is stated by its score.
std::string ReadingUnits(const std::string& metric);

class CHEEngine : public ITelemetryIntake, public korvalis::service::IDecisionRecordSource {
  public:
    struct TelemetryData {
        std::string component_type;
        std::string component_id;
        std::string metric_name;
        double value = 0;
        std::int64_t batch_timestamp = 0;  // steady nanoseconds
        std::int32_t batch_number = 0;
        bool last_in_batch = false;
    };

    struct ProcessSample {
        std::string process_name;
        double cpu_percent = 0;
        double memory = 0;
        double disk_io = 0;
        double network_io = 0;
        double gpu_percent = 0;
        std::int64_t time = 0;  // 100-ns ticks
        std::uint32_t pid = 0;  // 0: unknown
        std::string path;
        double disk_write = 0;  // MiB/s; 0 when not measured
    };

    // The program holding most of a resource, and its instance that holds most of it.
    struct ResourceHolder {
        std::string name;
        std::uint32_t pid = 0;  // 0: unknown
        std::string path;
    };

    struct ComponentBaseline {
        double mean = 0;
        double std_dev = 0;
        double variance = 0;
        double min_value = std::numeric_limits<double>::max();
        double max_value = -std::numeric_limits<double>::max();
        double m2 = 0;
        std::int32_t sample_count = 0;
        std::deque<double> recent_values;
    };

    struct AnomalyReport {
        std::string anomaly_id;
        std::string component_type;
        std::string component_id;
        double score = 0;
        double confidence = 0;
        std::string severity;
        std::string description;
        std::string recommendation;
        std::vector<std::string> signals;
        std::int64_t timestamp = 0;  // Unix seconds
        // Already counted by the detection step (a counted anomaly offered as an alert).
        bool counted = false;
        // The reading the finding is about, in reading_units, and the learned normal it was
        // measured against; absent when the finding is not about one reading.
        std::optional<double> reading;
        std::optional<double> normal;
        std::string reading_units;
        // The process a process finding is about (pid 0: unknown).
        std::uint32_t process_pid = 0;
        std::string process_path;
    };

    struct PotentialAnomaly {
        std::string anomaly_id;
        std::string model_source;
        std::string component_type;
        std::string component_id;
        std::string description;
        double score = 0;
        double confidence = 0;
        double margin = 0;
        double threshold = 0;
        std::int64_t timestamp = 0;  // Unix seconds
        std::string severity;
        bool rising = false;
        std::vector<std::string> signals;
        // The metric the finding is about; empty when it concerns the whole component.
        std::string metric;
        // As in AnomalyReport.
        std::optional<double> reading;
        std::optional<double> normal;
        std::string reading_units;
        std::uint32_t process_pid = 0;
        std::string process_path;
    };

    struct GeneratedAlert {
        std::string alert_id;
        std::int32_t level = 1;
        std::string title;
        std::string description;
        std::string recommendation;
        double confidence = 0;
        std::vector<std::string> signals;
        std::vector<std::string> affected_components;
        bool high_confidence = false;
        std::int64_t timestamp = 0;
        std::string state_name;
    };

    struct AnomalyHistoryEntry {
        std::string key;
        double value = 0;
        double baseline_mean = 0;
        double baseline_std = 0;
        std::string context;
        std::int64_t time = 0;  // 100-ns ticks
        std::string component;
        std::string second_part;
    };

    struct AnomalyPersistence {
        std::string metric_key;
        std::string component_id;
        std::int64_t first_seen = 0;  // steady nanoseconds
        std::int64_t last_seen = 0;
        std::int32_t occurrences = 0;
        double highest_score = 0;
        bool active = false;
    };

    struct EngineStatus {
        std::string phase;
        std::int32_t phaseNumber = 0;
        double learningProgress = 0;
        bool isActive = false;
        std::int64_t lastUpdateTime = 0;
        std::int32_t totalAnomaliesDetected = 0;
        double confidenceScore = 0;
        bool pipelineEnabled = true;
        bool neuralExpansionEnabled = true;
        double growthThreshold = 0;
        double pruneThreshold = 0;
        std::uint32_t growthCooldownMs = 0;
        std::uint32_t minNeuronAgeCycles = 0;
        std::uint32_t warmupPredictions = 0;
        bool tuningEnabled = false;
        // Whole batches dropped at intake because the worker fell behind.
        std::int64_t droppedBatches = 0;
        // Records never learned from: those of the dropped batches and those left at a stop.
        std::int64_t droppedSamples = 0;
        // Records still queued when the worker last stopped (its sample in progress finished).
        std::int64_t droppedAtStop = 0;
    };

    // Every optional figure is absent until something measured it.
    struct Statistics {
        std::int32_t totalSamplesProcessed = 0;
        std::int32_t totalAnomaliesDetected = 0;
        std::int32_t totalPatternsLearned = 0;
        std::int32_t totalBehavioralSignatures = 0;
        double averageConfidence = 0;
        // Mean error of the evolving network's training steps since it last grew.
        std::optional<double> neuralNetworkError;
        // User verdicts so far, and the two rates taken from them.
        std::int32_t feedbackCount = 0;
        std::optional<double> falsePositiveRate;
        std::optional<double> detectionAccuracy;
        // Bytes held by the models' parameters and learned records, in MiB.
        double memoryUsageMB = 0;
        // Wall time the worker spent on one sample (all its records), a running mean.
        std::optional<double> processingTimeMs;
        // Mean reconstruction error of the sequences the LSTM scored (after training).
        std::optional<double> lstmReconstructionError;
        std::int32_t lstmProcessedSamples = 0;
        std::int32_t lstmBatchesProcessed = 0;
        // The LSTM's configured learning rate.
        double lstmLearningRate = 0.001;
        // Training steps the evolving network has run since it last grew.
        std::int32_t nnTrainingCycles = 0;
        bool isTraining = false;
        // Sample number at which the LSTM last trained (absent while it never has).
        std::optional<std::int64_t> lastTrainingSample;
        std::int32_t trainingBatchSize = 32;
        std::int32_t samplesUntilNextTraining = 0;
    };

    struct LearningStage {
        std::int32_t number = 0;
        std::string name;
        std::string status;
        double progress = 0;
        std::int32_t samplesCollected = 0;
        std::int32_t samplesRequired = 0;
    };

    struct LearningProgress {
        std::vector<LearningStage> stages;
        std::string currentPhase;
        double overallProgress = 0;
        // When the current phase should end at the pace measured so far (Unix ms).
        std::optional<std::int64_t> estimatedCompletionTime;
    };

    // A model's score is absent while it has nothing to judge from.
    struct EnsembleStatus {
        std::optional<double> lstmScore, neuralScore, patternScore, statisticalScore, contextScore;
        std::string lstmStatus = "Learning", neuralStatus = "Learning", patternStatus = "Learning",
                    statisticalStatus = "Learning", contextStatus = "Learning";
    };

    struct PipelineStageStats {
        std::string name;
        std::int32_t processed = 0;
        std::int32_t passed = 0;
        std::int32_t rejected = 0;
        double passRate = 0;
    };

    struct PipelineStats {
        std::vector<PipelineStageStats> stages;
        std::int32_t totalProcessed = 0;
        std::int32_t alertsGenerated = 0;
        double rejectionRate = 0;
        std::int64_t windowSeconds = 0;
    };

    using AnomalyMemoryRecord = Korvalis::CHE::AnomalyMemoryRecord;

    struct BaselineSummary {
        double cpu = 0, memory = 0, gpu = 0, disk = 0, network = 0;
        double confidence = 0;
        std::int32_t sample_total = 0;
    };

    // A failure prediction the engine made from readings of this machine.
    struct MeasuredPrediction {
        std::string component_type;  // "CPU", "Memory", "GPU" or "Disk"
        std::string component_id;    // the same word, or the drive ("/", "/home")
        // The reading the prediction rests on, with its unit ("CPU temperature 54.0 °C"); empty
        // when that reading was never taken, so the prediction says nothing, and `missing`
        // names the reading ("no CPU temperature reading").
        std::string basis;
        std::string missing;
        FailureFinding finding;
        std::int64_t at = 0;  // 100-ns ticks
    };
    // The periodic analyses' latest results; each absent until its analysis first ran.
    struct AnalysisResults {
        std::vector<MeasuredPrediction> predictions;
        std::optional<HealthFinding> health;
        std::int64_t health_at = 0;
        std::optional<BottleneckFinding> bottleneck;
        std::int64_t bottleneck_at = 0;
    };
    // What the engine has been given: metric names by component type, and which readings
    // carried a real value (a temperature of 0 is no reading).
    struct Observations {
        std::vector<std::pair<std::string, std::vector<std::string>>> figures;
        bool cpu_temperature = false;
        bool gpu = false;
        bool gpu_temperature = false;
    };
    // A model file that could not be loaded, kept aside; the model started fresh.
    struct ModelReset {
        std::string model;    // "LSTM" or "neural network"
        std::string file;     // the file that was refused
        std::string kept_as;  // the copy kept aside
        std::int64_t at = 0;  // 100-ns ticks
    };
    // How fast the engine learns, from the clock: absent until it has run for a while.
    struct LearningPace {
        std::optional<double> samples_per_minute;
        std::optional<double> seconds_until_next_phase;  // absent in the last phase too
    };

    struct PhaseInfo {
        const char* name;
        std::int64_t target;
    };
    static constexpr PhaseInfo kPhases[5] = {{"Initial Learning", 500},
                                             {"Pattern Discovery", 2000},
                                             {"Behavior Profiling", 5000},
                                             {"Deep Learning", 10000},
                                             {"Continuous Refinement", 20000}};

    // The process-wide engine.
    static CHEEngine& GetInstance();

    explicit CHEEngine(EngineOptions options = {});
    ~CHEEngine() override;
    CHEEngine(const CHEEngine&) = delete;
    CHEEngine& operator=(const CHEEngine&) = delete;

    // --- lifecycle ---
    // Connects storage (null: the process-wide handler), restores learning data and models,
    // starts the save hooks. Data errors are logged and skipped; false only when a step threw.
    bool Initialize(std::shared_ptr<void> unused, Database::DbOperationsHandler* db);
    bool Start();
    // Stops the threads and saves. True when the final saves were stored (or the engine was not
    // running), false when one failed.
    bool Stop();
    bool IsRunning() const { return running_.load(); }
    // Components the engine calls out to (decisions, pipeline, analyses, saves, cloud).
    void SetHooks(EngineHooks hooks);
    EngineHooks Hooks() const;
    // The owned components (null unless built with them).
    EngineComponents* Components() { return components_.get(); }

    // --- intake ---
    void ProcessTelemetryBatch(const TelemetryBatch& batch) override;
    void ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent,
                            double memory, double disk_io, double network_io, double gpu_percent) override;
    void ProcessProcessSample(const ProcessIdentity& id, double cpu_percent, double memory, double disk_io,
                              double network_io, double gpu_percent, double disk_write = 0) override;
    void ProcessSMARTData(const std::string& drive, std::int32_t reallocated, std::int32_t pending,
                          std::int32_t uncorrectable, std::int32_t crc, std::int32_t power_on_hours,
                          std::int32_t power_cycles, std::int32_t temperature);
    // One verdict per anomaly: a repeat replaces the earlier one.
    void SubmitUserFeedback(const std::string& anomaly_id, bool incorrect);
    // Runs queued samples on the caller's thread until the queue is empty (replays and tests
    // without the worker); returns how many were processed.
    std::size_t DrainQueueForTesting();
    // Lets the intake accept samples without starting the worker (tests and the replay tool).
    void SetRunningForTesting(bool running) { running_.store(running); }
    // Starts from a learning state as a restore would leave it (replays of a later phase).
    void SetProgressForTesting(std::int32_t phase, std::int64_t total_samples);
    std::size_t QueueSize() const;

    // --- services for the components ---
    // Every proposal passes the condition watch first: a finding about an excursion this machine
    // makes as part of its normal is dropped, and one that is not yet shown to persist or
    // saturate is raised as an early warning at most.
    Decision SubmitProposal(const ProposedEvent& proposal);
    // The source named by the condition watch's own proposals.
    static constexpr const char* kWatchSource = ConditionWatch::kSource;
    std::string GetCurrentStateLabel() const;
    // The busiest process of the last 12 s (processes expected in the current state count less);
    // for "Memory" the one holding the most memory, for "CPU" the one using the most processor
    // time. Empty when none was seen.
    std::string GetTopProcessName(const std::string& resource = "") const;
    std::string GetMostActiveProcess() const;
    // The program holding most of a resource in the last 12 s ("Disk": the disk writer, "CPU":
    // the processor's user, "Memory": the memory's holder), when it holds at least the share the
    // watch's limits name of what all listed processes hold; none otherwise. A finding's text and
    // its cause line both name this one.
    std::optional<ResourceHolder> MainHolder(const std::string& resource) const;
    // The process a finding about `component_type` is caused by: the holder of memory or of the
    // disks' writes, or none; for the processor its holder, else its busiest process; for other
    // components the busiest process.
    std::string CauseProcessFor(const std::string& component_type) const;
    std::string ExportSignaturesJson(std::size_t max_count) const;
    void RecordAdviceResult(bool success, int latency_ms, bool cache_hit);
    void RecordConnectivityResult(bool ok);
    void RecordExportResult(bool ok);
    void RecordRollupFlush(int states, int samples);
    void SetKnownProcesses(std::int32_t state, std::unordered_set<std::string> names,
                           std::int64_t expiry_ticks);
    // When the priors refresh thread fetches next (100-ns ticks; 0 while it is not waiting).
    std::int64_t NextPriorsRefresh() const { return next_priors_refresh_.load(); }

    // --- status ---
    EngineStatus GetStatus() const;
    Statistics GetStatistics() const;
    LearningProgress GetLearningProgress() const;
    EnsembleStatus GetEnsembleStatus() const;
    PipelineStats GetPipelineStats(int hours) const;
    double GetFeedbackReliability() const;
    std::vector<AnomalyMemoryRecord> GetRecentAnomalies(int limit) const;
    std::vector<PotentialAnomaly> GetPotentialAnomalies() const;
    std::vector<GeneratedAlert> GetGeneratedAlerts() const;
    std::vector<AnomalyReport> GetRecentReports() const;
    bool IsDecisionPipelineEnabled() override { return decision_pipeline_enabled_; }
    std::vector<EarlyWarningRecord> GetEarlyWarnings() override;
    std::vector<AlarmRecord> GetActiveAlarms() override;
    std::int32_t AlarmsRaised() const {
        return alarms_raised_.load() + static_cast<std::int32_t>(watch_->AlarmsRaised());
    }
    std::int32_t AlertsBlocked() const { return alerts_blocked_.load(); }
    std::int32_t AlarmsAtLevel(int level) const;
    AnalysisResults GetAnalysisResults() const;
    Observations GetObservations() const;
    std::vector<ModelReset> GetModelResets() const;
    LearningPace GetLearningPace() const;
    std::int32_t ConfirmedFeedbackCount() const { return confirmed_feedback_count_.load(); }
    std::int32_t FalsePositiveFeedbackCount() const { return false_positive_feedback_count_.load(); }

    // --- JSON retrievers (every text parses as JSON) ---
    std::string GetBottleneckJson() const;
    std::string GetDegradationJson() const;
    std::string GetHealthPredictionsJson() const;
    std::string GetCloudStatsJson() const;
    std::vector<std::string> GetModelRecommendations() const;

    // --- learning data ---
    void SaveStateHistoryToDatabase();
    // Writes one state-history row and reports the real outcome (waits up to `wait` when the
    // row has to be queued; 0 means do not wait and report true once queued).
    bool WriteStateHistory(std::chrono::milliseconds wait);
    void SaveLearningProgressToDatabase();
    // Writes lstm_model.dat (once trained), neural_network.dat and the condition watch's state
    // into the model folder.
    bool SaveModels();
    bool SaveConditionWatch(const std::filesystem::path& file) const;
    // Loads what SaveModels wrote (Initialize does); a file that cannot be loaded is set aside.
    void LoadModels();
    BaselineSummary GetBaselineSummary() const;
    std::optional<ComponentBaseline> GetLearnedBaseline(const std::string& key) const;
    std::optional<ComponentBaseline> GetContextBaseline(const std::string& key) const;
    std::vector<std::pair<std::string, ComponentBaseline>> CopyContextBaselines() const;
    StateMetrics GetCurrentMetrics() const;
    std::int64_t TotalSamples() const { return total_samples_.load(); }
    std::int64_t PhaseSamples() const { return phase_samples_.load(); }
    std::int32_t CurrentPhase() const { return current_phase_.load(); }
    std::int64_t TotalAnomalies() const { return total_anomalies_.load(); }
    std::int64_t LastLstmTrainingSample() const { return last_lstm_training_sample_.load(); }
    std::filesystem::path ModelFolder() const;
    // The most recent per-record figures, for the replay tool and tests.
    struct RecordTrace {
        bool validated = false;
        bool anomaly_found = false;
        bool counted = false;
        double deviation = 0;
        double lstm_score = 0;
        // The evolving network's reconstruction error of the record (not its output).
        double network_score = 0;
    };
    RecordTrace LastTrace() const;
    // How many records reached each gate of detection and alerting since construction; where
    // evidence stops on its way to the decision manager.
    struct GateCounters {
        std::int64_t records = 0;               // validated records judged by the detection step
        std::int64_t deviation_signals = 0;     // contextual deviation above 3
        std::int64_t statistical_signals = 0;   // statistical z-score above 3 beside such a deviation
        std::int64_t lstm_signals = 0;          // sequence model error above its threshold
        std::int64_t network_signals = 0;       // evolving network error above its threshold
        std::int64_t correlated = 0;            // two or more strong signals
        std::int64_t found = 0;                 // the statistical check agreed: an anomaly
        std::int64_t counted = 0;               // beyond the learning phase's threshold
        std::int64_t potentials_offered = 0;    // potential anomalies given to the alert pipeline
        std::int64_t potentials_stored = 0;     // kept in the list (three stages or more)
        std::int64_t potentials_to_alerts = 0;  // every stage passed and above the producer's threshold
        std::int64_t reports_offered = 0;       // reports given to alert generation
        std::int64_t reports_proposed = 0;      // passed the gates and the cooldown: proposed
    };
    GateCounters Gates() const;
    SequenceScorer& Sequences() { return *sequence_scorer_; }
    // The owned models, for the save manager and the analyses (null when built without them).
    LSTMNetwork* Lstm() { return lstm_network_.get(); }
    PatternMemory* Patterns() { return pattern_memory_.get(); }
    BehavioralSignatureCollector* Signatures() { return signature_collector_.get(); }
    std::shared_ptr<V3::EvolvingNeuralNetwork> NeuralNetwork() const { return Network(); }
    std::optional<SystemState> DetectedState() const;
    SystemStateDetector* StateDetector() { return state_detector_.get(); }
    Database::DbOperationsHandler* DbHandler() const { return db_; }

    // --- pure helpers ---
    static bool ValidateTelemetryData(const TelemetryData& data);
    static CorrelationResult CorrelateSignals(const std::vector<ModelSignal>& signals);
    static double GetAnomalyThreshold(const std::string& key, int phase);
    static std::string GetStateName(int state);
    static std::string SanitizeText(const std::string& text, std::size_t max);
    static std::string NormalizeProcessName(std::string name);
    // The processor's idle time listed as a process ("System Idle Process", "Idle"): the
    // complement of the load, never judged as a program.
    static bool IsIdlePseudoProcess(const std::string& name);
    static double ComputeRmse(const std::vector<double>& a, const std::vector<double>& b);
    static std::string BuildSeasonalKey(const std::string& name, int hour, int band);
    static std::vector<double> BuildNetworkFeatures(const TelemetryData& data, const LocalTimeFields& local);
    static void AddToBaseline(ComponentBaseline& b, double x, bool with_range);
    // Default folder for the model files (<ProgramData>/Korvalis/che_ai or che_ai by the program).
    static std::filesystem::path DefaultModelFolder();

    // --- steps used by the pipeline, public so tests can drive them one by one ---
    void ProcessDataBatch(const TelemetryData& data);
    void UpdateLearningPhase();
    void UpdateBaseline(const std::string& component_key, const std::string& metric, double value);
    void UpdateStateBaseline(const std::string& metric_key, double value, const std::string& state);
    // A baseline is evidence once it holds this many samples. The state's own baseline (fed one
    // sample in ten) is the context once it has them; until then the metric's baseline over
    // every state is, so a young state baseline does not hide a mature one.
    static constexpr std::int32_t kKnownBaselineSamples = 100;
    ComponentBaseline GetContextualBaseline(const std::string& component_key, const std::string& metric,
                                            const std::string& context);
    std::vector<double> GetRecentValues(const std::string& key, std::size_t n) const;
    bool IsContextuallySignificant(const TelemetryData& data, const ComponentBaseline& baseline,
                                   double deviation, SystemState state) const;
    bool IsSustainedDeviation(const TelemetryData& data, double deviation);
    // A finding's score (0..1) at which the statistical check and the per-sample generators would
    // alert: an even chance. Their potential anomalies are the findings below it.
    static constexpr double kPotentialThreshold = 0.5;
    // Every potential anomaly is built here: a finding of `source` about one component, its score
    // against the threshold it stays below (the margin is the shortfall).
    static PotentialAnomaly MakePotential(std::string anomaly_id, std::int64_t timestamp, std::string source,
                                          std::string component_type, std::string component_id, double score,
                                          double threshold);
    // The potential anomaly of a report kept below its alert: the report's id, time, texts, figures,
    // signals and process.
    static PotentialAnomaly MakePotential(const AnomalyReport& r, std::string source, double threshold);
    void StorePotentialAnomaly(const PotentialAnomaly& p);
    // Keeps a report below its alert threshold as an early warning from `source`.
    void StoreEarlyWarning(const AnomalyReport& r, const char* source, double threshold);
    void GenerateAlert(const AnomalyReport& r);
    bool ShouldGenerateAlert(const AnomalyReport& r) const;
    GeneratedAlert BuildGeneratedAlert(const AnomalyReport& r) const;
    // The decision manager's proposal for a report and its generated alert.
    ProposedEvent ProposalFor(const AnomalyReport& r, const GeneratedAlert& g) const;
    bool IsDuplicateAlert(const GeneratedAlert& g);
    std::string GenerateAnomalyId();
    std::int32_t TrackAnomalyPersistence(const std::string& metric_key, const std::string& component_id,
                                         double score);
    // Forgets the tracker's entry: the anomaly it followed is over.
    void EndAnomalyPersistence(const std::string& metric_key, const std::string& component_id);
    void RecordAnomalyHistory(const std::string& key, double value, const ComponentBaseline& baseline,
                              const std::string& context);
    void RunBottleneckAnalysis(const StateMetrics& m);
    void RunDegradationAnalysis(const StateMetrics& m);
    void RunFailurePrediction(const StateMetrics& m);
    StatisticalDetector& Detector() { return statistical_detector_; }

  private:
    // Steps of the pipeline only the engine itself runs.
    void ApplyCriticalFixes();
    void ProcessPerSampleChecks();
    void RunSeasonalStep(int hour);
    // The analyses' results as the views show them (called by the analysis runners).
    void NoteFailureFinding(const std::string& component, const StateMetrics& m, const FailureFinding& f);
    void NoteDriveFinding(const std::string& drive, const DiskFigures& d, const FailureFinding& f);
    void NoteHealthFinding(const HealthFinding& r);
    void NoteBottleneckFinding(const BottleneckFinding& a);
    struct SeasonalEntry {
        double mean = 0;
        std::int32_t count = 0;
    };
    // Figures the worker publishes for the readers on other threads.
    struct SharedFigures {
        StateMetrics current;
        double last_cpu_load = 0, last_cpu_temp = 0, last_gpu_load = 0, last_gpu_temp = 0;
        bool has_cpu_load = false, has_cpu_temp = false, has_gpu_load = false, has_gpu_temp = false;
    };

    void WorkerThreadFunc();
    void PriorsThreadFunc();
    void AutoSaveEnableFunc();
    void ProcessOneQueued(TelemetryData data);
    // Records which figures arrive with a real value (worker thread).
    void Observe(const TelemetryData& data);
    void CloseSample();
    // One process's sample; `signature_path` is the path its behavioural signature records.
    void ProcessOneProcess(const ProcessIdentity& id, const std::string& signature_path, double cpu,
                           double memory, double disk, double network, double gpu, double disk_write = 0);
    // The account `pid` runs as; empty when it cannot be read.
    static std::string ProcessUser(std::uint32_t pid);
    WatchServices MakeWatchServices();
    // The condition watch's time: the steady clock, in seconds.
    double WatchSeconds() const { return static_cast<double>(options_.clock->SteadyNanos()) / 1e9; }
    using NetworkJudgement = ModelErrorThresholds::Judgement;
    bool DetectAndCount(const TelemetryData& data, const std::string& component_key,
                        const std::string& metric_key, const std::string& state_name, SystemState state,
                        double lstm_score, double lstm_ratio, const NetworkJudgement& network);
    void RunPotentialGenerators(const TelemetryData& data, const std::string& component_key,
                                const std::string& state_name, double lstm_score,
                                const std::vector<std::string>& evidence);
    void RaiseCountedAnomaly(const TelemetryData& data, const ComponentBaseline& baseline, double strength,
                             double threshold, const CorrelationResult& correlation);
    void StorePotential(const PotentialAnomaly& p, bool counted);
    bool ThrottlePass(const std::string& key, std::int64_t now_ns);
    void ThrottleMark(const std::string& key, std::int64_t now_ns);
    void SaveBaselineToDatabase(const std::string& key, const ComponentBaseline& b,
                                const std::string& context);
    bool LoadLearningDataFromDatabase();
    void LoadLearningProgressFromDatabase();
    std::uint32_t NextSeedValue() const;
    std::shared_ptr<V3::EvolvingNeuralNetwork> Network() const;
    std::shared_ptr<V3::EvolvingNeuralNetwork> MakeNetwork() const;
    SystemState CurrentState() const;
    std::int64_t NowSeconds() const { return options_.clock->NowTicks() / kTicksPerSecond; }
    void Dashboard(std::int64_t total);

    EngineOptions options_;
    EngineHooks hooks_;
    mutable std::mutex hooks_mutex_;

    // Models. The network is shared: readers take a copy, a broken one is swapped whole.
    std::shared_ptr<V3::EvolvingNeuralNetwork> neural_network_;
    mutable std::mutex network_mutex_;
    std::unique_ptr<PatternMemory> pattern_memory_;
    StatisticalDetector statistical_detector_;
    std::unique_ptr<SystemStateDetector> state_detector_;
    std::unique_ptr<LSTMNetwork> lstm_network_;
    std::unique_ptr<SequenceScorer> sequence_scorer_;
    std::unique_ptr<BehavioralSignatureCollector> signature_collector_;

    bool decision_pipeline_enabled_ = true;
    bool neural_expansion_enabled_ = true;
    double growth_threshold_ = 0.22;
    double prune_threshold_ = 0.01;
    std::int32_t growth_cooldown_ms_ = 5000;
    std::int32_t min_neuron_age_cycles_ = 500;
    std::int32_t warmup_predictions_ = 500;
    bool tuning_enabled_ = false;

    // Worker-owned current sample; readers get the published copy.
    StateMetrics current_metrics_;
    mutable std::mutex shared_mutex_;
    SharedFigures shared_;
    std::unordered_map<std::string, SeasonalEntry> seasonal_baselines_;  // under shared_mutex_

    std::atomic<bool> running_{false};
    std::atomic<std::int32_t> current_phase_{0};
    std::atomic<std::int64_t> total_samples_{0};
    std::atomic<std::int64_t> phase_samples_{0};
    std::atomic<std::int64_t> total_anomalies_{0};
    std::atomic<std::int64_t> last_lstm_training_sample_{0};
    std::atomic<std::int32_t> patterns_learned_{0};
    std::atomic<std::int32_t> signature_count_{0};

    std::thread worker_thread_;
    std::deque<TelemetryData> telemetry_queue_;
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::atomic<std::int64_t> dropped_batches_{0};
    std::atomic<std::int64_t> dropped_samples_{0};
    std::atomic<std::int64_t> dropped_at_stop_{0};
    std::int32_t batch_number_ = 0;       // collector thread only
    std::int32_t batch_log_counter_ = 0;  // collector thread only
    std::int64_t previous_batch_ns_ = -1;

    mutable std::mutex report_mutex_;
    std::deque<AnomalyReport> recent_reports_;
    std::int64_t startup_grace_end_ = 0;  // 100-ns ticks
    mutable std::mutex alert_mutex_;
    std::deque<GeneratedAlert> generated_alerts_;
    std::unordered_map<std::string, std::int64_t> alert_cooldowns_;
    mutable std::mutex potential_mutex_;
    std::deque<PotentialAnomaly> potential_anomalies_;
    std::unordered_map<std::string, std::int64_t> potential_throttle_;
    std::atomic<std::int32_t> alarms_raised_{0};
    std::atomic<std::int32_t> alerts_blocked_{0};
    std::atomic<std::int32_t> alarms_by_level_[4] = {};  // levels 4, 3, 2, 1
    mutable std::atomic<std::int32_t> alert_check_calls_{0};
    std::mutex persistence_mutex_;
    std::unordered_map<std::string, AnomalyPersistence> persistence_table_;

    std::atomic<std::int32_t> confirmed_feedback_count_{0};
    std::atomic<std::int32_t> false_positive_feedback_count_{0};
    // The verdict counted for each anomaly (true: incorrect), oldest first, so that a repeat
    // replaces it instead of counting again.
    std::mutex feedback_mutex_;
    std::unordered_map<std::string, bool> feedback_verdicts_;
    std::deque<std::string> feedback_order_;

    Database::DbOperationsHandler* db_ = nullptr;

    std::unordered_map<std::string, ComponentBaseline> learned_baselines_;
    std::unordered_map<std::string, ComponentBaseline> context_statistics_;
    mutable std::mutex baseline_mutex_;
    std::unordered_map<std::string, std::deque<std::pair<double, std::int64_t>>> sustained_windows_;
    std::mutex sustained_mutex_;

    std::vector<ProcessSample> recent_processes_;
    mutable std::mutex process_mutex_;

    // The temperature marks the feed gave per "type:id" (a drive's warning and critical
    // temperatures), as last given.
    std::unordered_map<std::string, TemperatureMarks> feed_temperature_marks_;
    mutable std::mutex temperature_marks_mutex_;

    std::deque<AnomalyHistoryEntry> anomaly_history_;
    std::vector<AnomalyHistoryEntry> anomaly_history_list_;
    mutable std::mutex history_mutex_;

    mutable std::mutex known_process_mutex_;
    std::unordered_map<std::int32_t, std::unordered_set<std::string>> expected_processes_;
    std::int64_t expected_processes_expiry_ = 0;

    std::thread priors_thread_;
    std::atomic<std::int64_t> next_priors_refresh_{0};
    bool priors_running_ = false;  // under priors_mutex_
    std::mutex priors_mutex_;
    std::condition_variable priors_cv_;
    std::thread priors_first_thread_;
    std::thread auto_save_thread_;
    bool auto_save_waiting_ = false;  // under priors_mutex_

    std::mutex id_mutex_;
    std::mt19937 id_rng_;

    // Worker-only counters of the pipeline.
    std::int32_t rejected_records_ = 0;
    std::int32_t lstm_log_count_ = 0;
    std::int32_t nn_training_number_ = 0;
    // The evolving network's reconstruction errors: its own threshold per metric.
    ModelErrorThresholds network_errors_;
    std::int64_t network_train_steps_ = 0;
    double previous_nn_error_ = -1.0;
    std::int32_t below_threshold_logs_ = 0;
    std::int32_t process_checks_ = 0;
    bool first_training_done_ = false;
    mutable std::mutex trace_mutex_;
    RecordTrace last_trace_;
    struct AtomicGates {
        std::atomic<std::int64_t> records{0}, deviation_signals{0}, statistical_signals{0}, lstm_signals{0},
            network_signals{0}, correlated{0}, found{0}, counted{0}, potentials_offered{0},
            potentials_stored{0}, potentials_to_alerts{0}, reports_offered{0}, reports_proposed{0};
    };
    AtomicGates gates_;

    // What arrived, and the analyses' latest results (under analysis_mutex_).
    mutable std::mutex analysis_mutex_;
    std::map<std::string, std::set<std::string>> observed_figures_;
    AnalysisResults analysis_;
    std::vector<ModelReset> model_resets_;
    std::atomic<bool> seen_cpu_temperature_{false};
    std::atomic<bool> seen_gpu_{false};
    std::atomic<bool> seen_gpu_temperature_{false};
    // Per-sample processing time (worker only, published as an atomic) and the learning pace:
    // the first and the latest sample of this run and when they were taken.
    double sample_ms_accumulated_ = 0;
    std::atomic<double> processing_ms_mean_{-1.0};
    std::atomic<std::int64_t> pace_start_ns_{-1};
    std::atomic<std::int64_t> pace_start_samples_{0};
    std::atomic<std::int64_t> pace_last_ns_{-1};
    std::atomic<std::int64_t> pace_last_samples_{0};

    // The condition watch, fed by the worker and the process intake; saved with the models.
    std::unique_ptr<ConditionWatch> watch_;

    // Last member: destroyed first, while everything its threads may call is still there.
    std::unique_ptr<EngineComponents> components_;
};

// Cloud counters of the process (seeded from che_cloud_stats by Initialize).
struct CloudCounters {
    std::atomic<std::int32_t> advice_success{0};
    std::atomic<std::int32_t> advice_failure{0};
    std::atomic<std::int32_t> advice_cache_hits{0};
    std::atomic<std::int64_t> advice_latency_total{0};
    std::atomic<std::int64_t> last_success_ms{0};
    std::atomic<std::int64_t> last_failure_ms{0};
    std::atomic<std::int64_t> conn_last_ok_ms{0};
    std::atomic<std::int64_t> conn_last_err_ms{0};
    std::atomic<std::int32_t> rollup_flushes{0};
    std::atomic<std::int64_t> rollup_states_total{0};
    std::atomic<std::int64_t> rollup_samples_total{0};
};
CloudCounters& EngineCloudCounters();

}  // namespace Korvalis::CHE
