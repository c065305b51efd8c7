// HTTP(S) requests behind the outside-traffic gate: every URL is checked before a connection is
// made. Only https is accepted, except plain http to a loopback host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalis::platform {

struct HttpRequest {
    std::string method = "GET";  // GET or POST
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
    // The body is cut off and the request fails once it passes this many bytes; an answer whose
    // Content-Length is larger is refused before its body is read.
    std::uint64_t max_body_bytes = 256 * 1024;
    // Redirects are never followed: a 3xx answer is returned as it is.
};

struct HttpResponse {
    bool transport_ok = false;  // a complete HTTP answer was received
    long status = 0;            // HTTP status code; 0 without an answer
    std::string body;
    std::string error;       // why the request failed (transport, gate, size cap)
    bool too_large = false;  // the body passed max_body_bytes

    // A usable answer: transport succeeded and the status is 2xx.
    bool Ok() const { return transport_ok && status >= 200 && status < 300; }
};

// Called with the bytes received so far and the expected total (0 when unknown); returning false
// aborts the transfer.
using HttpProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // The body is kept in memory (up to max_body_bytes).
    virtual HttpResponse Send(const HttpRequest& request) = 0;
    // Streams the body into `path` (created or truncated); the body is not kept in memory. A
    // failed or non-2xx transfer leaves no file at `path`.
    virtual HttpResponse Download(const HttpRequest& request, const std::string& path,
                                  const HttpProgress& progress = {}) = 0;
};

// libcurl with the system CA store.
std::unique_ptr<HttpClient> CreateHttpClient();

// The scheme rule: "https://" anywhere the gate allows, "http://" to a loopback host only. Fills
// `error` with the reason when refused ("outside traffic disabled" from the gate).
bool HttpUrlAllowed(std::string_view url, std::string* error = nullptr);

}  // namespace korvalis::platform
