// The five sorted views of ProcessMonitor and their getters.
#include <algorithm>

#include "process_monitor.h"

namespace korvalis::hardware {

namespace {

std::vector<ProcessInfo> TopOf(const std::vector<ProcessInfo>& records,
                               const std::vector<std::uint32_t>& order, std::size_t count) {
    const std::size_t n = std::min(count, order.size());
    std::vector<ProcessInfo> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out.push_back(records[order[k]]);
    return out;
}

// The records' positions that pass `keep`, sorted by `before`. Sorting positions makes the same
// comparisons and moves as sorting the records themselves, so the order is the same.
template <typename Keep, typename Before>
void OrderOf(const std::vector<ProcessInfo>& records, std::vector<std::uint32_t>& order, Keep keep,
             Before before) {
    order.clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (keep(records[i])) order.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return before(records[a], records[b]); });
}

}  // namespace

void ProcessMonitor::BuildProcessSnapshot(std::vector<ProcessInfo>& out) {
    // Records are assigned field by field so their strings keep their storage between rebuilds.
    out.resize(processTable_.size());
    // Running time from the start time in /proc/[pid]/stat (ticks after boot) and the uptime.
    const std::optional<double> uptime = table_->UptimeSeconds();
    std::size_t i = 0;
    for (auto& [pid, e] : processTable_) {
        ProcessInfo& p = out[i++];
        p.pid = pid;
        if (pid == 0) {
            p.name = "System Idle Process";
            p.executablePath.clear();
        } else {
            p.name = e.name;
            p.executablePath = e.path;
        }
        p.exited = e.exited;
        p.cpuPercent = e.exited ? 0.0 : e.cpuPercent;
        p.memoryMB = e.exited ? 0 : e.workingSetMB;
        p.privateMemoryMB = e.exited ? 0 : e.privateBytesMB;
        p.privateWorkingSetMB = e.exited ? 0 : e.privateWorkingSetMB;
        p.gpuPercent = e.gpuPercent;
        p.gpuMemoryMB = e.gpuDedicatedMB;
        p.gpuMemoryCommittedMB = e.gpuCommittedMB;
        p.gpuEngine = e.gpuEngine;
        p.gpuDataSource = "PDH";
        // A process that has ended moves nothing any more: its last bytes stay with its entry.
        p.diskMeasured = e.diskMeasured && !e.exited;
        p.diskReadBytesPerSec = p.diskMeasured ? e.diskReadRate : 0.0;
        p.diskWriteBytesPerSec = p.diskMeasured ? e.diskWriteRate : 0.0;
        p.diskBytesPerSec = p.diskReadBytesPerSec + p.diskWriteBytesPerSec;
        p.uptimeSeconds = 0;
        p.startTime = e.hasHandle && pid != 0 ? e.startTime : 0;
        if (e.exited && e.endedUptime) {
            p.uptimeSeconds = *e.endedUptime;  // how long it ran; it does not run on
        } else if (uptime && e.hasHandle && pid != 0) {
            const double started = static_cast<double>(e.startTime) / static_cast<double>(ticksPerSecond_);
            const double running = *uptime - started;
            if (running > 0.0) p.uptimeSeconds = static_cast<std::uint32_t>(std::min(running, 4294967295.0));
            if (e.exited) e.endedUptime = p.uptimeSeconds;
        }
        ProcessNetworkInfo net;
        if (networkMonitor_ && e.hasHandle) net = networkMonitor_->GetProcessStats(pid, e.startTime);
        // A process that has ended moves nothing any more; its totals stay.
        if (e.exited) net.receiveRate = net.sendRate = 0.0, net.connections = 0;
        p.networkReceiveRate = net.receiveRate;
        p.networkSendRate = net.sendRate;
        p.networkTotalRate = net.receiveRate + net.sendRate;
        p.networkBytesReceived = net.bytesReceived;
        p.networkBytesSent = net.bytesSent;
        p.connections = net.connections;
        p.parentName = e.parentName;
        p.securityStatus = "SAFE";
        p.securityReason.clear();
        AssessProcessSecurity(p, securityAnalyzer_.get());
        p.state = p.securityStatus;
    }
}

void ProcessMonitor::RebuildViews() {
    BuildProcessSnapshot(snapshot_);
    std::lock_guard lock(viewMutex_);
    // The views are orders over one copy of the records; the previous copy becomes the next
    // build's scratch, its strings keeping their storage.
    viewRecords_.swap(snapshot_);
    const std::vector<ProcessInfo>& r = viewRecords_;
    auto running = [](const ProcessInfo& p) { return !p.exited; };

    OrderOf(r, cpuOrder_, running,
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.cpuPercent > b.cpuPercent; });

    OrderOf(
        r, memoryOrder_, [](const ProcessInfo& p) { return p.pid != 0 && !p.exited; },
        [](const ProcessInfo& a, const ProcessInfo& b) { return a.memoryMB > b.memoryMB; });

    OrderOf(
        r, gpuOrder_,
        [](const ProcessInfo& p) { return !p.exited && (p.gpuPercent > 0.0 || p.gpuMemoryMB > 0.0); },
        [](const ProcessInfo& a, const ProcessInfo& b) {
            if (a.gpuMemoryMB != b.gpuMemoryMB) return a.gpuMemoryMB > b.gpuMemoryMB;
            return a.gpuPercent > b.gpuPercent;
        });
    if (gpuOrder_.size() > 10) gpuOrder_.resize(10);

    // Only measured processes that moved bytes: one whose rate is not known cannot be ranked.
    OrderOf(
        r, diskOrder_,
        [](const ProcessInfo& p) { return !p.exited && p.diskMeasured && p.diskBytesPerSec > 0.0; },
        [](const ProcessInfo& a, const ProcessInfo& b) {
            if (a.diskBytesPerSec != b.diskBytesPerSec) return a.diskBytesPerSec > b.diskBytesPerSec;
            return a.diskWriteBytesPerSec > b.diskWriteBytesPerSec;
        });

    OrderOf(
        r, networkOrder_,
        [](const ProcessInfo& p) {
            return p.networkTotalRate > 0.0 || p.networkBytesReceived > 0 || p.networkBytesSent > 0 ||
                   p.connections > 0;
        },
        [](const ProcessInfo& a, const ProcessInfo& b) {
            if (a.networkTotalRate != b.networkTotalRate) return a.networkTotalRate > b.networkTotalRate;
            const std::uint64_t ta = a.networkBytesReceived + a.networkBytesSent;
            const std::uint64_t tb = b.networkBytesReceived + b.networkBytesSent;
            if (ta != tb) return ta > tb;
            return a.connections > b.connections;
        });

    viewsReady_ = true;
}

std::vector<ProcessInfo> ProcessMonitor::GetTopCpuProcesses(std::size_t count) const {
    std::lock_guard lock(viewMutex_);
    return viewsReady_ ? TopOf(viewRecords_, cpuOrder_, count) : std::vector<ProcessInfo>{};
}

std::vector<ProcessInfo> ProcessMonitor::GetTopMemoryProcesses(std::size_t count) const {
    std::lock_guard lock(viewMutex_);
    return viewsReady_ ? TopOf(viewRecords_, memoryOrder_, count) : std::vector<ProcessInfo>{};
}

std::vector<ProcessInfo> ProcessMonitor::GetTopGpuProcesses(std::size_t count) const {
    std::lock_guard lock(viewMutex_);
    return viewsReady_ ? TopOf(viewRecords_, gpuOrder_, count) : std::vector<ProcessInfo>{};
}

std::vector<ProcessInfo> ProcessMonitor::GetTopDiskProcesses(std::size_t count) const {
    std::lock_guard lock(viewMutex_);
    return viewsReady_ ? TopOf(viewRecords_, diskOrder_, count) : std::vector<ProcessInfo>{};
}

std::vector<ProcessInfo> ProcessMonitor::GetTopNetworkProcesses(std::size_t count) const {
    std::lock_guard lock(viewMutex_);
    // Someone looks at the network figures: the sockets are polled at the full pace for a while.
    if (networkMonitor_) networkMonitor_->Watch();
    return viewsReady_ ? TopOf(viewRecords_, networkOrder_, count) : std::vector<ProcessInfo>{};
}

}  // namespace korvalis::hardware
