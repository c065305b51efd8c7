// System-wide memory and system counters sampled like performance counters (rates are
// deltas between two collections), and a simple process list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory_status.h"

namespace korvalis::hardware {

struct PDHMemoryCounters {
    double pageFaultsPerSec = 0.0;
    double cacheFaultsPerSec = 0.0;
    double pageReadsPerSec = 0.0;
    double pageWritesPerSec = 0.0;
    double standbyCacheCoreMB = 0.0;
    double modifiedPageListMB = 0.0;
    double availableMB = 0.0;
    double committedMB = 0.0;
    double commitLimitMB = 0.0;
    double poolPagedMB = 0.0;
    double poolNonpagedMB = 0.0;
};

struct PDHSystemCounters {
    std::uint32_t handleCount = 0;
    std::uint32_t threadCount = 0;
    double contextSwitchesPerSec = 0.0;
    double systemCallsPerSec = 0.0;
    double interruptPercent = 0.0;
    double dpcPercent = 0.0;
    double privilegedPercent = 0.0;
};

struct PDHProcessInfo {
    std::uint32_t pid = 0;
    std::string name;
    std::string path;
    double cpuPercent = 0.0;
    double workingSetMB = 0.0;
    std::uint32_t handleCount = 0;
    std::uint32_t threadCount = 0;
    double pagefileMB = 0.0;
    std::uint32_t runningSeconds = 0;
};

// Figures between two samples `seconds` apart; rates whose counter went backwards or is
// missing read 0. Sizes come from the later meminfo.
PDHMemoryCounters ComputePdhMemoryCounters(const platform::SystemActivitySample& before,
                                           const platform::SystemActivitySample& after, double seconds,
                                           const std::map<std::string, std::uint64_t>& meminfo);
PDHSystemCounters ComputePdhSystemCounters(const platform::SystemActivitySample& before,
                                           const platform::SystemActivitySample& after, double seconds);

class PDHMonitor {
  public:
    // `root` prefixes every /proc path (tests point it at a fixture tree).
    explicit PDHMonitor(std::filesystem::path root = "/");
    ~PDHMonitor();
    PDHMonitor(const PDHMonitor&) = delete;
    PDHMonitor& operator=(const PDHMonitor&) = delete;

    // Opens the counter set and takes two samples 100 ms apart. False when /proc cannot be read.
    bool Initialize();
    // Takes one sample; true when the counter set is open and the sources could be read.
    bool Collect();
    // Figures of the last two collections; reading does not collect.
    PDHMemoryCounters GetMemoryCounters() const;
    PDHSystemCounters GetSystemCounters() const;
    // Processes in listing order, or sorted by "cpu" / "memory" descending; at most `count`.
    std::vector<PDHProcessInfo> GetTopProcesses(int count, const std::string& sortBy) const;
    void Shutdown();

    class Impl;

  private:
    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalis::hardware
