/*
 * Exercises the DCIM row readers and the supplement against a fake provider that records each
 * query it receives and replays the rows registered for that query string. The reader test covers
 * the conversion and missing-value rules for each value kind. The supplement tests cover when the
 * provider is touched, which queries run, how rows map to fan, temperature and voltage records,
 * and that voltages alone do not count as a contribution. The query strings here must match the
 * supplement's text exactly, since the fake keys its rows by query.
 */
#include "Core/hardware-monitoring/motherboard_dcim.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/fake/fake_vendor_sensors.h"

using namespace korvalis::hardware;
using korvalis::platform::FakeVendorSensorProvider;
using korvalis::platform::FakeVendorSensorRow;
using korvalis::platform::VendorValue;

namespace {

const char* kFanQuery = "SELECT * FROM DCIM_Fan";
const char* kProbeQuery = "SELECT * FROM DCIM_TemperatureProbe";
const char* kNumericQuery = "SELECT * FROM DCIM_NumericSensor";

// Every row needs __CLASS, since the parser sorts rows by it.
FakeVendorSensorRow Row(const char* cls) { return FakeVendorSensorRow().SetString("__CLASS", cls); }

// Builds a value with only its kind set, for kinds the fake has no setter for, such as Float, Null
// and UInt8.
VendorValue Typed(VendorValue::Kind kind) {
    VendorValue v;
    v.kind = kind;
    return v;
}

// The three lists the supplement appends to, fresh for each scenario.
struct Lists {
    std::vector<FanSensorInfo> fans;
    std::vector<TemperatureSensorInfo> temperatures;
    std::vector<VoltageSensorInfo> voltages;
};

}  // namespace

TEST(WmiRowReadersTest, Conversions) {
    FakeVendorSensorRow row;
    // " 42abc" checks that both integer and double parsing skip leading blanks and ignore trailing
    // text.
    row.SetString("Text", " 42abc").SetString("Empty", "").SetInt32("I", -7).SetDouble("D", 1.5);
    VendorValue f = Typed(VendorValue::Kind::Float);
    f.real = 1.5;
    row.Set("F", f).Set("Null", Typed(VendorValue::Kind::Null)).Set("Byte", Typed(VendorValue::Kind::UInt8));
    EXPECT_EQ(GetWmiInt64(row, "Text"), 42);
    EXPECT_EQ(GetWmiInt64(row, "Empty"), kWmiMissingInt64);
    // UInt8 is not among the handled integer kinds, so it reads as missing.
    EXPECT_EQ(GetWmiInt64(row, "Byte"), kWmiMissingInt64);
    EXPECT_EQ(GetWmiInt64(row, "I"), -7);
    EXPECT_EQ(GetWmiInt64(row, "Missing"), kWmiMissingInt64);
    EXPECT_DOUBLE_EQ(GetWmiDouble(row, "F"), 1.5);
    EXPECT_DOUBLE_EQ(GetWmiDouble(row, "Text"), 42.0);
    EXPECT_TRUE(std::isnan(GetWmiDouble(row, "Null")));
    EXPECT_TRUE(std::isnan(GetWmiDouble(row, "Empty")));
    // GetWmiString does not format numbers, so an Int32 property gives an empty string.
    EXPECT_EQ(GetWmiString(row, "I"), "");
    EXPECT_EQ(GetWmiString(row, "Text"), " 42abc");
}

TEST(DcimSupplementTest, RunsOnlyOnDellBoardsWithMissingFansOrTemperatures) {
    FakeVendorSensorProvider provider;
    Lists l;
    EXPECT_FALSE(SupplementDcimSensors(provider, false, l.fans, l.temperatures, l.voltages));
    EXPECT_TRUE(provider.queries.empty());  // a non-Dell board never touches the provider

    // With both fans and temperatures present, the supplement returns before connecting, even
    // though voltages are still empty.
    l.fans.push_back({});
    l.temperatures.push_back({"x", 40});
    EXPECT_FALSE(SupplementDcimSensors(provider, true, l.fans, l.temperatures, l.voltages));
    EXPECT_TRUE(provider.queries.empty());  // missing voltages alone do not start it

    FakeVendorSensorProvider fans_only;
    Lists k;
    k.fans.push_back({});
    SupplementDcimSensors(fans_only, true, k.fans, k.temperatures, k.voltages);
    // With fans present, the fan query is skipped. The probe query runs, and the numeric query
    // runs because temperatures and voltages are still empty afterwards.
    EXPECT_EQ(fans_only.queries, (std::vector<std::string>{kProbeQuery, kNumericQuery}));
    EXPECT_EQ(fans_only.connected_namespace, "ROOT\\dcim\\sysman");

    FakeVendorSensorProvider absent;
    absent.available = false;  // no provider on this machine: silently nothing
    Lists m;
    EXPECT_FALSE(SupplementDcimSensors(absent, true, m.fans, m.temperatures, m.voltages));
    EXPECT_TRUE(absent.queries.empty());
}

TEST(DcimSupplementTest, RowsBecomeRecords) {
    FakeVendorSensorProvider p;
    // The first two rows become fans: the first takes the default name, and the second is named by
    // ElementName and has its string CurrentReading parsed.
    p.rows[kFanQuery] = {
        Row("DCIM_Fan").SetInt32("Reading", 2100),  // no name: "Fan"
        Row("DCIM_Fan").SetString("ElementName", "Fan 2").SetString("CurrentReading", "1800"),
        Row("DCIM_Fan").SetInt32("Reading", -1),     // negative: dropped
        Row("DCIM_Fan").SetInt32("Speed", 100000)};  // too fast: dropped
    // Inlet is kept at 24; the second probe would take the default name but is never added.
    p.rows[kProbeQuery] = {
        Row("DCIM_TemperatureProbe").SetString("Name", "Inlet").SetInt32("CurrentReading", 24),
        Row("DCIM_TemperatureProbe").SetInt32("Reading", 450)};  // tenths: dropped, not divided
    // The numeric rows cover each unit branch: RPM adds a third fan, Degrees C takes the integer
    // Reading because CurrentReading is absent, Percent matches no unit, Volts adds a voltage, 140
    // C exceeds the range, and the last row is skipped for lacking any reading.
    p.rows[kNumericQuery] = {Row("DCIM_NumericSensor")
                                 .SetString("Name", "Fan 3")
                                 .SetString("BaseUnits", "RPM")
                                 .SetDouble("CurrentReading", 900.7),
                             Row("DCIM_NumericSensor")
                                 .SetString("Name", "Board")
                                 .SetString("BaseUnits", "Degrees C")
                                 .SetInt32("Reading", 38),
                             Row("DCIM_NumericSensor")
                                 .SetString("Name", "Duty")
                                 .SetString("Units", "Percent")
                                 .SetDouble("CurrentReading", 55),
                             Row("DCIM_NumericSensor")
                                 .SetString("Name", "VCC")
                                 .SetString("BaseUnits", "Volts")
                                 .SetDouble("CurrentReading", 12.1),
                             Row("DCIM_NumericSensor")
                                 .SetString("Name", "Hot")
                                 .SetString("BaseUnits", "C")
                                 .SetDouble("CurrentReading", 140),
                             Row("DCIM_NumericSensor").SetString("BaseUnits", "V")};  // no reading
    Lists l;
    // True because fans and temperatures both grew from empty.
    EXPECT_TRUE(SupplementDcimSensors(p, true, l.fans, l.temperatures, l.voltages));
    ASSERT_EQ(l.fans.size(), 3u);
    EXPECT_EQ(l.fans[0].name, "Fan");
    EXPECT_EQ(l.fans[0].rpm, 2100);
    EXPECT_EQ(l.fans[0].location, "Motherboard");
    EXPECT_TRUE(l.fans[0].is_valid);
    EXPECT_EQ(l.fans[1].name, "Fan 2");
    // Numeric rows are parsed after the fan query, so the RPM row lands third.
    EXPECT_EQ(l.fans[2].rpm, 900);         // truncated
    ASSERT_EQ(l.temperatures.size(), 2u);  // "Percent" is no temperature
    EXPECT_EQ(l.temperatures[0].name, "Inlet");
    EXPECT_EQ(l.temperatures[1].name, "Board");
    ASSERT_EQ(l.voltages.size(), 1u);
    EXPECT_EQ(l.voltages[0].rail, "VCC");
    EXPECT_DOUBLE_EQ(l.voltages[0].nominal_voltage, 12.1);
    EXPECT_EQ(l.voltages[0].data_source, DataSource::PDH);
}

TEST(DcimSupplementTest, VoltagesAloneAreNoContribution) {
    // Only the numeric query has rows; the fan and probe queries return nothing.
    FakeVendorSensorProvider p;
    p.rows[kNumericQuery] = {
        Row("DCIM_NumericSensor").SetString("BaseUnits", "V").SetDouble("CurrentReading", 3.3)};
    Lists l;
    // False even though a voltage was added, since only fan or temperature growth counts.
    EXPECT_FALSE(SupplementDcimSensors(p, true, l.fans, l.temperatures, l.voltages));
    EXPECT_EQ(l.voltages.size(), 1u);
    // The row has no Name, ElementName or Caption, so the default name is used.
    EXPECT_EQ(l.voltages[0].name, "Voltage");
}
