/*
 * Runs the HTTP server end to end over loopback sockets: each test starts a server on a free port
 * through a ServerHarness, installs retrievers on its bridge, sends requests and checks status
 * lines, headers and bodies. The cases cover routing and percent-decoding, the fixed response
 * headers, health reporting, the first-run gate, Host and Origin checks, malformed and oversized
 * input, handler and worker limits, slow caller lookups, and start and stop. Requests go through
 * the support helpers (Request, Get, Post, RawRequest) or through raw sockets when a test must
 * control when bytes arrive. Tests that rebuild or restart `h.server` must copy the new port into
 * `h.port`, because the helpers send to that port.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Core/shared-utils/text_utils.h"
#include "http_server_internal.h"
#include "http_test_support.h"

namespace korvalis::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Returns only whether jsoncpp accepts the whole text as JSON; the parsed value and the error text
// are discarded.
bool IsJson(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    return r->parse(text.data(), text.data() + text.size(), &v, &errs);
}

// Every retriever answers its own name so the test can tell which handler ran.
void FillBridge(GrpcBridge& b) {
    // The inner closure captures the pointer, not a copy; every caller passes a string literal,
    // which has static storage. For example, named("sensors") answers {"from":"sensors"}.
    auto named = [](const char* n) {
        return [n] { return Retrieved::Ok(std::string(R"({"from":")") + n + "\"}"); };
    };
    b.SetRetriever(DataKind::kSensors, named("sensors"));
    b.SetRetriever(DataKind::kProcesses, named("processes"));
    // Telemetry answers also carry an empty dataSources object, as the telemetry retrievers later
    // in the file do too.
    b.SetRetriever(DataKind::kTelemetry,
                   [] { return Retrieved::Ok(R"({"from":"telemetry","dataSources":{}})"); });
    b.SetRetriever(DataKind::kInventory, named("inventory"));
    b.SetRetriever(DataKind::kNetworkTelemetry, named("network"));
    b.SetRetriever(DataKind::kSystemStatus, named("system-status"));
    b.SetRetriever(DataKind::kCheStatistics, named("che-statistics"));
    b.SetRetriever(DataKind::kCheLearningProgress, named("che-progress"));
    b.SetRetriever(DataKind::kCheEnsemble, named("v2-ensemble"));
    // Echoes the limit the server parsed, so the route table can check query handling: `?limit=25`
    // gives "limit":25, and a request with no limit shows the default, 10.
    b.SetRetriever(DataKind::kCpuProcesses, [](std::uint32_t l) {
        return Retrieved::Ok(R"({"from":"cpu","limit":)" + std::to_string(l) + "}");
    });
    b.SetRetriever(DataKind::kMemoryProcesses,
                   [](std::uint32_t) { return Retrieved::Ok(R"({"from":"memory"})"); });
    // Wrapped in Retriever so that it takes RetrieverArgs; it echoes the view it was given, so a
    // test can see what the server passed on.
    b.SetRetriever(DataKind::kActiveView, Retriever([](const RetrieverArgs& a) {
                       return Retrieved::Ok(R"({"success":true,"view":")" + a.view + "\"}");
                   }));
}

// The server's end of `client` in this process: the socket whose peer is the client's address.
int ServerEndOf(const platform::TcpSocket& client, int server_port) {
    // The client's own address is what the server end sees as its peer, so it is the key for the
    // search below.
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    if (::getsockname(client.NativeHandle(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    std::error_code ec;
    // Both ends live in this process, so the server's socket is one of this process's descriptors.
    // Passing `ec` turns a failure to open the directory into an empty loop and a result of -1,
    // with no exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        // Skips directory entries whose names are not numbers.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        sockaddr_in peer{};
        sockaddr_in local{};
        socklen_t peer_len = sizeof(peer);
        socklen_t local_len = sizeof(local);
        // Skips the client's own descriptor, every descriptor that is not a connected socket
        // (getpeername fails), and anything that is not IPv4.
        if (fd == client.NativeHandle() ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            peer.sin_family != AF_INET || local.sin_family != AF_INET) {
            continue;
        }
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr &&
            ntohs(local.sin_port) == server_port) {
            return fd;
        }
    }
    return -1;
}

// Bytes that arrived on `fd` and were not read yet; -1 when it cannot be asked.
int UnreadBytes(int fd) {
    // FIONREAD reports how many bytes sit in the receive queue. A result of 0 on the server end
    // means the server has read everything sent so far.
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Each test gets a fresh harness, built as a member before SetUp runs. SetUp stops the test if the
// server did not start, then installs the naming retrievers.
class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(h.started);
        FillBridge(h.bridge);
    }
    ServerHarness h;
};

// Each case is a method, a target, the expected status and a substring the body must contain. The
// path is percent-decoded before routing: `%74elemetry` reaches telemetry, and `cpu%3Flimit=7`
// decodes into a query with limit 7. `cpuinfo` still reaches the CPU route with the default limit.
// A limit of 0 among other parameters is accepted, while a negative, overflowing or non-numeric
// limit is 400.
TEST_F(HttpServerTest, RouteTable) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body_has;
    };
    const Case cases[] = {
        {"GET", "/api/sensors", 200, "\"sensors\""},
        {"POST", "/api/sensors", 405, "Method Not Allowed"},
        {"GET", "/api/telemetry?x=1", 200, "\"telemetry\""},
        {"GET", "/api/%74elemetry", 200, "\"telemetry\""},
        {"GET", "/api/processes", 200, "\"processes\""},
        {"GET", "/api/processes/cpu?limit=25", 200, "\"limit\":25"},
        {"GET", "/api/processes/cpu%3Flimit=7", 200, "\"limit\":7"},
        {"GET", "/api/processes/cpuinfo", 200, "\"limit\":10"},
        {"GET", "/api/processes/cpu?foo=1&limit=0&bar=2", 200, "\"limit\":0"},
        {"GET", "/api/processes/memory", 200, "\"memory\""},
        {"GET", "/api/processes/gpu", 503, "GPU processes not available"},
        {"GET", "/api/processes/cpu?limit=-1", 400, "Invalid limit"},
        {"GET", "/api/processes/cpu?limit=99999999999", 400, "Invalid limit"},
        {"GET", "/api/processes/cpu?limit=abc", 400, "Invalid limit"},
        {"GET", "/api/inventory", 200, "\"inventory\""},
        {"GET", "/api/network/stats", 200, "\"network\""},
        {"GET", "/api/system-status", 200, "\"system-status\""},
        {"GET", "/api/che/statistics", 200, "\"che-statistics\""},
        {"GET", "/api/che/learning-progress", 200, "\"che-progress\""},
        {"GET", "/api/che/v2/ensemble", 200, "\"v2-ensemble\""},
        {"GET", "/api/che/v2/pipeline", 503, "pipeline not available"},
        {"POST", "/api/refresh-disks", 503, "disk refresh not available"},
        {"GET", "/api/refresh-disks", 405, "Method Not Allowed"},
        {"GET", "/api/verify-process", 405, "Method Not Allowed"},
        {"GET", "/api/alerts/a1/dismiss", 405, "Method Not Allowed"},
        {"GET", "/api/che/decision-records%3Fx", 200, "<!DOCTYPE html>"},
        {"GET", "/api/app-conflicts", 200, "{\"conflicts\":[]}"},
        {"GET", "/api/che/anomaly-history", 200, "{\"anomalies\":[]}"},
        {"GET", "/api/che/potential-anomalies", 200, "{\"potential\":[]}"},
        {"GET", "/api/bottleneck", 200, "bottlenecks"},
        {"GET", "/health", 200, "ok"},
        {"PUT", "/api/config", 405, "Method Not Allowed"},
        {"GET", "/api/update/check", 405, "Method Not Allowed"},
        {"GET", "/api/set-view", 405, "Method Not Allowed"},
        {"DELETE", "/nothing/here", 405, "Method Not Allowed"},
        {"GET", "/api/service/stop", 405, "Method Not Allowed"},
        {"POST", "/api/verify-process", 400, "Invalid request body"},
        {"GET", "/api/telemetry/", 200, "<!DOCTYPE html>"},  // no route: static fallback serves the index
        {"GET", "/", 200, "<!DOCTYPE html>"},
    };
    // Each case uses its own connection; on failure the whole raw response is printed with the
    // request.
    for (const auto& c : cases) {
        auto r = Request(h.port, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.raw;
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.method << " " << c.target << "\n" << r.raw;
    }
}

// Content-Length must equal the length of the body actually received. "Connection: close" means
// one request per connection, which is why every helper opens a new socket.
TEST_F(HttpServerTest, ResponsesCarryTheFixedHeaderBlock) {
    auto r = h.Get("/api/sensors");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    // Only the service's own origin may read its answers.
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.1:" + std::to_string(h.port));
    EXPECT_EQ(r.headers["cache-control"], "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.headers["connection"], "close");
    // Error statuses carry their own reason phrase; a POST with no body to verify-process is the
    // 400 case.
    EXPECT_EQ(h.Post("/api/verify-process").status_line, "HTTP/1.1 400 Bad Request");
    // A cross-site Origin on a state-changing route is refused before the route runs.
    EXPECT_EQ(h.Post("/api/update/check", "", "Origin: http://evil.example\r\n").status_line,
              "HTTP/1.1 403 Forbidden");
}

// Uses a harness without the fixture because each case rebuilds the server with different health
// inputs.
TEST(HttpServerHealth, MissingUiLeavesDataRoutesAndNamesWhatIsNotWorking) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    FillBridge(h.bridge);
    // The harness as built is healthy before any case runs.
    EXPECT_EQ(h.Get("/health").body, "ok");
    struct Case {
        bool ui;
        bool bridge;
        std::vector<std::string> extra;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {true, true, {}, 200, "ok"},
        {false, true, {}, 503, "degraded\nUI not available"},
        {true, false, {}, 503, "degraded\ndata routes not connected"},
        {false,
         true,
         {"database not open (memory-only mode)"},
         503,
         "degraded\nUI not available\ndatabase not open (memory-only mode)"},
    };
    // `health_problems` is set on `h.services` before the new server is built from it, so each
    // server sees that case's extra problems. Restarting on port 0 picks a new port, hence the
    // update of `h.port`.
    for (const auto& c : cases) {
        h.server->Stop();
        // The lambda captures the case's list by copy, so it stays valid after the loop moves on.
        h.services.health_problems = [extra = c.extra] { return extra; };
        h.server = std::make_unique<HttpServer>(h.services);
        ASSERT_TRUE(h.server->Start(0, h.ui_root));
        h.port = h.server->Port();
        // The UI flag and the bridge are set after Start. Leaving the bridge unset is what makes
        // the data routes answer 503 in the "not connected" case.
        h.server->SetUiAvailable(c.ui);
        if (c.bridge) h.server->SetBridge(&h.bridge);
        auto health = h.Get("/health");
        EXPECT_EQ(health.status, c.status) << c.body;
        // The body is "degraded" followed by one line per problem: UI first, then the bridge, then
        // the extra problems in their given order, as the last case shows.
        EXPECT_EQ(health.body, c.body);
        // Pages depend on the bundle; data routes never do.
        auto page = h.Get("/");
        EXPECT_EQ(page.status, c.ui ? 200 : 503);
        if (!c.ui) {
            EXPECT_EQ(page.body, "UI not available");
        }
        EXPECT_EQ(h.Get("/api/sensors").status, c.bridge ? 200 : 503);
    }
}

TEST_F(HttpServerTest, DataRoutesAnswer503BeforeTheTableAndMapFailures) {
    // With no bridge, every data route answers the same 503 body. That includes routes with no
    // retriever installed here, so this check comes before the route's own handling.
    h.server->SetBridge(nullptr);
    for (const char* t : {"/api/sensors", "/api/telemetry", "/api/processes/cpu", "/api/inventory",
                          "/api/network", "/api/che/summary", "/api/che/v2/feedback", "/api/system-status"}) {
        auto r = h.Get(t);
        EXPECT_EQ(r.status, 503) << t;
        EXPECT_EQ(r.body, R"({"error":"Service not available"})") << t;
    }
    // Set-view queues while no table exists; the start-up code replays the view later.
    auto queued = h.Post("/api/set-view", R"({"view":"gpu"})");
    EXPECT_EQ(queued.body, R"({"success":true,"queued":true})");
    EXPECT_EQ(h.server->GetPendingView(), "gpu");
    h.server->SetBridge(&h.bridge);

    // The thrown text holds a quote and a newline; the 500 body must still parse as JSON.
    h.bridge.SetRetriever(DataKind::kTelemetry,
                          []() -> Retrieved { throw std::runtime_error("bad \"quote\"\n"); });
    auto r = h.Get("/api/telemetry");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(IsJson(r.body)) << r.body;  // exception text is escaped
    // With the bridge back, a body that has no view field is refused with "Missing view".
    EXPECT_EQ(h.Post("/api/set-view", "{}").body, R"({"error":"Missing view"})");
    // A valid body reaches the verifier step; the harness has no verifier, so the answer is 503
    // with that reason in the message.
    auto verify = h.Post("/api/verify-process", R"({"process_name":"a.exe"})");
    EXPECT_EQ(verify.status, 503);
    EXPECT_EQ(verify.body,
              R"({"error":"Failed to verify process","message":"process verifier not available"})");
    // The same body with its closing brace missing is a parse failure and answers 400, not 503.
    EXPECT_EQ(h.Post("/api/verify-process", R"({"process_name":"a.exe")").status, 400);
}

// Only the known views are passed on or queued; any other text is refused with the list of
// known views, neither stored nor sent back.
TEST_F(HttpServerTest, SetViewTakesOnlyTheKnownViews) {
    // The retriever runs on a server thread, so the list it fills is guarded.
    std::mutex mutex;
    std::vector<std::string> passed;
    h.bridge.SetRetriever(DataKind::kActiveView, Retriever([&](const RetrieverArgs& a) {
                              std::lock_guard lock(mutex);
                              passed.push_back(a.view);
                              return Retrieved::Ok(R"({"success":true})");
                          }));
    const std::vector<std::string> known = {"dashboard", "cpu",  "gpu",        "memory",
                                            "network",   "disk", "motherboard"};
    // The refused texts differ from known views by case, a trailing space, an embedded NUL (the
    // length-4 constructor keeps it), leading non-ASCII bytes, markup or a path prefix.
    const std::string refused[] = {"Dashboard",
                                   "cpu ",
                                   std::string("cpu\0", 4),
                                   std::string("\xE2\x80\xAE") + "cpu",
                                   "<script>alert(1)</script>",
                                   "../disk"};
    // Each text is tried both with a table, where it would be passed on, and without one, where it
    // would be queued; both paths must refuse it.
    for (bool with_table : {true, false}) {
        h.server->SetBridge(with_table ? &h.bridge : nullptr);
        for (const std::string& view : refused) {
            SCOPED_TRACE(korvalis::util::QuoteJson(view));
            // QuoteJson builds a valid JSON string, so the NUL and the markup reach the server as
            // JSON escapes rather than breaking the body.
            auto r = h.Post("/api/set-view", "{\"view\":" + korvalis::util::QuoteJson(view) + "}");
            EXPECT_EQ(r.status, 400);
            Json::Value v = ParseJson(r.body);
            EXPECT_EQ(v["error"].asString(), "Unknown view");
            EXPECT_EQ(v["message"].asString(),
                      "the known views are dashboard, cpu, gpu, memory, network, disk, motherboard");
            ASSERT_EQ(v["views"].size(), known.size());
            for (Json::ArrayIndex i = 0; i < v["views"].size(); ++i)
                EXPECT_EQ(v["views"][i].asString(), known[i]);
            // The refused text must not come back: no part of the markup appears anywhere in the
            // answer.
            EXPECT_EQ(r.body.find("script"), std::string::npos);
            // Nothing was queued by any refused text, in either mode.
            EXPECT_EQ(h.server->GetPendingView(), "");
        }
    }
    h.server->SetBridge(&h.bridge);
    for (const std::string& view : known)
        EXPECT_EQ(h.Post("/api/set-view", R"({"view":")" + view + "\"}").status, 200);
    std::lock_guard lock(mutex);
    // The retriever saw exactly the seven known views in the order sent, so none of the refused
    // texts reached it.
    EXPECT_EQ(passed, known);
}

TEST_F(HttpServerTest, UnexpectedExceptionInAHandlerAnswers500AndServerLivesOn) {
    // A non-std exception escapes the route's own handling.
    h.bridge.SetRetriever(DataKind::kInventory, []() -> Retrieved { throw 42; });
    auto r = h.Get("/api/inventory");
    EXPECT_EQ(r.status, 500);
    // A later request on a new connection still works, so the throw did not stop the server.
    EXPECT_EQ(h.Get("/health").status, 200);
}

// Every status the routes, the request reader and the connection limits send carries its own
// reason phrase in the status line.
TEST(HttpResponseHead, EveryStatusSentHasItsReasonPhrase) {
    const std::pair<int, const char*> sent[] = {
        {200, "OK"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {413, "Payload Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    for (const auto& [status, phrase] : sent) {
        // BuildResponse comes from the internal header; everything up to the first CRLF is the
        // status line.
        const std::string head = BuildResponse(status, "application/json", "{}", "http://127.0.0.1:1");
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 " + std::to_string(status) + " " + phrase);
    }
}

// A retriever that reports failure answers 5xx with its reason, never 200: unavailable is 503,
// failed is 500, on every kind of data route.
TEST_F(HttpServerTest, FailingRetrieverAnswers5xxWithItsReason) {
    struct Case {
        const char* target;
        DataKind kind;
        const char* error;
    };
    const Case cases[] = {
        {"/api/sensors", DataKind::kSensors, "Failed to get sensor data"},
        {"/api/telemetry", DataKind::kTelemetry, "Failed to get telemetry data"},
        {"/api/processes/cpu?limit=5", DataKind::kCpuProcesses, "Failed to get CPU process data"},
        {"/api/inventory", DataKind::kInventory, "Failed to get inventory data"},
        {"/api/network", DataKind::kNetworkTelemetry, "Failed to get network telemetry"},
        {"/api/che/statistics", DataKind::kCheStatistics, "Failed to get engine statistics"},
        {"/api/system-status", DataKind::kSystemStatus, "Failed to get system status"},
        {"/api/health-predictions", DataKind::kHealthPredictions, "Failed to get health predictions"},
    };
    for (const Case& c : cases) {
        // Each route is tried with both failure kinds: Unavailable must give 503 and Failed must
        // give 500.
        for (bool unavailable : {true, false}) {
            h.bridge.SetRetriever(c.kind, Retriever([unavailable](const RetrieverArgs&) {
                                      return unavailable ? Retrieved::Unavailable("not started \"yet\"")
                                                         : Retrieved::Failed("disk on fire");
                                  }));
            // `health-predictions` has no retriever in FillBridge; the one set here is the only
            // one it has.
            auto r = h.Get(c.target);
            EXPECT_EQ(r.status, unavailable ? 503 : 500) << c.target;
            Json::Value v = ParseJson(r.body);
            EXPECT_EQ(v["error"].asString(), c.error) << c.target;
            // The reason comes back unchanged inside the JSON message, escaped quotes included
            // once parsed.
            EXPECT_EQ(v["message"].asString(), unavailable ? "not started \"yet\"" : "disk on fire")
                << c.target;
        }
    }
    // Set-view reports a failed switch too.
    h.bridge.SetRetriever(DataKind::kActiveView,
                          Retriever([](const RetrieverArgs&) { return Retrieved::Failed("no such view"); }));
    auto view = h.Post("/api/set-view", R"({"view":"gpu"})");
    EXPECT_EQ(view.status, 500);
    EXPECT_EQ(ParseJson(view.body)["message"].asString(), "no such view");
}

TEST_F(HttpServerTest, ServiceStopRunsTheHookOffTheConnectionThread) {
    // The 202 answer arrives before the hook runs, because the hook is started away from the
    // connection thread.
    auto r = h.Post("/api/service/stop");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // The hook runs asynchronously, so the counter is polled until it reaches one.
    EXPECT_TRUE(WaitUntil([&] { return h.stop_requests.load() == 1; }));
}

// ---- first-run gate ----------------------------------------------------------------------

TEST_F(HttpServerTest, FirstRunGateMatrix) {
    // A stored row whose names are both "--" puts the gate in force; the end of this test shows
    // that no row, or a failed query, leaves the gate open.
    h.identity.Set(IdentityNames{"--", "--"});
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body_has;
    };
    // The routes fall into groups: some answer before the gate, gated data routes get 403 JSON
    // with a redirect, pages get the setup page, and other methods on pages get 403 or 405.
    // OPTIONS passes with an empty body; an empty `body_has` always matches because find("")
    // returns 0.
    const Case cases[] = {
        {"GET", "/api/telemetry", 200, "telemetry"},  // before the gate
        {"GET", "/api/sensors", 200, "sensors"},
        {"GET", "/api/alerts", 503, "Failed to get alerts"},  // no alert store in this harness
        {"GET", "/api/config", 200, "sections"},
        {"GET", "/api/access", 200, "canChange"},
        {"GET", "/api/che/status", 200, "phase"},
        {"GET", "/api/system-status", 403, R"({"error":"first_run_required","redirect":"/first-run"})"},
        {"GET", "/api/inventory", 403, "first_run_required"},
        {"GET", "/api/stream", 403, "first_run_required"},
        {"POST", "/api/service/stop", 403, "first_run_required"},
        {"GET", "/health", 200, "ok"},
        {"GET", "/", 200, "Korvalis - Setup"},
        {"GET", "/dashboard", 200, "Korvalis - Setup"},
        {"GET", "/first-run", 200, "Korvalis - Setup"},
        {"PUT", "/first-run", 405, "Method Not Allowed"},
        {"DELETE", "/index.html", 403, R"({"error":"first_run_required"})"},
        {"OPTIONS", "/api/inventory", 204, ""},
    };
    for (const auto& c : cases) {
        auto r = Request(h.port, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.raw;
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.method << " " << c.target;
    }
    // The stop route was gated, so the stop hook never ran.
    EXPECT_EQ(h.stop_requests.load(), 0);

    // No row, or a failing query: the gate lets everything through.
    h.identity.Set(std::nullopt);
    EXPECT_EQ(h.Get("/api/inventory").status, 200);
    h.identity.fail_query = true;
    EXPECT_EQ(h.Get("/api/inventory").status, 200);
}

// The README says which routes answer before the first-run names are saved and names some that
// do not; the service must do what it says, and every route open before the gate must be in the
// list (it once said the whole API answered only with a pointer to the first-run page).
TEST_F(HttpServerTest, TheReadmeNamesTheRoutesOpenBeforeTheFirstRunGate) {
    // KORVALIS_SOURCE_DIR is a build-time macro pointing at the source tree; the test fails at
    // once if the file is missing.
    std::ifstream in(std::string(KORVALIS_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in);
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t section = readme.find("## The first page");
    ASSERT_NE(section, std::string::npos);
    // The section runs from its heading to the next level-two heading. If there is none, find
    // returns npos, and substr clamps the count to the end of the text.
    const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
    // The paths in backticks between two marks, placeholders filled in.
    auto paths_between = [&](std::string_view from, std::string_view to) {
        std::vector<std::string> out;
        const std::size_t start = text.find(from);
        // The end marker is searched only after the start marker, so an earlier occurrence of the
        // end text cannot cut the part short.
        const std::size_t end = start == std::string::npos ? start : text.find(to, start + from.size());
        if (start == std::string::npos || end == std::string::npos) return out;
        const std::string part = text.substr(start, end - start);
        for (std::size_t at = part.find('`'); at != std::string::npos; at = part.find('`', at + 1)) {
            const std::size_t close = part.find('`', at + 1);
            if (close == std::string::npos) break;
            std::string path = part.substr(at + 1, close - at - 1);
            // Moving `at` to the closing backtick makes the next search start after it, so
            // backticks are taken in pairs and the text between two spans is never read as a path.
            at = close;
            if (!path.starts_with("/")) continue;
            for (auto [mark, value] : {std::pair{"<id>", "a1"}, {"<action>", "acknowledge"}}) {
                if (auto p = path.find(mark); p != std::string::npos)
                    path.replace(p, std::strlen(mark), value);
            }
            if (auto p = path.find("<kind>"); p != std::string::npos) {
                for (const char* kind : {"cpu", "memory", "gpu", "disk", "network"})
                    out.push_back(std::string(path).replace(p, 6, kind));
                continue;
            }
            out.push_back(path);
        }
        return out;
    };
    const std::vector<std::string> open = paths_between("answer from the start:", "Every other route");
    const std::vector<std::string> gated = paths_between("(among them", ")");
    // Lower bounds on both lists, so a reworded section whose markers match too little fails here
    // instead of passing on an empty list.
    ASSERT_GE(open.size(), 20u);
    ASSERT_GE(gated.size(), 5u);

    const auto routes = HttpServer::RouteSummaries();
    // Returns the first matching route in table order; a prefix row matches any path that starts
    // with its path.
    auto row_of = [&](const std::string& path) -> const HttpServer::RouteSummary* {
        for (const auto& r : routes) {
            if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
        }
        return nullptr;
    };
    // An event stream stays open: its head is enough.
    auto ask = [&](const std::string& method, const std::string& path) {
        auto socket = platform::ConnectLoopback(static_cast<std::uint16_t>(h.port));
        // A failed connect gives a default response whose status is 0, which the open-route check
        // below rejects.
        if (!socket) return HttpResponse{};
        socket->SendAll(BuildRequest(h.port, method, path, method == "POST" ? "{}" : ""), 5s);
        return ParseResponse(ReadFrom(*socket, 5s, [](const std::string& d) {
            return d.find("\r\n\r\n") != std::string::npos &&
                   d.find("text/event-stream") != std::string::npos;
        }));
    };
    // The gate is closed before any README path is tried.
    h.identity.Set(IdentityNames{"--", "--"});
    for (const std::string& path : open) {
        SCOPED_TRACE(path);
        const HttpServer::RouteSummary* row = row_of(path);
        ASSERT_NE(row, nullptr) << "no such route";
        EXPECT_FALSE(row->gated);
        // Open routes only need to give some answer that is not the gate's; gated routes must give
        // exactly the gate body.
        auto r = ask(row->method, path);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.body.find("first_run_required"), std::string::npos) << r.raw;
    }
    for (const std::string& path : gated) {
        SCOPED_TRACE(path);
        const HttpServer::RouteSummary* row = row_of(path);
        ASSERT_NE(row, nullptr) << "no such route";
        EXPECT_TRUE(row->gated);
        auto r = ask(row->method, path);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, R"({"error":"first_run_required","redirect":"/first-run"})");
    }
    // Every route that answers before the gate is in the list.
    for (const auto& r : routes) {
        if (r.gated || (!r.path.starts_with("/api/") && r.path != "/health")) continue;
        const bool listed = std::any_of(open.begin(), open.end(), [&](const std::string& p) {
            return r.prefix ? p.starts_with(r.path) : p == r.path;
        });
        EXPECT_TRUE(listed) << r.method << " " << r.path
                            << " answers before the gate but the README does not say so";
    }
    // No listed path ran the stop hook.
    EXPECT_EQ(h.stop_requests.load(), 0);
}

// Until the identity is set every other path answers with the setup page itself, so the page
// may load nothing from the server: its logo is drawn in the page.
TEST_F(HttpServerTest, FirstRunPageLoadsNothingTheGateWouldAnswerWithItself) {
    h.identity.Set(IdentityNames{"--", "--"});
    // While the gate is closed, any other request would get the setup page back, so the page must
    // not reference anything it would have to fetch.
    const std::string page = h.Get("/first-run").body;
    ASSERT_NE(page.find("Korvalis - Setup"), std::string::npos);
    EXPECT_NE(page.find("<svg id=\"logo\""), std::string::npos);
    // Each pattern stands for a fetch: an image or script source, a link, or a stylesheet URL
    // rooted at the server or absolute.
    for (const char* attr : {"src=\"", "href=\"", "url(/", "url(http"}) {
        EXPECT_EQ(page.find(attr), std::string::npos) << attr;
    }
}

TEST_F(HttpServerTest, FirstRunSubmitStoresBeforeSettingTheFlag) {
    h.identity.Set(IdentityNames{"--", "--"});
    // The form-encoded body uses both `+` and `%20` for spaces; both are stored as plain spaces.
    auto r = h.Post("/first-run", "company_name=Acme+Corp&user_full_name=Jane%20Doe",
                    "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(h.identity.row->company_name, "Acme Corp");
    EXPECT_EQ(h.identity.row->user_full_name, "Jane Doe");
    // The initialized flag is a DWORD set to 1 in the harness's key store.
    EXPECT_EQ(h.keys.dwords["\\IdentityInitialized"], 1u);
    // Set now: the gate is gone and a second submission is refused.
    EXPECT_EQ(h.Get("/api/inventory").status, 200);
    // Once the flag is set, a second submission is refused with 403 and the page answers in plain
    // text.
    EXPECT_EQ(h.Post("/first-run", "company_name=X&user_full_name=Y").status, 403);
    EXPECT_EQ(h.Get("/first-run").body, "Identity already initialized");
}

TEST_F(HttpServerTest, FirstRunSubmitFailsLoudlyWhenNothingIsStored) {
    h.identity.Set(IdentityNames{"--", "--"});
    // With the store failing, the answer is 500 and no flag is written, so the flag is only set
    // after a successful store.
    h.identity.fail_store = true;
    auto r = h.Post("/first-run", R"({"company_name":"  Acme   Corp ","user_full_name":"Jane"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Failed to persist identity"})");
    EXPECT_TRUE(h.keys.dwords.empty());
    h.identity.fail_store = false;
    // A refused name says which field it was, so the page shows the reason under it.
    EXPECT_EQ(h.Post("/first-run", R"({"company_name":"","user_full_name":"Jane"})").body,
              R"({"error":"Empty value","field":"company_name"})");
    // A 201-character name is refused as too long; the field named is the one that failed.
    EXPECT_EQ(h.Post("/first-run", "company_name=" + std::string(201, 'a') + "&user_full_name=J").body,
              R"({"error":"Value too long","field":"company_name"})");
    EXPECT_EQ(h.Post("/first-run", "company_name=Acme&user_full_name=").body,
              R"({"error":"Empty value","field":"user_full_name"})");
    // Leading and trailing spaces are trimmed and inner runs of spaces collapse to one, as the
    // stored company name shows.
    EXPECT_EQ(h.Post("/first-run", R"({"company_name":"  Acme   Corp ","user_full_name":"Jane"})").status,
              200);
    EXPECT_EQ(h.identity.row->company_name, "Acme Corp");
}

TEST_F(HttpServerTest, FirstRunNamesHoldOnlyLettersDigitsAndSpaces) {
    h.identity.Set(IdentityNames{"--", "--"});
    struct Case {
        std::string company;  // form-encoded
        bool accepted;
        std::string stored;
    };
    // Refused: markup, quotes, `=`, control bytes, DEL, underscore, bytes that are not valid
    // UTF-8, and a combining mark with nothing before it. Accepted: letters and digits of other
    // scripts, and a combining accent after a letter, kept unnormalised. Non-ASCII spaces are
    // trimmed at the ends and stored as one ASCII space inside.
    const Case cases[] = {
        {"%3Cimg+src%3Dx+onerror%3Dalert(1)%3E", false, ""},
        {"Acme%22Corp", false, ""},
        {"O%27Brien", false, ""},
        {"a%3Db", false, ""},
        {"Acme%00Corp", false, ""},
        {"Acme%09Corp", false, ""},
        {"Acme%0ACorp", false, ""},
        {"Acme%7F", false, ""},
        {"Acme%F0%9F%98%80", false, ""},  // emoji
        {"Acme%E2%80%8B", false, ""},     // zero-width space
        {"Acme%FF", false, ""},           // not UTF-8
        {"Acme_Corp", false, ""},
        {"%CC%81Acme", false, ""},  // a combining mark with no letter before it
        {"Acme+Corp+2", true, "Acme Corp 2"},
        {"%CE%A9%CE%BC%CE%AD%CE%B3%CE%B1", true, "Ωμέγα"},
        {"Cafe%CC%81", true, "Cafe\xCC\x81"},  // decomposed accent, kept as sent
        {"%E4%B8%AD%E6%96%87", true, "中文"},
        {"%D9%A3%D9%A4", true, "٣٤"},                    // Arabic-Indic digits
        {"%C2%A0Acme%E3%80%80Corp", true, "Acme Corp"},  // Unicode spaces become one space
    };
    for (const auto& c : cases) {
        // The row is reset before each case, because an accepted name would close the gate and the
        // next submission would get 403 instead of being validated.
        h.identity.Set(IdentityNames{"--", "--"});
        auto r = h.Post("/first-run", "company_name=" + c.company + "&user_full_name=Jane");
        if (c.accepted) {
            EXPECT_EQ(r.status, 200) << c.company << " " << r.body;
            ASSERT_TRUE(h.identity.row);
            EXPECT_EQ(h.identity.row->company_name, c.stored) << c.company;
        } else {
            EXPECT_EQ(r.status, 400) << c.company;
            EXPECT_EQ(r.body,
                      R"({"error":"Only letters, numbers and spaces are allowed","field":"company_name"})")
                << c.company;
            // A refused name leaves the stored placeholder untouched.
            EXPECT_EQ(h.identity.row->company_name, "--") << c.company;
        }
    }
    // The user name is held to the same rule, in either body form.
    h.identity.Set(IdentityNames{"--", "--"});
    EXPECT_EQ(h.Post("/first-run", R"({"company_name":"Acme","user_full_name":"Jane \u003cb\u003e"})").status,
              400);
    EXPECT_EQ(h.Post("/first-run", "company_name=Acme&user_full_name=Jane%3Cb%3E").status, 400);
    EXPECT_EQ(h.identity.row->user_full_name, "--");
}

TEST_F(HttpServerTest, ConcurrentFirstRunSubmissionsStoreOnce) {
    h.identity.Set(IdentityNames{"--", "--"});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0}, refused{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // All eight threads submit at once while the gate is closed.
            auto r = h.Post("/first-run", "company_name=C" + std::to_string(i) + "&user_full_name=U");
            (r.status == 200 ? ok : refused)++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    // Exactly one submission reached the store, so the check-and-store runs as one step.
    EXPECT_EQ(h.identity.store_calls, 1);
}

// ---- outside pages and DNS rebinding -----------------------------------------------------

TEST_F(HttpServerTest, HostAndOriginGate) {
    const std::string own = "http://127.0.0.1:" + std::to_string(h.port);
    struct Case {
        const char* method;
        const char* target;
        std::string headers;
        int status;
    };
    // Host must name a loopback address with this server's port: localhost and [::1] are accepted,
    // while a foreign host or a wrong port is refused. Origin, when present, must be this server's
    // own http origin, even for reads and streams. The https scheme, "null" and another port are
    // all refused. Any duplicated Host or Origin, in any letter case, is 400.
    const Case cases[] = {
        {"GET", "/api/sensors", "Host: evil.example\r\n", 403},
        {"GET", "/api/sensors", "Host: 127.0.0.1:1\r\n", 403},
        {"GET", "/api/sensors", "Host: localhost:" + std::to_string(h.port) + "\r\n", 200},
        {"GET", "/api/sensors", "Host: [::1]:" + std::to_string(h.port) + "\r\n", 200},
        // Reads from other pages are refused too: the answers hold this machine's own data.
        {"GET", "/api/sensors", "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/processes", "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/telemetry", "Origin: http://127.0.0.1:1\r\n", 403},
        {"GET", "/api/inventory", "Origin: null\r\n", 403},
        {"GET", "/api/network/inventory", "Origin: https://127.0.0.1:" + std::to_string(h.port) + "\r\n",
         403},
        {"GET", "/api/stream", "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/update/events", "Origin: http://evil.example\r\n", 403},
        {"GET", "/", "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/sensors", "Origin: " + own + "\r\n", 200},
        {"GET", "/api/sensors", "Origin: http://localhost:" + std::to_string(h.port) + "\r\n", 200},
        {"POST", "/api/service/stop", "Origin: http://evil.example\r\n", 403},
        {"POST", "/api/config", "Origin: http://evil.example\r\n", 403},
        {"POST", "/api/update/apply", "Origin: null\r\n", 403},
        {"POST", "/api/alerts/a1/dismiss", "Origin: http://evil.example\r\n", 403},
        {"POST", "/api/che/anomaly-feedback", "Origin: http://evil.example\r\n", 403},
        {"POST", "/first-run", "Origin: http://evil.example\r\n", 403},
        {"OPTIONS", "/api/config", "Origin: http://evil.example\r\n", 403},
        {"OPTIONS", "/api/config", "Origin: " + own + "\r\n", 204},
        {"POST", "/api/che/anomaly-feedback", "Origin: " + own + "\r\n", 400},  // own origin passes the gate
        // Two of either header: the gate would read one and another part could read the other.
        {"GET", "/api/sensors", "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\nHost: evil.example\r\n",
         400},
        {"GET", "/api/sensors", "Host: evil.example\r\nhost: 127.0.0.1:" + std::to_string(h.port) + "\r\n",
         400},
        {"POST", "/api/service/stop", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", 400},
        {"GET", "/api/stream", "ORIGIN: http://evil.example\r\nOrigin: " + own + "\r\n", 400},
    };
    for (const auto& c : cases) {
        // The request is built by hand so the duplicate and oddly cased headers reach the server
        // as written.
        std::string raw = std::string(c.method) + " " + c.target + " HTTP/1.1\r\n" + c.headers;
        // The default Host is added only when the case text contains "Host:" nowhere; the search
        // is case-sensitive.
        if (c.headers.find("Host:") == std::string::npos)
            raw += "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
        // A zero Content-Length keeps POSTs from making the server wait for a body.
        raw += "Content-Length: 0\r\n\r\n";
        auto r = RawRequest(h.port, raw);
        EXPECT_EQ(r.status, c.status) << raw;
    }
    EXPECT_EQ(h.stop_requests.load(), 0);
    // A request without Host is accepted.
    EXPECT_EQ(RawRequest(h.port, "GET /health HTTP/1.0\r\n\r\n").status, 200);
    auto pre = RawRequest(h.port, "OPTIONS /x HTTP/1.1\r\n\r\n");
    // A preflight with no Origin gets exactly this head: the own origin, GET, POST and OPTIONS,
    // Content-Type, a one-day max age, and an empty body.
    EXPECT_EQ(pre.raw,
              "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + own +
                  "\r\nAccess-Control-Allow-Methods: GET, "
                  "POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: "
                  "86400\r\nContent-Length: 0\r\n\r\n");
}

// ---- bad input over raw sockets ----------------------------------------------------------

TEST(HttpServerBadInput, ClearAnswersForMalformedRequests) {
    HttpServerOptions options;
    // A short request timeout makes the stalled cases end quickly, and a 64 KiB body limit makes
    // the large-length case exceed it.
    options.request_timeout = 500ms;
    options.limits.max_body_bytes = 64 * 1024;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    struct Case {
        std::string bytes;
        int status;
    };
    // Bytes that are not HTTP give 400. A request line or header block over the size limit gives
    // 413 even though the head never ends. A body shorter than its declared length, or a head that
    // never ends, times out into 400. A declared length over the limit gives 413 without waiting
    // for the body.
    const Case cases[] = {
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
        {"GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(100 * 1024, 'h'), 413},
        {"POST /api/config HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400},  // body shorter, times out
        {"GET / HTTP/1.1\r\nHost: x", 400},                                   // head never ends
        {"POST /api/config HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        // The client waits 5 s, well past the 500 ms server timeout, so the timed-out cases still
        // receive their answer.
        auto r = RawRequest(h.port, c.bytes, 5000ms);
        EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 40);
    }
    // The server still serves after every bad request.
    EXPECT_EQ(h.Get("/health").status, 200);
}

// A body over the limit is answered 413 however much of it the client sends, before or after
// the answer: the server reads the rest before it closes, so the client's sending does not run
// into a reset and the answer is not lost.
TEST(HttpServerBadInput, OversizedBodyIsAnswered413WhileTheClientGoesOnSending) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    // The default body limit; the declared and sent sizes are set relative to it.
    const std::size_t limit = HttpServerOptions{}.limits.max_body_bytes;
    struct Case {
        const char* name;
        std::size_t declared;
        std::size_t sent;
        bool body_after_answer;  // the head alone first, the body once the answer is there
    };
    const Case cases[] = {
        {"whole body one byte over, at once", limit + 1, limit + 1, false},
        {"whole body one byte over, after the answer", limit + 1, limit + 1, true},
        {"far over, a limit's worth after the answer", 10 * limit, limit + 1, true},
        {"over, no body sent", limit + 1, 0, false},
    };
    for (const Case& c : cases) {
        auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(h.port));
        ASSERT_TRUE(s);
        const std::string head = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
                                 "\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n";
        const std::string body(c.sent, 'x');
        // Sends the head alone, waits until the first byte of the answer can be peeked without
        // taking it off the queue, then sends the body. SendAll succeeding shows that the server
        // was still reading rather than resetting.
        if (c.body_after_answer) {
            ASSERT_TRUE(s->SendAll(head, 1000ms).ok()) << c.name;
            EXPECT_TRUE(WaitUntil([&] {
                char byte = 0;
                return ::recv(s->NativeHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
            })) << c.name;
            EXPECT_TRUE(s->SendAll(body, 10000ms).ok()) << c.name << ": the server reset the connection";
        } else {
            EXPECT_TRUE(s->SendAll(head + body, 10000ms).ok())
                << c.name << ": the server reset the connection";
        }
        // The 413 answer must be readable after all of the body has been sent.
        HttpResponse r = ParseResponse(ReadFrom(*s, 10000ms));
        EXPECT_EQ(r.status, 413) << c.name;
        EXPECT_EQ(r.body, R"({"error":"Request body too large"})") << c.name;
    }
    EXPECT_EQ(h.Get("/health").status, 200);
}

TEST(HttpServerBadInput, RequestSplitAcrossSegmentsIsReadWhole) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    FillBridge(h.bridge);
    auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(h.port));
    ASSERT_TRUE(s);
    std::string body = R"({"view":"network"})";
    std::string head = "POST /api/set-view HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Each piece goes out only after the server has read everything before it and not answered.
    auto answered = [&] {  // bytes or the end of the stream from the server
        char byte = 0;
        return ::recv(s->NativeHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    };
    int server_end = -1;
    // The head goes first, then the first five bytes of the body. After each piece the test waits
    // until the server either answers or has drained its receive queue, and then requires that it
    // did not answer.
    for (const std::string& piece : {head, body.substr(0, 5)}) {
        ASSERT_TRUE(s->SendAll(piece, 1000ms).ok());
        ASSERT_TRUE(WaitUntil([&] {
            if (answered()) return true;
            // The server's descriptor is looked up once and cached; until the connection is
            // accepted it may not be found, and the wait keeps polling.
            if (server_end < 0) server_end = ServerEndOf(*s, h.port);
            return server_end >= 0 && UnreadBytes(server_end) == 0;
        }));
        ASSERT_FALSE(answered()) << "answered before the request was complete: "
                                 << ParseResponse(ReadFrom(*s, 1000ms)).status_line;
    }
    // The rest of the body completes the declared length, and only now may the answer come.
    ASSERT_TRUE(s->SendAll(body.substr(5), 1000ms).ok());
    auto r = ParseResponse(ReadFrom(*s, 5000ms));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(h.server->GetPendingView(), "network");
}

TEST(HttpServerBadInput, IdleConnectionsDoNotStarveOtherClients) {
    HttpServerOptions options;
    // A high pending-connection cap, so the idle connections are not refused before the health
    // checks run.
    options.max_pending_connections = 1000;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    FillBridge(h.bridge);
    // Client and server ends share this process's descriptor limit.
    std::uint64_t limit = platform::OpenFileLimit(true);
    // Each loopback connection uses two descriptors in this process, so half of what is left after
    // a reserve of 256 is allowed. Example: a limit of 1024 gives (1024 − 256) / 2 = 384
    // connections.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(10000, (limit - 256) / 2));
    std::vector<platform::TcpSocket> idle;
    idle.reserve(want);
    for (std::size_t i = 0; i < want; ++i) {
        auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(h.port));
        if (!s) break;
        idle.push_back(std::move(*s));
    }
    // At least the smaller of `want` and 2000 idle connections must have been opened for the check
    // to mean anything.
    EXPECT_GE(idle.size(), std::min<std::size_t>(want, 2000));
    // The health check is served while every idle connection is still open and has sent nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h.Get("/health").status, 200);
    // Closing the idle connections frees their descriptors, and a data route is served afterwards.
    idle.clear();
    EXPECT_EQ(h.Get("/api/sensors").status, 200);
}

// Answers every caller lookup at once but the first, which waits until the test lets it go.
class FirstLookupHeld : public platform::PeerIdentity {
  public:
    // `calls_` is incremented under the lock, so only the first caller blocks. It announces that
    // it is held, waits for Release, and then returns no uid. Every later caller gets uid 0 at
    // once.
    std::optional<std::uint32_t> PeerUid(int) override {
        std::unique_lock lock(mutex_);
        if (calls_++ > 0) return 0u;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        return std::nullopt;  // as a lookup that timed out
    }
    std::optional<std::uint32_t> LoopbackPeerUid(const platform::SocketEndpoint&,
                                                 const platform::SocketEndpoint&) override {
        return 0u;
    }
    // Only uid 0 is treated as an administrator; `who` and `reason` show the uid in the text.
    platform::AdminCheck CheckAdministrator(std::uint32_t uid, const std::string&) override {
        platform::AdminCheck check;
        check.allowed = uid == 0;
        check.who = "uid " + std::to_string(uid);
        check.reason = check.who + (check.allowed ? " is root" : " is not root");
        return check;
    }
    // Waits up to ten seconds for the first lookup to start blocking; returns false if it never
    // does.
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [this] { return held_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool held_ = false;
    bool released_ = false;
};

// While the lookup of one caller hangs, later connections are accepted and served; the waiting
// caller's request runs only once its lookup ends, and a lookup without an answer is no
// administrator.
TEST(HttpServerPeers, ASlowCallerLookupHoldsUpOnlyItsOwnConnection) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    FillBridge(h.bridge);
    auto peers = std::make_shared<FirstLookupHeld>();
    // A copy of the harness services with the peer lookup swapped in, so the stop hook still
    // counts into `h.stop_requests`.
    HttpServices services = h.services;
    services.peers = peers;
    HttpServer server(services);
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const int port = server.Port();

    auto slow = platform::ConnectLoopback(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(slow);
    // Releases the held lookup before failing, so that Stop is not left waiting on a blocked
    // connection.
    if (!peers->WaitHeld()) {
        peers->Release();
        FAIL() << "the first connection's caller was never looked up";
    }
    // The stop request is sent on the connection whose lookup is blocked.
    ASSERT_TRUE(slow->SendAll(BuildRequest(port, "POST", "/api/service/stop"), 1000ms).ok());
    // New connections are accepted and answered while the first lookup is still blocked.
    for (int i = 0; i < 3; ++i) {
        HttpResponse r = Request(port, "GET", "/api/sensors");
        EXPECT_EQ(r.status, 200) << "request " << i << " waited for another caller's lookup";
    }
    // A stop request on a new connection is looked up as uid 0 and accepted, which brings the
    // counter to one.
    EXPECT_EQ(Request(port, "POST", "/api/service/stop").status, 202);
    EXPECT_EQ(h.stop_requests.load(), 1);
    peers->Release();
    // Once released, the held lookup returns no uid, so its caller is not an administrator: 403,
    // and the counter stays at one.
    HttpResponse held = ParseResponse(ReadFrom(*slow, 5000ms));
    EXPECT_EQ(held.status, 403) << held.raw;
    EXPECT_EQ(h.stop_requests.load(), 1);
    server.Stop();
}

// A sensors retriever that counts its calls and holds each one until Release.
struct HeldRetriever {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // Counted before the wait, so a test can tell that a call is inside the retriever while it is
    // still held.
    std::atomic<int> calls{0};

    JsonRetriever Retriever() {
        return [this] {
            ++calls;
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return released; });
            return Retrieved::Ok(R"({"slow":true})");
        };
    }
    // Sets the flag under the lock and notifies after leaving it; every held call and any later
    // call then pass straight through.
    void Release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

// Telemetry requests sent while a collection runs are answered from a later one, never from
// the collection that began before they arrived.
TEST(HttpServerLimits, TelemetryRequestsDuringACollectionGetALaterOne) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> runs{0};
    h.bridge.SetRetriever(DataKind::kTelemetry, [&] {
        // Only the first run blocks; later runs answer at once with their run number, so the
        // answers show which collection served them.
        const int n = ++runs;
        if (n == 1) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        }
        return Retrieved::Ok(R"({"dataSources":{},"run":)" + std::to_string(n) + "}");
    });
    HttpResponse first;
    std::thread held([&] { first = h.Get("/api/telemetry"); });
    // Waits until the first collection is inside the retriever before sending the late requests.
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
    constexpr int kLate = 4;
    std::vector<HttpResponse> late(kLate);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLate; ++i) threads.emplace_back([&, i] { late[i] = h.Get("/api/telemetry"); });
    // All four late requests must have reached handlers before the first run is released;
    // otherwise some could arrive only after it ends and prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return h.server->ActiveHandlerCount() == kLate + 1; }));
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    held.join();
    for (auto& t : threads) t.join();

    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(ParseJson(first.body)["run"].asInt(), 1);
    for (const HttpResponse& r : late) {
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_GE(ParseJson(r.body)["run"].asInt(), 2) << r.body;
    }
    // At most one run per request; the late requests may share one later run.
    EXPECT_LE(runs.load(), kLate + 1);
}

// Every handler busy and no room to wait: requests get 503, the health check still answers,
// and Stop waits for the handlers that are running.
TEST(HttpServerLimits, HandlerCapAnswers503ButHealthAnswersAndStopWaitsForHandlers) {
    HttpServerOptions options;
    // Two handlers and no waiting room, so a third data request has nowhere to go.
    options.max_active_handlers = 2;
    options.max_waiting_requests = 0;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    HeldRetriever held;
    h.bridge.SetRetriever(DataKind::kSensors, held.Retriever());
    std::atomic<int>& inside = held.calls;
    std::vector<std::thread> slow;
    std::vector<int> statuses(2);
    for (int i = 0; i < 2; ++i) slow.emplace_back([&, i] { statuses[i] = h.Get("/api/sensors").status; });
    // Both handlers are blocked inside the retriever before the busy check.
    ASSERT_TRUE(WaitUntil([&] { return inside.load() == 2; }));
    auto busy = h.Get("/api/telemetry");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"Server busy"})");
    // The health check is answered even with every handler busy.
    auto health = h.Get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(h.server->ActiveHandlerCount(), 2u);

    // Stop runs on its own thread because it blocks until the running handlers end, and that
    // happens only after the release below.
    std::thread stopper([&] { h.server->Stop(); });
    held.Release();
    stopper.join();
    EXPECT_EQ(h.server->ActiveHandlerCount(), 0u);
    for (auto& t : slow) t.join();
    // Both held requests were completed with 200, not cut off by Stop.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
    EXPECT_FALSE(h.server->IsRunning());
}

// One worker: requests beyond it wait their turn up to the cap, and beyond the cap in the
// bounded waiting queue; a full queue answers 503 at once, and the health check never waits.
TEST(HttpServerLimits, RequestsWaitForAWorkerUpToTheCapAndThenInTheQueue) {
    HttpServerOptions options;
    // One worker and two handler slots: the second request holds a slot while it waits for the
    // worker, and two more fit in the waiting queue.
    options.request_workers = 1;
    options.max_active_handlers = 2;
    options.max_waiting_requests = 2;
    options.request_queue_wait = std::chrono::minutes(1);
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    HeldRetriever held;
    h.bridge.SetRetriever(DataKind::kSensors, held.Retriever());
    std::atomic<int>& calls = held.calls;
    std::vector<std::thread> clients;
    std::vector<int> statuses(4, 0);
    clients.emplace_back([&] { statuses[0] = h.Get("/api/sensors").status; });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    for (int i = 1; i < 4; ++i) clients.emplace_back([&, i] { statuses[i] = h.Get("/api/sensors").status; });
    // Waits until the queue holds two requests; with the active one and the one waiting for the
    // worker, that is four requests.
    ASSERT_TRUE(WaitUntil([&] { return h.server->WaitingRequestCount() == 2; }));
    EXPECT_EQ(h.server->ActiveHandlerCount(), 2u);
    EXPECT_EQ(calls.load(), 1);                    // the others wait for the only worker
    EXPECT_EQ(h.Get("/api/sensors").status, 503);  // the waiting queue is full
    EXPECT_EQ(h.Get("/health").status, 200);
    held.Release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200}));
    // Every request reached the retriever once the worker was free.
    EXPECT_EQ(calls.load(), 4);
    EXPECT_TRUE(WaitUntil([&] { return h.server->ActiveHandlerCount() == 0; }));
    EXPECT_EQ(h.server->WaitingRequestCount(), 0u);
}

// A request that waited its full time is answered 503 while the handlers stay busy.
TEST(HttpServerLimits, AWaitingRequestGets503WhenItsTimeIsUp) {
    HttpServerOptions options;
    options.request_workers = 1;
    options.max_active_handlers = 1;
    // One handler, and a request waits at most 200 ms for it.
    options.request_queue_wait = std::chrono::milliseconds(200);
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    HeldRetriever held;
    h.bridge.SetRetriever(DataKind::kSensors, held.Retriever());
    int first = 0;
    std::thread a([&] { first = h.Get("/api/sensors").status; });
    ASSERT_TRUE(WaitUntil([&] { return held.calls.load() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    auto waited = h.Get("/api/sensors");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(waited.status, 503);
    EXPECT_EQ(waited.body, R"({"error":"Server busy"})");
    // 150 ms rather than 200 leaves a margin for timer coarseness between the server and this
    // clock.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_EQ(h.server->WaitingRequestCount(), 0u);
    held.Release();
    a.join();
    EXPECT_EQ(first, 200);
    // The timed-out request never reached the retriever.
    EXPECT_EQ(held.calls.load(), 1);
}

TEST(HttpServerLimits, StopAnswersWaitingRequestsAndTheServerRestarts) {
    HttpServerOptions options;
    options.request_workers = 1;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    HeldRetriever held;
    h.bridge.SetRetriever(DataKind::kSensors, held.Retriever());
    std::atomic<int>& calls = held.calls;
    int first = 0;
    int waiting = 0;
    std::thread a([&] { first = h.Get("/api/sensors").status; });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    std::thread b([&] { waiting = h.Get("/api/sensors").status; });
    // Two active handlers: the held one, and the second, which is waiting for the only worker.
    ASSERT_TRUE(WaitUntil([&] { return h.server->ActiveHandlerCount() == 2; }));
    std::thread stopper([&] { h.server->Stop(); });
    // Stop answers the waiting request before the held one is released.
    b.join();  // answered by Stop without reaching a worker
    EXPECT_EQ(waiting, 503);
    held.Release();
    stopper.join();
    a.join();
    // The answered request never reached the retriever.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(h.server->ActiveHandlerCount(), 0u);

    // The same object starts again on a new port, so `h.port` is updated before the next request.
    ASSERT_TRUE(h.server->Start(0, h.ui_root));
    h.port = h.server->Port();
    EXPECT_EQ(h.Get("/api/sensors").status, 200);
}

TEST(HttpServerLifecycle, StartFailsOnATakenPortAndStopTwiceIsHarmless) {
    ServerHarness a;
    ASSERT_TRUE(a.started);
    // Built with empty services and started with an empty UI root; only binding is tested.
    HttpServer b{HttpServices{}};
    // The port is already held by the first server, so Start fails.
    EXPECT_FALSE(b.Start(a.port, ""));
    EXPECT_TRUE(b.Start(0, ""));  // the same object can try again
    b.Stop();
    b.Stop();
    a.server->Stop();
    // Stopping the first server leaves no listeners registered with the harness's update source.
    EXPECT_EQ(a.updates.ListenerCount(), 0u);
}

}  // namespace
}  // namespace korvalis::service
