// The hardware inventory records: processor, graphics adapter, system memory with its
// modules, and one storage volume with its drive and SMART health. Plain values, copied
// by value from the builders to their callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/smart_data.h"
#include "Core/shared-utils/sensor_data.h"

namespace korvalis::hardware {

// The sensor lists of the current collector cycle; null while the sensor sidecar is not running.
using SensorSnapshot = std::shared_ptr<const AllSensorData>;

struct CpuInfo {
    std::string name;
    std::int32_t cores = 0;
    std::uint32_t threads = 0;
    double usage_percent = 0.0;
    double temperature = 0.0;
    double base_frequency = 0.0;  // MHz
    double voltage = 0.0;
    double power = 0.0;
    std::int32_t fan_rpm = 0;
    std::vector<double> core_usages;
    std::vector<double> core_temperatures;
    std::vector<double> core_frequencies;  // MHz
    std::string l1_cache = "N/A";
    std::string l2_cache = "N/A";
    std::string l3_cache = "N/A";
    std::int32_t sockets = 0;  // physical packages the kernel's topology names; 0 when unknown
    std::string socket_designation = "Unknown";
    std::string manufacturing_process = "Unknown";
    std::string stepping = "Unknown";
    std::string die_size;  // empty: unknown
    std::string c_states = "Unknown";
    std::string p_states = "Unknown";
    bool turbo_boost_enabled = false;
    std::string turbo_boost_status = "Unknown";
    DataSource data_source = DataSource::Unknown;
};

struct GpuFanReading {
    std::int32_t rpm = 0;
    double percent = 0.0;
};

// -1 in a numeric field means "not available"; 0 means "not reported".
struct GpuInfo {
    std::string name;
    double usage_percent = 0.0;
    double temperature = 0.0;
    double core_clock = 0.0;
    double memory_clock = 0.0;
    double memory_load_percent = 0.0;
    std::int32_t vram_total_mb = 0;
    std::int32_t vram_used_mb = 0;
    std::int32_t vram_free_mb = 0;
    double power = 0.0;
    double voltage = 0.0;
    std::int32_t fan_rpm = 0;
    double hot_spot_temperature = 0.0;
    double shader_clock = 0.0;
    double memory_controller_load_percent = 0.0;
    double bus_interface_load_percent = 0.0;
    double video_engine_load_percent = 0.0;
    double bus_interface_load_max_percent = 0.0;
    double video_engine_load_max_percent = 0.0;
    double fan_percent = 0.0;
    std::vector<GpuFanReading> fans;
    std::string driver_version;
    std::string windows_driver_version;
    std::string vendor_driver_version;
    std::string vendor_name;
    std::string vram_type;
    std::int32_t bus_width = 0;
    std::int32_t pcie_generation = 0;
    std::int32_t pcie_lanes = 0;
    bool driver_installed = false;
    std::string driver_status_message;
    DataSource data_source = DataSource::Unknown;
};

// One physical memory module.
struct MemoryModuleInfo {
    std::int32_t module_number = 0;
    std::string manufacturer = "Unknown";
    std::string part_number = "Unknown";
    std::string memory_type = "Unknown";
    std::string rated_speed = "Unknown";
    std::string configured_speed = "Unknown";
    std::string capacity = "Unknown";
    std::string serial_number = "Unknown";
    std::string form_factor = "Unknown";
    std::string bank_label = "Unknown";
    std::string voltage = "Unknown";
    std::uint64_t capacity_bytes = 0;
    std::uint32_t speed_mhz = 0;
    std::uint32_t configured_speed_mhz = 0;
    double voltage_volts = 0.0;
};

// System memory; sizes in MB of 2^20 bytes.
struct MemoryInfo {
    std::int32_t total_mb = 0;
    std::int32_t used_mb = 0;
    std::int32_t available_mb = 0;
    double usage_percent = 0.0;
    std::int32_t page_file_total_mb = 0;
    std::int32_t page_file_used_mb = 0;
    std::int32_t page_file_available_mb = 0;
    std::int32_t swap_total_mb = 0;  // 0: no swap configured
    std::int32_t swap_used_mb = 0;
    std::int32_t paged_pool_mb = 0;
    std::int32_t nonpaged_pool_mb = 0;
    std::int32_t committed_mb = 0;
    std::int32_t cached_mb = 0;
    std::vector<MemoryModuleInfo> modules;
    std::string memory_type = "Unknown";
    std::string memory_speed = "Unknown";
    std::string memory_manufacturer = "Unknown";
    std::string memory_form_factor = "Unknown";
    std::int32_t module_count = 0;
    std::int32_t bank_count = 0;
    DataSource data_source = DataSource::Unknown;
};

// The physical drive behind a volume.
struct PhysicalDriveInfo {
    std::string model;
    std::string bus_type;  // as sysfs shows it ("NVMe", "Virtio", "SATA", ...); empty when unknown
    bool is_nvme = false;
    std::string serial_number;
    std::string firmware_version;
    bool is_ssd = false;
    // "NVMe", "SSD", "HDD" or "Unknown": virtual disks report a default rotational flag
    // that says nothing about the medium behind them.
    std::string device_type = "Unknown";
};

// One mounted volume with its drive, live rates and SMART health. `drive_letter` holds the
// mount point ("/", "/home").
struct DiskInfo {
    std::string drive_letter;
    std::string device_type = "Unknown";  // "NVMe", "SSD" or "HDD"
    std::int32_t total_gb = 0;
    std::int32_t used_gb = 0;
    std::int32_t free_gb = 0;
    // The same in bytes: whole GiB round a small volume (a 64 MiB /boot/efi) down to nothing.
    // Free is what users can still write; used counts every allocated block.
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    // Used of what users can reach (used + free), as df shows it; 0 only for a volume of 0 bytes.
    double usage_percent = 0.0;
    double temperature_celsius = 0.0;
    double read_speed_mbps = 0.0;   // MiB/s
    double write_speed_mbps = 0.0;  // MiB/s
    std::string smart_status = "Unknown";
    std::string model_family = "Unknown";
    std::string model = "Unknown";
    std::string serial_number = "Unknown";
    std::string firmware_version = "Unknown";
    std::string interface_type = "Unknown";
    std::string interface_speed = "Unknown";
    std::string form_factor = "Unknown";
    std::uint32_t rotation_rate_rpm = 0;
    std::string manufacturer = "Unknown";
    std::vector<double> temperature_sensors;
    std::vector<std::string> temperature_sensor_names;
    double available_spare_percent = 100.0;
    double available_spare_threshold = 5.0;
    double percentage_used = 0.0;
    std::uint64_t data_units_read = 0;
    std::uint64_t data_units_written = 0;
    std::uint64_t host_read_commands = 0;
    std::uint64_t host_write_commands = 0;
    std::uint64_t controller_busy_time_minutes = 0;
    std::uint32_t critical_warning = 0;
    std::uint32_t power_cycles = 0;
    std::uint32_t power_on_hours = 0;
    std::uint32_t unsafe_shutdowns = 0;
    std::uint32_t media_errors = 0;
    std::uint32_t reallocated_sectors = 0;
    std::uint32_t pending_sectors = 0;
    double min_temperature = 0.0;
    double max_temperature = 0.0;
    std::uint32_t time_above_60c_minutes = 0;
    std::uint32_t time_above_70c_minutes = 0;
    std::uint32_t time_above_80c_minutes = 0;
    double active_time_percent = 0.0;
    double average_response_time_ms = 0.0;
    std::uint32_t queue_length = 0;
    std::uint32_t read_iops = 0;
    std::uint32_t write_iops = 0;
    double read_latency_ms = 0.0;
    double write_latency_ms = 0.0;
    bool performance_calculating = false;
    bool thermal_throttling_active = false;
    std::string thermal_state = "Normal";  // "Normal", "Warning", "Throttled" or "Critical"
    std::vector<SmartAttributeInfo> smart_attributes;
    std::uint64_t total_bytes_written = 0;
    std::uint64_t total_bytes_read = 0;
    std::uint32_t estimated_remaining_life_days = 0;
    double wear_leveling_count = 0.0;
    std::uint32_t bytes_per_sector = 512;
    std::uint32_t physical_bytes_per_sector = 512;
    bool is_removable = false;
    bool supports_trim = false;
    bool write_cache_enabled = false;
    bool command_queuing_enabled = false;
    std::uint32_t max_queue_depth = 32;
    bool predictive_failure = false;
    std::uint32_t bad_sector_count = 0;
    std::uint32_t seek_error_rate = 100;
    std::uint32_t command_timeouts = 0;
    std::uint32_t interface_errors = 0;
    std::uint32_t crc_errors = 0;
    double cache_hit_rate = 0.0;
    double write_amplification = 0.0;
    std::uint32_t queue_full_events = 0;
    std::uint32_t daily_timeouts = 0;
    std::string current_power_state = "Unknown";
    std::uint32_t pending_sector_count = 0;
    std::uint32_t uncorrectable_sector_count = 0;
    std::int32_t temperature_warning_threshold = 0;
    std::int32_t temperature_critical_threshold = 0;
    double power_consumption_watts = 0.0;
    bool supports_power_management = false;
    bool supports_encryption = false;
    bool encryption_enabled = false;
    bool supports_secure_erase = false;
    double wear_leveling_indicator = 0.0;
    std::uint32_t program_erase_cycles = 0;
    std::uint32_t reserve_block_count = 0;
    double controller_temperature_celsius = 0.0;
    std::uint32_t pcie_link_errors = 0;
    std::uint32_t load_cycle_count = 0;
    std::uint32_t g_sense_error_rate = 0;
    std::uint32_t hardware_ecc_recovered = 0;
    std::string background_scan_status = "Not supported";
    std::uint32_t background_scan_progress = 0;
    std::uint32_t background_scan_errors = 0;
    std::vector<SmartTemperatureHistoryEntry> temperature_history;
};

}  // namespace korvalis::hardware
