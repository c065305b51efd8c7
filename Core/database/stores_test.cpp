/*
 * Checks three stores of DbOperationsHandler on a fresh database whose tables SetUp creates. Alert
 * process capture reads canned lists from FakeProcesses, merges one program's records into a
 * single row per alert and ranks them. SMART rows pass through the write queue, so the test waits
 * for it to drain before reading. Software changes and degradation events are read back column by
 * column.
 */
#include <gtest/gtest.h>

#include "database_schema.h"
#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;
using testing::WaitUntil;

// Hands back fixed lists and picks by view as the monitor does (1 GPU, 2 memory, any other value
// CPU); it fails the test if the capture asks for a count other than ten.
class FakeProcesses : public AlertProcessSource {
  public:
    std::vector<AlertProcessRecord> cpu, gpu, mem, net, disk;
    std::vector<AlertProcessRecord> GetTopProcesses(int view, int count) override {
        EXPECT_EQ(count, 10);
        return view == 1 ? gpu : view == 2 ? mem : cpu;
    }
    std::vector<AlertProcessRecord> GetTopNetworkProcesses(int) override { return net; }
    std::vector<AlertProcessRecord> GetTopDiskProcesses(int) override { return disk; }
};

// Fills only pid, name, path, CPU and memory; GPU, network and disk figures keep their defaults
// unless a test sets them.
AlertProcessRecord Proc(std::uint32_t pid, const std::string& name, const std::string& path, double cpu,
                        std::uint64_t mem) {
    AlertProcessRecord r;
    r.pid = pid;
    r.name = name;
    r.path = path;
    r.cpu_percent = cpu;
    r.memory_mb = mem;
    return r;
}

class StoresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s_.manager));
    }
    Storage s_{"stores"};
};

TEST_F(StoresTest, ProcessCaptureMergesPerProgramAndRanks) {
    FakeProcesses fake;
    // Chrome.exe (pid 20) and chrome (pid 10) are expected to merge into one program: CPU 30 + 10
    // = 40, memory 500 + 100 = 600, ranked 1 on CPU. The nameless ABC.EXE becomes 'abc' and ranks
    // 2.
    fake.cpu = {Proc(20, "Chrome.exe", "/opt/google/CHROME.EXE", 30, 500),
                Proc(10, "chrome", "/usr/bin/chrome", 10, 100), Proc(30, "", "/usr/bin/ABC.EXE", 5, 50)};
    fake.mem = {Proc(10, "chrome", "/usr/bin/chrome", 99, 9999),  // already known: first list wins
                Proc(40, "Idle.exe", "", 0, 0)};
    AlertProcessRecord g = Proc(30, "", "/usr/bin/ABC.EXE", 0, 0);
    g.gpu_percent = 12;
    fake.gpu = {g};
    AlertProcessRecord n = Proc(20, "Chrome.exe", "", 0, 0);
    // 2 × 1048576 bytes per second is expected back as network_mbps 2.0 on the merged chrome row.
    n.network_bytes_per_sec = 2 * 1048576.0;
    fake.net = {n};

    EXPECT_EQ(s_.handler->CaptureProcessesForAlert("x").message, "Hardware monitor not available");
    s_.handler->SetHardwareMonitor(&fake);
    DbResult r = s_.handler->CaptureProcessesForAlert("alert-1");
    ASSERT_TRUE(r.success);
    // One row per program: chrome, abc and Idle.exe.
    EXPECT_EQ(r.rows_affected, 3);
    // rank_disk is 999 because the disk list is empty, and the merged row carries <aggregated> in
    // place of a command line.
    EXPECT_EQ(
        s_.Text(
            "SELECT process_name || '|' || cpu_percent || '|' || memory_mb || '|' || network_mbps || '|' || "
            "rank_cpu || '|' || rank_disk || '|' || command_line FROM alert_processes WHERE process_name = "
            "'chrome'"),
        "chrome|40.0|600.0|2.0|1|999|<aggregated>");
    EXPECT_EQ(
        s_.Text("SELECT gpu_percent || '|' || rank_cpu FROM alert_processes WHERE process_name = 'abc'"),
        "12.0|2");
    // Idle.exe comes only from the memory list, yet it gets 999 for both ranks.
    EXPECT_EQ(
        s_.Text("SELECT rank_cpu || '|' || rank_memory FROM alert_processes WHERE process_name = 'Idle.exe'"),
        "999|999");
    // A second capture of the same alert adds nothing.
    EXPECT_TRUE(s_.handler->CaptureProcessesForAlert("alert-1").success);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM alert_processes"), 3);

    // An older table without the disk column receives the short rows.
    ASSERT_TRUE(s_.manager->ExecuteSQL(
        "DROP TABLE alert_processes; CREATE TABLE alert_processes (alert_id TEXT, process_name TEXT, "
        "process_pid "
        "INTEGER, cpu_percent REAL, memory_mb REAL, gpu_percent REAL, network_mbps REAL, rank_cpu INTEGER, "
        "rank_memory INTEGER, user_name TEXT, command_line TEXT);"));
    // The recreated table lacks rank_disk; capture must still write all three rows into this older
    // layout.
    EXPECT_TRUE(s_.handler->CaptureProcessesForAlert("alert-2").success);
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM alert_processes WHERE alert_id = 'alert-2'"), 3);
    // The fake is a local of this test, and the handler outlives the test body, so it must not
    // keep pointing at it.
    s_.handler->SetHardwareMonitor(nullptr);
}

TEST_F(StoresTest, SmartDataIsStoredByTheWriterAndRefusedWithoutIt) {
    EXPECT_EQ(s_.handler->StoreSmartData({}).rows_affected, 0);
    DiskSmartData a;
    a.drive_letter = "/";
    a.device_model = "Disk A";
    a.health_status = "Good";
    a.health_percentage = 100;
    a.reallocated_sectors = 3;
    a.attributes.resize(40);
    DiskSmartData b = a;
    b.drive_letter = "/home";
    DiskSmartData dup = a;  // same label in the same second: refused by the unique key
    // rows_affected counts the three submitted records, not the two rows left once the queue has
    // run and the unique key has refused dup.
    DbResult r = s_.handler->StoreSmartData({a, b, dup});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.rows_affected, 3);
    // Writes are queued, so the table is read only after the queue drains.
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM smart_data"), 2);
    // Expected: status Good, 3 reallocated sectors and ssd_life_left 100, the health percentage
    // set on a.
    EXPECT_EQ(
        s_.Text(
            "SELECT health_status || reallocated_sectors || ssd_life_left FROM smart_data WHERE drive_letter "
            "= '/'"),
        "Good3100");
    // A field never set, such as the average response time, is expected to be stored as NULL.
    EXPECT_EQ(s_.Text("SELECT avg_response_time_ms FROM smart_data LIMIT 1"), "<null>");

    ASSERT_TRUE(s_.handler->Shutdown().success);
    // After Shutdown the store refuses further records with kDbErrorNotInitialized.
    EXPECT_EQ(s_.handler->StoreSmartData({a}).error_code, kDbErrorNotInitialized);
}

TEST_F(StoresTest, SoftwareChangesAndDegradation) {
    struct Case {
        std::int64_t bytes;
        double mb;
    } sizes[] = {{5242880, 5.0}, {1, 1.0 / 1048576.0}, {-1048576, -1.0}};
    int n = 0;
    for (const auto& c : sizes) {
        std::string id = "c" + std::to_string(n++);
        // The apostrophe in App's checks that the name reaches the table intact. A successful save
        // reports zero rows.
        DbResult r = s_.handler->SaveSoftwareChange(id, 1700000000, "install", "App's", "", "1.0", "Pub",
                                                    c.bytes, "/opt");
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(r.rows_affected, 0);
        auto st = s_.manager->Prepare("SELECT size_mb FROM software_changes WHERE change_id = ?");
        st->BindText(1, id);
        ASSERT_TRUE(st->StepRow());
        EXPECT_DOUBLE_EQ(st->GetDouble(0), c.mb);
    }
    EXPECT_EQ(s_.Text("SELECT software_name FROM software_changes WHERE change_id = 'c0'"), "App's");
    ASSERT_TRUE(
        s_.manager->ExecuteSQL("UPDATE software_changes SET cpu_impact_percent = 5 WHERE change_id = 'c0'"));
    // Saving c0 again replaces the whole row, so the cpu_impact_percent set by hand just before
    // comes back NULL.
    ASSERT_TRUE(s_.handler->SaveSoftwareChange("c0", 1, "update", "App", "1", "2", "Pub", 0, "").success);
    EXPECT_EQ(s_.Text("SELECT cpu_impact_percent FROM software_changes WHERE change_id = 'c0'"), "<null>");
    // 'reboot' is not an allowed change type, so the table's CHECK constraint rejects it and the
    // message carries SQLite's text.
    DbResult bad = s_.handler->SaveSoftwareChange("c9", 1, "reboot", "App", "", "", "", 0, "");
    EXPECT_FALSE(bad.success);
    EXPECT_NE(bad.message.find("Failed to save software change: CHECK constraint failed"), std::string::npos);

    ASSERT_TRUE(s_.handler->SavePerformanceDegradation("c0", 1, 2, 3, 4).success);
    // Saving the same degradation twice yields two events with distinct ids.
    ASSERT_TRUE(s_.handler->SavePerformanceDegradation("c0", 1, 2, 3, 4).success);
    EXPECT_EQ(s_.Int("SELECT COUNT(DISTINCT degradation_id) FROM performance_degradation_events"), 2);
    // Columns left unsupplied read network_impact 0.0, confidence 0.85 and resolved 0.
    EXPECT_EQ(s_.Text("SELECT network_impact || '|' || confidence_level || '|' || resolved FROM "
                      "performance_degradation_events LIMIT 1"),
              "0.0|0.85|0");
}

}  // namespace
}  // namespace Korvalis::Database
