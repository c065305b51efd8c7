/*
 * Reads and writes hardware inventory snapshots through a DbOperationsHandler, with the overloads
 * that take no handler using its singleton. Loading finds this machine's newest snapshot and
 * attaches its component rows. Storing builds a text signature of CPU, memory, GPU and disks and
 * compares it with the newest stored snapshot_hash. When they differ, it writes one snapshot row
 * plus one row each for CPU, memory, GPU, every disk and the OS, all in one transaction. A
 * machine_identity row must exist before anything is stored.
 */
#include "grpc_database_ops.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"
#include "machine_identity_manager.h"
#include "platform/json_parse.h"
#include "platform/machine_info.h"

namespace Korvalis::Database {

// Defaults to the current Unix time in seconds; a loaded snapshot overwrites it.
InventorySnapshot::InventorySnapshot()
    : timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()) {}

std::optional<InventorySnapshot> LoadLatestInventorySnapshot() {
    return LoadLatestInventorySnapshot(*DbOperationsHandler::GetInstance());
}

// Returns nullopt when the handler is not initialized, no machine identity loads, no snapshot
// exists, or the query fails; the SafeExecute result itself is discarded.
std::optional<InventorySnapshot> LoadLatestInventorySnapshot(DbOperationsHandler& handler) {
    if (!handler.IsInitialized()) return std::nullopt;
    auto identity = LoadMachineIdentity(handler);
    if (!identity) return std::nullopt;
    SQLiteManager& m = handler.Manager();
    std::optional<InventorySnapshot> found;
    handler.SafeExecute(
        [&]() {
            // rowid breaks ties between snapshots stored within the same second, so the later
            // insert wins.
            auto snap = m.Prepare(
                "SELECT snapshot_id, machine_id, timestamp, snapshot_hash, change_detected FROM "
                "hardware_inventory_snapshots WHERE machine_id = ? ORDER BY timestamp DESC, rowid DESC LIMIT "
                "1");
            if (!snap || !snap->IsValid())
                return DbResult::Fail(snap ? snap->ErrorMessage() : "Failed to create query");
            snap->BindText(1, identity->machine_id);
            // No snapshot for this machine yields Ok(0) and leaves found empty.
            if (!snap->StepRow()) return DbResult::Ok(0);
            InventorySnapshot s;
            s.snapshot_id = snap->GetText(0);
            s.machine_id = snap->GetText(1);
            s.timestamp = snap->GetInt64(2);
            s.snapshot_hash = snap->GetText(3);
            // Any text other than "0" counts as a change, so the integer 1 written by
            // StoreInventoryToDatabase reads back as true.
            s.change_detected = snap->GetText(4) != "0";
            auto comps = m.Prepare(
                "SELECT component_type, component_index, properties FROM hardware_components WHERE "
                "snapshot_id = ?");
            // If the component query cannot be prepared, the snapshot is still returned, with no
            // components.
            if (comps && comps->IsValid()) {
                comps->BindText(1, s.snapshot_id);
                while (comps->StepRow()) {
                    InventoryComponent c;
                    c.component_type = comps->GetText(0);
                    c.component_index = comps->GetInt(1);
                    std::string text = comps->GetText(2);
                    // A text that does not parse leaves the component without properties.
                    if (!text.empty()) korvalis::platform::ParseJson(text, c.properties);
                    s.components.push_back(std::move(c));
                }
            }
            found = std::move(s);
            return DbResult::Ok(1);
        },
        "LoadLatestInventorySnapshot");
    return found;
}

}  // namespace Korvalis::Database

namespace korvalis::service {

namespace db = Korvalis::Database;

// Any exception from GetInstance or IsInitialized counts as not ready.
bool GrpcDatabaseOps::IsDatabaseReady() {
    try {
        return db::DbOperationsHandler::GetInstance()->IsInitialized();
    } catch (...) {
        return false;
    }
}

InventoryOs GrpcDatabaseOps::ReadOs() {
    auto info = korvalis::platform::ReadOsVersion();
    // An empty architecture from the platform is reported as "x64".
    return InventoryOs{info.pretty_name, info.kernel_release,
                       info.architecture.empty() ? "x64" : info.architecture};
}

std::string GrpcDatabaseOps::BuildSignature(const InventoryCpu& cpu, const InventoryGpu& gpu,
                                            const InventoryMemory& memory,
                                            const std::vector<InventoryVolume>& disks) {
    // Only these fields enter the signature, so changes to disk model, serial or interface, or to
    // the OS, never trigger a new snapshot. Example: CPU "X" with 4 cores and 8 logical
    // processors, 16384 MB, GPU "G" with 8192 MB and disk C of 512 GB gives
    // "CPU:X|4|8|RAM:16384|GPU:G|8192|DISKS:1|C:512|". Because disks are listed in order, the same
    // disks reordered give a different signature.
    std::string s = "CPU:" + cpu.name + "|" + std::to_string(cpu.physical_cores) + "|" +
                    std::to_string(cpu.logical_processors) + "|";
    s += "RAM:" + std::to_string(memory.total_mb) + "|";
    s += "GPU:" + gpu.name + "|" + std::to_string(gpu.memory_mb) + "|";
    s += "DISKS:" + std::to_string(disks.size()) + "|";
    for (const auto& d : disks) s += d.drive_letter + ":" + std::to_string(d.total_gb) + "|";
    return s;
}

bool GrpcDatabaseOps::StoreInventoryToDatabase(const InventoryCpu& cpu, const InventoryGpu& gpu,
                                               const InventoryMemory& memory,
                                               const std::vector<InventoryVolume>& disks) {
    try {
        // Uses the singleton handler and the OS as read now.
        return StoreInventoryToDatabase(*db::DbOperationsHandler::GetInstance(), cpu, gpu, memory, disks,
                                        ReadOs());
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "Warning: Failed to store inventory: {}", e.what());
        return false;
    }
}

bool GrpcDatabaseOps::StoreInventoryToDatabase(db::DbOperationsHandler& handler, const InventoryCpu& cpu,
                                               const InventoryGpu& gpu, const InventoryMemory& memory,
                                               const std::vector<InventoryVolume>& disks,
                                               const InventoryOs& os) {
    try {
        if (!handler.IsInitialized()) {
            KLOG(GrpcServer, Error, "Database not initialized, skipping inventory storage");
            return false;
        }
        const std::string signature = BuildSignature(cpu, gpu, memory, disks);
        std::vector<std::vector<std::string>> rows;
        // Compares with the newest snapshot in the table whatever its machine_id, unlike
        // LoadLatestInventorySnapshot, which filters by machine.
        db::DbResult last = handler.QueryRows(
            "SELECT snapshot_hash FROM hardware_inventory_snapshots ORDER BY timestamp DESC, rowid DESC "
            "LIMIT 1",
            rows);
        // A failed query is treated like an empty table, so the snapshot is stored with
        // change_detected 0 and "Initial snapshot".
        bool first = !last.success || rows.empty() || rows[0].empty();
        if (first) {
            KLOG(GrpcServer, Info, "First hardware inventory snapshot being created.");
        } else if (rows[0][0] == signature) {
            return true;
        } else {
            KLOG(GrpcServer, Info, "Hardware change detected! Creating new inventory snapshot.");
        }

        rows.clear();
        db::DbResult ident = handler.QueryRows("SELECT machine_id FROM machine_identity LIMIT 1", rows);
        if (!ident.success || rows.empty() || rows[0].empty() || rows[0][0].empty()) {
            KLOG(GrpcServer, Error,
                 "No machine_identity found. It should be created by MachineIdentityManager at startup.");
            return false;
        }
        const std::string machine_id = rows[0][0];
        // A decimal count of steady_clock nanoseconds, not a wall-clock time; the timestamp below
        // is wall-clock seconds.
        const std::string snapshot_id =
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
        const std::int64_t timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();

        db::SQLiteManager& m = handler.Manager();
        std::string failure;
        db::DbResult stored = handler.SafeExecute(
            [&]() {
                // Any insert returning false stops the remaining inserts and makes ok false.
                bool ok = m.ExecuteTransaction([&]() {
                    auto snap = m.Prepare(
                        "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
                        "snapshot_hash, "
                        "change_detected, change_description) VALUES (?, ?, ?, ?, ?, ?)");
                    // A failed prepare leaves failure empty, so the generic message further down
                    // is reported.
                    if (!snap) return false;
                    snap->BindText(1, snapshot_id);
                    snap->BindText(2, machine_id);
                    snap->BindInt64(3, timestamp);
                    snap->BindText(4, signature);
                    snap->BindInt(5, first ? 0 : 1);
                    snap->BindText(6, first ? "Initial snapshot" : "Hardware change detected");
                    if (!snap->Step()) {
                        failure = "Failed to store hardware snapshot: " + m.GetLastError();
                        return false;
                    }
                    // Binds snapshot_id to parameter 1 of every component insert; each caller's
                    // bind lambda fills parameters from 2 on.
                    auto insert = [&](const std::string& what, const std::string& sql, auto&& bind) {
                        auto stmt = m.Prepare(sql);
                        if (!stmt) return false;
                        stmt->BindText(1, snapshot_id);
                        bind(*stmt);
                        if (!stmt->Step()) {
                            failure = "Failed to store " + what + " component: " + m.GetLastError();
                            return false;
                        }
                        return true;
                    };
                    Json::Value cpu_props;
                    cpu_props["name"] = cpu.name;
                    if (!insert("CPU",
                                "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
                                "model, "
                                "core_count, thread_count, properties) VALUES (?, 'CPU', 'CPU0', ?, ?, ?, ?)",
                                [&](db::SqlStatement& s) {
                                    s.BindText(2, cpu.name);
                                    s.BindInt(3, cpu.physical_cores);
                                    s.BindInt(4, cpu.logical_processors);
                                    s.BindText(5, korvalis::util::CompactJson(cpu_props));
                                })) {
                        return false;
                    }
                    // For example, 16384 MB becomes 16.0 GB, stored both in its own column and in
                    // the properties JSON.
                    const double mem_gb = memory.total_mb / 1024.0;
                    Json::Value mem_props;
                    mem_props["memory_capacity_gb"] = mem_gb;
                    if (!insert("Memory",
                                "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
                                "memory_capacity_gb, properties) VALUES (?, 'Memory', 'MEMORY', ?, ?)",
                                [&](db::SqlStatement& s) {
                                    s.BindDouble(2, mem_gb);
                                    s.BindText(3, korvalis::util::CompactJson(mem_props));
                                })) {
                        return false;
                    }
                    // An empty GPU name is stored under this placeholder, while the signature
                    // keeps the empty name.
                    const std::string gpu_model = gpu.name.empty() ? "GPU Not Detected" : gpu.name;
                    Json::Value gpu_props;
                    gpu_props["name"] = gpu_model;
                    if (!insert("GPU",
                                "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
                                "model, "
                                "vram_gb, properties) VALUES (?, 'GPU', 'GPU0', ?, ?, ?)",
                                [&](db::SqlStatement& s) {
                                    s.BindText(2, gpu_model);
                                    s.BindDouble(3, gpu.memory_mb / 1024.0);
                                    s.BindText(4, korvalis::util::CompactJson(gpu_props));
                                })) {
                        return false;
                    }
                    // Each disk becomes one row, with its drive letter as component_id and its
                    // position in disks as component_index.
                    for (std::size_t i = 0; i < disks.size(); ++i) {
                        const auto& d = disks[i];
                        Json::Value disk_props;
                        disk_props["model"] = d.model;
                        disk_props["disk_type"] = d.drive_type;
                        if (!insert(
                                "disk",
                                "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
                                "component_index, manufacturer, model, serial_number, disk_capacity_gb, "
                                "disk_type, "
                                "interface, properties) VALUES (?, 'Disk', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                [&](db::SqlStatement& s) {
                                    s.BindText(2, d.drive_letter);
                                    s.BindInt(3, static_cast<int>(i));
                                    s.BindText(4, d.manufacturer);
                                    s.BindText(5, d.model);
                                    s.BindText(6, d.serial_number);
                                    s.BindInt(7, d.total_gb);
                                    s.BindText(8, d.drive_type);
                                    s.BindText(9, d.interface_type);
                                    s.BindText(10, korvalis::util::CompactJson(disk_props));
                                })) {
                            return false;
                        }
                    }
                    // The OS row comes last, and its result is the transaction's result.
                    return insert(
                        "OS",
                        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
                        "os_version, os_build, os_architecture) VALUES (?, 'OS', 'OS', ?, ?, ?)",
                        [&](db::SqlStatement& s) {
                            s.BindText(2, os.version);
                            s.BindText(3, os.build);
                            s.BindText(4, os.architecture);
                        });
                });
                // When no step set failure, the generic message is reported.
                return ok ? db::DbResult::Ok(1)
                          : db::DbResult::Fail(failure.empty() ? "Failed to store inventory" : failure);
            },
            "StoreInventoryToDatabase");
        if (!stored.success) {
            KLOG(GrpcServer, Error, "{}", stored.message);
            return false;
        }
        KLOG(GrpcServer, Info, "Hardware snapshot created: {}", snapshot_id);
        // The disk total is summed as an integer and logged as a double with {:g}, so 512 plus
        // 1024 prints as 1536.
        std::int64_t total_gb = 0;
        for (const auto& d : disks) total_gb += d.total_gb;
        KLOG(GrpcServer, Info,
             "Hardware components stored: CPU={}, RAM={}MB, GPU={} ({}MB), Disks={} ({:g}GB total)", cpu.name,
             memory.total_mb, gpu.name, gpu.memory_mb, disks.size(), static_cast<double>(total_gb));
        return true;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "Warning: Failed to store inventory: {}", e.what());
        return false;
    }
}

}  // namespace korvalis::service
