// The hardware inventory history: a new snapshot with its component rows whenever the hardware
// signature changes, and the reader of the newest snapshot of this machine.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvalis::Database {

class DbOperationsHandler;

struct InventoryComponent {
    std::string component_type;
    std::int32_t component_index = 0;
    Json::Value properties;  // null when NULL, empty or not valid JSON
};

struct InventorySnapshot {
    InventorySnapshot();
    std::string snapshot_id;
    std::string machine_id;
    std::int64_t timestamp = 0;  // a default record holds the current time
    std::string snapshot_hash;
    bool change_detected = false;
    std::vector<InventoryComponent> components;
};

// The newest snapshot of this machine with its components; empty when there is none.
std::optional<InventorySnapshot> LoadLatestInventorySnapshot();
std::optional<InventorySnapshot> LoadLatestInventorySnapshot(DbOperationsHandler& handler);

}  // namespace Korvalis::Database

namespace korvalis::service {

// The inventory facts the history stores, filled by the telemetry service from the hardware
// monitor's CPU, GPU, memory and volume records.
struct InventoryCpu {
    std::string name;
    std::int32_t physical_cores = 0;
    std::int32_t logical_processors = 0;
};
struct InventoryGpu {
    std::string name;  // empty when no GPU was found
    std::int32_t memory_mb = 0;
};
struct InventoryMemory {
    std::int32_t total_mb = 0;
};
struct InventoryVolume {
    std::string drive_letter;  // the mount point, such as "/" or "/home"
    std::string drive_type;
    std::int32_t total_gb = 0;
    std::string model;
    std::string serial_number;
    std::string interface_type;
    std::string manufacturer;
};
// The operating-system row.
struct InventoryOs {
    std::string version;       // e.g. "Debian GNU/Linux 12 (bookworm)"
    std::string build;         // kernel release
    std::string architecture;  // "x64" on x86_64
};

class GrpcDatabaseOps {
  public:
    // Stores a snapshot when the signature differs from the newest stored one. True when the
    // history is up to date afterwards (stored now, or unchanged); false means "try again"
    // (no database, no machine identity yet, or a failed write, which is rolled back whole).
    static bool StoreInventoryToDatabase(const InventoryCpu& cpu, const InventoryGpu& gpu,
                                         const InventoryMemory& memory,
                                         const std::vector<InventoryVolume>& disks);
    static bool StoreInventoryToDatabase(Korvalis::Database::DbOperationsHandler& handler,
                                         const InventoryCpu& cpu, const InventoryGpu& gpu,
                                         const InventoryMemory& memory,
                                         const std::vector<InventoryVolume>& disks, const InventoryOs& os);
    static bool IsDatabaseReady();
    // "CPU:<name>|<cores>|<threads>|RAM:<mb>|GPU:<name>|<mb>|DISKS:<n>|" then "<letter>:<gb>|" each.
    static std::string BuildSignature(const InventoryCpu& cpu, const InventoryGpu& gpu,
                                      const InventoryMemory& memory,
                                      const std::vector<InventoryVolume>& disks);
    // This machine's operating system through the platform layer.
    static InventoryOs ReadOs();
};

}  // namespace korvalis::service
