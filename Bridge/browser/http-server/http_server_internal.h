// Types and helpers shared by the source files of the HTTP server (not part of its API).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_request.h"
#include "http_server.h"
#include "platform/tcp_socket.h"

namespace korvalis::service {

// Response head of both event-stream channels, naming `origin` as the one allowed to read.
std::string EventStreamHeader(std::string_view origin);
// A complete response with the fixed header block.
std::string BuildResponse(int status, std::string_view content_type, std::string_view body,
                          std::string_view origin);

// One accepted connection with its complete request, owned by its handler thread.
struct HttpServer::Connection {
    platform::TcpSocket socket;
    HttpRequest request;
    bool responded = false;
    // The user at the other end as found when the connection was accepted; nullopt when it could
    // not be told, which is never an administrator.
    std::optional<std::uint32_t> peer_uid;
};

// Open event-stream clients, in total and by user. A client holds its slot as a lease, which
// gives the slot back when the client is destroyed, however it ends.
class HttpServer::EventSlots : public std::enable_shared_from_this<EventSlots> {
  public:
    class Lease {
      public:
        Lease(std::shared_ptr<EventSlots> slots, std::string owner)
            : slots_(std::move(slots)), owner_(std::move(owner)) {}
        ~Lease() { slots_->Release(owner_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

      private:
        std::shared_ptr<EventSlots> slots_;
        std::string owner_;
    };

    struct Limits {
        std::size_t total = 0;
        std::size_t per_owner = 0;
        // The last `reserved` of `total` go only to administrators.
        std::size_t reserved = 0;
    };

    // A slot for `owner`; nullptr with `refusal` set when every slot, the owner's share, or
    // every slot but the reserved ones when the owner is no administrator, is taken.
    std::unique_ptr<Lease> Take(const std::string& owner, const Limits& limits, bool administrator,
                                std::string* refusal) {
        std::lock_guard lock(mutex_);
        if (total_ >= limits.total) {
            *refusal = "Too many event stream clients";
            return nullptr;
        }
        std::size_t& mine = per_owner_[owner];
        const bool reserved_only = total_ + std::min(limits.reserved, limits.total) >= limits.total;
        if (mine >= limits.per_owner || (reserved_only && !administrator)) {
            *refusal = mine >= limits.per_owner
                           ? "Too many event stream clients for this user: each user may hold " +
                                 std::to_string(limits.per_owner) + " of the " +
                                 std::to_string(limits.total) + " streams"
                           : "Too many event stream clients: the last " + std::to_string(limits.reserved) +
                                 " of the " + std::to_string(limits.total) +
                                 " streams are kept for administrators";
            if (mine == 0) per_owner_.erase(owner);
            return nullptr;
        }
        ++mine;
        ++total_;
        return std::make_unique<Lease>(shared_from_this(), owner);
    }
    std::size_t Total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

  private:
    void Release(const std::string& owner) {
        std::lock_guard lock(mutex_);
        --total_;
        auto it = per_owner_.find(owner);
        if (it != per_owner_.end() && --it->second == 0) per_owner_.erase(it);
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> per_owner_;
    std::size_t total_ = 0;
};

// One event-stream client with its own bounded queue. Pushes append to the queue and write
// only what the socket takes at once, so a client that stops reading never holds up the
// others; one whose queue overflows is dropped. The socket closes when the last holder lets go.
struct HttpServer::EventClient {
    EventClient(platform::TcpSocket s, std::size_t max_messages, std::size_t max_bytes,
                std::chrono::milliseconds stall_timeout)
        : socket(std::move(s)),
          max_messages_(max_messages),
          max_bytes_(max_bytes),
          stall_timeout_(stall_timeout) {}

    // Blocking write for the handshake, before the client is shared with the pushers.
    bool SendDirect(std::string_view message, std::chrono::milliseconds timeout) {
        if (dead.load()) return false;
        if (!socket.SendAll(message, timeout).ok()) MarkDead();
        return !dead.load();
    }

    // Queues the message and writes what the socket takes now. False once the client is dead
    // (write failure or overflowing queue).
    bool Enqueue(std::string_view message) {
        std::lock_guard lock(mutex_);
        if (dead.load()) return false;
        if (queue_.size() + 1 > max_messages_ || queued_bytes_ + message.size() > max_bytes_) {
            MarkDead();
            return false;
        }
        queue_.emplace_back(message);
        queued_bytes_ += message.size();
        return FlushLocked();
    }

    // Writes queued bytes without waiting. False once the client is dead.
    bool Flush() {
        std::lock_guard lock(mutex_);
        return FlushLocked();
    }

    bool HasBacklog() const { return backlog_.load(); }

    platform::TcpSocket socket;
    std::atomic<bool> dead{false};
    // Dropped because its waiting bytes did not move for the stall time.
    std::atomic<bool> stalled{false};
    // The client's place in the count of open streams.
    std::unique_ptr<EventSlots::Lease> slot;

  private:
    bool FlushLocked() {
        bool moved = false;
        while (!dead.load() && !queue_.empty()) {
            std::string_view head = queue_.front();
            head.remove_prefix(head_offset_);
            auto r = socket.SendNow(head);
            if (r.status == platform::IoStatus::kWouldBlock) break;
            if (!r.ok()) {
                MarkDead();
                break;
            }
            moved = moved || r.bytes > 0;
            head_offset_ += r.bytes;
            queued_bytes_ -= r.bytes;
            if (head_offset_ == queue_.front().size()) {
                queue_.pop_front();
                head_offset_ = 0;
            }
        }
        // The stall time runs from the last moment the client took bytes or had none waiting.
        const auto now = std::chrono::steady_clock::now();
        if (dead.load() || queue_.empty() || moved) {
            last_progress_ = now;
        } else if (now - last_progress_ >= stall_timeout_) {
            stalled.store(true);
            MarkDead();
        }
        backlog_.store(!dead.load() && !queue_.empty());
        return !dead.load();
    }
    void MarkDead() {
        dead.store(true);
        backlog_.store(false);
        socket.Shutdown();
    }

    std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t head_offset_ = 0;
    std::size_t queued_bytes_ = 0;
    std::atomic<bool> backlog_{false};
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    const std::chrono::milliseconds stall_timeout_;
};

inline constexpr std::string_view kServiceNotAvailable = R"({"error":"Service not available"})";
inline constexpr std::string_view kMethodNotAllowedJson = R"({"error":"Method Not Allowed"})";
// The answer of every route that reads a JSON object to a body that is not one.
inline constexpr std::string_view kBodyNotJson = "body is not JSON";
inline constexpr std::string_view kBodyNotJsonJson =
    R"({"error":"Invalid request body","message":"body is not JSON"})";

// A number as a default-formatted stream writes it (6 significant digits); null for NaN/inf.
std::string StreamNumber(double v);
// "%.2f"; null for NaN/inf.
std::string FixedTwo(double v);
// "event: <name>\ndata: <json>\n\n" followed by the same data as an unnamed message.
std::string NamedEventMessage(std::string_view name, std::string_view json);
// The text before the first '+'.
std::string StripBuildMetadata(std::string_view version);

}  // namespace korvalis::service
