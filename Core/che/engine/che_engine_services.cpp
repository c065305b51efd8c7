// The engine's services to its components: proposals to the decision manager, the state label
// and busiest process, known processes, the signatures export and the cloud exchange's results.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "Core/che/engine/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/text_parse.h"

namespace Korvalis::CHE {

namespace {

// Divides clock ticks by 10000, the same tick-to-millisecond conversion the status file uses for
// its "...Ms" fields.
std::int64_t NowMs(const Clock& clock) { return clock.NowTicks() / 10000; }

}  // namespace

// Every proposal from the engine or its watch passes through here. It checks the startup grace,
// then the submit hook, then the room-only rule, then the watch's judgement. Only then does the
// hook decide. Each refusal returns a default-constructed Decision.
Decision CHEEngine::SubmitProposal(const ProposedEvent& e) {
    // During the startup grace, proposals below severity 3 never reach the hook. They get a
    // default decision that carries only their confidence, held to 0..1 (1.7 becomes 1.0).
    if (options_.clock->NowTicks() < startup_grace_end_ && e.severity < 3) {
        Decision d;
        d.confidence = std::clamp(e.confidence, 0.0, 1.0);
        return d;
    }
    // The hook is copied under hooks_mutex_ and called after the lock is released, so the mutex is
    // not held while the hook runs.
    std::function<Decision(const ProposedEvent&)> submit;
    {
        std::lock_guard lock(hooks_mutex_);
        submit = hooks_.submit_proposal;
    }
    if (!submit) return {};
    // Whatever proposes it (an analysis, the cloud's advice, a future path), the commit charge is
    // raised by the watch's room rule only.
    if (e.source != ConditionWatch::kSource &&
        ConditionWatch::JudgedByRoomOnly(e.component_type, e.metric_name))
        return {};
    // Judge takes the event by non-const reference, so it works on a copy. The copy it may adjust
    // is the one submitted and noted, not the caller's original.
    ProposedEvent judged = e;
    if (!watch_->Judge(judged, WatchSeconds())) return {};
    try {
        const Decision d = submit(judged);
        // The decision is noted against the judged event only after the hook returns, so a
        // throwing hook leaves nothing noted.
        watch_->NoteDecision(judged, d);
        return d;
    } catch (const std::exception& ex) {
        KLOG(CheEngine, Error, "[CHE] SubmitProposal error: {}", ex.what());
        return {};
    }
}

// Bundles the engine's callbacks for the condition watch. Each service captures this, so the
// bundle must not outlive the engine. The hook helper copies one member of hooks_ under
// hooks_mutex_ on every call, so a hook installed or cleared later takes effect on the next call.
WatchServices CHEEngine::MakeWatchServices() {
    auto hook = [this](auto member) {
        std::lock_guard lock(hooks_mutex_);
        return hooks_.*member;
    };
    WatchServices s;
    // With no decision_level hook every key reads as level 0.
    s.level = [hook](const std::string& key) -> std::int32_t {
        const auto level = hook(&EngineHooks::decision_level);
        return level ? level(key) : 0;
    };
    s.hold = [hook](const std::string& key) {
        if (const auto hold = hook(&EngineHooks::hold_decision)) hold(key);
    };
    s.resolve = [hook](const std::string& key, const std::string& why) {
        if (const auto resolve = hook(&EngineHooks::resolve_decision)) resolve(key, why);
    };
    // The watch's own proposals go through SubmitProposal too, so they also meet the grace period
    // and Judge.
    s.propose = [this](const ProposedEvent& e) { return SubmitProposal(e); };
    s.user_of = &CHEEngine::ProcessUser;
    s.ticks = [this] { return options_.clock->NowTicks(); };
    // The processor's and GPUs' thresholds are the user's settings, read as they stand (the
    // settings page may change them); a drive's marks are its own, as the feed last gave them.
    s.temperature_marks = [this](const std::string& type, const std::string& id) {
        // For CPU and GPU only the alarm mark is filled, from the settings read on each call. The
        // other marks keep their defaults.
        TemperatureMarks marks;
        if (type == "CPU" || type == "GPU") {
            const ConfigSettings settings = ConfigManager::GetInstance().GetSettings();
            marks.alarm = type == "CPU" ? settings.cpu_temp_threshold : settings.gpu_temp_threshold;
            return marks;
        }
        // Drive marks are keyed "type:id" as the feed stored them. An unknown key returns default
        // marks.
        std::lock_guard lock(temperature_marks_mutex_);
        if (const auto it = feed_temperature_marks_.find(type + ":" + id);
            it != feed_temperature_marks_.end())
            marks = it->second;
        return marks;
    };
    // The holder of a resource (the commit charge's is memory's), named with the pid, user and
    // path of its instance that holds most, where the feed gave them.
    s.main_process = [this](const std::string& resource) -> std::string {
        // Any resource other than CPU or Disk is looked up as Memory, which is how the commit
        // charge maps to memory.
        const auto holder = MainHolder(resource == "CPU" || resource == "Disk" ? resource : "Memory");
        if (!holder) return {};
        ProposedEvent who;
        who.process_pid = holder->pid;
        who.process_path = holder->path;
        // The user is looked up only for a known pid. Pid 0 leaves it empty.
        if (who.process_pid != 0) who.process_user = ProcessUser(who.process_pid);
        const std::string detail = ProcessDetailText(who);
        // Gives the bare name when there is no detail, otherwise "name (detail)".
        return detail.empty() ? holder->name : holder->name + " (" + detail + ")";
    };
    return s;
}

// Finds the program holding at least kWriterShare of the resource across the recent samples. It
// then takes the pid and path of that program's single largest sample. Returns nullopt when no
// program reaches the share or nothing was used.
std::optional<CHEEngine::ResourceHolder> CHEEngine::MainHolder(const std::string& resource) const {
    // The disks' holder is their writer: a reader fills nothing.
    const auto amount = [&resource](const ProcessSample& p) {
        if (resource == "Disk") return p.disk_write;
        if (resource == "CPU") return p.cpu_percent;
        return p.memory;
    };
    std::lock_guard lock(process_mutex_);
    // Only samples newer than 120000000 ticks before now count, in both passes below.
    const std::int64_t cutoff = options_.clock->NowTicks() - 120000000;
    std::map<std::string, double> share;
    double total = 0;
    for (const auto& p : recent_processes_) {
        if (p.time < cutoff) continue;
        // The condition !(v > 0) below also drops NaN amounts, not only zero and negative ones.
        const double v = amount(p);
        // The idle time and the interrupt time are listed as processes; neither is a program.
        if (!(v > 0) || IsIdlePseudoProcess(p.process_name) ||
            korvalis::platform::EqualsNoCase(p.process_name, "system interrupts"))
            continue;
        share[p.process_name] += v;
        total += v;
    }
    ResourceHolder holder;
    // Shares are summed per raw process name. If more than one name reached the share, the last in
    // map (alphabetical) order wins.
    for (const auto& [n, v] : share)
        if (total > 0 && v >= watch_limits::kWriterShare * total) holder.name = n;
    if (holder.name.empty()) return std::nullopt;
    double most = 0;
    // The second pass starts at 0 and needs a strictly larger amount. The earliest of equal
    // largest samples gives the pid and path.
    for (const auto& p : recent_processes_) {
        const double v = amount(p);
        if (p.time < cutoff || p.process_name != holder.name || !(v > most)) continue;
        most = v;
        holder.pid = p.pid;
        holder.path = p.path;
    }
    return holder;
}

std::string CHEEngine::CauseProcessFor(const std::string& component_type) const {
    if (component_type == "CPU" || component_type == "Memory" || component_type == "Disk") {
        // Named by their holder or not at all, as the finding's own text names it: with the load
        // spread over many programs the busiest of them is no cause, and the busiest process by
        // another measure is no cause of memory or the disks.
        if (auto holder = MainHolder(component_type)) return holder->name;
        return {};
    }
    // Other component types fall back to the blended busiest-process measure.
    return GetTopProcessName(component_type);
}

// A missing detector, a throwing detector and any state without its own label all give "Working".
// STREAMING is labelled "Conferencing".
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

// Picks the program with the highest mean load per sample it appeared in. The load is memory or
// CPU for those resources; otherwise it is memory/100 + CPU + disk + network + half the GPU.
// Example: processes of one program at 40 and 40 CPU in one sample and 30 in another sum to 110
// over 2 samples, a mean of 55. If expected in the current state, it becomes 38.5.
std::string CHEEngine::GetTopProcessName(const std::string& resource) const {
    const bool memory = resource == "Memory";
    const bool cpu = resource == "CPU";
    std::lock_guard lock(process_mutex_);
    if (recent_processes_.empty()) return "";
    const std::int64_t cutoff = options_.clock->NowTicks() - 120000000;
    std::map<std::string, double> sum;
    // The samples a program was seen in: the processes of one program in one sample add up (a
    // program of eight busy processes is busier than one of them).
    std::map<std::string, std::set<int>> seen;
    std::map<std::string, std::string> display;
    // One collector sample hands its processes over within moments; a second's gap starts the next.
    int sample = 0;
    std::int64_t previous = 0;
    for (const auto& s : recent_processes_) {
        // Sample numbers advance before the cutoff check and for skipped pseudo-processes as well.
        // This keeps the numbering tied to the time gaps of the records as they are stored.
        if (s.time - previous >= kTicksPerSecond) ++sample;
        previous = s.time;
        if (s.time <= cutoff) continue;
        if (IsIdlePseudoProcess(s.process_name) ||
            korvalis::platform::EqualsNoCase(s.process_name, "system interrupts"))
            continue;
        // Programs are grouped by normalized name. The display name kept is the raw name of the
        // last record seen.
        const std::string key = NormalizeProcessName(s.process_name);
        if (memory)
            sum[key] += s.memory;
        else if (cpu)
            sum[key] += s.cpu_percent;
        else
            sum[key] += s.memory / 100 + s.cpu_percent + s.disk_io + s.network_io + 0.5 * s.gpu_percent;
        seen[key].insert(sample);
        display[key] = s.process_name;
    }
    // The expected set for the current state is copied under its own lock. Its expiry is not
    // consulted here.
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
        double mean = total / static_cast<double>(seen[key].size());
        // Programs expected in the current state are discounted to 70%, so an unexpected one wins
        // a close contest.
        if (!expected.empty() && expected.count(key)) mean *= 0.7;
        // The comparison is strict and best starts at 0. Ties keep the first key in map order, and
        // no program with a mean of 0 or less is ever returned.
        if (mean > best) {
            best = mean;
            best_key = key;
        }
    }
    return best_key.empty() ? "" : display[best_key];
}

// Compares case-insensitively against the two names the idle time is listed under.
bool CHEEngine::IsIdlePseudoProcess(const std::string& name) {
    const std::string low = korvalis::platform::AsciiLower(name);
    return low == "system idle process" || low == "idle";
}

// Calls GetTopProcessName without an argument and turns any exception into an empty string.
std::string CHEEngine::GetMostActiveProcess() const {
    try {
        return GetTopProcessName();
    } catch (...) {
        return "";
    }
}

// Replaces the whole set for the given state. The single expiry is shared by all states and
// overwritten by each call.
void CHEEngine::SetKnownProcesses(std::int32_t state, std::unordered_set<std::string> names,
                                  std::int64_t expiry) {
    std::lock_guard lock(known_process_mutex_);
    expected_processes_[state] = std::move(names);
    expected_processes_expiry_ = expiry;
}

// Returns "" when there is no collector, no signature or an exception. Signatures are sorted by
// execution count, most first; the stable sort keeps equal counts in their stored order. They are
// cut to max_count, so 0 gives "[]".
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
        // The recent mean GPU use per normalized name, from samples newer than the cutoff with a
        // positive GPU figure, kept as a sum and a count.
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
            // last_seen is written in whole seconds and left out when it rounds down to 0.
            if (s.last_seen / kTicksPerSecond > 0)
                out += ",\"last_seen\":" + std::to_string(s.last_seen / kTicksPerSecond);
            out += "}";
        }
        return out + "]";
    } catch (...) {
        return "";
    }
}

// The counters are updated first and the database copy after it. A database failure is swallowed,
// so the in-memory counters can run ahead of the stored ones.
void CHEEngine::RecordAdviceResult(bool success, int latency_ms, bool cache_hit) {
    auto& c = EngineCloudCounters();
    (success ? c.advice_success : c.advice_failure).fetch_add(1);
    if (cache_hit) c.advice_cache_hits.fetch_add(1);
    // Only positive latencies are added, so the average in GetCloudStatsJson counts zero-latency
    // results as 0 ms.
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

// Export results stamp the same success and failure times as advice results, so those fields show
// whichever happened last.
void CHEEngine::RecordExportResult(bool ok) {
    auto& c = EngineCloudCounters();
    (ok ? c.last_success_ms : c.last_failure_ms).store(NowMs(*options_.clock));
}

// Non-positive state or sample counts still count as a flush but add nothing to the totals.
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

}  // namespace Korvalis::CHE
