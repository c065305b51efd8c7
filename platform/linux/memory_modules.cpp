/*
 * Decodes a raw SMBIOS table, read from the DMI tables file under a given root, into memory device
 * records and processor socket names. ForEachSmbiosStructure walks the table once and gives each
 * structure's type, formatted bytes and a string lookup to a callback. ParseSmbiosMemoryDevices
 * keeps type 17 structures and ParseSmbiosProcessorSockets keeps type 4. Each Read function reads
 * the file itself, up to 1 MiB, and passes a read failure on through the optional error string.
 */
#include "platform/memory_modules.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// Little-endian 16-bit read with no bounds check, so callers must first make sure off + 1 lies
// inside the view, as the length tests below do.
std::uint16_t Word(std::string_view s, std::size_t off) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[off]) |
                                      (static_cast<unsigned char>(s[off + 1]) << 8));
}

std::uint32_t Dword(std::string_view s, std::size_t off) {
    return static_cast<std::uint32_t>(Word(s, off)) | (static_cast<std::uint32_t>(Word(s, off + 2)) << 16);
}

// Walks the structures of a raw SMBIOS table in order, handing each one's formatted area and
// string set to `visit`. Truncated or malformed structures end the walk, as does type 127.
template <typename Visit>
void ForEachSmbiosStructure(std::string_view table, Visit&& visit) {
    std::size_t pos = 0;
    std::vector<std::string_view> strings;
    // A structure header is four bytes, so fewer than four remaining bytes end the walk.
    while (pos + 4 <= table.size()) {
        const auto type = static_cast<unsigned char>(table[pos]);
        const auto length = static_cast<unsigned char>(table[pos + 1]);
        if (length < 4 || pos + length > table.size()) break;
        const std::string_view formatted = table.substr(pos, length);
        // The string set follows the formatted area and ends with two NUL bytes.
        strings.clear();
        std::size_t spos = pos + length;
        bool terminated = false;
        // A structure with no strings has its two NULs right after the formatted area. Testing
        // this first stops the loop below from counting an empty first string.
        if (spos + 1 < table.size() && table[spos] == '\0' && table[spos + 1] == '\0') {
            spos += 2;
            terminated = true;
        } else {
            while (spos < table.size()) {
                auto nul = table.find('\0', spos);
                if (nul == std::string_view::npos) break;
                // Each string ends at its own NUL, and a second NUL right after it closes the set.
                // For example, "A\0B\0\0" gives strings A and B and leaves spos just past the
                // final NUL.
                strings.push_back(table.substr(spos, nul - spos));
                spos = nul + 1;
                if (spos < table.size() && table[spos] == '\0') {
                    spos += 1;
                    terminated = true;
                    break;
                }
            }
        }
        // If the string set runs off the end of the table, the next structure cannot be located,
        // so the walk stops.
        if (!terminated) break;
        // String references are 1-based byte indexes. An index of 0, an index past the set, or an
        // offset beyond the formatted area each give an empty string.
        auto str = [&](std::size_t off) -> std::string {
            if (off >= formatted.size()) return {};
            const auto index = static_cast<unsigned char>(formatted[off]);
            if (index == 0 || index > strings.size()) return {};
            return std::string(TrimWhitespace(strings[index - 1]));
        };
        visit(type, formatted, str);
        if (type == 127) break;
        pos = spos;
    }
}

}  // namespace

std::vector<SmbiosMemoryDevice> ParseSmbiosMemoryDevices(std::string_view table) {
    std::vector<SmbiosMemoryDevice> out;
    ForEachSmbiosStructure(table, [&](unsigned type, std::string_view formatted, const auto& str) {
        // Structures shorter than 0x15 bytes lack the fields read unconditionally below, up to
        // offset 0x12, so they are skipped.
        if (type != 17 || formatted.size() < 0x15) return;
        SmbiosMemoryDevice d;
        d.handle = Word(formatted, 2);
        // If the size is 0x7FFF and the structure is long enough, the 32-bit MiB value at 0x1C is
        // used with bit 31 masked. Otherwise, if bit 15 is set the size is in KiB (0x8200 gives
        // 512 << 10), and if clear it is in MiB (0x2000 gives 8192 << 20, 8 GiB). Sizes 0 and
        // 0xFFFF set nothing.
        const std::uint16_t size = Word(formatted, 0x0C);
        if (size == 0x7FFF && formatted.size() >= 0x20) {
            d.size_bytes = static_cast<std::uint64_t>(Dword(formatted, 0x1C) & 0x7FFFFFFFu) << 20;
        } else if (size != 0xFFFF && size != 0) {
            d.size_bytes = (size & 0x8000) ? static_cast<std::uint64_t>(size & 0x7FFF) << 10
                                           : static_cast<std::uint64_t>(size) << 20;
        }
        d.form_factor = static_cast<std::uint8_t>(formatted[0x0E]);
        d.device_locator = str(0x10);
        d.bank_locator = str(0x11);
        d.memory_type = static_cast<std::uint8_t>(formatted[0x12]);
        // Later fields are read only when the structure is long enough to hold them; shorter
        // structures leave those fields at their defaults.
        if (formatted.size() >= 0x17) d.speed_mts = Word(formatted, 0x15);
        if (formatted.size() >= 0x1B) {
            d.manufacturer = str(0x17);
            d.serial_number = str(0x18);
            d.part_number = str(0x1A);
        }
        if (formatted.size() >= 0x22) d.configured_speed_mts = Word(formatted, 0x20);
        if (formatted.size() >= 0x28) {
            d.min_voltage_mv = Word(formatted, 0x22);
            d.max_voltage_mv = Word(formatted, 0x24);
            d.configured_voltage_mv = Word(formatted, 0x26);
        }
        if (formatted.size() >= 0x5C) {
            // A 16-bit speed of 0xFFFF points to the 32-bit speeds at 0x54 and 0x58. These are
            // capped at 0xFFFE so the result fits and is not mistaken for the marker.
            if (d.speed_mts == 0xFFFF)
                d.speed_mts =
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(Dword(formatted, 0x54), 0xFFFE));
            if (d.configured_speed_mts == 0xFFFF) {
                d.configured_speed_mts =
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(Dword(formatted, 0x58), 0xFFFE));
            }
        }
        // A marker still unresolved, because the structure is too short for the extended speeds,
        // becomes 0.
        if (d.speed_mts == 0xFFFF) d.speed_mts = 0;
        if (d.configured_speed_mts == 0xFFFF) d.configured_speed_mts = 0;
        // Only devices with a nonzero size are kept, so a size field of 0 or 0xFFFF drops the
        // entry.
        if (d.size_bytes != 0) out.push_back(std::move(d));
    });
    return out;
}

std::vector<std::string> ParseSmbiosProcessorSockets(std::string_view table) {
    std::vector<std::string> out;
    ForEachSmbiosStructure(table, [&](unsigned type, std::string_view formatted, const auto& str) {
        // Type 4 (Processor Information): the socket designation is string 04h.
        if (type != 4 || formatted.size() < 0x1A) return;
        // A missing or out-of-range string index still adds an entry, as an empty string.
        out.push_back(str(0x04));
    });
    return out;
}

std::optional<std::vector<SmbiosMemoryDevice>> ReadMemoryModules(const std::filesystem::path& root,
                                                                 std::string* error) {
    FileError err;
    // The table is read whole up to 1 MiB. On failure the FileError message is copied only if the
    // caller passed a string.
    auto table = ReadFileBounded(root / "sys/firmware/dmi/tables/DMI", 1 << 20, &err);
    if (!table) {
        if (error) *error = err.message;
        return std::nullopt;
    }
    return ParseSmbiosMemoryDevices(*table);
}

}  // namespace korvalis::platform

namespace korvalis::platform {

std::optional<std::vector<std::string>> ReadProcessorSockets(const std::filesystem::path& root,
                                                             std::string* error) {
    FileError err;
    // The table is read again here rather than shared with ReadMemoryModules; the same cap and
    // error reporting apply.
    auto table = ReadFileBounded(root / "sys/firmware/dmi/tables/DMI", 1 << 20, &err);
    if (!table) {
        if (error) *error = err.message;
        return std::nullopt;
    }
    return ParseSmbiosProcessorSockets(*table);
}

}  // namespace korvalis::platform
