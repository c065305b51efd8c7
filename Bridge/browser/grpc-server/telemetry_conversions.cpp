/*
 * Turns collected process, hardware and decision records into the protobuf messages of the RPC
 * answers. Every text copied into a message goes through MakeValidUtf8 first so the message stays
 * serialisable. The disk and network process entries share one identity step and differ in the
 * rate figures they add. Inventory building adds components in a fixed order and keeps the CPU and
 * board entries to attach sensor counts last. Both decision record kinds go through one filler
 * that differs only in the tier text and which time counts as the last update.
 */
#include "telemetry_conversions.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Core/shared-utils/sensor_data.h"
#include "Core/shared-utils/text_utils.h"
#include "telemetry_population.h"

namespace korvalis::service {

namespace {

using korvalis::util::MakeValidUtf8;

// Multiplying a byte count by this gives MiB: 1048576 bytes per second becomes 1.0 MiB/s.
constexpr double kMiB = 1.0 / (1024.0 * 1024.0);

// Memory sizes in MiB, as the fields' names say; the running time and the kernel's start time (0
// where the process could not be read) as in every process list.
void ConvertIdentity(const hardware::ProcessInfo& p, korvalis::ProcessMetrics* out) {
    out->set_pid(p.pid);
    out->set_name(MakeValidUtf8(p.name));
    out->set_executable_path(MakeValidUtf8(p.executablePath));
    out->set_cpu_percent(p.cpuPercent);
    out->set_memory_mb(p.memoryMB);
    out->set_private_memory_mb(p.privateMemoryMB);
    out->set_private_working_set_mb(p.privateWorkingSetMB);
    out->set_uptime_seconds(p.uptimeSeconds);
    out->set_start_time_ticks(p.startTime);
}

std::string FixedText(double v) {
    char buf[64];
    // %f always prints six decimals, so a base frequency of 3600 becomes "3600.000000".
    std::snprintf(buf, sizeof(buf), "%f", v);
    return buf;
}

std::string OrUnknown(const std::string& text) {
    // An empty text becomes the literal Unknown; any other text is only made valid UTF-8, so blank
    // board fields are reported as Unknown rather than left empty.
    return text.empty() ? std::string("Unknown") : MakeValidUtf8(text);
}

const char* BoolText(bool v) { return v ? "true" : "false"; }

std::uint64_t TicksToMillis(std::int64_t ticks) {
    // Divides by 10000 ticks per millisecond, so 170000000000010000 gives 17000000000001; zero and
    // negative ticks give 0 instead of wrapping to a huge unsigned value.
    return ticks > 0 ? static_cast<std::uint64_t>(ticks / 10000) : 0;
}

// Reason codes are appended in order, so the record should start empty as ToDecisionRecord gives
// it; calling this on a filled record would add to its codes.
void FillDecision(const std::string& id, const ProposedEvent& p, double confidence, const char* tier,
                  std::int64_t first_detected, std::int64_t last_updated,
                  const std::vector<std::string>& reasons, korvalis::DecisionRecord* r) {
    r->set_id(MakeValidUtf8(id));
    r->set_component_type(MakeValidUtf8(p.component_type));
    r->set_component_id(MakeValidUtf8(p.component_id));
    r->set_metric_name(MakeValidUtf8(p.metric_name));
    r->set_summary(MakeValidUtf8(p.summary));
    r->set_evidence(MakeValidUtf8(p.evidence));
    r->set_confidence(confidence);
    r->set_tier(tier);
    r->set_first_detected_ms(TicksToMillis(first_detected));
    r->set_last_updated_ms(TicksToMillis(last_updated));
    for (const auto& code : reasons) r->add_reason_codes(MakeValidUtf8(code));
    // The key comes from the event itself; the tests show it as type, id and metric joined by
    // colons, e.g. GPU:gpu0:temperature.
    r->set_proposal_key(MakeValidUtf8(p.Key()));
    r->set_source(MakeValidUtf8(p.source));
}

}  // namespace

std::uint32_t ProcessListLimit(std::uint32_t requested) {
    // Examples: 0 gives 10, 3 stays 3, while 10001 and a client's -1 read as 4294967295 both give
    // 10000.
    if (requested == 0) return kDefaultProcessListLimit;
    return std::min(requested, kMaxProcessListLimit);
}

void ConvertDiskRates(const hardware::ProcessInfo& p, korvalis::ProcessMetrics* out) {
    out->set_disk_measured(p.diskMeasured);
    // Clearing rather than skipping matters for reused messages: a figure left from an earlier
    // entry would otherwise sit beside disk_measured false, and stale rates in the record are
    // never copied.
    if (!p.diskMeasured) {
        out->clear_disk_read_mbps();
        out->clear_disk_write_mbps();
        out->clear_disk_io_mbps();
        return;
    }
    out->set_disk_read_mbps(p.diskReadBytesPerSec * kMiB);
    out->set_disk_write_mbps(p.diskWriteBytesPerSec * kMiB);
    // The sum is taken in bytes before scaling; 0.5 MiB/s read plus 1.5 MiB/s written gives 2.0.
    out->set_disk_io_mbps((p.diskReadBytesPerSec + p.diskWriteBytesPerSec) * kMiB);
}

void ConvertDiskProcessInfo(const hardware::ProcessInfo& p, korvalis::ProcessMetrics* out) {
    ConvertIdentity(p, out);
    ConvertDiskRates(p, out);
}

void ConvertNetworkProcessInfo(const hardware::ProcessInfo& p, korvalis::ProcessMetrics* out) {
    ConvertIdentity(p, out);
    // Rates divide by bytes per second per megabit, so 250000 B/s received reads as 2.0; the total
    // byte counters below are copied unscaled.
    out->set_network_recv_mbps(p.networkReceiveRate / kBytesPerSecondPerMbit);
    out->set_network_send_mbps(p.networkSendRate / kBytesPerSecondPerMbit);
    out->set_network_io_mbps((p.networkSendRate + p.networkReceiveRate) / kBytesPerSecondPerMbit);
    out->set_network_total_recv_bytes(p.networkBytesReceived);
    out->set_network_total_send_bytes(p.networkBytesSent);
    out->set_connections_count(p.connections);
    out->set_parent_name(MakeValidUtf8(p.parentName));
    out->set_state(MakeValidUtf8(p.state));
}

std::uint64_t UnixMillis(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Times before 1970 give 0 instead of wrapping to a huge unsigned value, as the -5 ms test
    // case shows.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void AppendInventoryComponents(const InventoryRecords& r, korvalis::HardwareInventory* inventory) {
    // The CPU component is always added first, and its pointer is kept so its sensor count can be
    // set after every other component has been appended.
    auto* cpu = inventory->add_components();
    cpu->set_component_type("CPU");
    cpu->set_model(MakeValidUtf8(r.cpu.name));
    {
        auto& p = *cpu->mutable_properties();
        p["cores"] = std::to_string(r.cpu.cores);
        // threads goes through a signed cast, so a value of 0xFFFFFFFF prints as -1.
        p["threads"] = std::to_string(static_cast<std::int32_t>(r.cpu.threads));
        p["base_frequency"] = FixedText(r.cpu.base_frequency);
        p["l1Cache"] = MakeValidUtf8(r.cpu.l1_cache);
        p["l2Cache"] = MakeValidUtf8(r.cpu.l2_cache);
        p["l3Cache"] = MakeValidUtf8(r.cpu.l3_cache);
        // A socket count of 0 is reported as Unknown rather than as 0.
        p["sockets"] = r.cpu.sockets > 0 ? std::to_string(r.cpu.sockets) : std::string("Unknown");
        p["socket_designation"] = MakeValidUtf8(r.cpu.socket_designation);
        p["manufacturing_process"] = MakeValidUtf8(r.cpu.manufacturing_process);
        p["stepping"] = MakeValidUtf8(r.cpu.stepping);
        if (!r.cpu.die_size.empty()) p["die_size"] = MakeValidUtf8(r.cpu.die_size);
    }

    // With no GPU name no GPU component is added at all, which moves every later component one
    // index down.
    if (!r.gpu.name.empty()) {
        auto* gpu = inventory->add_components();
        gpu->set_component_type("GPU");
        gpu->set_model(MakeValidUtf8(r.gpu.name));
        auto& p = *gpu->mutable_properties();
        p["memory_mb"] = std::to_string(r.gpu.vram_total_mb);
        p["vram_type"] = MakeValidUtf8(r.gpu.vram_type);
        p["driver_version"] = MakeValidUtf8(r.gpu.driver_version);
        p["pcie_generation"] = std::to_string(r.gpu.pcie_generation);
        p["pcie_lanes"] = std::to_string(r.gpu.pcie_lanes);
        p["bus_width"] = std::to_string(r.gpu.bus_width);
        p["driver_installed"] = BoolText(r.gpu.driver_installed);
        // The data source is spelled by hardware::DataSourceName, e.g. Direct in the tests.
        p["data_source"] = hardware::DataSourceName(r.gpu.data_source);
        if (!r.gpu.driver_status_message.empty())
            p["driver_status"] = MakeValidUtf8(r.gpu.driver_status_message);
    }

    // Memory is always added and carries only its total size.
    auto* memory = inventory->add_components();
    memory->set_component_type("Memory");
    (*memory->mutable_properties())["total_mb"] = std::to_string(r.memory.total_mb);

    for (const auto& d : r.disks) {
        auto* disk = inventory->add_components();
        disk->set_component_type("Storage");
        // A disk with no model is named by its drive letter, e.g. "/", so the model field is not
        // left empty.
        disk->set_model(MakeValidUtf8(d.model.empty() ? d.drive_letter : d.model));
        disk->set_manufacturer(MakeValidUtf8(d.manufacturer));
        disk->set_serial_number(MakeValidUtf8(d.serial_number));
        auto& p = *disk->mutable_properties();
        p["total_gb"] = std::to_string(d.total_gb);
        p["type"] = MakeValidUtf8(d.device_type);
        p["drive_letter"] = MakeValidUtf8(d.drive_letter);
        p["interface"] = MakeValidUtf8(d.interface_type);
        p["firmware"] = MakeValidUtf8(d.firmware_version);
    }

    const auto& b = r.board;
    auto* board = inventory->add_components();
    board->set_component_type("Motherboard");
    board->set_manufacturer(OrUnknown(b.manufacturer));
    board->set_model(OrUnknown(b.model));
    {
        auto& p = *board->mutable_properties();
        p["bios_version"] = OrUnknown(b.bios_version);
        p["bios_date"] = OrUnknown(b.bios_date);
        p["socket"] = OrUnknown(b.socket);
        p["form_factor"] = OrUnknown(b.form_factor);
        p["superio_chip"] = OrUnknown(b.superio_chip);
        p["motherboard_serial"] = OrUnknown(b.motherboard_serial);
        p["motherboard_part_number"] = OrUnknown(b.motherboard_part_number);
        p["motherboard_version"] = OrUnknown(b.motherboard_version);
        p["smbios_version"] = OrUnknown(b.smbios_version);
        p["smbios_major_version"] = OrUnknown(b.smbios_major_version);
        p["smbios_minor_version"] = OrUnknown(b.smbios_minor_version);
        p["rgb_supported"] = BoolText(b.rgb_supported);
        // Modes are joined with commas and no spaces, e.g. Static,Breathing; with no modes the key
        // is left out entirely.
        if (!b.rgb_available_modes.empty()) {
            std::string modes;
            for (std::size_t i = 0; i < b.rgb_available_modes.size(); ++i) {
                if (i > 0) modes += ',';
                modes += b.rgb_available_modes[i];
            }
            p["rgb_available_modes"] = MakeValidUtf8(modes);
        }
    }

    // The sensor counts, added once every component is in place.
    (*cpu->mutable_properties())["sensor_count"] = std::to_string(r.cpu_sensor_count);
    auto& bp = *board->mutable_properties();
    // These counts are the sizes of the board's sensor lists, not readings, so empty lists give
    // "0".
    bp["voltage_sensor_count"] = std::to_string(b.voltage_sensors.size());
    bp["temperature_sensor_count"] = std::to_string(b.temperature_sensors.size());
    bp["fan_sensor_count"] = std::to_string(b.fan_sensors.size());
}

korvalis::DecisionRecord ToDecisionRecord(const EarlyWarningRecord& w) {
    korvalis::DecisionRecord r;
    // An early warning reports its own last_updated time, unlike an alarm.
    FillDecision(w.id, w.event, w.confidence, "early_warning", w.first_detected, w.last_updated,
                 w.reason_codes, &r);
    return r;
}

korvalis::DecisionRecord ToDecisionRecord(const AlarmRecord& a) {
    korvalis::DecisionRecord r;
    // An alarm's last update is the time its proposal was last submitted.
    FillDecision(a.id, a.event, a.confidence, "alarm", a.first_detected, a.event.timestamp, a.reason_codes,
                 &r);
    return r;
}

}  // namespace korvalis::service
