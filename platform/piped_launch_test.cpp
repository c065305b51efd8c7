#include "platform/piped_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/process_handle.h"
#include "platform/process_table.h"

namespace korvalis::platform {
namespace {

using namespace std::chrono_literals;

// The started program is detached (its own session, no child of ours, in "/"), runs with the
// environment it was given and the one descriptor it keeps, and `started` names it with the start
// time /proc gives it.
TEST(SpawnDetached, StartsADetachedProgramAndNamesIt) {
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const int keep = ::fcntl(hold[0], F_DUPFD_CLOEXEC, 10);
    ::close(hold[0]);
    ASSERT_GE(keep, 10);
    DetachedProgram program;
    // Waits on the kept descriptor until this test closes its write end (through /proc: dash's
    // redirections take one-digit descriptors only, and the kept one is 10 or above).
    program.argv = {"/bin/sh", "-c", "read line </proc/self/fd/" + std::to_string(keep)};
    program.env = std::vector<std::string>{"KORVALIS_DETACHED_TEST=yes", "PATH=/usr/bin:/bin"};
    program.keep_fd = keep;
    DetachedStart started;
    std::string step;
    ASSERT_EQ(SpawnDetached(program, &started, &step), 0) << step;
    ::close(keep);
    ASSERT_GT(started.pid, 0);
    auto process = ProcessHandle::Open(started.pid, nullptr);
    ASSERT_NE(process, nullptr);

    ASSERT_TRUE(started.start_ticks.has_value());
    EXPECT_EQ(process->StartTicks(nullptr), started.start_ticks);
    // A session of its own that it does not lead, so it can never gain a terminal.
    EXPECT_NE(::getsid(started.pid), ::getsid(0));
    EXPECT_NE(::getsid(started.pid), started.pid);
    EXPECT_EQ(::waitpid(started.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(started.pid) + "/cwd"), "/");
    auto environ_text = ReadFileBounded("/proc/" + std::to_string(started.pid) + "/environ", 1 << 16);
    ASSERT_TRUE(environ_text);
    EXPECT_EQ(*environ_text, std::string("KORVALIS_DETACHED_TEST=yes\0PATH=/usr/bin:/bin\0", 46));

    ::close(hold[1]);
    EXPECT_TRUE(process->WaitForExit(10s));
}

TEST(SpawnDetached, AProgramThatCannotRunIsAnExecFailure) {
    DetachedProgram program;
    program.argv = {"/nonexistent/korvalis-program"};
    DetachedStart started;
    std::string step;
    EXPECT_EQ(SpawnDetached(program, &started, &step), ENOENT);
    EXPECT_EQ(step, "exec");
    EXPECT_EQ(SpawnDetached(DetachedProgram{}, &started, &step), ENOENT);
}

}  // namespace
}  // namespace korvalis::platform
