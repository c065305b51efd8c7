/*
 * Local HTTP server that reads each request on one accept thread, learns which local user sent it
 * on lookup threads, and runs it on a bounded pool of worker threads. Connections wait in a
 * token-keyed map owned by the accept thread until their request is complete and their caller is
 * known. Dispatch then queues them for a worker, or parks them in an administrators' queue or an
 * ordinary queue when every handler slot is taken. HandleClient checks Host and Origin, looks the
 * path up in the route table, and applies the first-run identity gate and the administrator check
 * for control rows. Start launches the threads; Stop removes the update listener and then stops
 * the accept, heartbeat, lookup, event, worker and apply threads in turn.
 */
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
#include "Core/shared-utils/text_utils.h"
#include "http_server_internal.h"
#include "platform/thread_name.h"

namespace korvalis::service {

namespace {

using Clock = std::chrono::steady_clock;
// Token 0 is reserved for the listening socket; connection tokens start at 1.
constexpr std::uint64_t kListenerToken = 0;
// Bytes read per ReceiveNow call, into a stack buffer in ReadPending.
constexpr std::size_t kReadChunk = 16 * 1024;
// After an error answer the rest of the request is read and dropped for up to this long and
// this many bytes beyond the body limit, so the answer is not lost to a reset.
constexpr auto kDrainTime = std::chrono::milliseconds(2000);
// Added to the body limit while draining; for example, a body limit of 1,048,576 bytes lets
// 1,310,720 more bytes be read and dropped.
constexpr std::size_t kDrainSlack = 256 * 1024;
// How long the administrators' queue places remember who administers the machine.
constexpr auto kAdminCacheTime = std::chrono::seconds(5);

// Any status not listed still gets a well-formed status line, with the phrase "Unknown".
std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

}  // namespace

// A complete response. `origin` is the only origin other pages may read it from: ours.
std::string BuildResponse(int status, std::string_view content_type, std::string_view body,
                          std::string_view origin) {
    // Every response closes the connection, so each connection carries exactly one request. The
    // cache headers keep browsers from reusing live data.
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

// A stream header has no Content-Length and keeps the connection open. X-Accel-Buffering: no asks
// a proxy such as nginx not to hold the events back.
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

// The state of one accepted connection while the accept thread reads its request, learns its
// caller, or drains it after an error answer.
struct HttpServer::Pending {
    platform::TcpSocket socket;
    RequestAssembler assembler;
    // Starts at request_timeout after accept; AnswerAndClose replaces it with the shorter drain
    // deadline.
    Clock::time_point deadline;
    // Who connected, asked at accept while the client's socket is surely still connected; the
    // answer comes from a lookup thread.
    std::optional<std::uint32_t> peer_uid;
    bool administrator = false;
    // Set once a lookup answer has arrived, or at once when the lookup ran inline; until then
    // peer_uid and administrator carry no meaning.
    bool peer_known = false;
    // A complete request waiting for the answer to who sent it.
    std::optional<HttpRequest> request;
    // Answered with an error: what the client still sends is read and dropped, up to this many
    // bytes, until it closes or the deadline.
    bool draining = false;
    std::size_t drain_left = 0;
};

std::string ErrorJson(std::string_view text) { return "{\"error\":" + korvalis::util::QuoteJson(text) + "}"; }

std::string ErrorJson(std::string_view error, std::string_view message) {
    return "{\"error\":" + korvalis::util::QuoteJson(error) +
           ",\"message\":" + korvalis::util::QuoteJson(message) + "}";
}

std::string StreamNumber(double v) { return korvalis::util::JsonNumber(v, 6); }

// Two decimals, with a non-finite value written as JSON null; for example, 3.14159 gives "3.14".
std::string FixedTwo(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f", v);
    return buf;
}

// Cuts at the first '+'; a version without one comes back whole, so "1.2.3+build.7" gives "1.2.3".
std::string StripBuildMetadata(std::string_view version) {
    return std::string(version.substr(0, version.find('+')));
}

HttpServer::HttpServer(HttpServices services, HttpServerOptions options)
    : options_(options), event_slots_(std::make_shared<EventSlots>()) {
    SetServices(std::move(services));
}

// Stop joins every thread before the members they use are destroyed.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::SetServices(HttpServices services) {
    services_ = std::move(services);
    // A platform PeerIdentity is created when the services supply none, so peers_ is never null
    // after this.
    peers_ = services_.peers ? services_.peers
                             : std::shared_ptr<platform::PeerIdentity>(platform::CreatePeerIdentity());
}
void HttpServer::SetOptions(HttpServerOptions options) { options_ = options; }

std::string HttpServer::GetPendingView() const {
    std::lock_guard lock(view_mutex_);
    return pending_view_;
}

// Returns false when the server is already running, the port is outside 0..65535, or the listener
// or poller cannot be set up.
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
    // The port is read back from the listener, so the origin names the port actually bound; this
    // differs from the argument when 0 asks the system to pick one.
    port_ = listener_.Port();
    // This origin goes into every Access-Control-Allow-Origin header.
    own_origin_ = "http://127.0.0.1:" + std::to_string(port_);
    poller_ = std::make_unique<platform::SocketPoller>();
    if (!poller_->Valid() || !poller_->Add(listener_.NativeHandle(), kListenerToken)) {
        KLOG(HttpServer, Error, "Failed to listen on socket");
        listener_.Close();
        poller_.reset();
        return false;
    }

    // running_ is set before the threads start, or their loops would exit at once.
    running_.store(true);
    try {
        {
            std::lock_guard lock(handlers_mutex_);
            workers_stopping_ = false;
        }
        {
            std::lock_guard lock(lookup_mutex_);
            lookups_stopping_ = false;
        }
        // At least one lookup thread and one worker start even when the options ask for 0.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.peer_lookup_workers); ++i)
            lookup_threads_.push_back(
                platform::NamedThread("kv-http-peer", &HttpServer::PeerLookupLoop, this));
        const std::size_t workers = std::max<std::size_t>(1, options_.request_workers);
        for (std::size_t i = 0; i < workers; ++i)
            workers_.push_back(platform::NamedThread("kv-http-worker", &HttpServer::WorkerLoop, this));
        accept_thread_ = platform::NamedThread("kv-http-accept", &HttpServer::ServerLoop, this);
        heartbeat_thread_ = platform::NamedThread("kv-http-beat", &HttpServer::HeartbeatLoop, this);
    } catch (const std::system_error& e) {
        KLOG(HttpServer, Error, "[HTTP] Failed to start server threads: {}", e.what());
        // Stop joins whichever threads had started before the failure.
        Stop();
        return false;
    }

    if (services_.updates != nullptr) {
        try {
            // Registered last and not required. An id of 0 means no listener, which is what Stop
            // checks before removing it.
            update_listener_id_ = services_.updates->AddEventListener(
                [this](const UpdateEventInfo& ev) { HandleUpdateEvent(ev); });
        } catch (const std::exception& e) {
            update_listener_id_ = 0;
            KLOG(HttpServer, Warn, "[HTTP] Update listener not registered: {}", e.what());
        }
    }
    return true;
}

// A second call finds the threads already joined and the lists empty, so the destructor can run it
// after an explicit Stop.
void HttpServer::Stop() {
    running_.store(false);
    // The update listener goes first, so no update event reaches the server while it is being torn
    // down.
    if (update_listener_id_ != 0 && services_.updates != nullptr) {
        try {
            services_.updates->RemoveEventListener(update_listener_id_);
        } catch (...) {
        }
        update_listener_id_ = 0;
    }
    // Ends the accept thread's poll wait, so it sees running_ false and leaves.
    if (poller_) poller_->Wake();
    if (accept_thread_.joinable()) accept_thread_.join();
    {
        // The notification is made under heartbeat_mutex_, so the heartbeat thread cannot miss it
        // between testing its condition and waiting.
        std::lock_guard lock(heartbeat_mutex_);
        heartbeat_cv_.notify_all();
    }
    if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
    {
        std::lock_guard lock(lookup_mutex_);
        lookups_stopping_ = true;
        // Questions not yet taken are dropped, and their duplicated sockets with them.
        peer_questions_.clear();
        peer_answers_.clear();
        lookup_cv_.notify_all();
    }
    for (auto& t : lookup_threads_) {
        if (t.joinable()) t.join();
    }
    lookup_threads_.clear();
    {
        std::lock_guard lock(lookup_mutex_);
        peer_answers_.clear();
    }
    listener_.Close();
    poller_.reset();

    // Event clients are closed before the workers stop, so a handler serving an event stream is
    // not left holding its socket while StopWorkers waits.
    CloseAllEventClients();
    StopWorkers();
    std::thread apply;
    {
        std::lock_guard lock(apply_mutex_);
        // The apply thread is moved out under apply_mutex_ and joined outside it, so the join does
        // not hold the lock while the worker finishes.
        apply = std::move(apply_thread_);
    }
    if (apply.joinable()) apply.join();
}

// pending is used only by this thread, so the accept, read and dispatch steps need no lock for it.
void HttpServer::ServerLoop() {
    std::map<std::uint64_t, Pending> pending;
    std::uint64_t next_token = 1;
    // Idle, the loop wakes only for a waiting connection's deadline (or once a minute); Stop()
    // ends the wait through the poller's wake-up.
    constexpr auto kIdleWait = std::chrono::milliseconds(60000);
    Clock::time_point next_deadline = Clock::time_point::max();
    while (running_.load()) {
        auto wait = kIdleWait;
        if (next_deadline != Clock::time_point::max()) {
            // The wait runs to the earliest deadline, rounded up to whole milliseconds and clamped
            // to 1 ms..60 s; a deadline 250.3 ms away gives a 251 ms wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(1), kIdleWait);
        }
        auto events = poller_->Wait(wait);
        for (const auto& ev : events) {
            if (!running_.load()) break;
            if (ev.token == kListenerToken) {
                AcceptPending(pending, next_token);
            } else {
                ReadPending(pending, ev.token);
            }
        }
        // After socket events, lookup answers are applied and queued requests are promoted or
        // expired. ExpireWaiting's result seeds next_deadline, so the loop also wakes when a
        // queued request's wait runs out.
        TakePeerAnswers(pending);
        next_deadline = ExpireWaiting();
        auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            Pending& p = it->second;
            // A complete request whose lookup has not answered by its deadline is dispatched with
            // no user and without administrator standing.
            if (p.deadline <= now && p.request) {
                // The lookup has its own bound; a caller still not told by now is unknown.
                HttpRequest request = std::move(*p.request);
                platform::TcpSocket socket = std::move(p.socket);
                it = pending.erase(it);
                Dispatch(std::move(socket), std::move(request), std::nullopt, false);
            } else if (p.deadline <= now) {
                // A partial request that timed out gets a 400 and is drained. When nothing was
                // received, when it was already draining, or when the 400 could not be sent whole,
                // the connection is simply dropped.
                if (!p.draining && !p.assembler.Empty()) {
                    AnswerAndClose(p, 400, "Incomplete request");
                    if (p.draining) {
                        next_deadline = std::min(next_deadline, p.deadline);
                        ++it;
                        continue;
                    }
                }
                poller_->Remove(p.socket.NativeHandle());
                it = pending.erase(it);
            } else {
                next_deadline = std::min(next_deadline, it->second.deadline);
                ++it;
            }
        }
    }
    // The connections still waiting are taken off the poller before the map goes away.
    for (auto& [token, p] : pending) poller_->Remove(p.socket.NativeHandle());
}

// Accepts up to 256 connections per readiness event, so a burst of connects cannot keep the loop
// from reading the ones it has.
void HttpServer::AcceptPending(std::map<std::uint64_t, Pending>& pending, std::uint64_t& next_token) {
    for (int i = 0; i < 256; ++i) {
        int error = 0;
        auto socket = listener_.AcceptNow(&error);
        if (!socket) {
            // An error of 0 means no connection is left to accept.
            if (error == 0) return;
            if (error == EMFILE || error == ENFILE) {
                // Out of descriptors: give up the oldest waiting connection so work can go on.
                if (!pending.empty()) {
                    // The map is ordered by token and tokens only grow, so begin() is the oldest
                    // connection.
                    poller_->Remove(pending.begin()->second.socket.NativeHandle());
                    pending.erase(pending.begin());
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (running_.load()) KLOG(HttpServer, Error, "Failed to accept client connection: {}", error);
            return;
        }
        // At capacity the oldest waiting connection gets a 503 that is tried once without
        // blocking, and is dropped to make room. The empty() test keeps a limit of 0 from touching
        // an empty map.
        if (pending.size() >= options_.max_pending_connections && !pending.empty()) {
            auto oldest = pending.begin();
            poller_->Remove(oldest->second.socket.NativeHandle());
            oldest->second.socket.SendNow(
                BuildResponse(503, "application/json", ErrorJson("Too many connections"), own_origin_));
            pending.erase(oldest);
        }
        std::uint64_t token = next_token++;
        int fd = socket->NativeHandle();
        Pending p{std::move(*socket),
                  RequestAssembler(options_.limits),
                  Clock::now() + options_.request_timeout,
                  std::nullopt,
                  false,
                  false,
                  std::nullopt,
                  false,
                  0};
        // The caller is asked about now, while its socket is surely connected, on a lookup
        // thread: one slow answer must not hold up the connections behind it.
        platform::TcpSocket question = p.socket.Duplicate();
        if (question.Valid()) {
            std::lock_guard lock(lookup_mutex_);
            peer_questions_.push_back(PeerQuestion{token, std::move(question)});
            lookup_cv_.notify_one();
        } else {
            p.peer_uid = peers_->PeerUid(fd);
            p.administrator = p.peer_uid && QueueAdministrator(*p.peer_uid);
            p.peer_known = true;
        }
        auto [it, inserted] = pending.emplace(token, std::move(p));
        // A connection the poller cannot watch could never be read, so it is dropped.
        if (!poller_->Add(fd, token)) {
            pending.erase(it);
            continue;
        }
        ReadPending(pending, token);  // the request often arrives with the connection
    }
}

// Reads until the socket would block. A complete request is dispatched or parked for its caller; a
// failed or cut-off one is answered with an error and drained or dropped.
void HttpServer::ReadPending(std::map<std::uint64_t, Pending>& pending, std::uint64_t token) {
    auto it = pending.find(token);
    if (it == pending.end()) return;
    Pending& p = it->second;
    char buffer[kReadChunk];
    // A status of 0 closes without an answer. Otherwise the error is sent, and the entry stays in
    // the map when AnswerAndClose put it into draining.
    auto drop = [&](int status, std::string_view text) {
        if (status != 0) {
            AnswerAndClose(p, status, text);
            if (p.draining) return;
        }
        poller_->Remove(p.socket.NativeHandle());
        pending.erase(it);
    };
    for (;;) {
        auto r = p.socket.ReceiveNow(buffer, sizeof(buffer));
        if (r.status == platform::IoStatus::kWouldBlock) return;
        if (p.draining) {
            // A read that reaches or passes the byte allowance ends draining; with 100 bytes left,
            // receiving 100 bytes closes the connection.
            if (r.ok() && r.bytes < p.drain_left) {
                p.drain_left -= r.bytes;
                continue;
            }
            drop(0, {});  // the client closed, or sent more than it may
            return;
        }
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
            // Nothing more is read from a complete request's socket, which now belongs to its
            // handler.
            poller_->Remove(p.socket.NativeHandle());
            HttpRequest request = p.assembler.TakeRequest();
            // The health check needs no caller; every other request waits to know who sent it.
            if (!p.peer_known && request.route_path != "/health") {
                p.request = std::move(request);
                return;
            }
            platform::TcpSocket socket = std::move(p.socket);
            const std::optional<std::uint32_t> uid = p.peer_uid;
            const bool administrator = p.administrator;
            pending.erase(it);
            Dispatch(std::move(socket), std::move(request), uid, administrator);
            return;
        }
    }
}

// Only when the whole answer went out in one send does the connection shut its sending side and
// start draining. Otherwise draining stays false and the caller drops the connection.
void HttpServer::AnswerAndClose(Pending& p, int status, std::string_view text) {
    const std::string response = BuildResponse(status, "application/json", ErrorJson(text), own_origin_);
    if (p.socket.SendNow(response).bytes != response.size()) return;
    p.socket.ShutdownSend();
    p.draining = true;
    p.drain_left = options_.limits.max_body_bytes + kDrainSlack;
    // The drain deadline replaces the request deadline, so ServerLoop closes the connection when
    // it passes.
    p.deadline = Clock::now() + kDrainTime;
}

// The answers are swapped out under the lock, so the lookup threads are blocked only for the swap.
void HttpServer::TakePeerAnswers(std::map<std::uint64_t, Pending>& pending) {
    std::vector<PeerAnswer> answers;
    {
        std::lock_guard lock(lookup_mutex_);
        answers.swap(peer_answers_);
    }
    for (const PeerAnswer& a : answers) {
        auto it = pending.find(a.token);
        if (it == pending.end()) continue;  // gone before its answer came
        Pending& p = it->second;
        p.peer_uid = a.uid;
        p.administrator = a.administrator;
        p.peer_known = true;
        // A request still arriving keeps the answer for ReadPending to use once it completes.
        if (!p.request) continue;
        HttpRequest request = std::move(*p.request);
        platform::TcpSocket socket = std::move(p.socket);
        pending.erase(it);
        Dispatch(std::move(socket), std::move(request), a.uid, a.administrator);
    }
}

// Each lookup thread takes questions in arrival order. It asks who is on the other end of the
// duplicated socket and whether they administer the machine, and hands the answer back to the
// accept loop. An exception makes the caller unknown and not an administrator.
void HttpServer::PeerLookupLoop() {
    for (;;) {
        PeerQuestion question;
        {
            std::unique_lock lock(lookup_mutex_);
            lookup_cv_.wait(lock, [this] { return lookups_stopping_ || !peer_questions_.empty(); });
            if (lookups_stopping_) return;
            question = std::move(peer_questions_.front());
            peer_questions_.pop_front();
        }
        PeerAnswer answer{question.token, std::nullopt, false};
        try {
            answer.uid = peers_->PeerUid(question.socket.NativeHandle());
            answer.administrator = answer.uid && QueueAdministrator(*answer.uid);
        } catch (const std::exception& e) {
            KLOG(HttpServer, Warn, "[HTTP] Caller lookup failed: {}", e.what());
            answer.uid.reset();
            answer.administrator = false;
        }
        // Closing the duplicate does not close the connection, which still has its own handle.
        question.socket.Close();
        bool first = false;
        {
            std::lock_guard lock(lookup_mutex_);
            // Once stopping, the answer is discarded rather than queued for a loop that no longer
            // reads it.
            if (lookups_stopping_) return;
            first = peer_answers_.empty();
            peer_answers_.push_back(answer);
        }
        // Answers already waiting have woken the accept loop, which takes them all at once.
        if (first) poller_->Wake();
    }
}

// Caches the administrator check for each user for 5 seconds; the whole cache is cleared once it
// holds more than 1024 users. The check runs outside the lock, so two threads may ask about the
// same user at once, and the later write wins. This result only places a request in the waiting
// queues; control routes check again through CheckControl.
bool HttpServer::QueueAdministrator(std::uint32_t uid) {
    const auto now = Clock::now();
    {
        std::lock_guard lock(admin_cache_mutex_);
        auto it = admin_cache_.find(uid);
        if (it != admin_cache_.end() && it->second.second > now) return it->second.first;
    }
    const bool allowed = peers_->CheckAdministrator(uid, AdminGroup()).allowed;
    std::lock_guard lock(admin_cache_mutex_);
    if (admin_cache_.size() > 1024) admin_cache_.clear();
    admin_cache_[uid] = {allowed, now + kAdminCacheTime};
    return allowed;
}

// Hands a complete request to a worker: straight away when a handler slot is free, otherwise into
// a bounded waiting queue, otherwise it is refused with 503.
void HttpServer::Dispatch(platform::TcpSocket socket, HttpRequest request,
                          std::optional<std::uint32_t> peer_uid, bool administrator) {
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->request = std::move(request);
    connection->peer_uid = peer_uid;
    // The health check is answered here, so a watchdog hears "alive" from a server whose
    // handlers are all busy; it reads a few flags and its answer fits the fresh socket's buffer.
    if (connection->request.route_path == "/health") {
        try {
            HandleClient(*connection);
        } catch (const std::exception& e) {
            KLOG(HttpServer, Error, "[HTTP] Health check failed: {}", e.what());
        }
        return;
    }
    {
        std::lock_guard lock(handlers_mutex_);
        // An administrator may pass ordinary waiters but never administrators already waiting, and
        // nobody passes the administrators' queue.
        const bool queued_ahead = !waiting_admin_.empty() || (!administrator && !waiting_.empty());
        if (!workers_stopping_ && !queued_ahead && active_handlers_ < options_.max_active_handlers) {
            // The slot is counted when the request is queued, not when a worker picks it up, so
            // requests queued but not yet taken count against max_active_handlers.
            ++active_handlers_;
            work_queue_.push_back(std::move(connection));
            work_cv_.notify_one();
            return;
        }
        // Beyond the cap a request waits its turn for a while rather than being turned away at
        // the first burst. Each user has a share of the places, and the last ones are kept for
        // administrators.
        const std::size_t bytes = connection->request.body.size() + connection->request.target.size();
        const std::size_t waiting = waiting_.size() + waiting_admin_.size();
        const std::size_t open_places =
            options_.max_waiting_requests -
            std::min(options_.waiting_requests_reserved_for_administrators, options_.max_waiting_requests);
        auto mine = waiting_per_user_.find(peer_uid);
        const std::size_t my_count = mine == waiting_per_user_.end() ? 0 : mine->second;
        if (!workers_stopping_ && waiting < (administrator ? options_.max_waiting_requests : open_places) &&
            my_count < options_.max_waiting_requests_per_user &&
            waiting_bytes_ + bytes <= options_.max_waiting_bytes) {
            waiting_bytes_ += bytes;
            ++waiting_per_user_[peer_uid];
            (administrator ? waiting_admin_ : waiting_)
                .push_back(Waiting{std::move(connection), Clock::now() + options_.request_queue_wait, bytes});
            return;
        }
    }
    // A refused connection gets one non-blocking try at a 503 and is then closed as it goes out of
    // scope.
    connection->socket.SendNow(BuildResponse(503, "application/json", ErrorJson("Server busy"), own_origin_));
}

// Administrators are served first. Each queue is emptied from the front while its front has
// expired or a slot is free. Every request waits the same length, so the front of a queue always
// has its earliest deadline. Expired requests are collected for a 503 that the caller sends after
// releasing the lock.
void HttpServer::PromoteWaitingLocked(std::vector<std::unique_ptr<Connection>>& expired) {
    const auto now = Clock::now();
    for (std::deque<Waiting>* queue : {&waiting_admin_, &waiting_}) {
        while (!queue->empty() && (queue->front().deadline <= now ||
                                   (!workers_stopping_ && active_handlers_ < options_.max_active_handlers))) {
            Waiting w = std::move(queue->front());
            queue->pop_front();
            LeaveWaitingLocked(w);
            if (w.deadline <= now || workers_stopping_) {
                expired.push_back(std::move(w.connection));
                continue;
            }
            ++active_handlers_;
            work_queue_.push_back(std::move(w.connection));
            work_cv_.notify_one();
        }
    }
}

// Undoes the byte and per-user accounting of a request that leaves a queue; a user's entry is
// erased at zero so the map does not grow.
void HttpServer::LeaveWaitingLocked(const Waiting& w) {
    waiting_bytes_ -= w.bytes;
    auto it = waiting_per_user_.find(w.connection->peer_uid);
    if (it != waiting_per_user_.end() && --it->second == 0) waiting_per_user_.erase(it);
}

// Returns the earliest front deadline of the two queues, or time_point::max() when both are empty.
Clock::time_point HttpServer::ExpireWaiting() {
    std::vector<std::unique_ptr<Connection>> expired;
    Clock::time_point next = Clock::time_point::max();
    {
        std::lock_guard lock(handlers_mutex_);
        PromoteWaitingLocked(expired);
        for (const auto* queue : {&waiting_admin_, &waiting_}) {
            if (!queue->empty()) next = std::min(next, queue->front().deadline);
        }
    }
    for (auto& c : expired) {
        c->socket.SendNow(BuildResponse(503, "application/json", ErrorJson("Server busy"), own_origin_));
    }
    return next;
}

std::size_t HttpServer::WaitingRequestCount() const {
    std::lock_guard lock(handlers_mutex_);
    return waiting_.size() + waiting_admin_.size();
}

// The socket is recorded in active_sockets_ under the same lock that hands it out, so StopWorkers
// can always reach it. A stopping worker exits even with work left, because StopWorkers empties
// the queue itself.
void HttpServer::WorkerLoop() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock lock(handlers_mutex_);
            work_cv_.wait(lock, [this] { return workers_stopping_ || !work_queue_.empty(); });
            if (workers_stopping_) return;
            connection = std::move(work_queue_.front());
            work_queue_.pop_front();
            active_sockets_.insert(&connection->socket);
        }
        RunHandler(std::move(connection));
    }
}

// Stops the pool in order. First it takes every queued and waiting request and answers each with
// 503. Then it wakes handlers blocked on reads and waits up to stop_wait for the running handlers.
// Finally it joins the workers.
void HttpServer::StopWorkers() {
    std::deque<std::unique_ptr<Connection>> waiting;
    {
        std::unique_lock lock(handlers_mutex_);
        workers_stopping_ = true;
        waiting.swap(work_queue_);
        // Queued requests were counted as active when queued; they are removed from the count
        // because they will never run.
        active_handlers_ -= waiting.size();
        for (auto* queue : {&waiting_admin_, &waiting_}) {
            for (auto& w : *queue) waiting.push_back(std::move(w.connection));
            queue->clear();
        }
        waiting_bytes_ = 0;
        waiting_per_user_.clear();
        // Wake handlers waiting to read; a handler still working on its answer can send it.
        for (auto* s : active_sockets_) s->ShutdownReceive();
        work_cv_.notify_all();
        handlers_cv_.notify_all();
    }
    for (auto& c : waiting) {
        c->socket.SendNow(BuildResponse(503, "application/json", ErrorJson("Server stopping"), own_origin_));
    }
    waiting.clear();
    {
        std::unique_lock lock(handlers_mutex_);
        const auto done = [this] { return active_handlers_ == 0; };
        // Half the wait for answers in progress; then a handler blocked on a client that stopped
        // reading is woken by shutting its socket down entirely.
        if (!handlers_cv_.wait_for(lock, options_.stop_wait / 2, done)) {
            for (auto* s : active_sockets_) s->Shutdown();
            if (!handlers_cv_.wait_for(lock, options_.stop_wait - options_.stop_wait / 2, done)) {
                KLOG(HttpServer, Warn, "[HTTP] {} request handlers still running after stop",
                     active_handlers_);
            }
        }
    }
    // A handler still running uses this object, so its worker is awaited; with its socket shut
    // down only a retriever that does not return can hold it here.
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

// Runs one request on a worker thread. Any escaping exception gets a 500 when nothing was sent
// yet. The socket is removed from active_sockets_ before the connection is destroyed, so
// StopWorkers never shuts down a freed socket. The freed slot then goes to the next waiting
// request.
void HttpServer::RunHandler(std::unique_ptr<Connection> connection) {
    platform::TcpSocket* tracked = &connection->socket;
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
    std::vector<std::unique_ptr<Connection>> expired;
    {
        std::lock_guard lock(handlers_mutex_);
        --active_handlers_;
        PromoteWaitingLocked(expired);
        handlers_cv_.notify_all();
    }
    for (auto& c : expired) {
        c->socket.SendNow(BuildResponse(503, "application/json", ErrorJson("Server busy"), own_origin_));
    }
}

std::size_t HttpServer::ActiveHandlerCount() const {
    std::lock_guard lock(handlers_mutex_);
    return active_handlers_;
}

// responded is set before the send, so RunHandler does not send a second reply if the send throws.
void HttpServer::SendResponse(Connection& c, int status, std::string_view content_type,
                              std::string_view body) {
    c.responded = true;
    c.socket.SendAll(BuildResponse(status, content_type, body, own_origin_), options_.send_timeout);
}

// Answers a CORS preflight from our own origin only; the browser may cache the answer for 86400
// seconds, one day.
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

// Returns kUnknown when there is no identity service, the query fails, or it throws. Only kMissing
// closes the gate, so an unknown state lets gated routes through. An empty value or "--" counts as
// missing.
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

// One row of the route table. `method` nullptr accepts every method; `prefix` matches every
// path that starts with `path`. Open rows answer before the first-run identity gate, gated
// rows only once the identity is set. Control rows change the service or the machine and
// answer only administrators; every other row is open to every local user.
struct HttpServer::Route {
    const char* method;
    const char* path;
    bool prefix;
    bool gated;
    RouteHandler handler;
    bool control = false;
};

namespace {

// Names for the boolean columns of a route row; kOpen and kExact are both false, and kGated,
// kPrefix and kControl are all true.
constexpr bool kOpen = false;
constexpr bool kGated = true;
constexpr bool kExact = false;
constexpr bool kPrefix = true;
constexpr bool kControl = true;
// The administrators group used when the services give no setting for it.
constexpr const char* kDefaultAdminGroup = "sudo";

// Prefix rows match by string start, so "/api/alerts/" matches "/api/alerts/42" but not
// "/api/alerts".
bool PathMatches(std::string_view path, std::string_view pattern, bool prefix) {
    return prefix ? path.starts_with(pattern) : path == pattern;
}

}  // namespace

// The route table. A new route is one row here plus its handler; rows are tried in order, so
// a prefix row must come after the exact rows it would cover. A path known with another method
// answers 405 with the path's methods in Allow; an unknown path is a static file for GET and 405
// otherwise. Read rows take GET only.
const std::vector<HttpServer::Route>& HttpServer::Routes() {
    using S = HttpServer;
    using C = Connection;
    // Built once on the first call; C++ makes the initialisation of a function-local static
    // thread-safe.
    static const std::vector<Route> routes = {
        {"GET", "/health", kExact, kOpen, [](S& s, C& c) { s.HandleHealth(c); }},
        {"GET", "/api/sensors", kExact, kOpen, [](S& s, C& c) { s.HandleApiSensors(c); }},
        {"GET", "/api/processes/cpu", kPrefix, kOpen,
         [](S& s, C& c) {
             s.HandleApiProcessList(c, DataKind::kCpuProcesses, "Failed to get CPU process data");
         }},
        {"GET", "/api/processes/memory", kPrefix, kOpen,
         [](S& s, C& c) {
             s.HandleApiProcessList(c, DataKind::kMemoryProcesses, "Failed to get Memory process data");
         }},
        {"GET", "/api/processes/gpu", kPrefix, kOpen,
         [](S& s, C& c) {
             s.HandleApiProcessList(c, DataKind::kGpuProcesses, "Failed to get GPU process data");
         }},
        {"GET", "/api/processes/disk", kPrefix, kOpen,
         [](S& s, C& c) {
             s.HandleApiProcessList(c, DataKind::kDiskProcesses, "Failed to get Disk process data");
         }},
        {"GET", "/api/processes/network", kPrefix, kOpen,
         [](S& s, C& c) {
             s.HandleApiProcessList(c, DataKind::kNetworkProcesses, "Failed to get Network process data");
         }},
        {"GET", "/api/processes", kExact, kOpen,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kProcesses, "Failed to get process data"); }},
        {"GET", "/api/telemetry", kExact, kOpen, [](S& s, C& c) { s.HandleApiTelemetry(c); }},
        {"GET", "/api/telemetry/history", kExact, kOpen, [](S& s, C& c) { s.HandleApiTelemetryHistory(c); }},
        {"GET", "/api/alerts", kExact, kOpen, [](S& s, C& c) { s.HandleApiAlerts(c); }},
        {"POST", "/api/alerts/", kPrefix, kOpen, [](S& s, C& c) { s.HandleApiAlertAction(c); }, kControl},
        {"GET", "/api/bottleneck", kExact, kOpen,
         [](S& s, C& c) { s.HandleApiCheEngineJson(c, &ICheEngine::GetBottleneckJson, "bottleneck"); }},
        {"GET", "/api/degradation", kExact, kOpen,
         [](S& s, C& c) { s.HandleApiCheEngineJson(c, &ICheEngine::GetDegradationJson, "degradation"); }},
        {"GET", "/api/recommendations", kExact, kOpen, [](S& s, C& c) { s.HandleApiRecommendations(c); }},
        {"GET", "/api/che/anomaly-history", kExact, kOpen,
         [](S& s, C& c) {
             s.HandleApiCheEngineJson(c, &ICheEngine::GetAnomalyHistoryJson, "anomaly history");
         }},
        {"GET", "/api/che/potential-anomalies", kExact, kOpen,
         [](S& s, C& c) {
             s.HandleApiCheEngineJson(c, &ICheEngine::GetPotentialAnomaliesJson, "potential anomalies");
         }},
        {"GET", "/api/che/decision-records", kExact, kOpen,
         [](S& s, C& c) { s.HandleApiCheDecisionRecords(c); }},
        {"POST", "/api/update/check", kExact, kOpen, [](S& s, C& c) { s.HandleApiUpdateCheck(c); }, kControl},
        {"POST", "/api/update/apply", kExact, kOpen, [](S& s, C& c) { s.HandleApiUpdateApply(c); }, kControl},
        {"GET", "/api/update/events", kExact, kOpen, [](S& s, C& c) { s.HandleApiUpdateEvents(c); }},
        {"GET", "/api/version", kExact, kOpen, [](S& s, C& c) { s.HandleApiVersion(c); }},
        {"POST", "/api/che/anomaly-feedback", kExact, kOpen,
         [](S& s, C& c) { s.HandleApiCheAnomalyFeedback(c); }, kControl},
        {"POST", "/api/che/resolve-anomaly", kExact, kOpen,
         [](S& s, C& c) { s.HandleApiCheResolveAnomaly(c); }, kControl},
        {"GET", "/api/che/summary", kExact, kOpen, [](S& s, C& c) { s.HandleApiCheSummary(c); }},
        {"GET", "/api/che/status", kExact, kOpen, [](S& s, C& c) { s.HandleApiCheStatus(c); }},
        {"GET", "/api/app/version", kExact, kOpen, [](S& s, C& c) { s.HandleApiAppVersion(c); }},
        {"GET", "/api/config", kExact, kOpen, [](S& s, C& c) { s.HandleApiConfig(c); }},
        {"POST", "/api/config", kExact, kOpen, [](S& s, C& c) { s.HandleApiConfigUpdate(c); }, kControl},
        {"GET", "/api/access", kExact, kOpen, [](S& s, C& c) { s.HandleApiAccess(c); }},

        {"GET", "/first-run", kExact, kGated, [](S& s, C& c) { s.ServeFirstRunPage(c); }},
        {"POST", "/first-run", kExact, kGated, [](S& s, C& c) { s.HandleFirstRunSubmit(c); }, kControl},
        {"GET", "/api/che/v2/ensemble", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kCheEnsemble, "Failed to get ensemble data"); }},
        {"GET", "/api/che/v2/pipeline", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kChePipeline, "Failed to get pipeline data"); }},
        {"GET", "/api/che/v2/thresholds", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kCheThresholds, "Failed to get threshold data"); }},
        {"GET", "/api/che/v2/feedback", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kCheFeedback, "Failed to get feedback data"); }},
        {"GET", "/api/che/cloud-stats", kExact, kGated,
         [](S& s, C& c) { s.HandleApiCheEngineJson(c, &ICheEngine::GetCloudStatsJson, "cloud stats"); }},
        {"GET", "/api/app-conflicts", kExact, kGated, [](S& s, C& c) { s.HandleApiAppConflicts(c); }},
        {"GET", "/api/inventory", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kInventory, "Failed to get inventory data"); }},
        {"GET", "/api/health-predictions", kExact, kGated,
         [](S& s, C& c) { s.HandleApiHealthPredictions(c); }},
        {"POST", "/api/refresh-disks", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kDiskRefresh, "Failed to refresh disks"); }, kControl},
        {"POST", "/api/set-view", kExact, kGated,
         [](S& s, C& c) {
             KLOG(ServiceMain, Info, "HTTP <- IN [Set View]");
             s.HandleApiSetView(c);
         }},
        {"GET", "/api/network", kExact, kGated,
         [](S& s, C& c) { s.HandleApiNetwork(c, "Failed to get network telemetry"); }},
        {"GET", "/api/network/inventory", kExact, kGated,
         [](S& s, C& c) { s.HandleApiNetwork(c, "Failed to get network inventory"); }},
        {"GET", "/api/network/stats", kExact, kGated,
         [](S& s, C& c) { s.HandleApiNetwork(c, "Failed to get network stats"); }},
        {"POST", "/api/verify-process", kExact, kGated, [](S& s, C& c) { s.HandleApiVerifyProcess(c); }},
        {"GET", "/api/system-status", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kSystemStatus, "Failed to get system status"); }},
        {"GET", "/api/che/statistics", kExact, kGated,
         [](S& s, C& c) { s.SendRetrieved(c, DataKind::kCheStatistics, "Failed to get engine statistics"); }},
        {"GET", "/api/che/learning-progress", kExact, kGated,
         [](S& s, C& c) {
             s.SendRetrieved(c, DataKind::kCheLearningProgress, "Failed to get learning progress");
         }},
        {"GET", "/api/stream", kExact, kGated,
         [](S& s, C& c) {
             KLOG(HttpServer, Info, "HTTP <- IN [SSE Stream] from {}", c.socket.PeerAddress());
             s.HandleSseStream(c);
         }},
        {"POST", "/api/service/stop", kExact, kGated, [](S& s, C& c) { s.HandleApiServiceStop(c); },
         kControl},
    };
    return routes;
}

// A row that accepts every method is listed with method "".
std::vector<HttpServer::RouteSummary> HttpServer::RouteSummaries() {
    std::vector<RouteSummary> out;
    for (const Route& r : Routes())
        out.push_back({r.method != nullptr ? r.method : "", r.path, r.prefix, r.gated});
    return out;
}

void HttpServer::HandleClient(Connection& c) {
    const HttpRequest& req = c.request;

    // Only names of this machine may address the server (defeats DNS rebinding).
    if (auto host = req.Header("host"); host && !IsAllowedHost(*host, port_)) {
        SendJson(c, 403, R"({"error":"Invalid Host header"})");
        return;
    }
    auto origin = req.Header("origin");
    // A request with no Origin header, such as one that is not from a browser, is treated as
    // same-origin.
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

    const Route* route = nullptr;
    bool path_known = false;
    bool path_gated = false;
    std::string allow;  // the methods the path's rows take, for a 405
    // The scan stops at the first row whose path and method both match. allow and path_gated
    // collect only the rows before that one. The substring test keeps a method from being listed
    // twice in Allow.
    for (const Route& r : Routes()) {
        if (!PathMatches(req.route_path, r.path, r.prefix)) continue;
        path_known = true;
        path_gated = path_gated || r.gated;
        if (r.method == nullptr || req.method == r.method) {
            route = &r;
            break;
        }
        if (allow.find(r.method) == std::string::npos)
            allow += (allow.empty() ? "" : ", ") + std::string(r.method);
    }
    const auto method_not_allowed = [&] {
        std::string out = BuildResponse(405, "application/json", kMethodNotAllowedJson, own_origin_);
        // The Allow header goes in right after the status line, ahead of the headers BuildResponse
        // wrote.
        out.insert(out.find("\r\n") + 2, "Allow: " + allow + "\r\n");
        c.responded = true;
        c.socket.SendAll(out, options_.send_timeout);
    };
    // Open rows run without asking for the identity, so they work before first run.
    if (route != nullptr && !route->gated) {
        if (route->control && !AllowControl(c)) return;
        route->handler(*this, c);
        return;
    }
    // A path known only from open rows gets its 405 without an identity query.
    if (route == nullptr && path_known && !path_gated) {
        method_not_allowed();
        return;
    }
    // Gated rows, gated paths with the wrong method, and unknown paths (static files) all pass the
    // identity gate first.
    if (QueryIdentityState() == IdentityState::kMissing) {
        HandleIdentityMissing(c);
        return;
    }
    if (route != nullptr) {
        if (route->control && !AllowControl(c)) return;
        route->handler(*this, c);
    } else if (path_known) {
        method_not_allowed();
    } else if (req.method == "GET") {
        HandleStatic(c);
    } else {
        // This 405 for an unknown path is plain text and has no Allow header.
        SendResponse(c, 405, "text/plain", "Method Not Allowed");
    }
}

std::optional<std::uint32_t> HttpServer::PeerUid(const Connection& c) const { return c.peer_uid; }

// With no setting callback the default group name is used; a callback that throws gives "", which
// names no group.
std::string HttpServer::AdminGroup() const {
    if (!services_.admin_group) return kDefaultAdminGroup;
    try {
        return services_.admin_group();
    } catch (const std::exception& e) {
        // Without the setting only root and the service's own user pass.
        KLOG(HttpServer, Warn, "[HTTP] Administrators group setting not readable: {}", e.what());
        return {};
    }
}

// Checks the user recorded at accept, without QueueAdministrator's cache. An unknown user comes
// back with a reason naming that.
platform::AdminCheck HttpServer::CheckControl(Connection& c) {
    if (std::optional<std::uint32_t> uid = PeerUid(c)) return peers_->CheckAdministrator(*uid, AdminGroup());
    platform::AdminCheck unknown;
    unknown.reason = "the user on the other end of this connection could not be determined";
    return unknown;
}

// On refusal this logs, sends the 403 with the reason and a list of what needs administrator
// rights, and returns false; the caller must then send nothing more.
bool HttpServer::AllowControl(Connection& c) {
    const platform::AdminCheck check = CheckControl(c);
    if (check.allowed) return true;
    const std::string& reason = check.reason;
    KLOG(HttpServer, Info, "[HTTP] Refused {} {}: {}", c.request.method, c.request.route_path, reason);
    SendJson(c, 403,
             R"({"error":"Only administrators may do this","message":)" +
                 korvalis::util::QuoteJson(
                     reason + ". Reading stays open to every local user; stopping the service, "
                              "changing settings, updates, re-reading the drives, alert actions and "
                              "learning feedback need root, the service's user or a member of the "
                              "administrators group (setting ADMIN_GROUP).") +
                 "}");
    return false;
}

// Without an identity only the first-run page, its submission and the health check answer.
void HttpServer::HandleIdentityMissing(Connection& c) {
    const std::string& path = c.request.route_path;
    const std::string& method = c.request.method;
    if (path == "/first-run") {
        if (method == "GET") {
            HandleFirstRunPage(c);
        } else if (method == "POST") {
            if (!AllowControl(c)) return;
            HandleFirstRunSubmit(c);
        } else {
            SendJson(c, 405, kMethodNotAllowedJson);
        }
    } else if (path.starts_with("/api/")) {
        SendJson(c, 403, R"({"error":"first_run_required","redirect":"/first-run"})");
    } else if (method == "GET") {
        HandleFirstRunPage(c);
    } else {
        SendJson(c, 403, R"({"error":"first_run_required"})");
    }
}

// Once the identity is set: the bundle's own first-run page when there is one.
void HttpServer::ServeFirstRunPage(Connection& c) {
    // Falls back to the built-in first-run page when no UI root is set or the bundle has no
    // first-run.html.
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
}

// ---- live data routes served from the retriever table ----------------------------------

namespace {

// The limit of a process-list request: "limit=" in the query, 10 without one. nullopt for a
// value that is not a whole number from 0 to 1000.
std::optional<std::uint32_t> ParseProcessLimit(const std::string& path_with_query) {
    // "/api/processes/cpu" gives 10, "?limit=25&sort=x" gives 25, and "?limit=", "?limit=-1",
    // "?limit=abc" or "?limit=2000" give nullopt. Only the first "limit=" in the query counts.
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

// Sends the 503 itself when there is no bridge, so a caller given nullptr just returns.
GrpcBridge* HttpServer::BridgeOrUnavailable(Connection& c) {
    GrpcBridge* bridge = Bridge();
    if (bridge == nullptr) {
        KLOG(HttpServer, Error, "[HTTP] gRPC bridge not available");
        SendJson(c, 503, kServiceNotAvailable);
    }
    return bridge;
}

// Returns the JSON only on success; on nullopt an error response has already been sent.
std::optional<std::string> HttpServer::Retrieve(Connection& c, DataKind kind, std::string_view what,
                                                const RetrieverArgs& args) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return std::nullopt;
    std::optional<Retrieved> answer;
    try {
        answer = bridge->GetJson(kind, args);
    } catch (const std::exception& e) {
        AnswerRetrieved(c, kind, what, std::nullopt, std::string(e.what()));
        return std::nullopt;
    }
    if (AnswerRetrieved(c, kind, what, answer, std::nullopt) == nullptr) return std::nullopt;
    return std::move(answer->json);
}

// Sends the matching error and returns nullptr: 500 for an exception, 503 when there is no answer,
// and SendFailure's status for a failed one. On success it returns a pointer into answer, valid
// only as long as answer lives.
const std::string* HttpServer::AnswerRetrieved(Connection& c, DataKind kind, std::string_view what,
                                               const std::optional<Retrieved>& answer,
                                               const std::optional<std::string>& exception) {
    if (exception) {
        KLOG(HttpServer, Error, "[HTTP] Exception in {} handler: {}", RetrieverName(kind), *exception);
        SendJson(c, 500, ErrorJson(what, *exception));
        return nullptr;
    }
    if (!answer) {
        SendJson(c, 503, ErrorJson(what, std::string(RetrieverName(kind)) + " not available"));
        return nullptr;
    }
    if (!answer->ok()) {
        SendFailure(c, *answer, RetrieverName(kind), what);
        return nullptr;
    }
    return &answer->json;
}

void HttpServer::SendFailure(Connection& c, const Retrieved& answer, std::string_view source,
                             std::string_view what) {
    // kUnavailable gives 503 and a warning; any other failure gives 500 and an error log.
    const bool unavailable = answer.outcome == Retrieved::Outcome::kUnavailable;
    if (unavailable) {
        KLOG(HttpServer, Warn, "[HTTP] {} unavailable: {}", source, answer.reason);
    } else {
        KLOG(HttpServer, Error, "[HTTP] {} failed: {}", source, answer.reason);
    }
    SendJson(c, unavailable ? 503 : 500, ErrorJson(what, answer.reason));
}

void HttpServer::SendRetrieved(Connection& c, DataKind kind, std::string_view what,
                               const RetrieverArgs& args) {
    if (auto json = Retrieve(c, kind, what, args)) SendJson(c, 200, *json);
}

void HttpServer::HandleApiSensors(Connection& c) {
    auto start = Clock::now();
    SendRetrieved(c, DataKind::kSensors, "Failed to get sensor data");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The response is already sent; a slow call is only logged.
    if (ms > 500) {
        KLOG(HttpServer, Warn, "[WARNING] Sensors call took {}ms - potential performance issue!", ms);
    }
}

void HttpServer::HandleApiProcessList(Connection& c, DataKind kind, std::string_view what) {
    // The bridge is checked first, so a missing bridge answers 503 even when the limit is also
    // invalid.
    if (BridgeOrUnavailable(c) == nullptr) return;
    auto parsed = ParseProcessLimit(c.request.path_with_query);
    if (!parsed) {
        SendJson(c, 400, R"({"error":"Invalid limit"})");
        return;
    }
    SendRetrieved(c, kind, what, RetrieverArgs::WithLimit(*parsed));
}

void HttpServer::HandleApiTelemetry(Connection& c) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    // Each collection walks every source and prints the whole snapshot: the requests that
    // arrive while one runs share the next.
    const auto shared = telemetry_share_.Get([bridge] { return bridge->GetJson(DataKind::kTelemetry); });
    // json points into the shared result, which shared keeps alive until this handler returns.
    const std::string* json = AnswerRetrieved(c, DataKind::kTelemetry, "Failed to get telemetry data",
                                              shared->answer, shared->exception);
    if (json == nullptr) return;
    // A snapshot without either data-sources key is still sent; the check only logs.
    if (json->find("\"dataSources\"") == std::string::npos &&
        json->find("\"data_sources\"") == std::string::npos) {
        KLOG(HttpServer, Warn, "[HTTP] WARNING: Telemetry JSON missing dataSources or data_sources field");
    }
    SendJson(c, 200, *json);
}

void HttpServer::HandleApiVerifyProcess(Connection& c) {
    JsonBody body(c.request.body);
    RetrieverArgs args;
    // Both fields are read before Ok() is tested, so a problem with either one is reported.
    // file_path is optional and process_name is required.
    args.process_name = body.Text("process_name").value_or("");
    args.file_path = body.Text("file_path").value_or("");
    if (!body.Ok()) {
        SendJson(c, 400, body.Error());
        return;
    }
    if (args.process_name.empty()) {
        SendJson(c, 400, R"({"error":"Missing process_name"})");
        return;
    }
    SendRetrieved(c, DataKind::kProcessVerify, "Failed to verify process", args);
}

void HttpServer::HandleApiServiceStop(Connection& c) {
    if (!services_.request_service_stop) {
        SendJson(c, 503, R"({"error":"Service stop not available"})");
        return;
    }
    // The request only signals the service's own stop sequence, which later tears this server
    // down from another thread; answering first lets the reply leave before that.
    SendJson(c, 202, R"({"ok":true})");
    try {
        // The 202 has already gone out, so a failure here can only be logged.
        services_.request_service_stop();
    } catch (const std::exception& e) {
        KLOG(HttpServer, Error, "[HTTP] Service stop request failed: {}", e.what());
    }
}

// "ok" while everything works; otherwise 503 naming what does not, one item a line.
void HttpServer::HandleHealth(Connection& c) {
    // Runs on the accept thread from Dispatch. For example, with no UI and no bridge the body is
    // "degraded\nUI not available\ndata routes not connected" with status 503. A throwing problem
    // callback is itself reported as a problem.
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
