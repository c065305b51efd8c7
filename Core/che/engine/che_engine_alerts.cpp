// Potential anomalies and alerts: identifiers, the persistence tracker and history, storing a
// potential anomaly through the alert pipeline, and the gates, duplicates and proposal of an alert.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Core/che/engine/che_engine.h"
#include "Core/shared-utils/logger.h"
#include "platform/machine_info.h"
#include "platform/process_table.h"
#include "platform/text_parse.h"

namespace Korvalis::CHE {

namespace {

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// An alert needs a finding more likely than not, with a margin; from kHighAlertConfidence it is a
// critical, high-confidence one, from kTopAlertConfidence the top level.
constexpr double kMinAlertConfidence = 0.6;
constexpr double kHighAlertConfidence = 0.8;
constexpr double kTopAlertConfidence = 0.95;
// A finding of the same producer and component within five minutes, its score within this of the
// earlier one's, is the same finding again: the earlier entry is refreshed.
constexpr std::int64_t kMergeSeconds = 300;
constexpr double kMergeScoreDistance = 0.1;
// Potential anomalies kept for the views.
constexpr std::size_t kMaxPotentials = 500;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identifiers, persistence tracker, history

std::string CHEEngine::GenerateAnomalyId() {
    // Builds "CHE_" followed by 16 lowercase hex digits drawn from the engine's shared generator.
    // The lock is taken before the loop because that generator is shared state that concurrent
    // callers would otherwise advance at the same time.
    static const char hex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> d(0, 15);
    std::string id = "CHE_";
    std::lock_guard lock(id_mutex_);
    for (int i = 0; i < 16; ++i) id += hex[d(id_rng_)];
    return id;
}

// Returns how many whole seconds the key has been seen without a gap of 31 seconds or more,
// measured on the steady clock. A first sighting returns 0. For example, sightings at 0 s and 10 s
// return 0 and then 10, and a further sighting at 45 s (a 35 s gap) restarts the run and returns 0
// again.
std::int32_t CHEEngine::TrackAnomalyPersistence(const std::string& metric_key,
                                                const std::string& component_id, double score) {
    std::lock_guard lock(persistence_mutex_);
    const std::int64_t now = options_.clock->SteadyNanos();
    const std::string key = metric_key + "_" + component_id;
    auto it = persistence_table_.find(key);
    std::int32_t result = 0;
    if (it == persistence_table_.end()) {
        // A new entry starts with this sighting as both its first and last time and one
        // occurrence, so a finding only gains persistence from its second report onward.
        persistence_table_[key] = {metric_key, component_id, now, now, 1, score, true};
        return 0;
    }
    AnomalyPersistence& e = it->second;
    // The gap is compared in nanoseconds. After a restart, result stays 0, so the caller sees the
    // run as brand new.
    if (now - e.last_seen >= 31000000000LL) {
        e.first_seen = now;
        e.occurrences = 1;
        e.highest_score = score;
    } else {
        ++e.occurrences;
        e.highest_score = std::max(e.highest_score, score);
        // Integer division truncates, so 2.9 s of persistence reports 2.
        result = static_cast<std::int32_t>((now - e.first_seen) / 1000000000LL);
    }
    e.last_seen = now;
    e.active = true;
    return result;
}

// Forgets the run so that the next TrackAnomalyPersistence call for the same pair starts again at
// 0. The key must be joined exactly as TrackAnomalyPersistence joins it, or nothing is erased.
void CHEEngine::EndAnomalyPersistence(const std::string& metric_key, const std::string& component_id) {
    std::lock_guard lock(persistence_mutex_);
    if (persistence_table_.empty()) return;
    persistence_table_.erase(metric_key + "_" + component_id);
}

// Records one observation against its baseline mean and deviation. The key is split into component
// and second part only when it holds at least two colons. For example, "CPU:usage:core0" gives
// "CPU" and "usage", while "CPU:usage" keeps both as "Unknown".
void CHEEngine::RecordAnomalyHistory(const std::string& key, double value, const ComponentBaseline& b,
                                     const std::string& context) {
    AnomalyHistoryEntry e{key,       value,    b.mean, b.std_dev, context, options_.clock->NowTicks(),
                          "Unknown", "Unknown"};
    const auto a = key.find(':');
    const auto c = a == std::string::npos ? std::string::npos : key.find(':', a + 1);
    if (c != std::string::npos) {
        e.component = key.substr(0, a);
        e.second_part = key.substr(a + 1, c - a - 1);
    }
    std::lock_guard lock(history_mutex_);
    // The entry is pushed into two containers, each capped at the newest 1000. The second push
    // moves e, so it must come after the copy into the first.
    anomaly_history_.push_back(e);
    while (anomaly_history_.size() > 1000) anomaly_history_.pop_front();
    anomaly_history_list_.push_back(std::move(e));
    if (anomaly_history_list_.size() > 1000) anomaly_history_list_.erase(anomaly_history_list_.begin());
}

// ---------------------------------------------------------------------------------------------
// Potential anomalies

CHEEngine::PotentialAnomaly CHEEngine::MakePotential(std::string anomaly_id, std::int64_t timestamp,
                                                     std::string source, std::string component_type,
                                                     std::string component_id, double score,
                                                     double threshold) {
    // Margin is threshold minus score, so it goes negative once the finding crosses its threshold.
    // For example, threshold 0.5 and score 0.7 give a margin of -0.2.
    PotentialAnomaly p;
    p.anomaly_id = std::move(anomaly_id);
    p.model_source = std::move(source);
    p.component_type = std::move(component_type);
    p.component_id = std::move(component_id);
    p.score = score;
    p.threshold = threshold;
    p.margin = threshold - score;
    p.timestamp = timestamp;
    return p;
}

CHEEngine::PotentialAnomaly CHEEngine::MakePotential(const AnomalyReport& r, std::string source,
                                                     double threshold) {
    // Copies the report's description, confidence, severity, signals, reading and process details
    // onto the basic potential. Rising is left at whatever a default PotentialAnomaly holds.
    PotentialAnomaly p = MakePotential(r.anomaly_id, r.timestamp, std::move(source), r.component_type,
                                       r.component_id, r.score, threshold);
    p.description = r.description;
    p.confidence = r.confidence;
    p.severity = r.severity;
    p.signals = r.signals;
    p.reading = r.reading;
    p.normal = r.normal;
    p.reading_units = r.reading_units;
    p.process_pid = r.process_pid;
    p.process_path = r.process_path;
    return p;
}

// Stores a finding that the detection step has not counted, so an alert raised from it later adds
// to total_anomalies_.
void CHEEngine::StorePotentialAnomaly(const PotentialAnomaly& p) { StorePotential(p, false); }

void CHEEngine::StoreEarlyWarning(const AnomalyReport& r, const char* source, double threshold) {
    PotentialAnomaly p = MakePotential(r, source, threshold);
    // The prefix is part of the description, so it also appears in the pipeline log lines and in
    // any alert title built from this finding.
    p.description = "[EARLY WARNING] " + p.description;
    StorePotentialAnomaly(p);
}

// Stores a finding and decides whether it becomes an alert. With no pipeline hook set, the finding
// is stored but alert and refresh stay false, so no alert or proposal follows. A pipeline
// exception or fewer than three passed stages returns before storing, so such a finding is counted
// as offered but never as stored.
void CHEEngine::StorePotential(const PotentialAnomaly& p, bool counted) {
    gates_.potentials_offered.fetch_add(1);
    bool alert = false;
    bool refresh = false;
    std::function<PipelineOutcome(const PipelineCandidate&)> pipeline;
    {
        std::lock_guard lock(hooks_mutex_);
        // The hook is copied under its lock and called after the lock is released, so a pipeline
        // that takes long does not hold hooks_mutex_.
        pipeline = hooks_.alert_pipeline;
    }
    if (pipeline) {
        const SystemState state = CurrentState();
        PipelineCandidate in;
        in.anomaly_id = p.anomaly_id;
        in.component = p.component_type;
        in.component_id = p.component_id;
        in.metric = p.model_source;
        // The 0..1 score is rescaled into the pipeline's units. A score of 0.6 becomes value 60,
        // deviation 60 and z-score 2.4.
        in.value = p.score * 100;
        in.deviation_percent = p.score * 100;
        in.z_score = p.score * 4;
        in.state = static_cast<std::int32_t>(state);
        // The signal count, plus one when the score exceeds 0.5, plus one when the description
        // names LSTM or Pattern. For example, two signals, score 0.6 and an "LSTM ..." description
        // give 4.
        in.correlated_signals =
            static_cast<std::int32_t>(p.signals.size()) + (p.score > 0.5 ? 1 : 0) +
            ((Contains(p.description, "LSTM") || Contains(p.description, "Pattern")) ? 1 : 0);
        // Five heuristic votes stand in for the number of agreeing models. A finding scoring above
        // 0.3 is lifted to at least two. For example, a lone Process finding at 0.35 gets one vote
        // from the process rule and is raised to 2.
        int agree = 0;
        if (p.model_source == "LSTM" || p.model_source == "LSTM_AUTOENCODER" ||
            Contains(p.description, "LSTM"))
            ++agree;
        if (p.model_source == "Behavioral" || p.model_source == "BEHAVIORAL" ||
            (p.component_type == "Process" && p.score > 0.2))
            ++agree;
        if (p.model_source == "PATTERN_MEMORY" || p.model_source == "BOTTLENECK_ANALYZER" ||
            Contains(p.description, "Pattern") || Contains(p.description, "Bottleneck"))
            ++agree;
        if (p.model_source == "FAILURE_PREDICTOR" || p.model_source == "DEGRADATION_SCORER" ||
            p.model_source == "DISK_PREDICTOR" || p.confidence > 0.6)
            ++agree;
        // Uses the rising flag of the finding as passed in, not of any stored entry, since the
        // stored flags are only updated further down.
        if (state != SystemState::IDLE && (p.score > 0.25 || p.rising)) ++agree;
        if (agree < 2 && p.score > 0.3) agree = 2;
        in.agreeing_models = agree;
        in.total_models = 5;
        // One history per producer, component and metric: unrelated findings of one component
        // must not lend each other their persistence.
        const std::string mk =
            p.model_source + "_" + p.component_type + (p.metric.empty() ? "" : "_" + p.metric);
        // Persistence is tracked for every finding that reaches the pipeline, even one that is
        // then rejected, so repeated rejected findings still build up sustained seconds.
        in.sustained_seconds = TrackAnomalyPersistence(mk, p.component_id, p.score);
        // The candidate carries the finding's own confidence, so a confident one can pass.
        in.confidence = p.confidence;
        PipelineOutcome verdict;
        try {
            verdict = pipeline(in);
        } catch (const std::exception& e) {
            KLOG(CheEngine, Warn, "[CHE] Alert pipeline error: {}", e.what());
            return;
        }
        // A finding rejected before stage 3 is dropped entirely: it is not merged, not stored and
        // not proposed.
        if (verdict.stages_passed < 3) {
            KLOG(CheEngine, Debug, "[CHE v2 FILTER] Anomaly '{}' rejected at stage {}: {}", p.description,
                 verdict.stages_passed, verdict.rejection_reason);
            return;
        }
        KLOG(CheEngine, Debug, "[CHE v2 VALIDATED] Early warning '{}' passed {} stages", p.description,
             verdict.stages_passed);
        // A weak or early signal stays one: only a finding beyond its producer's own threshold
        // that passed every stage goes on as an alert.
        alert = verdict.alert_generated && p.score > p.threshold;
        // A counted anomaly held back only because its alert was raised moments ago: the
        // evidence persists, and the decision manager, which weighs repeated proposals of one
        // track, is told so (no second alert is generated).
        refresh = counted && !alert && verdict.stages_passed == 6 && p.score > p.threshold;
    }
    // From here the finding is stored even when it neither alerts nor refreshes.
    gates_.potentials_stored.fetch_add(1);
    std::unique_lock lock(potential_mutex_);
    const std::int64_t now = NowSeconds();
    bool merged = false;
    // Walks from the newest entry back and stops at the first one older than kMergeSeconds. For
    // example, an earlier entry with score 0.62 and a new one with 0.70 from the same producer and
    // component merge, and the stored score becomes 0.70. The earlier entry keeps its own id and
    // description.
    for (auto it = potential_anomalies_.rbegin(); it != potential_anomalies_.rend(); ++it) {
        if (now - it->timestamp > kMergeSeconds) break;
        if (it->component_type == p.component_type && it->component_id == p.component_id &&
            it->model_source == p.model_source && std::fabs(it->score - p.score) < kMergeScoreDistance) {
            it->timestamp = now;
            it->score = p.score;
            it->margin = p.margin;
            merged = true;
            break;
        }
    }
    if (!merged) {
        // An unmerged finding is appended and the oldest entries are dropped beyond
        // kMaxPotentials.
        potential_anomalies_.push_back(p);
        while (potential_anomalies_.size() > kMaxPotentials) potential_anomalies_.pop_front();
    }
    // Marks the back entry as rising when its score beats the nearest earlier entry of the same
    // component and type, whatever producer that earlier entry came from.
    if (potential_anomalies_.size() >= 2) {
        PotentialAnomaly& newest = potential_anomalies_.back();
        for (auto it = potential_anomalies_.rbegin() + 1; it != potential_anomalies_.rend(); ++it) {
            if (it->component_id == newest.component_id && it->component_type == newest.component_type) {
                newest.rising = newest.score > it->score;
                break;
            }
        }
    }
    // The lock is released before alerting, because GenerateAlert and the proposal take their own
    // locks.
    lock.unlock();
    if (!alert && !refresh) return;
    // The report carries no recommendation, so the proposal's evidence gets no recommendation line
    // on this path.
    AnomalyReport r;
    r.anomaly_id = p.anomaly_id;
    r.component_type = p.component_type;
    r.component_id = p.component_id;
    r.score = p.score;
    r.confidence = p.confidence;
    // Confidence above 0.8 makes the report critical; anything else is a warning.
    r.severity = p.confidence > kHighAlertConfidence ? "critical" : "warning";
    r.description = p.description;
    r.signals = p.signals;
    r.timestamp = p.timestamp;
    r.counted = counted;
    r.reading = p.reading;
    r.normal = p.normal;
    r.reading_units = p.reading_units;
    r.process_pid = p.process_pid;
    r.process_path = p.process_path;
    // A refresh runs the same gate as an alert but skips the duplicate check, the stored alert
    // list, the alarm counters and the report history. It only resubmits a proposal to the
    // decision manager.
    if (refresh) {
        if (!ShouldGenerateAlert(r)) return;
        gates_.reports_proposed.fetch_add(1);
        (void)SubmitProposal(ProposalFor(r, BuildGeneratedAlert(r)));
        return;
    }
    gates_.potentials_to_alerts.fetch_add(1);
    GenerateAlert(r);
}

// ---------------------------------------------------------------------------------------------
// Alerts

bool CHEEngine::ShouldGenerateAlert(const AnomalyReport& r) const {
    // Counts calls across the engine's lifetime; only the first ten calls log their reasoning.
    const int call = alert_check_calls_.fetch_add(1) + 1;
    const bool log = call <= 10;
    if (log) {
        KLOG(CheEngine, Debug, "\n[CHE ALERT CHECK #{}] Component: {}, Type: {}", call, r.component_id,
             r.component_type);
        KLOG(CheEngine, Debug, "  Confidence: {} (min: {})", r.confidence, kMinAlertConfidence);
    }
    // The gates run in order: confidence, at least two signals, components expected busy in the
    // current state, and known system tasks matched by description text. The first gate that fails
    // decides.
    if (r.confidence < kMinAlertConfidence) {
        if (log)
            KLOG(CheEngine, Debug, "  ✗ Blocked: Confidence too low ({} < {})", r.confidence,
                 kMinAlertConfidence);
        return false;
    }
    if (r.signals.size() < 2) {
        if (log)
            KLOG(CheEngine, Debug, "  ✗ Blocked: Single signal anomaly (needs multi-signal correlation)");
        return false;
    }
    const SystemState st = CurrentState();
    if ((st == SystemState::MAINTENANCE && r.component_type == "CPU") ||
        (st == SystemState::IDLE && r.component_type == "Disk")) {
        if (log) KLOG(CheEngine, Debug, "  ✗ Blocked: Expected for current system state");
        return false;
    }
    if (Contains(r.description, "Windows Update") || Contains(r.description, "Antivirus")) {
        if (log) KLOG(CheEngine, Debug, "  ✗ Blocked: Known system task");
        return false;
    }
    if (log) {
        // This branch only changes the log line; both outcomes return true.
        if (r.score > 0.95 && Contains(r.description, "suspicious"))
            KLOG(CheEngine, Debug, "  ⚠ ALERT: Matches malware pattern!");
        else
            KLOG(CheEngine, Debug, "  ✓ ALERT: Passed all checks!");
    }
    return true;
}

// Maps confidence to levels 4 to 1 using strict comparisons. Confidence 0.96 gives 4, 0.85 gives
// 3, exactly 0.8 gives 2, and 0.6 gives 1.
CHEEngine::GeneratedAlert CHEEngine::BuildGeneratedAlert(const AnomalyReport& r) const {
    GeneratedAlert g;
    g.alert_id = r.anomaly_id;
    g.level = r.confidence > kTopAlertConfidence    ? 4
              : r.confidence > kHighAlertConfidence ? 3
              : r.confidence > kMinAlertConfidence  ? 2
                                                    : 1;
    g.title = "CHE: " + r.description;
    g.description = r.description;
    g.recommendation = r.recommendation;
    g.confidence = r.confidence;
    g.signals = r.signals;
    g.affected_components = {r.component_id};
    g.high_confidence = r.confidence > kHighAlertConfidence;
    g.timestamp = r.timestamp;
    // The state name is taken when the alert is built, so the same finding raised in another state
    // gets a different duplicate key.
    g.state_name = GetStateName(static_cast<int>(CurrentState()));
    return g;
}

// The key joins title, state name and first affected component. Temperature and thermal titles,
// matched case-insensitively, get an 1800 s cooldown; all others get 300 s. For example, a "GPU
// Temperature high" title at t=1000 repeated at t=2500 is a duplicate, since 1500 < 1800.
bool CHEEngine::IsDuplicateAlert(const GeneratedAlert& g) {
    std::string key = g.title + "_" + g.state_name;
    if (!g.affected_components.empty()) key += "_" + g.affected_components.front();
    // Heat findings are titled "GPU Temperature high" as well as "Unusual temperature_celsius ...".
    std::string lower = g.title;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::int64_t cooldown = (Contains(lower, "temperature") || Contains(lower, "thermal")) ? 1800 : 300;
    std::lock_guard lock(alert_mutex_);
    auto it = alert_cooldowns_.find(key);
    // A duplicate returns before the stored time is updated, so repeats do not extend the window;
    // the cooldown runs from the last alert let through.
    if (it != alert_cooldowns_.end() && g.timestamp - it->second < cooldown) return true;
    alert_cooldowns_[key] = g.timestamp;
    return false;
}

// Returns an empty string when the status cannot be read, holds no real uid, or any exception is
// thrown. When the uid has no known name it falls back to "uid N".
std::string CHEEngine::ProcessUser(std::uint32_t pid) {
    try {
        korvalis::platform::PidStatus status;
        if (korvalis::platform::CreateProcfsProcessTable()->ReadStatus(pid, status) !=
                korvalis::platform::ProcReadStatus::Ok ||
            !status.realUid)
            return {};
        return korvalis::platform::UserNameOf(*status.realUid)
            .value_or("uid " + std::to_string(*status.realUid));
    } catch (...) {
        return {};
    }
}

// Names the unit of a metric's reading. "cpu_percent" and "usage" give "%", "temperature" gives
// "°C", the five listed memory names give "MiB", and anything else, such as "disk_read", gives an
// empty string.
std::string ReadingUnits(const std::string& metric) {
    auto ends_with = [&metric](std::string_view tail) {
        return metric.size() >= tail.size() &&
               metric.compare(metric.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with("_percent") || metric == "usage") return "%";
    if (metric == "temperature") return "°C";
    // Memory figures: the feed's RAM, GPU and process memory are MiB.
    if (metric == "memory_mb" || metric == "memory_used" || metric == "available_mb" ||
        metric == "committed_mb" || metric == "cached_mb")
        return "MiB";
    return {};
}

// Turns a report and its built alert into an event for the decision manager. The event has a 600 s
// lifetime and its timestamp is converted from seconds to ticks.
ProposedEvent CHEEngine::ProposalFor(const AnomalyReport& r, const GeneratedAlert& g) const {
    ProposedEvent e;
    e.category = "che_anomaly";
    e.component_type = r.component_type.empty() ? "System" : r.component_type;
    e.component_id = r.component_id.empty() ? "GLOBAL" : r.component_id;
    // The decision manager keeps one track per metric name, so a signal's label names it, not its
    // reading ("CPU load: 45%" and "CPU load: 47%" are one track that can smooth and escalate).
    if (r.signals.empty()) {
        e.metric_name = "anomaly_score";
    } else {
        const std::string& first = r.signals.front();
        const auto label_end = first.find(": ");
        // Takes the label before the first ": ". For example, "CPU load: 45%" gives "CPU load". A
        // signal with no separator, or one that starts with it, is used whole.
        e.metric_name = label_end == 0 || label_end == std::string::npos ? first : first.substr(0, label_end);
    }
    // The reading in its unit against the learned normal, when the finding is about one; the
    // score it was judged by stays in the evidence.
    if (r.reading && !r.reading_units.empty()) {
        e.units = r.reading_units;
        e.value = *r.reading;
        // With no positive learned normal, the reference is 0.
        e.reference = r.normal && *r.normal > 0 ? *r.normal : 0;
    } else {
        e.units = "score";
        e.value = r.score;
        // Without a reading and its unit, the finding's own score is the value, measured against a
        // midpoint reference of 0.5.
        e.reference = 0.5;
    }
    e.confidence = r.confidence;
    // Severity names other than the three listed map to 0.
    e.severity = r.severity == "emergency"  ? 3
                 : r.severity == "critical" ? 2
                 : r.severity == "warning"  ? 1
                                            : 0;
    e.summary = g.title;
    e.evidence = g.description;
    // The score line is only added when the value is a reading, since otherwise the value already
    // is the score.
    if (e.units != "score") e.evidence += fmt::format("\nFinding score: {:.2f} of 1", r.score);
    if (!r.recommendation.empty()) e.evidence += "\nRecommendation: " + r.recommendation;
    if (!g.signals.empty()) {
        e.evidence += "\nSignals: ";
        for (std::size_t i = 0; i < g.signals.size(); ++i) e.evidence += (i ? ", " : "") + g.signals[i];
    }
    e.reason_codes = r.signals;
    // Reason codes start from the signals and gain tags from the lowercased component type and
    // metric. The thermal tag is independent of the others, while the cpu, gpu, memory, disk and
    // network branches exclude each other in that order. The "io" test is a plain substring test,
    // so any metric containing those letters reaches the disk branch when no earlier branch
    // matched.
    const std::string t = korvalis::platform::AsciiLower(e.component_type),
                      m = korvalis::platform::AsciiLower(e.metric_name);
    if (Contains(m, "temperature") || Contains(m, "temp")) e.reason_codes.push_back("thermal_rise");
    if (Contains(t, "cpu") || Contains(m, "cpu")) {
        if (Contains(m, "util") || Contains(m, "usage")) e.reason_codes.push_back("cpu_high");
    } else if (Contains(t, "gpu") || Contains(m, "gpu")) {
        if (Contains(m, "util") || Contains(m, "usage")) e.reason_codes.push_back("gpu_high");
        if (Contains(m, "video")) e.reason_codes.push_back("video_engine");
    } else if (Contains(t, "memory") || Contains(m, "memory")) {
        e.reason_codes.push_back("memory_spike");
    } else if (Contains(t, "disk") || Contains(m, "disk") || Contains(m, "io")) {
        e.reason_codes.push_back("disk_io_high");
    } else if (Contains(t, "network") || Contains(m, "network")) {
        e.reason_codes.push_back("network_io_high");
    }
    e.source = "CHE";
    if (r.process_pid != 0 || !r.process_path.empty()) {
        e.process_pid = r.process_pid;
        e.process_path = r.process_path;
        // The account it runs as, read while it runs: the pid names it now, when it is raised.
        if (r.process_pid != 0) e.process_user = ProcessUser(r.process_pid);
    }
    // Report timestamps are in seconds; the event expects ticks.
    e.timestamp = r.timestamp * kTicksPerSecond;
    e.ttl_seconds = 600;
    return e;
}

// Runs the gate, then the duplicate check, then stores the alert, proposes it and updates the
// counters. A finding stopped by either check counts as blocked and is neither stored nor
// proposed.
void CHEEngine::GenerateAlert(const AnomalyReport& r) {
    gates_.reports_offered.fetch_add(1);
    if (!ShouldGenerateAlert(r)) {
        alerts_blocked_.fetch_add(1);
        return;
    }
    const GeneratedAlert g = BuildGeneratedAlert(r);
    if (IsDuplicateAlert(g)) {
        alerts_blocked_.fetch_add(1);
        return;
    }
    {
        std::lock_guard lock(alert_mutex_);
        // The alert is kept even if the decision manager then declines to raise it.
        generated_alerts_.push_back(g);
        while (generated_alerts_.size() > 1000) generated_alerts_.pop_front();
    }
    const ProposedEvent e = ProposalFor(r, g);
    gates_.reports_proposed.fetch_add(1);
    const Decision d = SubmitProposal(e);
    // Only an active decision at level 2 counts as a raised alarm. The per-level array is
    // reversed, so alert level 4 sits at index 0 and level 3 at index 1.
    if (d.active && d.level == 2) {
        alarms_raised_.fetch_add(1);
        if (g.level >= 1 && g.level <= 4) alarms_by_level_[4 - g.level].fetch_add(1);
    }
    {
        std::lock_guard lock(report_mutex_);
        recent_reports_.push_back(r);
        while (recent_reports_.size() > 100) recent_reports_.pop_front();
    }
    // A counted anomaly was counted when the detection step found it.
    if (!r.counted) total_anomalies_.fetch_add(1);
}

// Uses the same reversed indexing as GenerateAlert. A level outside 1 to 4 reads 0.
std::int32_t CHEEngine::AlarmsAtLevel(int level) const {
    return level >= 1 && level <= 4 ? alarms_by_level_[4 - level].load() : 0;
}

}  // namespace Korvalis::CHE
