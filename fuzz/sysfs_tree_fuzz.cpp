// The readers of /sys and /proc trees: the sidecar's sensor reader (hwmon, thermal zones,
// cpufreq, powercap, DRM, power supplies) and the platform's adapter, thermal, board, CPU,
// drive, GPU and memory readers, over a tree built from the input (fuzz_support.h BuildTree).
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "LHMService/sidecar/batch_reply.h"
#include "LHMService/sidecar/sysfs_sensors.h"
#include "fuzz/fuzz_support.h"
#include "platform/board_info.h"
#include "platform/cpu_times.h"
#include "platform/cpu_topology.h"
#include "platform/disk_counters.h"
#include "platform/disk_drives.h"
#include "platform/gpu_adapters.h"
#include "platform/memory_status.h"
#include "platform/net_adapters.h"
#include "platform/thermal_zones.h"

namespace p = korvalis::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto root = korvalis::fuzz::ScratchDir() / "tree";
    korvalis::fuzz::BuildTree(root, korvalis::fuzz::AsText(data, size));

    // Two readings 200 ms apart on a fake clock, so the rates (loads, package power) are computed.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    korvalis::sidecar::SysfsSensorReader reader(root, [&now] { return now; });
    reader.Read();
    now += std::chrono::milliseconds(200);
    korvalis::sidecar::BuildBatchReply(reader.Read());

    auto adapters = p::MakeLinuxNetAdapters(root);
    for (const auto& a : adapters->List()) adapters->Stats(a.if_index);
    p::ReadThermalZones(root);
    p::ReadBoardInfo(root);
    p::ReadCpuTopology(root);
    p::ReadCpuCacheSizes(root);
    p::ReadCpuPowerCaps(root);
    p::ReadCpuCoreLayout(root);
    p::ReadCpuFrequenciesMhz({0, 1, 2, 3}, root);
    p::ReadMemoryStatus(root);
    p::ListGpuAdapters(root);
    for (const char* disk : {"sda", "nvme0n1", "vda"}) {
        p::ReadDriveIdentity(disk, root);
        p::MakeLinuxDiskCounters(root)->Read(disk);
    }
    return 0;
}
