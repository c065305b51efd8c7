// What the hardware monitor drives in its neighbours: the inventory builders (CPU, GPU, memory,
// storage, network adapters) and the process monitor's sorted views. The hardware monitor holds
// them through these interfaces; hardware_monitor_wiring.cpp adapts the real ones.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "Core/hardware-monitoring/inventory/network_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Core/shared-utils/sensor_data.h"

namespace korvalis::platform {
class CpuidReader;
}  // namespace korvalis::platform

namespace korvalis::hardware {

class ProcessMonitor;
class StorageInfoBuilder;

// Processor time counters of one collection: total and per physical core.
struct CpuCounterSample {
    double total_usage = 0.0;              // percent
    std::vector<double> core_usages;       // percent, one per physical core
    std::vector<double> core_frequencies;  // MHz, one per physical core (0 when not known)
};

class IInventoryBuilders {
  public:
    virtual ~IInventoryBuilders() = default;
    virtual CpuInfo BuildCpuInfo(const CpuCounterSample& counters, const SensorSnapshot& sensors) = 0;
    virtual GpuInfo BuildGpuInfo(const SensorSnapshot& sensors) = 0;
    virtual MemoryInfo BuildMemoryInfo(const SensorSnapshot& sensors) = 0;
    virtual std::vector<DiskInfo> BuildDiskInfo(const SensorSnapshot& sensors) = 0;
    // Refreshes the bandwidth figures and lists the adapters; empty without a network monitor.
    virtual std::vector<NetworkAdapterInfo> GetNetworkAdapters() = 0;
    // Releases the system counters before the monitor goes away.
    virtual void Shutdown() = 0;
};

class IProcessViews {
  public:
    virtual ~IProcessViews() = default;
    // One sampling step; may throw, the caller logs and passes it on.
    virtual void Update() = 0;
    virtual std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t count) const = 0;
    virtual std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t count) const = 0;
    virtual std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t count) const = 0;
    virtual std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t count) const = 0;
    virtual std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t count) const = 0;
    virtual void Shutdown() = 0;
};

// Where the real builders read the machine. The defaults are this machine; a test points them at
// a fixture tree.
struct InventorySources {
    std::filesystem::path root = "/";              // prefix of /proc, /sys and the firmware tables
    const platform::CpuidReader* cpuid = nullptr;  // null: the host processor
    // Each null factory selects the live one (the process-wide storage builder).
    std::function<std::unique_ptr<StorageInfoBuilder>()> storage;
    std::function<std::unique_ptr<NetworkMonitor>()> network;
};

// The real builders and process monitor, each created and initialised with its log lines; null
// when setting it up failed. Defined only when the inventory and process libraries are built.
std::unique_ptr<IInventoryBuilders> CreateInventoryBuilders();
std::unique_ptr<IInventoryBuilders> CreateInventoryBuildersWith(InventorySources sources);
std::unique_ptr<IProcessViews> CreateProcessViews();
// Views over `monitor` (null: the live process monitor), which this initialises.
std::unique_ptr<IProcessViews> CreateProcessViewsWith(std::unique_ptr<ProcessMonitor> monitor);

}  // namespace korvalis::hardware
