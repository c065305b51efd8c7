// The learning engine's intake as the telemetry feed sees it: one batch of named metrics and
// one sample per process. The engine implements ITelemetryIntake; tests use a recording fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::CHE {

// One named measurement of a component.
struct TelemetryMetric {
    std::string component_type;  // "CPU", "GPU", "Memory", "Disk", "Network", "Process"
    std::string component_id;
    std::string metric_name;
    double value = 0.0;
};

// A drive's own warning and critical temperatures (°C), sent with its readings: marks to judge its
// temperature against, not figures of their own; the engine learns nothing from them.
inline constexpr const char* kTemperatureWarningMark = "temperature_warning_mark";
inline constexpr const char* kTemperatureCriticalMark = "temperature_critical_mark";

// The metrics of one feed, stamped when the batch was created.
struct TelemetryBatch {
    std::vector<TelemetryMetric> metrics;
    std::chrono::steady_clock::time_point timestamp{};
};

// Which process a sample is of: several processes may share a name.
struct ProcessIdentity {
    std::string name;
    std::string path;  // executable; empty when unknown
    std::uint32_t pid = 0;
    // When it started, in clock ticks after boot (/proc/[pid]/stat); with the pid it names one
    // run of a program. 0 when unknown.
    std::uint64_t start_time = 0;
};

class ITelemetryIntake {
  public:
    virtual ~ITelemetryIntake() = default;
    // Queues the batch for the engine's worker; ignored while the engine is stopped or the
    // batch is empty.
    virtual void ProcessTelemetryBatch(const TelemetryBatch& batch) = 0;
    // One process sample: memory in GiB, disk and network I/O in MiB/s.
    virtual void ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent,
                                    double memory_gb, double disk_io_mbps, double network_io_mbps,
                                    double gpu_percent) = 0;
    // The same sample with the process's pid and path, so a finding can name the process, and its
    // disk writes alone (MiB/s, 0 when not measured), so a disk finding can name its writer.
    virtual void ProcessProcessSample(const ProcessIdentity& id, double cpu_percent, double memory_gb,
                                      double disk_io_mbps, double network_io_mbps, double gpu_percent,
                                      double disk_write_mbps = 0) {
        (void)disk_write_mbps;
        ProcessProcessData(id.name, std::string(), cpu_percent, memory_gb, disk_io_mbps, network_io_mbps,
                           gpu_percent);
    }
};

}  // namespace Korvalis::CHE
