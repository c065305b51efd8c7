/*
 * Checks the board identity code against DMI fixture trees read through platform::ReadBoardInfo
 * and against injected BoardInfo sources. Each BoardIdentityCache gets its own source lambda, so
 * no test touches the process-wide instance or the live firmware. A fresh cache per case matters,
 * because both the WMI fill and the sidecar flags last for the cache's life. The cases cover date
 * reordering, property lookup, the merge order in Apply, sidecar name parsing, re-parsing after a
 * chip, and a single firmware read under concurrent first calls.
 */
#include "Core/hardware-monitoring/motherboard_board_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

using namespace korvalis::hardware;
namespace fs = std::filesystem;

namespace {

// The DMI fixture trees live under this directory, and the tests read the "full" one as a
// BoardInfo.
const fs::path kDmi = fs::path(KORVALIS_FIXTURES_DIR) / "dmi";

// Builds count sensors that all report the same Hardware name, so Apply's pick of the first
// non-empty name sees that name.
AllSensorData BoardSensors(const std::string& hardware, int count = 2) {
    AllSensorData d;
    for (int i = 0; i < count; ++i) {
        LHMSensorData s;
        s.Name = "Fan #" + std::to_string(i + 1);
        s.Type = "Fan";
        s.Hardware = hardware;
        d.motherboard.push_back(s);
    }
    return d;
}

}  // namespace

TEST(NormalizeBiosDateTest, MonthDayYearBecomesDayMonthYearAndOddTextIsKept) {
    // In " +7x/3/2020", LeadingInt reads 7 from " +7x". Since 7 ≤ 12, the first two parts swap and
    // keep their text exactly as given.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"04/27/2023", "27/04/2023"},                    // second part above 12: a month/day date
        {"13/05/2023", "13/05/2023"},                    // first above 12, second at most 12: kept
        {"05/06/2023", "06/05/2023"},                    // both at most 12: swapped
        {"2023/05/06", "2023/05/06"},                    // year first
        {"05/2023", "05/2023"},                          // two parts
        {"20230515", "20230515"},                        // no slash
        {"//05//06/2023", "06/05/2023"},                 // empty parts dropped
        {"ab/cd/2023", "ab/cd/2023"},                    // no digits: unchanged instead of an exception
        {"99999999999/01/2023", "99999999999/01/2023"},  // out of range: unchanged
        {" +7x/3/2020", "3/ +7x/2020"},                  // read like stoi: blanks, sign, trailing text
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeBiosDate(c.in), c.out) << c.in;
}

TEST(QueryWmiPropertyTest, BoardClassesFromTheFirmwareTables) {
    auto board = korvalis::platform::ReadBoardInfo(kDmi / "full");
    EXPECT_EQ(QueryWMIProperty(board, "Win32_BaseBoard", "Manufacturer"),
              "Micro-Star International Co., Ltd.");
    EXPECT_EQ(QueryWMIProperty(board, "Win32_BIOS", "ReleaseDate"), "03/14/2024");
    EXPECT_EQ(QueryWMIProperty(board, "Win32_Processor", "SocketDesignation"), "AM4");
    EXPECT_EQ(QueryWMIProperty(board, "Win32_BIOS", "SMBIOSMajorVersion"), "Unknown");  // a number there
    EXPECT_EQ(QueryWMIProperty(board, "Win32_BaseBoard", "PartNumber"), "Unknown");
    EXPECT_EQ(QueryWMIProperty(board, "Win32_Nothing", "Manufacturer"), "Unknown");
    // The same major release number that the board class answers as "Unknown" comes back as text
    // through the BIOS value path.
    EXPECT_EQ(ReadBiosRegistryValue(board, "BiosMajorRelease"), "5");
    EXPECT_EQ(ReadBiosRegistryValue(board, "BIOSReleaseDate"), "03/14/2024");
    EXPECT_EQ(ReadBiosRegistryValue(board, "NoSuchValue"), "Unknown");
}

TEST(BoardIdentityCacheTest, IdentityFromFirmwareWithSmbiosVersionFromTheBiosRelease) {
    BoardIdentityCache cache([] { return korvalis::platform::ReadBoardInfo(kDmi / "full"); });
    MotherboardInfo info;
    // With no sidecar only the firmware is used. The SMBIOS major and minor versions reach "5" and
    // "17" only through the BIOS value fallback, because their board class rows are numbers.
    cache.Apply(info, nullptr);
    EXPECT_EQ(info.manufacturer, "Micro-Star International Co., Ltd.");
    EXPECT_EQ(info.model, "MAG B550 TOMAHAWK (MS-7C91)");
    EXPECT_EQ(info.name, info.model);
    EXPECT_EQ(info.bios_version, "A.J0");
    EXPECT_EQ(info.bios_date, "03/14/2024");  // as the board class gives it
    EXPECT_EQ(info.socket, "AM4");
    EXPECT_EQ(info.motherboard_serial, "07C9112_L81E123456");
    EXPECT_EQ(info.motherboard_part_number, "Unknown");
    // smbios_version is a copy of bios_version, so it is never composed from major and minor here.
    EXPECT_EQ(info.smbios_version, "A.J0");
    EXPECT_EQ(info.smbios_major_version, "5");
    EXPECT_EQ(info.smbios_minor_version, "17");
    EXPECT_EQ(info.superio_chip, "Unknown");  // no sidecar
}

TEST(BoardIdentityCacheTest, SidecarHardwareNames) {
    struct Case {
        const char* hardware;
        bool chip;
        const char* brand;
    } cases[] = {{"Nuvoton NCT6798", true, ""},
                 {"ITE IT8688", true, ""},
                 {"SPRITE BOARD", true, ""},  // "ITE" inside a longer word still counts
                 {"ASUS ROG STRIX B660-A", false, "ASUS"},
                 {"DELL 0KWVT8", false, "Dell"},
                 {"Board", false, ""}};
    // A fresh cache per case, because the sidecar flags outlive a single Apply and would otherwise
    // carry over.
    for (const auto& c : cases) {
        // A firmware without board texts, so the sidecar's names show.
        BoardIdentityCache cache([] { return korvalis::platform::BoardInfo{}; });
        AllSensorData d = BoardSensors(c.hardware);
        MotherboardInfo info;
        cache.Apply(info, &d);
        LhmBoardCache lhm = cache.LhmSnapshot();
        EXPECT_EQ(lhm.superio_detected, c.chip) << c.hardware;
        // complete is set exactly when a board rather than a chip was recognised.
        EXPECT_EQ(lhm.complete, !c.chip) << c.hardware;
        if (c.chip) {
            EXPECT_EQ(info.superio_chip, c.hardware);
            EXPECT_EQ(info.model, "Unknown");  // no override from a chip name
        } else {
            EXPECT_EQ(info.model, c.hardware);
            EXPECT_EQ(info.name, c.hardware);
            // With a board recognised, the cache's empty superio_chip overwrites the record's
            // value.
            EXPECT_EQ(info.superio_chip, "");
            // "Board" has no blank and no listed brand, so no brand is learnt and the manufacturer
            // stays "Unknown".
            EXPECT_EQ(info.manufacturer, std::string(c.brand).empty() ? "Unknown" : c.brand) << c.hardware;
        }
    }
}

TEST(BoardIdentityCacheTest, ChipNameIsParsedAgainUntilABoardShows) {
    BoardIdentityCache cache([] { return korvalis::platform::BoardInfo{}; });
    AllSensorData chip = BoardSensors("Nuvoton NCT6798");
    MotherboardInfo a;
    // A chip name leaves complete false, so the next Apply parses again.
    cache.Apply(a, &chip);
    EXPECT_FALSE(cache.LhmSnapshot().complete);
    AllSensorData none;
    MotherboardInfo b;
    cache.Apply(b, &none);  // no hardware name yet: nothing learnt, the chip stays
    EXPECT_EQ(b.superio_chip, "Nuvoton NCT6798");
}

// Eight threads each call Apply twenty times. call_once must let only one of them call the source,
// while the chip name keeps the sidecar parse running under the mutex on every call.
TEST(BoardIdentityCacheTest, ConcurrentFirstCallsReadTheFirmwareOnce) {
    std::atomic<int> reads{0};
    BoardIdentityCache cache([&] {
        ++reads;
        return korvalis::platform::ReadBoardInfo(kDmi / "full");
    });
    AllSensorData d = BoardSensors("Nuvoton NCT6798");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                MotherboardInfo info;
                cache.Apply(info, &d);
                EXPECT_EQ(info.bios_version, "A.J0");
                EXPECT_EQ(info.superio_chip, "Nuvoton NCT6798");
            }
        });
    }
    for (auto& t : threads) t.join();
    // One firmware read across all 160 calls.
    EXPECT_EQ(reads.load(), 1);
}

TEST(BoardIdentityCacheTest, DellCheck) {
    for (const char* maker : {"Dell Inc.", "DELL"}) {
        BoardIdentityCache cache([maker] {
            korvalis::platform::BoardInfo b;
            b.board_vendor = maker;
            return b;
        });
        // The check ignores case, so both spellings count as Dell.
        EXPECT_TRUE(IsDellSystem(cache)) << maker;
    }
    BoardIdentityCache unknown([] { return korvalis::platform::BoardInfo{}; });
    // An empty BoardInfo leaves the manufacturer "Unknown", which holds no "dell".
    EXPECT_FALSE(IsDellSystem(unknown));
}
