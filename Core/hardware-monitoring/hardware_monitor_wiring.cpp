// The real inventory builders and process monitor behind the hardware monitor's interfaces.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "Core/hardware-monitoring/hardware_monitor_services.h"
#include "Core/hardware-monitoring/inventory/cpu_info.h"
#include "Core/hardware-monitoring/inventory/gpu_info.h"
#include "Core/hardware-monitoring/inventory/memory_info.h"
#include "Core/hardware-monitoring/inventory/network_monitor.h"
#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "Core/hardware-monitoring/inventory/storage_info.h"
#include "Core/hardware-monitoring/inventory/wmi_memory_detector.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/shared-utils/logger.h"
#include "platform/memory_modules.h"

namespace korvalis::hardware {

namespace {

// Implements IInventoryBuilders over helpers set up once in the constructor: a PDH monitor, a
// memory module summary, an optional storage builder and a network monitor. Helpers that fail to
// start are left null, and each Build method combines that cached state with the sensor snapshot
// it is handed on each call.
class InventoryBuilders final : public IInventoryBuilders {
  public:
    // Setup runs in this order: PDH monitor, memory modules, storage builder, then network
    // monitor. A failed PDH or network start only nulls that helper, and an exception while
    // reading memory modules is logged, so a constructed object can hold null helpers.
    explicit InventoryBuilders(InventorySources sources) : sources_(std::move(sources)) {
        KLOG(Sensors, Debug, "[DEBUG] Creating PDHMonitor...");
        pdh_ = std::make_unique<PDHMonitor>(sources_.root);
        KLOG(Sensors, Debug, "[DEBUG] PDHMonitor created, initializing...");
        if (pdh_->Initialize()) {
            KLOG(Sensors, Debug, "[DEBUG] PDHMonitor initialized successfully");
        } else {
            KLOG(Sensors, Error, "Failed to initialize enhanced PDH monitor");
            // Dropping the monitor makes BuildMemoryInfo and Shutdown see null instead of a
            // monitor that never initialized.
            pdh_.reset();
        }

        KLOG(Sensors, Debug, "[DEBUG] Calling InitializeCachedMemoryInfo...");
        try {
            // The root "/" reuses one static detector over the host. Any other root gets a fresh
            // detector whose reader reads the modules under that root, with the root copied into
            // the lambda. If reading throws, memory_ keeps its default value.
            if (sources_.root == "/") {
                // One detector for the process, used only here.
                static WMIMemoryDetector detector;
                memory_ = BuildMemoryModuleSummary(detector);
            } else {
                WMIMemoryDetector detector([root = sources_.root](std::string* error) {
                    return platform::ReadMemoryModules(root, error);
                });
                memory_ = BuildMemoryModuleSummary(detector);
            }
        } catch (const std::exception& e) {
            KLOG(Sensors, Error, "Exception reading the memory modules: {}", e.what());
        }
        KLOG(Sensors, Debug, "[DEBUG] InitializeCachedMemoryInfo completed");
        // Without a storage factory, storage_ stays null and BuildDiskInfo falls back to
        // GetDiskInfoFromMonitor.
        if (sources_.storage) storage_ = sources_.storage();

        try {
            KLOG(Sensors, Info, "[HardwareMonitor] Creating NetworkMonitor...");
            // An injected factory takes precedence over the default NetworkMonitor. A null result,
            // a false Initialize or any exception all leave network_ null, which makes
            // GetNetworkAdapters return an empty list.
            network_ = sources_.network ? sources_.network() : std::make_unique<NetworkMonitor>();
            KLOG(Sensors, Info, "[HardwareMonitor] Initializing NetworkMonitor...");
            if (network_ && network_->Initialize()) {
                KLOG(Sensors, Info, "[HardwareMonitor] Successfully initialized network monitor");
            } else {
                KLOG(Sensors, Error, "[HardwareMonitor] Failed to initialize network monitor");
                KLOG(Sensors, Error, "Failed to initialize network monitor");
                network_.reset();
            }
        } catch (const std::exception& e) {
            KLOG(Sensors, Error, "Exception initializing network monitor: {}", e.what());
            network_.reset();
        } catch (...) {
            KLOG(Sensors, Error, "Unknown exception initializing network monitor");
            network_.reset();
        }
    }

    // Only the three counter fields are copied; the identity part comes from the cache in
    // CpuIdentity, so calls within a minute share one identity read.
    CpuInfo BuildCpuInfo(const CpuCounterSample& counters, const SensorSnapshot& sensors) override {
        CpuCounterValues values;
        values.total_usage = counters.total_usage;
        values.core_usages = counters.core_usages;
        values.core_frequencies = counters.core_frequencies;
        return CompleteCpuInfo(CpuIdentity(), values, sensors);
    }
    GpuInfo BuildGpuInfo(const SensorSnapshot& sensors) override {
        // gpu_maxima_ is a member, so the same object is handed to every GPU build on this
        // instance.
        return GetGpuInfoFromMonitor(sensors, gpu_maxima_, sources_.root);
    }
    MemoryInfo BuildMemoryInfo(const SensorSnapshot& sensors) override {
        return GetMemoryInfoFromMonitor(memory_, pdh_.get(), sensors, sources_.root);
    }
    std::vector<DiskInfo> BuildDiskInfo(const SensorSnapshot& sensors) override {
        return storage_ ? storage_->Build(sensors) : GetDiskInfoFromMonitor(sensors);
    }
    std::vector<NetworkAdapterInfo> GetNetworkAdapters() override {
        std::vector<NetworkAdapterInfo> out;
        if (!network_) return out;
        // Each call refreshes bandwidth before listing adapters, then converts every adapter the
        // monitor returns.
        network_->UpdateBandwidth();
        for (const auto& a : network_->GetNetworkAdapters()) out.push_back(ToNetworkAdapterInfo(a));
        return out;
    }
    void Shutdown() override {
        // Only the PDH monitor gets an explicit shutdown; the network monitor and storage builder
        // are released with this object.
        if (pdh_) pdh_->Shutdown();
    }

  private:
    // The processor's static facts cost a /proc/cpuinfo read, a dozen sysfs files, the SMBIOS
    // table and CPUID per build; they are read again once a minute, so a CPU brought online or
    // offline still shows.
    CpuInfo CpuIdentity() {
        // Example: a first call at 0 s reads the identity, a call at 30 s returns the cached copy,
        // and a call at 61 s reads again because 61 s >= 60 s.
        constexpr auto kIdentityRefresh = std::chrono::seconds(60);
        const auto now = std::chrono::steady_clock::now();
        // The lock is held across the read, so concurrent callers wait for one read rather than
        // each reading, and the copy returned below cannot race with a refresh.
        std::lock_guard lock(cpu_identity_mutex_);
        if (!cpu_identity_ || now - cpu_identity_read_ >= kIdentityRefresh) {
            cpu_identity_ = ReadCpuIdentity({sources_.cpuid, sources_.root});
            cpu_identity_read_ = now;
        }
        return *cpu_identity_;
    }

    InventorySources sources_;
    std::mutex cpu_identity_mutex_;
    std::optional<CpuInfo> cpu_identity_;
    // Meaningful only once cpu_identity_ holds a value; steady_clock keeps wall-clock changes from
    // shortening or stretching the refresh.
    std::chrono::steady_clock::time_point cpu_identity_read_;
    std::unique_ptr<PDHMonitor> pdh_;
    MemoryModuleSummary memory_;
    std::unique_ptr<NetworkMonitor> network_;
    std::unique_ptr<StorageInfoBuilder> storage_;  // null: the process-wide builder
    GpuLoadMaxima gpu_maxima_;
};

// Forwards every call to the owned ProcessMonitor. In this file it is created only by
// CreateProcessViewsWith after the monitor initialized, so monitor_ is not null there.
class ProcessViews final : public IProcessViews {
  public:
    explicit ProcessViews(std::unique_ptr<ProcessMonitor> monitor) : monitor_(std::move(monitor)) {}
    void Update() override { monitor_->Update(); }
    std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t n) const override {
        return monitor_->GetTopCpuProcesses(n);
    }
    std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t n) const override {
        return monitor_->GetTopMemoryProcesses(n);
    }
    std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t n) const override {
        return monitor_->GetTopGpuProcesses(n);
    }
    std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t n) const override {
        return monitor_->GetTopDiskProcesses(n);
    }
    std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t n) const override {
        return monitor_->GetTopNetworkProcesses(n);
    }
    void Shutdown() override { monitor_->Shutdown(); }

  private:
    std::unique_ptr<ProcessMonitor> monitor_;
};

}  // namespace

// Same as calling CreateInventoryBuildersWith with default-constructed InventorySources.
std::unique_ptr<IInventoryBuilders> CreateInventoryBuilders() { return CreateInventoryBuildersWith({}); }

std::unique_ptr<IInventoryBuilders> CreateInventoryBuildersWith(InventorySources sources) {
    return std::make_unique<InventoryBuilders>(std::move(sources));
}

// A null monitor makes CreateProcessViewsWith build its own ProcessMonitor.
std::unique_ptr<IProcessViews> CreateProcessViews() { return CreateProcessViewsWith(nullptr); }

// Returns null when Initialize reports failure or when creating or initializing the monitor
// throws, so callers must check the result; a supplied monitor is initialized here as well.
std::unique_ptr<IProcessViews> CreateProcessViewsWith(std::unique_ptr<ProcessMonitor> monitor) {
    try {
        if (!monitor) {
            KLOG(Sensors, Debug, "[DEBUG] Creating ProcessMonitor...");
            KLOG(Sensors, Info, "[HardwareMonitor] Creating ProcessMonitor...");
            monitor = std::make_unique<ProcessMonitor>();
            KLOG(Sensors, Debug, "[DEBUG] ProcessMonitor created successfully");
        }
        KLOG(Sensors, Info, "[HardwareMonitor] Initializing ProcessMonitor...");
        if (!monitor->Initialize()) {
            KLOG(Sensors, Error, "[HardwareMonitor] Failed to initialize process monitor");
            KLOG(Sensors, Error, "Failed to initialize process monitor");
            return nullptr;
        }
        KLOG(Sensors, Info, "[HardwareMonitor] Successfully initialized process monitor");
        return std::make_unique<ProcessViews>(std::move(monitor));
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "Exception initializing process monitor: {}", e.what());
    } catch (...) {
        KLOG(Sensors, Error, "Unknown exception initializing process monitor");
    }
    return nullptr;
}

}  // namespace korvalis::hardware
