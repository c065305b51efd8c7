/*
 * Forwards each HardwareMonitor call to its Impl. Inventory getters return an empty value when the
 * Impl or its inventory is absent. Otherwise they pass the current sensor snapshot to the
 * inventory builder, plus freshly collected counters for the processor. Process queries likewise
 * need the Impl's process monitor. StartSensorCycle refreshes the sidecar's sensor set only while
 * the sidecar reports ready and drops that set on any exception. UpdateProcesses serialises
 * sampling through one file-level mutex shared by every instance and rethrows failures.
 */
#include "Core/hardware-monitoring/hardware_monitor.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/shared-utils/logger.h"

namespace korvalis::hardware {

namespace {
// Numbers the sidecar fetches in the log, across all threads.
std::atomic<std::uint32_t> lhm_call_counter{0};
// Serialises process sampling across all facades.
constinit std::mutex update_processes_mutex;
}  // namespace

// A failure to build the Impl is logged and rethrown, so this constructor never yields a facade
// without one.
HardwareMonitor::HardwareMonitor() {
    KLOG(Sensors, Debug, "[DEBUG] HardwareMonitor constructor called");
    try {
        pImpl = std::make_unique<Impl>();
        KLOG(Sensors, Debug, "[DEBUG] HardwareMonitor::Impl created successfully");
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "[FATAL] Failed to create HardwareMonitor::Impl: {}", e.what());
        throw;
    } catch (...) {
        KLOG(Sensors, Error, "[FATAL] Failed to create HardwareMonitor::Impl: Unknown error");
        throw;
    }
}

// Accepts a null Impl. The other methods check pImpl before use, except GetMotherboardInfo, which
// passes the pointer on as it is.
HardwareMonitor::HardwareMonitor(std::unique_ptr<Impl> impl) : pImpl(std::move(impl)) {}

HardwareMonitor::~HardwareMonitor() = default;

// Only the processor builder also takes live counters; the GPU, memory and disk builders work from
// the snapshot alone.
CpuInfo HardwareMonitor::GetCpuInfo() {
    if (!pImpl || !pImpl->inventory()) return CpuInfo{};
    return pImpl->inventory()->BuildCpuInfo(pImpl->CollectCpuCounters(), pImpl->GetSensorSnapshot());
}

GpuInfo HardwareMonitor::GetGpuInfo() {
    if (!pImpl || !pImpl->inventory()) return GpuInfo{};
    return pImpl->inventory()->BuildGpuInfo(pImpl->GetSensorSnapshot());
}

MemoryInfo HardwareMonitor::GetMemoryInfo() {
    if (!pImpl || !pImpl->inventory()) return MemoryInfo{};
    return pImpl->inventory()->BuildMemoryInfo(pImpl->GetSensorSnapshot());
}

std::vector<DiskInfo> HardwareMonitor::GetDiskInfo() {
    if (!pImpl || !pImpl->inventory()) return {};
    return pImpl->inventory()->BuildDiskInfo(pImpl->GetSensorSnapshot());
}

// No null check here: the raw Impl pointer, possibly null, goes straight to
// GetMotherboardInfoFromMonitor.
MotherboardInfo HardwareMonitor::GetMotherboardInfo() { return GetMotherboardInfoFromMonitor(pImpl.get()); }

std::vector<NetworkAdapterInfo> HardwareMonitor::GetNetworkAdapters() {
    if (!pImpl || !pImpl->inventory()) return {};
    // Network adapters are read without any sensor snapshot.
    return pImpl->inventory()->GetNetworkAdapters();
}

std::vector<ProcessInfo> HardwareMonitor::GetTopProcesses(int view, std::size_t count) {
    // A missing process monitor gives an empty list here, whereas UpdateProcesses throws.
    if (!pImpl || !pImpl->processes()) return {};
    switch (view) {
        case 1:
            return pImpl->processes()->GetTopGpuProcesses(count);
        case 2:
            return pImpl->processes()->GetTopMemoryProcesses(count);
        default:
            return pImpl->processes()->GetTopCpuProcesses(count);
    }
}

std::vector<ProcessInfo> HardwareMonitor::GetTopDiskProcesses(std::size_t count) {
    if (!pImpl || !pImpl->processes()) return {};
    return pImpl->processes()->GetTopDiskProcesses(count);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopNetworkProcesses(std::size_t count) {
    if (!pImpl || !pImpl->processes()) return {};
    return pImpl->processes()->GetTopNetworkProcesses(count);
}

LHMStatus HardwareMonitor::GetLHMStatus() const {
    LHMStatus status;
    // With no Impl the defaults stand: neither flag is set and the message stays Not initialized.
    if (!pImpl) return status;
    status.initializing = pImpl->lhm_initializing.load();
    status.ready = pImpl->lhm_ready.load();
    // Ready outranks initializing, so a status with both flags set reports ready.
    if (status.ready) {
        status.message = "LibreHardwareMonitor ready";
    } else if (status.initializing) {
        status.message = "LibreHardwareMonitor initializing...";
    } else {
        status.message = "LibreHardwareMonitor not available (PDH fallback active)";
    }
    return status;
}

SystemSummary HardwareMonitor::GetSystemSummary() {
    return pImpl ? pImpl->ReadSystemSummary() : SystemSummary{};
}

bool HardwareMonitor::IsDcmProviderActive() const { return pImpl && pImpl->dcm_provider_active.load(); }

bool HardwareMonitor::IsInitialized() const { return pImpl && pImpl->IsInitialized(); }

SensorSnapshot HardwareMonitor::GetSensorSnapshot() const {
    return pImpl ? pImpl->GetSensorSnapshot() : nullptr;
}

void HardwareMonitor::StartSensorCycle() {
    // Nothing is fetched or logged unless the sidecar is ready.
    if (!pImpl || !pImpl->lhm_ready.load()) return;
    // The counter is shared by every instance; fetch_add returns the old value, so the first call
    // is numbered 1.
    const std::uint32_t n = lhm_call_counter.fetch_add(1) + 1;
    // Milliseconds of the steady clock modulo 10000, used only for the log line: 12345678 ms
    // prints as 5678.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count() %
                    10000;
    KLOG(Sensors, Debug, "[LHM CALL #{}] Calling LibreHardwareMonitor::GetAllSensors() at {}ms", n, ms);
    try {
        if (pImpl->FetchSensors())
            KLOG(Sensors, Debug, "[SENSOR CYCLE] Fetched fresh data ONCE for distribution");
    } catch (const std::exception& e) {
        KLOG(Sensors, Warn, "[LHM] Exception during StartSensorCycle: {}; disabling LHM temporarily",
             e.what());
        // No exception leaves this method; the sensor set is dropped instead.
        pImpl->DropSensors();
    } catch (...) {
        KLOG(Sensors, Warn, "[LHM] Unknown exception during StartSensorCycle; disabling LHM temporarily");
        pImpl->DropSensors();
    }
}

void HardwareMonitor::UpdateProcesses() {
    // The lock is taken before the null check, so even a failing call waits behind a running
    // update.
    std::lock_guard lock(update_processes_mutex);
    if (!pImpl || !pImpl->processes()) {
        KLOG(Sensors, Debug, "[HardwareMonitor] pImpl or process_monitor is null!");
        // A missing process monitor is an error the caller must handle, unlike in the getters.
        throw std::runtime_error("Hardware monitor or process monitor is null");
    }
    try {
        pImpl->processes()->Update();
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "[HardwareMonitor] ERROR in process_monitor->Update(): {}", e.what());
        // The exception is rethrown after logging, and lock_guard releases the mutex as the stack
        // unwinds.
        throw;
    } catch (...) {
        KLOG(Sensors, Error, "[HardwareMonitor] ERROR: Unknown exception in process_monitor->Update()");
        throw;
    }
}

}  // namespace korvalis::hardware
