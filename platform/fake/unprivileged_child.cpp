/*
 * Runs test code in a forked child that has dropped root. The parent reads the child's output
 * through a pipe until the child closes its end or the timeout passes, kills the child if it has
 * not finished, then reaps it. RunProgramAsUser builds its argument array before the fork, so the
 * child only calls dup2 and execv.
 */
#include "platform/fake/unprivileged_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace korvalis::platform {

namespace {

constexpr std::uint32_t kNobody = 65534;

}  // namespace

std::uint32_t NobodyUid() {
    // Falls back to 65534 when there is no "nobody" entry; the gid is the account's primary group.
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : kNobody;
}

std::uint32_t NobodyGid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_gid : kNobody;
}

int ConnectToLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

ChildRun RunAsUser(std::uint32_t uid, std::uint32_t gid, const std::function<int(int out_fd)>& body,
                   std::chrono::milliseconds timeout) {
    ChildRun run;
    // Without root the uid cannot be changed, so the function returns started false without
    // forking.
    if (::geteuid() != 0) return run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The order matters: once setuid drops root, the child can no longer change its groups or
        // gid. Any failure exits with 125.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
        ::_exit(body(pipe_fds[1]));
    }
    run.started = true;
    ::close(pipe_fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // Interrupted polls and reads are retried; a poll timeout or error ends the wait with
        // finished still false.
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            run.finished = true;  // the child closed its end: it is exiting
            break;
        }
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // A child still running at the deadline is killed, so waitpid below cannot block forever.
    if (!run.finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // finished stays true only for a normal exit; a child killed by a signal reports finished
    // false and exit_code -1, while a body returning 3 gives exit_code 3.
    if (run.finished && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else {
        run.finished = false;
    }
    return run;
}

ChildRun RunProgramAsUser(std::uint32_t uid, std::uint32_t gid, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
    // An empty argv returns started false without forking.
    if (argv.empty()) return {};
    // The copy gives writable buffers for execv's char* array, which must end with a null pointer.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return RunAsUser(
        uid, gid,
        [&pointers](int out_fd) {
            // A descriptor made by dup2 does not inherit close-on-exec, so the pipe survives execv
            // as standard output while the original pipe ends close.
            if (::dup2(out_fd, STDOUT_FILENO) < 0) return 126;
            ::execv(pointers[0], pointers.data());
            // execv only returns on failure; it searches no PATH, so argv[0] must be a path.
            return 127;
        },
        timeout);
}

}  // namespace korvalis::platform
