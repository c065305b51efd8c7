/*
 * Drives MaintenanceWorkers with a fake storage and test-owned stop flags, using millisecond
 * timings so that periods, retries and prompt stops can be observed within a test. FakeStorage
 * records each call with its time and wakes anyone waiting on a call count. TestSignals lets a
 * test clear the running flag or stop everything, and RecordingAnalyzer keeps each drive hand-over
 * as one text line. Each test starts the workers, waits for the calls it needs, then stops and
 * joins them before checking results.
 */
#include "maintenance_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::Service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Database::DbResult;
using Database::DiskSmartData;

// Stop flags of the test's own, with waits that a stop interrupts.
class TestSignals : public IWorkerSignals {
  public:
    bool ShutdownRequested() const override { return shutdown_.load(); }
    bool Running() const override { return running_.load(); }
    void Wait(Clock::duration d, bool until_not_running) override {
        std::unique_lock lock(m_);
        // The flags change under m_ before notify_all, so a waiter cannot miss a stop between
        // testing the predicate and going to sleep.
        cv_.wait_for(lock, d, [&] { return shutdown_.load() || (until_not_running && !running_.load()); });
    }
    // Clears only the running flag. Waits asked to end on it return, while plain waits keep
    // sleeping.
    void ClearRunning() {
        {
            std::lock_guard lock(m_);
            running_ = false;
        }
        cv_.notify_all();
    }
    // Also clears running, so every wait of either kind ends.
    void Stop() {
        {
            std::lock_guard lock(m_);
            running_ = false;
            shutdown_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> running_{true};
    std::mutex m_;
    std::condition_variable cv_;
};

// Records each storage call with its time; each result and failure can be set per call.
class FakeStorage : public IMaintenanceStorage {
  public:
    enum class Op { kSnapshot, kStore, kBaselines, kClean, kMinute, kDaily };

    std::vector<DiskSmartData> BuildSmartSnapshot() override {
        Note(Op::kSnapshot);
        if (throw_snapshot) throw std::runtime_error("smartctl vanished");
        return drives;
    }
    // Queued when `store_ok`; the write's outcome `written` is handed over at once, as the
    // writer thread would later.
    DbResult StoreSmartData(const std::vector<DiskSmartData>& d,
                            std::function<void(const DbResult&)> stored) override {
        Note(Op::kStore);
        // Nothing was queued, so the callback is never called.
        if (!store_ok) return DbResult::Fail("Database not initialized", -101);
        // Called before returning, so in a run the "Stored" or "not stored" line is logged before
        // the "Queued" line. The tests therefore look lines up without regard to their order.
        stored(written ? DbResult::Ok(static_cast<int>(d.size()))
                       : DbResult::Fail("database or disk is full"));
        return DbResult::Ok(static_cast<int>(d.size()));
    }
    DbResult RecalculateBaselines() override {
        Note(Op::kBaselines);
        return DbResult::Ok(0, "CHE handles baselines automatically");
    }
    DbResult CleanOldData(int days) override {
        Note(Op::kClean);
        clean_days = days;
        // Throws a non-std exception so the workers' catch-all branch is reached.
        if (throw_other) throw 42;
        return DbResult::Ok(0);
    }
    DbResult AggregateMinuteData() override {
        Note(Op::kMinute);
        return DbResult::Ok(0);
    }
    DbResult AggregateToDaily() override {
        Note(Op::kDaily);
        return DbResult::Ok(3);
    }

    void Note(Op op) {
        std::lock_guard lock(m);
        calls.push_back({op, Clock::now()});
        // Wakes any WaitFor so it recounts.
        cv.notify_all();
    }
    int Count(Op op) {
        std::lock_guard lock(m);
        int n = 0;
        for (auto& c : calls) n += c.first == op;
        return n;
    }
    // Waits until `op` was called `n` times; false after `timeout`.
    bool WaitFor(Op op, int n, Clock::duration timeout) {
        std::unique_lock lock(m);
        // Recounts on every wake-up, under the same lock that Note takes.
        return cv.wait_for(lock, timeout, [&] {
            int k = 0;
            for (auto& c : calls) k += c.first == op;
            return k >= n;
        });
    }
    std::vector<Clock::time_point> Times(Op op) {
        std::lock_guard lock(m);
        std::vector<Clock::time_point> t;
        for (auto& c : calls) {
            if (c.first == op) t.push_back(c.second);
        }
        return t;
    }

    std::vector<DiskSmartData> drives;
    bool store_ok = true;
    bool written = true;
    bool throw_snapshot = false;
    bool throw_other = false;
    // The days argument of the most recent CleanOldData call, or -1 until one is made.
    int clean_days = -1;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<Op, Clock::time_point>> calls;
};

class RecordingAnalyzer : public ISmartDataAnalyzer {
  public:
    void ProcessSMARTData(const std::string& drive, std::int32_t realloc, std::int32_t pending,
                          std::int32_t unc, std::int32_t crc, std::int32_t hours, std::int32_t cycles,
                          std::int32_t temp) override {
        std::lock_guard lock(m);
        seen.push_back(drive + ":" + std::to_string(realloc) + "," + std::to_string(pending) + "," +
                       std::to_string(unc) + "," + std::to_string(crc) + "," + std::to_string(hours) + "," +
                       std::to_string(cycles) + "," + std::to_string(temp));
    }
    std::mutex m;
    std::vector<std::string> seen;
};

// Millisecond timings let several periods pass in well under a second. initial_wait (100 ms) is
// shorter than baseline_period (200 ms), so the first recalculation lands one baseline period
// after start.
WorkerTimings Fast() {
    WorkerTimings t;
    t.smart_period = 150ms;
    t.initial_wait = 100ms;
    t.baseline_period = 200ms;
    t.cleanup_period = 100ms;
    t.aggregation_period = 100ms;
    t.daily_period = 250ms;
    return t;
}

class WorkersTest : public ::testing::Test {
  protected:
    void TearDown() override {
        signals.Stop();
        // The analyzer is process-wide; clearing it keeps one test's analyzer out of the next
        // test.
        SetSmartDataAnalyzer(nullptr);
    }
    FakeStorage storage;
    TestSignals signals;
};

TEST_F(WorkersTest, AStopDuringLongWaitsEndsEveryThreadPromptly) {
    // Default timings: 5-minute initial waits, a 300 s SMART period, minute-long clean-ups.
    MaintenanceWorkers workers(storage, signals);
    workers.Start();
    std::this_thread::yield();
    auto begin = Clock::now();
    // Every first wait is a minute or longer, so Join can only return within 2 s if the stop
    // interrupts those waits.
    signals.Stop();
    workers.Join();
    EXPECT_LT(Clock::now() - begin, 2s);
    // No first pass was due yet: SMART needs 300 s, baselines 60 minutes and cleanup 60 s.
    EXPECT_EQ(storage.Count(FakeStorage::Op::kSnapshot), 0);
    EXPECT_EQ(storage.Count(FakeStorage::Op::kBaselines), 0);
    EXPECT_EQ(storage.Count(FakeStorage::Op::kClean), 0);
}

TEST_F(WorkersTest, OperationsRunOnlyOnceTheirPeriodHasPassed) {
    MaintenanceWorkers workers(storage, signals, Fast());
    // Read before Start, so each worker's own start time, and every due time built from it, is no
    // earlier than this.
    auto start = Clock::now();
    workers.Start();
    // The counts make each schedule run at least once, and SMART, cleanup and minute aggregation
    // at least twice.
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kSnapshot, 2, 10s));
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kBaselines, 1, 10s));
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kClean, 2, 10s));
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kMinute, 2, 10s));
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kDaily, 1, 10s));
    signals.Stop();
    workers.Join();

    const WorkerTimings t = Fast();
    struct Case {
        FakeStorage::Op op;
        Clock::duration period;
    };
    for (const Case& c : std::vector<Case>{{FakeStorage::Op::kSnapshot, t.smart_period},
                                           {FakeStorage::Op::kBaselines, t.baseline_period},
                                           {FakeStorage::Op::kClean, t.cleanup_period},
                                           {FakeStorage::Op::kMinute, t.aggregation_period},
                                           {FakeStorage::Op::kDaily, t.daily_period}}) {
        auto times = storage.Times(c.op);
        ASSERT_FALSE(times.empty());
        // Each run is recorded a little after the worker's own clock read, so the gap between two
        // recordings may fall short of the period; the count of runs by any moment may not.
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_GE(times[i] - start, c.period * static_cast<int>(i + 1)) << "run " << i;
    }
    // The only argument the workers pass to CleanOldData is 0.
    EXPECT_EQ(storage.clean_days, 0);
    // No drive found: nothing stored.
    EXPECT_EQ(storage.Count(FakeStorage::Op::kStore), 0);
}

TEST_F(WorkersTest, SmartPassStoresAndHandsEachDriveToTheAnalyzerInOrder) {
    // Set before Start, so the very first pass already finds it.
    auto analyzer = std::make_shared<RecordingAnalyzer>();
    SetSmartDataAnalyzer(analyzer);
    DiskSmartData a;
    a.drive_letter = "/";
    a.reallocated_sectors = 1;
    a.pending_sectors = 2;
    a.uncorrectable_errors = 3;
    a.crc_errors = 4;
    a.power_on_hours = 5;
    a.power_cycles = 6;
    a.temperature_celsius = 7;
    DiskSmartData b;
    b.drive_letter = "nvme0n1";
    // Drive b is left at its defaults, which the expectation below reads as all zeros.
    storage.drives = {a, b};

    MaintenanceWorkers workers(storage, signals, Fast());
    workers.Start();
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kStore, 1, 10s));
    // The hand-over follows the store on the same thread; wait for it.
    auto deadline = Clock::now() + 10s;
    // The analyzer has no condition variable, so it is polled every 5 ms until both drives arrive
    // or 10 s pass. A timeout is caught by the ASSERT after the join.
    for (;;) {
        {
            std::lock_guard lock(analyzer->m);
            if (analyzer->seen.size() >= 2 || Clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    signals.Stop();
    workers.Join();
    std::lock_guard lock(analyzer->m);
    ASSERT_GE(analyzer->seen.size(), 2u);
    // Fields arrive in the analyzer's parameter order: reallocated, pending, uncorrectable, CRC,
    // hours, cycles, temperature.
    EXPECT_EQ(analyzer->seen[0], "/:1,2,3,4,5,6,7");
    EXPECT_EQ(analyzer->seen[1], "nvme0n1:0,0,0,0,0,0,0");
}

// True when one line of `log` holds `text` at `level` ("INFO", "WARN").
bool LineAt(const std::string& log, const std::string& level, const std::string& text) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // A level matches as a bracketed tag, for example "[WARN]", on the same line as the text.
        if (line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The SMART lines say what happened: queued at once, stored only once the write succeeded.
TEST_F(WorkersTest, SmartLinesSayQueuedAndThenWhetherTheRecordsWereStored) {
    using Line = std::pair<std::string, std::string>;
    struct Case {
        bool store_ok, written;
        std::vector<Line> present;
        std::vector<std::string> absent;
    };
    // The cases are: queued and written; queued but the write fails; and not queued, where neither
    // a Queued nor a Stored line may appear.
    const Case cases[] = {
        {true,
         true,
         {{"INFO", "[SMART] Queued 2 disk records for storage"}, {"INFO", "[SMART] Stored 2 disk records"}},
         {"not stored", "Successfully stored"}},
        {true,
         false,
         {{"INFO", "[SMART] Queued 2 disk records for storage"},
          {"WARN", "[SMART] 2 disk records not stored: database or disk is full"}},
         {"Stored 2", "Successfully stored"}},
        {false, false, {{"WARN", "[SMART] Failed to store: Database not initialized"}}, {"Queued", "Stored"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "queued " << c.store_ok << ", written " << c.written);
        // Each case gets a fresh capture, storage and stop flags, so no line or call carries over
        // from one case to the next.
        Korvalis::test_support::LogCapture logs("korvalis-smart-", "service_main");
        FakeStorage store;
        store.drives = {DiskSmartData{}, DiskSmartData{}};
        store.store_ok = c.store_ok;
        store.written = c.written;
        TestSignals stop;
        MaintenanceWorkers workers(store, stop, Fast());
        workers.Start();
        // One store call is enough, because the fake runs the callback inside it. Joining before
        // reading the log ensures the Queued line, written after the store returns, is already
        // captured.
        ASSERT_TRUE(store.WaitFor(FakeStorage::Op::kStore, 1, 10s));
        stop.Stop();
        workers.Join();
        const std::string log = logs.Text();
        for (const auto& [level, text] : c.present)
            EXPECT_TRUE(LineAt(log, level, text)) << text << "\n" << log;
        for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

TEST_F(WorkersTest, FailuresAreRetriedOnePeriodLaterAndNeverEndAWorker) {
    auto analyzer = std::make_shared<RecordingAnalyzer>();
    SetSmartDataAnalyzer(analyzer);
    storage.drives = {DiskSmartData{}};
    // With the queue refused, every SMART pass returns before it reaches the analyzer.
    storage.store_ok = false;  // memory-only mode
    // CleanOldData now throws 42; two clean-up calls show that the thread outlived the first
    // throw.
    storage.throw_other = true;
    MaintenanceWorkers workers(storage, signals, Fast());
    workers.Start();
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kStore, 2, 10s));
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kClean, 2, 10s));
    // From here the snapshot itself throws; two more snapshots show that the SMART thread keeps
    // running.
    storage.throw_snapshot = true;
    const int snapshots = storage.Count(FakeStorage::Op::kSnapshot);
    ASSERT_TRUE(storage.WaitFor(FakeStorage::Op::kSnapshot, snapshots + 2, 10s));
    signals.Stop();
    workers.Join();
    // A failed store never reaches the analyzer.
    std::lock_guard lock(analyzer->m);
    EXPECT_TRUE(analyzer->seen.empty());
    auto times = storage.Times(FakeStorage::Op::kSnapshot);
    // Recorded inside each pass, so scheduling delays shift single stamps: half a period still
    // tells a retry one period later from an immediate one.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], Fast().smart_period / 2);
}

TEST_F(WorkersTest, ClearedRunningFlagEndsTheInitialWaitButNotTheLoop) {
    WorkerTimings t = Fast();
    // A one-hour initial wait that, within this test, only a cleared running flag can end.
    t.initial_wait = 1h;
    t.baseline_period = 50ms;
    MaintenanceWorkers workers(storage, signals, t);
    workers.Start();
    // There is no recalculation within 200 ms because the baseline thread is still in its initial
    // wait.
    EXPECT_FALSE(storage.WaitFor(FakeStorage::Op::kBaselines, 1, 200ms));
    signals.ClearRunning();
    // The loop goes on until the stop flag follows.
    EXPECT_TRUE(storage.WaitFor(FakeStorage::Op::kBaselines, 1, 10s));
    signals.Stop();
    workers.Join();
}

}  // namespace
}  // namespace Korvalis::Service
