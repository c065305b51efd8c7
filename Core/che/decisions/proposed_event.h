// The records exchanged with the decision manager: what a proposer believes is wrong, the answer
// to one submission, and the listed early warnings and alarms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::CHE {

// One proposal: a component, metric and value that a proposer believes is abnormal. Every
// proposer (the engine, its analysers, the software monitor) fills this record and the decision
// manager takes it as it is. Times are 100-ns ticks since 1970-01-01 UTC. Header-only, so
// proposers outside the engine need no link to it.
struct ProposedEvent {
    std::string category;  // "bottleneck" switches on the sustained-saturation test
    std::string component_type;
    std::string component_id;
    std::string metric_name;
    std::string units;
    double value = 0;
    double reference = 0;       // 0 or less: none
    double confidence = 0;      // 0..1
    std::int32_t severity = 0;  // 0..3
    std::string summary;
    std::string evidence;
    std::vector<std::string> reason_codes;
    std::string source;
    std::int64_t timestamp = 0;
    std::int64_t ttl_seconds = 600;
    // The process the finding is about, when the proposer knows which one (several may share a
    // name): its pid (0: unknown), account and executable.
    std::uint32_t process_pid = 0;
    std::string process_user;
    std::string process_path;

    // timestamp = the current system time.
    ProposedEvent()
        : timestamp(std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()) {}

    // component_type + ":" + component_id + ":" + metric_name.
    std::string Key() const { return component_type + ":" + component_id + ":" + metric_name; }
};

// The severity and confidence at which the decision manager raises records; the watch weighs
// other proposals by the same gate.
namespace decision_gates {
// The top of the 0..3 scale is the proposer's own emergency: an alarm whatever its confidence.
inline constexpr std::int32_t kEmergencySeverity = 3;
// Three chances in four that the condition is real: enough to alarm the user at once.
inline constexpr double kAlarmConfidence = 0.75;
// A little better than even: worth an early warning once a second proposal agrees.
inline constexpr double kWarningConfidence = 0.55;
}  // namespace decision_gates

// Whether a proposal is strong enough to raise an alarm on a quiet track at once (a bottleneck's
// must also have lasted).
inline bool RaisesAlarmAtOnce(std::int32_t severity, double confidence) {
    return severity >= decision_gates::kEmergencySeverity || confidence >= decision_gates::kAlarmConfidence;
}

// "pid 4242, user alice, /usr/bin/tool": what the proposal knows of its process; empty when nothing.
inline std::string ProcessDetailText(const ProposedEvent& e) {
    std::string out;
    auto add = [&out](const std::string& part) {
        if (part.empty()) return;
        if (!out.empty()) out += ", ";
        out += part;
    };
    if (e.process_pid != 0) add("pid " + std::to_string(e.process_pid));
    if (!e.process_user.empty()) add("user " + e.process_user);
    add(e.process_path);
    return out;
}

// The answer to one submission. Callers count an alarm only when active and level == 2.
struct Decision {
    bool active = false;
    std::int32_t level = 0;  // 0 none, 1 early warning, 2 alarm
    double confidence = 0;
    std::vector<std::string> reason_codes;
    std::int64_t cooldown_until = 0;  // ticks
    bool newly_raised = false;
    std::string record_id;
};

// A raised alarm as the decision manager lists it; the gRPC and HTTP sides list the same record.
struct AlarmRecord {
    std::string id;
    std::string proposal_key;
    ProposedEvent event;
    double confidence = 0;
    std::int64_t first_detected = 0;  // ticks
    std::vector<std::string> reason_codes;
    std::string cause_process;  // busiest process when raised; empty when unknown
    // The episode's first reading (event.units) and when event.value was proposed (ticks).
    double first_value = 0;
    std::int64_t last_reading_at = 0;
};

// An early warning or alarm that has ended, kept as history: what was raised, how far it went and
// when and why it ended.
struct ResolvedRecord {
    std::string id;
    std::string proposal_key;
    ProposedEvent event;              // the latest proposal of the episode
    std::int32_t level = 0;           // the highest level reached: 1 early warning, 2 alarm
    double confidence = 0;            // smoothed, at the end
    std::int64_t first_detected = 0;  // ticks
    std::int64_t last_updated = 0;    // ticks: the last proposal or confirmation that it held
    std::int64_t resolved_at = 0;     // ticks
    // Why it ended: "back_to_normal" (the reading returned within its normal and stayed there),
    // "learned_as_normal" (the engine now counts the new level as normal), "expired" (nothing
    // confirmed it within its time to live), "confidence_dropped" or "alarm_resolved" (its
    // proposers lost confidence).
    std::string resolution;
    std::vector<std::string> reason_codes;
    std::string cause_process;
    // The episode's first reading (event.units) and when event.value was proposed (ticks).
    double first_value = 0;
    std::int64_t last_reading_at = 0;
};

// A raised early warning, listed like an alarm, with the time it was last confirmed.
struct EarlyWarningRecord {
    std::string id;
    std::string proposal_key;
    ProposedEvent event;
    double confidence = 0;
    std::int64_t first_detected = 0;  // ticks
    std::int64_t last_updated = 0;    // ticks
    std::vector<std::string> reason_codes;
    std::string cause_process;  // busiest process when raised; empty when unknown
    // The episode's first reading (event.units) and when event.value was proposed (ticks).
    double first_value = 0;
    std::int64_t last_reading_at = 0;
};

}  // namespace Korvalis::CHE
