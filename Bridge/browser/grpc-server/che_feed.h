// The learning-engine feed: turns one telemetry snapshot into the engine's metric batch and
// one process sample per listed process, and hands both to the engine's intake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/common/che_engine_interface.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "telemetry.pb.h"

namespace korvalis::service {

// The share of an adapter's packets lost between two snapshots: errors and drops (received
// and sent) over every packet the counters saw in the interval, in percent. Fed the adapter's
// cumulative counters (from /proc/net/dev) once per batch.
class PacketLossMeter {
  public:
    // nullopt on an adapter's first sample, when its counters went backwards (a reset), or when
    // no packet moved since the previous sample: then nothing was measured.
    std::optional<double> Update(const korvalis::NetworkTelemetry& adapter);

  private:
    struct Counters {
        std::uint64_t packets = 0;
        std::uint64_t lost = 0;
    };
    std::map<std::string, Counters> last_;
};

// The processes the engine is fed beside a snapshot: the busiest by processor, then the largest
// holders of memory and the largest disk writers not listed yet (at most `writers` of them, only
// those that write), each process once. A finding about memory or a disk can then name the
// process behind it, however little processor time it takes.
std::vector<hardware::ProcessInfo> SelectCheProcesses(std::vector<hardware::ProcessInfo> busiest,
                                                      const std::vector<hardware::ProcessInfo>& holders,
                                                      std::vector<hardware::ProcessInfo> disk_users,
                                                      std::size_t writers);

// The batch of `snapshot` in the engine's order: CPU overall and per core, GPUs, memory,
// disks, adapters, processes (`processes` when given, else the snapshot's list; without the idle
// pseudo-process, which is the processor's idle time and no program). When `intake` is not null each
// process's sample is handed to it just before that process's metrics are appended. Process memory is
// reported as labelled: "memory_mb" in MiB (as the snapshot carries it) and the sample's memory in GiB. A
// disk adds "queue_length" (I/Os in flight) and, when I/O completed in the last interval, "response_time" (ms
// per completed I/O) and, where the drive has them, its warning and critical temperatures as marks
// (kTemperatureWarningMark, kTemperatureCriticalMark); with `loss` an adapter adds "packet_loss_percent"
// whenever the meter measured one. Where the kernel enforces the commit limit
// (`commit_limit_enforced`: overcommit policy 2), memory adds "commit_charge_percent", the
// commit charge as a share of the limit; elsewhere the charge may pass the limit harmlessly and
// is no bounded figure.
Korvalis::CHE::TelemetryBatch BuildCheTelemetryBatch(
    const korvalis::TelemetrySnapshot& snapshot, Korvalis::CHE::ITelemetryIntake* intake,
    std::chrono::steady_clock::time_point now, PacketLossMeter* loss = nullptr,
    bool commit_limit_enforced = false, const std::vector<hardware::ProcessInfo>* processes = nullptr);

class CheFeed {
  public:
    // `root`: where the kernel's overcommit policy is read (proc/sys/vm below it).
    explicit CheFeed(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake = nullptr,
                     std::filesystem::path root = "/");

    void SetIntake(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake);

    // Builds the batch (with `processes` when given) and hands it over. False when there is no
    // intake or the hand-over failed (the failure is logged; nothing is thrown).
    bool Send(const korvalis::TelemetrySnapshot& snapshot, std::chrono::steady_clock::time_point now,
              const std::vector<hardware::ProcessInfo>* processes = nullptr);

    bool HasIntake() const { return Intake() != nullptr; }

    // Batches handed over so far.
    std::int32_t BatchCount() const;

    // Batch numbers worth a log line: 1..10, every 10th up to 100, then every 50th.
    static bool ShouldLogBatch(std::int32_t n);

  private:
    std::shared_ptr<Korvalis::CHE::ITelemetryIntake> Intake() const;

    mutable std::mutex mutex_;  // guards intake_
    std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake_;
    const std::filesystem::path root_;
    std::mutex loss_mutex_;  // guards loss_ (one snapshot's counters at a time)
    PacketLossMeter loss_;
    std::atomic<std::int32_t> batch_count_{0};
};

}  // namespace korvalis::service
