/*
 * Table-driven checks of the voltage rail and fan location classifiers. The sensors are built from
 * a name alone, since ClassifyVoltageRail reads nothing else.
 */
#include "Core/hardware-monitoring/motherboard_classify.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvalis::hardware;

namespace {
LHMSensorData Named(const std::string& name) {
    LHMSensorData s;
    s.Name = name;
    return s;
}
}  // namespace

// Each row gives the expected rail, its nominal value, and one tolerance expected for both low and
// high. The rows cover table matches, value windows and the proportional fallbacks.
TEST(ClassifyVoltageRailTest, TableThenValueWindows) {
    struct Case {
        const char* name;
        double value;
        const char* rail;
        double nominal;
        double tolerance;
    } cases[] = {
        {"vcore", 1.31, "VCORE", 1.2, 0.1},        // any letter case
        {"CPU CORE", 1.25, "CPU_CORE", 1.2, 0.1},  // no row: the value window decides
        {"+3.3V", 3.36, "+3.3V", 3.3, 0.165},      // earlier row beats "+3V"
        {"3VSB", 3.4, "3VSB", 3.3, 0.165},
        {"Voltage #2", 1.9, "GENERIC_LOW", 1.9, 0.19},  // no window fits, name holds a v
        {"DRAM", 1.2, "DRAM", 1.35, 0.1},
        {"Fan", 12.1, "+12V", 12.0, 0.6},
        {"SATA", 3.3, "+3.3V", 3.3, 0.165},
        {"V", 0.5, "+12V", 12.0, 0.6},  // a short name inside a row name
        {"VIN", 7.0, "VIN0", 1.0, 0.1},
        {"3V", 0.0, "+3.3V", 3.3, 0.165},
        {"", 0.0, "+12V", 12.0, 0.6},
        {"Uncore", 1.1, "CPU_CORE", 1.2, 0.1},  // no row; "CORE" in the name decides
        {"NVME 1V8", 1.85, "NVME_1V8", 1.8, 0.09},
        {"Battery", 2.9, "VBAT", 3.0, 0.3},
        {"Aux", -5.0, "GENERIC", -5.0, -0.5},
        {"Aux", 7.0, "GENERIC", 7.0, 0.7},
    };
    for (const auto& c : cases) {
        VoltageRailInfo r = ClassifyVoltageRail(Named(c.name), c.value);
        // The rail names are const char* pointers, so EXPECT_STREQ compares them as text rather
        // than by address.
        EXPECT_STREQ(r.rail_name, c.rail) << c.name << " at " << c.value;
        EXPECT_DOUBLE_EQ(r.nominal, c.nominal) << c.name;
        EXPECT_DOUBLE_EQ(r.tolerance_low, c.tolerance) << c.name;
        EXPECT_DOUBLE_EQ(r.tolerance_high, c.tolerance) << c.name;
    }
}

TEST(ClassifyVoltageRailTest, NuvotonNamesOfTheSidecar) {
    // The names the sidecar gives nct67xx inputs reach their table rows.
    EXPECT_STREQ(ClassifyVoltageRail(Named("Vcore"), 1.03).rail_name, "VCORE");
    EXPECT_STREQ(ClassifyVoltageRail(Named("AVCC"), 3.39).rail_name, "AVCC");
    EXPECT_STREQ(ClassifyVoltageRail(Named("VBAT"), 3.2).rail_name, "VBAT");
    EXPECT_STREQ(ClassifyVoltageRail(Named("VTT"), 1.05).rail_name, "VTT");
}

// "Fan #1" and "Fan #2" reach the CPU rule only because no earlier rule matches them. "Pump"
// matches nothing and falls back to Case, while "AIO Pump" hits the "aio" rule.
TEST(ClassifyFanLocationTest, FirstHitWins) {
    struct Case {
        const char* name;
        const char* location;
    } cases[] = {{"CPU Fan", "CPU"},        {"Processor", "CPU"},     {"System Fan", "Case"},
                 {"System Fan #2", "Case"}, {"Fan #2", "CPU"},        {"Fan #1", "CPU"},
                 {"Pump", "Case"},          {"AIO Pump", "Radiator"}, {"Chassis 3", "Case"},
                 {"PCH Fan", "Chipset"},    {"Liquid", "Radiator"},   {"Fan #3", "Case"}};
    for (const auto& c : cases) {
        FanSensorInfo f;
        f.name = c.name;
        EXPECT_EQ(ClassifyFanLocation(f), c.location) << c.name;
    }
}
