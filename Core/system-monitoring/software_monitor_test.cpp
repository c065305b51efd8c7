/*
 * Runs the software monitor against scripted fakes from the test support header. Each test pushes
 * package lists onto a fake source: Start takes the first as the reference, and each
 * CheckForChanges after the fake clock has moved by one check interval takes the next. Results are
 * compared as text through Describe and ScanText, so the order within a batch matters only where a
 * test checks it. The Storage fixture runs the same flow over SQLite behind the queued writer and
 * waits for the queue to drain before it counts rows. The impact tests use a zero or long wait and
 * a fake worker set they can wait on, stop or count. The last two tests read a dpkg tree on disk
 * and then this machine.
 */
#include "software_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"
#include "platform/child_process.h"
#include "software_monitor_test_support.h"

namespace Korvalis::SystemMonitoring {
namespace {

using namespace std::chrono_literals;
using Database::testing::Storage;
using testing::Fakes;
using testing::Package;
using testing::Pkg;

// Equals the monitor's default check_interval_ms, so one Advance(kInterval) is exactly enough for
// the next CheckForChanges to rescan.
constexpr std::chrono::milliseconds kInterval{300000};

// Renders a batch as "type:name:before>after" pieces joined by spaces, so an install reads
// "install:b:>2" and an uninstall "uninstall:b:2>". Sorting the pieces first makes the text
// independent of the order the monitor returned them in.
std::string Describe(const std::vector<SoftwareChange>& changes) {
    std::vector<std::string> parts;
    for (const auto& c : changes) {
        parts.push_back(c.change_type + ":" + c.software_name + ":" + c.version_before + ">" +
                        c.version_after);
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// Keeps the scan's own order, unlike Describe, because ScanRegistry's sorting and deduplication
// are what the scan tests check. A failed scan prints "<failed>", so it cannot be mistaken for an
// empty list, which prints as "".
std::string ScanText(const std::optional<std::vector<SoftwareInfo>>& scan) {
    if (!scan) return "<failed>";
    std::string out;
    for (const auto& s : *scan) out += (out.empty() ? "" : ",") + s.name + "=" + s.version;
    return out;
}

TEST(SoftwareScan, FiltersSortsAndDropsDuplicates) {
    Fakes f;
    // Builds a package with a given maintainer, the only field besides name and version that the
    // filter looks at here.
    auto ms = [](std::string name, std::string maint) {
        Package p = Pkg(name, "1");
        p.maintainer = maint;
        return p;
    };
    // Of the three entries with a maintainer, only the first is dropped; the second has the same
    // maintainer and stays, and the third's maintainer differs by a trailing period. The
    // KB-prefixed name, the update and hotfix names and the empty name go, while "kb-tool" stays.
    // The second zeta 9.0 appears once, and bytes that are not valid text come back replaced in
    // both the name and the version.
    f.source->Push(std::vector<Package>{
        Pkg("zeta", "9.0"), Pkg("zeta", "10.0"), Pkg("zeta", "9.0"),  // one duplicate, versions in byte order
        Pkg("KB5001234", "1"), Pkg("kb-tool", "1"), Pkg("Update for Foo", "1"),
        Pkg("Foo Security Update", "1"), Pkg("Hotfix pack", "1"),
        ms("Windows Thing", "Microsoft Corporation"), ms("Windows SQL Tools", "Microsoft Corporation"),
        ms("Windows Thing2", "Microsoft Corporation."), Pkg("", "1"), Pkg("bad\xff", "1\xfe")});
    SoftwareMonitor monitor(nullptr, f.Options());
    // The sort is by bytes, name then version: capitals come before lower case, and "10.0" comes
    // before "9.0" because '1' sorts before '9'.
    EXPECT_EQ(
        ScanText(monitor.ScanRegistry()),
        "Windows SQL Tools=1,Windows Thing2=1,bad\xef\xbf\xbd=1\xef\xbf\xbd,kb-tool=1,zeta=10.0,zeta=9.0");
}

TEST(SoftwareScan, RecordFromPackage) {
    // Pkg's third argument is the installed size in KiB: 11629 × 1024 gives the expected
    // 11,908,096 bytes.
    Package p = Pkg("gdb", "13.1-3", 11629);
    p.architecture = "amd64";
    p.install_time = 1700000000;  // 2023-11-14 22:13:20 UTC
    SoftwareInfo i = SoftwareMonitor::ReadSoftwareInfo(p);
    EXPECT_EQ(i.name, "gdb");
    EXPECT_EQ(i.publisher, "Team <t@example.org>");
    EXPECT_EQ(i.size_bytes, 11629 * 1024);
    // The install time, in seconds since 1970, becomes an eight-digit year-month-day string.
    EXPECT_EQ(i.install_date, "20231114");
    // The key joins the name and the architecture with a colon.
    EXPECT_EQ(i.registry_key, "gdb:amd64");
    p.install_time.reset();
    // A KiB count too large for the byte field saturates at INT64_MAX instead of wrapping, and
    // without an install_time the date stays empty.
    p.installed_size_kib = UINT64_MAX;
    i = SoftwareMonitor::ReadSoftwareInfo(p);
    EXPECT_EQ(i.install_date, "");
    EXPECT_EQ(i.size_bytes, INT64_MAX);
}

TEST(SoftwareScan, UnreadableSourceIsAFailureNotAnEmptyList) {
    Fakes f;
    // A source that returns nullopt must come out as a failed scan. An empty list here would read
    // as every program uninstalled.
    f.source->Push(std::nullopt);
    SoftwareMonitor monitor(nullptr, f.Options());
    EXPECT_EQ(ScanText(monitor.ScanRegistry()), "<failed>");
}

// One check before and one after, compared through CheckForChanges.
TEST(SoftwareDetection, ChangeTable) {
    // Any version difference counts as an update, downward too, and a rename shows as one install
    // plus one uninstall. With two versions of one name, losing the lower records nothing, while
    // losing the higher records an update to the one left.
    struct Case {
        const char* name;
        std::vector<Package> before, after;
        std::string expected;
    } cases[] = {
        {"install", {Pkg("a", "1")}, {Pkg("a", "1"), Pkg("b", "2")}, "install:b:>2"},
        {"update 1.9 to 1.10", {Pkg("a", "1.9")}, {Pkg("a", "1.10")}, "update:a:1.9>1.10"},
        {"downgrade", {Pkg("a", "2.0")}, {Pkg("a", "1.9")}, "update:a:2.0>1.9"},
        {"removal", {Pkg("a", "1"), Pkg("b", "2")}, {Pkg("a", "1")}, "uninstall:b:2>"},
        {"rename",
         {Pkg("a", "1"), Pkg("old", "3")},
         {Pkg("a", "1"), Pkg("new", "3")},
         "install:new:>3 uninstall:old:3>"},
        {"lower of two versions removed", {Pkg("a", "1.0"), Pkg("a", "2.0")}, {Pkg("a", "2.0")}, ""},
        {"higher of two versions removed",
         {Pkg("a", "1.0"), Pkg("a", "2.0")},
         {Pkg("a", "1.0")},
         "update:a:2.0>1.0"},
        {"nothing changed", {Pkg("a", "1"), Pkg("b", "2")}, {Pkg("b", "2"), Pkg("a", "1")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes f;
        f.source->Push(c.before);
        f.source->Push(c.after);
        // Each case gets fresh fakes: Start consumes `before` as the reference, and advancing by
        // exactly one interval makes the check consume `after`.
        SoftwareMonitor monitor(nullptr, f.Options());
        monitor.Start();
        f.clock->Advance(kInterval);
        std::vector<SoftwareChange> changes = monitor.CheckForChanges();
        EXPECT_EQ(Describe(changes), c.expected);
        std::set<std::string> ids;
        for (const auto& ch : changes) {
            // Each change id is 32 lowercase hex characters and distinct within the batch. The
            // timestamp is the fake clock in whole seconds (ms / 1000).
            EXPECT_EQ(ch.change_id.size(), 32u);
            EXPECT_EQ(ch.change_id.find_first_not_of("0123456789abcdef"), std::string::npos);
            ids.insert(ch.change_id);
            EXPECT_EQ(ch.timestamp, f.clock->ms.load() / 1000);
        }
        EXPECT_EQ(ids.size(), changes.size());
        // One impact worker per batch with changes, none otherwise.
        EXPECT_EQ(f.workers->Launched(), changes.empty() ? 0u : 1u);
    }
}

TEST(SoftwareDetection, UninstallCarriesNoLocationAndInstallsComeFirst) {
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("gone", "1"), Pkg("kept", "1")});
    // Going from gone+kept to kept 2+new gives one uninstall, one update and one install. The
    // uninstall must come last, with no install_location and no version_after, and new's 2048 KiB
    // must become 2,097,152 bytes.
    f.source->Push(std::vector<Package>{Pkg("kept", "2"), Pkg("new", "1", 2048)});
    SoftwareMonitor monitor(nullptr, f.Options());
    monitor.Start();
    f.clock->Advance(kInterval);
    auto changes = monitor.CheckForChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes.back().change_type, "uninstall");
    EXPECT_EQ(changes.back().install_location, "");
    EXPECT_EQ(changes.back().version_after, "");
    for (const auto& c : changes) {
        if (c.software_name == "new") {
            EXPECT_EQ(c.size_bytes, 2048 * 1024);
        }
    }
}

TEST(SoftwareDetection, RescansOnlyAfterTheIntervalOnTheSystemClock) {
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("a", "1")});
    SoftwareMonitor monitor(nullptr, f.Options());
    // Before Start the monitor is disabled, so the check returns nothing and the source is never
    // read.
    EXPECT_TRUE(monitor.CheckForChanges().empty());  // disabled
    EXPECT_EQ(f.source->Calls(), 0);
    monitor.Start();
    // Start scans once for the reference; the interval counts from the time of that scan.
    ASSERT_EQ(f.source->Calls(), 1);
    // Trace: 30 + 30 + 230 s is 290 s, and 9.999 s more gives 299.999 s, still no scan; the next
    // millisecond reaches 300 s and scans. The clock then steps back an hour, and 3600 s forward
    // returns it to the last check time. A further 299.999 s still waits, and the following
    // millisecond scans a third time, so a clock that went backwards postpones the check instead
    // of triggering one.
    struct Step {
        std::chrono::milliseconds advance;
        int scans_after;
    } steps[] = {{30s, 1}, {30s, 1},   {230s, 1},     {9999ms, 1}, {1ms, 2},  // 300 s after the start
                 {-1h, 2}, {3600s, 2}, {299999ms, 2}, {1ms, 3}};
    for (const auto& s : steps) {
        f.clock->Advance(s.advance);
        monitor.CheckForChanges();
        EXPECT_EQ(f.source->Calls(), s.scans_after) << "at " << f.clock->ms.load();
    }
    // After Stop, even an hour's advance does not read the source.
    monitor.Stop();
    f.clock->Advance(1h);
    EXPECT_TRUE(monitor.CheckForChanges().empty());
    EXPECT_EQ(f.source->Calls(), 3);
}

// A scan that cannot be read, or that suddenly lists nothing, must not turn into mass
// uninstalls followed by mass installs.
TEST(SoftwareDetection, FailedOrEmptyScansChangeNothing) {
    // If a reading fails, the reference stays as it was, so the recovered list matches it. An
    // empty list is ignored, and the next one is compared with the old reference, giving only b's
    // update. When Start's reading failed or was empty, the first non-empty list becomes the
    // reference without being reported, and a later empty list still changes nothing.
    struct Case {
        const char* name;
        std::vector<std::optional<std::vector<Package>>> readings;  // the first is Initialize's
        std::vector<std::string> expected;                          // per check
    } cases[] = {
        {"failed then recovered",
         {std::vector<Package>{Pkg("a", "1"), Pkg("b", "1")}, std::nullopt,
          std::vector<Package>{Pkg("a", "1"), Pkg("b", "1")}},
         {"", ""}},
        {"empty then recovered",
         {std::vector<Package>{Pkg("a", "1"), Pkg("b", "1")}, std::vector<Package>{},
          std::vector<Package>{Pkg("a", "1"), Pkg("b", "2")}},
         {"", "update:b:1>2"}},
        {"first scan failed: the first good one is the reference",
         {std::nullopt, std::vector<Package>{Pkg("a", "1")},
          std::vector<Package>{Pkg("a", "1"), Pkg("c", "1")}},
         {"", "install:c:>1"}},
        {"first scan empty",
         {std::vector<Package>{}, std::vector<Package>{Pkg("a", "1")}, std::vector<Package>{}},
         {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes f;
        // The readings are queued in order: Start takes the first, and each check takes the next.
        for (const auto& r : c.readings) f.source->Push(r);
        SoftwareMonitor monitor(nullptr, f.Options());
        monitor.Start();
        for (const auto& want : c.expected) {
            f.clock->Advance(kInterval);
            EXPECT_EQ(Describe(monitor.CheckForChanges()), want);
        }
    }
}

// Many programs gone at once (the package database cut in place, then restored) wait for the
// next scan, and only what both readings show is recorded; a change seen once waits its turn.
TEST(SoftwareDetection, ManyRemovalsAtOnceNeedASecondReading) {
    // 40 programs: from 4 removals at once (a tenth) a scan is held.
    auto range = [](int from, int to) {
        // The names run from p100 upward, so range(0, 40) is p100 to p139. All names have three
        // digits, so their byte order matches their numeric order, which Describe's sort depends
        // on.
        std::vector<Package> list;
        for (int i = from; i < to; ++i) list.push_back(Pkg("p" + std::to_string(100 + i), "1"));
        return list;
    };
    auto with = [](std::vector<Package> list, Package extra) {
        list.push_back(std::move(extra));
        return list;
    };
    // Bumps the first package, p100, to version 2.
    auto first_updated = [](std::vector<Package> list) {
        list.front().version = "2";
        return list;
    };
    // The Describe text expected for uninstalls of the packages numbered from..to-1, in the same
    // sorted order.
    auto removed = [](int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i)
            out += (out.empty() ? "" : " ") + ("uninstall:p" + std::to_string(100 + i) + ":1>");
        return out;
    };
    const std::vector<Package> all = range(0, 40);
    // If the list is halved and then restored, the held 20 removals are not shown again, so
    // nothing is recorded. If a removal keeps growing (30 left, then 20), the second reading
    // records nothing and the third, which agrees with it, records all twenty. Ten removals shown
    // twice are recorded at the second check, while "zz", first seen in the second reading, is
    // recorded one check later. p100's update sorts after the removals because "uninstall" sorts
    // before "update". Three removals stay below a tenth of 40 and are recorded at once.
    struct Case {
        const char* name;
        std::vector<std::vector<Package>> readings;  // after Initialize's, one per check
        std::vector<std::string> recorded;           // per check
    } cases[] = {
        {"cut to half, then restored", {range(0, 20), all, all}, {"", "", ""}},
        {"cut twice in a row at other places", {range(0, 20), range(0, 30), all}, {"", "", ""}},
        {"a removal still going on", {range(0, 30), range(0, 20), range(0, 20)}, {"", "", removed(20, 40)}},
        {"a real removal, confirmed", {range(0, 30), range(0, 30), range(0, 30)}, {"", removed(30, 40), ""}},
        {"an install seen only by the second reading waits",
         {range(0, 30), with(range(0, 30), Pkg("zz", "2")), with(range(0, 30), Pkg("zz", "2"))},
         {"", removed(30, 40), "install:zz:>2"}},
        {"an update seen by both is recorded with the removals",
         {first_updated(range(0, 30)), first_updated(range(0, 30))},
         {"", removed(30, 40) + " update:p100:1>2"}},
        {"three removals are recorded at once", {range(0, 37), range(0, 37)}, {removed(37, 40), ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes f;
        // Start consumes the full list as the reference before the case's readings.
        f.source->Push(all);
        for (const auto& r : c.readings) f.source->Push(r);
        SoftwareMonitor monitor(nullptr, f.Options());
        monitor.Start();
        for (std::size_t i = 0; i < c.recorded.size(); ++i) {
            SCOPED_TRACE(i);
            f.clock->Advance(kInterval);
            EXPECT_EQ(Describe(monitor.CheckForChanges()), c.recorded[i]);
            // A held scan is read again at the next scan, not at once: the damage may last.
            f.clock->Advance(30s);
            EXPECT_TRUE(monitor.CheckForChanges().empty());
            // The count is Start's scan plus one per full interval, so the extra check 30 s later
            // never rescans.
            EXPECT_EQ(f.source->Calls(), static_cast<int>(i) + 2);
        }
    }

    // The WARN line names what was held back; the second one what became of it.
    Korvalis::test_support::LogCapture logs("korvalis-sw-held-");
    Fakes f;
    // The lists are all 40, then 25 left (p125 to p139 gone), then all 40 again. The WARN line
    // names the first ten and "5 more", and the second reading confirms none, because the restored
    // list shows none of the removals.
    for (const auto& r : {all, range(0, 25), all}) f.source->Push(r);
    SoftwareMonitor monitor(nullptr, f.Options());
    monitor.Start();
    for (int i = 0; i < 2; ++i) {
        f.clock->Advance(kInterval);
        monitor.CheckForChanges();
    }
    EXPECT_TRUE(logs.Contains("[WARN]"));
    EXPECT_TRUE(
        logs.Contains("[SOFTWARE_MONITOR] Scan lists 15 of 40 programs as removed (p125, p126, p127, "
                      "p128, p129, p130, p131, p132, p133, p134 and 5 more) - held back, with its 0 "
                      "other changes, until the next scan shows the same"))
        << logs.Text();
    EXPECT_TRUE(
        logs.Contains("[SOFTWARE_MONITOR] Second reading: 0 of the 15 changes held back confirmed and "
                      "recorded; 15 not shown again dropped; 0 new ones wait for the next scan"))
        << logs.Text();
}

// With baseline 40, load 55 gives impact 15, index 85, value 15 and severity 1. Load 100 gives
// impact 60, but the index stops at 100 - 50 = 50. Load 38, below the baseline, gives impact 0,
// and a baseline of 0 gives no impact even at 90.
TEST(SoftwareImpact, WorkedValues) {
    struct Case {
        double baseline, load, impact, index, value;
        int severity;
    } cases[] = {
        {40, 38, 0, 100, 0, 0},  {40, 54, 14, 86, 14, 0},  {40, 55, 15, 85, 15, 1}, {40, 69, 29, 71, 29, 1},
        {40, 70, 30, 70, 30, 2}, {40, 100, 60, 50, 50, 2}, {0, 90, 0, 100, 0, 0},  // never captured
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.load));
        SoftwareImpact r = ComputeSoftwareImpact(c.baseline, c.load);
        EXPECT_DOUBLE_EQ(r.memory_impact, c.impact);
        EXPECT_DOUBLE_EQ(r.performance_index, c.index);
        EXPECT_DOUBLE_EQ(r.proposed_value, c.value);
        EXPECT_EQ(r.severity, c.severity);
    }
}

// The monitor over real SQLite through the queued writer.
class SoftwareStore : public ::testing::Test {
  protected:
    // Each test opens a fresh "software" store and creates all tables before it runs.
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*s_.manager));
    }
    // Counts only after the queued writer has drained, with 10000 passed to WaitForDrain, because
    // the monitor's writes are queued, not immediate.
    std::int64_t Rows(const char* table) {
        EXPECT_TRUE(s_.queue->WaitForDrain(10000));
        return s_.Int(std::string("SELECT COUNT(*) FROM ") + table);
    }
    Storage s_{"software"};
};

TEST_F(SoftwareStore, FirstRunStoresEveryProgramOnceAndNextStartNothing) {
    Fakes f;
    std::vector<Package> installed;
    // 120 packages with sizes from 0 to 119 KiB and distinct versions, plus one whose name and
    // version hold quotes and a semicolon.
    for (int i = 0; i < 120; ++i)
        installed.push_back(Pkg("pkg" + std::to_string(i), "1." + std::to_string(i), i));
    installed.push_back(Pkg("it's; DROP TABLE software_changes;--", "1'2"));
    f.source->Push(installed);
    SystemMonitorThreadSafe wrapper(s_.handler.get());
    {
        // The inner block ends the first monitor after its first-run inventory has been queued.
        SoftwareMonitor monitor(&wrapper, f.Options());
        monitor.Start();
    }
    // Every program is stored once, as an install with no prior version.
    EXPECT_EQ(Rows("software_changes"), 121);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM software_changes WHERE change_type = 'install' AND "
                     "(version_before IS NULL OR version_before = '')"),
              121);
    // The doubled quote is SQL's escape inside the literal; the stored row must read back exactly
    // as given.
    EXPECT_EQ(s_.Text("SELECT version_after FROM software_changes WHERE software_name = "
                      "'it''s; DROP TABLE software_changes;--'"),
              "1'2");
    // All inventory rows share one timestamp.
    EXPECT_EQ(s_.Int("SELECT COUNT(DISTINCT timestamp) FROM software_changes"), 1);
    EXPECT_EQ(f.workers->Launched(), 0u);  // the inventory is no batch of changes

    // Next start over the same table: nothing is written.
    Fakes again;
    again.source->Push(installed);
    // A second monitor over the now non-empty table takes its scan only as the reference, so the
    // count stays at 121.
    SoftwareMonitor second(&wrapper, again.Options());
    second.Start();
    EXPECT_EQ(Rows("software_changes"), 121);
}

TEST_F(SoftwareStore, FailedOrEmptyScanWritesNothing) {
    // The readings are two programs, a failure, an empty list and the same two programs again.
    // None of the three checks records anything, so the table holds only the two inventory rows
    // and no impact worker starts.
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("a", "1"), Pkg("b", "1")});
    f.source->Push(std::nullopt);
    f.source->Push(std::vector<Package>{});
    f.source->Push(std::vector<Package>{Pkg("a", "1"), Pkg("b", "1")});
    SystemMonitorThreadSafe wrapper(s_.handler.get());
    SoftwareMonitor monitor(&wrapper, f.Options());
    monitor.Start();
    for (int i = 0; i < 3; ++i) {
        f.clock->Advance(kInterval);
        monitor.CheckForChanges();
    }
    EXPECT_EQ(Rows("software_changes"), 2);  // the first-run inventory only
    EXPECT_EQ(f.workers->Launched(), 0u);
}

TEST_F(SoftwareStore, DatabaseNotInitializedMeansNoBaseline) {
    // The store is never opened, so the change-table query fails. The monitor then treats the run
    // as not the first and stores no inventory, as the three log checks confirm.
    Storage closed{"software-closed"};  // never opened
    Korvalis::test_support::LogCapture logs("korvalis-sw-");
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("a", "1")});
    SystemMonitorThreadSafe wrapper(closed.handler.get());
    SoftwareMonitor monitor(&wrapper, f.Options());
    monitor.Start();
    EXPECT_TRUE(logs.Contains("[SOFTWARE_MONITOR] Failed to query database: Database not initialized"));
    EXPECT_TRUE(
        logs.Contains("[SOFTWARE_MONITOR] Not first run - skipping baseline save. Found 1 programs."));
    EXPECT_FALSE(logs.Contains("Baseline saved"));
}

// The monitor says what became of its rows: queued at once, then stored, or not stored at
// WARN when the writes fail (a read-only connection makes them fail inside SQLite).
TEST(SoftwareStoreLines, QueuedAndThenWhetherTheRowsWereStored) {
    struct Case {
        bool writable;
        std::vector<std::pair<const char*, const char*>> lines;  // level, text
    };
    // With query_only on, SQLite rejects the writes, so each queued line is followed by a WARN
    // "not stored" line instead of a "stored" one. The table then ends with 0 rows instead of 2
    // inventory rows plus 1 change.
    const Case cases[] = {
        {true,
         {{"INFO", "[SOFTWARE_MONITOR] Baseline queued: 2 programs"},
          {"INFO", "[SOFTWARE_MONITOR] Baseline stored: 2 programs"},
          {"INFO", "[SOFTWARE_MONITOR] Changes queued: 1"},
          {"INFO", "[SOFTWARE_MONITOR] Changes stored: 1"}}},
        {false,
         {{"INFO", "[SOFTWARE_MONITOR] Baseline queued: 2 programs"},
          {"WARN", "[SOFTWARE_MONITOR] Baseline not stored: 2 of 2 software changes not stored: "},
          {"INFO", "[SOFTWARE_MONITOR] Changes queued: 1"},
          {"WARN", "[SOFTWARE_MONITOR] Changes not stored: 1 of 1 software changes not stored: "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writable ? "writable" : "read-only");
        Storage s{"software-lines"};
        ASSERT_TRUE(s.Open());
        ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*s.manager));
        if (!c.writable) {
            ASSERT_TRUE(s.manager->ExecuteSQL("PRAGMA query_only = ON"));
        }
        Korvalis::test_support::LogCapture logs("korvalis-sw-lines-");
        Fakes f;
        f.source->Push(std::vector<Package>{Pkg("a", "1"), Pkg("b", "1")});
        f.source->Push(std::vector<Package>{Pkg("a", "2"), Pkg("b", "1")});
        SystemMonitorThreadSafe wrapper(s.handler.get());
        SoftwareMonitor monitor(&wrapper, f.Options());
        monitor.Start();
        f.clock->Advance(kInterval);
        ASSERT_EQ(monitor.CheckForChanges().size(), 1u);
        ASSERT_TRUE(s.queue->WaitForDrain(10000));
        const std::string log = logs.Text();
        // Each expected level and text must appear together on one log line. The text is matched
        // as a substring, so the WARN reason after the final colon is left open.
        for (const auto& [level, text] : c.lines) {
            bool found = false;
            std::istringstream in(log);
            for (std::string line; !found && std::getline(in, line);)
                found = line.find(std::string("[") + level + "]") != std::string::npos &&
                        line.find(text) != std::string::npos;
            EXPECT_TRUE(found) << level << " " << text << "\n" << log;
        }
        // No line may use the word "saved".
        EXPECT_EQ(log.find("saved"), std::string::npos) << log;
        EXPECT_EQ(s.Int("SELECT COUNT(*) FROM software_changes"), c.writable ? 3 : 0);
    }
}

// A batch measured after its wait: a row per change, a proposal per change from 15 points.
TEST_F(SoftwareStore, ImpactRowsAndProposals) {
    // With baseline 40, load 60 gives impact 20, score 80 and severity 1, while 54 gives 14, below
    // the 15-point proposal threshold. Load 30 gives 0, and 95 gives 55, with the score held at 50
    // and severity 2.
    struct Case {
        int load_after;
        double impact, score;
        int severity;  // 0: no proposal
    } cases[] = {{60, 20, 80, 1}, {55, 15, 85, 1}, {54, 14, 86, 0}, {30, 0, 100, 0}, {95, 55, 50, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load_after);
        ASSERT_TRUE(s_.manager->ExecuteSQL("DELETE FROM performance_degradation_events"));
        Fakes f;
        f.memory->load = 40;
        Package with_path = Pkg("app", "1");
        // Start reads base 1, and the check reads base 2, app and tool: one update and two
        // installs in one batch.
        f.source->Push(std::vector<Package>{Pkg("base", "1")});
        f.source->Push(std::vector<Package>{Pkg("base", "2"), Pkg("app", "1"), Pkg("tool", "3")});
        f.source->Push(std::vector<Package>{Pkg("app", "1"), Pkg("tool", "3")});
        SystemMonitorThreadSafe wrapper(s_.handler.get());
        std::vector<SoftwareChange> changes;
        {
            // Options(0ms) sets a zero impact wait, so the worker measures as soon as it starts.
            SoftwareMonitor monitor(&wrapper, f.Options(0ms));
            monitor.Start();
            f.clock->Advance(kInterval);
            f.memory->load = c.load_after;  // read by the worker, after the wait
            changes = monitor.CheckForChanges();
        }  // the worker must not need the monitor
        ASSERT_EQ(changes.size(), 3u);
        // The worker set belongs to the fakes, so it outlives the monitor and can be waited on
        // here.
        ASSERT_TRUE(f.workers->WaitForIdle(10s));
        EXPECT_EQ(Rows("performance_degradation_events"), 3);
        // One row per change, each with the same memory impact and score and with zero CPU and
        // disk impact.
        EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM performance_degradation_events WHERE memory_impact = " +
                         std::to_string(c.impact) + " AND overall_score = " + std::to_string(c.score) +
                         " AND cpu_impact = 0 AND disk_impact = 0"),
                  3);
        auto proposals = f.sink->Proposals();
        if (c.severity == 0) {
            EXPECT_TRUE(proposals.empty());
            continue;
        }
        ASSERT_EQ(proposals.size(), 3u);
        std::set<std::string> seen_ids;
        for (const auto& p : proposals) {
            EXPECT_EQ(p.category, "degradation");
            EXPECT_EQ(p.component_type, "System");
            EXPECT_EQ(p.metric_name, "perf_index_drop");
            EXPECT_EQ(p.units, "%");
            // The proposal's value is the impact capped at 50, and its reference is 15. Its
            // timestamp is the fake clock in 100 ns ticks, ms × 10000.
            EXPECT_DOUBLE_EQ(p.value, std::min(c.impact, 50.0));
            EXPECT_DOUBLE_EQ(p.reference, 15.0);
            EXPECT_DOUBLE_EQ(p.confidence, 0.7);
            EXPECT_EQ(p.severity, c.severity);
            EXPECT_EQ(p.summary, "Performance drop after installing " + p.component_id);
            // The evidence prints the impact as a whole number, for example "Memory impact: +20%."
            // for load 60.
            EXPECT_EQ(p.evidence, "Memory impact: +" + std::to_string(static_cast<int>(c.impact)) + "%.");
            ASSERT_EQ(p.reason_codes.size(), 2u);
            EXPECT_EQ(p.reason_codes[0], "software_install");
            // The second reason code carries the change id, so the set of them must equal the
            // batch's ids.
            seen_ids.insert(p.reason_codes[1]);
            EXPECT_EQ(p.source, "SoftwareMonitor");
            EXPECT_EQ(p.ttl_seconds, 86400);
            EXPECT_EQ(p.timestamp, f.clock->ms.load() * 10000);
        }
        std::set<std::string> change_ids;
        for (const auto& ch : changes) change_ids.insert(ch.change_id);
        EXPECT_EQ(seen_ids, change_ids);
    }
}

TEST(SoftwareImpactWorker, ProposalDetailsAndFailures) {
    Fakes f;
    f.sink->throw_for = "app";  // the first change's proposal fails; the others still go
    f.source->Push(std::vector<Package>{Pkg("base", "1")});
    // The batch holds the installs of app and zed, and base is unchanged. The sink throwing for
    // app must not stop zed's proposal: 77 - 40 = 37 points, which gives severity 2.
    f.source->Push(std::vector<Package>{Pkg("app", "1"), Pkg("base", "1"), Pkg("zed", "2")});
    SoftwareMonitor monitor(nullptr, f.Options(0ms));
    monitor.Start();
    f.clock->Advance(kInterval);
    f.memory->load = 77;
    ASSERT_EQ(monitor.CheckForChanges().size(), 2u);
    ASSERT_TRUE(f.workers->WaitForIdle(10s));
    auto proposals = f.sink->Proposals();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].component_id, "zed");
    EXPECT_EQ(proposals[0].evidence, "Memory impact: +37%.");
    EXPECT_EQ(proposals[0].severity, 2);
}

TEST(SoftwareImpactWorker, UnreadableMemoryMeasuresNothing) {
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("base", "1")});
    f.source->Push(std::vector<Package>{Pkg("base", "1"), Pkg("app", "1")});
    SoftwareMonitor monitor(nullptr, f.Options(0ms));
    monitor.Start();
    // The fakes' memory load reads 40 at Start, and that becomes the baseline.
    EXPECT_DOUBLE_EQ(monitor.BaselineMemoryLoad(), 40);
    // -1 makes the fake reading fail, as the empty proposals and the kept baseline below show.
    f.memory->load = -1;
    f.clock->Advance(kInterval);
    ASSERT_EQ(monitor.CheckForChanges().size(), 1u);
    ASSERT_TRUE(f.workers->WaitForIdle(10s));
    EXPECT_TRUE(f.sink->Proposals().empty());
    // A failed reading keeps the last good baseline instead of pretending the machine is idle.
    f.clock->Advance(kInterval);
    EXPECT_TRUE(monitor.CheckForChanges().empty());
    EXPECT_DOUBLE_EQ(monitor.BaselineMemoryLoad(), 40);
}

TEST(SoftwareImpactWorker, StopEndsThePendingWaitAtOnce) {
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("base", "1")});
    f.source->Push(std::vector<Package>{Pkg("base", "1"), Pkg("app", "1")});
    // Three readings give two batches of one install each, hence two workers, each waiting ten
    // minutes.
    f.source->Push(std::vector<Package>{Pkg("base", "1"), Pkg("app", "1"), Pkg("more", "1")});
    auto monitor = std::make_unique<SoftwareMonitor>(nullptr, f.Options(10min));
    monitor->Start();
    for (int i = 0; i < 2; ++i) {
        f.clock->Advance(kInterval);
        ASSERT_EQ(monitor->CheckForChanges().size(), 1u);
    }
    EXPECT_EQ(f.workers->Running(), 2u);
    // Destroying the monitor leaves the fakes' worker set running; only RequestStop ends the
    // waits.
    monitor.reset();
    f.memory->load = 100;
    auto start = std::chrono::steady_clock::now();
    f.workers->RequestStop();
    ASSERT_TRUE(f.workers->WaitForIdle(5s));
    // Finishing well within the ten-minute wait shows that the wait was cut short, not served.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(f.sink->Proposals().empty());  // ended, not measured early
}

// Given no worker set, the monitor owns one: its destruction ends the pending measurement and
// joins its thread, which lets go of everything it held.
TEST(SoftwareImpactWorker, AMonitorWithItsOwnWorkersEndsThemWithIt) {
    Fakes f;
    f.source->Push(std::vector<Package>{Pkg("base", "1")});
    f.source->Push(std::vector<Package>{Pkg("base", "1"), Pkg("app", "1")});
    SoftwareMonitorOptions options = f.Options(10min);
    // With no worker set given, the monitor creates and owns one.
    options.impact_workers = nullptr;
    auto monitor = std::make_unique<SoftwareMonitor>(nullptr, std::move(options));
    monitor->Start();
    f.clock->Advance(kInterval);
    ASSERT_EQ(monitor->CheckForChanges().size(), 1u);
    EXPECT_GT(f.sink.use_count(), 2);  // the fakes, the monitor's options and the worker's copy
    monitor.reset();
    // After destruction only the fakes hold the sink; the worker's copy went when the owned set
    // joined its thread.
    EXPECT_EQ(f.sink.use_count(), 1);
    EXPECT_TRUE(f.sink->Proposals().empty());
    // The fakes' own worker set was never used.
    EXPECT_EQ(f.workers->Launched(), 0u);
}

}  // namespace
}  // namespace Korvalis::SystemMonitoring

namespace Korvalis::SystemMonitoring {
namespace {

// A scan that cannot be read says why in the line that reports it: the file, the line and what
// was wrong, not only that this cycle detects nothing.
TEST(SoftwareScanLive, AnUnreadableScanLogsWhereAndWhy) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "korvalis-sw-dpkg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template string becomes the directory's path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    // The status file sits under var/lib/dpkg of the temporary root, the layout the dpkg source
    // reads.
    const fs::path status = root / "var/lib/dpkg/status";
    fs::create_directories(status.parent_path());
    const auto write = [&](const std::string& text) { std::ofstream(status, std::ios::binary) << text; };
    const std::string good =
        "Package: alpha\nStatus: install ok installed\nVersion: 1.0\n\n"
        "Package: beta\nStatus: install ok installed\nVersion: 2.0\n\n";
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string says;
    } cases[] = {
        {"cut inside a line", [&] { write(good + "Package: gamma\nStatus: install ok installed\nVers"); },
         status.string() +
             ": line 11: the file ends inside the stanza of package 'gamma' that starts on line 9, "
             "in the middle of a line"},
        {"cut at a line end", [&] { write(good + "Package: gamma\n"); },
         status.string() +
             ": line 9: the file ends inside the stanza of package 'gamma' that starts on line 9, "
             "without the blank line that closes every stanza"},
        {"gone", [&] { fs::remove(status); }, status.string() + ": No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good file, so Start's reference holds alpha and beta.
        write(good);
        Korvalis::test_support::LogCapture logs("korvalis-sw-why-");
        Fakes f;
        SoftwareMonitorOptions options = f.Options();
        options.source = korvalis::platform::CreateDpkgInstalledSoftware(root);
        SoftwareMonitor monitor(nullptr, options);
        monitor.Start();
        // The damage comes after Start, so only the check reads the broken file.
        c.damage();
        f.clock->Advance(kInterval);
        EXPECT_TRUE(monitor.CheckForChanges().empty());
        EXPECT_TRUE(
            logs.Contains("[SOFTWARE_MONITOR] Scan failed - no change detection this cycle: " + c.says))
            << logs.Text();
        // Readable again: nothing was taken for removed.
        write(good);
        f.clock->Advance(kInterval);
        // The restored file matches the reference, so nothing is recorded.
        EXPECT_TRUE(monitor.CheckForChanges().empty());
    }
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(root, ec);
}

TEST(SoftwareScanLive, FixtureTreeAndThisMachine) {
    SoftwareMonitorOptions fixture;
    fixture.source = korvalis::platform::CreateDpkgInstalledSoftware(
        std::filesystem::path(KORVALIS_FIXTURES_DIR) / "dpkg" / "real");
    SoftwareMonitor from_fixture(nullptr, fixture);
    auto scan = from_fixture.ScanRegistry();
    ASSERT_TRUE(scan);
    // After filtering, the fixture tree lists 200 programs, sorted by name with adduser first.
    ASSERT_EQ(scan->size(), 200u);
    EXPECT_TRUE(std::is_sorted(scan->begin(), scan->end(),
                               [](const SoftwareInfo& a, const SoftwareInfo& b) { return a.name < b.name; }));
    EXPECT_EQ(scan->front().name, "adduser");
    EXPECT_EQ(scan->front().install_date, "");  // the fixture has no package file lists

    // The live part needs both the status file and dpkg-query; otherwise the test is skipped.
    if (!std::filesystem::exists("/var/lib/dpkg/status") ||
        !korvalis::platform::FindExecutable("dpkg-query")) {
        GTEST_SKIP() << "no dpkg here";
    }
    // Packages may be installed meanwhile: two readings back to back must agree once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // dpkg-query prints the name, version and status of each package on one line, separated by
        // tabs.
        auto q = korvalis::platform::RunAndCapture(
            {"dpkg-query", "-W", "-f=${Package}\\t${Version}\\t${Status}\\n"}, std::chrono::seconds(30),
            16 << 20);
        ASSERT_TRUE(q.exited && q.exit_status == 0) << q.error;
        std::set<std::string> installed;  // one program per name and version, as the scan lists them
        std::istringstream lines(q.output);
        for (std::string line; std::getline(lines, line);) {
            // Keeps only lines ending in the 20-character fully-installed status. rfind then cuts
            // off that last field, leaving "name\tversion", the form the scan is matched against.
            if (line.size() > 21 && line.compare(line.size() - 20, 20, "install ok installed") == 0) {
                installed.insert(line.substr(0, line.rfind('\t')));
            }
        }
        SoftwareMonitor live(nullptr);
        auto live_scan = live.ScanRegistry();
        ASSERT_TRUE(live_scan);
        // A size mismatch on the first two attempts is taken as a package change between the two
        // readings and is retried; the third attempt must agree.
        if (live_scan->size() != installed.size() && attempt < 2) continue;
        EXPECT_EQ(live_scan->size(), installed.size());
        for (const auto& s : *live_scan) {
            EXPECT_EQ(installed.count(s.name + "\t" + s.version), 1u) << s.name;
            // Every live package must get an eight-digit install date, unlike the fixture's
            // packages.
            EXPECT_EQ(s.install_date.size(), 8u) << s.name;
        }
        break;
    }
    // The real memory reading, in percent, must lie between 0 and 100.
    std::optional<double> load = ReadSystemMemoryLoad();
    ASSERT_TRUE(load);
    EXPECT_GE(*load, 0);
    EXPECT_LE(*load, 100);
}

}  // namespace
}  // namespace Korvalis::SystemMonitoring
