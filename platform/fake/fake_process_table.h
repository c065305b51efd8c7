// In-memory ProcessTable for tests: processes are added, changed and removed between samples.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process_table.h"

namespace korvalis::platform {

class FakeProcessTable final : public ProcessTable {
  public:
    struct Process {
        PidStat stat;
        std::optional<PidStatus> status;  // nullopt: reading status fails with `statusError`
        ProcReadStatus statusError = ProcReadStatus::Denied;
        std::optional<std::string> exe;  // nullopt: the exe link cannot be read
        std::string cmdline;             // raw, NUL-separated
        std::string serviceUnit;
        std::optional<std::uint32_t> fdCount;
        ProcReadStatus statError = ProcReadStatus::Ok;  // non-Ok: the stat read fails that way
        // The first thread's run time; nullopt: not offered (as a backend that keeps no descriptors).
        std::optional<std::uint64_t> runTimeNs;
        std::optional<PidIo> io;  // nullopt: reading io fails with `ioError`
        ProcReadStatus ioError = ProcReadStatus::Denied;
    };

    // Adds or replaces a process (keyed by stat.pid).
    void Set(const Process& process);
    void Remove(std::uint32_t pid);
    // Runs `change` on the stored process; false when the pid is unknown.
    template <typename F>
    bool Update(std::uint32_t pid, F&& change) {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(pid);
        if (it == processes_.end()) return false;
        const std::uint64_t startTime = it->second.stat.startTime;
        change(it->second);
        if (it->second.stat.startTime != startTime) ++taskChanges_;
        return true;
    }
    void SetListFails(bool fails);
    void SetProcessorCount(std::uint32_t n);
    void SetTicksPerSecond(std::uint64_t n);
    void SetUptimeSeconds(std::optional<double> seconds);
    void SetSystemCpuTimes(std::optional<CpuJiffies> times);
    std::size_t StatReads() const;
    std::size_t IoReads() const;
    // Reads of io whose caller asked to keep the file open.
    std::size_t IoReadsKeptOpen() const;
    // With `tracks`, PidsUnchanged tells whether a process was set or removed since the last
    // listing, as the kernel's task counters do; without it (the default) it is always false.
    void SetTracksTaskChanges(bool tracks);
    std::size_t ListCalls() const;

    bool ListPids(std::vector<std::uint32_t>& pids, std::string* error = nullptr) override;
    bool PidsUnchanged() override;
    ProcReadStatus ReadStat(std::uint32_t pid, PidStat& out) override;
    ProcReadStatus ReadStatus(std::uint32_t pid, PidStatus& out) override;
    ProcReadStatus ReadIo(std::uint32_t pid, PidIo& out, bool keepOpen = true) override;
    // The same process as at an earlier read while the pid keeps its start time.
    ProcReadStatus ReadMainThreadRunTime(std::uint32_t pid, std::uint64_t& ns, bool& sameProcess) override;
    ProcReadStatus ReadExePath(std::uint32_t pid, std::string& out) override;
    ProcReadStatus ReadCmdline(std::uint32_t pid, std::string& out, std::size_t maxBytes = 4096) override;
    ProcReadStatus ReadServiceUnit(std::uint32_t pid, std::string& unit) override;
    std::optional<std::uint32_t> CountOpenFds(std::uint32_t pid) override;
    std::uint32_t ProcessorCount() override;
    std::uint64_t TicksPerSecond() override;
    std::optional<double> UptimeSeconds() override;
    std::optional<CpuJiffies> SystemCpuTimes() override;

  private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Process> processes_;
    bool listFails_ = false;
    std::uint32_t processors_ = 4;
    std::uint64_t ticks_ = 100;
    std::optional<double> uptime_;
    std::optional<CpuJiffies> cpuTimes_;
    std::size_t statReads_ = 0;
    std::size_t ioReads_ = 0;
    std::size_t ioReadsKeptOpen_ = 0;
    bool tracksTaskChanges_ = false;
    std::uint64_t taskChanges_ = 0;
    std::optional<std::uint64_t> listedAt_;  // taskChanges_ at the last successful listing
    std::size_t listCalls_ = 0;
    std::map<std::uint32_t, std::uint64_t> runTimeReadFor_;  // pid -> start time at its last run-time read
};

// A process record for the fake: pid, parent, name, CPU ticks and start time.
FakeProcessTable::Process MakeFakeProcess(std::uint32_t pid, std::uint32_t ppid, const std::string& comm,
                                          std::uint64_t startTime = 1000, std::uint64_t utime = 0,
                                          std::uint64_t stime = 0);

}  // namespace korvalis::platform
