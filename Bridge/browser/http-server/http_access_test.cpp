// Who may do what: control routes answer only the machine's administrators, reading stays open
// to every local user, and no single user may take every event stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "http_server.h"
#include "http_test_support.h"
#include "platform/fake/unprivileged_child.h"

namespace korvalis::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Call {
    const char* method;
    const char* target;
    const char* body;
};

// Every route that changes the service, its settings, what the engine learns or the figures it
// shows everyone.
const Call kControlCalls[] = {
    {"POST", "/api/service/stop", ""},
    {"POST", "/api/config", R"({"LANGUAGE":"el"})"},
    {"POST", "/api/refresh-disks", ""},
    {"POST", "/api/update/check", ""},
    {"POST", "/api/update/apply", ""},
    {"POST", "/api/alerts/a1/dismiss", ""},
    {"POST", "/api/alerts/a1/acknowledge", ""},
    {"POST", "/api/che/anomaly-feedback", R"({"anomalyId":"x1","feedback":"incorrect"})"},
    {"POST", "/api/che/resolve-anomaly", R"({"anomalyId":"x1","resolution":"fixed"})"},
    {"POST", "/first-run", "company_name=Acme&user_full_name=Jane"},
};

// Reading, and choosing what the open page shows, stay open to every local user.
const Call kOpenCalls[] = {
    {"GET", "/api/sensors", ""},
    {"GET", "/api/alerts", ""},
    {"GET", "/api/config", ""},
    {"GET", "/api/che/status", ""},
    {"GET", "/api/version", ""},
    {"GET", "/api/access", ""},
    {"GET", "/health", ""},
    {"POST", "/api/set-view", R"({"view":"cpu"})"},
    {"GET", "/", ""},
};

TEST(AccessControl, ControlRoutesAnswerOnlyAdministrators) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.bridge.SetRetriever(DataKind::kSensors, [] { return Retrieved::Ok(R"({"s":1})"); });
    std::atomic<int> disk_rereads{0};
    h.bridge.SetRetriever(DataKind::kDiskRefresh, [&] {
        ++disk_rereads;
        return Retrieved::Ok(R"({"volumes":1})");
    });
    h.admin_group = "wheel";
    h.peers->SetPeerUid(1000);
    for (const Call& c : kControlCalls) {
        auto r = Request(h.port, c.method, c.target, c.body);
        EXPECT_EQ(r.status, 403) << c.target;
        Json::Value v = ParseJson(r.body);
        EXPECT_EQ(v["error"].asString(), "Only administrators may do this") << c.target;
        EXPECT_NE(v["message"].asString().find("uid 1000 is not root"), std::string::npos) << r.body;
        EXPECT_NE(v["message"].asString().find("group 'wheel'"), std::string::npos) << r.body;
    }
    EXPECT_EQ(h.peers->LastAdminGroup(), "wheel");
    EXPECT_EQ(h.stop_requests.load(), 0);
    EXPECT_TRUE(h.settings.writes.empty());
    EXPECT_EQ(h.updates.check_calls.load(), 0);
    EXPECT_TRUE(h.che.feedback.empty());
    EXPECT_EQ(disk_rereads.load(), 0);
    for (const Call& c : kOpenCalls) {
        auto r = Request(h.port, c.method, c.target, c.body);
        EXPECT_NE(r.status, 403) << c.target;
        EXPECT_NE(r.status, 0) << c.target;
    }

    // A peer nobody can name is refused as well.
    h.peers->SetPeerUid(std::nullopt);
    auto unknown = h.Post("/api/service/stop");
    EXPECT_EQ(unknown.status, 403);
    EXPECT_NE(unknown.body.find("could not be determined"), std::string::npos) << unknown.body;

    // An administrator gets through to the handlers.
    h.peers->SetPeerUid(1000);
    h.peers->SetAdministrators({0, 1000});
    for (const Call& c : kControlCalls) {
        auto r = Request(h.port, c.method, c.target, c.body);
        EXPECT_EQ(r.body.find("Only administrators"), std::string::npos) << c.target << " " << r.body;
    }
    EXPECT_EQ(h.stop_requests.load(), 1);
    EXPECT_EQ(h.che.feedback.size(), 1u);
    EXPECT_EQ(disk_rereads.load(), 1);
}

// A page asks before it offers a form: the answer follows the same rule as the control routes.
TEST(AccessControl, TheAccessRouteSaysWhetherTheCallerMayChangeThings) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.admin_group = "wheel";
    h.peers->SetPeerUid(1000);
    Json::Value v = ParseJson(h.Get("/api/access").body);
    EXPECT_FALSE(v["canChange"].asBool());
    EXPECT_NE(v["reason"].asString().find("uid 1000 is not root"), std::string::npos) << v.toStyledString();
    EXPECT_EQ(v["adminGroup"].asString(), "wheel");

    h.peers->SetPeerUid(std::nullopt);
    v = ParseJson(h.Get("/api/access").body);
    EXPECT_FALSE(v["canChange"].asBool());
    EXPECT_NE(v["reason"].asString().find("could not be determined"), std::string::npos);

    h.peers->SetPeerUid(1000);
    h.peers->SetAdministrators({0, 1000});
    v = ParseJson(h.Get("/api/access").body);
    EXPECT_TRUE(v["canChange"].asBool());
    EXPECT_FALSE(v.isMember("reason"));
    // A question only: the route takes no other method.
    EXPECT_EQ(h.Post("/api/access").status, 405);
}

// The same with the machine's real answer: a client running as "nobody" is refused the stop
// route and served the reading routes, while the service's own user may stop it.
TEST(AccessControl, AnUnprivilegedLocalUserCannotStopTheService) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.bridge.SetRetriever(DataKind::kSensors, [] { return Retrieved::Ok(R"({"s":1})"); });
    HttpServices services = h.services;
    services.peers = nullptr;  // the live platform answer
    services.admin_group = [] { return std::string("sudo"); };
    HttpServer server(services);
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());
    const std::string stop = BuildRequest(port, "POST", "/api/service/stop");
    const std::string read = BuildRequest(port, "GET", "/api/sensors");

    // Plain system calls only in the child: the server's threads run in this process.
    auto exchange = [port](const std::string& request, int out_fd) {
        const int s = platform::ConnectToLoopback(port);
        if (s < 0) return 3;
        if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return 4;
        }
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(s, buf, sizeof(buf), 0)) > 0) {
            if (::write(out_fd, buf, static_cast<std::size_t>(n)) != n) return 5;
        }
        ::close(s);
        return 0;
    };
    platform::ChildRun refused = platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(),
                                                     [&](int out_fd) { return exchange(stop, out_fd); });
    if (!refused.started) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(refused.finished);
    ASSERT_EQ(refused.exit_code, 0);
    HttpResponse r = ParseResponse(refused.output);
    EXPECT_EQ(r.status, 403) << refused.output;
    EXPECT_NE(r.body.find("(uid " + std::to_string(platform::NobodyUid()) + ")"), std::string::npos)
        << r.body;
    EXPECT_EQ(h.stop_requests.load(), 0);

    platform::ChildRun reading = platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(),
                                                     [&](int out_fd) { return exchange(read, out_fd); });
    ASSERT_TRUE(reading.finished);
    EXPECT_EQ(ParseResponse(reading.output).status, 200) << reading.output;

    EXPECT_EQ(Request(port, "POST", "/api/service/stop").status, 202);
    EXPECT_EQ(h.stop_requests.load(), 1);
    server.Stop();
}

// The caller is known from when it connected: a local user who sends a complete control request
// and closes at once, while every handler is busy, is still that user when the request's turn
// comes (the closed socket's entry would name root).
TEST(AccessControl, AClientThatClosesEarlyWhileTheServerIsBusyIsNotTakenForRoot) {
    HttpServerOptions options;
    options.max_active_handlers = 1;
    options.request_queue_wait = 60s;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool entered = false, released = false;
    h.bridge.SetRetriever(DataKind::kSensors, [&] {
        std::unique_lock lock(gate_mutex);
        entered = true;
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] { return released; });
        return Retrieved::Ok(R"({"s":1})");
    });
    HttpServices services = h.services;
    services.peers = nullptr;  // the live platform answer
    services.admin_group = [] { return std::string("sudo"); };
    HttpServer server(services, options);
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());

    // The one handler is held by a slow read.
    std::thread busy([&] { Request(port, "GET", "/api/sensors"); });
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    for (const char* target : {"/api/service/stop", "/api/config"}) {
        const std::string request = BuildRequest(
            port, "POST", target, target == std::string("/api/config") ? R"({"LANGUAGE":"el"})" : "");
        platform::ChildRun run = platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(), [&](int) {
            const int s = platform::ConnectToLoopback(port);
            if (s < 0) return 3;
            if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
                return 4;
            }
            ::close(s);  // without reading the answer
            return 0;
        });
        if (!run.started) {
            {
                std::lock_guard lock(gate_mutex);
                released = true;
            }
            gate_cv.notify_all();
            busy.join();
            GTEST_SKIP() << "acting as another user needs root";
        }
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.exit_code, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.WaitingRequestCount() == 2; }));
    {
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate_cv.notify_all();
    busy.join();
    // One handler takes requests in arrival order: once this answer is back both were handled.
    EXPECT_EQ(Request(port, "GET", "/api/sensors").status, 200);
    EXPECT_EQ(h.stop_requests.load(), 0);
    EXPECT_TRUE(h.settings.writes.empty());
    server.Stop();
}

// Requests from a child acting as `uid`, all sent before any answer is read. Each answer's status
// code comes back in sending order ("503 200 ..."), and one byte goes to `ended_fd` as each
// connection ends. Plain system calls only, as RunAsUser asks.
platform::ChildRun SendAsUser(std::uint32_t uid, std::uint16_t port, const std::string& request, int count,
                              int ended_fd) {
    constexpr int kMax = 64;
    count = std::min(count, kMax);
    return platform::RunAsUser(uid, uid == platform::NobodyUid() ? platform::NobodyGid() : uid, [&](int out) {
        pollfd fds[kMax];
        char head[kMax][13] = {};
        std::size_t got[kMax] = {};
        for (int i = 0; i < count; ++i) {
            fds[i] = {platform::ConnectToLoopback(port), POLLIN, 0};
            if (fds[i].fd < 0) return 3;
            if (::send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
                return 4;
            }
        }
        for (int open = count; open > 0;) {
            if (::poll(fds, static_cast<nfds_t>(count), 30000) <= 0) return 5;
            for (int i = 0; i < count; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
                for (ssize_t k = 0; k < n && got[i] < 12; ++k) head[i][got[i]++] = buf[k];
                if (n > 0) continue;
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                if (::write(ended_fd, "x", 1) != 1) return 6;
            }
        }
        for (int i = 0; i < count; ++i) {
            // "HTTP/1.1 200": the code is bytes 9 to 11.
            char code[4] = {head[i][9], head[i][10], head[i][11], ' '};
            if (::write(out, code, sizeof(code)) != static_cast<ssize_t>(sizeof(code))) return 7;
        }
        return 0;
    });
}

std::map<std::string, int> CountCodes(const std::string& codes) {
    std::map<std::string, int> counts;
    for (std::size_t i = 0; i + 3 <= codes.size(); i += 4) ++counts[codes.substr(i, 3)];
    return counts;
}

// Bytes waiting in a non-blocking pipe's read end, drained and counted.
int DrainCount(int fd) {
    int total = 0;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) total += static_cast<int>(n);
    return total;
}

// An ordinary user who floods the server gets a share of the waiting places; another user still
// gets a place, and an administrator gets one of the places kept for administrators and is served
// before everyone waiting.
TEST(AccessControl, AFloodFromOneUserLeavesOthersAndTheAdministratorsTheirPlaces) {
    HttpServerOptions options;
    options.request_workers = 1;
    options.max_active_handlers = 1;
    options.max_waiting_requests = 8;
    options.waiting_requests_reserved_for_administrators = 2;
    options.max_waiting_requests_per_user = 4;
    options.request_queue_wait = 60s;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool released = false;
    std::vector<std::size_t> writes_seen;  // settings writes done when each read began
    h.bridge.SetRetriever(DataKind::kSensors, [&] {
        std::unique_lock lock(gate_mutex);
        {
            std::lock_guard settings(h.settings.mutex);
            writes_seen.push_back(h.settings.writes.size());
        }
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] { return released; });
        return Retrieved::Ok(R"({"s":1})");
    });
    auto release = [&] {
        {
            std::lock_guard lock(gate_mutex);
            released = true;
        }
        gate_cv.notify_all();
    };
    HttpServices services = h.services;
    services.peers = nullptr;  // the live platform answer
    services.admin_group = [] { return std::string("sudo"); };
    HttpServer server(services, options);
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());
    const std::string read = BuildRequest(port, "GET", "/api/sensors");
    int ended[2];
    ASSERT_EQ(::pipe2(ended, O_NONBLOCK | O_CLOEXEC), 0);

    // One held in the handler, four waiting (the user's share), the other seven turned away.
    constexpr int kFlood = 12;
    std::atomic<bool> flood_done{false};
    platform::ChildRun flood;
    std::thread flooder([&] {
        flood = SendAsUser(platform::NobodyUid(), port, read, kFlood, ended[1]);
        flood_done = true;
    });
    int refused = 0;
    const bool settled = WaitUntil(
        [&] {
            refused += DrainCount(ended[0]);
            return flood_done.load() ||
                   refused + server.WaitingRequestCount() + server.ActiveHandlerCount() == kFlood;
        },
        20s);
    if (flood_done.load() && !flood.started) {
        release();
        flooder.join();
        ::close(ended[0]);
        ::close(ended[1]);
        GTEST_SKIP() << "acting as another user needs root";
    }
    EXPECT_TRUE(settled);
    EXPECT_EQ(server.WaitingRequestCount(), 4u);
    EXPECT_EQ(refused, kFlood - 5);

    // Another user still finds a place.
    constexpr std::uint32_t kOtherUser = 4242;
    platform::ChildRun other;
    std::thread other_thread([&] { other = SendAsUser(kOtherUser, port, read, 1, ended[1]); });
    EXPECT_TRUE(WaitUntil([&] { return server.WaitingRequestCount() == 5; }, 20s));

    // The last open place is taken; root's settings change takes a kept one.
    HttpResponse root;
    std::atomic<bool> root_done{false};
    std::thread root_thread([&] {
        root = Request(port, "POST", "/api/config", R"({"LANGUAGE":"el"})");
        root_done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return root_done.load() || server.WaitingRequestCount() == 6; }, 20s));
    release();
    root_thread.join();
    other_thread.join();
    flooder.join();
    ::close(ended[0]);
    ::close(ended[1]);

    EXPECT_EQ(root.status, 200) << root.raw;
    ASSERT_TRUE(flood.finished);
    EXPECT_EQ(flood.exit_code, 0);
    auto codes = CountCodes(flood.output);
    EXPECT_EQ(codes["200"], 5) << flood.output;
    EXPECT_EQ(codes["503"], kFlood - 5) << flood.output;
    ASSERT_TRUE(other.finished);
    EXPECT_EQ(other.output, "200 ");
    // The held read ran first; root's change ran before any of the waiting reads.
    std::lock_guard lock(gate_mutex);
    ASSERT_GE(writes_seen.size(), 2u);
    EXPECT_EQ(writes_seen[0], 0u);
    EXPECT_EQ(writes_seen[1], 1u);
    server.Stop();
}

// Under a sustained flood of reads from an ordinary user, bounded in requests and time, root's
// control requests still go through.
TEST(AccessControl, RootsControlRequestsSucceedUnderAFloodFromAnotherUser) {
    HttpServerOptions options;
    options.request_workers = 1;
    options.max_active_handlers = 1;
    options.max_waiting_requests = 16;
    options.waiting_requests_reserved_for_administrators = 4;
    options.max_waiting_requests_per_user = 12;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    h.bridge.SetRetriever(DataKind::kSensors, [] { return Retrieved::Ok(R"({"s":1})"); });
    HttpServices services = h.services;
    services.peers = nullptr;
    services.admin_group = [] { return std::string("sudo"); };
    HttpServer server(services, options);
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());
    const std::string read = BuildRequest(port, "GET", "/api/sensors");
    int stop_pipe[2];
    ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);

    // The child keeps 96 requests in flight, each answered one replaced at once, until the test
    // closes the pipe, 200,000 requests were sent, or 60 s passed. It reports how many it sent.
    constexpr int kInFlight = 96;
    platform::ChildRun flood;
    std::atomic<bool> flood_done{false};
    std::thread flooder([&] {
        flood = platform::RunAsUser(
            platform::NobodyUid(), platform::NobodyGid(),
            [&](int out) {
                ::close(stop_pipe[1]);
                pollfd fds[kInFlight + 1];
                long sent = 0;
                auto open_one = [&](int i) {
                    fds[i] = {platform::ConnectToLoopback(port), POLLIN, 0};
                    if (fds[i].fd >= 0 && ::send(fds[i].fd, read.data(), read.size(), MSG_NOSIGNAL) ==
                                              static_cast<ssize_t>(read.size())) {
                        ++sent;
                    }
                };
                for (int i = 0; i < kInFlight; ++i) open_one(i);
                fds[kInFlight] = {stop_pipe[0], POLLIN, 0};
                timespec start{};
                ::clock_gettime(CLOCK_MONOTONIC, &start);
                for (;;) {
                    timespec now{};
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                    if (now.tv_sec - start.tv_sec > 60 || sent >= 200000) break;
                    if (::poll(fds, kInFlight + 1, 1000) < 0) break;
                    if (fds[kInFlight].revents != 0) break;
                    for (int i = 0; i < kInFlight; ++i) {
                        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
                        char buf[4096];
                        if (fds[i].fd >= 0 && ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) continue;
                        if (fds[i].fd >= 0) ::close(fds[i].fd);
                        open_one(i);
                    }
                }
                char text[32];
                const int len = std::snprintf(text, sizeof(text), "%ld", sent);
                return ::write(out, text, static_cast<std::size_t>(len)) == len ? 0 : 1;
            },
            90s);
        flood_done = true;
    });
    // The flood is on once the waiting queue holds requests (or the child could not start).
    const bool flooding =
        WaitUntil([&] { return server.WaitingRequestCount() > 0 || flood_done.load(); }, 20s) &&
        !flood_done.load();
    int succeeded = 0;
    for (int i = 0; i < 10 && flooding; ++i) {
        if (Request(port, "POST", "/api/config", R"({"LANGUAGE":"el"})").status == 200) ++succeeded;
    }
    ::close(stop_pipe[1]);
    flooder.join();
    ::close(stop_pipe[0]);
    if (!flood.started) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(flooding);
    ASSERT_TRUE(flood.finished);
    EXPECT_GE(succeeded, 9) << "requests sent by the flood: " << flood.output;
    server.Stop();
}

// One user may hold a share of the event streams; the others still get theirs.
TEST(AccessControl, EventStreamsAreSharedOutPerUser) {
    HttpServerOptions options;
    options.max_event_clients = 5;
    options.max_event_clients_per_user = 2;
    options.event_clients_reserved_for_administrators = 0;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    h.peers->SetPeerUid(1000);
    std::vector<std::unique_ptr<platform::TcpSocket>> held;
    auto open = [&](const char* target) {
        auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(h.port));
        if (!s) return std::string();
        s->SendAll(BuildRequest(h.port, "GET", target), 1000ms);
        // A stream's head, or a refusal, which ends with the connection.
        std::string head = ReadFrom(*s, 5000ms, [](const std::string& d) {
            return d.rfind("HTTP/1.1 200", 0) == 0 && d.find("\r\n\r\n") != std::string::npos;
        });
        held.push_back(std::make_unique<platform::TcpSocket>(std::move(*s)));
        return head;
    };
    EXPECT_NE(open("/api/stream").find("200 OK"), std::string::npos);
    EXPECT_NE(open("/api/update/events").find("200 OK"), std::string::npos);
    const std::string refused = open("/api/stream");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("each user may hold 2 of the 5 streams"), std::string::npos) << refused;

    h.peers->SetPeerUid(1001);
    EXPECT_NE(open("/api/stream").find("200 OK"), std::string::npos);
    EXPECT_NE(open("/api/stream").find("200 OK"), std::string::npos);
    h.peers->SetPeerUid(1002);
    EXPECT_NE(open("/api/stream").find("200 OK"), std::string::npos);
    EXPECT_NE(open("/api/stream").find("Too many event stream clients"), std::string::npos) << "all 5 taken";

    // A closed stream gives its slot back.
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 4; }));
    held.front().reset();
    h.peers->SetPeerUid(1000);
    std::string again;
    ASSERT_TRUE(WaitUntil([&] {
        h.server->SendHeartbeat();  // notices the closed client
        again = open("/api/stream");
        return again.find("200 OK") != std::string::npos;
    }));
}

// Opens event streams and keeps them open; each answer's head, or the refusal.
struct StreamOpener {
    explicit StreamOpener(ServerHarness& harness) : h(harness) {}
    std::string Open(const char* target = "/api/stream") {
        auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(h.port));
        if (!s) return std::string();
        s->SendAll(BuildRequest(h.port, "GET", target), 1000ms);
        // A stream's head, or a refusal, which ends with the connection.
        std::string head = ReadFrom(*s, 5000ms, [](const std::string& d) {
            return d.rfind("HTTP/1.1 200", 0) == 0 && d.find("\r\n\r\n") != std::string::npos;
        });
        held.push_back(std::make_unique<platform::TcpSocket>(std::move(*s)));
        return head;
    }
    ServerHarness& h;
    std::vector<std::unique_ptr<platform::TcpSocket>> held;
};

// Ordinary users holding every stream open to them leave the reserved ones to administrators:
// root, or a member of the administrators' group, still gets one.
TEST(AccessControl, AdministratorsGetAnEventStreamWhenOrdinaryUsersHoldTheRest) {
    HttpServerOptions options;
    options.max_event_clients = 5;
    options.max_event_clients_per_user = 2;
    options.event_clients_reserved_for_administrators = 2;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    h.peers->SetAdministrators({0, 1500});
    StreamOpener streams(h);
    h.peers->SetPeerUid(1000);
    EXPECT_NE(streams.Open().find("200 OK"), std::string::npos);
    EXPECT_NE(streams.Open("/api/update/events").find("200 OK"), std::string::npos);
    h.peers->SetPeerUid(1001);
    EXPECT_NE(streams.Open().find("200 OK"), std::string::npos);
    const std::string kept = streams.Open();
    EXPECT_EQ(kept.rfind("HTTP/1.1 503 ", 0), 0u) << kept;
    EXPECT_NE(kept.find("the last 2 of the 5 streams are kept for administrators"), std::string::npos)
        << kept;
    h.peers->SetPeerUid(std::nullopt);  // nobody can tell who: no administrator
    EXPECT_NE(streams.Open().find("kept for administrators"), std::string::npos);

    h.peers->SetPeerUid(1500);
    EXPECT_NE(streams.Open().find("200 OK"), std::string::npos);
    h.peers->SetPeerUid(0);
    EXPECT_NE(streams.Open("/api/update/events").find("200 OK"), std::string::npos);
    const std::string full = streams.Open();
    EXPECT_NE(full.find("Too many event stream clients\""), std::string::npos) << "all 5 taken: " << full;
}

}  // namespace
}  // namespace korvalis::service
