// The live process table of the machine and its five sorted views. Update samples the table on
// time slices (list refresh 5 s, CPU and disk 1 s, memory and GPU 1.5 s) and rebuilds the views,
// which any thread may read through the top-N getters.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "d3dkmt_gpu_monitor.h"
#include "network_process_monitor.h"
#include "platform/process_table.h"
#include "process_info.h"
#include "process_security_analyzer.h"

namespace korvalis::hardware {

class ProcessMonitor {
  public:
    using Clock = std::function<std::int64_t()>;  // steady-clock nanoseconds

    static constexpr std::uint32_t kInterruptsPid = 4294967295u;

    // One process of the live table. A process is the pair (pid, start time): an entry whose
    // pid shows a different start time belongs to a process that has ended and is recreated.
    struct ProcessEntry {
        bool hasHandle = false;  // the process has a /proc entry (false for the two pseudo-processes)
        bool exited = false;     // its /proc entry is gone
        bool keptGone = false;   // a list refresh kept it after it ended; the next one drops it
        std::optional<std::uint32_t> endedUptime;  // running time when it was first seen gone
        std::uint64_t startTime = 0;
        std::string name;
        std::string path;
        // The kernel's name and the stack start when name and path were read: a change of
        // either (exec, a rename) has them read again.
        std::string comm;
        std::uint64_t startStack = 0;
        std::uint32_t parentPid = 0;
        std::string parentName;
        double cpuPercent = 0.0;
        std::uint64_t workingSetMB = 0;
        std::uint64_t privateBytesMB = 0;
        std::uint64_t privateWorkingSetMB = 0;
        double gpuPercent = 0.0;
        double gpuDedicatedMB = 0.0;
        double gpuCommittedMB = 0.0;
        std::string gpuEngine;
        std::uint64_t lastKernelTime = 0;  // clock ticks
        std::uint64_t lastUserTime = 0;    // clock ticks
        // Threads at the last stat read: no figure passes their share of the machine.
        std::uint32_t threads = 1;
        // The CPU figure has been measured at least once since the entry was made.
        bool cpuMeasured = false;
        // Of one thread and no zombie at the last stat read, whose first thread had run for
        // `lastRunTimeNs` just before it: while that stays, its stat says what it said then.
        bool singleThread = false;
        bool runTimeKnown = false;
        std::uint64_t lastRunTimeNs = 0;
        // A kernel thread at the last stat read, and the update in which its stat figures were last
        // found current (read, or vouched for by the run time): a kernel thread holds no user
        // memory until it execs, which the stat read of that update would have shown.
        bool kernelThread = false;
        std::int32_t currentAtUpdate = -1;
        std::int64_t lastSampleTime = 0;  // steady-clock nanoseconds
        // The first thread's run time as this update's CPU slice read it through a kept descriptor
        // (`runTimeReadAt` names the update), and as read just before the last io read.
        std::int32_t runTimeReadAt = -1;
        std::uint64_t runTimeSeenNs = 0;
        bool ioRunTimeKnown = false;
        std::uint64_t ioRunTimeNs = 0;
        // Storage byte counters at the last io read and its time; kept once the process has ended.
        bool ioKnown = false;
        std::uint64_t lastReadBytes = 0;
        std::uint64_t lastWriteBytes = 0;
        std::int64_t lastIoTime = 0;
        // Rates over the window between the last two readings, measured only once there was one.
        bool diskMeasured = false;
        double diskReadRate = 0.0;  // bytes per second
        double diskWriteRate = 0.0;
    };

    struct SvchostCacheEntry {
        std::uint64_t startTime = 0;
        std::string serviceNames;
        std::string servicePaths;
        std::int64_t cachedAt = 0;
    };

    // Sources and collectors; anything left empty is the live one. A factory that returns null
    // leaves that collector absent.
    struct Options {
        std::filesystem::path root = "/";
        std::unique_ptr<platform::ProcessTable> processTable;
        Clock clock;
        std::function<std::unique_ptr<PDHMonitor>()> pdhFactory;
        std::function<std::unique_ptr<D3DKMTGpuMonitor>()> gpuFactory;
        std::function<std::unique_ptr<NetworkProcessMonitor>()> networkFactory;
        std::function<std::unique_ptr<ProcessSecurityAnalyzer>()> analyzerFactory;
    };

    ProcessMonitor();
    explicit ProcessMonitor(Options options);
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // Starts the collectors (each one that fails is dropped with a warning), takes the first
    // process list and fills the views once. Always true.
    bool Initialize();
    // One time-sliced sampling pass and a rebuild of the views; nothing before Initialize.
    // Callers never run two at once.
    void Update();
    // Stops the analyzer and the collectors and empties the table; the views stay.
    void Shutdown();

    std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t count) const;
    std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t count) const;
    std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t count) const;
    std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t count) const;
    std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t count) const;

    std::int32_t GetUpdateCount() const { return updateCount_.load(); }
    bool IsInitialized() const { return initialized_; }
    // Entries of the live table (for the owner's diagnostics and the tests).
    std::size_t TrackedProcessCount() const { return processTable_.size(); }

    // Service-host naming: the systemd service unit that holds the process ("" for none), and
    // "unit: image path" for it ("" when the image path cannot be read). Cached for 30 s.
    std::string GetSvchostServiceNames(std::uint32_t pid, std::uint64_t startTime = 0);
    std::string GetSvchostServicePaths(std::uint32_t pid, std::uint64_t startTime = 0);
    // A service host whose image does not lie in the system's program folders (or was deleted).
    static bool IsSuspiciousSvchostPath(const std::string& path);
    // True when `name` does not tell its service unit's name, so the unit should name it.
    static bool IsServiceHostName(const std::string& name, const std::string& unit);
    // "1h 2m 5s", "2m 5s", "59s".
    static std::string FormatRunningTime(std::uint64_t seconds);

  private:
    using Table = std::unordered_map<std::uint32_t, ProcessEntry>;

    void RefreshProcessList();
    ProcessEntry CreateEntry(std::uint32_t pid, const platform::PidStat& stat, std::int64_t now);
    // Name and path of the program the process runs, from `stat` and its exe link.
    void ReadIdentity(std::uint32_t pid, const platform::PidStat& stat, ProcessEntry& entry);
    std::string DisplayName(std::uint32_t pid, const platform::PidStat& stat, const std::string& exe);
    void ApplyServiceHostNaming(std::uint32_t pid, ProcessEntry& entry, bool exeReadable,
                                const std::string& exe);
    void FillParentNames();
    void UpdateCpuUsage();
    // The CPU figure of a live entry from its stat read at `t` (steady-clock nanoseconds);
    // `uptime` is read when the figure needs the process's lifetime.
    void MeasureCpu(ProcessEntry& e, const platform::PidStat& stat, std::int64_t t,
                    std::optional<std::optional<double>>& uptime);
    void UpdateDiskUsage();
    // The disk rates of an entry from counters read at `t`; false when the reading is not taken
    // (no time has passed since the last one).
    static bool MeasureDisk(ProcessEntry& e, const platform::PidIo& io, std::int64_t t);
    void UpdateMemoryUsage();
    void UpdateGpuUsage();
    void BuildProcessSnapshot(std::vector<ProcessInfo>& out);
    void RebuildViews();

    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

    std::filesystem::path root_;
    std::unique_ptr<platform::ProcessTable> table_;
    Clock clock_;
    std::function<std::unique_ptr<PDHMonitor>()> pdhFactory_;
    std::function<std::unique_ptr<D3DKMTGpuMonitor>()> gpuFactory_;
    std::function<std::unique_ptr<NetworkProcessMonitor>()> networkFactory_;
    std::function<std::unique_ptr<ProcessSecurityAnalyzer>()> analyzerFactory_;

    Table processTable_;
    std::unordered_map<std::uint32_t, SvchostCacheEntry> svchostCache_;
    std::mutex svchostCacheMutex_;
    std::unique_ptr<PDHMonitor> pdhMonitor_;
    std::unique_ptr<D3DKMTGpuMonitor> gpuMonitor_;
    std::unique_ptr<NetworkProcessMonitor> networkMonitor_;
    std::unique_ptr<ProcessSecurityAnalyzer> securityAnalyzer_;
    bool analyzerStopped_ = false;
    bool noSwap_ = false;  // no swap on the machine, as of the last list refresh
    std::uint32_t processorCount_ = 1;
    std::uint64_t ticksPerSecond_ = 100;
    std::int64_t lastListRefresh_ = kNever;
    std::int64_t lastCpuUpdate_ = kNever;
    std::int64_t lastDiskUpdate_ = kNever;
    std::int64_t lastMemoryUpdate_ = kNever;
    std::int64_t lastGpuUpdate_ = kNever;
    std::int64_t lastMemoryRelease_ = kNever;
    std::optional<platform::CpuJiffies> lastSystemTimes_;  // at the last CPU update
    std::atomic<std::int32_t> updateCount_{0};
    bool initialized_ = false;
    // The most processes listed since freed memory was last handed back; a table this much
    // smaller leaves heap pages worth returning.
    std::size_t listedPeak_ = 0;

    // Scratch reused by every pass, so a steady table allocates little.
    std::vector<std::uint32_t> pidScratch_;
    platform::PidStat statScratch_;
    platform::PidStatus statusScratch_;
    platform::PidIo ioScratch_;
    std::vector<ProcessInfo> snapshot_;

    mutable std::mutex viewMutex_;
    std::vector<ProcessInfo> viewRecords_;  // the records the views order
    std::vector<std::uint32_t> cpuOrder_;
    std::vector<std::uint32_t> memoryOrder_;
    std::vector<std::uint32_t> gpuOrder_;
    std::vector<std::uint32_t> diskOrder_;
    std::vector<std::uint32_t> networkOrder_;
    bool viewsReady_ = false;
};

}  // namespace korvalis::hardware
