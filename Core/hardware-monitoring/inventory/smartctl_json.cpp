// Reading of smartctl --json replies into SmartData. Every member is type-checked before it is
// converted, so a malformed member is skipped and never throws.
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "Core/shared-utils/text_utils.h"

namespace korvalis::hardware {
namespace {

// Returns the member or a shared static null. Non-objects never reach find, and the returned
// reference stays valid after the call, which FirstMark relies on when it takes the addresses of
// results.
const Json::Value& Member(const Json::Value& v, const char* key) {
    static const Json::Value null;
    if (!v.isObject()) return null;
    const Json::Value* m = v.find(key, key + std::char_traits<char>::length(key));
    return m ? *m : null;
}

// True when the key exists, whatever its value's type, null included.
bool Has(const Json::Value& v, const char* key) { return v.isObject() && v.isMember(key); }

// Strings are made valid UTF-8, and booleans and numbers become their text form, so a numeric
// serial 12345 reads as "12345". Objects, arrays and null give nothing.
std::optional<std::string> Text(const Json::Value& v) {
    if (v.isString()) return util::MakeValidUtf8(v.asString());
    if (v.isBool() || v.isNumeric()) return v.asString();
    return std::nullopt;
}

// Accepts integers that fit T, or finite non-negative doubles up to T's maximum, truncated toward
// zero. Negative integers fail isUInt64 and are rejected, as is 4294967296 for a 32-bit T.
template <typename T>
std::optional<T> Unsigned(const Json::Value& v) {
    if (v.isUInt64()) {
        const auto u = v.asUInt64();
        if (u > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(u);
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(std::numeric_limits<T>::max()))
            return static_cast<T>(d);
    }
    return std::nullopt;
}

// Accepts int32 values and finite doubles within the int32 range, dropping the fraction; anything
// else gives nothing.
std::optional<std::int32_t> Signed32(const Json::Value& v) {
    if (v.isInt()) return v.asInt();
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (std::isfinite(d) && d >= -2147483648.0 && d <= 2147483647.0) return static_cast<std::int32_t>(d);
    }
    return std::nullopt;
}

// Any finite number, integer or real; strings, booleans, infinities and NaN give nothing.
std::optional<double> Real(const Json::Value& v) {
    if (v.isNumeric()) {
        const double d = v.asDouble();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

// On a missing or mistyped member the field is left untouched, so defaults and earlier reads
// survive. The other Read helpers follow the same rule, which makes the order of reads in
// ParseSmartctlJson significant.
void ReadText(const Json::Value& v, const char* key, std::string& out) {
    if (auto t = Text(Member(v, key))) out = *t;
}

template <typename T>
void ReadUnsigned(const Json::Value& v, const char* key, T& out) {
    if (auto u = Unsigned<T>(Member(v, key))) out = *u;
}

// A raw 64-bit value stored in a 32-bit field keeps its low 32 bits.
std::uint32_t Low32(std::uint64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFu); }

// 32-bit reads that land in 8-bit fields keep the low byte.
void ReadByte(const Json::Value& v, const char* key, std::uint8_t& out) {
    // Example: 300 & 0xFF stores 44; values beyond 32 bits are rejected before masking.
    if (auto u = Unsigned<std::uint32_t>(Member(v, key))) out = static_cast<std::uint8_t>(*u & 0xFF);
}

void ReadDouble(const Json::Value& v, const char* key, double& out) {
    if (auto d = Real(Member(v, key))) out = *d;
}

// Some firmware reports garbage limits (255, 0x7FFF); no drive is rated above this.
constexpr double kMaxPlausibleMarkCelsius = 150.0;

// The first candidate holding a plausible temperature mark, in whole °C; 0 when none does, so
// a zero or garbage value in one place does not hide a good one in the next.
std::int32_t FirstMark(std::initializer_list<const Json::Value*> candidates) {
    for (const Json::Value* v : candidates) {
        const auto d = Real(*v);
        // Accepts 1 to 150 °C, both ends inclusive, rounded to the nearest degree, so 70.4 gives
        // 70.
        if (d && *d >= 1.0 && *d <= kMaxPlausibleMarkCelsius)
            return static_cast<std::int32_t>(std::lround(*d));
    }
    return 0;
}

void ParseTemperatureMarks(const Json::Value& root, SmartData& out) {
    // Any of the three sources may be absent or mistyped; Member turns that into null, which
    // FirstMark skips.
    const Json::Value& nvme = Member(root, "nvme_composite_temperature_threshold");
    const Json::Value& sct = Member(Member(root, "ata_sct_temperature_history"), "temperature");
    const Json::Value& temp = Member(root, "temperature");
    // SCT: the recommended operating maximum warns, the absolute limit is critical.
    out.temperature_warning_threshold =
        FirstMark({&Member(nvme, "warning"), &Member(sct, "op_limit_max"), &Member(temp, "op_limit_max")});
    // SCSI drives give only their trip temperature; newer smartctl moved it to "scsi_temperature".
    out.temperature_critical_threshold =
        FirstMark({&Member(nvme, "critical"), &Member(sct, "limit_max"), &Member(temp, "critical_limit_max"),
                   &Member(temp, "limit_max"), &Member(temp, "drive_trip"),
                   &Member(Member(root, "scsi_temperature"), "drive_trip")});
}

}  // namespace

// protocol sets is_nvme only when present and readable as text: exactly NVMe sets it, any other
// text clears it.
void SmartMonitor::ParseDeviceInfo(const Json::Value& device, SmartData& out) {
    ReadText(device, "name", out.device_name);
    if (Has(device, "protocol")) {
        if (auto p = Text(Member(device, "protocol"))) out.is_nvme = *p == "NVMe";
    }
}

// Every field is optional, and a mistyped member keeps the value already in out. A readable
// temperature here replaces the one from the top-level temperature block.
void SmartMonitor::ParseNvmeHealthLog(const Json::Value& log, SmartData& out) {
    // ReadByte keeps only the low byte, so 260 would be stored as 4.
    ReadByte(log, "critical_warning", out.critical_warning);
    ReadDouble(log, "temperature", out.temperature_celsius);
    ReadByte(log, "available_spare", out.available_spare_percent);
    ReadByte(log, "available_spare_threshold", out.available_spare_threshold);
    ReadByte(log, "percentage_used", out.percentage_used);
    ReadUnsigned(log, "data_units_read", out.data_units_read);
    ReadUnsigned(log, "data_units_written", out.data_units_written);
    ReadUnsigned(log, "host_reads", out.host_read_commands);
    ReadUnsigned(log, "host_writes", out.host_write_commands);
    ReadUnsigned(log, "controller_busy_time", out.controller_busy_time);
    ReadUnsigned(log, "power_cycles", out.power_cycles);
    // Hours above INT32_MAX are capped instead of wrapping to a negative count.
    if (auto h = Unsigned<std::uint32_t>(Member(log, "power_on_hours"))) {
        out.power_on_hours = static_cast<std::int32_t>(std::min<std::uint32_t>(*h, INT32_MAX));
    }
    ReadUnsigned(log, "unsafe_shutdowns", out.unsafe_shutdowns);
    ReadUnsigned(log, "media_errors", out.media_errors);
    ReadUnsigned(log, "warning_temp_time", out.warning_temperature_minutes);
    ReadUnsigned(log, "critical_temp_time", out.critical_temperature_minutes);
}

// Appends one SmartAttributeInfo per object in the table, in order, and copies well-known ids into
// SmartData fields. A repeated id overwrites the field with the later entry's value.
void SmartMonitor::ParseAtaAttributes(const Json::Value& ata, SmartData& out) {
    const Json::Value& table = Member(ata, "table");
    if (!table.isArray()) return;
    for (const auto& e : table) {
        if (!e.isObject()) continue;
        SmartAttributeInfo a;
        // Only the low byte is kept, so an id of 261 is stored as 5 and counts as reallocated
        // sectors.
        if (auto id = Unsigned<std::uint32_t>(Member(e, "id"))) a.id = static_cast<std::uint8_t>(*id & 0xFF);
        ReadText(e, "name", a.name);
        if (auto v = Unsigned<std::uint32_t>(Member(e, "value")))
            a.current_value = static_cast<std::int32_t>(std::min<std::uint32_t>(*v, INT32_MAX));
        if (auto v = Unsigned<std::uint32_t>(Member(e, "worst")))
            a.worst_value = static_cast<std::int32_t>(std::min<std::uint32_t>(*v, INT32_MAX));
        ReadUnsigned(e, "thresh", a.threshold);
        // raw.value is kept as a full 64-bit counter; the switch below narrows it wherever the
        // target field is 32 bits.
        if (auto raw = Unsigned<std::uint64_t>(Member(Member(e, "raw"), "value"))) a.raw_value = *raw;
        // Without when_failed the status keeps its default. Any text other than the two failure
        // forms, an empty or unreadable value included, means OK.
        if (Has(e, "when_failed")) {
            const std::string wf = Text(Member(e, "when_failed")).value_or("");
            if (wf == "failing_now" || wf == "FAILING_NOW") {
                a.status = "Critical";
            } else if (wf == "in_the_past" || wf == "In_the_past") {
                a.status = "Warning";
            } else {
                a.status = "OK";
            }
        }
        switch (a.id) {
            case 5:
                out.reallocated_sectors = Low32(a.raw_value);
                break;
            case 7:
                // Takes the normalised value, never below 0, not the raw counter.
                out.seek_error_rate = static_cast<std::uint32_t>(std::max(a.current_value, 0));
                break;
            case 9:
                out.power_on_hours = static_cast<std::int32_t>(Low32(a.raw_value));
                break;
            case 12:
                out.power_cycles = Low32(a.raw_value);
                break;
            case 187:
                out.uncorrectable_errors = Low32(a.raw_value);
                break;
            case 188:
                out.command_timeouts = Low32(a.raw_value);
                break;
            case 191:
                out.g_sense_error_rate = Low32(a.raw_value);
                break;
            case 192:
                out.unsafe_shutdowns = Low32(a.raw_value);
                break;
            case 193:
                out.load_cycle_count = Low32(a.raw_value);
                break;
            case 195:
                out.hardware_ecc_recovered = Low32(a.raw_value);
                break;
            case 197:
                out.pending_sectors = Low32(a.raw_value);
                break;
            case 199:
                out.crc_errors = Low32(a.raw_value);
                break;
            case 241:
                // LBA totals keep all 64 bits.
                out.total_lbas_written = a.raw_value;
                break;
            case 242:
                out.total_lbas_read = a.raw_value;
                break;
            case 194: {
                // Raw values above 200 are read as packed bytes: byte 0 is current, byte 1
                // minimum, byte 2 maximum, each used only when in 1 to 199. Example: 3804968
                // unpacks to 40, 15 and 58.
                double t = static_cast<double>(a.raw_value);
                if (t > 200) {
                    const auto b0 = static_cast<unsigned>(a.raw_value & 0xFF);
                    const auto b1 = static_cast<unsigned>((a.raw_value >> 8) & 0xFF);
                    const auto b2 = static_cast<unsigned>((a.raw_value >> 16) & 0xFF);
                    if (b0 >= 1 && b0 <= 199) t = b0;
                    if (b2 >= 1 && b2 <= 199) out.max_temperature = b2;
                    if (b1 >= 1 && b1 <= 199) out.min_temperature = b1;
                }
                // With no maximum from lifetime_max (read earlier) or from the packed byte, one is
                // estimated: the distance of worst below value, added to the current reading.
                // Value 55, worst 40 and current 45 give 60.
                double m = out.max_temperature;
                if (m <= 0 && a.worst_value != 0 && a.worst_value < a.current_value) {
                    m = static_cast<double>(a.current_value - a.worst_value) + t;
                }
                // All three are clamped to -40..130 °C, so raw 150 reports 130; this replaces any
                // temperature.current read earlier.
                out.temperature_celsius = std::clamp(t, -40.0, 130.0);
                out.min_temperature = std::clamp(out.min_temperature, -40.0, 130.0);
                out.max_temperature = std::clamp(m, -40.0, 130.0);
                break;
            }
            default:
                break;
        }
        out.attributes.push_back(std::move(a));
    }
}

// Later sources override earlier ones. For the hit rate, SCSI cache counters override the
// statistics pages. For write amplification, the order is the pages, the NVMe log, then vendor
// members; the final SSD page scan runs only while the factor is still zero.
void SmartMonitor::ParsePerformanceStats(const Json::Value& root, SmartData& out) {
    const Json::Value& pages = Member(Member(root, "ata_device_statistics"), "pages");
    if (pages.isArray()) {
        // Read and hit counts are gathered across all pages and combined once, after the loop.
        std::uint64_t reads = 0, hits = 0;
        for (const auto& page : pages) {
            const Json::Value& table = Member(page, "table");
            if (!table.isArray()) continue;
            for (const auto& entry : table) {
                if (!Has(entry, "name") || !Has(entry, "value")) continue;
                const auto name = Text(Member(entry, "name"));
                if (!name) continue;
                // The factor is real-valued, so it is taken with Real before the unsigned
                // conversion used for the counters.
                if (*name == "Write Amplification Factor" || *name == "Write Amplification") {
                    if (auto d = Real(Member(entry, "value"))) out.write_amplification = *d;
                    continue;
                }
                const auto value = Unsigned<std::uint64_t>(Member(entry, "value"));
                if (!value) continue;
                if (*name == "Number of Read Commands") {
                    // Number of Read Commands always wins. Read Commands Completed is only a
                    // fallback while no count has been seen.
                    reads = *value;
                } else if (*name == "Read Commands Completed") {
                    if (reads == 0) reads = *value;
                } else if (*name == "Cache Read Hits" || *name == "Number of Cache Read Hits" ||
                           *name == "Read Cache Hits") {
                    hits = *value;
                }
            }
        }
        // Both counts must be non-zero; 25 hits out of 100 reads gives 25.0.
        if (reads != 0 && hits != 0)
            out.cache_hit_rate = static_cast<double>(hits) / static_cast<double>(reads) * 100.0;
    }
    const Json::Value& cache = Member(Member(root, "scsi_cache_statistics"), "cache_statistics");
    if (!cache.isNull()) {
        // A missing or unreadable cache count becomes 0, which leaves any rate from the statistics
        // pages in place.
        const std::uint64_t c = Unsigned<std::uint64_t>(Member(cache, "Blocks read from cache")).value_or(0);
        if (Has(cache, "Blocks sent to initiator")) {
            const std::uint64_t sent =
                Unsigned<std::uint64_t>(Member(cache, "Blocks sent to initiator")).value_or(0);
            if (sent != 0 && c != 0)
                out.cache_hit_rate = static_cast<double>(c) / static_cast<double>(sent) * 100.0;
        }
    }
    const Json::Value& log = Member(root, "nvme_smart_health_information_log");
    // Only for NVMe replies with both counters present; host writes are scaled to thousands before
    // dividing.
    if (out.is_nvme && Has(log, "data_units_written") && Has(log, "host_writes")) {
        const auto written = Unsigned<std::uint64_t>(Member(log, "data_units_written")).value_or(0);
        const auto host_writes = Unsigned<std::uint64_t>(Member(log, "host_writes")).value_or(0);
        if (written != 0 && host_writes != 0) {
            const double w = static_cast<double>(written) / (static_cast<double>(host_writes) / 1000.0);
            // Results outside the open range 0 to 100 are discarded: 2000 written over 500 host
            // writes is 2000 / 0.5 = 4000 and yields 0.
            out.write_amplification = (w > 0 && w < 100) ? w : 0.0;
        }
    }
    const Json::Value& vendor = Member(root, "vendor_specific");
    if (!vendor.isNull()) {
        // The first vendor member holding a finite number wins and overrides every earlier
        // estimate.
        if (auto d = Real(Member(Member(vendor, "samsung"), "write_amplification_factor"))) {
            out.write_amplification = *d;
        } else if (auto d2 = Real(Member(Member(vendor, "intel"), "write_amplification"))) {
            out.write_amplification = *d2;
        }
    }
    // Last resort: in each page whose name contains SSD, the first entry whose name contains Write
    // Amplification or WAF. The search in that page stops there even if the value is not a number.
    if (out.write_amplification == 0.0 && pages.isArray()) {
        for (const auto& page : pages) {
            const auto page_name = Text(Member(page, "name"));
            const Json::Value& table = Member(page, "table");
            if (!page_name || page_name->find("SSD") == std::string::npos || !table.isArray()) continue;
            for (const auto& entry : table) {
                const auto name = Text(Member(entry, "name"));
                if (!name || (name->find("Write Amplification") == std::string::npos &&
                              name->find("WAF") == std::string::npos)) {
                    continue;
                }
                if (auto d = Real(Member(entry, "value"))) out.write_amplification = *d;
                break;
            }
        }
    }
}

// Reads a reply into a fresh SmartData, and a non-object root yields all defaults. Step order
// matters, because later steps overwrite fields that earlier ones set.
SmartData SmartMonitor::ParseSmartctlJson(const Json::Value& root) {
    SmartData out;
    if (!root.isObject()) return out;
    // A boolean marker set on replies built from text output. The rest of the document is then
    // ignored, and the drive is reported as NVMe, supported and passing, with a placeholder model
    // when none is given.
    if (Member(root, "nvme_detected_from_text").isBool() &&
        Member(root, "nvme_detected_from_text").asBool()) {
        out.is_nvme = out.smart_supported = out.smart_passed = true;
        ReadText(Member(root, "device"), "name", out.device_name);
        out.model = Text(Member(root, "model_name")).value_or("NVMe SSD");
        return out;
    }
    ParseDeviceInfo(Member(root, "device"), out);
    // A boolean passed marks support either way; a non-boolean leaves both flags untouched.
    if (auto passed = Member(Member(root, "smart_status"), "passed"); passed.isBool()) {
        out.smart_supported = true;
        out.smart_passed = passed.asBool();
    }
    const Json::Value& messages = Member(Member(root, "smartctl"), "messages");
    if (messages.isArray()) {
        for (const auto& m : messages) {
            // Messages are objects with a "string" member in smartctl's documented form.
            std::string text = Text(m).value_or(Text(Member(m, "string")).value_or(""));
            if (text.find("SMART support is: Available") != std::string::npos ||
                text.find("SMART/Health Information") != std::string::npos) {
                out.smart_supported = true;
            }
        }
    }
    ReadText(root, "model_family", out.model_family);
    ReadText(root, "model_name", out.model);
    ReadText(root, "serial_number", out.serial_number);
    ReadText(root, "firmware_version", out.firmware_version);
    ReadUnsigned(Member(root, "user_capacity"), "bytes", out.capacity_bytes);
    // Negative block sizes are ignored rather than turned into huge unsigned values.
    if (auto v = Signed32(Member(root, "logical_block_size")); v && *v >= 0)
        out.logical_block_size = static_cast<std::uint32_t>(*v);
    if (auto v = Signed32(Member(root, "physical_block_size")); v && *v >= 0)
        out.physical_block_size = static_cast<std::uint32_t>(*v);
    if (auto v = Signed32(Member(root, "rotation_rate"))) out.rotation_rate_rpm = *v;
    ReadText(Member(root, "form_factor"), "name", out.form_factor);
    const Json::Value& temp = Member(root, "temperature");
    // Top-level temperature fields come first; attribute 194 and the NVMe health log may replace
    // them below.
    ReadDouble(temp, "current", out.temperature_celsius);
    ReadDouble(temp, "power_cycle_min", out.power_cycle_min_temperature);
    ReadDouble(temp, "power_cycle_max", out.power_cycle_max_temperature);
    ReadDouble(temp, "lifetime_min", out.min_temperature);
    ReadDouble(temp, "lifetime_max", out.max_temperature);
    ParseTemperatureMarks(root, out);
    const Json::Value& device = Member(root, "device");
    // is_nvme is derived again from device here, and a device.type of nvme also sets it, before
    // the health log that depends on it is parsed.
    if (Has(device, "protocol")) {
        if (auto p = Text(Member(device, "protocol"))) out.is_nvme = *p == "NVMe";
    }
    if (auto t = Text(Member(device, "type")); t && (*t == "nvme" || *t == "NVMe")) out.is_nvme = true;
    const Json::Value& nvme_log = Member(root, "nvme_smart_health_information_log");
    // The NVMe log is parsed only when the device is NVMe and the log is an object.
    if (out.is_nvme && nvme_log.isObject()) ParseNvmeHealthLog(nvme_log, out);
    ParseAtaAttributes(Member(root, "ata_smart_attributes"), out);
    // power_on_time.hours, when readable, overrides the figure from attribute 9 or from the NVMe
    // log parsed above.
    if (auto h = Unsigned<std::uint32_t>(Member(Member(root, "power_on_time"), "hours"))) {
        out.power_on_hours = static_cast<std::int32_t>(std::min<std::uint32_t>(*h, INT32_MAX));
    }
    ReadUnsigned(root, "power_cycle_count", out.power_cycles);
    ReadUnsigned(
        Member(Member(Member(root, "ata_sct_temperature_history"), "temperature"), "over_limit_table"),
        "total_time_minutes", out.over_limit_temperature_minutes);
    // With no verdict or support message found so far, an NVMe reply carrying a health log counts
    // as supported, and passes only while critical_warning is 0.
    if (Has(root, "nvme_smart_health_information_log") && out.is_nvme && !out.smart_supported) {
        out.smart_supported = true;
        out.smart_passed = out.critical_warning == 0;
    }
    // Runs after is_nvme is final, since the NVMe write-amplification step depends on it.
    ParsePerformanceStats(root, out);
    ReadText(Member(Member(root, "ata_sct_status"), "device_state"), "string", out.current_power_state);
    // For NVMe the power-state text replaces the SCT device state.
    if (out.is_nvme) ReadText(root, "nvme_power_state", out.current_power_state);
    const Json::Value& history = Member(Member(root, "ata_sct_temperature_history"), "table");
    if (history.isArray()) {
        // Non-object rows are skipped. Object rows are kept, with 0 for any unreadable interval,
        // temperature or minutes_valid.
        for (const auto& e : history) {
            if (!e.isObject()) continue;
            SmartTemperatureHistoryEntry h;
            h.interval = Unsigned<std::uint32_t>(Member(e, "interval")).value_or(0);
            const Json::Value& t = Member(e, "temperature");
            if (t.isObject() && t.isMember("current"))
                h.temperature_celsius = Real(Member(t, "current")).value_or(0.0);
            h.minutes_valid = Unsigned<std::uint32_t>(Member(e, "minutes_valid")).value_or(0);
            out.temperature_history.push_back(h);
        }
    }
    // Status text, progress and error count of the background scan; each is optional and read
    // independently.
    const Json::Value& scan = Member(root, "scsi_background_scan_results");
    ReadText(Member(scan, "status"), "string", out.background_scan_status);
    ReadUnsigned(scan, "progress", out.background_scan_progress);
    ReadUnsigned(scan, "errors_found", out.background_scan_errors);
    return out;
}

}  // namespace korvalis::hardware
