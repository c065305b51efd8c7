/*
 * Builds one graphics adapter record from a snapshot of sidecar sensor readings.
 * GetGpuInfoFromMonitor routes every reading through ApplySensor, which matches each reading's
 * type and name substrings onto record fields and collects fan readings by name. Fields still at 0
 * are then set to -1 for integrated adapters, or chosen from substrings of the adapter name for
 * discrete ones. The vendor guessed from that name filters the DRM adapter list in
 * GetGpuDriverVersion. A caller-owned GpuLoadMaxima carries the bus-interface and video-engine
 * peaks from one call to the next.
 */
#include "Core/hardware-monitoring/inventory/gpu_info.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Core/shared-utils/text_utils.h"

namespace korvalis::hardware {
namespace {

// Plain case-sensitive substring test, so "core" would not match "Core".
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Integer fields take readings through here: NaN and infinities give 0, and anything else is
// clamped to the int32 range and then truncated toward zero, so 1400.9 gives 1400 and 5e10 gives
// 2147483647.
std::int32_t ToInt32(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// Compares an adapter's PCI vendor id with the vendor guessed from the name; a vendor string
// outside these three accepts every adapter.
bool VendorMatches(const std::string& vendor, std::uint16_t pci_vendor) {
    if (vendor == "NVIDIA") return pci_vendor == 0x10de;
    if (vendor == "AMD") return pci_vendor == 0x1002;
    if (vendor == "Intel") return pci_vendor == 0x8086;
    return true;
}

// Chooses a field by the reading's Type, then by substrings of its Name. Readings are applied in
// list order and a later match overwrites an earlier one, so with both "GPU Core" and "D3D 3D"
// loads the one listed last wins. Names that match no branch are dropped; for example a load named
// "GPU Bus" contains neither "Bus Interface" nor "PCIe".
void ApplySensor(GpuInfo& info, std::map<std::string, GpuFanReading>& fans, const LHMSensorData& s) {
    const std::string& n = s.Name;
    const double v = s.Value;
    const std::string& t = s.Type;
    if (t == "Temperature") {
        if (Contains(n, "Core")) {
            info.temperature = v;
        } else if (Contains(n, "Hot Spot") || Contains(n, "HotSpot") || Contains(n, "Junction")) {
            info.hot_spot_temperature = v;
        }
    } else if (t == "Load") {
        if (n == "GPU Core") {
            info.usage_percent = v;
        } else if (Contains(n, "D3D 3D")) {
            info.usage_percent = v;
        } else if (Contains(n, "Memory")) {
            // GetGpuInfoFromMonitor replaces this value whenever both VRAM used and total are
            // positive.
            info.memory_load_percent = v;
        } else if (Contains(n, "Video Engine") || Contains(n, "Video Decode")) {
            info.video_engine_load_percent = v;
        } else if (Contains(n, "Bus Interface") || Contains(n, "PCIe")) {
            info.bus_interface_load_percent = v;
        }
    } else if (t == "Fan") {
        // Speed and duty readings share one table entry per sanitised name, so the rpm and percent
        // of "GPU Fan 1" end up in one GpuFanReading; operator[] creates the entry zeroed the
        // first time a name appears.
        if (Contains(n, "Fan")) fans[util::MakeValidUtf8(n)].rpm = ToInt32(v);
    } else if (t == "Control") {
        if (Contains(n, "Fan")) fans[util::MakeValidUtf8(n)].percent = v;
    } else if (t == "Power") {
        // Every power name containing one of the three words overwrites the previous one, so the
        // last matching reading is kept.
        if (Contains(n, "Total") || Contains(n, "Package") || Contains(n, "GPU")) info.power = v;
    } else if (t == "Voltage") {
        if (Contains(n, "Core")) info.voltage = v;
    } else if (t == "Clock") {
        if (Contains(n, "Core")) {
            info.core_clock = v;
        } else if (Contains(n, "Memory")) {
            info.memory_clock = v;
        } else if (Contains(n, "Shader")) {
            info.shader_clock = v;
        }
    } else if (t == "SmallData") {
        // Each reading sets at most one VRAM field, with "Memory Free" and "Memory Used" tested
        // before "Memory Total".
        if (Contains(n, "Memory Free")) {
            info.vram_free_mb = ToInt32(v);
        } else if (Contains(n, "Memory Used")) {
            info.vram_used_mb = ToInt32(v);
        } else if (Contains(n, "Memory Total")) {
            info.vram_total_mb = ToInt32(v);
        }
    } else if (t == "Data") {
        if (Contains(n, "PCIe Link Width")) {
            info.pcie_lanes = ToInt32(v);
        } else if (Contains(n, "PCIe Link Generation") || Contains(n, "PCIe Generation")) {
            info.pcie_generation = ToInt32(v);
        } else if (Contains(n, "Memory Bus Width") || Contains(n, "Bus Width")) {
            info.bus_width = ToInt32(v);
        }
    }
}

// True when any listed part is a substring of s; an empty list gives false.
bool ContainsAny(const std::string& s, std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return Contains(s, p); });
}

}  // namespace

std::pair<double, double> GpuLoadMaxima::Raise(double bus_interface_load, double video_engine_load) {
    // The lock covers both updates and the read-back, so callers sharing one instance get a
    // matching pair. Because both maxima start at 0, a placeholder load of -1 never lowers either
    // one.
    std::lock_guard lock(mutex_);
    bus_interface_max_ = std::max(bus_interface_max_, bus_interface_load);
    video_engine_max_ = std::max(video_engine_max_, video_engine_load);
    return {bus_interface_max_, video_engine_max_};
}

std::string GetGpuDriverVersion(const std::string& vendor,
                                const std::vector<platform::GpuAdapter>& adapters) {
    std::string result = "Unknown Driver";
    // The first adapter in list order that passes the vendor filter and has a version wins. An
    // empty vendor turns the filter off, so the first adapter with any version is used.
    for (const auto& a : adapters) {
        // An adapter without a bound driver has no provider to compare, so it is accepted.
        if (!a.driver.empty() && !vendor.empty() && !VendorMatches(vendor, a.vendor_id)) continue;
        if (a.driver_version.empty()) continue;
        const std::string version = util::MakeValidUtf8(a.driver_version);
        // An adapter that names its driver gives "driver version", for example "nvidia" with
        // "535.54.03" gives "nvidia 535.54.03"; otherwise only the version is shown.
        result = a.driver.empty() ? version : util::MakeValidUtf8(a.driver) + " " + version;
        break;
    }
    // When no adapter qualifies, a known vendor gets its own wording, and an empty vendor keeps
    // "Unknown Driver".
    if (result == "Unknown Driver" && !vendor.empty()) result = vendor + " Driver (version not detected)";
    return result;
}

GpuInfo GetGpuInfoFromMonitor(const SensorSnapshot& sensors, GpuLoadMaxima& maxima,
                              const std::filesystem::path& root) {
    GpuInfo info;
    try {
        // A null snapshot and an empty GPU list both give the placeholder record; only the status
        // message tells them apart.
        if (!sensors || sensors->gpu.empty()) {
            info.name = "GPU Not Detected";
            info.driver_installed = false;
            info.driver_status_message =
                sensors ? "No GPU found" : "No GPU readings: the sensor sidecar is not running";
            info.data_source = DataSource::Unknown;
            return info;
        }
        // The name comes from the first reading's Hardware field, yet every reading in the list is
        // applied to this one record.
        info.name = util::MakeValidUtf8(sensors->gpu.front().Hardware);
        // Whether the adapter is integrated is judged from the name alone.
        const bool integrated =
            (Contains(info.name, "Intel") && ContainsAny(info.name, {"Iris", "UHD", "HD Graphics"})) ||
            (Contains(info.name, "AMD") && Contains(info.name, "Vega") && Contains(info.name, "Mobile"));

        std::map<std::string, GpuFanReading> fan_table;
        for (const auto& s : sensors->gpu) ApplySensor(info, fan_table, s);
        // A discrete adapter with no fan readings still gets two zeroed fan entries, so its fan
        // list holds two readings of 0 rpm; integrated adapters get none.
        if (!integrated && fan_table.empty()) {
            fan_table["GPU Fan 1"] = {};
            fan_table["GPU Fan 2"] = {};
        }
        // std::map iterates in name order, so "GPU Fan 1" comes before "GPU Fan 2" whatever order
        // the readings arrived in; names without "GPU Fan", such as "Pump Fan", are dropped here.
        for (const auto& [name, reading] : fan_table) {
            if (Contains(name, "GPU Fan")) info.fans.push_back(reading);
        }
        if (!info.fans.empty()) {
            info.fan_rpm = info.fans.front().rpm;
            info.fan_percent = info.fans.front().percent;
        }

        // For integrated adapters, fields still at 0 become -1 ("not available"); power, usage and
        // memory load keep their sensor values.
        if (integrated) {
            info.vram_type = "System Memory";
            // The three VRAM fields become -1 together only when total is 0. Because total is then
            // negative, the memory-load division below is skipped.
            if (info.vram_total_mb == 0) info.vram_total_mb = info.vram_used_mb = info.vram_free_mb = -1;
            for (std::int32_t* f : {&info.bus_width, &info.pcie_generation, &info.pcie_lanes}) {
                if (*f == 0) *f = -1;
            }
            for (double* f :
                 {&info.temperature, &info.hot_spot_temperature, &info.core_clock, &info.memory_clock,
                  &info.shader_clock, &info.voltage, &info.memory_controller_load_percent,
                  &info.bus_interface_load_percent, &info.video_engine_load_percent}) {
                if (*f == 0.0) *f = -1.0;
            }
        } else {
            const std::string& n = info.name;
            // Series groups are tested in this order, and the first matching group sets the memory
            // type; a name in no group gives "Unknown".
            if (ContainsAny(n, {"RTX 40", "RX 7"})) {
                info.vram_type = "GDDR6X";
            } else if (ContainsAny(n, {"RTX 30", "RTX 20", "RX 6"})) {
                info.vram_type = "GDDR6";
            } else if (ContainsAny(n, {"GTX 16", "GTX 10", "RX 5"})) {
                info.vram_type = "GDDR5";
            } else {
                info.vram_type = "Unknown";
            }
            // Bus width comes from the name only when no sensor reported it: "RTX 4070" gives 256,
            // "RX 7900 XTX" gives 384, and a name in no group also gets 256.
            if (info.bus_width == 0) {
                if (ContainsAny(n, {"RTX 4090", "RX 7900"})) {
                    info.bus_width = 384;
                } else if (ContainsAny(n, {"RTX 4080", "RTX 4070", "RX 7800"})) {
                    info.bus_width = 256;
                } else if (ContainsAny(n, {"RTX 4060", "RTX 3060", "RX 7600"})) {
                    info.bus_width = 128;
                } else {
                    info.bus_width = 256;
                }
            }
            // Unreported generation becomes 4 for the listed series and 3 for any other name;
            // unreported lanes become 16 the same way.
            if (info.pcie_generation == 0)
                info.pcie_generation = ContainsAny(n, {"RTX 40", "RTX 30", "RX 7", "RX 6"}) ? 4 : 3;
            if (info.pcie_lanes == 0) info.pcie_lanes = 16;
            // A discrete adapter with temperature and both main clocks at 0 is taken to report
            // none of them, so its two temperatures and three clocks become -1; voltage is left
            // alone.
            if (info.temperature == 0.0 && info.core_clock == 0.0 && info.memory_clock == 0.0) {
                info.temperature = info.hot_spot_temperature = info.shader_clock = info.core_clock =
                    info.memory_clock = -1.0;
            }
        }

        // Memory load is recomputed from VRAM and replaces any load sensor: 2048 used of 8192
        // total gives 25. A -1 placeholder or an unreported 0 keeps the sensor value.
        if (info.vram_total_mb > 0 && info.vram_used_mb > 0) {
            info.memory_load_percent =
                static_cast<double>(info.vram_used_mb) / static_cast<double>(info.vram_total_mb) * 100.0;
        }

        const std::string& n = info.name;
        std::string vendor;
        // Vendor groups are tested in this order. A name matching none, such as "Matrox G200",
        // shows "Other GPU" and passes an empty vendor, so the driver lookup applies no filter.
        if (ContainsAny(n, {"NVIDIA", "RTX", "GTX"})) {
            vendor = "NVIDIA";
        } else if (ContainsAny(n, {"AMD", "Radeon", "RX"})) {
            vendor = "AMD";
        } else if (ContainsAny(n, {"Intel", "Arc", "UHD", "Iris"})) {
            vendor = "Intel";
        }
        info.vendor_name = vendor.empty() ? "Other GPU" : vendor;
        info.driver_version = GetGpuDriverVersion(vendor, platform::ListGpuAdapters(root));

        // The record shows this call's loads next to the highest values seen through this maxima
        // object.
        auto [bus_max, video_max] =
            maxima.Raise(info.bus_interface_load_percent, info.video_engine_load_percent);
        info.bus_interface_load_max_percent = bus_max;
        info.video_engine_load_max_percent = video_max;
        // These two are set last, so a record cut short by an exception keeps data_source Unknown
        // and driver_installed false.
        info.data_source = DataSource::LHM;
        info.driver_installed = true;
    } catch (const std::exception&) {
        // Allocation failure only; the record built so far is returned.
    }
    return info;
}

}  // namespace korvalis::hardware
