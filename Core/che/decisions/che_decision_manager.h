// The decision manager: one track per proposal key, smoothed confidence, early warnings and
// alarms with cooldown, resolution and expiry, and the alerts rows that record each episode.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/decisions/proposed_event.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

// What the decision manager asks of the engine that owns it. Called without the decision lock.
class IDecisionEngineServices {
  public:
    virtual ~IDecisionEngineServices() = default;
    // Name of the busiest process right now; empty when unknown. May throw.
    virtual std::string GetMostActiveProcess() = 0;
    // The process using most of `component_type`'s resource ("Memory": the most memory; "CPU":
    // the most processor time; any other: the busiest). May throw.
    virtual std::string GetMostActiveProcessFor(const std::string& component_type) {
        (void)component_type;
        return GetMostActiveProcess();
    }
};

// Advice for a raised early warning or alarm: texts in English and Greek and tuned thresholds.
struct CloudAdvice {
    std::string recommended_action_en;
    std::string recommended_action_el;
    double warn = 0;  // 0: none
    double crit = 0;  // 0: none
};

// Source of advice for a newly persisted raise. Called on the manager's own persistence worker,
// never on the proposing thread, one call at a time per manager; implementations that share
// state between managers guard it themselves.
class ICloudAdvice {
  public:
    virtual ~ICloudAdvice() = default;
    // True when the answer carried at least one text; `advice` then holds it.
    virtual bool TryFetchAdvice(const ProposedEvent& proposal, const std::string& top_process,
                                CloudAdvice& advice) = 0;
};

// Answers "no advice" to every request.
class NoCloudAdvice final : public ICloudAdvice {
  public:
    bool TryFetchAdvice(const ProposedEvent&, const std::string&, CloudAdvice&) override { return false; }
};

// A new record id: 32 random lower-case hex digits in groups of 8-4-4-4-12 (36 characters).
std::string GenerateUuidText();

class CheDecisionManager {
  public:
    struct BottleneckSample {
        std::int64_t time = 0;  // ticks
        bool saturated = false;
    };

    struct TrackState {
        ProposedEvent last_event;
        std::int32_t level = 0;
        double smoothed_confidence = 0;
        std::int32_t high_count = 0;
        std::int32_t low_count = 0;
        std::int64_t first_seen = 0;
        std::int64_t last_seen = 0;
        std::int64_t cooldown_until = 0;
        // Id of the current episode's alerts row; empty until raised and again after a
        // resolution, so each episode gets a row of its own.
        std::string record_id;
        std::vector<std::string> reason_codes;
        std::deque<BottleneckSample> bottleneck_history;
        // The busiest process when the current level was raised: the row's and the records'
        // cause for the rest of the episode. cause_taken: a raise at this level has asked for it.
        std::string cause_process;
        bool cause_taken = false;
        // The highest level the current episode reached (kept for its history record).
        std::int32_t peak_level = 0;
        // The episode's first reading, and when the newest reading (last_event.value) was
        // proposed: Hold moves last_event.timestamp without a reading of its own.
        double first_value = 0;
        std::int64_t last_reading_at = 0;
    };

    // Limits that keep hostile or runaway proposers from growing memory without bound.
    static constexpr std::size_t kMaxTracks = 10000;
    static constexpr std::size_t kMaxReasonCodes = 64;
    static constexpr std::size_t kMaxKeyPartBytes = 256;
    static constexpr std::size_t kMaxTextBytes = 4096;
    // Raises waiting for advice on the persistence worker; a raise beyond it is written with
    // the local texts and counted in AdviceSkipped().
    static constexpr std::size_t kMaxPendingAdvice = 32;
    // Resolved early warnings and alarms kept as history, newest last, in memory and in storage;
    // none older than kHistoryRetentionSeconds.
    static constexpr std::size_t kMaxHistory = 200;
    static constexpr std::int64_t kHistoryRetentionSeconds = 30 * 86400;
    // The file the held records are saved in, beside the models.
    static constexpr const char* kHeldFileName = "held_records.dat";

    explicit CheDecisionManager(std::shared_ptr<const Clock> clock = SystemClock());
    ~CheDecisionManager();
    CheDecisionManager(const CheDecisionManager&) = delete;
    CheDecisionManager& operator=(const CheDecisionManager&) = delete;

    // Non-owning; null: decisions are made but nothing is persisted. With a handler, the ended
    // records kept in storage join the history (a taken-back record among them is dropped: it
    // ended after it was saved), and the stored early warnings and alarms that no track of this
    // manager owns (raised before a restart and not restored with RestoreHeld) are resolved as
    // expired and join it too, so the alerts table and the listings agree.
    void Initialize(Database::DbOperationsHandler* handler);
    // The raised early warnings and alarms with their tracks, as a versioned byte string.
    std::string SaveHeld() const;
    // Takes back what SaveHeld wrote, for keys that hold no raised record here: each keeps its
    // record id, level and episode, and its time to live starts again now. False (nothing
    // changed) on a damaged or foreign file. Call before Initialize, so their rows stay active.
    bool RestoreHeld(std::string_view data);
    // SaveHeld written atomically; LoadHeldFrom reads at most a bounded size.
    bool SaveHeldTo(const std::filesystem::path& file) const;
    bool LoadHeldFrom(const std::filesystem::path& file);
    // Non-owning; both may be null (no busiest process, no advice). Set before use.
    void SetEngineServices(IDecisionEngineServices* services);
    // With an advice source set, the alerts writes are handed to the manager's own worker
    // (started on first use), so a slow exchange never holds the proposing thread. Null ends
    // the worker before it returns, so the old source may be freed then.
    void SetCloudAdvice(ICloudAdvice* advice);
    // Ends the persistence worker once every decision so far is handed to the write queue;
    // raises still waiting then skip their advice. Later writes start it again. Idempotent.
    void Stop();
    // Replaces GenerateUuidText (tests).
    void SetRecordIdGenerator(std::function<std::string()> generator);

    // Decides under the lock, then, without it, names the busiest process, asks for advice and
    // queues the alerts writes in decision order. A proposal whose value, reference or
    // confidence is not finite, or whose key parts are too long, is refused with an empty
    // decision and changes nothing.
    Decision SubmitProposal(const ProposedEvent& proposal);

    // The listings first resolve, as expired, the tracks whose time to live has passed, so a
    // reader never sees a record whose time is up, whether or not anything was proposed since.
    std::vector<AlarmRecord> GetActiveAlarms();
    std::vector<EarlyWarningRecord> GetEarlyWarnings();
    // Ended early warnings and alarms, oldest first (at most kMaxHistory).
    std::vector<ResolvedRecord> GetResolvedRecords() const;
    std::size_t TrackCount() const;
    // The level (0, 1, 2) the track of `key` holds now; 0 when there is none.
    std::int32_t LevelOf(const std::string& key) const;

    // What the proposer knows about a raised condition, whatever its cooldown:
    // Hold: the condition still holds; the track's time to live starts again from now (false
    // when the key holds no early warning or alarm).
    bool Hold(const std::string& key);
    // Resolve: the condition is over (`cause` says why, e.g. "back_to_normal" or
    // "learned_as_normal"); the record is resolved at once and kept as history. False when the key
    // holds no early warning or alarm.
    bool Resolve(const std::string& key, const std::string& cause);
    // Resolves, as expired, every track whose time to live has passed (the engine calls it on a
    // timer, so a record ends in storage even while nothing is proposed or read).
    void Sweep();
    // Raises written without asking for advice because kMaxPendingAdvice were waiting or the
    // manager was stopping.
    std::uint64_t AdviceSkipped() const { return advice_skipped_.load(); }
    // True once every decision made so far has been handed to the write queue (tests, stop).
    bool WaitForPersistence(std::chrono::milliseconds limit);

  private:
    // A copy of what one alerts write needs, taken under the decision lock.
    struct PersistJob {
        enum class Kind { Alarm, EarlyWarning, Resolution };
        Kind kind = Kind::Alarm;
        TrackState track;
        std::string cause;
        std::int32_t level = 0;  // level before a resolution
        Database::DbOperationsHandler* handler = nullptr;
        bool advise = false;      // a raise that asks the advice source
        bool take_cause = false;  // a raise that names the busiest process for its level
        ResolvedRecord ended;     // a resolution: the history record it leaves
    };

    void ExpireStaleTracks(std::int64_t now, std::vector<PersistJob>& jobs);
    // The live records of one level (1 early warning, 2 alarm), after ending the stale ones.
    template <typename Record>
    std::vector<Record> RecordsAtLevel(std::int32_t level);
    // Names the busiest process for the raises that open a level (without the decision lock)
    // and keeps it on their tracks.
    void TakeCauses(std::vector<PersistJob>& jobs);
    Decision EvaluateTrack(TrackState& track, const ProposedEvent& proposal, std::int64_t now,
                           std::vector<PersistJob>& jobs);
    Decision Raise(TrackState& track, std::int32_t level, std::int64_t now, std::vector<PersistJob>& jobs);
    void ResolveTrack(TrackState& track, const std::string& cause, std::int64_t now,
                      std::vector<PersistJob>& jobs);
    bool IsSustained(const TrackState& track, const ProposedEvent& proposal, std::int64_t now,
                     std::int64_t window_ticks, double ratio) const;
    std::string NewRecordId();

    // Hands jobs to the persistence outbox; the worker drains it while advice is on, otherwise
    // the calling thread does unless another thread already is.
    void PersistInOrder(std::vector<PersistJob> jobs);
    // Runs outbox jobs until it is empty; the caller has claimed draining_.
    void DrainOutbox();
    void WorkerLoop();
    void RunJob(const PersistJob& job);
    void PersistRaise(const PersistJob& job);
    void PersistResolution(const PersistJob& job);
    void ResolveOrphanedRows(Database::DbOperationsHandler* handler, std::vector<std::string> live_ids);
    // Adds ended records to the history, in the order they ended, within its bounds.
    void AddToHistory(std::vector<ResolvedRecord> records, std::int64_t now);

    std::shared_ptr<const Clock> clock_;
    Database::DbOperationsHandler* db_handler_ = nullptr;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, TrackState> tracks_;
    std::deque<ResolvedRecord> history_;
    std::function<std::string()> id_generator_;
    bool track_cap_logged_ = false;

    std::atomic<IDecisionEngineServices*> services_{nullptr};
    std::atomic<ICloudAdvice*> advice_{nullptr};

    // Persistence outbox: filled under mutex_ in decision order, drained by one thread at a
    // time without mutex_, so writes keep their order while advice requests block no decision.
    std::mutex outbox_mutex_;
    std::condition_variable outbox_cv_;
    std::deque<PersistJob> outbox_;
    bool draining_ = false;
    std::size_t pending_advice_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
    std::atomic<std::uint64_t> advice_skipped_{0};
};

}  // namespace Korvalis::CHE
