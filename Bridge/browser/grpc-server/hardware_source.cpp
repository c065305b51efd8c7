/*
 * Adapts the hardware monitor to the IHardwareSource interface the service calls. Each inventory
 * builder call takes a mutex of its own, so concurrent callers of the same builder wait for one
 * another while calls to different builders can run in parallel. The disk build and the disk-rate
 * refresh share one mutex, so a refresh never overlaps a disk build. Process rankings, the sensor
 * cycle, status flags and the system summary are forwarded with no lock of this class.
 */
#include "hardware_source.h"

#include <mutex>

#include "Core/hardware-monitoring/inventory/cpu_info.h"
#include "Core/hardware-monitoring/inventory/storage_info.h"

namespace korvalis::service {

namespace {

// The facade behind the service. The inventory builders keep state between calls (rate
// baselines, load maxima, adapter samples), so each one is entered by one thread at a time.
class HardwareMonitorSource : public IHardwareSource {
  public:
    // Takes ownership of the monitor; every method dereferences it, so it must not be null.
    explicit HardwareMonitorSource(std::unique_ptr<hardware::HardwareMonitor> monitor)
        : monitor_(std::move(monitor)) {}

    bool IsInitialized() override { return monitor_->IsInitialized(); }
    void StartSensorCycle() override { monitor_->StartSensorCycle(); }
    void UpdateProcesses() override { monitor_->UpdateProcesses(); }

    hardware::CpuInfo GetCpuInfo() override {
        std::lock_guard lock(cpu_mutex_);
        return monitor_->GetCpuInfo();
    }
    hardware::GpuInfo GetGpuInfo() override {
        std::lock_guard lock(gpu_mutex_);
        return monitor_->GetGpuInfo();
    }
    hardware::MemoryInfo GetMemoryInfo() override {
        std::lock_guard lock(memory_mutex_);
        return monitor_->GetMemoryInfo();
    }
    std::vector<hardware::DiskInfo> GetDiskInfo() override {
        std::lock_guard lock(disk_mutex_);
        return monitor_->GetDiskInfo();
    }
    // Calls the free function hardware::RefreshDiskRates rather than the monitor, yet still locks
    // disk_mutex_ so it cannot run while GetDiskInfo is building records.
    void RefreshDiskRates(std::vector<hardware::DiskInfo>& records) override {
        std::lock_guard lock(disk_mutex_);
        hardware::RefreshDiskRates(records);
    }
    hardware::MotherboardInfo GetMotherboardInfo() override {
        std::lock_guard lock(board_mutex_);
        return monitor_->GetMotherboardInfo();
    }
    std::vector<hardware::NetworkAdapterInfo> GetNetworkAdapters() override {
        std::lock_guard lock(network_mutex_);
        return monitor_->GetNetworkAdapters();
    }
    // Forwarded without a lock, like the disk and network process rankings below.
    std::vector<hardware::ProcessInfo> GetTopProcesses(int view, std::size_t count) override {
        return monitor_->GetTopProcesses(view, count);
    }
    std::vector<hardware::ProcessInfo> GetTopDiskProcesses(std::size_t count) override {
        return monitor_->GetTopDiskProcesses(count);
    }
    std::vector<hardware::ProcessInfo> GetTopNetworkProcesses(std::size_t count) override {
        return monitor_->GetTopNetworkProcesses(count);
    }
    // Counts CPU readings in the latest sensor snapshot; when no snapshot exists yet, the null
    // result gives 0.
    std::size_t CpuSensorCount() override {
        const auto sensors = monitor_->GetSensorSnapshot();
        return sensors ? hardware::CountCpuSensorReadings(sensors->cpu) : 0;
    }
    bool IsSidecarReady() override { return monitor_->GetLHMStatus().ready; }
    bool IsDcmProviderActive() override { return monitor_->IsDcmProviderActive(); }
    hardware::SystemSummary GetSystemSummary() override { return monitor_->GetSystemSummary(); }

  private:
    std::unique_ptr<hardware::HardwareMonitor> monitor_;
    // One mutex per builder rather than one for all, so a slow disk build holds up only other disk
    // callers.
    std::mutex cpu_mutex_;
    std::mutex gpu_mutex_;
    std::mutex memory_mutex_;
    std::mutex disk_mutex_;
    std::mutex board_mutex_;
    std::mutex network_mutex_;
};

}  // namespace

// Builds a default-constructed monitor and hands it to the overload below.
std::unique_ptr<IHardwareSource> CreateHardwareMonitorSource() {
    return CreateHardwareMonitorSource(std::make_unique<hardware::HardwareMonitor>());
}

std::unique_ptr<IHardwareSource> CreateHardwareMonitorSource(
    std::unique_ptr<hardware::HardwareMonitor> monitor) {
    return std::make_unique<HardwareMonitorSource>(std::move(monitor));
}

}  // namespace korvalis::service
