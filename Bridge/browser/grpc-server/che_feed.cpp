/*
 * Turns one telemetry snapshot into the learning engine's metric batch and hands it, with one
 * process sample per listed process, to the engine's intake. CheFeed::Send takes the current
 * intake and reads the overcommit policy under root_. Under loss_mutex_ it calls
 * BuildCheTelemetryBatch, which appends CPU, GPU, memory, disk, network and process metrics in
 * that order and passes each process sample to the intake as it goes. PacketLossMeter keeps each
 * adapter's cumulative counters between calls, so loss is reported from the second snapshot on.
 * SelectCheProcesses builds the process list by merging three ranked lists by pid.
 */
#include "che_feed.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>

#include "Core/shared-utils/logger.h"
#include "platform/memory_status.h"
#include "telemetry_population.h"

namespace korvalis::service {

using Korvalis::CHE::TelemetryBatch;
using Korvalis::CHE::TelemetryMetric;

namespace {

// Metrics keep the order of these calls, which is the batch order the tests index into.
void Add(TelemetryBatch& batch, const char* type, const std::string& id, const char* metric, double value) {
    batch.metrics.push_back(TelemetryMetric{type, id, metric, value});
}

// Divides MiB by this to get GiB for the sample (512 MiB gives 0.5), and bytes per second by
// kBytesPerMiB to get MiB/s.
constexpr double kMiBPerGiB = 1024.0;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// The collector lists the processor's idle time as a process ("System Idle Process", pid 0). It
// is the complement of the load, not a program: the engine must never judge it as one.
bool IsIdlePseudoProcess(const korvalis::ProcessMetrics& p) {
    // A process named "Idle" counts as idle only at pid 0, so a program of that name with any
    // other pid is kept.
    return p.name() == "System Idle Process" || (p.pid() == 0 && p.name() == "Idle");
}

}  // namespace

// Example: eth0 was at 2000 packets with 0 lost and is now at 1060+1036=2096 with 2 errors and 2
// drops, so lost=4, seen=96+4=100, giving 4 %.
std::optional<double> PacketLossMeter::Update(const korvalis::NetworkTelemetry& n) {
    Counters now;
    now.packets = n.packets_received() + n.packets_sent();
    now.lost = n.errors_received() + n.errors_sent() + n.packets_discarded_in() + n.packets_discarded_out();
    // On an adapter's first sight, try_emplace stores the counters and reports first=true, so
    // there is no interval to measure yet.
    auto [it, first] = last_.try_emplace(n.adapter_name(), now);
    if (first) return std::nullopt;
    const Counters before = it->second;
    // The new counters are stored before the checks, so after a reset the next interval is
    // measured from the reset values.
    it->second = now;
    if (now.packets < before.packets || now.lost < before.lost) return std::nullopt;
    const std::uint64_t lost = now.lost - before.lost;
    // Lost packets are added to the denominator, so the share stays within 0..100.
    const std::uint64_t seen = now.packets - before.packets + lost;
    // No traffic at all gives no share, and this also avoids dividing by zero.
    if (seen == 0) return std::nullopt;
    return 100.0 * static_cast<double>(lost) / static_cast<double>(seen);
}

std::vector<hardware::ProcessInfo> SelectCheProcesses(std::vector<hardware::ProcessInfo> busiest,
                                                      const std::vector<hardware::ProcessInfo>& holders,
                                                      std::vector<hardware::ProcessInfo> disk_users,
                                                      std::size_t writers) {
    // The busiest processes keep their order and come first; `listed` holds every pid already
    // taken, so each pid appears once.
    std::vector<hardware::ProcessInfo> out = std::move(busiest);
    std::unordered_set<std::uint32_t> listed;
    for (const auto& p : out) listed.insert(p.pid);
    // insert().second is false for a pid already listed, as with chromium in both the busiest list
    // and the holders.
    for (const auto& p : holders)
        if (listed.insert(p.pid).second) out.push_back(p);
    // The disk list is ordered by reads and writes together; a finding names the writer.
    std::stable_sort(disk_users.begin(), disk_users.end(), [](const auto& a, const auto& b) {
        return a.diskWriteBytesPerSec > b.diskWriteBytesPerSec;
    });
    std::size_t taken = 0;
    for (auto& p : disk_users) {
        // A writer that is already listed still uses one of the `writers` slots. The loop stops at
        // the first process that does not write, because every later one writes no more. In the
        // test, rsync is added, cc1plus is skipped as listed, and the reader stops the loop.
        if (taken == writers || !(p.diskWriteBytesPerSec > 0)) break;
        ++taken;
        if (listed.insert(p.pid).second) out.push_back(std::move(p));
    }
    return out;
}

TelemetryBatch BuildCheTelemetryBatch(const korvalis::TelemetrySnapshot& s,
                                      Korvalis::CHE::ITelemetryIntake* intake,
                                      std::chrono::steady_clock::time_point now, PacketLossMeter* loss,
                                      bool commit_limit_enforced,
                                      const std::vector<hardware::ProcessInfo>* processes) {
    TelemetryBatch batch;
    // The batch's time is the caller's `now`, not the snapshot's own.
    batch.timestamp = now;

    if (s.has_cpu()) {
        const auto& cpu = s.cpu();
        Add(batch, "CPU", "Overall", "utilization_percent", cpu.utilization_percent());
        Add(batch, "CPU", "Overall", "temperature", cpu.temperature_celsius());
        Add(batch, "CPU", "Overall", "frequency", cpu.frequency_ghz());
        Add(batch, "CPU", "Overall", "power", cpu.power_watts());
        for (int i = 0; i < cpu.core_usages_size(); ++i) {
            Add(batch, "CPU", "Core" + std::to_string(i), "usage", cpu.core_usages(i));
        }
    }
    // Each adapter reports under its own id, GPU0, GPU1, ... in the collector's order (its
    // device id is a model name, which two alike adapters share); the first is the one the
    // engine's summaries read. The placeholder the collector lists when it finds no GPU is no
    // device: the engine must not learn from it.
    int gpu_index = 0;
    for (const auto& gpu : s.gpus()) {
        // The placeholder is skipped before gpu_index advances, so it takes no GPU number.
        if (gpu.device_id() == "GPU Not Detected") continue;
        const std::string id = "GPU" + std::to_string(gpu_index++);
        Add(batch, "GPU", id, "load_percent", gpu.utilization_percent());
        Add(batch, "GPU", id, "temperature", gpu.temperature_celsius());
        Add(batch, "GPU", id, "memory_used", static_cast<double>(gpu.vram_usage_mb()));
        Add(batch, "GPU", id, "clock_speed", gpu.core_clock_mhz());
        Add(batch, "GPU", id, "power", gpu.power_watts());
    }
    // The commit share below is 9000 MiB committed against a 12000 MiB limit, giving 75; a zero
    // limit sends nothing, which also avoids dividing by zero.
    if (s.has_ram()) {
        const auto& ram = s.ram();
        Add(batch, "Memory", "RAM", "utilization_percent", ram.utilization_percent());
        Add(batch, "Memory", "RAM", "available_mb", static_cast<double>(ram.available_mb()));
        Add(batch, "Memory", "RAM", "committed_mb", static_cast<double>(ram.committed_mb()));
        Add(batch, "Memory", "RAM", "cached_mb", static_cast<double>(ram.cached_mb()));
        // The snapshot's page-file total is the kernel's CommitLimit.
        if (commit_limit_enforced && ram.page_file_total_mb() > 0 && ram.committed_mb() >= 0)
            Add(batch, "Memory", "RAM", "commit_charge_percent",
                100.0 * static_cast<double>(ram.committed_mb()) /
                    static_cast<double>(ram.page_file_total_mb()));
    }
    for (const auto& disk : s.storage_devices()) {
        // Every device with an empty id reports under DISK0.
        const std::string id = disk.device_id().empty() ? std::string("DISK0") : disk.device_id();
        Add(batch, "Disk", id, "usage_percent", disk.usage_percent());
        Add(batch, "Disk", id, "read_speed", disk.read_speed_mbps());
        Add(batch, "Disk", id, "write_speed", disk.write_speed_mbps());
        Add(batch, "Disk", id, "io_throughput", disk.io_throughput_mbps());
        Add(batch, "Disk", id, "temperature", disk.temperature_celsius());
        // The drive's own marks to judge its temperature by, where it has them.
        if (disk.temperature_warning_threshold() > 0)
            Add(batch, "Disk", id, Korvalis::CHE::kTemperatureWarningMark,
                disk.temperature_warning_threshold());
        if (disk.temperature_critical_threshold() > 0)
            Add(batch, "Disk", id, Korvalis::CHE::kTemperatureCriticalMark,
                disk.temperature_critical_threshold());
        // The queue length is sent even at zero, unlike the response time and the temperature
        // marks.
        Add(batch, "Disk", id, "queue_length", static_cast<double>(disk.queue_length()));
        // No I/O completed in the interval: there is no time per I/O to report.
        if (disk.average_response_time_ms() > 0)
            Add(batch, "Disk", id, "response_time", disk.average_response_time_ms());
    }
    for (const auto& net : s.network_adapters()) {
        Add(batch, "Network", net.adapter_name(), "throughput_mbps", net.throughput_mbps());
        Add(batch, "Network", net.adapter_name(), "upload_mbps", net.upload_mbps());
        Add(batch, "Network", net.adapter_name(), "download_mbps", net.download_mbps());
        Add(batch, "Network", net.adapter_name(), "latency_ms", net.latency_ms());
        if (loss != nullptr) {
            // Update is called once per adapter per batch, so the meter's interval is the time
            // between batches.
            if (auto percent = loss->Update(net))
                Add(batch, "Network", net.adapter_name(), "packet_loss_percent", *percent);
        }
    }
    // `disk_write_mib`: the process's disk writes alone, which the listed message does not carry.
    auto add_process = [&](const korvalis::ProcessMetrics& p, double disk_write_mib) {
        // Returning here keeps the idle entry out of both the intake's samples and the batch.
        if (IsIdlePseudoProcess(p)) return;
        const double memory_mib = static_cast<double>(p.memory_mb());
        if (intake != nullptr) {
            // The engine's process profiles, stored and learned over time, keep network rates in
            // MiB/s; the message carries Mbit/s.
            const double network_mib = p.network_io_mbps() * kBytesPerSecondPerMbit / kBytesPerMiB;
            // The sample goes to the intake before this process's metrics are appended. Network
            // Mbit/s becomes MiB/s, so 8.388608 Mbit/s is 1 MiB/s.
            intake->ProcessProcessSample({p.name(), p.executable_path(), p.pid(), p.start_time_ticks()},
                                         p.cpu_percent(), memory_mib / kMiBPerGiB, p.disk_io_mbps(),
                                         network_mib, p.gpu_percent(), disk_write_mib);
        }
        // The component id is the process name, so same-named processes share an id; their "pid"
        // metric tells them apart.
        Add(batch, "Process", p.name(), "cpu_percent", p.cpu_percent());
        Add(batch, "Process", p.name(), "memory_mb", memory_mib);
        Add(batch, "Process", p.name(), "pid", static_cast<double>(p.pid()));
    };
    if (processes != nullptr) {
        korvalis::ProcessMetrics listed;
        for (const auto& p : *processes) {
            // A single message is reused for every process, so it is cleared first to stop fields
            // from the previous process carrying over.
            listed.Clear();
            ConvertProcessInfo(p, &listed);
            // Bytes per second become MiB/s: 40×1048576 gives 40.
            add_process(listed, p.diskWriteBytesPerSec / kBytesPerMiB);
        }
    } else {
        // Snapshot entries carry no write rate of their own, so 0 is passed.
        for (const auto& p : s.top_processes()) add_process(p, 0);
    }
    return batch;
}

CheFeed::CheFeed(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake, std::filesystem::path root)
    : intake_(std::move(intake)), root_(std::move(root)) {}

void CheFeed::SetIntake(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake) {
    std::lock_guard lock(mutex_);
    intake_ = std::move(intake);
}

// The shared_ptr is returned by copy, so the intake stays alive through a Send even if SetIntake
// replaces it meanwhile.
std::shared_ptr<Korvalis::CHE::ITelemetryIntake> CheFeed::Intake() const {
    std::lock_guard lock(mutex_);
    return intake_;
}

bool CheFeed::ShouldLogBatch(std::int32_t n) {
    // A zero or negative count is never logged.
    if (n <= 10) return n >= 1;
    if (n <= 100) return n % 10 == 0;
    return n % 50 == 0;
}

bool CheFeed::Send(const korvalis::TelemetrySnapshot& snapshot, std::chrono::steady_clock::time_point now,
                   const std::vector<hardware::ProcessInfo>* processes) {
    auto intake = Intake();
    if (!intake) return false;
    try {
        // Read each time: the policy is a sysctl that may change while the service runs.
        const bool enforced =
            korvalis::platform::ReadOvercommitPolicy(root_) == korvalis::platform::kOvercommitNever;
        TelemetryBatch batch;
        {
            // The meter's map is changed by every build, so concurrent Sends build one at a time.
            std::lock_guard lock(loss_mutex_);
            batch = BuildCheTelemetryBatch(snapshot, intake.get(), now, &loss_, enforced, processes);
        }
        // If this throws, the counter is not raised, but the samples already passed during the
        // build stay with the intake.
        intake->ProcessTelemetryBatch(batch);
        // The atomic increment gives each successful batch its own number, even across threads.
        const std::int32_t n = ++batch_count_;
        if (ShouldLogBatch(n)) {
            KLOG(GrpcServer, Debug,
                 "[CHE FEED] Telemetry batch #{} sent to CHE (components: "
                 "CPU/GPU/Memory/Disk/Network/Processes)",
                 n);
        }
        return true;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "[CHE] Error sending telemetry: {}", e.what());
    } catch (...) {
        KLOG(GrpcServer, Error, "[CHE] Error sending telemetry: unknown exception");
    }
    return false;
}

// Counts only batches the intake accepted.
std::int32_t CheFeed::BatchCount() const { return batch_count_.load(); }

}  // namespace korvalis::service
