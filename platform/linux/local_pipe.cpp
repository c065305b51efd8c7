/*
 * Provides stream connections over Unix domain sockets with deadline-bound sending and
 * terminator-framed receiving, plus a listening server, an eventfd wake signal and a poll over
 * several descriptors. Connections run non-blocking: Send and ReadUntil try the call first and
 * wait through WaitFor only when the socket would block. ReadUntil fills its output with
 * ReadAvailable, which drains until EAGAIN, then searches only the newly read bytes for the
 * terminator. The server will not take over a path another process still answers on, and its
 * destructor removes the socket file only while that file's inode is still the one it bound.
 */
#include "platform/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"

namespace korvalis::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

bool MakeAddress(const fs::path& path, sockaddr_un& addr, std::string* error) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // sun_path must hold the path plus its NUL, so a path of exactly sizeof(sun_path) bytes is
    // refused; the copy below includes the NUL.
    if (p.empty() || p.size() >= sizeof(addr.sun_path)) {
        SetError(error, "socket path empty or too long (" + std::to_string(p.size()) + " bytes): " + p);
        return false;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Clamping to 1000 ms makes long deadlines wait in one-second slices, each recomputed from the
// clock, and keeps the int cast from overflowing.
int RemainingMs(LocalPipeConnection::TimePoint deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1000));
}

// Waits for `events` on `fd` until the deadline. Ok when ready, Timeout, or Error.
PipeStatus WaitFor(int fd, short events, LocalPipeConnection::TimePoint deadline, std::string* error) {
    for (;;) {
        int wait = RemainingMs(deadline);
        // A zero with time still left (under a millisecond) means a non-waiting poll, repeated
        // until the clock passes the deadline.
        if (wait == 0 && Clock::now() >= deadline) return PipeStatus::Timeout;
        pollfd pfd{fd, events, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            SetError(error, "poll: " + ErrnoText(errno));
            return PipeStatus::Error;
        }
        if (r > 0) return PipeStatus::Ok;  // readiness, hang-up and errors all show in the next call
    }
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

}  // namespace

const char* PipeStatusText(PipeStatus status) {
    switch (status) {
        case PipeStatus::Ok:
            return "ok";
        case PipeStatus::Closed:
            return "connection closed";
        case PipeStatus::Timeout:
            return "timed out";
        case PipeStatus::TooLarge:
            return "reply too large";
        case PipeStatus::Error:
            return "socket error";
    }
    return "unknown";
}

LocalPipeConnection::LocalPipeConnection(int fd) : fd_(fd) {
    // Accepted sockets are already non-blocking; this also switches the blocking socket from
    // ConnectLocalPipe.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LocalPipeConnection::~LocalPipeConnection() {
    if (fd_ >= 0) ::close(fd_);
}

PipeStatus LocalPipeConnection::Send(std::string_view data, TimePoint deadline, std::string* error) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer show as EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            PipeStatus w = WaitFor(fd_, POLLOUT, deadline, error);
            if (w != PipeStatus::Ok) return w;
            continue;
        }
        int err = errno;
        SetError(error, "send: " + ErrnoText(err));
        // Broken pipe, reset and not-connected map to Closed; any other errno maps to Error.
        return (err == EPIPE || err == ECONNRESET || err == ENOTCONN) ? PipeStatus::Closed
                                                                      : PipeStatus::Error;
    }
    return PipeStatus::Ok;
}

PipeStatus LocalPipeConnection::ReadAvailable(std::string& buffer, std::size_t max_bytes) {
    char chunk[16384];
    for (;;) {
        // Checked before each recv, and want shrinks each chunk, so buffer never grows past
        // max_bytes; a buffer already at the limit returns TooLarge without reading.
        if (buffer.size() >= max_bytes) return PipeStatus::TooLarge;
        std::size_t want = std::min(sizeof(chunk), max_bytes - buffer.size());
        ssize_t n = ::recv(fd_, chunk, want, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return PipeStatus::Closed;
        if (errno == EINTR) continue;
        // Ok means the socket is drained for now, not that any byte arrived.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeStatus::Ok;
        return errno == ECONNRESET ? PipeStatus::Closed : PipeStatus::Error;
    }
}

PipeStatus LocalPipeConnection::ReadUntil(std::string_view terminator, std::size_t max_bytes,
                                          TimePoint deadline, std::string& out, std::string* trailing,
                                          std::string* error) {
    out.clear();
    std::size_t searched = 0;
    for (;;) {
        std::size_t before = out.size();
        // Allowing terminator.size() extra bytes lets a reply of exactly max_bytes still arrive
        // with its terminator; with max 100 and "\r\n", up to 102 bytes are read.
        PipeStatus s = ReadAvailable(out, max_bytes + terminator.size());
        if (out.size() > before) {
            // Backing up terminator.size() - 1 bytes finds a terminator split across two reads;
            // with 10 bytes searched and a 4-byte terminator the search starts at 7.
            std::size_t from = searched >= terminator.size() ? searched - terminator.size() + 1 : 0;
            std::size_t pos = out.find(terminator, from);
            if (pos != std::string::npos) {
                // Bytes read past the terminator in the same batch go to trailing; with trailing
                // null they are dropped.
                if (trailing != nullptr) *trailing = out.substr(pos + terminator.size());
                out.resize(pos);
                return PipeStatus::Ok;
            }
            searched = out.size();
        }
        if (out.size() > max_bytes || s == PipeStatus::TooLarge) {
            SetError(error, "reply exceeds " + std::to_string(max_bytes) + " bytes");
            return PipeStatus::TooLarge;
        }
        if (s == PipeStatus::Closed) {
            SetError(error, "peer closed the connection after " + std::to_string(out.size()) + " bytes");
            return PipeStatus::Closed;
        }
        if (s == PipeStatus::Error) {
            SetError(error, "recv: " + ErrnoText(errno));
            return PipeStatus::Error;
        }
        // Only when the socket is drained and still open does it wait, then loops to read again.
        PipeStatus w = WaitFor(fd_, POLLIN, deadline, error);
        if (w == PipeStatus::Timeout) SetError(error, "no complete reply before the deadline");
        if (w != PipeStatus::Ok) return w;
    }
}

// SO_PEERCRED gives the credentials the peer had at connect time; a pid of zero or below is
// reported as unknown.
std::optional<pid_t> LocalPipeConnection::PeerPid() const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    return cred.pid;
}

std::optional<uid_t> LocalPipeConnection::PeerUid() const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

std::unique_ptr<LocalPipeConnection> ConnectLocalPipe(const fs::path& path, std::string* error) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr, error)) return nullptr;
    // Blocking connect: on a Unix socket it either succeeds or fails at once (a full backlog
    // gives EAGAIN), it never waits on the network.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, "socket: " + ErrnoText(errno));
        return nullptr;
    }
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        SetError(error, "connect " + path.string() + ": " + ErrnoText(errno));
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LocalPipeConnection>(fd);
}

std::unique_ptr<LocalPipeServer> LocalPipeServer::Listen(const fs::path& path, unsigned mode,
                                                         std::string* error) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr, error)) return nullptr;

    struct stat st {};
    // lstat does not follow links, so a symlink at the path counts as not a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            SetError(error, path.string() + " exists and is not a socket");
            return nullptr;
        }
        // A successful connect means a live server; that probe connection closes at once when its
        // temporary is destroyed. Otherwise the socket file is stale and is removed before bind.
        if (ConnectLocalPipe(path) != nullptr) {
            SetError(error, path.string() + " is already served by another process");
            return nullptr;
        }
        ::unlink(path.c_str());
    }

    int fd = NewSocket();
    if (fd < 0) {
        SetError(error, "socket: " + ErrnoText(errno));
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        SetError(error, "bind " + path.string() + ": " + ErrnoText(errno));
        ::close(fd);
        return nullptr;
    }
    // chmod sets the permissions on the file bind just created; on failure the file is unlinked so
    // no stale socket stays behind. The backlog is 8.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, 8) != 0) {
        SetError(error, "listen " + path.string() + ": " + ErrnoText(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    // 0 means the inode is unknown, and the destructor then never unlinks.
    ino_t inode = ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    return std::unique_ptr<LocalPipeServer>(new LocalPipeServer(fd, path, inode));
}

LocalPipeServer::~LocalPipeServer() {
    if (fd_ >= 0) ::close(fd_);
    struct stat st {};
    if (inode_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

std::unique_ptr<LocalPipeConnection> LocalPipeServer::Accept(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    // Timeout, poll failure and accept failure all return null, so callers cannot tell them apart.
    if (r <= 0) return nullptr;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return nullptr;
    return std::make_unique<LocalPipeConnection>(client);
}

// In the default non-semaphore mode Raise adds to the counter and one read in Clear resets it to
// zero; non-blocking makes Clear return at once when nothing is pending.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Raise() noexcept {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof(one));
    (void)ignored;
}

void WakeEvent::Clear() {
    std::uint64_t value = 0;
    ssize_t ignored = ::read(fd_, &value, sizeof(value));
    (void)ignored;
}

// ready gets one entry per fd and is cleared first, so no flag survives from an earlier call; on
// timeout (0) or error (-1) it stays all false.
int PollReadable(const std::vector<int>& fds, std::vector<bool>& ready, std::chrono::milliseconds timeout) {
    std::vector<pollfd> pfds;
    pfds.reserve(fds.size());
    for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
    ready.assign(fds.size(), false);
    int r;
    do {
        r = ::poll(pfds.data(), pfds.size(), static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    for (std::size_t i = 0; i < pfds.size(); ++i) {
        // Hang-up and error count as readable so the caller's next read sees them; a negative fd
        // is skipped by poll and never marked ready.
        ready[i] = fds[i] >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return r;
}

}  // namespace korvalis::platform
