/*
 * Connects the telemetry service's storage interface to the database layer and feeds the alert
 * capture from the hardware source. Readiness checks and the inventory hand-off go through static
 * GrpcDatabaseOps calls, and the alert process source is registered on the process-wide
 * DbOperationsHandler singleton. Hardware inventory and process records are copied field by field
 * into the database's record types. HardwareAlertProcessSource forwards each request to an
 * IHardwareSource, clamps the signed count first, and converts the result back. The storage class
 * holds no state of its own, so every call reaches shared objects.
 */
#include "telemetry_storage.h"

#include <exception>

#include "Core/database/db_operations_handler.h"
#include "Core/database/grpc_database_ops.h"
#include "Core/shared-utils/logger.h"
#include "hardware_source.h"

namespace korvalis::service {

namespace {

using Korvalis::Database::AlertProcessRecord;

// Keeps the input order and makes one record per process, so an empty list gives an empty result.
std::vector<AlertProcessRecord> ToAlertRecords(const std::vector<hardware::ProcessInfo>& processes) {
    std::vector<AlertProcessRecord> out;
    out.reserve(processes.size());
    for (const auto& p : processes) {
        AlertProcessRecord r;
        r.pid = p.pid;
        r.name = p.name;
        r.path = p.executablePath;
        r.cpu_percent = p.cpuPercent;
        r.memory_mb = p.memoryMB;
        r.gpu_percent = p.gpuPercent;
        r.disk_bytes_per_sec = p.diskBytesPerSec;
        // The record has a single network figure, so the receive and send rates are summed. For
        // example, 300 received plus 200 sent per second is stored as 500.
        r.network_bytes_per_sec = p.networkReceiveRate + p.networkSendRate;
        out.push_back(std::move(r));
    }
    return out;
}

// Clamps the capture's signed count to the unsigned size the hardware source takes. Both -3 and 0
// become 0, and 5 stays 5, so a negative count never wraps to a huge size_t.
std::size_t Count(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

class DatabaseTelemetryStorage : public ITelemetryStorage {
  public:
    // Any exception from the readiness check is reported as not ready, so callers get a plain
    // false instead of an exception crossing the interface.
    bool IsDatabaseReady() override {
        try {
            return GrpcDatabaseOps::IsDatabaseReady();
        } catch (...) {
            return false;
        }
    }

    bool StoreInventory(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                        const hardware::MemoryInfo& memory,
                        const std::vector<hardware::DiskInfo>& disks) override {
        // Only the names, core and thread counts, VRAM total and memory total are carried over;
        // the live usage fields of the hardware records are not stored.
        InventoryCpu c;
        c.name = cpu.name;
        c.physical_cores = cpu.cores;
        c.logical_processors = static_cast<std::int32_t>(cpu.threads);
        InventoryGpu g;
        g.name = gpu.name;
        g.memory_mb = gpu.vram_total_mb;
        InventoryMemory m;
        m.total_mb = memory.total_mb;
        std::vector<InventoryVolume> volumes;
        volumes.reserve(disks.size());
        // Each disk becomes one volume in the same order; used and free sizes are not part of the
        // inventory.
        for (const auto& d : disks) {
            InventoryVolume v;
            v.drive_letter = d.drive_letter;
            v.drive_type = d.device_type;
            v.total_gb = d.total_gb;
            v.model = d.model;
            v.serial_number = d.serial_number;
            v.interface_type = d.interface_type;
            v.manufacturer = d.manufacturer;
            volumes.push_back(std::move(v));
        }
        return GrpcDatabaseOps::StoreInventoryToDatabase(c, g, m, volumes);
    }

    void SetAlertProcessSource(Korvalis::Database::AlertProcessSource* source) override {
        // Without a handler instance the call does nothing, neither registering nor waiting.
        auto* handler = Korvalis::Database::DbOperationsHandler::GetInstance();
        if (handler == nullptr) return;
        handler->SetHardwareMonitor(source);
        // Setting a non-null source returns right after registration; only clearing waits on the
        // handler.
        if (source != nullptr) return;
        // A capture reads the source under the handler's lock: passing through that lock once
        // means no capture still uses the old source.
        handler->SafeExecute([] { return Korvalis::Database::DbResult::Ok(); }, "ClearHardwareMonitor");
    }
};

}  // namespace

// Each call makes a new storage object, but all of them reach the same database handler and static
// operations.
std::shared_ptr<ITelemetryStorage> CreateDatabaseTelemetryStorage() {
    return std::make_shared<DatabaseTelemetryStorage>();
}

// The view is passed through unchanged; only the count is clamped.
std::vector<AlertProcessRecord> HardwareAlertProcessSource::GetTopProcesses(int view, int count) {
    return ToAlertRecords(hardware_.GetTopProcesses(view, Count(count)));
}

std::vector<AlertProcessRecord> HardwareAlertProcessSource::GetTopNetworkProcesses(int count) {
    return ToAlertRecords(hardware_.GetTopNetworkProcesses(Count(count)));
}

std::vector<AlertProcessRecord> HardwareAlertProcessSource::GetTopDiskProcesses(int count) {
    return ToAlertRecords(hardware_.GetTopDiskProcesses(Count(count)));
}

}  // namespace korvalis::service
