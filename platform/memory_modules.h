// Installed memory modules from the SMBIOS type 17 (Memory Device) structures of
// /sys/firmware/dmi/tables/DMI (readable by root only), and the processor sockets (type 4).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

// One populated memory device. Texts are trimmed raw bytes (callers make them valid UTF-8);
// empty when the table has none.
struct SmbiosMemoryDevice {
    std::uint16_t handle = 0;
    std::uint64_t size_bytes = 0;
    std::uint8_t form_factor = 0;  // SMBIOS code (09h DIMM, 0Dh SODIMM ...)
    std::uint8_t memory_type = 0;  // SMBIOS code (1Ah DDR4, 22h DDR5 ...)
    std::uint16_t speed_mts = 0;
    std::uint16_t configured_speed_mts = 0;
    std::uint16_t min_voltage_mv = 0;
    std::uint16_t max_voltage_mv = 0;
    std::uint16_t configured_voltage_mv = 0;
    std::string device_locator;
    std::string bank_locator;
    std::string manufacturer;
    std::string serial_number;
    std::string part_number;
};

// Walks a raw SMBIOS structure table and returns the type 17 entries whose size is known and
// not zero, in table order. Truncated or malformed structures end the walk.
std::vector<SmbiosMemoryDevice> ParseSmbiosMemoryDevices(std::string_view table);

// nullopt when the table cannot be read (not root, no firmware tables) - "not available".
std::optional<std::vector<SmbiosMemoryDevice>> ReadMemoryModules(const std::filesystem::path& root = "/",
                                                                 std::string* error = nullptr);

// The socket designation of every SMBIOS type 4 (Processor Information) structure of the same
// table, in table order; empty texts where the firmware gives none.
std::vector<std::string> ParseSmbiosProcessorSockets(std::string_view table);
std::optional<std::vector<std::string>> ReadProcessorSockets(const std::filesystem::path& root = "/",
                                                             std::string* error = nullptr);

}  // namespace korvalis::platform
