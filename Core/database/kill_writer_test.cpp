// Kills a writing child process with SIGKILL in the middle of a write burst and checks that
// the file is intact and that every write the child saw committed is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "db_test_support.h"

namespace Korvalis::Database {
namespace {

TEST(KillWriterTest, KilledMidBurstLeavesAnIntactFileWithEveryCommittedWrite) {
    auto dir = testing::MakeTempDir("kill");
    std::string path = (dir / "korvalis.db").string();
    // The writer is a program of its own: a forked copy of this process could find a lock held
    // by one of its threads.
    std::string program = std::string(KORVALIS_BIN_DIR) + "/korvalis_db_test_child";
    std::string mode = "burst";
    char* const argv[] = {program.data(), mode.data(), path.data(), nullptr};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // System calls only until the exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(126);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(fds[1]);

    std::set<int> synced;
    int drained_through = 0;
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (synced.size() < 400 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            if (line[0] == 'S') synced.insert(std::stoi(line.substr(1)));
            if (line[0] == 'Q') drained_through = std::stoi(line.substr(1));
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    ASSERT_GE(synced.size(), 100u);

    // Reopen the way the service does after a crash.
    {
        SQLiteManager manager(testing::FastSettings());
        DbWriteQueue queue(&manager, testing::FastTimings());
        DbOperationsHandler handler(manager, queue);
        ASSERT_TRUE(handler.Initialize(path).success);
        std::vector<std::vector<std::string>> rows;
        ASSERT_TRUE(handler.QueryRows("PRAGMA integrity_check", rows).success);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "ok");
        std::set<int> stored;
        ASSERT_TRUE(handler.QueryRows("SELECT n FROM burst WHERE kind = 'sync'", rows).success);
        for (const auto& r : rows) stored.insert(std::stoi(r[0]));
        for (int n : synced) EXPECT_TRUE(stored.count(n)) << "committed write " << n << " lost";
        int queued = 0;
        ASSERT_TRUE(handler
                        .QuerySingleInt("SELECT COUNT(*) FROM burst WHERE kind = 'queued' AND n < " +
                                            std::to_string((drained_through + 1) * 100),
                                        queued)
                        .success);
        EXPECT_EQ(queued, drained_through * 20);
        handler.Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace Korvalis::Database
