// The SMART reading source of the storage's snapshot builder, over the hardware inventory: the
// physical drives behind the mounted volumes, each read through the inventory's SMART monitor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/database/smart_snapshot_builder.h"
#include "Core/hardware-monitoring/inventory/smart_data.h"

namespace korvalis::hardware {
class SmartMonitor;
}
namespace korvalis::platform {
class Volumes;
}

namespace Korvalis::Service {

class InventorySmartReadingSource final : public Database::SmartReadingSource {
  public:
    struct Sources {
        std::shared_ptr<korvalis::platform::Volumes> volumes;  // empty: the mounted volumes
        std::filesystem::path sys_root = "/";                  // for the disk lookups under /sys
        std::function<bool()> smartctl_enabled;                // empty: ENABLE_SMARTCTL
        // Empty: the live monitor. Called at most once while it finds smartctl.
        std::function<std::unique_ptr<korvalis::hardware::SmartMonitor>()> make_smart_monitor;
    };

    InventorySmartReadingSource();  // live sources
    explicit InventorySmartReadingSource(Sources sources);
    ~InventorySmartReadingSource() override;

    // False when smartctl is switched off or no trusted, working smartctl is found; a missing
    // smartctl is looked for again on the next call.
    bool Available() override;
    // One reading per physical drive behind a mounted volume, in the order of the volumes' mount
    // points; drives that cannot be read come back invalid. Empty when smartctl is switched off.
    std::vector<Database::SmartDriveReading> ReadDrives() override;

    // The reading of one SMART record. Valid only with a health verdict the record backs up: a
    // passed check, or a failed one with an NVMe critical warning or an attribute table; a record
    // without one (nothing read, identity only) is invalid rather than "Bad".
    static Database::SmartDriveReading ToReading(const korvalis::hardware::SmartData& smart);

  private:
    bool Enabled() const;
    // The monitor with smartctl found, else null. Caller holds mutex_.
    korvalis::hardware::SmartMonitor* ReadyMonitor();

    Sources sources_;
    std::mutex mutex_;  // one read at a time; guards the monitor
    std::unique_ptr<korvalis::hardware::SmartMonitor> monitor_;
    bool reported_missing_ = false;
};

// Hands a live InventorySmartReadingSource to the snapshot builder; Unregister takes it back.
// Neither throws.
void RegisterInventorySmartSource();
void UnregisterInventorySmartSource();

}  // namespace Korvalis::Service
