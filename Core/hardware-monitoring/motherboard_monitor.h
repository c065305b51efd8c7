// Builds the motherboard record on every call: board sensors from the sidecar's motherboard
// list (with fan-to-PWM links and summary temperatures), the board maker's sensors where the
// sidecar has none, thermal zones as the last resort, batteries, and the board identity.
#pragma once

#include <filesystem>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/motherboard_board_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/shared-utils/sensor_data.h"
#include "platform/vendor_sensors.h"

namespace korvalis::hardware {

struct MotherboardSources {
    SensorSnapshot sensors;                            // null: no sidecar
    platform::VendorSensorProvider* vendor = nullptr;  // null: the live one (none on Linux)
    BoardIdentityCache* board = nullptr;               // null: the process-wide cache
    std::filesystem::path root = "/";                  // thermal zones
};

struct MotherboardAssembly {
    MotherboardInfo info;
    bool dcm_contributed = false;  // the board maker's provider added a fan or a temperature
};

MotherboardAssembly AssembleMotherboardInfo(const MotherboardSources& sources);

// The assembly over the hardware monitor's state; stores the provider flag in the Impl. A null
// Impl gives a default record.
MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl);

// The summary temperature a board temperature's name maps to, matched on whole words.
enum class BoardTemperatureRole { Chipset, Pch, System, None };
BoardTemperatureRole ClassifyBoardTemperature(const std::string& name);

}  // namespace korvalis::hardware
