// Conversions behind the RPC answers: the disk and network process lists, the hardware
// inventory components and the decision records. Pure functions of their inputs. (The
// general process conversion and the storage summary live with the snapshot builders.)
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "Core/che/decisions/decision_record_source.h"
#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace korvalis::service {

inline constexpr std::uint32_t kDefaultProcessListLimit = 10;
// More than any machine runs; keeps a huge request from asking for a huge list.
inline constexpr std::uint32_t kMaxProcessListLimit = 10000;

// The count a process-list request asks for: 0 means the default, larger values are capped.
std::uint32_t ProcessListLimit(std::uint32_t requested);

// The disk figures of every process list: read, write and their sum in MiB/s, and whether they
// were measured at all (all 0 and `disk_measured` false where they were not).
void ConvertDiskRates(const hardware::ProcessInfo& process, korvalis::ProcessMetrics* out);
// The disk-process entry: identity, CPU, memory sizes (MiB), running time and the disk figures.
void ConvertDiskProcessInfo(const hardware::ProcessInfo& process, korvalis::ProcessMetrics* out);
// The network-process entry: the same identity figures; rates in megabits per second (bytes per
// second / 125000).
void ConvertNetworkProcessInfo(const hardware::ProcessInfo& process, korvalis::ProcessMetrics* out);

// Milliseconds since 1970 of `now` (the process lists' timestamp_ms).
std::uint64_t UnixMillis(std::chrono::system_clock::time_point now);

// The records one inventory answer is built from.
struct InventoryRecords {
    hardware::CpuInfo cpu;
    hardware::GpuInfo gpu;
    hardware::MemoryInfo memory;
    std::vector<hardware::DiskInfo> disks;
    hardware::MotherboardInfo board;
    std::size_t cpu_sensor_count = 0;  // CPU readings of the current sensor set
};

// Appends the CPU, GPU (when named), Memory, one Storage per volume and the Motherboard
// component, with the sensor counts, to `inventory`.
void AppendInventoryComponents(const InventoryRecords& records, korvalis::HardwareInventory* inventory);

korvalis::DecisionRecord ToDecisionRecord(const EarlyWarningRecord& warning);
korvalis::DecisionRecord ToDecisionRecord(const AlarmRecord& alarm);

}  // namespace korvalis::service
