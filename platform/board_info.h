// Board, BIOS and system identity from the firmware's SMBIOS tables as the kernel exposes them
// (/sys/class/dmi/id; the processor socket from the raw type-4 entry, readable by root only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::platform {

// Every member is empty when the firmware does not give it or it cannot be read (serial numbers
// need root). Texts are trimmed; blank texts count as missing.
struct BoardInfo {
    std::optional<std::string> board_vendor;
    std::optional<std::string> board_name;
    std::optional<std::string> board_version;
    std::optional<std::string> board_serial;
    std::optional<std::string> bios_vendor;
    std::optional<std::string> bios_version;
    std::optional<std::string> bios_date;   // as the firmware gives it, usually MM/DD/YYYY
    std::optional<int> bios_major_release;  // "bios_release", e.g. 5.17 gives 5 and 17
    std::optional<int> bios_minor_release;
    std::optional<std::string> sys_vendor;
    std::optional<std::string> product_name;
    std::optional<std::string> cpu_socket;  // socket designation of the first processor entry
};

BoardInfo ReadBoardInfo(const std::filesystem::path& root = "/");

// The socket designation of an SMBIOS type-4 (processor) entry given as its raw bytes (formatted
// area followed by the string set). nullopt when the entry is malformed or has no such string.
std::optional<std::string> ParseProcessorSocket(std::string_view raw);

}  // namespace korvalis::platform
