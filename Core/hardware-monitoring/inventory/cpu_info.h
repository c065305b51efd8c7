// The processor record builder: counts and brand from the OS, caches and power features from
// CPUID, the model tables, live counter values and the sidecar's CPU sensors.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"

namespace korvalis::platform {
class CpuidReader;
struct CpuCacheSizes;
}  // namespace korvalis::platform

namespace korvalis::hardware {

// Live counter values the caller samples (as performance counters give them).
struct CpuCounterValues {
    double total_usage = 0.0;              // percent
    std::vector<double> core_usages;       // one entry per per-core counter, percent
    std::vector<double> core_frequencies;  // MHz; resized to core_usages' length
};

// Where the static processor facts come from; tests point these at fixtures.
struct CpuSources {
    const platform::CpuidReader* cpuid = nullptr;  // null: the host processor
    std::filesystem::path root = "/";              // prefix of /proc and /sys
};

// Builds the whole record afresh. `sensors` null means the sidecar is not running. Never throws.
CpuInfo GetCpuInfoFromMonitor(const CpuCounterValues& counters, const SensorSnapshot& sensors,
                              const CpuSources& sources = {});

// The two halves of that build, so a caller sampling every second can keep the first: the facts
// that stay while the machine runs (name, counts, caches, socket, power features), read from the
// OS and CPUID...
CpuInfo ReadCpuIdentity(const CpuSources& sources = {});
// ...and the record from them with the live counter values and sensors. Never throws.
CpuInfo CompleteCpuInfo(CpuInfo identity, const CpuCounterValues& counters, const SensorSnapshot& sensors);

// The CPU readings that come from the processor's own sensors (temperatures, clocks, power,
// voltages, fans); load figures are the kernel's time counters, as the record's usage is.
std::size_t CountCpuSensorReadings(const std::vector<LHMSensorData>& cpu);

// Pieces of the build, exposed for tests.
std::string FormatCacheSize(int kilobytes);
void DescribeCpuCaches(CpuInfo& info, const platform::CpuidReader& cpuid);
// Replaces the cache texts with the sizes the kernel reports.
void ApplyCpuCacheSizes(CpuInfo& info, const platform::CpuCacheSizes& sizes);
void DetectCpuPowerFeatures(CpuInfo& info, const platform::CpuidReader& cpuid,
                            const std::filesystem::path& root);
void ApplyCpuSensors(CpuInfo& info, const AllSensorData& sensors);

// Model tables (the socket table is a guess; the record takes the socket from SMBIOS only).
std::string DetectCpuSocket(const std::string& identifier, const platform::CpuidReader& cpuid);
std::string LookupCpuManufacturingProcess(const CpuInfo& info);
std::string LookupCpuDieSize(const CpuInfo& info);
std::string DescribeCpuSignature(const platform::CpuidReader& cpuid);
void DetectCpuModelDetails(CpuInfo& info, const platform::CpuidReader& cpuid);

}  // namespace korvalis::hardware
