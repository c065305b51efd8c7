/*
 * Tests the hardware inventory store, the SMART snapshot builder and the platform machine-info
 * readers. InventoryTest opens a fresh database per test, creates every table and fills CPU, GPU,
 * memory, disk and OS facts; Store hands them to StoreInventoryToDatabase, and the tests read the
 * tables back through Storage's Int and Text queries. A machine identity has to exist before any
 * snapshot is stored, so most tests call InitializeMachineIdentity first. The SMART tests feed
 * readings through FakeSmart, and the machine-info tests read a fixture directory tree as well as
 * the live system.
 */
#include <gtest/gtest.h>

#include "database_schema.h"
#include "db_test_support.h"
#include "grpc_database_ops.h"
#include "machine_identity_manager.h"
#include "platform/machine_info.h"
#include "smart_snapshot_builder.h"

namespace Korvalis::Database {
namespace {

using korvalis::service::GrpcDatabaseOps;
using korvalis::service::InventoryCpu;
using korvalis::service::InventoryGpu;
using korvalis::service::InventoryMemory;
using korvalis::service::InventoryOs;
using korvalis::service::InventoryVolume;
using testing::Storage;

class InventoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s_.manager));
        // The apostrophes in the CPU name and in the first disk model check that quoted text is
        // stored and read back intact.
        cpu_ = {"Vendor's CPU", 8, 16};
        // An empty GPU name is stored as "GPU Not Detected", as the history test expects.
        gpu_ = {"", 8192};
        mem_ = {16384};
        disks_ = {{"/", "SSD", 931, "Disk 'A'", "S1", "NVMe", "Maker"},
                  {"/home", "HDD", 100, "B", "S2", "SATA", "M"}};
    }
    bool Store() {
        return GrpcDatabaseOps::StoreInventoryToDatabase(*s_.handler, cpu_, gpu_, mem_, disks_, os_);
    }

    Storage s_{"inventory"};
    InventoryCpu cpu_;
    InventoryGpu gpu_;
    InventoryMemory mem_;
    std::vector<InventoryVolume> disks_;
    InventoryOs os_{"Debian GNU/Linux 12 (bookworm)", "6.1.0", "x64"};
};

// The signature holds only the CPU name, cores and threads, the RAM in MB, the GPU name and VRAM,
// the disk count, and each disk's mount and capacity. Changing a disk's serial or interface
// therefore leaves it unchanged.
TEST_F(InventoryTest, SignatureCoversOnlyTheIdentifyingFacts) {
    EXPECT_EQ(GrpcDatabaseOps::BuildSignature(cpu_, gpu_, mem_, disks_),
              "CPU:Vendor's CPU|8|16|RAM:16384|GPU:|8192|DISKS:2|/:931|/home:100|");
    EXPECT_EQ(GrpcDatabaseOps::BuildSignature(cpu_, gpu_, mem_, {}),
              "CPU:Vendor's CPU|8|16|RAM:16384|GPU:|8192|DISKS:0|");
    auto changed = disks_;
    changed[0].serial_number = "other";
    changed[0].interface_type = "USB";
    EXPECT_EQ(GrpcDatabaseOps::BuildSignature(cpu_, gpu_, mem_, changed),
              GrpcDatabaseOps::BuildSignature(cpu_, gpu_, mem_, disks_));
}

// Without an identity row, Store fails and writes no snapshot. Once the identity exists, the same
// call succeeds, so a failed call can simply be repeated.
TEST_F(InventoryTest, NothingIsStoredBeforeTheIdentityAndTheCallerMayRetry) {
    EXPECT_FALSE(Store());
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM hardware_inventory_snapshots"), 0);
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s_.handler,
                                                                  MachineFacts{"cpu", "", "h", "u", "os", ""})
                    .success);
    EXPECT_TRUE(Store());
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM hardware_inventory_snapshots"), 1);
}

// The first store gives six components: CPU, GPU, Memory, two disks and OS. Capacities are
// converted from MB to GB, so 16384 becomes 16.0 and 8192 becomes 8.0.
TEST_F(InventoryTest, HistoryGrowsOnlyWhenTheSignatureChanges) {
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s_.handler,
                                                                  MachineFacts{"cpu", "", "h", "u", "os", ""})
                    .success);
    ASSERT_TRUE(Store());
    EXPECT_EQ(
        s_.Text("SELECT change_detected || ':' || change_description FROM hardware_inventory_snapshots"),
        "0:Initial snapshot");
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM hardware_components"), 6);
    EXPECT_EQ(s_.Text("SELECT model FROM hardware_components WHERE component_type = 'CPU'"), "Vendor's CPU");
    EXPECT_EQ(s_.Text("SELECT model || '|' || vram_gb FROM hardware_components WHERE component_type = 'GPU'"),
              "GPU Not Detected|8.0");
    EXPECT_EQ(s_.Text("SELECT memory_capacity_gb FROM hardware_components WHERE component_type = 'Memory'"),
              "16.0");
    EXPECT_EQ(
        s_.Text(
            "SELECT component_id || '|' || component_index || '|' || model || '|' || disk_capacity_gb FROM "
            "hardware_components WHERE component_type = 'Disk' ORDER BY component_index LIMIT 1"),
        "/|0|Disk 'A'|931.0");
    EXPECT_EQ(
        s_.Text(
            "SELECT os_version || '|' || os_build || '|' || os_architecture FROM hardware_components WHERE "
            "component_type = 'OS'"),
        "Debian GNU/Linux 12 (bookworm)|6.1.0|x64");

    // An identical signature adds no snapshot row; only the memory change below adds a second row,
    // flagged change_detected = 1.
    ASSERT_TRUE(Store());  // unchanged
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM hardware_inventory_snapshots"), 1);
    mem_.total_mb = 32768;
    ASSERT_TRUE(Store());
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM hardware_inventory_snapshots"), 2);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM hardware_inventory_snapshots WHERE change_detected = 1"), 1);

    auto latest = LoadLatestInventorySnapshot(*s_.handler);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->change_detected);
    EXPECT_EQ(latest->snapshot_hash, GrpcDatabaseOps::BuildSignature(cpu_, gpu_, mem_, disks_));
    ASSERT_EQ(latest->components.size(), 6u);
    bool saw_memory = false;
    for (const auto& c : latest->components) {
        if (c.component_type == "Memory") {
            saw_memory = true;
            // 32768 MB / 1024 = 32.0 GB, read from the reloaded JSON properties.
            EXPECT_DOUBLE_EQ(c.properties["memory_capacity_gb"].asDouble(), 32.0);
        }
        if (c.component_type == "OS") {
            // The OS component carries no properties object, so it loads as null.
            EXPECT_TRUE(c.properties.isNull());
        }
    }
    EXPECT_TRUE(saw_memory);
}

// A stored properties text that does not read back, nested past what the parser takes
// included, leaves that component without properties: the others load, nothing throws.
TEST_F(InventoryTest, UnreadablePropertiesLeaveOnlyThatComponentWithout) {
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s_.handler,
                                                                  MachineFacts{"cpu", "", "h", "u", "os", ""})
                    .success);
    ASSERT_TRUE(Store());
    // 100000 nested brackets is deeper than the JSON reader accepts.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // One text is truncated JSON and the other is too deep; each replaces the stored Memory
    // properties in turn.
    for (const std::string& text : {std::string("{\"memory_capacity_gb\":"), deep}) {
        // Labels any failure with the first 20 characters of the text being tried.
        SCOPED_TRACE(text.substr(0, 20));
        auto update = s_.manager->Prepare(
            "UPDATE hardware_components SET properties = ? WHERE component_type = 'Memory'");
        ASSERT_TRUE(update && update->BindText(1, text));
        ASSERT_TRUE(update->Step());
        auto latest = LoadLatestInventorySnapshot(*s_.handler);
        ASSERT_TRUE(latest.has_value());
        ASSERT_EQ(latest->components.size(), 6u);
        for (const auto& c : latest->components) {
            if (c.component_type == "Memory") {
                EXPECT_TRUE(c.properties.isNull());
            } else if (c.component_type == "CPU") {
                // The CPU row was not touched, so its properties still parse as an object.
                EXPECT_TRUE(c.properties.isObject());
            }
        }
    }
}

// After Shutdown, storing reports failure and loading yields nullopt instead of throwing.
TEST_F(InventoryTest, ClosedDatabaseStoresNothing) {
    ASSERT_TRUE(s_.handler->Shutdown().success);
    EXPECT_FALSE(Store());
    EXPECT_FALSE(LoadLatestInventorySnapshot(*s_.handler).has_value());
}

// Returns whatever the test puts in `drives` and reports the `available` flag as set.
class FakeSmart : public SmartReadingSource {
  public:
    bool available = true;
    std::vector<SmartDriveReading> drives;
    bool Available() override { return available; }
    std::vector<SmartDriveReading> ReadDrives() override { return drives; }
};

SmartDriveReading Drive(const std::string& dev, std::vector<std::string> mounts, bool valid = true) {
    SmartDriveReading r;
    r.device = dev;
    r.mount_points = std::move(mounts);
    r.model = "Model " + dev;
    r.serial = "SER";  // the same serial on every drive must not merge them
    r.valid = valid;
    r.health_good = true;
    // 41.9 °C lets the test check that the temperature is truncated to 41, not rounded to 42.
    r.temperature_c = 41.9;
    r.power_on_hours = 1000;
    return r;
}

// Of the five readings, sdc is invalid and the second sda repeats a device, so three records
// remain in input order: sda, sdb and nvme0n1. sda's mounts are {"/home", "/"} and its record is
// expected under "/". sdb has no mounts and keeps its device name.
TEST(SmartSnapshotBuilderTest, OneRecordPerReadablePhysicalDrive) {
    FakeSmart fake;
    fake.drives = {Drive("sda", {"/home", "/"}), Drive("sdb", {}), Drive("sdc", {}, false),
                   Drive("sda", {"/"}), Drive("nvme0n1", {"/data"})};
    SmartAttributeReading a5{5, "Reallocated_Sector_Ct", 100, 100, 10, 12};
    SmartAttributeReading a231{231, "SSD_Life_Left", 87, 87, 0, 0};
    // The raw value 0x1FFFFFFFF keeps its low 32 bits, 0xFFFFFFFF, which reads as -1 as a signed
    // 32-bit int.
    SmartAttributeReading big{199, "UDMA_CRC_Error_Count", 200, 200, 0, 0x1FFFFFFFFULL};
    fake.drives[0].attributes = {a5, a231, big};
    fake.drives[4].life_left_percent = 93;
    fake.drives[1].health_good = false;

    auto records = BuildSmartSnapshot(&fake, true);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].drive_letter, "/");
    EXPECT_EQ(records[0].temperature_celsius, 41);
    // The reallocated count is attribute 5's raw value, 12; attribute 231's current value, 87, is
    // the SSD life left.
    EXPECT_EQ(records[0].reallocated_sectors, 12);
    EXPECT_EQ(records[0].ssd_life_left, 87);
    EXPECT_EQ(records[0].crc_errors, -1);  // low 32 bits of the raw value
    EXPECT_EQ(records[0].attributes.size(), 3u);
    EXPECT_EQ(records[1].drive_letter, "sdb");
    // health_good = false maps to "Bad" with 0 %. With no life attribute and no life_left_percent,
    // SSD life defaults to 100.
    EXPECT_EQ(records[1].health_status, "Bad");
    EXPECT_EQ(records[1].health_percentage, 0);
    EXPECT_EQ(records[1].ssd_life_left, 100);
    EXPECT_EQ(records[2].drive_letter, "/data");
    // nvme0n1 has no attributes, so its life comes from life_left_percent (93).
    EXPECT_EQ(records[2].ssd_life_left, 93);

    // A false second argument, a null source or an unavailable source each yields no records.
    EXPECT_TRUE(BuildSmartSnapshot(&fake, false).empty());
    EXPECT_TRUE(BuildSmartSnapshot(nullptr, true).empty());
    fake.available = false;
    EXPECT_TRUE(BuildSmartSnapshot(&fake, true).empty());
}

TEST(MachineInfoTest, ReadsFixtureTree) {
    const std::filesystem::path root = KORVALIS_FIXTURES_DIR "/database/machine";
    EXPECT_EQ(korvalis::platform::ReadMachineId(root), "5f2b7c0a9e4d4b8f8c1d2e3f4a5b6c7d");
    EXPECT_FALSE(korvalis::platform::ReadMachineId(root / "nowhere").has_value());
    // wlan0 is wireless, veth0 has no device and docker0 comes later; eth1 wins.
    EXPECT_EQ(korvalis::platform::FirstWiredMacAddress(root), "aa:bb:cc:00:11:22");
    // Without a machine tree the MAC reader returns an empty string, not an empty optional.
    EXPECT_EQ(korvalis::platform::FirstWiredMacAddress(root / "nowhere"), "");
    auto dmi = korvalis::platform::ReadDmiInfo(root);
    EXPECT_EQ(dmi.sys_vendor, "Example Systems");
    EXPECT_EQ(dmi.board_name, "EX-123");
    EXPECT_EQ(dmi.board_serial, "");
    EXPECT_EQ(korvalis::platform::ReadOsVersion(root).pretty_name, "Debian GNU/Linux 12 (bookworm)");
    // PRETTY_NAME may be single-quoted; the quotes are stripped.
    EXPECT_EQ(korvalis::platform::ParseOsReleasePrettyName("ID=x\nPRETTY_NAME='Quoted'\n"), "Quoted");
    // The explicit length 16 keeps the embedded NUL in the string. The brand is cut at the NUL and
    // its spaces trimmed.
    EXPECT_EQ(korvalis::platform::TrimCpuBrand(std::string("  Brand X  \0junk", 16)), "Brand X");
}

TEST(MachineInfoTest, LiveSourcesAnswer) {
    auto cpu = korvalis::platform::ReadCpuId();
#if defined(__x86_64__)
    // On x86-64 the CPUID vendor string is always 12 characters, three 4-byte registers.
    EXPECT_EQ(cpu.vendor.size(), 12u);
#endif
    EXPECT_FALSE(korvalis::platform::ComputerName().empty());
    auto facts = MachineIdentityManager::CollectFacts();
    EXPECT_FALSE(MachineIdentityManager::ComputeMachineId(facts).empty());
    EXPECT_FALSE(facts.os_version.empty());
}

}  // namespace
}  // namespace Korvalis::Database
