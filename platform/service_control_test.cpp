#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;

// A "systemctl" first on PATH that prints what the test gives it, as `systemctl show` would.
class FakeSystemctl : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_systemctl_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        {
            std::ofstream script(dir_ / "systemctl");
            // Prints the answer, then ends as `ending` says: an exit code, or "killed".
            script << "#!/bin/sh\ncat \"" << (dir_ / "answer").string() << "\"\n"
                   << "ending=$(cat \"" << (dir_ / "ending").string() << "\" 2>/dev/null)\n"
                   << "[ \"$ending\" = killed ] && kill -9 $$\n"
                   << "exit ${ending:-0}\n";
        }
        fs::permissions(dir_ / "systemctl", fs::perms(0755));
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void Answer(const std::string& text, const std::string& ending = "0") {
        std::ofstream(dir_ / "answer") << text;
        std::ofstream(dir_ / "ending") << ending;
    }

    fs::path dir_;
    std::string old_path_;
};

TEST_F(FakeSystemctl, MainProcessIsSystemdsMainPidWithItsStartTimestamp) {
    auto control = CreateSystemdServiceControl(dir_);
    struct Case {
        const char* answer;
        int pid;                // 0: no main process
        std::uint64_t started;  // 0: no start time
    } cases[] = {
        {"LoadState=loaded\nMainPID=4242\nExecMainStartTimestampMonotonic=123456789\n", 4242, 123456789},
        {"ExecMainStartTimestampMonotonic=0\nMainPID=4242\nLoadState=loaded\n", 4242, 0},
        {"LoadState=loaded\nMainPID=0\nExecMainStartTimestampMonotonic=0\n", 0, 0},
        {"LoadState=not-found\nMainPID=0\n", 0, 0},
        {"LoadState=loaded\nMainPID=-1\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Answer(c.answer);
        std::string why;
        auto process = control->MainProcess("KorvalisService", &why);
        ASSERT_EQ(process.has_value(), c.pid != 0) << why;
        if (!process) {
            EXPECT_EQ(why, "systemd reports no main process for KorvalisService");
            continue;
        }
        EXPECT_EQ(process->pid, c.pid);
        EXPECT_FALSE(process->start.bootTicks);
        EXPECT_EQ(process->start.monotonicUs.value_or(0), c.started);
    }
}

// What systemctl answers, and how it ends, decides the query: its exit code (128 + the signal
// when it was killed) is the error of a failed call.
TEST_F(FakeSystemctl, QueryFollowsSystemctlsAnswerAndExit) {
    auto control = CreateSystemdServiceControl(dir_);
    struct Case {
        const char* answer;
        const char* ending;
        bool found;
        int error;  // when not found
    } cases[] = {
        {"LoadState=loaded\nActiveState=active\nMainPID=4242\n", "0", true, 0},
        {"LoadState=not-found\nActiveState=inactive\nMainPID=0\n", "0", false, kErrorServiceDoesNotExist},
        {"", "5", false, 5},
        {"LoadState=loaded\nActiveState=active\nMainPID=4242\n", "killed", false, 128 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.ending);
        Answer(c.answer, c.ending);
        int error = 0;
        auto q = control->Query("KorvalisService", &error);
        ASSERT_EQ(q.has_value(), c.found);
        if (q) {
            EXPECT_EQ(q->state, ServiceState::Running);
            EXPECT_EQ(q->pid, 4242);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// A registration the supervisor cannot read, nested past what the parser takes included, is no
// registration: refused as unknown, not a crash.
TEST(SupervisorServiceControl, UnreadableRegistrationIsNoService) {
    const fs::path dir = fs::temp_directory_path() / ("kv_supervisor_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto control = CreateSupervisorServiceControl(dir);
    for (const std::string& text :
         {std::string("{\"name\":"), std::string("[1]"),
          "{\"executable\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
        SCOPED_TRACE(text.substr(0, 20));
        std::ofstream(dir / "KorvalisService.json", std::ios::trunc) << text;
        int error = 0;
        EXPECT_FALSE(control->Query("KorvalisService", &error));
        EXPECT_EQ(error, kErrorServiceDoesNotExist);
        error = 0;
        EXPECT_FALSE(control->Start("KorvalisService", &error));
        EXPECT_EQ(error, kErrorServiceDoesNotExist);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvalis::platform
