/*
 * Tests for starting helper programs. RunAndCapture is checked for captured output, exit status,
 * the deadline kill, the output cap, stderr merging, environment, working directory and failed
 * starts. ChildProcess is checked for spawning, waiting, exit codes and the step from SIGTERM up
 * to SIGKILL, and FindExecutable for PATH lookup. A fixture leaves a blocked signal, an ignored
 * signal and an inheritable descriptor in the caller, and the helper reports its own status so the
 * test can see that none of that reached it. Temporary files carry the test's pid in their names.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using korvalis::platform::ChildProcess;
using korvalis::platform::FindExecutable;
using korvalis::platform::RunAndCapture;
using korvalis::platform::RunOptions;

TEST(RunAndCaptureTest, CapturesOutputAndExitStatus) {
    // sh writes the 6 bytes "hello\n" and then exits 3. The 1024-byte cap is far above that, so
    // truncated stays false.
    auto r = RunAndCapture({"sh", "-c", "printf 'hello\\n'; exit 3"}, 5s, 1024);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.output, "hello\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.truncated);
}

// A helper started from a process with other threads leaves it able to start more: the start
// must not pass for a fork in the caller (the thread sanitizer's clone hook did, and the next
// new thread aborted the process).
TEST(RunAndCaptureTest, ThreadsStartAfterAHelperRanInAThreadedProcess) {
    korvalis::platform::RunResult r;
    // The helper starts on a second thread, so the process has more than one thread at that
    // moment. Creating the thread afterwards is the actual check.
    std::thread busy([&] { r = RunAndCapture({"true"}, 5s, 64); });  // started while main waits
    busy.join();
    ASSERT_TRUE(r.exited) << r.error;
    bool ran = false;
    std::thread after([&] { ran = true; });
    after.join();
    EXPECT_TRUE(ran);
}

TEST(RunAndCaptureTest, ArgumentsAreNotInterpretedByAShell) {
    // printf gets each element verbatim, and "%s|" formats the other three to "a b|$(id)|;rm|". A
    // shell would have split "a b", run $(id) and treated ";" as a separator.
    auto r = RunAndCapture({"printf", "%s|", "a b", "$(id)", ";rm"}, 5s, 1024);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.output, "a b|$(id)|;rm|");
}

TEST(RunAndCaptureTest, KillsAndReapsAtTheDeadline) {
    auto start = std::chrono::steady_clock::now();
    // A 200ms deadline against sleep 30. The result must name SIGKILL and the call must return
    // well under 5s, so the child was killed and reaped, not waited out.
    auto r = RunAndCapture({"sleep", "30"}, 200ms, 1024);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunAndCaptureTest, ChildThatClosesOutputButKeepsRunningIsKilled) {
    // Redirecting stdout to /dev/null closes the pipe's write end at once while the process keeps
    // sleeping. End of output alone must not count as exit, and the deadline must still kill it.
    auto r = RunAndCapture({"sh", "-c", "exec >/dev/null; sleep 30"}, 300ms, 1024);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
}

TEST(RunAndCaptureTest, CapsOutputAndStillReadsToTheEnd) {
    // head writes 200000 zero bytes and only 1000 are kept. Exit status 0 shows head wrote
    // everything, so reading went on past the cap.
    auto r = RunAndCapture({"head", "-c", "200000", "/dev/zero"}, 5s, 1000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunAndCaptureTest, StderrIsDroppedUnlessMerged) {
    // Without merge_stderr only stdout lands in output, so "err" is absent.
    auto plain = RunAndCapture({"sh", "-c", "echo out; echo err >&2"}, 5s, 1024);
    EXPECT_EQ(plain.output, "out\n");
    RunOptions merged;
    merged.merge_stderr = true;
    auto both = RunAndCapture({"sh", "-c", "echo out; echo err >&2"}, 5s, 1024, merged);
    EXPECT_EQ(both.output, "out\nerr\n");
}

TEST(RunAndCaptureTest, EnvironmentAndWorkingDirectory) {
    RunOptions opts;
    // The value itself contains '=', which must arrive unchanged.
    opts.env = {{"KORVALIS_TEST_VALUE", "x=1"}};
    opts.working_dir = "/";
    auto r =
        RunAndCapture({"sh", "-c", "printf '%s %s' \"$KORVALIS_TEST_VALUE\" \"$(pwd)\""}, 5s, 1024, opts);
    EXPECT_EQ(r.output, "x=1 /");
}

TEST(RunAndCaptureTest, MissingOrNonExecutableProgramIsNotStarted) {
    // Three cases that start no process: a name not on PATH, an existing file without execute
    // permission, and an empty argument list. An error text is checked only for the first.
    auto missing = RunAndCapture({"korvalis-no-such-program"}, 1s, 1024);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
    auto not_exec = RunAndCapture({"/etc/hostname"}, 1s, 1024);
    EXPECT_FALSE(not_exec.started);
    auto empty = RunAndCapture({}, 1s, 1024);
    EXPECT_FALSE(empty.started);
}

namespace {

// The value of a "Name:\tvalue" line of /proc/<pid>/status text.
std::string StatusField(const std::string& status, const std::string& name) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    return "<missing>";
}

// What a started helper reports about itself: its status, its process and group ids, and the
// descriptors it holds (ls holds one more for the folder it lists).
constexpr const char* kSelfReport =
    "cat /proc/self/status; echo \"pid $$ group $(cut -d' ' -f5 /proc/$$/stat)\"; ls /proc/self/fd | tr "
    "'\\n' ' '";

// The caller's signal state and descriptors must not reach the helper.
class CallerStateTest : public ::testing::Test {
  protected:
    // Blocks SIGTERM in this thread's mask and ignores SIGPIPE, saving the old values for
    // TearDown. It then duplicates /dev/null to a descriptor of 100 or more; F_DUPFD leaves
    // FD_CLOEXEC clear, so a child would inherit it by default.
    void SetUp() override {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask_), 0);
        old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open("/dev/null", O_RDONLY);
        // F_DUPFD picks the lowest free descriptor at or above 100. That keeps it apart from the
        // low numbers the shell and ls open themselves.
        leaked_fd_ = ::fcntl(fd, F_DUPFD, 100);  // inheritable on purpose, above what ls opens
        ::close(fd);
        ASSERT_GE(leaked_fd_, 100);
    }
    // Undoes SetUp in reverse order, so later tests run with the caller's original signal state.
    void TearDown() override {
        ::close(leaked_fd_);
        ::signal(SIGPIPE, old_pipe_);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    // All-zero SigBlk and SigIgn mean nothing is blocked or ignored. Field 5 of /proc/$$/stat is
    // the process group, so pid equal to group means the helper leads its own group. The
    // descriptor list must lack the leaked number but include 0, 1 and 2.
    void ExpectClean(const std::string& report) {
        EXPECT_EQ(StatusField(report, "SigBlk"), "0000000000000000") << report;
        EXPECT_EQ(StatusField(report, "SigIgn"), "0000000000000000") << report;
        const auto at = report.find("pid ");
        ASSERT_NE(at, std::string::npos) << report;
        std::istringstream ids(report.substr(at));
        std::string word, pid, group;
        ids >> word >> pid >> word >> group;
        EXPECT_EQ(pid, group) << "a process group of its own";
        // The spaces on both sides keep, for example, 100 from matching inside 1000.
        EXPECT_EQ(report.find(" " + std::to_string(leaked_fd_) + " "), std::string::npos) << report;
        EXPECT_NE(report.find("0 1 2 "), std::string::npos) << report;
    }

    sigset_t old_mask_{};
    sighandler_t old_pipe_ = SIG_DFL;
    int leaked_fd_ = -1;
};

TEST_F(CallerStateTest, CapturedHelperStartsClean) {
    // The 64 KiB cap leaves room for the whole status text plus the descriptor list.
    auto r = RunAndCapture({"sh", "-c", kSelfReport}, 10s, 1 << 16);
    ASSERT_TRUE(r.exited) << r.error;
    ExpectClean(r.output);
}

// Spawn captures nothing, so the script writes its report to a file that the test reads after the
// exit.
TEST_F(CallerStateTest, SpawnedChildStartsClean) {
    const auto file =
        std::filesystem::temp_directory_path() / ("korvalis_spawn_" + std::to_string(::getpid()));
    auto child = ChildProcess::Spawn(
        {{"sh", "-c", "{ " + std::string(kSelfReport) + "; } > \"$0\"", file.string()}, {}, {}});
    ASSERT_NE(child, nullptr);
    // Returns true only if the child exited within 10s.
    ASSERT_TRUE(child->WaitForExit(10s));
    EXPECT_EQ(child->ExitCode(), 0);
    std::stringstream report;
    report << std::ifstream(file).rdbuf();
    std::filesystem::remove(file);
    ExpectClean(report.str());
}

// A helper outlives nothing: when the process that started it dies (here by SIGKILL, so no code
// of it runs), the helper is killed too. The test forks a subreaper that forks the "service";
// the service runs a helper that would sleep a minute, and the subreaper, which inherits the
// orphaned helper, reports how it ended.
TEST(RunAndCaptureTest, HelperDiesWithTheProcessThatStartedIt) {
    const auto pid_file =
        std::filesystem::temp_directory_path() / ("korvalis_helper_pid_" + std::to_string(::getpid()));
    std::filesystem::remove(pid_file);
    // Only _exit is used in the forked copies, so the parent's atexit handlers and buffered output
    // are not run or flushed twice.
    const pid_t reaper = ::fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t service = ::fork();
        if (service < 0) ::_exit(10);
        if (service == 0) {
            // The pid goes through a .tmp file renamed into place, so a reader never sees a
            // partial number. exec sleep keeps that pid for the sleeping process. The 60s deadline
            // keeps RunAndCapture's own kill out of the 10s check window.
            RunAndCapture({"sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 60",
                           pid_file.string()},
                          60s, 1024);
            ::_exit(11);
        }
        pid_t helper = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls up to 10s. A missing or half-read file leaves helper at 0, since a failed
        // extraction stores 0.
        while (helper <= 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream(pid_file) >> helper;
            if (helper <= 0) std::this_thread::sleep_for(5ms);
        }
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        if (helper <= 0) ::_exit(12);
        // The helper is ours now; it must end by itself within the deadline.
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        // With WNOHANG, waitpid returns 0 while the helper still runs, so this polls every 5ms
        // until the helper ends or the deadline passes.
        while (::waitpid(helper, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(helper, SIGKILL);
                ::waitpid(helper, nullptr, 0);
                ::_exit(13);
            }
            std::this_thread::sleep_for(5ms);
        }
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 14);
    }
    int status = 0;
    // The reaper's exit code carries the verdict; the message below decodes 12, 13 and 14.
    ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
    std::filesystem::remove(pid_file);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "12: no helper pid, 13: the helper outlived its service, 14: it "
                                         "ended otherwise";
}

}  // namespace

TEST(FindExecutableTest, ResolvesNamesOnPath) {
    // sh must come back as an absolute path; an unknown name gives nullopt.
    auto sh = FindExecutable("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_FALSE(FindExecutable("korvalis-no-such-program").has_value());
}

TEST(ChildProcessTest, SpawnWaitAndExitCode) {
    std::string error;
    // The second member of the spawn spec is the working directory, as the failure test below
    // shows.
    auto child = ChildProcess::Spawn({{"sh", "-c", "exit 7"}, {}, {}}, &error);
    ASSERT_NE(child, nullptr) << error;
    EXPECT_GT(child->Pid(), 0);
    ASSERT_TRUE(child->WaitForExit(5s));
    EXPECT_EQ(child->ExitCode(), 7);
    EXPECT_FALSE(child->IsRunning());
    // Once the exit has been reaped, Signal refuses and returns false instead of signalling the
    // old pid.
    EXPECT_FALSE(child->Signal(SIGTERM));  // reaped: never signalled again
}

TEST(ChildProcessTest, TerminateEndsARunningChild) {
    auto child = ChildProcess::Spawn({{"sleep", "30"}, {}, {}});
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->IsRunning());
    // False because the child is still running when the 50ms run out.
    EXPECT_FALSE(child->WaitForExit(50ms));
    child->Terminate(2s);
    EXPECT_FALSE(child->IsRunning());
    // Exit codes for signal deaths are 128 plus the signal, here 128+15 = 143.
    EXPECT_EQ(child->ExitCode(), 128 + SIGTERM);
    child->Terminate();  // second call is harmless
}

TEST(ChildProcessTest, ChildIgnoringSigtermIsKilled) {
    // The child creates this file only after trap '' TERM is set. Waiting for it ensures SIGTERM
    // is already ignored when Terminate runs.
    std::filesystem::path ready =
        std::filesystem::temp_directory_path() / ("korvalis_trap_" + std::to_string(::getpid()));
    std::filesystem::remove(ready);
    auto child = ChildProcess::Spawn(
        {{"sh", "-c", "trap '' TERM; touch \"$1\"; while :; do sleep 1; done", "sh", ready.string()},
         {},
         {}});
    ASSERT_NE(child, nullptr);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(std::filesystem::exists(ready));
    // SIGTERM is ignored, so after 200ms Terminate moves on to SIGKILL, giving 128+9 = 137.
    child->Terminate(200ms);
    EXPECT_FALSE(child->IsRunning());
    EXPECT_EQ(child->ExitCode(), 128 + SIGKILL);
    std::filesystem::remove(ready);
}

TEST(ChildProcessTest, SpawnFailureIsReported) {
    std::string error;
    EXPECT_EQ(ChildProcess::Spawn({{"/nonexistent/korvalis"}, {}, {}}, &error), nullptr);
    EXPECT_FALSE(error.empty());
    error.clear();
    // A working directory that does not exist also makes Spawn fail, with "cannot execute" in the
    // error text.
    EXPECT_EQ(ChildProcess::Spawn({{"sh"}, "/nonexistent-dir", {}}, &error), nullptr);
    EXPECT_NE(error.find("cannot execute"), std::string::npos) << error;
}
