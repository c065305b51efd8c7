/*
 * Lists thermal zones under root/sys/class/thermal, reading each zone's type and temperature.
 * Zones come back sorted by their numeric suffix. A missing or unparsable file leaves that field
 * at its default instead of dropping the zone.
 */
#include "platform/thermal_zones.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/files.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {
// Strips trailing newline, space and carriage return so sysfs values compare and parse cleanly.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}
}  // namespace

std::vector<ThermalZone> ReadThermalZones(const fs::path& root) {
    std::vector<ThermalZone> zones;
    std::error_code ec;
    fs::directory_iterator it(root / "sys/class/thermal", ec);
    if (ec) return zones;
    constexpr std::string_view kPrefix = "thermal_zone";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        int index = 0;
        const char* first = name.data() + kPrefix.size();
        // The suffix must be all digits: "thermal_zone12" gives 12, while "thermal_zone" or
        // "thermal_zone1a" is skipped.
        auto [ptr, perr] = std::from_chars(first, name.data() + name.size(), index);
        if (perr != std::errc() || ptr != name.data() + name.size()) continue;
        ThermalZone zone;
        zone.index = index;
        zone.type = Trimmed(ReadFileBounded(it->path() / "type", 256).value_or(""));
        if (auto text = ReadFileBounded(it->path() / "temp", 64)) {
            std::string t = Trimmed(*text);
            long long milli = 0;
            auto [p, e] = std::from_chars(t.data(), t.data() + t.size(), milli);
            if (e == std::errc() && p == t.data() + t.size() && !t.empty()) {
                // sysfs reports millidegrees, so 45500 becomes 45.5.
                zone.temperature_celsius = static_cast<double>(milli) / 1000.0;
            }
        }
        zones.push_back(std::move(zone));
    }
    // Directory order is not defined, so the zones are sorted by index.
    std::sort(zones.begin(), zones.end(),
              [](const ThermalZone& a, const ThermalZone& b) { return a.index < b.index; });
    return zones;
}

}  // namespace korvalis::platform
