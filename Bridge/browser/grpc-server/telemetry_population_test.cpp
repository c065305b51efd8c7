/*
 * Unit tests for the snapshot section builders: each test fills a hardware record or list by hand,
 * calls one builder on an empty snapshot and checks the message fields and the data-source map
 * entries it leaves. The tests pin clamping, fallbacks and unit conversions with worked figures,
 * and they show which inputs leave a section or a source key out. Storage and process tests build
 * their inputs with the local Volume and Proc helpers, and the last test covers the timestamp and
 * the merge of a separate disk snapshot into a target.
 */
#include "telemetry_population.h"

#include <gtest/gtest.h>

namespace korvalis::service {
namespace {

using hardware::DataSource;

// Utilization and GHz come from usage, core loads, per-core frequencies and base frequency in MHz,
// in that order of preference.
TEST(CpuSection, UtilizationAndFrequency) {
    struct Case {
        double usage;
        std::vector<double> cores;
        std::vector<double> freqs;
        double base;
        double utilization;
        double ghz;
    };
    // Row by row: 137.5 is clamped to 100; usage 0 falls back to the mean core load, 20, and no
    // frequencies to base 3600 MHz, 3.6 GHz; all-zero frequencies also use the base; usage -3
    // falls back to the one core's 50, and the highest core frequency, 4700 MHz, gives 4.7 GHz;
    // cores -40 and 20 average -10, which ends as 0.
    const Case cases[] = {
        {137.5, {}, {}, 0, 100, 0},    {0, {10, 20, 30}, {}, 3600, 20, 3.6},
        {0, {}, {0, 0}, 3600, 0, 3.6}, {-3, {50}, {3400, 4700, 4100}, 3600, 50, 4.7},
        {0, {-40, 20}, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        hardware::CpuInfo info;
        info.usage_percent = c.usage;
        info.core_usages = c.cores;
        info.core_frequencies = c.freqs;
        info.base_frequency = c.base;
        korvalis::TelemetrySnapshot s;
        FillCpuTelemetry(info, &s);
        EXPECT_DOUBLE_EQ(s.cpu().utilization_percent(), c.utilization) << "usage " << c.usage;
        EXPECT_DOUBLE_EQ(s.cpu().frequency_ghz(), c.ghz) << "usage " << c.usage;
        // Core loads are copied as given, negative ones included, so the count always matches the
        // input.
        EXPECT_EQ(s.cpu().core_usages_size(), static_cast<int>(c.cores.size()));
    }
}

TEST(CpuSection, CopiedFieldsAndSource) {
    hardware::CpuInfo info;
    info.temperature = 61;
    // The unsigned fan_rpm field gets 0 for this negative marker.
    info.fan_rpm = -1;  // not available
    info.c_states = "C1, C6";
    info.turbo_boost_enabled = true;
    info.data_source = DataSource::LHM;
    korvalis::TelemetrySnapshot s;
    FillCpuTelemetry(info, &s);
    EXPECT_EQ(s.cpu().temperature_celsius(), 61);
    EXPECT_EQ(s.cpu().fan_rpm(), 0u);
    EXPECT_EQ(s.cpu().c_states(), "C1, C6");
    EXPECT_TRUE(s.cpu().turbo_boost_enabled());
    EXPECT_EQ(s.data_sources().at("CPU"), "LHM");
}

// Codes 0 to 5 each have a name, and codes outside that range, above or below, fall to "Unknown".
TEST(DataSourceNames, Table) {
    const std::pair<int, const char*> cases[] = {{0, "Unknown"}, {1, "LHM"},     {2, "PDH"},
                                                 {3, "D3DKMT"},  {4, "Direct"},  {5, "Smartctl"},
                                                 {9, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [code, text] : cases) {
        hardware::MemoryInfo info;
        info.data_source = static_cast<DataSource>(code);
        korvalis::TelemetrySnapshot s;
        FillMemoryTelemetry(info, &s);
        EXPECT_EQ(s.data_sources().at("Memory"), text) << code;
    }
}

// Three calls on one snapshot each append an entry rather than replacing the list.
TEST(GpuSection, DeviceIdFansAndRepeatedCalls) {
    korvalis::TelemetrySnapshot s;
    hardware::GpuInfo unnamed;
    unnamed.fan_rpm = 1200;
    unnamed.fan_percent = 35;
    // No name and no fan list, only the single rpm and percent pair, which becomes one "GPU_FAN"
    // entry.
    FillGpuTelemetry(unnamed, &s);
    hardware::GpuInfo two_fans;
    two_fans.name = "Radeon";
    two_fans.fans = {{1000, 30}, {1100, 31}};
    // A fan list wins over the single pair and numbers its entries GPU_FAN_0, GPU_FAN_1 by
    // position.
    FillGpuTelemetry(two_fans, &s);
    hardware::GpuInfo no_fan;
    no_fan.name = "iGPU";
    // Neither fans nor rpm here, so no fan entry at all; the unsigned VRAM total reads 0 for the
    // -1 marker.
    no_fan.vram_total_mb = -1;  // integrated adapter without reported memory
    FillGpuTelemetry(no_fan, &s);

    ASSERT_EQ(s.gpus_size(), 3);
    // The unnamed adapter, appended first, gets the device id GPU0.
    EXPECT_EQ(s.gpus(0).device_id(), "GPU0");
    ASSERT_EQ(s.gpus(0).fan_speeds_size(), 1);
    EXPECT_EQ(s.gpus(0).fan_speeds(0).fan_id(), "GPU_FAN");
    EXPECT_EQ(s.gpus(0).fan_speeds(0).rpm(), 1200u);
    EXPECT_EQ(s.gpus(0).fan_speeds(0).duty_cycle_percent(), 35);
    ASSERT_EQ(s.gpus(1).fan_speeds_size(), 2);
    EXPECT_EQ(s.gpus(1).fan_speeds(0).fan_id(), "GPU_FAN_0");
    EXPECT_EQ(s.gpus(1).fan_speeds(1).fan_id(), "GPU_FAN_1");
    EXPECT_EQ(s.gpus(1).fan_speeds(1).rpm(), 1100u);
    EXPECT_EQ(s.gpus(2).fan_speeds_size(), 0);
    EXPECT_EQ(s.gpus(2).vram_total_mb(), 0u);
}

TEST(MemorySection, FixedAndRepeatedFields) {
    hardware::MemoryInfo info;
    info.total_mb = 16384;
    info.page_file_total_mb = 2048;
    info.page_file_used_mb = 100;
    info.committed_mb = 9000;
    info.swap_total_mb = 4096;
    info.swap_used_mb = 1024;
    hardware::MemoryModuleInfo module;
    module.module_number = 1;
    module.part_number = "KF432C16";
    module.capacity_bytes = 8ull << 30;
    info.modules = {module, module};
    korvalis::TelemetrySnapshot s;
    FillMemoryTelemetry(info, &s);
    const auto& ram = s.ram();
    // The virtual figures are the page file's: total equals page_file_total and used is
    // page_file_used, 100.
    EXPECT_EQ(ram.virtual_total_mb(), ram.page_file_total_mb());
    EXPECT_EQ(ram.virtual_used_mb(), 100u);
    // Errors and voltage are always written as 0 whatever the record holds.
    EXPECT_EQ(ram.memory_errors(), 0u);
    EXPECT_EQ(ram.voltage_volts(), 0);
    EXPECT_EQ(ram.total_mb(), 16384u);
    EXPECT_EQ(ram.committed_mb(), 9000);
    // Swap travels in its own fields, apart from the commit figures.
    EXPECT_EQ(ram.swap_total_mb(), 4096u);
    EXPECT_EQ(ram.swap_used_mb(), 1024u);
    EXPECT_EQ(ram.page_file_total_mb(), 2048u);
    // Both identical modules stay: the repeated field is copied without removing duplicates.
    ASSERT_EQ(ram.modules_size(), 2);
    EXPECT_EQ(ram.modules(0).part_number(), "KF432C16");
    EXPECT_EQ(ram.modules(0).capacity_bytes(), 8ull << 30);
}

// Sizes in MiB, as the builder records them; `reserved` MiB are kept for root: neither used nor
// free for users, as statvfs reports them.
hardware::DiskInfo Volume(const std::string& mount, std::uint64_t total_mib, std::uint64_t used_mib,
                          double temperature, std::uint64_t reserved_mib = 0) {
    // Requires used_mib + reserved_mib <= total_mib, as the free size is an unsigned difference.
    hardware::DiskInfo d;
    d.drive_letter = mount;
    d.total_bytes = total_mib << 20;
    d.used_bytes = used_mib << 20;
    d.free_bytes = (total_mib - used_mib - reserved_mib) << 20;
    // Whole GiB are truncated: 64 MiB gives 0 GiB, which is what the small-volume test relies on.
    d.total_gb = static_cast<std::int32_t>(d.total_bytes >> 30);
    d.used_gb = static_cast<std::int32_t>(d.used_bytes >> 30);
    d.free_gb = static_cast<std::int32_t>(d.free_bytes >> 30);
    const std::uint64_t reach = d.used_bytes + d.free_bytes;
    // A reach of 0, as for an empty volume, gives 0 % instead of dividing by zero.
    d.usage_percent = reach > 0 ? 100.0 * static_cast<double>(d.used_bytes) / static_cast<double>(reach) : 0;
    d.temperature_celsius = temperature;
    // Fixed speeds whose sum, 3.75, is exact in binary, so the throughput check can compare
    // doubles.
    d.read_speed_mbps = 1.5;
    d.write_speed_mbps = 2.25;
    return d;
}

// Volumes are /, 500 GiB with 200 used and 50 reserved; /home, 1000 with 250 used; and an empty
// /boot.
TEST(StorageSection, SummaryEntries) {
    constexpr std::uint64_t kGiB = 1024;  // in MiB
    std::vector<hardware::DiskInfo> disks{Volume("/", 500 * kGiB, 200 * kGiB, 41.7, 50 * kGiB),
                                          Volume("/home", 1000 * kGiB, 250 * kGiB, 0),
                                          Volume("/boot", 0, 0, 38.2)};
    korvalis::TelemetrySnapshot s;
    FillStorageTelemetry(disks, &s);
    const auto& ds = s.data_sources();
    // Totals add the volumes: 500 + 1000 + 0 capacity, 200 + 250 used, 250 + 750 free.
    EXPECT_EQ(ds.at("storage_total_gb"), "1500.000000");
    EXPECT_EQ(ds.at("storage_used_gb"), "450.000000");
    EXPECT_EQ(ds.at("storage_free_gb"), "1000.000000");
    // Only / and /boot report a temperature above 0: (41.7 + 38.2) / 2 = 39.95, shown truncated as
    // 39.
    EXPECT_EQ(ds.at("storage_avg_temp"), "39");
    EXPECT_EQ(ds.at("storage_disk_count"), "3");
    // Used of what users can reach, as df counts it (not of the raw size): 450 of 1450.
    EXPECT_EQ(ds.at("storage_usage_percent"), "31.034483");
    // Per-volume lists keep the input order, joined by " / ", with temperatures truncated and 0
    // kept for a volume without one.
    EXPECT_EQ(ds.at("storage_temperatures"), "41C / 0C / 38C");
    EXPECT_EQ(ds.at("storage_used_individual"), "200 GB / 250 GB / 0 GB");
    EXPECT_EQ(ds.at("storage_free_individual"), "250 GB / 750 GB / 0 GB");
    EXPECT_EQ(ds.at("storage_capacity_individual"), "500 GB / 1000 GB / 0 GB");
    // Each share is of that volume's used plus free: 200 of 450 is 44.4, shown as 44; 250 of 1000
    // is 25; 0 for the empty one.
    EXPECT_EQ(ds.at("storage_usage_percents"), "44 / 25 / 0");
}

// Volumes under 1 GiB count with their bytes, in each share, the totals and the overall share:
// whole GiB would make a full 64 MiB /boot/efi 0 % used and leave it out of the sums.
TEST(StorageSection, SmallVolumesCountWithTheirBytes) {
    korvalis::TelemetrySnapshot s;
    FillStorageTelemetry({Volume("/boot/efi", 64, 64, 0)}, &s);
    EXPECT_EQ(s.data_sources().at("storage_usage_percent"), "100.000000");
    EXPECT_EQ(s.data_sources().at("storage_usage_percents"), "100");
    // 64 MiB is 64 / 1024 = 0.0625 GiB, carried with its fraction in the totals.
    EXPECT_EQ(s.data_sources().at("storage_total_gb"), "0.062500");
    ASSERT_EQ(s.storage_devices_size(), 1);
    const auto& efi = s.storage_devices(0);
    EXPECT_EQ(efi.usage_percent(), 100.0);
    // The entry's whole-GiB field copies the record's truncated 0 while the byte fields keep the
    // exact size.
    EXPECT_EQ(efi.total_gb(), 0u);
    EXPECT_EQ(efi.total_bytes(), 64u << 20);
    EXPECT_EQ(efi.used_bytes(), 64u << 20);
    EXPECT_EQ(efi.free_bytes(), 0u);

    // 1,000 volumes of 600 MiB each half used: 50 % over all of them and 585.9 GiB in total.
    std::vector<hardware::DiskInfo> many(1000, Volume("/v", 600, 300, 0));
    // Each volume is 0 whole GiB, yet the sums reach 1000 * 600 / 1024 = 585.9375 GiB and half of
    // that used.
    korvalis::TelemetrySnapshot m;
    FillStorageTelemetry(many, &m);
    EXPECT_EQ(m.data_sources().at("storage_usage_percent"), "50.000000");
    EXPECT_EQ(m.data_sources().at("storage_total_gb"), "585.937500");
    EXPECT_EQ(m.data_sources().at("storage_used_gb"), "292.968750");
}

TEST(StorageSection, EntryMapping) {
    // 500 << 10 MiB is 500 GiB, 200 << 10 is 200 GiB.
    auto d = Volume("/", 500 << 10, 200 << 10, 41);
    // A negative GiB count reaches the unsigned total_gb field as 0, while used_gb keeps its 200.
    d.total_gb = -1;  // capacity not available
    hardware::SmartAttributeInfo attr;
    attr.id = 5;
    attr.name = "Reallocated_Sector_Ct";
    attr.raw_value = 3;
    d.smart_attributes = {attr};
    // Fields of the history record in order: hours ago, temperature, minutes at that temperature.
    d.temperature_history = {{2, 40.0, 30}};
    d.temperature_sensors = {40, 45};
    d.temperature_sensor_names = {"Composite", "Sensor 1"};
    d.model = std::string("Disk \xff model");  // invalid UTF-8 from the drive
    korvalis::TelemetrySnapshot s;
    FillStorageTelemetry({d}, &s);
    ASSERT_EQ(s.storage_devices_size(), 1);
    const auto& e = s.storage_devices(0);
    EXPECT_EQ(e.device_id(), "/");
    // Throughput is read plus write; utilization repeats the usage share.
    EXPECT_DOUBLE_EQ(e.io_throughput_mbps(), e.read_speed_mbps() + e.write_speed_mbps());
    EXPECT_EQ(e.utilization_percent(), e.usage_percent());
    EXPECT_EQ(e.total_gb(), 0u);
    EXPECT_EQ(e.used_gb(), 200u);
    ASSERT_EQ(e.smart_attributes_size(), 1);
    EXPECT_EQ(e.smart_attributes(0).id(), 5u);
    EXPECT_EQ(e.smart_attributes(0).raw_value(), 3u);
    ASSERT_EQ(e.temperature_history_size(), 1);
    EXPECT_EQ(e.temperature_history(0).hours_ago(), 2u);
    EXPECT_EQ(e.temperature_history(0).minutes_at_temperature(), 30u);
    EXPECT_EQ(e.temperature_sensor_names(1), "Sensor 1");
    // The invalid byte is replaced by the UTF-8 replacement character and the surrounding text
    // kept.
    EXPECT_EQ(e.model(), "Disk \xEF\xBF\xBD model");
    std::string wire;
    // With the model text repaired, the whole snapshot serializes.
    EXPECT_TRUE(s.SerializeToString(&wire));
}

// An empty list adds neither entries nor any summary key, not even a count of 0.
TEST(StorageSection, NoVolumesNoEntries) {
    korvalis::TelemetrySnapshot s;
    FillStorageTelemetry({}, &s);
    EXPECT_EQ(s.storage_devices_size(), 0);
    EXPECT_TRUE(s.data_sources().empty());
}

// The section and its rgb status exist even when every field of the record is empty.
TEST(MotherboardSection, EmptyRecordStillHasTheSection) {
    hardware::MotherboardInfo info;
    // Empty mode and color strings are written as "Unknown".
    info.rgb_mode.clear();
    info.rgb_color.clear();
    info.chipset_temperature = -1;
    korvalis::TelemetrySnapshot s;
    FillMotherboardTelemetry(info, &s);
    ASSERT_TRUE(s.has_motherboard());
    EXPECT_TRUE(s.motherboard().has_rgb_status());
    EXPECT_EQ(s.motherboard().rgb_status().mode(), "Unknown");
    EXPECT_EQ(s.motherboard().rgb_status().color(), "Unknown");
    // The chipset temperature is signed and passes -1 through unchanged.
    EXPECT_EQ(s.motherboard().chipset_temperature_celsius(), -1);
    // An unset data source reads as "Unknown".
    EXPECT_EQ(s.data_sources().at("Motherboard"), "Unknown");
}

TEST(MotherboardSection, ListsCurvesAndBatteries) {
    hardware::MotherboardInfo info;
    hardware::FanSensorInfo no_curve;
    no_curve.name = "CPU Fan";
    no_curve.rpm = 900;
    // A curve is built only when temperature points exist; speed points alone leave
    // has_current_curve false.
    no_curve.curve.speed_points = {30, 60};  // speeds without temperatures: no curve
    hardware::FanSensorInfo with_curve;
    with_curve.name = "System Fan";
    with_curve.curve.temperature_points = {40, 70};
    with_curve.curve.speed_points = {30, 100};
    with_curve.curve.curve_type = "Linear";
    info.fan_sensors = {no_curve, with_curve};
    hardware::VoltageSensorInfo vcore;
    vcore.name = "Vcore";
    vcore.voltage = 1.2;
    vcore.is_valid = true;
    vcore.data_source = DataSource::LHM;
    info.voltage_sensors = {vcore};
    // Only batteries marked present are listed, so BAT1 is dropped.
    hardware::BatterySensorInfo present, absent;
    present.name = "BAT0";
    present.is_present = true;
    present.charge_percent = 80;
    absent.name = "BAT1";
    info.batteries = {present, absent};
    info.rgb_available_modes = {"Static", "Breathing"};
    info.data_source = DataSource::LHM;
    korvalis::TelemetrySnapshot s;
    FillMotherboardTelemetry(info, &s);
    const auto& mb = s.motherboard();
    ASSERT_EQ(mb.enhanced_fans_size(), 2);
    EXPECT_FALSE(mb.enhanced_fans(0).has_current_curve());
    EXPECT_EQ(mb.enhanced_fans(0).rpm(), 900u);
    ASSERT_TRUE(mb.enhanced_fans(1).has_current_curve());
    EXPECT_EQ(mb.enhanced_fans(1).current_curve().temperature_points_size(), 2);
    EXPECT_EQ(mb.enhanced_fans(1).current_curve().curve_type(), "Linear");
    ASSERT_EQ(mb.voltage_sensors_size(), 1);
    // Each voltage sensor carries the name of its own data source.
    EXPECT_EQ(mb.voltage_sensors(0).data_source(), "LHM");
    ASSERT_EQ(mb.batteries_size(), 1);
    EXPECT_EQ(mb.batteries(0).name(), "BAT0");
    EXPECT_EQ(mb.rgb_status().available_modes_size(), 2);
    EXPECT_EQ(s.data_sources().at("Motherboard"), "LHM");
}

// Adapters with an empty name are skipped, and the return value counts only the ones added.
TEST(NetworkSection, NamedAdaptersOnly) {
    hardware::NetworkAdapterInfo unnamed, eth;
    eth.adapter_name = "eth0";
    eth.download_mbps = 12.5;
    eth.upload_mbps = 2.5;
    eth.throughput_mbps = 999;  // the record's own figure is not used
    eth.packets_sent = 5'000'000'000ull;
    eth.dns_servers = {"192.168.1.1", "1.1.1.1"};
    korvalis::TelemetrySnapshot s;
    EXPECT_EQ(FillNetworkTelemetry({unnamed, eth}, &s), 1u);
    ASSERT_EQ(s.network_adapters_size(), 1);
    // Throughput is recomputed as download plus upload, 12.5 + 2.5 = 15, ignoring the record's
    // 999.
    EXPECT_DOUBLE_EQ(s.network_adapters(0).throughput_mbps(), 15.0);
    // Five billion exceeds 32 bits, so the check confirms the 64-bit count survives.
    EXPECT_EQ(s.network_adapters(0).packets_sent(), 5'000'000'000ull);
    EXPECT_EQ(s.network_adapters(0).dns_servers_size(), 2);
    EXPECT_EQ(s.data_sources().at("Network"), "Linux network interfaces");

    korvalis::TelemetrySnapshot none;
    EXPECT_EQ(FillNetworkTelemetry({unnamed}, &none), 0u);
    EXPECT_EQ(none.network_adapters_size(), 0);
    // Without an added adapter the Network source key is left out entirely.
    EXPECT_EQ(none.data_sources().count("Network"), 0u);
}

// Minimal record: only pid and a name derived from it, "p" followed by the pid.
hardware::ProcessInfo Proc(std::uint32_t pid) {
    hardware::ProcessInfo p;
    p.pid = pid;
    p.name = "p" + std::to_string(pid);
    return p;
}

// Two lists of 15 distinct pids give 30 entries, the CPU list first.
TEST(ProcessSection, MergesTheCpuAndMemoryLists) {
    std::vector<hardware::ProcessInfo> cpu, mem;
    for (std::uint32_t i = 0; i < 15; ++i) {
        cpu.push_back(Proc(i));
        mem.push_back(Proc(100 + i));
    }
    korvalis::TelemetrySnapshot distinct;
    FillProcessTelemetry(cpu, mem, &distinct);
    EXPECT_EQ(distinct.top_processes_size(), 30);

    // pid 7 already sits at CPU index 7, so the memory list adds 14 and the total is 29.
    mem[3] = Proc(7);  // ranks in both lists: listed once, at its CPU position
    korvalis::TelemetrySnapshot overlap;
    FillProcessTelemetry(cpu, mem, &overlap);
    ASSERT_EQ(overlap.top_processes_size(), 29);
    EXPECT_EQ(overlap.top_processes(7).pid(), 7u);
    EXPECT_EQ(overlap.top_processes(15).pid(), 100u);
    // Memory entries follow from index 15: 100, 101, 102, then 104 at 18, since 7 was skipped.
    EXPECT_EQ(overlap.top_processes(18).pid(), 104u);
}

TEST(ProcessSection, ConversionUnits) {
    hardware::ProcessInfo p;
    p.pid = 42;
    p.name = "firefox";
    p.memoryMB = 300;
    p.privateMemoryMB = 200;
    p.gpuMemoryMB = 1.5;
    p.diskMeasured = true;
    // Disk rates are given in bytes per second and come out divided by 1024 * 1024, as MiB/s.
    p.diskReadBytesPerSec = 0.5 * 1024 * 1024;
    p.diskWriteBytesPerSec = 1.5 * 1024 * 1024;
    p.diskBytesPerSec = 2.0 * 1024 * 1024;
    p.networkReceiveRate = 1024 * 1024;
    p.networkSendRate = 512 * 1024;
    p.networkTotalRate = 1.5 * 1024 * 1024;
    p.connections = 7;
    p.state = "SAFE";
    p.startTime = 123456789;
    korvalis::ProcessMetrics m;
    ConvertProcessInfo(p, &m);
    // The start tick count is copied unchanged.
    EXPECT_EQ(m.start_time_ticks(), 123456789u);
    // Sizes in MiB, as the fields' names say.
    EXPECT_EQ(m.memory_mb(), 300u);
    EXPECT_EQ(m.private_memory_mb(), 200u);
    EXPECT_DOUBLE_EQ(m.gpu_memory_mb(), 1.5);
    EXPECT_DOUBLE_EQ(m.disk_io_mbps(), 2.0);
    EXPECT_DOUBLE_EQ(m.disk_write_mbps(), 1.5);
    // Network rates in Mbit/s, as the network-process list and the adapters give them.
    EXPECT_DOUBLE_EQ(m.network_recv_mbps(), 1024 * 1024 / 125000.0);
    EXPECT_DOUBLE_EQ(m.network_send_mbps(), 512 * 1024 / 125000.0);
    EXPECT_DOUBLE_EQ(m.network_io_mbps(), 1.5 * 1024 * 1024 / 125000.0);
    EXPECT_EQ(m.connections_count(), 7u);
    EXPECT_EQ(m.state(), "SAFE");
}

// Both figures or no section: a figure that was not read must not show as 0.
TEST(SystemSection, OnlyWhenBothFiguresWereRead) {
    // An empty summary leaves both figures unset, so no system section is written.
    korvalis::TelemetrySnapshot none;
    FillSystemSummary({}, &none);
    EXPECT_FALSE(none.has_system());

    korvalis::TelemetrySnapshot count_only;
    // The process count alone, without uptime, still gives no section.
    FillSystemSummary({std::nullopt, 241}, &count_only);
    EXPECT_FALSE(count_only.has_system());

    korvalis::TelemetrySnapshot both;
    FillSystemSummary({86400.5, 3}, &both);
    EXPECT_DOUBLE_EQ(both.system().uptime_seconds(), 86400.5);
    EXPECT_EQ(both.system().process_count(), 3u);
}

// Time since the epoch in nanoseconds; the last 89 ns fall below the 100 ns step.
TEST(SnapshotHelpers, TimestampAndDiskMerge) {
    korvalis::TelemetrySnapshot s;
    const auto tp =
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
    SetSnapshotTime(&s, tp);
    EXPECT_EQ(s.timestamp().seconds(), 1'700'000'000);
    EXPECT_EQ(s.timestamp().nanos(), 123'456'700);  // 100 ns resolution
    // Without nanos the same instant keeps only its whole seconds.
    SetSnapshotTime(&s, tp, false);
    EXPECT_EQ(s.timestamp().nanos(), 0);

    korvalis::TelemetrySnapshot disk;
    disk.add_storage_devices()->set_device_id("/");
    (*disk.mutable_data_sources())["storage_disk_count"] = "1";
    (*s.mutable_data_sources())["storage_disk_count"] = "0";
    (*s.mutable_data_sources())["CPU"] = "PDH";
    // The disk snapshot's storage_disk_count, 1, overwrites the target's 0, while keys it lacks,
    // such as CPU, stay.
    MergeDiskSnapshot(disk, &s);
    EXPECT_EQ(s.storage_devices_size(), 1);
    EXPECT_EQ(s.data_sources().at("storage_disk_count"), "1");
    EXPECT_EQ(s.data_sources().at("CPU"), "PDH");
}

}  // namespace
}  // namespace korvalis::service
