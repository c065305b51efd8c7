// Turns the SMART readings of the machine's physical drives into the records stored in
// smart_data and handed to the CHE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smart_data.h"

namespace Korvalis::Database {

struct SmartAttributeReading {
    std::uint8_t id = 0;
    std::string name;
    std::int32_t current_value = 0;
    std::int32_t worst_value = 0;
    std::int32_t threshold = 0;
    std::uint64_t raw_value = 0;
};

// One physical drive as the SMART source read it.
struct SmartDriveReading {
    std::string device;                     // block device name, e.g. "sda", "nvme0n1"
    std::vector<std::string> mount_points;  // volumes on the drive, e.g. "/", "/home"
    std::string model;
    std::string serial;
    bool valid = false;
    bool health_good = false;
    double temperature_c = 0;
    std::int32_t power_on_hours = 0;
    std::int32_t power_cycles = 0;
    std::int32_t reallocated_sectors = 0;
    std::int32_t pending_sectors = 0;
    std::int32_t uncorrectable_errors = 0;
    std::optional<std::int32_t> life_left_percent;  // NVMe "percentage used" turned into life left
    std::vector<SmartAttributeReading> attributes;
};

// Implemented by the hardware inventory over smartctl.
class SmartReadingSource {
  public:
    virtual ~SmartReadingSource() = default;
    // False when the tool is missing.
    virtual bool Available() = 0;
    virtual std::vector<SmartDriveReading> ReadDrives() = 0;
};

// One record per physical drive with a valid reading; invalid readings are left out. The label
// is the drive's first mount point in alphabetical order, else its device name, so two drives
// never share a label. Empty when the source is missing, unavailable or switched off.
std::vector<DiskSmartData> BuildSmartSnapshot(SmartReadingSource* source, bool enable_smartctl);
// Uses the source set with SetSmartReadingSource and the ENABLE_SMARTCTL setting.
std::vector<DiskSmartData> BuildSmartSnapshot();
void SetSmartReadingSource(std::shared_ptr<SmartReadingSource> source);

}  // namespace Korvalis::Database
