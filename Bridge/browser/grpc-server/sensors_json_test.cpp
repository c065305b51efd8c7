/*
 * Tests for BuildSensorsJson. A single snapshot with every section filled is rendered in each
 * view, compared byte-for-byte with a golden string, and parsed back with JsonCpp to prove it is
 * one object on one line. Focused tests then cover an empty snapshot, the number form of reals,
 * module capacity rounding, swap figures, storage summary parsing, volume ids and data-source
 * keys, motherboard sensor objects, and escaping of hostile text.
 */
#include "sensors_json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace korvalis::utils {
namespace {

// A NaN or infinity stands for a figure that was not measured and must render as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One snapshot with something in every section, including texts that need escaping, NaNs and
// zero values that must be left out.
korvalis::TelemetrySnapshot FullSnapshot() {
    korvalis::TelemetrySnapshot s;
    auto* cpu = s.mutable_cpu();
    cpu->set_utilization_percent(12.5);
    cpu->set_temperature_celsius(45.123456);
    cpu->set_frequency_ghz(3.2);
    cpu->set_voltage_volts(1.25);
    for (double v : {1.0, 2.5, 3.25, 100.0}) cpu->add_core_usages(v);
    cpu->add_core_temperatures(40);
    // Expected as null inside coreTemperatures in the CPU view.
    cpu->add_core_temperatures(kNaN);
    cpu->set_fan_rpm(1200);
    // Zero power is left out by the non-positive rule.
    cpu->set_power_watts(0);

    auto* ram = s.mutable_ram();
    ram->set_utilization_percent(40);
    ram->set_available_mb(8192);
    ram->set_total_mb(16384);
    ram->set_used_mb(8192);
    ram->set_page_file_total_mb(4096);
    ram->set_page_file_usage_mb(4096);
    ram->set_committed_mb(5120);  // past the limit: the page-file figure stops at it
    ram->set_swap_total_mb(2048);
    ram->set_swap_used_mb(512);
    ram->set_memory_type("DDR4");
    ram->set_memory_speed("3200 MHz");
    ram->set_module_count(2);
    auto* m1 = ram->add_modules();
    m1->set_manufacturer("Kingston");
    // 1 << 33 bytes is 8 GiB, rendered as "8 GB".
    m1->set_capacity_bytes(std::uint64_t{1} << 33);
    m1->set_speed_mhz(3200);
    m1->set_voltage_volts(1.2);
    ram->add_modules();  // nothing to show

    auto* g1 = s.add_gpus();
    // The embedded quotes must come out escaped in every view that lists GPUs.
    g1->set_device_id("GPU \"A\"");
    g1->set_utilization_percent(5);
    // Expected as 2e+06, since this figure goes through the real form.
    g1->set_vram_usage_mb(2000000);
    g1->set_core_clock_mhz(1500);
    auto* fan = g1->add_fan_speeds();
    fan->set_fan_id("GPU_FAN_0");
    fan->set_rpm(1200);
    // Appears only in the GPU view; the dashboard keeps the first GPU alone.
    auto* g2 = s.add_gpus();
    g2->set_device_id("GPU B");
    g2->set_utilization_percent(1);

    auto* mb = s.mutable_motherboard();
    mb->set_chipset_temperature_celsius(50);
    mb->add_enhanced_fans()->set_rpm(800);
    auto* volt = mb->add_voltage_sensors();
    volt->set_name("Vcore");
    volt->set_voltage_volts(1.2);
    // NaN is non-zero, so it is written as "minVoltage":null.
    volt->set_min_voltage(kNaN);
    volt->set_is_valid(true);
    auto* load = mb->add_load_sensors();
    // WriteLoad writes no name, so this text must not appear.
    load->set_name("not written");
    load->set_load_type("Bus");
    load->set_load_percent(5);
    mb->mutable_msi_features()->set_gaming_mode_enabled(true);
    // Expected to be replaced by "MSI" in the output.
    mb->mutable_msi_features()->set_data_source("ignored");
    // An empty battery still counts in batteriesCount and sensorsTotal.
    mb->add_batteries();

    auto* eth = s.add_network_adapters();
    eth->set_adapter_id("eth0");
    eth->set_throughput_mbps(1.5);
    eth->set_upload_mbps(0.5);
    eth->set_download_mbps(1);
    eth->set_latency_ms(12);
    eth->set_connection_type("Ethernet");
    eth->set_description("Intel\tNIC\n\x01");
    eth->add_dns_servers("127.0.0.53");
    eth->set_is_connected(true);
    eth->set_link_speed_mbps(1000);
    eth->set_bytes_sent(123);
    // Only the network view lists this adapter, with its three zero rates.
    auto* wlan = s.add_network_adapters();
    wlan->set_adapter_id("wlan0");

    auto* root = s.add_storage_devices();
    // "/" is a volume id and shows up in storageDriveLetters.
    root->set_device_id("/");
    root->set_total_gb(500);
    root->set_used_gb(200);
    root->set_free_gb(300);
    root->set_total_bytes(500ull << 30);
    root->set_used_bytes(200ull << 30);
    root->set_free_bytes(300ull << 30);
    root->set_usage_percent(40);
    root->set_temperature_celsius(41);
    root->set_smart_status("Good");
    root->set_supports_trim(true);
    // A negative threshold is non-zero and so must be written.
    root->set_temperature_warning_threshold(-5);
    // Not a volume, and its zero sizes are still written in the disk view.
    s.add_storage_devices()->set_device_id("ALL_DISKS");

    auto& ds = *s.mutable_data_sources();
    // Not a storage key, so it never reaches the dashboard's dataSources.
    ds["CPU"] = "PDH";
    // LeadingInteger stops at the dot, giving 500.
    ds["storage_total_gb"] = "500.000000";
    ds["storage_used_gb"] = "200.000000";
    ds["storage_free_gb"] = "300.000000";
    ds["storage_avg_temp"] = "41";
    ds["storage_disk_count"] = "1";
    ds["storage_usage_percent"] = "40.000000";
    return s;
}

// A view number and its expected JSON text.
struct ViewCase {
    int view;
    const char* golden;
};

class SensorsJsonViews : public ::testing::TestWithParam<ViewCase> {};

// The golden must match exactly, and the text must also parse as a single object with no line
// break.
TEST_P(SensorsJsonViews, MatchesGoldenAndParses) {
    const auto& c = GetParam();
    const std::string json = BuildSensorsJson(c.view, FullSnapshot());
    EXPECT_EQ(json, c.golden);

    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, &errors)) << errors << "\n"
                                                                                       << json;
    ASSERT_TRUE(root.isObject());
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryView, SensorsJsonViews,
    ::testing::Values(
        ViewCase{0,
            R"({"cpu":{"utilizationPercent":12.5,"temperatureCelsius":45.1235,"frequencyGhz":3.2},)"
            R"("ram":{"utilizationPercent":40,"availableMb":8192},)"
            R"("gpus":[{"deviceId":"GPU \"A\"","utilizationPercent":5,"vramUsageMb":2e+06}],)"
            R"("motherboard":{"chipsetTemperatureCelsius":50,"enhancedFans":[{"rpm":800}],"systemFans":[],)"
            R"("voltageSensorsCount":1,"batteriesCount":1,"sensorsTotal":4},)"
            R"("networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}],)"
            R"("dataSources":{"storage_avg_temp":"41","storage_disk_count":"1","storage_free_gb":"300.000000",)"
            R"("storage_total_gb":"500.000000","storage_usage_percent":"40.000000","storage_used_gb":"200.000000"},)"
            R"("storageDriveLetters":["/"],)"
            R"("storageSummary":{"totalCapacityGB":500,"totalUsedGB":200,"totalFreeGB":300,"avgTemp":41,)"
            R"("diskCount":1,"usagePercent":40}})"},
        ViewCase{1,
            R"({"cpu":{"utilizationPercent":12.5,"temperatureCelsius":45.1235,"frequencyGhz":3.2,)"
            R"("voltageVolts":1.25,"coreUsages":[1,2.5,3.25,100],"coreTemperatures":[40,null],"fanRpm":1200},)"
            R"("networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}]})"},
        ViewCase{2,
            R"({"gpus":[{"deviceId":"GPU \"A\"","utilizationPercent":5,"vramUsageMb":2e+06,"coreClockMhz":1500,)"
            R"("fanSpeeds":[{"fanId":"GPU_FAN_0","rpm":1200}]},{"deviceId":"GPU B","utilizationPercent":1}],)"
            R"("networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}]})"},
        ViewCase{3,
            R"({"ram":{"utilizationPercent":40,"availableMb":8192,"totalMb":16384,"usedMb":8192,)"
            R"("pageFileUsageMb":4096,"pageFileTotalMb":4096,"committedMb":5120,"commitLimitMb":4096,)"
            R"("swapTotalMb":2048,"swapUsedMb":512,"memoryType":"DDR4",)"
            R"("memorySpeed":"3200 MHz","moduleCount":2,)"
            R"("modules":[{"manufacturer":"Kingston","ratedSpeed":3200,"voltage":1.2,"capacity":"8 GB"},{}]},)"
            R"("networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}]})"},
        ViewCase{4,
            R"({"networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet","description":"Intel\tNIC\n\u0001",)"
            R"("interfaceType":"Ethernet","dnsServers":["127.0.0.53"],"isConnected":true,"linkSpeedMbps":1000,)"
            R"("bytesSent":123},)"
            R"({"adapterId":"wlan0","throughputMbps":0,"uploadMbps":0,"downloadMbps":0}]})"},
        ViewCase{5,
            R"({"networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}],)"
            R"("storageDevices":[{"deviceId":"/","totalGb":500,"usedGb":200,"freeGb":300,)"
            R"("totalBytes":536870912000,"usedBytes":214748364800,"freeBytes":322122547200,)"
            R"("usagePercent":40,"utilizationPercent":0,"temperatureCelsius":41,"smartStatus":"Good",)"
            R"("supportsTrim":true,"temperatureWarningThreshold":-5},)"
            R"({"deviceId":"ALL_DISKS","totalGb":0,"usedGb":0,"freeGb":0,"usagePercent":0,"utilizationPercent":0}]})"},
        ViewCase{6,
            R"({"cpu":{"utilizationPercent":12.5,"temperatureCelsius":45.1235,"frequencyGhz":3.2},)"
            R"("motherboard":{"chipsetTemperatureCelsius":50,"enhancedFans":[{"rpm":800}],"systemFans":[],)"
            R"("voltageSensors":[{"name":"Vcore","voltageVolts":1.2,"minVoltage":null,"isValid":true}],)"
            R"("loadSensors":[{"loadType":"Bus","loadPercent":5}],)"
            R"("msiFeatures":{"dataSource":"MSI","gamingModeEnabled":true},)"
            R"("voltageSensorsCount":1,"batteriesCount":1,"sensorsTotal":4},)"
            R"("networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}]})"},
        ViewCase{9,
            R"({"networkAdapters":[{"adapterId":"eth0","throughputMbps":1.5,"uploadMbps":0.5,"downloadMbps":1,)"
            R"("latencyMs":12,"connectionType":"Ethernet"}]})"}));
// clang-format on

TEST(SensorsJson, EmptySnapshotPerView) {
    // A default snapshot: the dashboard still writes the CPU and RAM utilization and the storage
    // summary, all zero.
    const korvalis::TelemetrySnapshot empty;
    EXPECT_EQ(BuildSensorsJson(kViewDashboard, empty),
              R"({"cpu":{"utilizationPercent":0},"ram":{"utilizationPercent":0},)"
              R"("storageSummary":{"totalCapacityGB":0,"totalUsedGB":0,"totalFreeGB":0,"avgTemp":0,)"
              R"("diskCount":0,"usagePercent":0}})");
    EXPECT_EQ(BuildSensorsJson(kViewDisk, empty), "{}");
    // Unknown views write nothing here, because the snapshot has no network adapter.
    EXPECT_EQ(BuildSensorsJson(9, empty), "{}");
    EXPECT_EQ(BuildSensorsJson(-1, empty), "{}");
}

// Temperature and frequency are 0, so only utilization appears in the CPU object.
TEST(SensorsJson, DashboardCpuWithoutReadings) {
    korvalis::TelemetrySnapshot s;
    s.mutable_cpu()->set_utilization_percent(12.5);
    const std::string json = BuildSensorsJson(kViewDashboard, s);
    EXPECT_EQ(json.rfind(R"({"cpu":{"utilizationPercent":12.5},"ram":{"utilizationPercent":0},)", 0), 0u)
        << json;
}

// The dashboard frame carries the uptime in whole seconds (a %g figure would round days of it)
// and the process count, when the snapshot has them, and only in the dashboard view.
TEST(SensorsJson, DashboardSystemSummary) {
    korvalis::TelemetrySnapshot s;
    EXPECT_EQ(BuildSensorsJson(kViewDashboard, s).find("\"system\""), std::string::npos);
    // Written as 1234567: the fraction is dropped, not rounded.
    s.mutable_system()->set_uptime_seconds(1234567.89);
    s.mutable_system()->set_process_count(241);
    const std::string json = BuildSensorsJson(kViewDashboard, s);
    EXPECT_NE(json.find(R"("system":{"uptimeSeconds":1234567,"processCount":241})"), std::string::npos)
        << json;
    // The CPU view never writes the system section.
    EXPECT_EQ(BuildSensorsJson(kViewCpu, s).find("\"system\""), std::string::npos);
}

// Uses the network view because throughputMbps is always written and always followed by
// uploadMbps, so each value is matched with its trailing comma.
TEST(SensorsJson, RealFormatting) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{45.123456, "45.1235"},
                          {100.0, "100"},
                          {1234567, "1.23457e+06"},
                          {0.0001, "0.0001"},
                          {0.00001, "1e-05"},
                          {-2.5, "-2.5"},
                          // Not measured: null, never a figure.
                          {kNaN, "null"},
                          {kInf, "null"},
                          {-kInf, "null"},
                          {1e21, "1e+21"}};
    for (const auto& c : cases) {
        korvalis::TelemetrySnapshot s;
        s.add_network_adapters()->set_throughput_mbps(c.value);
        const std::string json = BuildSensorsJson(kViewNetwork, s);
        EXPECT_NE(json.find(std::string("\"throughputMbps\":") + c.text + ","), std::string::npos)
            << c.value << " -> " << json;
    }
}

TEST(SensorsJson, ModuleCapacityFromBytesAndText) {
    struct Case {
        std::string text;
        std::uint64_t bytes;
        const char* expected;  // nullptr: no capacity member
    };
    // Capacity text wins over bytes; with no text and 0 bytes the module object stays empty.
    const Case cases[] = {{"", std::uint64_t{1} << 34, "16 GB"},
                          {"", std::uint64_t{3} << 29, "2 GB"},  // 1.5 GiB rounds up
                          {"", std::uint64_t{1} << 29, "1 GB"},  // 0.5 GiB rounds up
                          {"32 GB", std::uint64_t{1} << 30, "32 GB"},
                          {"", 0, nullptr}};
    for (const auto& c : cases) {
        korvalis::TelemetrySnapshot s;
        auto* m = s.mutable_ram()->add_modules();
        m->set_capacity(c.text);
        m->set_capacity_bytes(c.bytes);
        const std::string json = BuildSensorsJson(kViewMemory, s);
        if (c.expected == nullptr) {
            EXPECT_NE(json.find(R"("modules":[{}])"), std::string::npos) << json;
        } else {
            EXPECT_NE(json.find(std::string(R"("capacity":")") + c.expected + "\"}"), std::string::npos)
                << json;
        }
    }
}

TEST(SensorsJson, SwapFiguresPrintedEvenWhenZero) {
    struct Case {
        std::uint64_t total, used;
        const char* expected;
    };
    // Both swap members are written even when zero, in the memory view only.
    const Case cases[] = {{0, 0, R"("swapTotalMb":0,"swapUsedMb":0)"},  // no swap configured
                          {8192, 0, R"("swapTotalMb":8192,"swapUsedMb":0)"},
                          {8192, 8192, R"("swapTotalMb":8192,"swapUsedMb":8192)"}};
    for (const auto& c : cases) {
        korvalis::TelemetrySnapshot s;
        s.mutable_ram()->set_swap_total_mb(c.total);
        s.mutable_ram()->set_swap_used_mb(c.used);
        const std::string json = BuildSensorsJson(kViewMemory, s);
        EXPECT_NE(json.find(c.expected), std::string::npos) << json;
        // Other views carry only the summary figures.
        EXPECT_EQ(BuildSensorsJson(0, s).find("swapTotalMb"), std::string::npos);
    }
}

TEST(SensorsJson, StorageSummaryParsing) {
    struct Case {
        const char* total;
        std::int64_t expected;
    };
    // Fractions are cut, leading space and sign are read, non-numbers and overflow give 0.
    const Case cases[] = {{"512.4", 512}, {"  -3", -3}, {"abc", 0}, {"", 0}, {"99999999999999999999", 0}};
    for (const auto& c : cases) {
        korvalis::TelemetrySnapshot s;
        (*s.mutable_data_sources())["storage_total_gb"] = c.total;
        (*s.mutable_data_sources())["storage_usage_percent"] = "12.5%";
        (*s.mutable_data_sources())["storage_disk_count"] = "2";
        const std::string json = BuildSensorsJson(kViewDashboard, s);
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(json, root)) << json;
        const Json::Value& sum = root["storageSummary"];
        EXPECT_EQ(sum["totalCapacityGB"].asInt64(), c.expected) << c.total;
        EXPECT_EQ(sum["diskCount"].asInt64(), 2);
        // The trailing percent sign stops strtod after 12.5.
        EXPECT_DOUBLE_EQ(sum["usagePercent"].asDouble(), 12.5);
        // The temperature entry is absent, so its figure stays 0.
        EXPECT_EQ(sum["avgTemp"].asInt64(), 0);
    }
    // A share that was not measured reads as such, not as an empty disk.
    korvalis::TelemetrySnapshot s;
    (*s.mutable_data_sources())["storage_usage_percent"] = "nan";
    // strtod reads "nan" as a NaN, which must be written as null.
    const std::string json = BuildSensorsJson(kViewDashboard, s);
    EXPECT_NE(json.find(R"("usagePercent":null)"), std::string::npos) << json;
}

TEST(SensorsJson, DriveLettersAndDataSourceKeys) {
    korvalis::TelemetrySnapshot s;
    for (const char* id : {"C:", "/", "/home", "", "ALL_DISKS", "sda", "D:\\"})
        s.add_storage_devices()->set_device_id(id);
    (*s.mutable_data_sources())["storage_"] = "too short to count? no: eight bytes";
    (*s.mutable_data_sources())["storag"] = "short";
    (*s.mutable_data_sources())["Storage_x"] = "case matters";
    // Of the seven ids only four are volumes, kept in their original order.
    const std::string json = BuildSensorsJson(kViewDashboard, s);
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(json, root)) << json;
    const Json::Value& letters = root["storageDriveLetters"];
    ASSERT_EQ(letters.size(), 4u) << json;
    EXPECT_EQ(letters[0].asString(), "C:");
    EXPECT_EQ(letters[1].asString(), "/");
    EXPECT_EQ(letters[2].asString(), "/home");
    EXPECT_EQ(letters[3].asString(), "D:\\");
    // Only the exact-case key with the full prefix survives, and the bare prefix itself counts.
    EXPECT_EQ(root["dataSources"].getMemberNames(), std::vector<std::string>{"storage_"});

    korvalis::TelemetrySnapshot none;
    // With no volume and no storage key, both dashboard members must be absent.
    none.add_storage_devices()->set_device_id("ALL_DISKS");
    (*none.mutable_data_sources())["CPU"] = "PDH";
    const std::string plain = BuildSensorsJson(kViewDashboard, none);
    EXPECT_EQ(plain.find("storageDriveLetters"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("dataSources"), std::string::npos) << plain;
}

TEST(SensorsJson, MotherboardSensorObjectsWithoutFixedFirstMember) {
    korvalis::TelemetrySnapshot s;
    auto* mb = s.mutable_motherboard();
    auto* c = mb->add_control_sensors();
    c->set_is_controllable(true);
    auto* v = mb->add_vrm_sensors();
    // NaN is non-zero, so the VRM object keeps it as null.
    v->set_power_watts(kNaN);
    // A clock sensor with nothing set renders as {}.
    mb->add_clock_sensors();
    auto* d = mb->add_data_sensors();
    d->set_name("Link");
    d->set_rate_mbps(100);
    auto* rgb = mb->mutable_rgb_status();
    rgb->set_is_enabled(true);
    rgb->set_brightness_percent(75);
    const std::string json = BuildSensorsJson(kViewMotherboard, s);
    // The voltage list is present though empty, and sensorsTotal counts the control, VRM, clock
    // and data sensors: 4.
    EXPECT_NE(json.find(R"("voltageSensors":[],"vrmSensors":[{"powerWatts":null}],)"
                        R"("controlSensors":[{"isControllable":true}],"clockSensors":[{}],)"
                        R"("dataSensors":[{"name":"Link","rateMbps":100}],)"
                        R"("rgbStatus":{"isEnabled":true,"brightnessPercent":75},)"
                        R"("voltageSensorsCount":0,"batteriesCount":0,"sensorsTotal":4})"),
              std::string::npos)
        << json;
    // No temperatures: the fan lists open the object.
    EXPECT_NE(json.find(R"("motherboard":{"enhancedFans":[],)"), std::string::npos) << json;
}

// A hostile adapter name stays one JSON string.
TEST(SensorsJson, HostileTextStaysOneString) {
    korvalis::TelemetrySnapshot s;
    auto* n = s.add_network_adapters();
    // Quotes inside the id must stay escaped so no extra member appears after parsing.
    n->set_adapter_id("x\",\"injected\":\"1");
    // The control bytes and newline must survive a round trip through the parser unchanged.
    n->set_adapter_name(std::string("line\x01\x1f\nbreak"));
    const std::string json = BuildSensorsJson(kViewNetwork, s);
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(json, root)) << json;
    EXPECT_EQ(root["networkAdapters"][0]["adapterId"].asString(), "x\",\"injected\":\"1");
    EXPECT_EQ(root["networkAdapters"][0]["adapterName"].asString(), "line\x01\x1f\nbreak");
    EXPECT_FALSE(root.isMember("injected"));
}

}  // namespace
}  // namespace korvalis::utils
