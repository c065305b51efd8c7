// Loopback TCP sockets for the local HTTP server: a listener bound to 127.0.0.1, connections
// with deadline-bounded receive and send (never SIGPIPE), and a readiness poller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct epoll_event;

namespace korvalis::platform {

enum class IoStatus {
    kOk,          // bytes were transferred (all of them for SendAll)
    kClosed,      // the peer closed the connection (receive) or the socket is not open
    kTimeout,     // the deadline passed first
    kWouldBlock,  // non-blocking attempt found no room / no data
    kError,       // any other failure; `error` holds errno
};

struct IoResult {
    IoStatus status = IoStatus::kError;
    std::size_t bytes = 0;
    int error = 0;
    bool ok() const { return status == IoStatus::kOk; }
};

// One connected stream socket (non-blocking underneath). Move-only; closes on destruction.
class TcpSocket {
  public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    int NativeHandle() const { return fd_; }

    // Waits up to `timeout` for data, then reads at most `capacity` bytes.
    IoResult Receive(char* buffer, std::size_t capacity, std::chrono::milliseconds timeout);
    // Reads what is available now without waiting.
    IoResult ReceiveNow(char* buffer, std::size_t capacity);
    // Sends every byte, completing partial writes, until `timeout` has passed in total.
    // EPIPE and ECONNRESET come back as kClosed.
    IoResult SendAll(std::string_view data, std::chrono::milliseconds timeout);
    // One send attempt that never waits.
    IoResult SendNow(std::string_view data);

    bool SetNoDelay(bool on);
    bool SetKeepAlive(int idle_seconds, int interval_seconds);
    bool SetSendBufferSize(int bytes);
    // Aborts the connection when sent data stays unacknowledged for `timeout`, which includes a
    // peer whose receive window stays shut because it stopped reading (TCP_USER_TIMEOUT).
    bool SetUserTimeout(std::chrono::milliseconds timeout);
    // Dotted IPv4 address of the peer; empty when unknown.
    std::string PeerAddress() const;

    // Shuts both directions down; wakes any thread waiting on the socket. Thread-safe while
    // the socket stays open.
    void Shutdown();
    // Shuts the receiving side down: a thread waiting to read sees the end of the stream, while
    // an answer being written still goes out. Thread-safe while the socket stays open.
    void ShutdownReceive();
    // Ends the sending side (the peer reads the end of the stream) while reading goes on.
    void ShutdownSend();
    void Close();
    // A second handle on the same connection, which stays open until both are closed; invalid
    // when the process is out of descriptors.
    TcpSocket Duplicate() const;

  private:
    int fd_ = -1;
};

// Listening socket on 127.0.0.1 with SO_REUSEADDR, non-blocking, backlog SOMAXCONN.
class TcpListener {
  public:
    enum class Step { kNone, kCreate, kOptions, kNonBlocking, kBind, kListen };
    struct ListenError {
        Step step = Step::kNone;
        int error = 0;
    };

    TcpListener() = default;
    ~TcpListener();
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Port 0 lets the system choose; Port() then tells which one.
    bool Listen(std::uint16_t port, ListenError* error = nullptr);
    bool Valid() const { return fd_ >= 0; }
    int NativeHandle() const { return fd_; }
    std::uint16_t Port() const { return port_; }

    // Accepts one pending connection without waiting. nullopt with `error` 0 when none is
    // pending (EAGAIN), else with the errno of the failure.
    std::optional<TcpSocket> AcceptNow(int* error = nullptr);
    void Close();

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Readiness poller over listeners and sockets (epoll), with a wake-up from other threads.
class SocketPoller {
  public:
    struct Event {
        std::uint64_t token = 0;
        bool readable = false;
        bool hangup = false;  // peer hung up or error; reading tells the rest
    };

    SocketPoller();
    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    bool Valid() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }
    bool Add(int native_handle, std::uint64_t token);
    void Remove(int native_handle);
    // Waits up to `timeout`; a Wake() ends the wait early (reported as no events). One thread
    // waits at a time.
    std::vector<Event> Wait(std::chrono::milliseconds timeout, std::size_t max_events = 256);
    void Wake();

  private:
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::vector<::epoll_event> events_;
};

// Client side for tests and benchmarks: a blocking-style connection to 127.0.0.1:port.
std::optional<TcpSocket> ConnectLoopback(std::uint16_t port, int* error = nullptr);

// The process's open-file limit (soft), raised to the hard limit when `raise` is set.
std::uint64_t OpenFileLimit(bool raise = false);

}  // namespace korvalis::platform
