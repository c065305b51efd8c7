/*
 * Tests the motherboard assembly from the outside: record defaults, fan-to-control linking,
 * summary temperatures, voltage nominals, battery grouping, the board maker's provider filling
 * gaps, the thermal-zone fallback, and one run through the sysfs sidecar reader. Most cases go
 * through AssemblyTest, which fixes every source except the sensor lists, so the expectations
 * depend only on the records each test passes in. The fallback and end-to-end tests build their
 * own sources to point the root at the laptop and desktop fixture trees. Each assembly call gets a
 * fresh snapshot, so no case sees another case's sensors.
 */
#include "Core/hardware-monitoring/motherboard_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "LHMService/sidecar/sysfs_sensors.h"
#include "platform/fake/fake_vendor_sensors.h"

using namespace korvalis::hardware;
namespace fs = std::filesystem;

namespace {

// Fixture root from the build-time macro; the sysfs trees used below ("empty", "laptop",
// "desktop") live under it.
const fs::path kFixtures = fs::path(KORVALIS_FIXTURES_DIR);

// Builds one sidecar record; the hardware name defaults to "Board", and the battery test overrides
// it because batteries are grouped by that field.
LHMSensorData Sensor(const std::string& type, const std::string& name, double value,
                     const std::string& hardware = "Board") {
    LHMSensorData s;
    s.Type = type;
    s.Name = name;
    s.Value = value;
    s.Hardware = hardware;
    return s;
}

// An assembly over the given motherboard and battery lists, a firmware without board texts, no
// maker provider and no thermal zones.
class AssemblyTest : public ::testing::Test {
  protected:
    // A new shared AllSensorData per call, so the loop in SummaryTemperatures never carries a
    // sensor from one case into the next.
    MotherboardAssembly Assemble(std::vector<LHMSensorData> board, std::vector<LHMSensorData> battery = {}) {
        auto d = std::make_shared<AllSensorData>();
        d->motherboard = std::move(board);
        d->battery = std::move(battery);
        MotherboardSources s;
        s.sensors = d;
        s.vendor = &vendor_;
        s.board = &cache_;
        s.root = kFixtures / "sysfs/empty";
        return AssembleMotherboardInfo(s);
    }

    korvalis::platform::FakeVendorSensorProvider vendor_;
    // An identity cache whose reader returns an empty BoardInfo, so no board texts reach the
    // record.
    BoardIdentityCache cache_{[] { return korvalis::platform::BoardInfo{}; }};
};

}  // namespace

// Pins the placeholders: "Unknown" for every identity text, a fan maximum of 3000 in "Auto" mode,
// an empty mode on a bare FanControlInfo, and a battery that is not present with -1 minutes; a
// null Impl yields the same "Unknown" manufacturer.
TEST(MotherboardRecordTest, Defaults) {
    MotherboardInfo m;
    EXPECT_EQ(m.name, "");
    for (const std::string* s :
         {&m.manufacturer, &m.model, &m.bios_version, &m.bios_date, &m.socket, &m.form_factor,
          &m.superio_chip, &m.motherboard_serial, &m.motherboard_part_number, &m.motherboard_version,
          &m.smbios_version, &m.smbios_major_version, &m.smbios_minor_version, &m.rgb_mode, &m.rgb_color}) {
        EXPECT_EQ(*s, "Unknown");
    }
    FanSensorInfo f;
    EXPECT_EQ(f.max_rpm, 3000);
    EXPECT_EQ(f.fan_type, "Unknown");
    EXPECT_EQ(f.control_mode, "Auto");
    EXPECT_EQ(FanControlInfo{}.control_mode, "");
    BatterySensorInfo b;
    EXPECT_EQ(b.time_remaining_minutes, -1);
    EXPECT_FALSE(b.is_present);
    EXPECT_EQ(GetMotherboardInfoFromMonitor(nullptr).manufacturer, "Unknown");
}

// The fan whose number matches a "Fan Control #n" takes that control's value as both duty and PWM
// percentage, switches to "PWM" and becomes controllable; 812.9 rpm is stored as 812.
TEST_F(AssemblyTest, FansLinkToTheirPwmControls) {
    auto r = Assemble({Sensor("Fan", "Fan #1", 812.9), Sensor("Fan", "Fan #2", 1250),
                       Sensor("Fan", "Fan #12", 700), Sensor("Control", "Fan Control #1", 40),
                       Sensor("Control", "Fan Control #2", 100),
                       Sensor("Control", "CPU Fan Control", 30),  // no digit: links nothing
                       Sensor("Control", "Pump", 70)});
    const auto& fans = r.info.fan_sensors;
    ASSERT_EQ(fans.size(), 3u);
    EXPECT_EQ(fans[0].rpm, 812);
    EXPECT_EQ(fans[0].max_rpm, 0);  // the sidecar reports no maximum
    EXPECT_EQ(fans[0].control_mode, "PWM");
    EXPECT_DOUBLE_EQ(fans[0].duty_cycle_percent, 40);
    EXPECT_DOUBLE_EQ(fans[0].pwm_percentage, 40);
    EXPECT_TRUE(fans[0].is_controllable);
    EXPECT_EQ(fans[0].fan_type, "CPU");
    EXPECT_EQ(fans[1].fan_type, "CPU");
    EXPECT_EQ(fans[2].control_mode, "Auto");  // "Fan #12" is never reached: "Fan #1" comes first
    EXPECT_EQ(fans[2].fan_type, "Unknown");

    ASSERT_EQ(r.info.fan_controls.size(), 3u);  // every "Fan" control, pump excluded
    EXPECT_EQ(r.info.fan_controls[2].fan_id, "CPU Fan Control");
    // Entries in fan_controls start with a 60.0 target temperature and "Auto" mode, unlike the
    // empty mode of a default FanControlInfo.
    EXPECT_DOUBLE_EQ(r.info.fan_controls[0].target_temperature, 60.0);
    EXPECT_EQ(r.info.fan_controls[0].control_mode, "Auto");
    // control_sensors keeps all four controls, the pump among them, in input order.
    ASSERT_EQ(r.info.control_sensors.size(), 4u);
    EXPECT_EQ(r.info.control_sensors[3].control_type, "Pump");
    EXPECT_EQ(r.info.data_source, DataSource::LHM);
}

// The table shows two kinds of missing value: -1 when the sidecar has no temperature at all, 0
// when temperatures exist but none fits that role. A PCH reading also fills the chipset slot ("pch
// alone" gives 50 for both), a name with no keyword becomes the system reading, and only the first
// system candidate counts (31, not 25).
TEST_F(AssemblyTest, SummaryTemperatures) {
    struct Case {
        const char* label;
        std::vector<LHMSensorData> sensors;
        double chipset, pch, system;
    } cases[] = {
        {"chipset and pch",
         {Sensor("Temperature", "Chipset", 45), Sensor("Temperature", "PCH", 50)},
         45,
         50,
         0},
        {"pch alone", {Sensor("Temperature", "PCH CHIP TEMP", 50)}, 50, 50, 0},
        {"no keyword", {Sensor("Temperature", "Auxiliary", 40)}, 0, 0, 40},
        {"first system wins",
         {Sensor("Temperature", "System", 31), Sensor("Temperature", "Ambient", 25)},
         0,
         0,
         31},
        {"temperature word", {Sensor("Temperature", "Temperature #1", 33)}, 0, 0, 33},
        // Whole words: "USB" is no southbridge and "Which" no ICH.
        {"usb", {Sensor("Temperature", "USB Controller", 41), Sensor("Temperature", "Which", 42)}, 0, 0, 41},
        {"sb word", {Sensor("Temperature", "SB", 47)}, 47, 0, 0},
        {"hub", {Sensor("Temperature", "Platform Controller Hub", 52)}, 52, 52, 0},
        {"none", {Sensor("Fan", "Fan #1", 800)}, -1, -1, -1},
    };
    // Each case is a separate assembly, and its label travels with any failed expectation.
    for (const auto& c : cases) {
        auto r = Assemble(c.sensors);
        EXPECT_DOUBLE_EQ(r.info.chipset_temperature, c.chipset) << c.label;
        EXPECT_DOUBLE_EQ(r.info.pch_temperature, c.pch) << c.label;
        EXPECT_DOUBLE_EQ(r.info.system_temperature, c.system) << c.label;
    }
}

// "Vcore" gets a fixed 1.2 V nominal, while the unnamed "Voltage #2" rail takes its own 1.9 V
// reading as nominal.
TEST_F(AssemblyTest, VoltagesCarryTheirRailNominal) {
    auto r = Assemble({Sensor("Voltage", "Vcore", 1.032), Sensor("Voltage", "Voltage #2", 1.9)});
    ASSERT_EQ(r.info.voltage_sensors.size(), 2u);
    EXPECT_EQ(r.info.voltage_sensors[0].rail, "Vcore");
    EXPECT_DOUBLE_EQ(r.info.voltage_sensors[0].nominal_voltage, 1.2);
    EXPECT_DOUBLE_EQ(r.info.voltage_sensors[1].nominal_voltage, 1.9);
    EXPECT_EQ(r.info.voltage_sensors[0].data_source, DataSource::LHM);
    EXPECT_TRUE(r.info.voltage_sensors[0].is_valid);
}

// Three hardware names give three batteries in order of first appearance. Rate 0 at 97% reads
// "Full", a negative rate "Discharging" and a positive one "Charging"; no wear reading gives
// "Good", 25% wear "Fair" and 45% "Poor"; 212.7 cycles are stored as 212.
TEST_F(AssemblyTest, BatteriesGroupedByHardware) {
    auto r = Assemble(
        {}, {Sensor("Level", "Charge Level", 97, "BAT-A"), Sensor("Power", "Rate", 0, "BAT-A"),
             Sensor("Level", "Charge Level", 50, "BAT-B"), Sensor("Level", "Wear Level", 25, "BAT-B"),
             Sensor("Power", "Rate", -9.5, "BAT-B"),
             Sensor("Energy", "Design Capacity", 57, "BAT-B"),  // "Capacity": full capacity
             Sensor("Energy", "Design Energy", 60, "BAT-B"), Sensor("Data", "Cycle Count", 212.7, "BAT-B"),
             Sensor("Level", "Wear Level", 45, "BAT-C"), Sensor("Power", "Rate", 3, "BAT-C")});
    ASSERT_EQ(r.info.batteries.size(), 3u);
    const auto& a = r.info.batteries[0];
    EXPECT_EQ(a.name, "BAT-A");
    EXPECT_TRUE(a.is_present);
    EXPECT_EQ(a.status, "Full");
    EXPECT_EQ(a.health, "Good");
    const auto& b = r.info.batteries[1];
    EXPECT_EQ(b.status, "Discharging");
    EXPECT_EQ(b.health, "Fair");
    EXPECT_FLOAT_EQ(b.capacity_wh, 57);
    EXPECT_FLOAT_EQ(b.design_capacity_wh, 60);
    EXPECT_EQ(b.charge_cycles, 212);
    EXPECT_EQ(b.time_remaining_minutes, -1);
    EXPECT_EQ(r.info.batteries[2].status, "Charging");
    EXPECT_EQ(r.info.batteries[2].health, "Poor");
}

// The identity cache names the board maker and the fake provider answers the fan query with a 1500
// reading. The sidecar list has a temperature but no fan, so the provider's fan fills the list and
// dcm_contributed turns true.
TEST_F(AssemblyTest, DellProviderFillsMissingListsAndReportsIt) {
    BoardIdentityCache dell([] {
        korvalis::platform::BoardInfo b;
        b.board_vendor = "Dell Inc.";
        return b;
    });
    vendor_.rows["SELECT * FROM DCIM_Fan"] = {
        korvalis::platform::FakeVendorSensorRow().SetString("__CLASS", "DCIM_Fan").SetInt32("Reading", 1500)};
    auto d = std::make_shared<AllSensorData>();
    d->motherboard = {Sensor("Temperature", "System", 30)};
    MotherboardSources s;
    s.sensors = d;
    s.vendor = &vendor_;
    s.board = &dell;
    s.root = kFixtures / "sysfs/empty";
    auto r = AssembleMotherboardInfo(s);
    EXPECT_TRUE(r.dcm_contributed);
    ASSERT_EQ(r.info.fan_sensors.size(), 1u);
    EXPECT_EQ(r.info.fan_sensors[0].rpm, 1500);
    EXPECT_EQ(r.info.manufacturer, "Dell Inc.");
}

// Sensors are left null, meaning no sidecar, so the laptop tree's three thermal zones become the
// temperature list and supply the 50.0 system and 41.0 chipset readings.
TEST(MotherboardFallbackTest, ThermalZonesWithoutSidecar) {
    korvalis::platform::FakeVendorSensorProvider vendor;
    BoardIdentityCache cache([] { return korvalis::platform::BoardInfo{}; });
    MotherboardSources s;
    s.vendor = &vendor;
    s.board = &cache;
    s.root = kFixtures / "sysfs/laptop";
    auto r = AssembleMotherboardInfo(s);
    ASSERT_EQ(r.info.temperature_sensors.size(), 3u);
    EXPECT_EQ(r.info.temperature_sensors[0].name, "Thermal Zone 0");
    EXPECT_DOUBLE_EQ(r.info.system_temperature, 50.0);
    EXPECT_DOUBLE_EQ(r.info.chipset_temperature, 41.0);
    EXPECT_EQ(r.info.data_source, DataSource::LHM);  // any sensor record counts
    EXPECT_TRUE(r.info.batteries.empty());           // batteries come only from the sidecar

    // The same sources over the empty tree leave no sensor record at all, so the data source falls
    // back to PDH and the system temperature stays at -1.
    s.root = kFixtures / "sysfs/empty";
    auto none = AssembleMotherboardInfo(s);
    EXPECT_EQ(none.info.data_source, DataSource::PDH);
    EXPECT_DOUBLE_EQ(none.info.system_temperature, -1.0);
}

// End to end: the sidecar reader and the identity cache both read the desktop fixture, so chip
// name, firmware texts, seven voltages, three fans and the summary temperatures all come from one
// tree.
TEST(MotherboardEndToEndTest, DesktopFixtureThroughTheSidecarReader) {
    const fs::path root = kFixtures / "sysfs/desktop";
    // The reader's clock always returns the same time point, so each read of the fixture gives the
    // same result.
    korvalis::sidecar::SysfsSensorReader reader(root, [] { return std::chrono::steady_clock::time_point{}; });
    korvalis::platform::FakeVendorSensorProvider vendor;
    BoardIdentityCache cache([root] { return korvalis::platform::ReadBoardInfo(root); });
    MotherboardSources s;
    s.sensors = std::make_shared<AllSensorData>(reader.Read());
    s.vendor = &vendor;
    s.board = &cache;
    s.root = root;
    MotherboardInfo m = AssembleMotherboardInfo(s).info;

    EXPECT_EQ(m.superio_chip, "Nuvoton NCT6798");
    EXPECT_EQ(m.manufacturer, "ASUSTeK COMPUTER INC.");
    EXPECT_EQ(m.model, "ROG STRIX B660-A GAMING WIFI");
    EXPECT_EQ(m.bios_date, "04/27/2023");
    EXPECT_EQ(m.smbios_major_version, "5");
    EXPECT_EQ(m.voltage_sensors.size(), 7u);
    EXPECT_EQ(m.fan_sensors.size(), 3u);
    EXPECT_EQ(m.fan_sensors[0].control_mode, "PWM");
    EXPECT_NEAR(m.fan_sensors[0].pwm_percentage, 50.2, 0.01);
    EXPECT_DOUBLE_EQ(m.system_temperature, 32.0);  // "System" (SYSTIN)
    EXPECT_DOUBLE_EQ(m.pch_temperature, 48.0);     // "PCH CHIP TEMP"
    EXPECT_DOUBLE_EQ(m.chipset_temperature, 48.0);
    EXPECT_EQ(m.data_source, DataSource::LHM);
    EXPECT_TRUE(m.batteries.empty());
}
