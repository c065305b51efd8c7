// What the alert process capture reads of the process monitor: its top lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::Database {

// The fields of one process record that the capture uses.
struct AlertProcessRecord {
    std::uint32_t pid = 0;
    std::string name;
    std::string path;
    double cpu_percent = 0;
    std::uint64_t memory_mb = 0;
    double gpu_percent = 0;
    double disk_bytes_per_sec = 0;
    double network_bytes_per_sec = 0;  // received plus sent
};

// Implemented over the hardware monitor by the telemetry service; lists are copies.
class AlertProcessSource {
  public:
    virtual ~AlertProcessSource() = default;
    // view 0 CPU, 1 GPU, 2 memory.
    virtual std::vector<AlertProcessRecord> GetTopProcesses(int view, int count) = 0;
    virtual std::vector<AlertProcessRecord> GetTopNetworkProcesses(int count) = 0;
    virtual std::vector<AlertProcessRecord> GetTopDiskProcesses(int count) = 0;
};

}  // namespace Korvalis::Database
