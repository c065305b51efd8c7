/*
 * Checks the process-list limit, the disk and network process conversions, the Unix time
 * conversion, the inventory component list and the decision records against hand-built inputs. A
 * shared sample process carries non-zero values in nearly every field, so each test shows which
 * fields a conversion copies and which it leaves at zero. The disk figures are checked through
 * both the disk list's conversion and the general ConvertProcessInfo, including their JSON form.
 * The inventory tests start from one sample record set and change it field by field for the edge
 * cases.
 */
#include "telemetry_conversions.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <utility>

#include "proto/proto_json.h"
#include "telemetry_population.h"

namespace korvalis::service {
namespace {

TEST(ProcessListLimit, DefaultAndCap) {
    // Each pair is requested count and expected limit; 0 takes the default of 10 and everything
    // above 10000 is capped to it.
    const std::map<std::uint32_t, std::uint32_t> cases = {
        {0, 10},
        {1, 1},
        {3, 3},
        {10000, 10000},
        {10001, 10000},
        {1000000000, 10000},
        {std::numeric_limits<std::uint32_t>::max(), 10000},  // a client's -1 on the wire
    };
    for (const auto& [requested, expected] : cases)
        EXPECT_EQ(ProcessListLimit(requested), expected) << requested;
}

// Rates are chosen to give round figures: 1 MiB/s each way on disk, and 250000 and 125000 bytes
// per second on the network, which read as 2 and 1 megabits per second.
hardware::ProcessInfo NetworkyProcess() {
    hardware::ProcessInfo p;
    p.pid = 4242;
    p.name = "curl";
    p.executablePath = "/usr/bin/curl";
    p.cpuPercent = 1.5;
    p.memoryMB = 512;
    p.privateMemoryMB = 3;
    p.privateWorkingSetMB = 2;
    // gpuPercent and the disk rates are set so the network test can show its conversion leaves
    // them at zero.
    p.gpuPercent = 7;
    p.diskReadBytesPerSec = 1024 * 1024;
    p.diskWriteBytesPerSec = 1024 * 1024;
    p.networkReceiveRate = 250000;
    p.networkSendRate = 125000;
    p.networkTotalRate = 375000;
    p.networkBytesReceived = 9000;
    p.networkBytesSent = 8000;
    p.connections = 3;
    p.uptimeSeconds = 3725;
    p.startTime = 987654;
    p.parentName = "bash";
    p.state = "SUSPICIOUS";
    return p;
}

TEST(ProcessConversions, NetworkListUsesMegabits) {
    korvalis::ProcessMetrics m;
    ConvertNetworkProcessInfo(NetworkyProcess(), &m);
    EXPECT_EQ(m.pid(), 4242u);
    EXPECT_EQ(m.name(), "curl");
    EXPECT_EQ(m.executable_path(), "/usr/bin/curl");
    EXPECT_DOUBLE_EQ(m.cpu_percent(), 1.5);
    // Sizes in MiB as the fields say, and the running time as the other lists give it.
    EXPECT_EQ(m.memory_mb(), 512u);
    EXPECT_EQ(m.private_memory_mb(), 3u);
    EXPECT_EQ(m.private_working_set_mb(), 2u);
    EXPECT_EQ(m.uptime_seconds(), 3725u);
    EXPECT_EQ(m.start_time_ticks(), 987654u);
    // 250000 / 125000 gives 2.0, 125000 / 125000 gives 1.0, and their sum gives 3.0.
    EXPECT_DOUBLE_EQ(m.network_recv_mbps(), 2.0);
    EXPECT_DOUBLE_EQ(m.network_send_mbps(), 1.0);
    EXPECT_DOUBLE_EQ(m.network_io_mbps(), 3.0);
    EXPECT_EQ(m.network_total_recv_bytes(), 9000u);
    EXPECT_EQ(m.network_total_send_bytes(), 8000u);
    EXPECT_EQ(m.connections_count(), 3u);
    EXPECT_EQ(m.parent_name(), "bash");
    EXPECT_EQ(m.state(), "SUSPICIOUS");
    // Not part of this list's entries.
    EXPECT_EQ(m.gpu_percent(), 0.0);
    EXPECT_EQ(m.disk_io_mbps(), 0.0);
}

TEST(ProcessConversions, DiskListEntry) {
    auto p = NetworkyProcess();
    // diskMeasured is set explicitly so the disk rates are converted rather than cleared.
    p.diskMeasured = true;
    korvalis::ProcessMetrics m;
    ConvertDiskProcessInfo(p, &m);
    EXPECT_EQ(m.pid(), 4242u);
    EXPECT_EQ(m.memory_mb(), 512u);
    EXPECT_EQ(m.private_memory_mb(), 3u);
    EXPECT_EQ(m.private_working_set_mb(), 2u);
    EXPECT_EQ(m.uptime_seconds(), 3725u);
    EXPECT_EQ(m.start_time_ticks(), 987654u);
    EXPECT_TRUE(m.disk_measured());
    // 1 MiB/s read plus 1 MiB/s write gives 2.0 MiB/s.
    EXPECT_DOUBLE_EQ(m.disk_io_mbps(), 2.0);
    // The network fields stay unset in the disk entry although the input carries network rates and
    // connections.
    EXPECT_EQ(m.network_recv_mbps(), 0.0);
    EXPECT_EQ(m.connections_count(), 0u);
    EXPECT_EQ(m.state(), "");
}

// Every list that carries a process's disk figures (the disk list's entry and the general one of
// the CPU, memory and GPU lists and the snapshot) gives them in MiB/s with the mark of whether they
// were measured; one that was not is marked so in the message and its JSON, with no figure.
TEST(ProcessConversions, DiskFiguresWithAndWithoutAMeasuredRate) {
    // Multiplying MiB by this gives the bytes-per-second rates the records hold.
    constexpr double kMiB = 1024.0 * 1024.0;
    const struct {
        const char* what;
        bool measured;
        double readRate, writeRate;  // bytes per second
        double readMiB, writeMiB, ioMiB;
    } cases[] = {
        {"a writer of 20 MiB/s", true, 0.0, 20.0 * kMiB, 0.0, 20.0, 20.0},
        {"reads and writes", true, 0.5 * kMiB, 1.5 * kMiB, 0.5, 1.5, 2.0},
        {"measured, moved nothing", true, 0.0, 0.0, 0.0, 0.0, 0.0},
        {"not measured", false, 0.0, 0.0, 0.0, 0.0, 0.0},
        // Whatever stands in the rates of an unmeasured record, it is not a figure.
        {"not measured, stale rates", false, 3.0 * kMiB, 4.0 * kMiB, 0.0, 0.0, 0.0},
    };
    using Convert = void (*)(const hardware::ProcessInfo&, korvalis::ProcessMetrics*);
    // Both conversions run on every case, so the disk list and the general conversion must agree
    // on the figures and on the measured mark.
    const std::pair<const char*, Convert> lists[] = {{"disk list", &ConvertDiskProcessInfo},
                                                     {"other lists", &ConvertProcessInfo}};
    for (const auto& c : cases) {
        for (const auto& [list, convert] : lists) {
            SCOPED_TRACE(std::string(c.what) + ", " + list);
            hardware::ProcessInfo p = NetworkyProcess();
            p.diskMeasured = c.measured;
            p.diskReadBytesPerSec = c.readRate;
            p.diskWriteBytesPerSec = c.writeRate;
            // The combined rate is filled in as read plus write so the record stays consistent for
            // either conversion.
            p.diskBytesPerSec = c.readRate + c.writeRate;
            korvalis::ProcessMetrics m;
            // A figure of 99 left in the message beforehand must be gone or replaced after the
            // conversion.
            m.set_disk_io_mbps(99.0);  // a reused message keeps nothing of its last figure
            convert(p, &m);
            EXPECT_EQ(m.disk_measured(), c.measured);
            EXPECT_DOUBLE_EQ(m.disk_read_mbps(), c.readMiB);
            EXPECT_DOUBLE_EQ(m.disk_write_mbps(), c.writeMiB);
            EXPECT_DOUBLE_EQ(m.disk_io_mbps(), c.ioMiB);
            std::string json;
            // The test needs diskMeasured to appear in the JSON text even when it is false.
            ASSERT_TRUE(korvalis::proto::MessageToJson(m, &json).ok());
            EXPECT_NE(json.find(c.measured ? "\"diskMeasured\":true" : "\"diskMeasured\":false"),
                      std::string::npos)
                << json;
        }
    }
}

TEST(ProcessConversions, InvalidUtf8NamesStaySerialisable) {
    auto p = NetworkyProcess();
    // 0xFF never occurs in valid UTF-8, so it must come out as the replacement character U+FFFD
    // for serialisation to succeed.
    p.name = std::string("bad\xff");
    korvalis::ProcessMetrics m;
    ConvertNetworkProcessInfo(p, &m);
    EXPECT_EQ(m.name(), "bad\xEF\xBF\xBD");
    std::string wire;
    EXPECT_TRUE(m.SerializeToString(&wire));
}

TEST(ProcessConversions, UnixMillis) {
    // 1700000000123 ms since 1970 comes back unchanged, while a time 5 ms before 1970 gives 0.
    EXPECT_EQ(UnixMillis(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))),
              1700000000123u);
    EXPECT_EQ(UnixMillis(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
}

InventoryRecords SampleRecords() {
    // Sample records with a model-less first disk and blank board fields so the fallbacks show; a
    // base frequency of 3600 checks the six-decimal text.
    InventoryRecords r;
    r.cpu.name = "Test CPU";
    r.cpu.cores = 8;
    r.cpu.threads = 16;
    r.cpu.base_frequency = 3600;
    r.cpu.l2_cache = "8 MB";
    r.gpu.name = "Test GPU";
    r.gpu.vram_total_mb = 8192;
    r.gpu.driver_installed = true;
    r.gpu.data_source = hardware::DataSource::Direct;
    r.memory.total_mb = 16384;
    hardware::DiskInfo root;
    root.drive_letter = "/";
    root.model = "";
    root.total_gb = 500;
    root.device_type = "NVMe";
    hardware::DiskInfo home;
    home.drive_letter = "/home";
    home.model = "Disk Model";
    home.serial_number = "S123";
    r.disks = {root, home};
    // Each empty board string here exercises the Unknown fallback for its field.
    r.board.manufacturer = "";
    r.board.model = "";
    r.board.bios_version = "";
    r.board.form_factor = "";
    r.board.smbios_major_version = "";
    r.board.rgb_available_modes = {"Static", "Breathing"};
    r.board.voltage_sensors.resize(2);
    r.board.temperature_sensors.resize(3);
    r.board.fan_sensors.resize(1);
    // A sensor count unrelated to the core count, so the test can tell it was taken from the
    // records.
    r.cpu_sensor_count = 9;
    return r;
}

TEST(InventoryComponents, OrderKindsAndProperties) {
    korvalis::HardwareInventory inv;
    AppendInventoryComponents(SampleRecords(), &inv);
    // CPU, GPU, Memory, one Storage per disk and Motherboard: 1 + 1 + 1 + 2 + 1 = 6.
    ASSERT_EQ(inv.components_size(), 6);
    const char* kinds[] = {"CPU", "GPU", "Memory", "Storage", "Storage", "Motherboard"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(inv.components(i).component_type(), kinds[i]);

    const auto& cpu = inv.components(0).properties();
    EXPECT_EQ(inv.components(0).model(), "Test CPU");
    EXPECT_EQ(cpu.at("cores"), "8");
    EXPECT_EQ(cpu.at("threads"), "16");
    EXPECT_EQ(cpu.at("base_frequency"), "3600.000000");
    EXPECT_EQ(cpu.at("l2Cache"), "8 MB");
    EXPECT_EQ(cpu.at("sensor_count"), "9");  // the CPU sensors the machine exposes, not 3 x cores + 4
    EXPECT_EQ(cpu.count("die_size"), 0u);

    const auto& gpu = inv.components(1).properties();
    EXPECT_EQ(gpu.at("memory_mb"), "8192");
    EXPECT_EQ(gpu.at("driver_installed"), "true");
    EXPECT_EQ(gpu.at("data_source"), "Direct");
    EXPECT_EQ(gpu.count("driver_status"), 0u);

    EXPECT_EQ(inv.components(2).properties().at("total_mb"), "16384");

    EXPECT_EQ(inv.components(3).model(), "/");  // no model: the drive letter stands in
    EXPECT_EQ(inv.components(3).properties().at("total_gb"), "500");
    EXPECT_EQ(inv.components(3).properties().at("type"), "NVMe");
    EXPECT_EQ(inv.components(4).model(), "Disk Model");
    EXPECT_EQ(inv.components(4).serial_number(), "S123");
    EXPECT_EQ(inv.components(4).properties().at("drive_letter"), "/home");

    const auto& board = inv.components(5);
    EXPECT_EQ(board.manufacturer(), "Unknown");
    EXPECT_EQ(board.model(), "Unknown");
    EXPECT_EQ(board.properties().at("bios_version"), "Unknown");
    EXPECT_EQ(board.properties().at("smbios_major_version"), "Unknown");
    EXPECT_EQ(board.properties().at("form_factor"), "Unknown");  // never guessed
    EXPECT_EQ(board.properties().at("rgb_supported"), "false");
    EXPECT_EQ(board.properties().at("rgb_available_modes"), "Static,Breathing");
    EXPECT_EQ(board.properties().at("voltage_sensor_count"), "2");
    EXPECT_EQ(board.properties().at("temperature_sensor_count"), "3");
    EXPECT_EQ(board.properties().at("fan_sensor_count"), "1");
}

TEST(InventoryComponents, EdgeRecords) {
    auto r = SampleRecords();
    // Clearing the GPU name drops the GPU component, so Memory moves to index 1 and the board to
    // index 2.
    r.gpu.name.clear();
    r.cpu.cores = 0;
    // 0xFFFFFFFF through the signed cast prints as -1.
    r.cpu.threads = 0xFFFFFFFFu;
    // die_size is only present when non-empty, so setting it here makes the key appear.
    r.cpu.die_size = "215 mm2";
    r.board.rgb_available_modes.clear();
    // With no disks no Storage component is added.
    r.disks.clear();
    r.cpu_sensor_count = 0;
    korvalis::HardwareInventory inv;
    AppendInventoryComponents(r, &inv);
    ASSERT_EQ(inv.components_size(), 3);  // CPU, Memory and Motherboard are always there
    EXPECT_EQ(inv.components(1).component_type(), "Memory");
    const auto& cpu = inv.components(0).properties();
    EXPECT_EQ(cpu.at("sensor_count"), "0");
    EXPECT_EQ(cpu.at("threads"), "-1");
    EXPECT_EQ(cpu.at("die_size"), "215 mm2");
    EXPECT_EQ(inv.components(2).properties().count("rgb_available_modes"), 0u);
}

TEST(DecisionRecords, EarlyWarningAndAlarmFields) {
    EarlyWarningRecord w;
    w.id = "w-1";
    w.event.component_type = "GPU";
    w.event.component_id = "gpu0";
    w.event.metric_name = "temperature";
    w.event.summary = "hot";
    w.event.evidence = "92 C";
    w.event.source = "engine";
    // Timestamps are ticks of which 10000 make a millisecond, so the first detection
    // 170000000000010000 reads as 17000000000001 ms.
    w.event.timestamp = 170000000000000000;
    w.confidence = 0.75;
    w.first_detected = 170000000000010000;
    w.last_updated = 170000000000020000;
    w.reason_codes = {"trend", "threshold"};
    const auto rw = ToDecisionRecord(w);
    EXPECT_EQ(rw.id(), "w-1");
    EXPECT_EQ(rw.component_type(), "GPU");
    EXPECT_EQ(rw.component_id(), "gpu0");
    EXPECT_EQ(rw.metric_name(), "temperature");
    EXPECT_EQ(rw.summary(), "hot");
    EXPECT_EQ(rw.evidence(), "92 C");
    EXPECT_DOUBLE_EQ(rw.confidence(), 0.75);
    EXPECT_EQ(rw.tier(), "early_warning");
    EXPECT_EQ(rw.first_detected_ms(), 17000000000001u);
    EXPECT_EQ(rw.last_updated_ms(), 17000000000002u);
    ASSERT_EQ(rw.reason_codes_size(), 2);
    EXPECT_EQ(rw.reason_codes(1), "threshold");
    // The key joins component type, id and metric with colons.
    EXPECT_EQ(rw.proposal_key(), "GPU:gpu0:temperature");
    EXPECT_EQ(rw.source(), "engine");

    AlarmRecord a;
    a.id = "a-1";
    // An alarm's last_updated_ms comes from the event timestamp: 170000000000090000 / 10000 =
    // 17000000000009.
    a.event.timestamp = 170000000000090000;
    a.first_detected = -10000;  // before 1970: reported as 0, never as a huge number
    const auto ra = ToDecisionRecord(a);
    EXPECT_EQ(ra.tier(), "alarm");
    EXPECT_EQ(ra.last_updated_ms(), 17000000000009u);
    EXPECT_EQ(ra.first_detected_ms(), 0u);
    // With no component fields set the key is only its two colons.
    EXPECT_EQ(ra.proposal_key(), "::");
}

}  // namespace
}  // namespace korvalis::service
