#include "service_dispatcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace korvalis::platform {
namespace {

// Runs the Linux dispatcher in a child process, sends it `sig` once the service has registered its
// control handler, and returns the child's wait status. The child exits 0 when the signal arrived
// as a STOP control and the service main returned.
int RunServiceAndSignal(int sig, const std::filesystem::path& data) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::setenv("PROGRAMDATA", data.c_str(), 1);
        ::setenv("KORVALIS_SERVICE", "DispatcherSignalTest", 1);
        auto dispatcher = CreateServiceDispatcher();
        std::atomic<bool> stopped{false};
        int error = 0;
        bool ran = dispatcher->Run(
            "DispatcherSignalTest",
            [&] {
                dispatcher->RegisterControlHandler("DispatcherSignalTest", [&](std::uint32_t control) {
                    if (control == kServiceControlStop) stopped = true;
                });
                char one = 1;
                ssize_t ignored = ::write(ready[1], &one, 1);
                (void)ignored;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!stopped && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            },
            &error);
        ::_exit(ran && stopped ? 0 : 2);
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&pfd, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1) ::kill(pid, sig);
    ::close(ready[0]);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

TEST(ServiceDispatcherSignals, TerminatingSignalsBecomeAStopControl) {
    // SIGHUP arrives when the controlling terminal goes away; it must stop the service cleanly
    // instead of killing the process in the middle of its work.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        char tmpl[] = "/tmp/korvalis-dispatcher-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        std::filesystem::path data(tmpl);
        int status = RunServiceAndSignal(sig, data);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(data, ec);
    }
}

}  // namespace
}  // namespace korvalis::platform
