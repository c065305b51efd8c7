/*
 * Tests the SMART reading source against a fake smartctl runner and a fixture /sys tree. The
 * fixture tests cover several paths: volumes are mapped to whole disks, readings are grouped per
 * disk in mount order, and the results feed the snapshot builder; a switched-off, missing or
 * untrusted smartctl yields nothing. The conversion tests check ToReading case by case, for
 * validity and for clamping of the counters. Each fixture test builds its source through
 * MakeSource, whose monitor factory counts the monitors it makes.
 */
#include "smart_reading_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/database/smart_snapshot_builder.h"
#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "platform/disk_drives.h"
#include "platform/fake/fake_smartctl_runner.h"
#include "platform/fake/fake_storage_sources.h"
#include "platform/files.h"

namespace Korvalis::Service {
namespace {

using Database::SmartDriveReading;
using korvalis::hardware::SmartAttributeInfo;
using korvalis::hardware::SmartData;
using korvalis::hardware::SmartMonitor;

// kSmartctl ends in a slash, so Fixture can append a bare file name.
const std::string kStorage = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/storage";
const std::string kSmartctl = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/smartctl/";
const std::string kExe = "/usr/sbin/smartctl";

// An unreadable fixture becomes an empty reply rather than an exception.
std::string Fixture(const std::string& name) {
    return korvalis::platform::ReadFileBounded(kSmartctl + name).value_or("");
}

// Volumes on an NVMe disk, on an ATA disk (directly and through a mapped device) and on a
// virtual disk without SMART, over the storage fixture tree.
class SmartReadingAdapterTest : public ::testing::Test {
  protected:
    // Six volumes: two on nvme0n1, two reaching sda (one through dm-0), sdz1 with no disk under
    // /sys, and the virtual vda1; smartctl exists, is trusted and answers the scan.
    void SetUp() override {
        volumes_->volumes = {
            {"/", "nvme0n1p2", 259, 2, "ext4"},      {"/boot/efi", "nvme0n1p1", 259, 1, "vfat"},
            {"/home", "dm-0", 254, 0, "ext4"},       {"/mnt/data disk", "sda1", 8, 1, "ext4"},
            {"/media/gone", "sdz1", 8, 209, "ext4"}, {"/srv/btrfs", "vda1", 252, 1, "btrfs"}};
        runner_->existing = {kExe};
        runner_->trusted = {kExe};
        runner_->Reply("--scan --json", 0, Fixture("scan.json"));
    }

    // The lambdas capture this, so flipping enabled_ or editing runner_ later in a test changes
    // what an already built source sees.
    InventorySmartReadingSource MakeSource() {
        InventorySmartReadingSource::Sources s;
        s.volumes = volumes_;
        s.sys_root = kStorage;
        s.smartctl_enabled = [this] { return enabled_; };
        s.make_smart_monitor = [this] {
            ++monitors_made_;
            return std::make_unique<SmartMonitor>(runner_, [](const std::string& d) {
                // WholeDiskOf maps a partition such as sda1 to its disk under the fixture tree; an
                // empty string stands for no disk.
                return korvalis::platform::WholeDiskOf(d, kStorage).value_or("");
            });
        };
        // The source holds a mutex, so it cannot be moved; it is returned by value through
        // guaranteed copy elision.
        return InventorySmartReadingSource(std::move(s));
    }

    std::shared_ptr<korvalis::platform::FakeVolumes> volumes_ =
        std::make_shared<korvalis::platform::FakeVolumes>();
    std::shared_ptr<korvalis::platform::FakeSmartctlRunner> runner_ =
        std::make_shared<korvalis::platform::FakeSmartctlRunner>();
    bool enabled_ = true;
    int monitors_made_ = 0;
};

TEST_F(SmartReadingAdapterTest, HealthyAtaAndNvmeDrivesBecomeRecords) {
    runner_->Reply("-a -j /dev/sda", 0, Fixture("ata_ssd.json"));
    runner_->Reply("-a -j /dev/nvme0n1", 0, Fixture("nvme.json"));
    auto source = MakeSource();
    ASSERT_TRUE(source.Available());

    const std::vector<SmartDriveReading> drives = source.ReadDrives();
    // The six volumes collapse to three drives: nvme0n1 (2 mounts), sda (2, one through dm-0) and
    // vda (1).
    ASSERT_EQ(drives.size(), 3u);  // sdz1 has no disk under /sys
    EXPECT_EQ(drives[0].device, "nvme0n1");
    EXPECT_EQ(drives[0].mount_points, (std::vector<std::string>{"/", "/boot/efi"}));
    EXPECT_EQ(drives[1].device, "sda");
    EXPECT_EQ(drives[1].mount_points, (std::vector<std::string>{"/home", "/mnt/data disk"}));
    EXPECT_EQ(drives[2].device, "vda");
    EXPECT_FALSE(drives[2].valid);  // smartctl cannot open it

    // The builder drops the invalid vda reading, and each record's drive_letter is its drive's
    // first mount point.
    const auto records = Database::BuildSmartSnapshot(&source, true);
    ASSERT_EQ(records.size(), 2u);
    const auto& nvme = records[0];
    EXPECT_EQ(nvme.drive_letter, "/");
    EXPECT_EQ(nvme.device_model, "WDC WDS100T2B0C-00PXH0");
    EXPECT_EQ(nvme.serial_number, "2108E4801234");
    EXPECT_EQ(nvme.health_status, "Good");
    EXPECT_EQ(nvme.temperature_celsius, 41);
    EXPECT_EQ(nvme.power_on_hours, 5311);
    EXPECT_EQ(nvme.power_cycles, 842);
    // Life left is 100 minus the percentage used: 100 - 3 = 97.
    EXPECT_EQ(nvme.ssd_life_left, 97);  // 3 % used
    EXPECT_TRUE(nvme.attributes.empty());

    const auto& ata = records[1];
    EXPECT_EQ(ata.drive_letter, "/home");
    EXPECT_EQ(ata.device_model, "Samsung SSD 860 EVO 1TB");
    EXPECT_EQ(ata.health_status, "Good");
    EXPECT_EQ(ata.health_percentage, 100);
    EXPECT_EQ(ata.temperature_celsius, 35);
    EXPECT_EQ(ata.power_on_hours, 12345);
    EXPECT_EQ(ata.power_cycles, 1500);
    EXPECT_EQ(ata.crc_errors, 2);
    EXPECT_EQ(ata.ssd_life_left, 100);
    ASSERT_EQ(ata.attributes.size(), 8u);
    EXPECT_EQ(ata.attributes[0].name, "Reallocated_Sector_Ct");
    EXPECT_EQ(ata.attributes[0].threshold, 10);
    // Available, ReadDrives and the builder all ran, yet the factory ran only once.
    EXPECT_EQ(monitors_made_, 1);  // one monitor for both calls
}

TEST_F(SmartReadingAdapterTest, FailingDriveIsStoredAsBad) {
    // Exit bits 3, 4 and 6 describe the disk; the reply still counts.
    runner_->Reply("-a -j /dev/sda", 88, Fixture("failing_hdd.json"));
    auto source = MakeSource();
    const auto records = Database::BuildSmartSnapshot(&source, true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].drive_letter, "/home");
    EXPECT_EQ(records[0].device_model, "ST2000DM001-1CH164");
    EXPECT_EQ(records[0].health_status, "Bad");
    EXPECT_EQ(records[0].health_percentage, 0);
    EXPECT_EQ(records[0].pending_sectors, 128);
    EXPECT_EQ(records[0].uncorrectable_errors, 1324);
    EXPECT_EQ(records[0].temperature_celsius, 45);
}

TEST_F(SmartReadingAdapterTest, MissingOrSwitchedOffSmartctlYieldsNoDrives) {
    runner_->Reply("-a -j /dev/sda", 0, Fixture("ata_ssd.json"));

    // The inner scope ends the first source before the second one is built.
    enabled_ = false;
    {
        auto source = MakeSource();
        EXPECT_FALSE(source.Available());
        EXPECT_TRUE(source.ReadDrives().empty());
        // The runner's call list is still empty, which shows that the executable was never probed.
        EXPECT_TRUE(runner_->calls.empty());  // switched off: smartctl is not even looked for
        EXPECT_EQ(monitors_made_, 0);
    }

    enabled_ = true;
    runner_->existing.clear();
    auto source = MakeSource();
    EXPECT_FALSE(source.Available());
    EXPECT_TRUE(source.ReadDrives().empty());
    EXPECT_TRUE(Database::BuildSmartSnapshot(&source, true).empty());
    EXPECT_TRUE(runner_->calls.empty());

    // Present but writable by others: not used.
    runner_->existing = {kExe};
    // The same source is asked again after the first refusal, which shows that a failed lookup is
    // retried and not cached.
    runner_->trusted.clear();
    EXPECT_FALSE(source.Available());
    EXPECT_TRUE(runner_->calls.empty());

    // Installed later: found on the next call, with the same monitor.
    runner_->trusted = {kExe};
    EXPECT_TRUE(source.Available());
    EXPECT_EQ(source.ReadDrives().size(), 3u);
    // The monitor count stays at one across the failed and the successful lookups.
    EXPECT_EQ(monitors_made_, 1);
}

// A record with a model, SMART support and the given verdict, but with no attribute table and no
// NVMe data.
SmartData Supported(bool passed) {
    SmartData s;
    s.model = "Disk";
    s.smart_supported = true;
    s.smart_passed = passed;
    return s;
}

// A failed check with nothing backing it is invalid. An NVMe critical warning makes the reading
// not good, even when the check passed.
TEST(SmartReadingConversion, OnlyBackedVerdictsAreValid) {
    struct Case {
        const char* name;
        SmartData smart;
        bool valid;
        bool good;
    };
    SmartData identity_only;
    identity_only.model = "Disk";
    SmartData failed_with_table = Supported(false);
    failed_with_table.attributes.push_back(SmartAttributeInfo{});
    SmartData nvme_warning = Supported(false);
    nvme_warning.is_nvme = true;
    nvme_warning.critical_warning = 0x04;
    SmartData nvme_passed_but_warning = Supported(true);
    nvme_passed_but_warning.is_nvme = true;
    nvme_passed_but_warning.critical_warning = 0x01;
    const std::vector<Case> cases = {
        {"nothing read", SmartData{}, false, false},
        {"identity only", identity_only, false, false},
        {"support without verdict", Supported(false), false, false},
        {"passed", Supported(true), true, true},
        {"failed with attribute table", failed_with_table, true, false},
        {"NVMe critical warning", nvme_warning, true, false},
        {"NVMe passed with warning", nvme_passed_but_warning, true, false},
    };
    for (const auto& c : cases) {
        // Each case's name is streamed into the failure message, so a broken row is identified.
        const SmartDriveReading r = InventorySmartReadingSource::ToReading(c.smart);
        EXPECT_EQ(r.valid, c.valid) << c.name;
        EXPECT_EQ(r.health_good, c.good) << c.name;
    }
}

// NVMe wear of 120 % clamps life left to 0 rather than -20. NVMe takes media_errors (7) as its
// uncorrectable count. Counters above INT32_MAX clamp to 2147483647, while the 64-bit raw value
// passes through unchanged.
TEST(SmartReadingConversion, CountersAndWear) {
    SmartData s = Supported(true);
    s.is_nvme = true;
    s.percentage_used = 120;  // worn past its rating
    s.media_errors = 7;
    s.uncorrectable_errors = 99;
    s.power_cycles = 0xFFFFFFF0u;
    SmartAttributeInfo a;
    a.id = 199;
    a.threshold = 0xFFFFFFFFu;
    a.raw_value = 0x1FFFFFFFFULL;
    s.attributes.push_back(a);
    const SmartDriveReading r = InventorySmartReadingSource::ToReading(s);
    ASSERT_TRUE(r.life_left_percent.has_value());
    EXPECT_EQ(*r.life_left_percent, 0);
    EXPECT_EQ(r.uncorrectable_errors, 7);
    EXPECT_EQ(r.power_cycles, 2147483647);
    ASSERT_EQ(r.attributes.size(), 1u);
    EXPECT_EQ(r.attributes[0].threshold, 2147483647);
    EXPECT_EQ(r.attributes[0].raw_value, 0x1FFFFFFFFULL);  // the builder keeps the low 32 bits

    // The same data read as ATA has no wear figure and keeps uncorrectable_errors (99).
    s.is_nvme = false;
    const SmartDriveReading ata = InventorySmartReadingSource::ToReading(s);
    EXPECT_FALSE(ata.life_left_percent.has_value());
    EXPECT_EQ(ata.uncorrectable_errors, 99);
}

}  // namespace
}  // namespace Korvalis::Service
