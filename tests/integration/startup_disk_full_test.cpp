// The service whose data disk fills up while it runs: /health says database writes are failing
// while they fail and is ok again once they succeed, and what was committed before stays. The
// database folder is a small tmpfs in a mount namespace of the test's own; a file that takes
// its last free byte stands in for the full disk.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "startup_test_support.h"

namespace startup_test {
namespace {

class StartupDiskFull : public ServiceRun {
  protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (mounted_) ::umount2(DatabaseDir().c_str(), MNT_DETACH);
        ServiceRun::TearDown();
    }
    fs::path DatabaseDir() const { return Root() / "database"; }

    // Mounts a tmpfs of `size` over the database folder, seen by this thread and the service it
    // starts only. An empty text when done, else why not.
    std::string MountSmallDisk(const std::string& size) {
        if (::geteuid() != 0) return "mounting needs root";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + std::strerror(errno);
        fs::create_directories(DatabaseDir());
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", DatabaseDir().c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::string("tmpfs: ") + std::strerror(errno);
        mounted_ = true;
        return {};
    }

    // Writes `path` until the disk has no byte left; true when it did run out.
    static bool FillUp(const fs::path& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const std::string chunk(1 << 16, '\0');
        bool full = false;
        for (;;) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                full = errno == ENOSPC;
                break;
            }
            if (n == 0) break;
        }
        ::close(fd);
        return full;
    }

    static std::string Health(int port) { return korvalis::testing::HttpGet(port, "/health").body; }

    bool mounted_ = false;
};

TEST_F(StartupDiskFull, HealthSaysDatabaseWritesAreFailingWhileTheDiskIsFull) {
    const std::string why = MountSmallDisk("32m");
    if (!why.empty()) GTEST_SKIP() << "no small disk of the test's own: " << why;
    WriteConfig("LOG_LEVEL=INFO\n");
    Start();
    std::optional<int> port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    // Open and writing: the telemetry history lands every few seconds.
    ASSERT_TRUE(PollUntil([&] { return !Query("SELECT 1 FROM telemetry_realtime LIMIT 1").empty(); }, 60s))
        << MainLog();
    EXPECT_EQ(Health(*port).find("database"), std::string::npos) << Health(*port);
    const std::size_t rows_before = Query("SELECT rowid FROM telemetry_realtime").size();

    ASSERT_TRUE(FillUp(DatabaseDir() / "filler"));
    std::string health;
    EXPECT_TRUE(PollUntil(
        [&] {
            health = Health(*port);
            return health.find("\ndatabase writes failing") != std::string::npos;
        },
        120s))
        << health << "\n"
        << MainLog();
    EXPECT_EQ(health.rfind("degraded\n", 0), 0u) << health;

    fs::remove(DatabaseDir() / "filler");
    EXPECT_TRUE(PollUntil(
        [&] {
            health = Health(*port);
            return health.find("database writes failing") == std::string::npos;
        },
        60s))
        << health;

    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_GE(Query("SELECT rowid FROM telemetry_realtime").size(), rows_before);
}

}  // namespace
}  // namespace startup_test
