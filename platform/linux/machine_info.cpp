/*
 * Gathers machine identity and description: CPU vendor and brand via cpuid, the machine id, a
 * preferred wired MAC address, DMI strings, host and user names, and the OS pretty name with
 * kernel release and architecture. File-based readers resolve their paths under a given root
 * directory and read through a bounded file read with surrounding whitespace stripped. Failures
 * yield empty strings, nullopt or fixed defaults such as "Unknown" and "Linux" rather than errors.
 */
#include "platform/machine_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

// Only space, tab, CR and LF are stripped; an all-whitespace input gives an empty string.
std::string Strip(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::string ReadText(const fs::path& p) {
    auto text = ReadFileBounded(p, 4096);
    // A file that cannot be read gives an empty string, so callers compare against text only.
    return text ? Strip(*text) : std::string();
}

}  // namespace

std::string TrimCpuBrand(std::string_view raw) {
    // The brand bytes may be NUL-padded; cutting at the first NUL and then stripping leaves the
    // bare name.
    auto nul = raw.find('\0');
    if (nul != std::string_view::npos) raw = raw.substr(0, nul);
    return Strip(raw);
}

CpuIdText ReadCpuId() {
    CpuIdText out;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A zero return means cpuid is unavailable, leaving vendor and brand empty.
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return out;
    char vendor[13] = {};
    // The 12 vendor bytes come in EBX, EDX, ECX order; the thirteenth byte stays zero as the
    // terminator.
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    out.vendor = vendor;
    // Leaves 0x80000002 to 0x80000004 each return 16 bytes of the 48-byte brand, so all three must
    // exist.
    unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
    if (max_ext >= 0x80000004u) {
        char brand[49] = {};
        for (unsigned i = 0; i < 3; ++i) {
            unsigned r[4] = {};
            __get_cpuid(0x80000002u + i, &r[0], &r[1], &r[2], &r[3]);
            std::memcpy(brand + i * 16, r, 16);
        }
        out.brand = TrimCpuBrand(std::string_view(brand, 48));
    }
#endif
    return out;
}

std::optional<std::string> ReadMachineId(const fs::path& root) {
    auto text = ReadFileBounded(root / "etc/machine-id", 4096);
    if (!text) return std::nullopt;
    std::string id = Strip(*text);
    // Only exactly 32 hex digits after stripping are accepted.
    if (id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char ch) { return std::isxdigit(ch); })) {
        return std::nullopt;
    }
    return id;
}

std::string FirstWiredMacAddress(const fs::path& root) {
    struct Candidate {
        long index;
        bool has_device;
        std::string address;
    };
    std::vector<Candidate> found;
    std::error_code ec;
    const fs::path net = root / "sys/class/net";
    for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        const std::string name = dir.filename().string();
        if (name == "lo") continue;
        if (ReadText(dir / "type") != "1") continue;  // ARPHRD_ETHER
        std::error_code e2;
        // An interface with a wireless or phy80211 entry is skipped even though its type is
        // Ethernet.
        if (fs::exists(dir / "wireless", e2) || fs::exists(dir / "phy80211", e2)) continue;
        const std::string address = AsciiLower(ReadText(dir / "address"));
        // 17 characters is the aa:bb:cc:dd:ee:ff form; the all-zero address is skipped.
        if (address.size() != 17 || address == "00:00:00:00:00:00") continue;
        long index = 0;
        try {
            index = std::stol(ReadText(dir / "ifindex"));
        } catch (...) {
            // An unreadable or non-numeric ifindex sorts after every real one.
            index = 1L << 30;
        }
        found.push_back({index, fs::exists(dir / "device", e2), address});
    }
    if (found.empty()) return {};
    // Interfaces with a device entry come first, then lower ifindex; eth1 (index 3, device) wins
    // over veth0 (index 2, no device).
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.has_device != b.has_device) return a.has_device;
        return a.index < b.index;
    });
    return found.front().address;
}

DmiInfo ReadDmiInfo(const fs::path& root) {
    const fs::path dmi = root / "sys/class/dmi/id";
    DmiInfo info;
    info.sys_vendor = ReadText(dmi / "sys_vendor");
    info.product_name = ReadText(dmi / "product_name");
    info.board_vendor = ReadText(dmi / "board_vendor");
    info.board_name = ReadText(dmi / "board_name");
    info.board_serial = ReadText(dmi / "board_serial");
    info.bios_vendor = ReadText(dmi / "bios_vendor");
    info.bios_version = ReadText(dmi / "bios_version");
    return info;
}

std::string ComputerName() {
    char buf[256] = {};
    // One byte is held back so the buffer stays NUL-terminated even if the name is truncated.
    if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "Unknown";
    return buf;
}

std::optional<std::string> CurrentUserName() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    // With a fixed 16 KiB buffer, an entry too large for it is reported as nullopt.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(result->pw_name);
}

std::string ParseOsReleasePrettyName(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // Only the first PRETTY_NAME line counts; one pair of matching outer quotes is removed and
        // escapes stay as written, so PRETTY_NAME="Example OS" gives Example OS.
        if (line.starts_with("PRETTY_NAME=")) {
            std::string value = Strip(line.substr(12));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    return {};
}

OsVersionInfo ReadOsVersion(const fs::path& root) {
    OsVersionInfo info;
    auto text = ReadFileBounded(root / "etc/os-release", 65536);
    // /usr/lib/os-release is read only when /etc/os-release cannot be read.
    if (!text) text = ReadFileBounded(root / "usr/lib/os-release", 65536);
    if (text) info.pretty_name = ParseOsReleasePrettyName(*text);
    if (info.pretty_name.empty()) info.pretty_name = "Linux";
    struct utsname u {};
    if (::uname(&u) == 0) {
        info.kernel_release = u.release;
        std::string machine = u.machine;
        // x86_64 is reported as x64; every other machine string passes through unchanged.
        info.architecture = machine == "x86_64" ? "x64" : machine;
    }
    return info;
}

}  // namespace korvalis::platform
