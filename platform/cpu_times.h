// Processor time counters from /proc/stat (total and per logical CPU), usage between two
// samples, the physical-core layout and the current per-CPU clock, the figures processor
// performance counters give elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

// One "cpu" line of /proc/stat, in clock ticks.
struct CpuJiffies {
    std::uint64_t user = 0;
    std::uint64_t nice = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t iowait = 0;
    std::uint64_t irq = 0;
    std::uint64_t softirq = 0;
    std::uint64_t steal = 0;

    // Guest time is already part of user/nice, so it is not added again.
    std::uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
    std::uint64_t Idle() const { return idle + iowait; }
};

struct CoreJiffies {
    int cpu = 0;  // the N of "cpuN"
    CpuJiffies times;
};

struct CpuTimesSample {
    CpuJiffies total;                // the "cpu" line
    std::vector<CoreJiffies> cores;  // "cpuN" lines in file order (offline CPUs are absent)

    // Times of logical CPU `cpu`, nullptr when the sample has no such line.
    const CpuJiffies* Find(int cpu) const;
};

// Parses the text of /proc/stat. nullopt when it has no "cpu" line.
std::optional<CpuTimesSample> ParseProcStat(std::string_view text);

// Reads <root>/proc/stat. nullopt (with `error`) when it cannot be read or parsed.
std::optional<CpuTimesSample> ReadCpuTimes(const std::filesystem::path& root = "/",
                                           std::string* error = nullptr);

// Busy share of the interval between two readings of one counter, 0 to 100. 0 when the
// counter did not advance or went backwards (a CPU that went offline and came back).
double UsagePercent(const CpuJiffies& before, const CpuJiffies& after);

// Usage of logical CPU `cpu` between two samples; 0 when either sample lacks it.
double CoreUsagePercent(const CpuTimesSample& before, const CpuTimesSample& after, int cpu);

// Logical CPUs and one representative logical CPU per physical core, from
// <root>/sys/devices/system/cpu/cpu*/topology (package id, core id).
struct CpuCoreLayout {
    int logical_count = 0;
    std::vector<int> core_first_cpu;          // per physical core, ascending: its lowest logical CPU
    std::vector<std::vector<int>> core_cpus;  // per physical core (same order): all its logical CPUs
    int package_count = 0;  // distinct physical_package_id values (sockets); 0 when none was readable
};

// nullopt when the topology cannot be read (no cpu folders, or no topology files).
std::optional<CpuCoreLayout> ReadCpuCoreLayout(const std::filesystem::path& root = "/");

// Current clock of logical CPU `cpu` in MHz from cpufreq scaling_cur_freq (kHz); nullopt when the
// machine exposes no cpufreq for it.
std::optional<double> ReadCpuFrequencyMhz(int cpu, const std::filesystem::path& root = "/");

// Current clocks in MHz of the logical CPUs `cpus`: cpufreq where the machine has it, else the
// "cpu MHz" that <root>/proc/cpuinfo prints for that processor (virtual machines often have no
// cpufreq); 0 where neither has a figure. With `cpufreq`, cpufreq is tried only when *cpufreq
// is true, and *cpufreq tells afterwards whether any CPU answered through it.
std::vector<double> ReadCpuFrequenciesMhz(const std::vector<int>& cpus,
                                          const std::filesystem::path& root = "/", bool* cpufreq = nullptr);

}  // namespace korvalis::platform
