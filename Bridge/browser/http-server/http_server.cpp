#include "http_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Core/shared-utils/logger.h"
#include "http_default_services.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kListenerToken = 0;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        default:
            return "Unknown";
    }
}

}  // namespace

// A complete response. `origin` is the only origin other pages may read it from: ours.
std::string BuildResponse(int status, std::string_view content_type, std::string_view body,
                          std::string_view origin) {
    std::string out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += ReasonPhrase(status);
    out += "\r\nContent-Type: ";
    out += content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nAccess-Control-Allow-Origin: ";
    out += origin;
    out +=
        "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
        "Pragma: no-cache\r\n"
        "Expires: 0\r\n"
        "Connection: close\r\n\r\n";
    out += body;
    return out;
}

std::string EventStreamHeader(std::string_view origin) {
    std::string out =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n"
        "Access-Control-Allow-Origin: ";
    out += origin;
    out +=
        "\r\n"
        "X-Accel-Buffering: no\r\n"
        "\r\n";
    return out;
}

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

struct HttpServer::Pending {
    platform::TcpSocket socket;
    RequestAssembler assembler;
    Clock::time_point deadline;
};

std::string ErrorJson(std::string_view text) { return "{\"error\":\"" + EscapeJson(text) + "\"}"; }

std::string StreamNumber(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

std::string FixedTwo(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f", v);
    return buf;
}

std::string StripBuildMetadata(std::string_view version) {
    return std::string(version.substr(0, version.find('+')));
}

HttpServer::HttpServer() : services_(ProcessHttpServices()) {}

HttpServer::HttpServer(HttpServices services, HttpServerOptions options)
    : services_(std::move(services)), options_(options) {}

HttpServer::~HttpServer() {
    Stop();
    // Handlers that outlived Stop's bounded wait still use this object: wait for them.
    std::unique_lock lock(handlers_mutex_);
    handlers_cv_.wait(lock, [this] { return active_handlers_ == 0; });
}

void HttpServer::SetServices(HttpServices services) { services_ = std::move(services); }
void HttpServer::SetOptions(HttpServerOptions options) { options_ = options; }

std::string HttpServer::GetPendingView() const {
    std::lock_guard lock(view_mutex_);
    return pending_view_;
}

bool HttpServer::Start(int port, const std::string& ui_root) {
    if (running_.load()) return false;
    ui_root_ = ui_root;
    port_ = port;
    if (port < 0 || port > 65535) {
        KLOG(HttpServer, Error, "Failed to bind socket to port {}", port);
        return false;
    }
    platform::TcpListener::ListenError error;
    if (!listener_.Listen(static_cast<std::uint16_t>(port), &error)) {
        using Step = platform::TcpListener::Step;
        switch (error.step) {
            case Step::kCreate:
                KLOG(HttpServer, Error, "Failed to create socket");
                break;
            case Step::kOptions:
                KLOG(HttpServer, Error, "Failed to set socket options");
                break;
            case Step::kNonBlocking:
                KLOG(HttpServer, Error, "Failed to set non-blocking mode");
                break;
            case Step::kBind:
                KLOG(HttpServer, Error, "Failed to bind socket to port {}", port);
                break;
            default:
                KLOG(HttpServer, Error, "Failed to listen on socket");
                break;
        }
        return false;
    }
    port_ = listener_.Port();
    own_origin_ = "http://127.0.0.1:" + std::to_string(port_);
    poller_ = std::make_unique<platform::SocketPoller>();
    if (!poller_->Valid() || !poller_->Add(listener_.NativeHandle(), kListenerToken)) {
        KLOG(HttpServer, Error, "Failed to listen on socket");
        listener_.Close();
        poller_.reset();
        return false;
    }

    running_.store(true);
    try {
        accept_thread_ = std::thread(&HttpServer::ServerLoop, this);
        heartbeat_thread_ = std::thread(&HttpServer::HeartbeatLoop, this);
    } catch (const std::system_error& e) {
        KLOG(HttpServer, Error, "[HTTP] Failed to start server threads: {}", e.what());
        Stop();
        return false;
    }

    if (services_.updates != nullptr) {
        try {
            update_listener_id_ = services_.updates->AddEventListener(
                [this](const UpdateEventInfo& ev) { HandleUpdateEvent(ev); });
        } catch (const std::exception& e) {
            update_listener_id_ = 0;
            KLOG(HttpServer, Warn, "[HTTP] Update listener not registered: {}", e.what());
        }
    }
    return true;
}

void HttpServer::Stop() {
    running_.store(false);
    if (update_listener_id_ != 0 && services_.updates != nullptr) {
        try {
            services_.updates->RemoveEventListener(update_listener_id_);
        } catch (...) {
        }
        update_listener_id_ = 0;
    }
    if (poller_) poller_->Wake();
    if (accept_thread_.joinable()) accept_thread_.join();
    {
        std::lock_guard lock(heartbeat_mutex_);
        heartbeat_cv_.notify_all();
    }
    if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
    listener_.Close();
    poller_.reset();

    CloseAllEventClients();

    // Wake handlers blocked on their sockets, then wait (bounded) for them to finish.
    {
        std::unique_lock lock(handlers_mutex_);
        for (auto* s : active_sockets_) s->Shutdown();
        if (!handlers_cv_.wait_for(lock, options_.stop_wait, [this] { return active_handlers_ == 0; })) {
            KLOG(HttpServer, Warn, "[HTTP] {} request handlers still running after stop", active_handlers_);
        }
    }
    std::thread apply;
    {
        std::lock_guard lock(apply_mutex_);
        apply = std::move(apply_thread_);
    }
    if (apply.joinable()) apply.join();
}

void HttpServer::ServerLoop() {
    std::map<std::uint64_t, Pending> pending;
    std::uint64_t next_token = 1;
    auto last_scan = Clock::now();
    while (running_.load()) {
        auto events = poller_->Wait(std::chrono::milliseconds(100));
        for (const auto& ev : events) {
            if (!running_.load()) break;
            if (ev.token == kListenerToken) {
                AcceptPending(pending, next_token);
            } else {
                ReadPending(pending, ev.token);
            }
        }
        auto now = Clock::now();
        if (now - last_scan >= std::chrono::milliseconds(100)) {
            last_scan = now;
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->second.deadline <= now) {
                    poller_->Remove(it->second.socket.NativeHandle());
                    if (!it->second.assembler.Empty()) {
                        it->second.socket.SendNow(BuildResponse(
                            400, "application/json", ErrorJson("Incomplete request"), own_origin_));
                    }
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (auto& [token, p] : pending) poller_->Remove(p.socket.NativeHandle());
}

void HttpServer::AcceptPending(std::map<std::uint64_t, Pending>& pending, std::uint64_t& next_token) {
    for (int i = 0; i < 256; ++i) {
        int error = 0;
        auto socket = listener_.AcceptNow(&error);
        if (!socket) {
            if (error == 0) return;
            if (error == EMFILE || error == ENFILE) {
                // Out of descriptors: give up the oldest waiting connection so work can go on.
                if (!pending.empty()) {
                    poller_->Remove(pending.begin()->second.socket.NativeHandle());
                    pending.erase(pending.begin());
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (running_.load()) KLOG(HttpServer, Error, "Failed to accept client connection: {}", error);
            return;
        }
        if (pending.size() >= options_.max_pending_connections && !pending.empty()) {
            auto oldest = pending.begin();
            poller_->Remove(oldest->second.socket.NativeHandle());
            oldest->second.socket.SendNow(
                BuildResponse(503, "application/json", ErrorJson("Too many connections"), own_origin_));
            pending.erase(oldest);
        }
        std::uint64_t token = next_token++;
        int fd = socket->NativeHandle();
        Pending p{std::move(*socket), RequestAssembler(options_.limits),
                  Clock::now() + options_.request_timeout};
        auto [it, inserted] = pending.emplace(token, std::move(p));
        if (!poller_->Add(fd, token)) {
            pending.erase(it);
            continue;
        }
        ReadPending(pending, token);  // the request often arrives with the connection
    }
}

void HttpServer::ReadPending(std::map<std::uint64_t, Pending>& pending, std::uint64_t token) {
    auto it = pending.find(token);
    if (it == pending.end()) return;
    Pending& p = it->second;
    char buffer[kReadChunk];
    auto drop = [&](int status, std::string_view text) {
        poller_->Remove(p.socket.NativeHandle());
        if (status != 0)
            p.socket.SendNow(BuildResponse(status, "application/json", ErrorJson(text), own_origin_));
        pending.erase(it);
    };
    for (;;) {
        auto r = p.socket.ReceiveNow(buffer, sizeof(buffer));
        if (r.status == platform::IoStatus::kWouldBlock) return;
        if (r.status != platform::IoStatus::kOk) {
            // Peer closed (or failed) before the request was complete.
            drop(p.assembler.Empty() ? 0 : 400, "Incomplete request");
            return;
        }
        auto state = p.assembler.Feed(std::string_view(buffer, r.bytes));
        if (state == RequestAssembler::State::kFailed) {
            drop(p.assembler.ErrorStatus(), p.assembler.ErrorText());
            return;
        }
        if (state == RequestAssembler::State::kComplete) {
            poller_->Remove(p.socket.NativeHandle());
            platform::TcpSocket socket = std::move(p.socket);
            HttpRequest request = p.assembler.TakeRequest();
            pending.erase(it);
            Dispatch(std::move(socket), std::move(request));
            return;
        }
    }
}

void HttpServer::Dispatch(platform::TcpSocket socket, HttpRequest request) {
    {
        std::lock_guard lock(handlers_mutex_);
        if (active_handlers_ >= options_.max_active_handlers) {
            socket.SendNow(BuildResponse(503, "application/json", ErrorJson("Server busy"), own_origin_));
            return;
        }
        ++active_handlers_;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->request = std::move(request);
    try {
        std::thread(&HttpServer::RunHandler, this, std::move(connection)).detach();
    } catch (const std::system_error& e) {
        KLOG(HttpServer, Error, "[HTTP] Failed to start connection thread: {}", e.what());
        if (connection) {
            connection->socket.SendNow(
                BuildResponse(503, "application/json", ErrorJson("Server busy"), own_origin_));
        }
        std::lock_guard lock(handlers_mutex_);
        --active_handlers_;
        handlers_cv_.notify_all();
    }
}

void HttpServer::RunHandler(std::unique_ptr<Connection> connection) {
    platform::TcpSocket* tracked = &connection->socket;
    {
        std::lock_guard lock(handlers_mutex_);
        active_sockets_.insert(tracked);
    }
    try {
        HandleClient(*connection);
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Unhandled exception in request handler: {}", e.what());
        try {
            if (!connection->responded) SendJson(*connection, 500, ErrorJson(e.what()));
        } catch (...) {
        }
    } catch (...) {
        KLOG(HttpServer, Error, "[HTTP] Unhandled unknown exception in request handler");
        try {
            if (!connection->responded) SendJson(*connection, 500, ErrorJson("Internal Server Error"));
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(handlers_mutex_);
        active_sockets_.erase(tracked);
    }
    connection.reset();  // closes the socket unless an event stream took it
    std::lock_guard lock(handlers_mutex_);
    --active_handlers_;
    handlers_cv_.notify_all();
}

std::size_t HttpServer::ActiveHandlerCount() const {
    std::lock_guard lock(handlers_mutex_);
    return active_handlers_;
}

void HttpServer::SendResponse(Connection& c, int status, std::string_view content_type,
                              std::string_view body) {
    c.responded = true;
    c.socket.SendAll(BuildResponse(status, content_type, body, own_origin_), options_.send_timeout);
}

void HttpServer::SendPreflight(Connection& c) {
    c.responded = true;
    c.socket.SendAll(
        "HTTP/1.1 204 No Content\r\n"
        "Access-Control-Allow-Origin: " +
            own_origin_ +
            "\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Max-Age: 86400\r\n"
            "Content-Length: 0\r\n"
            "\r\n",
        options_.send_timeout);
}

HttpServer::IdentityState HttpServer::QueryIdentityState() {
    if (services_.identity == nullptr) return IdentityState::kUnknown;
    try {
        StoreResult result;
        auto names = services_.identity->QueryIdentity(result);
        if (!result.success || !names) return IdentityState::kUnknown;
        auto missing = [](const std::string& v) { return v.empty() || v == "--"; };
        return missing(names->company_name) || missing(names->user_full_name) ? IdentityState::kMissing
                                                                              : IdentityState::kSet;
    } catch (...) {
        return IdentityState::kUnknown;
    }
}

void HttpServer::HandleClient(Connection& c) {
    const HttpRequest& req = c.request;

    // Only names of this machine may address the server (defeats DNS rebinding).
    if (auto host = req.Header("host"); host && !IsAllowedHost(*host, port_)) {
        SendJson(c, 403, R"({"error":"Invalid Host header"})");
        return;
    }
    auto origin = req.Header("origin");
    const bool foreign_origin = origin && !IsOwnOrigin(*origin, port_);
    if (req.method == "OPTIONS") {
        if (foreign_origin) {
            SendJson(c, 403, R"({"error":"Origin not allowed"})");
        } else {
            SendPreflight(c);
        }
        return;
    }
    // Other web pages may neither read nor change anything: process names, addresses and
    // serials are this machine's own.
    if (foreign_origin) {
        SendJson(c, 403, R"({"error":"Origin not allowed"})");
        return;
    }

    if (RouteBeforeGate(c)) return;

    const std::string& path = req.route_path;
    const std::string& method = req.method;
    if (QueryIdentityState() == IdentityState::kMissing) {
        if (path == "/first-run") {
            if (method == "GET") {
                HandleFirstRunPage(c);
            } else if (method == "POST") {
                HandleFirstRunSubmit(c);
            } else {
                SendJson(c, 405, kMethodNotAllowedJson);
            }
        } else if (path == "/health") {
            HandleHealth(c);
        } else if (StartsWith(path, "/api/")) {
            SendJson(c, 403, R"({"error":"first_run_required","redirect":"/first-run"})");
        } else if (method == "GET") {
            HandleFirstRunPage(c);
        } else {
            SendJson(c, 403, R"({"error":"first_run_required"})");
        }
        return;
    }
    RouteAfterGate(c);
}

bool HttpServer::RouteBeforeGate(Connection& c) {
    const std::string& path = c.request.route_path;
    const std::string& method = c.request.method;
    if (path == "/api/sensors") {
        HandleApiSensors(c);
    } else if (StartsWith(path, "/api/processes/cpu")) {
        HandleApiProcessList(c, 0);
    } else if (StartsWith(path, "/api/processes/memory")) {
        HandleApiProcessList(c, 1);
    } else if (StartsWith(path, "/api/processes/gpu")) {
        HandleApiProcessList(c, 2);
    } else if (StartsWith(path, "/api/processes/disk")) {
        HandleApiProcessList(c, 3);
    } else if (StartsWith(path, "/api/processes/network")) {
        HandleApiProcessList(c, 4);
    } else if (path == "/api/processes") {
        HandleApiProcesses(c);
    } else if (path == "/api/telemetry") {
        HandleApiTelemetry(c);
    } else if (path == "/api/alerts") {
        HandleApiAlerts(c);
    } else if (StartsWith(path, "/api/alerts/") && method == "POST") {
        HandleApiAlertAction(c);
    } else if (path == "/api/bottleneck") {
        HandleApiCheEngineJson(c, 0);
    } else if (path == "/api/degradation") {
        HandleApiCheEngineJson(c, 1);
    } else if (path == "/api/recommendations") {
        HandleApiRecommendations(c);
    } else if (path == "/api/che/anomaly-history") {
        HandleApiCheEngineJson(c, 3);
    } else if (path == "/api/che/potential-anomalies") {
        HandleApiCheEngineJson(c, 4);
    } else if (path == "/api/che/decision-records" || StartsWith(path, "/api/che/decision-records?")) {
        HandleApiCheDecisionRecords(c);
    } else if (path == "/api/update/check") {
        if (method == "POST") {
            HandleApiUpdateCheck(c);
        } else {
            SendJson(c, 405, kMethodNotAllowedJson);
        }
    } else if (path == "/api/update/apply") {
        if (method == "POST") {
            HandleApiUpdateApply(c);
        } else {
            SendJson(c, 405, kMethodNotAllowedJson);
        }
    } else if (path == "/api/update/events" || StartsWith(path, "/api/update/events?")) {
        HandleApiUpdateEvents(c);
    } else if (path == "/api/version") {
        HandleApiVersion(c);
    } else if (path == "/api/che/anomaly-feedback" && method == "POST") {
        HandleApiCheAnomalyFeedback(c);
    } else if (path == "/api/che/resolve-anomaly" && method == "POST") {
        HandleApiCheResolveAnomaly(c);
    } else if (path == "/api/che/summary") {
        HandleApiCheSummary(c);
    } else if (path == "/api/che/status") {
        HandleApiCheStatus(c);
    } else if (path == "/api/app/version") {
        HandleApiAppVersion(c);
    } else if (path == "/api/config") {
        if (method == "GET") {
            HandleApiConfig(c);
        } else if (method == "POST") {
            HandleApiConfigUpdate(c);
        } else {
            SendJson(c, 405, kMethodNotAllowedJson);
        }
    } else {
        return false;
    }
    return true;
}

void HttpServer::RouteAfterGate(Connection& c) {
    const std::string& path = c.request.route_path;
    const std::string& method = c.request.method;
    if (path == "/health") {
        HandleHealth(c);
    } else if (path == "/first-run" && method == "GET") {
        std::string file;
        bool exists = false;
        if (!ui_root_.empty()) {
            file = ui_root_ + "/first-run.html";
            std::error_code ec;
            exists = std::filesystem::is_regular_file(file, ec);
        }
        if (exists) {
            ServeFile(c, file);
        } else {
            HandleFirstRunPage(c);
        }
    } else if (path == "/first-run" && method == "POST") {
        HandleFirstRunSubmit(c);
    } else if (path == "/api/che/v2/ensemble") {
        HandleApiCheTableForward(c, 0);
    } else if (path == "/api/che/v2/pipeline") {
        HandleApiCheTableForward(c, 1);
    } else if (path == "/api/che/v2/thresholds") {
        HandleApiCheTableForward(c, 2);
    } else if (path == "/api/che/v2/feedback") {
        HandleApiCheTableForward(c, 3);
    } else if (path == "/api/che/cloud-stats") {
        HandleApiCheEngineJson(c, 2);
    } else if (path == "/api/app-conflicts") {
        HandleApiAppConflicts(c);
    } else if (path == "/api/inventory") {
        HandleApiInventory(c);
    } else if (path == "/api/health-predictions") {
        HandleApiHealthPredictions(c);
    } else if (path == "/api/refresh-disks") {
        HandleApiRefreshDisks(c);
    } else if (path == "/api/set-view") {
        if (method == "POST") {
            KLOG(ServiceMain, Info, "HTTP <- IN [Set View]");
            HandleApiSetView(c);
        } else {
            KLOG(HttpServer, Warn, "[HTTP] Warning: /api/set-view called with method {} (expected POST)",
                 method);
            SendResponse(c, 405, "text/plain", "Method Not Allowed");
        }
    } else if (path == "/api/network") {
        HandleApiNetwork(c, 0);
    } else if (path == "/api/network/inventory") {
        HandleApiNetwork(c, 1);
    } else if (path == "/api/network/stats") {
        HandleApiNetwork(c, 2);
    } else if (path == "/api/verify-process" && method == "POST") {
        HandleApiVerifyProcess(c);
    } else if (path == "/api/system-status") {
        HandleApiSystemStatus(c);
    } else if (path == "/api/che/statistics") {
        HandleApiCheTableForward(c, 4);
    } else if (path == "/api/che/learning-progress") {
        HandleApiCheTableForward(c, 5);
    } else if (path == "/api/stream") {
        KLOG(HttpServer, Info, "HTTP <- IN [SSE Stream] from {}", c.socket.PeerAddress());
        HandleSseStream(c);
    } else if (path == "/api/service/stop") {
        HandleApiServiceStop(c);
    } else if (method == "GET") {
        HandleStatic(c);
    } else {
        SendResponse(c, 405, "text/plain", "Method Not Allowed");
    }
}

// ---- live data routes served from the retriever table ----------------------------------

namespace {

struct DataRoute {
    const char* failure;
    const char* exception_prefix;
};

constexpr DataRoute kProcessListRoutes[] = {
    {R"({"error":"Failed to get CPU process data"})", "[HTTP] Exception in CPU processes handler: "},
    {R"({"error":"Failed to get Memory process data"})", "[HTTP] Exception in Memory processes handler: "},
    {R"({"error":"Failed to get GPU process data"})", "[HTTP] Exception in GPU processes handler: "},
    {R"({"error":"Failed to get Disk process data"})", "[HTTP] Exception in Disk processes handler: "},
    {R"({"error":"Failed to get Network process data"})", "[HTTP] Exception in Network processes handler: "},
};

// The limit of a process-list request: "limit=" in the query, 10 without one. nullopt for a
// value that is not a whole number from 0 to 1000.
std::optional<std::uint32_t> ParseProcessLimit(const std::string& path_with_query) {
    std::size_t q = path_with_query.find('?');
    if (q == std::string::npos) return 10;
    std::string_view query = std::string_view(path_with_query).substr(q + 1);
    std::size_t p = query.find("limit=");
    if (p == std::string::npos) return 10;
    std::string_view value = query.substr(p + 6);
    value = value.substr(0, value.find('&'));
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n > 1000) {
        return std::nullopt;
    }
    return n;
}

}  // namespace

GrpcBridge* HttpServer::BridgeOrUnavailable(Connection& c) {
    GrpcBridge* bridge = Bridge();
    if (bridge == nullptr) {
        KLOG(HttpServer, Error, "[HTTP] gRPC bridge not available");
        SendJson(c, 503, kServiceNotAvailable);
    }
    return bridge;
}

void HttpServer::SendRetrieved(Connection& c, const std::string& json, std::string_view failure_body) {
    if (json.empty()) {
        SendJson(c, 500, failure_body);
    } else {
        SendJson(c, 200, json);
    }
}

void HttpServer::HandleApiSensors(Connection& c) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    try {
        auto start = Clock::now();
        std::string json = bridge->GetSensors();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (ms > 500) {
            KLOG(HttpServer, Warn, "[WARNING] Sensors call took {}ms - potential performance issue!", ms);
        }
        SendRetrieved(c, json, R"({"error":"Failed to get sensor data"})");
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Exception in sensors handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiProcesses(Connection& c) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    try {
        std::string json = bridge->GetProcesses();
        SendRetrieved(c, json, R"({"error":"Failed to get process data"})");
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Exception in processes handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiProcessList(Connection& c, int kind) {
    const DataRoute& route = kProcessListRoutes[kind];
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    auto parsed = ParseProcessLimit(c.request.path_with_query);
    if (!parsed) {
        SendJson(c, 400, R"({"error":"Invalid limit"})");
        return;
    }
    const std::uint32_t limit = *parsed;
    try {
        std::string json;
        switch (kind) {
            case 0:
                json = bridge->GetCpuProcesses(limit);
                break;
            case 1:
                json = bridge->GetMemoryProcesses(limit);
                break;
            case 2:
                json = bridge->GetGpuProcesses(limit);
                break;
            case 3:
                json = bridge->GetDiskProcesses(limit);
                break;
            default:
                json = bridge->GetNetworkProcesses(limit);
                break;
        }
        SendRetrieved(c, json, route.failure);
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "{}{}", route.exception_prefix, e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiTelemetry(Connection& c) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    try {
        std::string json = bridge->GetTelemetry();
        if (json.empty()) {
            SendJson(c, 500, R"({"error":"Failed to get telemetry data"})");
            return;
        }
        if (json.find("\"dataSources\"") == std::string::npos &&
            json.find("\"data_sources\"") == std::string::npos) {
            KLOG(HttpServer, Warn,
                 "[HTTP] WARNING: Telemetry JSON missing dataSources or data_sources field");
        }
        SendJson(c, 200, json);
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Exception in telemetry handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiVerifyProcess(Connection& c) {
    const std::string& body = c.request.body;
    if (body.empty()) {
        SendJson(c, 400, R"({"error":"Invalid request body"})");
        return;
    }
    std::string name = ExtractJsonField(body, "process_name");
    std::string path = ExtractJsonField(body, "file_path");
    if (name.empty()) {
        SendJson(c, 400, R"({"error":"Missing process_name"})");
        return;
    }
    GrpcBridge* bridge = Bridge();
    if (bridge == nullptr) {
        SendJson(c, 503, kServiceNotAvailable);
        return;
    }
    try {
        SendJson(c, 200, bridge->VerifyProcess(name, path));
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Exception in verify process handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiServiceStop(Connection& c) {
    if (c.request.method != "POST") {
        SendResponse(c, 405, "text/plain", "Method Not Allowed");
        return;
    }
    if (!services_.request_service_stop) {
        SendJson(c, 503, R"({"error":"Service stop not available"})");
        return;
    }
    // The stop tears this server down, so it never runs on a connection thread, and the
    // thread holds nothing of the server.
    auto stop = services_.request_service_stop;
    auto delay = options_.service_stop_delay;
    try {
        std::thread([stop, delay] {
            std::this_thread::sleep_for(delay);
            stop();
        }).detach();
    } catch (const std::system_error& e) {
        KLOG(HttpServer, Error, "[HTTP] Failed to start service stop thread: {}", e.what());
        SendJson(c, 500, R"({"error":"Failed to request service stop"})");
        return;
    }
    SendJson(c, 202, R"({"ok":true})");
}

// "ok" while everything works; otherwise 503 naming what does not, one item a line.
void HttpServer::HandleHealth(Connection& c) {
    std::vector<std::string> problems;
    if (!ui_available_.load()) problems.emplace_back("UI not available");
    if (Bridge() == nullptr) problems.emplace_back("data routes not connected");
    if (services_.health_problems) {
        try {
            for (auto& p : services_.health_problems()) problems.push_back(std::move(p));
        } catch (const std::exception& e) {
            problems.emplace_back(std::string("health check failed: ") + e.what());
        }
    }
    if (problems.empty()) {
        SendResponse(c, 200, "text/plain", "ok");
        return;
    }
    std::string body = "degraded";
    for (const auto& p : problems) body += "\n" + p;
    SendResponse(c, 503, "text/plain", body);
}

}  // namespace korvalis::service
