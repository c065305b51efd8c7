// The one object through which the service reads the machine's hardware: a facade over
// HardwareMonitor::Impl, which owns the sensor sidecar client, the processor counters, the
// inventory builders, the process monitor and the sensor set of the current cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor_services.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/shared-utils/sensor_data.h"

namespace korvalis::hardware {

// Time since boot and the number of processes, read together.
struct SystemSummary {
    std::optional<double> uptime_seconds;
    std::optional<std::uint32_t> process_count;
};

struct LHMStatus {
    bool initializing = false;
    bool ready = false;
    std::string message = "Not initialized";
};

class HardwareMonitor {
  public:
    class Impl;

    // Creates the Impl with the live sidecar, counters, builders and process monitor.
    HardwareMonitor();
    // Takes a prepared Impl (tests, or a differently wired service). Null gives an empty facade.
    explicit HardwareMonitor(std::unique_ptr<Impl> impl);
    ~HardwareMonitor();
    HardwareMonitor(const HardwareMonitor&) = delete;
    HardwareMonitor& operator=(const HardwareMonitor&) = delete;

    CpuInfo GetCpuInfo();
    GpuInfo GetGpuInfo();
    MemoryInfo GetMemoryInfo();
    std::vector<DiskInfo> GetDiskInfo();
    MotherboardInfo GetMotherboardInfo();
    std::vector<NetworkAdapterInfo> GetNetworkAdapters();

    // View 1: GPU, 2: memory, any other value: CPU.
    std::vector<ProcessInfo> GetTopProcesses(int view, std::size_t count);
    std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t count);
    std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t count);

    // /proc/uptime and the numeric entries of /proc below the monitor's root.
    SystemSummary GetSystemSummary();

    LHMStatus GetLHMStatus() const;
    bool IsDcmProviderActive() const;
    // True when the processor counters could be opened.
    bool IsInitialized() const;

    // Fetches every sidecar sensor once; all builders of the cycle read that one set.
    void StartSensorCycle();
    // One process sampling step; never two at once across the process.
    void UpdateProcesses();

    // The sensor set of the current cycle; null while the sidecar provides none.
    SensorSnapshot GetSensorSnapshot() const;

  private:
    std::unique_ptr<Impl> pImpl;
};

}  // namespace korvalis::hardware
