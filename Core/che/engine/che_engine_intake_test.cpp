/*
 * Tests of the engine's intake and learning, driven by a manual clock so time moves only when a
 * test advances it. Most engine tests flip the running flag and drain the queue on the test
 * thread, then clear the flag again; the thread tests call Start and Stop and poll with a real
 * deadline instead. The tests cover record validation, how batches become samples and how the
 * queue drops them, stopping with work queued, baselines and learning phases, signal correlation,
 * the statistical and model-error detectors, the sequence scorer, contextual significance and the
 * priors threads.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_test_support.h"

namespace Korvalis::CHE {
namespace {

using testing::CollectorBatch;
using testing::MakeBatch;
using testing::TestOptions;
using Data = CHEEngine::TelemetryData;

// Gives each test a fresh manual clock, so no test sees time another one advanced.
class EngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(testing::kStartTicks, 1000000000000LL);
};

// Each row is one record and whether validation accepts it. The range depends on the metric: a CPU
// percentage above 100 fails, while a GPU load of -5 passes and 111 fails. A frequency of 2e12
// fails under the bare name but passes as frequency_hz. A component id may be 100 bytes but not
// 101. Non-finite values, an empty component type, invalid or cut UTF-8 and control bytes other
// than tab are all rejected.
TEST(EngineValidation, TableOfRecords) {
    testing::PinEnvironment();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Data d;
        bool ok;
    } cases[] = {
        {{"CPU", "Overall", "utilization_percent", 50}, true},
        {{"CPU", "Overall", "utilization_percent", -5}, false},  // passes the range step, fails the last
        {{"CPU", "Overall", "utilization_percent", 100.5}, false},
        {{"GPU", "GPU0", "load_percent", -5}, true},
        {{"GPU", "GPU0", "load_percent", 111}, false},
        {{"CPU", "Overall", "temperature", 151}, false},
        {{"CPU", "Overall", "temperature", -50}, true},
        {{"CPU", "Overall", "frequency", 2e12}, false},
        {{"CPU", "Overall", "frequency_hz", 2e12}, true},
        {{"Memory", "RAM", "available_bytes", 2e15}, false},
        {{"CPU", "Overall", "power", nan}, false},
        {{"CPU", "Overall", "power", inf}, false},
        {{"CPU", "Overall", "power", -inf}, false},
        {{"", "Overall", "power", 1}, false},
        {{"CPU", std::string(101, 'x'), "power", 1}, false},
        {{"CPU", std::string(100, 'x'), "power", 1}, true},
        {{"Process", "a\tb", "cpu_percent", 1}, true},
        {{"Process", "caf\xC3\xA9", "cpu_percent", 1}, true},                   // valid UTF-8
        {{"Process", "\xE6\x96\x87\xE5\xAD\x97.exe", "cpu_percent", 1}, true},  // CJK name
        {{"Process", "bad\xC3", "cpu_percent", 1}, false},                      // cut sequence
        {{"Process", "bad\xFF\xFE", "cpu_percent", 1}, false},
        {{"Process", "bell\x07", "cpu_percent", 1}, false},
        {{"Process", "del\x7F", "cpu_percent", 1}, false},
    };
    // The streamed record names the failing row, since the table itself gives no row a label.
    for (const auto& c : cases)
        EXPECT_EQ(CHEEngine::ValidateTelemetryData(c.d), c.ok)
            << c.d.component_type << "/" << c.d.component_id << "/" << c.d.metric_name << " = " << c.d.value;
}

// The first batch is offered before the running flag is set and leaves the queue empty. Once
// running, the eleven records of one collector batch are queued separately and drained as eleven,
// but they count as a single sample in both the total and the current phase. The batch offered
// after the flag is cleared is ignored again.
TEST_F(EngineTest, BatchBecomesOneSamplePerMetricAndOnlyTheLastClosesIt) {
    CHEEngine engine(TestOptions(clock_));
    engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));  // not running: ignored
    EXPECT_EQ(engine.QueueSize(), 0u);
    engine.SetRunningForTesting(true);
    engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));
    EXPECT_EQ(engine.QueueSize(), 11u);
    EXPECT_EQ(engine.DrainQueueForTesting(), 11u);
    EXPECT_EQ(engine.TotalSamples(), 1);  // eleven records, one sample
    EXPECT_EQ(engine.PhaseSamples(), 1);
    engine.SetRunningForTesting(false);
    engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));
    EXPECT_EQ(engine.QueueSize(), 0u);
}

// With room for 25 records, a single batch of 10000 keeps its first 25 and counts the other 9975
// as dropped. It still forms one sample because the last record kept closes it.
TEST(EngineQueue, OneOversizedBatchKeepsItsFirstRecordsAndClosesOnTheLastKept) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    EngineOptions o = TestOptions(clock);
    o.max_queued_samples = 25;
    CHEEngine engine(o);
    engine.SetRunningForTesting(true);
    engine.ProcessTelemetryBatch(
        MakeBatch(std::vector<TelemetryMetric>(10000, TelemetryMetric{"CPU", "Overall", "power", 1})));
    EXPECT_EQ(engine.QueueSize(), 25u);
    EXPECT_EQ(engine.GetStatus().droppedSamples, 10000 - 25);
    engine.DrainQueueForTesting();
    EXPECT_EQ(engine.TotalSamples(), 1);
    engine.SetRunningForTesting(false);
}

// Batches are dropped whole, never trimmed, when several are queued. After two 11-record batches
// hold 22 records, a third would make 33, which exceeds 25. That leaves 3 batches and 33 records
// dropped.
TEST(EngineQueue, WholeBatchesAreDroppedOldestFirst) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    EngineOptions o = TestOptions(clock);
    o.max_queued_samples = 25;
    CHEEngine engine(o);
    engine.SetRunningForTesting(true);
    for (int b = 0; b < 5; ++b) engine.ProcessTelemetryBatch(CollectorBatch(10 + b, 40, 30));  // 11 each
    // 5 x 11 = 55 offered, at most 25 held: the two newest batches stay (22 samples).
    EXPECT_EQ(engine.QueueSize(), 22u);
    const auto st = engine.GetStatus();
    EXPECT_EQ(st.droppedBatches, 3);
    EXPECT_EQ(st.droppedSamples, 33);
    // What is left still closes samples: two batches, two samples.
    EXPECT_EQ(engine.DrainQueueForTesting(), 22u);
    EXPECT_EQ(engine.TotalSamples(), 2);
    engine.SetRunningForTesting(false);
}

// An empty batch adds nothing to the queue, while a two-record batch adds both of its records.
TEST(EngineQueue, EmptyBatchIsIgnored) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(TestOptions(clock));
    engine.SetRunningForTesting(true);
    engine.ProcessTelemetryBatch(MakeBatch({}));
    EXPECT_EQ(engine.QueueSize(), 0u);
    engine.ProcessTelemetryBatch(MakeBatch({{"CPU", "Overall", "power", 1}, {"CPU", "Overall", "power", 2}}));
    EXPECT_EQ(engine.QueueSize(), 2u);
    engine.SetRunningForTesting(false);
}

// With an hour's wait, only the engine's own signals can wake its threads. A second Start on a
// running engine returns true. The loop gives the worker up to 10 s of real time to close the
// three samples, and Stop must then return within 5 s although no timeout is due.
TEST(EngineWorker, ProcessesBatchesAndStopsPromptlyWhileIdle) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    EngineOptions o = TestOptions(clock);
    o.worker_wait = std::chrono::hours(1);  // the priors thread too: only signals wake the threads
    CHEEngine engine(o);
    ASSERT_TRUE(engine.Start());
    EXPECT_TRUE(engine.Start());  // already running
    for (int i = 0; i < 3; ++i) engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.TotalSamples() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(engine.TotalSamples(), 3);
    const auto t0 = std::chrono::steady_clock::now();
    engine.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(engine.IsRunning());
}

// A manual clock whose first calendar look-up after Hold() waits until Release(): the worker
// asks for the local hour while it processes a record, so this pauses it mid-queue.
class HoldingClock : public ManualClock {
  public:
    using ManualClock::ManualClock;
    // Only the call that finds the clock armed blocks; it disarms it first, so every later
    // look-up, including the worker's next record, goes straight through. The wait releases the
    // mutex, so Release can take it from another thread.
    LocalTimeFields ToLocal(std::int64_t ticks) const override {
        std::unique_lock lock(mutex_);
        if (armed_) {
            armed_ = false;
            held_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !held_; });
        }
        return ManualClock::ToLocal(ticks);
    }
    // Arms only the next look-up; a Hold with no look-up after it blocks nothing.
    void Hold() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Returns false if no look-up reached the armed clock within the limit, so the test fails
    // instead of hanging.
    bool WaitHeld(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return held_; });
    }
    // The flag is cleared under the lock and the waiter is notified after the lock is released.
    void Release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

  private:
    // These are mutable because ToLocal overrides a const method and still has to lock and change
    // them.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable bool armed_ = false, held_ = false;
};

// The worker is held on the first record of the first batch, and 400 more batches queue behind it.
// Stop must end the run without processing that backlog, then let the held sample finish once the
// clock is released.
TEST(EngineWorker, StopWithAFullQueueFinishesTheSampleInProgressAndCountsTheRest) {
    auto clock = std::make_shared<HoldingClock>(testing::kStartTicks, 1);
    EngineOptions o = TestOptions(clock);
    o.worker_wait = std::chrono::hours(1);
    CHEEngine engine(o);
    ASSERT_TRUE(engine.Start());
    clock->Hold();
    engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));  // 11 records: the sample in progress
    ASSERT_TRUE(clock->WaitHeld(std::chrono::seconds(30)));
    for (int i = 0; i < 400; ++i) engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));
    // The held worker took nothing from the later batches, so all 4400 of their records are still
    // queued.
    ASSERT_GE(engine.QueueSize(), 400u * 11);

    // Stop runs on its own thread because it waits for the worker, which stays blocked inside the
    // clock until Release. The engine reports not running while that wait is still in progress.
    std::thread stopper([&] { engine.Stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine.IsRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(engine.IsRunning());
    clock->Release();
    stopper.join();

    // The held sample closes; none of the 400 queued behind it is learned from.
    EXPECT_EQ(engine.TotalSamples(), 1);
    EXPECT_EQ(engine.QueueSize(), 0u);
    const auto st = engine.GetStatus();
    // The 4400 records left behind count as dropped at stop and also as dropped records. They are
    // not counted as dropped batches, since the queue limit never discarded them.
    EXPECT_EQ(st.droppedAtStop, 400 * 11);
    EXPECT_EQ(st.droppedSamples, 400 * 11);
    EXPECT_EQ(st.droppedBatches, 0);

    // A restart begins with an empty queue and learns again.
    ASSERT_TRUE(engine.Start());
    engine.ProcessTelemetryBatch(CollectorBatch(10, 40, 30));
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine.TotalSamples() < 2 && std::chrono::steady_clock::now() < again) std::this_thread::yield();
    EXPECT_EQ(engine.TotalSamples(), 2);
    engine.Stop();
    // The stop after the restart found an empty queue, so the earlier 4400 are not carried into
    // this figure.
    EXPECT_EQ(engine.GetStatus().droppedAtStop, 0);
}

// Each batch ends with an extra process record: one rejected for a control byte, one with a valid
// UTF-8 name, and one with an empty id. Whatever the verdict on that last record, each batch still
// closes its sample, giving 3. The valid name gets a baseline keyed as type, id and metric joined
// by underscores.
TEST_F(EngineTest, RejectedClosingRecordStillClosesTheSample) {
    CHEEngine engine(TestOptions(clock_));
    engine.SetRunningForTesting(true);
    auto batch = CollectorBatch(10, 40, 30);
    batch.metrics.push_back({"Process", "bad\x01name", "cpu_percent", 3});  // rejected, and last
    engine.ProcessTelemetryBatch(batch);
    auto utf8 = CollectorBatch(10, 40, 30);
    utf8.metrics.push_back({"Process", "\xE6\x96\x87\xE5\xAD\x97", "cpu_percent", 3});
    engine.ProcessTelemetryBatch(utf8);
    auto empty_id = CollectorBatch(10, 40, 30);
    empty_id.metrics.push_back({"Process", "", "cpu_percent", 3});
    engine.ProcessTelemetryBatch(empty_id);
    engine.DrainQueueForTesting();
    EXPECT_EQ(engine.TotalSamples(), 3);
    EXPECT_TRUE(engine.GetLearnedBaseline("Process_\xE6\x96\x87\xE5\xAD\x97_cpu_percent").has_value());
    engine.SetRunningForTesting(false);
}

// After the values 10 and 20 the mean is 15. Each value lies 5 from it, so the squares sum to 50,
// and dividing by n - 1 = 1 gives a variance of 50. A hundred more values, 30 to 129, fill the
// 100-value window and push out 10 and 20. The minimum and maximum still cover all 102 values.
TEST(EngineBaselines, RunningFiguresAndTheHundredValueWindow) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(TestOptions(clock));
    engine.UpdateBaseline("CPU_Overall", "utilization_percent", 10);
    auto b = *engine.GetLearnedBaseline("CPU_Overall_utilization_percent");
    EXPECT_EQ(b.sample_count, 1);
    EXPECT_EQ(b.variance, 0);
    EXPECT_EQ(b.std_dev, 0);
    engine.UpdateBaseline("CPU_Overall", "utilization_percent", 20);
    b = *engine.GetLearnedBaseline("CPU_Overall_utilization_percent");
    EXPECT_DOUBLE_EQ(b.mean, 15);
    EXPECT_DOUBLE_EQ(b.variance, 50);  // (x2 - x1)^2 / 2
    for (int i = 0; i < 100; ++i) engine.UpdateBaseline("CPU_Overall", "utilization_percent", 30 + i);
    b = *engine.GetLearnedBaseline("CPU_Overall_utilization_percent");
    EXPECT_EQ(b.sample_count, 102);
    EXPECT_EQ(b.recent_values.size(), 100u);
    EXPECT_EQ(b.recent_values.front(), 30);  // 10 and 20 pushed out
    EXPECT_EQ(b.min_value, 10);              // the range still covers every value seen
    EXPECT_EQ(b.max_value, 129);
    // The context baseline keeps no range or window.
    engine.UpdateStateBaseline("CPU_Overall_utilization_percent", 5, "IDLE");
    engine.UpdateStateBaseline("CPU_Overall_utilization_percent", 7, "IDLE");
    auto c = *engine.GetContextBaseline("CPU_Overall_utilization_percent_IDLE");
    EXPECT_DOUBLE_EQ(c.mean, 6);
    EXPECT_TRUE(c.recent_values.empty());
    EXPECT_EQ(c.max_value, -std::numeric_limits<double>::max());
}

// Recent values 1 to 5 have a mean of 3, so a request for 8 values is padded with three 3s. A key
// with no baseline gives zeros.
TEST(EngineBaselines, ContextualBaselineNeedsAHundredSamplesAndRecentValuesPadWithTheMean) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(TestOptions(clock));
    for (int i = 1; i <= 5; ++i) engine.UpdateBaseline("Disk_sda", "read_speed", i);
    EXPECT_EQ(engine.GetRecentValues("Disk_sda_read_speed", 8),
              (std::vector<double>{1, 2, 3, 4, 5, 3, 3, 3}));
    EXPECT_EQ(engine.GetRecentValues("missing", 3), (std::vector<double>{0, 0, 0}));
    // After 99 GAMING updates the contextual baseline still reports the general mean of 3. The
    // hundredth update switches it to the state's own mean of 100.
    for (int i = 0; i < 99; ++i) engine.UpdateStateBaseline("Disk_sda_read_speed", 100, "GAMING");
    EXPECT_DOUBLE_EQ(engine.GetContextualBaseline("Disk_sda", "read_speed", "GAMING").mean, 3);
    engine.UpdateStateBaseline("Disk_sda_read_speed", 100, "GAMING");
    EXPECT_DOUBLE_EQ(engine.GetContextualBaseline("Disk_sda", "read_speed", "GAMING").mean, 100);
}

// Each phase has a target counted from where the phase began. Phase 0 needs 500 samples, phase 1
// needs 2000 more (total 2500), phase 2 needs 5000 more (7500) and phase 3 needs 10000 more
// (17500). Phase 4 never ends: after 40000 samples its own count is 22500. Progress is that count
// over 20000, which gives 1.125 and is not capped at 1.
TEST(EnginePhases, TargetsAreCountedPerPhase) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(TestOptions(clock));
    engine.SetRunningForTesting(true);
    const struct {
        std::int64_t total;
        int phase;
    } marks[] = {{499, 0}, {500, 1}, {2499, 1}, {2500, 2}, {7500, 3}, {17500, 4}, {40000, 4}};
    std::int64_t done = 0;
    // One single-record batch, drained at once, makes exactly one sample per loop step.
    const auto one = MakeBatch({{"CPU", "Overall", "power", 30}});
    for (const auto& m : marks) {
        for (; done < m.total; ++done) {
            engine.ProcessTelemetryBatch(one);
            engine.DrainQueueForTesting();
        }
        EXPECT_EQ(engine.CurrentPhase(), m.phase) << "after " << m.total;
    }
    // In the last phase the phase count grows without bound.
    EXPECT_EQ(engine.PhaseSamples(), 40000 - 17500);
    EXPECT_DOUBLE_EQ(engine.GetStatus().learningProgress, 22500.0 / 20000);
    engine.SetRunningForTesting(false);
}

// The lambda fixes every field of a signal except its source, its metric and its strength. A
// single signal is never correlated. Two signals need every strength above 3 and give 0.6; three
// give 0.9. Three signals that include CPU utilization and GPU temperature give 0.95, and memory
// usage with two others gives 0.85. The feed's utilization_percent is taken as utilization, but
// any other spelling, such as a capital U, must match exactly.
TEST(EngineCorrelation, VerdictTable) {
    auto sig = [](const char* src, const char* metric, double strength) {
        return ModelSignal{src, metric, 1, 0, strength, 0};
    };
    struct Case {
        std::vector<ModelSignal> signals;
        bool correlated;
        double confidence;
        const char* description;
    } cases[] = {
        {{sig("CPU", "utilization", 50)}, false, 0, ""},
        {{sig("CPU", "x", 4), sig("GPU", "y", 3)}, false, 0, ""},  // 3 is not above 3
        {{sig("CPU", "x", 4), sig("GPU", "y", 3.01)}, true, 0.6, "Moderate anomaly detected"},
        {{sig("CPU", "x", 4), sig("GPU", "y", 4), sig("Disk", "z", 4)},
         true,
         0.9,
         "Multiple correlated anomalies detected"},
        {{sig("CPU", "utilization", 4), sig("GPU", "temperature", 4), sig("Disk", "z", 4)},
         true,
         0.95,
         "Thermal throttling detected"},
        {{sig("Memory", "usage", 4), sig("GPU", "y", 4), sig("Disk", "z", 4)},
         true,
         0.85,
         "Possible memory leak"},
        // The feed's names of the same figures.
        {{sig("CPU", "utilization_percent", 4), sig("GPU", "temperature", 4), sig("Disk", "z", 4)},
         true,
         0.95,
         "Thermal throttling detected"},
        {{sig("Memory", "utilization_percent", 4), sig("Statistical", "utilization_percent", 4),
          sig("Disk", "z", 4)},
         true,
         0.85,
         "Possible memory leak"},
        // Other names are compared exactly.
        {{sig("CPU", "Utilization", 4), sig("GPU", "temperature", 4), sig("Disk", "z", 4)},
         true,
         0.9,
         "Multiple correlated anomalies detected"},
    };
    for (const auto& c : cases) {
        const auto r = CHEEngine::CorrelateSignals(c.signals);
        EXPECT_EQ(r.correlated, c.correlated) << c.description;
        EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.description;
        EXPECT_EQ(r.description, c.description);
    }
}

// The anomaly threshold falls with the phase: 6.0 at phase 0, 4.5 at phase 2, 3.0 at phase 3 and
// above 2.4 at phase 4. State numbers outside 0 to 7 are named UNKNOWN. Sanitizing replaces
// quotes, semicolons and backslashes with underscores and drops control and invalid bytes. It
// returns unknown when nothing is left, and its byte limit never splits a character: the 5-byte
// word is cut to 4 bytes as 3.
TEST(EngineHelpers, ThresholdsNamesTextsAndFeatures) {
    EXPECT_EQ(CHEEngine::GetAnomalyThreshold("x", 0), 6.0);
    EXPECT_EQ(CHEEngine::GetAnomalyThreshold("x", 2), 4.5);
    EXPECT_EQ(CHEEngine::GetAnomalyThreshold("x", 3), 3.0);
    EXPECT_GT(CHEEngine::GetAnomalyThreshold("x", 4), 2.4);
    EXPECT_EQ(CHEEngine::GetStateName(6), "CRYPTO_MINING");
    EXPECT_EQ(CHEEngine::GetStateName(7), "INFECTED");
    EXPECT_EQ(CHEEngine::GetStateName(8), "UNKNOWN");
    EXPECT_EQ(CHEEngine::GetStateName(-1), "UNKNOWN");
    EXPECT_EQ(CHEEngine::GetStateName(2), "GAMING");
    EXPECT_EQ(CHEEngine::SanitizeText("\x01\x02", 10), "unknown");
    EXPECT_EQ(CHEEngine::SanitizeText("a'b;c\"d\\e", 100), "a_b_c_d_e");
    EXPECT_EQ(CHEEngine::SanitizeText("caf\xC3\xA9\x01", 100), "caf\xC3\xA9");
    EXPECT_EQ(CHEEngine::SanitizeText("caf\xC3\xA9", 4), "caf");  // never splits a character
    EXPECT_EQ(CHEEngine::SanitizeText("bad\xFF", 100), "bad");
    // A process name is lowercased and loses .exe unless that would leave it empty. The seasonal
    // key pads the hour to two digits.
    EXPECT_EQ(CHEEngine::NormalizeProcessName("Chrome.EXE"), "chrome");
    EXPECT_EQ(CHEEngine::NormalizeProcessName(".exe"), ".exe");
    EXPECT_EQ(CHEEngine::BuildSeasonalKey("CPU", 4, 2), "CPU_h04_b2");
    EXPECT_TRUE(std::isnan(CHEEngine::ComputeRmse({}, {1})));
    LocalTimeFields t;
    t.hour = 12;
    // Twenty features come back. A 250 percent reading gives a first feature of 1.0, and at hour
    // 12 feature 10 is 0.5. A reading without a known range becomes log10(value + 1) / 10, and NaN
    // becomes 0.
    auto f = CHEEngine::BuildNetworkFeatures({"CPU", "Overall", "utilization_percent", 250}, t);
    ASSERT_EQ(f.size(), 20u);
    EXPECT_EQ(f[0], 1.0);
    EXPECT_EQ(f[1], 1.0);
    EXPECT_EQ(f[6], 1.0);
    EXPECT_EQ(f[10], 0.5);
    f = CHEEngine::BuildNetworkFeatures({"X", "y", "other", 5000000}, t);
    EXPECT_NEAR(f[0], std::log10(5000001.0) / 10, 1e-12);
    f = CHEEngine::BuildNetworkFeatures({"X", "y", "other", std::numeric_limits<double>::quiet_NaN()}, t);
    EXPECT_EQ(f[0], 0.0);
}

// An empty table judges even 1000 as normal. After fifty values between 50 and 54, the value 52
// scores 0. The value 200 is a sudden change scoring above 1, because that score has no cap.
TEST(EngineChecks, StatisticalDetectorLearnsWhatItIsFed) {
    StatisticalDetector d;
    EXPECT_EQ(d.StatisticalCheck("k", 1000).type, "normal");  // empty table
    for (int i = 0; i < 50; ++i) d.Observe("k", 50 + (i % 5));
    const auto steady = d.StatisticalCheck("k", 52);
    EXPECT_EQ(steady.score, 0);
    const auto jump = d.StatisticalCheck("k", 200);
    EXPECT_EQ(jump.type, "sudden_change");
    EXPECT_GT(jump.score, 1.0);
    // NaN never enters the window.
    d.Observe("k", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(d.StatisticalCheck("k", 52).score, 0);
}

// A model's error is evidence only once the model is trained and the metric has a history of
// its errors, and then only as a distance from them: 3 standard deviations above their mean is
// the model's own threshold for that metric.
TEST(EngineChecks, ModelErrorsAreJudgedAgainstTheModelsOwnErrors) {
    // Errors drawn with mean 0.10 and deviation 0.01 give no threshold while the model is
    // untrained, but they still build the metric's history. Once trained, cpu's threshold is near
    // 0.10 + 3 x 0.01 = 0.13, while memory, never judged before, still gets none. An error of 0.25
    // is about 1.9 times that threshold.
    ModelErrorThresholds t;
    std::mt19937 rng(5);
    std::normal_distribution<double> error(0.10, 0.01);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(t.Judge("cpu", error(rng), false).threshold, 0) << "untrained";
    const auto fresh = t.Judge("memory", 0.9, true);
    EXPECT_EQ(fresh.threshold, 0) << "no history of this metric yet";
    const auto usual = t.Judge("cpu", 0.11, true);
    EXPECT_NEAR(usual.threshold, 0.13, 0.01);
    EXPECT_LT(usual.error, usual.threshold);
    const auto high = t.Judge("cpu", 0.25, true);
    EXPECT_GT(high.error / high.threshold, 1.5);
    // Bounded: metrics beyond the cap are never judged.
    for (std::size_t i = 0; i < ModelErrorThresholds::kMaxKeys; ++i)
        t.Judge("k" + std::to_string(i), 0.1, true);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(t.Judge("late", 0.1, true).threshold, 0);
}

// A lasting change is judged against the window as it stood before the change for a minute of
// samples (12), then it is the new normal; a short burst joins the window when it ends.
TEST(EngineChecks, StatisticalDetectorHoldsAFlaggedRunBackFromItsWindow) {
    // A hundred values from 23 to 27 give a mean of 25 and a spread of about 1.4, so 55 scores a z
    // of about 21. That score stays the same for twelve checks while the run is held back from the
    // window. By the thirteenth the change has joined the window and z falls below 3.
    StatisticalDetector d;
    for (int i = 0; i < 100; ++i) d.Observe("k", 25 + (i % 5) - 2);  // about 25, spread 1.4
    std::vector<double> z;
    for (int i = 0; i < 14; ++i) {
        z.push_back(d.StatisticalCheck("k", 55).z_score);
        d.Observe("k", 55);
    }
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(z[i], z[0], 1e-9) << i;  // the old normal throughout
    EXPECT_GT(z[0], 20);
    EXPECT_LT(z[12], 3) << "after a minute the change has joined the window";
    // A short burst: judged against the steady window, then part of its spread.
    StatisticalDetector b;
    for (int i = 0; i < 100; ++i) b.Observe("k", 25 + (i % 5) - 2);
    const double before = b.StatisticalCheck("k", 40).z_score;
    const double burst = b.StatisticalCheck("k", 80).z_score;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(b.StatisticalCheck("k", 80).z_score, burst, 1e-9) << i;
        b.Observe("k", 80);
    }
    EXPECT_NEAR(b.StatisticalCheck("k", 40).z_score, before, 1e-9) << "still held back";
    b.Observe("k", 25);  // the run ends: the burst joins the window
    EXPECT_LT(b.StatisticalCheck("k", 40).z_score, before / 2);
}

// Short-lived programs bring a new name each: the table keeps the keys seen last, and the
// figures fed every cycle keep their windows however many names came and went.
TEST(EngineChecks, StatisticalDetectorForgetsTheKeysSilentTheLongest) {
    // Each of 2000 cycles feeds one steady key and three new names, ten values each, so names
    // arrive far faster than the cap allows. The key count peaks exactly at the cap. The steady
    // key and the newest name survive, while the first name, silent longest, is dropped. When that
    // name returns it starts a window of its own with mean 7, and some other key leaves so the
    // count stays at the cap.
    StatisticalDetector d;
    const int cycles = 2000, newNamesPerCycle = 3;
    std::size_t most = 0;
    for (int c = 0; c < cycles; ++c) {
        d.Observe("CPU_usage", 20 + c % 3);
        for (int n = 0; n < newNamesPerCycle; ++n) {
            const std::string key = "Process_job" + std::to_string(c * newNamesPerCycle + n) + "_cpu";
            for (int i = 0; i < 10; ++i) d.Observe(key, 5 + i % 2);
        }
        most = std::max(most, d.KeyCount());
    }
    EXPECT_EQ(most, StatisticalDetector::kMaxKeys);
    EXPECT_TRUE(d.StatisticalCheck("CPU_usage", 21).mean.has_value()) << "fed every cycle: kept";
    const int last = cycles * newNamesPerCycle - 1;
    EXPECT_TRUE(d.StatisticalCheck("Process_job" + std::to_string(last) + "_cpu", 5).mean.has_value());
    EXPECT_FALSE(d.StatisticalCheck("Process_job0_cpu", 5).mean.has_value()) << "silent longest: dropped";
    // A dropped name that comes back starts a window of its own.
    for (int i = 0; i < 10; ++i) d.Observe("Process_job0_cpu", 7);
    EXPECT_DOUBLE_EQ(*d.StatisticalCheck("Process_job0_cpu", 7).mean, 7);
    EXPECT_EQ(d.KeyCount(), StatisticalDetector::kMaxKeys);
}

// A deviation of 6 is sustained at once. Five seconds later a 0 averages with it to 3, which is
// still sustained. Seven seconds after that, 12 s after the first reading, the 6 has left the
// window and (0 + 0) / 2 is not.
TEST_F(EngineTest, SustainedDeviationWindow) {
    CHEEngine engine(TestOptions(clock_));
    Data cpu{"CPU", "Overall", "utilization_percent", 90};
    EXPECT_TRUE(engine.IsSustainedDeviation(cpu, 6));
    clock_->AdvanceSeconds(5);
    EXPECT_TRUE(engine.IsSustainedDeviation(cpu, 0));   // mean 3
    clock_->AdvanceSeconds(7);                          // 12 s after the first
    EXPECT_FALSE(engine.IsSustainedDeviation(cpu, 0));  // (0 + 0) / 2
}

}  // namespace
}  // namespace Korvalis::CHE

namespace Korvalis::CHE {
namespace {

// A small one-layer model over the engine's 42 features and 20-step windows.
std::shared_ptr<LSTMAutoencoder> SmallSequenceModel(int hidden, int encoding, std::uint32_t seed) {
    // The fixed seed gives the same starting weights on each build, so two models made with one
    // seed train alike.
    LSTMConfig c;
    c.input_size = 42;
    c.hidden_size = hidden;
    c.encoding_size = encoding;
    c.num_layers = 1;
    c.sequence_length = 20;
    c.batch_size = 32;
    return std::make_shared<LSTMAutoencoder>(c.Sanitized(), FixedSeedSequence(seed));
}

// The scorer uses 20-step windows of 42 features with a ring of 1000 samples. Nothing is scored
// before training, and one window is too little to train on. The series buffer has a fixed size of
// 1000 x 42 doubles from the start. After training, a spike scores a higher ratio than quiet load.
// Twenty quiet samples later the spike has left the window, and the ring never holds more than
// 1000 samples.
TEST(EngineSequences, OneCompactSeriesScoredOnItsNewestWindow) {
    testing::PinEnvironment();
    auto model = SmallSequenceModel(16, 8, 5);
    SequenceScorer scorer([model] { return model; }, 20, 42, 1000);
    StateMetrics quiet;
    quiet.cpu_usage = 20;
    quiet.memory_usage = 40;
    // Untrained: nothing is scored, but the series fills.
    for (int i = 0; i < 19; ++i) EXPECT_FALSE(scorer.AddAndScore(quiet).scored);
    EXPECT_FALSE(scorer.TrainNow());  // one window is not enough to train on
    for (int i = 0; i < 200; ++i) scorer.Append(quiet);
    EXPECT_EQ(scorer.SampleCount(), 219u);
    EXPECT_EQ(scorer.SeriesBytes(), 1000u * 42 * sizeof(double));  // fixed, whatever is fed
    ASSERT_TRUE(scorer.TrainNow());
    EXPECT_TRUE(scorer.IsTrained());
    EXPECT_GE(scorer.BatchesProcessed(), 1);
    const double calm = scorer.AddAndScore(quiet).ratio;
    StateMetrics hot = quiet;
    hot.cpu_usage = 100;
    hot.memory_usage = 99;
    const auto spike = scorer.AddAndScore(hot);
    ASSERT_TRUE(spike.scored);
    EXPECT_GT(spike.ratio, calm);
    // Twenty quiet samples later the spike has left the window.
    SequenceScorer::Score last;
    for (int i = 0; i < 20; ++i) last = scorer.AddAndScore(quiet);
    EXPECT_LT(last.ratio, spike.ratio);
    EXPECT_EQ(scorer.LastScore(), last.score);
    for (int i = 0; i < 2000; ++i) scorer.Append(quiet);
    EXPECT_EQ(scorer.SampleCount(), 1000u);  // the ring keeps its capacity
}

// The default ring holds only what training reads, and training on it matches training on a
// long ring fed the same series.
TEST(EngineSequences, DefaultRingKeepsExactlyTheTrainingWindows) {
    testing::PinEnvironment();
    auto short_model = SmallSequenceModel(8, 4, 9);
    auto long_model = SmallSequenceModel(8, 4, 9);
    SequenceScorer short_ring([short_model] { return short_model; }, 20, 42);
    SequenceScorer long_ring([long_model] { return long_model; }, 20, 42, 1000);
    StateMetrics m;
    for (int i = 0; i < 500; ++i) {
        m.cpu_usage = 10 + (i * 37) % 80;
        m.memory_usage = 30 + (i * 11) % 50;
        short_ring.Append(m);
        long_ring.Append(m);
    }
    // The default ring holds kTrainingSequences + 19 samples, which is just enough for that many
    // overlapping 20-step windows. Training it must match training the 1000-sample ring on the
    // same series, down to the batch count and the score.
    const std::size_t held = SequenceScorer::kTrainingSequences + 20 - 1;
    EXPECT_EQ(short_ring.SampleCount(), held);
    EXPECT_EQ(short_ring.SeriesBytes(), held * 42 * sizeof(double));
    ASSERT_TRUE(short_ring.TrainNow());
    ASSERT_TRUE(long_ring.TrainNow());
    EXPECT_EQ(short_ring.BatchesProcessed(), long_ring.BatchesProcessed());
    m.cpu_usage = 95;
    const auto a = short_ring.AddAndScore(m);
    const auto b = long_ring.AddAndScore(m);
    ASSERT_TRUE(a.scored && b.scored);
    EXPECT_DOUBLE_EQ(a.ratio, b.ratio);
}

// The first fetch of priors runs after its 5 ms delay, exactly once. Stop returns within 5 s
// although the refresh thread is waiting on the manual clock, and a second Start and Stop on the
// same engine must still work.
TEST(EngineThreads, PriorsFetchRunsAfterItsDelayAndStopJoinsEveryThread) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    EngineOptions o = testing::TestOptions(clock);
    o.priors_first_delay = std::chrono::milliseconds(5);
    CHEEngine engine(o);
    std::atomic<int> fetches{0};
    EngineHooks h;
    h.fetch_priors = [&] { ++fetches; };
    engine.SetHooks(h);
    ASSERT_TRUE(engine.Start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fetches.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(fetches.load(), 1);
    // The refresh thread waits for 11 to 13 hours on the fake clock; Stop must not wait for it.
    const auto t0 = std::chrono::steady_clock::now();
    engine.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // A second run starts fresh threads on the same engine.
    ASSERT_TRUE(engine.Start());
    engine.Stop();
}

// A reader thread calls the status and summary getters nonstop while the worker runs. Each of the
// 200 batches either closes a sample or is dropped as a whole batch, so the two counts together
// reach 200.
TEST(EngineThreads, ReadersRunBesideTheWorker) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(testing::TestOptions(clock, true));
    ASSERT_TRUE(engine.Start());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)engine.GetCloudStatsJson();
            (void)engine.GetStatistics();
            (void)engine.GetCurrentMetrics();
            (void)engine.GetRecentAnomalies(10);
            (void)engine.GetBaselineSummary();
        }
    });
    for (int i = 0; i < 200; ++i) {
        engine.ProcessTelemetryBatch(testing::CollectorBatch(20 + i % 7, 45, 40));
        clock->AdvanceSeconds(5);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (engine.TotalSamples() + engine.GetStatus().droppedBatches < 200 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done = true;
    reader.join();
    engine.Stop();
    EXPECT_EQ(engine.TotalSamples() + engine.GetStatus().droppedBatches, 200);
}

}  // namespace
}  // namespace Korvalis::CHE

namespace Korvalis::CHE {
namespace {

// The baseline has enough history, and phase 3 sets the base limit at 3.0. The table shows gaming
// and compiling raising the bar and idle lowering it. Temperature is also tested against the
// baseline's mean and maximum.
TEST(EngineChecks, HeavyStatesTemperTheContextualTest) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(testing::TestOptions(clock));
    CHEEngine::ComponentBaseline b;
    b.sample_count = 100;
    b.mean = 50;
    b.std_dev = 12;
    b.max_value = 70;
    b.recent_values = {85, 90, 70, 95, 88};
    const CHEEngine::TelemetryData load{"CPU", "Overall", "utilization_percent", 95};
    const CHEEngine::TelemetryData power{"CPU", "Overall", "power", 95};
    const CHEEngine::TelemetryData temp{"CPU", "Overall", "temperature", 60};
    engine.SetProgressForTesting(3, 7500);  // base limit 3.0
    struct Case {
        const CHEEngine::TelemetryData* data;
        double deviation;
        SystemState state;
        bool significant;
    } cases[] = {
        {&power, 4.0, SystemState::WORKING, true},
        {&power, 4.0, SystemState::GAMING, false},  // limit 4.5 while gaming
        {&power, 4.6, SystemState::GAMING, true},
        {&power, 4.6, SystemState::COMPILING, true},
        {&power, 2.5, SystemState::IDLE, true},  // limit 2.4 while idle
        {&load, 4.0, SystemState::WORKING, true},
        {&temp, 9.0, SystemState::IDLE, false},    // 60 is below mean + deviation
        {&temp, 9.0, SystemState::GAMING, false},  // below the maximum x 1.1
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.IsContextuallySignificant(*c.data, b, c.deviation, c.state), c.significant)
            << c.data->metric_name << " " << c.deviation << " " << static_cast<int>(c.state);
    // A load reading also needs most of its last five values high; with only two of them above 80
    // it fails even at deviation 9.
    b.recent_values = {85, 20, 70, 95, 30};  // only two of the last five above 80
    EXPECT_FALSE(engine.IsContextuallySignificant(load, b, 9.0, SystemState::WORKING));
    // With one sample short of 100, no deviation is significant, not even 50.
    b.sample_count = 99;
    EXPECT_FALSE(engine.IsContextuallySignificant(power, b, 50, SystemState::WORKING));
}

}  // namespace
}  // namespace Korvalis::CHE

namespace Korvalis::CHE {
namespace {

// The expected processes expire 3 h after the start. The refresh thread must schedule its fetch
// for exactly that expiry and fetch nothing before then. Moving the clock one second past it must
// then bring the first fetch, while the real-time first fetch is still an hour away.
TEST(EngineThreads, PriorsRefreshFollowsTheExpiryOfTheExpectedProcesses) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    EngineOptions o = testing::TestOptions(clock);
    o.worker_wait = std::chrono::milliseconds(2);  // the refresh looks at the clock every 120 ms
    CHEEngine engine(o);
    std::atomic<int> fetches{0};
    EngineHooks h;
    h.fetch_priors = [&] { ++fetches; };
    engine.SetHooks(h);
    engine.SetKnownProcesses(1, {"code"}, clock->NowTicks() + 3 * 3600 * kTicksPerSecond);
    ASSERT_TRUE(engine.Start());
    auto wait_for = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fetches.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return fetches.load();
    };
    // The first fetch waits an hour of real time, so only the refresh can fetch here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.NextPriorsRefresh() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(engine.NextPriorsRefresh(), testing::kStartTicks + 3 * 3600 * kTicksPerSecond);
    EXPECT_EQ(fetches.load(), 0);
    clock->AdvanceSeconds(3 * 3600 + 1);
    EXPECT_EQ(wait_for(1), 1);
    engine.Stop();
}

}  // namespace
}  // namespace Korvalis::CHE
