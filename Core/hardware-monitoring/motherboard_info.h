// The motherboard record: board and BIOS identity, summary temperatures, board sensor lists
// (voltages, fans, fan controls, temperatures, controls, clocks, data, loads, VRM), RGB facts
// and batteries. Plain values, copied and moved member by member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/shared-utils/sensor_data.h"

namespace korvalis::hardware {

// One voltage rail reading in volts. Sidecar records take min and max from the sensor's own
// extremes, while DCIM records copy their single reading into all four values. Both sources fill
// name and rail with the same text.
struct VoltageSensorInfo {
    std::string name;
    std::string rail;
    double voltage = 0.0;  // V
    double min_voltage = 0.0;
    double max_voltage = 0.0;
    double nominal_voltage = 0.0;
    bool is_valid = false;
    DataSource data_source = DataSource::Unknown;
};

struct FanCurveInfo {
    std::vector<double> temperature_points;  // °C
    std::vector<double> speed_points;        // percent
    std::string curve_type;
    bool is_custom = false;
};

// A fan tachometer. max_rpm keeps 3000 unless the sidecar supplies a maximum. The duty, PWM,
// controllable, control_mode and fan_type fields change from their defaults only when a Fan
// control whose name has the same first digit is linked to this fan.
struct FanSensorInfo {
    std::string name;
    std::int32_t rpm = 0;
    std::int32_t max_rpm = 3000;
    double duty_cycle_percent = 0.0;
    bool is_controllable = false;
    bool is_valid = false;
    std::string location;  // "Motherboard", "System"
    double pwm_percentage = 0.0;
    double target_temperature = 0.0;
    std::string fan_type = "Unknown";
    std::string control_mode = "Auto";  // "Auto", "PWM"
    FanCurveInfo curve;
};

// Built from each sidecar control typed Fan. The assembly sets mode Auto, target 60, min 0, and
// takes max_rpm from the control's target value.
struct FanControlInfo {
    std::string fan_id;
    std::string control_mode;
    double target_temperature = 0.0;
    std::int32_t min_rpm = 0;
    std::int32_t max_rpm = 0;
    bool is_controllable = false;
    FanCurveInfo fan_curve;
};

// A named reading. DCIM records keep only values strictly between -40 and 130.
struct TemperatureSensorInfo {
    std::string name;
    double value = 0.0;  // °C
};

// percentage holds the control's current value and target_value its maximum. control_type comes
// from keywords in the lower-cased name, with Fan taking precedence over Pump, RGB and Voltage.
struct ControlSensorInfo {
    std::string name;
    std::string control_type;  // "Fan", "Pump", "RGB", "Voltage", "Unknown"
    double percentage = 0.0;
    double target_value = 0.0;
    bool is_controllable = false;
    bool is_valid = false;
    DataSource data_source = DataSource::Unknown;
};

struct ClockSensorInfo {
    std::string name;
    std::string clock_type;
    double frequency_mhz = 0.0;
    double base_frequency_mhz = 0.0;
    bool is_valid = false;
    DataSource data_source = DataSource::Unknown;
};

struct DataSensorInfo {
    std::string name;
    std::string data_type;
    double rate_mbps = 0.0;
    double max_rate_mbps = 0.0;
    bool is_valid = false;
    DataSource data_source = DataSource::Unknown;
};

struct LoadSensorInfo {
    std::string name;
    std::string load_type;
    double load_percent = 0.0;
    double max_load_percent = 0.0;
    bool is_valid = false;
    DataSource data_source = DataSource::Unknown;
};

struct VrmSensorInfo {
    std::string name;
    double temperature_celsius = 0.0;
    double voltage_volts = 0.0;
    double current_amperes = 0.0;
    double power_watts = 0.0;
    bool is_valid = false;
};

// One battery, merged from all sidecar sensors that share a hardware name. health is derived from
// wear_level_percent (below 20 Good, below 40 Fair, otherwise Poor), and status from the sign of
// power_watts, falling back to Full at 95 percent charge or more.
struct BatterySensorInfo {
    std::string name;
    float charge_percent = 0;
    float voltage = 0;
    float current = 0;
    float power_watts = 0;  // above 0 charging, below 0 discharging
    float capacity_wh = 0;
    float design_capacity_wh = 0;
    float wear_level_percent = 0;
    float temperature = 0;
    std::int32_t charge_cycles = 0;
    std::string status = "Unknown";  // "Charging", "Discharging", "Full", "Idle"
    std::string health = "Unknown";  // "Good", "Fair", "Poor"
    std::int32_t time_remaining_minutes = -1;
    bool is_present = false;
};

// Assembled fresh on each call. The -1 rule applies to pch_temperature and system_temperature as
// well as chipset_temperature. data_source is LHM when any voltage, fan or temperature was found
// from any source, and PDH otherwise.
struct MotherboardInfo {
    std::string name;
    std::string manufacturer = "Unknown";
    std::string model = "Unknown";
    std::string bios_version = "Unknown";
    std::string bios_date = "Unknown";
    std::string socket = "Unknown";
    std::string form_factor = "Unknown";
    std::string superio_chip = "Unknown";
    std::string motherboard_serial = "Unknown";
    std::string motherboard_part_number = "Unknown";
    std::string motherboard_version = "Unknown";
    std::string smbios_version = "Unknown";
    std::string smbios_major_version = "Unknown";
    std::string smbios_minor_version = "Unknown";
    double chipset_temperature = 0.0;  // -1: the board has no temperature sensor at all
    double pch_temperature = 0.0;
    double system_temperature = 0.0;
    std::vector<VoltageSensorInfo> voltage_sensors;
    std::vector<FanSensorInfo> fan_sensors;
    std::vector<FanControlInfo> fan_controls;
    std::vector<TemperatureSensorInfo> temperature_sensors;
    std::vector<ControlSensorInfo> control_sensors;
    std::vector<ClockSensorInfo> clock_sensors;
    std::vector<DataSensorInfo> data_sensors;
    std::vector<LoadSensorInfo> load_sensors;
    bool rgb_supported = false;
    bool rgb_enabled = false;
    std::string rgb_mode = "Unknown";
    std::string rgb_color = "Unknown";
    std::uint32_t rgb_brightness_percent = 0;
    std::uint32_t rgb_speed_percent = 0;
    std::vector<BatterySensorInfo> batteries;
    std::vector<std::string> rgb_available_modes;
    std::vector<VrmSensorInfo> vrm_sensors;
    DataSource data_source = DataSource::Unknown;
};

}  // namespace korvalis::hardware
