// One process as the sorted views publish it: what the rest of the service reads of a process.
#pragma once

#include <cstdint>
#include <string>

namespace korvalis::hardware {

struct ProcessInfo {
    std::uint32_t pid = 0;  // 0 for the idle process, 4294967295 for "System interrupts"
    std::string name;
    std::string executablePath;
    double cpuPercent = 0.0;     // share of the whole machine, 0 to 100
    std::uint64_t memoryMB = 0;  // resident set, whole MiB
    std::uint64_t privateMemoryMB = 0;
    std::uint64_t privateWorkingSetMB = 0;
    double gpuPercent = 0.0;
    double gpuMemoryMB = 0.0;
    double gpuMemoryCommittedMB = 0.0;
    std::string gpuEngine;
    std::string gpuDataSource;
    // Bytes per second fetched from and sent to storage (/proc/[pid]/io read_bytes and write_bytes
    // over the last window); reads served from the page cache are not in them.
    double diskReadBytesPerSec = 0.0;
    double diskWriteBytesPerSec = 0.0;
    double diskBytesPerSec = 0.0;  // the two together
    // False where the rates were not measured, which leaves them 0: the io file cannot be read
    // (another user's process, a kernel without task I/O accounting), the process has been read
    // only once so far, or it has ended.
    bool diskMeasured = false;
    double networkReceiveRate = 0.0;  // bytes per second
    double networkSendRate = 0.0;
    double networkTotalRate = 0.0;
    std::uint64_t networkBytesReceived = 0;
    std::uint64_t networkBytesSent = 0;
    std::uint32_t connections = 0;
    std::uint32_t uptimeSeconds = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot (/proc/[pid]/stat); 0 when unknown
    std::string securityStatus = "SAFE";
    std::string securityReason;
    std::string parentName;
    std::string state;
    // The process has ended: listed once more in the network view with its final totals (and
    // no rates), in no other view.
    bool exited = false;
};

}  // namespace korvalis::hardware
