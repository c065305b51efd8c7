// Processor identity, counts and power capabilities from /proc/cpuinfo and
// /sys/devices/system/cpu, and the CPUID instruction behind a small reader interface.
// Per-core clocks and times are in cpu_times.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

// The first processor block of /proc/cpuinfo. Numbers are -1 when absent.
struct CpuProcInfo {
    std::string vendor_id;   // "GenuineIntel", "AuthenticAMD"
    std::string model_name;  // brand string as the kernel prints it
    int family = -1;
    int model = -1;
    int stepping = -1;
    std::uint32_t processor_count = 0;  // "processor" entries in the whole file
    // "cpu MHz" of every processor entry, indexed by its "processor" number; 0 where absent.
    std::vector<double> mhz;
};

CpuProcInfo ParseCpuInfo(std::string_view text);

// "Intel64 Family 6 Model 158 Stepping 10, GenuineIntel" style identifier; empty when the
// family/model/stepping are unknown.
std::string CpuIdentifierText(const CpuProcInfo& info);

struct CpuTopology {
    CpuProcInfo info;
    std::uint32_t logical_processors = 0;  // online CPUs
    std::int32_t physical_cores = 0;       // distinct (package, core) pairs; 0 when unknown
    std::int32_t packages = 0;             // physical packages (sockets); 0 when unknown
};

// Reads <root>/proc/cpuinfo and <root>/sys/devices/system/cpu. Missing files leave zeros.
CpuTopology ReadCpuTopology(const std::filesystem::path& root = "/");

// Cache sizes of cpu0 from <root>/sys/devices/system/cpu/cpu0/cache/index*/{level,type,size}, in
// KiB; 0 where the machine reports no such cache. nullopt when there is no cache folder at all.
struct CpuCacheSizes {
    int l1_data_kb = 0;
    int l1_instruction_kb = 0;
    int l1_unified_kb = 0;
    int l2_kb = 0;
    int l3_kb = 0;
};
std::optional<CpuCacheSizes> ReadCpuCacheSizes(const std::filesystem::path& root = "/");

// Parses a CPU list such as "0-3,5,7-8" into its count; 0 for malformed text.
std::uint32_t CountCpuList(std::string_view text);

// Frequency scaling of cpu0: throttling is available when cpufreq exists; the minimum
// throttle is cpuinfo_min_freq as a percentage of cpuinfo_max_freq. nullopt without cpufreq.
struct CpuPowerCaps {
    bool throttle_available = false;
    std::uint32_t min_throttle_percent = 0;
};
std::optional<CpuPowerCaps> ReadCpuPowerCaps(const std::filesystem::path& root = "/");

struct CpuidRegs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// CPUID leaves; a leaf the processor does not offer reads as zeros.
class CpuidReader {
  public:
    virtual ~CpuidReader() = default;
    virtual CpuidRegs Query(std::uint32_t leaf, std::uint32_t subleaf = 0) const = 0;
};

// The processor this program runs on (zeros on non-x86 machines).
const CpuidReader& HostCpuid();

}  // namespace korvalis::platform
