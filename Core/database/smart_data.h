// One drive's SMART snapshot as stored in smart_data and handed to the CHE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::Database {

struct DiskSmartData {
    struct Attribute {
        std::int32_t id = 0;
        std::string name;
        std::int32_t current_value = 0;
        std::int32_t worst_value = 0;
        std::int32_t threshold = 0;
        std::int32_t raw_value = 0;
        std::string status;
    };

    // The drive label: the first mount point of the physical drive, else its device name.
    std::string drive_letter;
    std::string device_model;
    std::string serial_number;
    std::int32_t temperature_celsius = 0;
    std::int32_t power_on_hours = 0;
    std::int32_t power_cycles = 0;
    std::string health_status;
    std::int32_t health_percentage = 0;
    std::int32_t reallocated_sectors = 0;
    std::int32_t pending_sectors = 0;
    std::int32_t uncorrectable_errors = 0;
    std::int32_t crc_errors = 0;
    std::int32_t wear_leveling_count = 0;
    std::int32_t ssd_life_left = 100;
    std::int32_t media_wearout = 0;
    std::vector<Attribute> attributes;
};

}  // namespace Korvalis::Database
