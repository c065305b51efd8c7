#include "platform/fake/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/text_parse.h"
#include "platform/thread_name.h"

namespace korvalis::platform::fake {

namespace {

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Any status without an entry here gets the reason phrase "Status".
            return "Status";
    }
}

// Reads one request with a 5 s deadline; false on a malformed or incomplete one.
bool ReadRequest(int fd, StubRequest& req) {
    std::string data;
    char buf[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t head_end = std::string::npos;
    std::size_t content_length = 0;
    while (true) {
        if (head_end == std::string::npos) {
            // The head is parsed only once its blank line has arrived; later passes only wait for
            // the body.
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t line_end = data.find("\r\n");
                std::string first = data.substr(0, line_end);
                auto sp1 = first.find(' ');
                auto sp2 = first.find(' ', sp1 + 1);
                // A request line with fewer than two spaces makes the whole request malformed.
                if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
                req.method = first.substr(0, sp1);
                req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
                std::size_t pos = line_end + 2;
                while (pos < head_end) {
                    std::size_t e = data.find("\r\n", pos);
                    std::string line = data.substr(pos, e - pos);
                    pos = e + 2;
                    auto colon = line.find(':');
                    // Header lines without a colon are skipped.
                    if (colon == std::string::npos) continue;
                    std::string name = AsciiLower(line.substr(0, colon));
                    std::string value = line.substr(colon + 1);
                    // Only leading blanks and tabs are trimmed; when a header repeats, its last
                    // value wins.
                    value.erase(0, value.find_first_not_of(" \t"));
                    req.headers[name] = value;
                }
                if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
                    // A value that is not a number parses as 0, so the request is treated as
                    // having no body.
                    content_length = std::strtoull(it->second.c_str(), nullptr, 10);
                }
            }
        }
        // Complete once the head, its 4-byte blank line and the body are buffered: with head_end
        // 40 and Content-Length 5, 49 bytes are needed; any bytes beyond that are ignored.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) {
            req.body = data.substr(head_end + 4, content_length);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error ends the read as a failure.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // Requests larger than 64 MiB are refused.
        if (data.size() > (64u << 20)) return false;
    }
}

}  // namespace

std::string MakeReply(int status, const std::string& body, const std::string& content_type,
                      const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: " + content_type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : extra_headers) out += k + ": " + v + "\r\n";
    // Every reply asks the client to close, which matches Serve closing each connection after one
    // answer.
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::Start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads the chosen one.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set, so Port and Origin are valid once Start returns
    // true.
    thread_ = NamedThread("kv-test-http", [this] { Serve(); });
    return true;
}

void LoopbackHttpServer::Stop() {
    // Serve checks the flag at least every 50 ms, but a request still being read can hold up the
    // join for up to the 5-second read deadline.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The listening socket is closed only after the join, so Serve never polls a closed
    // descriptor; calling Stop again, or without Start, does nothing further.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

std::string LoopbackHttpServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<StubRequest> LoopbackHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::Serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short poll lets the loop notice stop_ without waiting for a connection.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        StubRequest req;
        // A malformed or timed-out request is neither recorded nor answered; its connection is
        // just closed.
        if (ReadRequest(fd, req)) {
            {
                std::lock_guard lock(mutex_);
                // The request is recorded before the handler runs, so Requests already shows it
                // during a delayed reply.
                requests_.push_back(req);
            }
            StubReply reply = handler_(req);
            const auto until = std::chrono::steady_clock::now() + reply.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                // While delaying, the client is watched every 20 ms, so a client that hangs up or
                // a Stop ends the wait early.
                pollfd w{fd, POLLRDHUP, 0};
                if (::poll(&w, 1, 20) > 0 && (w.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            }
            if (reply.reset) {
                // Linger on with a zero timeout makes the close below reset the connection instead
                // of closing it normally.
                linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            } else if (!stop_) {
                std::size_t sent = 0;
                while (sent < reply.raw.size()) {
                    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a
                    // SIGPIPE.
                    ssize_t n = ::send(fd, reply.raw.data() + sent, reply.raw.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
        }
        ::close(fd);
    }
}

}  // namespace korvalis::platform::fake
