// Local request/reply channel between the service and its sensor sidecar: a Unix domain stream
// socket standing where the design has a named pipe. Every read has a deadline and a size cap;
// every send uses MSG_NOSIGNAL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

enum class PipeStatus {
    Ok,
    Closed,    // the peer closed the connection (or reset it)
    Timeout,   // the deadline passed first
    TooLarge,  // the size cap was reached before the terminator
    Error,     // any other socket error
};

const char* PipeStatusText(PipeStatus status);

class LocalPipeConnection {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit LocalPipeConnection(int fd);
    ~LocalPipeConnection();
    LocalPipeConnection(const LocalPipeConnection&) = delete;
    LocalPipeConnection& operator=(const LocalPipeConnection&) = delete;

    int Fd() const { return fd_; }

    // Sends every byte before `deadline`.
    PipeStatus Send(std::string_view data, TimePoint deadline, std::string* error = nullptr);

    // Reads until `terminator` has arrived. On Ok `out` holds the bytes before it and `trailing`
    // the bytes that came after it in the same reads (a well-behaved peer sends none). At most
    // `max_bytes` are buffered; more gives TooLarge.
    PipeStatus ReadUntil(std::string_view terminator, std::size_t max_bytes, TimePoint deadline,
                         std::string& out, std::string* trailing = nullptr, std::string* error = nullptr);

    // Appends what can be read now without blocking, at most `max_bytes` in all in `buffer`.
    // Ok when bytes were read or none were waiting; Closed at end of stream.
    PipeStatus ReadAvailable(std::string& buffer, std::size_t max_bytes);

    // Credentials of the process at the other end (SO_PEERCRED), as of connect time.
    std::optional<pid_t> PeerPid() const;
    std::optional<uid_t> PeerUid() const;

  private:
    int fd_ = -1;
};

// Connects to the socket at `path`. nullptr with `error` when nobody listens there.
std::unique_ptr<LocalPipeConnection> ConnectLocalPipe(const std::filesystem::path& path,
                                                      std::string* error = nullptr);

class LocalPipeServer {
  public:
    // Listens at `path` with the socket file's mode set to `mode`. A stale socket file nobody
    // listens on is replaced; a live one, or a file that is not a socket, is an error.
    static std::unique_ptr<LocalPipeServer> Listen(const std::filesystem::path& path, unsigned mode = 0600,
                                                   std::string* error = nullptr);

    // Closes the socket and removes its file (only when the file is still the one we made).
    ~LocalPipeServer();
    LocalPipeServer(const LocalPipeServer&) = delete;
    LocalPipeServer& operator=(const LocalPipeServer&) = delete;

    int Fd() const { return fd_; }
    const std::filesystem::path& Path() const { return path_; }

    // Waits at most `timeout` for a client; nullptr when none came.
    std::unique_ptr<LocalPipeConnection> Accept(std::chrono::milliseconds timeout);

  private:
    LocalPipeServer(int fd, std::filesystem::path path, ino_t inode)
        : fd_(fd), path_(std::move(path)), inode_(inode) {}

    int fd_ = -1;
    std::filesystem::path path_;
    ino_t inode_ = 0;
};

// An event that another thread, or a signal handler, raises to wake a PollReadable wait.
class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    int Fd() const { return fd_; }
    // Async-signal-safe.
    void Raise() noexcept;
    void Clear();

  private:
    int fd_ = -1;
};

// Waits until one of `fds` is readable or hung up, at most `timeout`. `ready` gets one flag per
// descriptor (negative descriptors are skipped). Returns how many are ready, 0 on time-out,
// -1 on error.
int PollReadable(const std::vector<int>& fds, std::vector<bool>& ready, std::chrono::milliseconds timeout);

}  // namespace korvalis::platform
