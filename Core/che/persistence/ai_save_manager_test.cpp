/*
 * Exercises AISaveManager against a fake save source and fixture storage with a real write queue.
 * A manual clock sets the throttle gaps, WriterGate holds the writer to show batch tasks waiting
 * in its queue, and callbacks inside the fake block or throw at chosen routines. Assertions read
 * the pending count, the fake's call names, row counts, the writer's failed-task count and the
 * captured che_engine log. Several tests queue requests before Start so that the save thread's
 * first pass shapes the batches deterministically.
 */
#include "Core/che/persistence/ai_save_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Core/che/persistence/ai_save_manager_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::CHE {
namespace {

using testing::FakeSaveSource;
using testing::SaveManagerFixture;
using testing::WaitUntil;
using testing::WriterGate;

// The che_engine log of one test.
struct EngineLog : test_support::LogCapture {
    // File logging is switched on so the capture sees the lines, and switched off again when the
    // test ends.
    EngineLog() : LogCapture("korvalis_save_", "che_engine") { Logging::SetFileLoggingEnabled(true); }
    ~EngineLog() { Logging::SetFileLoggingEnabled(false); }
};

// One second in ManualClock nanoseconds.
constexpr std::int64_t kSecond = 1000000000LL;

// --- requests and throttles ---

TEST(SaveManagerRequestTest, ThrottleByTypeAndCriticalBypass) {
    struct Case {
        SaveType type;
        double seconds_since_save;
        bool critical;
        bool queued;
    };
    // Per-type minimums from SaveManagerTimings: AI_MODELS 30 s, PATTERNS and BEHAVIORAL_SIGS 60
    // s, THRESHOLDS 10 s, LEARNING_METRICS and ANOMALIES 5 s. Each boundary pair shows that a gap
    // exactly equal to the minimum passes.
    const Case cases[] = {
        {SaveType::AI_MODELS, 29.9, false, false},     {SaveType::AI_MODELS, 30, false, true},
        {SaveType::AI_MODELS, 0, true, true},          {SaveType::PATTERNS, 59, false, false},
        {SaveType::PATTERNS, 60, false, true},         {SaveType::BEHAVIORAL_SIGS, 59.5, false, false},
        {SaveType::THRESHOLDS, 9, false, false},       {SaveType::THRESHOLDS, 10, false, true},
        {SaveType::LEARNING_METRICS, 4, false, false}, {SaveType::LEARNING_METRICS, 5, false, true},
        {SaveType::ANOMALIES, 4.99, false, false},     {SaveType::FULL_CHECKPOINT, 4, true, true},
        {SaveType::EMERGENCY_SAVE, 0, false, true},  // never saved: nothing to throttle against
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(SaveTypeToString(c.type) + " after " + std::to_string(c.seconds_since_save) + " s" +
                     (c.critical ? " critical" : ""));
        // Initialize dates every save a day back; moving the clock to that moment plus the
        // case's gap reproduces "this long after the last save".
        auto clock = std::make_shared<ManualClock>(0, 400 * 24 * 3600 * kSecond);
        // No handler and no Start, so accepted requests simply stay in the queue where
        // PendingCount sees them.
        AISaveManager manager({}, clock);
        FakeSaveSource source{"/nonexistent"};
        manager.Initialize(&source, nullptr);
        clock->SetSteadyNanos(399 * 24 * 3600 * kSecond +
                              static_cast<std::int64_t>(c.seconds_since_save * 1e9));
        manager.RequestSave(c.type, c.critical);
        EXPECT_EQ(manager.PendingCount(), c.queued ? 1u : 0u);
    }
}

TEST(SaveManagerRequestTest, RefusedBeforeInitializeAndAfterInitializeEveryTypeIsAccepted) {
    EngineLog log;
    AISaveManager manager;
    manager.RequestSave(SaveType::AI_MODELS);
    manager.Start();
    EXPECT_EQ(manager.PendingCount(), 0u);
    EXPECT_FALSE(manager.EmergencySave());
    EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Not ready - save request ignored"));
    EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Cannot start - not initialized!"));

    FakeSaveSource source{"/nonexistent"};
    manager.Initialize(&source, nullptr);
    // Values 0 to 8 run from AI_MODELS through FULL_CHECKPOINT; each was dated a day back by
    // Initialize, so all nine pass the throttle.
    for (std::int32_t t = 0; t < 9; ++t) manager.RequestSave(static_cast<SaveType>(t));
    EXPECT_EQ(manager.PendingCount(), 9u);
    manager.Stop();  // never started: nothing happens
    EXPECT_EQ(manager.PendingCount(), 9u);
    // An unstarted Stop returns before its first log line.
    EXPECT_FALSE(log.Contains("[SAVE_MANAGER] Stopping..."));
}

// Values outside the enum, above or below it, map to UNKNOWN.
TEST(SaveManagerRequestTest, TypeTexts) {
    const std::pair<SaveType, const char*> cases[] = {
        {SaveType::AI_MODELS, "AI_MODELS"},
        {SaveType::PATTERNS, "PATTERNS"},
        {SaveType::BEHAVIORAL_SIGS, "BEHAVIORAL_SIGS"},
        {SaveType::BASELINES, "BASELINES"},
        {SaveType::THRESHOLDS, "THRESHOLDS"},
        {SaveType::LEARNING_METRICS, "LEARNING_METRICS"},
        {SaveType::STATE_HISTORY, "STATE_HISTORY"},
        {SaveType::ANOMALIES, "ANOMALIES"},
        {SaveType::FULL_CHECKPOINT, "FULL_CHECKPOINT"},
        {SaveType::EMERGENCY_SAVE, "EMERGENCY_SAVE"},
        {static_cast<SaveType>(10), "UNKNOWN"},
        {static_cast<SaveType>(-1), "UNKNOWN"},
    };
    for (const auto& [type, text] : cases) EXPECT_EQ(SaveTypeToString(type), text);
}

// --- the save thread and the batch task ---

class SaveManagerTest : public SaveManagerFixture {};

// PATTERNS is queued first but as normal, so it runs after all seven critical requests.
TEST_F(SaveManagerTest, CriticalRequestsGoFirstInBatchesOfFive) {
    EngineLog log;
    auto manager = MakeManager();
    // Queued before the thread starts, so it finds all of them at its first pass.
    manager->RequestSave(SaveType::PATTERNS);
    for (SaveType t :
         {SaveType::AI_MODELS, SaveType::LEARNING_METRICS, SaveType::THRESHOLDS, SaveType::STATE_HISTORY,
          SaveType::ANOMALIES, SaveType::BEHAVIORAL_SIGS, SaveType::BASELINES}) {
        manager->RequestSave(t, true);
    }
    WriterGate gate;
    // With the writer held, batch tasks pile up in its queue, where QueueLength can count them.
    gate.Hold(*storage.handler);
    manager->Start();
    // Two batch tasks wait behind the held writer: five requests, then the other three.
    ASSERT_TRUE(WaitUntil([&] { return storage.queue->QueueLength() == 2; }));
    // Both batches have left the manager's queues even though neither has run yet.
    EXPECT_EQ(manager->PendingCount(), 0u);
    gate.Open();
    ASSERT_TRUE(Drained());
    // An AI_MODELS save records two calls (lstm and network), so eight requests give nine names.
    const std::vector<std::string> expected = {"lstm",      "network",    "counters",  "thresholds", "state",
                                               "anomalies", "signatures", "baselines", "patterns"};
    EXPECT_EQ(source.Calls(), expected);
    EXPECT_EQ(log.Count("[SAVE_MANAGER] Batch save completed: 5 operations"), 1u);
    EXPECT_EQ(log.Count("[SAVE_MANAGER] Batch save completed: 3 operations"), 1u);
    // Only the seven critical requests are announced in the log.
    EXPECT_EQ(log.Count("[SAVE_MANAGER] Critical save requested: "), 7u);
    manager->Stop();
}

// Four attempts are the first try plus kMaxRetries retries.
TEST_F(SaveManagerTest, AFailingSaveIsTriedFourTimesThenDroppedAndReported) {
    EngineLog log;
    auto manager = MakeManager();
    manager->SetAutoSaveInterval(std::chrono::milliseconds(5));  // retries wait for the next wake-up
    source.thresholds = false;
    manager->Start();
    manager->RequestSave(SaveType::THRESHOLDS, true);
    // The log reports retry_count + 1, which is 4 here.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("THRESHOLDS save dropped after 4 attempts"); }));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(source.Count("thresholds"), 4u);
    EXPECT_EQ(manager->PendingCount(), 0u);
    EXPECT_EQ(manager->GetLastError(), "Failed to save adaptive thresholds");
    // Each failed batch is a failed write task, counted by the writer.
    EXPECT_EQ(storage.queue->FailedCount(), 4u);
    manager->Stop();
}

TEST_F(SaveManagerTest, LastSaveTimeMovesOnlyOnSuccess) {
    auto clock = std::make_shared<ManualClock>(0, 400 * 24 * 3600 * kSecond);
    auto manager = std::make_unique<AISaveManager>(FastSaveTimings(), clock);
    manager->Initialize(&source, storage.handler.get());
    manager->EnableAutoSave(false);
    manager->SetAutoSaveInterval(std::chrono::hours(1));
    // Only the first thresholds call fails, so the retry succeeds.
    source.FailNext("thresholds", 1);
    manager->RequestSave(SaveType::AI_MODELS, true);
    manager->RequestSave(SaveType::THRESHOLDS, true);
    manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return source.Count("thresholds") >= 1; }));
    ASSERT_TRUE(Drained());
    // The retry of the failed THRESHOLDS request is written by the thread or, at the latest, by
    // the stop.
    manager->Stop();
    // The first, failed attempt plus its successful retry.
    EXPECT_EQ(source.Count("thresholds"), 2u);
    EXPECT_EQ(manager->PendingCount(), 0u);

    // Stopped: accepted requests stay queued, so the queue shows what the throttle let through.
    clock->SetSteadyNanos(clock->SteadyNanos() + 29 * kSecond);
    manager->RequestSave(SaveType::AI_MODELS);
    // The manual clock only moves when the test moves it, so the saves ran at the initial reading;
    // 29 s later AI_MODELS is still inside its 30 s minimum.
    EXPECT_EQ(manager->PendingCount(), 0u) << "saved 29 s ago";
    clock->SetSteadyNanos(clock->SteadyNanos() + 1 * kSecond);
    manager->RequestSave(SaveType::AI_MODELS);
    EXPECT_EQ(manager->PendingCount(), 1u) << "saved 30 s ago";
    manager->RequestSave(SaveType::THRESHOLDS);
    EXPECT_EQ(manager->PendingCount(), 2u) << "its retry succeeded 30 s ago";
}

TEST_F(SaveManagerTest, FailedSaveLeavesTheLastSaveTimeAlone) {
    auto clock = std::make_shared<ManualClock>(0, 400 * 24 * 3600 * kSecond);
    auto manager = std::make_unique<AISaveManager>(FastSaveTimings(), clock);
    manager->Initialize(&source, storage.handler.get());
    manager->EnableAutoSave(false);
    // With auto-save off and an hour's wait, the thread sleeps through unannounced retries,
    // leaving them for Stop.
    manager->SetAutoSaveInterval(std::chrono::hours(1));
    source.thresholds = false;
    manager->Start();
    manager->RequestSave(SaveType::THRESHOLDS, true);
    ASSERT_TRUE(WaitUntil([&] { return source.Count("thresholds") >= 1; }));
    ASSERT_TRUE(Drained());
    manager->Stop();  // writes the three retries, which fail too
    // The first attempt plus three retries, which Stop's drain rounds write one per round.
    EXPECT_EQ(source.Count("thresholds"), 4u);
    manager->RequestSave(SaveType::THRESHOLDS);
    EXPECT_EQ(manager->PendingCount(), 1u) << "never saved, so never throttled";
}

TEST_F(SaveManagerTest, CheckpointAfterTheThresholdOfProcessedRequests) {
    EngineLog log;
    auto manager = MakeManager();
    // Sets the checkpoint threshold to 10 processed requests.
    manager->SetBatchSize(10);
    // Queued while the thread is not running, so each round forms one batch of five.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 5; ++i) manager->RequestSave(SaveType::LEARNING_METRICS, true);
        // Starting after queueing lets the first pass take all five as one batch.
        manager->Start();
        ASSERT_TRUE(
            WaitUntil([&] { return storage.Int("SELECT COUNT(*) FROM che_learning_metrics") == 5 * round; }));
        ASSERT_TRUE(Drained());
        manager->Stop();
        EXPECT_EQ(log.Count("[SAVE_MANAGER] Batch save completed: 5 operations"),
                  static_cast<std::size_t>(round));
        // Round 1 reaches 5 of 10, with no checkpoint. The count lives in Impl and survives Stop
        // and Start, so round 2 reaches 10 and queues exactly one checkpoint.
        EXPECT_EQ(log.Count("[SAVE_MANAGER] Executing WAL checkpoint..."), round == 1 ? 0u : 1u);
    }
}

TEST_F(SaveManagerTest, AutoSaveQueuesModelsMetricsThresholdsWhenIdle) {
    EngineLog log;
    auto manager = MakeManager();
    // With no requests, the thread wakes on each 20 ms timeout and auto-saves once the interval
    // has passed.
    manager->SetAutoSaveInterval(std::chrono::milliseconds(20));
    manager->EnableAutoSave(true);
    manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return source.Count("thresholds") >= 1; }));
    manager->Stop();
    auto calls = source.Calls();
    // More auto-saves may run before Stop, so only the first four calls are checked.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"lstm", "network", "counters", "thresholds"}));
    EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Auto-save triggered"));
    EXPECT_GE(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"), 1);
}

TEST_F(SaveManagerTest, StopWritesEveryPendingRequestBeforeReturning) {
    EngineLog log;
    source.baselines.cpu_mean = 40;
    auto manager = MakeManager();
    const std::vector<SaveType> all = {SaveType::AI_MODELS, SaveType::LEARNING_METRICS,
                                       SaveType::PATTERNS,  SaveType::BEHAVIORAL_SIGS,
                                       SaveType::BASELINES, SaveType::THRESHOLDS};
    // A failed first attempt leaves a retry in the queue, unannounced to the thread (which may
    // still find it on its way round).
    source.FailNext("signatures", 1);
    manager->Start();
    manager->RequestSave(SaveType::BEHAVIORAL_SIGS, true);
    ASSERT_TRUE(WaitUntil([&] { return source.Count("signatures") >= 1; }));
    WriterGate gate;
    gate.Hold(*storage.handler);
    // Queued while the writer is held, so these six are still pending when Stop begins.
    manager->RequestBatchSave(all, true);
    gate.Open();
    manager->Stop();
    // Everything asked for was written by the time Stop returned.
    EXPECT_EQ(manager->PendingCount(), 0u);
    // The failed first attempt, its retry and the BEHAVIORAL_SIGS of the batch; critical requests
    // skip the throttle, so none is dropped.
    EXPECT_EQ(source.Count("signatures"), 3u);
    EXPECT_EQ(source.Count("lstm"), 1u);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"), 1);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_baselines"), 4);
    EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Stopped"));
}

// A batch the save thread handed over just before the stop fails while Stop is already under
// way: its retry is still written before Stop returns.
TEST_F(SaveManagerTest, StopWritesTheRetryOfABatchStillRunning) {
    EngineLog log;
    auto manager = MakeManager();
    source.FailNext("signatures", 1);
    WriterGate inside;
    std::atomic<bool> entered{false};
    // Blocks the first signatures call inside the writer task, so that batch is still running
    // while Stop proceeds.
    source.on_call = [&](const std::string& name) {
        if (name != "signatures" || entered.exchange(true)) return;
        std::unique_lock<std::mutex> lock(inside.m);
        inside.cv.wait(lock, [&] { return inside.open; });
    };
    manager->Start();
    manager->RequestSave(SaveType::BEHAVIORAL_SIGS, true);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    // Stop runs on its own thread because it blocks waiting for the writer to drain.
    std::thread stopper([&] { manager->Stop(); });
    // The save thread has ended, so Stop is on its way to the pending requests.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("[SAVE_MANAGER] Save thread stopped"); }));
    inside.Open();
    stopper.join();
    // The blocked attempt, which fails, and its retry, written by Stop's drain.
    EXPECT_EQ(source.Count("signatures"), 2u);
    EXPECT_EQ(manager->PendingCount(), 0u);
    EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Behavioral signatures saved"));
}

TEST_F(SaveManagerTest, AThrowingSaveFailsAloneAndIsRetried) {
    auto manager = MakeManager();
    std::atomic<int> throws_left{1};
    std::string throwing = "patterns";
    source.on_call = [&](const std::string& name) {
        // Throws only on the first matching call.
        if (name == throwing && throws_left.fetch_sub(1) > 0) throw std::runtime_error("out of memory");
    };
    // One batch: the patterns save throws, the metrics after it are still written.
    manager->RequestSave(SaveType::PATTERNS, true);
    manager->RequestSave(SaveType::LEARNING_METRICS, true);
    manager->Start();
    // counters comes from LEARNING_METRICS, the request after PATTERNS in the same batch.
    ASSERT_TRUE(WaitUntil([&] { return source.Count("counters") >= 1; }));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(manager->GetLastError(), "PATTERNS save threw: out of memory");
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"), 1);
    manager->Stop();  // writes the retry, which succeeds
    EXPECT_EQ(source.Count("patterns"), 1u) << "the throw came before the call was counted";
    EXPECT_EQ(manager->PendingCount(), 0u);

    // On the stopping thread the throw becomes a failed emergency save, not a crash.
    throwing = "lstm";
    throws_left = 1;
    // The emergency save begins with the AI models, whose lstm call throws; ProcessSaveRequest
    // turns the throw into a false result.
    EXPECT_FALSE(manager->EmergencySave());
    EXPECT_EQ(manager->GetLastError(), "EMERGENCY_SAVE save threw: out of memory");
}

TEST_F(SaveManagerTest, EmergencySaveStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::optional<bool> lstm;
        std::vector<std::string> failing;
        bool result;
        std::vector<std::string> calls;
        const char* error;
    };
    // The emergency sequence: AI models (lstm, network), learning metrics (counters), then
    // thresholds.
    const std::vector<std::string> all = {"lstm", "network", "counters", "thresholds"};
    const Case cases[] = {
        {"all saved", true, {}, true, all, ""},
        {"no trained LSTM", std::nullopt, {}, true, all, ""},
        // The network is still written after a failed LSTM save; the metrics are not.
        {"LSTM fails", true, {"lstm"}, false, {"lstm", "network"}, "Failed to save LSTM model"},
        {"network fails", true, {"network"}, false, {"lstm", "network"}, "Failed to save neural network"},
        {"both fail", true, {"lstm", "network"}, false, {"lstm", "network"}, "Failed to save neural network"},
        {"thresholds fail", true, {"thresholds"}, false, all, "Failed to save adaptive thresholds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSaveSource fake{models.Path()};
        fake.lstm = c.lstm;
        for (const auto& f : c.failing) fake.FailNext(f, -1);
        AISaveManager manager(FastSaveTimings());
        manager.Initialize(&fake, storage.handler.get());
        const auto rows_before = storage.Int("SELECT COUNT(*) FROM che_learning_metrics");
        EXPECT_EQ(manager.EmergencySave(), c.result);
        EXPECT_EQ(fake.Calls(), c.calls);
        EXPECT_EQ(manager.GetLastError(), c.error);
        // A metrics row is written only when the calls got past the two model calls.
        const bool metrics_written = c.calls.size() > 2;
        EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"),
                  rows_before + (metrics_written ? 1 : 0));
    }
}

TEST_F(SaveManagerTest, FullCheckpointRunsEveryRoutineAndCheckpointsOnlyWhenAllSaved) {
    const std::vector<std::string> every = {"lstm",       "network",  "patterns", "signatures", "baselines",
                                            "thresholds", "counters", "state",    "anomalies"};
    for (const bool with_patterns : {true, false}) {
        SCOPED_TRACE(with_patterns ? "all saved" : "no pattern memory");
        EngineLog log;
        FakeSaveSource fake{models.Path()};
        if (!with_patterns) fake.patterns = std::nullopt;
        AISaveManager manager(FastSaveTimings());
        manager.Initialize(&fake, storage.handler.get());
        manager.EnableAutoSave(false);
        manager.SetAutoSaveInterval(std::chrono::hours(1));
        manager.RequestSave(SaveType::FULL_CHECKPOINT, true);
        manager.Start();
        // anomalies is the last routine of a full checkpoint, so its call means every routine has
        // run.
        ASSERT_TRUE(WaitUntil([&] { return fake.Count("anomalies") >= 1; }));
        ASSERT_TRUE(Drained());
        auto calls = fake.Calls();
        ASSERT_GE(calls.size(), every.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(),
                                           calls.begin() + static_cast<std::ptrdiff_t>(every.size())),
                  every);
        // The default threshold of 100 processed requests is not reached by one request, so any
        // checkpoint logged here comes from the full checkpoint itself, and only when every
        // routine succeeded.
        EXPECT_EQ(log.Count("[SAVE_MANAGER] Executing WAL checkpoint..."), with_patterns ? 1u : 0u);
        EXPECT_EQ(log.Count("[SAVE_MANAGER] Optimizing database..."), with_patterns ? 1u : 0u);
        if (with_patterns) {
            EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Full checkpoint completed successfully"));
        } else {
            EXPECT_TRUE(
                log.Contains("[SAVE_MANAGER] Full checkpoint failed: Pattern memory not initialized"));
        }
        manager.Stop();
    }
}

TEST_F(SaveManagerTest, EmergencySaveWithoutAWriterFailsInsteadOfClaimingSuccess) {
    auto manager = MakeManager();
    // With the writer queue stopped, the metrics write inside EmergencySave fails with the queue's
    // message.
    storage.queue->Stop();
    EXPECT_FALSE(manager->EmergencySave());
    EXPECT_NE(manager->GetLastError().find("SaveLearningMetrics failed: Write queue not running"),
              std::string::npos)
        << manager->GetLastError();
}

TEST_F(SaveManagerTest, BatchTaskOutlivingItsManagerTouchesNothing) {
    auto timings = FastSaveTimings();
    // A short drain timeout makes Stop give up quickly while the writer is held.
    timings.drain_timeout = std::chrono::milliseconds(20);
    auto manager = std::make_unique<AISaveManager>(timings);
    manager->Initialize(&source, storage.handler.get());
    manager->EnableAutoSave(false);
    WriterGate gate;
    gate.Hold(*storage.handler);
    manager->Start();
    manager->RequestSave(SaveType::LEARNING_METRICS, true);
    ASSERT_TRUE(WaitUntil([&] { return storage.queue->QueueLength() == 1; }));
    // The drain times out behind the held writer; the manager goes while its task still waits.
    manager.reset();
    const auto failed_before = storage.queue->FailedCount();
    gate.Open();
    ASSERT_TRUE(Drained());
    // The task's TaskGuard saw the manager gone, so no routine ran and the task counts as one
    // failed write.
    EXPECT_EQ(source.Count("counters"), 0u);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_learning_metrics"), 0);
    EXPECT_EQ(storage.queue->FailedCount(), failed_before + 1);
}

TEST_F(SaveManagerTest, DestroyingTheManagerWaitsForTheSaveItIsRunning) {
    EngineLog log;
    auto timings = FastSaveTimings();
    timings.drain_timeout = std::chrono::milliseconds(20);
    auto manager = std::make_unique<AISaveManager>(timings);
    manager->Initialize(&source, storage.handler.get());
    manager->EnableAutoSave(false);
    WriterGate inside;  // opened by the test once the destruction is under way
    std::atomic<int> sequence{0};
    std::atomic<int> save_finished{0};
    std::atomic<bool> entered{false};
    // Holds the thresholds routine inside the writer until the test opens the gate.
    source.on_call = [&](const std::string& name) {
        if (name != "thresholds") return;
        entered = true;
        std::unique_lock<std::mutex> lock(inside.m);
        inside.cv.wait(lock, [&] { return inside.open; });
        save_finished = ++sequence;
    };
    manager->Start();
    manager->RequestSave(SaveType::THRESHOLDS, true);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    std::atomic<int> destroyed{0};
    std::thread stopper([&] {
        manager.reset();
        destroyed = ++sequence;
    });
    // Stop has given up waiting for the busy writer; the destructor now waits for the save.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("[SAVE_MANAGER] Stopped"); }));
    inside.Open();
    stopper.join();
    // The sequence numbers show that the save ended before the destructor returned: the running
    // task holds active_tasks, and Detach waits for it to reach zero.
    EXPECT_LT(save_finished.load(), destroyed.load());
    EXPECT_GT(save_finished.load(), 0);
}

TEST_F(SaveManagerTest, StartTwiceSaysAlreadyRunning) {
    EngineLog log;
    auto manager = MakeManager();
    manager->Start();
    manager->Start();
    // The second Start finds the thread joinable and only logs.
    EXPECT_EQ(log.Count("[SAVE_MANAGER] Already running"), 1u);
    manager->Stop();
    manager->Start();  // a stopped manager starts again
    // One start before Stop and one after.
    EXPECT_EQ(log.Count("[SAVE_MANAGER] Started save thread"), 2u);
}

}  // namespace
}  // namespace Korvalis::CHE
