/*
 * Copies the hardware layer's records into the sections of a TelemetrySnapshot. Each Fill function
 * writes one section from one record or list and, for most sections, names its source in the
 * data_sources map under a section key such as "CPU" or "Network". Every text field passes through
 * MakeValidUtf8, and negative counts in the records, which mean not available, become 0 in the
 * unsigned wire fields. Storage takes the longest path: ComputeStorageTotals sums the disks,
 * BuildStorageSummary turns the totals and per-disk figures into text, and FillStorageTelemetry
 * puts that text into data_sources before listing each device. MergeDiskSnapshot and
 * MarkSectionUnavailable let a caller add another snapshot's disks or record a section that
 * failed.
 */
#include "telemetry_population.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include "Core/shared-utils/text_utils.h"
#include "telemetry_conversions.h"

namespace korvalis::service {

namespace {

using korvalis::util::MakeValidUtf8;

// Negative counts mean "not available" in the records; the unsigned wire fields carry 0 then.
std::uint64_t Unsigned(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// %f always prints six decimals, so 1.5 becomes "1.500000" and 0 becomes "0.000000".
std::string FixedText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", v);
    return buf;
}

// Joins f's text for each item with " / ", e.g. temperatures 38 and 41 become "38C / 41C"; an
// empty list gives an empty string and a single item no separator.
template <typename T, typename F>
std::string JoinEach(const std::vector<T>& items, F&& f) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += " / ";
        out += f(items[i]);
    }
    return out;
}

// Overwrites any value already under the key, so a later call for the same key wins.
void SetSource(korvalis::TelemetrySnapshot* snapshot, const std::string& key, const std::string& value) {
    (*snapshot->mutable_data_sources())[key] = value;
}

const char* SourceName(hardware::DataSource s) { return hardware::DataSourceName(s); }

// The two point lists are copied independently, each in its own order; the callers below only call
// this when the curve has temperature points.
template <typename Curve>
void FillCurve(const Curve& curve, korvalis::FanCurve* out) {
    for (double t : curve.temperature_points) out->add_temperature_points(t);
    for (double s : curve.speed_points) out->add_speed_points(s);
    out->set_curve_type(curve.curve_type);
    out->set_is_custom(curve.is_custom);
}

}  // namespace

// Converts to 100 ns ticks and splits them with floor division, so a time before the epoch still
// gets nanos in 0..999,999,900: ticks -5 give seconds 0 and rest -5, corrected to seconds -1 and
// rest 9,999,995, or 999,999,500 nanos. Precision below 100 ns is dropped, and without with_nanos
// only the floored seconds are kept.
void SetSnapshotTime(korvalis::TelemetrySnapshot* snapshot, std::chrono::system_clock::time_point now,
                     bool with_nanos) {
    using namespace std::chrono;
    const auto ticks =
        duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(now.time_since_epoch()).count();
    auto* ts = snapshot->mutable_timestamp();
    std::int64_t seconds = ticks / 10'000'000;
    std::int64_t rest = ticks % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --seconds;
    }
    ts->set_seconds(seconds);
    ts->set_nanos(with_nanos ? static_cast<std::int32_t>(rest * 100) : 0);
}

void FillCpuTelemetry(const hardware::CpuInfo& info, korvalis::TelemetrySnapshot* snapshot) {
    auto* cpu = snapshot->mutable_cpu();
    // A reported usage of 0 or less counts as missing and falls back to the mean of the per-core
    // figures, e.g. cores at 20 and 40 give 30; with no cores either, the load stays 0.
    double utilization = 0.0;
    if (info.usage_percent > 0.0) {
        utilization = info.usage_percent;
    } else if (!info.core_usages.empty()) {
        utilization = std::accumulate(info.core_usages.begin(), info.core_usages.end(), 0.0) /
                      static_cast<double>(info.core_usages.size());
    }
    // The clamp applies to either source, so a figure of 104 is sent as 100 and a negative one as
    // 0.
    cpu->set_utilization_percent(std::clamp(utilization, 0.0, 100.0));
    cpu->set_temperature_celsius(info.temperature);
    // The highest per-core frequency wins over the base frequency when it is positive; MHz become
    // GHz, so 3600 gives 3.6.
    double mhz = info.base_frequency;
    if (!info.core_frequencies.empty()) {
        double top = *std::max_element(info.core_frequencies.begin(), info.core_frequencies.end());
        if (top > 0.0) mhz = top;
    }
    cpu->set_frequency_ghz(mhz / 1000.0);
    cpu->set_voltage_volts(info.voltage);
    // The three per-core lists are copied separately, so their lengths follow the record's own
    // lists.
    for (double v : info.core_usages) cpu->add_core_usages(v);
    for (double v : info.core_frequencies) cpu->add_core_frequencies(v);
    for (double v : info.core_temperatures) cpu->add_core_temperatures(v);
    // A negative fan reading, meaning not available, becomes 0 rpm.
    cpu->set_fan_rpm(static_cast<std::uint32_t>(Unsigned(info.fan_rpm)));
    cpu->set_power_watts(info.power);
    cpu->set_c_states(MakeValidUtf8(info.c_states));
    cpu->set_p_states(MakeValidUtf8(info.p_states));
    cpu->set_turbo_boost_enabled(info.turbo_boost_enabled);
    cpu->set_turbo_boost_status(MakeValidUtf8(info.turbo_boost_status));
    SetSource(snapshot, "CPU", SourceName(info.data_source));
}

void FillGpuTelemetry(const hardware::GpuInfo& info, korvalis::TelemetrySnapshot* snapshot) {
    auto* gpu = snapshot->add_gpus();
    // A GPU without a name gets the id "GPU0".
    gpu->set_device_id(info.name.empty() ? std::string("GPU0") : MakeValidUtf8(info.name));
    gpu->set_utilization_percent(info.usage_percent);
    gpu->set_core_clock_mhz(info.core_clock);
    gpu->set_memory_clock_mhz(info.memory_clock);
    gpu->set_temperature_celsius(info.temperature);
    // VRAM used and total pass through Unsigned, so a negative reading is sent as 0 MB.
    gpu->set_vram_usage_mb(Unsigned(info.vram_used_mb));
    gpu->set_hot_spot_temperature_celsius(info.hot_spot_temperature);
    gpu->set_shader_clock_mhz(info.shader_clock);
    gpu->set_memory_controller_load_percent(info.memory_controller_load_percent);
    gpu->set_bus_interface_load_percent(info.bus_interface_load_percent);
    gpu->set_video_engine_load_percent(info.video_engine_load_percent);
    gpu->set_power_watts(info.power);
    gpu->set_voltage_volts(info.voltage);
    gpu->set_vram_total_mb(Unsigned(info.vram_total_mb));
    gpu->set_driver_installed(info.driver_installed);
    gpu->set_driver_status_message(MakeValidUtf8(info.driver_status_message));
    gpu->set_bus_interface_load_max_percent(info.bus_interface_load_max_percent);
    gpu->set_video_engine_load_max_percent(info.video_engine_load_max_percent);
    // Per-fan readings win and are named GPU_FAN_0, GPU_FAN_1 and so on; without them a single
    // GPU_FAN entry appears only for a positive rpm, so a GPU with no fan reading gets no fan
    // list.
    if (!info.fans.empty()) {
        for (std::size_t i = 0; i < info.fans.size(); ++i) {
            auto* fan = gpu->add_fan_speeds();
            fan->set_fan_id("GPU_FAN_" + std::to_string(i));
            // A negative fan rpm is sent as 0; the duty cycle is copied as it is.
            fan->set_rpm(static_cast<std::uint32_t>(Unsigned(info.fans[i].rpm)));
            fan->set_duty_cycle_percent(info.fans[i].percent);
        }
    } else if (info.fan_rpm > 0) {
        auto* fan = gpu->add_fan_speeds();
        fan->set_fan_id("GPU_FAN");
        // fan_rpm is known positive in this branch, so the cast needs no clamp.
        fan->set_rpm(static_cast<std::uint32_t>(info.fan_rpm));
        fan->set_duty_cycle_percent(info.fan_percent);
    }
    SetSource(snapshot, "GPU", SourceName(info.data_source));
}

void FillMemoryTelemetry(const hardware::MemoryInfo& info, korvalis::TelemetrySnapshot* snapshot) {
    auto* ram = snapshot->mutable_ram();
    ram->set_utilization_percent(info.usage_percent);
    // Each count passes through Unsigned, so a negative record value, which means not available,
    // is sent as 0.
    ram->set_available_mb(Unsigned(info.available_mb));
    ram->set_page_file_usage_mb(Unsigned(info.page_file_used_mb));
    ram->set_page_file_total_mb(Unsigned(info.page_file_total_mb));
    // Memory errors and memory voltage are always sent as 0.
    ram->set_memory_errors(0);
    ram->set_voltage_volts(0.0);
    ram->set_total_mb(Unsigned(info.total_mb));
    ram->set_used_mb(Unsigned(info.used_mb));
    // The virtual figures repeat the page file figures: virtual total and used are the page file
    // total and used.
    ram->set_virtual_total_mb(Unsigned(info.page_file_total_mb));
    ram->set_virtual_used_mb(Unsigned(info.page_file_used_mb));
    ram->set_virtual_available_mb(Unsigned(info.page_file_available_mb));
    ram->set_paged_pool_mb(info.paged_pool_mb);
    ram->set_nonpaged_pool_mb(info.nonpaged_pool_mb);
    ram->set_committed_mb(info.committed_mb);
    ram->set_cached_mb(info.cached_mb);
    // One module entry per record module, in input order, with each text field made valid UTF-8.
    for (const auto& m : info.modules) {
        auto* out = ram->add_modules();
        out->set_module_number(m.module_number);
        out->set_manufacturer(MakeValidUtf8(m.manufacturer));
        out->set_part_number(MakeValidUtf8(m.part_number));
        out->set_memory_type(MakeValidUtf8(m.memory_type));
        out->set_rated_speed(MakeValidUtf8(m.rated_speed));
        out->set_configured_speed(MakeValidUtf8(m.configured_speed));
        out->set_capacity(MakeValidUtf8(m.capacity));
        out->set_serial_number(MakeValidUtf8(m.serial_number));
        out->set_form_factor(MakeValidUtf8(m.form_factor));
        out->set_bank_label(MakeValidUtf8(m.bank_label));
        out->set_voltage(MakeValidUtf8(m.voltage));
        out->set_capacity_bytes(m.capacity_bytes);
        out->set_speed_mhz(m.speed_mhz);
        out->set_configured_speed_mhz(m.configured_speed_mhz);
        out->set_voltage_volts(m.voltage_volts);
    }
    ram->set_memory_type(MakeValidUtf8(info.memory_type));
    ram->set_memory_speed(MakeValidUtf8(info.memory_speed));
    ram->set_memory_manufacturer(MakeValidUtf8(info.memory_manufacturer));
    ram->set_memory_form_factor(MakeValidUtf8(info.memory_form_factor));
    ram->set_module_count(info.module_count);
    ram->set_bank_count(info.bank_count);
    ram->set_swap_total_mb(Unsigned(info.swap_total_mb));
    ram->set_swap_used_mb(Unsigned(info.swap_used_mb));
    SetSource(snapshot, "Memory", SourceName(info.data_source));
}

// Sums over all disks: sizes are added in bytes and converted once at the end, temperatures are
// averaged over disks that report one, and usage is taken over the reachable bytes. Empty input
// gives all zeros, since every sum stays 0 and both divisions are guarded.
StorageTotals ComputeStorageTotals(const std::vector<hardware::DiskInfo>& disks) {
    StorageTotals t;
    double temp_sum = 0.0;
    int temp_count = 0;
    // Summed in bytes: whole GiB per volume would drop every volume under 1 GiB.
    std::uint64_t total = 0, used = 0, free = 0;
    for (const auto& d : disks) {
        total += d.total_bytes;
        used += d.used_bytes;
        free += d.free_bytes;
        // Only disks with a positive temperature count toward the average, so a disk without a
        // sensor does not drag it down: 38 and 0 average to 38.
        if (d.temperature_celsius > 0.0) {
            temp_sum += d.temperature_celsius;
            ++temp_count;
        }
    }
    // Bytes become binary gigabytes: 1,073,741,824 bytes give 1.0.
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    t.total_gb = static_cast<double>(total) / kGiB;
    t.used_gb = static_cast<double>(used) / kGiB;
    t.free_gb = static_cast<double>(free) / kGiB;
    t.average_temperature = temp_count > 0 ? temp_sum / temp_count : 0.0;
    // Each volume's share is df's (used of what users can reach: used + free); over all volumes
    // it is their used bytes of their reachable bytes, so one volume's total is its own figure.
    const std::uint64_t reach = used + free;
    // E.g. 60 GiB used and 20 GiB free on a 100 GiB volume gives 60 / 80 = 75 %, not 60 %.
    t.usage_percent = reach > 0 ? static_cast<double>(used) / static_cast<double>(reach) * 100.0 : 0.0;
    return t;
}

std::map<std::string, std::string> BuildStorageSummary(const std::vector<hardware::DiskInfo>& disks,
                                                       const StorageTotals& totals) {
    // A std::map, so the entries come out sorted by key when the caller copies them into
    // data_sources.
    std::map<std::string, std::string> m;
    // Totals keep six decimals, e.g. 465.5 GiB gives "465.500000".
    m["storage_total_gb"] = FixedText(totals.total_gb);
    m["storage_used_gb"] = FixedText(totals.used_gb);
    m["storage_free_gb"] = FixedText(totals.free_gb);
    // The average temperature is truncated to whole degrees, so 38.7 gives "38".
    m["storage_avg_temp"] = std::to_string(static_cast<std::int64_t>(totals.average_temperature));
    m["storage_disk_count"] = std::to_string(disks.size());
    m["storage_usage_percent"] = FixedText(totals.usage_percent);
    // Each per-disk list has one entry per disk, in input order, joined by " / "; temperatures and
    // usage percents are truncated to integers first.
    m["storage_temperatures"] = JoinEach(disks, [](const hardware::DiskInfo& d) {
        return std::to_string(static_cast<std::int64_t>(d.temperature_celsius)) + "C";
    });
    m["storage_used_individual"] =
        JoinEach(disks, [](const hardware::DiskInfo& d) { return std::to_string(d.used_gb) + " GB"; });
    m["storage_free_individual"] =
        JoinEach(disks, [](const hardware::DiskInfo& d) { return std::to_string(d.free_gb) + " GB"; });
    m["storage_capacity_individual"] =
        JoinEach(disks, [](const hardware::DiskInfo& d) { return std::to_string(d.total_gb) + " GB"; });
    m["storage_usage_percents"] = JoinEach(disks, [](const hardware::DiskInfo& d) {
        return std::to_string(static_cast<std::int64_t>(d.usage_percent));
    });
    return m;
}

void FillStorageTelemetry(const std::vector<hardware::DiskInfo>& disks,
                          korvalis::TelemetrySnapshot* snapshot) {
    // No disks leave the snapshot untouched: no summary keys and no device entries.
    if (disks.empty()) return;
    // The summary goes into data_sources, under the storage_* keys, rather than into fields of its
    // own.
    for (const auto& [key, value] : BuildStorageSummary(disks, ComputeStorageTotals(disks))) {
        SetSource(snapshot, key, value);
    }
    for (const auto& d : disks) {
        auto* s = snapshot->add_storage_devices();
        // The record's drive_letter becomes the device id.
        s->set_device_id(MakeValidUtf8(d.drive_letter));
        s->set_device_type(MakeValidUtf8(d.device_type));
        // Throughput is the sum of read and write speed, e.g. read 3 and write 6 give 9.
        s->set_io_throughput_mbps(d.read_speed_mbps + d.write_speed_mbps);
        s->set_read_speed_mbps(d.read_speed_mbps);
        s->set_write_speed_mbps(d.write_speed_mbps);
        s->set_smart_status(MakeValidUtf8(d.smart_status));
        // Both utilization_percent and usage_percent carry the disk's usage_percent.
        s->set_utilization_percent(d.usage_percent);
        // Gigabyte counts go through Unsigned, so a negative, not-available figure becomes 0; the
        // byte counts below are copied as they are.
        s->set_total_gb(Unsigned(d.total_gb));
        s->set_used_gb(Unsigned(d.used_gb));
        s->set_free_gb(Unsigned(d.free_gb));
        s->set_total_bytes(d.total_bytes);
        s->set_used_bytes(d.used_bytes);
        s->set_free_bytes(d.free_bytes);
        s->set_usage_percent(d.usage_percent);
        s->set_temperature_celsius(d.temperature_celsius);
        s->set_model_family(MakeValidUtf8(d.model_family));
        s->set_model(MakeValidUtf8(d.model));
        s->set_serial_number(MakeValidUtf8(d.serial_number));
        s->set_firmware_version(MakeValidUtf8(d.firmware_version));
        s->set_interface_type(MakeValidUtf8(d.interface_type));
        s->set_interface_speed(MakeValidUtf8(d.interface_speed));
        s->set_form_factor(MakeValidUtf8(d.form_factor));
        s->set_rotation_rate_rpm(d.rotation_rate_rpm);
        for (double t : d.temperature_sensors) s->add_temperature_sensors(t);
        for (const auto& n : d.temperature_sensor_names) s->add_temperature_sensor_names(MakeValidUtf8(n));
        s->set_available_spare_percent(d.available_spare_percent);
        s->set_available_spare_threshold(d.available_spare_threshold);
        s->set_percentage_used(d.percentage_used);
        s->set_data_units_read(d.data_units_read);
        s->set_data_units_written(d.data_units_written);
        s->set_host_read_commands(d.host_read_commands);
        s->set_host_write_commands(d.host_write_commands);
        s->set_controller_busy_time_minutes(d.controller_busy_time_minutes);
        s->set_critical_warning(d.critical_warning);
        s->set_power_cycles(d.power_cycles);
        s->set_power_on_hours(d.power_on_hours);
        s->set_unsafe_shutdowns(d.unsafe_shutdowns);
        s->set_media_errors(d.media_errors);
        s->set_reallocated_sectors(d.reallocated_sectors);
        s->set_pending_sectors(d.pending_sectors);
        s->set_min_temperature(d.min_temperature);
        s->set_max_temperature(d.max_temperature);
        s->set_time_above_60c_minutes(d.time_above_60c_minutes);
        s->set_time_above_70c_minutes(d.time_above_70c_minutes);
        s->set_time_above_80c_minutes(d.time_above_80c_minutes);
        s->set_active_time_percent(d.active_time_percent);
        s->set_average_response_time_ms(d.average_response_time_ms);
        s->set_queue_length(d.queue_length);
        s->set_read_iops(d.read_iops);
        s->set_write_iops(d.write_iops);
        s->set_read_latency_ms(d.read_latency_ms);
        s->set_write_latency_ms(d.write_latency_ms);
        s->set_thermal_throttling_active(d.thermal_throttling_active);
        for (const auto& a : d.smart_attributes) {
            auto* out = s->add_smart_attributes();
            out->set_id(a.id);
            out->set_name(MakeValidUtf8(a.name));
            // Attribute values go through Unsigned before the narrowing cast, so negative values
            // become 0.
            out->set_current_value(static_cast<std::uint32_t>(Unsigned(a.current_value)));
            out->set_worst_value(static_cast<std::uint32_t>(Unsigned(a.worst_value)));
            out->set_threshold(a.threshold);
            out->set_raw_value(a.raw_value);
            out->set_status(MakeValidUtf8(a.status));
            out->set_description(MakeValidUtf8(a.description));
        }
        s->set_total_bytes_written(d.total_bytes_written);
        s->set_total_bytes_read(d.total_bytes_read);
        s->set_estimated_remaining_life_days(d.estimated_remaining_life_days);
        s->set_wear_leveling_count(d.wear_leveling_count);
        s->set_thermal_state(MakeValidUtf8(d.thermal_state));
        s->set_performance_calculating(d.performance_calculating);
        s->set_bytes_per_sector(d.bytes_per_sector);
        s->set_physical_bytes_per_sector(d.physical_bytes_per_sector);
        s->set_is_removable(d.is_removable);
        s->set_supports_trim(d.supports_trim);
        s->set_write_cache_enabled(d.write_cache_enabled);
        s->set_command_queuing_enabled(d.command_queuing_enabled);
        s->set_max_queue_depth(d.max_queue_depth);
        s->set_predictive_failure(d.predictive_failure);
        s->set_bad_sector_count(d.bad_sector_count);
        s->set_pending_sector_count(d.pending_sector_count);
        s->set_uncorrectable_sector_count(d.uncorrectable_sector_count);
        s->set_temperature_warning_threshold(d.temperature_warning_threshold);
        s->set_temperature_critical_threshold(d.temperature_critical_threshold);
        s->set_power_consumption_watts(d.power_consumption_watts);
        s->set_supports_power_management(d.supports_power_management);
        s->set_current_power_state(MakeValidUtf8(d.current_power_state));
        s->set_supports_encryption(d.supports_encryption);
        s->set_encryption_enabled(d.encryption_enabled);
        s->set_supports_secure_erase(d.supports_secure_erase);
        s->set_wear_leveling_indicator(d.wear_leveling_indicator);
        s->set_program_erase_cycles(d.program_erase_cycles);
        s->set_reserve_block_count(d.reserve_block_count);
        s->set_controller_temperature_celsius(d.controller_temperature_celsius);
        s->set_pcie_link_errors(d.pcie_link_errors);
        s->set_seek_error_rate(d.seek_error_rate);
        s->set_command_timeouts(d.command_timeouts);
        s->set_interface_errors(d.interface_errors);
        s->set_crc_errors(d.crc_errors);
        s->set_cache_hit_rate(d.cache_hit_rate);
        s->set_write_amplification(d.write_amplification);
        s->set_queue_full_events(d.queue_full_events);
        s->set_daily_timeouts(d.daily_timeouts);
        s->set_load_cycle_count(d.load_cycle_count);
        s->set_g_sense_error_rate(d.g_sense_error_rate);
        s->set_hardware_ecc_recovered(d.hardware_ecc_recovered);
        s->set_background_scan_status(MakeValidUtf8(d.background_scan_status));
        s->set_background_scan_progress(d.background_scan_progress);
        s->set_background_scan_errors(d.background_scan_errors);
        for (const auto& h : d.temperature_history) {
            auto* out = s->add_temperature_history();
            // Each history entry's interval becomes hours_ago, and its minutes_valid the minutes
            // spent at that temperature.
            out->set_hours_ago(h.interval);
            out->set_temperature_celsius(h.temperature_celsius);
            out->set_minutes_at_temperature(h.minutes_valid);
        }
    }
}

// Every sensor list is copied entry by entry in input order, each entry with its own valid flag
// and, where the record has one, its data source.
void FillMotherboardTelemetry(const hardware::MotherboardInfo& info, korvalis::TelemetrySnapshot* snapshot) {
    auto* mb = snapshot->mutable_motherboard();
    for (const auto& v : info.voltage_sensors) {
        auto* out = mb->add_voltage_sensors();
        out->set_name(MakeValidUtf8(v.name));
        out->set_rail(MakeValidUtf8(v.rail));
        out->set_voltage_volts(v.voltage);
        out->set_min_voltage(v.min_voltage);
        out->set_max_voltage(v.max_voltage);
        out->set_nominal_voltage(v.nominal_voltage);
        out->set_is_valid(v.is_valid);
        out->set_data_source(SourceName(v.data_source));
    }
    for (const auto& f : info.fan_sensors) {
        auto* out = mb->add_enhanced_fans();
        out->set_name(MakeValidUtf8(f.name));
        out->set_location(MakeValidUtf8(f.location));
        out->set_rpm(static_cast<std::uint32_t>(Unsigned(f.rpm)));
        out->set_duty_cycle_percent(f.duty_cycle_percent);
        out->set_max_rpm(static_cast<std::uint32_t>(Unsigned(f.max_rpm)));
        out->set_is_controllable(f.is_controllable);
        out->set_is_valid(f.is_valid);
        out->set_pwm_percentage(f.pwm_percentage);
        out->set_target_temperature(f.target_temperature);
        out->set_fan_type(MakeValidUtf8(f.fan_type));
        out->set_control_mode(MakeValidUtf8(f.control_mode));
        // A curve is attached only when it has temperature points; otherwise current_curve stays
        // unset.
        if (!f.curve.temperature_points.empty()) FillCurve(f.curve, out->mutable_current_curve());
    }
    for (const auto& c : info.fan_controls) {
        auto* out = mb->add_fan_capabilities();
        out->set_fan_id(MakeValidUtf8(c.fan_id));
        out->set_is_controllable(c.is_controllable);
        out->set_control_mode(MakeValidUtf8(c.control_mode));
        out->set_target_temperature(c.target_temperature);
        out->set_min_rpm(c.min_rpm);
        out->set_max_rpm(c.max_rpm);
        if (!c.fan_curve.temperature_points.empty()) FillCurve(c.fan_curve, out->mutable_fan_curve());
    }
    for (const auto& c : info.control_sensors) {
        auto* out = mb->add_control_sensors();
        out->set_name(MakeValidUtf8(c.name));
        out->set_control_type(MakeValidUtf8(c.control_type));
        out->set_percentage(c.percentage);
        out->set_target_value(c.target_value);
        out->set_is_controllable(c.is_controllable);
        out->set_is_valid(c.is_valid);
        out->set_data_source(SourceName(c.data_source));
    }
    for (const auto& c : info.clock_sensors) {
        auto* out = mb->add_clock_sensors();
        out->set_name(MakeValidUtf8(c.name));
        out->set_clock_type(MakeValidUtf8(c.clock_type));
        out->set_frequency_mhz(c.frequency_mhz);
        out->set_base_frequency_mhz(c.base_frequency_mhz);
        out->set_is_valid(c.is_valid);
        out->set_data_source(SourceName(c.data_source));
    }
    for (const auto& d : info.data_sensors) {
        auto* out = mb->add_data_sensors();
        out->set_name(MakeValidUtf8(d.name));
        out->set_data_type(MakeValidUtf8(d.data_type));
        out->set_rate_mbps(d.rate_mbps);
        out->set_max_rate_mbps(d.max_rate_mbps);
        out->set_is_valid(d.is_valid);
        out->set_data_source(SourceName(d.data_source));
    }
    for (const auto& l : info.load_sensors) {
        auto* out = mb->add_load_sensors();
        out->set_name(MakeValidUtf8(l.name));
        out->set_load_type(MakeValidUtf8(l.load_type));
        out->set_load_percent(l.load_percent);
        out->set_max_load_percent(l.max_load_percent);
        out->set_is_valid(l.is_valid);
        out->set_data_source(SourceName(l.data_source));
    }
    // Each VRM record is listed once, with its valid flag, like the other sensor lists.
    for (const auto& v : info.vrm_sensors) {
        auto* out = mb->add_vrm_sensors();
        out->set_name(MakeValidUtf8(v.name));
        out->set_temperature_celsius(v.temperature_celsius);
        out->set_voltage_volts(v.voltage_volts);
        out->set_current_amperes(v.current_amperes);
        out->set_power_watts(v.power_watts);
        out->set_is_valid(v.is_valid);
    }
    mb->set_chipset_temperature_celsius(info.chipset_temperature);
    mb->set_pch_temperature_celsius(info.pch_temperature);
    mb->set_system_temperature_celsius(info.system_temperature);
    // The RGB status is always created, even when the board reports no RGB support.
    auto* rgb = mb->mutable_rgb_status();
    rgb->set_is_supported(info.rgb_supported);
    rgb->set_is_enabled(info.rgb_enabled);
    // An empty RGB mode or color is sent as "Unknown".
    rgb->set_mode(info.rgb_mode.empty() ? std::string("Unknown") : MakeValidUtf8(info.rgb_mode));
    rgb->set_color(info.rgb_color.empty() ? std::string("Unknown") : MakeValidUtf8(info.rgb_color));
    rgb->set_brightness_percent(static_cast<std::uint32_t>(info.rgb_brightness_percent));
    rgb->set_speed_percent(static_cast<std::uint32_t>(info.rgb_speed_percent));
    for (const auto& m : info.rgb_available_modes) rgb->add_available_modes(MakeValidUtf8(m));
    for (const auto& b : info.batteries) {
        // Batteries not present are skipped entirely, so is_present is true in every listed
        // battery.
        if (!b.is_present) continue;
        auto* out = mb->add_batteries();
        out->set_name(MakeValidUtf8(b.name));
        out->set_charge_percent(b.charge_percent);
        out->set_voltage(b.voltage);
        out->set_current(b.current);
        out->set_power_watts(b.power_watts);
        out->set_capacity_wh(b.capacity_wh);
        out->set_design_capacity_wh(b.design_capacity_wh);
        out->set_wear_level_percent(b.wear_level_percent);
        out->set_temperature(b.temperature);
        out->set_charge_cycles(b.charge_cycles);
        out->set_status(MakeValidUtf8(b.status));
        out->set_health(MakeValidUtf8(b.health));
        out->set_time_remaining_minutes(b.time_remaining_minutes);
        out->set_is_present(b.is_present);
    }
    SetSource(snapshot, "Motherboard", SourceName(info.data_source));
}

// Returns how many adapters were added to the snapshot.
std::size_t FillNetworkTelemetry(const std::vector<hardware::NetworkAdapterInfo>& adapters,
                                 korvalis::TelemetrySnapshot* snapshot) {
    std::size_t added = 0;
    for (const auto& a : adapters) {
        // Adapters without a name are skipped and not counted.
        if (a.adapter_name.empty()) continue;
        auto* n = snapshot->add_network_adapters();
        n->set_adapter_id(MakeValidUtf8(a.adapter_id));
        // Throughput is download plus upload, e.g. 0.75 + 0.25 = 1.0.
        n->set_throughput_mbps(a.download_mbps + a.upload_mbps);
        n->set_upload_mbps(a.upload_mbps);
        n->set_download_mbps(a.download_mbps);
        n->set_latency_ms(a.latency_ms);
        n->set_adapter_name(MakeValidUtf8(a.adapter_name));
        n->set_ip_address(MakeValidUtf8(a.ip_address));
        n->set_manufacturer(MakeValidUtf8(a.manufacturer));
        n->set_model(MakeValidUtf8(a.model));
        n->set_connection_type(MakeValidUtf8(a.connection_type));
        n->set_is_wireless(a.is_wireless);
        n->set_latency_host(MakeValidUtf8(a.latency_host));
        n->set_mac_address(MakeValidUtf8(a.mac_address));
        n->set_subnet_mask(MakeValidUtf8(a.subnet_mask));
        n->set_default_gateway(MakeValidUtf8(a.default_gateway));
        // DNS servers are copied in order.
        for (const auto& d : a.dns_servers) n->add_dns_servers(MakeValidUtf8(d));
        n->set_is_connected(a.is_connected);
        n->set_link_speed_mbps(a.link_speed_mbps);
        n->set_duplex_mode(MakeValidUtf8(a.duplex_mode));
        n->set_description(MakeValidUtf8(a.description));
        n->set_bytes_sent(a.bytes_sent);
        n->set_bytes_received(a.bytes_received);
        n->set_packets_sent(a.packets_sent);
        n->set_packets_received(a.packets_received);
        n->set_errors_sent(a.errors_sent);
        n->set_errors_received(a.errors_received);
        n->set_physical_medium(MakeValidUtf8(a.physical_medium));
        n->set_connection_state(MakeValidUtf8(a.connection_state));
        n->set_driver_version(MakeValidUtf8(a.driver_version));
        n->set_driver_date(MakeValidUtf8(a.driver_date));
        n->set_mtu_size(a.mtu_size);
        n->set_packets_discarded_in(a.packets_discarded_in);
        n->set_packets_discarded_out(a.packets_discarded_out);
        n->set_multicast_packets_in(a.multicast_packets_in);
        n->set_multicast_packets_out(a.multicast_packets_out);
        n->set_broadcast_packets_in(a.broadcast_packets_in);
        n->set_broadcast_packets_out(a.broadcast_packets_out);
        n->set_network_utilization_percent(a.network_utilization_percent);
        n->set_dhcp_enabled(a.dhcp_enabled);
        ++added;
    }
    // The source is named only when at least one adapter was listed, so an empty list leaves no
    // "Network" key.
    if (added > 0) SetSource(snapshot, "Network", "Linux network interfaces");
    return added;
}

void FillSystemSummary(const hardware::SystemSummary& summary, korvalis::TelemetrySnapshot* snapshot) {
    // Both or nothing: an unread figure would otherwise read as 0.
    if (!summary.uptime_seconds || !summary.process_count) return;
    // Reached only with both values present, so the system section exists exactly when both were
    // read and otherwise stays unset.
    auto* system = snapshot->mutable_system();
    system->set_uptime_seconds(*summary.uptime_seconds);
    system->set_process_count(*summary.process_count);
}

// Copies one process record: disk rates are set by ConvertDiskRates, network byte rates are
// divided by kBytesPerSecondPerMbit, and the byte totals are copied unconverted.
void ConvertProcessInfo(const hardware::ProcessInfo& p, korvalis::ProcessMetrics* out) {
    out->set_pid(p.pid);
    out->set_name(MakeValidUtf8(p.name));
    out->set_executable_path(MakeValidUtf8(p.executablePath));
    out->set_cpu_percent(p.cpuPercent);
    out->set_memory_mb(p.memoryMB);
    out->set_private_memory_mb(p.privateMemoryMB);
    out->set_private_working_set_mb(p.privateWorkingSetMB);
    out->set_gpu_memory_mb(p.gpuMemoryMB);
    out->set_gpu_memory_committed(p.gpuMemoryCommittedMB);
    out->set_gpu_percent(p.gpuPercent);
    out->set_gpu_engine(MakeValidUtf8(p.gpuEngine));
    out->set_gpu_data_source(MakeValidUtf8(p.gpuDataSource));
    ConvertDiskRates(p, out);
    // The same unit as the network-process list gives these fields.
    out->set_network_recv_mbps(p.networkReceiveRate / kBytesPerSecondPerMbit);
    out->set_network_send_mbps(p.networkSendRate / kBytesPerSecondPerMbit);
    out->set_network_io_mbps(p.networkTotalRate / kBytesPerSecondPerMbit);
    out->set_network_total_recv_bytes(p.networkBytesReceived);
    out->set_network_total_send_bytes(p.networkBytesSent);
    out->set_connections_count(p.connections);
    out->set_parent_name(MakeValidUtf8(p.parentName));
    out->set_state(MakeValidUtf8(p.state));
    out->set_uptime_seconds(p.uptimeSeconds);
    out->set_start_time_ticks(p.startTime);
}

void FillProcessTelemetry(const std::vector<hardware::ProcessInfo>& by_cpu,
                          const std::vector<hardware::ProcessInfo>& by_memory,
                          korvalis::TelemetrySnapshot* snapshot) {
    // The CPU list is copied whole and in order; the memory list then adds only pids the CPU list
    // lacks. E.g. by_cpu {10, 20} and by_memory {20, 30} give 10, 20, 30.
    std::unordered_set<std::uint32_t> seen;
    for (const auto& p : by_cpu) {
        // Pids are recorded without a check, so a pid repeated within by_cpu is listed each time.
        seen.insert(p.pid);
        ConvertProcessInfo(p, snapshot->add_top_processes());
    }
    for (const auto& p : by_memory) {
        // insert returns false in .second for a pid already seen, so that process is skipped.
        if (!seen.insert(p.pid).second) continue;
        ConvertProcessInfo(p, snapshot->add_top_processes());
    }
}

void MergeDiskSnapshot(const korvalis::TelemetrySnapshot& disk, korvalis::TelemetrySnapshot* target) {
    // Appends the devices after any already in target, and each source key overwrites the
    // target's; merging the same disk snapshot twice lists its devices twice.
    for (const auto& d : disk.storage_devices()) *target->add_storage_devices() = d;
    for (const auto& [key, value] : disk.data_sources()) (*target->mutable_data_sources())[key] = value;
}

void MarkSectionUnavailable(korvalis::TelemetrySnapshot* snapshot, const std::string& key,
                            const std::string& reason) {
    // The reason follows the "Unavailable: " prefix, which marks the section's source entry as a
    // failure rather than a source name.
    SetSource(snapshot, key, "Unavailable: " + MakeValidUtf8(reason));
}

}  // namespace korvalis::service
