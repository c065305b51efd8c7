// Potential anomalies and alerts, the engine's services to its components, the analysis
// runners and the process, drive and feedback intake.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "Core/che/engine/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"

namespace Korvalis::CHE {

namespace {

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::int64_t NowMs(const Clock& clock) { return clock.NowTicks() / 10000; }

// Share of the whole machine's CPU (percent) from which one process's anomaly is an alert.
constexpr double kHighProcessShare = 25.0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identifiers, persistence tracker, history

std::string CHEEngine::GenerateAnomalyId() {
    static const char hex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> d(0, 15);
    std::string id = "CHE_";
    std::lock_guard lock(id_mutex_);
    for (int i = 0; i < 16; ++i) id += hex[d(id_rng_)];
    return id;
}

std::int32_t CHEEngine::TrackAnomalyPersistence(const std::string& metric_key,
                                                const std::string& component_id, double score) {
    std::lock_guard lock(persistence_mutex_);
    const std::int64_t now = options_.clock->SteadyNanos();
    const std::string key = metric_key + "_" + component_id;
    auto it = persistence_table_.find(key);
    std::int32_t result = 0;
    if (it == persistence_table_.end()) {
        persistence_table_[key] = {metric_key, component_id, now, now, 1, score, true};
        return 0;
    }
    AnomalyPersistence& e = it->second;
    if (now - e.last_seen >= 31000000000LL) {
        e.first_seen = now;
        e.occurrences = 1;
        e.highest_score = score;
    } else {
        ++e.occurrences;
        e.highest_score = std::max(e.highest_score, score);
        result = static_cast<std::int32_t>((now - e.first_seen) / 1000000000LL);
    }
    e.last_seen = now;
    e.active = true;
    return result;
}

void CHEEngine::EndAnomalyPersistence(const std::string& metric_key, const std::string& component_id) {
    std::lock_guard lock(persistence_mutex_);
    if (persistence_table_.empty()) return;
    persistence_table_.erase(metric_key + "_" + component_id);
}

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
    anomaly_history_.push_back(e);
    while (anomaly_history_.size() > 1000) anomaly_history_.pop_front();
    anomaly_history_list_.push_back(std::move(e));
    if (anomaly_history_list_.size() > 1000) anomaly_history_list_.erase(anomaly_history_list_.begin());
}

// ---------------------------------------------------------------------------------------------
// Potential anomalies

void CHEEngine::StorePotentialAnomaly(const PotentialAnomaly& p) { StorePotential(p, false); }

void CHEEngine::StorePotential(const PotentialAnomaly& p, bool counted) {
    gates_.potentials_offered.fetch_add(1);
    bool alert = false;
    bool refresh = false;
    std::function<PipelineOutcome(const PipelineCandidate&)> pipeline;
    {
        std::lock_guard lock(hooks_mutex_);
        pipeline = hooks_.alert_pipeline;
    }
    if (pipeline) {
        const SystemState state = CurrentState();
        PipelineCandidate in;
        in.anomaly_id = p.anomaly_id;
        in.component = p.component_type;
        in.component_id = p.component_id;
        in.metric = p.model_source;
        in.value = p.score * 100;
        in.deviation_percent = p.score * 100;
        in.z_score = p.score * 4;
        in.state = static_cast<std::int32_t>(state);
        in.correlated_signals =
            static_cast<std::int32_t>(p.signals.size()) + (p.score > 0.5 ? 1 : 0) +
            ((Contains(p.description, "LSTM") || Contains(p.description, "Pattern")) ? 1 : 0);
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
        if (state != SystemState::IDLE && (p.score > 0.25 || p.rising)) ++agree;
        if (agree < 2 && p.score > 0.3) agree = 2;
        in.agreeing_models = agree;
        in.total_models = 5;
        // One history per producer, component and metric: unrelated findings of one component
        // must not lend each other their persistence.
        const std::string mk =
            p.model_source + "_" + p.component_type + (p.metric.empty() ? "" : "_" + p.metric);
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
    gates_.potentials_stored.fetch_add(1);
    std::unique_lock lock(potential_mutex_);
    const std::int64_t now = NowSeconds();
    bool merged = false;
    for (auto it = potential_anomalies_.rbegin(); it != potential_anomalies_.rend(); ++it) {
        if (now - it->timestamp > 300) break;
        if (it->component_type == p.component_type && it->component_id == p.component_id &&
            it->model_source == p.model_source && std::fabs(it->score - p.score) < 0.1) {
            it->timestamp = now;
            it->score = p.score;
            it->margin = p.margin;
            merged = true;
            break;
        }
    }
    if (!merged) {
        potential_anomalies_.push_back(p);
        while (potential_anomalies_.size() > 500) potential_anomalies_.pop_front();
    }
    if (potential_anomalies_.size() >= 2) {
        PotentialAnomaly& newest = potential_anomalies_.back();
        for (auto it = potential_anomalies_.rbegin() + 1; it != potential_anomalies_.rend(); ++it) {
            if (it->component_id == newest.component_id && it->component_type == newest.component_type) {
                newest.rising = newest.score > it->score;
                break;
            }
        }
    }
    lock.unlock();
    if (!alert && !refresh) return;
    AnomalyReport r;
    r.anomaly_id = p.anomaly_id;
    r.component_type = p.component_type;
    r.component_id = p.component_id;
    r.score = p.score;
    r.confidence = p.confidence;
    r.severity = p.confidence > 0.8 ? "critical" : "warning";
    r.description = p.description;
    r.signals = p.signals;
    r.timestamp = p.timestamp;
    r.counted = counted;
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
    const int call = alert_check_calls_.fetch_add(1) + 1;
    const bool log = call <= 10;
    if (log) {
        KLOG(CheEngine, Debug, "\n[CHE ALERT CHECK #{}] Component: {}, Type: {}", call, r.component_id,
             r.component_type);
        KLOG(CheEngine, Debug, "  Confidence: {} (min: 0.6)", r.confidence);
    }
    if (r.confidence < 0.6) {
        if (log) KLOG(CheEngine, Debug, "  ✗ Blocked: Confidence too low ({} < 0.6)", r.confidence);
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
        if (r.score > 0.95 && Contains(r.description, "suspicious"))
            KLOG(CheEngine, Debug, "  ⚠ ALERT: Matches malware pattern!");
        else
            KLOG(CheEngine, Debug, "  ✓ ALERT: Passed all checks!");
    }
    return true;
}

CHEEngine::GeneratedAlert CHEEngine::BuildGeneratedAlert(const AnomalyReport& r) const {
    GeneratedAlert g;
    g.alert_id = r.anomaly_id;
    g.level = r.confidence > 0.95 ? 4 : r.confidence > 0.8 ? 3 : r.confidence > 0.6 ? 2 : 1;
    g.title = "CHE: " + r.description;
    g.description = r.description;
    g.recommendation = r.recommendation;
    g.confidence = r.confidence;
    g.signals = r.signals;
    g.affected_components = {r.component_id};
    g.high_confidence = r.confidence > 0.8;
    g.timestamp = r.timestamp;
    g.state_name = GetStateName(static_cast<int>(CurrentState()));
    return g;
}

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
    if (it != alert_cooldowns_.end() && g.timestamp - it->second < cooldown) return true;
    alert_cooldowns_[key] = g.timestamp;
    return false;
}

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
        e.metric_name = label_end == 0 || label_end == std::string::npos ? first : first.substr(0, label_end);
    }
    e.units = "score";
    e.value = r.score;
    e.reference = 0.5;
    e.confidence = r.confidence;
    e.severity = r.severity == "emergency"  ? 3
                 : r.severity == "critical" ? 2
                 : r.severity == "warning"  ? 1
                                            : 0;
    e.summary = g.title;
    e.evidence = g.description;
    if (!r.recommendation.empty()) e.evidence += "\nRecommendation: " + r.recommendation;
    if (!g.signals.empty()) {
        e.evidence += "\nSignals: ";
        for (std::size_t i = 0; i < g.signals.size(); ++i) e.evidence += (i ? ", " : "") + g.signals[i];
    }
    e.reason_codes = r.signals;
    const std::string t = Lower(e.component_type), m = Lower(e.metric_name);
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
    e.timestamp = r.timestamp * kTicksPerSecond;
    e.ttl_seconds = 600;
    return e;
}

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
        generated_alerts_.push_back(g);
        while (generated_alerts_.size() > 1000) generated_alerts_.pop_front();
    }
    const ProposedEvent e = ProposalFor(r, g);
    gates_.reports_proposed.fetch_add(1);
    const EngineDecision d = SubmitProposal(e);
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

std::int32_t CHEEngine::AlarmsAtLevel(int level) const {
    return level >= 1 && level <= 4 ? alarms_by_level_[4 - level].load() : 0;
}

// ---------------------------------------------------------------------------------------------
// Services for the components

EngineDecision CHEEngine::SubmitProposal(const ProposedEvent& e) {
    if (options_.clock->NowTicks() < startup_grace_end_ && e.severity < 3) {
        EngineDecision d;
        d.confidence = std::clamp(e.confidence, 0.0, 1.0);
        return d;
    }
    std::function<EngineDecision(const ProposedEvent&)> submit;
    {
        std::lock_guard lock(hooks_mutex_);
        submit = hooks_.submit_proposal;
    }
    if (!submit) return {};
    try {
        return submit(e);
    } catch (const std::exception& ex) {
        KLOG(CheEngine, Error, "[CHE] SubmitProposal error: {}", ex.what());
        return {};
    }
}

std::string CHEEngine::GetCurrentStateLabel() const {
    if (!state_detector_) return "Working";
    try {
        switch (state_detector_->GetCurrentState()) {
            case SystemState::IDLE:
                return "Idle";
            case SystemState::GAMING:
                return "Gaming";
            case SystemState::STREAMING:
                return "Conferencing";
            default:
                return "Working";
        }
    } catch (...) {
        return "Working";
    }
}

std::string CHEEngine::GetTopProcessName() const {
    std::lock_guard lock(process_mutex_);
    if (recent_processes_.empty()) return "";
    const std::int64_t cutoff = options_.clock->NowTicks() - 120000000;
    std::map<std::string, double> sum;
    std::map<std::string, int> count;
    std::map<std::string, std::string> display;
    for (const auto& s : recent_processes_) {
        if (s.time <= cutoff) continue;
        const std::string low = Lower(s.process_name);
        if (low == "system idle process" || low == "system interrupts" || low == "idle") continue;
        const std::string key = NormalizeProcessName(s.process_name);
        sum[key] += s.memory / 100 + s.cpu_percent + s.disk_io + s.network_io + 0.5 * s.gpu_percent;
        ++count[key];
        display[key] = s.process_name;
    }
    std::unordered_set<std::string> expected;
    if (state_detector_) {
        const auto st = static_cast<std::int32_t>(state_detector_->GetCurrentState());
        std::lock_guard klock(known_process_mutex_);
        auto it = expected_processes_.find(st);
        if (it != expected_processes_.end()) expected = it->second;
    }
    double best = 0;
    std::string best_key;
    for (const auto& [key, total] : sum) {
        double mean = total / count[key];
        if (!expected.empty() && expected.count(key)) mean *= 0.7;
        if (mean > best) {
            best = mean;
            best_key = key;
        }
    }
    return best_key.empty() ? "" : display[best_key];
}

std::string CHEEngine::GetMostActiveProcess() const {
    try {
        return GetTopProcessName();
    } catch (...) {
        return "";
    }
}

void CHEEngine::SetKnownProcesses(std::int32_t state, std::unordered_set<std::string> names,
                                  std::int64_t expiry) {
    std::lock_guard lock(known_process_mutex_);
    expected_processes_[state] = std::move(names);
    expected_processes_expiry_ = expiry;
}

std::string CHEEngine::ExportSignaturesJson(std::size_t max_count) const {
    using korvalis::util::JsonNumber;
    using korvalis::util::QuoteJson;
    try {
        if (!signature_collector_) return "";
        auto sigs = signature_collector_->GetAllSignatures();
        if (sigs.empty()) return "";
        std::stable_sort(sigs.begin(), sigs.end(),
                         [](const auto& a, const auto& b) { return a.execution_count > b.execution_count; });
        if (sigs.size() > max_count) sigs.resize(max_count);
        std::unordered_map<std::string, std::pair<double, int>> gpu;
        {
            std::lock_guard lock(process_mutex_);
            const std::int64_t cutoff = options_.clock->NowTicks() - 120000000;
            for (const auto& s : recent_processes_) {
                if (s.time <= cutoff || !(s.gpu_percent > 0)) continue;
                auto& g = gpu[NormalizeProcessName(s.process_name)];
                g.first += s.gpu_percent;
                ++g.second;
            }
        }
        std::string out = "[";
        for (std::size_t i = 0; i < sigs.size(); ++i) {
            const auto& s = sigs[i];
            double avg_gpu = 0;
            if (auto it = gpu.find(NormalizeProcessName(s.process_name)); it != gpu.end())
                avg_gpu = it->second.second < 2 ? it->second.first : it->second.first / it->second.second;
            out += i ? ",{" : "{";
            out += "\"process_name\":" + QuoteJson(s.process_name);
            if (!s.process_path.empty()) out += ",\"process_path\":" + QuoteJson(s.process_path);
            out += ",\"avg_cpu_usage\":" + JsonNumber(s.avg_cpu_usage) +
                   ",\"avg_memory_mb\":" + JsonNumber(s.avg_memory_mb) +
                   ",\"avg_io_mbps\":" + JsonNumber(s.avg_io_mbps) +
                   ",\"avg_network_mbps\":" + JsonNumber(s.avg_network_mbps) +
                   ",\"avg_gpu_usage\":" + JsonNumber(avg_gpu) +
                   ",\"trust_score\":" + JsonNumber(s.trust_score) +
                   ",\"execution_count\":" + std::to_string(s.execution_count) +
                   ",\"anomaly_count\":" + std::to_string(s.anomaly_count);
            if (s.last_seen / kTicksPerSecond > 0)
                out += ",\"last_seen\":" + std::to_string(s.last_seen / kTicksPerSecond);
            out += "}";
        }
        return out + "]";
    } catch (...) {
        return "";
    }
}

void CHEEngine::RecordAdviceResult(bool success, int latency_ms, bool cache_hit) {
    auto& c = EngineCloudCounters();
    (success ? c.advice_success : c.advice_failure).fetch_add(1);
    if (cache_hit) c.advice_cache_hits.fetch_add(1);
    if (latency_ms > 0) c.advice_latency_total.fetch_add(latency_ms);
    (success ? c.last_success_ms : c.last_failure_ms).store(NowMs(*options_.clock));
    if (db_) {
        try {
            (void)db_->UpsertCheCloudStatsIncrement(success, latency_ms, cache_hit);
        } catch (...) {
        }
    }
}

void CHEEngine::RecordConnectivityResult(bool ok) {
    auto& c = EngineCloudCounters();
    (ok ? c.conn_last_ok_ms : c.conn_last_err_ms).store(NowMs(*options_.clock));
}

void CHEEngine::RecordExportResult(bool ok) {
    auto& c = EngineCloudCounters();
    (ok ? c.last_success_ms : c.last_failure_ms).store(NowMs(*options_.clock));
}

void CHEEngine::RecordRollupFlush(int states, int samples) {
    auto& c = EngineCloudCounters();
    c.rollup_flushes.fetch_add(1);
    if (states > 0) c.rollup_states_total.fetch_add(states);
    if (samples > 0) c.rollup_samples_total.fetch_add(samples);
    if (db_) {
        try {
            (void)db_->UpsertCheRollupIncrement(states, samples);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Analysis runners

void CHEEngine::RunBottleneckAnalysis(const StateMetrics& m) {
    std::function<BottleneckFinding(const StateMetrics&)> analyze;
    {
        std::lock_guard lock(hooks_mutex_);
        analyze = hooks_.analyze_bottlenecks;
    }
    if (!analyze) return;
    const BottleneckFinding a = analyze(m);
    NoteBottleneckFinding(a);
    const double s = a.severity;
    const double conf = GetStatus().confidenceScore;
    if (s > 50 && s <= 70) {
        PotentialAnomaly p;
        p.anomaly_id = GenerateAnomalyId();
        p.model_source = "BOTTLENECK_ANALYZER";
        p.component_type = p.component_id = a.component;
        p.description = fmt::format("[BOTTLENECK ANALYZER] {} showing moderate bottleneck: {:.1f}% severity",
                                    a.component, s);
        p.score = s / 100;
        p.confidence = conf * 0.9;
        p.threshold = 0.7;
        p.margin = 0.7 - p.score;
        p.timestamp = NowSeconds();
        p.severity = "low";
        if (!a.recommendation.empty()) p.signals.push_back(a.recommendation);
        StorePotentialAnomaly(p);
        KLOG(CheEngine, Debug, "[CHE Early Warning] {}", p.description);
    } else if (s > 70) {
        AnomalyReport r;
        r.anomaly_id = GenerateAnomalyId();
        r.component_type = r.component_id = a.component;
        r.score = s / 100;
        r.confidence = conf;
        r.severity = s > 90 ? "critical" : s > 80 ? "warning" : "notice";
        r.description = "[BOTTLENECK ANALYZER] System bottleneck detected in " + a.component;
        r.recommendation = a.recommendation;
        r.signals = a.contributing_factors;
        r.timestamp = NowSeconds();
        if (s < 85) {
            PotentialAnomaly p;
            p.anomaly_id = r.anomaly_id;
            p.model_source = "BOTTLENECK_ANALYZER";
            p.component_type = r.component_type;
            p.component_id = r.component_id;
            p.description = "[EARLY WARNING] " + r.description;
            p.score = r.score;
            p.confidence = r.confidence;
            p.threshold = 0.85;
            p.margin = 0.85 - r.score;
            p.timestamp = NowSeconds();
            p.severity = r.severity;
            p.signals = r.signals;
            StorePotentialAnomaly(p);
        } else {
            GenerateAlert(r);
        }
    }
}

void CHEEngine::RunDegradationAnalysis(const StateMetrics& m) {
    std::function<HealthFinding(const StateMetrics&)> report;
    {
        std::lock_guard lock(hooks_mutex_);
        report = hooks_.health_report;
    }
    if (!report) return;
    const HealthFinding r = report(m);
    NoteHealthFinding(r);
    const double h = r.overall_health;
    if (!r.degrading_components.empty()) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] Detected {} degrading components",
             r.degrading_components.size());
        for (const auto& c : r.degrading_components) KLOG(CheEngine, Debug, "  - {}", c);
    }
    auto potential = [&](const std::string& id, const std::string& desc, double score, double conf,
                         double threshold, const std::string& severity, std::vector<std::string> signals) {
        PotentialAnomaly p;
        p.anomaly_id = id;
        p.model_source = "DEGRADATION_SCORER";
        p.component_type = p.component_id = "System";
        p.description = desc;
        p.score = score;
        p.confidence = conf;
        p.threshold = threshold;
        p.margin = threshold - score;
        p.timestamp = NowSeconds();
        p.severity = severity;
        p.signals = std::move(signals);
        StorePotentialAnomaly(p);
    };
    auto report_of = [&](double conf, const std::string& sev, const std::string& desc,
                         const std::string& rec) {
        AnomalyReport a;
        a.anomaly_id = GenerateAnomalyId();
        a.component_type = a.component_id = "System";
        a.score = 1 - h / 100;
        a.confidence = conf;
        a.severity = sev;
        a.description = desc;
        a.recommendation = rec;
        a.timestamp = NowSeconds();
        return a;
    };
    if (h >= 70 && h < 85) {
        const std::string desc = fmt::format(
            "[DEGRADATION SCORER] System showing signs of degradation: {:.1f}% health remaining", h);
        potential(GenerateAnomalyId(), desc, (100 - h) / 100, 0.7, 0.3, "notice",
                  {fmt::format("System health: {}%", static_cast<long long>(h))});
        KLOG(CheEngine, Debug, "[CHE Early Warning] {}", desc);
    } else if (h >= 50 && h < 70) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] Moderate degradation detected: {}% health", h);
        const AnomalyReport a =
            report_of(0.8, "notice", "[DEGRADATION SCORER] System health degradation detected",
                      "Check component health metrics");
        GenerateAlert(a);
        if (h >= 60)
            potential(a.anomaly_id, "[EARLY WARNING] " + a.description, a.score, a.confidence, 0.6,
                      a.severity, {});
    } else if (h < 50) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] CRITICAL: System health at {}%!", h);
        GenerateAlert(report_of(0.9, "critical", "[CRITICAL] Severe system degradation detected",
                                "Immediate maintenance required"));
    }
}

void CHEEngine::RunFailurePrediction(const StateMetrics& m) {
    std::function<FailureFinding(const StateMetrics&, const std::string&)> predict;
    {
        std::lock_guard lock(hooks_mutex_);
        predict = hooks_.predict_failure;
    }
    if (!predict) return;
    for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
        const FailureFinding f = predict(m, name);
        NoteFailureFinding(name, m, f);
        const double p = f.failure_probability, c = f.confidence;
        const std::int32_t t = f.hours_to_failure;
        if (p > 0.6 && c > 0.65) {
            std::string label, severity;
            if (f.failure_imminent || t < 24) {
                label = "IMMINENT (< 24 hours)";
                severity = "critical";
            } else if (p > 0.8) {
                label = "HIGH RISK";
                severity = "critical";
            } else {
                label = "EARLY WARNING (< 1 week)";
                severity = "warning";
            }
            std::string phrase;
            if (t > 0)
                phrase = t <= 167    ? "failure risk: < 1 week"
                         : t <= 335  ? "failure risk: 1-2 weeks"
                         : t <= 719  ? "failure risk: 2-4 weeks"
                         : t <= 2159 ? "degradation: 1-3 months"
                         : t <= 4319 ? "degradation: 3-6 months"
                                     : "long-term degradation trend";
            else
                phrase = p > 0.7 ? "significant degradation detected" : "performance degradation observed";
            const std::string text = "[" + label + "] " + name + " " + phrase;
            AnomalyReport r;
            r.anomaly_id = GenerateAnomalyId();
            r.component_type = name;
            r.component_id = f.component;
            r.score = p;
            r.confidence = c;
            r.severity = severity;
            r.description = text + (f.failure_mode.empty() ? "" : " (" + f.failure_mode + ")");
            r.recommendation = f.recommendation;
            r.signals = f.risk_factors;
            for (const auto& w : f.warning_signs) r.signals.push_back("WARNING: " + w);
            for (const auto& a : f.actions) r.signals.push_back("Action: " + a);
            r.timestamp = NowSeconds();
            if (Contains(label, "EARLY WARNING")) {
                PotentialAnomaly pa;
                pa.anomaly_id = r.anomaly_id;
                pa.model_source = "FAILURE_PREDICTOR";
                pa.component_type = r.component_type;
                pa.component_id = r.component_id;
                pa.description = r.description;
                pa.score = p;
                pa.confidence = c;
                pa.severity = r.severity;
                pa.signals = r.signals;
                pa.timestamp = r.timestamp;
                pa.threshold = 0.6;
                pa.margin = 0.6 - p;
                pa.rising = f.degradation_rate > 0;
                StorePotentialAnomaly(pa);
                KLOG(CheEngine, Debug, "\n[CHE EARLY WARNING] {}", text);
            } else {
                GenerateAlert(r);
                KLOG(CheEngine, Debug, "\n[CHE ALERT CREATED] {}", text);
            }
        } else if (p > 0.4 && c > 0.5) {
            PotentialAnomaly pa;
            pa.anomaly_id = GenerateAnomalyId();
            pa.model_source = "FAILURE_PREDICTOR";
            pa.component_type = name;
            pa.component_id = f.component;
            pa.score = p;
            pa.confidence = c;
            pa.threshold = 0.6;
            pa.margin = 0.6 - p;
            pa.severity = "medium";
            pa.timestamp = NowSeconds();
            pa.description =
                fmt::format("[FAILURE PREDICTOR] {} showing early warning signs: {:.1f}% failure risk", name,
                            p * 100) +
                (t < 168 ? fmt::format(" (estimated {} hours)", t) : "");
            for (std::size_t i = 0; i < f.risk_factors.size() && i < 3; ++i)
                pa.signals.push_back(f.risk_factors[i]);
            StorePotentialAnomaly(pa);
            KLOG(CheEngine, Debug, "[CHE Early Warning] {}", pa.description);
        } else if (p > 0.2) {
            KLOG(CheEngine, Debug,
                 "[CHE Learning] {} showing minor deviation (prob={:.1f}%, conf={:.1f}%) - monitoring only",
                 name, p * 100, c * 100);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Process, drive and feedback intake

void CHEEngine::ProcessProcessData(const std::string& name, const std::string& path, double cpu,
                                   double memory, double disk, double network, double gpu) {
    if (!running_.load()) return;
    {
        std::lock_guard lock(process_mutex_);
        recent_processes_.push_back({name, cpu, memory, disk, network, gpu, options_.clock->NowTicks()});
        if (recent_processes_.size() > 100) recent_processes_.erase(recent_processes_.begin());
    }
    if (signature_collector_)
        signature_collector_->RecordProcessBehavior(name, path, cpu, memory, disk, network);
    const std::string key = name + "_cpu";
    const auto check = statistical_detector_.StatisticalCheck(key, cpu);
    statistical_detector_.Observe(key, cpu);
    ++process_checks_;
    if (process_checks_ <= 100 || process_checks_ % 1000 == 0)
        KLOG(CheEngine, Debug, "[ANOMALY DETECT] Process check #{} - {} CPU: {}%, Score: {}, Type: {}",
             process_checks_, name, cpu, check.score, check.type);
    if (check.score > 0.1 && check.score <= 0.5) {
        PotentialAnomaly p;
        p.anomaly_id = GenerateAnomalyId();
        p.model_source = "Behavioral";
        p.component_type = "Process";
        p.component_id = name;
        p.description = "Elevated resource usage for " + name + " (" + check.type + ")";
        p.score = p.confidence = check.score;
        p.threshold = 0.5;
        p.margin = 0.5 - check.score;
        p.timestamp = NowSeconds();
        p.severity = check.score > 0.4 ? "medium" : "low";
        p.signals = check.details;
        p.metric = "cpu_percent";
        StorePotentialAnomaly(p);
    } else if (check.score > 0.5) {
        KLOG(CheEngine, Debug, "\n[ANOMALY ALERT] WARNING: Process anomaly detected!");
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Process: {}", name);
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Score: {}", check.score);
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Type: {}", check.type);
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Description: {}", check.description);
        AnomalyReport r;
        r.anomaly_id = GenerateAnomalyId();
        r.timestamp = NowSeconds();
        r.component_type = "Process";
        r.component_id = name;
        r.description = "High resource usage anomaly for process " + name;
        r.severity = check.score > 0.85 ? "high" : "medium";
        // The sudden-change ratio is not capped; a report's score and confidence are 0..1.
        r.score = r.confidence = std::min(check.score, 1.0);
        // The figures it was judged on (the reading, then the check's z-score and threshold or
        // change rate), so the alert gates weigh the evidence; the reading names the decision track.
        r.signals = {fmt::format("cpu_percent: {:.1f}%", cpu)};
        r.signals.insert(r.signals.end(), check.details.begin(), check.details.end());
        // "High resource usage": a process using less than a quarter of the machine may change
        // sharply against its own history without being a load the user would be alarmed by, and
        // a burst of a few seconds (a page loading) is no lasting load; such a finding stays an
        // early signal. A heavy load sustained for 10 s (three samples) is an alert.
        const bool heavy = check.score >= 0.75 && cpu >= kHighProcessShare;
        const bool sustained =
            heavy && TrackAnomalyPersistence("ProcessReport_cpu_percent", name, check.score) >= 10;
        if (!sustained) {
            PotentialAnomaly p;
            p.anomaly_id = r.anomaly_id;
            p.model_source = "LSTM_AUTOENCODER";
            p.component_type = r.component_type;
            p.component_id = r.component_id;
            p.description = r.description;
            p.score = p.confidence = r.score;
            // A strong finding of a process below the share is held at its own score, so it is
            // never promoted past the threshold.
            p.threshold = std::max(0.75, r.score);
            p.margin = p.threshold - r.score;
            p.timestamp = r.timestamp;
            p.severity = r.severity;
            p.signals = r.signals;
            p.metric = "cpu_percent";
            StorePotentialAnomaly(p);
        } else {
            GenerateAlert(r);
        }
    }
}

void CHEEngine::ProcessSMARTData(const std::string& drive, std::int32_t reallocated, std::int32_t pending,
                                 std::int32_t uncorrectable, std::int32_t crc, std::int32_t hours,
                                 std::int32_t cycles, std::int32_t temperature) {
    if (!running_.load()) return;
    std::function<FailureFinding(const DiskFigures&, const std::string&)> predict;
    std::function<void()> flush;
    {
        std::lock_guard lock(hooks_mutex_);
        predict = hooks_.predict_disk_failure;
        flush = hooks_.cloud_flush_request;
    }
    if (predict) {
        const DiskFigures figures{reallocated, pending, uncorrectable, crc, hours, cycles, temperature};
        const FailureFinding p = predict(figures, drive);
        // The drive's health is shown from its first reading; alerts wait for the first phase.
        NoteDriveFinding(drive, figures, p);
        if (current_phase_.load() == 0) return;
        const double prob = p.failure_probability;
        if (prob > 0.3) {
            KLOG(CheEngine, Debug, "\n[CHE DISK WARNING] WARNING: Disk health concern detected!");
            KLOG(CheEngine, Debug, "[CHE DISK WARNING] Drive: {}", drive);
            KLOG(CheEngine, Debug, "[CHE DISK WARNING] Failure probability: {}%", prob * 100);
        }
        if (prob > 0.5) {
            AnomalyReport r;
            r.anomaly_id = GenerateAnomalyId();
            r.timestamp = NowSeconds();
            r.component_type = "Disk " + drive;
            r.component_id = p.component;
            r.description = "Disk failure risk detected for " + p.component + ": " + p.failure_mode;
            r.severity = prob > 0.8 ? "critical" : prob > 0.6 ? "high" : "medium";
            r.score = prob;
            r.confidence = p.confidence;
            r.recommendation = p.recommendation;
            r.signals = {fmt::format("Power-on hours: {}", hours),
                         fmt::format("Reallocated sectors: {}", reallocated),
                         fmt::format("Pending sectors: {}", pending)};
            if (prob < 0.7 || p.confidence < 0.7) {
                PotentialAnomaly pa;
                pa.anomaly_id = r.anomaly_id;
                pa.model_source = "DISK_PREDICTOR";
                pa.component_type = r.component_type;
                pa.component_id = r.component_id;
                pa.description = "[EARLY WARNING] " + r.description;
                pa.score = prob;
                pa.confidence = p.confidence;
                pa.threshold = 0.7;
                pa.margin = 0.7 - prob;
                pa.timestamp = r.timestamp;
                pa.severity = r.severity;
                pa.signals = r.signals;
                StorePotentialAnomaly(pa);
            } else {
                GenerateAlert(r);
            }
            KLOG(CheEngine, Debug, "[CHE ALERT] Created disk health alert for {} with {}% failure risk",
                 drive, prob * 100);
            try {
                if (flush) flush();
            } catch (...) {
            }
        }
        if (hours > 30000)
            KLOG(CheEngine, Debug, "[CHE DISK INFO] Drive {} has {} power-on hours ({} years)", drive, hours,
                 hours / 8760);
    }
    if (current_phase_.load() == 0) return;
    if (reallocated > 0) {
        const auto c = statistical_detector_.StatisticalCheck(drive + "_reallocated", reallocated);
        statistical_detector_.Observe(drive + "_reallocated", reallocated);
        if (c.score > 0.6)
            KLOG(CheEngine, Debug, "[CHE] Disk {} has abnormal reallocated sectors: {}", drive, reallocated);
    }
    if (pending > 0) {
        const auto c = statistical_detector_.StatisticalCheck(drive + "_pending", pending);
        statistical_detector_.Observe(drive + "_pending", pending);
        if (c.score > 0.6) KLOG(CheEngine, Debug, "[CHE] Disk {} has pending sectors: {}", drive, pending);
    }
}

void CHEEngine::SubmitUserFeedback(const std::string& anomaly_id, bool incorrect) {
    // The engine's reliability figures count the user's verdicts themselves, one per anomaly.
    {
        constexpr std::size_t kMaxRemembered = 10000;
        std::lock_guard lock(feedback_mutex_);
        auto [it, added] = feedback_verdicts_.try_emplace(anomaly_id, incorrect);
        if (added) {
            (incorrect ? false_positive_feedback_count_ : confirmed_feedback_count_).fetch_add(1);
            feedback_order_.push_back(anomaly_id);
            if (feedback_order_.size() > kMaxRemembered) {
                feedback_verdicts_.erase(feedback_order_.front());
                feedback_order_.pop_front();
            }
        } else if (it->second != incorrect) {
            (it->second ? false_positive_feedback_count_ : confirmed_feedback_count_).fetch_sub(1);
            (incorrect ? false_positive_feedback_count_ : confirmed_feedback_count_).fetch_add(1);
            it->second = incorrect;
        }
    }
    std::function<void(const std::string&, bool)> record;
    {
        std::lock_guard lock(hooks_mutex_);
        record = hooks_.record_feedback;
    }
    if (record) record(anomaly_id, incorrect);
}

}  // namespace Korvalis::CHE
