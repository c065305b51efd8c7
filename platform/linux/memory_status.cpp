/*
 * Turns Linux proc text into memory and system activity figures. Each Parse function works on text
 * alone, and each Read function reads a bounded file under root and hands its text on.
 * ParseMemInfo feeds MemoryStatusFromMemInfo, and ReadSystemActivity fills one
 * SystemActivitySample from up to five files, any of which may be missing.
 */
#include "platform/memory_status.h"

#include <algorithm>
#include <charconv>

#include "platform/cpu_times.h"
#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// Parses the whole string only. Empty text, a sign, spaces, a trailing unit or a value above
// UINT64_MAX each give nullopt, so callers trim first.
std::optional<std::uint64_t> ToU64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> Get(const std::map<std::string, std::uint64_t>& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::map<std::string, std::uint64_t> ParseMemInfo(std::string_view text) {
    std::map<std::string, std::uint64_t> out;
    ForEachLine(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        auto key = TrimWhitespace(line.substr(0, colon));
        auto rest = TrimWhitespace(line.substr(colon + 1));
        std::uint64_t scale = 1;
        // A kB suffix scales the value to bytes: "MemTotal: 16384 kB" gives 16777216. Lines
        // without the suffix keep scale 1.
        if (rest.size() > 3 && rest.substr(rest.size() - 3) == " kB") {
            scale = 1024;
            rest = TrimWhitespace(rest.substr(0, rest.size() - 3));
        }
        auto v = ToU64(rest);
        if (key.empty() || !v) return;
        // A value that would overflow when scaled drops the line rather than wrapping. A repeated
        // key keeps its last value.
        if (*v > UINT64_MAX / scale) return;
        out[std::string(key)] = *v * scale;
    });
    return out;
}

std::optional<MemoryStatus> MemoryStatusFromMemInfo(const std::map<std::string, std::uint64_t>& m) {
    auto total = Get(m, "MemTotal");
    // Without a positive MemTotal the status is refused entirely.
    if (!total || *total == 0) return std::nullopt;
    MemoryStatus s;
    s.total_phys = *total;
    if (auto avail = Get(m, "MemAvailable")) {
        s.avail_phys = *avail;
    } else {
        // When MemAvailable is absent, free plus buffers plus cache stands in for it, with any
        // missing line counted as 0.
        s.avail_phys =
            Get(m, "MemFree").value_or(0) + Get(m, "Buffers").value_or(0) + Get(m, "Cached").value_or(0);
    }
    if (s.avail_phys > s.total_phys) s.avail_phys = s.total_phys;
    s.commit_limit = Get(m, "CommitLimit").value_or(0);
    s.committed = Get(m, "Committed_AS").value_or(0);
    // Saturates at 0 when more is committed than the limit allows; a limit of 8 GiB with 9 GiB
    // committed gives 0, not a wrapped value.
    s.avail_commit = s.commit_limit > s.committed ? s.commit_limit - s.committed : 0;
    s.swap_total = Get(m, "SwapTotal").value_or(0);
    s.swap_free = std::min(Get(m, "SwapFree").value_or(0), s.swap_total);
    return s;
}

std::optional<MemoryStatus> ReadMemoryStatus(const std::filesystem::path& root) {
    auto text = ReadFileBounded(root / "proc/meminfo", 1 << 16);
    if (!text) return std::nullopt;
    return MemoryStatusFromMemInfo(ParseMemInfo(*text));
}

std::optional<int> ParseOvercommitPolicy(std::string_view text) {
    const auto value = ToU64(TrimWhitespace(text));
    // Only 0, 1 and 2 are accepted, after trimming the trailing newline.
    if (!value || *value > 2) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<int> ReadOvercommitPolicy(const std::filesystem::path& root) {
    const auto text = ReadFileBounded(root / "proc/sys/vm/overcommit_memory", 64);
    if (!text) return std::nullopt;
    return ParseOvercommitPolicy(*text);
}

void ParseProcStatInto(std::string_view text, SystemActivitySample& sample) {
    // If ParseProcStat fails, the CPU fields keep what the sample already held, and the ctxt line
    // is still searched for.
    if (auto cpu = ParseProcStat(text)) {
        sample.cpu_total = cpu->total.Total();
        sample.cpu_system = cpu->total.system;
        sample.cpu_irq = cpu->total.irq;
        sample.cpu_softirq = cpu->total.softirq;
    }
    ForEachLine(text, [&](std::string_view line) {
        if (line.substr(0, 5) == "ctxt ") {
            if (auto v = ToU64(TrimWhitespace(line.substr(5)))) sample.context_switches = *v;
        }
    });
}

void ParseFileNrInto(std::string_view text, SystemActivitySample& sample) {
    text = TrimWhitespace(text);
    auto end = text.find_first_of(" \t");
    // Parses the first field: "1024\t0\t9223372036854775807" gives 1024. With a single field, end
    // is npos and the whole trimmed text is parsed.
    if (auto v = ToU64(text.substr(0, end))) sample.open_files = *v;
}

void ParseLoadAvgInto(std::string_view text, SystemActivitySample& sample) {
    // "0.00 0.01 0.05 1/123 4567": the fourth field is running/total scheduling entities.
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return;
    // Here rest is "123 4567", which is cut at the space, so threads becomes 123.
    auto rest = text.substr(slash + 1);
    auto end = rest.find_first_of(" \t\n");
    if (auto v = ToU64(rest.substr(0, end))) sample.threads = *v;
}

void ParseVmStatInto(std::string_view text, SystemActivitySample& sample) {
    // Three counters out of some two hundred lines: looked up by name, nothing else kept.
    sample.page_faults = sample.major_faults = sample.swap_out_pages = std::nullopt;
    ForEachLine(text, [&](std::string_view line) {
        line = TrimWhitespace(line);
        const auto sp = line.find(' ');
        if (sp == std::string_view::npos) return;
        const std::string_view key = line.substr(0, sp);
        std::optional<std::uint64_t>* field = key == "pgfault"      ? &sample.page_faults
                                              : key == "pgmajfault" ? &sample.major_faults
                                              : key == "pswpout"    ? &sample.swap_out_pages
                                                                    : nullptr;
        if (field == nullptr) return;
        if (auto v = ToU64(TrimWhitespace(line.substr(sp + 1)))) *field = *v;
    });
}

bool ReadSystemActivity(const std::filesystem::path& root, SystemActivitySample& sample,
                        std::map<std::string, std::uint64_t>* meminfo) {
    // Each file is read and parsed on its own, and a missing one skips only its own figures. The
    // result is true when at least one file was read.
    bool any = false;
    if (auto t = ReadFileBounded(root / "proc/stat", 1 << 20)) {
        ParseProcStatInto(*t, sample);
        any = true;
    }
    if (auto t = ReadFileBounded(root / "proc/vmstat", 1 << 20)) {
        ParseVmStatInto(*t, sample);
        any = true;
    }
    if (auto t = ReadFileBounded(root / "proc/sys/fs/file-nr", 256)) {
        ParseFileNrInto(*t, sample);
        any = true;
    }
    if (auto t = ReadFileBounded(root / "proc/loadavg", 256)) {
        ParseLoadAvgInto(*t, sample);
        any = true;
    }
    if (meminfo) {
        if (auto t = ReadFileBounded(root / "proc/meminfo", 1 << 16)) {
            *meminfo = ParseMemInfo(*t);
            any = true;
        } else {
            // Cleared so that a failed read does not leave an earlier map looking current.
            meminfo->clear();
        }
    }
    return any;
}

}  // namespace korvalis::platform
