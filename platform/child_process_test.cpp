#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using korvalis::platform::ChildProcess;
using korvalis::platform::FindExecutable;
using korvalis::platform::RunAndCapture;
using korvalis::platform::RunOptions;

TEST(RunAndCaptureTest, CapturesOutputAndExitStatus) {
    auto r = RunAndCapture({"sh", "-c", "printf 'hello\\n'; exit 3"}, 5s, 1024);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.output, "hello\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.truncated);
}

TEST(RunAndCaptureTest, ArgumentsAreNotInterpretedByAShell) {
    auto r = RunAndCapture({"printf", "%s|", "a b", "$(id)", ";rm"}, 5s, 1024);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.output, "a b|$(id)|;rm|");
}

TEST(RunAndCaptureTest, KillsAndReapsAtTheDeadline) {
    auto start = std::chrono::steady_clock::now();
    auto r = RunAndCapture({"sleep", "30"}, 200ms, 1024);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunAndCaptureTest, ChildThatClosesOutputButKeepsRunningIsKilled) {
    auto r = RunAndCapture({"sh", "-c", "exec >/dev/null; sleep 30"}, 300ms, 1024);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
}

TEST(RunAndCaptureTest, CapsOutputAndStillReadsToTheEnd) {
    auto r = RunAndCapture({"head", "-c", "200000", "/dev/zero"}, 5s, 1000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunAndCaptureTest, StderrIsDroppedUnlessMerged) {
    auto plain = RunAndCapture({"sh", "-c", "echo out; echo err >&2"}, 5s, 1024);
    EXPECT_EQ(plain.output, "out\n");
    RunOptions merged;
    merged.merge_stderr = true;
    auto both = RunAndCapture({"sh", "-c", "echo out; echo err >&2"}, 5s, 1024, merged);
    EXPECT_EQ(both.output, "out\nerr\n");
}

TEST(RunAndCaptureTest, EnvironmentAndWorkingDirectory) {
    RunOptions opts;
    opts.env = {{"KORVALIS_TEST_VALUE", "x=1"}};
    opts.working_dir = "/";
    auto r =
        RunAndCapture({"sh", "-c", "printf '%s %s' \"$KORVALIS_TEST_VALUE\" \"$(pwd)\""}, 5s, 1024, opts);
    EXPECT_EQ(r.output, "x=1 /");
}

TEST(RunAndCaptureTest, MissingOrNonExecutableProgramIsNotStarted) {
    auto missing = RunAndCapture({"korvalis-no-such-program"}, 1s, 1024);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
    auto not_exec = RunAndCapture({"/etc/hostname"}, 1s, 1024);
    EXPECT_FALSE(not_exec.started);
    auto empty = RunAndCapture({}, 1s, 1024);
    EXPECT_FALSE(empty.started);
}

TEST(FindExecutableTest, ResolvesNamesOnPath) {
    auto sh = FindExecutable("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_FALSE(FindExecutable("korvalis-no-such-program").has_value());
}

TEST(ChildProcessTest, SpawnWaitAndExitCode) {
    std::string error;
    auto child = ChildProcess::Spawn({{"sh", "-c", "exit 7"}, {}, {}}, &error);
    ASSERT_NE(child, nullptr) << error;
    EXPECT_GT(child->Pid(), 0);
    ASSERT_TRUE(child->WaitForExit(5s));
    EXPECT_EQ(child->ExitCode(), 7);
    EXPECT_FALSE(child->IsRunning());
    EXPECT_FALSE(child->Signal(SIGTERM));  // reaped: never signalled again
}

TEST(ChildProcessTest, TerminateEndsARunningChild) {
    auto child = ChildProcess::Spawn({{"sleep", "30"}, {}, {}});
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->IsRunning());
    EXPECT_FALSE(child->WaitForExit(50ms));
    child->Terminate(2s);
    EXPECT_FALSE(child->IsRunning());
    EXPECT_EQ(child->ExitCode(), 128 + SIGTERM);
    child->Terminate();  // second call is harmless
}

TEST(ChildProcessTest, ChildIgnoringSigtermIsKilled) {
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
    EXPECT_EQ(ChildProcess::Spawn({{"sh"}, "/nonexistent-dir", {}}, &error), nullptr);
    EXPECT_NE(error.find("cannot execute"), std::string::npos) << error;
}
