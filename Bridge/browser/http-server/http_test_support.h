// Test helpers: raw loopback HTTP client, recording fakes of the services, a server harness.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "grpc_bridge.h"
#include "http_server.h"
#include "platform/fake/fake_peer_identity.h"
#include "platform/tcp_socket.h"
#include "platform/text_parse.h"
#include "service_interfaces.h"

namespace korvalis::service::testing {

using namespace std::chrono_literals;

// Polls `done` every 2 ms until it holds or the timeout passes. The extra check after the loop
// counts a condition that became true during the last sleep, so false means it still failed at the
// deadline.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// `text` parsed as JSON; a test failure when it is not JSON.
inline Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    // A parse failure is a non-fatal test failure that shows the parser's errors and the text. The
    // returned value is whatever the reader left, so the test keeps running.
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << errs << "\n" << text;
    return v;
}

// Owns a fresh directory under the system temp folder for one test and deletes it with all its
// contents on destruction.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvalis-http-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
        // directory, which is why the template is held in a writable string.
        char* made = ::mkdtemp(tmpl.data());
        path_ = made != nullptr ? made : tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct HttpResponse {
    // Stays 0 when nothing was read or the status line is shorter than 12 characters.
    int status = 0;
    std::string status_line;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;
};

// Splits at the first blank line: the text before it is the head and the text after it is the
// body. With no blank line the whole text is the head and the body is empty.
inline HttpResponse ParseResponse(const std::string& raw) {
    HttpResponse r;
    r.raw = raw;
    std::size_t head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end);
    r.body = head_end == std::string::npos ? std::string() : raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    // Takes the three characters after "HTTP/1.1 ": for "HTTP/1.1 404 Not Found", substr(9, 3) is
    // "404", so status is 404.
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? head.size() : end + 2;
        std::size_t colon = line.find(':');
        // Header lines without a colon are skipped.
        if (colon == std::string::npos) continue;
        const std::string name = platform::AsciiLower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names are lower-cased for lookup and values lose only leading spaces. A repeated header
        // keeps its last value because the map assignment overwrites.
        r.headers[name] = value;
    }
    return r;
}

// Reads until the peer closes, the predicate holds or the deadline passes.
inline std::string ReadFrom(platform::TcpSocket& s, std::chrono::milliseconds timeout,
                            const std::function<bool(const std::string&)>& enough = nullptr) {
    std::string data;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The predicate is checked before each receive, so a predicate that already holds on empty
        // data returns at once without reading.
        if (enough && enough(data)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Waits for the time left but never less than 1 ms, so rounding the remainder down to zero
        // still gives a real wait rather than a zero-length one.
        auto r = s.Receive(buf, sizeof(buf), std::max(left, 1ms));
        if (r.status == platform::IoStatus::kOk) {
            data.append(buf, r.bytes);
        } else if (r.status != platform::IoStatus::kTimeout) {
            break;
        }
    }
    return data;
}

// Opens one loopback connection per call, and a port that cannot be connected returns a default
// response with status 0. It reads with no predicate, so it returns only when the server ends the
// connection or the timeout expires.
inline HttpResponse RawRequest(int port, std::string_view bytes, std::chrono::milliseconds timeout = 5000ms) {
    auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(port));
    if (!s) return {};
    s->SendAll(bytes, timeout);
    return ParseResponse(ReadFrom(*s, timeout));
}

inline std::string BuildRequest(int port, const std::string& method, const std::string& target,
                                const std::string& body = {}, const std::string& extra_headers = {}) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    r += extra_headers;
    // POST always gets a Content-Length, with "Content-Length: 0" for an empty body. Other methods
    // get one only when they carry a body.
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return r;
}

inline HttpResponse Request(int port, const std::string& method, const std::string& target,
                            const std::string& body = {}, const std::string& extra_headers = {}) {
    return RawRequest(port, BuildRequest(port, method, target, body, extra_headers));
}

// ---- fakes ---------------------------------------------------------------------------------

class FakeIdentityStore : public IIdentityStore {
  public:
    // result.success mirrors fail_query. A successful query with row set to nullopt through Set
    // acts as the empty table the interface describes.
    std::optional<IdentityNames> QueryIdentity(StoreResult& result) override {
        std::lock_guard lock(mutex);
        result.success = !fail_query;
        if (fail_query) return std::nullopt;
        return row;
    }
    StoreResult StoreIdentity(const std::string& company, const std::string& user) override {
        std::lock_guard lock(mutex);
        // Counted before the failure check, so store_calls includes failed attempts, and a failure
        // leaves row unchanged.
        ++store_calls;
        if (fail_store) return {false, "disk full"};
        row = IdentityNames{company, user};
        return {true, {}};
    }
    void Set(std::optional<IdentityNames> r) {
        std::lock_guard lock(mutex);
        row = std::move(r);
    }
    // The public fields are shared with server threads. Set takes this lock, so it can replace the
    // row while a request is reading it.
    std::mutex mutex;
    std::optional<IdentityNames> row = IdentityNames{"Acme", "Jane Doe"};
    bool fail_query = false;
    bool fail_store = false;
    int store_calls = 0;
};

class FakeKeyStore : public IProductKeyStore {
  public:
    std::optional<std::string> ReadString(const std::string& subkey, const std::string& name) override {
        std::lock_guard lock(mutex);
        // Flattens subkey and name into one map key joined by a backslash: ("Components", "X")
        // becomes Components\X, and the product key "" with "X" becomes \X.
        auto it = strings.find(subkey + "\\" + name);
        if (it == strings.end()) return std::nullopt;
        return it->second;
    }
    bool SetDword(const std::string& subkey, const std::string& name, std::uint32_t value) override {
        std::lock_guard lock(mutex);
        // Always succeeds. Tests inspect dwords, keyed the same way as strings, to see what was
        // written.
        dwords[subkey + "\\" + name] = value;
        return true;
    }
    std::mutex mutex;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> dwords;
};

// GetEffective is not overridden, so the interface default returns nullopt and the raw value
// stands.
class FakeSettingsStore : public ISettingsStore {
  public:
    std::optional<std::string> GetRaw(const std::string& key) override {
        std::lock_guard lock(mutex);
        auto it = raw.find(key);
        if (it == raw.end()) return std::nullopt;
        return it->second;
    }
    bool WriteCanonicalConfig(const std::unordered_map<std::string, std::string>& updates) override {
        std::lock_guard lock(mutex);
        // Every update set is appended to writes before the failure check, so failed writes are
        // recorded too. Only successful ones change raw.
        writes.push_back(updates);
        if (fail_write) return false;
        for (const auto& [k, v] : updates) raw[k] = v;
        return true;
    }
    // Reports success or failure without touching any stored value.
    bool Reload() override { return !fail_reload; }
    std::mutex mutex;
    std::map<std::string, std::string> raw;
    std::vector<std::unordered_map<std::string, std::string>> writes;
    bool fail_write = false;
    bool fail_reload = false;
};

class FakeCheEngine : public ICheEngine {
  public:
    CheEngineStatus GetStatus() override { return status; }
    double GetFeedbackReliability() override { return 1.0; }
    bool IsDecisionPipelineEnabled() override { return pipeline; }
    std::vector<EarlyWarningRecord> GetEarlyWarnings() override {
        // With the pipeline off, warnings and alarms come back empty whatever the stored lists
        // hold.
        return pipeline ? warnings : decltype(warnings){};
    }
    std::vector<AlarmRecord> GetActiveAlarms() override { return pipeline ? alarms : decltype(alarms){}; }
    std::string GetBottleneckJson() override { return R"({"bottlenecks":[]})"; }
    std::string GetDegradationJson() override { return R"({"degradation":{}})"; }
    std::string GetCloudStatsJson() override { return R"({"cloud":{}})"; }
    std::string GetHealthPredictionsJson() override { return R"({"predictions":[]})"; }
    std::vector<std::string> GetModelRecommendations() override { return recommendations; }
    FeedbackOutcome SubmitUserFeedback(const std::string& id, bool incorrect) override {
        // Throws before taking the lock when throw_feedback is set. An id in unknown_ids returns
        // kUnknownAnomaly with nothing appended, and any other id is appended to feedback with its
        // verdict.
        if (throw_feedback) throw std::runtime_error("learner unavailable");
        std::lock_guard lock(mutex);
        if (unknown_ids.count(id)) return FeedbackOutcome::kUnknownAnomaly;
        feedback.emplace_back(id, incorrect);
        return FeedbackOutcome::kRecorded;
    }
    ResolveOutcome ResolveAnomaly(const std::string& id, const std::string& resolution) override {
        // Returns resolve_outcome whatever the id or resolution, kNotSupported unless a test sets
        // it.
        return resolve_outcome;
    }
    std::mutex mutex;
    CheEngineStatus status;
    bool pipeline = true;
    std::vector<EarlyWarningRecord> warnings;
    std::vector<AlarmRecord> alarms;
    std::vector<std::string> recommendations;
    bool throw_feedback = false;
    std::set<std::string> unknown_ids;
    std::vector<std::pair<std::string, bool>> feedback;
    ResolveOutcome resolve_outcome = ResolveOutcome::kNotSupported;
};

class FakeExplainer : public IAlertExplainer {
  public:
    std::string BuildDescription(const AlertTextInput& in, const std::string& extra,
                                 const std::vector<std::string>&) override {
        // Fixed texts built from the metric and the cause process. The signals are ignored, and
        // extra is appended on its own line only when non-empty.
        return "EN: " + in.metric + " high\nΕΛ: υψηλή τιμή " + in.cause_process +
               (extra.empty() ? "" : "\n" + extra);
    }
    std::string BuildRecommendedAction(const AlertTextInput&, const std::vector<std::string>&) override {
        return "EN: close it\nEL: κλείστε το";
    }
};

class FakeUpdateService : public IUpdateService {
  public:
    std::uint64_t AddEventListener(std::function<void(const UpdateEventInfo&)> l) override {
        std::lock_guard lock(mutex);
        // Pre-increment makes the first id 1, so 0 is never handed out.
        listeners[++next_id] = std::move(l);
        return next_id;
    }
    void RemoveEventListener(std::uint64_t id) override {
        std::lock_guard lock(mutex);
        listeners.erase(id);
    }
    UpdatePlanInfo GetLastPlan() override {
        std::lock_guard lock(mutex);
        return plan;
    }
    std::optional<UpdatePlanInfo> CheckForUpdates() override {
        ++check_calls;
        std::lock_guard lock(mutex);
        // A set check_result also becomes plan, so GetLastPlan reflects the last successful check.
        // A nullopt result leaves plan as it was.
        if (check_result) plan = *check_result;
        return check_result;
    }
    std::optional<UpdatePlanInfo> CheckForUpdates(std::string& failure) override {
        // Calls the other overload before locking, because that one takes the same non-recursive
        // mutex itself. failure is empty when a plan came back, otherwise check_failure.
        auto result = CheckForUpdates();
        std::lock_guard lock(mutex);
        failure = result ? std::string() : check_failure;
        return result;
    }
    void RequestManualApply() override { ++manual_requests; }
    void ApplyUpdates(const UpdatePlanInfo&) override {
        ++apply_calls;
        std::unique_lock lock(gate_mutex);
        // Blocks until released is true. released starts true, so an apply returns at once unless
        // a test clears the flag under gate_mutex to hold an apply in progress and then calls
        // Release.
        gate_cv.wait(lock, [this] { return released; });
    }
    InstalledVersionsInfo GetInstalledVersions() override {
        std::lock_guard lock(mutex);
        return installed;
    }
    void Emit(const UpdateEventInfo& e) {
        // Copies the listeners under the lock and calls them unlocked, so a listener that adds or
        // removes listeners does not deadlock on mutex. A listener removed during Emit may still
        // receive this event.
        std::vector<std::function<void(const UpdateEventInfo&)>> copy;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, l] : listeners) copy.push_back(l);
        }
        for (auto& l : copy) l(e);
    }
    void Release() {
        std::lock_guard lock(gate_mutex);
        released = true;
        gate_cv.notify_all();
    }
    std::size_t ListenerCount() {
        std::lock_guard lock(mutex);
        return listeners.size();
    }

    std::mutex mutex;
    std::map<std::uint64_t, std::function<void(const UpdateEventInfo&)>> listeners;
    std::uint64_t next_id = 0;
    UpdatePlanInfo plan;
    std::optional<UpdatePlanInfo> check_result;
    std::string check_failure;  // why a check without a result found none
    InstalledVersionsInfo installed;
    std::atomic<int> check_calls{0};
    std::atomic<int> manual_requests{0};
    std::atomic<int> apply_calls{0};
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool released = true;
};

// A running server on 127.0.0.1 with every fake attached and the fixture web UI.
struct ServerHarness {
    // Wires every fake into services, then starts the server with port 0 and reads the bound port
    // back with Port(). Get and Post connect to that port. started records whether Start succeeded
    // so tests can assert it.
    explicit ServerHarness(HttpServerOptions options = {}, bool with_bridge = true) {
        services.identity = &identity;
        services.keys = &keys;
        services.settings = &settings;
        services.che = &che;
        services.explainer = &explainer;
        services.updates = &updates;
        services.program_version = "1.0.0.0";
        // A stop request only increments the counter.
        services.request_service_stop = [this] { ++stop_requests; };
        // The pointer is shared with services, so tests configure the same FakePeerIdentity
        // instance the server consults.
        services.peers = peers;
        // The lambda reads admin_group at call time, so a test can change the member after
        // construction.
        services.admin_group = [this] { return admin_group; };
        server = std::make_unique<HttpServer>(services, options);
        ui_root = std::string(KORVALIS_FIXTURES_DIR) + "/webui";
        started = server->Start(0, ui_root);
        port = server->Port();
        // The bridge is attached after Start; with with_bridge false no bridge is attached.
        if (with_bridge) server->SetBridge(&bridge);
    }
    HttpResponse Get(const std::string& target, const std::string& headers = {}) {
        return Request(port, "GET", target, {}, headers);
    }
    HttpResponse Post(const std::string& target, const std::string& body = {},
                      const std::string& headers = {}) {
        return Request(port, "POST", target, body, headers);
    }

    FakeIdentityStore identity;
    FakeKeyStore keys;
    FakeSettingsStore settings;
    FakeCheEngine che;
    FakeExplainer explainer;
    FakeUpdateService updates;
    std::atomic<int> stop_requests{0};
    // Every connection is root's unless a test says otherwise.
    std::shared_ptr<platform::FakePeerIdentity> peers = std::make_shared<platform::FakePeerIdentity>();
    std::string admin_group = "sudo";
    HttpServices services;
    GrpcBridge bridge;
    std::string ui_root;
    // Members are destroyed in reverse order, so the server goes away before the fakes, bridge and
    // services it points to.
    std::unique_ptr<HttpServer> server;
    bool started = false;
    int port = 0;
};

}  // namespace korvalis::service::testing
