/*
 * Checks the telemetry history from both ends: the conversion of a snapshot into rows and back,
 * the JSON rendering of a history answer, storage through the database write queue, the history
 * RPC served by a loopback gRPC server, the hourly roll-up and retention of stored rows, and how
 * often the collector records. HistoryRpcTest opens a private test database, creates its tables
 * and builds the history over that database's handler. RecordSeries must drain the write queue
 * before anything is read, because Record only queues rows. StartServer pins the service's wall
 * clock, so every RPC window is measured from a known now, and RecordingHistory replaces storage
 * where only the calls to Record matter.
 */
#include "telemetry_history.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <future>

#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "grpc_server.h"
#include "hardware_monitor_service_impl.h"
#include "telemetry_test_fakes.h"

namespace korvalis::service {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using SysTime = std::chrono::system_clock::time_point;

// Turns whole seconds since the system clock's epoch into a time point; fixed stamps such as
// At(kT0 + 5) make the stored timestamps and the RPC windows exact.
SysTime At(std::int64_t seconds) { return SysTime(std::chrono::seconds(seconds)); }

// A parse failure is a nonfatal test failure that prints the reader's errors and the text; the
// value is still returned, so the caller's own checks go on and fail against it.
Json::Value ParseJsonText(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
    return v;
}

// A snapshot with every kept section; `k` varies the values.
korvalis::TelemetrySnapshot Sample(double k) {
    // Only fields that history rows carry are set, so a snapshot rebuilt from
    // BuildHistoryRows(Sample(k)) compares equal to Sample(k); adding an unkept field here would
    // break that round-trip check. The values follow k so samples differ, e.g. Sample(3) has CPU
    // load 30 and core usages 3 through 14.
    korvalis::TelemetrySnapshot s;
    auto* cpu = s.mutable_cpu();
    cpu->set_utilization_percent(10 * k);
    cpu->set_temperature_celsius(40 + k);
    cpu->set_frequency_ghz(3.5);
    cpu->set_power_watts(65);
    for (int i = 0; i < 12; ++i) cpu->add_core_usages(i + k);
    auto* gpu = s.add_gpus();
    gpu->set_device_id("Radeon RX 7600");
    gpu->set_utilization_percent(5 * k);
    gpu->set_temperature_celsius(50);
    gpu->set_vram_usage_mb(2048);
    gpu->set_core_clock_mhz(2100);
    gpu->set_power_watts(90);
    auto* ram = s.mutable_ram();
    ram->set_utilization_percent(30 + k);
    ram->set_available_mb(8000);
    ram->set_committed_mb(12000);
    ram->set_cached_mb(3000);
    ram->set_total_mb(16000);
    ram->set_used_mb(7000 + static_cast<std::uint64_t>(k));
    ram->set_page_file_usage_mb(11000);
    ram->set_page_file_total_mb(12500);
    for (const char* id : {"nvme0n1", "sda"}) {
        auto* d = s.add_storage_devices();
        d->set_device_id(id);
        d->set_usage_percent(55);
        d->set_read_speed_mbps(k);
        d->set_write_speed_mbps(2 * k);
        d->set_io_throughput_mbps(3 * k);
        d->set_temperature_celsius(38);
    }
    auto* net = s.add_network_adapters();
    net->set_adapter_name("eth0");
    net->set_throughput_mbps(k);
    net->set_upload_mbps(0.25);
    net->set_download_mbps(0.75);
    net->set_latency_ms(12);
    auto* board = s.mutable_motherboard();
    board->set_chipset_temperature_celsius(45);
    board->set_system_temperature_celsius(33 + k);
    return s;
}

// Rows of one Sample: CPU 4 + 12 cores, one GPU 5, memory 8, two disks 5 each, one adapter 4,
// the board 3.
constexpr int kSampleRows = 4 + 12 + 5 + 8 + 10 + 4 + 3;

// ---------------------------------------------------------------------------------------------
// Rows of a snapshot and back

TEST(TelemetryHistoryRows, KeptFieldsSurviveTheTripThroughRows) {
    korvalis::TelemetrySnapshot in = Sample(3);
    in.add_gpus()->set_device_id("GPU Not Detected");  // the placeholder is not kept
    in.add_top_processes()->set_name("busy");          // nor are processes
    (*in.mutable_data_sources())["CPU"] = "PDH";

    // kSampleRows is 46, the count for Sample alone, so any row made from the placeholder GPU, the
    // process or the data source entry would show up here.
    auto rows = BuildHistoryRows(in);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kSampleRows));

    korvalis::TelemetrySnapshot out;
    for (const auto& r : rows)
        EXPECT_TRUE(ApplyHistoryRow(r, &out)) << r.component_id << "/" << r.metric_name;
    // want is a fresh Sample(3) without the extras, so equality shows they were dropped and that
    // every kept field came back from its row.
    korvalis::TelemetrySnapshot want = Sample(3);
    EXPECT_TRUE(MessageDifferencer::Equals(out, want)) << out.DebugString();
}

TEST(TelemetryHistoryRows, RowsNoFieldMatchesAreRefused) {
    // Malformed core ids (no index, non-digits, a minus sign, an index far beyond any core),
    // unknown metrics and an unknown component type. The core_usages check after each shows that a
    // refused row leaves the core list untouched, so Core99999999 may not grow it to that size.
    const TelemetryHistoryRow cases[] = {
        {"CPU", "Core", "usage", 1},     {"CPU", "Corex", "usage", 1},
        {"CPU", "Core-1", "usage", 1},   {"CPU", "Core99999999", "usage", 1},
        {"CPU", "Core1", "load", 1},     {"CPU", "Overall", "fan", 1},
        {"Memory", "RAM", "swap", 1},    {"Process", "busy", "cpu_percent", 1},
        {"Network", "eth0", "bogus", 1},
    };
    for (const auto& row : cases) {
        korvalis::TelemetrySnapshot s;
        EXPECT_FALSE(ApplyHistoryRow(row, &s))
            << row.component_type << "/" << row.component_id << "/" << row.metric_name;
        EXPECT_EQ(s.cpu().core_usages_size(), 0);
    }
    // Cores arrive in any order; the gaps read 0 until their row comes.
    korvalis::TelemetrySnapshot s;
    // Core10 first makes 11 entries, indices 0 to 10; Core2 then lands inside them, so the size
    // stays 11 and index 0, never sent, reads 0.
    ASSERT_TRUE(ApplyHistoryRow({"CPU", "Core10", "usage", 7}, &s));
    ASSERT_TRUE(ApplyHistoryRow({"CPU", "Core2", "usage", 3}, &s));
    ASSERT_EQ(s.cpu().core_usages_size(), 11);
    EXPECT_EQ(s.cpu().core_usages(10), 7);
    EXPECT_EQ(s.cpu().core_usages(2), 3);
    EXPECT_EQ(s.cpu().core_usages(0), 0);
}

// The history's JSON: every kept figure under the live frame's name, and no 0 for a figure that
// was not kept or not measured (the memory total, used and commit limit once read 0 here).
TEST(TelemetryHistoryJson, FiguresAppearAsKeptAndNeverAsAZeroNothingMeasured) {
    // The response is built by hand, without storage, so only HistoryJson is under test.
    korvalis::GetHistoricalTelemetryResponse response;
    auto* full = response.add_snapshots();
    for (const auto& row : BuildHistoryRows(Sample(2))) ASSERT_TRUE(ApplyHistoryRow(row, full));
    full->mutable_timestamp()->set_seconds(1797230000);
    // As a snapshot stored before the history kept the memory totals: an idle CPU without a
    // temperature sensor, and memory without its totals.
    auto* older = response.add_snapshots();
    // Both CPU figures are a stored 0, yet the checks below expect utilization to appear as 0 and
    // temperature to be absent: for a temperature, 0 reads as not measured.
    for (const TelemetryHistoryRow& row : {TelemetryHistoryRow{"CPU", "Overall", "utilization_percent", 0},
                                           TelemetryHistoryRow{"CPU", "Overall", "temperature", 0},
                                           TelemetryHistoryRow{"Memory", "RAM", "utilization_percent", 31},
                                           TelemetryHistoryRow{"Memory", "RAM", "available_mb", 8000}}) {
        ASSERT_TRUE(ApplyHistoryRow(row, older));
    }
    older->mutable_timestamp()->set_seconds(1797230005);

    const Json::Value doc = ParseJsonText(HistoryJson(response));
    ASSERT_EQ(doc["snapshots"].size(), 2u);
    const Json::Value& a = doc["snapshots"][0];
    EXPECT_EQ(a["timestamp"].asString(), "2026-12-14T06:33:20Z");
    struct Figure {
        const char* section;
        const char* member;
        double value;
    };
    // Expected values of Sample(2): ram used 7000 + 2 = 7002, ram load 30 + 2 = 32, CPU load 10 *
    // 2 = 20, CPU temperature 40 + 2 = 42, system temperature 33 + 2 = 35; commitLimitMb shows the
    // page file total, 12500.
    const Figure kept[] = {
        {"ram", "totalMb", 16000},
        {"ram", "usedMb", 7002},
        {"ram", "commitLimitMb", 12500},
        {"ram", "pageFileTotalMb", 12500},
        {"ram", "pageFileUsageMb", 11000},
        {"ram", "committedMb", 12000},
        {"ram", "availableMb", 8000},
        {"ram", "utilizationPercent", 32},
        {"cpu", "utilizationPercent", 20},
        {"cpu", "temperatureCelsius", 42},
        {"motherboard", "chipsetTemperatureCelsius", 45},
        {"motherboard", "systemTemperatureCelsius", 35},
    };
    for (const auto& f : kept) {
        ASSERT_TRUE(a[f.section].isMember(f.member)) << f.section << "." << f.member;
        EXPECT_DOUBLE_EQ(a[f.section][f.member].asDouble(), f.value) << f.section << "." << f.member;
    }
    // A uint64 figure such as totalMb must come out as a JSON integer, not a double.
    EXPECT_TRUE(a["ram"]["totalMb"].isIntegral());
    EXPECT_EQ(a["cpu"]["coreUsages"].size(), 12u);
    EXPECT_FALSE(a["motherboard"].isMember("pchTemperatureCelsius"));  // no such sensor: 0 stored
    EXPECT_EQ(a["storageDevices"][1]["deviceId"].asString(), "sda");
    // Write speed is 2 * k, so 4 for k = 2; index 1 is the second disk, sda, so disks keep their
    // input order.
    EXPECT_DOUBLE_EQ(a["storageDevices"][1]["writeSpeedMbps"].asDouble(), 4);
    EXPECT_EQ(a["networkAdapters"][0]["adapterName"].asString(), "eth0");
    EXPECT_EQ(a["gpus"][0]["deviceId"].asString(), "Radeon RX 7600");

    const Json::Value& b = doc["snapshots"][1];
    EXPECT_EQ(b["cpu"]["utilizationPercent"].asDouble(), 0);  // a measured 0 stays
    EXPECT_EQ(b["ram"]["availableMb"].asInt64(), 8000);
    // The older snapshot had no rows for these, so each member is absent rather than 0.
    for (const char* member : {"totalMb", "usedMb", "commitLimitMb", "pageFileTotalMb", "committedMb"})
        EXPECT_FALSE(b["ram"].isMember(member)) << member;
    EXPECT_FALSE(b["cpu"].isMember("temperatureCelsius"));
    // No motherboard row was applied, so the section itself is absent; a missing storageDevices
    // member reads as size 0 just as an empty array would.
    EXPECT_FALSE(b.isMember("motherboard"));
    EXPECT_EQ(b["storageDevices"].size(), 0u);

    // What is kept, so an absent member reads as "not measured then" or "not kept at all".
    auto listed = [&](const char* section, const char* member) {
        // Scans the array of member names the answer lists under "kept" for that section.
        for (const auto& m : doc["kept"][section])
            if (m.asString() == member) return true;
        return false;
    };
    for (const char* member : {"totalMb", "usedMb", "commitLimitMb", "availableMb", "utilizationPercent"})
        EXPECT_TRUE(listed("ram", member)) << member;
    // swapTotalMb is filled in live snapshots but not kept, so it is neither listed nor present in
    // a stored snapshot.
    EXPECT_FALSE(listed("ram", "swapTotalMb"));
    EXPECT_FALSE(a["ram"].isMember("swapTotalMb"));
    EXPECT_TRUE(listed("cpu", "coreUsages"));
    EXPECT_TRUE(listed("motherboard", "chipsetTemperatureCelsius"));
}

// ---------------------------------------------------------------------------------------------
// Storage and the RPC

class HistoryRpcTest : public ::testing::Test {
  protected:
    // Base stamp of each fixture series; RecordSeries writes kT0 through kT0 + 45.
    static constexpr std::int64_t kT0 = 1'765'000'000;

    void SetUp() override {
        ASSERT_TRUE(storage_.Open());
        ASSERT_TRUE(Korvalis::Database::DatabaseSchema::CreateAllTables(*storage_.manager));
        // Bound to the test database's handler, not the process-wide one a null argument picks.
        history_ = CreateDatabaseTelemetryHistory(storage_.handler.get());
    }

    void TearDown() override {
        // Only tests that called StartServer have a server to stop.
        if (server_) server_->Stop();
    }

    // Ten snapshots 5 s apart from kT0: CPU load 0, 10, ..., 90.
    void RecordSeries() {
        // Record only hands rows to the write queue; waiting for the drain makes them readable
        // before any count or RPC runs.
        for (int k = 0; k < 10; ++k) ASSERT_TRUE(history_->Record(Sample(k), At(kT0 + 5 * k)));
        ASSERT_TRUE(storage_.queue->WaitForDrain(10'000));
    }

    void StartServer(std::int64_t now) {
        TelemetryServiceOptions options;
        // steady_now runs on the fake clock while system_now is pinned, so history windows are
        // reckoned from `now` alone.
        options.steady_now = [this] { return clock_.Now(); };
        options.system_now = [now] { return At(now); };
        options.settings = [] { return Korvalis::ConfigSettings{}; };
        service_ = std::make_shared<HardwareMonitorServiceImpl>(
            std::make_unique<testing::FakeHardware>(), std::make_shared<testing::FakeStorage>(), options);
        service_->SetTelemetryHistory(history_);
        server_ = std::make_unique<GrpcServer>(service_);
        // Port 0 lets the system pick a free port; the stub then connects to the port the server
        // reports.
        ASSERT_TRUE(server_->Start("127.0.0.1:0"));
        stub_ = korvalis::HardwareMonitorService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
    }

    grpc::Status Ask(std::uint32_t duration, const std::string& filter,
                     korvalis::GetHistoricalTelemetryResponse* out) {
        korvalis::GetHistoricalTelemetryRequest request;
        request.set_duration_seconds(duration);
        request.set_component_filter(filter);
        grpc::ClientContext ctx;
        // The deadline makes a hung RPC fail the test instead of stalling it.
        ctx.set_deadline(std::chrono::system_clock::now() + 20s);
        return stub_->GetHistoricalTelemetry(&ctx, request, out);
    }

    Korvalis::Database::testing::Storage storage_{"history"};
    std::shared_ptr<ITelemetryHistory> history_;
    testing::FakeClock clock_;
    std::shared_ptr<HardwareMonitorServiceImpl> service_;
    std::unique_ptr<GrpcServer> server_;
    std::unique_ptr<korvalis::HardwareMonitorService::Stub> stub_;
};

// Snapshots handed over just before a clean stop are in the database file itself after it, though
// no idle checkpoint came due meanwhile: the stop runs what is queued and checkpoints the log.
TEST(TelemetryHistoryStop, RowsRecordedJustBeforeACleanStopAreInTheDatabaseFile) {
    // The hour-long checkpoint interval keeps any idle checkpoint from running during the test, so
    // only Shutdown can move the rows from the log into the file.
    auto timings = Korvalis::Database::testing::FastTimings();
    timings.checkpoint_interval = std::chrono::hours(1);
    Korvalis::Database::testing::Storage storage("history-stop", timings);
    ASSERT_TRUE(storage.Open());
    ASSERT_TRUE(Korvalis::Database::DatabaseSchema::CreateAllTables(*storage.manager));
    auto history = CreateDatabaseTelemetryHistory(storage.handler.get());
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(history->Record(Sample(k), At(1'765'000'000 + 5 * k)));
    ASSERT_TRUE(storage.handler->Shutdown().success);
    // The file alone, its log ignored.
    const std::string uri = "file:" + storage.Path() + "?immutable=1";
    sqlite3* db = nullptr;
    // Stays -1 if the query could not run, which fails the count check below.
    std::int64_t rows = -1;
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM telemetry_realtime", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        rows = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Three snapshots of 46 rows each: 138.
    EXPECT_EQ(rows, 3 * kSampleRows);
}

TEST_F(HistoryRpcTest, KnownSeriesIsReadBackThroughTheRpc) {
    RecordSeries();
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM telemetry_realtime"), 10 * kSampleRows);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_telemetry_realtime_time'"),
              1);
    StartServer(kT0 + 50);

    struct Case {
        const char* name;
        std::uint32_t duration;
        const char* filter;
        int first_k;  // first sample answered; -1 for none
    };
    // Samples sit at kT0 + 5k for k = 0..9 and the server's now is kT0 + 50. A 30 s window starts
    // at kT0 + 20 and includes it, so k = 4..9 answer, six snapshots; 60 s starts before kT0 and
    // answers all ten; 4 s covers kT0 + 46 to kT0 + 50, where no sample lies.
    const Case cases[] = {
        {"last 30 s", 30, "", 4},
        {"last minute", 60, "", 0},
        {"cpu only", 30, "CPU", 4},
        {"memory by section", 30, "ram", 4},
        {"unknown section", 30, "fans", -1},
        {"shorter than a sample", 4, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvalis::GetHistoricalTelemetryResponse out;
        ASSERT_TRUE(Ask(c.duration, c.filter, &out).ok());
        // An unknown filter is answered with no snapshots and an OK status, not an error.
        if (c.first_k < 0) {
            EXPECT_EQ(out.snapshots_size(), 0);
            continue;
        }
        ASSERT_EQ(out.snapshots_size(), 10 - c.first_k);
        for (int i = 0; i < out.snapshots_size(); ++i) {
            const int k = c.first_k + i;
            const auto& s = out.snapshots(i);
            EXPECT_EQ(s.timestamp().seconds(), kT0 + 5 * k);
            const std::string filter = c.filter;
            // With no filter every kept section comes back; a filter keeps one section and leaves
            // the others unset.
            if (filter.empty()) {
                EXPECT_TRUE(MessageDifferencer::Equals(s.cpu(), Sample(k).cpu()));
                EXPECT_TRUE(MessageDifferencer::Equals(s.ram(), Sample(k).ram()));
                ASSERT_EQ(s.storage_devices_size(), 2);
                EXPECT_EQ(s.storage_devices(1).write_speed_mbps(), 2 * k);
                ASSERT_EQ(s.network_adapters_size(), 1);
                EXPECT_EQ(s.gpus_size(), 1);
            } else if (filter == "CPU") {
                EXPECT_EQ(s.cpu().utilization_percent(), 10 * k);
                EXPECT_FALSE(s.has_ram());
                EXPECT_EQ(s.storage_devices_size(), 0);
            } else {
                EXPECT_EQ(s.ram().utilization_percent(), 30 + k);
                EXPECT_FALSE(s.has_cpu());
            }
        }
    }
}

// A trigger aborts the Memory inserts of the snapshot stamped kT0 + 5. The other two snapshots
// keep all 46 rows while the middle one keeps none, so the CPU rows inserted before the abort must
// not remain either.
TEST_F(HistoryRpcTest, SnapshotIsWrittenWholeOrNotAtAll) {
    // The second snapshot's memory rows are refused after its CPU rows went in.
    ASSERT_TRUE(storage_.manager->ExecuteSQL(
        "CREATE TRIGGER refuse_memory BEFORE INSERT ON telemetry_realtime WHEN NEW.timestamp = " +
        std::to_string(kT0 + 5) +
        " AND NEW.component_type = 'Memory' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Draining after each Record writes the snapshots one at a time; without it they may be queued
    // together, and the refused snapshot must still not take its neighbours with it.
    for (bool drainEach : {true, false}) {
        SCOPED_TRACE(drainEach ? "each write alone" : "writes queued together");
        // Clears the first pass's rows; the trigger stays in place for the second pass.
        ASSERT_TRUE(storage_.manager->ExecuteSQL("DELETE FROM telemetry_realtime"));
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(history_->Record(Sample(k), At(kT0 + 5 * k)));
            if (drainEach) {
                ASSERT_TRUE(storage_.queue->WaitForDrain(10'000));
            }
        }
        ASSERT_TRUE(storage_.queue->WaitForDrain(10'000));
        EXPECT_EQ(
            storage_.Int("SELECT COUNT(*) FROM telemetry_realtime WHERE timestamp = " + std::to_string(kT0)),
            kSampleRows);
        EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM telemetry_realtime WHERE timestamp = " +
                               std::to_string(kT0 + 5)),
                  0);
        EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM telemetry_realtime WHERE timestamp = " +
                               std::to_string(kT0 + 10)),
                  kSampleRows);
    }
    // The refused snapshot of each pass is a failed write, not a done one.
    EXPECT_EQ(storage_.queue->FailedCount(), 2u);
}

// 86400 s over 2880 snapshots makes 30 s buckets. Samples k = 0..5 (kT0 to kT0 + 25) average a CPU
// load of (0 + 10 + ... + 50) / 6 = 25 and k = 6..9 average (60 + 70 + 80 + 90) / 4 = 75; the
// expected stamps, kT0 + 25 and kT0 + 45, are each bucket's last sample time.
TEST_F(HistoryRpcTest, LongWindowsAreAveragedIntoBoundedSnapshots) {
    RecordSeries();
    // A day at 2880 snapshots at most gives 30 s buckets from kT0: samples 0-5 and 6-9.
    // No duration, or one past the kept day, asks for the whole kept day.
    StartServer(kT0 + 86400);
    for (std::uint32_t duration : {86400u, 0u, 4'000'000u}) {
        SCOPED_TRACE(duration);
        korvalis::GetHistoricalTelemetryResponse out;
        // The lower-case filter "cpu" is accepted like "CPU" in the series test.
        ASSERT_TRUE(Ask(duration, "cpu", &out).ok());
        ASSERT_EQ(out.snapshots_size(), 2);
        EXPECT_DOUBLE_EQ(out.snapshots(0).cpu().utilization_percent(), 25);
        EXPECT_EQ(out.snapshots(0).timestamp().seconds(), kT0 + 25);
        EXPECT_DOUBLE_EQ(out.snapshots(1).cpu().utilization_percent(), 75);
        EXPECT_EQ(out.snapshots(1).timestamp().seconds(), kT0 + 45);
    }
}

// After Shutdown both directions report failure: Record returns false and the RPC answers
// UNAVAILABLE instead of an empty OK.
TEST_F(HistoryRpcTest, ClosedDatabaseIsReportedNotAnsweredEmpty) {
    RecordSeries();
    StartServer(kT0 + 50);
    ASSERT_TRUE(storage_.handler->Shutdown().success);
    EXPECT_FALSE(history_->Record(Sample(1), At(kT0 + 55)));
    korvalis::GetHistoricalTelemetryResponse out;
    EXPECT_EQ(Ask(30, "", &out).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(out.snapshots_size(), 0);
}

TEST_F(HistoryRpcTest, HourlyRollUpAndRetentionOverWrittenRows) {
    RecordSeries();
    // kT0 lies 40 min into its hour; the hour is rolled up once it is over.
    const std::int64_t hour = kT0 / 3600 * 3600;
    // At kT0 + 60 that hour is still running, so nothing is rolled up.
    ASSERT_EQ(storage_.handler->AggregateMinuteData(kT0 + 60).rows_affected, 0);
    auto r = storage_.handler->AggregateMinuteData(hour + 3600 + 60);
    ASSERT_TRUE(r.success) << r.message;
    // One hourly row per component, id and metric: 46. For CPU load the ten values 0 to 90 give
    // min 0, max 90 and mean 45.
    EXPECT_EQ(r.rows_affected, kSampleRows);
    EXPECT_EQ(storage_.Text("SELECT min_value || '/' || max_value || '/' || avg_value || '/' || sample_count "
                            "FROM telemetry_hourly WHERE component_type = 'CPU' AND component_id = 'Overall' "
                            "AND metric_name = 'utilization_percent'"),
              "0.0/90.0/45.0/10");

    // A day later the raw rows go; the hourly row stays.
    r = storage_.handler->CleanOldData(
        0, kT0 + 45 + Korvalis::Database::DbOperationsHandler::kRealtimeRetentionSeconds + 1);
    // The time passed lies one second past the retention of the newest raw row, at kT0 + 45, so
    // all 460 raw rows go while the 46 hourly rows stay.
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.rows_affected, 10 * kSampleRows);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM telemetry_hourly"), kSampleRows);
}

// ---------------------------------------------------------------------------------------------
// The collector keeps history at the learning feed's cadence

class RecordingHistory : public ITelemetryHistory {
  public:
    // The collector cycle runs on a std::async thread, so every member is read and written under
    // the mutex.
    bool Record(const korvalis::TelemetrySnapshot& s, SysTime now) override {
        std::lock_guard lock(mutex_);
        stamps_.push_back(now);
        last_ = s;
        return true;
    }
    bool Load(std::uint32_t, const std::string&, SysTime,
              korvalis::GetHistoricalTelemetryResponse*) override {
        // Load is not exercised here; it reports success with an empty answer.
        return true;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return stamps_.size();
    }
    korvalis::TelemetrySnapshot Last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    std::mutex mutex_;
    std::vector<SysTime> stamps_;
    korvalis::TelemetrySnapshot last_;
};

// Each cycle advances the fake clock by 1 s. Cycles at t = 0..4 record nothing and the one at t =
// 5 records; at t = 9, 4 s after that, nothing is recorded, and at t = 10 the second record comes,
// so the interval is counted from the last record.
TEST(TelemetryHistoryCollector, EveryFiveSecondsWithOrWithoutALearningEngine) {
    testing::FakeClock clock;
    TelemetryServiceOptions options;
    options.steady_now = [&clock] { return clock.Now(); };
    options.settings = [] { return Korvalis::ConfigSettings{}; };
    options.disk_task_wait = 5s;
    auto hw = std::make_unique<testing::FakeHardware>();
    auto* fake = hw.get();
    HardwareMonitorServiceImpl service(std::move(hw), std::make_shared<testing::FakeStorage>(), options);
    auto history = std::make_shared<RecordingHistory>();
    service.SetTelemetryHistory(history);

    auto state = service.BeginCollector();
    auto cycle = [&] {
        auto run = std::async(std::launch::async, [&] { return service.RunCollectorCycle(state); });
        // A cycle stuck on the fake disk task is reported, and releasing the disks lets run.get()
        // return rather than hang the test.
        if (run.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "collector cycle blocked";
            fake->ReleaseDisks();
        }
        run.get();
    };
    for (int i = 0; i < 5; ++i) {  // t = 0..4 s
        cycle();
        clock.Advance(1s);
    }
    EXPECT_EQ(history->Count(), 0u);
    cycle();  // t = 5 s
    ASSERT_EQ(history->Count(), 1u);
    EXPECT_EQ(history->Last().cpu().utilization_percent(), 25.0);
    // Recorded snapshots carry no processes.
    EXPECT_EQ(history->Last().top_processes_size(), 0);
    clock.Advance(4s);
    cycle();
    EXPECT_EQ(history->Count(), 1u);
    clock.Advance(1s);
    cycle();
    EXPECT_EQ(history->Count(), 2u);
    service.EndCollector(state);
}

}  // namespace
}  // namespace korvalis::service
