/*
 * Exercises HardwareMonitorServiceImpl under gtest with FakeHardware, FakeStorage, RecordingIntake
 * and RecordingSink, and drives the service's time through FakeClock instead of sleeping.
 * ServiceTest::Make wires a fresh service to these objects and to a settings callback. Most tests
 * then call BeginCollector, run cycles through Cycle on a separate thread, advance clock_ between
 * cycles and finish with EndCollector. The cases cover lifecycle and shutdown, collector pacing,
 * the learning feed, inventory hand-off, disk task merging, per-section failures, and the
 * in-process getters with their cached slots. HardwareMonitorServiceImplTestPeer gives tests the
 * refresh triggers, and ScratchLogFolder keeps log output in a per-process temporary folder.
 */
#include "hardware_monitor_service_impl.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "Core/shared-utils/logger.h"
#include "proto/proto_json.h"
#include "telemetry_test_fakes.h"

namespace korvalis::service {

// Reaches the refresh launchers that the view changes use.
class HardwareMonitorServiceImplTestPeer {
  public:
    // Tests call this directly to fill the disk slot before any collector exists, as
    // OtherViewsUseTheDiskSlotUntilItIsAMinuteOld does.
    static void TriggerDiskUpdate(HardwareMonitorServiceImpl& s) { s.TriggerDiskUpdate(); }
    // FailedProcessRefreshKeepsTheSlot calls this twice, the second time with process_error set,
    // to reach a refresh that fails.
    static void TriggerProcessUpdate(HardwareMonitorServiceImpl& s) { s.TriggerProcessUpdate(); }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHardware;
using testing::FakeStorage;
using testing::RecordingIntake;
using testing::RecordingSink;
using View = HardwareMonitorServiceImpl::ActiveView;
using Peer = HardwareMonitorServiceImplTestPeer;

// Log and crash-log lines of this test program land in a scratch folder, removed at the end.
class ScratchLogFolder : public ::testing::Environment {
  public:
    // Runs once before any test, so every log line the service writes during the run goes under
    // root_.
    void SetUp() override { Korvalis::Logging::SetLogRoot(root_); }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a missing or undeletable folder from throwing out of
        // teardown.
        std::filesystem::remove_all(root_, ec);
    }

  private:
    // The process id in the name keeps two test programs running at once from sharing or deleting
    // each other's folder.
    std::filesystem::path root_ =
        std::filesystem::temp_directory_path() / ("korvalis-telemetry-test-" + std::to_string(::getpid()));
};
// Registered during static initialisation so the environment exists before the tests run; gtest
// takes ownership of the object, and the pointer is kept only to force the call.
[[maybe_unused]] ::testing::Environment* const kScratchLogFolder =
    ::testing::AddGlobalTestEnvironment(new ScratchLogFolder);

class ServiceTest : public ::testing::Test {
  protected:
    // Builds a fresh service around new objects. When a test calls it again, it replaces service_
    // and drops the previous service, so any collector begun on the old one must be ended first.
    // disk_wait bounds how long a cycle waits for a freshly started disk task.
    void Make(std::chrono::milliseconds disk_wait = 5s) {
        auto hw = std::make_unique<FakeHardware>();
        // The raw pointer is taken before the move and stays valid while service_ owns the object.
        hw_ = hw.get();
        storage_ = std::make_shared<FakeStorage>();
        intake_ = std::make_shared<RecordingIntake>();
        TelemetryServiceOptions options;
        // Both callbacks read members at call time, so a test that advances clock_ or edits
        // settings_ after Make changes what the service sees on its next read.
        options.steady_now = [this] { return clock_.Now(); };
        options.settings = [this] { return settings_; };
        options.disk_task_wait = disk_wait;
        service_ = std::make_unique<HardwareMonitorServiceImpl>(std::move(hw), storage_, options);
        // The intake is attached after construction; the learning-feed test reads its batches and
        // samples.
        service_->SetCheIntake(intake_);
    }

    void SetUp() override { Make(); }

    // Runs a cycle on another thread so a cycle that blocks fails the test instead of hanging it.
    std::chrono::milliseconds Cycle(HardwareMonitorServiceImpl::CollectorState& state) {
        // Capturing state by reference is sound because run.get() below waits for the lambda to
        // finish.
        auto run = std::async(std::launch::async, [&] { return service_->RunCollectorCycle(state); });
        if (run.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "collector cycle blocked";
            // A blocked cycle is stuck behind BlockDisks here; releasing the disks lets it finish,
            // so run.get() returns instead of hanging the whole program.
            hw_->ReleaseDisks();
        }
        // The returned duration is the sleep the collector chose before its next cycle, which the
        // pacing tests compare.
        return run.get();
    }

    korvalis::TelemetrySnapshot Latest() { return service_->GetCurrentSensors(); }

    // Waits for a pending disk task, if the cycle left one.
    static void SettleDisk(HardwareMonitorServiceImpl::CollectorState& state) {
        // Waiting on a future with no shared state is undefined, so validity is checked first.
        if (state.pending_disk.valid()) state.pending_disk.wait();
    }

    FakeClock clock_;
    Korvalis::ConfigSettings settings_;
    FakeHardware* hw_ = nullptr;
    std::shared_ptr<FakeStorage> storage_;
    std::shared_ptr<RecordingIntake> intake_;
    // Declared last so it is destroyed first, while clock_ and settings_, which its callbacks
    // reach through this, still exist.
    std::unique_ptr<HardwareMonitorServiceImpl> service_;
};

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(ServiceTest, InitializeRefusesHardwareThatIsNotInitialised) {
    hw_->initialized = false;
    EXPECT_FALSE(service_->Initialize());
    EXPECT_FALSE(service_->IsRunning());
    // Lets any refresh task Initialize might have launched finish before the counters are read, so
    // a zero means none was started.
    service_->WaitForRefreshTasks();
    EXPECT_EQ(hw_->disk_calls.load(), 0);  // no refresh task was started
    EXPECT_EQ(hw_->sensor_cycles.load(), 0);
    ASSERT_EQ(storage_->sources.size(), 1u);  // storage received the process source all the same
    EXPECT_NE(storage_->sources[0], nullptr);
}

TEST_F(ServiceTest, ShutdownWithoutStartAndTwice) {
    // Shutdown must be callable without Initialize and more than once.
    service_->Shutdown();
    service_->Shutdown();
    EXPECT_FALSE(service_->IsRunning());
    // Each Shutdown hands storage a null process source, so two calls leave two entries.
    ASSERT_EQ(storage_->sources.size(), 2u);
    EXPECT_EQ(storage_->sources[0], nullptr);
}

TEST_F(ServiceTest, ShutdownClearsStorageFirstAndInterruptsTheCycleSleep) {
    // With the Cpu view the collector then sleeps for most of a minute, so only an interrupted
    // sleep lets Shutdown finish inside the 10 s bound below.
    settings_.hardware_poll_ms = 60000;  // a 59.95 s sleep between cycles
    service_->SetActiveViewValue(View::Cpu);
    bool running_when_cleared = false;
    // Records whether the service still reported running when storage lost its source, which shows
    // storage is cleared before the running flag drops.
    storage_->on_set_source = [&](auto* source) {
        if (source == nullptr) running_when_cleared = service_->IsRunning();
    };
    ASSERT_TRUE(service_->Initialize());
    // Initialize runs the collector on its own thread, so the wait for the first publication uses
    // the real clock with a bound.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!service_->HasLatest() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(service_->HasLatest());

    const auto t0 = std::chrono::steady_clock::now();
    service_->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(service_->IsRunning());
    EXPECT_TRUE(running_when_cleared);
    ASSERT_EQ(storage_->sources.size(), 2u);
    EXPECT_EQ(storage_->sources.back(), nullptr);
}

TEST_F(ServiceTest, ActiveViewNames) {
    // The out-of-range value 9 falls back to the dashboard name.
    const std::pair<View, const char*> cases[] = {{View::Dashboard, "dashboard"},
                                                  {View::Cpu, "cpu"},
                                                  {View::Gpu, "gpu"},
                                                  {View::Memory, "memory"},
                                                  {View::Network, "network"},
                                                  {View::Disk, "disk"},
                                                  {View::Motherboard, "motherboard"},
                                                  {static_cast<View>(9), "dashboard"}};
    for (const auto& [view, text] : cases) {
        service_->SetActiveViewValue(view);
        EXPECT_EQ(service_->GetActiveViewName(), text);
    }
}

// ---------------------------------------------------------------------------------------------
// Collector: first cycle, pacing, feed, inventory, disk tasks, failures

TEST_F(ServiceTest, FirstCycleBuildsCpuMemoryGpuAndLeavesDiskPending) {
    // The disk task stays stuck, so the first cycle must publish without storage data and keep the
    // task pending.
    hw_->BlockDisks();
    auto state = service_->BeginCollector();
    Cycle(state);
    auto s = Latest();
    EXPECT_TRUE(s.has_cpu());
    EXPECT_TRUE(s.has_ram());
    EXPECT_EQ(s.gpus_size(), 1);
    EXPECT_FALSE(s.has_motherboard());
    EXPECT_EQ(s.network_adapters_size(), 0);
    EXPECT_EQ(s.storage_devices_size(), 0);
    EXPECT_GE(hw_->board_calls.load(), 1);  // warm-up tasks ran and were waited for
    EXPECT_GE(hw_->network_calls.load(), 1);
    EXPECT_EQ(hw_->sensor_cycles.load(), 1);
    EXPECT_TRUE(state.pending_disk.valid());
    EXPECT_FALSE(state.first_cycle);

    // Once released, the pending task's result is merged by the next cycle, 2 s later.
    hw_->ReleaseDisks();
    state.pending_disk.wait();
    clock_.Advance(2s);
    Cycle(state);
    s = Latest();
    ASSERT_EQ(s.storage_devices_size(), 1);  // the pending result, once: the fresh one is a duplicate
    EXPECT_EQ(s.storage_devices(0).device_id(), "/");
    EXPECT_TRUE(s.has_motherboard());
    EXPECT_EQ(s.network_adapters_size(), 1);
    EXPECT_EQ(s.data_sources().at("storage_disk_count"), "1");
    service_->EndCollector(state);
}

TEST(CollectorPeriod, Table) {
    struct Case {
        View view;
        std::uint32_t poll;
        std::int64_t period_ms;
    };
    // By this table the dashboard period is 1950 ms whatever the poll, and other views take the
    // poll less 50 ms within 100 and 59950 ms: Cpu 1000 gives 950, Disk 250 gives 200, Memory 149
    // gives 100, Motherboard 600000 gives 59950, and a poll of 0 gives 100.
    const Case cases[] = {{View::Dashboard, 1000, 1950},
                          {View::Dashboard, 250, 1950},
                          {View::Cpu, 1000, 950},
                          {View::Disk, 250, 200},
                          {View::Gpu, 100, 100},
                          {View::Memory, 149, 100},
                          {View::Network, 60000, 59950},
                          {View::Motherboard, 600000, 59950},
                          {View::Cpu, 0, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(HardwareMonitorServiceImpl::CollectorPeriod(c.view, c.poll).count(), c.period_ms)
            << "view " << static_cast<int>(c.view) << " poll " << c.poll;
    }
}

TEST_F(ServiceTest, SleepIsThePeriodLessTheCollectionTimeAndAtLeast100ms) {
    struct Case {
        View view;
        std::uint32_t poll;
        std::chrono::milliseconds collection;
        std::int64_t sleep_ms;
    };
    // Sleep is the period less the collection time, at least 100 ms: dashboard 1950 − 300 = 1650,
    // Cpu 950 − 300 = 650, 1950 − 1900 = 50 and 1950 − 2500 below zero both become 100, and Disk
    // 200 − 0 = 200.
    const Case cases[] = {{View::Dashboard, 1000, 300ms, 1650},
                          {View::Cpu, 1000, 300ms, 650},
                          {View::Dashboard, 1000, 2500ms, 100},
                          {View::Dashboard, 1000, 1900ms, 100},
                          {View::Disk, 250, 0ms, 200}};
    for (const auto& c : cases) {
        // Each case gets a fresh service, so its first cycle and warm-up happen anew.
        Make();
        settings_.hardware_poll_ms = c.poll;
        auto state = service_->BeginCollector();
        // The first cycle runs before the view and the collection time are set, so only the
        // second, regular cycle is measured.
        Cycle(state);
        service_->SetActiveViewValue(c.view);
        // on_cpu advances the clock while the cycle collects CPU data, so the service measures
        // c.collection as its collection time.
        hw_->on_cpu = [this, d = c.collection] { clock_.Advance(d); };
        EXPECT_EQ(Cycle(state).count(), c.sleep_ms) << "collection " << c.collection.count() << "ms";
        hw_->on_cpu = nullptr;
        service_->EndCollector(state);
    }
}

TEST_F(ServiceTest, ProcessRefreshFollowsTheClampedInterval) {
    settings_.process_poll_ms = 600000;  // clamped to 60 s
    auto state = service_->BeginCollector();
    EXPECT_EQ(state.process_interval_ms, 60000u);
    Cycle(state);
    // 59 s after the first cycle no process refresh is due; at exactly 60 s one is, and the first
    // cycle itself started none.
    clock_.Advance(59s);
    Cycle(state);
    service_->WaitForRefreshTasks();
    EXPECT_EQ(hw_->process_updates.load(), 0);
    clock_.Advance(1s);
    Cycle(state);
    service_->WaitForRefreshTasks();
    EXPECT_EQ(hw_->process_updates.load(), 1);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, LearningFeedEveryFiveSecondsWithTheTopProcesses) {
    auto state = service_->BeginCollector();
    for (int i = 0; i < 5; ++i) {  // t = 0..4 s: the first feed is due 5 s after the first cycle
        Cycle(state);
        clock_.Advance(1s);
    }
    EXPECT_TRUE(intake_->batches.empty());
    Cycle(state);  // t = 5 s
    ASSERT_EQ(intake_->batches.size(), 1u);
    EXPECT_EQ(service_->CheBatchCount(), 1);

    const auto& batch = intake_->batches[0];
    int process_metrics = 0;
    bool has_cpu = false, has_memory = false;
    for (const auto& m : batch.metrics) {
        if (m.component_type == "Process") ++process_metrics;
        if (m.component_type == "CPU" && m.component_id == "Overall") has_cpu = true;
        if (m.component_type == "Memory") has_memory = true;
    }
    // The 10 busiest of the 12 processes and the largest memory holder besides them, three metrics
    // each (the fake's disk list writes nothing).
    EXPECT_EQ(process_metrics, 33);
    EXPECT_TRUE(has_cpu);
    EXPECT_TRUE(has_memory);
    ASSERT_EQ(intake_->samples.size(), 11u);
    EXPECT_EQ(intake_->samples[0].name, "cpu0");
    EXPECT_DOUBLE_EQ(intake_->samples[0].memory_gb, 10.0 / 1024.0);
    EXPECT_EQ(intake_->samples[10].name, "big");
    EXPECT_EQ(Latest().top_processes_size(), 0);  // the published copy never carries them

    // The feed period counts from the last feed: 4 s later nothing is sent, 5 s later the second
    // batch is.
    clock_.Advance(4s);
    Cycle(state);
    EXPECT_EQ(intake_->batches.size(), 1u);
    clock_.Advance(1s);
    Cycle(state);
    EXPECT_EQ(intake_->batches.size(), 2u);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, InventoryStoredOnceWhenTheGpuIsDetected) {
    auto state = service_->BeginCollector();
    // The inventory check first comes 60 s after the first cycle; with GPU data at hand it stores
    // at once, then never again.
    Cycle(state);
    clock_.Advance(59s);
    Cycle(state);
    EXPECT_EQ(storage_->StoreCalls(), 0);
    clock_.Advance(1s);
    Cycle(state);
    EXPECT_EQ(storage_->StoreCalls(), 1);
    EXPECT_TRUE(service_->IsInventoryStored());
    // The totals handed to storage are 16384 MB of memory and the one disk merged by then.
    EXPECT_EQ(storage_->last_total_mb, 16384);
    EXPECT_EQ(storage_->last_disk_count, 1u);
    for (int i = 0; i < 3; ++i) {
        clock_.Advance(61s);
        Cycle(state);
    }
    EXPECT_EQ(storage_->StoreCalls(), 1);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, InventoryIsRetriedAfterAFailedHandOff) {
    // The first check throws and the second is refused; the third, with no outcome left, succeeds.
    storage_->outcomes = {FakeStorage::Outcome::Throws, FakeStorage::Outcome::Refused};
    auto state = service_->BeginCollector();
    Cycle(state);
    for (int check = 1; check <= 3; ++check) {
        clock_.Advance(60s);
        Cycle(state);
        EXPECT_EQ(storage_->StoreCalls(), check);
        EXPECT_EQ(service_->IsInventoryStored(), check == 3) << "check " << check;
    }
    // Once stored, a fourth check makes no call.
    clock_.Advance(60s);
    Cycle(state);
    EXPECT_EQ(storage_->StoreCalls(), 3);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, InventoryWithoutGpuDataWaitsForTheThirdCheck) {
    hw_->gpu = hardware::GpuInfo{};  // no name, no memory: "GPU0" and 0 MB
    auto state = service_->BeginCollector();
    Cycle(state);
    // Without GPU data the first two checks store nothing, and the third stores anyway.
    for (int check = 1; check <= 3; ++check) {
        clock_.Advance(60s);
        Cycle(state);
        EXPECT_EQ(storage_->StoreCalls(), check == 3 ? 1 : 0) << "check " << check;
    }
    service_->EndCollector(state);
}

TEST_F(ServiceTest, InventoryWaitsForTheDatabase) {
    // While storage reports not ready, the check makes no store call.
    storage_->ready = false;
    auto state = service_->BeginCollector();
    Cycle(state);
    clock_.Advance(61s);
    Cycle(state);
    EXPECT_EQ(storage_->StoreCalls(), 0);
    storage_->ready = true;  // the check comes again the next cycle, not 60 s later
    clock_.Advance(2s);
    Cycle(state);
    EXPECT_EQ(storage_->StoreCalls(), 1);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, SlowDiskTaskIsMergedLaterAndNeverWaitedOn) {
    // A 20 ms wait keeps a stuck disk task from holding each cycle for the default 5 s.
    Make(/*disk_wait=*/20ms);
    hw_->BlockDisks();
    auto state = service_->BeginCollector();
    Cycle(state);  // first cycle: the disk task is pending and stuck
    for (int i = 0; i < 3; ++i) {
        clock_.Advance(2s);
        Cycle(state);  // returns although the disk task is still stuck
        EXPECT_EQ(Latest().storage_devices_size(), 0);
    }
    EXPECT_EQ(hw_->disk_calls.load(), 1);  // no second task piles up behind the stuck one
    EXPECT_TRUE(Latest().has_cpu());

    // After release, the pending result is merged on the next cycle.
    hw_->ReleaseDisks();
    state.pending_disk.wait();
    clock_.Advance(2s);
    Cycle(state);
    EXPECT_EQ(Latest().storage_devices_size(), 1);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, FreshDiskTaskIsMergedInItsOwnCycle) {
    auto state = service_->BeginCollector();
    // The first cycle's task is settled and merged by the second cycle. The third cycle starts a
    // new task that finishes within disk_task_wait, so it is merged in the same cycle and no task
    // is left pending.
    Cycle(state);
    SettleDisk(state);
    clock_.Advance(2s);
    Cycle(state);  // takes the pending result
    clock_.Advance(2s);
    Cycle(state);  // starts a task, waits for it and merges it
    auto s = Latest();
    ASSERT_EQ(s.storage_devices_size(), 1);
    EXPECT_EQ(s.data_sources().at("storage_total_gb"), "100.000000");
    EXPECT_FALSE(state.pending_disk.valid());
    service_->EndCollector(state);
}

TEST_F(ServiceTest, OtherViewsUseTheDiskSlotUntilItIsAMinuteOld) {
    // Fills the disk slot before the collector starts, so the Cpu-view cycles below have data to
    // reuse.
    Peer::TriggerDiskUpdate(*service_);
    service_->WaitForRefreshTasks();
    auto state = service_->BeginCollector();
    Cycle(state);
    SettleDisk(state);
    clock_.Advance(1s);
    Cycle(state);  // takes the first cycle's task
    service_->SetActiveViewValue(View::Cpu);
    const int calls = hw_->disk_calls.load();
    clock_.Advance(1s);
    Cycle(state);
    EXPECT_EQ(hw_->disk_calls.load(), calls);       // skipped
    EXPECT_EQ(Latest().storage_devices_size(), 1);  // from the slot

    clock_.Advance(61s);  // the slot is now stale: a task is started whatever the view
    hw_->disks[0].drive_letter = "/data";
    Cycle(state);
    EXPECT_GT(hw_->disk_calls.load(), calls);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, FailingBuilderLeavesItsSectionEmptyKeepsThePeriodAndRecovers) {
    auto state = service_->BeginCollector();
    Cycle(state);
    SettleDisk(state);
    // GPU and network builders throw, yet every other section must still fill. The dashboard
    // period of 1950 ms stays because the clock does not move during the cycle.
    hw_->gpu_error = "sensor sidecar gone";
    hw_->network_error = "/proc/net unreadable";
    clock_.Advance(2s);
    EXPECT_EQ(Cycle(state).count(), 1950);
    auto s = Latest();
    EXPECT_EQ(s.gpus_size(), 0);
    // A failing section's data source reads Unavailable followed by the exception message.
    EXPECT_EQ(s.data_sources().at("GPU"), "Unavailable: sensor sidecar gone");
    EXPECT_EQ(s.network_adapters_size(), 0);
    EXPECT_EQ(s.data_sources().at("Network"), "Unavailable: /proc/net unreadable");
    EXPECT_TRUE(s.has_cpu());
    EXPECT_TRUE(s.has_motherboard());
    EXPECT_EQ(s.storage_devices_size(), 1);

    hw_->gpu_error.clear();
    hw_->network_error.clear();
    clock_.Advance(2s);
    Cycle(state);
    s = Latest();
    // With the errors cleared, the next cycle fills both sections and restores their normal source
    // names.
    EXPECT_EQ(s.gpus_size(), 1);
    EXPECT_EQ(s.data_sources().at("GPU"), "LHM");
    EXPECT_EQ(s.data_sources().at("Network"), "Linux network interfaces");
    service_->EndCollector(state);
}

TEST_F(ServiceTest, FailingDiskTaskMarksStorageUnavailable) {
    // A failing disk task leaves storage empty and marked Unavailable while the rest of the
    // snapshot fills.
    hw_->disk_error = "smartctl timed out";
    auto state = service_->BeginCollector();
    Cycle(state);
    SettleDisk(state);
    clock_.Advance(2s);
    Cycle(state);
    auto s = Latest();
    EXPECT_EQ(s.storage_devices_size(), 0);
    EXPECT_EQ(s.data_sources().at("Storage"), "Unavailable: smartctl timed out");
    EXPECT_TRUE(s.has_cpu());
    service_->EndCollector(state);
}

TEST_F(ServiceTest, EventsEveryCycleAndUpdateEventsEveryFiveSeconds) {
    auto sink = std::make_shared<RecordingSink>();
    // The sink throws on alerts, so the first cycle checks that this does not stop the che-summary
    // event or the snapshot.
    sink->alerts_throw = true;
    service_->SetEventSink(sink);
    auto state = service_->BeginCollector();
    Cycle(state);
    EXPECT_EQ(sink->snapshots, 1);
    EXPECT_EQ(sink->events, std::vector<std::string>{"che-summary"});  // the alert failure is contained
    sink->alerts_throw = false;
    // Snapshots go out every cycle, but events only once 5 s have passed since the last: 2 s later
    // none, 5 s later alerts then che-summary.
    clock_.Advance(2s);
    Cycle(state);
    EXPECT_EQ(sink->snapshots, 2);
    EXPECT_EQ(sink->events.size(), 1u);
    clock_.Advance(3s);
    Cycle(state);
    EXPECT_EQ(sink->events, (std::vector<std::string>{"che-summary", "alerts", "che-summary"}));
    service_->EndCollector(state);
}

// ---------------------------------------------------------------------------------------------
// Full collection and in-process getters

// The logger stamps the line; the message carries no second time of its own.
TEST_F(ServiceTest, FullCollectionLineHasOneTimestamp) {
    // Captures the grpc_server logger's output for this scope under its own prefix.
    Korvalis::test_support::LogCapture log("collect_line_", "grpc_server");
    service_->CollectCurrentTelemetry();
    const std::string text = log.Text();
    const std::size_t at = text.find("Service updates: processes=");
    ASSERT_NE(at, std::string::npos) << text;
    // Start of the line holding the message: just after the previous newline, or 0 when it is the
    // first line.
    const std::size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    // If the line has no trailing newline, find returns npos and substr clamps the length to the
    // end of the text.
    const std::string line = text.substr(begin, text.find('\n', at) - begin);
    // The pattern allows exactly one bracketed timestamp, so a second time inside the message
    // fails it.
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[DEBUG\] )"
                                          R"(\[grpc_server\] \[[^\]]+\] Service updates: processes=\d+ms)")))
        << line;
}

TEST_F(ServiceTest, FullCollectionSurvivesAFailingSection) {
    // Only the GPU section fails; full collection must still return every other section.
    hw_->gpu_error = "no adapter";
    auto s = service_->CollectCurrentTelemetry();
    EXPECT_EQ(s.gpus_size(), 0);
    EXPECT_EQ(s.data_sources().at("GPU"), "Unavailable: no adapter");
    EXPECT_TRUE(s.has_cpu());
    EXPECT_TRUE(s.has_ram());
    EXPECT_TRUE(s.has_motherboard());
    EXPECT_EQ(s.storage_devices_size(), 1);
    EXPECT_EQ(s.network_adapters_size(), 1);
    // 12 by CPU, then the memory list's one new process.
    ASSERT_EQ(s.top_processes_size(), 13);
    EXPECT_EQ(s.top_processes(12).name(), "big");
    EXPECT_EQ(s.top_processes(12).memory_mb(), 4096u);  // MiB
    EXPECT_GT(s.timestamp().seconds(), 0);
    EXPECT_EQ(s.timestamp().nanos(), 0);
}

TEST_F(ServiceTest, SensorGetterBeforeAndAfterTheFirstPublication) {
    // Before any publication the getter still builds CPU, memory and a timestamp, but no GPU or
    // motherboard.
    auto s = service_->GetCurrentSensors();
    EXPECT_TRUE(s.has_cpu());
    EXPECT_TRUE(s.has_ram());
    EXPECT_EQ(s.gpus_size(), 0);
    EXPECT_FALSE(s.has_motherboard());
    EXPECT_TRUE(s.has_timestamp());
    EXPECT_FALSE(service_->HasLatest());

    auto state = service_->BeginCollector();
    Cycle(state);
    EXPECT_TRUE(service_->HasLatest());
    const int cpu_calls = hw_->cpu_calls.load();
    EXPECT_EQ(service_->GetCurrentSensors().gpus_size(), 1);
    EXPECT_EQ(hw_->cpu_calls.load(), cpu_calls);  // a copy, nothing rebuilt
    service_->EndCollector(state);
}

// The JSON form is the published snapshot's, printed again only after the next publication.
TEST_F(ServiceTest, SensorJsonFollowsEachPublication) {
    // Printed JSON of the currently published snapshot.
    auto printed = [this] {
        std::string json;
        EXPECT_TRUE(service_->GetCurrentSensorsJson(&json).ok());
        return json;
    };
    // Compared as documents: a copied map may list its entries in another order.
    auto parse = [](const std::string& json) {
        Json::Value v;
        EXPECT_TRUE(Json::Reader().parse(json, v)) << json;
        return v;
    };
    auto expected = [this, &parse] {
        std::string json;
        EXPECT_TRUE(korvalis::proto::MessageToJson(service_->GetCurrentSensors(), &json).ok());
        return parse(json);
    };
    EXPECT_NE(printed().find("\"cpu\""), std::string::npos);  // instant data before the first cycle
    auto state = service_->BeginCollector();
    Cycle(state);
    const std::string first = printed();
    EXPECT_EQ(parse(first), expected());
    // Without a new publication the same text comes back.
    EXPECT_EQ(printed(), first);
    {
        // The collector runs on the Cycle thread, so FakeHardware's data is changed under its
        // mutex.
        std::lock_guard lock(hw_->mutex);
        hw_->cpu.usage_percent = 77.5;
    }
    Cycle(state);
    const std::string second = printed();
    EXPECT_EQ(parse(second), expected());
    // A changed CPU value must reach the printed text after the next cycle.
    EXPECT_NE(second, first);
    service_->EndCollector(state);
}

TEST_F(ServiceTest, NetworkSlotLifetime) {
    service_->GetCachedNetworkTelemetry();
    // 300 ms later the slot still serves; 1250 ms after the first build it is rebuilt.
    clock_.Advance(300ms);
    auto s = service_->GetCachedNetworkTelemetry();
    EXPECT_EQ(hw_->network_calls.load(), 1);
    EXPECT_EQ(s.network_adapters_size(), 1);
    clock_.Advance(950ms);
    service_->GetCachedNetworkTelemetry();
    EXPECT_EQ(hw_->network_calls.load(), 2);

    hw_->network_error = "netlink closed";
    clock_.Advance(1s);
    // A failed rebuild throws rather than returning stale data, and the next call builds again.
    EXPECT_THROW(service_->GetCachedNetworkTelemetry(), std::runtime_error);
    hw_->network_error.clear();
    EXPECT_EQ(service_->GetCachedNetworkTelemetry().network_adapters_size(), 1);  // the slot is free again
}

TEST_F(ServiceTest, ProcessSlotIsRebuiltOncePerLifetimeUnderConcurrentRequests) {
    std::vector<std::future<korvalis::TelemetrySnapshot>> requests;
    // Ten concurrent requests on a cold slot must share one process refresh.
    for (int i = 0; i < 10; ++i) {
        requests.push_back(
            std::async(std::launch::async, [this] { return service_->GetCachedProcessTelemetry(); }));
    }
    for (auto& r : requests) EXPECT_EQ(r.get().top_processes_size(), 12);
    EXPECT_EQ(hw_->process_updates.load(), 1);
    // 1.5 s later the slot has expired and one more refresh runs.
    clock_.Advance(1500ms);
    service_->GetCachedProcessTelemetry();
    EXPECT_EQ(hw_->process_updates.load(), 2);
}

TEST_F(ServiceTest, FailedProcessRefreshKeepsTheSlot) {
    Peer::TriggerProcessUpdate(*service_);
    service_->WaitForRefreshTasks();
    hw_->process_error = "process table unreadable";
    // This refresh fails. process_updates counts both attempts, and the slot keeps the first
    // snapshot, still fresh enough that the getter starts no third.
    Peer::TriggerProcessUpdate(*service_);
    service_->WaitForRefreshTasks();
    hw_->process_error.clear();
    EXPECT_EQ(service_->GetCachedProcessTelemetry().top_processes_size(), 12);  // the earlier snapshot, fresh
    EXPECT_EQ(hw_->process_updates.load(), 2);
}

TEST_F(ServiceTest, NetworkJsonAndItsFailure) {
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    auto parse = [&](const std::string& text) {
        std::istringstream in(text);
        return Json::parseFromStream(reader, in, &root, &errors);
    };
    ASSERT_TRUE(parse(service_->GetNetworkTelemetryJson()));
    EXPECT_EQ(root["networkAdapters"][0]["adapterName"].asString(), "eth0");

    // An error text with quotes, a backslash and a newline must arrive unaltered as the exception
    // message, not printed as JSON.
    hw_->network_error = "bad \"quote\" \\ and\nnewline";
    // Moves past the network slot's lifetime, so the next call rebuilds and meets the error.
    clock_.Advance(1s);
    try {
        service_->GetNetworkTelemetryJson();
        ADD_FAILURE() << "a failed collection must not read as telemetry";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad \"quote\" \\ and\nnewline");
    }
}

TEST_F(ServiceTest, ProcessGetterReportsFailureThroughAPartialSnapshot) {
    // A failing process list yields a snapshot with a timestamp and no processes, not an
    // exception.
    hw_->process_error = "no process monitor";
    auto s = service_->GetCurrentProcesses();
    EXPECT_TRUE(s.has_timestamp());
    EXPECT_EQ(s.top_processes_size(), 0);
    hw_->process_error.clear();
    EXPECT_EQ(service_->GetCurrentProcesses().top_processes_size(), 12);
}

TEST_F(ServiceTest, DiskCacheLifetimeAndForcedRefresh) {
    service_->GetCachedDiskInfo();
    EXPECT_EQ(hw_->rate_samples.load(), 0);  // a fresh build carries its own sample
    clock_.Advance(5s);
    {
        std::lock_guard lock(hw_->mutex);
        hw_->write_rate_mbps = 240.0;
    }
    // The volumes come from the cache; the rates of this read are sampled now.
    EXPECT_EQ(service_->GetCachedDiskInfo().at(0).write_speed_mbps, 240.0);
    EXPECT_EQ(hw_->disk_calls.load(), 1);
    EXPECT_EQ(hw_->rate_samples.load(), 1);
    // 21 s after the first build the cache has expired and the volumes are read again.
    clock_.Advance(16s);
    service_->GetCachedDiskInfo();
    EXPECT_EQ(hw_->disk_calls.load(), 2);
    clock_.Advance(1s);
    // A re-read on request finds a new volume at once; the rates go on (the builder keeps its
    // counters), they never start again from 0.
    {
        std::lock_guard lock(hw_->mutex);
        hardware::DiskInfo data;
        data.drive_letter = "/data";
        hw_->disks.push_back(data);
    }
    // RefreshDiskData re-reads at once and returns the volume count.
    EXPECT_EQ(service_->RefreshDiskData(), 2u);
    EXPECT_EQ(hw_->disk_calls.load(), 3);
    service_->WaitForRefreshTasks();  // the disk frame it started reads the fresh list
    const auto reread = service_->GetCachedDiskInfo();
    ASSERT_EQ(reread.size(), 2u);
    EXPECT_EQ(reread.at(0).write_speed_mbps, 240.0);
    EXPECT_EQ(hw_->disk_calls.load(), 3);
    {
        std::lock_guard lock(hw_->mutex);
        hw_->disks.pop_back();
        hw_->disk_error = "volume query failed";
    }
    EXPECT_THROW(service_->RefreshDiskData(), std::runtime_error);  // a failed re-read says so
    {
        std::lock_guard lock(hw_->mutex);
        hw_->disk_error.clear();
    }
    // After the error clears, a re-read succeeds with the one remaining volume; the failed re-read
    // and this one each add one call, reaching 5.
    EXPECT_EQ(service_->RefreshDiskData(), 1u);
    service_->WaitForRefreshTasks();
    EXPECT_EQ(hw_->disk_calls.load(), 5);

    hw_->disks.clear();  // an empty list is stale at once
    clock_.Advance(21s);
    service_->GetCachedDiskInfo();
    service_->GetCachedDiskInfo();
    // The first read rebuilds because the cache expired, and the second because the list is empty,
    // taking disk_calls from 5 to 7.
    EXPECT_EQ(hw_->disk_calls.load(), 7);
}

}  // namespace
}  // namespace korvalis::service
