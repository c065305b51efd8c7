/*
 * Fills BoardInfo from the kernel's DMI files under `root`, each trimmed of white space. It splits
 * the BIOS release into its two numbers and takes the CPU socket name from the string set of the
 * raw processor structure. Any piece that is missing or does not parse stays unset.
 */
#include "platform/board_info.h"

#include <charconv>

#include "platform/files.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ReadDmiText(const fs::path& dir, const char* name) {
    auto text = ReadFileBounded(dir / name, 4096);
    if (!text) return std::nullopt;
    std::string s = *text;
    std::size_t b = s.find_first_not_of(" \t\r\n");
    // Empty or all-white-space text counts as absent, not as an empty string.
    if (b == std::string::npos) return std::nullopt;
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::optional<int> ParseInt(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects empty text, trailing characters and values out of int range.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> ParseProcessorSocket(std::string_view raw) {
    // Header: type (1 byte), length of the formatted area (1 byte), handle (2 bytes); the socket
    // designation is string number found at offset 4.
    if (raw.size() < 5 || static_cast<unsigned char>(raw[0]) != 4) return std::nullopt;
    std::size_t formatted = static_cast<unsigned char>(raw[1]);
    if (formatted < 5 || formatted > raw.size()) return std::nullopt;
    int number = static_cast<unsigned char>(raw[4]);
    if (number == 0) return std::nullopt;
    // Strings follow the formatted area, each ended by a zero byte. With formatted length 8,
    // raw[4] = 2 and "A\0 CPU 0 \0\0" after it, string 1 is "A" and string 2 is " CPU 0 ",
    // returned as "CPU 0". A string number past the last string reaches the empty string and gives
    // nullopt.
    std::size_t pos = formatted;
    for (int i = 1; pos < raw.size(); ++i) {
        std::size_t end = raw.find('\0', pos);
        if (end == std::string_view::npos || end == pos) return std::nullopt;  // end of the string set
        if (i == number) {
            std::string s(raw.substr(pos, end - pos));
            std::size_t b = s.find_first_not_of(' ');
            if (b == std::string::npos) return std::nullopt;
            return s.substr(b, s.find_last_not_of(' ') - b + 1);
        }
        pos = end + 1;
    }
    return std::nullopt;
}

BoardInfo ReadBoardInfo(const fs::path& root) {
    BoardInfo info;
    fs::path dir = root / "sys/class/dmi/id";
    info.board_vendor = ReadDmiText(dir, "board_vendor");
    info.board_name = ReadDmiText(dir, "board_name");
    info.board_version = ReadDmiText(dir, "board_version");
    info.board_serial = ReadDmiText(dir, "board_serial");
    info.bios_vendor = ReadDmiText(dir, "bios_vendor");
    info.bios_version = ReadDmiText(dir, "bios_version");
    info.bios_date = ReadDmiText(dir, "bios_date");
    info.sys_vendor = ReadDmiText(dir, "sys_vendor");
    info.product_name = ReadDmiText(dir, "product_name");
    if (auto release = ReadDmiText(dir, "bios_release")) {
        // "2.7" gives major 2 and minor 7. Without a dot neither is set, and "2.x" sets only the
        // major.
        std::string_view r = *release;
        std::size_t dot = r.find('.');
        if (dot != std::string_view::npos) {
            info.bios_major_release = ParseInt(r.substr(0, dot));
            info.bios_minor_release = ParseInt(r.substr(dot + 1));
        }
    }
    if (auto raw = ReadFileBounded(root / "sys/firmware/dmi/entries/4-0/raw", 4096)) {
        info.cpu_socket = ParseProcessorSocket(*raw);
    }
    return info;
}

}  // namespace korvalis::platform
