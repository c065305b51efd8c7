#include "Core/che/watch/condition_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Core/che/common/binary_io.h"
#include "Core/che/common/bottleneck_references.h"
#include "Core/che/common/sealed_file.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

using namespace watch_limits;

namespace {

struct WatchSpec {
    FigureTraits traits;
    const char* units = "";
    bool proposes = false;
    double headroom_alarm = 0;
};

bool IsShare(const std::string& metric) {
    return metric == "utilization_percent" || metric == "load_percent" || metric == "usage_percent";
}

// The figures the watch follows: the machine-wide ones a finding can be raised on.
std::optional<WatchSpec> SpecFor(const std::string& type, const std::string& id, const std::string& metric) {
    if (type == "Process") return std::nullopt;
    WatchSpec s;
    if (type == "CPU" && id == "Overall" && metric == "utilization_percent") {
        s.traits = {1, kLoadSaturation, 0, kShareMinExcess, 0, kShareMaterialExcess, false, kFloorRise};
    } else if (type == "GPU" && IsShare(metric)) {
        s.traits = {1, kLoadSaturation, 0, kShareMinExcess, 0, kShareMaterialExcess, false, kFloorRise};
    } else if (type == "Memory" && metric == "utilization_percent") {
        s.traits = {1, kMemorySaturation, kShareLimit, kShareMinExcess, 0, kShareMaterialExcess};
        s.headroom_alarm = kMemoryHeadroomAlarm;
    } else if (type == "Memory" && metric == "commit_charge_percent") {
        // Sent only where the kernel enforces the commit limit.
        s.traits = {
            1, kShareLimit - kCommitHeadroomAlarm, kShareLimit, kShareMinExcess, 0, kShareMaterialExcess};
        s.headroom_alarm = kCommitHeadroomAlarm;
    } else if (type == "Disk" && metric == "usage_percent") {
        // A disk filling up: judged by its headroom and pace; its level changes slowly.
        s.traits = {1, kShareLimit - kDiskHeadroomAlarm, kShareLimit, kDiskMinExcess, 0, 0};
        s.headroom_alarm = kDiskHeadroomAlarm;
    } else if (metric == "temperature") {
        // Its marks (the thresholds) are given with each reading.
        s.traits = {1, 0, 0, kTemperatureMinExcess, 0, kTemperatureMaterialExcess, true, 0};
        s.units = "°C";
        s.proposes = true;
        return s;
    } else {
        // Any other figure: followed for what is normal for it (its excursions, their end), with
        // no early warning of its own.
        s.traits = {1, 0, 0, 0, kOtherMinShare, 0};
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
        return Sibling{"CPU:GLOBAL:cpu_usage", bottleneck_references::kCpu};
    if (type == "Memory" && metric == "utilization_percent")
        return Sibling{"Memory:GLOBAL:memory_usage", bottleneck_references::kMemory};
    if (type == "GPU" && IsShare(metric)) return Sibling{"GPU:GLOBAL:gpu_usage", bottleneck_references::kGpu};
    return std::nullopt;
}

// The figure a bottleneck record is about.
std::string FigureOfBottleneck(const std::string& key) {
    if (key == "CPU:GLOBAL:cpu_usage") return "CPU:Overall:utilization_percent";
    if (key == "Memory:GLOBAL:memory_usage") return "Memory:RAM:utilization_percent";
    if (key == "GPU:GLOBAL:gpu_usage") return "GPU:GPU0:load_percent";
    return {};
}

// Saturation is part of a figure's normal when its normal lies at the mark (a machine that is
// always pinned).
bool UsuallySaturated(const FigureTraits& t, const FigureState& s) {
    return t.saturation > 0 && t.harmful * (s.normal - t.saturation) >= 0;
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

std::string ProcessKey(const std::string& name) { return "Process:" + name + ":cpu_percent"; }

// One watch per running process: processes of one name (three python3s) each have their own
// normal. A process whose pid is not known is watched by its name.
std::string InstanceKey(const std::string& name, std::uint32_t pid) {
    return pid == 0 ? name : name + '\x1f' + std::to_string(pid);
}

// Trend level of a bounded figure with `left` of its room: 2 full within a few hours with less than
// kAlarmRoom left, 1 within a day with less than kWarningRoom left, 0 neither; a level once reached
// holds until the time left is kTrendRelease times its mark or the room kHeadroomRelease more.
int TrendLevel(const std::optional<FigureTrend>& trend, int previous, double left) {
    if (!trend || trend->minutes_left < 0) return 0;
    const double hours = trend->minutes_left / 60;
    auto reached = [&](int level, double hours_mark, double room_mark) {
        const bool held = previous >= level;
        return (hours <= hours_mark || (held && hours <= hours_mark * kTrendRelease)) &&
               (left < room_mark || (held && left < room_mark + kHeadroomRelease));
    };
    if (reached(2, kFullAlarmHours, kAlarmRoom)) return 2;
    if (reached(1, kFullWarningHours, kWarningRoom)) return 1;
    return 0;
}

// "the last half hour", "the last 3 h 10 min": the span a pace was taken over.
std::string PaceSpan(const FigureTrend& trend) {
    if (trend.over_seconds <= kTrendWindow) return "the last half hour";
    return "the last " + Minutes(trend.over_seconds);
}

}  // namespace

ConditionWatch::ConditionWatch(WatchServices services) : services_(std::move(services)) {}

std::string ConditionWatch::DisplayName(const std::string& type, const std::string& id,
                                        const std::string& metric) {
    if (type == "CPU" && id == "Overall") {
        if (metric == "utilization_percent") return "Processor load";
        if (metric == "temperature") return "Processor temperature";
    }
    if (type == "Memory" && metric == "utilization_percent") return "Memory in use";
    if (type == "Memory" && metric == "commit_charge_percent") return "Commit charge";
    if (type == "Disk" && metric == "usage_percent") return "Disk " + id + " space used";
    if (type == "GPU" && IsShare(metric)) return "GPU " + id + " load";
    if (metric == "temperature")
        return (type == "CPU" ? "Processor " + id : type + " " + id) + " temperature";
    std::string words = metric;
    std::replace(words.begin(), words.end(), '_', ' ');
    return type + " " + id + " " + words;
}

std::size_t ConditionWatch::FigureCount() const {
    std::lock_guard lock(mutex_);
    return figures_.size();
}

std::size_t ConditionWatch::ProcessCount() const {
    std::lock_guard lock(mutex_);
    return processes_.size();
}

std::int64_t ConditionWatch::AlarmsRaised() const { return alarms_raised_.load(); }

void ConditionWatch::MakeRoom(std::unordered_map<std::string, Watched>& table, double now) {
    if (table.size() < kMaxWatched) return;
    // All that are gone at once, so a stream of new figures does not pay a scan each.
    if (now - running_since_ >= kGoneSeconds)
        std::erase_if(table,
                      [now](const auto& entry) { return now - entry.second.last_seen >= kGoneSeconds; });
    if (table.size() < kMaxWatched) return;
    table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
    }));
}

ConditionWatch::Watched* ConditionWatch::FigureOf(const ProposedEvent& e, const std::string& figure_key) {
    if (e.component_type == "Process") {
        if (e.metric_name != "cpu_percent") return nullptr;
        if (auto it = processes_.find(InstanceKey(e.component_id, e.process_pid)); it != processes_.end())
            return &it->second;
        if (e.process_pid != 0) return nullptr;
        // A report that does not say which instance: the one of that name seen last.
        Watched* newest = nullptr;
        for (auto& [instance, w] : processes_)
            if (w.id == e.component_id && (newest == nullptr || w.last_seen > newest->last_seen)) newest = &w;
        return newest;
    }
    auto it = figures_.find(e.category == "bottleneck" ? figure_key : e.Key());
    return it == figures_.end() ? nullptr : &it->second;
}

bool ConditionWatch::Judge(ProposedEvent& e, double now) {
    if (e.source == kSource) return true;
    std::string figure_key;
    if (e.category == "bottleneck") {
        // The figure's own record, raised as high as this proposal could raise, already stands
        // for the resource.
        figure_key = FigureOfBottleneck(e.Key());
        const std::int32_t could = RaisesAlarmAtOnce(e.severity, e.confidence) ? 2 : 1;
        if (!figure_key.empty() && services_.level && services_.level(figure_key) >= could) return false;
    }
    // A record this proposal newly raises is held from its next reading on, not from the quiet
    // the watch saw before it (which would end it at once: raised and ended sample after sample
    // while the figure climbs to its mark).
    const bool fresh = e.category != "bottleneck" && e.component_type != "Process" && services_.level &&
                       services_.level(e.Key()) <= 0;
    std::lock_guard lock(mutex_);
    Watched* w = FigureOf(e, figure_key);
    if (w == nullptr) return true;
    const bool process = e.component_type == "Process";
    // A process's first reading covers an interval it may not have lived through: no finding.
    if (process && w->last_seen == w->first_seen) return false;
    // The process's watch confirms the report while the load lasts (ObserveProcess).
    if (process) w->reported_at = now;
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
    // one the figure has never made. A bounded figure far from its limit is an early warning at
    // most, however it moved, unless its pace makes it full within hours.
    bool alarm = !process && s.in_excursion && s.similar == 0 && (s.material || saturated || s.unprecedented);
    if (w->headroom_alarm > 0 && !w->exhausted) {
        // A bounded figure's rise like those it fell back from on its own is part of its normal,
        // and one with most of its room left no finding at all (the finding stays evidence).
        const double left = t.limit - s.value;
        if (s.FamiliarRise() || (w->trend_level == 0 && left >= kWarningRoom)) return false;
        if (w->trend_level < 2 && left >= kAlarmRoom) alarm = false;
    }
    // A temperature with a threshold is an alarm only once held at it; at the threshold the watch's
    // own judgement of it decides (an early warning of a reading just past it would hold its
    // alarm back for the decision's cool-down).
    if (w->alarm_mark > 0 && !(s.saturated_for > 0 && s.value >= w->alarm_mark)) {
        if (s.value >= w->alarm_mark) return false;
        alarm = false;
    }
    if (!alarm) {
        e.confidence = std::min(e.confidence, kCappedConfidence);
        e.severity = std::min(e.severity, 2);
    }
    if (fresh) w->quiet_since = -1;
    return true;
}

std::string ConditionWatch::FloorHolder(double share, double now) const {
    const Watched* best = nullptr;
    double best_floor = 0;
    for (const auto& [instance, w] : processes_) {
        if (now - w.last_seen > kSustainedSeconds) continue;
        // The process's own floor over the last minutes: what it holds under everyone's bursts.
        const auto floor = w.watch.LowQuantile(kRecentSeconds, kFloorQuantile);
        if (floor && *floor >= share && *floor > best_floor) {
            best = &w;
            best_floor = *floor;
        }
    }
    if (best == nullptr) return {};
    ProposedEvent who;
    who.process_pid = best->pid;
    who.process_path = best->path;
    if (best->pid != 0 && services_.user_of) who.process_user = services_.user_of(best->pid);
    const std::string detail = ProcessDetailText(who);
    return detail.empty() ? best->id : best->id + " (" + detail + ")";
}

void ConditionWatch::NoteDecision(const ProposedEvent& e, const Decision& d) {
    // A process's record ends when the process calms down or leaves the list.
    if (!d.active || e.component_type != "Process") return;
    std::lock_guard lock(mutex_);
    if (auto it = processes_.find(InstanceKey(e.component_id, e.process_pid)); it != processes_.end())
        it->second.raised = true;
}

void ConditionWatch::Propose(const Watched& w, double value, const std::string& metric, const char* category,
                             int level, double reference, std::string summary, std::string evidence,
                             std::vector<std::string> codes) {
    if (!services_.propose) return;
    ProposedEvent e;
    e.category = category;
    e.component_type = w.type;
    e.component_id = w.id;
    e.metric_name = metric;
    e.units = w.units;
    e.value = value;
    e.reference = reference;
    e.confidence = level == 2 ? kAlarmConfidence : kWarningConfidence;
    e.severity = level == 2 ? 2 : 1;
    e.summary = std::move(summary);
    e.evidence = std::move(evidence);
    std::erase(codes, std::string());
    e.reason_codes = std::move(codes);
    e.source = kSource;
    if (services_.ticks) e.timestamp = services_.ticks();
    e.ttl_seconds = kProposalTtlSeconds;
    const Decision decision = services_.propose(e);
    if (decision.active && decision.newly_raised && decision.level == 2) alarms_raised_.fetch_add(1);
}

void ConditionWatch::ObserveProcess(const ProcessIdentity& id, double cpu_percent, double now) {
    const std::string& name = id.name;
    if (!std::isfinite(cpu_percent)) return;
    FigureState s;
    bool confirm = false;
    Watched copy;
    {
        std::lock_guard lock(mutex_);
        if (running_since_ < 0) running_since_ = now;
        const std::string instance = InstanceKey(name, id.pid);
        auto it = processes_.find(instance);
        // A reused pid: another program, or another run of the same one, whose figures start
        // afresh. A record the earlier run raised ends as that run's exit does.
        if (it != processes_.end()) {
            const Watched& was = it->second;
            const bool other_program = !id.path.empty() && !was.path.empty() && was.path != id.path;
            const bool other_run =
                id.start_time != 0 && was.start_time != 0 && was.start_time != id.start_time;
            if (other_program || other_run) {
                if (was.raised) {
                    // Keyed apart from any instance (pid 0), so a restore cannot mix it up
                    // with the new run.
                    auto ended = processes_.extract(it);
                    ended.mapped().pid = 0;
                    ended.key() = instance + '\x1e' + std::to_string(was.start_time) + '\x1e' + was.path;
                    processes_.insert(std::move(ended));
                } else {
                    processes_.erase(it);
                }
                it = processes_.end();
            }
        }
        // A process's first reading covers an interval it may not have lived through: no finding.
        const bool first = it == processes_.end();
        if (first) {
            MakeRoom(processes_, now);
            Watched w;
            w.watch = FigureWatch(FigureTraits{1, 0, 0, kProcessMinExcess, 0, kProcessMaterialShare});
            w.type = "Process";
            w.id = name;
            w.metric = "cpu_percent";
            w.units = "%";
            w.first_seen = now;
            it = processes_.emplace(instance, std::move(w)).first;
        }
        Watched& w = it->second;
        w.last_seen = now;
        w.pid = id.pid;
        w.path = id.path;
        // A restored watch does not know its start: the first reading tells.
        if (id.start_time != 0) w.start_time = id.start_time;
        s = w.watch.Observe(cpu_percent, now);
        // A process report (a jump beyond the process's own spread, held for 10 s) is confirmed
        // while the process keeps a heavy share; the report and its confirmation raise an early
        // warning, never more: the machine-wide figure it drives raises the alarm and names it.
        confirm = !first && w.reported_at >= 0 && now - w.reported_at <= kReportConfirmSeconds &&
                  cpu_percent >= kProcessMaterialShare && !s.Familiar();
        copy.type = w.type;
        copy.id = w.id;
        copy.units = w.units;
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
    // Its cause must not speak of a normal the evidence says is not known.
    if (!s.learned) e.reason_codes.push_back("normal_unknown");
    e.source = kSource;
    // Which of the processes of that name it is.
    e.process_pid = id.pid;
    e.process_path = id.path;
    if (id.pid != 0 && services_.user_of) e.process_user = services_.user_of(id.pid);
    if (services_.ticks) e.timestamp = services_.ticks();
    e.ttl_seconds = kProposalTtlSeconds;
    if (services_.propose) (void)services_.propose(e);
}

void ConditionWatch::EndQuietProcessRecords(double now) {
    if (!services_.level || !services_.resolve || !services_.hold) return;
    // Records are kept per name: one ends when none of the instances that raised it still holds.
    std::map<std::string, const char*> ended;
    std::set<std::string> busy;
    {
        std::lock_guard lock(mutex_);
        for (auto& [instance, w] : processes_) {
            const std::string& name = w.id;
            if (!w.raised) continue;
            const FigureState& s = w.watch.State();
            // Gone from the list, or back within its normal (below the share that makes a
            // process's load harmful while its normal is not known yet), for the hold time.
            const bool gone = now - w.last_seen >= kHoldSeconds;
            const bool calm = s.learned ? !s.in_excursion : s.value < kProcessMaterialShare;
            if (!gone && !calm) {
                w.quiet_since = -1;
                busy.insert(name);
                continue;
            }
            if (w.quiet_since < 0) w.quiet_since = gone ? w.last_seen : now;
            if (gone || now - w.quiet_since >= kHoldSeconds) {
                // A name one instance still runs under has not exited.
                const char* why = gone ? "process_exited" : "back_to_normal";
                auto [at, added] = ended.emplace(name, why);
                if (!added && !gone) at->second = why;
                w.raised = false;
                w.quiet_since = -1;
            }
        }
    }
    for (const std::string& name : busy) services_.hold(ProcessKey(name));
    for (const auto& [name, why] : ended) {
        if (busy.count(name) != 0) continue;
        const std::string key = ProcessKey(name);
        if (services_.level(key) > 0) services_.resolve(key, why);
    }
}

void ConditionWatch::ObserveFigure(const std::string& type, const std::string& id, const std::string& metric,
                                   double value, double now) {
    const auto spec = SpecFor(type, id, metric);
    if (!spec || !std::isfinite(value)) return;
    // A temperature of 0 is no reading.
    if (metric == "temperature" && value <= 0) return;
    const std::string key = type + ":" + id + ":" + metric;
    const bool temperature = metric == "temperature";
    TemperatureMarks marks;
    if (temperature && services_.temperature_marks) marks = services_.temperature_marks(type, id);
    FigureState s;
    Watched copy;
    FigureTraits t;
    bool trend = false, holds = false, out = false, at_alarm_mark = false;
    double saturated = 0, recent_per_minute = 0;
    std::string floor_holder;
    {
        std::lock_guard lock(mutex_);
        if (running_since_ < 0) running_since_ = now;
        auto it = figures_.find(key);
        if (it == figures_.end()) {
            MakeRoom(figures_, now);
            Watched w;
            w.watch = FigureWatch(spec->traits);
            w.type = type;
            w.id = id;
            w.metric = metric;
            w.units = spec->units;
            w.proposes = spec->proposes;
            w.headroom_alarm = spec->headroom_alarm;
            w.first_seen = now;
            it = figures_.emplace(key, std::move(w)).first;
        }
        Watched& w = it->second;
        w.last_seen = now;
        if (temperature) {
            // Pinned at the first mark it reaches; paced towards the alarm mark.
            w.warning_mark = std::max(marks.warning, 0.0);
            w.alarm_mark = std::max(marks.alarm, 0.0);
            const double first = w.warning_mark > 0 && (w.alarm_mark <= 0 || w.warning_mark < w.alarm_mark)
                                     ? w.warning_mark
                                     : w.alarm_mark;
            w.watch.SetMarks(first, w.alarm_mark);
        }
        s = w.watch.Observe(value, now);
        t = w.watch.Traits();
        if (temperature && w.alarm_mark > 0 && s.saturated_for > 0) {
            // Pinned at the alarm mark: most of the minute's readings at or beyond it.
            const auto low = w.watch.LowQuantile(kMinuteSeconds, 1 - kPinnedShare);
            at_alarm_mark = low && *low >= w.alarm_mark;
        }
        if (temperature) {
            // At its threshold until most of a minute's readings are clearly below it: one record
            // while it hovers at the threshold, not one each time it dips under it.
            if (w.alarm_mark <= 0 || at_alarm_mark) {
                w.hot = at_alarm_mark;
            } else if (w.hot) {
                const auto high = w.watch.LowQuantile(60, kPinnedShare);
                if (!high || *high < w.alarm_mark - kTemperatureRelease) w.hot = false;
            }
        }
        if (temperature) {
            // A steady climb over hours that took it beyond its normal's edge; it holds while the
            // climb goes on.
            if (!s.long_trend || !s.learned)
                w.creeping = false;
            else if (t.harmful * (value - s.edge) > 0)
                w.creeping = true;
        }
        // Saturation is evidence unless saturated is how this figure usually is.
        saturated = UsuallySaturated(t, s) ? 0 : s.saturated_for;
        if (w.headroom_alarm > 0) {
            // Headroom, with hysteresis so a figure hovering at the mark is one record.
            const double left = t.limit - value;
            if (left <= w.headroom_alarm)
                w.exhausted = true;
            else if (left > w.headroom_alarm + kHeadroomRelease)
                w.exhausted = false;
            recent_per_minute = w.watch.RecentSlope(kRecentSeconds).value_or(0);
            // A rise like those the figure fell back from on its own is part of its normal.
            w.trend_level = s.FamiliarRise() ? 0 : TrendLevel(s.trend, w.trend_level, left);
            trend = w.trend_level > 0;
        }
        // A floor that has stayed up long enough to be a finding holds it.
        const bool floor_up = s.floor_known && s.floor_up_for >= kFloorSeconds;
        if (s.floor_known && s.floor_up_for >= kFloorSeconds)
            floor_holder = FloorHolder(kWriterShare * (s.floor_now - s.floor), now);
        // Whether the figure's condition holds (out of normal, pinned at its mark, rising to its
        // limit), and since when no reading has shown it. Back within normal means within its
        // edge, or within kBackWithinPeakShare of the excursion's height when that is further.
        const double back_within = std::max(t.harmful * (s.edge - s.normal), kBackWithinPeakShare * s.peak);
        out = s.learned && t.harmful * (s.value - s.normal) > back_within;
        holds = s.in_excursion || saturated > 0 || trend || w.exhausted || w.creeping || w.hot || floor_up;
        if (out || saturated > 0 || trend || w.exhausted || w.creeping || w.hot || floor_up)
            w.quiet_since = -1;
        else if (w.quiet_since < 0)
            w.quiet_since = now;
        if (const auto sibling = BottleneckSibling(type, id, metric)) {
            if (value >= sibling->reference)
                w.below_reference_since = -1;
            else if (w.below_reference_since < 0)
                w.below_reference_since = now;
        }
        copy.type = w.type;
        copy.id = w.id;
        copy.metric = w.metric;
        copy.units = w.units;
        copy.proposes = w.proposes;
        copy.headroom_alarm = w.headroom_alarm;
        copy.quiet_since = w.quiet_since;
        copy.below_reference_since = w.below_reference_since;
        copy.flat_raised = w.flat_raised;
        copy.exhausted = w.exhausted;
        copy.trend_level = w.trend_level;
        copy.warning_mark = w.warning_mark;
        copy.alarm_mark = w.alarm_mark;
        copy.creeping = w.creeping;
        copy.hot = w.hot;
    }

    const auto& level_of = services_.level;
    const auto& hold = services_.hold;
    const auto& resolve = services_.resolve;
    const std::string& u = copy.units;
    const std::string name = DisplayName(copy.type, copy.id, copy.metric);

    // A reading that stopped changing: its sensor or its collector has stopped, which is no
    // condition of the machine. Raised once, while it lasts.
    const std::string stopped = copy.metric + "_stopped";
    if (s.flat_for >= kFlatSeconds) {
        Propose(copy, value, stopped, "sensor", 1, 0,
                fmt::format("{} reading stopped: unchanged at {} {} for {}", name, Figure(value), u,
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
        std::lock_guard lock(mutex_);
        if (auto it = figures_.find(key); it != figures_.end()) it->second.flat_raised = copy.flat_raised;
    }

    // A raised record of this figure lasts while its condition holds; it ends when the figure is
    // back within its normal for the hold time, or when the new level has become its normal.
    if (level_of && resolve && hold) {
        const std::int32_t level = level_of(key);
        if (s.adopted && !holds) {
            if (level > 0) resolve(key, "learned_as_normal");
        } else if (level > 0 && copy.quiet_since >= 0 && now - copy.quiet_since >= kHoldSeconds) {
            resolve(key, "back_to_normal");
        } else if (level > 0) {
            hold(key);
        }
        if (const auto sibling = BottleneckSibling(copy.type, copy.id, copy.metric)) {
            if (level_of(sibling->key) > 0) {
                if (copy.below_reference_since < 0)
                    hold(sibling->key);
                else if (now - copy.below_reference_since >= kHoldSeconds)
                    resolve(sibling->key, "back_to_normal");
            }
        }
    }

    if (!copy.proposes) return;
    const std::string code = copy.metric == "temperature" ? "thermal_rise" : ResourceCode(copy.type);
    const bool bounded = copy.headroom_alarm > 0;
    const double left = t.limit - value;
    // The process that holds the growth of a bounded figure or most of the processor's load,
    // named where one does.
    const bool processor = copy.type == "CPU" && copy.metric == "utilization_percent";
    auto holder = [&]() -> std::string {
        if (!services_.main_process || !(bounded || processor)) return {};
        const std::string who = services_.main_process(copy.type);
        if (who.empty()) return {};
        if (processor) return fmt::format(" Most of it is used by {}.", who);
        return copy.type == "Disk" ? fmt::format(" Most of the writing is done by {}.", who)
                                   : fmt::format(" Most of it is held by {}.", who);
    };
    auto pace = [&]() { return fmt::format("{} points an hour", Figure(s.trend->per_hour)); };
    const char* full_word = copy.type == "Disk" ? "full" : "exhausted";
    // A finding judged against a fixed mark before the figure's normal is known says so, and its
    // cause claims no normal.
    const std::string unknown = s.learned ? "" : "normal_unknown";
    const std::string normal_text = s.learned ? fmt::format("its normal is about {} {}", Figure(s.normal), u)
                                              : std::string("its normal is not known yet");
    if (bounded && copy.exhausted) {
        // Nearly exhausted is an alarm at once, whatever the figure's history.
        std::string evidence = fmt::format("Only {} {} of it is left", Figure(left), u);
        if (s.trend && s.trend->minutes_left >= 0)
            evidence += fmt::format("; it grows by {} over {}, so at this pace it is {} in about {}.", pace(),
                                    PaceSpan(*s.trend), full_word, Minutes(s.trend->minutes_left * 60));
        else
            evidence += ".";
        Propose(copy, value, copy.metric, "che_anomaly", 2, t.limit,
                fmt::format("{} nearly {}: {} {} used, {} {} left", name, full_word, Figure(value), u,
                            Figure(left), u),
                evidence + holder(), {"headroom_low", code, unknown});
        return;
    }
    // A rise like those the figure made and fell back from on its own, again and again, is part of
    // its normal until it goes clearly past them.
    if (bounded && s.FamiliarRise()) return;
    if (bounded && copy.trend_level > 0 && s.trend) {
        const std::string when = Minutes(s.trend->minutes_left * 60);
        std::string evidence = fmt::format("A steady rise of {} over {}", pace(), PaceSpan(*s.trend));
        if (s.long_trend && s.trend->over_seconds <= kTrendWindow)
            evidence += fmt::format(" ({} points an hour over {})", Figure(s.long_trend->per_hour),
                                    PaceSpan(*s.long_trend));
        evidence += fmt::format(", from a normal of about {} {}; at this pace it reaches {} {} in about {}.",
                                Figure(s.normal), u, Figure(t.limit), u, when);
        if (s.falls >= kFamiliarAfter)
            evidence += fmt::format(" Its earlier rises that fell back on their own reached {} {} at most.",
                                    Figure(s.falls_top), u);
        Propose(copy, value, copy.metric, "che_anomaly", copy.trend_level, t.limit,
                fmt::format("{} rising {}: {} {} now, {} in about {}", name, pace(), Figure(value), u,
                            full_word, when),
                evidence + holder(), {"trend_to_exhaustion", code});
        return;
    }
    if (temperature) {
        // Judged by its room to its threshold and by a steady climb over hours; the pace over
        // hours says how fast and when it reaches the threshold.
        const bool disk = copy.type == "Disk";
        const std::string alarm_name = disk ? "the drive's critical temperature" : "the configured threshold";
        std::string climb;
        if (s.long_trend)
            climb = fmt::format(" It has risen {} {} an hour over {}.", Figure(s.long_trend->per_hour), u,
                                PaceSpan(*s.long_trend));
        if (at_alarm_mark) {
            Propose(copy, value, copy.metric, "che_anomaly", 2, copy.alarm_mark,
                    fmt::format("{} at its threshold: {} {} for {}, threshold {} {}", name, Figure(value), u,
                                Minutes(s.saturated_for), Figure(copy.alarm_mark), u),
                    fmt::format("At or above {} of {} {} for {}; {}.", alarm_name, Figure(copy.alarm_mark), u,
                                Minutes(s.saturated_for), normal_text) +
                        climb,
                    {"temperature_threshold", code, unknown});
            return;
        }
        // Dipped under its threshold but not clearly below it: its alarm holds as it stands.
        if (copy.hot) return;
        if (copy.warning_mark > 0 && saturated > 0) {
            std::string when;
            if (s.long_trend && s.long_trend->minutes_left >= 0)
                when = fmt::format(" At this pace it reaches {} of {} {} in about {}.", alarm_name,
                                   Figure(copy.alarm_mark), u, Minutes(s.long_trend->minutes_left * 60));
            Propose(copy, value, copy.metric, "che_anomaly", 1, copy.warning_mark,
                    fmt::format("{} at the drive's warning temperature: {} {} for {}", name, Figure(value), u,
                                Minutes(s.saturated_for)),
                    fmt::format("At or above the drive's warning temperature of {} {} for {}; {}.",
                                Figure(copy.warning_mark), u, Minutes(s.saturated_for), normal_text) +
                        climb + when,
                    {"temperature_threshold", code, unknown});
            return;
        }
        if (copy.creeping && s.long_trend) {
            const FigureTrend& c = *s.long_trend;
            std::string summary = fmt::format("{} rising {} {} an hour: {} {} now", name, Figure(c.per_hour),
                                              u, Figure(value), u);
            std::string evidence = fmt::format(
                "A steady rise of {} {} an hour over {}, from a normal of about {} {} (spread {} {})",
                Figure(c.per_hour), u, PaceSpan(c), Figure(s.normal), u, Figure(s.spread), u);
            if (c.minutes_left >= 0 && copy.alarm_mark > 0) {
                summary += fmt::format(", {} {} in about {}", Figure(copy.alarm_mark), u,
                                       Minutes(c.minutes_left * 60));
                evidence += fmt::format("; at this pace it reaches {} of {} {} in about {}.", alarm_name,
                                        Figure(copy.alarm_mark), u, Minutes(c.minutes_left * 60));
            } else {
                evidence += "; no threshold is known for it.";
            }
            Propose(copy, value, copy.metric, "che_anomaly", 1, s.edge, summary, evidence,
                    {"temperature_creep", code});
            return;
        }
        // At or past its mark, not yet held there: the mark's own judgement decides within the
        // minute (an early warning now would hold its alarm back for the decision's cool-down).
        if (t.saturation > 0 && value >= t.saturation) return;
    }
    // The figure of a saturation record is a reading at its mark: one below it (the load has ended
    // and the minute's share not yet released) holds the record and describes nothing.
    const bool at_mark = t.harmful * (value - t.saturation) >= 0;
    // Saturation needs no learned normal: a figure pinned from its first readings is raised, its
    // normal not known yet.
    if (!s.learned && !temperature && saturated >= kSaturatedWarningSeconds &&
        !(bounded && left >= kWarningRoom)) {
        if (!at_mark) return;
        const int level = saturated >= kSaturatedAlarmSeconds && !(bounded && left >= kAlarmRoom) ? 2 : 1;
        if (const auto sibling = BottleneckSibling(copy.type, copy.id, copy.metric))
            if (level_of && level_of(sibling->key) >= level) return;
        Propose(copy, value, copy.metric, "che_anomaly", level, t.saturation,
                fmt::format("{} saturated: {} {} for {}", name, Figure(value), u, Minutes(saturated)),
                fmt::format("At or beyond {} {} for {}; {}.", Figure(t.saturation), u, Minutes(saturated),
                            normal_text) +
                    holder(),
                {"saturation", code, unknown});
        return;
    }
    // A bursty figure's floor that stays well above its normal floor (a runaway under the bursts).
    const bool floor_finding = s.floor_known && s.floor_up_for >= kFloorSeconds;
    auto propose_floor = [&](int level) {
        if (!floor_finding) return;
        const std::string who = floor_holder.empty() ? "" : fmt::format(" It is held by {}.", floor_holder);
        Propose(
            copy, value, copy.metric, "che_anomaly", level, s.floor + kFloorRise,
            fmt::format("{} floor up {} points for {}: at least {} {} under its bursts, against about {} {}",
                        name, Figure(s.floor_now - s.floor), Minutes(s.floor_up_for), Figure(s.floor_now), u,
                        Figure(s.floor), u),
            fmt::format("For {} the lowest readings of every minute have stayed {} points or more above "
                        "their normal floor of about {} {} (the figure's normal is about {} {}).",
                        Minutes(s.floor_up_for), Figure(kFloorRise), Figure(s.floor), u, Figure(s.normal),
                        u) +
                who,
            {"floor_rise", code});
    };
    if (!s.learned || s.Familiar()) {
        propose_floor(1);
        return;
    }
    const bool novel = s.in_excursion && s.similar == 0;
    int target = 0;
    if (novel && (saturated >= kSaturatedAlarmSeconds || s.material ||
                  (s.unprecedented && s.strong_run >= kStrongReadings)))
        target = 2;
    else if ((s.in_excursion && (s.sustained || s.strong_run >= kStrongReadings)) ||
             saturated >= kSaturatedWarningSeconds || trend)
        target = 1;
    // A bounded figure is judged by its room: with most of it left, how it jumped is no finding;
    // with a fair share left, an early warning at most. A temperature is an alarm only at its
    // threshold.
    if (bounded && left >= kWarningRoom) target = 0;
    if (bounded && left >= kAlarmRoom) target = std::min(target, 1);
    if (temperature && copy.alarm_mark > 0) target = std::min(target, 1);
    // A floor that stays up says more than the excursions on top of it: it names its holder.
    if (target == 0 || floor_finding) {
        propose_floor(std::max(target, 1));
        return;
    }
    // The bottleneck record of the same resource, raised as high, already stands for it.
    if (const auto sibling = BottleneckSibling(copy.type, copy.id, copy.metric))
        if (level_of && level_of(sibling->key) >= target) return;

    if (saturated >= kSaturatedWarningSeconds && at_mark) {
        Propose(copy, value, copy.metric, "che_anomaly", target, t.saturation,
                fmt::format("{} saturated: {} {} for {}", name, Figure(value), u, Minutes(saturated)),
                fmt::format("At or beyond {} {} for {}; its normal is about {} {}.", Figure(t.saturation), u,
                            Minutes(saturated), Figure(s.normal), u) +
                    holder(),
                {"saturation", code});
    } else if (!out || saturated >= kSaturatedWarningSeconds) {
        // The proposal's figure is this reading: one back within normal, or beyond it on the
        // harmless side (a processor idle after its burst), is no sign of the excursion and no
        // figure of it. The record is held meanwhile, and ends if no reading shows it again.
        return;
    } else if (bounded && left >= kAlarmRoom) {
        // A jump far from the limit: how much, how fast, and how much is left. The pace is the last
        // minutes' readings' own: a rise that crept out of normal over many minutes crossed its
        // edge only lately, and its time out of normal would make it look many times as fast.
        const double rise = value - s.normal;
        Propose(copy, value, copy.metric, "che_anomaly", target, s.edge,
                fmt::format("{} rose {} points above its normal: {} {} used, {} {} left", name, Figure(rise),
                            Figure(value), u, Figure(left), u),
                fmt::format("From about {} {} to {} {}, {} points a minute over the last {}; far from its "
                            "limit, so no alarm unless the pace holds.",
                            Figure(s.normal), u, Figure(value), u, Figure(recent_per_minute),
                            Minutes(kRecentSeconds)) +
                    holder(),
                {"far_from_normal", code});
    } else if (!s.sustained) {
        Propose(copy, value, copy.metric, "che_anomaly", target, s.edge,
                fmt::format("{} far from its normal: {} {} against about {} {} for {}", name, Figure(value),
                            u, Figure(s.normal), u, Minutes(s.duration)),
                fmt::format("The last {} readings lie half as far again from the normal (about {} {}, spread "
                            "{} {}) as its edge, or further.",
                            s.strong_run, Figure(s.normal), u, Figure(s.spread), u) +
                    holder(),
                {"far_from_normal", code});
    } else {
        Propose(copy, value, copy.metric, "che_anomaly", target, s.edge,
                fmt::format("{} above its normal for {}: {} {} over the last minute against about {} {}",
                            name, Minutes(s.duration), Figure(s.normal + t.harmful * s.sustained_excess), u,
                            Figure(s.normal), u),
                fmt::format("Out of its normal (about {} {}, spread {} {}) for {}; the last minute averaged "
                            "{} {} beyond it.",
                            Figure(s.normal), u, Figure(s.spread), u, Minutes(s.duration),
                            Figure(s.sustained_excess), u) +
                    holder(),
                {"sustained_shift", code});
    }
}

// ---------------------------------------------------------------------------------------------
// Saved state

namespace {

constexpr std::uint32_t kMagic = 0x48435757;  // "WWCH"
// Version 2 adds the traits of creeping and floored figures and FigureWatch's state of version 2;
// a version 1 file still loads, those taken from the figure's spec.
constexpr std::uint32_t kVersion = 2;
// Text fields are names of figures and processes; a file is the state of kMaxWatched of each.
constexpr std::uint64_t kMaxText = 4096;
constexpr std::size_t kMaxFileBytes = 256u << 20;

double Moved(double t, double shift) { return t < 0 ? t : t + shift; }

}  // namespace

std::string ConditionWatch::Save(double now, std::int64_t wall_ticks) const {
    ByteWriter out;
    out.Put(kMagic);
    out.Put(kVersion);
    out.Put(now);
    out.Put(wall_ticks);
    std::lock_guard lock(mutex_);
    for (const auto* table : {&figures_, &processes_}) {
        out.Put<std::uint64_t>(table->size());
        for (const auto& [key, w] : *table) {
            for (const std::string* text : {&key, &w.type, &w.id, &w.metric, &w.units, &w.path})
                out.PutText(*text);
            const FigureTraits& t = w.watch.Traits();
            out.Put<std::int32_t>(t.harmful);
            for (double v :
                 {t.saturation, t.limit, t.min_excess, t.min_share, t.material_excess, w.headroom_alarm,
                  w.quiet_since, w.below_reference_since, w.last_seen, w.first_seen, w.reported_at})
                out.Put(v);
            for (bool b : {w.proposes, w.flat_raised, w.raised, w.exhausted}) out.Put(b);
            out.Put<std::int32_t>(w.trend_level);
            out.Put<std::uint32_t>(w.pid);
            out.Put(t.creeps);
            out.Put(t.floor_rise);
            w.watch.Save(out);
        }
    }
    return out.Take();
}

bool ConditionWatch::Restore(std::string_view data, double now, std::int64_t wall_ticks) {
    ByteReader in(data);
    std::uint32_t magic = 0, version = 0;
    double saved_now = 0;
    std::int64_t saved_wall = 0;
    if (!in.Get(magic) || !in.Get(version) || magic != kMagic || version < 1 || version > kVersion)
        return false;
    if (!in.Get(saved_now) || !in.Get(saved_wall) || !std::isfinite(saved_now)) return false;
    // The saved times on this run's clock: the time between save and restore has passed (a wall
    // clock set back counts as none).
    const double gap = std::max<double>(0.0, static_cast<double>(wall_ticks - saved_wall) / 1e7);
    const double shift = now - saved_now - gap;
    std::unordered_map<std::string, Watched> tables[2];
    for (auto& table : tables) {
        std::uint64_t n = 0;
        if (!in.Get(n) || n > kMaxWatched || !in.CanHold(n, 64)) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string key;
            Watched w;
            for (std::string* text : {&key, &w.type, &w.id, &w.metric, &w.units, &w.path})
                if (!in.GetText(*text, kMaxText)) return false;
            FigureTraits t;
            in.Get(t.harmful);
            for (double* v :
                 {&t.saturation, &t.limit, &t.min_excess, &t.min_share, &t.material_excess, &w.headroom_alarm,
                  &w.quiet_since, &w.below_reference_since, &w.last_seen, &w.first_seen, &w.reported_at})
                in.Get(*v);
            for (bool* b : {&w.proposes, &w.flat_raised, &w.raised, &w.exhausted}) in.Get(*b);
            in.Get(w.trend_level);
            in.Get(w.pid);
            if (version >= 2) {
                in.Get(t.creeps);
                in.Get(t.floor_rise);
            } else if (const auto spec = SpecFor(w.type, w.id, w.metric)) {
                t.creeps = spec->traits.creeps;
                t.floor_rise = spec->traits.floor_rise;
            }
            if (!in.Ok() || (t.harmful != 1 && t.harmful != -1) || !std::isfinite(t.floor_rise)) return false;
            w.watch = FigureWatch(t);
            if (!w.watch.Restore(in, shift, version)) return false;
            for (double* time : {&w.quiet_since, &w.below_reference_since, &w.reported_at})
                *time = Moved(*time, shift);
            w.last_seen += shift;
            w.first_seen += shift;
            // Processes are keyed by instance (older files keyed them by name). An ended run keeps
            // the key that sets it apart (pid 0): keyed by its bare name it would be taken for a
            // live process of that name, and two ended runs of one program would become one.
            if (&table == &tables[1] && w.pid != 0) key = InstanceKey(w.id, w.pid);
            if (!table.emplace(std::move(key), std::move(w)).second) return false;
        }
    }
    if (!in.AtEnd()) return false;
    std::lock_guard lock(mutex_);
    figures_ = std::move(tables[0]);
    processes_ = std::move(tables[1]);
    running_since_ = -1;
    return true;
}

bool ConditionWatch::SaveTo(const std::filesystem::path& file, double now, std::int64_t wall_ticks) const {
    return WriteSealedFile(file, Save(now, wall_ticks));
}

bool ConditionWatch::LoadFrom(const std::filesystem::path& file, double now, std::int64_t wall_ticks) {
    const SealedRead read = ReadSealedFile(file, kMaxFileBytes);
    // A file from before the seal is read once, with the parser's own checks: a week of learned
    // normals is worth more than the small chance that an unnoticed flip survives them, and the
    // next save seals it.
    if (read.status != SealedStatus::kOk && read.status != SealedStatus::kUnsealed) return false;
    if (!Restore(read.payload, now, wall_ticks)) {
        KLOG(CheEngine, Warn, "[CHE] Condition watch state {} refused: its contents do not parse",
             file.string());
        return false;
    }
    if (read.status == SealedStatus::kUnsealed)
        KLOG(CheEngine, Info, "[CHE] Condition watch state {} had no checksum; it is sealed at the next save",
             file.string());
    return true;
}

}  // namespace Korvalis::CHE
