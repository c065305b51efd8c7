/*
 * Exercises the storage inventory in three layers: parsing mountinfo and diskstats fixtures,
 * resolving whole disks and drive identities from a sysfs tree, and StorageInfoBuilder. The
 * builder joins volumes, capacity, counter-based rates, sidecar sensors and cached SMART results
 * into DiskInfo records. StorageRig supplies fake volumes, counters and smartctl runner plus a
 * settable clock, so tests move `now` between Build calls to drive rate intervals and SMART cache
 * expiry. ApplySmartData is checked on its own for thermal states, health status and temperature
 * marks. The last test runs builds and baseline resets from four threads on one builder.
 */
#include "Core/hardware-monitoring/inventory/storage_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/inventory/physical_drives.h"
#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/disk_drives.h"
#include "platform/fake/fake_smartctl_runner.h"
#include "platform/fake/fake_storage_sources.h"
#include "platform/files.h"

namespace korvalis::hardware {
namespace {

// Root of a fake filesystem tree holding proc and sysfs fixtures; the parsers and resolvers take
// it as their root, so no test reads the host's real /proc or /sys.
const std::string kStorage = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/storage";
// Directory of canned smartctl JSON replies; the trailing slash lets file names be appended
// directly.
const std::string kSmartctl = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/smartctl/";
// The rig's clock is in nanoseconds, so time steps are written as multiples of this.
constexpr std::int64_t kSecond = 1'000'000'000;
// 1073741824 bytes; capacity fixtures are written in these units so the expected GiB figures read
// off directly.
constexpr std::uint64_t kGiB = 1ull << 30;

// Shared by two tests: the block volumes that selection keeps from the fixture mountinfo, with
// devices resolved against the fixture sysfs tree.
std::vector<platform::VolumeEntry> FixtureVolumes() {
    // A missing or unreadable fixture gives empty text, which parses to no mounts, so a later
    // assertion fails rather than the helper throwing.
    auto text = platform::ReadFileBounded(kStorage + "/proc/self/mountinfo").value_or("");
    return platform::SelectBlockVolumes(platform::ParseMountInfo(text),
                                        platform::SysfsBlockDeviceResolver(kStorage));
}

TEST(StorageSources, MountInfoWithBindOverlayAndEscapes) {
    const auto mounts =
        platform::ParseMountInfo(platform::ReadFileBounded(kStorage + "/proc/self/mountinfo").value_or(""));
    // The fixture holds twelve lines, one of them malformed; the rest keep file order, which the
    // index checks below rely on.
    ASSERT_EQ(mounts.size(), 11u);  // the malformed line is skipped
    // The mount point is stored unescaped, so the space inside it stays a real space.
    EXPECT_EQ(mounts[4].mount_point, "/mnt/data disk");
    EXPECT_EQ(mounts[5].root, "/exports/home");
    EXPECT_EQ(mounts[7].fs_type, "overlay");
    EXPECT_EQ(mounts[2].major, 259u);
    EXPECT_EQ(mounts[2].source, "/dev/nvme0n1p2");

    const auto volumes = FixtureVolumes();
    std::vector<std::string> points, devices;
    for (const auto& v : volumes) {
        points.push_back(v.mount_point);
        devices.push_back(v.device);
    }
    // Overlay, tmpfs, proc, the squashfs image and the subtree bind mount are not volumes; the
    // second mount of the root device keeps the shorter mount point.
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot/efi", "/mnt/data disk", "/srv/btrfs"}));
    EXPECT_EQ(devices, (std::vector<std::string>{"nvme0n1p2", "nvme0n1p1", "sda1", "vda1"}));
    // With a sysfs root that holds no block devices nothing resolves, so every mount is dropped
    // and no volume is kept.
    EXPECT_TRUE(
        platform::SelectBlockVolumes(mounts, platform::SysfsBlockDeviceResolver(kStorage + "/nowhere"))
            .empty());
}

TEST(StorageSources, DiskStatsRows) {
    const auto rows =
        platform::ParseDiskStats(platform::ReadFileBounded(kStorage + "/proc/diskstats").value_or(""));
    // Rows whose counters do not parse as numbers, or that are too short, are dropped whole rather
    // than kept with zeroed fields.
    ASSERT_EQ(rows.size(), 7u);  // "vda1 junk" and the short row are skipped
    const auto& sda = rows[1];
    EXPECT_EQ(sda.name, "sda");
    EXPECT_EQ(sda.reads_completed, 120000u);
    EXPECT_EQ(sda.sectors_read, 9600000u);
    EXPECT_EQ(sda.read_ms, 40000u);
    EXPECT_EQ(sda.writes_completed, 80000u);
    EXPECT_EQ(sda.sectors_written, 6400000u);
    EXPECT_EQ(sda.write_ms, 90000u);
    EXPECT_EQ(sda.in_flight, 2u);
    EXPECT_EQ(sda.io_ms, 100000u);
    EXPECT_EQ(rows[2].name, "sda1");  // rows with only the classic eleven counters count too
    // The counter reader is rooted at the fixture tree and looks up a row by device name; an
    // unknown device gives an empty result, not a zeroed row.
    auto counters = platform::MakeLinuxDiskCounters(kStorage);
    EXPECT_EQ(counters->Read("nvme0n1p2")->reads_completed, 499000u);
    EXPECT_FALSE(counters->Read("sdz"));
}

TEST(StorageSources, OneDiskStatsRowByName) {
    const std::string text = platform::ReadFileBounded(kStorage + "/proc/diskstats").value_or("");
    // Each case is a device name and its expected reads_completed, looked up straight in the text
    // without parsing every row.
    const struct {
        const char* device;
        std::optional<std::uint64_t> reads;  // nullopt: no row
    } cases[] = {
        {"sda", 120000},         {"sda1", 119000},  // a name that another one starts with matches only itself
        {"nvme0n1p2", 499000},   {"loop0", 0},         {"vda", 50938},
        {"vda1", std::nullopt},  // malformed counters
        {"short", std::nullopt}, {"sd", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // has_value must agree with the case before the row is dereferenced, which is why the
        // ASSERT stops the iteration on a mismatch.
        const auto row = platform::FindDiskStatsRow(text, c.device);
        ASSERT_EQ(row.has_value(), c.reads.has_value());
        if (!row) continue;
        EXPECT_EQ(row->name, c.device);
        EXPECT_EQ(row->reads_completed, *c.reads);
    }
}

// The reader keeps the file open and reads it again from the start: a later read sees new
// counters, also when the file has become shorter. Past 1 MiB (thousands of loop and mapper
// devices) the file is still read whole; one beyond the reader's cap gives no row at all rather
// than rows from a cut text.
TEST(StorageSources, KeptDiskStatsReadAgain) {
    // The pid and test name keep this directory apart from parallel runs of the suite or of other
    // tests.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("diskstats_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "proc");
    const auto file = dir / "proc" / "diskstats";
    auto overwrite = [&](const std::string& text) {
        // Truncating the same path, rather than writing a new file and renaming it, keeps the
        // reader's open handle pointing at the changed content.
        std::ofstream(file, std::ios::trunc) << text;  // in place: same file, as /proc is
    };
    // The 300 leading spaces make the first text longer than the later two-row text, so the second
    // read checks that stale bytes past the new end are not parsed.
    overwrite(std::string(300, ' ') + "8 0 sda 1 0 2 3 4 0 5 6 0 7 8\n");
    auto counters = platform::MakeLinuxDiskCounters(dir);
    ASSERT_TRUE(counters->Read("sda"));
    EXPECT_EQ(counters->Read("sda")->reads_completed, 1u);
    overwrite("8 0 sda 11 0 2 3 4 0 5 6 0 7 8\n8 1 sdb 9 0 2 3 4 0 5 6 0 7 8\n");
    EXPECT_EQ(counters->Read("sda")->reads_completed, 11u);
    EXPECT_EQ(counters->Read("sdb")->reads_completed, 9u);
    // An empty file yields no rows, so the earlier "sda" counters are not reported again.
    overwrite("");
    EXPECT_FALSE(counters->Read("sda"));

    // Builds text of at least filler_bytes from one sda row and repeated loop1 rows, then puts the
    // nvme0n1 row last, so that row is only found if the whole file was read.
    auto with_filler = [&](std::size_t filler_bytes) {
        std::string text = "8 0 sda 5 0 2 3 4 0 5 6 0 7 8\n";
        const std::string loop = "7 1 loop1 1 0 2 3 4 0 5 6 0 7 8\n";
        while (text.size() < filler_bytes) text += loop;
        overwrite(text + "259 0 nvme0n1 123456789 0 2 3 4 0 5 6 0 7 8\n");
    };
    // 3 << 19 is 1.5 MiB of text; the nvme0n1 row sits past the first MiB and must still be found.
    with_filler(3 << 19);
    ASSERT_TRUE(counters->Read("nvme0n1"));
    EXPECT_EQ(counters->Read("nvme0n1")->reads_completed, 123456789u);
    // 5 << 20 is 5 MiB, beyond the reader's cap; even sda in the first line is not reported, so no
    // rows come from a truncated read.
    with_filler(5 << 20);
    EXPECT_FALSE(counters->Read("sda"));
    EXPECT_FALSE(counters->Read("nvme0n1"));
    // The error_code overload keeps cleanup from throwing if the temp directory cannot be removed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(StorageSources, DrivesBehindBlockDevices) {
    const std::vector<std::pair<std::string, std::string>> whole = {
        {"sda1", "sda"}, {"nvme0n1p2", "nvme0n1"}, {"vda", "vda"}, {"dm-0", "sda"}};
    for (const auto& [dev, disk] : whole)
        EXPECT_EQ(platform::WholeDiskOf(dev, kStorage).value_or("?"), disk) << dev;
    // A name that would climb out of the sysfs root resolves to nothing, as does a partition that
    // the tree does not hold.
    EXPECT_FALSE(platform::WholeDiskOf("../etc", kStorage));
    EXPECT_FALSE(platform::WholeDiskOf("sdq9", kStorage));

    const auto sda = platform::ReadDriveIdentity("sda", kStorage);
    ASSERT_TRUE(sda);
    EXPECT_EQ(sda->model, "Samsung SSD 860 EVO 1TB");
    EXPECT_EQ(sda->serial_number, "S3Z9NB0K123456A");
    EXPECT_EQ(sda->firmware_version, "RVT04B6Q");
    EXPECT_EQ(sda->rotational, std::optional<bool>(false));
    // The sysfs size is counted in 512-byte sectors, so 1953525168 sectors give the byte size.
    EXPECT_EQ(sda->size_bytes, 1953525168ull * 512);
    const auto vda = platform::ReadDriveIdentity("vda", kStorage);
    ASSERT_TRUE(vda);
    EXPECT_EQ(vda->model, "");  // a numeric virtio vendor id is not a model
    EXPECT_FALSE(platform::ReadDriveIdentity("nope", kStorage));

    // The bus as sysfs shows it, never a guess; a virtio disk's rotational flag is a default that
    // names no medium, so its type stays unknown.
    struct BusCase {
        const char* disk;
        const char* bus;
    };
    for (const auto& c : {BusCase{"nvme0n1", "NVMe"}, BusCase{"sda", "SATA"}, BusCase{"vda", "Virtio"},
                          BusCase{"sdb", "USB"}, BusCase{"dm-0", ""}}) {
        const auto id = platform::ReadDriveIdentity(c.disk, kStorage);
        ASSERT_TRUE(id) << c.disk;
        EXPECT_EQ(id->bus, c.bus) << c.disk;
    }

    // Keyed by mount point; each of the four fixture volumes gets the identity of the whole disk
    // behind its device.
    const auto map = BuildDriveLetterMap(FixtureVolumes(), kStorage);
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at("/").bus_type, "NVMe");
    EXPECT_TRUE(map.at("/").is_nvme);
    EXPECT_EQ(map.at("/").serial_number, "2108E4801234");
    EXPECT_EQ(map.at("/boot/efi").model, map.at("/").model);  // two volumes on one disk
    EXPECT_EQ(map.at("/mnt/data disk").bus_type, "SATA");
    EXPECT_TRUE(map.at("/mnt/data disk").is_ssd);
    EXPECT_FALSE(map.at("/srv/btrfs").is_ssd);
    EXPECT_TRUE(util::IsValidUtf8(map.at("/srv/btrfs").serial_number));
    // A byte that is not valid UTF-8 in the sysfs serial is replaced by U+FFFD, so the serial can
    // be carried as UTF-8 text.
    EXPECT_EQ(map.at("/srv/btrfs").serial_number,
              "virt-serial-\xEF\xBF\xBD"
              "01");
    EXPECT_EQ(map.at("/srv/btrfs").bus_type, "Virtio");
    EXPECT_EQ(map.at("/srv/btrfs").device_type, "Unknown");
    EXPECT_EQ(map.at("/").device_type, "NVMe");
    EXPECT_EQ(map.at("/mnt/data disk").device_type, "SSD");
}

// Builds a counter row with the seven fields the rate math uses; in_flight is fixed at 3, which
// the rate test reads back as queue_length.
platform::DiskStatsRow Row(std::uint64_t reads, std::uint64_t sectors_read, std::uint64_t read_ms,
                           std::uint64_t writes, std::uint64_t sectors_written, std::uint64_t write_ms,
                           std::uint64_t io_ms) {
    platform::DiskStatsRow r;
    r.reads_completed = reads;
    r.sectors_read = sectors_read;
    r.read_ms = read_ms;
    r.writes_completed = writes;
    r.sectors_written = sectors_written;
    r.write_ms = write_ms;
    r.io_ms = io_ms;
    r.in_flight = 3;
    return r;
}

// Fakes behind StorageInfoBuilder::Sources that a test can change between builds; the builder
// holds the shared pointers, so changes made after construction are seen by the next Build.
struct StorageRig {
    std::shared_ptr<platform::FakeVolumes> volumes = std::make_shared<platform::FakeVolumes>();
    std::shared_ptr<platform::FakeDiskCounters> counters = std::make_shared<platform::FakeDiskCounters>();
    std::shared_ptr<platform::FakeSmartctlRunner> runner = std::make_shared<platform::FakeSmartctlRunner>();
    // Starts at 100 s rather than zero, so a first sample is never taken at time zero.
    std::int64_t now = 100 * kSecond;
    // Read through smartctl_enabled on each build; SMART stays off unless a test sets this.
    bool smart = false;
    // Counts calls to make_smart_monitor, so tests can check that SMART monitors are created
    // lazily and only once per builder.
    int monitors_made = 0;

    StorageRig() {
        // "/gone" has no space entry, which the builder treats as a volume unmounted between
        // listing and statvfs; vda1 gets no counters.
        volumes->volumes = {{"/", "nvme0n1p2", 259, 2, "ext4"},
                            {"/gone", "sdb1", 8, 17, "ext4"},
                            {"/mnt/data disk", "sda1", 8, 1, "ext4"},
                            {"/srv/btrfs", "vda1", 254, 1, "btrfs"}};
        // The extra 5 bytes show that total_gb truncates 512 GiB + 5 to 512 while usage_percent
        // keeps the exact bytes.
        volumes->spaces["/"] = {512 * kGiB + 5, 100 * kGiB, 90 * kGiB};
        volumes->spaces["/mnt/data disk"] = {1000 * kGiB, 250 * kGiB, 250 * kGiB};
        volumes->spaces["/srv/btrfs"] = {kGiB * 9 / 10, kGiB / 2, kGiB / 2};
        counters->Set("nvme0n1p2", Row(1000, 8000, 500, 2000, 16000, 800, 10000));
        // All-zero counters for sda1 keep its rates at zero across builds, so it serves as the
        // volume without I/O.
        counters->Set("sda1", Row(0, 0, 0, 0, 0, 0, 0));
        // smartctl counts as usable only when its path both exists and is trusted; clearing
        // trusted disables it.
        runner->existing = {"/usr/sbin/smartctl"};
        runner->trusted = {"/usr/sbin/smartctl"};
        // Device discovery goes through the scan reply; per-drive replies are added by the tests
        // that need them.
        runner->Reply("--scan --json", 0, platform::ReadFileBounded(kSmartctl + "scan.json").value_or(""));
    }

    StorageInfoBuilder::Sources Sources() {
        StorageInfoBuilder::Sources s;
        s.volumes = volumes;
        s.counters = counters;
        s.sys_root = kStorage;
        // The lambdas capture this, so the rig must outlive every builder made from its Sources.
        s.clock = [this] { return now; };
        s.smartctl_enabled = [this] { return smart; };
        s.make_smart_monitor = [this] {
            ++monitors_made;
            // The mapper turns a mount point into the disk smartctl is run on; mounts it does not
            // know get an empty name, so no SMART data is fetched for them.
            return std::make_unique<SmartMonitor>(runner, [](const std::string& drive) -> std::string {
                if (drive == "/") return "nvme0n1";
                if (drive == "/mnt/data disk") return "sda";
                return "";
            });
        };
        return s;
    }
};

// Returns the record whose drive_letter equals the mount point; on a miss it records a test
// failure and returns an empty static record, so the caller's later checks fail without dangling
// references.
const DiskInfo& Find(const std::vector<DiskInfo>& disks, const std::string& mount) {
    for (const auto& d : disks) {
        if (d.drive_letter == mount) return d;
    }
    static const DiskInfo none;
    ADD_FAILURE() << "no record for " << mount;
    return none;
}

TEST(StorageBuild, VolumesCapacityAndDrives) {
    StorageRig rig;
    StorageInfoBuilder builder(rig.Sources());
    const auto disks = builder.Build(nullptr);
    // Four fake volumes were listed, but "/gone" has no statvfs result and is dropped rather than
    // reported with zero capacity.
    ASSERT_EQ(disks.size(), 3u);  // "/gone" was unmounted between listing and statvfs
    const auto& root = Find(disks, "/");
    EXPECT_EQ(root.total_gb, 512);
    // Free is what users can write (90 GiB of the 100 GiB free blocks); the share is of
    // used plus available, as df shows it.
    EXPECT_EQ(root.free_gb, 90);
    // Used is total minus free blocks: 512 GiB + 5 − 100 GiB = 412 GiB + 5; blocks reserved for
    // root count as used, not free.
    EXPECT_EQ(root.used_gb, 412);
    // The share divides used by used plus available: (412 GiB + 5) / (412 GiB + 5 + 90 GiB).
    EXPECT_NEAR(root.usage_percent, (412.0 * kGiB + 5) / (502.0 * kGiB + 5) * 100.0, 1e-9);
    EXPECT_EQ(root.device_type, "NVMe");
    EXPECT_EQ(root.interface_type, "NVMe");
    EXPECT_EQ(root.model, "WDC WDS100T2B0C-00PXH0");
    // No SMART or sidecar data, so the thresholds are the defaults for the drive type.
    EXPECT_EQ(root.temperature_warning_threshold, 70);
    EXPECT_TRUE(root.supports_trim);
    const auto& data = Find(disks, "/mnt/data disk");
    EXPECT_EQ(data.device_type, "SSD");
    EXPECT_EQ(data.interface_type, "SATA");
    const auto& tiny = Find(disks, "/srv/btrfs");
    EXPECT_EQ(tiny.total_gb, 0);
    EXPECT_EQ(tiny.total_bytes, kGiB * 9 / 10);
    // Used is 0.9 − 0.5 = 0.4 GiB and used plus available is 0.9 GiB, giving about 44.4 % although
    // total_gb is 0.
    EXPECT_NEAR(tiny.usage_percent, double(kGiB * 9 / 10 - kGiB / 2) / double(kGiB * 9 / 10) * 100.0, 1e-9);
    EXPECT_EQ(tiny.device_type, "Unknown");
    EXPECT_EQ(tiny.interface_type, "Virtio");
    EXPECT_EQ(tiny.model, "Unknown");
    EXPECT_EQ(tiny.temperature_critical_threshold, 60);
    EXPECT_FALSE(tiny.supports_trim);
    EXPECT_EQ(tiny.available_spare_percent, 0.0);  // no health data: no spare figure
    EXPECT_EQ(tiny.available_spare_threshold, 0.0);
    EXPECT_EQ(root.smart_status, "Unknown");
    EXPECT_EQ(rig.monitors_made, 0);  // SMART switched off: no monitor, no smartctl
}

// A volume's share of space used comes from its byte counts whatever its size: a small one (a
// /boot/efi of 64 MiB) filled to the brim is full, not 0 % used because it holds under 1 GiB.
TEST(StorageBuild, SmallVolumesShareFromTheirBytes) {
    // Each case lists the statvfs triple, the expected share and the expected used bytes, traced
    // as used = total − free blocks and share = used / (used + available).
    constexpr std::uint64_t kMiB = 1ull << 20;
    struct Case {
        const char* mount;
        platform::VolumeSpace space;  // total, free blocks, free for users
        double share;
        std::uint64_t used;
    } cases[] = {
        {"/boot/efi", {64 * kMiB, 0, 0}, 100.0, 64 * kMiB},
        // Full for users, with blocks still kept for root: df says 100 % too.
        {"/boot", {64 * kMiB, 3 * kMiB, 0}, 100.0, 61 * kMiB},
        {"/mnt/half", {kMiB, kMiB / 2, kMiB / 2}, 50.0, kMiB / 2},
        {"/mnt/empty", {64 * kMiB, 64 * kMiB, 60 * kMiB}, 0.0, 0},
        {"/mnt/nothing", {0, 0, 0}, 0.0, 0},
        {"/mnt/large",
         {3 * kGiB + kMiB, kGiB, kGiB},
         (2.0 * kGiB + kMiB) / (3.0 * kGiB + kMiB) * 100.0,
         2 * kGiB + kMiB},
    };
    StorageRig rig;
    rig.volumes->volumes.clear();
    rig.volumes->spaces.clear();
    for (const Case& c : cases) {
        // Every case sits on the same loop0 device with no counters set, so only capacity differs
        // between records.
        rig.volumes->volumes.push_back({c.mount, "loop0", 7, 0, "ext4"});
        rig.volumes->spaces[c.mount] = c.space;
    }
    StorageInfoBuilder builder(rig.Sources());
    const auto disks = builder.Build(nullptr);
    ASSERT_EQ(disks.size(), std::size(cases));
    for (const Case& c : cases) {
        const DiskInfo& d = Find(disks, c.mount);
        EXPECT_NEAR(d.usage_percent, c.share, 1e-9) << c.mount;
        EXPECT_EQ(d.total_bytes, c.space.total_bytes) << c.mount;
        EXPECT_EQ(d.used_bytes, c.used) << c.mount;
        EXPECT_EQ(d.free_bytes, c.space.available_bytes) << c.mount;
        EXPECT_EQ(d.total_gb, static_cast<std::int32_t>(c.space.total_bytes >> 30)) << c.mount;
    }
}

// Each Build samples the counters and rates come from the difference to the previous sample, so
// the first build only sets a baseline.
TEST(StorageBuild, RatesFromCounterDeltas) {
    StorageRig rig;
    StorageInfoBuilder builder(rig.Sources());
    auto first = builder.Build(nullptr);
    EXPECT_EQ(Find(first, "/").read_speed_mbps, 0.0);
    EXPECT_EQ(Find(first, "/").read_iops, 0u);

    rig.now += 2 * kSecond;
    // Over 2 s: 2048 sectors × 512 B = 1 MiB read gives 0.5 MB/s; 4096 sectors gives 1.0; 100
    // reads gives 50 IOPS; 50 writes gives 25 IOPS.
    rig.counters->Set("nvme0n1p2", Row(1100, 8000 + 2048, 700, 2050, 16000 + 4096, 900, 11000));
    auto second = builder.Build(nullptr);
    const auto& r = Find(second, "/");
    EXPECT_DOUBLE_EQ(r.read_speed_mbps, 0.5);
    EXPECT_DOUBLE_EQ(r.write_speed_mbps, 1.0);
    EXPECT_EQ(r.read_iops, 50u);
    EXPECT_EQ(r.write_iops, 25u);
    // Latency is busy time per operation: 200 ms / 100 reads = 2.0, 100 ms / 50 writes = 2.0;
    // combined it is 300 ms / 150 = 2.0.
    EXPECT_DOUBLE_EQ(r.read_latency_ms, 2.0);
    EXPECT_DOUBLE_EQ(r.write_latency_ms, 2.0);
    EXPECT_DOUBLE_EQ(r.average_response_time_ms, 2.0);
    // io_ms grew by 1000 over a 2000 ms interval, so the device was busy 50 % of the time.
    EXPECT_DOUBLE_EQ(r.active_time_percent, 50.0);
    EXPECT_EQ(r.queue_length, 3u);
    EXPECT_EQ(Find(second, "/mnt/data disk").read_speed_mbps, 0.0);  // no I/O there

    // A second reader right after the first shares the last interval's figures and leaves the
    // baseline alone, instead of dividing a few milliseconds of I/O.
    rig.now += StorageInfoBuilder::kMinSampleNs - 1;
    rig.counters->Set("nvme0n1p2", Row(1200, 20000, 800, 2100, 30000, 1000, 12000));
    EXPECT_DOUBLE_EQ(Find(builder.Build(nullptr), "/").read_speed_mbps, 0.5);
    EXPECT_EQ(Find(builder.Build(nullptr), "/").read_iops, 50u);
    // Restores the counters the baseline already holds, so the backwards step below is measured
    // against them.
    rig.counters->Set("nvme0n1p2", Row(1100, 8000 + 2048, 700, 2050, 16000 + 4096, 900, 11000));

    // Counters that went backwards (device re-created): no rate, the new sample is the baseline.
    rig.now += kSecond;
    // Every counter is now below the baseline; unsigned subtraction would wrap, so the builder
    // reports no rate and keeps this row as the new baseline.
    rig.counters->Set("nvme0n1p2", Row(10, 10, 10, 10, 10, 10, 10));
    EXPECT_EQ(Find(builder.Build(nullptr), "/").read_speed_mbps, 0.0);
    rig.now += kSecond;
    // 2048 sectors in one second is 1 MiB/s, measured from the row that replaced the baseline.
    rig.counters->Set("nvme0n1p2", Row(20, 10 + 2048, 20, 10, 10, 10, 510));
    EXPECT_DOUBLE_EQ(Find(builder.Build(nullptr), "/").read_speed_mbps, 1.0);

    // After a reset the next build only records a baseline.
    builder.ResetBaselines();
    rig.now += kSecond;
    rig.counters->Set("nvme0n1p2", Row(40, 10 + 4096, 40, 10, 10, 10, 1010));
    EXPECT_EQ(Find(builder.Build(nullptr), "/").read_speed_mbps, 0.0);

    // Records of an earlier build get new rates from the counters; capacity stays as built.
    rig.now += kSecond;
    // This build's sample becomes the baseline that RefreshRates measures from two seconds later.
    auto cached = builder.Build(nullptr);
    // Free space drops to zero, but RefreshRates only rewrites rate fields, so the cached free_gb
    // stays 90.
    rig.volumes->spaces["/"] = {512 * kGiB, 0, 0};
    rig.now += 2 * kSecond;
    // 8192 more sectors over 2 s is 4 MiB / 2 s = 2.0 MB/s.
    rig.counters->Set("nvme0n1p2", Row(40, 10 + 4096 + 8192, 40, 10, 10, 10, 1010));
    builder.RefreshRates(cached);
    EXPECT_DOUBLE_EQ(Find(cached, "/").read_speed_mbps, 2.0);
    EXPECT_EQ(Find(cached, "/").free_gb, 90);
    EXPECT_EQ(Find(cached, "/mnt/data disk").read_speed_mbps, 0.0);

    // A device without counters keeps its defaults.
    rig.counters->Remove("nvme0n1p2");
    DiskInfo lone;
    lone.drive_letter = "/";
    // With no counter row for the device, the call reports failure and leaves the record's rate
    // fields untouched.
    EXPECT_FALSE(builder.ReadDiskPerformance(lone, "nvme0n1p2"));
    EXPECT_EQ(lone.read_speed_mbps, 0.0);
}

// Builds one sidecar sensor reading; Hardware carries the drive model that the builder matches
// against each record's model.
LHMSensorData Storage(const std::string& hardware, const std::string& type, const std::string& name,
                      double v) {
    LHMSensorData s;
    s.Hardware = hardware;
    s.Type = type;
    s.Name = name;
    s.Value = v;
    return s;
}

TEST(StorageBuild, SidecarSensorsMatchByModel) {
    StorageRig rig;
    StorageInfoBuilder builder(rig.Sources());
    auto sensors = std::make_shared<AllSensorData>();
    // The WDC entries carry the root drive's model and the Samsung entries the sda model; "Some
    // Other Disk" matches no record, so its 99 must appear nowhere.
    sensors->storage = {Storage("WDC WDS100T2B0C-00PXH0", "Temperature", "Temperature", 0),
                        Storage("WDC WDS100T2B0C-00PXH0", "Level", "Available Spare", 98),
                        Storage("WDC WDS100T2B0C-00PXH0", "Level", "Available Spare Threshold", 10),
                        Storage("WDC WDS100T2B0C-00PXH0", "Level", "Percentage Used", 4),
                        Storage("WDC WDS100T2B0C-00PXH0", "TimeSpan", "Power On Time", 5311.9),
                        Storage("Samsung SSD 860 EVO 1TB", "Data", "Data Written", 1234.5),
                        Storage("Samsung SSD 860 EVO 1TB", "Load", "Total Activity", 17),
                        Storage("Samsung SSD 860 EVO 1TB", "Temperature", "Temperature", 38),
                        Storage("Samsung SSD 860 EVO 1TB", "Temperature", "Temperature 2", 33),
                        Storage("Unknown Device", "Temperature", "Temperature", 45),
                        Storage("Some Other Disk", "Temperature", "Temperature", 99)};
    const auto disks = builder.Build(sensors);
    const auto& root = Find(disks, "/");
    // A reading of 0 is taken as the value rather than ignored, and min_temperature follows it.
    EXPECT_EQ(root.temperature_celsius, 0.0);
    EXPECT_EQ(root.min_temperature, 0.0);
    EXPECT_EQ(root.available_spare_percent, 98);
    EXPECT_EQ(root.available_spare_threshold, 10);
    EXPECT_EQ(root.percentage_used, 4);
    // The fractional hours are truncated, 5311.9 to 5311.
    EXPECT_EQ(root.power_on_hours, 5311u);
    const auto& data = Find(disks, "/mnt/data disk");
    EXPECT_EQ(data.data_units_written, 1234u);
    // Data Written is in GiB: 1234.5 × 1073741824 bytes, while data_units_written keeps only the
    // whole 1234.
    EXPECT_EQ(data.total_bytes_written, static_cast<std::uint64_t>(1234.5 * 1073741824.0));
    EXPECT_EQ(data.active_time_percent, 17);
    // With two temperature sensors the current value is 33 from "Temperature 2", while max and min
    // span both readings, 38 and 33.
    EXPECT_EQ(data.temperature_celsius, 33);
    EXPECT_EQ(data.max_temperature, 38);
    EXPECT_EQ(data.min_temperature, 33);
    // A record whose model stayed "Unknown" takes sensors of hardware named "Unknown ...".
    EXPECT_EQ(Find(disks, "/srv/btrfs").temperature_celsius, 45);
}

TEST(StorageMerge, SmartThermalStatesAndHealth) {
    struct Thermal {
        double temp;
        double shown;
        std::string state;
        bool throttling;
    };
    // 135 is shown as 130 and the stored maximum 300 as 130 too, so reported temperatures are
    // capped at 130; 70.0 throttles while 69.9 only warns.
    for (const auto& c : {Thermal{135, 130, "Critical", true}, Thermal{70.0, 70.0, "Throttled", true},
                          Thermal{69.9, 69.9, "Warning", false}, Thermal{59.9, 59.9, "Normal", false}}) {
        DiskInfo d;
        SmartData s;
        s.temperature_celsius = c.temp;
        s.max_temperature = 300;
        ApplySmartData(d, s);
        EXPECT_EQ(d.temperature_celsius, c.shown) << c.temp;
        EXPECT_EQ(d.thermal_state, c.state) << c.temp;
        EXPECT_EQ(d.thermal_throttling_active, c.throttling) << c.temp;
        EXPECT_EQ(d.max_temperature, 130.0);
        // smart_supported is left false here, so the health status is not touched even though a
        // temperature was merged.
        EXPECT_EQ(d.smart_status, "Unknown");  // SMART not supported: left alone
    }
    struct Health {
        bool passed;
        std::uint8_t used;
        std::uint8_t warning;
        std::string status;
    };
    // Wear over 90 % gives Warning, exactly 90 stays Good, a nonzero critical warning or a failed
    // self-assessment gives Critical.
    for (const auto& c : {Health{true, 91, 0, "Warning"}, Health{true, 90, 0, "Good"},
                          Health{true, 10, 4, "Critical"}, Health{false, 0, 0, "Critical"}}) {
        DiskInfo d;
        SmartData s;
        s.smart_supported = true;
        s.smart_passed = c.passed;
        s.is_nvme = true;
        s.percentage_used = c.used;
        s.critical_warning = c.warning;
        s.available_spare_percent = 100;
        s.model = "NVMe X";
        ApplySmartData(d, s);
        EXPECT_EQ(d.smart_status, c.status) << int(c.used) << "/" << int(c.warning);
        EXPECT_EQ(d.model, "NVMe X");
        EXPECT_EQ(d.available_spare_percent, 100);
    }
}

// The drive's own marks replace the type defaults. Where a warning would not come before the
// critical mark, the drive's limit stays and the other mark moves to the gap the defaults keep.
TEST(StorageMerge, DriveTemperatureMarksOverTypeDefaults) {
    struct Case {
        const char* name;
        // Each case gives the type defaults, the drive's marks (0 means the drive gave none) and
        // the pair expected after the merge.
        std::int32_t default_warning, default_critical;  // as the type gives them
        std::int32_t drive_warning, drive_critical;      // as the parser read them, 0: none
        std::int32_t warning, critical;
    } cases[] = {
        {"NVMe with both", 70, 80, 82, 85, 82, 85},
        {"no marks: the defaults", 70, 80, 0, 0, 70, 80},
        {"SCT one figure, SSD", 70, 80, 70, 70, 60, 70},
        {"SCT one figure, HDD", 50, 60, 60, 60, 50, 60},
        {"SCT below the defaults", 50, 60, 45, 55, 45, 55},
        {"SAS trip above the default", 50, 60, 0, 68, 50, 68},
        {"trip below the default warning", 50, 60, 0, 45, 35, 45},
        {"warning above critical", 70, 80, 90, 85, 70, 85},
        {"lone warning under the default critical", 70, 80, 75, 0, 75, 80},
        {"lone warning over the default critical", 70, 80, 84, 0, 84, 94},
        {"critical too low for a warning below it", 50, 60, 0, 8, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskInfo d;
        d.temperature_warning_threshold = c.default_warning;
        d.temperature_critical_threshold = c.default_critical;
        SmartData s;
        s.smart_supported = true;
        s.temperature_warning_threshold = c.drive_warning;
        s.temperature_critical_threshold = c.drive_critical;
        ApplySmartData(d, s);
        EXPECT_EQ(d.temperature_warning_threshold, c.warning);
        EXPECT_EQ(d.temperature_critical_threshold, c.critical);
    }
}

// Through the builder: marks from the cached SMART replies, defaults for a drive without SMART.
TEST(StorageBuild, DriveTemperatureMarksFromCachedSmart) {
    StorageRig rig;
    rig.smart = true;
    // nvme_thresholds.json supplies the root drive's own marks; ata_ssd.json supplies the data
    // disk's.
    rig.runner->Reply("-a -j /dev/nvme0n1", 0,
                      platform::ReadFileBounded(kSmartctl + "nvme_thresholds.json").value_or(""));
    rig.runner->Reply("-a -j /dev/sda", 0,
                      platform::ReadFileBounded(kSmartctl + "ata_ssd.json").value_or(""));
    StorageInfoBuilder builder(rig.Sources());
    struct Want {
        const char* mount;
        std::int32_t warning, critical;
    };
    // "/srv/btrfs" has no SMART mapping, so it keeps its type defaults of 50 and 60.
    const Want wants[] = {{"/", 82, 85}, {"/mnt/data disk", 60, 70}, {"/srv/btrfs", 50, 60}};
    const auto first = builder.Build(nullptr);
    const std::size_t runs = rig.runner->calls.size();
    // Inside the SMART cache interval, so the second build must reuse the stored marks without
    // running smartctl.
    rig.now += 30 * kSecond;
    const auto second = builder.Build(nullptr);
    EXPECT_EQ(rig.runner->calls.size(), runs);  // the marks come from the cache, not a new run
    for (const auto* disks : {&first, &second}) {
        for (const Want& w : wants) {
            SCOPED_TRACE(w.mount);
            EXPECT_EQ(Find(*disks, w.mount).temperature_warning_threshold, w.warning);
            EXPECT_EQ(Find(*disks, w.mount).temperature_critical_threshold, w.critical);
        }
    }
}

TEST(StorageBuild, SmartRefreshIsRateLimitedEvenWhenADriveFails) {
    StorageRig rig;
    rig.smart = true;
    rig.runner->Reply("-a -j /dev/nvme0n1", 0,
                      platform::ReadFileBounded(kSmartctl + "nvme.json").value_or(""));
    rig.runner->Reply("-a -j /dev/sda", 0,
                      "{ \"smartctl\": { \"exit_status\": 0 }, \"model_name\": ");  // cut off
    StorageInfoBuilder builder(rig.Sources());
    const auto first = builder.Build(nullptr);
    EXPECT_EQ(rig.monitors_made, 1);
    const auto& root = Find(first, "/");
    EXPECT_EQ(root.smart_status, "Good");
    EXPECT_EQ(root.temperature_celsius, 41);
    EXPECT_EQ(root.power_on_hours, 5311u);
    EXPECT_EQ(root.unsafe_shutdowns, 67u);
    EXPECT_EQ(root.percentage_used, 3);
    EXPECT_EQ(Find(first, "/mnt/data disk").smart_status, "Unknown");
    const std::size_t runs = rig.runner->calls.size();

    rig.now += 30 * kSecond;
    const auto second = builder.Build(nullptr);
    // 30 s after the first run no smartctl call is made; the cached status is still reported.
    EXPECT_EQ(rig.runner->calls.size(), runs);  // cached: no smartctl within 60 s
    EXPECT_EQ(Find(second, "/").smart_status, "Good");

    // 61 s after the first run the cache has expired and smartctl runs again, reusing the monitor
    // made on the first build.
    rig.now += 31 * kSecond;
    builder.Build(nullptr);
    EXPECT_GT(rig.runner->calls.size(), runs);
    EXPECT_EQ(rig.monitors_made, 1);
}

// A drive that gave no health data at all is not asked every minute; one with data still is.
TEST(StorageBuild, DriveWithoutHealthDataAskedRarely) {
    StorageRig rig;
    rig.smart = true;
    rig.runner->Reply("-a -j /dev/nvme0n1", 0,
                      platform::ReadFileBounded(kSmartctl + "nvme.json").value_or(""));
    StorageInfoBuilder builder(rig.Sources());
    // Counts runner calls whose command line names the device, so per-drive retry timing can be
    // checked.
    auto runsFor = [&](const std::string& device) {
        return std::count_if(rig.runner->calls.begin(), rig.runner->calls.end(),
                             [&](const std::string& call) { return call.find(device) != std::string::npos; });
    };
    builder.Build(nullptr);
    // No reply was set for /dev/sda, so that drive returns no health data.
    const auto sda = runsFor("/dev/sda");
    const auto nvme = runsFor("/dev/nvme0n1");
    ASSERT_GT(sda, 0);
    ASSERT_GT(nvme, 0);

    rig.now += 61 * kSecond;
    const auto minute = builder.Build(nullptr);
    // After 61 s the NVMe drive is asked again but sda is not, since it gave no data last time.
    EXPECT_EQ(runsFor("/dev/sda"), sda);
    EXPECT_GT(runsFor("/dev/nvme0n1"), nvme);
    EXPECT_EQ(Find(minute, "/").smart_status, "Good");
    EXPECT_EQ(Find(minute, "/mnt/data disk").smart_status, "Unknown");

    // Half an hour later sda is asked again, so a drive without data is retried after a longer
    // wait rather than dropped.
    rig.now += 30 * 60 * kSecond;
    builder.Build(nullptr);
    EXPECT_GT(runsFor("/dev/sda"), sda);
}

TEST(StorageBuild, NoUsableSmartctlLeavesHealthUnknown) {
    StorageRig rig;
    rig.smart = true;
    // smartctl exists but is not trusted, so the monitor must not run it at all, not even the
    // scan.
    rig.runner->trusted.clear();  // present but writable by others: never run
    StorageInfoBuilder builder(rig.Sources());
    const auto disks = builder.Build(nullptr);
    EXPECT_EQ(Find(disks, "/").smart_status, "Unknown");
    EXPECT_TRUE(rig.runner->calls.empty());
}

}  // namespace
}  // namespace korvalis::hardware

namespace korvalis::hardware {
namespace {

TEST(StorageThreads, ConcurrentBuildsAndResets) {
    StorageRig rig;
    rig.smart = true;
    rig.runner->Reply("-a -j /dev/nvme0n1", 0,
                      platform::ReadFileBounded(kSmartctl + "nvme.json").value_or(""));
    // Each clock read advances time by one second, so successive builds on any thread see an
    // interval wide enough to compute rates.
    std::atomic<std::int64_t> now{kSecond};
    auto sources = rig.Sources();
    sources.clock = [&] { return now.fetch_add(kSecond); };
    StorageInfoBuilder builder(sources);
    std::vector<std::thread> threads;
    // Four threads of 50 builds each; thread 0 also resets baselines every fifth iteration, so
    // resets interleave with rate updates on the shared builder.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t == 0 && i % 5 == 0) builder.ResetBaselines();
                // Each build, whatever the interleaving, must return all three volumes that have
                // capacity.
                EXPECT_EQ(builder.Build(nullptr).size(), 3u);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Concurrent first builds must still create exactly one SMART monitor.
    EXPECT_EQ(rig.monitors_made, 1);
}

}  // namespace
}  // namespace korvalis::hardware
