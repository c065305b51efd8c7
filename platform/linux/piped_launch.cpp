#include "platform/piped_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

extern char** environ;

namespace korvalis::platform {

namespace {

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

void CloseDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

int SpawnDetachedWithPipe(const std::function<std::vector<std::string>(int read_fd)>& make_argv,
                          std::string* error) {
    int plan[2];
    if (::pipe2(plan, O_CLOEXEC) != 0) return Fail(error, "pipe: " + ErrnoText(errno)), -1;
    // Keep the read end clear of the standard stream numbers the child replaces.
    if (plan[0] <= STDERR_FILENO) {
        int moved = ::fcntl(plan[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(plan[0]);
        if (moved < 0) {
            ::close(plan[1]);
            return Fail(error, "fcntl: " + ErrnoText(errno)), -1;
        }
        plan[0] = moved;
    }
    std::vector<std::string> args = make_argv(plan[0]);
    if (args.empty()) {
        ::close(plan[0]);
        ::close(plan[1]);
        return Fail(error, "no program"), -1;
    }
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(plan[0]);
        ::close(plan[1]);
        if (devnull >= 0) ::close(devnull);
        return Fail(error, "pipe: " + ErrnoText(err)), -1;
    }
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        for (int fd : {plan[0], plan[1], report[0], report[1], devnull}) CloseDescriptor(fd);
        return Fail(error, "fork: " + ErrnoText(err)), -1;
    }
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        int flags = ::fcntl(plan[0], F_GETFD);
        if (flags >= 0) ::fcntl(plan[0], F_SETFD, flags & ~FD_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), environ);
        int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof(err));
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(plan[0]);
    if (devnull >= 0) ::close(devnull);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exec failure arrives before the report pipe closes (it is close-on-exec).
    int exec_err = 0;
    bool failed = false;
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) failed = ::read(report[0], &exec_err, sizeof(exec_err)) == sizeof(exec_err);
    ::close(report[0]);
    if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(plan[1]);
        return Fail(error, failed ? "exec: " + ErrnoText(exec_err) : std::string("fork failed")), -1;
    }
    return plan[1];
}

bool WriteAllWithDeadline(int fd, std::string_view data, std::chrono::milliseconds timeout,
                          std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail(error, "fcntl: " + ErrnoText(errno));
    // A vanished reader must give EPIPE on this thread, not a process-ending SIGPIPE.
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    std::string why;
    bool got_epipe = false;
    while (!data.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ok = false;
            why = "timed out with " + std::to_string(data.size()) + " bytes unwritten";
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            why = "poll: " + ErrnoText(errno);
            break;
        }
        if (n == 0) continue;
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
            got_epipe = w < 0 && errno == EPIPE;
            ok = false;
            why = w < 0 ? "write: " + ErrnoText(errno) : std::string("short write");
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    if (got_epipe && !was_pending) {
        timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (!ok) return Fail(error, why);
    return true;
}

}  // namespace korvalis::platform
