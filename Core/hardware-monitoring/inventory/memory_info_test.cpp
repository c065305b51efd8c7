/*
 * Checks the memory record and its counters against fixture trees under KORVALIS_FIXTURES_DIR,
 * where each directory (full, old_kernel, truncated, empty, missing) stands in for a /proc root.
 * Parser tests pin meminfo, swap and activity-file handling. Build tests pin how OS figures, the
 * installed module summary, counters and sidecar load combine. PDH tests pin rate arithmetic
 * between two samples and the monitor's behaviour over a fixture root.
 */
#include "Core/hardware-monitoring/inventory/memory_info.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "platform/memory_status.h"

namespace korvalis::hardware {
namespace {

const std::string kMemory = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/memory/";

// Two modules totalling 16384 MiB: an installed total larger than the fixture's OS total of 16236,
// so the replacement shows in the numbers.
MemoryModuleSummary SixteenGigabytes() {
    MemoryModuleSummary s;
    s.modules.resize(2);
    s.module_count = 2;
    s.bank_count = 2;
    s.memory_type = "DDR4";
    s.memory_speed = "3200 MHz";
    s.manufacturer = "Kingston";
    s.form_factor = "DIMM";
    s.total_mb = 16384;
    s.valid = true;
    return s;
}

TEST(MemoryStatusParse, MeminfoVariants) {
    const auto full =
        platform::ParseMemInfo("MemTotal:  1024 kB\nMemAvailable: 512 kB\nHugePages_Total: 3\nBad line\n");
    // Values in kB are scaled to bytes, so 1024 kB becomes 1048576.
    EXPECT_EQ(full.at("MemTotal"), 1024u * 1024u);
    EXPECT_EQ(full.at("HugePages_Total"), 3u);  // no unit: as printed
    // A line without a colon is dropped rather than stored under its text.
    EXPECT_EQ(full.count("Bad line"), 0u);

    struct Case {
        const char* dir;
        bool present;
        // Expected figures are in MiB, compared against the status bytes shifted right by 20.
        std::uint64_t total_mb, avail_mb, commit_avail_mb, swap_total_mb, swap_free_mb;
    };
    // old_kernel has no swap lines: no swap, not a failure.
    for (const Case& c :
         {Case{"full", true, 16236, 9000, 12059, 16384, 12288}, Case{"old_kernel", true, 2048, 1012, 0, 0, 0},
          Case{"truncated", false, 0, 0, 0, 0, 0}, Case{"empty", false, 0, 0, 0, 0, 0},
          Case{"missing", false, 0, 0, 0, 0, 0}}) {
        // Missing, empty and truncated meminfo all yield no status at all, so callers fall back as
        // a whole rather than on single fields.
        const auto s = platform::ReadMemoryStatus(kMemory + c.dir);
        ASSERT_EQ(s.has_value(), c.present) << c.dir;
        if (!s) continue;
        EXPECT_EQ(s->total_phys >> 20, c.total_mb) << c.dir;
        EXPECT_EQ(s->avail_phys >> 20, c.avail_mb) << c.dir;
        // Over-committed (old_kernel): nothing is available, not a wrapped huge number.
        EXPECT_EQ(s->avail_commit >> 20, c.commit_avail_mb) << c.dir;
        EXPECT_EQ(s->swap_total >> 20, c.swap_total_mb) << c.dir;
        EXPECT_EQ(s->swap_free >> 20, c.swap_free_mb) << c.dir;
    }
}

TEST(MemoryStatusParse, SwapFigures) {
    struct Case {
        std::map<std::string, std::uint64_t> extra;
        std::uint64_t total, free;
    };
    const Case cases[] = {
        {{{"SwapTotal", 4096}, {"SwapFree", 1024}}, 4096, 1024},
        {{{"SwapTotal", 0}, {"SwapFree", 0}}, 0, 0},
        {{{"SwapTotal", 1024}, {"SwapFree", 4096}}, 1024, 1024},  // inconsistent read: used never wraps
        {{{"SwapFree", 4096}}, 0, 0},
    };
    for (const auto& c : cases) {
        auto meminfo = c.extra;
        // MemTotal is set in every case because the status needs it (1 GiB here). Only the swap
        // lines vary.
        meminfo["MemTotal"] = 1 << 30;
        const auto s = platform::MemoryStatusFromMemInfo(meminfo);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->swap_total, c.total);
        EXPECT_EQ(s->swap_free, c.free);
    }
}

TEST(MemoryInfoBuild, OsFiguresThenInstalledTotal) {
    const MemoryInfo plain = GetMemoryInfoFromMonitor({}, nullptr, nullptr, kMemory + "full");
    EXPECT_EQ(plain.total_mb, 16236);
    EXPECT_EQ(plain.available_mb, 9000);
    EXPECT_EQ(plain.used_mb, 7236);
    EXPECT_NEAR(plain.usage_percent, 7236.0 / 16236.0 * 100.0, 1e-9);
    // 24932040 kB of commit limit is 24347.7 MiB, which floors to 24347.
    EXPECT_EQ(plain.page_file_total_mb, 24347);
    EXPECT_EQ(plain.page_file_available_mb, 12059);
    EXPECT_EQ(plain.page_file_used_mb, 24347 - 12059);
    EXPECT_EQ(plain.swap_total_mb, 16384);
    EXPECT_EQ(plain.swap_used_mb, 16384 - 12288);
    // Without a valid summary, the module fields keep their defaults of "Unknown" and 0.
    EXPECT_EQ(plain.memory_type, "Unknown");
    EXPECT_EQ(plain.module_count, 0);
    EXPECT_EQ(plain.data_source, DataSource::PDH);

    const MemoryInfo with_modules =
        GetMemoryInfoFromMonitor(SixteenGigabytes(), nullptr, nullptr, kMemory + "full");
    EXPECT_EQ(with_modules.total_mb, 16384);
    EXPECT_EQ(with_modules.used_mb, 7384);
    EXPECT_NEAR(with_modules.usage_percent, 7384.0 / 16384.0 * 100.0, 1e-9);
    EXPECT_EQ(with_modules.modules.size(), 2u);
    EXPECT_EQ(with_modules.memory_manufacturer, "Kingston");
    EXPECT_EQ(with_modules.bank_count, 2);
}

TEST(MemoryInfoBuild, MissingOsFiguresReportNoUse) {
    for (const char* dir : {"missing", "truncated", "empty"}) {
        // When the OS read fails, the installed total still shows, but nothing is known about use.
        // The source stays Unknown because only a successful status read sets PDH.
        const MemoryInfo m = GetMemoryInfoFromMonitor(SixteenGigabytes(), nullptr, nullptr, kMemory + dir);
        EXPECT_EQ(m.total_mb, 16384) << dir;
        EXPECT_EQ(m.used_mb, 0) << dir;
        EXPECT_EQ(m.usage_percent, 0.0) << dir;
        EXPECT_EQ(m.data_source, DataSource::Unknown) << dir;
    }
    // With neither source there is no total at all.
    const MemoryInfo nothing = GetMemoryInfoFromMonitor({}, nullptr, nullptr, kMemory + "missing");
    EXPECT_EQ(nothing.total_mb, 0);
    EXPECT_EQ(nothing.memory_form_factor, "Unknown");
}

TEST(MemoryInfoBuild, CountersAndSidecarLoad) {
    // The monitor reads its counters from the fixture root rather than the live /proc.
    PDHMonitor pdh(kMemory + "full");
    ASSERT_TRUE(pdh.Initialize());
    auto sensors = std::make_shared<AllSensorData>();
    auto sensor = [](const char* type, const char* name, double v) {
        LHMSensorData s;
        s.Type = type;
        s.Name = name;
        s.Value = v;
        return s;
    };
    // Only the first sensor matches the Load/Memory pair. The other two are decoys with the same
    // type or the same name.
    sensors->memory = {sensor("Load", "Memory", 44.2), sensor("Load", "Memory Used", 99),
                       sensor("Data", "Memory", 77)};
    const MemoryInfo m = GetMemoryInfoFromMonitor(SixteenGigabytes(), &pdh, sensors, kMemory + "full");
    // The percentage and the used figure come from one read: the sidecar's load, taken at another
    // moment, does not replace it.
    EXPECT_EQ(m.used_mb, 7384);
    EXPECT_NEAR(m.usage_percent, 7384.0 / 16384.0 * 100.0, 1e-9);
    EXPECT_EQ(m.paged_pool_mb, 1024);
    EXPECT_EQ(m.nonpaged_pool_mb, 200);
    EXPECT_EQ(m.committed_mb, 12288);
    EXPECT_EQ(m.cached_mb, 3584);
    // Without the OS figures the sidecar's load is the only one there is.
    const MemoryInfo unread =
        GetMemoryInfoFromMonitor(SixteenGigabytes(), nullptr, sensors, kMemory + "missing");
    // When the OS read fails, the sidecar's 44.2 is the only load there is and is taken as given,
    // while used stays 0.
    EXPECT_EQ(unread.usage_percent, 44.2);
    EXPECT_EQ(unread.used_mb, 0);
}

TEST(PdhCounters, RatesBetweenSamples) {
    // Two samples 2.0 seconds apart. The rates below work out as (3000 - 1000) / 2 = 1000
    // faults/s, (30 - 10) / 2 = 10 page reads/s and (1100 - 100) / 2 = 500 switches/s.
    platform::SystemActivitySample a, b;
    a.page_faults = 1000;
    b.page_faults = 3000;
    a.major_faults = 10;
    b.major_faults = 30;
    a.swap_out_pages = 5;
    b.swap_out_pages = 4;  // went backwards: rate 0, not a huge number
    a.context_switches = 100;
    b.context_switches = 1100;
    a.cpu_total = 1000;
    b.cpu_total = 1200;
    a.cpu_system = 100;
    b.cpu_system = 120;
    a.cpu_irq = 10;
    b.cpu_irq = 14;
    a.cpu_softirq = 20;
    b.cpu_softirq = 26;
    b.open_files = 3392;
    b.threads = 431;
    // These meminfo values are in bytes, as ParseMemInfo produces, so MemAvailable of 100 *
    // 1048576 gives availableMB 100.
    const std::map<std::string, std::uint64_t> meminfo = {{"Dirty", 1992294},
                                                          {"Writeback", 524288},
                                                          {"Buffers", 0},
                                                          {"Cached", 3145728},
                                                          {"MemAvailable", 1048576 * 100ull}};
    const auto mem = ComputePdhMemoryCounters(a, b, 2.0, meminfo);
    EXPECT_EQ(mem.pageFaultsPerSec, 1000.0);
    EXPECT_EQ(mem.pageReadsPerSec, 10.0);
    EXPECT_EQ(mem.pageWritesPerSec, 0.0);
    EXPECT_EQ(mem.cacheFaultsPerSec, 0.0);
    EXPECT_NEAR(mem.modifiedPageListMB, 2.4, 1e-6);
    EXPECT_NEAR(mem.standbyCacheCoreMB, 0.6, 1e-6);
    EXPECT_EQ(mem.availableMB, 100.0);

    const auto sys = ComputePdhSystemCounters(a, b, 2.0);
    EXPECT_EQ(sys.contextSwitchesPerSec, 500.0);
    EXPECT_EQ(sys.handleCount, 3392u);
    EXPECT_EQ(sys.threadCount, 431u);
    // Shares of the 200-jiffy cpu_total delta: irq 4/200 = 2%, softirq 6/200 = 3%, and system plus
    // both, (20 + 4 + 6)/200 = 15%.
    EXPECT_EQ(sys.interruptPercent, 2.0);
    EXPECT_EQ(sys.dpcPercent, 3.0);
    EXPECT_EQ(sys.privilegedPercent, 15.0);

    // A zero interval with unchanged samples gives zero rates rather than a division by zero.
    const auto none = ComputePdhSystemCounters(b, b, 0.0);
    EXPECT_EQ(none.contextSwitchesPerSec, 0.0);
    EXPECT_EQ(none.privilegedPercent, 0.0);
}

TEST(PdhCounters, MonitorOverFixtureTree) {
    // A root without the files fails Initialize and Collect, and its counters stay zero.
    PDHMonitor missing(kMemory + "missing");
    EXPECT_FALSE(missing.Initialize());
    EXPECT_FALSE(missing.Collect());
    EXPECT_EQ(missing.GetMemoryCounters().availableMB, 0.0);

    PDHMonitor pdh(kMemory + "full");
    ASSERT_TRUE(pdh.Initialize());
    const auto first = pdh.GetMemoryCounters();
    EXPECT_EQ(first.availableMB, 9000.0);
    EXPECT_EQ(first.commitLimitMB, 24932040.0 / 1024.0);
    EXPECT_EQ(first.pageFaultsPerSec, 0.0);  // the same fixture twice: nothing moved
    const auto again = pdh.GetMemoryCounters();
    EXPECT_EQ(again.committedMB, first.committedMB);  // reading does not collect
    const auto sys = pdh.GetSystemCounters();
    EXPECT_EQ(sys.threadCount, 431u);
    EXPECT_EQ(sys.handleCount, 3392u);
    pdh.Shutdown();
    EXPECT_FALSE(pdh.Collect());
}

TEST(PdhCounters, ActivityParsers) {
    platform::SystemActivitySample s;
    // The cpu total is the first eight fields, 1 + … + 8 = 36. The two guest fields are left out,
    // and irq is the sixth field, 6.
    platform::ParseProcStatInto("cpu 1 2 3 4 5 6 7 8 9 10\nctxt 42\n", s);
    EXPECT_EQ(s.context_switches.value_or(0), 42u);
    EXPECT_EQ(s.cpu_irq.value_or(0), 6u);
    EXPECT_EQ(s.cpu_total.value_or(0), 36u);
    platform::SystemActivitySample t;
    // Malformed lines leave the fields unset rather than zero.
    platform::ParseProcStatInto("garbage\nctxt x\n", t);
    EXPECT_FALSE(t.context_switches);
    EXPECT_FALSE(t.cpu_total);
    platform::ParseLoadAvgInto("0.00 0.01 0.05 1/123 4567\n", t);
    // The thread count is the denominator of the "running/total" field. A line too short to hold
    // it leaves the earlier value in place.
    EXPECT_EQ(t.threads.value_or(0), 123u);
    platform::ParseLoadAvgInto("0.00 0.01", t);
    EXPECT_EQ(t.threads.value_or(0), 123u);
    // The first field of file-nr, allocated handles, becomes open_files.
    platform::ParseFileNrInto("800\t0\t100\n", t);
    EXPECT_EQ(t.open_files.value_or(0), 800u);
    // vmstat: the three counters by exact name, prefixes and malformed values ignored.
    platform::ParseVmStatInto(
        "pgfault_other 1\npgfault 1234\npgmajfault 56\npswpout x\npswpin 9\nnr_free_pages 77\n", t);
    EXPECT_EQ(t.page_faults.value_or(0), 1234u);
    EXPECT_EQ(t.major_faults.value_or(0), 56u);
    EXPECT_FALSE(t.swap_out_pages);
    platform::ParseVmStatInto("pswpout 3\n", t);
    // Each vmstat parse clears the three counters first, so page_faults set by the earlier call is
    // gone when the new text lacks it.
    EXPECT_FALSE(t.page_faults);
    EXPECT_EQ(t.swap_out_pages.value_or(0), 3u);
}

}  // namespace
}  // namespace korvalis::hardware
