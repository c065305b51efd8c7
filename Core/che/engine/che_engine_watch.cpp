// The condition watch: what each machine-wide figure and each process's processor share normally
// does (figure_watch), and from it the early warnings and alarms of persisting conditions, the
// gate every other proposal passes, and the end of a raised record when its condition is over.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "Core/che/engine/che_engine.h"

namespace Korvalis::CHE {

namespace {

// The share of the machine's processor a process must hold, beyond its own normal, for minutes
// before its excursion is a harmful one (the same share as the process intake's alerts).
constexpr double kProcessMaterialShare = 25.0;
// Saturated this long is an alarm; this long an early warning.
constexpr double kSaturatedAlarmSeconds = 15 * 60;
constexpr double kSaturatedWarningSeconds = 60;
// A steady rise that reaches the figure's limit within this many minutes is an early warning.
constexpr double kTrendHorizonMinutes = 12 * 60;
// A reading unchanged this long, where it normally changes every time, is a stopped reading.
constexpr double kFlatSeconds = 5 * 60;
// Saturation is part of a figure's normal when its normal lies at the mark (a machine that is
// always pinned).
bool UsuallySaturated(const FigureTraits& t, const FigureState& s) {
    return t.saturation > 0 && t.harmful * (s.normal - t.saturation) >= 0;
}

// Readings in a row far out of normal (half as far again as the edge) that are an early warning
// at once: a quarter of a minute, as long as the statistical path takes to call a change
// sustained.
constexpr int kStrongReadings = 3;
// Confidence of the watch's own proposals: an early warning, an alarm.
constexpr double kWarningConfidence = 0.65;
constexpr double kAlarmConfidence = 0.85;
// A finding that has not shown it persists or saturates is raised as an early warning at most.
constexpr double kCappedConfidence = 0.7;

struct WatchSpec {
    FigureTraits traits;
    const char* units = "";
    bool proposes = false;
};

bool IsShare(const std::string& metric) {
    return metric == "utilization_percent" || metric == "load_percent" || metric == "usage_percent";
}

// The figures the watch follows: the machine-wide ones a finding can be raised on.
std::optional<WatchSpec> SpecFor(const std::string& type, const std::string& id, const std::string& metric) {
    if (type == "Process") return std::nullopt;
    WatchSpec s;
    if (type == "CPU" && id == "Overall" && metric == "utilization_percent") {
        s.traits = {1, 97, 0, 3, 0, 20};
    } else if (type == "GPU" && IsShare(metric)) {
        s.traits = {1, 97, 0, 3, 0, 20};
    } else if (type == "Memory" && metric == "utilization_percent") {
        s.traits = {1, 90, 100, 3, 0, 20};
    } else if (type == "Disk" && metric == "usage_percent") {
        // A disk filling up: a trend to full, and nearly full for long; its level changes slowly.
        s.traits = {1, 95, 100, 2, 0, 0};
    } else if (metric == "temperature") {
        s.traits = {1, 0, 0, 3, 0, 15};
        s.units = "°C";
        s.proposes = true;
        return s;
    } else {
        // Any other figure: followed for what is normal for it (its excursions, their end), with
        // no early warning of its own.
        s.traits = {1, 0, 0, 0, 0.05, 0};
        return s;
    }
    s.units = "%";
    s.proposes = true;
    return s;
}

// The machine-wide bottleneck record of the same resource ("CPU:GLOBAL:cpu_usage") and the
// reading it is judged against.
struct Sibling {
    std::string key;
    double reference = 0;
};

std::optional<Sibling> BottleneckSibling(const std::string& type, const std::string& id,
                                         const std::string& metric) {
    if (type == "CPU" && id == "Overall" && metric == "utilization_percent")
        return Sibling{"CPU:GLOBAL:cpu_usage", 85};
    if (type == "Memory" && metric == "utilization_percent") return Sibling{"Memory:GLOBAL:memory_usage", 85};
    if (type == "GPU" && IsShare(metric)) return Sibling{"GPU:GLOBAL:gpu_usage", 90};
    return std::nullopt;
}

// The figure a bottleneck record is about.
std::string FigureOfBottleneck(const std::string& key) {
    if (key == "CPU:GLOBAL:cpu_usage") return "CPU:Overall:utilization_percent";
    if (key == "Memory:GLOBAL:memory_usage") return "Memory:RAM:utilization_percent";
    if (key == "GPU:GLOBAL:gpu_usage") return "GPU:GPU0:load_percent";
    return {};
}

std::string Minutes(double seconds) {
    if (seconds < 60) return fmt::format("{} s", std::llround(std::max(seconds, 0.0)));
    const long long m = std::llround(seconds / 60);
    if (m < 120) return fmt::format("{} min", m);
    return fmt::format("{} h {} min", m / 60, m % 60);
}

std::string Figure(double v) { return fmt::format("{:.1f}", v); }

std::string ResourceCode(const std::string& type) {
    if (type == "CPU") return "cpu_high";
    if (type == "Memory") return "memory_high";
    if (type == "GPU") return "gpu_high";
    if (type == "Disk") return "disk_full";
    return "";
}

}  // namespace

bool CHEEngine::JudgeProposal(ProposedEvent& e) {
    if (e.source == kWatchSource) return true;
    std::string figure_key;
    if (e.category == "bottleneck") {
        // The figure's own record, raised as high as this proposal could raise, already stands
        // for the resource.
        figure_key = FigureOfBottleneck(e.Key());
        std::function<std::int32_t(const std::string&)> level_of;
        {
            std::lock_guard lock(hooks_mutex_);
            level_of = hooks_.decision_level;
        }
        const std::int32_t could = e.severity >= 3 || e.confidence >= 0.75 ? 2 : 1;
        if (!figure_key.empty() && level_of && level_of(figure_key) >= could) return false;
    }
    std::lock_guard lock(watch_mutex_);
    const Watched* w = nullptr;
    const bool process = e.component_type == "Process";
    if (process) {
        if (e.metric_name != "cpu_percent") return true;
        auto it = process_watch_.find(e.component_id);
        if (it != process_watch_.end()) {
            w = &it->second;
            // The process's watch confirms the report while the load lasts (WatchProcess).
            it->second.reported_at = WatchSeconds();
        }
    } else {
        auto it = watched_.find(e.category == "bottleneck" ? figure_key : e.Key());
        if (it != watched_.end()) w = &it->second;
    }
    if (w == nullptr) return true;
    const FigureState& s = w->watch.State();
    // An excursion this machine makes as part of its normal (a recurring job, a desktop's
    // bursts) is no finding, whoever reports it.
    if (s.Familiar()) return false;
    // The bottleneck analysis weighs the learning it rests on itself.
    if (e.category == "bottleneck") return true;
    const FigureTraits& t = w->watch.Traits();
    const bool saturated = !UsuallySaturated(t, s) && s.saturated_for >= kSaturatedAlarmSeconds;
    // A process's excursion is raised as an alarm by the machine-wide figure it drives, whose
    // record names the process; on its own it is an early warning at most. A figure's excursion
    // may be an alarm once it has shown it persists or saturates, or at first sight when it is
    // one the figure has never made.
    const bool alarm =
        !process && s.in_excursion && s.similar == 0 && (s.material || saturated || s.unprecedented);
    if (!alarm) {
        e.confidence = std::min(e.confidence, kCappedConfidence);
        e.severity = std::min(e.severity, 2);
    }
    return true;
}

void CHEEngine::WatchProcess(const ProcessIdentity& id, double cpu_percent) {
    const std::string& name = id.name;
    if (!std::isfinite(cpu_percent)) return;
    const double now = WatchSeconds();
    FigureState s;
    bool confirm = false;
    {
        std::lock_guard lock(watch_mutex_);
        auto it = process_watch_.find(name);
        if (it == process_watch_.end()) {
            // The longest unseen process makes room.
            if (process_watch_.size() >= kMaxWatched) {
                auto oldest = std::min_element(
                    process_watch_.begin(), process_watch_.end(),
                    [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
                process_watch_.erase(oldest);
            }
            Watched w;
            w.watch = FigureWatch(FigureTraits{1, 0, 0, 5, 0, kProcessMaterialShare});
            w.type = "Process";
            w.id = name;
            w.metric = "cpu_percent";
            w.units = "%";
            it = process_watch_.emplace(name, std::move(w)).first;
        }
        it->second.last_seen = now;
        s = it->second.watch.Observe(cpu_percent, now);
        // A process report (a jump beyond the process's own spread, held for 10 s) is confirmed
        // while the process keeps a heavy share; the report and its confirmation raise an early
        // warning, never more: the machine-wide figure it drives raises the alarm and names it.
        confirm = it->second.reported_at >= 0 && now - it->second.reported_at <= 300 &&
                  cpu_percent >= kProcessMaterialShare && !s.Familiar();
    }
    if (!confirm) return;
    ProposedEvent e;
    e.category = "che_anomaly";
    e.component_type = "Process";
    e.component_id = name;
    e.metric_name = "cpu_percent";
    e.units = "%";
    e.value = cpu_percent;
    e.reference = kProcessMaterialShare;
    e.confidence = kWarningConfidence;
    e.severity = 1;
    e.summary = fmt::format("{} keeps using {} % of the processor", name, Figure(cpu_percent));
    e.evidence = s.learned ? fmt::format("Its normal share is about {} %.", Figure(s.normal))
                           : std::string("Its normal share is not known yet.");
    e.reason_codes = {"process_load", "cpu_high"};
    e.source = kWatchSource;
    // Which of the processes of that name it is.
    e.process_pid = id.pid;
    e.process_path = id.path;
    if (id.pid != 0) e.process_user = ProcessUser(id.pid);
    e.timestamp = options_.clock->NowTicks();
    e.ttl_seconds = 600;
    (void)SubmitProposal(e);
}

void CHEEngine::EndQuietProcessRecords() {
    std::function<std::int32_t(const std::string&)> level;
    std::function<void(const std::string&)> hold;
    std::function<void(const std::string&, const std::string&)> resolve;
    {
        std::lock_guard lock(hooks_mutex_);
        level = hooks_.decision_level;
        hold = hooks_.hold_decision;
        resolve = hooks_.resolve_decision;
    }
    if (!level || !resolve || !hold) return;
    const double now = WatchSeconds();
    std::vector<std::string> ended, busy;
    {
        std::lock_guard lock(watch_mutex_);
        for (auto& [name, w] : process_watch_) {
            if (!w.raised) continue;
            const FigureState& s = w.watch.State();
            // Gone from the list, or back within its normal (below the share that makes a
            // process's load harmful while its normal is not known yet), for the hold time.
            const bool gone = now - w.last_seen >= FigureWatch::kHoldSeconds;
            const bool calm = s.learned ? !s.in_excursion : s.value < kProcessMaterialShare;
            if (!gone && !calm) {
                w.quiet_since = -1;
                busy.push_back(name);
                continue;
            }
            if (w.quiet_since < 0) w.quiet_since = gone ? w.last_seen : now;
            if (gone || now - w.quiet_since >= FigureWatch::kHoldSeconds) {
                ended.push_back(name);
                w.raised = false;
                w.quiet_since = -1;
            }
        }
    }
    for (const std::string& name : busy) hold("Process:" + name + ":cpu_percent");
    for (const std::string& name : ended) {
        const std::string key = "Process:" + name + ":cpu_percent";
        if (level(key) > 0) resolve(key, "back_to_normal");
    }
}

void CHEEngine::WatchFigure(const TelemetryData& d) {
    const auto spec = SpecFor(d.component_type, d.component_id, d.metric_name);
    if (!spec) return;
    // A temperature of 0 is no reading.
    if (d.metric_name == "temperature" && d.value <= 0) return;
    const std::string key = d.component_type + ":" + d.component_id + ":" + d.metric_name;
    const double now = WatchSeconds();
    FigureState s;
    Watched copy;
    FigureTraits t;
    bool trend = false, holds = false, out = false;
    double saturated = 0;
    {
        std::lock_guard lock(watch_mutex_);
        auto it = watched_.find(key);
        if (it == watched_.end()) {
            if (watched_.size() >= kMaxWatched) return;
            Watched w;
            w.watch = FigureWatch(spec->traits);
            w.type = d.component_type;
            w.id = d.component_id;
            w.metric = d.metric_name;
            w.units = spec->units;
            w.proposes = spec->proposes;
            it = watched_.emplace(key, std::move(w)).first;
        }
        Watched& w = it->second;
        w.last_seen = now;
        s = w.watch.Observe(d.value, now);
        t = w.watch.Traits();
        // Saturation is evidence unless saturated is how this figure usually is.
        saturated = UsuallySaturated(t, s) ? 0 : s.saturated_for;
        trend = s.trend && s.trend->minutes_left <= kTrendHorizonMinutes;
        // Whether the figure's condition holds (out of normal, pinned at its mark, rising to its
        // limit), and since when no reading has shown it. Back within normal means within its
        // edge, or within a quarter of the excursion's height when that is further: memory back
        // from 38 % to 6 % is back, whatever its quiet spread was.
        const double back_within = std::max(t.harmful * (s.edge - s.normal), 0.25 * s.peak);
        out = s.learned && t.harmful * (s.value - s.normal) > back_within;
        holds = s.in_excursion || saturated > 0 || trend;
        if (out || saturated > 0 || trend)
            w.quiet_since = -1;
        else if (w.quiet_since < 0)
            w.quiet_since = now;
        if (const auto sibling = BottleneckSibling(d.component_type, d.component_id, d.metric_name)) {
            if (d.value >= sibling->reference)
                w.below_reference_since = -1;
            else if (w.below_reference_since < 0)
                w.below_reference_since = now;
        }
        copy.type = w.type;
        copy.id = w.id;
        copy.metric = w.metric;
        copy.units = w.units;
        copy.proposes = w.proposes;
        copy.quiet_since = w.quiet_since;
        copy.below_reference_since = w.below_reference_since;
        copy.flat_raised = w.flat_raised;
    }

    std::function<std::int32_t(const std::string&)> level_of;
    std::function<void(const std::string&)> hold;
    std::function<void(const std::string&, const std::string&)> resolve;
    {
        std::lock_guard lock(hooks_mutex_);
        level_of = hooks_.decision_level;
        hold = hooks_.hold_decision;
        resolve = hooks_.resolve_decision;
    }
    const std::string& u = copy.units;
    auto propose = [&](const std::string& metric, const char* category, int level, double reference,
                       std::string summary, std::string evidence, std::vector<std::string> codes) {
        ProposedEvent e;
        e.category = category;
        e.component_type = copy.type;
        e.component_id = copy.id;
        e.metric_name = metric;
        e.units = u;
        e.value = d.value;
        e.reference = reference;
        e.confidence = level == 2 ? kAlarmConfidence : kWarningConfidence;
        e.severity = level == 2 ? 2 : 1;
        e.summary = std::move(summary);
        e.evidence = std::move(evidence);
        std::erase(codes, std::string());
        e.reason_codes = std::move(codes);
        e.source = kWatchSource;
        e.timestamp = options_.clock->NowTicks();
        e.ttl_seconds = 600;
        const Decision decision = SubmitProposal(e);
        if (decision.active && decision.newly_raised && decision.level == 2) alarms_raised_.fetch_add(1);
    };
    const std::string name = copy.type + " " + copy.metric;

    // A reading that stopped changing: its sensor or its collector has stopped, which is no
    // condition of the machine. Raised once, while it lasts.
    const std::string stopped = copy.metric + "_stopped";
    if (s.flat_for >= kFlatSeconds) {
        propose(stopped, "sensor", 1, 0,
                fmt::format("{} reading stopped: unchanged at {} {} for {}", name, Figure(d.value), u,
                            Minutes(s.flat_for)),
                fmt::format("The reading has not changed at all for {}, where it varied by about {} {} "
                            "around {} {} before: its sensor, or the collector that reads it, has "
                            "probably stopped.",
                            Minutes(s.flat_for), Figure(s.spread), u, Figure(s.normal), u),
                {"sensor_stopped"});
        copy.flat_raised = true;
    } else if (copy.flat_raised && resolve) {
        resolve(copy.type + ":" + copy.id + ":" + stopped, "back_to_normal");
        copy.flat_raised = false;
    }
    {
        std::lock_guard lock(watch_mutex_);
        if (auto it = watched_.find(key); it != watched_.end()) it->second.flat_raised = copy.flat_raised;
    }

    // A raised record of this figure lasts while its condition holds; it ends when the figure is
    // back within its normal for the hold time, or when the new level has become its normal.
    if (level_of && resolve && hold) {
        const std::int32_t level = level_of(key);
        if (s.adopted && !holds) {
            if (level > 0) resolve(key, "learned_as_normal");
        } else if (level > 0 && copy.quiet_since >= 0 &&
                   now - copy.quiet_since >= FigureWatch::kHoldSeconds) {
            resolve(key, "back_to_normal");
        } else if (level > 0) {
            hold(key);
        }
        if (const auto sibling = BottleneckSibling(copy.type, copy.id, copy.metric)) {
            if (level_of(sibling->key) > 0) {
                if (copy.below_reference_since < 0)
                    hold(sibling->key);
                else if (now - copy.below_reference_since >= FigureWatch::kHoldSeconds)
                    resolve(sibling->key, "back_to_normal");
            }
        }
    }

    if (!copy.proposes || !s.learned || s.Familiar()) return;
    const bool novel = s.in_excursion && s.similar == 0;
    int target = 0;
    if (novel && (saturated >= kSaturatedAlarmSeconds || s.material ||
                  (s.unprecedented && s.strong_run >= kStrongReadings)))
        target = 2;
    else if ((s.in_excursion && (s.sustained || s.strong_run >= kStrongReadings)) ||
             saturated >= kSaturatedWarningSeconds || trend)
        target = 1;
    if (target == 0) return;
    // The bottleneck record of the same resource, raised as high, already stands for it.
    if (const auto sibling = BottleneckSibling(copy.type, copy.id, copy.metric))
        if (level_of && level_of(sibling->key) >= target) return;

    const std::string code = copy.metric == "temperature" ? "thermal_rise" : ResourceCode(copy.type);
    const bool at_mark = t.harmful * (d.value - t.saturation) >= 0;
    if (saturated >= kSaturatedWarningSeconds && (at_mark || out)) {
        propose(copy.metric, "che_anomaly", target, t.saturation,
                fmt::format("{} saturated: {} {} for {}", name, Figure(d.value), u, Minutes(saturated)),
                fmt::format("At or beyond {} {} for {}; its normal is about {} {}.", Figure(t.saturation), u,
                            Minutes(saturated), Figure(s.normal), u),
                {"saturation", code});
    } else if (trend && !(s.in_excursion && s.sustained && target == 2)) {
        propose(
            copy.metric, "che_anomaly", target, t.limit,
            fmt::format("{} rising {} {}/h: {} {} now, {} {} in about {}", name, Figure(s.trend->per_hour), u,
                        Figure(d.value), u, Figure(t.limit), u, Minutes(s.trend->minutes_left * 60)),
            fmt::format("A steady rise over the last half hour from a normal of about {} {}; at this pace "
                        "it reaches {} {} in about {}.",
                        Figure(s.normal), u, Figure(t.limit), u, Minutes(s.trend->minutes_left * 60)),
            {"trend_to_exhaustion", code});
    } else if (!out || saturated >= kSaturatedWarningSeconds) {
        // The proposal's figure is this reading: one back within normal, or beyond it on the
        // harmless side (a processor idle after its burst), is no sign of the excursion and no
        // figure of it. The record is held meanwhile, and ends if no reading shows it again.
        return;
    } else if (!s.sustained) {
        propose(copy.metric, "che_anomaly", target, s.edge,
                fmt::format("{} far from its normal: {} {} against about {} {} for {}", name, Figure(d.value),
                            u, Figure(s.normal), u, Minutes(s.duration)),
                fmt::format("The last {} readings lie half as far again from the normal (about {} {}, spread "
                            "{} {}) as its edge, or further.",
                            s.strong_run, Figure(s.normal), u, Figure(s.spread), u),
                {"far_from_normal", code});
    } else {
        propose(copy.metric, "che_anomaly", target, s.edge,
                fmt::format("{} above its normal for {}: {} {} over the last minute against about {} {}",
                            name, Minutes(s.duration), Figure(s.normal + t.harmful * s.sustained_excess), u,
                            Figure(s.normal), u),
                fmt::format("Out of its normal (about {} {}, spread {} {}) for {}; the last minute averaged "
                            "{} {} beyond it.",
                            Figure(s.normal), u, Figure(s.spread), u, Minutes(s.duration),
                            Figure(s.sustained_excess), u),
                {"sustained_shift", code});
    }
}

}  // namespace Korvalis::CHE
