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
#include <functional>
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

// Sends `count` requests (at most 64), all before any answer is read, each connection
// half-closed after its request when `half_close` (as `nc -N` and socat do). Each answer's status
// code goes to `out` in sending order ("503 200 ..."). Plain system calls only, fit for a
// RunAsUser child.
int SendBatch(std::uint16_t port, const std::string& request, int count, bool half_close, int out) {
    constexpr int kMax = 64;
    count = std::min(count, kMax);
    pollfd fds[kMax];
    for (pollfd& p : fds) p = {-1, POLLIN, 0};
    auto fail = [&](int code) {
        for (const pollfd& p : fds)
            if (p.fd >= 0) ::close(p.fd);
        return code;
    };
    char head[kMax][13] = {};
    std::size_t got[kMax] = {};
    for (int i = 0; i < count; ++i) {
        fds[i].fd = platform::ConnectToLoopback(port);
        if (fds[i].fd < 0) return fail(3);
        if (::send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return fail(4);
        }
        if (half_close && ::shutdown(fds[i].fd, SHUT_WR) != 0) return fail(4);
    }
    for (int open = count; open > 0;) {
        if (::poll(fds, static_cast<nfds_t>(count), 30000) <= 0) return fail(5);
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
            for (ssize_t k = 0; k < n && got[i] < 12; ++k) head[i][got[i]++] = buf[k];
            if (n > 0) continue;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (int i = 0; i < count; ++i) {
        // "HTTP/1.1 200": the code is bytes 9 to 11.
        char code[4] = {head[i][9], head[i][10], head[i][11], ' '};
        if (::write(out, code, sizeof(code)) != static_cast<ssize_t>(sizeof(code))) return 7;
    }
    return 0;
}

// One request and its whole answer, written to `out`; the sending side is shut after the
// request when `half_close`. Plain system calls only, fit for a RunAsUser child.
int Exchange(std::uint16_t port, const std::string& request, bool half_close, int out) {
    const int s = platform::ConnectToLoopback(port);
    if (s < 0) return 3;
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(s);
        return 4;
    }
    if (half_close) ::shutdown(s, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof(buf), 0)) > 0) {
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(s);
    return n == 0 ? 0 : 5;
}

// Runs `body` in this process as its own user and returns what it wrote (a few KiB at most).
std::string RunHere(const std::function<int(int out)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const int rc = body(fds[1]);
    ::close(fds[1]);
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return rc == 0 ? output : "exit " + std::to_string(rc);
}

std::map<std::string, int> CountCodes(const std::string& codes) {
    std::map<std::string, int> counts;
    for (std::size_t i = 0; i + 3 <= codes.size(); i += 4) ++counts[codes.substr(i, 3)];
    return counts;
}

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

    platform::ChildRun refused =
        platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(),
                            [&](int out_fd) { return Exchange(port, stop, false, out_fd); });
    if (!refused.started) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(refused.finished);
    ASSERT_EQ(refused.exit_code, 0);
    HttpResponse r = ParseResponse(refused.output);
    EXPECT_EQ(r.status, 403) << refused.output;
    EXPECT_NE(r.body.find("(uid " + std::to_string(platform::NobodyUid()) + ")"), std::string::npos)
        << r.body;
    EXPECT_EQ(h.stop_requests.load(), 0);

    platform::ChildRun reading =
        platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(),
                            [&](int out_fd) { return Exchange(port, read, false, out_fd); });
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

// A client that half-closes its connection right after the request, as `nc -N`, socat and many
// scripts do, is still known: the service's own user (or root) gets its control requests
// through, all at once, and another user is refused by name rather than as an unknown caller.
TEST(AccessControl, HalfClosedRequestsAreJudgedByWhoSentThem) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    HttpServices services = h.services;
    services.peers = nullptr;  // the live platform answer
    services.admin_group = [] { return std::string("sudo"); };
    HttpServer server(services);
    ASSERT_TRUE(server.Start(0, h.ui_root));
    server.SetBridge(&h.bridge);
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());
    const std::string stop = BuildRequest(port, "POST", "/api/service/stop");
    const std::string access = BuildRequest(port, "GET", "/api/access");
    constexpr int kAtOnce = 24;

    const std::string own = RunHere([&](int out) { return SendBatch(port, stop, kAtOnce, true, out); });
    EXPECT_EQ(CountCodes(own)["202"], kAtOnce) << own;
    EXPECT_EQ(h.stop_requests.load(), kAtOnce);
    Json::Value mine =
        ParseJson(ParseResponse(RunHere([&](int out) { return Exchange(port, access, true, out); })).body);
    EXPECT_TRUE(mine["canChange"].asBool()) << mine;

    platform::ChildRun refused =
        platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(),
                            [&](int out) { return SendBatch(port, stop, kAtOnce, true, out); });
    if (!refused.started) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(refused.finished);
    ASSERT_EQ(refused.exit_code, 0);
    EXPECT_EQ(CountCodes(refused.output)["403"], kAtOnce) << refused.output;
    EXPECT_EQ(h.stop_requests.load(), kAtOnce);
    platform::ChildRun asked =
        platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(),
                            [&](int out) { return Exchange(port, access, true, out); });
    ASSERT_TRUE(asked.finished);
    Json::Value theirs = ParseJson(ParseResponse(asked.output).body);
    EXPECT_FALSE(theirs["canChange"].asBool());
    EXPECT_NE(
        theirs["reason"].asString().find("(uid " + std::to_string(platform::NobodyUid()) + ") is not root"),
        std::string::npos)
        << theirs;
    server.Stop();
}

// Reads that stay in their handler until the test lets them go, each noting how many settings
// writes had been made when it began: the order in which the one worker took its requests.
struct HeldReads {
    explicit HeldReads(FakeSettingsStore& store) : settings(store) {}
    Retrieved Hold() {
        std::unique_lock lock(mutex);
        {
            std::lock_guard writes(settings.mutex);
            writes_seen.push_back(settings.writes.size());
        }
        cv.notify_all();
        cv.wait(lock, [&] { return all_go || let_go > 0; });
        if (!all_go) --let_go;
        return Retrieved::Ok(R"({"s":1})");
    }
    void LetOneGo() {
        std::lock_guard lock(mutex);
        ++let_go;
        cv.notify_all();
    }
    void LetAllGo() {
        std::lock_guard lock(mutex);
        all_go = true;
        cv.notify_all();
    }
    std::vector<std::size_t> Seen() {
        std::lock_guard lock(mutex);
        return writes_seen;
    }

    FakeSettingsStore& settings;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::size_t> writes_seen;
    int let_go = 0;
    bool all_go = false;
};

// Requests on connections the test holds open; each answer is read as it comes, and a
// connection's answer is complete when the server closes it.
class HeldClients {
  public:
    explicit HeldClients(int port) : port_(static_cast<std::uint16_t>(port)) {}
    bool Send(const std::string& request) {
        auto s = platform::ConnectLoopback(port_);
        if (!s || !s->SendAll(request, 5000ms).ok()) return false;
        clients_.push_back(Client{std::move(*s), {}, false});
        return true;
    }
    std::size_t Sent() const { return clients_.size(); }
    // How many answers are complete, reading what has come.
    std::size_t Ended() {
        std::size_t ended = 0;
        for (Client& c : clients_) {
            char buf[4096];
            while (!c.ended) {
                auto r = c.socket.ReceiveNow(buf, sizeof(buf));
                if (r.status == platform::IoStatus::kWouldBlock) break;
                if (r.ok() && r.bytes > 0) {
                    c.data.append(buf, r.bytes);
                    continue;
                }
                c.ended = true;
            }
            ended += c.ended;
        }
        return ended;
    }
    // The status codes of the complete answers, counted.
    std::map<int, int> Codes() {
        Ended();
        std::map<int, int> codes;
        for (const Client& c : clients_)
            if (c.ended) ++codes[ParseResponse(c.data).status];
        return codes;
    }
    std::string Answer(std::size_t i) {
        Ended();
        return clients_.at(i).data;
    }

  private:
    struct Client {
        platform::TcpSocket socket;
        std::string data;
        bool ended = false;
    };
    std::uint16_t port_;
    std::vector<Client> clients_;
};

// The queue of the tests below: one worker, a few waiting places of which the last are kept for
// administrators, and a share for each user. Callers are named by the test.
HttpServerOptions SmallQueue(std::size_t places, std::size_t kept, std::size_t per_user) {
    HttpServerOptions options;
    options.request_workers = 1;
    options.max_active_handlers = 1;
    options.max_waiting_requests = places;
    options.waiting_requests_reserved_for_administrators = kept;
    options.max_waiting_requests_per_user = per_user;
    options.request_queue_wait = 120s;
    return options;
}

// An ordinary user who floods the server gets its share of the waiting places; other users fill
// the rest of the open places and the next one is turned away, yet an administrator still gets
// one of the places kept for administrators and is served before everyone waiting.
TEST(AccessControl, AFloodFromOneUserLeavesOthersAndTheAdministratorsTheirPlaces) {
    ServerHarness h(SmallQueue(8, 2, 4));
    ASSERT_TRUE(h.started);
    HeldReads reads(h.settings);
    h.bridge.SetRetriever(DataKind::kSensors, [&] { return reads.Hold(); });
    auto& server = *h.server;
    const std::string read = BuildRequest(h.port, "GET", "/api/sensors");
    auto waiting = [&](std::size_t n) {
        return WaitUntil([&] { return server.WaitingRequestCount() == n; }, 20s);
    };

    // One read held in the handler, four waiting (the user's share), the other seven turned away.
    constexpr int kFlood = 12;
    h.peers->SetPeerUid(1000);
    HeldClients flood(h.port);
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(flood.Send(read));
    ASSERT_TRUE(WaitUntil(
        [&] { return flood.Ended() + server.WaitingRequestCount() + server.ActiveHandlerCount() == kFlood; },
        20s));
    EXPECT_EQ(server.WaitingRequestCount(), 4u);
    EXPECT_EQ(server.ActiveHandlerCount(), 1u);
    EXPECT_EQ(flood.Ended(), std::size_t{kFlood - 5});

    // Another user takes the last two open places; a third finds only the kept ones.
    h.peers->SetPeerUid(1001);
    HeldClients other(h.port);
    ASSERT_TRUE(other.Send(read) && other.Send(read));
    EXPECT_TRUE(waiting(6));
    h.peers->SetPeerUid(1002);
    HeldClients third(h.port);
    ASSERT_TRUE(third.Send(read));
    ASSERT_TRUE(WaitUntil([&] { return third.Ended() == 1; }, 20s));
    EXPECT_NE(third.Answer(0).find("Server busy"), std::string::npos) << third.Answer(0);

    // Root's settings change takes a kept place.
    h.peers->SetPeerUid(0);
    HeldClients root(h.port);
    ASSERT_TRUE(root.Send(BuildRequest(h.port, "POST", "/api/config", R"({"LANGUAGE":"el"})")));
    EXPECT_TRUE(WaitUntil([&] { return server.WaitingRequestCount() == 7 || root.Ended() == 1; }, 20s));
    EXPECT_EQ(server.WaitingRequestCount(), 7u) << root.Answer(0);

    reads.LetAllGo();
    for (HeldClients* c : {&flood, &other, &root}) {
        EXPECT_TRUE(WaitUntil([&] { return c->Ended() == c->Sent(); }, 20s));
    }
    EXPECT_EQ(root.Codes(), (std::map<int, int>{{200, 1}})) << root.Answer(0);
    EXPECT_EQ(flood.Codes(), (std::map<int, int>{{200, 5}, {503, kFlood - 5}}));
    EXPECT_EQ(other.Codes(), (std::map<int, int>{{200, 2}}));
    // The held read ran first; root's change ran before any of the waiting reads.
    const std::vector<std::size_t> seen = reads.Seen();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0], 0u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1u) << "read " << i;
}

// Another user keeps every place open to it taken and refills each one as soon as it is
// answered; root's control requests, one after another, each take a kept place and run next.
TEST(AccessControl, RootsControlRequestsSucceedUnderAFloodFromAnotherUser) {
    ServerHarness h(SmallQueue(16, 4, 12));
    ASSERT_TRUE(h.started);
    HeldReads reads(h.settings);
    h.bridge.SetRetriever(DataKind::kSensors, [&] { return reads.Hold(); });
    auto& server = *h.server;
    const std::string read = BuildRequest(h.port, "GET", "/api/sensors");
    const std::string change = BuildRequest(h.port, "POST", "/api/config", R"({"LANGUAGE":"el"})");

    // The flood's share (12 waiting) and one in the handler, and three more that are turned away
    // each round; the twelve open places are then all the flood's.
    constexpr std::size_t kInFlight = 16, kHeld = 13;
    HeldClients flood(h.port);
    auto refill = [&] {
        h.peers->SetPeerUid(1000);
        while (flood.Sent() - flood.Ended() < kInFlight) {
            if (!flood.Send(read)) return false;
        }
        // Settled once every request is placed or answered: held ones stay, refused ones end.
        return WaitUntil(
            [&] {
                return server.WaitingRequestCount() == kHeld - 1 && server.ActiveHandlerCount() == 1 &&
                       flood.Sent() - flood.Ended() == kHeld;
            },
            20s);
    };
    constexpr std::size_t kRounds = 10;
    std::size_t succeeded = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(refill());
        h.peers->SetPeerUid(0);
        HeldClients root(h.port);
        ASSERT_TRUE(root.Send(change));
        const bool placed =
            WaitUntil([&] { return server.WaitingRequestCount() == kHeld || root.Ended() == 1; }, 20s) &&
            root.Ended() == 0;
        h.peers->SetPeerUid(1000);
        EXPECT_TRUE(placed) << "root was turned away: " << root.Answer(0);
        if (!placed) break;
        // The read in the handler ends: root's change must be next, before any waiting read.
        const std::size_t reads_before = reads.Seen().size();
        reads.LetOneGo();
        ASSERT_TRUE(WaitUntil([&] { return root.Ended() == 1 || reads.Seen().size() > reads_before; }, 20s));
        const std::vector<std::size_t> seen = reads.Seen();
        if (seen.size() > reads_before && seen[reads_before] <= round) {
            ADD_FAILURE() << "a waiting read ran before root's change";
            break;
        }
        ASSERT_TRUE(WaitUntil([&] { return root.Ended() == 1; }, 20s));
        if (root.Codes()[200] == 1) ++succeeded;
    }
    EXPECT_EQ(succeeded, kRounds);
    reads.LetAllGo();
    EXPECT_TRUE(WaitUntil([&] { return flood.Ended() == flood.Sent(); }, 20s));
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
