// The service's local HTTP/1.1 server on 127.0.0.1: JSON API routes, the first-run identity
// gate, the static web UI files and two server-sent event streams.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "grpc_bridge.h"
#include "http_request.h"
#include "platform/peer_identity.h"
#include "platform/tcp_socket.h"
#include "service_interfaces.h"
#include "shared_retrieval.h"

namespace korvalis::service {

struct HttpServerOptions {
    RequestLimits limits;
    // Connections still sending their request; the oldest is dropped beyond this.
    std::size_t max_pending_connections = 8192;
    // Requests queued for or held by a worker.
    std::size_t max_active_handlers = 128;
    // Requests beyond that wait here, oldest first, for a place; 503 "Server busy" when this
    // queue is full, holds too many body bytes, or a request has waited request_queue_wait.
    std::size_t max_waiting_requests = 1024;
    std::size_t max_waiting_bytes = 16 * 1024 * 1024;
    std::chrono::milliseconds request_queue_wait{5000};
    // Of max_waiting_requests, the last ones only administrators may take; their requests are
    // also served before the others waiting, so a flood from ordinary users never keeps the
    // people who run the machine from stopping the service or saving settings.
    std::size_t waiting_requests_reserved_for_administrators = 64;
    // Requests one local user may have waiting, so that one user cannot fill the queue.
    std::size_t max_waiting_requests_per_user = 256;
    // Threads that find the user on the other end of a new connection, so that a slow lookup
    // holds up only its own connection.
    std::size_t peer_lookup_workers = 2;
    // Threads that run request handlers, started with the server and joined by Stop.
    std::size_t request_workers = 8;
    // Open event-stream clients over both streams; 503 beyond.
    std::size_t max_event_clients = 1024;
    // Of those, what one local user may hold, so that one user cannot take every stream.
    std::size_t max_event_clients_per_user = 256;
    // Of max_event_clients, the last ones only administrators may take: ordinary users holding
    // every other stream never lock out the people who run the machine (a dashboard tab holds
    // two streams; 64 leaves room for many tabs and tools).
    std::size_t event_clients_reserved_for_administrators = 64;
    // Time a client has to deliver its whole request.
    std::chrono::milliseconds request_timeout{10000};
    // Time to write one ordinary response.
    std::chrono::milliseconds send_timeout{10000};
    // Messages and bytes an event-stream client may have waiting; it is dropped beyond either.
    // The byte bound still holds dozens of the largest frames (a process view), and many stalled
    // clients cannot pile up hundreds of MiB between them.
    std::size_t event_queue_messages = 64;
    std::size_t event_queue_bytes = 2 * 1024 * 1024;
    // An event-stream client whose waiting bytes have not moved for this long has stopped
    // reading: it is dropped, giving its place back, as a stalled gRPC stream is.
    std::chrono::milliseconds event_stall_timeout{30000};
    // Kernel send buffer of an event-stream socket; 0 keeps the system's.
    int event_send_buffer_bytes = 0;
    // How often waiting event-stream bytes are retried while a client is behind.
    std::chrono::milliseconds event_flush_interval{20};
    std::chrono::milliseconds heartbeat_interval{30000};
    // How long Stop waits for running request handlers before it reports them; it then
    // keeps waiting, since they use this object.
    std::chrono::milliseconds stop_wait{5000};
};

class HttpServer {
  public:
    // The server reads only through `services`; the start-up code builds them from the parts it
    // owns, tests from their own.
    explicit HttpServer(HttpServices services, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Both only before Start.
    void SetServices(HttpServices services);
    void SetOptions(HttpServerOptions options);

    // Listens on 127.0.0.1:port (0 lets the system choose) and starts the threads.
    bool Start(int port, const std::string& ui_root);
    // Ends all activity; safe to call twice.
    void Stop();
    bool IsRunning() const { return running_.load(); }
    int Port() const { return port_; }
    const std::string& UiRoot() const { return ui_root_; }

    // The retriever table; stored once by the start-up code after the last setter ran.
    void SetBridge(GrpcBridge* bridge) { bridge_.store(bridge, std::memory_order_release); }
    GrpcBridge* Bridge() const { return bridge_.load(std::memory_order_acquire); }
    // False when the web UI bundle is missing or incomplete: pages answer "UI not available"
    // while the data routes and streams go on.
    void SetUiAvailable(bool available) { ui_available_.store(available); }
    bool UiAvailable() const { return ui_available_.load(); }
    // The last view posted while no table was installed (replayed by the start-up code).
    std::string GetPendingView() const;
    // What /api/che/summary answers: the engine's status, its texts and its decision records, each
    // null when there is no source for it. The collector sends it as the summary event too.
    // Throws when the engine's answer fails.
    std::string CheSummaryJson();

    // Event streams. None of them reports anything to the caller.
    // Stores json as the latest telemetry and sends it to every /api/stream client.
    void BroadcastTelemetry(const std::string& json);
    // Sends json to every /api/stream client.
    void BroadcastData(const std::string& json);
    // Sends the named event, then the same data unnamed, to every /api/update/events client.
    void BroadcastUpdateEvent(const std::string& event_name, const std::string& json);
    void SendHeartbeat();
    // The update listener body: caches the event and pushes it to the update-event clients.
    void HandleUpdateEvent(const UpdateEventInfo& event);

    // The route table as the documentation states it: each row's method, path, whether it
    // matches by prefix and whether the first-run gate stands before it, in table order.
    struct RouteSummary {
        std::string method;
        std::string path;
        bool prefix = false;
        bool gated = false;
    };
    static std::vector<RouteSummary> RouteSummaries();

    std::size_t StreamClientCount() const;
    std::size_t UpdateEventClientCount() const;
    std::size_t ActiveHandlerCount() const;
    // Requests waiting beyond the handler cap.
    std::size_t WaitingRequestCount() const;

  private:
    struct Connection;
    struct EventClient;
    struct Pending;
    class EventSlots;
    struct Waiting {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point deadline;
        std::size_t bytes = 0;
    };
    // A connection whose caller is to be found, by its token, on a duplicate of its socket
    // (which keeps the connection, and so its addresses, from being reused meanwhile).
    struct PeerQuestion {
        std::uint64_t token = 0;
        platform::TcpSocket socket;
    };
    struct PeerAnswer {
        std::uint64_t token = 0;
        std::optional<std::uint32_t> uid;
        bool administrator = false;
    };
    using EventClientPtr = std::shared_ptr<EventClient>;
    enum class IdentityState { kSet, kMissing, kUnknown };

    // Threads.
    void ServerLoop();
    void HeartbeatLoop();
    void AcceptPending(std::map<std::uint64_t, Pending>& pending, std::uint64_t& next_token);
    void ReadPending(std::map<std::uint64_t, Pending>& pending, std::uint64_t token);
    // Answers with `status` and keeps reading (and dropping) what the client still sends for a
    // short while, so that closing with unread bytes does not reset the answer away.
    void AnswerAndClose(Pending& p, int status, std::string_view text);
    // Hands the answers of the lookup threads to their connections.
    void TakePeerAnswers(std::map<std::uint64_t, Pending>& pending);
    void PeerLookupLoop();
    // Whether `uid` administers the machine, remembered for a few seconds: it only orders the
    // waiting requests (each control request is checked again when it runs).
    bool QueueAdministrator(std::uint32_t uid);
    void Dispatch(platform::TcpSocket socket, HttpRequest request, std::optional<std::uint32_t> peer_uid,
                  bool administrator);
    // Answers "Server busy" to the waiting requests whose time is up; returns when the next one
    // is due (time_point::max() when none waits).
    std::chrono::steady_clock::time_point ExpireWaiting();
    // Moves waiting requests into the free places of the work queue; handlers_mutex_ held.
    // Those already past their time are moved to `expired`.
    void PromoteWaitingLocked(std::vector<std::unique_ptr<Connection>>& expired);
    // Gives back the place and bytes of a request leaving the waiting queues; handlers_mutex_ held.
    void LeaveWaitingLocked(const Waiting& w);
    void WorkerLoop();
    void RunHandler(std::unique_ptr<Connection> connection);
    // Ends the workers; those still in a handler are reported after stop_wait, then awaited.
    void StopWorkers();

    // Request handling.
    struct Route;
    using RouteHandler = void (*)(HttpServer& server, Connection& c);
    static const std::vector<Route>& Routes();
    void HandleClient(Connection& c);
    void HandleIdentityMissing(Connection& c);
    void SendResponse(Connection& c, int status, std::string_view content_type, std::string_view body);
    void SendJson(Connection& c, int status, std::string_view body) {
        SendResponse(c, status, "application/json", body);
    }
    void SendPreflight(Connection& c);
    // The installed retriever table; answers 503 and returns nullptr when there is none.
    GrpcBridge* BridgeOrUnavailable(Connection& c);
    // The JSON the retriever of `kind` answers. When there is none this answers the request
    // itself and returns nullopt: 503 when there is no table, no such retriever or the source is
    // unavailable, 500 when the retriever failed or threw; the body is {"error": `what`,
    // "message": <the reason>}.
    std::optional<std::string> Retrieve(Connection& c, DataKind kind, std::string_view what,
                                        const RetrieverArgs& args = {});
    // The JSON the retriever gave; otherwise answers as Retrieve does (nullopt `answer`: none
    // installed) and returns nullptr.
    const std::string* AnswerRetrieved(Connection& c, DataKind kind, std::string_view what,
                                       const std::optional<Retrieved>& answer,
                                       const std::optional<std::string>& exception);
    // Answers an answer without JSON: 503 when unavailable, 500 when failed. `source` names the
    // data in the log line.
    void SendFailure(Connection& c, const Retrieved& answer, std::string_view source, std::string_view what);
    // Retrieve, answered with 200 when there is JSON.
    void SendRetrieved(Connection& c, DataKind kind, std::string_view what, const RetrieverArgs& args = {});
    IdentityState QueryIdentityState();
    // The user at the other end of the connection (looked up once); nullopt when unknown.
    std::optional<std::uint32_t> PeerUid(const Connection& c) const;
    // Whether that user administers the machine, with the reason when not (never for an unknown
    // user).
    platform::AdminCheck CheckControl(Connection& c);
    // True when that user administers the machine; otherwise answers 403 with the reason.
    bool AllowControl(Connection& c);
    std::string AdminGroup() const;

    // Static files.
    void ServeFile(Connection& c, const std::string& file_path);
    void HandleStatic(Connection& c);

    // Event streams.
    void HandleSseStream(Connection& c);
    EventClientPtr OpenEventClient(Connection& c);
    void AddClient(std::vector<EventClientPtr>& list, const EventClientPtr& client);
    void SendToList(bool update_list, const std::string& message, const std::string* telemetry);
    // Writes what the clients that are behind can take now; drops the dead ones.
    void FlushEventClients();
    void WakeEventWriter();
    void RemoveDead(std::vector<EventClientPtr>& list);
    void CloseAllEventClients();

    // Live data routes.
    void HandleApiSensors(Connection& c);
    void HandleApiProcesses(Connection& c);
    void HandleApiProcessList(Connection& c, DataKind kind, std::string_view what);
    void HandleApiTelemetry(Connection& c);
    void HandleApiTelemetryHistory(Connection& c);
    void HandleApiVerifyProcess(Connection& c);
    void HandleApiServiceStop(Connection& c);
    void HandleApiNetwork(Connection& c, std::string_view what);
    void HandleApiSetView(Connection& c);
    void HandleHealth(Connection& c);

    // Alerts.
    void HandleApiAlerts(Connection& c);
    void HandleApiAlertAction(Connection& c);
    void HandleApiAppConflicts(Connection& c);

    // Learning engine.
    void HandleApiCheStatus(Connection& c);
    void HandleApiCheDecisionRecords(Connection& c);
    void HandleApiCheSummary(Connection& c);
    void HandleApiCheEngineJson(Connection& c, std::string (ICheEngine::*get)(), std::string_view what);
    void HandleApiRecommendations(Connection& c);
    void HandleApiCheAnomalyFeedback(Connection& c);
    void HandleApiCheResolveAnomaly(Connection& c);
    void HandleApiHealthPredictions(Connection& c);
    // The engine's early warnings and alarms; null without an engine.
    std::string BuildDecisionRecordsJson(bool with_explanations, std::string_view subsystem,
                                         std::string_view tier, std::uint64_t since_ms);

    // Settings.
    void HandleApiConfig(Connection& c);
    void HandleApiConfigUpdate(Connection& c);
    void HandleApiAccess(Connection& c);

    // First run.
    void HandleFirstRunPage(Connection& c);
    void ServeFirstRunPage(Connection& c);
    void HandleFirstRunSubmit(Connection& c);

    // Updates and versions.
    void HandleApiUpdateCheck(Connection& c);
    void HandleApiUpdateApply(Connection& c);
    void HandleApiUpdateEvents(Connection& c);
    void HandleApiVersion(Connection& c);
    void HandleApiAppVersion(Connection& c);
    void ApplyWorker();
    void RefreshDeployedUi();

    HttpServices services_;
    HttpServerOptions options_;
    std::shared_ptr<platform::PeerIdentity> peers_;

    std::atomic<bool> running_{false};
    std::thread accept_thread_;
    std::thread heartbeat_thread_;
    platform::TcpListener listener_;
    std::unique_ptr<platform::SocketPoller> poller_;
    int port_ = 0;
    // "http://127.0.0.1:<port>": the only origin named in the CORS header.
    std::string own_origin_;
    std::string ui_root_;
    std::atomic<GrpcBridge*> bridge_{nullptr};
    // The full telemetry is collected and printed once for the requests that wait together.
    SharedRetrieval telemetry_share_;
    std::atomic<bool> ui_available_{true};

    // Event streams and the update-event cache.
    mutable std::recursive_mutex client_mutex_;
    std::vector<EventClientPtr> stream_clients_;
    std::vector<EventClientPtr> update_clients_;
    std::string last_telemetry_;
    std::string last_update_event_;
    std::unordered_map<std::string, std::string> component_progress_;
    std::string last_general_update_event_;
    std::uint64_t update_listener_id_ = 0;
    // Open event-stream clients by user; shared with the clients, which give their slot back
    // when they close.
    std::shared_ptr<EventSlots> event_slots_;

    mutable std::mutex view_mutex_;
    std::string pending_view_;

    // Heartbeat and event-writer wake-up.
    std::mutex heartbeat_mutex_;
    std::condition_variable heartbeat_cv_;
    std::atomic<bool> event_backlog_{false};

    // Request workers and the requests they have taken or have waiting; active_handlers_
    // counts both.
    mutable std::mutex handlers_mutex_;
    std::condition_variable handlers_cv_;
    std::condition_variable work_cv_;
    std::deque<std::unique_ptr<Connection>> work_queue_;
    // Requests beyond the handler cap, oldest first, with the time each must be answered by.
    std::deque<Waiting> waiting_;
    // Administrators' waiting requests, served first.
    std::deque<Waiting> waiting_admin_;
    std::size_t waiting_bytes_ = 0;
    // Waiting requests by user (nullopt: the user could not be told).
    std::map<std::optional<std::uint32_t>, std::size_t> waiting_per_user_;
    std::vector<std::thread> workers_;
    bool workers_stopping_ = false;
    std::size_t active_handlers_ = 0;
    std::set<platform::TcpSocket*> active_sockets_;

    // Caller lookups: questions from the accept thread, answers back to it.
    std::mutex lookup_mutex_;
    std::condition_variable lookup_cv_;
    std::deque<PeerQuestion> peer_questions_;
    std::vector<PeerAnswer> peer_answers_;
    bool lookups_stopping_ = false;
    std::vector<std::thread> lookup_threads_;
    std::mutex admin_cache_mutex_;
    std::unordered_map<std::uint32_t, std::pair<bool, std::chrono::steady_clock::time_point>> admin_cache_;

    // First-run submissions run one at a time.
    std::mutex identity_mutex_;

    // Single-flight update apply.
    std::mutex apply_mutex_;
    std::atomic<bool> apply_running_{false};
    std::thread apply_thread_;
};

}  // namespace korvalis::service
