/*
 * Tests the URL gate and the libcurl client against a loopback stub server, so no request leaves
 * the machine. Each server gets a handler that maps the request target to a canned reply, a reset
 * or a delay, and it records the requests it receives. The cases check that the status alone
 * decides Ok, that redirects come back unfollowed, and that body caps hold both from
 * Content-Length and while reading. They also check that a timeout ends a slow answer and that
 * Download leaves a file only for a complete 2xx body.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/loopback_http_server.h"

namespace korvalis::platform {
namespace {

using fake::LoopbackHttpServer;
using fake::MakeReply;
using fake::StubReply;
using fake::StubRequest;

TEST(HttpUrlAllowedTest, SchemeAndGate) {
    ::unsetenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    struct Case {
        const char* url;
        bool allowed;
        const char* error_part;
    } cases[] = {
        {"http://127.0.0.1:8080/x", true, ""},
        {"http://localhost/x", true, ""},
        {"https://[::1]:9/x", true, ""},
        {"http://example.org/x", false, "only to loopback"},
        {"https://example.org/x", false, "outside traffic disabled"},
        {"ftp://127.0.0.1/x", false, "only https"},
        {"file:///etc/passwd", false, "only https"},
        {"https:///nohost", false, "no host"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(HttpUrlAllowed(c.url, &error), c.allowed) << c.url;
        // For allowed URLs error_part is "", which find matches at position 0 in any string, so
        // only the refused cases check the reason's text.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.url << ": " << error;
    }
}

TEST(HttpClientTest, PostReachesServerAndStatusDecides) {
    LoopbackHttpServer server([](const StubRequest& r) {
        StubReply reply;
        if (r.target == "/ok")
            reply.raw = MakeReply(200, "{\"ok\":true}");
        else if (r.target == "/err")
            reply.raw = MakeReply(500, "<html>oops</html>", "text/html");
        else if (r.target == "/redirect")
            reply.raw = MakeReply(302, "", "text/plain", {{"Location", "https://example.org/"}});
        else if (r.target == "/big")
            reply.raw = MakeReply(200, std::string(300 * 1024, 'x'));
        else if (r.target == "/reset")
            reply.reset = true;
        else
            reply.raw = MakeReply(404, "");
        return reply;
    });
    ASSERT_TRUE(server.Start());
    auto client = CreateHttpClient();

    HttpRequest post;
    post.method = "POST";
    post.url = server.Origin() + "/ok";
    post.body = "{\"a\":1}";
    post.user_agent = "Test-Agent/1";
    post.headers = {{"Content-Type", "application/json"}};
    auto ok = client->Send(post);
    EXPECT_TRUE(ok.Ok()) << ok.error;
    EXPECT_EQ(ok.body, "{\"ok\":true}");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    // The recorded headers are looked up under lowercase names.
    EXPECT_EQ(seen[0].headers["user-agent"], "Test-Agent/1");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");

    struct Case {
        const char* path;
        bool transport_ok;
        long status;
        bool too_large;
    } cases[] = {
        {"/err", true, 500, false},
        {"/redirect", true, 302, false},
        {"/big", false, 200, true},
        {"/reset", false, 0, false},
    };
    for (const auto& c : cases) {
        HttpRequest get;
        get.url = server.Origin() + c.path;
        auto r = client->Send(get);
        // Every case must fail Ok(). The 500 and the 302 are complete answers with transport_ok
        // set; the oversized body and the reset connection fail the transport.
        EXPECT_FALSE(r.Ok()) << c.path;
        EXPECT_EQ(r.transport_ok, c.transport_ok) << c.path;
        EXPECT_EQ(r.too_large, c.too_large) << c.path;
        if (c.status != 0) {
            EXPECT_EQ(r.status, c.status) << c.path;
        }
        if (!c.transport_ok) {
            EXPECT_TRUE(r.body.empty()) << c.path;
        }
    }
    // Only the first request of the redirect case reached the server: no redirect was followed.
    EXPECT_EQ(server.Requests().size(), 5u);
}

TEST(HttpClientTest, SlowAnswerEndsAtTheTimeout) {
    LoopbackHttpServer server([](const StubRequest&) {
        StubReply reply;
        reply.raw = MakeReply(200, "late");
        reply.delay = std::chrono::seconds(5);
        return reply;
    });
    ASSERT_TRUE(server.Start());
    HttpRequest get;
    get.url = server.Origin() + "/slow";
    // The 5 s server delay far outlasts the 200 ms total_timeout, so Send returns with an error
    // instead of waiting for the answer.
    get.total_timeout = std::chrono::milliseconds(200);
    auto r = CreateHttpClient()->Send(get);
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(r.error.empty());
}

TEST(HttpClientTest, DownloadWritesOnlyCompleteSuccessfulBodies) {
    LoopbackHttpServer server([](const StubRequest& r) {
        StubReply reply;
        if (r.target == "/pkg") {
            reply.raw = MakeReply(200, std::string(100000, 'p'), "application/octet-stream");
        } else if (r.target == "/huge") {
            // 10 GB announced; the first 64 KiB follow at once.
            reply.raw =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: 10737418240\r\nConnection: close\r\n\r\n" +
                std::string(65536, 'h');
        } else {
            reply.raw = MakeReply(404, "not here", "text/plain");
        }
        return reply;
    });
    ASSERT_TRUE(server.Start());
    // The pid-named folder keeps concurrent runs apart; the final count expects only "pkg" in it.
    auto dir = std::filesystem::temp_directory_path() / ("http_client_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto client = CreateHttpClient();

    HttpRequest get;
    get.url = server.Origin() + "/pkg";
    // A 1 MiB cap admits the 100000-byte body, and the last progress call reports all 100000
    // bytes.
    get.max_body_bytes = 1 << 20;
    std::uint64_t last = 0;
    auto r = client->Download(get, (dir / "pkg").string(), [&](std::uint64_t got, std::uint64_t) {
        last = got;
        return true;
    });
    EXPECT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(std::filesystem::file_size(dir / "pkg"), 100000u);
    EXPECT_EQ(last, 100000u);

    get.max_body_bytes = 1000;  // larger than allowed: fails, leaves nothing
    // The same 100000-byte /pkg body against a cap of 1000 fails with too_large, and no "small"
    // file remains.
    r = client->Download(get, (dir / "small").string());
    EXPECT_FALSE(r.Ok());
    EXPECT_TRUE(r.too_large);
    // Announced above the cap: refused from the header, not one byte of the body taken.
    get.url = server.Origin() + "/huge";
    get.max_body_bytes = 1 << 20;
    std::uint64_t most = 0;
    // The announced 10737418240 bytes exceed the 1048576-byte cap, so the answer is refused from
    // its header. Progress never reports a received byte, which leaves `most` at 0.
    r = client->Download(get, (dir / "huge").string(), [&](std::uint64_t got, std::uint64_t) {
        most = std::max(most, got);
        return true;
    });
    EXPECT_FALSE(r.Ok());
    EXPECT_TRUE(r.too_large);
    EXPECT_EQ(most, 0u);
    EXPECT_EQ(r.error, "response announced a body larger than 1048576 bytes");
    get.url = server.Origin() + "/missing";
    // A 404 fails even though its body arrived, and leaves no file at "missing".
    r = client->Download(get, (dir / "missing").string());
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.status, 404);
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);  // only the complete download, no temporary left behind
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalis::platform
