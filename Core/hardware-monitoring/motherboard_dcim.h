// Board maker (Dell DCIM) sensor supplement: fans, temperatures and voltages from the maker's
// management provider, added when the sidecar left the fan or temperature list empty. The
// provider does not exist on Linux; the row parsing runs behind platform::VendorSensorProvider.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/motherboard_board_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "platform/vendor_sensors.h"

namespace korvalis::hardware {

inline constexpr std::int64_t kWmiMissingInt64 = std::numeric_limits<std::int64_t>::min();

// One property of a provider row as text (empty when not a string), as an integer
// (kWmiMissingInt64 when missing) or as a double (NaN when missing).
std::string GetWmiString(const platform::VendorSensorRow& row, std::string_view property);
std::int64_t GetWmiInt64(const platform::VendorSensorRow& row, std::string_view property);
double GetWmiDouble(const platform::VendorSensorRow& row, std::string_view property);

// The three working lists of the assembly the supplement appends to.
struct DcimSensorContext {
    platform::VendorSensorProvider& provider;
    std::vector<FanSensorInfo>& fans;
    std::vector<TemperatureSensorInfo>& temperatures;
    std::vector<VoltageSensorInfo>& voltages;

    // Runs one query and appends what its rows yield.
    void ParseDcimSensors(const std::string& query);
};

// Runs the supplement when the board is a Dell board and the fan or temperature list is empty.
// True when it added a fan or a temperature.
bool SupplementDcimSensors(platform::VendorSensorProvider& provider, bool is_dell,
                           std::vector<FanSensorInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                           std::vector<VoltageSensorInfo>& voltages);

}  // namespace korvalis::hardware
