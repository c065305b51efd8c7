#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "LHMService/integration/lhm_protocol.h"
#include "LHMService/sidecar/batch_reply.h"
#include "LHMService/sidecar/sidecar_server.h"
#include "LHMService/sidecar/sysfs_sensors.h"
#include "platform/child_process.h"
#include "platform/local_pipe.h"

using namespace std::chrono_literals;
using namespace korvalis::sidecar;
using korvalis::hardware::LHMSensorData;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(KORVALIS_FIXTURES_DIR) / "sysfs";

// A clock that only moves when told to, so rates are deterministic.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    SysfsSensorReader::Clock Fn() {
        return [this] { return now; };
    }
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const LHMSensorData* Find(const std::vector<LHMSensorData>& list, const std::string& type,
                          const std::string& name) {
    for (const auto& s : list) {
        if (s.Type == type && s.Name == name) return &s;
    }
    return nullptr;
}

fs::path CopyTree(const fs::path& from, const std::string& tag) {
    fs::path to = fs::temp_directory_path() / ("ksidecar_" + std::to_string(::getpid()) + "_" + tag);
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return to;
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }

}  // namespace

// One golden reply per fixture machine: any change of a name, a unit, the order or the
// classification shows up as a diff. KORVALIS_UPDATE_GOLDEN=1 rewrites the files.
class GoldenReplyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenReplyTest, WholeReplyMatches) {
    ManualClock clock;
    SysfsSensorReader reader(kFixtures / GetParam(), clock.Fn());
    std::string reply = BuildBatchReply(reader.Read());
    fs::path golden = kFixtures / (std::string(GetParam()) + ".reply");
    if (const char* update = std::getenv("KORVALIS_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(golden, std::ios::binary) << reply;
    }
    EXPECT_EQ(reply, ReadAll(golden)) << "golden file " << golden;
}

INSTANTIATE_TEST_SUITE_P(Machines, GoldenReplyTest, ::testing::Values("desktop", "laptop", "empty"));

TEST(SysfsSensorReaderTest, DesktopNamesWhatTheConsumersLookFor) {
    ManualClock clock;
    SysfsSensorReader reader(kFixtures / "desktop", clock.Fn());
    auto s = reader.Read();

    // CPU: per-core temperatures, and the package temperature as the last "CPU"/"Package" one.
    ASSERT_NE(Find(s.cpu, "Temperature", "CPU Core #1"), nullptr);
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Temperature", "CPU Core #2")->Value, 44.0);  // "Core 4" is the second core
    const LHMSensorData* last_cpu_temp = nullptr;
    for (const auto& x : s.cpu) {
        if (x.Type == "Temperature") last_cpu_temp = &x;
    }
    ASSERT_NE(last_cpu_temp, nullptr);
    EXPECT_EQ(last_cpu_temp->Name, "CPU Package");
    EXPECT_EQ(last_cpu_temp->Hardware, "12th Gen Intel(R) Core(TM) i5-12400");
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Clock", "CPU Core #2")->Value, 4200.0);

    // GPU: exact "GPU Core" load, core temperature, VRAM in MiB, a name with the vendor in it.
    EXPECT_DOUBLE_EQ(Find(s.gpu, "Load", "GPU Core")->Value, 37.0);
    EXPECT_DOUBLE_EQ(Find(s.gpu, "Temperature", "GPU Core")->Value, 52.0);
    EXPECT_DOUBLE_EQ(Find(s.gpu, "SmallData", "GPU Memory Total")->Value, 16368.0);
    EXPECT_DOUBLE_EQ(Find(s.gpu, "Control", "GPU Fan 1")->Value, 40.0);
    EXPECT_EQ(s.gpu.front().Hardware, "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");

    // Storage: the drive's model as the hardware name, the composite temperature last.
    ASSERT_FALSE(s.storage.empty());
    EXPECT_EQ(s.storage.back().Hardware, "Samsung SSD 980 PRO 1TB");
    EXPECT_EQ(s.storage.back().Name, "Temperature");
    EXPECT_DOUBLE_EQ(s.storage.back().Value, 38.85);

    // Motherboard: the Super I/O chip first, disconnected inputs and the Wi-Fi card left out,
    // thermal zones already shown by hwmon not repeated.
    ASSERT_FALSE(s.motherboard.empty());
    EXPECT_EQ(s.motherboard.front().Hardware, "Nuvoton NCT6798");
    EXPECT_EQ(Find(s.motherboard, "Temperature", "AUXTIN0"), nullptr);
    EXPECT_DOUBLE_EQ(Find(s.motherboard, "Voltage", "Vcore")->Value, 1.032);
    EXPECT_NE(Find(s.motherboard, "Control", "Fan Control #1"), nullptr);
    int acpi = 0;
    for (const auto& x : s.motherboard) {
        EXPECT_EQ(x.Hardware.find("iwlwifi"), std::string::npos);
        if (x.Name.rfind("ACPI Thermal Zone", 0) == 0) ++acpi;
    }
    EXPECT_EQ(acpi, 2);
    EXPECT_EQ(Find(s.cpu, "Temperature", "CPU Package #2"), nullptr);  // x86_pkg_temp zone not repeated

    EXPECT_DOUBLE_EQ(Find(s.memory, "Load", "Memory")->Value, 25.0);
    EXPECT_TRUE(s.battery.empty());  // AC adapter only
}

TEST(SysfsSensorReaderTest, LaptopBatteryAndAmdSensors) {
    ManualClock clock;
    SysfsSensorReader reader(kFixtures / "laptop", clock.Fn());
    auto s = reader.Read();

    // k10temp: Tctl, Tdie and the CCD, ordered so the die temperature is the last CPU one.
    EXPECT_NE(Find(s.cpu, "Temperature", "Core (Tctl/Tdie)"), nullptr);
    EXPECT_NE(Find(s.cpu, "Temperature", "CCD1 (Tdie)"), nullptr);
    std::string last;
    for (const auto& x : s.cpu) {
        if (x.Type == "Temperature") last = x.Name;
    }
    EXPECT_EQ(last, "CPU Die (Tdie)");

    // One battery: the mouse (scope Device) and the battery's own hwmon are left out.
    std::set<std::string> hardware;
    for (const auto& x : s.battery) hardware.insert(x.Hardware);
    EXPECT_EQ(hardware, std::set<std::string>{"5B10W138"});
    EXPECT_DOUBLE_EQ(Find(s.battery, "Level", "Charge Level")->Value, 76.0);
    EXPECT_NEAR(Find(s.battery, "Level", "Wear Level")->Value, 14.912, 0.001);
    EXPECT_DOUBLE_EQ(Find(s.battery, "Power", "Charge/Discharge Rate")->Value, -14.875);  // discharging
    EXPECT_DOUBLE_EQ(Find(s.battery, "Energy", "Full Charge Energy")->Value, 48.5);
    EXPECT_DOUBLE_EQ(Find(s.battery, "Energy", "Design Energy")->Value, 57.0);
    EXPECT_DOUBLE_EQ(Find(s.battery, "Data", "Cycle Count")->Value, 212.0);
    for (const auto& x : s.motherboard) EXPECT_NE(x.Hardware, "BAT0");

    // APU: integrated graphics named from pci.ids; the thinkpad fan on the board list.
    EXPECT_EQ(s.gpu.front().Hardware, "AMD Lucienne");
    EXPECT_DOUBLE_EQ(Find(s.motherboard, "Fan", "Fan #1")->Value, 2650.0);
    EXPECT_NE(Find(s.motherboard, "Temperature", "SEN1"), nullptr);  // a zone without hwmon
    EXPECT_EQ(s.motherboard.front().Hardware, "LENOVO 20XXS1AB00");
    // Memory without MemAvailable: free + buffers + cached.
    EXPECT_DOUBLE_EQ(Find(s.memory, "Load", "Memory")->Value, 75.0);
}

TEST(SysfsSensorReaderTest, EmptyMachineGivesSixEmptyLists) {
    SysfsSensorReader reader(kFixtures / "empty");
    auto s = reader.Read();
    EXPECT_TRUE(s.cpu.empty() && s.gpu.empty() && s.memory.empty() && s.storage.empty() &&
                s.motherboard.empty() && s.battery.empty());
    EXPECT_EQ(
        BuildBatchReply(s),
        "CPU:{\"Sensors\":[]}\nGPU:{\"Sensors\":[]}\nMEMORY:{\"Sensors\":[]}\nSTORAGE:{\"Sensors\":[]}\n"
        "MOTHERBOARD:{\"Sensors\":[]}\nBATTERY:{\"Sensors\":[]}\n\x04\n");
}

TEST(SysfsSensorReaderTest, LoadsAndPackagePowerAreRatesBetweenSamples) {
    fs::path root = CopyTree(kFixtures / "desktop", "rates");
    ManualClock clock;
    SysfsSensorReader reader(root, clock.Fn());

    // Within the rate interval nothing is computed yet.
    clock.now += 50ms;
    EXPECT_EQ(Find(reader.Read().cpu, "Load", "CPU Total"), nullptr);

    // 2 s later: 10 J more package energy, and cpu0 fully busy while cpu2 (its sibling) idles.
    clock.now += 1950ms;
    Write(root / "sys/class/powercap/intel-rapl:0/energy_uj", "133456789");
    Write(root / "proc/stat",
          "cpu  4905 150 1120 1644665 1160 0 260 0 0 0\n"
          "cpu0 1493 40 319 410000 290 0 85 0 0 0\n"
          "cpu1 1200 35 280 411100 300 0 60 0 0 0\n"
          "cpu2 1100 40 270 411600 280 0 60 0 0 0\n"
          "cpu3 1112 35 251 411965 290 0 55 0 0 0\n");
    auto s = reader.Read();
    ASSERT_NE(Find(s.cpu, "Power", "CPU Package"), nullptr);
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Power", "CPU Package")->Value, 5.0);
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Load", "CPU Total")->Value, 40.0);    // 200 busy of 500
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Load", "CPU Core #1")->Value, 50.0);  // (100 % + 0 %) / 2
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Load", "CPU Core #2")->Value, 25.0);  // (0 % + 50 %) / 2

    // A request right after reuses the same figures instead of a zero-length interval.
    clock.now += 10ms;
    EXPECT_DOUBLE_EQ(Find(reader.Read().cpu, "Load", "CPU Total")->Value, 40.0);
    fs::remove_all(root);
}

// Hot files stay open between readings: every reading must still see the file's current text,
// whether it got shorter or longer, and a file past the first read buffer is read whole.
TEST(SysfsSensorReaderTest, KeptFilesShowEachNewValue) {
    fs::path root = CopyTree(kFixtures / "desktop", "kept");
    ManualClock clock;
    SysfsSensorReader reader(root, clock.Fn());
    const fs::path package = root / "sys/class/hwmon/hwmon0/temp1_input";
    const fs::path clock0 = root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
    ASSERT_DOUBLE_EQ(Find(reader.Read().cpu, "Temperature", "CPU Package")->Value, 45.0);

    const struct {
        const char* temp;
        double celsius;
        const char* khz;
        double mhz;
    } steps[] = {
        {"100500", 100.5, "800000", 800},  // longer, then shorter texts than before
        {"9000", 9, "4700000", 4700},
        {"61000", 61, "3600000", 3600},
    };
    for (const auto& step : steps) {
        Write(package, step.temp);
        Write(clock0, step.khz);
        clock.now += 1s;
        auto s = reader.Read();
        ASSERT_NE(Find(s.cpu, "Temperature", "CPU Package"), nullptr);
        EXPECT_DOUBLE_EQ(Find(s.cpu, "Temperature", "CPU Package")->Value, step.celsius);
        ASSERT_NE(Find(s.cpu, "Clock", "CPU Core #1"), nullptr);
        EXPECT_DOUBLE_EQ(Find(s.cpu, "Clock", "CPU Core #1")->Value, step.mhz);
    }

    // A /proc/stat of about 40 KiB (many interrupt counters) is parsed whole.
    std::string stat = ReadAll(root / "proc/stat");
    std::string busy =
        "cpu  9905 150 1120 1644665 1160 0 260 0 0 0\n"
        "cpu0 2493 40 319 410000 290 0 85 0 0 0\n"
        "cpu1 2200 35 280 411100 300 0 60 0 0 0\n"
        "cpu2 2100 40 270 411600 280 0 60 0 0 0\n"
        "cpu3 2112 35 251 411965 290 0 55 0 0 0\n"
        "intr 123456";
    for (int i = 0; i < 5000; ++i) busy += " 7";
    Write(root / "proc/stat", busy + "\nctxt 1234567");
    clock.now += 1s;
    auto s = reader.Read();
    ASSERT_NE(Find(s.cpu, "Load", "CPU Total"), nullptr);
    EXPECT_GT(Find(s.cpu, "Load", "CPU Total")->Value, 0.0);

    // A sensor file removed and written anew (another inode) is read again by the next
    // rediscovery at the latest.
    fs::remove(package);
    Write(package, "47000");
    clock.now += SysfsSensorReader::kRediscoverInterval;
    s = reader.Read();
    ASSERT_NE(Find(s.cpu, "Temperature", "CPU Package"), nullptr);
    EXPECT_DOUBLE_EQ(Find(s.cpu, "Temperature", "CPU Package")->Value, 47.0);

    // A thermal zone is found with the chips; its temperature is then read afresh each time.
    const fs::path zone = root / "sys/class/thermal/thermal_zone5";
    fs::create_directories(zone);
    Write(zone / "type", "skin_sensor");
    Write(zone / "temp", "33000");
    clock.now += SysfsSensorReader::kRediscoverInterval;
    ASSERT_NE(Find(reader.Read().motherboard, "Temperature", "skin sensor"), nullptr);
    for (const auto& [milli, celsius] : {std::pair{"35500", 35.5}, std::pair{"8000", 8.0}}) {
        Write(zone / "temp", milli);
        clock.now += 1s;
        s = reader.Read();
        ASSERT_NE(Find(s.motherboard, "Temperature", "skin sensor"), nullptr);
        EXPECT_DOUBLE_EQ(Find(s.motherboard, "Temperature", "skin sensor")->Value, celsius);
    }
    fs::remove_all(root);
}

TEST(SysfsSensorHelpersTest, SmallConversions) {
    EXPECT_EQ(PcieGenerationFromSpeed("16.0 GT/s PCIe"), 4);
    EXPECT_EQ(PcieGenerationFromSpeed("2.5 GT/s PCIe"), 1);
    EXPECT_EQ(PcieGenerationFromSpeed("Unknown"), 0);
    EXPECT_EQ(EnergyToWatts(0, 2100000, 0, 2.0), 1.05);
    EXPECT_EQ(EnergyToWatts(9000000, 1000000, 10000000, 1.0), 2.0);  // counter wrapped
    EXPECT_EQ(EnergyToWatts(9000000, 1000000, 0, 1.0), std::nullopt);
    EXPECT_EQ(EnergyToWatts(1, 2, 0, 0.0), std::nullopt);
    EXPECT_EQ(SuperIoHardwareName("nct6798"), "Nuvoton NCT6798");
    EXPECT_EQ(SuperIoHardwareName("it8688"), "ITE IT8688");
    EXPECT_EQ(SuperIoHardwareName("f71882fg"), "Fintek F71882FG");

    struct Case {
        const char* name;
        HwmonKind kind;
    } cases[] = {
        {"coretemp", HwmonKind::Cpu},   {"k10temp", HwmonKind::Cpu},     {"amdgpu", HwmonKind::Gpu},
        {"nouveau", HwmonKind::Gpu},    {"nvme", HwmonKind::Storage},    {"drivetemp", HwmonKind::Storage},
        {"spd5118", HwmonKind::Memory}, {"nct6775", HwmonKind::SuperIo}, {"it8792", HwmonKind::SuperIo},
        {"iwlwifi_1", HwmonKind::Skip}, {"acpitz", HwmonKind::Board},    {"thinkpad", HwmonKind::Board}};
    for (const auto& c : cases) EXPECT_EQ(ClassifyHwmon(c.name), c.kind) << c.name;
}

namespace {

class SidecarServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ksrv_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<korvalis::platform::LocalPipeConnection> ConnectWithin(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto c = korvalis::platform::ConnectLocalPipe(dir_ / "sock")) return c;
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    }

    static korvalis::platform::PipeStatus Exchange(korvalis::platform::LocalPipeConnection& c,
                                                   std::string_view request, std::string& reply) {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        auto s = c.Send(request, deadline);
        if (s != korvalis::platform::PipeStatus::Ok) return s;
        return c.ReadUntil(korvalis::hardware::lhm_protocol::kReplyTerminator, 1 << 22, deadline, reply);
    }

    fs::path dir_;
};

}  // namespace

TEST_F(SidecarServerTest, AnswersBatchesAndEndsOnShutdown) {
    SidecarServer server({dir_ / "sock", kFixtures / "desktop", 0});
    int code = -1;
    std::thread t([&] { code = server.Run(); });
    auto conn = ConnectWithin(5s);
    ASSERT_NE(conn, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (int i = 0; i < 2; ++i) {
        std::string reply;
        ASSERT_EQ(Exchange(*conn, "BATCH:ALL\n", reply), korvalis::platform::PipeStatus::Ok);
        EXPECT_EQ(reply.rfind("CPU:{\"Sensors\":[", 0), 0u);
        EXPECT_NE(reply.find("\nBATTERY:{\"Sensors\":[]}\n"), std::string::npos);
    }
    // A second client is served too while the first stays connected.
    auto second = ConnectWithin(1s);
    std::string reply;
    ASSERT_EQ(Exchange(*second, "BATCH:ALL\r\n", reply), korvalis::platform::PipeStatus::Ok);
    // Something else than the protocol closes that connection only.
    ASSERT_EQ(second->Send("HELLO\n", std::chrono::steady_clock::now() + 1s),
              korvalis::platform::PipeStatus::Ok);
    std::string ignored;
    EXPECT_EQ(second->ReadUntil("\n", 1024, std::chrono::steady_clock::now() + 2s, ignored),
              korvalis::platform::PipeStatus::Closed);

    ASSERT_EQ(conn->Send("SHUTDOWN\n", std::chrono::steady_clock::now() + 1s),
              korvalis::platform::PipeStatus::Ok);
    t.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "sock"));
}

TEST_F(SidecarServerTest, EndsWhenItsParentEnds) {
    auto parent = korvalis::platform::ChildProcess::Spawn({{"sleep", "30"}, {}, {}});
    ASSERT_NE(parent, nullptr);
    SidecarServer server({dir_ / "sock", kFixtures / "empty", parent->Pid()});
    std::thread t([&] { server.Run(); });
    ASSERT_NE(ConnectWithin(5s), nullptr);
    parent->Terminate(1s);
    t.join();  // returns because the watched process is gone
    EXPECT_FALSE(fs::exists(dir_ / "sock"));
}

TEST_F(SidecarServerTest, StopEndsRunAndABusySocketIsReported) {
    SidecarServer first({dir_ / "sock", kFixtures / "empty", 0});
    std::thread t([&] { first.Run(); });
    ASSERT_NE(ConnectWithin(5s), nullptr);
    SidecarServer second({dir_ / "sock", kFixtures / "empty", 0});
    std::string error;
    EXPECT_EQ(second.Run(&error), 1);
    EXPECT_NE(error.find("already served"), std::string::npos) << error;
    first.Stop();
    t.join();
}
