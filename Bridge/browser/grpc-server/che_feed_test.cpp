#include "che_feed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalis::service {
namespace {

struct ProcessSample {
    std::string name;
    std::string path;
    double cpu, memory_gb, disk, network, gpu;
};

class RecordingIntake : public Korvalis::CHE::ITelemetryIntake {
  public:
    void ProcessTelemetryBatch(const Korvalis::CHE::TelemetryBatch& batch) override {
        if (throw_on_batch) throw std::runtime_error("engine queue closed");
        batches.push_back(batch);
    }
    void ProcessProcessData(const std::string& name, const std::string& path, double cpu, double memory_gb,
                            double disk, double network, double gpu) override {
        samples.push_back({name, path, cpu, memory_gb, disk, network, gpu});
        // The sample comes before the process's metrics in the batch being built.
        order.push_back("sample:" + name);
    }
    void ProcessProcessSample(const Korvalis::CHE::ProcessIdentity& id, double cpu, double memory_gb,
                              double disk, double network, double gpu, double disk_write) override {
        identities.push_back(id);
        writes.push_back(disk_write);
        ITelemetryIntake::ProcessProcessSample(id, cpu, memory_gb, disk, network, gpu, disk_write);
    }
    std::vector<Korvalis::CHE::ProcessIdentity> identities;
    std::vector<double> writes;
    std::vector<Korvalis::CHE::TelemetryBatch> batches;
    std::vector<ProcessSample> samples;
    std::vector<std::string> order;
    bool throw_on_batch = false;
};

korvalis::TelemetrySnapshot FullSnapshot() {
    korvalis::TelemetrySnapshot s;
    auto* cpu = s.mutable_cpu();
    cpu->set_utilization_percent(42);
    for (int i = 0; i < 8; ++i) cpu->add_core_usages(i * 10.0);
    s.add_gpus()->set_device_id("Radeon");
    auto* ram = s.mutable_ram();
    ram->set_available_mb(2048);
    s.add_network_adapters()->set_adapter_name("eth0");
    for (int i = 0; i < 10; ++i) {
        auto* p = s.add_top_processes();
        p->set_name("proc" + std::to_string(i));
        p->set_pid(100 + i);
        p->set_executable_path("/opt/proc" + std::to_string(i));
        p->set_memory_mb(512);  // MiB
        p->set_cpu_percent(1.5);
    }
    return s;
}

TEST(CheFeedBatch, FullSnapshotHasEveryGroupInOrder) {
    RecordingIntake intake;
    auto now = std::chrono::steady_clock::now();
    auto batch = BuildCheTelemetryBatch(FullSnapshot(), &intake, now);
    // 4 CPU + 8 cores + 5 GPU + 4 memory + 0 disks + 4 network + 3 x 10 processes.
    ASSERT_EQ(batch.metrics.size(), 55u);
    EXPECT_EQ(batch.timestamp, now);
    EXPECT_EQ(intake.samples.size(), 10u);
    EXPECT_EQ(batch.metrics[0].component_type, "CPU");
    EXPECT_EQ(batch.metrics[0].component_id, "Overall");
    EXPECT_EQ(batch.metrics[0].metric_name, "utilization_percent");
    EXPECT_EQ(batch.metrics[4].component_id, "Core0");
    EXPECT_EQ(batch.metrics[11].component_id, "Core7");
    EXPECT_DOUBLE_EQ(batch.metrics[11].value, 70.0);
    EXPECT_EQ(batch.metrics[12].component_type, "GPU");
    EXPECT_EQ(batch.metrics[17].component_type, "Memory");
    EXPECT_EQ(batch.metrics[18].metric_name, "available_mb");
    EXPECT_DOUBLE_EQ(batch.metrics[18].value, 2048.0);
    EXPECT_EQ(batch.metrics[21].component_type, "Network");
    EXPECT_EQ(batch.metrics[21].component_id, "eth0");
    EXPECT_EQ(batch.metrics[25].component_type, "Process");
    EXPECT_EQ(batch.metrics[25].component_id, "proc0");
    EXPECT_EQ(batch.metrics[27].metric_name, "pid");
    EXPECT_DOUBLE_EQ(batch.metrics[27].value, 100.0);
}

// The idle pseudo-process is the processor's idle share: when the load falls it "rises", and the
// engine must not judge it as a program, so it is neither sampled nor sent.
TEST(CheFeedBatch, TheIdlePseudoProcessIsNoProcess) {
    korvalis::TelemetrySnapshot s = FullSnapshot();
    auto* idle = s.mutable_top_processes()->Add();
    idle->set_name("System Idle Process");
    idle->set_pid(0);
    idle->set_cpu_percent(60);
    RecordingIntake intake;
    auto batch = BuildCheTelemetryBatch(s, &intake, {});
    EXPECT_EQ(batch.metrics.size(), 55u);
    EXPECT_EQ(intake.samples.size(), 10u);
    for (const auto& m : batch.metrics) EXPECT_NE(m.component_id, "System Idle Process");
    for (const auto& p : intake.samples) EXPECT_NE(p.name, "System Idle Process");
}

TEST(CheFeedBatch, ProcessMemoryIsReportedInTheLabelledUnits) {
    RecordingIntake intake;
    korvalis::TelemetrySnapshot s = FullSnapshot();
    s.mutable_top_processes(0)->set_network_io_mbps(8.388608);  // Mbit/s: 1 MiB/s
    s.mutable_top_processes(0)->set_disk_io_mbps(2.0);          // MiB/s
    s.mutable_top_processes(0)->set_start_time_ticks(987654);
    auto batch = BuildCheTelemetryBatch(s, &intake, {});
    ASSERT_FALSE(intake.samples.empty());
    EXPECT_DOUBLE_EQ(intake.samples[0].memory_gb, 0.5);  // 512 MiB
    // The engine's process profiles keep both rates in MiB/s, as they were learned and stored.
    EXPECT_DOUBLE_EQ(intake.samples[0].network, 1.0);
    EXPECT_DOUBLE_EQ(intake.samples[0].disk, 2.0);
    EXPECT_TRUE(intake.samples[0].path.empty());
    // Which process it is: same-named processes are told apart by pid, and the path names the program.
    ASSERT_EQ(intake.identities.size(), intake.samples.size());
    EXPECT_EQ(intake.identities[0].name, "proc0");
    EXPECT_EQ(intake.identities[0].pid, 100u);
    EXPECT_EQ(intake.identities[0].path, "/opt/proc0");
    // With the pid, the start tells this run from a later one that gets the same pid.
    EXPECT_EQ(intake.identities[0].start_time, 987654u);
    EXPECT_EQ(intake.identities[1].start_time, 0u);
    EXPECT_EQ(batch.metrics[26].metric_name, "memory_mb");
    EXPECT_DOUBLE_EQ(batch.metrics[26].value, 512.0);
}

hardware::ProcessInfo Listed(std::uint32_t pid, const std::string& name, double cpu, std::uint64_t memory_mib,
                             double read_mib, double write_mib) {
    hardware::ProcessInfo p;
    p.pid = pid;
    p.name = name;
    p.executablePath = "/usr/bin/" + name;
    p.cpuPercent = cpu;
    p.memoryMB = memory_mib;
    p.diskReadBytesPerSec = read_mib * 1048576;
    p.diskWriteBytesPerSec = write_mib * 1048576;
    p.diskBytesPerSec = p.diskReadBytesPerSec + p.diskWriteBytesPerSec;
    p.diskMeasured = true;  // as every process of the disk list is
    return p;
}

// The engine is fed the busiest processes, then the largest holders of memory and the largest
// disk writers not listed yet, each once: a python3 holding 3 GiB that is idle, and a writer that
// the disk list puts behind a heavy reader, are both in the batch, with the writer's writes.
TEST(CheFeedBatch, TheBatchCarriesTheLargestHoldersAndWriters) {
    const std::vector<hardware::ProcessInfo> busiest = {Listed(10, "chromium", 40, 300, 0, 0),
                                                        Listed(11, "cc1plus", 30, 200, 0, 0.5)};
    const std::vector<hardware::ProcessInfo> holders = {Listed(20, "python3", 0.1, 3080, 0, 0),
                                                        Listed(10, "chromium", 40, 300, 0, 0)};
    const std::vector<hardware::ProcessInfo> disk = {
        Listed(30, "reader", 1, 50, 300, 0), Listed(11, "cc1plus", 30, 200, 0, 0.5),
        Listed(31, "rsync", 2, 40, 0, 40), Listed(32, "idle-reader", 0, 10, 5, 0)};
    const auto selected = SelectCheProcesses(busiest, holders, disk, 5);
    std::vector<std::string> names;
    for (const auto& p : selected) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"chromium", "cc1plus", "python3", "rsync"}))
        << "each once; a process that only reads is no writer";
    EXPECT_EQ(SelectCheProcesses(busiest, holders, disk, 0).size(), 3u);

    RecordingIntake intake;
    BuildCheTelemetryBatch(korvalis::TelemetrySnapshot(), &intake, {}, nullptr, false, &selected);
    ASSERT_EQ(intake.identities.size(), 4u);
    EXPECT_EQ(intake.identities[2].name, "python3");
    EXPECT_EQ(intake.identities[2].pid, 20u);
    EXPECT_DOUBLE_EQ(intake.samples[2].memory_gb, 3080.0 / 1024);
    EXPECT_EQ(intake.identities[3].path, "/usr/bin/rsync");
    EXPECT_DOUBLE_EQ(intake.writes[3], 40.0) << "MiB/s written";
    EXPECT_DOUBLE_EQ(intake.writes[1], 0.5);
    EXPECT_DOUBLE_EQ(intake.samples[3].disk, 40.0) << "read and written";
}

TEST(CheFeedBatch, SectionsAndIdsFollowTheSnapshot) {
    korvalis::TelemetrySnapshot s;
    s.add_gpus()->set_device_id("first");
    s.add_gpus()->set_device_id("second");
    s.add_storage_devices();  // empty device id
    s.add_storage_devices()->set_device_id("/home");
    auto batch = BuildCheTelemetryBatch(s, nullptr, {});
    ASSERT_EQ(batch.metrics.size(), 22u);  // no CPU or memory section: none of their entries
    // Each adapter under its own id: one pinned at 99 % is not hidden by the other.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(batch.metrics[i].component_id, i < 5 ? "GPU0" : "GPU1") << i;
    EXPECT_EQ(batch.metrics[10].component_id, "DISK0");
    EXPECT_EQ(batch.metrics[16].component_id, "/home");
    EXPECT_EQ(batch.metrics[20].metric_name, "temperature");
    EXPECT_EQ(batch.metrics[21].metric_name, "queue_length");
}

// The storage and network rules of the engine read these figures; a disk that completed no I/O
// in the interval has no time per I/O, so none is sent.
TEST(CheFeedBatch, DiskQueueAndResponseTime) {
    korvalis::TelemetrySnapshot s;
    auto* busy = s.add_storage_devices();
    busy->set_device_id("/");
    busy->set_queue_length(7);
    busy->set_average_response_time_ms(62.5);
    auto* quiet = s.add_storage_devices();
    quiet->set_device_id("/home");
    auto batch = BuildCheTelemetryBatch(s, nullptr, {});
    std::vector<std::string> got;
    for (const auto& m : batch.metrics)
        if (m.metric_name == "queue_length" || m.metric_name == "response_time")
            got.push_back(m.component_id + " " + m.metric_name + " " + std::to_string(m.value));
    EXPECT_EQ(got, (std::vector<std::string>{"/ queue_length 7.000000", "/ response_time 62.500000",
                                             "/home queue_length 0.000000"}));
}

// A drive's own warning and critical temperatures go with its readings, as marks to judge its
// temperature by; a drive without them sends none.
TEST(CheFeedBatch, ADrivesTemperatureMarksGoWithItsReadings) {
    korvalis::TelemetrySnapshot s;
    auto* nvme = s.add_storage_devices();
    nvme->set_device_id("nvme0n1");
    nvme->set_temperature_celsius(41);
    nvme->set_temperature_warning_threshold(70);
    nvme->set_temperature_critical_threshold(80);
    s.add_storage_devices()->set_device_id("sdb");
    std::vector<std::string> got;
    for (const auto& m : BuildCheTelemetryBatch(s, nullptr, {}).metrics)
        if (m.metric_name.find("temperature") != std::string::npos)
            got.push_back(m.component_id + " " + m.metric_name + " " + std::to_string(m.value));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "nvme0n1 temperature 41.000000",
                       std::string("nvme0n1 ") + Korvalis::CHE::kTemperatureWarningMark + " 70.000000",
                       std::string("nvme0n1 ") + Korvalis::CHE::kTemperatureCriticalMark + " 80.000000",
                       "sdb temperature 0.000000"}));
}

korvalis::NetworkTelemetry Adapter(const std::string& name, std::uint64_t rx, std::uint64_t tx,
                                   std::uint64_t errors, std::uint64_t drops) {
    korvalis::NetworkTelemetry n;
    n.set_adapter_name(name);
    n.set_packets_received(rx);
    n.set_packets_sent(tx);
    n.set_errors_received(errors);
    n.set_packets_discarded_in(drops);
    return n;
}

TEST(PacketLoss, SharePerAdapterBetweenSamples) {
    PacketLossMeter meter;
    const struct {
        const char* name;
        korvalis::NetworkTelemetry adapter;
        std::optional<double> want;
    } steps[] = {
        {"first sample: nothing measured yet", Adapter("eth0", 1000, 1000, 0, 0), std::nullopt},
        {"another adapter's first sample", Adapter("wlan0", 50, 50, 5, 0), std::nullopt},
        {"96 delivered, 2 errors and 2 drops: 4 %", Adapter("eth0", 1060, 1036, 2, 2), 4.0},
        {"no packet moved: nothing measured", Adapter("eth0", 1060, 1036, 2, 2), std::nullopt},
        {"clean traffic", Adapter("eth0", 1160, 1036, 2, 2), 0.0},
        {"counters reset: nothing measured", Adapter("eth0", 10, 10, 0, 0), std::nullopt},
        {"after the reset", Adapter("eth0", 60, 58, 0, 2), 100.0 * 2 / 100},
        {"the other adapter keeps its own counters", Adapter("wlan0", 60, 50, 5, 0), 0.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto got = meter.Update(step.adapter);
        ASSERT_EQ(got.has_value(), step.want.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *step.want);
        }
    }
}

TEST(CheFeed, SendsPacketLossFromTheSecondSnapshotOn) {
    auto intake = std::make_shared<RecordingIntake>();
    CheFeed feed(intake);
    auto loss_records = [&](std::size_t batch) {
        std::vector<double> out;
        for (const auto& m : intake->batches[batch].metrics)
            if (m.metric_name == "packet_loss_percent") out.push_back(m.value);
        return out;
    };
    korvalis::TelemetrySnapshot s;
    *s.add_network_adapters() = Adapter("eth0", 100, 100, 0, 0);
    ASSERT_TRUE(feed.Send(s, {}));
    *s.mutable_network_adapters(0) = Adapter("eth0", 190, 100, 10, 0);
    ASSERT_TRUE(feed.Send(s, {}));
    EXPECT_TRUE(loss_records(0).empty());
    EXPECT_EQ(loss_records(1), std::vector<double>{10.0});
}

TEST(CheFeedBatch, TheNoGpuPlaceholderIsNoGpu) {
    korvalis::TelemetrySnapshot s;
    s.add_gpus()->set_device_id("GPU Not Detected");
    EXPECT_TRUE(BuildCheTelemetryBatch(s, nullptr, {}).metrics.empty());
    // Nor does it take an index: two alike adapters after it are GPU0 and GPU1.
    for (double load : {3.0, 99.0}) {
        auto* gpu = s.add_gpus();
        gpu->set_device_id("Radeon RX 6600");
        gpu->set_utilization_percent(load);
    }
    const auto batch = BuildCheTelemetryBatch(s, nullptr, {});
    ASSERT_EQ(batch.metrics.size(), 10u);
    EXPECT_EQ(batch.metrics[0].component_id, "GPU0");
    EXPECT_DOUBLE_EQ(batch.metrics[0].value, 3.0);
    EXPECT_EQ(batch.metrics[5].component_id, "GPU1");
    EXPECT_DOUBLE_EQ(batch.metrics[5].value, 99.0);
}

// The commit charge is a bounded figure only where the kernel refuses allocations past its
// limit (overcommit policy 2): elsewhere the charge passes the limit harmlessly (17 GiB against
// 11.8 GiB here) and the engine gets no share of it to judge. The policy is read from a fixture
// tree per case.
TEST(CheFeed, CommitChargeIsSentOnlyWhereTheKernelEnforcesTheLimit) {
    const struct {
        const char* name;
        std::optional<std::string> policy;  // nullopt: no such file
        std::int64_t committed_mb;
        std::optional<double> sent;
    } cases[] = {
        {"never overcommit", "2\n", 9000, 75.0},
        {"never overcommit, nearly full", "2\n", 11760, 98.0},
        {"heuristic overcommit", "0\n", 17408, std::nullopt},
        {"always overcommit", "1\n", 17408, std::nullopt},
        {"policy unreadable", std::nullopt, 9000, std::nullopt},
        {"policy garbled", "two\n", 9000, std::nullopt},
    };
    const auto root = std::filesystem::temp_directory_path() /
                      ("korvalis-che-feed-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "proc/sys/vm");
        if (c.policy) std::ofstream(root / "proc/sys/vm/overcommit_memory") << *c.policy;
        auto intake = std::make_shared<RecordingIntake>();
        CheFeed feed(intake, root);
        korvalis::TelemetrySnapshot s;
        s.mutable_ram()->set_committed_mb(c.committed_mb);
        s.mutable_ram()->set_page_file_total_mb(12000);  // CommitLimit
        ASSERT_TRUE(feed.Send(s, {}));
        std::optional<double> sent;
        for (const auto& m : intake->batches.at(0).metrics) {
            if (m.metric_name != "commit_charge_percent") continue;
            EXPECT_EQ(m.component_type, "Memory");
            EXPECT_EQ(m.component_id, "RAM");
            sent = m.value;
        }
        ASSERT_EQ(sent.has_value(), c.sent.has_value());
        if (sent) {
            EXPECT_DOUBLE_EQ(*sent, *c.sent);
        }
    }
    std::filesystem::remove_all(root);
    // No limit known: nothing to share it of.
    korvalis::TelemetrySnapshot s;
    s.mutable_ram()->set_committed_mb(9000);
    for (const auto& m : BuildCheTelemetryBatch(s, nullptr, {}, nullptr, true).metrics)
        EXPECT_NE(m.metric_name, "commit_charge_percent");
}

TEST(CheFeed, SendsAndCountsBatches) {
    auto intake = std::make_shared<RecordingIntake>();
    CheFeed feed(intake);
    EXPECT_TRUE(feed.Send(FullSnapshot(), {}));
    EXPECT_TRUE(feed.Send(FullSnapshot(), {}));
    EXPECT_EQ(feed.BatchCount(), 2);
    EXPECT_EQ(intake->batches.size(), 2u);
}

TEST(CheFeed, FailedHandOverIsReportedAndNotCounted) {
    auto intake = std::make_shared<RecordingIntake>();
    intake->throw_on_batch = true;
    CheFeed feed(intake);
    EXPECT_FALSE(feed.Send(FullSnapshot(), {}));
    EXPECT_EQ(feed.BatchCount(), 0);
    EXPECT_EQ(intake->samples.size(), 10u);  // samples already given stay given
}

TEST(CheFeed, WithoutIntakeNothingIsSent) {
    CheFeed feed;
    EXPECT_FALSE(feed.Send(FullSnapshot(), {}));
    EXPECT_EQ(feed.BatchCount(), 0);
}

TEST(CheFeed, LoggedBatchNumbers) {
    std::vector<int> logged;
    for (int n = 1; n <= 260; ++n) {
        if (CheFeed::ShouldLogBatch(n)) logged.push_back(n);
    }
    std::vector<int> expected{1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  20,
                              30, 40, 50, 60, 70, 80, 90, 100, 150, 200, 250};
    EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace korvalis::service
