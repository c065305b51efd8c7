/*
 * Builds one MotherboardInfo from the sidecar's sensor snapshot, a board maker's provider, the
 * firmware's thermal zones and a board identity cache. AssembleMotherboardInfo collects voltages,
 * fans, controls and temperatures into local lists, links fans to their PWM controls, and lets
 * SupplementDcimSensors append to those same lists. It then copies the lists into the record and
 * derives the chipset, PCH and system summaries with ClassifyBoardTemperature. Board identity is
 * applied before the thermal-zone fallback, and batteries are grouped last.
 * GetMotherboardInfoFromMonitor wires a HardwareMonitor::Impl into the sources and records in the
 * impl whether the maker's provider contributed.
 */
#include "Core/hardware-monitoring/motherboard_monitor.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/motherboard_classify.h"
#include "Core/hardware-monitoring/motherboard_dcim.h"
#include "Core/shared-utils/logger.h"
#include "platform/text_parse.h"
#include "platform/thermal_zones.h"

namespace korvalis::hardware {

namespace {

using korvalis::platform::AsciiLower;

bool Contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// Exact, case-sensitive match against words that are already lower-cased.
bool HasWord(const std::vector<std::string>& words, const char* word) {
    for (const auto& w : words) {
        if (w == word) return true;
    }
    return false;
}

// True when the phrase occurs as consecutive words, e.g. platform controller hub inside the words
// pch platform controller hub temp.
bool HasPhrase(const std::vector<std::string>& words, std::initializer_list<const char*> phrase) {
    const std::size_t n = phrase.size();
    for (std::size_t i = 0; i + n <= words.size(); ++i) {
        std::size_t k = 0;
        for (const char* p : phrase) {
            if (words[i + k] != p) break;
            ++k;
        }
        if (k == n) return true;
    }
    return false;
}

// Each hardware name of a motherboard sensor is announced once per process.
std::mutex announced_mutex;
// A function-local static, so the set exists from first use. It is shared process-wide, so every
// access happens under announced_mutex.
std::set<std::string>& AnnouncedHardwareNames() {
    static std::set<std::string> names;
    return names;
}

// Returns the first ASCII digit character, or 0 when there is none; "Fan #12" gives '1'.
char FirstDigit(const std::string& s) {
    for (char c : s) {
        if (c >= '0' && c <= '9') return c;
    }
    return 0;
}

// fmt's {:f} prints six decimals, so 24 logs as 24.000000.
std::string Fixed(double v) { return fmt::format("{:f}", v); }

}  // namespace

// The checks run in order of precedence, so a name with both chipset and pch words is Chipset, and
// one with pch and temp is Pch.
BoardTemperatureRole ClassifyBoardTemperature(const std::string& name) {
    const auto words = LowerCaseWords(name);
    if (HasWord(words, "chipset") || HasWord(words, "southbridge") || HasWord(words, "sb")) {
        return BoardTemperatureRole::Chipset;
    }
    if (HasWord(words, "pch") || HasPhrase(words, {"platform", "controller", "hub"}) ||
        HasWord(words, "ich")) {
        return BoardTemperatureRole::Pch;
    }
    for (const auto& w : words) {
        // "temp" also as the start of a word: "Temperature #1".
        if (w == "system" || w == "motherboard" || w == "ambient" || w.starts_with("temp")) {
            return BoardTemperatureRole::System;
        }
    }
    return BoardTemperatureRole::None;
}

MotherboardAssembly AssembleMotherboardInfo(const MotherboardSources& sources) {
    MotherboardAssembly out;
    MotherboardInfo& info = out.info;
    // A caller-supplied cache or provider is used as given. Otherwise the process-wide cache and a
    // freshly created provider are used, and live_vendor owns that provider until the call
    // returns.
    BoardIdentityCache& board = sources.board ? *sources.board : BoardIdentityCache::Instance();
    std::unique_ptr<platform::VendorSensorProvider> live_vendor;
    platform::VendorSensorProvider* vendor = sources.vendor;
    if (vendor == nullptr) {
        live_vendor = platform::CreateVendorSensorProvider();
        vendor = live_vendor.get();
    }

    std::vector<VoltageSensorInfo> voltages;
    std::vector<FanSensorInfo> fans;
    std::vector<TemperatureSensorInfo> temperatures;
    std::vector<ControlSensorInfo> controls;
    std::vector<FanControlInfo> fan_controls;
    const AllSensorData* sensors = sources.sensors.get();  // one consistent set for the whole call

    // 1. Sidecar sensors.
    if (sensors != nullptr) {
        try {
            // Each sidecar sensor becomes at most one record, chosen by its Type; other types are
            // ignored here.
            for (const LHMSensorData& s : sensors->motherboard) {
                if (!s.Hardware.empty()) {
                    std::lock_guard lock(announced_mutex);
                    // insert reports true only the first time a hardware name is seen, so each
                    // name is logged once per process.
                    if (AnnouncedHardwareNames().insert(s.Hardware).second) {
                        KLOG(Sensors, Info, "LHM motherboard sensor hardware: {}", s.Hardware);
                    }
                }
                if (s.Type == "Voltage") {
                    VoltageSensorInfo v;
                    v.name = v.rail = s.Name;
                    v.voltage = s.Value;
                    v.min_voltage = s.Min;
                    v.max_voltage = s.Max;
                    v.nominal_voltage = ClassifyVoltageRail(s, s.Value).nominal;
                    v.is_valid = true;
                    v.data_source = DataSource::LHM;
                    voltages.push_back(std::move(v));
                } else if (s.Type == "Fan") {
                    FanSensorInfo f;
                    f.name = s.Name;
                    // RPM is truncated toward zero, and max_rpm comes from the sensor's Max
                    // instead of the 3000 default.
                    f.rpm = static_cast<std::int32_t>(s.Value);
                    f.max_rpm = static_cast<std::int32_t>(s.Max);
                    f.is_valid = true;
                    f.location = "Motherboard";
                    fans.push_back(std::move(f));
                } else if (s.Type == "Control") {
                    ControlSensorInfo c;
                    c.name = s.Name;
                    const std::string lower = AsciiLower(s.Name);
                    // Keywords are tried in order on the lower-cased name, so "Fan LED" becomes a
                    // Fan control.
                    c.control_type = Contains(lower, "fan")                             ? "Fan"
                                     : Contains(lower, "pump")                          ? "Pump"
                                     : Contains(lower, "rgb") || Contains(lower, "led") ? "RGB"
                                     : Contains(lower, "voltage")                       ? "Voltage"
                                                                                        : "Unknown";
                    c.percentage = s.Value;
                    c.target_value = s.Max;
                    c.is_controllable = true;
                    c.is_valid = true;
                    c.data_source = DataSource::LHM;
                    controls.push_back(std::move(c));
                } else if (s.Type == "Temperature") {
                    temperatures.push_back({s.Name, s.Value});
                }
            }
        } catch (const std::exception& e) {
            // Records appended before the exception are kept, and assembly continues.
            KLOG(Sensors, Error, "Error getting LHM motherboard sensors: {}", e.what());
        }
    }

    // 2. Fan to PWM links: the first fan whose first digit equals the control's first digit.
    for (const ControlSensorInfo& c : controls) {
        // Only Fan controls are linked, and a control with no digit is skipped. For "Fan Control
        // #2" the digit is '2', matching "Fan #2". Only the first digit counts, so "Fan #12"
        // matches controls whose digit is '1'.
        if (c.control_type != "Fan") continue;
        const char digit = FirstDigit(c.name);
        if (digit == 0) continue;
        for (FanSensorInfo& f : fans) {
            if (FirstDigit(f.name) != digit) continue;
            f.duty_cycle_percent = c.percentage;
            f.pwm_percentage = c.percentage;
            f.is_controllable = c.is_controllable;
            f.control_mode = "PWM";
            f.fan_type = ClassifyFanLocation(f);
            KLOG(Sensors, Debug, "Linked PWM control: {} -> {} ({}%)", c.name, f.name, c.percentage);
            // Only the first matching fan takes a control. When several controls share a digit,
            // each later one overwrites the earlier link on that same fan.
            break;
        }
    }

    // 3. Fan controls.
    for (const ControlSensorInfo& c : controls) {
        if (c.control_type != "Fan") continue;
        FanControlInfo fc;
        fc.fan_id = c.name;
        fc.control_mode = "Auto";
        fc.target_temperature = 60.0;
        fc.min_rpm = 0;
        // The control's maximum becomes max_rpm; mode, target temperature and min_rpm are fixed
        // values.
        fc.max_rpm = static_cast<std::int32_t>(c.target_value);
        fc.is_controllable = c.is_controllable;
        fan_controls.push_back(std::move(fc));
    }

    // 4. The board maker's sensors where the sidecar left fans or temperatures empty.
    out.dcm_contributed = SupplementDcimSensors(*vendor, IsDellSystem(board), fans, temperatures, voltages);

    // Copies, not moves: the local lists stay in use for the summaries, the emptiness checks and
    // the thermal fallback that follow.
    info.voltage_sensors = voltages;
    info.fan_sensors = fans;
    info.fan_controls = fan_controls;
    info.temperature_sensors = temperatures;
    info.control_sensors = controls;

    // 5. Summary temperatures.
    for (const TemperatureSensorInfo& t : temperatures) {
        KLOG(Sensors, Debug, "Processing temperature sensor: {} = {}°C", t.name, Fixed(t.value));
        // Chipset and PCH take the last matching sensor in list order. System keeps the first
        // match, unless that reading is exactly 0.0.
        switch (ClassifyBoardTemperature(t.name)) {
            case BoardTemperatureRole::Chipset:
                info.chipset_temperature = t.value;
                KLOG(Sensors, Debug, "Mapped to chipset temperature: {}°C", Fixed(t.value));
                break;
            case BoardTemperatureRole::Pch:
                info.pch_temperature = t.value;
                KLOG(Sensors, Debug, "Mapped to PCH temperature: {}°C", Fixed(t.value));
                break;
            case BoardTemperatureRole::System:
                if (info.system_temperature == 0.0) {
                    info.system_temperature = t.value;
                    KLOG(Sensors, Debug, "Mapped to system temperature: {}°C", Fixed(t.value));
                }
                break;
            case BoardTemperatureRole::None:
                break;
        }
    }
    // With no chipset match, a positive PCH reading stands in for it. If nothing mapped to PCH or
    // system either, the first temperature becomes the system temperature. Example: a lone "CPU"
    // at 45 has no role, so system becomes 45 and chipset stays 0.
    if (info.chipset_temperature == 0.0) {
        if (info.pch_temperature > 0.0) {
            info.chipset_temperature = info.pch_temperature;
            KLOG(Sensors, Debug, "Using PCH temperature as chipset temperature: {}°C",
                 Fixed(info.pch_temperature));
        } else if (info.pch_temperature == 0.0 && info.system_temperature == 0.0 && !temperatures.empty()) {
            info.system_temperature = temperatures.front().value;
            KLOG(Sensors, Debug, "Using first temperature sensor as system temperature: {} = {}°C",
                 temperatures.front().name, Fixed(temperatures.front().value));
        }
    }
    KLOG(Sensors, Debug, "Voltage sensors collected: {}", info.voltage_sensors.size());
    KLOG(Sensors, Debug, "Fan sensors collected: {}", info.fan_sensors.size());
    KLOG(Sensors, Debug, "Temperature sensors collected: {}", info.temperature_sensors.size());
    KLOG(Sensors, Debug, "Control sensors collected: {}", info.control_sensors.size());
    KLOG(Sensors, Debug, "Temperature mapping - Chipset: {}°C, PCH: {}°C, System: {}°C",
         Fixed(info.chipset_temperature), Fixed(info.pch_temperature), Fixed(info.system_temperature));

    // 6. Board and BIOS identity.
    board.Apply(info, sensors);

    // 7. Last resort: the firmware's thermal zones.
    if (voltages.empty() && fans.empty() && temperatures.empty()) {
        try {
            // Reached only when no source yielded any voltage, fan or temperature. Any exception
            // from reading the zones is swallowed, keeping what was added before it.
            const auto zones = platform::ReadThermalZones(sources.root);
            for (std::size_t i = 0; i < zones.size(); ++i) {
                if (!zones[i].temperature_celsius) continue;
                const double t = *zones[i].temperature_celsius;
                // Zones without a reading or outside 0 to 150 (exclusive) are skipped, but names
                // keep the zone's index, so the list can start at Thermal Zone 1.
                if (!(t > 0.0 && t < 150.0)) continue;
                temperatures.push_back({"Thermal Zone " + std::to_string(i), static_cast<float>(t)});
                // Zone 0 fills the system summary and zone 1 the chipset summary, each only while
                // it is still 0.
                if (i == 0 && info.system_temperature == 0.0) info.system_temperature = t;
                if (i == 1 && info.chipset_temperature == 0.0) info.chipset_temperature = t;
            }
        } catch (const std::exception&) {
        }
        // info.manufacturer was filled by board.Apply above, so these hint lines depend on that
        // order. They print only when the zones added nothing either.
        if (info.manufacturer.find("Dell") != std::string::npos && voltages.empty() && fans.empty() &&
            temperatures.empty()) {
            KLOG(Sensors, Debug, "  - Dell OpenManage Server Administrator (OMSA)");
            KLOG(Sensors, Debug, "  - Or iDRAC for server systems");
            KLOG(Sensors, Debug, "  - Running as root");
        }
        // The record was copied before this fallback ran, so it is refreshed with the zone
        // temperatures.
        info.temperature_sensors = temperatures;
        info.fan_sensors = fans;
        info.voltage_sensors = voltages;
    }

    // LHM whenever any list has entries, including DCIM or thermal-zone ones; PDH otherwise.
    info.data_source =
        (!voltages.empty() || !fans.empty() || !temperatures.empty()) ? DataSource::LHM : DataSource::PDH;
    if (temperatures.empty()) {
        // With no temperatures at all, summaries still at 0 become -1.
        for (double* t : {&info.system_temperature, &info.chipset_temperature, &info.pch_temperature}) {
            if (*t == 0.0) *t = -1.0;
        }
    }

    // 8. Batteries, grouped by their hardware name.
    if (sensors != nullptr) {
        try {
            // Keyed by hardware name, so all sensors of one battery merge into one record, and
            // batteries come out sorted by name.
            std::map<std::string, BatterySensorInfo> batteries;
            for (const LHMSensorData& s : sensors->battery) {
                BatterySensorInfo& b = batteries[s.Hardware];
                b.name = s.Hardware;
                b.is_present = true;
                const auto v = static_cast<float>(s.Value);
                // Each sensor sets at most one field, chosen by Type and name keywords. Unmatched
                // sensors still mark the battery present.
                if (s.Type == "Level") {
                    if (Contains(s.Name, "Charge"))
                        b.charge_percent = v;
                    else if (Contains(s.Name, "Wear"))
                        b.wear_level_percent = v;
                } else if (s.Type == "Voltage") {
                    b.voltage = v;
                } else if (s.Type == "Current") {
                    b.current = v;
                } else if (s.Type == "Power") {
                    b.power_watts = v;
                } else if (s.Type == "Energy") {
                    if (Contains(s.Name, "Full") || Contains(s.Name, "Capacity"))
                        b.capacity_wh = v;
                    else if (Contains(s.Name, "Design"))
                        b.design_capacity_wh = v;
                } else if (s.Type == "Temperature") {
                    b.temperature = v;
                } else if (s.Type == "Data" && Contains(s.Name, "Cycle")) {
                    b.charge_cycles = static_cast<std::int32_t>(s.Value);
                }
                KLOG(Sensors, Debug, "[Battery] {} - {}: {} = {:g}", s.Hardware, s.Type, s.Name, s.Value);
            }
            for (auto& [name, b] : batteries) {
                // Example: wear 25 gives Fair. Power 0 with charge 97 gives Full, and with charge
                // 80 gives Idle.
                b.health = b.wear_level_percent < 20 ? "Good" : b.wear_level_percent < 40 ? "Fair" : "Poor";
                b.status = b.power_watts > 0        ? "Charging"
                           : b.power_watts < 0      ? "Discharging"
                           : b.charge_percent >= 95 ? "Full"
                                                    : "Idle";
                info.batteries.push_back(b);
            }
        } catch (const std::exception&) {
        }
    }
    return out;
}

MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl) {
    // With no monitor, the result is a default record.
    if (impl == nullptr) return MotherboardInfo{};
    // The flag is cleared before assembling and set from the result afterwards, so it reads false
    // while the assembly runs.
    impl->dcm_provider_active.exchange(false);
    MotherboardSources sources;
    sources.sensors = impl->GetSensorSnapshot();
    // The provider is held here so the raw pointer in sources stays valid through the assembly.
    auto vendor = impl->CreateVendorSensors();
    sources.vendor = vendor.get();
    sources.root = impl->root();
    sources.board = impl->board_cache();
    MotherboardAssembly result = AssembleMotherboardInfo(sources);
    impl->dcm_provider_active.exchange(result.dcm_contributed);
    // Moves the record out of the assembly, whose other field has already been read.
    return std::move(result.info);
}

}  // namespace korvalis::hardware
