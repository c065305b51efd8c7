/*
 * Tests the pidfd-backed checks in three layers: the pure start-time match across the two clock
 * forms a manager may record, IsServiceProcess against a live child, and EndProcess escalating
 * from SIGTERM to SIGKILL. A fixture spawns a shell that ignores SIGTERM and polls until its exe
 * link shows sleep, so each test holds the long-running program rather than the shell just before
 * its exec.
 */
#include "platform/process_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/child_process.h"

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessStartTest, ManagerTimesAreMatchedInTheirOwnClock) {
    constexpr long kHz = 100;
    constexpr std::uint64_t kSecond = 1'000'000;
    auto boot = [](std::uint64_t ticks) {
        ProcessStart s;
        s.bootTicks = ticks;
        return s;
    };
    auto monotonic = [](std::uint64_t us) {
        ProcessStart s;
        s.monotonicUs = us;
        return s;
    };
    struct Case {
        const char* what;
        ProcessStart reported;
        std::uint64_t ticks;
        std::uint64_t suspendedUs;
        bool same;
    } cases[] = {
        {"supervisor: the recorded tick", boot(12345), 12345, 0, true},
        {"supervisor: one tick later is another process", boot(12345), 12346, 0, false},
        {"systemd: within the tick and fork delay", monotonic(100 * kSecond + 3000), 10000, 0, true},
        {"systemd: started before the manager's fork", monotonic(100 * kSecond), 9800, 0, false},
        {"systemd: started later, nothing suspended", monotonic(100 * kSecond), 10500, 0, false},
        {"systemd: the boot clock ran on while suspended", monotonic(100 * kSecond), 13000, 30 * kSecond,
         true},
        {"systemd: later than any suspend explains", monotonic(100 * kSecond), 14000, 30 * kSecond, false},
        {"nothing recorded", ProcessStart{}, 10000, 0, false},
    };
    // At kHz 100 a tick is 10 ms, so 10000 ticks is 100 s; with 1 s of slack the case at 100 s + 3
    // ms accepts [99.003 s, 101.003 s], so 9800 (98 s) and 10500 (105 s) fall outside, and 30 s
    // suspended raises the top to 131 s, admitting 13000 but not 14000.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(StartTimeMatches(c.reported, c.ticks, kHz, c.suspendedUs, &why), c.same) << c.what;
        // `why` must be filled exactly when the match fails, so its emptiness has to agree with
        // the result.
        EXPECT_EQ(why.empty(), c.same) << c.what << ": " << why;
    }
}

class ProcessHandleTest : public ::testing::Test {
  protected:
    // "sleep 30" that ignores SIGTERM, as a service that does not stop would; returned once the
    // shell has set that up and become sleep.
    std::unique_ptr<ChildProcess> StubbornChild() {
        std::string error;
        ChildProcess::Options options;
        options.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"};
        auto child = ChildProcess::Spawn(options, &error);
        EXPECT_TRUE(child) << error;
        if (!child) return child;
        auto handle = ProcessHandle::Open(child->Pid(), &error);
        EXPECT_TRUE(handle) << error;
        // exec keeps the pid, so the handle opened on the shell goes on naming the process that
        // becomes sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handle && handle->Executable(nullptr) != sleep_ &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(handle && handle->Executable(nullptr) == sleep_);
        return child;
    }

    // Resolved through links because the exe link gives the real path, which may differ from
    // /bin/sleep.
    const fs::path sleep_ = fs::canonical("/bin/sleep");
};

TEST_F(ProcessHandleTest, ChecksTheProgramAndStartOfTheProcessItHolds) {
    auto child = StubbornChild();
    ASSERT_TRUE(child);
    std::string error;
    auto handle = ProcessHandle::Open(child->Pid(), &error);
    ASSERT_TRUE(handle) << error;
    ASSERT_EQ(handle->Executable(&error), sleep_) << error;
    const auto ticks = handle->StartTicks(&error);
    ASSERT_TRUE(ticks) << error;

    ProcessStart recorded;
    recorded.bootTicks = *ticks;
    ProcessStart other;
    other.bootTicks = *ticks + 1;
    struct Case {
        const char* what;
        ProcessStart start;
        std::vector<fs::path> programs;
        const char* reason;  // empty: it may be ended
    } cases[] = {
        {"its program (through a link) and start", recorded, {"/bin/sleep"}, ""},
        {"one of several programs", recorded, {"/nonexistent/KorvalisService", "/bin/sleep"}, ""},
        {"another program", recorded, {"/bin/true"}, "runs "},
        {"another start", other, {"/bin/sleep"}, "is not the one the service manager started"},
        {"no start recorded", ProcessStart{}, {"/bin/sleep"}, "recorded no start time"},
    };
    for (const auto& c : cases) {
        std::string why;
        const bool ours = IsServiceProcess(*handle, c.start, c.programs, &why);
        // An empty reason is found at position 0 of any string, so the find check below also
        // passes for the accepted cases.
        EXPECT_EQ(ours, std::string(c.reason).empty()) << c.what << ": " << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    // IsServiceProcess only inspects the process and sends it no signal.
    EXPECT_TRUE(child->IsRunning());

    // This process is never one to end, whatever it runs.
    auto self = ProcessHandle::Open(::getpid(), &error);
    ASSERT_TRUE(self) << error;
    ProcessStart selfStart;
    // The start is the process's own, so the program and start checks both pass and only the self
    // check can refuse it.
    selfStart.bootTicks = self->StartTicks(nullptr);
    std::string why;
    EXPECT_FALSE(IsServiceProcess(*self, selfStart, {self->Executable(nullptr)}, &why));
    EXPECT_NE(why.find("is this process"), std::string::npos) << why;
}

TEST_F(ProcessHandleTest, EndsAProcessThatIgnoresSigterm) {
    auto child = StubbornChild();
    ASSERT_TRUE(child);
    std::string error;
    auto handle = ProcessHandle::Open(child->Pid(), &error);
    ASSERT_TRUE(handle) << error;
    // The shell's trap makes SIGTERM useless, so after 100 ms EndProcess must escalate to SIGKILL,
    // which `killed` records.
    const auto outcome = EndProcess(*handle, std::chrono::milliseconds(100), std::chrono::seconds(10));
    EXPECT_TRUE(outcome.ended) << outcome.error;
    EXPECT_TRUE(outcome.killed);
    EXPECT_TRUE(handle->Exited());
    ASSERT_TRUE(child->WaitForExit(std::chrono::seconds(10)));
    // The expectation reads a signal death through ChildProcess as 128 plus the signal number.
    EXPECT_EQ(child->ExitCode(), 128 + SIGKILL);

    // Once reaped, the pid names nothing to open.
    bool gone = false;
    // Once the child has been waited for, Open must report it as gone, not as some other failure.
    EXPECT_FALSE(ProcessHandle::Open(child->Pid(), &error, &gone));
    EXPECT_TRUE(gone) << error;
}

}  // namespace
}  // namespace korvalis::platform
