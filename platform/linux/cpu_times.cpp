/*
 * Reads Linux CPU accounting from a caller-supplied filesystem root, with every path joined under
 * that root instead of "/". ParseProcStat turns /proc/stat text into one sample: the aggregate
 * counters plus per-core counters. UsagePercent and CoreUsagePercent compare two samples taken at
 * different times to get a busy percentage. ReadCpuCoreLayout walks the sysfs cpu directories to
 * group online logical CPUs into physical cores and to count packages. Frequencies come from each
 * CPU's cpufreq scaling_cur_freq, falling back to the "cpu MHz" values parsed from /proc/cpuinfo.
 */
#include "platform/cpu_times.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "platform/cpu_topology.h"
#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

// Accepts a value only if the whole trimmed text is one number: " 42\n" gives 42, while "12x" or
// "" gives nullopt. from_chars rejects a leading '+', and "-1" fails for unsigned T.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
    s = TrimWhitespace(s);
    T value{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Fields of one "cpu..." line after its label; missing trailing fields stay 0 (old kernels).
bool ParseJiffies(std::string_view rest, CpuJiffies& out) {
    // The order matches the column order of /proc/stat. Columns after the eighth, such as guest
    // time, are ignored because the loop stops once index reaches the array size.
    std::uint64_t* fields[] = {&out.user,   &out.nice, &out.system,  &out.idle,
                               &out.iowait, &out.irq,  &out.softirq, &out.steal};
    std::size_t index = 0;
    std::size_t parsed = 0;
    while (!rest.empty() && index < std::size(fields)) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = rest.find(' ');
        std::string_view token = rest.substr(0, end);
        // Reached when only trailing spaces remained, because the spaces were stripped after the
        // loop condition was checked.
        if (token.empty()) break;
        auto v = ParseNumber<std::uint64_t>(token);
        // One non-numeric token rejects the whole line, and ParseProcStat then skips that line.
        if (!v) return false;
        *fields[index++] = *v;
        ++parsed;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The line needs at least user, nice, system and idle, so "cpu 1 2 3" is rejected.
    return parsed >= 4;
}

std::optional<int> ReadIntFile(const fs::path& p) {
    auto text = ReadFileBounded(p, 64);
    if (!text) return std::nullopt;
    return ParseNumber<int>(*text);
}

}  // namespace

// Linear search over the cores. Returns nullptr when the CPU is absent from this sample, for
// example when its line was missing or malformed.
const CpuJiffies* CpuTimesSample::Find(int cpu) const {
    for (const auto& c : cores) {
        if (c.cpu == cpu) return &c.times;
    }
    return nullptr;
}

std::optional<CpuTimesSample> ParseProcStat(std::string_view text) {
    CpuTimesSample sample;
    bool have_total = false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Skips every non-cpu line, such as "intr" or "ctxt". A label must be followed by a space
        // to be parsed.
        if (line.size() < 3 || line.substr(0, 3) != "cpu") continue;
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string_view label = line.substr(0, sp);
        CpuJiffies j;
        if (!ParseJiffies(line.substr(sp), j)) continue;
        if (label == "cpu") {
            sample.total = j;
            have_total = true;
        } else if (auto n = ParseNumber<int>(label.substr(3)); n && *n >= 0) {
            sample.cores.push_back({*n, j});
        }
    }
    // Without the aggregate "cpu" line the sample is rejected, even if per-core lines were found.
    if (!have_total) return std::nullopt;
    return sample;
}

std::optional<CpuTimesSample> ReadCpuTimes(const fs::path& root, std::string* error) {
    FileError ferr;
    // /proc/stat is read with a 1 MiB cap. Failure fills *error only when the caller passed a
    // pointer.
    auto text = ReadFileBounded(root / "proc/stat", 1 << 20, &ferr);
    if (!text) {
        if (error) *error = "cannot read " + (root / "proc/stat").string() + ": " + ferr.message;
        return std::nullopt;
    }
    auto sample = ParseProcStat(*text);
    if (!sample && error) *error = "no cpu line in " + (root / "proc/stat").string();
    return sample;
}

// Busy share of the elapsed jiffies. For example, a total going from 1000 to 1400 with idle going
// from 800 to 1100 gives (400-300)/400 = 25%. When the total did not advance, or idle went
// backwards, the result is 0 rather than a negative or divide-by-zero value.
double UsagePercent(const CpuJiffies& before, const CpuJiffies& after) {
    std::uint64_t t0 = before.Total(), t1 = after.Total();
    std::uint64_t i0 = before.Idle(), i1 = after.Idle();
    if (t1 <= t0 || i1 < i0) return 0.0;
    double total = static_cast<double>(t1 - t0);
    double idle = static_cast<double>(i1 - i0);
    double busy = (total - idle) / total * 100.0;
    return std::clamp(busy, 0.0, 100.0);
}

// A core missing from either sample reads as 0%, the same value as a fully idle core.
double CoreUsagePercent(const CpuTimesSample& before, const CpuTimesSample& after, int cpu) {
    const CpuJiffies* a = before.Find(cpu);
    const CpuJiffies* b = after.Find(cpu);
    if (a == nullptr || b == nullptr) return 0.0;
    return UsagePercent(*a, *b);
}

// The directory order is unspecified, so the groups are sorted at the end to make the result
// independent of it.
std::optional<CpuCoreLayout> ReadCpuCoreLayout(const fs::path& root) {
    fs::path base = root / "sys/devices/system/cpu";
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) return std::nullopt;
    // (package, core) -> the logical CPUs of that core.
    std::map<std::pair<int, int>, std::vector<int>> cores;
    std::set<int> packages;
    int logical = 0;
    bool any_topology = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Names like "cpufreq" or "cpuidle" pass this check but then fail the number parse below.
        if (name.size() < 4 || !name.starts_with("cpu")) continue;
        auto n = ParseNumber<int>(std::string_view(name).substr(3));
        if (!n) continue;
        // An offline CPU has online == 0; cpu0 often has no online file at all.
        if (auto online = ReadIntFile(it->path() / "online"); online && *online == 0) continue;
        ++logical;
        auto core = ReadIntFile(it->path() / "topology/core_id");
        auto pkg = ReadIntFile(it->path() / "topology/physical_package_id");
        // Only non-negative package ids are counted, so package_count can be 0 even when cores
        // were found.
        if (pkg && *pkg >= 0) packages.insert(*pkg);  // -1 where the architecture knows none
        // A CPU without core_id still counts toward logical_count but joins no core group.
        if (!core) continue;
        any_topology = true;
        // A missing package id falls back to 0. Keying on (package, core) keeps equal core ids in
        // different packages apart.
        cores[std::make_pair(pkg.value_or(0), *core)].push_back(*n);
    }
    if (logical == 0 || !any_topology) return std::nullopt;
    CpuCoreLayout layout;
    layout.logical_count = logical;
    std::vector<std::vector<int>> groups;
    for (auto& [key, cpus] : cores) {
        std::sort(cpus.begin(), cpus.end());
        groups.push_back(std::move(cpus));
    }
    // Each group is already sorted, so sorting the groups orders cores by their lowest CPU:
    // {1,5},{0,4} becomes {0,4},{1,5}, and core_first_cpu becomes {0,1}.
    std::sort(groups.begin(), groups.end());
    for (auto& g : groups) layout.core_first_cpu.push_back(g.front());
    layout.core_cpus = std::move(groups);
    layout.package_count = static_cast<int>(packages.size());
    return layout;
}

// scaling_cur_freq is in kHz, so 2400000 gives 2400.0 MHz. Zero, negative or unparsable values
// give nullopt.
std::optional<double> ReadCpuFrequencyMhz(int cpu, const fs::path& root) {
    fs::path dir = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "cpufreq";
    auto khz = ReadFileBounded(dir / "scaling_cur_freq", 64);
    if (!khz) return std::nullopt;
    auto v = ParseNumber<long long>(*khz);
    if (!v || *v <= 0) return std::nullopt;
    return static_cast<double>(*v) / 1000.0;
}

}  // namespace korvalis::platform

namespace korvalis::platform {

// The cpufreq pointer is both input and output. Null or true means try cpufreq first, and false
// skips straight to /proc/cpuinfo. On return it is true only if at least one CPU was answered from
// cpufreq, so passing the flag back in avoids retrying cpufreq on later calls.
std::vector<double> ReadCpuFrequenciesMhz(const std::vector<int>& cpus, const fs::path& root, bool* cpufreq) {
    std::vector<double> out(cpus.size(), 0.0);
    std::optional<CpuProcInfo> cpuinfo;
    const bool try_cpufreq = cpufreq == nullptr || *cpufreq;
    bool answered = false;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (try_cpufreq) {
            if (auto mhz = ReadCpuFrequencyMhz(cpus[i], root)) {
                out[i] = *mhz;
                answered = true;
                continue;
            }
        }
        // /proc/cpuinfo is read at most once per call. If it is unreadable, an empty CpuProcInfo
        // is kept so later CPUs do not retry the read.
        if (!cpuinfo) {
            cpuinfo = CpuProcInfo{};
            if (auto text = ReadFileBounded(root / "proc/cpuinfo", 4 << 20)) cpuinfo = ParseCpuInfo(*text);
        }
        const auto index = static_cast<std::size_t>(cpus[i]);
        // A negative CPU, or one beyond the parsed MHz table, stays at 0.0.
        if (cpus[i] >= 0 && index < cpuinfo->mhz.size()) out[i] = cpuinfo->mhz[index];
    }
    if (cpufreq != nullptr) *cpufreq = answered;
    return out;
}

}  // namespace korvalis::platform
