// One drive's SMART identity, health and wear counters, with its attribute table and
// temperature history, as the SMART monitor produces it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalis::hardware {

// One row of the ATA SMART attribute table.
struct SmartAttributeInfo {
    std::uint8_t id = 0;
    std::string name = "Unknown";
    std::int32_t current_value = 0;
    std::int32_t worst_value = 0;
    std::uint32_t threshold = 0;
    std::uint64_t raw_value = 0;
    std::string status = "Unknown";  // "OK", "Warning", "Critical" or "Unknown"
    std::string description;
};

// One entry of the ATA SCT temperature history.
struct SmartTemperatureHistoryEntry {
    std::uint32_t interval = 0;
    double temperature_celsius = 0.0;
    std::uint32_t minutes_valid = 0;
};

struct SmartData {
    std::string device_name;
    std::string model_family;
    std::string model;
    std::string serial_number;
    std::string firmware_version;
    std::string form_factor;
    std::int32_t rotation_rate_rpm = 0;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_block_size = 0;
    std::uint32_t physical_block_size = 0;
    bool smart_supported = false;
    bool smart_passed = false;
    double temperature_celsius = 0.0;
    double power_cycle_min_temperature = 0.0;
    double power_cycle_max_temperature = 0.0;
    double min_temperature = 0.0;
    double max_temperature = 0.0;
    std::uint32_t seek_error_rate = 100;
    std::uint32_t command_timeouts = 0;
    std::uint32_t crc_errors = 0;
    double cache_hit_rate = 0.0;
    double write_amplification = 0.0;
    std::uint32_t warning_temperature_minutes = 0;
    std::uint32_t critical_temperature_minutes = 0;
    std::uint32_t over_limit_temperature_minutes = 0;
    // The drive's own temperature marks in °C (NVMe WCTEMP/CCTEMP, ATA SCT limits, SCSI trip);
    // 0 where the drive reports none that is plausible.
    std::int32_t temperature_warning_threshold = 0;
    std::int32_t temperature_critical_threshold = 0;
    bool is_nvme = false;
    std::uint8_t critical_warning = 0;
    std::uint8_t available_spare_percent = 0;
    std::uint8_t available_spare_threshold = 0;
    std::uint8_t percentage_used = 0;
    std::uint64_t data_units_read = 0;
    std::uint64_t data_units_written = 0;
    std::uint64_t host_read_commands = 0;
    std::uint64_t host_write_commands = 0;
    std::uint64_t controller_busy_time = 0;
    std::int32_t power_on_hours = 0;
    std::uint32_t power_cycles = 0;
    std::uint32_t reallocated_sectors = 0;
    std::uint32_t pending_sectors = 0;
    std::uint32_t uncorrectable_errors = 0;
    std::uint32_t media_errors = 0;
    std::uint32_t unsafe_shutdowns = 0;
    std::uint64_t total_lbas_written = 0;
    std::uint64_t total_lbas_read = 0;
    std::string current_power_state = "Unknown";
    std::uint32_t load_cycle_count = 0;
    std::uint32_t g_sense_error_rate = 0;
    std::uint32_t hardware_ecc_recovered = 0;
    std::string background_scan_status = "Not supported";
    std::uint32_t background_scan_progress = 0;
    std::uint32_t background_scan_errors = 0;
    std::vector<SmartTemperatureHistoryEntry> temperature_history;
    std::vector<SmartAttributeInfo> attributes;
};

}  // namespace korvalis::hardware
