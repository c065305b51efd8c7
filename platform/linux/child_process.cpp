#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/files.h"

extern char** environ;
// The C library's clone under its other exported name. ThreadSanitizer hooks `clone` and treats
// its child as a fork child; with CLONE_VM that child shares the sanitizer's state, so the hook
// marks the caller itself as forked and its next new thread aborts the process.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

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

// Everything the child needs, prepared before it starts: the child itself only makes system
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

// Arguments of the helper child started by StartDyingWithCaller; it shares the caller's memory
// until it execs, so it reports its failure through `error`.
struct HelperChild {
    const SpawnPlan* plan = nullptr;
    const char* workdir = nullptr;
    int devnull = -1;
    int out_fd = -1;
    bool merge_stderr = false;
    pid_t parent = -1;
    int error = 0;
};

// The kernel's sigaction layout, for a reset to SIG_DFL without the C library's wrappers.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// Runs in the child of a CLONE_VM | CLONE_VFORK clone, on its own stack, in the caller's memory
// while the calling thread is suspended: only raw system calls, so no library lock, handler or
// sanitizer hook acts on the caller's state.
__attribute__((no_sanitize("address", "thread", "undefined"))) int HelperChildMain(void* arg) {
    auto* c = static_cast<HelperChild*>(arg);
    // Every signal is blocked here (the caller blocked them). The caller's handlers must never
    // run in this child, and what the caller ignores (SIGPIPE) must not stay ignored in the helper.
    KernelSigaction dfl{};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(dfl.mask));
    }
    ::syscall(SYS_setpgid, 0, 0);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The caller's process may have died before the line above: no signal would come then.
    if (::syscall(SYS_getppid) != c->parent) ::syscall(SYS_exit_group, kExecFailedStatus);
    const int out = c->out_fd >= 0 ? c->out_fd : c->devnull;
    const int targets[3][2] = {{c->devnull, STDIN_FILENO},
                               {out, STDOUT_FILENO},
                               {c->merge_stderr ? out : c->devnull, STDERR_FILENO}};
    for (const auto& [from, to] : targets) {
        // dup3 clears close-on-exec on the copy; it refuses a copy onto itself, which keeps it.
        if (from != to && ::syscall(SYS_dup3, from, to, 0) < 0) {
            c->error = errno;
            ::syscall(SYS_exit_group, kExecFailedStatus);
        }
    }
    if (c->workdir != nullptr && ::syscall(SYS_chdir, c->workdir) != 0) {
        c->error = errno;
        ::syscall(SYS_exit_group, kExecFailedStatus);
    }
#ifdef SYS_close_range
    // Every other inherited descriptor is closed at exec (CLOSE_RANGE_CLOEXEC).
    ::syscall(SYS_close_range, 3U, ~0U, 4U);
#endif
    std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
    ::syscall(SYS_execve, c->plan->program.c_str(), c->plan->argv_ptrs.data(), c->plan->env_ptrs.data());
    c->error = errno;
    ::syscall(SYS_exit_group, kExecFailedStatus);
    return kExecFailedStatus;
}

// Starts a helper that gets SIGKILL when the calling thread ends (so when the service dies),
// in its own process group, with `out_fd` as its standard output (and standard error when
// `merge_stderr`) and /dev/null for the rest. posix_spawn cannot set the parent-death signal,
// so this does what it does itself - a clone that shares the caller's memory until exec, so
// nothing of the service's address space is copied - with that one step added.
pid_t StartDyingWithCaller(const SpawnPlan& plan, int out_fd, bool merge_stderr, std::string* error) {
    HelperChild child;
    child.plan = &plan;
    child.workdir = plan.working_dir.empty() ? nullptr : plan.working_dir.c_str();
    child.out_fd = out_fd;
    child.merge_stderr = merge_stderr;
    child.parent = ::getpid();
    child.devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (child.devnull < 0) {
        if (error) *error = "cannot open /dev/null: " + ErrnoText(errno);
        return -1;
    }
    constexpr std::size_t kStackBytes = 64 * 1024;
    void* stack =
        ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        if (error) *error = "cannot map a stack for the child: " + ErrnoText(errno);
        ::close(child.devnull);
        return -1;
    }
    // All signals blocked, the library's own included, until the child has reset its handlers.
    std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof(all));
    pid_t pid = ::__clone(HelperChildMain, static_cast<char*>(stack) + kStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int clone_error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof(old));
    ::munmap(stack, kStackBytes);
    ::close(child.devnull);
    if (pid < 0) {
        if (error) *error = "clone: " + ErrnoText(clone_error);
        return -1;
    }
    if (child.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (error) *error = "cannot execute " + plan.program + ": " + ErrnoText(child.error);
        return -1;
    }
    return pid;
}

// Starts a long-lived child with posix_spawn: its own process group, default signal handling,
// nothing blocked, /dev/null as its standard streams, no other descriptor of ours.
pid_t SpawnDetachedStreams(const SpawnPlan& plan, std::string* error) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // sigfillset leaves out the C library's two internal signals (32 and 33), and posix_spawn
    // ignores those it has handlers for unless they are named here: the child would keep them
    // ignored. Set their bits directly.
    all.__val[0] |= (1UL << 31) | (1UL << 32);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (!plan.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, plan.working_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, plan.program.c_str(), &actions, &attr, plan.argv_ptrs.data(),
                                 plan.env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error) *error = "cannot execute " + plan.program + ": " + ErrnoText(rc);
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
    pid_t pid = StartDyingWithCaller(plan, out[1], options.merge_stderr, &result.error);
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
    pid_t pid = SpawnDetachedStreams(plan, error);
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
