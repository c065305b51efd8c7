// Starts a program that outlives this process and hands it a byte stream through an inherited
// pipe (the updater reading its plan).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

// Creates a pipe and starts the program named by argv[0] in a session of its own, detached (a
// double fork: it is no child of this process and does not die with it), standard streams on
// /dev/null, with only the pipe's read end inherited. `make_argv` gets the read end's descriptor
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
