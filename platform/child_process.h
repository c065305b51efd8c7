// Child processes: a one-shot "run and capture its output" call for helper tools, and a handle
// for a long-lived child (the sensor sidecar) that is signalled and reaped only through itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvalis::platform {

// Result of RunAndCapture.
struct RunResult {
    bool started = false;    // the program was executed
    bool exited = false;     // it ended by itself (exit_status is valid)
    int exit_status = -1;    // exit code when `exited`
    int term_signal = 0;     // signal that ended it, when it did not exit by itself
    bool timed_out = false;  // killed with SIGKILL at the deadline
    bool truncated = false;  // output reached `max_bytes`; the rest was discarded
    std::string output;      // standard output (and standard error when merged)
    std::string error;       // why it could not be started or waited for (errno text)
};

struct RunOptions {
    bool merge_stderr = false;                             // standard error goes into `output` too
    std::filesystem::path working_dir;                     // empty: inherit
    std::vector<std::pair<std::string, std::string>> env;  // added to / replacing inherited ones
};

// Runs argv[0] (a path, or a name searched on PATH) with the given arguments, no shell. Reads
// standard output until the child closes it, up to `max_bytes`; standard input is /dev/null.
// The child runs in a process group of its own and gets SIGKILL when this process dies. At the
// deadline its process group is killed with SIGKILL and it is reaped. Never throws.
RunResult RunAndCapture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        std::size_t max_bytes, const RunOptions& options = {});

// Why a program file must not be started by this process: not a regular file, owned by someone
// other than root or this process's user, writable by group or others, or not executable.
// Empty when it may be started.
std::string ProgramFileProblem(const std::filesystem::path& path);

// Resolves a program name on PATH ("smartctl" -> "/usr/sbin/smartctl"); a name holding '/' is
// returned when it is an executable file. nullopt when nothing executable is found.
std::optional<std::filesystem::path> FindExecutable(const std::string& name);

// A started child (posix_spawn). The child gets its own process group; standard streams go to
// /dev/null. It gets no signal when this process dies: a long-lived child watches its parent
// itself (the sensor sidecar takes the service's pid). The handle owns the pid until it reaps it: signals go
// only to a child that has not been reaped yet (through a pidfd where the kernel has one), so a reused pid is
// never hit. Destroying a handle of a running child kills and reaps it.
class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;                         // argv[0] is the program path
        std::filesystem::path working_dir;                     // empty: inherit
        std::vector<std::pair<std::string, std::string>> env;  // added to / replacing inherited ones
    };

    // Starts the child. nullptr with `error` filled when it cannot be started (exec failure
    // included: the child reports its errno before exiting).
    static std::unique_ptr<ChildProcess> Spawn(const Options& options, std::string* error = nullptr);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // True while the child has not exited. Reaps it when it has.
    bool IsRunning();

    // Exit code (or 128 + signal) once the child has been reaped.
    std::optional<int> ExitCode() const { return exit_code_; }

    // Waits for the child to end, at most `timeout`. True when it has ended (and is reaped).
    bool WaitForExit(std::chrono::milliseconds timeout);

    // Sends `signal` to a child that is still ours. False when it has already been reaped.
    bool Signal(int signal);

    // SIGTERM, then SIGKILL after `grace`; always reaps. True when the child ended within the
    // grace period (or had already ended). Safe to call more than once.
    bool Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // SIGKILL and reap.
    void Kill();

  private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    bool TryReap(bool block);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_;
};

// Watches a process that is not our child (a helper watching the service that started it).
class ProcessWatch {
  public:
    explicit ProcessWatch(pid_t pid);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Readable once the process has ended; -1 when the kernel has no pidfd (poll Gone then).
    int Fd() const { return pidfd_; }
    bool Gone() const;

  private:
    pid_t pid_;
    int pidfd_ = -1;
};

}  // namespace korvalis::platform
