// Test helper: runs a piece of code in a forked child that has given up root, so a test that
// runs as root can act as an ordinary local user (a connection owned by another uid).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvalis::platform {

// The uid and gid of "nobody" (65534 when the account is missing).
std::uint32_t NobodyUid();
std::uint32_t NobodyGid();

struct ChildRun {
    bool started = false;   // false when this process cannot change users (not root)
    bool finished = false;  // the child exited within the time-out
    int exit_code = -1;
    std::string output;  // what the child wrote to its output descriptor
};

// A connected TCP socket to 127.0.0.1:port, or -1; plain system calls, fit for such a child.
int ConnectToLoopback(std::uint16_t port);

// Forks; the child drops every group, takes `gid` and `uid`, then runs `body` with a descriptor
// to write its output to and exits with its result. Keep `body` to plain system calls: other
// threads of the test may have held locks at the fork. The child is killed after `timeout`.
ChildRun RunAsUser(std::uint32_t uid, std::uint32_t gid, const std::function<int(int out_fd)>& body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// RunAsUser for any work: the child drops to the user and execs `argv` (argv[0] a path) at once,
// so nothing of this process runs in it. The program's standard output comes back as `output`.
ChildRun RunProgramAsUser(std::uint32_t uid, std::uint32_t gid, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace korvalis::platform
