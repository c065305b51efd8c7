// The whole machine as the service serves it, read from one fixture tree: the telemetry and
// hardware inventory JSON of the routes /api/telemetry and /api/inventory, and the installed
// software the package scan finds. Every reader takes its root from the tree, so the result
// does not depend on the machine that runs the test, and one diff catches a parsing, naming,
// unit or conversion change anywhere between a sysfs file and the JSON.
//
// KORVALIS_UPDATE_GOLDEN=1 rewrites the golden files (tests/golden/*.json); review the diff.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/hardware_monitor_service_impl.h"
#include "Bridge/browser/grpc-server/hardware_source.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/inventory/network_monitor.h"
#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "Core/hardware-monitoring/inventory/storage_info.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/system-monitoring/software_monitor.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "LHMService/sidecar/batch_reply.h"
#include "LHMService/sidecar/sysfs_sensors.h"
#include "platform/board_info.h"
#include "platform/disk_counters.h"
#include "platform/fake/fake_cpuid.h"
#include "platform/fake/fake_smartctl_runner.h"
#include "platform/files.h"
#include "platform/gpu_process_stats.h"
#include "platform/installed_software.h"
#include "platform/net_adapters.h"
#include "platform/process_table.h"
#include "platform/volumes.h"
#include "proto/proto_json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvalis::hardware::HardwareMonitor;

const fs::path kFixtures = KORVALIS_FIXTURES_DIR;
const fs::path kGoldenDir = fs::path(KORVALIS_SOURCE_DIR) / "tests" / "golden";

// The fixed moments the run takes as "now".
const auto kSystemNow = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
const auto kSteadyNow = std::chrono::steady_clock::time_point(std::chrono::hours(100));
constexpr std::int64_t kSteadyNs = 100LL * 3600 * 1000000000;
// The install time the package lists carry (git keeps no file times).
const auto kListTime = fs::file_time_type::clock::from_sys(
    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The sidecar in this process: the sidecar's own reader over the tree, its reply text and the
// client's parser of that text, so the exchange is the one the service has with the program.
class FixtureSidecar final : public korvalis::hardware::ILHMWrapper {
  public:
    explicit FixtureSidecar(const fs::path& root) : reader_(root, [] { return kSteadyNow; }) {}
    bool Initialize() override { return connected_ = true; }
    void Shutdown() override { connected_ = false; }
    void Update() override {}
    korvalis::hardware::AllSensorData GetAllSensors() const override {
        cache_ = korvalis::hardware::ParseBatchReply(korvalis::sidecar::BuildBatchReply(reader_.Read()));
        return cache_;
    }
    std::vector<korvalis::hardware::LHMSensorData> GetCpuSensors() override { return cache_.cpu; }
    std::vector<korvalis::hardware::LHMSensorData> GetGpuSensors() override { return cache_.gpu; }
    std::vector<korvalis::hardware::LHMSensorData> GetMemorySensors() override { return cache_.memory; }
    std::vector<korvalis::hardware::LHMSensorData> GetStorageSensors() override { return cache_.storage; }
    std::vector<korvalis::hardware::LHMSensorData> GetMotherboardSensors() override {
        return cache_.motherboard;
    }
    bool IsConnected() const override { return connected_; }
    bool Reconnect() override { return connected_ = true; }
    void Cancel() override {}

  private:
    mutable korvalis::sidecar::SysfsSensorReader reader_;
    mutable korvalis::hardware::AllSensorData cache_;
    bool connected_ = false;
};

// The tree's mounts with fixed sizes: statvfs would measure the disk the checkout is on.
class FixtureVolumes final : public korvalis::platform::Volumes {
  public:
    explicit FixtureVolumes(const fs::path& root) : mounts_(korvalis::platform::MakeLinuxVolumes(root)) {}
    std::vector<korvalis::platform::VolumeEntry> List() override { return mounts_->List(); }
    std::optional<korvalis::platform::VolumeSpace> Space(const std::string& mount_point,
                                                         std::string*) override {
        constexpr std::uint64_t kGiB = 1ULL << 30;
        if (mount_point == "/") return korvalis::platform::VolumeSpace{476 * kGiB, 201 * kGiB, 177 * kGiB};
        if (mount_point == "/boot/efi") return korvalis::platform::VolumeSpace{kGiB / 2, kGiB / 3, kGiB / 3};
        return korvalis::platform::VolumeSpace{931 * kGiB, 412 * kGiB, 412 * kGiB};
    }

  private:
    std::unique_ptr<korvalis::platform::Volumes> mounts_;
};

// A CPUID table for the tree's processor (a 12th generation Intel part).
std::unique_ptr<korvalis::platform::FakeCpuid> FixtureCpuid() {
    auto cpuid = std::make_unique<korvalis::platform::FakeCpuid>();
    cpuid->SetVendor(0x20, "GenuineIntel");
    cpuid->Set(1, {0x00090675, 0x00100800, 0x7ffafbff, 0xbfebfbff});
    cpuid->Set(0x80000000, {0x80000008, 0, 0, 0});
    return cpuid;
}

// The service's telemetry object over the tree, each source pointed at it.
class FixtureMachine {
  public:
    explicit FixtureMachine(const fs::path& root)
        : cpuid_(FixtureCpuid()), board_cache_([root] { return korvalis::platform::ReadBoardInfo(root); }) {
        smartctl_->existing = {"/usr/sbin/smartctl"};
        smartctl_->trusted = {"/usr/sbin/smartctl"};
        const fs::path replies = kFixtures / "inventory" / "smartctl";
        smartctl_->Reply("--scan --json", 0, ReadAll(replies / "scan.json"));
        smartctl_->Reply("-a -j /dev/nvme0n1", 0, ReadAll(replies / "nvme.json"));
        smartctl_->Reply("-a -j /dev/sda", 0, ReadAll(replies / "ata_ssd.json"));

        HardwareMonitor::Impl::Options o;
        o.root = root;
        o.board_cache = &board_cache_;
        o.wrapper_factory = [root] { return std::make_unique<FixtureSidecar>(root); };
        o.inventory_factory = [this, root] {
            korvalis::hardware::InventorySources s;
            s.root = root;
            s.cpuid = cpuid_.get();
            s.storage = [this, root] {
                korvalis::hardware::StorageInfoBuilder::Sources d;
                d.volumes = std::make_shared<FixtureVolumes>(root);
                d.counters = korvalis::platform::MakeLinuxDiskCounters(root);
                d.sys_root = root;
                d.clock = [] { return kSteadyNs; };
                d.smartctl_enabled = [] { return true; };
                d.make_smart_monitor = [this, root] {
                    return std::make_unique<korvalis::hardware::SmartMonitor>(
                        smartctl_, korvalis::hardware::DiskResolverAt(root));
                };
                return std::make_unique<korvalis::hardware::StorageInfoBuilder>(std::move(d));
            };
            s.network = [root] {
                return std::make_unique<korvalis::hardware::NetworkMonitor>(
                    korvalis::platform::MakeLinuxNetAdapters(root), nullptr, [] { return kSteadyNs; });
            };
            return korvalis::hardware::CreateInventoryBuildersWith(std::move(s));
        };
        o.process_factory = [root] {
            korvalis::hardware::ProcessMonitor::Options p;
            p.root = root;
            p.processTable = korvalis::platform::CreateProcfsProcessTable(root);
            p.clock = [] { return kSteadyNs; };
            p.pdhFactory = [root] { return std::make_unique<korvalis::hardware::PDHMonitor>(root); };
            p.gpuFactory = [root] {
                return std::make_unique<korvalis::hardware::D3DKMTGpuMonitor>(
                    korvalis::platform::CreateDrmGpuProcessStats(root), [] { return kSteadyNs; });
            };
            // Socket owners come from this machine's netlink; image analysis runs on a thread.
            p.networkFactory = [] { return std::unique_ptr<korvalis::hardware::NetworkProcessMonitor>(); };
            p.analyzerFactory = [] { return std::unique_ptr<korvalis::hardware::ProcessSecurityAnalyzer>(); };
            return korvalis::hardware::CreateProcessViewsWith(
                std::make_unique<korvalis::hardware::ProcessMonitor>(std::move(p)));
        };
        o.vendor_factory = [] { return std::unique_ptr<korvalis::platform::VendorSensorProvider>(); };
        auto monitor =
            std::make_unique<HardwareMonitor>(std::make_unique<HardwareMonitor::Impl>(std::move(o)));
        monitor_ = monitor.get();

        korvalis::service::TelemetryServiceOptions options;
        options.steady_now = [] { return kSteadyNow; };
        options.system_now = [] { return kSystemNow; };
        options.settings = [] { return Korvalis::ConfigSettings{}; };
        service_ = std::make_unique<korvalis::service::HardwareMonitorServiceImpl>(
            korvalis::service::CreateHardwareMonitorSource(std::move(monitor)), nullptr, std::move(options));
    }

    // Waits until the sidecar answers and fetches its sensors once, as the collector's cycle does
    // before anything reads them. False when the sidecar never came up.
    bool StartSensorCycle() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!monitor_->GetLHMStatus().ready) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        monitor_->StartSensorCycle();
        return monitor_->GetSensorSnapshot() != nullptr;
    }

    korvalis::service::HardwareMonitorServiceImpl& Service() { return *service_; }

  private:
    std::unique_ptr<korvalis::platform::FakeCpuid> cpuid_;
    std::shared_ptr<korvalis::platform::FakeSmartctlRunner> smartctl_ =
        std::make_shared<korvalis::platform::FakeSmartctlRunner>();
    korvalis::hardware::BoardIdentityCache board_cache_;
    HardwareMonitor* monitor_ = nullptr;
    std::unique_ptr<korvalis::service::HardwareMonitorServiceImpl> service_;
};

// The tree copied to a fresh folder, with the package lists' times set: the readers see the
// same files and times wherever the checkout is.
class MachineGolden : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvalis_machine_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::copy(kFixtures / "machine", root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& e : fs::directory_iterator(root_ / "var/lib/dpkg/info"))
            fs::last_write_time(e.path(), kListTime);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Compares `json` (printed with indentation, keys sorted) with the golden file `name`.
    static void ExpectGolden(const std::string& name, const Json::Value& json) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "  ";
        writer["precision"] = 12;
        const std::string text = Json::writeString(writer, json) + "\n";
        const fs::path golden = kGoldenDir / name;
        if (const char* update = std::getenv("KORVALIS_UPDATE_GOLDEN");
            update && std::string(update) == "1") {
            ASSERT_TRUE(korvalis::platform::WriteFileAtomic(golden, text));
        }
        EXPECT_EQ(text, ReadAll(golden))
            << "golden file " << golden << " (KORVALIS_UPDATE_GOLDEN=1 rewrites it)";
    }

    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        std::string errors;
        std::istringstream in(text);
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << errors;
        return v;
    }

    fs::path root_;
};

TEST_F(MachineGolden, Telemetry) {
    FixtureMachine machine(root_);
    ASSERT_TRUE(machine.StartSensorCycle());
    std::string json;
    ASSERT_TRUE(korvalis::proto::MessageToJson(machine.Service().CollectCurrentTelemetry(), &json).ok());
    ExpectGolden("machine_telemetry.json", Parse(json));
}

TEST_F(MachineGolden, HardwareInventory) {
    FixtureMachine machine(root_);
    ASSERT_TRUE(machine.StartSensorCycle());
    korvalis::GetHardwareInventoryRequest request;
    korvalis::GetHardwareInventoryResponse response;
    ASSERT_TRUE(machine.Service().GetHardwareInventory(nullptr, &request, &response).ok());
    std::string json;
    ASSERT_TRUE(korvalis::proto::MessageToJson(response.current_inventory(), &json).ok());
    ExpectGolden("machine_inventory.json", Parse(json));
}

TEST_F(MachineGolden, InstalledSoftware) {
    Korvalis::SystemMonitoring::SoftwareMonitorOptions options;
    options.source = korvalis::platform::CreateDpkgInstalledSoftware(root_);
    Korvalis::SystemMonitoring::SoftwareMonitor monitor(nullptr, std::move(options));
    const auto scan = monitor.ScanRegistry();
    ASSERT_TRUE(scan.has_value());
    Json::Value list(Json::arrayValue);
    for (const auto& s : *scan) {
        Json::Value v;
        v["name"] = s.name;
        v["version"] = s.version;
        v["publisher"] = s.publisher;
        v["install_date"] = s.install_date;
        v["install_location"] = s.install_location;
        v["uninstall_string"] = s.uninstall_string;
        v["size_bytes"] = Json::Int64(s.size_bytes);
        v["registry_key"] = s.registry_key;
        list.append(v);
    }
    ExpectGolden("machine_software.json", list);
}

}  // namespace
