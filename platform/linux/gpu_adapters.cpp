/*
 * Lists display adapters found as card0 to card9 under sys/class/drm. Each gets its PCI vendor and
 * device IDs, names from a pci.ids database, its driver and driver version, and its VRAM total.
 * PciIdsText reads the database once per root into a process-wide map; entries are never erased,
 * so returned references stay valid. LookupPciName scans that text line by line. An adapter whose
 * ID files are missing or unparsable is skipped; other fields stay empty or zero when their files
 * are absent.
 */
#include "platform/gpu_adapters.h"

#include <charconv>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

std::optional<std::uint64_t> ParseNumber(std::string_view s, int base) {
    // The prefix is dropped only in base 16 and only when digits follow, so a lone "0x" fails to
    // parse.
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// nullopt tells a missing or oversized file apart from an empty one.
std::optional<std::string> ReadTrimmed(const std::filesystem::path& p) {
    auto t = ReadFileBounded(p, 4096);
    if (!t) return std::nullopt;
    return std::string(TrimWhitespace(*t));
}

// Value of KEY= in a uevent file.
std::string UeventValue(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(TrimWhitespace(line.substr(key.size() + 1)));
        }
    }
    return {};
}

// Zero-padded lowercase, the form pci.ids uses: 0x00ab gives "00ab".
std::string Hex4(std::uint16_t v) {
    static const char* digits = "0123456789abcdef";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = digits[v & 0xF];
        v = static_cast<std::uint16_t>(v >> 4);
    }
    return s;
}

}  // namespace

// Vendor lines start at column 0 with the four-digit ID, device lines start with one tab, and
// subsystem lines with two. Without a device the vendor's name is returned; with one, only that
// vendor's block is searched. Example: "00ab  Name" yields "Name" after trimming.
std::optional<std::string> LookupPciName(std::string_view pci_ids, std::uint16_t vendor,
                                         std::optional<std::uint16_t> device) {
    const std::string vkey = Hex4(vendor);
    std::size_t pos = 0;
    bool in_vendor = false;
    while (pos < pci_ids.size()) {
        auto nl = pci_ids.find('\n', pos);
        auto line = pci_ids.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? pci_ids.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            if (in_vendor) return std::nullopt;  // the vendor's block ended without the device
            // "C xx  class" lines start the class section, after every vendor.
            if (line.size() >= 2 && line[0] == 'C' && line[1] == ' ') return std::nullopt;
            // Length above 6 requires a name after the ID and its space.
            if (line.size() > 6 && line.substr(0, 4) == vkey && line[4] == ' ') {
                if (!device) return std::string(TrimWhitespace(line.substr(4)));
                in_vendor = true;
            }
            continue;
        }
        // Double-tab subsystem lines and lines outside the vendor's block are passed over.
        if (!in_vendor || line.size() < 2 || line[1] == '\t') continue;
        if (line.size() > 7 && line.substr(1, 4) == Hex4(*device) && line[5] == ' ')
            return std::string(TrimWhitespace(line.substr(5)));
    }
    return std::nullopt;
}

const std::string& PciIdsText(const std::filesystem::path& root) {
    static std::mutex mutex;
    // Keyed by root; a failed read caches an empty text, so a missing database is not looked for
    // again.
    static std::map<std::string, std::string> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(root.string());
    if (it != cache.end()) return it->second;
    std::string text;
    for (const char* rel : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
        // The first readable copy under 8 MiB (8,388,608 bytes) wins.
        if (auto t = ReadFileBounded(root / rel, 8 << 20)) {
            text = std::move(*t);
            break;
        }
    }
    return cache.emplace(root.string(), std::move(text)).first->second;
}

std::vector<GpuAdapter> ListGpuAdapters(const std::filesystem::path& root) {
    std::vector<GpuAdapter> out;
    const auto drm = root / "sys/class/drm";
    // Only the exact names card0 to card9 are probed, so gaps in numbering are harmless and
    // connector entries are never read.
    for (int n = 0; n < 10; ++n) {
        const std::string card = "card" + std::to_string(n);
        const auto dev = drm / card / "device";
        auto vendor_text = ReadTrimmed(dev / "vendor");
        auto device_text = ReadTrimmed(dev / "device");
        if (!vendor_text || !device_text) continue;
        auto vendor = ParseNumber(*vendor_text, 16);
        auto device = ParseNumber(*device_text, 16);
        // IDs above 0xFFFF are refused before narrowing to 16 bits.
        if (!vendor || !device || *vendor > 0xFFFF || *device > 0xFFFF) continue;
        GpuAdapter a;
        a.card = card;
        a.vendor_id = static_cast<std::uint16_t>(*vendor);
        a.device_id = static_cast<std::uint16_t>(*device);
        const std::string& ids = PciIdsText(root);
        if (!ids.empty()) {
            a.vendor_name = LookupPciName(ids, a.vendor_id).value_or("");
            a.device_name = LookupPciName(ids, a.vendor_id, a.device_id).value_or("");
        }
        if (auto uevent = ReadFileBounded(dev / "uevent", 16384)) a.driver = UeventValue(*uevent, "DRIVER");
        // The driver name is joined into a path under sys/module, so one holding "/" or ".." is
        // not used.
        if (!a.driver.empty() && a.driver.find('/') == std::string::npos &&
            a.driver.find("..") == std::string::npos) {
            a.driver_version = ReadTrimmed(root / "sys/module" / a.driver / "version").value_or("");
        }
        if (auto vram = ReadTrimmed(dev / "mem_info_vram_total")) {
            // Parsed as decimal; missing or unparsable text leaves 0.
            a.vram_total_bytes = ParseNumber(*vram, 10).value_or(0);
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace korvalis::platform
