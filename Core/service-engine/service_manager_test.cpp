/*
 * Tests the service host and its helpers against fakes. Each ServiceHostTest runs
 * ServiceManager::Run on a thread of its own, drives it with controls sent through a
 * FakeServiceDispatcher, and checks the recorded status reports: states, checkpoints, wait hints
 * and exit codes. SetWorkForTesting replaces the worker thread's start and stop work, with
 * LoopUntilStop as the start work. The host's state is static, so SetUp and TearDown reset it and
 * swap the platform around every test. The remaining tests cover the timestamp, UTF-8, data path
 * and sleep helpers, EnsureServiceRunning, and InstallAndStart over a table of install and start
 * outcomes.
 */
#include "service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "Core/shared-utils/logger.h"
#include "platform/fake/fake_service.h"
#include "service_helpers.h"

namespace Korvalis {
namespace {

using korvalis::platform::FakeServiceDispatcher;
using korvalis::platform::ServiceState;
using namespace std::chrono_literals;

// Keeps only the state of each recorded report, in the order the fake dispatcher recorded them.
std::vector<ServiceState> States(const FakeServiceDispatcher& d) {
    std::vector<ServiceState> out;
    for (const auto& s : d.Statuses()) out.push_back(s.state);
    return out;
}

class ServiceHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logging::SetFileLoggingEnabled(false);
        ServiceManager::ResetForTesting();
        ServiceManager::SetPlatformForTesting(&dispatcher_, nullptr);
        // A 20 s cap on the stop wait and a STOP_PENDING renewal every 50 ms; the slow-stop test
        // shortens the renewal to 5 ms.
        ServiceManager::SetStopWaitForTesting(std::chrono::milliseconds(20000),
                                              std::chrono::milliseconds(50));
    }
    void TearDown() override {
        // The fixture's dispatcher dies with the fixture, so work and platform are cleared before
        // the reset; later tests must not reach a dangling pointer.
        ServiceManager::SetWorkForTesting(nullptr, nullptr);
        ServiceManager::SetPlatformForTesting(nullptr, nullptr);
        ServiceManager::ResetForTesting();
    }

    // Runs the service on a thread; returns the future of Run's result.
    std::future<int> RunAsync() {
        // std::launch::async forces a new thread, so the test can send controls while Run blocks.
        // The returned future's destructor waits for Run to end.
        return std::async(std::launch::async, [] { return ServiceManager::Run("KorvalisService"); });
    }

    // Records every status report and delivers the controls the tests send.
    FakeServiceDispatcher dispatcher_;
};

// A StartServices stand-in that runs until a stop is requested, like the real main loop.
void LoopUntilStop() {
    // WaitForShutdown returns true once a stop is requested, so this waits in 1 s slices until
    // then.
    while (!WaitForShutdown(1s)) {
    }
}

TEST_F(ServiceHostTest, StopControlGivesTheStatusSequenceAndCheckpoints) {
    std::atomic<int> stops{0};
    ServiceManager::SetWorkForTesting(LoopUntilStop, [&] { ++stops; });
    auto run = RunAsync();
    ASSERT_TRUE(dispatcher_.WaitForState(ServiceState::Running, 10s));
    auto before = dispatcher_.Statuses().size();
    dispatcher_.SendControl(korvalis::platform::kServiceControlInterrogate);  // ignored: no report
    EXPECT_EQ(dispatcher_.Statuses().size(), before);
    ASSERT_TRUE(dispatcher_.SendControl(korvalis::platform::kServiceControlStop));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(stops.load(), 1);

    auto st = dispatcher_.Statuses();
    // At least four reports: START_PENDING, RUNNING, the control's STOP_PENDING and STOPPED.
    // Renewals may add more STOP_PENDING reports before the last, so only the first three and the
    // back are checked. The stop checkpoint counts on from the start report's 1.
    ASSERT_GE(st.size(), 4u);
    EXPECT_EQ(st.front().state, ServiceState::StartPending);
    EXPECT_EQ(st.front().checkpoint, 1u);
    EXPECT_EQ(st.front().wait_hint_ms, 3000u);
    EXPECT_EQ(st.front().controls_accepted, 0u);
    EXPECT_EQ(st[1].state, ServiceState::Running);
    EXPECT_EQ(st[1].controls_accepted, 1u);
    EXPECT_EQ(st[2].state, ServiceState::StopPending);
    EXPECT_EQ(st[2].checkpoint, 2u);
    EXPECT_EQ(st[2].wait_hint_ms, 60000u);
    EXPECT_EQ(st.back().state, ServiceState::Stopped);
    EXPECT_EQ(st.back().exit_code, 0u);
    EXPECT_EQ(ServiceManager::LastExitCode(), 0);
}

TEST_F(ServiceHostTest, StoppedIsReportedOnlyAfterASlowStopSequence) {
    // The stop sequence goes on until the host has renewed STOP_PENDING twice; only then may it end.
    ServiceManager::SetStopWaitForTesting(std::chrono::milliseconds(20000), std::chrono::milliseconds(5));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stop_finished{false};
    // The stop work blocks until the test releases it, or for at most 10 s. The shared_future is
    // captured by value, so each copy of the lambda can wait on it.
    ServiceManager::SetWorkForTesting(LoopUntilStop, [&stop_finished, released] {
        released.wait_for(10s);
        stop_finished = true;
    });
    auto run = RunAsync();
    ASSERT_TRUE(dispatcher_.WaitForState(ServiceState::Running, 10s));
    dispatcher_.SendControl(korvalis::platform::kServiceControlStop);
    auto pending = [this] {
        int n = 0;
        for (auto state : States(dispatcher_)) n += state == ServiceState::StopPending;
        return n;
    };
    // The control's own report and two renewals while the sequence still runs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls until three STOP_PENDING reports exist or the deadline passes; the 5 ms WaitForState
    // is the pause between polls. It also ends the loop at once if STOPPED arrives early, which
    // the next checks would then catch.
    while (pending() < 3 && std::chrono::steady_clock::now() < deadline &&
           !dispatcher_.WaitForState(ServiceState::Stopped, 5ms)) {
    }
    EXPECT_GE(pending(), 3);
    // While the stop work is held, STOPPED must not yet be reported.
    EXPECT_EQ(States(dispatcher_).back(), ServiceState::StopPending);
    EXPECT_FALSE(stop_finished.load());
    release.set_value();
    ASSERT_TRUE(dispatcher_.WaitForState(ServiceState::Stopped, 10s));
    EXPECT_TRUE(stop_finished.load());
    run.get();
    // Each renewal must advance the checkpoint: the checkpoints of the STOP_PENDING reports
    // strictly increase.
    std::uint32_t last = 0;
    for (const auto& s : dispatcher_.Statuses()) {
        if (s.state != ServiceState::StopPending) continue;
        EXPECT_GT(s.checkpoint, last);
        last = s.checkpoint;
    }
}

TEST_F(ServiceHostTest, StartFailureStopsTheServiceWithAnErrorCode) {
    std::atomic<int> stops{0};
    // Start work that throws must still lead to exactly one stop sequence, a STOPPED report with a
    // nonzero exit code and a set shutdown flag.
    ServiceManager::SetWorkForTesting([] { throw std::runtime_error("database exploded"); },
                                      [&] { ++stops; });
    auto run = RunAsync();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    run.get();
    EXPECT_EQ(stops.load(), 1);
    auto states = States(dispatcher_);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), ServiceState::Stopped);
    EXPECT_NE(dispatcher_.Statuses().back().exit_code, 0u);
    EXPECT_NE(ServiceManager::LastExitCode(), 0);
    EXPECT_TRUE(g_shutdownRequested.load());
}

TEST_F(ServiceHostTest, InternalStopNeverRunsTheStopSequenceOnTheCallersThread) {
    std::thread::id stop_thread;
    // The stop sequence waits for the STOP control below, so that the control reaches a service
    // that is still stopping.
    std::promise<void> control_sent;
    std::shared_future<void> sent = control_sent.get_future().share();
    // The requester lives until the stop sequence has started, so a finished requester's thread
    // id cannot be handed on to the stop thread.
    std::promise<void> stop_started;
    std::shared_future<void> started = stop_started.get_future().share();
    std::atomic<bool> first{true};
    // exchange(false) makes only the first run of the stop work set the promise; a second
    // set_value on the same promise would throw.
    ServiceManager::SetWorkForTesting(LoopUntilStop, [&stop_thread, &stop_started, &first, sent] {
        stop_thread = std::this_thread::get_id();
        if (first.exchange(false)) stop_started.set_value();
        sent.wait_for(10s);
    });
    auto run = RunAsync();
    ASSERT_TRUE(dispatcher_.WaitForState(ServiceState::Running, 10s));
    std::thread::id caller;
    std::thread requester([&] {
        caller = std::this_thread::get_id();
        ServiceManager::RequestServiceStop();
        started.wait_for(10s);
    });
    requester.join();
    // A STOP from the manager after the internal request: one more pending report, one stop sequence.
    dispatcher_.SendControl(korvalis::platform::kServiceControlStop);
    control_sent.set_value();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    run.get();
    // The stop work ran on a real thread, and it is not the one that asked for the stop.
    EXPECT_NE(stop_thread, caller);
    EXPECT_NE(stop_thread, std::thread::id());
    int pending = 0;
    for (auto s : States(dispatcher_)) pending += s == ServiceState::StopPending;
    // One STOP_PENDING from the internal request and one from the later control.
    EXPECT_GE(pending, 2);

    // After the run (no stop event) a request only sets the flag.
    bool called = false;
    ServiceManager::SetWorkForTesting(nullptr, [&] { called = true; });
    ServiceManager::RequestServiceStop();
    EXPECT_FALSE(called);
}

TEST_F(ServiceHostTest, DispatcherFailures) {
    dispatcher_.is_service = false;
    EXPECT_EQ(ServiceManager::Run("KorvalisService"), 1);

    dispatcher_.is_service = true;
    // A process that is the service but cannot register its handler makes Run return 0 without
    // sending a single report.
    dispatcher_.handler_registration_ok = false;
    EXPECT_EQ(ServiceManager::Run("KorvalisService"), 0);
    EXPECT_TRUE(dispatcher_.Statuses().empty());  // no status report at all
}

TEST(ServiceHelpers, Timestamps) {
    using std::chrono::system_clock;
    // The base is truncated to whole seconds, so adding 5 ms gives a millisecond field of exactly
    // .005.
    auto base = std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now());
    std::string a = FormatLogTimestamp(base + std::chrono::milliseconds(5));
    std::string b = FormatLogTimestamp(base + std::chrono::milliseconds(999));
    // 23 characters. Dots at 2 and 5 and a space at 10 fit a two-digit day and month and a
    // four-digit year before the time; the last four characters are a dot and zero-padded
    // milliseconds.
    EXPECT_EQ(a.size(), 23u);
    EXPECT_EQ(a.substr(19), ".005");
    EXPECT_EQ(b.substr(19), ".999");
    EXPECT_EQ(a[2], '.');
    EXPECT_EQ(a[5], '.');
    EXPECT_EQ(a[10], ' ');
}

TEST(ServiceHelpers, Utf8) {
    EXPECT_EQ(ToUtf8(L""), "");
    // Five wide characters become 7 bytes: three ASCII letters take one byte each, and the two
    // accented letters take two bytes each.
    EXPECT_EQ(ToUtf8(L"Gr\u00fc\u00dfe").size(), 7u);
    // A lone high surrogate becomes the three-byte replacement character, while a valid surrogate
    // pair becomes one four-byte sequence.
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(ToUtf8(std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}),
              "\xF0\x9F\x98\x80");
    // The conversion goes by the string's length, so an embedded NUL survives.
    EXPECT_EQ(ToUtf8(std::wstring(1, L'\0')), std::string(1, '\0'));
}

TEST(ServiceHelpers, ProgramDataPathAndSleep) {
    ::setenv("PROGRAMDATA", "/tmp/pd-test", 1);
    EXPECT_EQ(GetProgramDataPath("Korvalis/config"), std::filesystem::path("/tmp/pd-test/Korvalis/config"));
    ::unsetenv("PROGRAMDATA");

    g_shutdownRequested = false;
    g_running = false;
    auto t0 = std::chrono::steady_clock::now();
    // With g_running false, a 5 s sleep ends within 500 ms.
    InterruptibleSleep(5);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // A stop request that comes as the sleep begins, or while it waits, ends it; a sleep that
    // ignored the request would take the whole 5 s.
    g_running = true;
    std::promise<void> sleeping;
    auto began = sleeping.get_future();
    std::thread sleeper([&sleeping] {
        sleeping.set_value();
        InterruptibleSleep(5);
    });
    began.wait();
    t0 = std::chrono::steady_clock::now();
    RequestShutdown();
    sleeper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Clears the stop request so that later tests do not start with a pending shutdown.
    g_shutdownRequested = false;
}

TEST(ServiceHelpers, EnsureServiceRunning) {
    korvalis::platform::FakeServiceControl control;
    // A service the fake does not know is never reported running.
    EXPECT_FALSE(EnsureServiceRunning(control, "Missing", 1000));
    control.services["KorvalisService"].state = ServiceState::Running;
    EXPECT_TRUE(EnsureServiceRunning(control, "KorvalisService", 1000));
    EXPECT_EQ(control.start_calls, 0);
    control.services["KorvalisService"].state = ServiceState::Stopped;
    // A stopped service is started once; the first call, for a running one, made no start.
    EXPECT_TRUE(EnsureServiceRunning(control, "KorvalisService", 1000));
    EXPECT_EQ(control.start_calls, 1);
    control.services["KorvalisService"].state = ServiceState::Stopped;
    control.state_after_start = ServiceState::StartPending;
    auto t0 = std::chrono::steady_clock::now();
    // A start that only reaches START_PENDING makes the call wait out its whole 600 ms before
    // returning false.
    EXPECT_FALSE(EnsureServiceRunning(control, "KorvalisService", 600));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
}

// A fake manager whose start request is refused.
class RefusingStartControl : public korvalis::platform::FakeServiceControl {
  public:
    // Refuses with EACCES but still counts the call, so the table can check how many starts were
    // tried.
    bool Start(const std::string& name, int* error) override {
        ++start_calls;
        *error = EACCES;
        return false;
    }
};

// Run outside the service manager the program installs and starts the service, and a failure on
// the way is reported as one: the exit code and the sentence the person who ran it reads.
TEST(ServiceInstall, InstallsStartsAndSaysWhatFailed) {
    Logging::SetFileLoggingEnabled(false);
    struct Case {
        const char* what;
        bool fail_install;
        bool registered;           // already installed
        ServiceState state;        // of a registered service
        ServiceState after_start;  // what the start leads to
        bool refuse_start;
        int rc;
        int starts;
        const char* report;  // a part of the report
    } cases[] = {
        {"fresh install", false, false, ServiceState::Stopped, ServiceState::Running, false, 0, 1,
         "is installed and running"},
        {"installed and running", false, true, ServiceState::Running, ServiceState::Running, false, 0, 0,
         "is installed and running"},
        {"installed and stopped", false, true, ServiceState::Stopped, ServiceState::Running, false, 0, 1,
         "is installed and running"},
        {"install refused", true, false, ServiceState::Stopped, ServiceState::Running, false, 1, 0,
         "could not be installed (fake): Permission denied; installing needs root"},
        {"start refused", false, false, ServiceState::Stopped, ServiceState::Running, true, 1, 1,
         "could not be started: Permission denied"},
        {"never runs", false, false, ServiceState::Stopped, ServiceState::StartPending, false, 1, 1,
         "did not report running within"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both fakes are fresh for each case, so start counts and registrations never carry over
        // between cases.
        korvalis::platform::FakeServiceControl plain;
        RefusingStartControl refusing;
        korvalis::platform::FakeServiceControl& control = c.refuse_start ? refusing : plain;
        // A refused open makes the install fail with EACCES, which shows up as "Permission denied"
        // in the report.
        control.fail_open = c.fail_install;
        control.open_error = EACCES;
        control.state_after_start = c.after_start;
        if (c.registered) control.services["KorvalisService"].state = c.state;
        // The fake is registered only around the call, so the host never keeps a pointer to a fake
        // from a finished case.
        ServiceManager::SetPlatformForTesting(nullptr, &control);
        std::string report;
        const int rc = ServiceManager::InstallAndStart("KorvalisService", "Korvalis Service", "monitoring",
                                                       std::chrono::milliseconds(300), &report);
        ServiceManager::SetPlatformForTesting(nullptr, nullptr);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(control.start_calls, c.starts);
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        // The registration stays after a failed start; only a failed install leaves none.
        EXPECT_EQ(control.services.count("KorvalisService"), c.fail_install ? 0u : 1u);
    }
}

}  // namespace
}  // namespace Korvalis
