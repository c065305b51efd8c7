// Types and helpers shared by the source files of the HTTP server (not part of its API).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "http_request.h"
#include "http_server.h"
#include "platform/tcp_socket.h"

namespace korvalis::service {

// Response head of both event-stream channels.
constexpr std::string_view kEventStreamHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";

// One accepted connection with its complete request, owned by its handler thread.
struct HttpServer::Connection {
    platform::TcpSocket socket;
    HttpRequest request;
    bool responded = false;
};

// One event-stream client. Writes are serialised by its own lock; the socket closes when the
// last holder lets go.
struct HttpServer::EventClient {
    explicit EventClient(platform::TcpSocket s) : socket(std::move(s)) {}

    // Sends the whole message under the write lock; a failure or a time-out marks the client dead.
    bool Send(std::string_view message, std::chrono::milliseconds timeout) {
        std::lock_guard lock(write_mutex);
        return SendLocked(message, timeout);
    }
    bool SendLocked(std::string_view message, std::chrono::milliseconds timeout) {
        if (dead.load()) return false;
        auto r = socket.SendAll(message, timeout);
        if (!r.ok()) dead.store(true);
        return r.ok();
    }

    platform::TcpSocket socket;
    std::mutex write_mutex;
    std::atomic<bool> dead{false};
};

inline constexpr std::string_view kServiceNotAvailable = R"({"error":"Service not available"})";
inline constexpr std::string_view kMethodNotAllowedJson = R"({"error":"Method Not Allowed"})";

// {"error":"<escaped text>"}
std::string ErrorJson(std::string_view text);
// A number as a default-formatted stream writes it (6 significant digits); null for NaN/inf.
std::string StreamNumber(double v);
// "%.2f"; null for NaN/inf.
std::string FixedTwo(double v);
// "event: <name>\ndata: <json>\n\n" followed by the same data as an unnamed message.
std::string NamedEventMessage(std::string_view name, std::string_view json);
// The text before the first '+'.
std::string StripBuildMetadata(std::string_view version);

}  // namespace korvalis::service
