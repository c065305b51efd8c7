// System memory figures (/proc/meminfo) and the system activity counters behind the
// performance-counter style memory and system figures (/proc/vmstat, /proc/stat,
// /proc/sys/fs/file-nr, /proc/loadavg).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::platform {

// "Key: value [kB]" lines; kB values are converted to bytes. Malformed lines are skipped.
std::map<std::string, std::uint64_t> ParseMemInfo(std::string_view text);

// Physical memory, commit and swap figures, in bytes.
struct MemoryStatus {
    std::uint64_t total_phys = 0;
    std::uint64_t avail_phys = 0;
    std::uint64_t commit_limit = 0;
    std::uint64_t committed = 0;
    std::uint64_t avail_commit = 0;  // commit_limit - committed, 0 when over-committed
    std::uint64_t swap_total = 0;    // 0 when no swap is configured
    std::uint64_t swap_free = 0;     // never above swap_total
};

// nullopt when MemTotal is missing (file absent, empty or truncated). MemAvailable falls back
// to MemFree + Buffers + Cached on kernels without it.
std::optional<MemoryStatus> MemoryStatusFromMemInfo(const std::map<std::string, std::uint64_t>& meminfo);
std::optional<MemoryStatus> ReadMemoryStatus(const std::filesystem::path& root = "/");

// The kernel's overcommit policy (/proc/sys/vm/overcommit_memory): 0 heuristic, 1 always, 2 never.
// Only under 2 does the kernel refuse an allocation that would take the commit charge
// (Committed_AS) past CommitLimit; under 0 and 1 the charge may pass the limit harmlessly.
// nullopt when the file is missing or holds anything else.
std::optional<int> ParseOvercommitPolicy(std::string_view text);
std::optional<int> ReadOvercommitPolicy(const std::filesystem::path& root = "/");
inline constexpr int kOvercommitNever = 2;

// Cumulative counters of one sample; fields absent from the sources stay nullopt.
struct SystemActivitySample {
    std::optional<std::uint64_t> context_switches;  // /proc/stat ctxt
    // aggregate "cpu" line of /proc/stat, in clock ticks
    std::optional<std::uint64_t> cpu_total, cpu_system, cpu_irq, cpu_softirq;
    std::optional<std::uint64_t> page_faults;     // vmstat pgfault
    std::optional<std::uint64_t> major_faults;    // vmstat pgmajfault
    std::optional<std::uint64_t> swap_out_pages;  // vmstat pswpout
    std::optional<std::uint64_t> open_files;      // file-nr first field
    std::optional<std::uint64_t> threads;         // loadavg "running/total" total
};

void ParseProcStatInto(std::string_view text, SystemActivitySample& sample);
void ParseFileNrInto(std::string_view text, SystemActivitySample& sample);
void ParseLoadAvgInto(std::string_view text, SystemActivitySample& sample);
// The fault and swap-out counters of /proc/vmstat; a counter the text lacks stays unset.
void ParseVmStatInto(std::string_view text, SystemActivitySample& sample);

// Reads every source under `root`; false when none of them could be read.
bool ReadSystemActivity(const std::filesystem::path& root, SystemActivitySample& sample,
                        std::map<std::string, std::uint64_t>* meminfo = nullptr);

}  // namespace korvalis::platform
