// A process that is not our child, held through a pidfd: its program and start time are read and
// its signals sent only while the pidfd proves the pid still names the process that was opened,
// so a reused pid is never checked or signalled by mistake.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalis::platform {

// When a process started, as the service manager that started it recorded it.
struct ProcessStart {
    // /proc/<pid>/stat's start time (clock ticks after boot), read by the manager itself: exact.
    std::optional<std::uint64_t> bootTicks;
    // CLOCK_MONOTONIC microseconds when the manager forked it (systemd's
    // ExecMainStartTimestampMonotonic).
    std::optional<std::uint64_t> monotonicUs;
};

// How far a boot-based process start may lie before the manager's monotonic timestamp (the tick
// rounding and the manager's fork-to-timestamp delay).
inline constexpr std::uint64_t kMonotonicStartSlackUs = 1'000'000;

// Whether a process whose /proc start time is `ticks` is the one `reported` describes. The boot
// clock runs ahead of the monotonic one by the time suspended since boot, and by at most
// `suspendedUs` (boot time minus monotonic time now) for a process that started earlier, so the
// monotonic form accepts a start in [reported - slack, reported + suspendedUs + slack]. False with
// `why` otherwise, or when `reported` holds neither form.
bool StartTimeMatches(const ProcessStart& reported, std::uint64_t ticks, long ticksPerSecond,
                      std::uint64_t suspendedUs, std::string* why);

class ProcessHandle {
  public:
    // Opens `pid`. nullptr with `error` when it cannot; `gone` is set when no such process runs.
    static std::unique_ptr<ProcessHandle> Open(int pid, std::string* error, bool* gone = nullptr);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    int Pid() const { return pid_; }
    // The program it runs (the target of /proc/<pid>/exe); empty with `error` when it cannot be
    // read or the process has ended.
    std::filesystem::path Executable(std::string* error) const;
    // /proc/<pid>/stat's start time; nullopt with `error` when it cannot be read.
    std::optional<std::uint64_t> StartTicks(std::string* error) const;
    // True once the process has ended (a zombie has ended too).
    bool Exited() const;
    bool WaitForExit(std::chrono::milliseconds timeout) const;
    bool Signal(int signal, std::string* error) const;

  private:
    ProcessHandle(int pid, int pidfd, int procfd) : pid_(pid), pidfd_(pidfd), procfd_(procfd) {}

    int pid_;
    int pidfd_;
    int procfd_;  // /proc/<pid>, opened while the pidfd showed the process alive
};

// True when the process may be ended as a service's own: it is not this process, it runs one of
// `programs` (compared after resolving links) and it started when `start` says. False with the
// reason otherwise.
bool IsServiceProcess(const ProcessHandle& process, const ProcessStart& start,
                      const std::vector<std::filesystem::path>& programs, std::string* why);

struct EndOutcome {
    bool ended = false;   // the process is gone
    bool killed = false;  // SIGTERM was not enough within the grace period
    std::string error;    // why a signal could not be sent
};

// SIGTERM, up to `grace` to end, then SIGKILL and up to `killWait`.
EndOutcome EndProcess(const ProcessHandle& process, std::chrono::milliseconds grace,
                      std::chrono::milliseconds killWait);

}  // namespace korvalis::platform
