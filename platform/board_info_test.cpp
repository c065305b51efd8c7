/*
 * Checks ReadBoardInfo against fixture trees (a full DMI tree, a partial one with blank and
 * malformed values, and an empty sysfs tree) and the raw processor-entry parser against hand-built
 * byte strings. The same binary also tests thermal zone reading and the vendor sensor provider
 * with its fake. The expected values come from the fixture files, so changing a fixture means
 * changing the expectations here.
 */
#include "platform/board_info.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake/fake_vendor_sensors.h"
#include "platform/thermal_zones.h"
#include "platform/vendor_sensors.h"

using namespace korvalis::platform;
namespace fs = std::filesystem;

TEST(BoardInfoTest, ReadsEveryFieldFromAFullDmiTree) {
    BoardInfo info = ReadBoardInfo(fs::path(KORVALIS_FIXTURES_DIR) / "dmi/full");
    EXPECT_EQ(info.board_vendor, "Micro-Star International Co., Ltd.");
    EXPECT_EQ(info.board_name, "MAG B550 TOMAHAWK (MS-7C91)");
    EXPECT_EQ(info.board_version, "2.0");
    EXPECT_EQ(info.board_serial, "07C9112_L81E123456");
    EXPECT_EQ(info.bios_version, "A.J0");
    EXPECT_EQ(info.bios_date, "03/14/2024");
    EXPECT_EQ(info.bios_major_release, 5);
    EXPECT_EQ(info.bios_minor_release, 17);
    EXPECT_EQ(info.cpu_socket, "AM4");
}

TEST(BoardInfoTest, BlankMissingAndMalformedFieldsAreEmpty) {
    BoardInfo info = ReadBoardInfo(fs::path(KORVALIS_FIXTURES_DIR) / "dmi/partial");
    EXPECT_FALSE(info.board_vendor.has_value());   // only blanks
    EXPECT_EQ(info.board_name, "Default string");  // firmware placeholder kept as given
    EXPECT_FALSE(info.board_serial.has_value());
    EXPECT_FALSE(info.bios_major_release.has_value());  // "garbage"
    EXPECT_FALSE(info.cpu_socket.has_value());
    BoardInfo none = ReadBoardInfo(fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/empty");
    EXPECT_FALSE(none.board_vendor || none.bios_version || none.bios_date);
}

TEST(BoardInfoTest, ProcessorSocketParserRejectsMalformedEntries) {
    // A type-4 formatted area of 0x1a bytes: byte 0 holds the type, byte 1 the length and byte 4
    // the index of the socket string. The NUL-terminated strings follow it, with one more NUL
    // ending the set.
    std::string formatted(0x1a, '\0');
    formatted[0] = 4;
    formatted[1] = 0x1a;
    formatted[4] = 2;  // second string
    // The explicit lengths keep the embedded NUL bytes, which a constructor taking a plain C
    // string would stop at.
    EXPECT_EQ(ParseProcessorSocket(formatted + std::string("Intel\0LGA1700\0\0", 16)), "LGA1700");
    EXPECT_EQ(ParseProcessorSocket(formatted + std::string("Intel\0\0", 7)), std::nullopt);  // no 2nd string
    // Three bytes fall short of the 0x1a length that byte 1 still declares, so the entry is
    // refused.
    EXPECT_EQ(ParseProcessorSocket(formatted.substr(0, 3)), std::nullopt);
    std::string wrong_type = formatted;
    wrong_type[0] = 2;
    EXPECT_EQ(ParseProcessorSocket(wrong_type + std::string("A\0B\0\0", 5)), std::nullopt);
    std::string too_long = formatted;
    // A declared length of 0xff runs past the 0x1a bytes present, so the entry is refused rather
    // than read beyond its end.
    too_long[1] = static_cast<char>(0xff);
    EXPECT_EQ(ParseProcessorSocket(too_long), std::nullopt);
}

TEST(ThermalZonesTest, ZonesInIndexOrderWithTemperatures) {
    auto zones = ReadThermalZones(fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/laptop");
    ASSERT_EQ(zones.size(), 3u);  // cooling devices are not zones
    EXPECT_EQ(zones[0].type, "acpitz");
    EXPECT_EQ(zones[0].temperature_celsius, 50.0);
    EXPECT_EQ(zones[2].type, "SEN1");
    EXPECT_TRUE(ReadThermalZones(fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/empty").empty());
}

TEST(VendorSensorsTest, LiveProviderNeverConnectsFakeReplaysRows) {
    // The live provider must refuse Connect. The fake replays the rows registered under each query
    // text, reports a column it was not given as Missing, and fails a query with no registered
    // rows.
    auto live = CreateVendorSensorProvider();
    EXPECT_FALSE(live->Connect("ROOT\\dcim\\sysman"));
    FakeVendorSensorProvider fake;
    fake.rows["SELECT * FROM DCIM_Fan"].push_back(FakeVendorSensorRow().SetInt32("Reading", 900));
    EXPECT_TRUE(fake.Connect("ROOT\\dcim\\sysman"));
    int rows = 0;
    EXPECT_TRUE(fake.Query("SELECT * FROM DCIM_Fan", [&](const VendorSensorRow& r) {
        ++rows;
        EXPECT_EQ(r.Get("Reading").integer, 900);
        EXPECT_EQ(r.Get("Name").kind, VendorValue::Kind::Missing);
    }));
    EXPECT_EQ(rows, 1);
    EXPECT_FALSE(fake.Query("SELECT * FROM Nothing", [](const VendorSensorRow&) {}));
}
