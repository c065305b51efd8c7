// Holds many established TCP connections for the peer comparison (bench/service_vs_peers.sh).
// Run inside a network namespace of the bench's own, or in the service's own (a busy server's
// connections), it opens COUNT connections over loopback to listeners of its own on 127.0.0.1
// (both ends in its processes: 2 x COUNT established sockets),
// prints "READY <connections> <established sockets>" and keeps them until its standard input
// closes or SECONDS pass. Opening stops at a 120 s deadline with what it has.
//
//   tcp_holder COUNT SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Clients one listener serves: fewer than the ephemeral ports towards one address and port.
constexpr long kPerListener = 20000;
constexpr std::chrono::seconds kOpenDeadline{120};

bool ParseCount(const char* text, long& out) {
    const std::string_view s(text);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

int Listener(sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens `count` connections in this process; returns how many it opened. `fds` keeps them.
long Open(long count, std::vector<int>& fds) {
    fds.reserve(static_cast<std::size_t>(2 * count + count / kPerListener + 1));
    const auto deadline = std::chrono::steady_clock::now() + kOpenDeadline;
    long opened = 0;
    int listener = -1;
    sockaddr_in addr{};
    while (opened < count && std::chrono::steady_clock::now() < deadline) {
        if (opened % kPerListener == 0) {
            listener = Listener(addr);
            if (listener < 0) {
                std::fprintf(stderr, "tcp_holder: no listener: %s\n", std::strerror(errno));
                break;
            }
            fds.push_back(listener);
        }
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) {
            std::fprintf(stderr, "tcp_holder: socket: %s\n", std::strerror(errno));
            break;
        }
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            std::fprintf(stderr, "tcp_holder: connect: %s\n", std::strerror(errno));
            ::close(client);
            break;
        }
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        fds.push_back(client);
        if (server < 0) {
            std::fprintf(stderr, "tcp_holder: accept: %s\n", std::strerror(errno));
            break;
        }
        fds.push_back(server);
        ++opened;
    }
    return opened;
}

// Until the standard input closes or `end` passes.
void Hold(std::chrono::steady_clock::time_point end) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&in, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) return;
        if (r > 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long count = 0;
    long seconds = 0;
    if (argc != 3 || !ParseCount(argv[1], count) || !ParseCount(argv[2], seconds)) {
        std::fprintf(stderr, "usage: tcp_holder COUNT SECONDS\n");
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Each process holds as many connections as its open-file limit allows (raised to the hard
    // limit); more are held by child processes, each with its share.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // Two descriptors per connection, one per listener, and a few spare.
    const long limit = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
    const long perProcess = std::max<long>(1, (limit - 64 - limit / kPerListener - 1) / 2);
    std::vector<pid_t> children;
    std::vector<int> reports;
    long rest = count;
    while (rest > perProcess) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) break;
        const long share = std::min(rest - perProcess, perProcess);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(report[0]);
            ::close(report[1]);
            break;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(report[0]);
            std::vector<int> fds;
            const long opened = Open(share, fds);
            (void)!::write(report[1], &opened, sizeof(opened));
            ::close(report[1]);
            Hold(end);
            ::_exit(0);
        }
        ::close(report[1]);
        children.push_back(pid);
        reports.push_back(report[0]);
        rest -= share;
    }
    std::vector<int> fds;
    long opened = Open(rest, fds);
    for (int fd : reports) {
        long theirs = 0;
        if (::read(fd, &theirs, sizeof(theirs)) == sizeof(theirs)) opened += theirs;
        ::close(fd);
    }
    std::printf("READY %ld %ld\n", opened, 2 * opened);
    std::fflush(stdout);

    Hold(end);
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    for (int fd : fds) ::close(fd);
    return opened == count ? 0 : 1;
}
