// HTTP/1.1 request framing and parsing for the local server, and the small text helpers the
// route handlers share (path and form decoding, JSON bodies, query parameters).
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalis::service {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string version;
    std::string route_path;       // target before "?", percent-decoded
    std::string query;            // target after the first "?", not decoded
    std::string path_with_query;  // route path, then "?" and the query when the target had one
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;                                          // exactly Content-Length bytes

    // First header of that name (lower-case), nullopt when absent.
    std::optional<std::string> Header(std::string_view lower_name) const;
};

struct RequestLimits {
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
};

// Collects the bytes of one request: the head up to the blank line, then exactly
// Content-Length body bytes.
class RequestAssembler {
  public:
    enum class State { kNeedMore, kComplete, kFailed };

    explicit RequestAssembler(RequestLimits limits = {}) : limits_(limits) {}

    // Appends received bytes. On kFailed, ErrorStatus() says what to answer (400 or 413).
    State Feed(std::string_view bytes);
    State state() const { return state_; }
    int ErrorStatus() const { return error_status_; }
    const std::string& ErrorText() const { return error_text_; }
    bool Empty() const { return buffer_.empty(); }
    // The parsed request once complete.
    HttpRequest TakeRequest() { return std::move(request_); }

  private:
    State Fail(int status, std::string text);

    RequestLimits limits_;
    std::string buffer_;
    std::size_t head_end_ = std::string::npos;  // index just past the blank line
    std::size_t body_length_ = 0;
    State state_ = State::kNeedMore;
    int error_status_ = 0;
    std::string error_text_;
    HttpRequest request_;
};

// Parses a request head (request line and headers, without the blank line). Fills method,
// target, version, the path fields and the headers. nullopt on a malformed head.
std::optional<HttpRequest> ParseRequestHead(std::string_view head);

// "%XX" becomes that byte; everything else, "+" and a stray "%" included, is copied ("+" is a
// space only in form values).
std::string DecodePath(std::string_view in);
// Form-value decoding: "+" is a space, "%XX" with two hex digits a byte, anything else copied.
std::string UrlDecode(std::string_view in);
// The text after the first "\r\n\r\n" (else after the first "\n\n"); empty otherwise.
std::string ExtractBody(std::string_view raw_request);
// A request body parsed as one JSON object (nothing else may follow it); nullopt otherwise.
std::optional<Json::Value> ParseJsonObject(std::string_view body);
// A route's JSON object body, read member by member. A body that is not one JSON object, or a
// member of the wrong type or outside its range, fails the whole body: the route answers 400
// with Error() and never takes such a member as its default.
class JsonBody {
  public:
    // An empty body reads as an object without members when `empty_allowed` (a route whose
    // members all have defaults); otherwise it is not JSON.
    explicit JsonBody(std::string_view body, bool empty_allowed = false);

    bool Ok() const { return message_.empty(); }
    // {"error":"Invalid request body","message":...}, naming the first member that failed.
    std::string Error() const;

    // The text member `key`; nullopt when absent or the body has failed. Any other type fails
    // the body.
    std::optional<std::string> Text(std::string_view key);
    // The whole number `key` from `min` to `max`, also written as text ("3") when `from_text`;
    // nullopt when absent or the body has failed. Anything else fails the body.
    std::optional<std::int64_t> Integer(std::string_view key, std::int64_t min, std::int64_t max,
                                        bool from_text = false);

  private:
    const Json::Value* Member(std::string_view key) const;

    std::optional<Json::Value> object_;
    std::string message_;
};
// {"error":"<escaped text>"}: the error document of the routes and the bridge retrievers.
std::string ErrorJson(std::string_view text);
// {"error": error, "message": message}: what failed and why.
std::string ErrorJson(std::string_view error, std::string_view message);
// Value of the first "name=" in the query, up to "&", decoded by UrlDecode.
std::string GetQueryParam(std::string_view query, std::string_view name);
// 100 ns ticks since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FormatIsoUtc(std::int64_t ticks_since_1970);
std::int64_t NowTicks();

// True when `host` (a Host header) names this server: 127.0.0.1, localhost or [::1] with
// the server's port.
bool IsAllowedHost(std::string_view host, int port);
// True when `origin` is this server's own origin (http scheme, loopback name, our port).
bool IsOwnOrigin(std::string_view origin, int port);

}  // namespace korvalis::service
