/*
 * Turns streams of proposed events into early warnings and alarms, tracked per proposal key, and
 * writes them to alert storage. SubmitProposal updates a key's track under mutex_: its smoothed
 * confidence, its runs of high and low proposals and its bottleneck readings. EvaluateTrack then
 * raises, escalates, holds or ends the track, and each change becomes a PersistJob. Jobs leave
 * mutex_, get a cause process from TakeCauses, and pass through one outbox drained in order, by
 * the calling thread or, with cloud advice set, by a worker thread. Ended episodes go to a bounded
 * history and to stored ended records; Initialize reads these back and resolves alert rows no
 * track owns, and raised tracks can be saved to a sealed file and taken back.
 */
#include "Core/che/decisions/che_decision_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <utility>

#include "Core/che/common/binary_io.h"
#include "Core/che/common/decision_text.h"
#include "Core/che/common/sealed_file.h"
#include "Core/che/decisions/alert_explainer.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "platform/thread_name.h"

namespace Korvalis::CHE {

namespace {

using decision_gates::kAlarmConfidence;
using decision_gates::kEmergencySeverity;
using decision_gates::kWarningConfidence;

// Ten minutes after a raise in which EvaluateTrack keeps a raised track at its level without
// judging it; SaturatingAdd keeps now plus this from wrapping.
constexpr std::int64_t kCooldownTicks = 600 * kTicksPerSecond;
// A track whose last event set no positive ttl_seconds expires this long after its last proposal
// or Hold.
constexpr std::int64_t kIdleExpiryTicks = 30 * 60 * kTicksPerSecond;
// Bottleneck readings are kept longer than the longest window (60 s) so that the reading which
// opens a window is still there when the analyses come up to two minutes apart.
constexpr std::int64_t kBottleneckHistoryTicks = 180 * kTicksPerSecond;
// Readings proposed faster than the analyses (a page polling the bottleneck view) stay bounded.
constexpr std::size_t kMaxBottleneckSamples = 256;
// A proposal counts as high (towards a raise) from the warning confidence scaled by the alarm
// confidence: the product in double precision (0.41250000000000003), so exactly 0.4125 is not high.
constexpr double kHighConfidence = kWarningConfidence * kAlarmConfidence;
// Below about one chance in three a proposal counts against its record; a run of
// kEndingRun such proposals ends an early warning.
constexpr double kLowConfidence = 0.35;
// An alarm claims more than an early warning, so less doubt ends it.
constexpr double kAlarmEndConfidence = 0.45;
// The smoothed confidence follows the newest proposal by this weight, and its own history by
// the rest, so one stray proposal moves it little.
constexpr double kNewestWeight = 0.3;
// The two weights sum to 1, so the average of clamped inputs stays within 0..1: 0.5 followed by
// 1.0 gives 0.3 × 1.0 + 0.7 × 0.5 = 0.65.
constexpr double kHistoryWeight = 0.7;
// Proposals in a row: two high ones raise an early warning (one could be a stray reading),
// three high or low ones move an early warning up to an alarm or end a record.
constexpr std::int32_t kWarningRun = 2;
constexpr std::int32_t kEscalationRun = 3;
constexpr std::int32_t kEndingRun = 3;
// A bottleneck reading within 2 % of its reference counts as saturated: a load held at the
// reference dips just below it now and then.
constexpr double kSaturatedShareOfReference = 0.98;
// A bottleneck is sustained when this share of its readings over the window were saturated: a
// minute mostly at the reference for an alarm, half a minute for an early warning.
constexpr std::int64_t kAlarmWindow = 60 * kTicksPerSecond;
// At least 80 % of the readings IsSustained counts must be saturated: 4 of 5 passes (0.8), 3 of 4
// does not (0.75).
constexpr double kAlarmSustainedShare = 0.8;
constexpr std::int64_t kWarningWindow = 30 * kTicksPerSecond;
// 7 of 10 saturated readings pass for an early warning (0.7); 2 of 3 do not (about 0.667).
constexpr double kWarningSustainedShare = 0.7;

// Adds tick counts, clamping on overflow to the largest value when b is positive and to the
// smallest otherwise, so a cooldown or expiry far ahead cannot wrap round to a past time.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Multiplies, returning the largest value whenever the product overflows; it turns seconds into
// ticks for times to live and stored timestamps.
std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
    return out;
}

// Puts sep only between items: {"a", "b"} with "|" gives "a|b", and an empty list gives an empty
// string.
std::string JoinWith(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// An alarm row is Critical at the least; only a proposal severity of kEmergencySeverity or more
// makes it Emergency.
Database::AlertSeverity AlarmSeverity(std::int32_t s) {
    return s >= kEmergencySeverity ? Database::AlertSeverity::Emergency : Database::AlertSeverity::Critical;
}

// The emergency test comes first; severities 2 and 1 map to Critical and Warning, and any other
// value, such as 0 or a negative one, falls to Info.
Database::AlertSeverity EarlyWarningSeverity(std::int32_t s) {
    if (s >= kEmergencySeverity) return Database::AlertSeverity::Emergency;
    if (s == 2) return Database::AlertSeverity::Critical;
    if (s == 1) return Database::AlertSeverity::Warning;
    return Database::AlertSeverity::Info;
}

// Copies the proposal with every text valid UTF-8 and bounded, and at most kMaxReasonCodes codes.
ProposedEvent Bounded(const ProposedEvent& in) {
    // Key parts and short labels are cut at kMaxKeyPartBytes, the free texts (summary, evidence,
    // process path) at kMaxTextBytes; numbers and the remaining fields are copied as they are.
    ProposedEvent out = in;
    const std::size_t text = CheDecisionManager::kMaxTextBytes;
    const std::size_t part = CheDecisionManager::kMaxKeyPartBytes;
    out.category = BoundedUtf8(in.category, part);
    out.component_type = BoundedUtf8(in.component_type, part);
    out.component_id = BoundedUtf8(in.component_id, part);
    out.metric_name = BoundedUtf8(in.metric_name, part);
    out.units = BoundedUtf8(in.units, part);
    out.summary = BoundedUtf8(in.summary, text);
    out.evidence = BoundedUtf8(in.evidence, text);
    out.source = BoundedUtf8(in.source, part);
    out.process_user = BoundedUtf8(in.process_user, part);
    out.process_path = BoundedUtf8(in.process_path, text);
    // Rebuilt rather than cut in place, so codes past kMaxReasonCodes are dropped and each code
    // kept is bounded as well.
    out.reason_codes.clear();
    for (const auto& code : in.reason_codes) {
        if (out.reason_codes.size() >= CheDecisionManager::kMaxReasonCodes) break;
        out.reason_codes.push_back(BoundedUtf8(code, part));
    }
    return out;
}

// One cutoff in ticks, used both to trim the in-memory history and as the oldest time passed when
// ended records are loaded or stored.
constexpr std::int64_t kHistoryRetentionTicks =
    CheDecisionManager::kHistoryRetentionSeconds * kTicksPerSecond;

// Flattens a resolved record and its last event into the storage row field by field; FromRow
// reverses it, so a field must be carried in both to survive a restart.
Database::EndedRecordRow ToRow(const ResolvedRecord& r) {
    Database::EndedRecordRow row;
    row.record_id = r.id;
    row.proposal_key = r.proposal_key;
    row.level = r.level;
    row.resolution = r.resolution;
    row.confidence = r.confidence;
    row.first_detected = r.first_detected;
    row.last_updated = r.last_updated;
    row.resolved_at = r.resolved_at;
    row.first_value = r.first_value;
    row.last_reading_at = r.last_reading_at;
    row.cause_process = r.cause_process;
    row.reason_codes = r.reason_codes;
    const ProposedEvent& e = r.event;
    row.category = e.category;
    row.component_type = e.component_type;
    row.component_id = e.component_id;
    row.metric_name = e.metric_name;
    row.units = e.units;
    row.value = e.value;
    row.reference = e.reference;
    row.event_confidence = e.confidence;
    row.severity = e.severity;
    row.summary = e.summary;
    row.evidence = e.evidence;
    row.event_reason_codes = e.reason_codes;
    row.source = e.source;
    row.event_timestamp = e.timestamp;
    row.ttl_seconds = e.ttl_seconds;
    row.process_pid = e.process_pid;
    row.process_user = e.process_user;
    row.process_path = e.process_path;
    return row;
}

// The inverse of ToRow, used by Initialize to rebuild the history from rows read back from
// storage.
ResolvedRecord FromRow(const Database::EndedRecordRow& row) {
    ResolvedRecord r;
    r.id = row.record_id;
    r.proposal_key = row.proposal_key;
    r.level = row.level;
    r.resolution = row.resolution;
    r.confidence = row.confidence;
    r.first_detected = row.first_detected;
    r.last_updated = row.last_updated;
    r.resolved_at = row.resolved_at;
    r.first_value = row.first_value;
    r.last_reading_at = row.last_reading_at;
    r.cause_process = row.cause_process;
    r.reason_codes = row.reason_codes;
    ProposedEvent& e = r.event;
    e.category = row.category;
    e.component_type = row.component_type;
    e.component_id = row.component_id;
    e.metric_name = row.metric_name;
    e.units = row.units;
    e.value = row.value;
    e.reference = row.reference;
    e.confidence = row.event_confidence;
    e.severity = row.severity;
    e.summary = row.summary;
    e.evidence = row.evidence;
    e.reason_codes = row.event_reason_codes;
    e.source = row.source;
    e.timestamp = row.event_timestamp;
    e.ttl_seconds = row.ttl_seconds;
    e.process_pid = row.process_pid;
    e.process_user = row.process_user;
    e.process_path = row.process_path;
    return r;
}

// "units" of "metric=usage, value=50, reference=0, units=%": a field of an alert row's details.
std::string DetailOf(const std::string& details, const std::string& name) {
    // The tag is looked for last after a ", " separator, else only as the string's prefix. For
    // "units" in the example, ", units=" is found and the value runs to the end, giving "%"; for
    // "metric" the prefix test gives "usage". A name that is absent gives an empty string.
    const std::string tag = name + "=";
    std::size_t at = details.rfind(", " + tag);
    at = at == std::string::npos ? (details.rfind(tag, 0) == 0 ? 0 : std::string::npos) : at + 2;
    if (at == std::string::npos) return {};
    const std::size_t begin = at + tag.size();
    // The value ends at the next ", " or at the end of the text.
    const std::size_t end = details.find(", ", begin);
    return details.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The history record of an alerts row of an earlier run that ends as expired at start: what the
// row says of the episode (its first reading and cause were not stored with it).
ResolvedRecord FromOrphan(const Database::Alert& a, std::int64_t now) {
    ResolvedRecord r;
    r.id = a.alert_id;
    r.proposal_key = a.proposal_key;
    // Any tier other than "alarm" counts as an early warning; ResolveOrphanedRows passes rows of
    // only these two tiers.
    r.level = a.tier == "alarm" ? 2 : 1;
    r.confidence = a.decision_confidence;
    // The row's timestamp is in seconds; turned into ticks, saturating, it serves as first
    // detection, last update, last reading and event time alike.
    const std::int64_t at = SaturatingMul(a.timestamp, kTicksPerSecond);
    r.first_detected = at;
    r.last_updated = at;
    r.resolved_at = now;
    r.resolution = "expired";
    r.reason_codes = a.reason_codes;
    // Parsed back from the details text PersistRaise wrote, where it appears as cause_process=...
    // when a cause was known.
    r.cause_process = DetailOf(a.technical_details, "cause_process");
    r.first_value = a.current_value;
    r.last_reading_at = at;
    ProposedEvent& e = r.event;
    e.component_type = a.component_type;
    e.component_id = a.component_id;
    // The metric name is taken as the text after the key's last colon; a key with no colon leaves
    // it empty.
    const std::size_t colon = a.proposal_key.rfind(':');
    e.metric_name = colon == std::string::npos ? std::string() : a.proposal_key.substr(colon + 1);
    e.units = DetailOf(a.technical_details, "units");
    e.value = a.current_value;
    e.reference = a.threshold_value;
    e.confidence = a.confidence_score;
    e.severity = static_cast<std::int32_t>(a.severity);
    e.summary = a.title;
    e.reason_codes = a.reason_codes;
    e.source = a.source;
    e.timestamp = at;
    return r;
}

}  // namespace

// Builds a random identifier of 32 lowercase hexadecimal digits with dashes, from one engine
// seeded once from std::random_device.
std::string GenerateUuidText() {
    static std::mutex gen_mutex;
    static std::mt19937 gen{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out;
    out.reserve(36);
    // The static engine is shared by every caller, so drawing from it is serialized.
    std::lock_guard<std::mutex> lock(gen_mutex);
    for (int i = 0; i < 32; ++i) {
        // Dashes before digits 8, 12, 16 and 20 give groups of 8-4-4-4-12, 36 characters in all.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += kHex[digit(gen)];
    }
    return out;
}

// A null clock falls back to SystemClock(); record ids come from GenerateUuidText until
// SetRecordIdGenerator replaces it.
CheDecisionManager::CheDecisionManager(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), id_generator_(GenerateUuidText) {}

// Joins the advice worker so it cannot run on a destroyed object; the worker drains any queued
// jobs before it honours the stop.
CheDecisionManager::~CheDecisionManager() { Stop(); }

// Ends the advice worker, if there is one, and waits for it; the manager stays usable afterwards.
void CheDecisionManager::Stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(outbox_mutex_);
        // No worker: nothing to join, and stopping_ is left false.
        if (!worker_.joinable()) return;
        stopping_.store(true);
        // Moved out under the lock, so a concurrent PersistInOrder sees no joinable worker and,
        // with stopping_ set, drains on its own thread instead.
        worker = std::move(worker_);
    }
    outbox_cv_.notify_all();
    // Joined outside outbox_mutex_, which the worker needs to wake and finish.
    worker.join();
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    // Cleared so a later raise with advice set can start a fresh worker.
    stopping_.store(false);
}

// True once the outbox is empty with no drain in progress, within limit: every job so far has run,
// which for the database means its writes were handed to QueueWriteOperation, not that they are
// stored.
bool CheDecisionManager::WaitForPersistence(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(outbox_mutex_);
    return outbox_cv_.wait_for(lock, limit, [this] { return outbox_.empty() && !draining_; });
}

// Sets the handler that later jobs capture; with a non-null handler it rebuilds the history from
// stored ended records and resolves alert rows that no track owns.
void CheDecisionManager::Initialize(Database::DbOperationsHandler* handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_handler_ = handler;
    }
    if (handler == nullptr) return;
    const std::int64_t now = clock_->NowTicks();
    std::vector<Database::EndedRecordRow> rows;
    // Reads at most kMaxHistory records, none resolved before the retention cutoff.
    if (Database::DbResult loaded =
            handler->LoadEndedRecords(rows, kMaxHistory, now - kHistoryRetentionTicks);
        loaded.success) {
        std::vector<ResolvedRecord> records;
        records.reserve(rows.size());
        for (const auto& row : rows) records.push_back(FromRow(row));
        {
            // A record taken back from a save older than its end (a run that stopped without its
            // final save) has ended: storage says so.
            std::lock_guard<std::mutex> lock(mutex_);
            // Removes any track already present (one taken back by RestoreHeld, for instance)
            // whose record id storage lists as ended.
            for (const auto& r : records)
                std::erase_if(tracks_, [&](const auto& entry) { return entry.second.record_id == r.id; });
        }
        AddToHistory(std::move(records), now);
    } else {
        KLOG(CheEngine, Warn, "[CHE DECISION] Ended records could not be read back: {}", loaded.message);
    }
    // Only tracks that hold a record id own an alert row; their ids are what ResolveOrphanedRows
    // keeps.
    std::vector<std::string> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, track] : tracks_)
            if (!track.record_id.empty()) live.push_back(track.record_id);
    }
    // Runs after the history is loaded, so ended records added here are merged with it and
    // duplicates by id are dropped.
    ResolveOrphanedRows(handler, std::move(live));
}

// Merges records into the history: ids already listed are skipped, then the whole is ordered by
// resolution time and trimmed.
void CheDecisionManager::AddToHistory(std::vector<ResolvedRecord> records, std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : records) {
        const bool known = std::any_of(history_.begin(), history_.end(),
                                       [&](const ResolvedRecord& h) { return h.id == r.id; });
        if (!known) history_.push_back(std::move(r));
    }
    // Stable, so records resolved at the same tick keep their order of arrival.
    std::stable_sort(history_.begin(), history_.end(), [](const ResolvedRecord& a, const ResolvedRecord& b) {
        return a.resolved_at < b.resolved_at;
    });
    // Oldest first: records go while there are more than kMaxHistory or the front one is older
    // than the retention cutoff.
    while (!history_.empty() &&
           (history_.size() > kMaxHistory || history_.front().resolved_at < now - kHistoryRetentionTicks))
        history_.pop_front();
}

// Atomic, as TakeCauses reads it without mutex_.
void CheDecisionManager::SetEngineServices(IDecisionEngineServices* services) { services_.store(services); }

// A non-null source only enables advice; the worker thread is started by the next PersistInOrder
// that has a raise to write.
void CheDecisionManager::SetCloudAdvice(ICloudAdvice* advice) {
    advice_.store(advice);
    // Joined here, so a request in flight has returned before the caller frees the old source.
    if (advice == nullptr) Stop();
}

// An empty function puts GenerateUuidText back. The generator runs with mutex_ held (Raise calls
// it), so it must not call into this manager.
void CheDecisionManager::SetRecordIdGenerator(std::function<std::string()> generator) {
    std::lock_guard<std::mutex> lock(mutex_);
    id_generator_ = generator ? std::move(generator) : std::function<std::string()>(GenerateUuidText);
}

std::string CheDecisionManager::NewRecordId() { return id_generator_(); }

// Feeds one proposal into its key's track and returns the resulting decision; a refused proposal
// returns a default Decision and changes no track.
Decision CheDecisionManager::SubmitProposal(const ProposedEvent& raw) {
    // Oversized key parts are refused rather than cut, so Bounded never shortens a key part and
    // two different keys cannot end up as one.
    if (!std::isfinite(raw.value) || !std::isfinite(raw.reference) || !std::isfinite(raw.confidence) ||
        raw.component_type.size() > kMaxKeyPartBytes || raw.component_id.size() > kMaxKeyPartBytes ||
        raw.metric_name.size() > kMaxKeyPartBytes) {
        KLOG(CheEngine, Debug, "[CHE DECISION] Proposal refused (non-finite number or oversized key): {}",
             BoundedUtf8(raw.component_type, 64) + ":" + BoundedUtf8(raw.metric_name, 64));
        return Decision{};
    }
    const ProposedEvent proposal = Bounded(raw);
    const std::string key = proposal.Key();

    std::vector<PersistJob> jobs;
    Decision decision;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int64_t now = clock_->NowTicks();
        // Expiry runs first, so a track past its time to live is resolved and erased before this
        // proposal could extend it, and the proposal then starts a fresh track.
        ExpireStaleTracks(now, jobs);

        auto it = tracks_.find(key);
        if (it == tracks_.end()) {
            // At kMaxTracks a new key gets no track and its decision stays the default; existing
            // keys are still served.
            if (tracks_.size() >= kMaxTracks) {
                if (!track_cap_logged_) {
                    KLOG(CheEngine, Warn, "[CHE DECISION] {} tracks open; new proposal keys are refused",
                         kMaxTracks);
                    // Logged once per manager, not per refused proposal.
                    track_cap_logged_ = true;
                }
            } else {
                TrackState fresh;
                fresh.first_seen = now;
                fresh.last_seen = now;
                fresh.first_value = proposal.value;
                it = tracks_.emplace(key, std::move(fresh)).first;
            }
        }
        // A refused new key still lets the expiry jobs above be persisted.
        if (it != tracks_.end()) {
            TrackState& track = it->second;
            // A track with no run under way and no record starts a new episode: its first time and
            // first value move to this proposal.
            if (track.high_count == 0 && track.low_count == 0 && track.record_id.empty()) {
                track.first_seen = now;
                track.first_value = proposal.value;
            }
            track.last_event = proposal;
            // The reading time is the proposer's timestamp, while last_seen is the manager's
            // clock.
            track.last_reading_at = proposal.timestamp;
            track.last_seen = now;

            // Confidence is documented as 0..1; a proposer's 1e12 must not swamp the average.
            const double c = proposal.confidence;
            const double bounded_c = std::clamp(c, 0.0, 1.0);
            // An average of exactly 0 is taken as no history and is seeded with the proposal;
            // otherwise the weighted average below applies.
            if (track.smoothed_confidence == 0.0) {
                track.smoothed_confidence = bounded_c;
            } else {
                track.smoothed_confidence =
                    kNewestWeight * bounded_c + kHistoryWeight * track.smoothed_confidence;
            }

            // The runs use the raw confidence, the average the clamped one. A high proposal
            // extends the high run and breaks the low one, and the reverse for a low one.
            if (c >= kHighConfidence) {
                ++track.high_count;
                track.low_count = 0;
            } else if (c < kLowConfidence) {
                ++track.low_count;
                track.high_count = 0;
            } else {
                // A middling proposal wears a high run down by one instead of breaking it, and
                // breaks any low run: a high run of 2 becomes 1.
                track.high_count = std::max(0, track.high_count - 1);
                track.low_count = 0;
            }

            // Codes accumulate over the track without duplicates or empty codes, up to
            // kMaxReasonCodes; ResolveTrack clears them when the episode ends.
            for (const auto& code : proposal.reason_codes) {
                if (code.empty() || track.reason_codes.size() >= kMaxReasonCodes) continue;
                if (std::find(track.reason_codes.begin(), track.reason_codes.end(), code) ==
                    track.reason_codes.end())
                    track.reason_codes.push_back(code);
            }

            if (proposal.category == "bottleneck") {
                // With reference 100, a value of 98 counts as saturated and 97.9 does not; a
                // reference of 0 or less never counts as saturated.
                const bool saturated = proposal.reference > 0 &&
                                       proposal.value >= kSaturatedShareOfReference * proposal.reference;
                track.bottleneck_history.push_back({now, saturated});
                // Readings older than kBottleneckHistoryTicks go from the front, as do the oldest
                // ones past kMaxBottleneckSamples.
                while (!track.bottleneck_history.empty() &&
                       (now - track.bottleneck_history.front().time > kBottleneckHistoryTicks ||
                        track.bottleneck_history.size() > kMaxBottleneckSamples))
                    track.bottleneck_history.pop_front();
            }

            decision = EvaluateTrack(track, proposal, now, jobs);
        }
    }
    // Done outside mutex_, so asking the engine services for a busy process does not hold up other
    // callers; jobs are then persisted in the order they were decided.
    TakeCauses(jobs);
    PersistInOrder(std::move(jobs));
    return decision;
}

// Fills in cause_process on the raise jobs that asked for a cause, then copies it back onto their
// tracks so listed records show the cause the row is written with.
void CheDecisionManager::TakeCauses(std::vector<PersistJob>& jobs) {
    IDecisionEngineServices* services = services_.load();
    bool taken = false;
    for (auto& job : jobs) {
        if (!job.take_cause) continue;
        taken = true;
        // A process's own finding is caused by that process, whatever is busiest at the moment.
        const ProposedEvent& e = job.track.last_event;
        if (e.component_type == "Process" && !e.component_id.empty()) {
            job.track.cause_process = BoundedUtf8(e.component_id, kMaxKeyPartBytes);
            continue;
        }
        // Without engine services a non-process finding keeps an empty cause.
        if (services == nullptr) continue;
        try {
            job.track.cause_process =
                BoundedUtf8(services->GetMostActiveProcessFor(e.component_type), kMaxKeyPartBytes);
        } catch (...) {
            KLOG(CheEngine, Warn, "CHE: failed to get top resource process for {}",
                 job.kind == PersistJob::Kind::Alarm ? "alarm" : "early warning");
        }
    }
    // No job asked for a cause: nothing to copy back, and mutex_ is not taken again.
    if (!taken) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& job : jobs) {
        if (!job.take_cause) continue;
        // Checked against the record id and level, so a cause found for an episode that ended or
        // changed level meanwhile is not written onto a later one.
        auto it = tracks_.find(job.track.last_event.Key());
        // Unless the episode ended meanwhile, its records show the cause its row is written with.
        if (it != tracks_.end() && it->second.record_id == job.track.record_id &&
            it->second.level == job.track.level)
            it->second.cause_process = job.track.cause_process;
    }
}

// Returns true for non-bottleneck proposals. Example, 60 s window at now 100 s with readings at 30
// s (saturated), 50 s (saturated), 70 s (not) and 90 s (saturated): start is 40 s, the 30 s
// reading opens the window, and 3 of 4 readings are saturated, 0.75, short of the alarm's 0.8.
bool CheDecisionManager::IsSustained(const TrackState& track, const ProposedEvent& proposal, std::int64_t now,
                                     std::int64_t window_ticks, double ratio) const {
    if (proposal.category != "bottleneck") return true;
    // Sustained means saturated readings that span the window: the newest reading taken at or
    // before the window's start opens it and counts with the readings inside. Without such a
    // reading the saturation cannot have lasted the window yet, however many readings agree.
    const std::int64_t start = now - window_ticks;
    const BottleneckSample* opening = nullptr;
    std::size_t in_window = 0;
    std::size_t saturated = 0;
    for (const auto& sample : track.bottleneck_history) {
        if (sample.time <= start) {
            opening = &sample;
            continue;
        }
        ++in_window;
        if (sample.saturated) ++saturated;
    }
    // Also false when nothing fell inside the window: an opening reading alone shows no lasting
    // saturation.
    if (opening == nullptr || in_window == 0) return false;
    // The opening reading counts with those inside, for both the total and the saturated count.
    ++in_window;
    if (opening->saturated) ++saturated;
    return static_cast<double>(saturated) / static_cast<double>(in_window) >= ratio;
}

// Decides the track's next level from the newest proposal and the runs SubmitProposal just
// updated; raises and ends append their jobs to jobs.
Decision CheDecisionManager::EvaluateTrack(TrackState& track, const ProposedEvent& proposal, std::int64_t now,
                                           std::vector<PersistJob>& jobs) {
    const double c = proposal.confidence;
    const std::int32_t s = proposal.severity;
    const std::int32_t high = track.high_count;
    const std::int32_t low = track.low_count;

    Decision d;
    d.confidence = track.smoothed_confidence;
    d.reason_codes = track.reason_codes;

    // Only a raised track is held by its cooldown: the level and cooldown end are returned
    // unjudged, with no run able to escalate or end it until the cooldown passes.
    if (track.level != 0 && now < track.cooldown_until) {
        d.level = track.level;
        d.cooldown_until = track.cooldown_until;
        return d;
    }

    // Ends the episode and reports the track as no longer active, with the cooldown ResolveTrack
    // set.
    auto resolved = [&](const char* cause) {
        ResolveTrack(track, cause, now, jobs);
        Decision r;
        r.confidence = track.smoothed_confidence;
        r.reason_codes = track.reason_codes;
        r.cooldown_until = track.cooldown_until;
        return r;
    };
    // Keeps the current level and reports it with the record id, so the caller sees the record
    // still open.
    auto hold = [&]() {
        d.active = true;
        d.level = track.level;
        d.record_id = track.record_id;
        return d;
    };

    switch (track.level) {
        case 0:
            // A proposal that calls for an alarm at once goes straight to level 2, if a bottleneck
            // has been saturated for the alarm window.
            if (RaisesAlarmAtOnce(s, c) &&
                IsSustained(track, proposal, now, kAlarmWindow, kAlarmSustainedShare))
                return Raise(track, 2, now, jobs);
            // Otherwise two high proposals in a row, the newest at warning confidence at least,
            // raise an early warning, if a bottleneck has been saturated for the warning window.
            if (high >= kWarningRun && c >= kWarningConfidence &&
                IsSustained(track, proposal, now, kWarningWindow, kWarningSustainedShare))
                return Raise(track, 1, now, jobs);
            return d;
        case 1:
            // An early warning escalates on an emergency severity, or on a run of three high
            // proposals with the newest at alarm confidence, and for a bottleneck only when
            // sustained over the alarm window.
            if ((s >= kEmergencySeverity || (high >= kEscalationRun && c >= kAlarmConfidence)) &&
                IsSustained(track, proposal, now, kAlarmWindow, kAlarmSustainedShare))
                return Raise(track, 2, now, jobs);
            // Three low proposals in a row end an early warning.
            if (low >= kEndingRun && c <= kLowConfidence) return resolved("confidence_dropped");
            return hold();
        default:
            // An alarm ends on a run of three low proposals, with the newest at
            // kAlarmEndConfidence or below.
            if (low >= kEndingRun && c <= kAlarmEndConfidence) return resolved("alarm_resolved");
            return hold();
    }
}

// Raises (or re-raises) the track to `level`: 1 an early warning, 2 an alarm.
Decision CheDecisionManager::Raise(TrackState& track, std::int32_t level, std::int64_t now,
                                   std::vector<PersistJob>& jobs) {
    // Runs are reset, so the next level needs a fresh run, and the cooldown starts again from this
    // raise.
    const std::int32_t previous = track.level;
    track.level = level;
    track.peak_level = std::max(track.peak_level, level);
    track.high_count = 0;
    track.low_count = 0;
    track.cooldown_until = SaturatingAdd(now, kCooldownTicks);
    // An escalation keeps the record id of the early warning, so the same row is updated to the
    // alarm tier.
    if (track.record_id.empty()) track.record_id = NewRecordId();
    // A change of level asks for the cause again; the job takes one only if this level has not yet
    // had one.
    if (previous != level) track.cause_taken = false;
    PersistJob job;
    job.kind = level == 2 ? PersistJob::Kind::Alarm : PersistJob::Kind::EarlyWarning;
    job.take_cause = !track.cause_taken;
    track.cause_taken = true;
    // The job carries a copy of the track as raised, so later changes to the track do not alter
    // what this job writes.
    job.track = track;
    // The handler is captured now: jobs decided before Initialize carry none and are not written.
    job.handler = db_handler_;
    jobs.push_back(std::move(job));

    Decision d;
    d.active = true;
    d.level = level;
    d.confidence = track.smoothed_confidence;
    d.reason_codes = track.reason_codes;
    d.cooldown_until = track.cooldown_until;
    // Set only when the level changes.
    d.newly_raised = previous != level;
    d.record_id = track.record_id;
    return d;
}

// Ends a raised track's episode: queues a Resolution job, adds the ended record to the history and
// clears the track back to level 0. A track at level 0 is left as it is.
void CheDecisionManager::ResolveTrack(TrackState& track, const std::string& cause, std::int64_t now,
                                      std::vector<PersistJob>& jobs) {
    if (track.level == 0) return;
    track.high_count = 0;
    track.low_count = 0;
    // The cooldown is restarted for the decision and the stored row, although EvaluateTrack holds
    // only raised tracks by it.
    track.cooldown_until = SaturatingAdd(now, kCooldownTicks);
    ResolvedRecord r;
    r.id = track.record_id;
    r.proposal_key = track.last_event.Key();
    r.event = track.last_event;
    // The record reports the highest level the episode reached, so an alarm that ended is listed
    // as an alarm.
    r.level = std::max(track.peak_level, track.level);
    r.confidence = track.smoothed_confidence;
    r.first_detected = track.first_seen;
    r.last_updated = track.last_seen;
    r.resolved_at = now;
    r.resolution = cause;
    r.reason_codes = track.reason_codes;
    r.cause_process = track.cause_process;
    r.first_value = track.first_value;
    r.last_reading_at = track.last_reading_at;

    // The job's copy of the track is taken before the fields below are cleared, so its record id
    // and tier survive for the write.
    PersistJob job;
    job.kind = PersistJob::Kind::Resolution;
    job.track = track;
    job.cause = cause;
    job.level = track.level;
    job.handler = db_handler_;
    job.ended = r;
    jobs.push_back(std::move(job));

    // Trimmed the same way as in AddToHistory; appended at now, so the history stays in order of
    // resolution time.
    history_.push_back(std::move(r));
    while (!history_.empty() &&
           (history_.size() > kMaxHistory || history_.front().resolved_at < now - kHistoryRetentionTicks))
        history_.pop_front();

    track.level = 0;
    track.peak_level = 0;
    track.reason_codes.clear();
    track.cause_process.clear();
    track.cause_taken = false;
    // The episode is closed: a later raise opens a row of its own and leaves this one resolved.
    track.record_id.clear();
}

// Removes every track past its expiry, ending any raised episode as "expired" first; tracks at
// level 0 are simply erased.
void CheDecisionManager::ExpireStaleTracks(std::int64_t now, std::vector<PersistJob>& jobs) {
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        TrackState& track = it->second;
        const std::int64_t ttl = track.last_event.ttl_seconds;
        // A positive ttl counts from the event's own timestamp: ttl 60 with timestamp T expires at
        // T + 60 s. Otherwise the track expires 30 min after last_seen.
        const std::int64_t expiry =
            ttl > 0 ? SaturatingAdd(track.last_event.timestamp, SaturatingMul(ttl, kTicksPerSecond))
                    : SaturatingAdd(track.last_seen, kIdleExpiryTicks);
        if (now < expiry) {
            ++it;
            continue;
        }
        ResolveTrack(track, "expired", now, jobs);
        it = tracks_.erase(it);
    }
}

// Lists the tracks at exactly level, as records of type Record, after expiring stale tracks so an
// expired episode is not listed.
template <typename Record>
std::vector<Record> CheDecisionManager::RecordsAtLevel(std::int32_t level) {
    std::vector<PersistJob> jobs;
    std::vector<Record> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ExpireStaleTracks(clock_->NowTicks(), jobs);
        for (const auto& [key, track] : tracks_) {
            if (track.level != level) continue;
            Record r;
            r.id = track.record_id;
            r.proposal_key = key;
            r.event = track.last_event;
            r.confidence = track.smoothed_confidence;
            r.first_detected = track.first_seen;
            // Only record types that have last_updated get it; the requires-expression makes the
            // assignment vanish for the others.
            if constexpr (requires { r.last_updated; }) r.last_updated = track.last_seen;
            r.reason_codes = track.reason_codes;
            r.cause_process = track.cause_process;
            r.first_value = track.first_value;
            r.last_reading_at = track.last_reading_at;
            out.push_back(std::move(r));
        }
    }
    // Expiries found while listing are persisted like those of a proposal.
    PersistInOrder(std::move(jobs));
    return out;
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() { return RecordsAtLevel<AlarmRecord>(2); }

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() {
    return RecordsAtLevel<EarlyWarningRecord>(1);
}

// A copy, ordered from the oldest resolution to the newest.
std::vector<ResolvedRecord> CheDecisionManager::GetResolvedRecords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {history_.begin(), history_.end()};
}

std::size_t CheDecisionManager::TrackCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_.size();
}

// 0 both for an unknown key and for a track that is not raised.
std::int32_t CheDecisionManager::LevelOf(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tracks_.find(key);
    return it == tracks_.end() ? 0 : it->second.level;
}

// Refreshes a raised track so neither expiry path ends it, leaving its runs, level and cooldown as
// they are; false for an unknown key or a track at level 0.
bool CheDecisionManager::Hold(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tracks_.find(key);
    if (it == tracks_.end() || it->second.level == 0) return false;
    // Its time to live counts from the newest sign that the condition holds.
    const std::int64_t now = clock_->NowTicks();
    it->second.last_seen = now;
    it->second.last_event.timestamp = now;
    return true;
}

// Ends a raised track at once with the given cause, cut to kMaxKeyPartBytes; false for an unknown
// key or a track at level 0. The track itself stays at level 0.
bool CheDecisionManager::Resolve(const std::string& key, const std::string& cause) {
    std::vector<PersistJob> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tracks_.find(key);
        if (it == tracks_.end() || it->second.level == 0) return false;
        ResolveTrack(it->second, BoundedUtf8(cause, kMaxKeyPartBytes), clock_->NowTicks(), jobs);
    }
    PersistInOrder(std::move(jobs));
    return true;
}

// Expires stale tracks without a proposal, so episodes end even when their proposers fall silent.
void CheDecisionManager::Sweep() {
    std::vector<PersistJob> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ExpireStaleTracks(clock_->NowTicks(), jobs);
    }
    PersistInOrder(std::move(jobs));
}

// ---- persistence: runs without mutex_, one drainer at a time, in decision order ----

void CheDecisionManager::PersistInOrder(std::vector<PersistJob> jobs) {
    // With advice set, each raise asks for advice only while fewer than kMaxPendingAdvice are
    // waiting and no stop is under way; resolutions never ask. All jobs enter the outbox in
    // decision order.
    if (jobs.empty()) return;
    const bool advice_on = advice_.load() != nullptr;
    {
        std::lock_guard<std::mutex> lock(outbox_mutex_);
        for (auto& job : jobs) {
            if (advice_on && job.kind != PersistJob::Kind::Resolution) {
                if (pending_advice_ < kMaxPendingAdvice && !stopping_.load()) {
                    job.advise = true;
                    ++pending_advice_;
                } else {
                    const std::uint64_t n = advice_skipped_.fetch_add(1) + 1;
                    // The skipped count is logged on the first skip and then on every hundredth.
                    if (n == 1 || n % 100 == 0)
                        KLOG(CheEngine, Warn,
                             "[CHE DECISION] Cloud advice skipped for {} raise(s): {} already waiting", n,
                             kMaxPendingAdvice);
                }
            }
            outbox_.push_back(std::move(job));
        }
        // Advice may take as long as the exchange does: the worker writes, the proposer goes on.
        if (advice_on && !stopping_.load()) {
            // The worker is started on the first raise that finds advice set, and woken for each
            // batch after that.
            if (!worker_.joinable())
                worker_ =
                    korvalis::platform::NamedThread("kv-che-advice", &CheDecisionManager::WorkerLoop, this);
            outbox_cv_.notify_all();
            return;
        }
        // A single drainer keeps the outbox in order; jobs added while another thread drains are
        // run by that thread.
        if (draining_) return;  // the thread that is draining takes these too
        draining_ = true;
    }
    // Without advice, the thread that set draining_ runs the jobs itself, these and any added
    // meanwhile.
    DrainOutbox();
}

// Runs jobs one at a time without outbox_mutex_, until the outbox is empty; only the thread that
// set draining_ calls it.
void CheDecisionManager::DrainOutbox() {
    for (;;) {
        PersistJob job;
        {
            std::lock_guard<std::mutex> lock(outbox_mutex_);
            if (outbox_.empty()) {
                draining_ = false;
                // Wakes WaitForPersistence and a worker waiting for another drainer to finish.
                outbox_cv_.notify_all();
                return;
            }
            job = std::move(outbox_.front());
            outbox_.pop_front();
        }
        RunJob(job);
        // Frees the advice slot this job took in PersistInOrder.
        if (job.advise) {
            std::lock_guard<std::mutex> lock(outbox_mutex_);
            --pending_advice_;
        }
    }
}

// The advice worker: it drains whenever jobs wait and no one else is draining, and it returns only
// on a stop with no drain under way.
void CheDecisionManager::WorkerLoop() {
    std::unique_lock<std::mutex> lock(outbox_mutex_);
    for (;;) {
        // Jobs already queued are drained before a stop ends the loop.
        outbox_cv_.wait(lock, [this] { return stopping_.load() || (!outbox_.empty() && !draining_); });
        if (!outbox_.empty() && !draining_) {
            // Taken before the stop check: whatever was decided is written before the worker ends.
            draining_ = true;
            lock.unlock();
            DrainOutbox();
            lock.lock();
            continue;
        }
        if (stopping_.load() && !draining_) return;
        // Another thread drains during a stop: wait for it so nothing is left behind.
        outbox_cv_.wait(lock, [this] { return !draining_; });
    }
}

// Catches every exception, so one failed write does not stop the drain or lose the jobs behind it.
void CheDecisionManager::RunJob(const PersistJob& job) {
    try {
        if (job.kind == PersistJob::Kind::Resolution) {
            PersistResolution(job);
        } else {
            PersistRaise(job);
        }
    } catch (const std::exception& ex) {
        KLOG(CheEngine, Warn, "CHE: alert persistence failed: {}", ex.what());
    } catch (...) {
        KLOG(CheEngine, Warn, "CHE: alert persistence failed");
    }
}

namespace {

// The one place where decision rows reach storage: a queued write that upserts or resolves.
void QueueAlertWrite(Database::DbOperationsHandler* handler, Database::WriteTask task, const char* label) {
    // A refusal to queue is logged and the write is dropped; nothing retries it.
    Database::DbResult queued = handler->QueueWriteOperation(std::move(task), label);
    if (!queued.success) KLOG(CheEngine, Warn, "CHE: alerts write not queued: {}", queued.message);
}

}  // namespace

// Builds the alert row for a raise or escalation, asks cloud advice when the job may, and queues
// the row's upsert and process capture.
void CheDecisionManager::PersistRaise(const PersistJob& job) {
    Database::DbOperationsHandler* handler = job.handler;
    if (handler == nullptr) {
        KLOG(CheEngine, Warn,
             "CHE decision manager not initialized with DbOperationsHandler; skipping persistence");
        return;
    }
    const bool alarm = job.kind == PersistJob::Kind::Alarm;
    const char* what = alarm ? "alarm" : "early warning";
    const TrackState& track = job.track;
    const ProposedEvent& e = track.last_event;

    // Named when the level was raised; the records show the same cause.
    const std::string& cause_process = track.cause_process;

    AlertTextInput input{e.component_type, e.metric_name, e.units,  e.value,
                         e.reference,      cause_process, e.source, std::string()};
    // A process finding's own process, by pid, user and path: its name alone may be shared.
    if (e.component_type == "Process" && cause_process == e.component_id)
        input.cause_detail = ProcessDetailText(e);

    Database::Alert a;
    a.alert_id = track.record_id;
    // Row times are whole seconds, cut from ticks.
    a.timestamp = track.last_seen / kTicksPerSecond;
    a.component_type = e.component_type;
    a.component_id = e.component_id;
    a.alert_type = Database::AlertType::Anomaly;
    // The tier's own mapping turns the proposal severity into the row's severity.
    a.severity = alarm ? AlarmSeverity(e.severity) : EarlyWarningSeverity(e.severity);
    a.title = e.summary;
    // The cause speaks of the figure's normal only as the record's own evidence does: codes
    // gathered earlier in the track may predate the normal becoming known.
    std::vector<std::string> signals = track.reason_codes;
    // normal_unknown is kept only if the newest event carries it: {"spike", "normal_unknown"} on
    // the track with an event lacking it gives {"spike"}.
    std::erase(signals, std::string("normal_unknown"));
    if (std::find(e.reason_codes.begin(), e.reason_codes.end(), "normal_unknown") != e.reason_codes.end())
        signals.push_back("normal_unknown");
    a.description = AlertExplainer::BuildDescription(input, e.evidence, signals);

    // The key=value list, separated by ", ", that DetailOf reads back when an orphaned row is
    // resolved at start.
    std::string details = "metric=" + e.metric_name + ", value=" + StreamNumberText(e.value) +
                          ", reference=" + StreamNumberText(e.reference) + ", units=" + e.units;
    if (alarm) details += ", severity=" + std::to_string(e.severity);
    if (!cause_process.empty()) details += ", cause_process=" + cause_process;
    if (e.process_pid != 0) details += ", pid=" + std::to_string(e.process_pid);
    if (!track.reason_codes.empty()) details += ", reasons=" + JoinWith(track.reason_codes, "|");
    a.technical_details = std::move(details);

    a.current_value = e.value;
    a.threshold_value = e.reference;
    a.confidence_score = track.smoothed_confidence;
    a.status = Database::AlertStatus::Active;
    a.tier = alarm ? "alarm" : "early_warning";
    a.proposal_key = e.Key();
    a.decision_confidence = track.smoothed_confidence;
    a.cooling_until = track.cooldown_until / kTicksPerSecond;
    a.reason_codes = track.reason_codes;
    a.source = e.source;

    CloudAdvice advice;
    bool advised = false;
    // Only jobs given an advice slot ask; a stop that begins before the request skips it and
    // counts the skip.
    ICloudAdvice* source = job.advise ? advice_.load() : nullptr;
    if (source != nullptr && stopping_.load()) {
        // A stop does not wait for the exchange; the raise keeps the local texts.
        advice_skipped_.fetch_add(1);
        source = nullptr;
    }
    if (source != nullptr) {
        try {
            advised = source->TryFetchAdvice(e, cause_process, advice);
        } catch (const std::exception& ex) {
            KLOG(CheEngine, Warn, "CHE cloud advice error: {}", ex.what());
            advised = false;
        } catch (...) {
            advised = false;
        }
    }
    // Advice texts are cut to kMaxTextBytes; both present are joined with a newline, English
    // first.
    const std::string en = advised ? BoundedUtf8(advice.recommended_action_en, kMaxTextBytes) : std::string();
    const std::string el = advised ? BoundedUtf8(advice.recommended_action_el, kMaxTextBytes) : std::string();
    if (advised && (!en.empty() || !el.empty())) {
        if (!en.empty() && !el.empty()) {
            a.recommended_action = en + "\n" + el;
        } else {
            a.recommended_action = en.empty() ? el : en;
        }
        const double warn = advice.warn;
        // A finite positive warn level replaces the reference only when lower or when the
        // reference is 0 or less: reference 90 and warn 80 give 80, warn 95 leaves 90.
        if (std::isfinite(warn) && warn > 0 && (a.threshold_value <= 0 || warn < a.threshold_value))
            a.threshold_value = warn;
    } else {
        // With no usable advice the action text is built locally from the track's codes.
        a.recommended_action = AlertExplainer::BuildRecommendedAction(input, track.reason_codes);
    }

    std::string capture_warning = std::string("CHE: failed to capture processes for ") + what;
    QueueAlertWrite(
        handler,
        [handler, a = std::move(a), capture_warning]() {
            // The upsert's result is the write's result, unless the capture also fails while the
            // handler has a hardware monitor; an exception from the capture is logged and the
            // upsert's result stands.
            Database::DbResult stored = handler->UpsertDecisionAlert(a);
            try {
                Database::DbResult captured = handler->CaptureProcessesForAlert(a.alert_id);
                // Without a process source there is nothing to capture, which is no failed write.
                if (stored.success && !captured.success && handler->GetHardwareMonitor() != nullptr)
                    return Database::DbResult::Fail("alert stored, its processes not: " + captured.message);
            } catch (...) {
                KLOG(CheEngine, Warn, "{}", capture_warning);
            }
            return stored;
        },
        "CHE:PersistAlert");
}

// Resolves as expired the active alert rows of a decision tier whose ids no live track owns, adds
// them to the history, and queues the writes that end them in storage.
void CheDecisionManager::ResolveOrphanedRows(Database::DbOperationsHandler* handler,
                                             std::vector<std::string> live_ids) {
    // The rows of a decision (a proposal key, an early-warning or alarm tier) that no track owns.
    auto orphans = [](const std::vector<Database::Alert>& rows, const std::vector<std::string>& live) {
        std::vector<const Database::Alert*> out;
        for (const auto& a : rows) {
            if (a.proposal_key.empty() || (a.tier != "alarm" && a.tier != "early_warning")) continue;
            if (std::find(live.begin(), live.end(), a.alert_id) == live.end()) out.push_back(&a);
        }
        return out;
    };
    // Read here, as reads are; written only when there is something to resolve.
    std::vector<Database::Alert> rows;
    // Nothing is queued when the rows cannot be read or none is orphaned.
    if (!handler->QueryActiveAlerts(rows).success || orphans(rows, live_ids).empty()) return;
    const std::int64_t now = clock_->NowTicks();
    const std::int64_t now_s = now / kTicksPerSecond;
    // They end now, as expired, and are listed with the ended records.
    std::vector<ResolvedRecord> ended;
    // The history gets the ended records now, before the queued write has run.
    for (const Database::Alert* a : orphans(rows, live_ids)) ended.push_back(FromOrphan(*a, now));
    AddToHistory(std::move(ended), now);
    QueueAlertWrite(
        handler,
        [handler, live = std::move(live_ids), now, now_s, orphans]() {
            // The listing holds at most 100 rows: repeat until a round finds nothing to resolve.
            std::size_t total = 0;
            Database::DbResult outcome = Database::DbResult::Ok(0);
            for (int round = 0; round < 100; ++round) {
                std::vector<Database::Alert> active;
                if (Database::DbResult listed = handler->QueryActiveAlerts(active); !listed.success) {
                    outcome = listed;
                    break;
                }
                std::size_t resolved = 0;
                // Each round re-reads the active rows, so rows resolved in one round drop out of
                // the next.
                for (const Database::Alert* a : orphans(active, live)) {
                    Database::DbResult r = handler->ResolveDecisionAlert(
                        a->alert_id, a->tier == "alarm" ? "alarm_resolved" : "warning_resolved", "expired",
                        now_s, a->decision_confidence, a->tier);
                    // The ended record is stored only after its row resolved; a failure in either
                    // keeps that failure as the outcome, while the other rows go on.
                    if (r.success)
                        r = handler->StoreEndedRecord(ToRow(FromOrphan(*a, now)), kMaxHistory,
                                                      now - kHistoryRetentionTicks);
                    if (r.success) {
                        ++resolved;
                    } else {
                        outcome = r;
                    }
                }
                total += resolved;
                // A round that resolves nothing ends the loop, so rows that keep failing do not
                // make it run all 100 rounds.
                if (resolved == 0) break;
            }
            if (total > 0)
                KLOG(CheEngine, Info,
                     "[CHE DECISION] {} early warnings and alarms of an earlier run resolved: no live track "
                     "owns "
                     "them",
                     total);
            return outcome;
        },
        "CHE:ResolveAlert");
}

// Queues two writes for an ended episode, the row's resolution and then its ended record; a job
// with no handler or no record id writes nothing.
void CheDecisionManager::PersistResolution(const PersistJob& job) {
    Database::DbOperationsHandler* handler = job.handler;
    if (handler == nullptr || job.track.record_id.empty()) return;
    const TrackState& track = job.track;
    std::string id = track.record_id;
    // The tier and reason follow the level the track had when it ended, not its peak.
    std::string reason = job.level == 2 ? "alarm_resolved" : "warning_resolved";
    std::string notes = job.cause;
    std::int64_t cooling = track.cooldown_until / kTicksPerSecond;
    double confidence = track.smoothed_confidence;
    std::string tier = job.level == 2 ? "alarm" : "early_warning";
    QueueAlertWrite(
        handler,
        [handler, id, reason, notes, cooling, confidence, tier]() {
            return handler->ResolveDecisionAlert(id, reason, notes, cooling, confidence, tier);
        },
        "CHE:ResolveAlert");
    // The retention cutoff counts back from the resolution time, not from when the write runs.
    const std::int64_t oldest = job.ended.resolved_at - kHistoryRetentionTicks;
    QueueAlertWrite(
        handler,
        [handler, row = ToRow(job.ended), oldest]() {
            return handler->StoreEndedRecord(row, kMaxHistory, oldest);
        },
        "CHE:StoreEndedRecord");
}

// ---- held records: saved at stop, taken back at start ----

namespace {

constexpr std::uint32_t kHeldMagic = 0x52484448;  // "HDHR"
constexpr std::uint32_t kHeldVersion = 1;
// ReadSealedFile is given this cap of 64 MiB for the held file.
constexpr std::size_t kMaxHeldFileBytes = 64u << 20;
// A restored record id longer than this makes the whole file refused.
constexpr std::uint64_t kMaxRecordIdBytes = 128;

// A count followed by each text, read back by GetCodes.
void PutCodes(ByteWriter& out, const std::vector<std::string>& codes) {
    out.Put<std::uint64_t>(codes.size());
    for (const auto& c : codes) out.PutText(c);
}

// A count above kMaxReasonCodes, or one failing in.CanHold(n, 8), is refused before the vector is
// sized, so a corrupt count cannot make it allocate a huge vector; each code is limited to
// kMaxKeyPartBytes.
bool GetCodes(ByteReader& in, std::vector<std::string>& codes) {
    std::uint64_t n = 0;
    if (!in.Get(n) || n > CheDecisionManager::kMaxReasonCodes || !in.CanHold(n, 8)) return false;
    codes.resize(static_cast<std::size_t>(n));
    for (auto& c : codes)
        if (!in.GetText(c, CheDecisionManager::kMaxKeyPartBytes)) return false;
    return true;
}

}  // namespace

// Writes every raised track that holds a record id, field by field; RestoreHeld reads the same
// fields in the same order, so both must change together. Bottleneck readings are not saved.
std::string CheDecisionManager::SaveHeld() const {
    ByteWriter out;
    out.Put(kHeldMagic);
    out.Put(kHeldVersion);
    // The header needs no lock; the tracks are read under mutex_ so they stay consistent while
    // written.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const TrackState*> held;
    for (const auto& [key, track] : tracks_)
        if (track.level != 0 && !track.record_id.empty()) held.push_back(&track);
    out.Put<std::uint64_t>(held.size());
    for (const TrackState* t : held) {
        const ProposedEvent& e = t->last_event;
        for (const std::string* text :
             {&t->record_id, &t->cause_process, &e.category, &e.component_type, &e.component_id,
              &e.metric_name, &e.units, &e.summary, &e.evidence, &e.source, &e.process_user, &e.process_path})
            out.PutText(*text);
        PutCodes(out, e.reason_codes);
        PutCodes(out, t->reason_codes);
        for (double v : {e.value, e.reference, e.confidence, t->smoothed_confidence, t->first_value})
            out.Put(v);
        for (std::int32_t v : {e.severity, t->level, t->peak_level, t->high_count, t->low_count}) out.Put(v);
        for (std::int64_t v :
             {e.timestamp, e.ttl_seconds, t->first_seen, t->last_seen, t->cooldown_until, t->last_reading_at})
            out.Put(v);
        out.Put(e.process_pid);
        out.Put(t->cause_taken);
    }
    return out.Take();
}

// Parses the whole buffer before touching tracks_, so a file refused at any point changes nothing;
// parsed tracks are then merged one by one.
bool CheDecisionManager::RestoreHeld(std::string_view data) {
    ByteReader in(data);
    std::uint32_t magic = 0, version = 0;
    std::uint64_t n = 0;
    if (!in.Get(magic) || !in.Get(version) || magic != kHeldMagic || version != kHeldVersion) return false;
    // The count is limited to kMaxTracks and checked with in.CanHold(n, 128) before the vector is
    // sized.
    if (!in.Get(n) || n > kMaxTracks || !in.CanHold(n, 128)) return false;
    std::vector<TrackState> held(static_cast<std::size_t>(n));
    for (TrackState& t : held) {
        ProposedEvent& e = t.last_event;
        const std::pair<std::string*, std::uint64_t> texts[] = {
            {&t.record_id, kMaxRecordIdBytes},   {&t.cause_process, kMaxKeyPartBytes},
            {&e.category, kMaxKeyPartBytes},     {&e.component_type, kMaxKeyPartBytes},
            {&e.component_id, kMaxKeyPartBytes}, {&e.metric_name, kMaxKeyPartBytes},
            {&e.units, kMaxKeyPartBytes},        {&e.summary, kMaxTextBytes},
            {&e.evidence, kMaxTextBytes},        {&e.source, kMaxKeyPartBytes},
            {&e.process_user, kMaxKeyPartBytes}, {&e.process_path, kMaxTextBytes}};
        for (const auto& [text, limit] : texts)
            if (!in.GetText(*text, limit)) return false;
        if (!GetCodes(in, e.reason_codes) || !GetCodes(in, t.reason_codes)) return false;
        // A non-finite number refuses the file, as SubmitProposal would refuse it in a proposal.
        for (double* v : {&e.value, &e.reference, &e.confidence, &t.smoothed_confidence, &t.first_value})
            if (!in.Get(*v) || !std::isfinite(*v)) return false;
        // These reads are not checked one by one; in.Ok() below checks them together.
        for (std::int32_t* v : {&e.severity, &t.level, &t.peak_level, &t.high_count, &t.low_count})
            in.Get(*v);
        for (std::int64_t* v : {&e.timestamp, &e.ttl_seconds, &t.first_seen, &t.last_seen, &t.cooldown_until,
                                &t.last_reading_at})
            in.Get(*v);
        in.Get(e.process_pid);
        in.Get(t.cause_taken);
        // SaveHeld writes only raised tracks with a record id, so anything else means the data is
        // not such a file.
        if (!in.Ok() || t.record_id.empty() || (t.level != 1 && t.level != 2) || t.peak_level < 0 ||
            t.peak_level > 2)
            return false;
    }
    // Trailing bytes refuse the file as well.
    if (!in.AtEnd()) return false;

    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_->NowTicks();
    for (TrackState& t : held) {
        const std::string key = t.last_event.Key();
        auto it = tracks_.find(key);
        // A record raised in this run under the same key stands.
        if (it != tracks_.end() && it->second.level != 0) continue;
        // At kMaxTracks a held record with no track of its own is dropped; one whose key has an
        // unraised track replaces that track.
        if (it == tracks_.end() && tracks_.size() >= kMaxTracks) continue;
        // Its proposer has its time to live from now to confirm or end it; a clock set back
        // lengthens no cooldown.
        t.last_seen = now;
        t.last_event.timestamp = now;
        // With now at 1000 s and a saved cooldown end at 5000 s, the cooldown ends at 1000 + 600 =
        // 1600 s; an earlier saved end stands.
        t.cooldown_until = std::min(t.cooldown_until, SaturatingAdd(now, kCooldownTicks));
        // A replaced track loses its runs and readings, as a held track carries no bottleneck
        // history.
        tracks_[key] = std::move(t);
    }
    return true;
}

// Seals the SaveHeld bytes into the file; true when WriteSealedFile reports success.
bool CheDecisionManager::SaveHeldTo(const std::filesystem::path& file) const {
    return WriteSealedFile(file, SaveHeld());
}

// Takes back held records from a sealed file, or from an unsealed one once; false when the file
// cannot be read, fails its seal or does not parse.
bool CheDecisionManager::LoadHeldFrom(const std::filesystem::path& file) {
    const SealedRead read = ReadSealedFile(file, kMaxHeldFileBytes);
    // A file from before the seal is read once, with the parser's own checks: the alarms it holds
    // would otherwise stay listed until they expire, and the next save seals it.
    if (read.status != SealedStatus::kOk && read.status != SealedStatus::kUnsealed) return false;
    if (!RestoreHeld(read.payload)) {
        KLOG(CheEngine, Warn, "[CHE] Held records {} refused: their contents do not parse", file.string());
        return false;
    }
    if (read.status == SealedStatus::kUnsealed)
        KLOG(CheEngine, Info, "[CHE] Held records {} had no checksum; they are sealed at the next save",
             file.string());
    return true;
}

}  // namespace Korvalis::CHE
