/*
 * Renders one TelemetrySnapshot as a compact JSON object whose contents depend on the active view.
 * BuildSensorsJson hands a JsonWriter to WriteSensors, which picks the sections for the view and
 * calls one writer per section (CPU, RAM, GPUs, motherboard, network adapters, storage). Each
 * section writer opens a scoped Members object on the shared writer; Members begins the JSON
 * object on construction, closes it on destruction, and offers helpers that skip a member when its
 * value is zero, empty, non-positive or false. The dashboard view also copies the storage_ entries
 * of data_sources, lists volume ids and parses the storage summary figures out of those text
 * entries.
 */
#include "sensors_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "Core/shared-utils/json_writer.h"

namespace korvalis::utils {

namespace {

using korvalis::util::JsonWriter;

// The members of one JSON object, written through the shared writer: reals in its number form
// ("%g", six significant digits), a figure that was not measured (NaN, infinite) as null. Most
// members are left out when they carry no value.
class Members {
  public:
    // The object is closed in the destructor, so a nested Members must leave scope before its
    // parent writes its next key.
    explicit Members(JsonWriter& w) : w_(w) { w_.BeginObject(); }
    ~Members() { w_.EndObject(); }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // Starts a member; its value is written to the returned writer.
    JsonWriter& Key(std::string_view name) { return w_.Key(name); }

    // Always written; NaN or infinity comes out as null through the writer.
    void Real(std::string_view name, double v) { w_.Field(name, v); }
    // A NaN fails the comparison, so it is dropped here, unlike RealIfNonZero; zero and negative
    // values are dropped too.
    void RealIfPositive(std::string_view name, double v) {
        if (v > 0.0) Real(name, v);
    }
    // A NaN is not equal to zero, so it is written (as null).
    void RealIfNonZero(std::string_view name, double v) {
        if (v != 0.0) Real(name, v);
    }
    // Goes through the real form, so large counts lose digits: 2000000 is written as 2e+06.
    void RealFromInt(std::string_view name, std::uint64_t v) { Real(name, static_cast<double>(v)); }
    void RealFromIntIfNonZero(std::string_view name, std::uint64_t v) {
        if (v != 0) RealFromInt(name, v);
    }
    // Passes the integer type through to the writer unchanged, so the value is written exactly.
    template <typename Int>
    void Integer(std::string_view name, Int v) {
        w_.Field(name, v);
    }
    template <typename Int>
    void IntegerIfNonZero(std::string_view name, Int v) {
        if (v != 0) Integer(name, v);
    }
    // Written even when empty.
    void Text(std::string_view name, const std::string& v) { w_.Field(name, v); }
    void TextIfNonEmpty(std::string_view name, const std::string& v) {
        if (!v.empty()) Text(name, v);
    }
    // A false flag is left out entirely, never written as false.
    void TrueIf(std::string_view name, bool v) {
        if (v) w_.Field(name, true);
    }

  private:
    // Borrowed; the writer must outlive this object.
    JsonWriter& w_;
};

// Always emits the brackets, so an empty list becomes []; callers that want no member for an empty
// list check its size first.
template <typename List, typename F>
void AppendArray(JsonWriter& w, const List& items, F&& each) {
    w.BeginArray();
    for (const auto& item : items) each(w, item);
    w.EndArray();
}

void AppendRealArray(JsonWriter& w, const google::protobuf::RepeatedField<double>& values) {
    AppendArray(w, values, [](JsonWriter& o, double v) { o.Value(v); });
}

// ---- sections ---------------------------------------------------------------------------

void WriteCpu(JsonWriter& out, const korvalis::CpuTelemetry& cpu, int view) {
    Members o(out);
    // The extra members below are written only in the CPU view; the dashboard and motherboard
    // views stop after frequency.
    const bool detail = view == kViewCpu;
    // Always written, so an empty snapshot still shows a utilization of 0.
    o.Real("utilizationPercent", cpu.utilization_percent());
    o.RealIfPositive("temperatureCelsius", cpu.temperature_celsius());
    o.RealIfPositive("frequencyGhz", cpu.frequency_ghz());
    if (!detail) return;
    o.RealIfPositive("voltageVolts", cpu.voltage_volts());
    // A NaN core reading inside the array is written as null, as in [40,null].
    if (cpu.core_usages_size() > 0) AppendRealArray(o.Key("coreUsages"), cpu.core_usages());
    if (cpu.core_temperatures_size() > 0) AppendRealArray(o.Key("coreTemperatures"), cpu.core_temperatures());
    o.IntegerIfNonZero("fanRpm", cpu.fan_rpm());
    o.RealIfPositive("powerWatts", cpu.power_watts());
}

// Whole seconds: six significant digits would round an uptime of days to tens of seconds.
void WriteSystem(JsonWriter& out, const korvalis::SystemSummary& system) {
    Members o(out);
    // NaN, infinity and negative values become 0 first, because converting them to an unsigned
    // integer is undefined; the cast then truncates, so 1234567.89 is written as 1234567.
    const double uptime =
        std::isfinite(system.uptime_seconds()) ? std::max(system.uptime_seconds(), 0.0) : 0.0;
    o.Integer("uptimeSeconds", static_cast<std::uint64_t>(uptime));
    o.Integer("processCount", system.process_count());
}

// Every member is optional, so a module with nothing set is written as {}.
void WriteModule(JsonWriter& out, const korvalis::MemoryModuleInfo& m) {
    Members o(out);
    o.TextIfNonEmpty("manufacturer", m.manufacturer());
    o.TextIfNonEmpty("partNumber", m.part_number());
    o.TextIfNonEmpty("memoryType", m.memory_type());
    o.TextIfNonEmpty("serialNumber", m.serial_number());
    o.TextIfNonEmpty("bankLabel", m.bank_label());
    o.TextIfNonEmpty("formFactor", m.form_factor());
    o.RealFromIntIfNonZero("ratedSpeed", m.speed_mhz());
    o.RealFromIntIfNonZero("configuredSpeed", m.configured_speed_mhz());
    o.RealIfPositive("voltage", m.voltage_volts());
    // A capacity text, when present, wins over the byte count.
    if (!m.capacity().empty()) {
        o.Text("capacity", m.capacity());
    } else if (m.capacity_bytes() != 0) {
        // Adds 0.5 then truncates, rounding to the nearest whole GiB: 1 << 33 bytes is 8.5 before
        // truncation and gives "8 GB"; 3 << 29 bytes (1.5 GiB) gives "2 GB"; 1 << 29 bytes gives
        // "1 GB".
        const double gib = static_cast<double>(m.capacity_bytes()) / 1073741824.0 + 0.5;
        o.Text("capacity", std::to_string(static_cast<std::int64_t>(gib)) + " GB");
    }
}

void WriteRam(JsonWriter& out, const korvalis::RamTelemetry& ram, int view) {
    Members o(out);
    o.Real("utilizationPercent", ram.utilization_percent());
    o.IntegerIfNonZero("availableMb", ram.available_mb());
    // Outside the memory view only utilization and available memory are written.
    if (view != kViewMemory) return;
    o.IntegerIfNonZero("totalMb", ram.total_mb());
    o.IntegerIfNonZero("usedMb", ram.used_mb());
    o.IntegerIfNonZero("pageFileUsageMb", ram.page_file_usage_mb());
    o.IntegerIfNonZero("pageFileTotalMb", ram.page_file_total_mb());
    // The kernel's Committed_AS and CommitLimit: the charge may pass the limit, which the
    // page-file figures (capped at the limit) cannot show.
    o.IntegerIfNonZero("committedMb", ram.committed_mb());
    o.IntegerIfNonZero("commitLimitMb", ram.page_file_total_mb());
    // Always printed: 0 means no swap is configured, which the page shows as such.
    o.Integer("swapTotalMb", ram.swap_total_mb());
    o.Integer("swapUsedMb", ram.swap_used_mb());
    o.TextIfNonEmpty("memoryType", ram.memory_type());
    o.TextIfNonEmpty("memorySpeed", ram.memory_speed());
    o.TextIfNonEmpty("memoryManufacturer", ram.memory_manufacturer());
    o.TextIfNonEmpty("memoryFormFactor", ram.memory_form_factor());
    // The counts are written only when positive, so a zero or negative count is left out.
    if (ram.module_count() > 0) o.Integer("moduleCount", ram.module_count());
    if (ram.bank_count() > 0) o.Integer("bankCount", ram.bank_count());
    if (ram.modules_size() > 0) AppendArray(o.Key("modules"), ram.modules(), WriteModule);
}

void WriteGpu(JsonWriter& out, const korvalis::GpuTelemetry& g, int view) {
    Members o(out);
    // Written even when empty, as are the utilization figure that follows it.
    o.Text("deviceId", g.device_id());
    o.Real("utilizationPercent", g.utilization_percent());
    o.RealIfPositive("temperatureCelsius", g.temperature_celsius());
    o.RealFromIntIfNonZero("vramUsageMb", g.vram_usage_mb());
    // The clocks, loads, power and fans below belong only to the GPU view.
    if (view != kViewGpu) return;
    o.RealIfPositive("coreClockMhz", g.core_clock_mhz());
    o.RealIfPositive("memoryClockMhz", g.memory_clock_mhz());
    o.RealIfPositive("shaderClockMhz", g.shader_clock_mhz());
    o.RealIfPositive("memoryControllerLoadPercent", g.memory_controller_load_percent());
    o.RealIfPositive("busInterfaceLoadPercent", g.bus_interface_load_percent());
    o.RealIfPositive("busInterfaceLoadMaxPercent", g.bus_interface_load_max_percent());
    o.RealIfPositive("videoEngineLoadPercent", g.video_engine_load_percent());
    o.RealIfPositive("videoEngineLoadMaxPercent", g.video_engine_load_max_percent());
    o.RealIfPositive("hotSpotTemperatureCelsius", g.hot_spot_temperature_celsius());
    o.RealIfPositive("powerWatts", g.power_watts());
    o.RealIfPositive("voltageVolts", g.voltage_volts());
    if (g.fan_speeds_size() > 0) {
        AppendArray(o.Key("fanSpeeds"), g.fan_speeds(), [](JsonWriter& s, const korvalis::FanSpeed& f) {
            // Each fan becomes its own object; the rpm is written even when 0.
            Members fan(s);
            fan.Text("fanId", f.fan_id());
            fan.RealFromInt("rpm", f.rpm());
        });
    }
}

// Shared by both fan message types, which only need an rpm() accessor.
template <typename Fan>
void WriteRpmOnly(JsonWriter& out, const Fan& f) {
    Members o(out);
    o.RealFromInt("rpm", f.rpm());
}

void WriteVoltage(JsonWriter& out, const korvalis::VoltageSensor& v) {
    Members o(out);
    o.TextIfNonEmpty("name", v.name());
    // The reading is always written; the range and nominal values are kept even as NaN (written as
    // null), since only exact zero drops them.
    o.Real("voltageVolts", v.voltage_volts());
    o.RealIfNonZero("minVoltage", v.min_voltage());
    o.RealIfNonZero("maxVoltage", v.max_voltage());
    o.RealIfNonZero("nominalVoltage", v.nominal_voltage());
    o.TrueIf("isValid", v.is_valid());
    o.TextIfNonEmpty("dataSource", v.data_source());
}

void WriteVrm(JsonWriter& out, const korvalis::VRMSensor& v) {
    Members o(out);
    o.TextIfNonEmpty("name", v.name());
    // A NaN reading is kept and written as null.
    o.RealIfNonZero("temperatureCelsius", v.temperature_celsius());
    o.RealIfNonZero("voltageVolts", v.voltage_volts());
    o.RealIfNonZero("currentAmperes", v.current_amperes());
    o.RealIfNonZero("powerWatts", v.power_watts());
    o.TrueIf("isValid", v.is_valid());
}

void WriteControl(JsonWriter& out, const korvalis::ControlSensor& c) {
    Members o(out);
    o.TextIfNonEmpty("name", c.name());
    o.TextIfNonEmpty("controlType", c.control_type());
    o.RealIfNonZero("percentage", c.percentage());
    o.RealIfNonZero("targetValue", c.target_value());
    o.TrueIf("isControllable", c.is_controllable());
    o.TrueIf("isValid", c.is_valid());
    o.TextIfNonEmpty("dataSource", c.data_source());
}

void WriteClock(JsonWriter& out, const korvalis::ClockSensor& c) {
    Members o(out);
    o.TextIfNonEmpty("name", c.name());
    o.TextIfNonEmpty("clockType", c.clock_type());
    o.RealIfNonZero("frequencyMhz", c.frequency_mhz());
    o.RealIfNonZero("baseFrequencyMhz", c.base_frequency_mhz());
    o.TrueIf("isValid", c.is_valid());
    o.TextIfNonEmpty("dataSource", c.data_source());
}

void WriteData(JsonWriter& out, const korvalis::DataSensor& d) {
    Members o(out);
    o.TextIfNonEmpty("name", d.name());
    o.TextIfNonEmpty("dataType", d.data_type());
    o.RealIfNonZero("rateMbps", d.rate_mbps());
    o.RealIfNonZero("maxRateMbps", d.max_rate_mbps());
    o.TrueIf("isValid", d.is_valid());
    o.TextIfNonEmpty("dataSource", d.data_source());
}

void WriteLoad(JsonWriter& out, const korvalis::LoadSensor& l) {
    Members o(out);
    o.TextIfNonEmpty("loadType", l.load_type());
    o.RealIfNonZero("loadPercent", l.load_percent());
    o.RealIfNonZero("maxLoadPercent", l.max_load_percent());
    o.TrueIf("isValid", l.is_valid());
    o.TextIfNonEmpty("dataSource", l.data_source());
}

// Temperatures and fan lists come first, then view-only sensor groups, then the counts; the counts
// are written in every view that reaches this writer.
void WriteMotherboard(JsonWriter& out, const korvalis::MotherboardTelemetry& mb, int view) {
    Members o(out);
    o.RealIfPositive("chipsetTemperatureCelsius", mb.chipset_temperature_celsius());
    o.RealIfPositive("pchTemperatureCelsius", mb.pch_temperature_celsius());
    o.RealIfPositive("systemTemperatureCelsius", mb.system_temperature_celsius());
    // Both fan lists are always written, as [] when empty.
    AppendArray(o.Key("enhancedFans"), mb.enhanced_fans(), WriteRpmOnly<korvalis::MotherboardFanSensor>);
    AppendArray(o.Key("systemFans"), mb.system_fans(), WriteRpmOnly<korvalis::FanSpeed>);
    if (view == kViewMotherboard) {
        // Unlike the groups below, the voltage list is written even when empty.
        AppendArray(o.Key("voltageSensors"), mb.voltage_sensors(), WriteVoltage);
        if (mb.vrm_sensors_size() > 0) AppendArray(o.Key("vrmSensors"), mb.vrm_sensors(), WriteVrm);
        if (mb.control_sensors_size() > 0)
            AppendArray(o.Key("controlSensors"), mb.control_sensors(), WriteControl);
        if (mb.clock_sensors_size() > 0) AppendArray(o.Key("clockSensors"), mb.clock_sensors(), WriteClock);
        if (mb.data_sensors_size() > 0) AppendArray(o.Key("dataSensors"), mb.data_sensors(), WriteData);
        if (mb.load_sensors_size() > 0) AppendArray(o.Key("loadSensors"), mb.load_sensors(), WriteLoad);
        if (mb.has_msi_features()) {
            const auto& msi = mb.msi_features();
            // Scoped to this block so the msiFeatures object closes before rgbStatus or the counts
            // are keyed.
            Members m(o.Key("msiFeatures"));
            // Always the fixed text "MSI"; the message's own data_source is not read.
            m.Text("dataSource", "MSI");
            m.TrueIf("gamingModeEnabled", msi.gaming_mode_enabled());
            m.TrueIf("silentModeEnabled", msi.silent_mode_enabled());
            m.TextIfNonEmpty("activeProfile", msi.active_profile());
        }
        if (mb.has_rgb_status()) {
            const auto& rgb = mb.rgb_status();
            Members r(o.Key("rgbStatus"));
            r.TrueIf("isSupported", rgb.is_supported());
            r.TrueIf("isEnabled", rgb.is_enabled());
            r.TextIfNonEmpty("mode", rgb.mode());
            r.RealFromIntIfNonZero("brightnessPercent", rgb.brightness_percent());
        }
    }
    o.Integer("voltageSensorsCount", mb.voltage_sensors_size());
    o.Integer("batteriesCount", mb.batteries_size());
    // Counts every listed sensor group; one load sensor, one battery, one voltage sensor and one
    // enhanced fan give 4.
    o.Integer("sensorsTotal", mb.load_sensors_size() + mb.data_sensors_size() + mb.clock_sensors_size() +
                                  mb.control_sensors_size() + mb.vrm_sensors_size() + mb.batteries_size() +
                                  mb.system_fans_size() + mb.voltage_sensors_size() +
                                  mb.enhanced_fans_size());
}

void WriteAdapter(JsonWriter& out, const korvalis::NetworkTelemetry& n, bool detail) {
    Members o(out);
    // The id and the three rates are written even when empty or 0, so each adapter object has at
    // least these four members.
    o.Text("adapterId", n.adapter_id());
    o.Real("throughputMbps", n.throughput_mbps());
    o.Real("uploadMbps", n.upload_mbps());
    o.Real("downloadMbps", n.download_mbps());
    o.RealIfPositive("latencyMs", n.latency_ms());
    o.TextIfNonEmpty("latencyHost", n.latency_host());
    o.TextIfNonEmpty("connectionType", n.connection_type());
    o.TextIfNonEmpty("adapterName", n.adapter_name());
    o.TextIfNonEmpty("model", n.model());
    // The rest is written only in the network view, where every adapter is listed.
    if (!detail) return;
    o.TextIfNonEmpty("description", n.description());
    o.TextIfNonEmpty("manufacturer", n.manufacturer());
    o.TextIfNonEmpty("interfaceType", n.connection_type());
    o.TextIfNonEmpty("physicalMedium", n.physical_medium());
    o.TextIfNonEmpty("connectionState", n.connection_state());
    o.TextIfNonEmpty("macAddress", n.mac_address());
    o.TextIfNonEmpty("ipAddress", n.ip_address());
    o.TextIfNonEmpty("subnetMask", n.subnet_mask());
    o.TextIfNonEmpty("defaultGateway", n.default_gateway());
    if (n.dns_servers_size() > 0) {
        // Each DNS server becomes one string in the array.
        AppendArray(o.Key("dnsServers"), n.dns_servers(),
                    [](JsonWriter& s, const std::string& v) { s.Value(v); });
    }
    o.TrueIf("isConnected", n.is_connected());
    o.TrueIf("isWireless", n.is_wireless());
    // Integer counters are written exactly, not through the real form, and only when non-zero.
    o.IntegerIfNonZero("linkSpeedMbps", n.link_speed_mbps());
    o.TextIfNonEmpty("duplexMode", n.duplex_mode());
    o.TextIfNonEmpty("driverVersion", n.driver_version());
    o.TextIfNonEmpty("driverDate", n.driver_date());
    o.IntegerIfNonZero("mtuSize", n.mtu_size());
    o.IntegerIfNonZero("bytesSent", n.bytes_sent());
    o.IntegerIfNonZero("bytesReceived", n.bytes_received());
    o.IntegerIfNonZero("packetsSent", n.packets_sent());
    o.IntegerIfNonZero("packetsReceived", n.packets_received());
    o.IntegerIfNonZero("errorsSent", n.errors_sent());
    o.IntegerIfNonZero("errorsReceived", n.errors_received());
    o.IntegerIfNonZero("packetsDiscardedIn", n.packets_discarded_in());
    o.IntegerIfNonZero("packetsDiscardedOut", n.packets_discarded_out());
    o.IntegerIfNonZero("multicastPacketsIn", n.multicast_packets_in());
    o.IntegerIfNonZero("multicastPacketsOut", n.multicast_packets_out());
    o.IntegerIfNonZero("broadcastPacketsIn", n.broadcast_packets_in());
    o.IntegerIfNonZero("broadcastPacketsOut", n.broadcast_packets_out());
    o.RealIfPositive("networkUtilizationPercent", n.network_utilization_percent());
    o.TrueIf("dhcpEnabled", n.dhcp_enabled());
}

// Every adapter-style optional member is skipped when empty or zero; the device id, the three GB
// sizes and both percentages are always written, so an aggregate entry still carries zeros.
void WriteStorageDevice(JsonWriter& out, const korvalis::StorageTelemetry& d) {
    Members o(out);
    o.Text("deviceId", d.device_id());
    o.TextIfNonEmpty("deviceType", d.device_type());
    o.TextIfNonEmpty("model", d.model());
    o.TextIfNonEmpty("modelFamily", d.model_family());
    o.TextIfNonEmpty("serialNumber", d.serial_number());
    o.TextIfNonEmpty("firmwareVersion", d.firmware_version());
    o.TextIfNonEmpty("interfaceType", d.interface_type());
    o.TextIfNonEmpty("interfaceSpeed", d.interface_speed());
    o.TextIfNonEmpty("formFactor", d.form_factor());
    // Written even when 0.
    o.Integer("totalGb", d.total_gb());
    o.Integer("usedGb", d.used_gb());
    o.Integer("freeGb", d.free_gb());
    o.IntegerIfNonZero("totalBytes", d.total_bytes());
    o.IntegerIfNonZero("usedBytes", d.used_bytes());
    o.IntegerIfNonZero("freeBytes", d.free_bytes());
    o.Real("usagePercent", d.usage_percent());
    o.Real("utilizationPercent", d.utilization_percent());
    o.RealIfPositive("temperatureCelsius", d.temperature_celsius());
    o.RealIfPositive("minTemperature", d.min_temperature());
    o.RealIfPositive("maxTemperature", d.max_temperature());
    o.TextIfNonEmpty("thermalState", d.thermal_state());
    o.TrueIf("thermalThrottlingActive", d.thermal_throttling_active());
    o.RealIfPositive("ioThroughputMbps", d.io_throughput_mbps());
    o.RealIfPositive("readSpeedMbps", d.read_speed_mbps());
    o.RealIfPositive("writeSpeedMbps", d.write_speed_mbps());
    o.IntegerIfNonZero("readIops", d.read_iops());
    o.IntegerIfNonZero("writeIops", d.write_iops());
    o.RealIfPositive("readLatencyMs", d.read_latency_ms());
    o.RealIfPositive("writeLatencyMs", d.write_latency_ms());
    o.RealIfPositive("averageResponseTimeMs", d.average_response_time_ms());
    o.IntegerIfNonZero("queueLength", d.queue_length());
    o.RealIfPositive("activeTimePercent", d.active_time_percent());
    o.IntegerIfNonZero("rotationRateRpm", d.rotation_rate_rpm());
    o.IntegerIfNonZero("powerCycles", d.power_cycles());
    o.IntegerIfNonZero("powerOnHours", d.power_on_hours());
    o.IntegerIfNonZero("unsafeShutdowns", d.unsafe_shutdowns());
    o.IntegerIfNonZero("mediaErrors", d.media_errors());
    o.IntegerIfNonZero("reallocatedSectors", d.reallocated_sectors());
    o.IntegerIfNonZero("pendingSectors", d.pending_sectors());
    o.TextIfNonEmpty("smartStatus", d.smart_status());
    o.RealIfPositive("availableSparePercent", d.available_spare_percent());
    o.RealIfPositive("availableSpareThreshold", d.available_spare_threshold());
    o.RealIfPositive("percentageUsed", d.percentage_used());
    o.IntegerIfNonZero("dataUnitsRead", d.data_units_read());
    o.IntegerIfNonZero("dataUnitsWritten", d.data_units_written());
    o.IntegerIfNonZero("totalBytesRead", d.total_bytes_read());
    o.IntegerIfNonZero("totalBytesWritten", d.total_bytes_written());
    o.IntegerIfNonZero("bytesPerSector", d.bytes_per_sector());
    o.IntegerIfNonZero("physicalBytesPerSector", d.physical_bytes_per_sector());
    o.TrueIf("isRemovable", d.is_removable());
    o.TrueIf("supportsTrim", d.supports_trim());
    o.TrueIf("writeCacheEnabled", d.write_cache_enabled());
    o.TrueIf("commandQueuingEnabled", d.command_queuing_enabled());
    o.IntegerIfNonZero("maxQueueDepth", d.max_queue_depth());
    o.TrueIf("predictiveFailure", d.predictive_failure());
    // Negative thresholds are non-zero and so are written, as with -5.
    o.IntegerIfNonZero("temperatureWarningThreshold", d.temperature_warning_threshold());
    o.IntegerIfNonZero("temperatureCriticalThreshold", d.temperature_critical_threshold());
    o.RealIfPositive("powerConsumptionWatts", d.power_consumption_watts());
    o.TrueIf("supportsPowerManagement", d.supports_power_management());
    o.TextIfNonEmpty("currentPowerState", d.current_power_state());
    o.TrueIf("supportsEncryption", d.supports_encryption());
    o.TrueIf("encryptionEnabled", d.encryption_enabled());
    o.TrueIf("supportsSecureErase", d.supports_secure_erase());
    o.RealIfPositive("wearLevelingIndicator", d.wear_leveling_indicator());
    o.IntegerIfNonZero("programEraseCycles", d.program_erase_cycles());
    o.IntegerIfNonZero("reserveBlockCount", d.reserve_block_count());
    o.RealIfPositive("controllerTemperatureCelsius", d.controller_temperature_celsius());
    o.IntegerIfNonZero("pcieLinkErrors", d.pcie_link_errors());
}

// The snapshot's data sources in key order (the map itself has no stable order).
std::map<std::string_view, std::string_view> SortedSources(const korvalis::TelemetrySnapshot& s) {
    // The keys and values are views into the snapshot's own strings, so the result is valid only
    // while the snapshot lives.
    std::map<std::string_view, std::string_view> sorted;
    for (const auto& [key, value] : s.data_sources()) sorted.emplace(key, value);
    return sorted;
}

// Case-sensitive; the bare prefix "storage_" counts as a storage key.
bool IsStorageKey(std::string_view key) { return key.starts_with("storage_"); }

// Base-10 integer from the start of `text` (leading white space, sign, digits); 0 when there
// is no number or it is out of range.
std::int64_t LeadingInteger(const std::string& text) {
    // strtoll only sets errno on failure, so a stale ERANGE from an earlier call would otherwise
    // zero a valid number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // No digits read gives 0 ("abc", ""), as does overflow ("99999999999999999999"); parsing stops
    // at the first non-digit, so "512.4" gives 512 and "  -3" gives -3.
    if (end == text.c_str() || errno == ERANGE) return 0;
    return v;
}

// Same rules as LeadingInteger for a real; "12.5%" gives 12.5 and "nan" gives a NaN, which is
// later written as null.
double LeadingReal(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return 0.0;
    return v;
}

void WriteStorageSummary(JsonWriter& out, const korvalis::TelemetrySnapshot& s) {
    // Any entry missing from data_sources leaves its figure at 0.
    std::int64_t total = 0, used = 0, free = 0, temp = 0, count = 0;
    double usage = 0.0;
    const auto& sources = s.data_sources();
    // Returns null for an absent key, so that figure keeps its default.
    auto find = [&sources](const char* key) -> const std::string* {
        auto it = sources.find(key);
        return it == sources.end() ? nullptr : &it->second;
    };
    if (const auto* v = find("storage_total_gb")) total = LeadingInteger(*v);
    if (const auto* v = find("storage_used_gb")) used = LeadingInteger(*v);
    if (const auto* v = find("storage_free_gb")) free = LeadingInteger(*v);
    if (const auto* v = find("storage_avg_temp")) temp = LeadingInteger(*v);
    if (const auto* v = find("storage_disk_count")) count = LeadingInteger(*v);
    if (const auto* v = find("storage_usage_percent")) usage = LeadingReal(*v);
    // The object is opened only after all parsing, and every member is written even when 0.
    Members o(out);
    o.Integer("totalCapacityGB", total);
    o.Integer("totalUsedGB", used);
    o.Integer("totalFreeGB", free);
    o.Integer("avgTemp", temp);
    o.Integer("diskCount", count);
    o.Real("usagePercent", usage);
}

// Declared here so BuildSensorsJson can call it before its definition further down.
void WriteSensors(JsonWriter& out, int view, const korvalis::TelemetrySnapshot& s);

}  // namespace

bool IsVolumeId(const std::string& device_id) {
    // The empty check comes first so front() below is never called on an empty string.
    if (device_id.empty() || device_id == "ALL_DISKS") return false;
    // "C:" and "D:\" qualify by their colon, "/" and "/home" by the leading slash; "sda" does not.
    return device_id.find(':') != std::string::npos || device_id.front() == '/';
}

std::string BuildSensorsJson(int view, const korvalis::TelemetrySnapshot& s) {
    JsonWriter w;
    WriteSensors(w, view, s);
    // Takes the finished text out of the writer after the top-level object has closed.
    return std::move(w).Take();
}

namespace {

// Sections are written in a fixed order, and each is gated by the view; the top-level object
// closes when top leaves scope.
void WriteSensors(JsonWriter& out, int view, const korvalis::TelemetrySnapshot& s) {
    Members top(out);
    const bool dashboard = view == kViewDashboard;

    // The motherboard view also carries the CPU summary figures.
    if (dashboard || view == kViewCpu || view == kViewMotherboard) WriteCpu(top.Key("cpu"), s.cpu(), view);
    if (dashboard || view == kViewMemory) WriteRam(top.Key("ram"), s.ram(), view);
    // The gpus key is written only when there is at least one GPU, so no empty array appears.
    if ((dashboard || view == kViewGpu) && s.gpus_size() > 0) {
        JsonWriter& o = top.Key("gpus").BeginArray();
        for (int i = 0; i < s.gpus_size(); ++i) {
            WriteGpu(o, s.gpus(i), view);
            // The dashboard shows only the first GPU; the GPU view lists all of them.
            if (dashboard) break;
        }
        o.EndArray();
    }
    if ((dashboard || view == kViewMotherboard) && s.has_motherboard()) {
        WriteMotherboard(top.Key("motherboard"), s.motherboard(), view);
    }
    // Written in every view, including unknown ones, whenever there is an adapter.
    if (s.network_adapters_size() > 0) {
        const bool detail = view == kViewNetwork;
        JsonWriter& o = top.Key("networkAdapters").BeginArray();
        for (int i = 0; i < s.network_adapters_size(); ++i) {
            WriteAdapter(o, s.network_adapters(i), detail);
            // Outside the network view only the first adapter is written.
            if (!detail) break;
        }
        o.EndArray();
    }
    if (dashboard) {
        const auto sorted = SortedSources(s);
        bool any = false;
        // Scanned first so the dataSources object is left out entirely when no key is a storage
        // key.
        for (const auto& [key, value] : sorted) any = any || IsStorageKey(key);
        if (any) {
            Members o(top.Key("dataSources"));
            for (const auto& [key, value] : sorted) {
                // Keys come out in sorted order; the value is copied into a string because Text
                // takes a std::string.
                if (IsStorageKey(key)) o.Text(key, std::string(value));
            }
        }
        bool any_volume = false;
        // Checked first so the array is left out when no device id is a volume, such as only
        // "ALL_DISKS".
        for (const auto& d : s.storage_devices()) any_volume = any_volume || IsVolumeId(d.device_id());
        if (any_volume) {
            JsonWriter& o = top.Key("storageDriveLetters").BeginArray();
            for (const auto& d : s.storage_devices()) {
                if (IsVolumeId(d.device_id())) o.Value(d.device_id());
            }
            o.EndArray();
        }
        // Written in every dashboard frame, with zeros when the storage entries are absent.
        WriteStorageSummary(top.Key("storageSummary"), s);
        if (s.has_system()) WriteSystem(top.Key("system"), s.system());
    }
    // Storage devices appear only in the disk view, and only when there is at least one.
    if (view == kViewDisk && s.storage_devices_size() > 0) {
        AppendArray(top.Key("storageDevices"), s.storage_devices(), WriteStorageDevice);
    }
}

}  // namespace

}  // namespace korvalis::utils
