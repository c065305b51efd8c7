// Every builder run once against this machine: the records must have the right shape.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "Core/hardware-monitoring/inventory/cpu_info.h"
#include "Core/hardware-monitoring/inventory/gpu_info.h"
#include "Core/hardware-monitoring/inventory/memory_info.h"
#include "Core/hardware-monitoring/inventory/network_monitor.h"
#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "Core/hardware-monitoring/inventory/storage_info.h"
#include "Core/hardware-monitoring/inventory/wmi_memory_detector.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/files.h"
#include "platform/volumes.h"

namespace korvalis::hardware {
namespace {

// Returns true only when KORVALIS_ALLOW_OUTSIDE_TRAFFIC is set to exactly "1". An unset variable,
// an empty value or any other text such as "true" counts as closed.
bool OutsideTrafficOpen() {
    const char* v = std::getenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    return v && std::string(v) == "1";
}

// The counters are fixed and the sidecar is null. The live processor facts (name, threads, cores,
// stepping, power states) must come from this machine, while the given counter values must pass
// through into the record unchanged.
TEST(InventoryLive, CpuRecordDescribesThisProcessor) {
    CpuCounterValues counters;
    counters.total_usage = 12.5;
    counters.core_usages = {10.0, 15.0};
    counters.core_frequencies = {2000.0, 2100.0};
    const CpuInfo cpu = GetCpuInfoFromMonitor(counters, nullptr);
    EXPECT_FALSE(cpu.name.empty());
    EXPECT_TRUE(util::IsValidUtf8(cpu.name));
    EXPECT_GT(cpu.threads, 0u);
    EXPECT_GT(cpu.cores, 0);
    // The core count is signed, so it is cast before comparing it with the unsigned thread count.
    // A processor can never report more cores than threads.
    EXPECT_LE(static_cast<std::uint32_t>(cpu.cores), cpu.threads);
    EXPECT_EQ(cpu.stepping.rfind("Family ", 0), 0u) << cpu.stepping;
    EXPECT_NE(cpu.c_states, "Unknown");
    EXPECT_NE(cpu.p_states, "Unknown");
    EXPECT_NE(cpu.turbo_boost_status, "Unknown");
    EXPECT_EQ(cpu.usage_percent, 12.5);
    EXPECT_EQ(cpu.core_usages.size(), 2u);
    // With core frequencies of 2000 and 2100 given, the test expects the higher one, 2100, as the
    // base frequency.
    EXPECT_EQ(cpu.base_frequency, 2100.0);
    EXPECT_TRUE(cpu.core_temperatures.empty());
    EXPECT_EQ(cpu.data_source, DataSource::LHM);
}

// Without sidecar data there is nothing to describe a GPU: the record carries the placeholder
// name, no driver and an Unknown source.
TEST(InventoryLive, GpuWithoutSidecarIsNotDetected) {
    GpuLoadMaxima maxima;
    const GpuInfo gpu = GetGpuInfoFromMonitor(nullptr, maxima);
    EXPECT_EQ(gpu.name, "GPU Not Detected");
    EXPECT_FALSE(gpu.driver_installed);
    EXPECT_EQ(gpu.data_source, DataSource::Unknown);
}

// The module summary depends on whether the firmware tables are readable here, so both outcomes
// are accepted. A valid summary must list exactly module_count modules, and an invalid one must
// list none.
TEST(InventoryLive, MemoryRecordHasThisMachinesFigures) {
    PDHMonitor pdh;
    ASSERT_TRUE(pdh.Initialize());
    WMIMemoryDetector detector;
    const MemoryModuleSummary summary = BuildMemoryModuleSummary(detector);
    if (summary.valid) {
        EXPECT_GT(summary.module_count, 0);
        EXPECT_EQ(summary.modules.size(), static_cast<std::size_t>(summary.module_count));
    } else {
        EXPECT_TRUE(summary.modules.empty());
    }
    const MemoryInfo mem = GetMemoryInfoFromMonitor(summary, &pdh, nullptr);
    EXPECT_EQ(mem.data_source, DataSource::PDH);
    EXPECT_GT(mem.total_mb, 0);
    EXPECT_GT(mem.available_mb, 0);
    // Used memory is derived from the same total and available figures in one read, so the
    // subtraction must match exactly.
    EXPECT_EQ(mem.used_mb, mem.total_mb - mem.available_mb);
    EXPECT_GT(mem.usage_percent, 0.0);
    EXPECT_LE(mem.usage_percent, 100.0);
    EXPECT_GT(mem.committed_mb, 0);
    EXPECT_GT(mem.page_file_total_mb, 0);
    EXPECT_GE(mem.cached_mb, 0);
}

TEST(InventoryLive, SystemCountersAndProcessList) {
    PDHMonitor pdh;
    ASSERT_TRUE(pdh.Initialize());
    const auto mem = pdh.GetMemoryCounters();
    EXPECT_GT(mem.availableMB, 0.0);
    EXPECT_GT(mem.commitLimitMB, 0.0);
    const auto sys = pdh.GetSystemCounters();
    EXPECT_GT(sys.threadCount, 0u);
    EXPECT_GT(sys.handleCount, 0u);
    // Privileged time includes interrupt time, so it can never be lower. In the fixture test, 20
    // system + 4 irq + 6 softirq jiffies out of 200 give 15% against 2% for interrupts.
    EXPECT_GE(sys.privilegedPercent, sys.interruptPercent);
    const auto top = pdh.GetTopProcesses(5, "memory");
    ASSERT_FALSE(top.empty());
    EXPECT_LE(top.size(), 5u);
    // Processes requested by "memory" come back in descending working-set order.
    for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].workingSetMB, top[i].workingSetMB);
    pdh.Shutdown();
    // After Shutdown the monitor refuses to sample again.
    EXPECT_FALSE(pdh.Collect());
}

TEST(InventoryLive, StorageListsTheRootVolume) {
    // The builder reads the real volumes and disk counters of this machine, rooted at "/".
    StorageInfoBuilder::Sources sources{
        std::shared_ptr<platform::Volumes>(platform::MakeLinuxVolumes()),
        std::shared_ptr<platform::DiskCounters>(platform::MakeLinuxDiskCounters()),
        "/",
        {},
        [] { return false; },
        {}};
    StorageInfoBuilder builder(sources);
    const auto first = builder.Build(nullptr);
    const auto mounts =
        platform::ParseMountInfo(platform::ReadFileBounded("/proc/self/mountinfo").value_or(""));
    // In mountinfo, a major device number of 0 marks a file system without a block device (for
    // example an overlay in a container). Such a root produces no disk record, so the test is
    // skipped.
    const bool root_on_block = std::any_of(
        mounts.begin(), mounts.end(), [](const auto& m) { return m.mount_point == "/" && m.major != 0; });
    if (!root_on_block) GTEST_SKIP() << "the root file system here is not on a block device";
    auto root =
        std::find_if(first.begin(), first.end(), [](const DiskInfo& d) { return d.drive_letter == "/"; });
    ASSERT_NE(root, first.end());
    EXPECT_GT(root->total_gb, 0);
    EXPECT_GE(root->total_gb, root->used_gb);
    EXPECT_TRUE(root->device_type == "NVMe" || root->device_type == "SSD" || root->device_type == "HDD" ||
                root->device_type == "Unknown");
    // Free space is what statvfs says users can write, read at the same moment (1 GiB apart at
    // most while other programs write).
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    // f_bavail is counted in f_frsize-sized blocks and is what unprivileged users may write.
    // Dividing by 2^30 gives GiB to match free_gb.
    const double avail_gib =
        static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / (1ull << 30);
    EXPECT_NEAR(root->free_gb, avail_gib, 1.0);
    EXPECT_EQ(root->read_speed_mbps, 0.0);  // first sample only sets the baseline
    EXPECT_EQ(root->smart_status, "Unknown");
    for (const auto& d : first) EXPECT_TRUE(util::IsValidUtf8(d.model + d.serial_number + d.drive_letter));
    // A second build on the same builder must find the same disks. Only the rate baseline changes
    // between the two calls.
    const auto second = builder.Build(nullptr);
    EXPECT_EQ(second.size(), first.size());
}

// The process-wide entry point keeps its own caches. After ResetDiskCaches a fresh build must
// still return the same number of disks.
TEST(InventoryLive, ProcessWideStorageBuildWithSmartSetting) {
    const auto disks = GetDiskInfoFromMonitor(nullptr);
    for (const auto& d : disks) {
        EXPECT_FALSE(d.drive_letter.empty());
        EXPECT_TRUE(d.smart_status == "Unknown" || d.smart_status == "Good" || d.smart_status == "Warning" ||
                    d.smart_status == "Critical");
    }
    ResetDiskCaches();
    EXPECT_EQ(GetDiskInfoFromMonitor(nullptr).size(), disks.size());
}

TEST(InventoryLive, SmartRunsCleanlyOnThisMachine) {
    SmartMonitor monitor;
    // A missing smartctl is a skip, not a failure, but the monitor must still say why.
    if (!monitor.smartctl_available) {
        EXPECT_FALSE(monitor.last_error.empty());
        GTEST_SKIP() << "no usable smartctl: " << monitor.last_error;
    }
    const SmartData data = monitor.GetSmartData("/");
    EXPECT_EQ(data.device_name, "/");
    if (!data.smart_supported) {
        // What a machine without SMART-capable disks reports: nothing invented.
        EXPECT_EQ(data.temperature_celsius, 0.0);
        EXPECT_EQ(data.power_on_hours, 0);
        EXPECT_TRUE(data.attributes.empty());
    }
}

// Loopback must never be listed. When outside traffic is not allowed, the latency probe is
// expected to get no answer, so connected adapters show 0 ms and the "Unavailable" label.
TEST(InventoryLive, NetworkAdaptersLeaveLoopbackOut) {
    NetworkMonitor monitor;
    ASSERT_TRUE(monitor.Initialize());
    monitor.UpdateBandwidth();
    const auto adapters = monitor.GetNetworkAdapters();
    for (const auto& a : adapters) {
        EXPECT_NE(a.adapter_name, "lo");
        EXPECT_NE(a.connection_type, "Loopback");
        EXPECT_FALSE(a.adapter_id.empty());
        EXPECT_TRUE(util::IsValidUtf8(a.adapter_name + a.description));
        if (a.is_connected && !OutsideTrafficOpen()) {
            EXPECT_EQ(a.latency_ms, 0.0);
            EXPECT_EQ(a.latency_host, "Unavailable");
        }
    }
    // A default record is converted when no adapters exist, so the conversion runs on every
    // machine.
    const auto info = ToNetworkAdapterInfo(adapters.empty() ? NetworkAdapterData{} : adapters.front());
    if (!adapters.empty()) {
        EXPECT_EQ(info.adapter_name, adapters.front().adapter_name);
    }
}

}  // namespace
}  // namespace korvalis::hardware
