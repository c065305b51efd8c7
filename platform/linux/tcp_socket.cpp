/*
 * Wraps Linux TCP descriptors in move-only socket, listener and epoll poller types, plus helpers
 * for loopback connect and the open-file limit. TcpSocket's Now methods make one non-blocking
 * call. Receive and SendAll repeat those calls and use WaitFor to poll between them until a
 * steady-clock deadline. TcpListener binds a non-blocking IPv4 loopback socket, and AcceptNow
 * returns non-blocking TcpSockets. SocketPoller reports readiness for caller-chosen tokens. It
 * reserves UINT64_MAX for its own eventfd, so Wake can cut a Wait short from another thread.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace korvalis::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline. Returns 1 ready, 0 timeout, -1 error (errno).
int WaitFor(int fd, short events, Clock::time_point deadline) {
    // The remaining time is recomputed on every pass, so EINTR retries and early wake-ups do not
    // stretch the overall deadline.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        // Each poll lasts at most 1000000 ms so the value fits in an int; a longer deadline is
        // covered by looping.
        int r = ::poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            // A zero return can come before the deadline when the wait was capped, so only a
            // passed deadline counts as a timeout.
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        return 1;
    }
}

// These errno values mean the peer or network dropped the connection; callers get kClosed rather
// than kError for them.
bool IsConnectionLoss(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNABORTED || err == ENETRESET ||
           err == ESHUTDOWN;
}

}  // namespace

TcpSocket::~TcpSocket() { Close(); }

// The source is left at -1 so its destructor does not close the descriptor now owned here.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        // The current descriptor is closed first so it is not leaked when another one replaces it.
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Setting fd_ to -1 makes repeated Close calls, including the one in the destructor, do nothing.
void TcpSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// shutdown acts on the connection itself, so it also affects copies made by Duplicate, while fd_
// stays open until Close.
void TcpSocket::Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::ShutdownReceive() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void TcpSocket::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

TcpSocket TcpSocket::Duplicate() const {
    if (fd_ < 0) return TcpSocket();
    // The copy refers to the same connection and gets close-on-exec; a failed fcntl yields -1,
    // which the checks here treat as closed.
    return TcpSocket(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

IoResult TcpSocket::ReceiveNow(char* buffer, std::size_t capacity) {
    if (fd_ < 0) return {IoStatus::kClosed, 0, EBADF};
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking whatever the descriptor's own flags are.
        ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return {IoStatus::kOk, static_cast<std::size_t>(n), 0};
        // Zero bytes means an orderly end of stream, reported as kClosed with error 0 to set it
        // apart from a dropped connection.
        if (n == 0) return {IoStatus::kClosed, 0, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0, errno};
        if (IsConnectionLoss(errno)) return {IoStatus::kClosed, 0, errno};
        return {IoStatus::kError, 0, errno};
    }
}

// Reads once before waiting, so data that is already buffered returns without a poll; a zero
// timeout still gets one read attempt.
IoResult TcpSocket::Receive(char* buffer, std::size_t capacity, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return {IoStatus::kClosed, 0, EBADF};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        IoResult r = ReceiveNow(buffer, capacity);
        if (r.status != IoStatus::kWouldBlock) return r;
        int w = WaitFor(fd_, POLLIN, deadline);
        if (w == 0) return {IoStatus::kTimeout, 0, 0};
        // Readiness does not guarantee data, so after a successful wait the loop tries ReceiveNow
        // again.
        if (w < 0) return {IoStatus::kError, 0, errno};
    }
}

IoResult TcpSocket::SendNow(std::string_view data) {
    if (fd_ < 0) return {IoStatus::kClosed, 0, EBADF};
    for (;;) {
        // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A non-negative result may be a partial send; the caller must resend the rest.
        if (n >= 0) return {IoStatus::kOk, static_cast<std::size_t>(n), 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0, errno};
        if (IsConnectionLoss(errno)) return {IoStatus::kClosed, 0, errno};
        return {IoStatus::kError, 0, errno};
    }
}

// The returned byte count shows progress even on failure: if 6000 of 10000 bytes are accepted and
// then the deadline passes, the result is {kTimeout, 6000, 0}.
IoResult TcpSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return {IoStatus::kClosed, 0, EBADF};
    const auto deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < data.size()) {
        IoResult r = SendNow(data.substr(sent));
        if (r.status == IoStatus::kOk) {
            sent += r.bytes;
            continue;
        }
        if (r.status != IoStatus::kWouldBlock) return {r.status, sent, r.error};
        int w = WaitFor(fd_, POLLOUT, deadline);
        if (w == 0) return {IoStatus::kTimeout, sent, 0};
        if (w < 0) return {IoStatus::kError, sent, errno};
    }
    return {IoStatus::kOk, sent, 0};
}

bool TcpSocket::SetNoDelay(bool on) {
    int v = on ? 1 : 0;
    return fd_ >= 0 && ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0;
}

// Each setsockopt call sits left of the && so all three options are attempted even after one
// fails; the result is true only if all succeed.
bool TcpSocket::SetKeepAlive(int idle_seconds, int interval_seconds) {
    if (fd_ < 0) return false;
    int on = 1;
    bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    ok = ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof(idle_seconds)) == 0 && ok;
    ok =
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof(interval_seconds)) == 0 && ok;
    return ok;
}

bool TcpSocket::SetSendBufferSize(int bytes) {
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

bool TcpSocket::SetUserTimeout(std::chrono::milliseconds timeout) {
    // Negative timeouts clamp to 0 and very large ones to UINT32_MAX, so the cast to unsigned
    // cannot wrap.
    const auto ms = static_cast<unsigned int>(std::clamp<std::int64_t>(timeout.count(), 0, UINT32_MAX));
    return fd_ >= 0 && ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms)) == 0;
}

// Only IPv4 peers give a result, as dotted text without the port; an unconnected, non-IPv4 or
// closed socket gives an empty string.
std::string TcpSocket::PeerAddress() const {
    if (fd_ < 0) return {};
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) return {};
    return text;
}

TcpListener::~TcpListener() { Close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    other.fd_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

void TcpListener::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Any previous listener is closed first, and the socket accepts connections only on 127.0.0.1.
bool TcpListener::Listen(std::uint16_t port, ListenError* error) {
    Close();
    // errno is captured before close so that the reported error is the one from the failing step.
    auto fail = [&](Step step, int fd) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        if (error != nullptr) *error = {step, err};
        return false;
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Step::kCreate, -1);
    int on = 1;
    // SO_REUSEADDR allows a port still in TIME_WAIT from an earlier listener to be bound again.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return fail(Step::kOptions, fd);
    int flags = ::fcntl(fd, F_GETFL, 0);
    // The listener is non-blocking so AcceptNow returns at once when no connection is pending.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Step::kNonBlocking, fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(Step::kBind, fd);
    if (::listen(fd, SOMAXCONN) != 0) return fail(Step::kListen, fd);
    socklen_t len = sizeof(addr);
    // With port 0 the kernel picks a free port, and getsockname reads back the actual number into
    // port_.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
    } else {
        port_ = port;
    }
    // fd_ is set only after every step has succeeded, so a failed Listen leaves the listener
    // closed.
    fd_ = fd;
    if (error != nullptr) *error = {};
    return true;
}

// A nullopt result with *error still 0 means no connection was pending; accepted sockets are
// non-blocking and close-on-exec.
std::optional<TcpSocket> TcpListener::AcceptNow(int* error) {
    if (error != nullptr) *error = 0;
    if (fd_ < 0) {
        if (error != nullptr) *error = EBADF;
        return std::nullopt;
    }
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return TcpSocket(fd);
        // ECONNABORTED means a pending connection was dropped before it could be accepted, so the
        // loop moves on to the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (error != nullptr) *error = errno;
        return std::nullopt;
    }
}

// The eventfd is registered under token UINT64_MAX, which Add refuses. If either descriptor fails
// to open, it stays negative and later calls do nothing or return empty.
SocketPoller::SocketPoller() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = UINT64_MAX;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    }
}

SocketPoller::~SocketPoller() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Watching is level-triggered for input and peer half-close. A descriptor that is already
// registered makes epoll_ctl fail, so Add returns false.
bool SocketPoller::Add(int native_handle, std::uint64_t token) {
    if (epoll_fd_ < 0 || native_handle < 0 || token == UINT64_MAX) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, native_handle, &ev) == 0;
}

void SocketPoller::Remove(int native_handle) {
    if (epoll_fd_ >= 0 && native_handle >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, native_handle, nullptr);
}

std::vector<SocketPoller::Event> SocketPoller::Wait(std::chrono::milliseconds timeout,
                                                    std::size_t max_events) {
    std::vector<Event> out;
    if (epoll_fd_ < 0) return out;
    // Kept between calls: a fresh buffer of this size on every wake-up is a large request that
    // makes the allocator consolidate its free lists each time.
    std::vector<epoll_event>& events = events_;
    // epoll_wait rejects a zero event count, so a request for 0 events becomes 1.
    events.resize(max_events == 0 ? 1 : max_events);
    int n;
    do {
        // A negative timeout waits indefinitely; an EINTR retry starts the full timeout again.
        n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        // The wake counter is drained so the next Wait does not return at once. A wake produces no
        // Event, so Wait can return an empty vector before the timeout.
        if (events[i].data.u64 == UINT64_MAX) {
            std::uint64_t drained = 0;
            while (::read(wake_fd_, &drained, sizeof(drained)) > 0) {
            }
            continue;
        }
        Event e;
        e.token = events[i].data.u64;
        e.readable = (events[i].events & EPOLLIN) != 0;
        // One event can be both readable and hung up, for example when data arrived just before
        // the peer closed.
        e.hangup = (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
        out.push_back(e);
    }
    return out;
}

// Adds 1 to the eventfd counter, which makes it readable until Wait drains it; a failed write is
// ignored.
void SocketPoller::Wake() {
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof(one));
    }
}

// The connect blocks until the loopback handshake succeeds or fails; *error holds errno when
// nullopt is returned.
std::optional<TcpSocket> ConnectLoopback(std::uint16_t port, int* error) {
    if (error != nullptr) *error = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        return std::nullopt;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (error != nullptr) *error = errno;
        ::close(fd);
        return std::nullopt;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    // O_NONBLOCK is set only after connect, so the returned socket behaves like one from
    // AcceptNow.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return TcpSocket(fd);
}

// Returns the soft RLIMIT_NOFILE limit, or 0 if it cannot be read. With raise set, the soft limit
// is lifted to the hard limit, and the old value is returned if setrlimit refuses.
std::uint64_t OpenFileLimit(bool raise) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (raise && lim.rlim_cur < lim.rlim_max) {
        rlimit wanted = lim;
        wanted.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) lim = wanted;
    }
    return lim.rlim_cur;
}

}  // namespace korvalis::platform
