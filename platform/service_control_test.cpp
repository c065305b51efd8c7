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
            script << "#!/bin/sh\ncat \"" << (dir_ / "answer").string() << "\"\n";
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
    void Answer(const std::string& text) { std::ofstream(dir_ / "answer") << text; }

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

}  // namespace
}  // namespace korvalis::platform
