/*
 * Unit tests for the head parser, the assembler's framing and limits, and the shared decoding,
 * JSON, time and loopback helpers, each checked against exact results. Table-driven cases pair
 * each input with its expected status or value, and a failing case prints its input, cut to 60
 * bytes for assembler cases.
 */
#include "http_request.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvalis::service {
namespace {

// "%61" decodes to 'a' in route_path, while the query stays raw ("%41" kept), and header values
// lose their surrounding spaces.
TEST(HttpRequestParse, SplitsTargetIntoPathAndQuery) {
    auto req = ParseRequestHead("GET /api/%61lerts?x=%41&y HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-A:  b \r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->route_path, "/api/alerts");
    EXPECT_EQ(req->query, "x=%41&y");
    EXPECT_EQ(req->path_with_query, "/api/alerts?x=%41&y");
    EXPECT_EQ(req->Header("host").value_or(""), "127.0.0.1:8123");
    EXPECT_EQ(req->Header("x-a").value_or(""), "b");
    // An encoded "?" belongs to the path, as the route table expects.
    EXPECT_EQ(ParseRequestHead("GET /api/processes/cpu%3Flimit=25 HTTP/1.1")->path_with_query,
              "/api/processes/cpu?limit=25");
}

// Covers an empty head, a missing separator, non-token method bytes, an empty target, an absolute
// URL, a non-HTTP version, a header without a colon and a folded header line.
TEST(HttpRequestParse, RefusesMalformedHeads) {
    for (const char* head : {"", "GARBAGE", "\x01\x02\x03 / HTTP/1.1", "GET  HTTP/1.1",
                             "GET http://evil/ HTTP/1.1", "GET / FTP/1.0", "GET / HTTP/1.1\r\nNoColonHere",
                             "GET / HTTP/1.1\r\n folded: x", "G(T / HTTP/1.1"}) {
        EXPECT_FALSE(ParseRequestHead(head)) << head;
    }
}

// The header name is split across two feeds, and the last feed carries the final five body bytes
// plus extra bytes that must be dropped.
TEST(RequestAssembler, ReadsHeadThenExactlyContentLengthBytes) {
    RequestAssembler a;
    EXPECT_EQ(a.Feed("POST /x HTTP/1.1\r\nContent-Le"), RequestAssembler::State::kNeedMore);
    EXPECT_EQ(a.Feed("ngth: 10\r\n\r\n01234"), RequestAssembler::State::kNeedMore);
    EXPECT_EQ(a.Feed("56789EXTRA"), RequestAssembler::State::kComplete);
    EXPECT_EQ(a.TakeRequest().body, "0123456789");
}

// With a 1024-byte head cap and a 4096-byte body cap, each case is fed in one call and must fail
// with its status.
TEST(RequestAssembler, EnforcesCapsAndRejectsBadLengths) {
    struct Case {
        std::string bytes;
        int status;
    };
    RequestLimits limits{1024, 4096};
    // The first case ends its head but exceeds the cap, and the second never ends it. The 23-digit
    // length overflows 64 bits, giving 413, while "-1" and "1x" give 400. The last case has
    // non-token bytes in its request line.
    const Case cases[] = {
        {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'b'), 413},  // no end of head in sight
        {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nOrigin: http://a\r\nX: 1\r\norigin: http://b\r\n\r\n", 400},
        {"\x16\x03\x01 garbage\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        RequestAssembler a(limits);
        EXPECT_EQ(a.Feed(c.bytes), RequestAssembler::State::kFailed) << c.bytes.substr(0, 60);
        EXPECT_EQ(a.ErrorStatus(), c.status) << c.bytes.substr(0, 60);
    }
}

// DecodePath keeps '+', "%zz" and a trailing "%4", and decodes hex in either case, "%00" included;
// UrlDecode also turns '+' into a space.
TEST(HttpHelpers, DecodePathAndUrlDecode) {
    EXPECT_EQ(DecodePath("/a%2e%2E/b+c%zz%4"), "/a../b+c%zz%4");
    EXPECT_EQ(DecodePath("/c%2B%2b+"), "/c+++");
    EXPECT_EQ(DecodePath("/x%00y"), std::string("/x\0y", 4));
    EXPECT_EQ(UrlDecode("Acme+Corp%20Ltd%4"), "Acme Corp Ltd%4");
    EXPECT_EQ(UrlDecode("%zz"), "%zz");
}

// A head with no blank line has no body, and an empty query gives an empty value.
TEST(HttpHelpers, ExtractBodyAndQueryParam) {
    EXPECT_EQ(ExtractBody("GET / HTTP/1.1\r\nA: b"), "");
    EXPECT_EQ(ExtractBody("POST / HTTP/1.1\r\n\r\nbody"), "body");
    EXPECT_EQ(GetQueryParam("tier=early&subsystem=CPU%20x", "subsystem"), "CPU x");
    EXPECT_EQ(GetQueryParam("", "tier"), "");
}

// Each body is read once through Text("a"), and Ok() must then match. A present non-string 'a'
// fails the body, an absent one does not, and 1000 nested brackets are refused.
TEST(HttpHelpers, JsonBodiesAreParsedWhole) {
    struct Case {
        std::string body;
        bool ok;  // the body reads, and "a" is a string or absent
        std::optional<std::string> a;
    };
    const Case cases[] = {
        {R"({"a":"x\"y"})", true, "x\"y"},
        {R"({"a":"ends\\"})", true, "ends\\"},  // an escaped backslash before the closing quote
        {R"({"a":"\u00e9\n"})", true, "\xC3\xA9\n"},
        {R"({"b":"\"a\":\"no\"","a":"yes"})", true, "yes"},  // a key inside another value
        {R"({"a":""})", true, ""},
        {R"({"b":1})", true, std::nullopt},
        {R"(  {"a":"x"}  )", true, "x"},
        {R"({"a":12})", false, std::nullopt},  // not a string: refused, not read as absent
        {R"({"a":null})", false, std::nullopt},
        {R"({"a"})", false, std::nullopt},
        {R"({"a":"x"} trailing)", false, std::nullopt},
        {R"(["a"])", false, std::nullopt},
        {R"("a")", false, std::nullopt},
        {"", false, std::nullopt},
        {std::string(1000, '[') + std::string(1000, ']'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        JsonBody body(c.body);
        EXPECT_EQ(body.Text("a"), c.a) << c.body;
        EXPECT_EQ(body.Ok(), c.ok) << c.body;
    }
    // Once failed, the body reads nothing more and names the first member that failed.
    JsonBody body(R"({"a":1,"b":"x","n":"7"})");
    EXPECT_EQ(body.Text("a"), std::nullopt);
    EXPECT_EQ(body.Text("b"), std::nullopt);
    EXPECT_EQ(body.Error(), R"({"error":"Invalid request body","message":"a must be a string"})");
    // An empty body is an object without members only where the route allows it.
    EXPECT_TRUE(JsonBody("", true).Ok());
    // The same empty body is refused unless the route passes empty_allowed.
    EXPECT_EQ(JsonBody("").Error(), R"({"error":"Invalid request body","message":"body is not JSON"})");
}

TEST(HttpHelpers, FormatIsoUtc) {
    EXPECT_EQ(FormatIsoUtc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(FormatIsoUtc(17000000000000000LL + 1234567), "2023-11-14T22:13:20.123Z");
}

// A Host must equal a loopback name plus the port, ignoring case; an origin also needs the http
// scheme.
TEST(HttpHelpers, HostAndOriginChecks) {
    struct Case {
        const char* value;
        bool host_ok;
    };
    const Case hosts[] = {
        {"127.0.0.1:8123", true}, {"localhost:8123", true},       {"LOCALHOST:8123", true},
        {"[::1]:8123", true},     {"127.0.0.1:8124", false},      {"evil.example:8123", false},
        {"127.0.0.1", false},     {"localhost.evil:8123", false}, {"", false}};
    for (const auto& c : hosts) EXPECT_EQ(IsAllowedHost(c.value, 8123), c.host_ok) << c.value;
    EXPECT_TRUE(IsOwnOrigin("http://127.0.0.1:8123", 8123));
    EXPECT_TRUE(IsOwnOrigin("http://localhost:8123", 8123));
    EXPECT_FALSE(IsOwnOrigin("https://127.0.0.1:8123", 8123));
    EXPECT_FALSE(IsOwnOrigin("http://evil.example", 8123));
    EXPECT_FALSE(IsOwnOrigin("null", 8123));
}

}  // namespace
}  // namespace korvalis::service
