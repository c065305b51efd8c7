/*
 * Tests the platform SMBIOS parsers on fixture tables, then the detector, fed through lambdas used
 * as its DeviceSource instead of the live firmware table. The tests cover the module records and
 * MemoryInfo totals, the fallbacks for empty or unreadable sources, and the code, JEDEC and
 * part-number tables, with traced examples.
 */
#include "Core/hardware-monitoring/inventory/wmi_memory_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/memory_info.h"
#include "platform/files.h"

namespace korvalis::hardware {
namespace {

using D = WMIMemoryDetector;
const std::string kSmbios = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/smbios/";

// A missing fixture reads as an empty string, so the parser sees empty input instead of the test
// throwing.
std::string Table(const std::string& file) { return platform::ReadFileBounded(kSmbios + file).value_or(""); }

TEST(SmbiosProcessorSockets, Type4SocketDesignation) {
    const std::string intel = platform::ReadFileBounded(std::string(KORVALIS_FIXTURES_DIR) +
                                                        "/inventory/cpu/intel/sys/firmware/dmi/tables/DMI")
                                  .value_or("");
    EXPECT_EQ(platform::ParseSmbiosProcessorSockets(intel), (std::vector<std::string>{"LGA1200"}));
    // A type 4 structure shorter than the 2.0 layout, a string index past the set, a cut table.
    std::string shortened = intel;
    // Byte 1 of an SMBIOS structure is its length. Setting it to 0x10 and removing the 26 bytes
    // from 0x10 to 0x2A keeps the strings right after the shorter formatted area.
    shortened[1] = 0x10;
    shortened.erase(0x10, 0x2A - 0x10);
    EXPECT_TRUE(platform::ParseSmbiosProcessorSockets(shortened).empty());
    std::string bad_index = intel;
    // Byte 4 of the type 4 structure is the socket string index. An index past the string set
    // still counts the socket, but with empty text.
    bad_index[4] = 9;
    EXPECT_EQ(platform::ParseSmbiosProcessorSockets(bad_index), (std::vector<std::string>{""}));
    // A table cut at 0x30 bytes yields no sockets.
    EXPECT_TRUE(platform::ParseSmbiosProcessorSockets(intel.substr(0, 0x30)).empty());
    EXPECT_FALSE(platform::ReadProcessorSockets(std::string(KORVALIS_FIXTURES_DIR) + "/inventory/cpu/amd"));
}

TEST(SmbiosMemoryDevices, ParsesPopulatedType17Entries) {
    const auto devices = platform::ParseSmbiosMemoryDevices(Table("DMI"));
    ASSERT_EQ(devices.size(), 2u);  // the empty slot is left out
    // 16 << 30 bytes is 16 GiB, and form factor 0x09 and type 0x1A later become DIMM and DDR4.
    EXPECT_EQ(devices[0].size_bytes, 16ull << 30);
    EXPECT_EQ(devices[0].form_factor, 0x09);
    EXPECT_EQ(devices[0].memory_type, 0x1A);
    EXPECT_EQ(devices[0].speed_mts, 3200);
    EXPECT_EQ(devices[0].configured_speed_mts, 2933);
    EXPECT_EQ(devices[0].configured_voltage_mv, 1200);
    EXPECT_EQ(devices[0].bank_locator, "BANK 0");
    EXPECT_EQ(devices[0].part_number, "KHX3200C16D4/16GX");
    EXPECT_EQ(devices[1].size_bytes, 32ull << 30);  // from the extended size field
    EXPECT_EQ(devices[1].max_voltage_mv, 1100);

    EXPECT_TRUE(platform::ParseSmbiosMemoryDevices(Table("truncated/DMI")).empty());
    EXPECT_TRUE(platform::ParseSmbiosMemoryDevices("").empty());
    // A four-byte input is too short to hold a memory-device structure.
    EXPECT_TRUE(platform::ParseSmbiosMemoryDevices(std::string("\x11\x02\x00\x00", 4)).empty());
    EXPECT_FALSE(platform::ReadMemoryModules(kSmbios + "no-such-root"));
    ASSERT_TRUE(platform::ReadMemoryModules(kSmbios + "tree"));
}

TEST(MemoryModuleDetector, PopulatesFromTheFirmwareTable) {
    // The lambda parses the fixture each time it is called, so Initialize and DetectMemoryModules
    // both read it.
    D detector([](std::string*) { return platform::ParseSmbiosMemoryDevices(Table("DMI")); });
    ASSERT_TRUE(detector.Initialize());
    // A second Initialize returns true from the flag without reading again.
    EXPECT_TRUE(detector.Initialize());
    MemoryInfo info;
    ASSERT_TRUE(detector.PopulateMemoryInfo(info));
    ASSERT_EQ(info.modules.size(), 2u);
    EXPECT_EQ(info.module_count, 2);
    // 16 GiB + 32 GiB = 49152 MB.
    EXPECT_EQ(info.total_mb, 49152);
    EXPECT_EQ(info.bank_count, 2);
    EXPECT_EQ(info.memory_manufacturer, "Kingston");
    EXPECT_EQ(info.memory_type, "DDR4");
    EXPECT_EQ(info.memory_form_factor, "DIMM");
    // The summary uses the rated speed of the first module, not its configured 2933.
    EXPECT_EQ(info.memory_speed, "3200 MHz");
    const auto& a = info.modules[0];
    EXPECT_EQ(a.module_number, 1);
    EXPECT_EQ(a.capacity, "16 GB");
    EXPECT_EQ(a.serial_number, "N/A");
    EXPECT_EQ(a.configured_speed, "2933 MHz");
    EXPECT_EQ(a.voltage, "1.20V");
    const auto& b = info.modules[1];
    EXPECT_EQ(b.module_number, 2);
    EXPECT_EQ(b.manufacturer, "Samsung");
    EXPECT_EQ(b.memory_type, "DDR5");
    EXPECT_EQ(b.form_factor, "SODIMM");
    EXPECT_EQ(b.configured_speed_mhz, 4800u);
    EXPECT_EQ(b.voltage, "1.10V");
    EXPECT_EQ(b.serial_number,
              "12AB\xEF\xBF\xBD"
              "34");  // the invalid byte became U+FFFD

    const MemoryModuleSummary summary = BuildMemoryModuleSummary(detector);
    EXPECT_TRUE(summary.valid);
    EXPECT_EQ(summary.total_mb, 49152);
}

TEST(MemoryModuleDetector, NotAvailableOrEmptyTable) {
    D unreadable([](std::string* e) {
        *e = "Permission denied";
        return std::optional<std::vector<platform::SmbiosMemoryDevice>>();
    });
    EXPECT_FALSE(unreadable.Initialize());
    // DetectMemoryModules retries Initialize, which fails again, so the result is empty.
    EXPECT_TRUE(unreadable.DetectMemoryModules().empty());
    EXPECT_FALSE(BuildMemoryModuleSummary(unreadable).valid);

    // An empty but present list lets Initialize succeed, yet PopulateMemoryInfo finds no module
    // and must leave info unchanged.
    D empty([](std::string*) {
        return std::optional<std::vector<platform::SmbiosMemoryDevice>>(
            std::vector<platform::SmbiosMemoryDevice>{});
    });
    MemoryInfo info;
    info.memory_type = "untouched";
    EXPECT_FALSE(empty.PopulateMemoryInfo(info));
    EXPECT_EQ(info.memory_type, "untouched");
}

TEST(MemoryModuleDetector, ModuleFieldRules) {
    platform::SmbiosMemoryDevice d;
    d.size_bytes = 8589934592ull;
    d.speed_mts = 3200;
    d.serial_number = "  A1B2C3\r\n";
    d.bank_locator = "";
    d.configured_voltage_mv = 1350;
    // The configured speed is left at zero, so it should fall back to the rated 3200.
    auto m = D::ModuleFromDevice(d, 7);
    EXPECT_EQ(m.capacity, "8 GB");
    EXPECT_EQ(m.rated_speed, "3200 MHz");
    EXPECT_EQ(m.configured_speed, "3200 MHz");
    EXPECT_EQ(m.serial_number, "A1B2C3");
    EXPECT_EQ(m.bank_label, "Unknown");
    EXPECT_EQ(m.voltage, "1.35V");
    EXPECT_DOUBLE_EQ(m.voltage_volts, 1.35);
    EXPECT_EQ(m.part_number, "Unknown");

    platform::SmbiosMemoryDevice zero;
    // A default device has zero size, speed and voltage, and "0" is a zero-only serial.
    zero.serial_number = "0";
    auto z = D::ModuleFromDevice(zero, 1);
    EXPECT_EQ(z.capacity, "Unknown");
    EXPECT_EQ(z.rated_speed, "Unknown");
    EXPECT_EQ(z.serial_number, "N/A");
    EXPECT_EQ(z.voltage, "Unknown");
    EXPECT_EQ(z.voltage_volts, 0.0);
    EXPECT_EQ(z.form_factor, "Unknown");
}

TEST(MemoryModuleDetector, BankCountFallsBackToModuleCount) {
    auto make = [](std::vector<std::string> banks) {
        // Captures the bank list by value, so each detector owns its own list of 1 GiB devices.
        return [banks](std::string*) {
            std::vector<platform::SmbiosMemoryDevice> v;
            for (const auto& b : banks) {
                platform::SmbiosMemoryDevice d;
                d.size_bytes = 1ull << 30;
                d.bank_locator = b;
                v.push_back(d);
            }
            return std::optional(v);
        };
    };
    MemoryInfo a, b;
    D three(make({"BANK 0", "BANK 0", "BANK 1"}));
    ASSERT_TRUE(three.PopulateMemoryInfo(a));
    EXPECT_EQ(a.bank_count, 2);
    D unlabeled(make({"", "", ""}));
    ASSERT_TRUE(unlabeled.PopulateMemoryInfo(b));
    EXPECT_EQ(b.bank_count, 3);
}

TEST(MemoryCodeTables, TypeAndFormFactorTexts) {
    EXPECT_EQ(D::ResolveMemoryType(0, 26, ""), "DDR4");
    EXPECT_EQ(D::ResolveMemoryType(0, 34, ""), "DDR5");
    EXPECT_EQ(D::ResolveMemoryType(0, 0, "F5-6000J3038F16G"), "DDR5");
    EXPECT_EQ(D::ResolveMemoryType(0, 0, "HMT-DDR3-1600"), "DDR3");
    // No DDR text appears in this part number, so the type stays "Unknown".
    EXPECT_EQ(D::ResolveMemoryType(0, 0, "KVR16N11/8"), "Unknown");
    EXPECT_EQ(D::ResolveMemoryType(0, 2, "F4-3200"), "DDR4");  // SMBIOS "Unknown", then the part number
    // The numbered CIM text is not exactly "Unknown", so SMBIOS 26 is never consulted.
    EXPECT_EQ(D::ResolveMemoryType(23, 26, ""), "Unknown (23)");
    EXPECT_EQ(D::ResolveMemoryType(1, 26, ""), "Other");
    EXPECT_EQ(D::SmbiosMemoryTypeToString(9), "Flash");
    EXPECT_EQ(D::SmbiosMemoryTypeToString(21), "Unknown (21)");
    EXPECT_EQ(D::SmbiosMemoryTypeToString(0x24), "HBM3");
    EXPECT_EQ(D::MemoryTypeToString(35), "LPDDR5");
    EXPECT_EQ(D::MemoryTypeToString(36), "Unknown (36)");
    EXPECT_EQ(D::FormFactorToString(8), "DIMM");
    EXPECT_EQ(D::FormFactorToString(12), "SODIMM");
    EXPECT_EQ(D::FormFactorToString(23), "LGA");
    EXPECT_EQ(D::FormFactorToString(30), "Unknown (30)");
    EXPECT_EQ(D::FormFactorToString(D::CimFormFactorFromSmbios(0x09)), "DIMM");
    EXPECT_EQ(D::FormFactorToString(D::CimFormFactorFromSmbios(0x0D)), "SODIMM");
}

TEST(MemoryCodeTables, JedecDecoding) {
    // "80CE000080CE" has equal first and last four characters, giving "80CE". "7F7F7F0B00000000"
    // yields Nanya Technology from the bare 0B, since the "Nanya" found behind the prefix is in
    // neither set. "Kingston" contains no hex digits.
    const std::vector<std::pair<std::string, std::string>> decode = {{"80CE000080CE", "Samsung"},
                                                                     {"859B", "Crucial"},
                                                                     {"7F7F7F0B00000000", "Nanya Technology"},
                                                                     {"9ECE", "Corsair (ICs: Samsung)"},
                                                                     {"Kingston", "Unknown"},
                                                                     {"A", "Unknown"},
                                                                     {"0000", "Unknown"},
                                                                     {"", "Unknown"},
                                                                     {"Unknown", "Unknown"}};
    for (const auto& [raw, maker] : decode) EXPECT_EQ(D::DecodeJedecIdBytes(raw), maker) << raw;

    // "00CE00000000" keeps "00CE" before its zero run and then drops the leading "00". "ce"
    // matches after upper-casing, and "Kingston" has eight characters, no matching halves and no
    // zero run, so it stays unmatched.
    const std::vector<std::pair<std::string, std::string>> lookup = {
        {"00CE00000000", "Samsung"}, {"80CE80CE", "Samsung"}, {"ce", "Samsung"}, {"F2", "Kingston"},
        {"Kingston", "Unknown"},     {"SNP", "Dell (OEM)"},   {"", "Unknown"}};
    for (const auto& [code, maker] : lookup) EXPECT_EQ(D::LookupJedecManufacturer(code), maker) << code;
}

TEST(MemoryCodeTables, PartNumbersAndManufacturerResolution) {
    // Each case relies on the longest prefix: "HMT" beats "HM", "HMAA" beats "HMA", "BLS" beats
    // "BL", and "GX123" falls back to the one-letter "G".
    const std::vector<std::pair<std::string, std::string>> brands = {{"KF432C16BB/8", "Kingston Fury"},
                                                                     {"HMT351U6CFR8C", "HP (OEM)"},
                                                                     {"HMA81GU6", "SK hynix"},
                                                                     {"HMAA4GU6", "SK hynix"},
                                                                     {"HM123", "Hynix"},
                                                                     {"GR2666S464L19/8G", "GoodRAM"},
                                                                     {"GX123", "GeIL"},
                                                                     {"PVS416G320C6K", "Patriot Viper"},
                                                                     {"M378A1K43", "Samsung"},
                                                                     {"MD4U08", "OLOy"},
                                                                     {"MD16GK", "PNY"},
                                                                     {"BLS8G4D26", "Crucial"},
                                                                     {"BL8G32C16", "Crucial Ballistix"},
                                                                     {"X", "Unknown"},
                                                                     {"Unknown", "Unknown"},
                                                                     {"ZZ9", "Unknown"}};
    for (const auto& [part, brand] : brands) EXPECT_EQ(D::BrandFromPartNumber(part), brand) << part;

    // "Samsung" fails decoding and lookup, so the part prefix "M471" decides.
    EXPECT_EQ(D::ResolveManufacturer("Samsung", "M471A1K43DB1"), "Samsung");
    EXPECT_EQ(D::ResolveManufacturer("Kingston", "Unknown"), "Kingston");
    EXPECT_EQ(D::ResolveManufacturer("None", "ZZ9"), "Unknown");
    EXPECT_EQ(D::ResolveManufacturer("0000", "ZZ9"), "Unknown");
    // "AB" is dropped by the decoder because VLSI is neither a brand nor a chip maker, so the
    // direct lookup supplies it.
    EXPECT_EQ(D::ResolveManufacturer("AB", "ZZ9"), "VLSI");
    EXPECT_EQ(D::ResolveManufacturer("XY", "ZZ9"), "Unknown");  // shorter than three characters
}

}  // namespace
}  // namespace korvalis::hardware
