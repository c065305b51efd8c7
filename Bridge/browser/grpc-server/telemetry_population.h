// Section builders of the telemetry snapshot: each turns hardware records into one section
// of a korvalis::TelemetrySnapshot and names the section's data source. Pure functions over
// their inputs; the service object obtains the records and calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hardware_source.h"
#include "telemetry.pb.h"

namespace korvalis::service {

// The snapshot's timestamp at the system clock's 100 ns resolution; `with_nanos` false keeps
// whole seconds only.
void SetSnapshotTime(korvalis::TelemetrySnapshot* snapshot, std::chrono::system_clock::time_point now,
                     bool with_nanos = true);

// `cpu` section and the "CPU" source.
void FillCpuTelemetry(const hardware::CpuInfo& info, korvalis::TelemetrySnapshot* snapshot);
// Appends one `gpus` entry and sets the "GPU" source.
void FillGpuTelemetry(const hardware::GpuInfo& info, korvalis::TelemetrySnapshot* snapshot);
// `ram` section and the "Memory" source.
void FillMemoryTelemetry(const hardware::MemoryInfo& info, korvalis::TelemetrySnapshot* snapshot);

struct StorageTotals {
    double total_gb = 0.0;
    double used_gb = 0.0;
    double free_gb = 0.0;
    double average_temperature = 0.0;  // of the volumes reporting a temperature above 0
    double usage_percent = 0.0;
};

StorageTotals ComputeStorageTotals(const std::vector<hardware::DiskInfo>& disks);
// The "storage_*" entries of the data-source map.
std::map<std::string, std::string> BuildStorageSummary(const std::vector<hardware::DiskInfo>& disks,
                                                       const StorageTotals& totals);
// One `storage_devices` entry per volume plus the storage summary; nothing for an empty list.
void FillStorageTelemetry(const std::vector<hardware::DiskInfo>& disks,
                          korvalis::TelemetrySnapshot* snapshot);

// `motherboard` section and the "Motherboard" source.
void FillMotherboardTelemetry(const hardware::MotherboardInfo& info, korvalis::TelemetrySnapshot* snapshot);

// One `network_adapters` entry per named adapter; the "Network" source when any was added.
// Returns the number of entries added.
std::size_t FillNetworkTelemetry(const std::vector<hardware::NetworkAdapterInfo>& adapters,
                                 korvalis::TelemetrySnapshot* snapshot);

// `system` section, when both of its figures were read.
void FillSystemSummary(const hardware::SystemSummary& summary, korvalis::TelemetrySnapshot* snapshot);

// Bytes per second in one megabit per second: every process list carries its network rates in
// Mbit/s, as the adapters' rates are.
inline constexpr double kBytesPerSecondPerMbit = 125000.0;

// Process record to message; memory figures in MiB, the disk rate in MiB/s, network rates in
// Mbit/s.
void ConvertProcessInfo(const hardware::ProcessInfo& process, korvalis::ProcessMetrics* out);
// The CPU list, then the memory list's processes not yet listed.
void FillProcessTelemetry(const std::vector<hardware::ProcessInfo>& by_cpu,
                          const std::vector<hardware::ProcessInfo>& by_memory,
                          korvalis::TelemetrySnapshot* snapshot);

// Appends the disk snapshot's volumes and overwrites the target's entries of its data sources.
void MergeDiskSnapshot(const korvalis::TelemetrySnapshot& disk, korvalis::TelemetrySnapshot* target);

// Marks a section whose build failed this cycle: data source `key` = "Unavailable: " + reason.
void MarkSectionUnavailable(korvalis::TelemetrySnapshot* snapshot, const std::string& key,
                            const std::string& reason);

}  // namespace korvalis::service
