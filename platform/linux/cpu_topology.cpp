/*
 * Builds a static description of the host CPU from a filesystem root. ParseCpuInfo takes identity
 * fields from the first processor block of /proc/cpuinfo and per-processor MHz from every block.
 * ReadCpuTopology combines that with the sysfs online list, counted by CountCpuList, and with
 * ReadCpuCoreLayout to fill logical, physical-core and package counts. Cache sizes and the
 * frequency range are read only from cpu0's sysfs cache and cpufreq directories. HostCpuid hands
 * out one process-wide CPUID reader.
 */
#include "platform/cpu_topology.h"

#include <charconv>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/cpu_times.h"
#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// Same whole-string rule as the parser in cpu_times: surrounding whitespace is allowed, but any
// trailing junk gives nullopt.
std::optional<long long> ToInt(std::string_view s) {
    s = TrimWhitespace(s);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reads at most 4096 bytes and trims the trailing newline that sysfs values carry.
std::optional<std::string> ReadSmall(const std::filesystem::path& p) {
    auto t = ReadFileBounded(p, 4096);
    if (!t) return std::nullopt;
    return std::string(TrimWhitespace(*t));
}

std::filesystem::path Under(const std::filesystem::path& root, std::string_view rel) {
    return root / std::filesystem::path(rel);
}

class HostCpuidReader final : public CpuidReader {
  public:
    // __get_cpuid_count returns 0 for a leaf above the highest supported one. In that case, and on
    // non-x86 builds, the default-constructed CpuidRegs is returned unchanged.
    CpuidRegs Query(std::uint32_t leaf, std::uint32_t subleaf) const override {
        CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) {
            r.eax = a;
            r.ebx = b;
            r.ecx = c;
            r.edx = d;
        }
#else
        (void)leaf;
        (void)subleaf;
#endif
        return r;
    }
};

}  // namespace

// A blank line after at least one "processor" line ends the first block. After that, only
// "processor" and "cpu MHz" lines are used, so the vendor and model fields describe the first CPU
// listed. processor_count counts "processor" lines, not distinct ids.
CpuProcInfo ParseCpuInfo(std::string_view text) {
    CpuProcInfo info;
    bool first_block_done = false;
    long long processor = -1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (TrimWhitespace(line).empty() && info.processor_count > 0) first_block_done = true;
            continue;
        }
        auto key = TrimWhitespace(line.substr(0, colon));
        auto value = TrimWhitespace(line.substr(colon + 1));
        if (key == "processor") {
            ++info.processor_count;
            // An unparsable processor id becomes -1, which stops MHz recording until the next
            // "processor" line.
            processor = ToInt(value).value_or(-1);
            continue;
        }
        // The 65536 bound caps how far the MHz table can grow from one bad id.
        if (key == "cpu MHz" && processor >= 0 && processor < 65536) {
            double mhz = 0.0;
            const auto* end = value.data() + value.size();
            if (std::from_chars(value.data(), end, mhz).ptr == end && std::isfinite(mhz) && mhz > 0.0) {
                const auto index = static_cast<std::size_t>(processor);
                // Gaps are filled with 0.0. If only processors 0 and 2 report MHz, the table
                // becomes {a, 0.0, b}.
                if (info.mhz.size() <= index) info.mhz.resize(index + 1, 0.0);
                info.mhz[index] = mhz;
            }
            continue;
        }
        if (first_block_done) continue;
        if (key == "vendor_id") {
            info.vendor_id = std::string(value);
        } else if (key == "model name") {
            info.model_name = std::string(value);
        } else if (key == "cpu family") {
            if (auto v = ToInt(value)) info.family = static_cast<int>(*v);
        } else if (key == "model") {
            if (auto v = ToInt(value)) info.model = static_cast<int>(*v);
        } else if (key == "stepping") {
            if (auto v = ToInt(value)) info.stepping = static_cast<int>(*v);
        }
    }
    return info;
}

// Returns an empty string unless family, model and stepping are all non-negative. For example,
// vendor GenuineIntel with family 6, model 158, stepping 10 gives "Intel64 Family 6 Model 158
// Stepping 10, GenuineIntel". An unknown vendor gets the "x86_64" prefix, and an empty vendor
// omits the suffix.
std::string CpuIdentifierText(const CpuProcInfo& info) {
    if (info.family < 0 || info.model < 0 || info.stepping < 0) return {};
    std::string arch = info.vendor_id == "GenuineIntel"   ? "Intel64"
                       : info.vendor_id == "AuthenticAMD" ? "AMD64"
                                                          : "x86_64";
    std::string text = arch + " Family " + std::to_string(info.family) + " Model " +
                       std::to_string(info.model) + " Stepping " + std::to_string(info.stepping);
    if (!info.vendor_id.empty()) text += ", " + info.vendor_id;
    return text;
}

std::optional<CpuCacheSizes> ReadCpuCacheSizes(const std::filesystem::path& root) {
    const auto dir = Under(root, "sys/devices/system/cpu/cpu0/cache");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    CpuCacheSizes sizes;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.path().filename().string().starts_with("index")) continue;
        auto level = ReadSmall(entry.path() / "level");
        auto type = ReadSmall(entry.path() / "type");
        auto size = ReadSmall(entry.path() / "size");
        // A cache index missing any of level, type or size is skipped.
        if (!level || !type || !size || size->empty()) continue;
        // "48K", "2048K", "32M": kernel sizes are in KiB unless marked M.
        std::string_view text = *size;
        int factor = 1;
        // A size with no suffix is also taken as KiB.
        if (text.back() == 'K') {
            text.remove_suffix(1);
        } else if (text.back() == 'M') {
            text.remove_suffix(1);
            factor = 1024;
        }
        auto value = ToInt(text);
        // The bound keeps value*factor within 2^30 KiB, so the product fits in an int. "32M" gives
        // 32*1024 = 32768 KiB.
        if (!value || *value <= 0 || *value > (1ll << 30) / factor) continue;
        const int kb = static_cast<int>(*value * factor);
        const auto lvl = ToInt(*level).value_or(0);
        // A later index with the same level and type overwrites an earlier one. A level-1 cache
        // typed neither Data nor Instruction counts as unified, and levels above 3 are ignored.
        if (lvl == 1) {
            if (*type == "Data") {
                sizes.l1_data_kb = kb;
            } else if (*type == "Instruction") {
                sizes.l1_instruction_kb = kb;
            } else {
                sizes.l1_unified_kb = kb;
            }
        } else if (lvl == 2) {
            sizes.l2_kb = kb;
        } else if (lvl == 3) {
            sizes.l3_kb = kb;
        }
    }
    return sizes;
}

// Counts CPUs in kernel list syntax: "0-3,8,10-11" gives 4+1+2 = 7. Any malformed part makes the
// whole result 0. A trailing comma yields an empty final part, which fails the parse, because the
// loop also runs when pos equals the size.
std::uint32_t CountCpuList(std::string_view text) {
    text = TrimWhitespace(text);
    if (text.empty()) return 0;
    std::uint32_t count = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        auto dash = part.find('-');
        if (dash == std::string_view::npos) {
            if (!ToInt(part)) return 0;
            ++count;
        } else {
            auto a = ToInt(part.substr(0, dash));
            auto b = ToInt(part.substr(dash + 1));
            if (!a || !b || *b < *a || *a < 0) return 0;
            count += static_cast<std::uint32_t>(*b - *a + 1);
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return count;
}

CpuTopology ReadCpuTopology(const std::filesystem::path& root) {
    CpuTopology topo;
    if (auto text = ReadFileBounded(Under(root, "proc/cpuinfo"), 4 << 20)) topo.info = ParseCpuInfo(*text);
    if (auto online = ReadSmall(Under(root, "sys/devices/system/cpu/online"))) {
        topo.logical_processors = CountCpuList(*online);
    }
    // Falls back to the cpuinfo processor count when the online list is missing or malformed.
    if (topo.logical_processors == 0) topo.logical_processors = topo.info.processor_count;
    // When no layout is available, physical_cores and packages keep their default values.
    if (auto layout = ReadCpuCoreLayout(root)) {
        topo.physical_cores = static_cast<std::int32_t>(layout->core_first_cpu.size());
        topo.packages = layout->package_count;
    }
    return topo;
}

std::optional<CpuPowerCaps> ReadCpuPowerCaps(const std::filesystem::path& root) {
    auto dir = Under(root, "sys/devices/system/cpu/cpu0/cpufreq");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    CpuPowerCaps caps;
    // Throttling is reported as available whenever cpu0 has a cpufreq directory, even if the
    // min/max files are unreadable.
    caps.throttle_available = true;
    auto min = ReadSmall(dir / "cpuinfo_min_freq");
    auto max = ReadSmall(dir / "cpuinfo_max_freq");
    if (min && max) {
        auto lo = ToInt(*min);
        auto hi = ToInt(*max);
        if (lo && hi && *hi > 0 && *lo >= 0 && *lo <= *hi) {
            // Minimum frequency as a rounded percentage of maximum: 800000 and 3200000 give 25.
            caps.min_throttle_percent = static_cast<std::uint32_t>(
                std::lround(static_cast<double>(*lo) * 100.0 / static_cast<double>(*hi)));
        }
    }
    return caps;
}

const CpuidReader& HostCpuid() {
    // The function-local static is constructed once, on first call, with initialization
    // synchronised by the language.
    static const HostCpuidReader reader;
    return reader;
}

}  // namespace korvalis::platform
