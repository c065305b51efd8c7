// Starts the real KorvalisService with PROGRAMDATA in a fresh folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fake/test_ports.h"
#include "platform/service_control.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The binary every test runs, under the build's binary folder that the compile-time
// KORVALIS_BIN_DIR names.
const fs::path kService = fs::path(KORVALIS_BIN_DIR) / "KorvalisService";

// Reads a whole file as bytes; a file that is missing or cannot be opened yields an empty string,
// which the callers' find() calls treat as the text not being there yet.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls `ready` every 20 ms until it holds or `timeout` passes.
template <typename F>
bool PollUntil(F ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that became true during the final 20 ms
    // sleep still counts.
    return ready();
}

class ServiceProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so `tmpl` then names the new, empty folder that
        // each test hands the program as PROGRAMDATA.
        char tmpl[] = "/tmp/service_it_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        pd_ = tmpl;
    }
    void TearDown() override {
        // Stop whatever a test left running.
        auto status = ReadAll(pd_ / "services" / "KorvalisService.status");
        auto pos = status.find("pid=");
        if (pos != std::string::npos) {
            // The status file carries "pid=<n>"; atoi gives 0 for a missing number, and such a pid
            // is skipped, as is a service whose state already reads STOPPED.
            int pid = std::atoi(status.c_str() + pos + 4);
            if (pid > 0 && status.find("state=STOPPED") == std::string::npos) ::kill(pid, SIGTERM);
        }
        fs::remove_all(pd_);
    }

    // Starts the program with the service marker (or without), stdout to a file, and stderr to
    // one when `err_name` is given.
    pid_t Spawn(bool as_service, const char* out_name = "stdout.txt", const char* err_name = nullptr) {
        // The child sets up its environment and output, then replaces itself with the program; the
        // parent gets the child's pid, or -1 when fork fails, which the tests catch with
        // ASSERT_GT.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("PROGRAMDATA", pd_.c_str(), 1);
            // With the marker the program runs as the service itself; without it, as the
            // supervisor tests show, it registers and starts the service and then exits.
            if (as_service) {
                ::setenv("KORVALIS_SERVICE", "KorvalisService", 1);
            } else {
                ::unsetenv("KORVALIS_SERVICE");
            }
            ::unsetenv("NOTIFY_SOCKET");
            ::setenv("KORVALIS_GRPC_ADDRESS", korvalis::testing::kTestGrpcAddress, 1);
            // When the output file cannot be opened, the child keeps the test's own stdout; stderr
            // is redirected only when a name is given.
            FILE* out = std::fopen((pd_ / out_name).c_str(), "w");
            if (out) ::dup2(fileno(out), STDOUT_FILENO);
            if (err_name != nullptr) {
                if (FILE* err = std::fopen((pd_ / err_name).c_str(), "w")) ::dup2(fileno(err), STDERR_FILENO);
            }
            ::execl(kService.c_str(), kService.c_str(), nullptr);
            ::_exit(127);
        }
        return pid;
    }

    // Returns the exit code, 128 plus the signal number for a child ended by a signal (SIGKILL
    // gives 137), or -1 after a timeout, in which case the child is killed and reaped so no zombie
    // stays behind.
    int Wait(pid_t pid, std::chrono::milliseconds timeout) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    std::string Status() { return ReadAll(pd_ / "services" / "KorvalisService.status"); }
    fs::path pd_;
};

TEST_F(ServiceProcessTest, ForegroundRunStopsCleanlyOnSigterm) {
    fs::create_directories(pd_ / "Korvalis" / "config");
    std::ofstream(pd_ / "Korvalis" / "config" / "korvalis.conf")
        << "LOG_LEVEL=INFO\nHTTP_PORT=" << korvalis::testing::FreeHttpStartPort() << "\n";
    pid_t pid = Spawn(true);
    ASSERT_GT(pid, 0);
    // The program prints this line only once it is up, so the status checks below see it running.
    ASSERT_TRUE(PollUntil(
        [&] { return ReadAll(pd_ / "stdout.txt").find("is running; data folder") != std::string::npos; },
        20s));
    EXPECT_NE(Status().find("state=RUNNING"), std::string::npos);

    // A second instance is refused while the first runs.
    pid_t second = Spawn(true, "second.txt");
    // Exit code 1 is how the second instance reports that the first still holds the service.
    EXPECT_EQ(Wait(second, 20s), 1);

    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid, 30s), 0);
    std::string out = ReadAll(pd_ / "stdout.txt");
    auto a = out.find("KorvalisService: START_PENDING");
    auto b = out.find("KorvalisService: RUNNING");
    auto c = out.find("KorvalisService: STOP_PENDING");
    auto d = out.find("KorvalisService: STOPPED");
    // find() returns npos, the largest value, for a missing line; checking the last line first,
    // and then the chain a < b < c < d, fails whenever any state change is missing or out of
    // order.
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < c && c < d) << out;
    EXPECT_NE(Status().find("state=STOPPED"), std::string::npos);

    // It left its settings, logs and an owner-only crash-dump folder.
    fs::path root = pd_ / "Korvalis";
    // rfind with position 0 can only match at the start, so this checks that the file begins with
    // the header the program writes.
    EXPECT_EQ(ReadAll(root / "config" / "korvalis.conf").rfind("# Korvalis configuration file\n", 0), 0u);
    std::string engine_log = ReadAll(root / "log" / "service_engine.log");
    EXPECT_NE(engine_log.find("SERVICE_CONTROL_STOP received"), std::string::npos);
    EXPECT_NE(engine_log.find("Service stopped"), std::string::npos);
    EXPECT_NE(ReadAll(root / "log" / "service_main.log").find("StopServices completed."), std::string::npos);
    // Group and others must have no permission bits at all on the crash-dump folder; only the
    // owner may use it.
    EXPECT_EQ(fs::status(root / "crash-dumps").permissions() & fs::perms::group_all, fs::perms::none);
    EXPECT_EQ(fs::status(root / "crash-dumps").permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(ServiceProcessTest, InstallsAndStartsWithTheSupervisor) {
    // On a systemd host the program registers with systemd rather than its built-in supervisor, so
    // this test does not apply.
    if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd host: the supervisor is not used";
    fs::create_directories(pd_ / "Korvalis" / "config");
    std::ofstream(pd_ / "Korvalis" / "config" / "korvalis.conf")
        << "LOG_LEVEL=INFO\nHTTP_PORT=" << korvalis::testing::FreeHttpStartPort() << "\n";
    pid_t installer = Spawn(false);
    EXPECT_EQ(Wait(installer, 40s), 0);
    EXPECT_NE(ReadAll(pd_ / "stdout.txt").find("KorvalisService is running under its built-in supervisor"),
              std::string::npos)
        << ReadAll(pd_ / "stdout.txt");
    ASSERT_TRUE(fs::exists(pd_ / "services" / "KorvalisService.json"));
    auto control = korvalis::platform::CreateSupervisorServiceControl(pd_ / "services");
    int error = 0;
    auto q = control->Query("KorvalisService", &error);
    ASSERT_TRUE(q.has_value()) << error;
    EXPECT_EQ(q->state, korvalis::platform::ServiceState::Running);
    ASSERT_GT(q->pid, 0);

    // Running it again finds the service existing and running.
    pid_t again = Spawn(false);
    EXPECT_EQ(Wait(again, 40s), 0);
    EXPECT_NE(ReadAll(pd_ / "Korvalis" / "log" / "service_engine.log").find("Service already exists"),
              std::string::npos);
    auto q2 = control->Query("KorvalisService", &error);
    ASSERT_TRUE(q2.has_value());
    // The same pid shows that the second run found the service and left it running rather than
    // restarting it.
    EXPECT_EQ(q2->pid, q->pid);

    ASSERT_TRUE(control->Stop("KorvalisService", &error));
    EXPECT_TRUE(PollUntil(
        [&] {
            auto s = control->Query("KorvalisService", &error);
            return s && s->state == korvalis::platform::ServiceState::Stopped;
        },
        30s));
    EXPECT_NE(Status().find("state=STOPPED"), std::string::npos);
}

// A registration the supervisor cannot read: the program run outside the service manager starts
// nothing, says so and ends with an error.
TEST_F(ServiceProcessTest, InstallThatCannotStartTheServiceFails) {
    if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd host: the supervisor is not used";
    // A folder where the registration file belongs, so the supervisor finds an entry it cannot
    // read as a file.
    fs::create_directories(pd_ / "services" / "KorvalisService.json");
    pid_t installer = Spawn(false, "stdout.txt", "stderr.txt");
    EXPECT_EQ(Wait(installer, 40s), 1);
    EXPECT_EQ(ReadAll(pd_ / "stdout.txt"), "");
    EXPECT_NE(
        ReadAll(pd_ / "stderr.txt")
            .find("KorvalisService could not be started (built-in supervisor): its state cannot be read"),
        std::string::npos)
        << ReadAll(pd_ / "stderr.txt");
    // No status file means the supervisor never started the service.
    EXPECT_FALSE(fs::exists(pd_ / "services" / "KorvalisService.status"));
}

}  // namespace
