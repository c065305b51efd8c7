// The calls the telemetry service makes on the hardware side, behind one small interface:
// the live implementation forwards to the hardware monitor facade, tests use a fake.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/inventory/hardware_info.h"

namespace korvalis::service {

class IHardwareSource {
  public:
    virtual ~IHardwareSource() = default;

    virtual bool IsInitialized() = 0;
    // Fetches the sidecar sensors once for the builds of this collector cycle.
    virtual void StartSensorCycle() = 0;
    // Samples the processes now (serialised by the facade).
    virtual void UpdateProcesses() = 0;

    virtual hardware::CpuInfo GetCpuInfo() = 0;
    virtual hardware::GpuInfo GetGpuInfo() = 0;
    virtual hardware::MemoryInfo GetMemoryInfo() = 0;
    // One record per volume, built on every call (may take seconds).
    virtual std::vector<hardware::DiskInfo> GetDiskInfo() = 0;
    // Samples the I/O counters again for records of an earlier GetDiskInfo.
    virtual void RefreshDiskRates(std::vector<hardware::DiskInfo>& /*records*/) {}
    virtual hardware::MotherboardInfo GetMotherboardInfo() = 0;
    virtual std::vector<hardware::NetworkAdapterInfo> GetNetworkAdapters() = 0;

    // view 0 CPU, 1 GPU, 2 memory (any other value: CPU).
    virtual std::vector<hardware::ProcessInfo> GetTopProcesses(int view, std::size_t count) = 0;
    virtual std::vector<hardware::ProcessInfo> GetTopDiskProcesses(std::size_t count) = 0;
    virtual std::vector<hardware::ProcessInfo> GetTopNetworkProcesses(std::size_t count) = 0;

    // CPU readings in the sensor set of the last cycle (0 without one).
    virtual std::size_t CpuSensorCount() { return 0; }
    // The sensor sidecar answers; false while it starts or when there is none.
    virtual bool IsSidecarReady() { return false; }
    // The board maker's sensor provider contributed board sensors.
    virtual bool IsDcmProviderActive() { return false; }
    // Time since boot and the number of processes, read now; empty where unknown.
    virtual hardware::SystemSummary GetSystemSummary() { return {}; }
};

// The live source: creates the hardware monitor facade (throws what its constructor throws).
// Each builder's calls are serialised by a mutex of their own, since the builders keep state
// between calls and the collector, its tasks and request threads call them concurrently.
std::unique_ptr<IHardwareSource> CreateHardwareMonitorSource();
// The same over a prepared monitor (one wired to a fixture machine, say).
std::unique_ptr<IHardwareSource> CreateHardwareMonitorSource(
    std::unique_ptr<hardware::HardwareMonitor> monitor);

}  // namespace korvalis::service
