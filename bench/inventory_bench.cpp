// Cost of building the CPU, memory, storage (SMART off) and network records on this machine,
// cold (fresh builder state) and warm (repeated builds), next to the cost of only reading the
// files the builders read. Allocations are counted per build.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "Core/hardware-monitoring/inventory/cpu_info.h"
#include "Core/hardware-monitoring/inventory/memory_info.h"
#include "Core/hardware-monitoring/inventory/network_monitor.h"
#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "Core/hardware-monitoring/inventory/storage_info.h"
#include "platform/disk_counters.h"
#include "platform/files.h"
#include "platform/net_adapters.h"
#include "platform/volumes.h"

namespace {
// Counts every call to the replacement operator new in the whole process, from any thread. Relaxed
// ordering is enough because only totals are read.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Not inlined: where GCC inlines these it sees free() applied to what operator new returned, or
// operator delete to what malloc returned, and warns of a mismatch it cannot see is none.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // Size 0 is mapped to 1 because malloc(0) may return null, which would wrongly throw
    // bad_alloc. The default array new forwards here, so array allocations are counted too.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form frees with free as well, matching the malloc in operator new.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvalis::hardware {
namespace {

namespace fs = std::filesystem;

// Reads the counter at construction and writes the difference at destruction as a kAvgIterations
// counter, i.e. divided by iterations. For example, 5000 allocations over 1000 iterations report
// 5. Constructing it after setup keeps setup allocations out.
class AllocationCounter {
  public:
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
    ~AllocationCounter() {
        state_.counters["allocs/build"] = benchmark::Counter(
            static_cast<double>(g_allocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

  private:
    benchmark::State& state_;
    std::uint64_t start_;
};

// Fixed values for 8 cores keep the CPU build independent of live counter sampling.
CpuCounterValues Counters() {
    CpuCounterValues c;
    c.total_usage = 10;
    c.core_usages.assign(8, 10.0);
    c.core_frequencies.assign(8, 3000.0);
    return c;
}

void BM_CpuBuild(benchmark::State& state) {
    const auto counters = Counters();
    AllocationCounter allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(GetCpuInfoFromMonitor(counters, nullptr));
}
BENCHMARK(BM_CpuBuild);

void BM_CpuReadFilesOnly(benchmark::State& state) {
    AllocationCounter allocs(state);
    for (auto _ : state) {
        // /proc/cpuinfo is read with a 4 MiB bound.
        benchmark::DoNotOptimize(platform::ReadFileBounded("/proc/cpuinfo", 4 << 20));
        benchmark::DoNotOptimize(platform::ReadFileBounded("/sys/devices/system/cpu/online"));
        std::error_code ec;
        // The error_code overload makes a missing directory yield no entries instead of throwing.
        // Entries without topology files just give failed reads.
        for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
            benchmark::DoNotOptimize(platform::ReadFileBounded(e.path() / "topology/core_id", 64));
            benchmark::DoNotOptimize(
                platform::ReadFileBounded(e.path() / "topology/physical_package_id", 64));
        }
    }
}
BENCHMARK(BM_CpuReadFilesOnly);

void BM_MemoryBuild(benchmark::State& state) {
    PDHMonitor pdh;
    // Initialized once before the allocation counter, so its setup is neither timed nor counted.
    pdh.Initialize();
    const MemoryModuleSummary summary;
    AllocationCounter allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(GetMemoryInfoFromMonitor(summary, &pdh, nullptr));
}
BENCHMARK(BM_MemoryBuild);

void BM_MemoryReadFilesOnly(benchmark::State& state) {
    AllocationCounter allocs(state);
    for (auto _ : state) {
        for (const char* f : {"/proc/meminfo", "/proc/meminfo", "/proc/stat", "/proc/vmstat",
                              "/proc/sys/fs/file-nr", "/proc/loadavg"}) {
            benchmark::DoNotOptimize(platform::ReadFileBounded(f));
        }
    }
}
BENCHMARK(BM_MemoryReadFilesOnly);

StorageInfoBuilder::Sources StorageSources() {
    StorageInfoBuilder::Sources s;
    // The factory's raw pointers are adopted into shared_ptr, matching the Sources field types.
    s.volumes = std::shared_ptr<platform::Volumes>(platform::MakeLinuxVolumes());
    s.counters = std::shared_ptr<platform::DiskCounters>(platform::MakeLinuxDiskCounters());
    // Returning false keeps SMART queries out of every storage build.
    s.smartctl_enabled = [] { return false; };
    return s;
}

void BM_StorageBuildCold(benchmark::State& state) {
    AllocationCounter allocs(state);
    for (auto _ : state) {
        // The cold build constructs a new builder inside the timed loop, so construction cost is
        // included.
        StorageInfoBuilder builder(StorageSources());
        benchmark::DoNotOptimize(builder.Build(nullptr));
    }
}
BENCHMARK(BM_StorageBuildCold);

void BM_StorageBuildWarm(benchmark::State& state) {
    StorageInfoBuilder builder(StorageSources());
    // One untimed build before counting starts, so only repeated builds are measured.
    builder.Build(nullptr);
    AllocationCounter allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(builder.Build(nullptr));
}
BENCHMARK(BM_StorageBuildWarm);

void BM_StorageReadFilesOnly(benchmark::State& state) {
    AllocationCounter allocs(state);
    for (auto _ : state) {
        auto mounts = platform::ReadFileBounded("/proc/self/mountinfo", 4 << 20);
        benchmark::DoNotOptimize(mounts);
        // A failed mountinfo read becomes an empty string and so an empty volume list.
        auto volumes = platform::SelectBlockVolumes(platform::ParseMountInfo(mounts.value_or("")),
                                                    platform::SysfsBlockDeviceResolver("/"));
        for (const auto& v : volumes) {
            struct statvfs st {};
            benchmark::DoNotOptimize(::statvfs(v.mount_point.c_str(), &st));
            // /proc/diskstats is read once per selected volume, alongside its statvfs call.
            benchmark::DoNotOptimize(platform::ReadFileBounded("/proc/diskstats"));
        }
    }
}
BENCHMARK(BM_StorageReadFilesOnly);

std::unique_ptr<NetworkMonitor> MakeNetworkMonitor() {
    // No pinger: the benchmark measures the adapter list, never a probe.
    return std::make_unique<NetworkMonitor>(
        std::shared_ptr<platform::NetAdapters>(platform::MakeLinuxNetAdapters()), nullptr);
}

void BM_NetworkBuildCold(benchmark::State& state) {
    AllocationCounter allocs(state);
    for (auto _ : state) {
        auto monitor = MakeNetworkMonitor();
        // Each iteration builds a monitor, updates bandwidth once and reads the adapter list.
        monitor->UpdateBandwidth();
        benchmark::DoNotOptimize(monitor->GetNetworkAdapters());
    }
}
BENCHMARK(BM_NetworkBuildCold);

void BM_NetworkBuildWarm(benchmark::State& state) {
    auto monitor = MakeNetworkMonitor();
    // The initial update happens before the counter, so the loop measures only later updates.
    monitor->UpdateBandwidth();
    AllocationCounter allocs(state);
    for (auto _ : state) {
        monitor->UpdateBandwidth();
        benchmark::DoNotOptimize(monitor->GetNetworkAdapters());
    }
}
BENCHMARK(BM_NetworkBuildWarm);

void BM_NetworkReadFilesOnly(benchmark::State& state) {
    AllocationCounter allocs(state);
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) freeifaddrs(list);
        std::error_code ec;
        // Ten attribute files are read per interface, plus the route table and resolver
        // configuration once per iteration.
        for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
            for (const char* f :
                 {"ifindex", "type", "operstate", "address", "mtu", "speed", "statistics/rx_bytes",
                  "statistics/tx_bytes", "statistics/rx_packets", "statistics/tx_packets"}) {
                benchmark::DoNotOptimize(platform::ReadFileBounded(e.path() / f, 4096));
            }
        }
        benchmark::DoNotOptimize(platform::ReadFileBounded("/proc/net/route"));
        benchmark::DoNotOptimize(platform::ReadFileBounded("/etc/resolv.conf"));
    }
}
BENCHMARK(BM_NetworkReadFilesOnly);

}  // namespace
}  // namespace korvalis::hardware

BENCHMARK_MAIN();
