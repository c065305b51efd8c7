/*
 * Builds the process list for PDHMonitor::GetTopProcesses from a procfs process table under root_.
 * Each listed pid whose stat can be read becomes one entry, filled from its stat, executable path,
 * status and open-descriptor count. Running time is derived from system uptime. Parts that cannot
 * be read leave their fields at 0 or empty, and the list is then optionally sorted and cut to
 * count.
 */
#include <algorithm>
#include <charconv>

#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/files.h"
#include "platform/process_table.h"

namespace korvalis::hardware {
namespace {

// Seconds since boot from /proc/uptime; nullopt when unreadable.
std::optional<double> UptimeSeconds(const std::filesystem::path& root) {
    // Only the text before the first space is parsed: "12345.67 4321.00" gives 12345.67.
    auto text = platform::ReadFileBounded(root / "proc/uptime", 128);
    if (!text) return std::nullopt;
    double v = 0;
    auto end = text->find(' ');
    auto [p, ec] =
        std::from_chars(text->data(), text->data() + (end == std::string::npos ? text->size() : end), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace

// Reads only root_ and the process table; it takes neither mutex_ nor any Impl state.
std::vector<PDHProcessInfo> PDHMonitor::GetTopProcesses(int count, const std::string& sortBy) const {
    std::vector<PDHProcessInfo> out;
    auto table = platform::CreateProcfsProcessTable(root_);
    std::vector<std::uint32_t> pids;
    if (!table || !table->ListPids(pids)) return out;
    const auto uptime = UptimeSeconds(root_);
    // Forced to at least 1 so the start-time division below cannot divide by zero.
    const double ticks = static_cast<double>(std::max<std::uint64_t>(table->TicksPerSecond(), 1));
    platform::PidStat stat;
    for (std::uint32_t pid : pids) {
        // A process whose stat cannot be read, for example one that exited after listing, is
        // skipped entirely.
        if (table->ReadStat(pid, stat) != platform::ProcReadStatus::Ok) continue;
        PDHProcessInfo p;
        p.pid = pid;
        p.threadCount = stat.numThreads;
        std::string exe;
        if (table->ReadExePath(pid, exe) == platform::ProcReadStatus::Ok) {
            p.path = util::MakeValidUtf8(exe);
            auto slash = p.path.find_last_of('/');
            p.name = slash == std::string::npos ? p.path : p.path.substr(slash + 1);
        }
        // The stat command name is used when the exe link is unreadable or the path ends in a
        // slash.
        if (p.name.empty()) p.name = util::MakeValidUtf8(stat.comm);
        platform::PidStatus status;
        if (table->ReadStatus(pid, status) == platform::ProcReadStatus::Ok) {
            p.workingSetMB = static_cast<double>(status.vmRssKb.value_or(0)) / 1024.0;
            // Anonymous resident plus swapped memory, converted from kB to MB.
            p.pagefileMB =
                static_cast<double>(status.rssAnonKb.value_or(0) + status.vmSwapKb.value_or(0)) / 1024.0;
        }
        if (auto fds = table->CountOpenFds(pid)) p.handleCount = *fds;
        if (uptime) {
            // Start time is in ticks since boot. With uptime 5000 s and a start of 120000 ticks at
            // 100 per second, running is 3800 s; negative results become 0.
            const double running = *uptime - static_cast<double>(stat.startTime) / ticks;
            p.runningSeconds = running > 0 ? static_cast<std::uint32_t>(running) : 0;
        }
        out.push_back(std::move(p));
    }
    // Descending sorts for "cpu" or "memory"; any other key keeps listing order. std::sort is not
    // stable, so entries with equal keys may change order.
    if (sortBy == "cpu") {
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.cpuPercent > b.cpuPercent; });
    } else if (sortBy == "memory") {
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.workingSetMB > b.workingSetMB; });
    }
    // A negative count means no limit; otherwise only the first count entries remain.
    if (count >= 0 && static_cast<std::size_t>(count) < out.size())
        out.resize(static_cast<std::size_t>(count));
    return out;
}

}  // namespace korvalis::hardware
