/*
 * Builds CpuInfo in two stages. ReadCpuIdentity gathers the slow static facts: topology and name
 * from files under a root, cache sizes from CPUID and then the kernel, name-table lookups, the
 * firmware socket text and power features. CompleteCpuInfo overlays a copy of that identity with
 * counter samples and, when present, sensor readings, and GetCpuInfoFromMonitor chains the two on
 * every call. Both stages swallow std::exception and return whatever was filled so far, and many
 * texts fall back to "Unknown" or "N/A" rather than staying empty.
 */
#include "Core/hardware-monitoring/inventory/cpu_info.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Core/shared-utils/text_utils.h"
#include "platform/cpu_topology.h"
#include "platform/memory_modules.h"
#include "platform/text_parse.h"

namespace korvalis::hardware {
namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

using korvalis::platform::AsciiLower;

// Trims spaces and tabs only, not other whitespace; an all-blank input gives an empty string.
std::string TrimBlanks(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Leaf 0 returns the 12-byte vendor text in EBX, EDX, ECX order, each register low byte first.
std::string VendorText(const platform::CpuidReader& cpuid) {
    auto r = cpuid.Query(0);
    char v[13] = {};
    auto put = [&](int off, std::uint32_t reg) {
        for (int i = 0; i < 4; ++i) v[off + i] = static_cast<char>((reg >> (8 * i)) & 0xFF);
    };
    put(0, r.ebx);
    put(4, r.edx);
    put(8, r.ecx);
    return std::string(v, 12);
}

// Appends an item to a comma-separated feature text that starts as "Unknown".
void AddItem(std::string& text, const std::string& item) {
    if (text == "Unknown") {
        text = item;
    } else {
        text += ", " + item;
    }
}

// True when `name` holds "<prefix><number>" not followed by another digit, so "Core #1" does
// not match "Core #12".
bool ContainsNumbered(const std::string& name, const std::string& prefix, int number) {
    const std::string key = prefix + std::to_string(number);
    // After a hit followed by a digit, the search resumes one character later, so a later exact
    // occurrence in the same name still matches.
    for (auto pos = name.find(key); pos != std::string::npos; pos = name.find(key, pos + 1)) {
        auto after = pos + key.size();
        if (after >= name.size() || !std::isdigit(static_cast<unsigned char>(name[after]))) return true;
    }
    return false;
}

struct Family {
    int family = 0;
    int model = 0;
    int stepping = 0;
};

// Extended family and extended model are always added in. Example: EAX 0x00A20F10 gives family 15
// + 10 = 25, model 2 * 16 + 1 = 33, stepping 0.
Family Signature(const platform::CpuidReader& cpuid) {
    auto eax = cpuid.Query(1).eax;
    Family f;
    f.family = static_cast<int>(((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF));
    f.model = static_cast<int>(((eax >> 16) & 0xF) * 16 + ((eax >> 4) & 0xF));
    f.stepping = static_cast<int>(eax & 0xF);
    return f;
}

// Lookup tries rows in order and each row's keys in order; the first key that matches yields the
// row's result.
struct Row {
    std::initializer_list<const char*> keys;
    const char* result;
};

// A "zen" key matches only at the start of a word, so "ryzen" is not "zen"; the bare "zen"
// also needs a word end after it.
bool KeyMatches(const std::string& lower, std::string_view key) {
    // Covers every key that begins with "zen", such as "zen 4" and "zen+". Example: key "zen" in
    // "zen2 core" is found at 0 with no letter before it, but the '2' after it is alphanumeric, so
    // it does not match.
    const bool zen_key = key.substr(0, 3) == "zen";
    for (auto pos = lower.find(key); pos != std::string::npos; pos = lower.find(key, pos + 1)) {
        if (!zen_key) return true;
        if (pos > 0 && std::isalpha(static_cast<unsigned char>(lower[pos - 1]))) continue;
        if (key == "zen") {
            auto after = pos + key.size();
            if (after < lower.size() && std::isalnum(static_cast<unsigned char>(lower[after]))) continue;
        }
        return true;
    }
    return false;
}

// Row order is precedence: in the process table the "zen 4" row sits before the bare "zen" row,
// which would also match "zen 4" since a space follows. Returns null when nothing matches.
const char* Lookup(const std::string& lower, std::initializer_list<Row> table) {
    for (const auto& row : table) {
        for (const char* key : row.keys) {
            if (KeyMatches(lower, key)) return row.result;
        }
    }
    return nullptr;
}

}  // namespace

// Counts every CPU sensor whose type is not "Load", including temperatures, clocks, voltages and
// power.
std::size_t CountCpuSensorReadings(const std::vector<LHMSensorData>& cpu) {
    return static_cast<std::size_t>(
        std::count_if(cpu.begin(), cpu.end(), [](const LHMSensorData& s) { return s.Type != "Load"; }));
}

// Only whole megabytes are shown as MB: 0 gives "N/A", 32 gives "32 KB", 1536 gives "1536 KB"
// because it is not a multiple of 1024, and 2048 gives "2 MB".
std::string FormatCacheSize(int kilobytes) {
    if (kilobytes == 0) return "N/A";
    if (kilobytes < 1024 || kilobytes % 1024 != 0) return std::to_string(kilobytes) + " KB";
    return std::to_string(kilobytes / 1024) + " MB";
}

namespace {

// The deterministic cache leaf (Intel's leaf 4, AMD's 0x8000001D: the same layout). False when
// it lists no cache at all.
bool DescribeCachesFromLeaf(CpuInfo& info, const platform::CpuidReader& cpuid, std::uint32_t leaf) {
    // Walks at most ten subleaves and stops at the first whose type field is 0.
    bool any = false;
    for (std::uint32_t sub = 0; sub < 10; ++sub) {
        auto r = cpuid.Query(leaf, sub);
        const std::uint32_t type = r.eax & 0x1F;
        if (type == 0) break;
        any = true;
        const std::uint32_t level = (r.eax >> 5) & 0x7;
        // Each geometry field is stored minus one. Example: 8 ways, 1 partition, 64-byte lines and
        // 64 sets give 8 * 1 * 64 * 64 = 32768 bytes, 32 KB. 64-bit math keeps the product from
        // overflowing before it is clamped to int.
        const std::int64_t ways = ((r.ebx >> 22) & 0x3FF) + 1;
        const std::int64_t partitions = ((r.ebx >> 12) & 0x3FF) + 1;
        const std::int64_t line = (r.ebx & 0xFFF) + 1;
        const std::int64_t sets = static_cast<std::int64_t>(r.ecx) + 1;
        const std::int64_t kb64 = ways * partitions * line * sets / 1024;
        const int kb = static_cast<int>(std::min<std::int64_t>(kb64, std::numeric_limits<int>::max()));
        const std::string text = FormatCacheSize(kb);
        if (level == 1) {
            // Type 1 is data, 2 instruction, 3 unified. Data listed before instruction ends as "32
            // KB I + 32 KB (Data)"; instruction listed first, while l1_cache still holds "N/A",
            // gives "(Instruction)" alone, which a later data entry overwrites.
            if (type == 1) {
                info.l1_cache = text + " (Data)";
            } else if (type == 2) {
                info.l1_cache =
                    info.l1_cache == "N/A" ? text + " (Instruction)" : text + " I + " + info.l1_cache;
            } else if (type == 3) {
                info.l1_cache = text;
            }
        } else if (level == 2) {
            info.l2_cache = text;
        } else if (level == 3) {
            info.l3_cache = text;
        }
    }
    return any;
}

}  // namespace

void DescribeCpuCaches(CpuInfo& info, const platform::CpuidReader& cpuid) {
    auto leaf0 = cpuid.Query(0);
    // A maximum standard leaf below 4 leaves all three cache texts as they were.
    if (leaf0.eax < 4) return;
    const std::string vendor = VendorText(cpuid);
    // Every vendor other than AMD, including unrecognized ones, uses leaf 4.
    if (vendor != "AuthenticAMD") {
        DescribeCachesFromLeaf(info, cpuid, 4);
        return;
    }
    const std::uint32_t max_ext = cpuid.Query(0x80000000).eax;
    // AMD prefers leaf 0x8000001D when the processor reports it and it lists at least one cache;
    // otherwise the legacy leaves below are read.
    if (max_ext >= 0x8000001D && DescribeCachesFromLeaf(info, cpuid, 0x8000001D)) return;
    if (max_ext >= 0x80000005) {
        auto r = cpuid.Query(0x80000005);
        // The top byte of ECX is the L1 data size and that of EDX the L1 instruction size, both in
        // KB; a zero byte is treated as absent.
        const int data_kb = static_cast<int>((r.ecx >> 24) & 0xFF);
        const int inst_kb = static_cast<int>((r.edx >> 24) & 0xFF);
        if (data_kb && inst_kb) {
            info.l1_cache = FormatCacheSize(inst_kb) + " I + " + FormatCacheSize(data_kb) + " D";
        } else if (data_kb) {
            info.l1_cache = FormatCacheSize(data_kb);
        } else if (inst_kb) {
            info.l1_cache = FormatCacheSize(inst_kb);
        }
    }
    if (max_ext >= 0x80000006) {
        // A size counts only beside an associativity that describes it: 0 says there is no such
        // cache, 9 sends the reader to leaf 0x8000001D, which listed nothing above. A hypervisor
        // fills in sizes of its own that way (508 MB of L3 on an 8-CPU guest); they stay unknown.
        auto r = cpuid.Query(0x80000006);
        auto described = [](std::uint32_t assoc) { return assoc != 0 && assoc != 9; };
        // L2 is in KB in ECX bits 16-31, and L3 in 512 KB units in EDX bits 18-31: an L3 field of
        // 64 gives 32768 KB, shown as "32 MB". An L3 smaller than L2 is also reported as
        // "Unknown".
        const int l2 = static_cast<int>((r.ecx >> 16) & 0xFFFF);
        if (l2) info.l2_cache = described((r.ecx >> 12) & 0xF) ? FormatCacheSize(l2) : "Unknown";
        const int l3 = static_cast<int>(((r.edx >> 18) & 0x3FFF) * 512);
        if (l3) info.l3_cache = described((r.edx >> 12) & 0xF) && l3 >= l2 ? FormatCacheSize(l3) : "Unknown";
    }
}

// Replaces all three texts, so a kernel report with a zero level overrides a CPUID size with
// "N/A". L1 prefers the split instruction and data pair, then unified, then data, then
// instruction.
void ApplyCpuCacheSizes(CpuInfo& info, const platform::CpuCacheSizes& sizes) {
    if (sizes.l1_instruction_kb && sizes.l1_data_kb) {
        info.l1_cache =
            FormatCacheSize(sizes.l1_instruction_kb) + " I + " + FormatCacheSize(sizes.l1_data_kb) + " D";
    } else if (sizes.l1_unified_kb || sizes.l1_data_kb || sizes.l1_instruction_kb) {
        info.l1_cache = FormatCacheSize(sizes.l1_unified_kb ? sizes.l1_unified_kb
                                        : sizes.l1_data_kb  ? sizes.l1_data_kb
                                                            : sizes.l1_instruction_kb);
    } else {
        info.l1_cache = "N/A";
    }
    info.l2_cache = FormatCacheSize(sizes.l2_kb);
    info.l3_cache = FormatCacheSize(sizes.l3_kb);
}

void DetectCpuPowerFeatures(CpuInfo& info, const platform::CpuidReader& cpuid,
                            const std::filesystem::path& root) {
    // Starting at "Unknown" lets the first AddItem replace the text; the defaults at the end fill
    // whatever no source set.
    info.c_states = "Unknown";
    info.p_states = "Unknown";
    info.turbo_boost_status = "Unknown";
    const std::uint32_t max_leaf = cpuid.Query(0).eax;
    if (max_leaf >= 5) {
        auto r = cpuid.Query(5);
        if (r.ecx & 0x1) info.c_states = "C1 supported";
        if (r.ecx & 0x2) AddItem(info.c_states, "C2 supported");
        if (r.ecx & 0x4) AddItem(info.c_states, "C3 supported");
        // EDX is read as signed, so it counts only when it is nonzero with its top bit clear.
        if (static_cast<std::int32_t>(r.edx) > 0) AddItem(info.c_states, "Deep C-states available");
    }
    if (max_leaf >= 6) {
        auto r = cpuid.Query(6);
        if (r.eax & 0x1) info.p_states = "Enhanced Intel SpeedStep supported";
        if (r.eax & 0x2) {
            info.turbo_boost_enabled = true;
            info.turbo_boost_status = "Intel Turbo Boost supported";
        }
        if (r.ecx & 0x1) AddItem(info.p_states, "Hardware coordination feedback");
        if (r.ecx & 0x8) AddItem(info.p_states, "Energy performance bias");
    }
    // Optional kernel power data only adds items; a zero minimum throttle is omitted.
    if (auto caps = platform::ReadCpuPowerCaps(root)) {
        if (caps->throttle_available) AddItem(info.p_states, "Processor throttling available");
        if (caps->min_throttle_percent != 0) {
            AddItem(info.p_states, "Min throttle: " + std::to_string(caps->min_throttle_percent) + "%");
        }
    }
    // Bit 1 replaces the whole p_states text, dropping items added above. Bit 9 sets turbo. Bit 10
    // appends Precision Boost, or becomes the whole text when turbo is still "Unknown".
    if (VendorText(cpuid) == "AuthenticAMD" && cpuid.Query(0x80000000).eax >= 0x80000007) {
        auto r = cpuid.Query(0x80000007);
        if (r.edx & (1u << 1)) info.p_states = "AMD PowerNow! supported";
        if (r.edx & (1u << 9)) {
            info.turbo_boost_enabled = true;
            info.turbo_boost_status = "AMD Turbo Core supported";
        }
        if (r.edx & (1u << 10)) AddItem(info.turbo_boost_status, "Precision Boost available");
    }
    if (info.c_states == "Unknown") info.c_states = "Basic C-states (C0, C1)";
    if (info.p_states == "Unknown") info.p_states = "Basic P-states available";
    if (info.turbo_boost_status == "Unknown") {
        info.turbo_boost_status = info.turbo_boost_enabled ? "Turbo mode detected" : "No turbo mode detected";
    }
}

std::string DescribeCpuSignature(const platform::CpuidReader& cpuid) {
    auto f = Signature(cpuid);
    return "Family " + std::to_string(f.family) + " Model " + std::to_string(f.model) + " Stepping " +
           std::to_string(f.stepping);
}

// The identifier text is checked first for a few Intel model numbers, then CPUID decides. Example:
// an AMD signature of family 25, model 97 falls in 33-144 and gives "AM4"; model 150 falls in
// neither range and gives "AMD Socket".
std::string DetectCpuSocket(const std::string& identifier, const platform::CpuidReader& cpuid) {
    if (Contains(identifier, "Intel")) {
        if (Contains(identifier, "Model 151") || Contains(identifier, "Model 167")) return "LGA1700";
        if (Contains(identifier, "Model 142") || Contains(identifier, "Model 158")) return "LGA1151";
        if (Contains(identifier, "Model 85")) return "LGA2066";
    }
    const std::string vendor = VendorText(cpuid);
    const auto f = Signature(cpuid);
    if (vendor == "GenuineIntel") {
        if (f.family != 6) return "Intel Socket";
        if (f.model >= 151 && f.model <= 167) return "LGA1700";
        if (f.model >= 142 && f.model <= 150) return "LGA1151";
        if (f.model == 85 || f.model == 86) return "LGA2066";
        if (f.model >= 79 && f.model <= 84) return "LGA2011-3";
        return "Intel Socket";
    }
    if (vendor == "AuthenticAMD") {
        if (f.family == 25) {
            if (f.model >= 33 && f.model <= 144) return "AM4";
            if (f.model >= 160) return "AM5";
            return "AMD Socket";
        }
        if (f.family == 23) return "AM4";
        if (f.family == 21) return "AM3+";
        return "AMD Socket";
    }
    return "Unknown";
}

// Runs two passes: generation and codename words first, then model-number prefixes. Example: "amd
// ryzen 7 5800x" matches nothing in the first pass, since "zen" inside "ryzen" is rejected, then
// hits "ryzen 7 5" for "7nm (TSMC)".
std::string LookupCpuManufacturingProcess(const CpuInfo& info) {
    const std::string lower = AsciiLower(info.name);
    if (const char* r =
            Lookup(lower, {
                              {{"13th gen", "raptor lake", "12th gen", "alder lake"}, "Intel 7 (10nm)"},
                              {{"11th gen", "tiger lake", "rocket lake"}, "10nm / 14nm"},
                              {{"10th gen", "comet lake", "ice lake"}, "14nm / 10nm"},
                              {{"9th gen", "coffee lake"}, "14nm++"},
                              {{"8th gen", "7th gen", "kaby lake"}, "14nm+"},
                              {{"6th gen", "skylake"}, "14nm"},
                              {{"7000", "zen 4"}, "5nm (TSMC)"},
                              {{"5000", "zen 3", "4000", "3000", "zen 2"}, "7nm (TSMC)"},
                              {{"2000", "zen+", "zen +"}, "12nm (TSMC)"},
                              {{"1000", "zen"}, "14nm (GlobalFoundries)"},
                          })) {
        return r;
    }
    if (const char* r =
            Lookup(lower, {
                              {{"i9-13", "i7-13", "i5-13", "i9-12", "i7-12", "i5-12"}, "Intel 7 (10nm)"},
                              {{"ryzen 7 7", "ryzen 5 7", "ryzen 9 7"}, "5nm (TSMC)"},
                              {{"ryzen 7 5", "ryzen 5 5", "ryzen 9 5"}, "7nm (TSMC)"},
                          })) {
        return r;
    }
    return "Unknown";
}

// Returns empty, not "Unknown", when the name matches no row.
std::string LookupCpuDieSize(const CpuInfo& info) {
    const std::string lower = AsciiLower(info.name);
    if (const char* r = Lookup(lower, {
                                          {{"ryzen 9 7950", "ryzen 9 7900"}, "2x 71mm\u00b2"},
                                          {{"ryzen 7 7700", "ryzen 5 7600"}, "71mm\u00b2"},
                                          {{"ryzen 9 5950", "ryzen 9 5900"}, "2x 81mm\u00b2"},
                                          {{"ryzen 7 5800", "ryzen 5 5600"}, "81mm\u00b2"},
                                          {{"ryzen 9 3950", "ryzen 9 3900"}, "2x 74mm\u00b2"},
                                          {{"ryzen 7 3700", "ryzen 7 3800", "ryzen 5 3600"}, "74mm\u00b2"},
                                          {{"i9-13900", "i7-13700", "i5-13600"}, "257mm\u00b2"},
                                          {{"i9-12900", "i7-12700", "i5-12600"}, "215mm\u00b2"},
                                          {{"i9-11900", "i7-11700"}, "276mm\u00b2"},
                                          {{"i9-10900", "i7-10700"}, "206mm\u00b2"},
                                      })) {
        return r;
    }
    return {};
}

void DetectCpuModelDetails(CpuInfo& info, const platform::CpuidReader& cpuid) {
    // Both lookups read info.name, so it must be set before this call.
    info.manufacturing_process = LookupCpuManufacturingProcess(info);
    info.die_size = LookupCpuDieSize(info);
    info.stepping = DescribeCpuSignature(cpuid);
}

void ApplyCpuSensors(CpuInfo& info, const AllSensorData& sensors) {
    // A negative core count becomes 0, which skips the per-core loops.
    const int cores = std::max(info.cores, 0);
    double max_summary_clock = 0.0;
    for (const auto& s : sensors.cpu) {
        const std::string& name = s.Name;
        const double value = s.Value;
        if (s.Type == "Temperature") {
            // Any matching name overwrites the package temperature, so the last such sensor in
            // input order wins.
            if (Contains(name, "Package") || Contains(name, "CPU") || Contains(name, "Core (Tctl/Tdie)") ||
                Contains(name, "Tctl/Tdie") || Contains(name, "CCD")) {
                info.temperature = value;
            }
            for (int i = 0; i < cores; ++i) {
                if (ContainsNumbered(name, "Core #", i + 1)) {
                    // The list grows to the highest core seen, with 0.0 in slots no sensor filled.
                    if (info.core_temperatures.size() < static_cast<std::size_t>(i) + 1) {
                        info.core_temperatures.resize(static_cast<std::size_t>(i) + 1, 0.0);
                    }
                    info.core_temperatures[static_cast<std::size_t>(i)] = value;
                }
            }
        } else if (s.Type == "Voltage") {
            if (Contains(name, "Core")) info.voltage = value;
        } else if (s.Type == "Power") {
            if (Contains(name, "Package") || Contains(name, "CPU")) info.power = value;
        } else if (s.Type == "Load") {
            for (int i = 0; i < cores; ++i) {
                if (name != "CPU Core #" + std::to_string(i + 1)) continue;
                const auto idx = static_cast<std::size_t>(i);
                // Only values strictly between 0 and 100 reach existing slots. A core after the
                // first is written only if the value differs by more than 0.1 from some earlier
                // core's usage: with core 1 at 40, a core #2 reading of 40.05 is dropped and 55 is
                // kept.
                if (idx >= info.core_usages.size() || !(value > 0.0 && value < 100.0)) continue;
                if (i == 0) {
                    info.core_usages[0] = value;
                } else {
                    bool differs = false;
                    for (std::size_t j = 0; j < idx; ++j) {
                        if (std::fabs(info.core_usages[j] - value) > 0.1) differs = true;
                    }
                    if (differs) info.core_usages[idx] = value;
                }
            }
        } else if (s.Type == "Clock") {
            const std::string lower = AsciiLower(name);
            if (Contains(lower, "core")) {
                // The first run of digits picks the core: "Core #3" goes to slot 2, and both "Core
                // 0" and "Core #1" go to slot 0. Allowing at most nine digits keeps stol within
                // range.
                auto first = std::find_if(name.begin(), name.end(),
                                          [](unsigned char c) { return std::isdigit(c) != 0; });
                if (first != name.end()) {
                    auto last =
                        std::find_if(first, name.end(), [](unsigned char c) { return std::isdigit(c) == 0; });
                    const std::string digits(first, last);
                    if (digits.size() <= 9) {
                        const long n = std::stol(digits);
                        long index = -1;
                        if (n == 0) {
                            index = 0;
                        } else if (n >= 1 && n <= cores) {
                            index = n - 1;
                        }
                        if (index >= 0 && index < cores &&
                            static_cast<std::size_t>(index) < info.core_frequencies.size()) {
                            info.core_frequencies[static_cast<std::size_t>(index)] = value;
                        }
                    }
                }
            }
            if (Contains(lower, "package") || Contains(lower, "total") || Contains(lower, "average") ||
                Contains(lower, "effective") || Contains(lower, "avg")) {
                max_summary_clock = std::max(max_summary_clock, value);
                // When every core frequency is within 25 MHz of base_frequency, which
                // CompleteCpuInfo set to the largest counter frequency, the summary clock replaces
                // them all.
                const bool flat =
                    std::all_of(info.core_frequencies.begin(), info.core_frequencies.end(),
                                [&](double f) { return std::fabs(f - info.base_frequency) <= 25.0; });
                if (flat && value > 0.0) {
                    for (std::size_t i = 0;
                         i < info.core_frequencies.size() && i < static_cast<std::size_t>(cores); ++i) {
                        info.core_frequencies[i] = value;
                    }
                }
            }
        }
    }
    double peak = 0.0;
    for (double f : info.core_frequencies) peak = std::max(peak, f);
    // Example: a peak of 3600 and a summary of 4200 exceed the 50 MHz margin, so every core is
    // raised to at least 4200.
    if (max_summary_clock > 0.0 && max_summary_clock > peak + 50.0) {
        for (double& f : info.core_frequencies) f = std::max(f, max_summary_clock);
    }

    bool fan_found = false;
    // The first positive fan with "CPU" in its name wins; otherwise the fastest fan, clamped into
    // int32 range before the cast, is used when it is above zero.
    for (const auto& s : sensors.motherboard) {
        if (s.Type == "Fan" && s.Value > 0.0 && Contains(s.Name, "CPU")) {
            info.fan_rpm = static_cast<std::int32_t>(s.Value);
            fan_found = true;
            break;
        }
    }
    if (!fan_found) {
        std::int32_t best = 0;
        for (const auto& s : sensors.motherboard) {
            if (s.Type != "Fan") continue;
            const auto candidate = static_cast<std::int32_t>(std::clamp(s.Value, -2.0e9, 2.0e9));
            if (candidate > best) best = candidate;
        }
        if (best > 0) info.fan_rpm = best;
    }
}

CpuInfo ReadCpuIdentity(const CpuSources& sources) {
    CpuInfo info;
    // An exception from any step stops the rest and returns the fields set so far.
    try {
        // Falls back to the host's CPUID when none is injected.
        const platform::CpuidReader& cpuid = sources.cpuid ? *sources.cpuid : platform::HostCpuid();
        const auto topo = platform::ReadCpuTopology(sources.root);
        info.threads = topo.logical_processors;
        info.sockets = topo.packages;
        if (topo.physical_cores > 0) {
            info.cores = topo.physical_cores;
        } else {
            // Without a physical core count, half the threads are used with a minimum of 1: 8
            // threads give 4, and 0 or 1 thread gives 1.
            const auto half = static_cast<std::int32_t>(info.threads / 2);
            info.cores = half == 0 ? 1 : half;
        }
        info.name = util::MakeValidUtf8(TrimBlanks(topo.info.model_name));

        // The kernel's cache description beats CPUID, which a hypervisor may pass through from
        // a host whose caches the guest does not have.
        DescribeCpuCaches(info, cpuid);
        if (auto sizes = platform::ReadCpuCacheSizes(sources.root)) ApplyCpuCacheSizes(info, *sizes);
        DetectCpuModelDetails(info, cpuid);
        // The socket is firmware data (SMBIOS type 4); a model table would only guess it.
        info.socket_designation = "Unknown";
        if (auto sockets = platform::ReadProcessorSockets(sources.root);
            sockets && !sockets->empty() && !sockets->front().empty()) {
            info.socket_designation = util::MakeValidUtf8(sockets->front());
        }
        DetectCpuPowerFeatures(info, cpuid, sources.root);
    } catch (const std::exception&) {
    }
    return info;
}

// Counter values replace the identity's usage and frequency lists, and the frequency list is
// resized to the number of core usages, padding with 0.0 or cutting extras. A positive largest
// frequency becomes base_frequency, the reference ApplyCpuSensors uses to spot flat clocks.
CpuInfo CompleteCpuInfo(CpuInfo identity, const CpuCounterValues& counters, const SensorSnapshot& sensors) {
    CpuInfo info = std::move(identity);
    try {
        info.usage_percent = counters.total_usage;
        const std::size_t core_count = counters.core_usages.size();
        info.core_usages = counters.core_usages;
        info.core_frequencies = counters.core_frequencies;
        info.core_frequencies.resize(core_count, 0.0);
        double largest = 0.0;
        for (double f : info.core_frequencies) largest = std::max(largest, f);
        if (largest > 0.0) info.base_frequency = largest;

        if (sensors) ApplyCpuSensors(info, *sensors);
    } catch (const std::exception&) {
    }
    // Set even when no sensors were applied or an exception cut the step short.
    info.data_source = DataSource::LHM;
    return info;
}

CpuInfo GetCpuInfoFromMonitor(const CpuCounterValues& counters, const SensorSnapshot& sensors,
                              const CpuSources& sources) {
    // Reads the identity anew on every call, with no caching.
    return CompleteCpuInfo(ReadCpuIdentity(sources), counters, sensors);
}

}  // namespace korvalis::hardware
