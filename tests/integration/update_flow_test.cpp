// Updates through the running service: a feed served on loopback from this test, a temporary
// install root, the update routes and the /api/update/events stream.
#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fake/loopback_http_server.h"
#include "platform/fake/test_ports.h"
#include "platform/sha256.h"
#include "startup_test_support.h"
#include "update_manifest.pb.h"

namespace startup_test {
namespace {

using korvalis::platform::fake::LoopbackHttpServer;
using korvalis::platform::fake::MakeReply;
using korvalis::platform::fake::StubReply;
using korvalis::platform::fake::StubRequest;
using korvalis::testing::HttpRequest;

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

// One open /api/update/events connection; everything it receives is kept (at most 4 MiB, for at
// most two minutes).
class EventStream {
  public:
    explicit EventStream(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A 100 ms receive timeout makes recv return regularly, so the reader loop rechecks stop_
        // and its two-minute deadline even when the stream is idle; the destructor's join
        // therefore waits about that long at most.
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If connect or send fails, no reader thread is started; Text() stays empty, WaitFor times
        // out, and the destructor still closes the socket.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        const std::string req = "GET /api/update/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: text/event-stream\r\n\r\n";
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
        // The reader thread is the only writer of text_. Text() copies the buffer under mutex_, so
        // tests can poll while bytes keep arriving.
        reader_ = std::thread([this] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            char buf[4096];
            while (!stop_.load() && std::chrono::steady_clock::now() < end) {
                ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
                // recv returning 0 means the service closed the stream. A timeout or signal
                // (EAGAIN, EWOULDBLOCK, EINTR) just loops back to the stop and deadline checks;
                // any other error ends reading.
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                    break;
                }
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
                // 4u << 20 is 4194304 bytes. The chunk that crosses this limit is still appended,
                // and then reading stops.
                if (text_.size() > (4u << 20)) break;
            }
        });
    }
    ~EventStream() {
        // The stop flag is set and the reader joined before the socket is closed, so the thread
        // never calls recv on a closed or reused descriptor.
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // WaitFor re-reads the whole buffer on each poll. It returns false if the needle has not
    // appeared within the timeout, which is 30 s unless the caller passes another value.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
        return PollUntil([&] { return Text().find(needle) != std::string::npos; }, timeout);
    }
    // The data of every "event: update" message, parsed.
    std::vector<Json::Value> Updates() {
        std::vector<Json::Value> out;
        const std::string text = Text();
        static const std::string kHead = "event: update\ndata: ";
        // Each search starts one past the previous header, so every "event: update" message is
        // visited once and in stream order.
        for (std::size_t at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at + 1)) {
            const std::size_t start = at + kHead.size();
            const std::size_t end = text.find("\n\n", start);
            // A message whose blank-line terminator has not arrived yet is still being received.
            // No complete message can follow it, so the scan stops there instead of parsing a
            // fragment.
            if (end == std::string::npos) break;
            out.push_back(Parse(text.substr(start, end - start)));
        }
        return out;
    }

  private:
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
};

class UpdateFlowTest : public ServiceRun {
  protected:
    // The feed server must be running before StartService, because the service is given its origin
    // through FeedRoot(). The install root with its bin folder is created under pd_.
    void SetUp() override {
        ServiceRun::SetUp();
        ASSERT_TRUE(feed_server_.Start());
        http_port_ = korvalis::testing::FreeHttpStartPort();
        ASSERT_GT(http_port_, 0);
        install_ = pd_ / "install";
        fs::create_directories(install_ / "bin");
    }
    void TearDown() override {
        // Release runs before the feed server stops. This wakes any package request still parked
        // on feed_cv_, which would otherwise hold its handler for up to 30 s.
        Release();
        feed_server_.Stop();
        ServiceRun::TearDown();
    }

    std::string FeedRoot() const { return feed_server_.Origin() + "/feed"; }
    // Bodies are keyed by the request path the handler sees. Serve("libtool.so", ...) answers
    // "/feed/libtool.so", which matches a manifest package_url that is relative to FeedRoot().
    void Serve(const std::string& path, const std::string& body) {
        std::lock_guard lock(feed_mutex_);
        feed_["/feed/" + path] = body;
    }
    // Package requests wait until Release() (bounded), so a test can act while an update runs.
    void HoldPackages() {
        std::lock_guard lock(feed_mutex_);
        hold_ = true;
    }
    void Release() {
        std::lock_guard lock(feed_mutex_);
        hold_ = false;
        feed_cv_.notify_all();
    }
    std::size_t FeedRequests() const { return feed_server_.Requests().size(); }

    // The config fixes the HTTP port. The install root is always passed, and the feed root only
    // when with_feed is true; unsetenv removes any copy of the feed variable from this process's
    // own environment.
    void StartService(bool with_feed) {
        WriteConfig("HTTP_PORT=" + std::to_string(http_port_) + "\n");
        std::vector<std::pair<std::string, std::string>> env = {{"KORVALIS_INSTALL_ROOT", install_.string()}};
        if (with_feed) env.emplace_back("KORVALIS_FEED_ROOT", FeedRoot());
        ::unsetenv("KORVALIS_FEED_ROOT");
        Start(kService, env);
        // WaitForDashboard yields the port the service actually serves on. If it yields nothing,
        // the assertion prints the service's stdout.
        auto port = WaitForDashboard();
        ASSERT_TRUE(port) << Stdout();
        port_ = *port;
    }

    korvalis::testing::HttpReply Post(const std::string& path) {
        return HttpRequest(port_, "POST", path, "{}");
    }

    int http_port_ = 0;
    int port_ = 0;
    fs::path install_;
    std::mutex feed_mutex_;
    std::condition_variable feed_cv_;
    bool hold_ = false;
    std::map<std::string, std::string> feed_;
    // Each feed request is answered from feed_. The query string is stripped, so "/feed/x?y" finds
    // the body stored for "/feed/x"; unknown paths get a 404 with body "missing".
    LoopbackHttpServer feed_server_{[this](const StubRequest& r) {
        StubReply reply;
        const std::string path = r.target.substr(0, r.target.find('?'));
        std::unique_lock lock(feed_mutex_);
        // Only the manifest is exempt from holding, so a check still completes while package
        // downloads are paused. wait_for gives up after 30 s and then serves the request anyway.
        if (path != "/feed/manifest.pb") feed_cv_.wait_for(lock, 30s, [this] { return !hold_; });
        auto it = feed_.find(path);
        reply.raw = it == feed_.end() ? MakeReply(404, "missing", "text/plain")
                                      : MakeReply(200, it->second, "application/octet-stream");
        return reply;
    }};
};

// Sha256Hex yields hex text, and the manifest carries raw digest bytes, so each hex pair is turned
// into one byte: "a3" becomes 0xA3, and 64 hex characters become 32 bytes.
std::string Digest(const std::string& content) {
    const std::string hex = korvalis::platform::Sha256Hex(content);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A one-component manifest and its package are served. The service then checks, applies once while
// a second apply is refused, and reports completion on the event stream. The old file is kept as
// .bak, and a link planted at the temporary name is left untouched.
TEST_F(UpdateFlowTest, AnUpdateFromALoopbackFeedReplacesAComponentAndStreamsItsProgress) {
    const std::string package = "new library build\n";
    korvalis::update::Manifest m;
    m.set_channel("stable");
    m.set_timestamp_unix(1760000000);
    auto* c = m.add_components();
    c->set_name(korvalis::update::DLLS);
    c->set_version("2.0.0");
    c->set_package_url("libtool.so");
    c->set_sha256(Digest(package));
    c->set_size(package.size());
    c->mutable_install()->set_target("lib/libtool.so");
    c->mutable_install()->set_type("replace");
    Serve("manifest.pb", m.SerializeAsString());
    Serve("libtool.so", package);
    Write(install_ / "lib" / "libtool.so", "old library\n");
    // A link in the install folder under the name the updater once wrote through, to a file
    // outside it: never followed, that file keeps its content and mode.
    const fs::path victim = pd_ / "outside" / "victim";
    Write(victim, "precious\n");
    fs::permissions(victim, fs::perms(0600));
    // The link sits at lib/libtool.so.tmp and points to victim outside the install root. The later
    // checks show the update neither wrote through it nor changed victim's 0600 mode.
    fs::create_symlink(victim, install_ / "lib" / "libtool.so.tmp");

    ASSERT_NO_FATAL_FAILURE(StartService(true));
    EventStream events(port_);
    // The snapshot arrives first on a new stream. Waiting for it ensures later events are captured
    // by this subscriber.
    ASSERT_TRUE(events.WaitFor("event: snapshot")) << events.Text();

    auto check = Post("/api/update/check");
    ASSERT_EQ(check.status, 200) << check.body;
    Json::Value plan = Parse(check.body)["updates"];
    EXPECT_EQ(plan["channel"].asString(), "stable");
    EXPECT_EQ(plan["timestampUnix"].asInt64(), 1760000000);
    ASSERT_EQ(plan["components"].size(), 1u) << check.body;
    EXPECT_EQ(plan["components"][0]["name"].asString(), "DLLS");
    EXPECT_EQ(plan["components"][0]["availableVersion"].asString(), "2.0.0");
    // No version was recorded for the component before this run, so the plan reports an empty
    // installed version.
    EXPECT_EQ(plan["components"][0]["installedVersion"].asString(), "");
    ASSERT_TRUE(events.WaitFor("Updates available")) << events.Text();

    // The package download waits, so the second apply meets the first one running.
    HoldPackages();
    // While packages are held, the first apply returns 200 "started" at once, and the update stays
    // in progress.
    auto first = Post("/api/update/apply");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(Parse(first.body)["status"].asString(), "started");
    // The second apply meets the running update and is refused with 409. Release then lets the
    // held download finish.
    auto second = Post("/api/update/apply");
    EXPECT_EQ(second.status, 409) << second.body;
    Release();

    ASSERT_TRUE(events.WaitFor("Update completed successfully")) << events.Text();
    EXPECT_EQ(ReadAll(install_ / "lib" / "libtool.so"), package);
    // symlink_status does not follow links, so a regular file here shows the target was replaced
    // by a real file.
    EXPECT_EQ(fs::symlink_status(install_ / "lib" / "libtool.so").type(), fs::file_type::regular);
    EXPECT_EQ(ReadAll(install_ / "lib" / "libtool.so.bak"), "old library\n");
    EXPECT_EQ(ReadAll(victim), "precious\n");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0600));

    // The stream carried the stages in order, the component's own events under its key.
    std::vector<std::string> stages;
    bool component_events = false;
    double last_progress = -1;
    for (const auto& ev : events.Updates()) {
        const std::string stage = ev["stage"].asString();
        // Repeated consecutive stages collapse, so "downloading downloading applying" is recorded
        // as "downloading applying". InOrder then checks the expected sequence against the joined
        // names.
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
        if (ev["componentId"].asString() == "DLLS") {
            component_events = true;
            EXPECT_GE(ev["progress"].asDouble(), 0.0);
            EXPECT_LE(ev["progress"].asDouble(), 1.0);
        }
        if (stage == "completed") {
            EXPECT_TRUE(ev["terminal"].asBool());
            last_progress = ev["progress"].asDouble();
        }
    }
    EXPECT_TRUE(component_events) << events.Text();
    // last_progress stays -1 unless some "completed" event was seen, so this also fails if no
    // completed stage was streamed.
    EXPECT_EQ(last_progress, 1.0);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), "completed");
    std::string joined;
    for (const auto& s : stages) joined += s + " ";
    EXPECT_TRUE(InOrder(joined, {"checking", "preparing", "downloading", "applying", "completed"}));

    // The version routes know the new version.
    auto version = HttpRequest(port_, "GET", "/api/version");
    ASSERT_EQ(version.status, 200);
    Json::Value v = Parse(version.body);
    EXPECT_EQ(v["dlls"]["installed"].asString(), "2.0.0") << version.body;
    EXPECT_TRUE(v["dlls"]["isLatest"].asBool()) << version.body;
    EXPECT_FALSE(v["service"]["installed"].asString().empty()) << version.body;

    // A late subscriber gets the versions in its snapshot and the final events replayed.
    EventStream late(port_);
    // A new subscriber must see the completion message without any new update running, which shows
    // the final events are replayed to it.
    ASSERT_TRUE(late.WaitFor("Update completed successfully")) << late.Text();
    EXPECT_NE(late.Text().find("\"DLLS\""), std::string::npos);

    // Nothing is left to install: the apply route checks afresh and finds nothing.
    auto again = Post("/api/update/apply");
    // The earlier update installed the manifest's only component. A fresh check finds nothing to
    // install, and the route answers 400.
    EXPECT_EQ(again.status, 400) << again.body;

    EXPECT_EQ(Stop(), 0);
}

// The manifest body is built with an explicit length of 25 because the literal contains a NUL byte
// that would otherwise end the string early. The check must fail with 502, emit a terminal
// "failed" event, and leave the installed file as it was.
TEST_F(UpdateFlowTest, FeedFailuresAreReportedAsFailures) {
    // Garbage where the manifest should be: the check fails, nothing is installed.
    Serve("manifest.pb", std::string("\xff\xfe\x00garbage, not a manifest", 25));
    Write(install_ / "lib" / "libtool.so", "old library\n");
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    EventStream events(port_);
    ASSERT_TRUE(events.WaitFor("event: snapshot")) << events.Text();

    auto check = Post("/api/update/check");
    EXPECT_EQ(check.status, 502) << check.body;
    EXPECT_EQ(Parse(check.body)["error"].asString(), "Failed to parse manifest protobuf") << check.body;
    ASSERT_TRUE(events.WaitFor("\"stage\":\"failed\"")) << events.Text();
    const auto updates = events.Updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(updates.back()["terminal"].asBool());
    auto apply = Post("/api/update/apply");
    // The failed check produced no plan, so apply has nothing to install and answers 400.
    EXPECT_EQ(apply.status, 400) << apply.body;
    EXPECT_EQ(ReadAll(install_ / "lib" / "libtool.so"), "old library\n");
    EXPECT_EQ(Stop(), 0);
}

// Without a feed root the check is refused with 503 and makes no request. A later subscriber then
// sees no failure, and /api/version still reports the running service as installed.
TEST_F(UpdateFlowTest, WithoutAFeedACheckFetchesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartService(false));
    auto check = Post("/api/update/check");
    EXPECT_EQ(check.status, 503) << check.body;
    EXPECT_EQ(Parse(check.body)["error"].asString(), "no update feed configured") << check.body;
    EXPECT_FALSE(Parse(check.body)["feedConfigured"].asBool()) << check.body;
    // Zero requests at the loopback server confirms the service never contacted a feed.
    EXPECT_EQ(FeedRequests(), 0u);
    // Nothing failed: a later visitor is not shown a failed update.
    EventStream late(port_);
    // The snapshot is awaited first so the following two-second window covers the events replayed
    // right after it.
    ASSERT_TRUE(late.WaitFor("event: snapshot")) << late.Text();
    // Replayed events follow the snapshot at once; none may say "failed".
    EXPECT_FALSE(late.WaitFor("failed", 2s)) << late.Text();

    // What runs is installed: this program and its web UI folder never read "not installed";
    // whether it is the latest nobody knows without a feed.
    auto version = HttpRequest(port_, "GET", "/api/version");
    ASSERT_EQ(version.status, 200);
    Json::Value v = Parse(version.body);
    EXPECT_FALSE(v["service"]["installed"].asString().empty()) << version.body;
    // With no feed there is nothing to compare against, so isLatest is null rather than true or
    // false.
    EXPECT_TRUE(v["service"]["isLatest"].isNull()) << version.body;
    // This checks the "lhm" entry only when that binary exists in the build's bin folder.
    if (fs::exists(fs::path(KORVALIS_BIN_DIR) / "KorvalisLHMService")) {
        EXPECT_EQ(v["lhm"]["installed"].asString(), "Unknown") << version.body;
    }
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace startup_test
