/*
 * Starts programs detached from the calling process through a double fork, and can feed such a
 * program data through a pipe. SpawnDetached forks a middle process that starts a new session,
 * forks the program's process, reports that process's pid and exits. That grandchild waits on a go
 * pipe while the parent records its pid and start ticks, then points its standard streams at
 * /dev/null, resets its signal state and execs from "/". Three close-on-exec pipes carry the pid,
 * the go byte and any exec errno. SpawnDetachedWithPipe passes the read end of a new pipe to such
 * a program and returns the write end, which WriteAllWithDeadline fills within a time limit.
 */
#include "platform/piped_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "platform/process_handle.h"

extern char** environ;

namespace korvalis::platform {

namespace {

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

void ClosePair(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

// Reads one value of type T from a pipe the other side writes once and closes; false when
// nothing came within five seconds.
template <typename T>
bool ReadOnce(int fd, T& value) {
    // A writer that closes without writing makes poll ready and read return 0. That case therefore
    // gives false at once rather than after five seconds.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) > 0 &&
           ::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
}

}  // namespace

void CloseDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

// Returns 0 or an errno value, with step naming the stage that failed: "pipe", "fork" or "exec".
// started is filled only when the grandchild's pid arrived.
int SpawnDetached(const DetachedProgram& program, DetachedStart* started, std::string* step) {
    auto fail = [step](const char* what, int err) {
        if (step) *step = what;
        return err;
    };
    if (program.argv.empty()) return fail("exec", ENOENT);
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
    std::error_code ec;
    std::vector<std::string> args = program.argv;
    // The grandchild changes to "/" before its exec, so a relative program path is made absolute
    // here against the current directory.
    args[0] = std::filesystem::absolute(args[0], ec).string();  // it runs in "/"
    std::vector<char*> argv;
    // argv and envp point into args and env_store, so those vectors must not change after this
    // point.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    if (program.env) {
        env_store = *program.env;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char** const env = program.env ? envp.data() : environ;
    const int keep_fd = program.keep_fd;

    int report[2];  // the grandchild's exec failure
    int ids[2];     // the grandchild's pid, from the middle process
    int go[2];      // lets the grandchild go on to its exec
    // Every pipe is close-on-exec. A successful exec closes the grandchild's ends, and the parent
    // sees that as end of file on report.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe", errno);
    if (::pipe2(ids, O_CLOEXEC) != 0) {
        const int err = errno;
        ClosePair(report);
        return fail("pipe", err);
    }
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int err = errno;
        ClosePair(report);
        ClosePair(ids);
        return fail("pipe", err);
    }
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ClosePair(report);
        ClosePair(ids);
        ClosePair(go);
        if (devnull >= 0) ::close(devnull);
        return fail("fork", err);
    }
    if (child == 0) {
        ::setsid();
        // The middle process, now leader of a new session, forks again. It sends the grandchild's
        // pid and exits 0, or exits 1 when that fork failed.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild > 0) {
                ssize_t ignored = ::write(ids[1], &grandchild, sizeof(grandchild));
                (void)ignored;
            }
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        ::close(go[1]);
        // Interrupted reads are retried. End of file comes when the parent closes go[1] without
        // writing, which it does when no pid reached it.
        char go_byte = 0;
        ssize_t got;
        do {
            got = ::read(go[0], &go_byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) ::_exit(126);  // the starter went away before it knew this process
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        // Only keep_fd loses close-on-exec, so it alone survives the exec; the three pipes stay
        // close-on-exec.
        if (keep_fd >= 0) {
            const int flags = ::fcntl(keep_fd, F_GETFD);
            if (flags >= 0) ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // An empty signal mask and the default SIGPIPE action keep the program from inheriting
        // this process's blocked signals or an ignored SIGPIPE, both of which exec would carry
        // over.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir("/") != 0) {
        }
        ::execve(argv[0], argv.data(), env);
        // execve returns only on failure. Its errno goes back through report, and the grandchild
        // exits 127.
        const int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof(err));
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(ids[1]);
    ::close(go[0]);
    // Once the unused pipe ends and /dev/null are closed here, reads on ids and report see end of
    // file when the other processes exit or exec.
    if (devnull >= 0) ::close(devnull);
    int status = 0;
    // Reaping the middle process, retried on interruption, keeps it from lingering as a zombie.
    // Its exit status is checked at the end.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The middle process has written the pid (or nothing) and ended.
    pid_t grandchild = 0;
    const bool have_pid = ReadOnce(ids[0], grandchild) && grandchild > 0;
    ::close(ids[0]);
    if (have_pid) {
        // Still waiting for its go: alive, so its pid and start time are its own.
        DetachedStart start;
        start.pid = grandchild;
        if (auto process = ProcessHandle::Open(grandchild, nullptr))
            start.start_ticks = process->StartTicks(nullptr);
        if (started) *started = start;
        // The go byte releases the grandchild to its exec. Without a pid, go[1] is just closed,
        // and a waiting grandchild then exits 126.
        ssize_t ignored = ::write(go[1], "g", 1);
        (void)ignored;
    }
    ::close(go[1]);
    // An exec failure arrives before the pipe closes (it is close-on-exec).
    int exec_err = 0;
    const bool exec_failed = ReadOnce(report[0], exec_err);
    ::close(report[0]);
    if (exec_failed) return fail("exec", exec_err);
    // A missing pid, or a middle process that did not exit 0, is reported as a fork failure with
    // ECHILD.
    if (!have_pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork", ECHILD);
    return 0;
}

// make_argv receives the read end's number to place on the command line. That end stays open
// across the exec through keep_fd. The write end is returned for the caller to own, or -1 with
// error set on failure.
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
    DetachedProgram program;
    program.argv = make_argv(plan[0]);
    program.keep_fd = plan[0];
    if (program.argv.empty()) {
        ClosePair(plan);
        return Fail(error, "no program"), -1;
    }
    std::string step;
    // The parent's copy of the read end is closed right after the spawn, whether or not the spawn
    // succeeded.
    const int err = SpawnDetached(program, nullptr, &step);
    ::close(plan[0]);
    if (err != 0) {
        ::close(plan[1]);
        return Fail(error, step + ": " + ErrnoText(err)), -1;
    }
    return plan[1];
}

// Writes all of data within timeout, or fails with a reason. fd is switched to non-blocking and
// left that way.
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
    // A SIGPIPE already pending before this write is left in place. Only one raised by this
    // write's EPIPE is consumed below, by a zero-timeout sigtimedwait, before the old mask
    // returns.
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
        // A partial write removes only the bytes written, and the loop polls again for the rest.
        // EAGAIN after a ready poll also loops.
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
