// Test helper: one HTTP/1.1 request to 127.0.0.1 over a fresh connection, with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace korvalis::testing {

struct HttpReply {
    // Also 0 after a socket, connect or send failure, or a reply not starting with "HTTP/1.1 ".
    int status = 0;  // 0 when no reply arrived
    std::string body;
};

inline HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                             const std::string& body = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    // The timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs. It
    // bounds each send or recv, not the whole exchange.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return reply;
    }
    // Connection: close makes the server end the stream, which is how the read loop knows the
    // reply is complete.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (!body.empty()) {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send
    // counts as failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return reply;
    }
    std::string raw;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        // Reading stops once more than 8 MiB has arrived.
        if (raw.size() > (8u << 20)) break;
    }
    ::close(fd);
    // 12 bytes is "HTTP/1.1 " plus three status digits; atoi parses them from offset 9.
    if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    std::size_t head_end = raw.find("\r\n\r\n");
    // The body is everything after the blank line, taken verbatim.
    if (head_end != std::string::npos) reply.body = raw.substr(head_end + 4);
    return reply;
}

inline HttpReply HttpGet(int port, const std::string& target) { return HttpRequest(port, "GET", target); }

}  // namespace korvalis::testing
