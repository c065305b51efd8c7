// The condition watch: what each machine-wide figure and each process's processor share normally
// does, and from it the early warnings and alarms of persisting conditions, the gate every other
// proposal passes, and the end of a raised record when its condition is over. Bounded figures
// (disk space, memory in use) are judged by their headroom and the pace at which it shrinks.
// Runs on the steady time it is given; its state is saved and restored as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Core/che/common/che_engine_interface.h"
#include "Core/che/decisions/proposed_event.h"
#include "Core/che/watch/figure_watch.h"

namespace Korvalis::CHE {

// A temperature's marks in °C (0: none): the alarm mark is the configured threshold
// (CPU_TEMP_THRESHOLD, GPU_TEMP_THRESHOLD) or a drive's critical temperature, the early-warning
// mark a drive's warning temperature.
struct TemperatureMarks {
    double warning = 0;
    double alarm = 0;
};

// What the watch needs from the engine that feeds it. Any of them may be empty.
struct WatchServices {
    // The level of the record under a proposal key: 0 none, 1 early warning, 2 alarm.
    std::function<std::int32_t(const std::string&)> level;
    // The condition of the record under the key still holds / is over (and why).
    std::function<void(const std::string&)> hold;
    std::function<void(const std::string&, const std::string&)> resolve;
    // Submits one of the watch's own proposals (through the engine's gate).
    std::function<Decision(const ProposedEvent&)> propose;
    // The account a process runs as; empty when unknown.
    std::function<std::string(std::uint32_t)> user_of;
    // The process that holds most of a resource's growth ("Disk": the writer, "Memory": the
    // holder); empty when no single process does.
    std::function<std::string(const std::string&)> main_process;
    // The marks of a temperature ("CPU", "Overall"; "Disk", "nvme0n1"); none when unknown.
    std::function<TemperatureMarks(const std::string& type, const std::string& id)> temperature_marks;
    // System time for the proposals' timestamps (100-ns ticks).
    std::function<std::int64_t()> ticks;
};

class ConditionWatch {
  public:
    // The source named by the watch's own proposals.
    static constexpr const char* kSource = "CHE_ConditionWatch";
    // The file the state is saved in, beside the models.
    static constexpr const char* kFileName = "condition_watch.dat";

    explicit ConditionWatch(WatchServices services);

    // One reading of a machine-wide figure at `now` (steady seconds): takes it into the figure's
    // watch and raises, holds or resolves what the figure shows.
    void ObserveFigure(const std::string& type, const std::string& id, const std::string& metric,
                       double value, double now);
    // One process's processor share.
    void ObserveProcess(const ProcessIdentity& id, double cpu_percent, double now);
    // Resolves the records of processes that have left the list or calmed down.
    void EndQuietProcessRecords(double now);
    // False: the proposal is dropped; otherwise it may have been capped to an early warning.
    bool Judge(ProposedEvent& proposal, double now);
    // The decision a judged proposal received.
    void NoteDecision(const ProposedEvent& proposal, const Decision& decision);
    // Alarms the watch's own proposals newly raised.
    std::int64_t AlarmsRaised() const;

    // The whole state; `now` is the steady time, `wall_ticks` the system time of the save. A
    // restore moves the saved times onto this run's clock, counting the time between save and
    // restore as passed; false (the watch unchanged) on a damaged or foreign file.
    std::string Save(double now, std::int64_t wall_ticks) const;
    bool Restore(std::string_view data, double now, std::int64_t wall_ticks);
    bool SaveTo(const std::filesystem::path& file, double now, std::int64_t wall_ticks) const;
    bool LoadFrom(const std::filesystem::path& file, double now, std::int64_t wall_ticks);

    // How many figures and processes are watched.
    std::size_t FigureCount() const;
    std::size_t ProcessCount() const;

    // The name a user reads for a figure: "Disk vda space used", "Memory in use".
    static std::string DisplayName(const std::string& type, const std::string& id, const std::string& metric);
    // Figures no path of the engine but the watch's own room rule may raise: the commit charge.
    // Under the heuristic and always-overcommit policies it passes the limit without harm (the
    // feed then sends it in MiB only, shown and never judged); where the kernel enforces the
    // limit, the feed adds it as a share of the limit and the watch judges its room and pace.
    static bool JudgedByRoomOnly(const std::string& type, const std::string& metric) {
        return type == "Memory" && (metric == "committed_mb" || metric == "commit_charge_percent");
    }

  private:
    struct Watched {
        FigureWatch watch;
        std::string type, id, metric, units;
        bool proposes = false;      // raises the figure's own conditions (shares and temperatures)
        double headroom_alarm = 0;  // bounded figure: points left that are nearly exhausted; 0 none
        double quiet_since = -1;
        double below_reference_since = -1;
        double last_seen = 0;
        double first_seen = 0;
        bool flat_raised = false;
        bool raised = false;      // a process record was raised
        double reported_at = -1;  // a process report was judged (seconds)
        bool exhausted = false;   // headroom below its alarm mark (with hysteresis)
        int trend_level = 0;      // 1: full within a day, 2: within a few hours
        // A temperature: its marks as last given, and whether it is creeping (a steady climb over
        // hours that took it beyond its normal's edge).
        double warning_mark = 0, alarm_mark = 0;
        bool creeping = false;
        bool hot = false;       // a temperature pinned at its alarm mark, until clearly below it
        std::uint32_t pid = 0;  // a process: the instance last seen
        std::string path;
        std::uint64_t start_time = 0;  // a process: its start (ticks after boot); 0 unknown
    };
    Watched* FigureOf(const ProposedEvent& e, const std::string& figure_key);
    // Room for one more entry in a full table (under mutex_).
    void MakeRoom(std::unordered_map<std::string, Watched>& table, double now);
    // The process instance whose own low readings hold at least `share` of the processor (its
    // name with pid, user and path); empty when none does. Called with the mutex held.
    std::string FloorHolder(double share, double now) const;
    void Propose(const Watched& w, double value, const std::string& metric, const char* category, int level,
                 double reference, std::string summary, std::string evidence, std::vector<std::string> codes);

    WatchServices services_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Watched> figures_;
    std::unordered_map<std::string, Watched> processes_;
    std::atomic<std::int64_t> alarms_raised_{0};
    double running_since_ = -1;  // the first reading of this run (steady seconds), under mutex_
};

}  // namespace Korvalis::CHE
