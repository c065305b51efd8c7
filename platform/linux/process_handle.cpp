/*
 * Refers to one running process through a pidfd and a descriptor of its /proc directory, so reads
 * and signals reach the process that was opened and not a later holder of its pid. Open builds
 * that pair. Executable and StartTicks read through the directory descriptor, while Exited,
 * WaitForExit and Signal use the pidfd. IsServiceProcess checks a handle against expected program
 * paths and against the start time the service manager recorded, using StartTimeMatches.
 * EndProcess escalates from SIGTERM to SIGKILL with bounded waits.
 */
#include "platform/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/process_table.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signal 0 sends nothing; it only checks that the pidfd's process is still there.
int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

std::uint64_t ClockUs(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Truncates to tenths: 2,345,678 us gives "2.3 s".
std::string Seconds(std::uint64_t us) {
    return std::to_string(us / 1'000'000u) + "." + std::to_string(us / 100'000u % 10) + " s";
}

}  // namespace

// An exact boot-tick match is used when one was recorded. Otherwise ticks are turned into
// microseconds and must fall between the recorded monotonic time minus the slack and that time
// plus suspendedUs plus the slack, because the monotonic clock stops during suspend. Example: 1234
// ticks at 100 per second give 12,340,000 us, which matches a recorded 12,300,000 us when the
// slack is at least 40,000 us.
bool StartTimeMatches(const ProcessStart& reported, std::uint64_t ticks, long ticksPerSecond,
                      std::uint64_t suspendedUs, std::string* why) {
    if (reported.bootTicks) {
        if (*reported.bootTicks == ticks) return true;
        return Fail(why, "it started at tick " + std::to_string(ticks) +
                             " after boot, the service manager's at tick " +
                             std::to_string(*reported.bootTicks));
    }
    if (reported.monotonicUs && ticksPerSecond > 0) {
        const std::uint64_t startUs = ticks * 1'000'000u / static_cast<std::uint64_t>(ticksPerSecond);
        const std::uint64_t reportedUs = *reported.monotonicUs;
        // Clamped at 0, so a start soon after boot does not wrap the unsigned subtraction.
        const std::uint64_t lowest =
            reportedUs > kMonotonicStartSlackUs ? reportedUs - kMonotonicStartSlackUs : 0;
        const std::uint64_t highest = reportedUs + suspendedUs + kMonotonicStartSlackUs;
        if (startUs >= lowest && startUs <= highest) return true;
        return Fail(why, "it started " + Seconds(startUs) + " after boot, the service manager's at " +
                             Seconds(reportedUs) + " on the monotonic clock");
    }
    return Fail(why, "the service manager recorded no start time");
}

// Returns nullptr with error set on failure. gone becomes true only when the failure says the
// process no longer exists.
std::unique_ptr<ProcessHandle> ProcessHandle::Open(int pid, std::string* error, bool* gone) {
    if (gone) *gone = false;
    if (pid <= 0) return Fail(error, "no process id"), nullptr;
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        const int err = errno;
        if (gone) *gone = err == ESRCH;
        return Fail(error, "pidfd_open(" + std::to_string(pid) + "): " + ErrnoText(err)), nullptr;
    }
    const std::string dir = "/proc/" + std::to_string(pid);
    const int procfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opened after the pidfd, and the pidfd's process still there afterwards: both name the
    // same process (its pid cannot have been reused in between).
    if (procfd < 0 || PidfdSendSignal(pidfd, 0) != 0) {
        const int err = errno;
        if (procfd >= 0) ::close(procfd);
        ::close(pidfd);
        if (gone) *gone = err == ESRCH || err == ENOENT;
        return Fail(error, "process " + std::to_string(pid) + ": " + ErrnoText(err)), nullptr;
    }
    return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, pidfd, procfd));
}

ProcessHandle::~ProcessHandle() {
    ::close(procfd_);
    ::close(pidfd_);
}

// readlinkat adds no terminator and truncates without saying so, so a result that fills the whole
// buffer is refused.
fs::path ProcessHandle::Executable(std::string* error) const {
    char buf[4096];
    const ssize_t n = ::readlinkat(procfd_, "exe", buf, sizeof(buf));
    if (n < 0)
        return Fail(error,
                    "reading the program of process " + std::to_string(pid_) + ": " + ErrnoText(errno)),
               fs::path();
    if (static_cast<std::size_t>(n) >= sizeof(buf)) return Fail(error, "program path too long"), fs::path();
    return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// The start time is field 22 of the process's stat file, counted in clock ticks after boot. It
// comes from one read of at most 1024 bytes.
std::optional<std::uint64_t> ProcessHandle::StartTicks(std::string* error) const {
    const int fd = ::openat(procfd_, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(error, "reading process " + std::to_string(pid_) + ": " + ErrnoText(errno)), std::nullopt;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    // Saved here because close can change errno.
    const int err = errno;
    ::close(fd);
    PidStat stat;
    if (n <= 0 || !ParsePidStat(std::string_view(buf, static_cast<std::size_t>(n)), stat)) {
        return Fail(error,
                    "reading process " + std::to_string(pid_) + ": " + (n < 0 ? ErrnoText(err) : "no stat")),
               std::nullopt;
    }
    return stat.startTime;
}

bool ProcessHandle::Exited() const { return WaitForExit(std::chrono::milliseconds(0)); }

// A pidfd polls readable once its process has exited. After an interruption the remaining time is
// recomputed, and a deadline already past polls with 0.
bool ProcessHandle::WaitForExit(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

bool ProcessHandle::Signal(int signal, std::string* error) const {
    if (PidfdSendSignal(pidfd_, signal) == 0) return true;
    return Fail(error, "signal " + std::to_string(signal) + " to process " + std::to_string(pid_) + ": " +
                           ErrnoText(errno));
}

// Refuses this process itself. It then requires the executable to equal the weakly canonical form
// of one of programs, skipping entries that fail to resolve, and requires the start time to match
// start.
bool IsServiceProcess(const ProcessHandle& process, const ProcessStart& start,
                      const std::vector<fs::path>& programs, std::string* why) {
    const std::string pid = std::to_string(process.Pid());
    if (process.Pid() == ::getpid()) return Fail(why, "process " + pid + " is this process");
    std::string error;
    const fs::path exe = process.Executable(&error);
    if (exe.empty()) return Fail(why, error);
    bool ours = false;
    for (const auto& program : programs) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(program, ec);
        if (!ec && resolved == exe) ours = true;
    }
    if (!ours) {
        std::string wanted;
        for (const auto& program : programs) wanted += (wanted.empty() ? "" : " or ") + program.string();
        return Fail(why, "process " + pid + " runs " + exe.string() + ", not " + wanted);
    }
    const auto ticks = process.StartTicks(&error);
    if (!ticks) return Fail(why, error);
    // Boot time minus monotonic time is the time spent suspended since boot, clamped at 0.
    const std::uint64_t boot = ClockUs(CLOCK_BOOTTIME);
    const std::uint64_t monotonic = ClockUs(CLOCK_MONOTONIC);
    if (!StartTimeMatches(start, *ticks, ::sysconf(_SC_CLK_TCK), boot > monotonic ? boot - monotonic : 0,
                          &error)) {
        return Fail(why, "process " + pid + " is not the one the service manager started: " + error);
    }
    return true;
}

// Sends SIGTERM and waits up to grace, then sends SIGKILL and waits up to killWait. killed is set
// before SIGKILL is tried. When a signal cannot be sent, ended comes from a zero-wait exit check,
// since the process may already be gone.
EndOutcome EndProcess(const ProcessHandle& process, std::chrono::milliseconds grace,
                      std::chrono::milliseconds killWait) {
    EndOutcome out;
    if (process.Exited()) {
        out.ended = true;
        return out;
    }
    if (!process.Signal(SIGTERM, &out.error)) {
        out.ended = process.Exited();
        return out;
    }
    if (process.WaitForExit(grace)) {
        out.ended = true;
        return out;
    }
    out.killed = true;
    if (!process.Signal(SIGKILL, &out.error)) {
        out.ended = process.Exited();
        return out;
    }
    out.ended = process.WaitForExit(killWait);
    return out;
}

}  // namespace korvalis::platform
