// Starts programs that outlive this process (the built-in supervisor's services, the updater)
// and hands one a byte stream through an inherited pipe (the updater reading its plan).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

struct DetachedProgram {
    // argv[0] is the program's path; a relative one is taken from this process's folder.
    std::vector<std::string> argv;
    // The whole environment of the program; this process's own when unset.
    std::optional<std::vector<std::string>> env;
    // A descriptor the program inherits (above the standard stream numbers); every other one of
    // this process is close-on-exec.
    int keep_fd = -1;
};

struct DetachedStart {
    int pid = 0;
    // /proc/<pid>/stat's start time, read while the program waited for its exec.
    std::optional<std::uint64_t> start_ticks;
};

// Starts the program detached, by setsid and a double fork: it belongs to no terminal, is no
// child of this process and does not die with it. Standard streams go to /dev/null, the signal
// mask and SIGPIPE are reset, and it runs in "/". The started process waits before its exec
// until its pid and start time are read here, so `started` names it and nothing that may later
// hold its pid. Returns 0, or the errno of the step that failed, which `step` names ("pipe",
// "fork", "exec").
int SpawnDetached(const DetachedProgram& program, DetachedStart* started, std::string* step = nullptr);

// Creates a pipe and starts the program named by argv[0] with SpawnDetached, the pipe's read end
// inherited. `make_argv` gets the read end's descriptor
// number. The caller's copy of the read end is closed before this returns, so a reader that exits
// makes writes fail. Returns the write end, or -1 with `error` when the pipe could not be made or
// the program could not be executed.
int SpawnDetachedWithPipe(const std::function<std::vector<std::string>(int read_fd)>& make_argv,
                          std::string* error = nullptr);

// Writes all of `data` before `timeout` ends. False when the reader has gone (EPIPE, never a
// SIGPIPE), another write error, or the time-out; `error` says which.
bool WriteAllWithDeadline(int fd, std::string_view data, std::chrono::milliseconds timeout,
                          std::string* error = nullptr);

void CloseDescriptor(int fd);

}  // namespace korvalis::platform
