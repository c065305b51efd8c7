// The list refresh of ProcessMonitor and the naming of service hosts after their systemd units.
#include <algorithm>
#include <cctype>
#include <exception>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/memory_status.h"
#include "platform/memory_tuning.h"
#include "platform/text_parse.h"
#include "process_monitor.h"

namespace korvalis::hardware {

namespace {

constexpr std::int64_t kSvchostCacheNs = 30'000'000'000;
constexpr std::size_t kKernelCommLength = 15;
constexpr std::string_view kMemfdPrefix = "memfd:";

std::string_view BaseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

using korvalis::platform::AsciiLower;

}  // namespace

bool ProcessMonitor::IsSuspiciousSvchostPath(const std::string& path) {
    if (path.empty()) return false;
    return !IsSystemImagePath(path);
}

bool ProcessMonitor::IsServiceHostName(const std::string& name, const std::string& unit) {
    std::string_view base = unit;
    if (base.size() > 8 && base.substr(base.size() - 8) == ".service") base.remove_suffix(8);
    base = base.substr(0, base.find('@'));
    if (base.empty() || name.empty()) return false;
    const std::string n = AsciiLower(name);
    const std::string b = AsciiLower(base);
    return n.find(b) == std::string::npos && b.find(n) == std::string::npos;
}

std::string ProcessMonitor::GetSvchostServiceNames(std::uint32_t pid, std::uint64_t startTime) {
    const std::int64_t now = clock_();
    {
        std::lock_guard lock(svchostCacheMutex_);
        auto it = svchostCache_.find(pid);
        if (it != svchostCache_.end() && it->second.startTime == startTime &&
            now - it->second.cachedAt < kSvchostCacheNs) {
            return it->second.serviceNames;
        }
    }
    std::string unit;
    if (table_->ReadServiceUnit(pid, unit) != platform::ProcReadStatus::Ok) return {};
    unit = util::MakeValidUtf8(unit);
    std::lock_guard lock(svchostCacheMutex_);
    SvchostCacheEntry& entry = svchostCache_[pid];
    if (entry.startTime != startTime) entry = SvchostCacheEntry{};
    entry.startTime = startTime;
    entry.serviceNames = unit;
    entry.cachedAt = now;
    return unit;
}

std::string ProcessMonitor::GetSvchostServicePaths(std::uint32_t pid, std::uint64_t startTime) {
    const std::int64_t now = clock_();
    std::string unit;
    {
        std::lock_guard lock(svchostCacheMutex_);
        auto it = svchostCache_.find(pid);
        if (it != svchostCache_.end() && it->second.startTime == startTime &&
            now - it->second.cachedAt < kSvchostCacheNs) {
            if (!it->second.servicePaths.empty()) return it->second.servicePaths;
            unit = it->second.serviceNames;
        }
    }
    if (unit.empty()) unit = GetSvchostServiceNames(pid, startTime);
    if (unit.empty()) return {};
    std::string exe;
    if (table_->ReadExePath(pid, exe) != platform::ProcReadStatus::Ok || exe.empty()) return {};
    std::string paths = unit + ": " + util::MakeValidUtf8(exe);
    std::lock_guard lock(svchostCacheMutex_);
    SvchostCacheEntry& entry = svchostCache_[pid];
    if (entry.startTime != startTime) entry = SvchostCacheEntry{startTime, unit, {}, now};
    entry.servicePaths = paths;
    entry.cachedAt = now;
    return paths;
}

void ProcessMonitor::ApplyServiceHostNaming(std::uint32_t pid, ProcessEntry& entry, bool exeReadable,
                                            const std::string& exe) {
    const std::string names = GetSvchostServiceNames(pid, entry.startTime);
    // Only a host that runs several services is named after them; a daemon of one unit keeps
    // its own name and image path, and any verdict about it comes from the security checks.
    if (names.empty() || names.find(", ") == std::string::npos || !IsServiceHostName(entry.name, names))
        return;
    entry.name = entry.name + " (" + names + ")";
    const std::string paths = GetSvchostServicePaths(pid, entry.startTime);
    if (!paths.empty()) {
        entry.path = paths;
    } else {
        entry.path = "Services: " + names + "\n(Unable to retrieve service paths - may require admin rights)";
    }
    if (exeReadable && IsSuspiciousSvchostPath(exe)) entry.name = "⚠️ SUSPICIOUS: " + entry.name;
}

std::string ProcessMonitor::DisplayName(std::uint32_t pid, const platform::PidStat& stat,
                                        const std::string& exe) {
    std::string name = stat.comm;
    if (stat.IsKernelThread()) return util::MakeValidUtf8(name);
    // A program started from an anonymous memory file: the kernel names it after that file
    // ("memfd:sealed-…") or its descriptor number; the command line says what it is.
    if (BaseName(exe).substr(0, kMemfdPrefix.size()) == kMemfdPrefix) {
        const bool fileNamed = std::string_view(name).substr(0, kMemfdPrefix.size()) == kMemfdPrefix ||
                               (!name.empty() && std::all_of(name.begin(), name.end(),
                                                             [](char c) { return c >= '0' && c <= '9'; }));
        std::string cmdline;
        if (fileNamed && table_->ReadCmdline(pid, cmdline, 4096) == platform::ProcReadStatus::Ok) {
            std::string_view arg0 = BaseName(platform::FirstCmdlineArgument(cmdline));
            if (!arg0.empty()) name.assign(arg0);
        }
        return util::MakeValidUtf8(name);
    }
    // The kernel keeps 15 bytes of the name; the image or argv[0] gives the rest when it agrees.
    if (name.size() == kKernelCommLength) {
        std::string_view longer = BaseName(exe);
        if (longer.size() > 10 && longer.substr(longer.size() - 10) == " (deleted)") longer.remove_suffix(10);
        std::string cmdline;
        if (longer.substr(0, name.size()) != name || longer.size() <= name.size()) {
            longer = {};
            if (table_->ReadCmdline(pid, cmdline, 4096) == platform::ProcReadStatus::Ok) {
                std::string_view arg0 = BaseName(platform::FirstCmdlineArgument(cmdline));
                if (arg0.size() > name.size() && arg0.substr(0, name.size()) == name) longer = arg0;
            }
        }
        if (!longer.empty()) name.assign(longer);
    }
    return util::MakeValidUtf8(name);
}

void ProcessMonitor::ReadIdentity(std::uint32_t pid, const platform::PidStat& stat, ProcessEntry& e) {
    e.comm = stat.comm;
    e.startStack = stat.startStack;
    std::string exe;
    const bool exeReadable = !stat.IsKernelThread() &&
                             table_->ReadExePath(pid, exe) == platform::ProcReadStatus::Ok && !exe.empty();
    if (!exeReadable) exe.clear();
    e.name = DisplayName(pid, stat, exe);
    e.path = util::MakeValidUtf8(exe);
    if (!stat.IsKernelThread()) ApplyServiceHostNaming(pid, e, exeReadable, exe);
}

ProcessMonitor::ProcessEntry ProcessMonitor::CreateEntry(std::uint32_t pid, const platform::PidStat& stat,
                                                         std::int64_t now) {
    ProcessEntry e;
    e.hasHandle = true;
    e.startTime = stat.startTime;
    e.parentPid = stat.ppid;
    e.lastUserTime = stat.utime;
    e.lastKernelTime = stat.stime;
    e.lastSampleTime = now;
    ReadIdentity(pid, stat, e);
    return e;
}

void ProcessMonitor::FillParentNames() {
    for (auto& [pid, e] : processTable_) {
        if (e.parentPid == 0) {
            e.parentName.clear();
            continue;
        }
        auto parent = processTable_.find(e.parentPid);
        e.parentName = parent == processTable_.end() ? "Unknown" : parent->second.name;
    }
}

void ProcessMonitor::RefreshProcessList() {
    // Whether swap is on changes rarely: looked at with the list rather than at every memory slice.
    const auto memory = platform::ReadMemoryStatus(root_);
    noSwap_ = memory && memory->swap_total == 0;
    Table next;
    try {
        std::string error;
        // The last listing still holds while no task has been created or reaped since.
        if (!table_->PidsUnchanged() && !table_->ListPids(pidScratch_, &error)) {
            KLOG(Sensors, Error, "[ProcessMonitor::RefreshProcessList] Failed to create process snapshot");
            return;
        }
        next.reserve(pidScratch_.size() + 2);
        for (std::uint32_t pid : pidScratch_) {
            auto it = processTable_.find(pid);
            if (it != processTable_.end() && !it->second.exited) {
                next.insert(processTable_.extract(it));
                continue;
            }
            // New (or listed again after it was seen gone, which makes it another process).
            if (table_->ReadStat(pid, statScratch_) != platform::ProcReadStatus::Ok) continue;
            next.emplace(pid, CreateEntry(pid, statScratch_, clock_()));
        }
        if (auto idle = processTable_.find(0); idle != processTable_.end()) {
            next.insert(processTable_.extract(idle));
        } else {
            ProcessEntry e;
            e.name = "System Idle Process";
            e.lastSampleTime = clock_();
            next.emplace(0, std::move(e));
        }
        ProcessEntry interrupts;
        interrupts.name = "System interrupts";
        interrupts.lastSampleTime = clock_();
        next.insert_or_assign(kInterruptsPid, std::move(interrupts));
        // A process that ended stays for one more refresh, so the bytes its sockets moved last
        // (counted once they are gone) still reach its totals; the refresh after drops it.
        for (auto it = processTable_.begin(); it != processTable_.end();) {
            ProcessEntry& e = it->second;
            if (!e.hasHandle || e.keptGone || next.count(it->first)) {
                ++it;
                continue;
            }
            e.exited = true;
            e.keptGone = true;
            e.cpuPercent = 0.0;
            next.insert(processTable_.extract(it++));
        }
        processTable_.swap(next);
        next.clear();  // the processes that have ended
        // After a burst of processes has ended (a build, a test run), their entries and kept
        // descriptors' buffers are free heap: give it back instead of keeping the peak resident.
        constexpr std::size_t kShrinkWorthReturning = 256;
        listedPeak_ = std::max(listedPeak_, processTable_.size());
        if (listedPeak_ >= processTable_.size() + kShrinkWorthReturning) {
            platform::ReleaseFreeMemory();
            listedPeak_ = processTable_.size();
        }
        FillParentNames();
        std::lock_guard lock(svchostCacheMutex_);
        for (auto it = svchostCache_.begin(); it != svchostCache_.end();) {
            auto entry = processTable_.find(it->first);
            if (entry == processTable_.end() || entry->second.startTime != it->second.startTime) {
                it = svchostCache_.erase(it);
            } else {
                ++it;
            }
        }
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "[ProcessMonitor::RefreshProcessList] Exception: {}", e.what());
        processTable_.merge(next);  // entries already moved stay in the table
    } catch (...) {
        KLOG(Sensors, Error, "[ProcessMonitor::RefreshProcessList] Unknown exception caught");
        processTable_.merge(next);
    }
}

}  // namespace korvalis::hardware
