#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace korvalis::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kExecFailedStatus = 127;

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

int PidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool IsExecutableFile(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Everything the child needs, prepared before fork so the child only makes async-signal-safe
// calls.
struct SpawnPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string working_dir;
    std::vector<char*> argv_ptrs;
    std::vector<char*> env_ptrs;

    void Finish() {
        for (auto& a : args) argv_ptrs.push_back(a.data());
        argv_ptrs.push_back(nullptr);
        for (auto& e : env) env_ptrs.push_back(e.data());
        env_ptrs.push_back(nullptr);
    }
};

bool BuildPlan(const std::vector<std::string>& argv, const fs::path& working_dir,
               const std::vector<std::pair<std::string, std::string>>& overrides, SpawnPlan& plan,
               std::string* error) {
    if (argv.empty() || argv[0].empty()) {
        if (error) *error = "empty command";
        return false;
    }
    auto resolved = FindExecutable(argv[0]);
    if (!resolved) {
        if (error) *error = "program not found or not executable: " + argv[0];
        return false;
    }
    plan.program = resolved->string();
    plan.args = argv;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : overrides) {
            if (k == key) replaced = true;
        }
        if (!replaced) plan.env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : overrides) plan.env.push_back(k + "=" + v);
    plan.working_dir = working_dir.string();
    plan.Finish();
    return true;
}

// Forks and execs. `out_fd` becomes the child's stdout (and stderr when `merge_stderr`), or
// /dev/null when -1. Returns the pid, or -1 with `error` filled (exec errors included).
pid_t ForkExec(SpawnPlan& plan, int out_fd, bool merge_stderr, bool die_with_parent, std::string* error) {
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        if (error) *error = "cannot open /dev/null: " + ErrnoText(errno);
        return -1;
    }
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) {
        if (error) *error = "pipe: " + ErrnoText(errno);
        ::close(devnull);
        return -1;
    }
    const pid_t parent = ::getpid();
    const char* workdir = plan.working_dir.empty() ? nullptr : plan.working_dir.c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(devnull);
        ::close(errpipe[0]);
        ::close(errpipe[1]);
        if (error) *error = "fork: " + ErrnoText(err);
        return -1;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        ::setpgid(0, 0);
        if (die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(kExecFailedStatus);
        }
        int out = out_fd >= 0 ? out_fd : devnull;
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(merge_stderr ? out : devnull, STDERR_FILENO);
        int err = 0;
        if (workdir != nullptr && ::chdir(workdir) != 0) {
            err = errno;
        } else {
#ifdef SYS_close_range
            // Mark every other inherited descriptor close-on-exec (CLOSE_RANGE_CLOEXEC).
            ::syscall(SYS_close_range, 3U, ~0U, 4U);
#endif
            ::execve(plan.program.c_str(), plan.argv_ptrs.data(), plan.env_ptrs.data());
            err = errno;
        }
        ssize_t ignored = ::write(errpipe[1], &err, sizeof(err));
        (void)ignored;
        ::_exit(kExecFailedStatus);
    }
    ::close(errpipe[1]);
    ::close(devnull);
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(errpipe[0], &child_err, sizeof(child_err));
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    if (n == static_cast<ssize_t>(sizeof(child_err))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (error) *error = "cannot execute " + plan.program + ": " + ErrnoText(child_err);
        return -1;
    }
    return pid;
}

}  // namespace

std::string ProgramFileProblem(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoText(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    if (::access(path.c_str(), X_OK) != 0) return "not executable";
    return {};
}

std::optional<fs::path> FindExecutable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        return IsExecutableFile(name) ? std::optional<fs::path>(name) : std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env != nullptr && *path_env != '\0' ? path_env : "/usr/local/bin:/usr/bin:/bin";
    // Service accounts often lack the sbin folders in PATH; helper tools live there.
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            if (IsExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

RunResult RunAndCapture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        std::size_t max_bytes, const RunOptions& options) {
    RunResult result;
    SpawnPlan plan;
    if (!BuildPlan(argv, options.working_dir, options.env, plan, &result.error)) return result;

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.error = "pipe: " + ErrnoText(errno);
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    pid_t pid = ForkExec(plan, out[1], options.merge_stderr, /*die_with_parent=*/true, &result.error);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return result;
    }
    result.started = true;
    int pidfd = PidfdOpen(pid);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

    auto remaining_ms = [&]() -> int {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
    };

    // Read until EOF or the deadline; past the cap keep draining so the child never blocks.
    bool eof = false;
    char buf[16384];
    while (!eof) {
        int wait = remaining_ms();
        if (wait == 0 && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        int pr = ::poll(&pfd, 1, wait);
        if (pr < 0) {
            if (errno == EINTR) continue;
            result.error = "poll: " + ErrnoText(errno);
            result.timed_out = true;  // treat like a time-out: kill and reap below
            break;
        }
        if (pr == 0) continue;
        for (;;) {
            ssize_t n = ::read(out[0], buf, sizeof(buf));
            if (n > 0) {
                std::size_t room = max_bytes > result.output.size() ? max_bytes - result.output.size() : 0;
                std::size_t take = std::min(room, static_cast<std::size_t>(n));
                result.output.append(buf, take);
                if (take < static_cast<std::size_t>(n)) result.truncated = true;
                continue;
            }
            if (n == 0)
                eof = true;
            else if (errno == EINTR)
                continue;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                eof = true;
            break;
        }
    }
    ::close(out[0]);

    int status = 0;
    bool reaped = false;
    // Output closed: give the child the rest of the deadline to exit.
    while (!result.timed_out && !reaped) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            result.error = "waitpid: " + ErrnoText(errno);
            break;
        }
        int wait = remaining_ms();
        if (wait == 0) {
            result.timed_out = true;
            break;
        }
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            ::poll(&pfd, 1, wait);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
        }
    }
    if (!reaped) {
        // Not reaped yet, so the pid and its process group are still ours.
        if (pidfd < 0 || PidfdSendSignal(pidfd, SIGKILL) != 0) ::kill(pid, SIGKILL);
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    CloseFd(pidfd);
    if (WIFEXITED(status) && !result.timed_out) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const Options& options, std::string* error) {
    SpawnPlan plan;
    if (!BuildPlan(options.argv, options.working_dir, options.env, plan, error)) return nullptr;
    // No parent-death signal: it is tied to the spawning thread, which may end long before the
    // service. A long-lived child watches its parent itself.
    pid_t pid = ForkExec(plan, -1, false, /*die_with_parent=*/false, error);
    if (pid < 0) return nullptr;
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, PidfdOpen(pid)));
}

ChildProcess::~ChildProcess() {
    if (!exit_code_) Terminate(std::chrono::milliseconds(500));
    CloseFd(pidfd_);
}

bool ChildProcess::TryReap(bool block) {
    if (exit_code_) return true;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            exit_code_ = DecodeStatus(status);
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it; it is gone either way.
        exit_code_ = -1;
        return true;
    }
}

bool ChildProcess::IsRunning() { return !TryReap(false); }

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (TryReap(false)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int wait = static_cast<int>(std::min<long long>(left, 1000));
        if (pidfd_ >= 0) {
            pollfd pfd{pidfd_, POLLIN, 0};
            ::poll(&pfd, 1, wait);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
        }
    }
}

bool ChildProcess::Signal(int sig) {
    if (exit_code_) return false;
    if (pidfd_ >= 0) return PidfdSendSignal(pidfd_, sig) == 0;
    // Without a pidfd: the pid cannot be reused while the unreaped child holds it.
    if (TryReap(false)) return false;
    return ::kill(pid_, sig) == 0;
}

bool ChildProcess::Terminate(std::chrono::milliseconds grace) {
    if (exit_code_) return true;
    Signal(SIGTERM);
    if (WaitForExit(grace)) return true;
    Kill();
    return false;
}

void ChildProcess::Kill() {
    if (exit_code_) return;
    Signal(SIGKILL);
    TryReap(true);
}

ProcessWatch::ProcessWatch(pid_t pid) : pid_(pid), pidfd_(PidfdOpen(pid)) {}

ProcessWatch::~ProcessWatch() { CloseFd(pidfd_); }

bool ProcessWatch::Gone() const {
    if (pidfd_ >= 0) {
        pollfd pfd{pidfd_, POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0;
    }
    return ::kill(pid_, 0) != 0 && errno == ESRCH;
}

}  // namespace korvalis::platform
