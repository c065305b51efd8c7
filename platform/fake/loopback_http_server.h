// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread, one request per connection. The
// handler gets the parsed request and returns the raw bytes to send (status line and all), or
// sets `reset` to close the connection without an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalis::platform::fake {

struct StubRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct StubReply {
    std::string raw;                     // the whole answer; use MakeReply for the common case
    bool reset = false;                  // close at once without answering
    std::chrono::milliseconds delay{0};  // wait before answering (ends early on Stop)
};

// "HTTP/1.1 <status> X\r\nContent-Type: ...\r\nContent-Length: N\r\nConnection: close\r\n\r\n<body>"
std::string MakeReply(int status, const std::string& body,
                      const std::string& content_type = "application/json",
                      const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

class LoopbackHttpServer {
  public:
    using Handler = std::function<StubReply(const StubRequest&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // False when no port could be bound.
    bool Start();
    void Stop();
    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string Origin() const;
    // Every request received so far, in order.
    std::vector<StubRequest> Requests() const;

  private:
    void Serve();

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<StubRequest> requests_;
};

}  // namespace korvalis::platform::fake
