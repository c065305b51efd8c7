// Meaning for free-text board sensor names: the supply rail of a voltage sensor (with nominal
// value and tolerance) and where a fan sits.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/shared-utils/sensor_data.h"

namespace korvalis::hardware {

struct VoltageRailInfo {
    const char* rail_name = "";
    double nominal = 0.0;
    double tolerance_low = 0.0;
    double tolerance_high = 0.0;
};

// Known rails, first match wins.
extern const std::array<VoltageRailInfo, 31> VoltageRailTable;

// The rail of a voltage sensor: a table row whose name and the sensor's name contain one another
// (case-insensitive), else windows on the reading. Only `sensor.Name` is used.
VoltageRailInfo ClassifyVoltageRail(const LHMSensorData& sensor, double value);

// Runs of letters and digits, lower-cased: "PCH_CHIP_TEMP" gives {"pch", "chip", "temp"}; sensor
// names and units are matched by whole words.
std::vector<std::string> LowerCaseWords(const std::string& text);

// "CPU", "Case", "Radiator" or "Chipset" from the fan's name.
std::string ClassifyFanLocation(const FanSensorInfo& fan);

}  // namespace korvalis::hardware
