// Thermal zones of the firmware (/sys/class/thermal): the generic temperature source when no
// other board sensor exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvalis::platform {

struct ThermalZone {
    int index = 0;                              // the N of thermal_zoneN
    std::string type;                           // "acpitz", "x86_pkg_temp", "pch_cannonlake", ...
    std::optional<double> temperature_celsius;  // empty when the zone cannot be read
};

// Zones in ascending index order; empty when the machine has none.
std::vector<ThermalZone> ReadThermalZones(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
