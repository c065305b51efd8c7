// The RPC handlers of the telemetry service, the active-view setters and the stream loop.

#include <exception>
#include <optional>

#include "Core/shared-utils/active_views.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "hardware_monitor_service_impl.h"
#include "stream_monitor.h"
#include "telemetry_conversions.h"
#include "telemetry_population.h"

namespace korvalis::service {

namespace {

using View = HardwareMonitorServiceImpl::ActiveView;

// The version HealthCheck reports.
constexpr const char* kServiceVersion = "1.0.0";
// How often a waiting stream looks whether its client has gone.
constexpr std::chrono::milliseconds kCancelPoll{100};
// How long a stream beyond the cap waits for stalled streams to give their slots up.
constexpr std::chrono::milliseconds kStreamSlotWait{2000};

// Maps a view name to its ActiveView by the index ActiveViewIndex gives, so that list's order must
// match the enum's; an unknown name gives nullopt.
std::optional<View> ParseView(const std::string& text) {
    const std::optional<std::size_t> index = korvalis::util::ActiveViewIndex(text);
    if (!index) return std::nullopt;
    return static_cast<View>(*index);
}

// The refresh a view starts when it becomes active: what it shows first that the collector
// reads only now and then. The dashboard shows the drives' share and rates too.
enum class ViewRefresh { kNone, kDisk, kMotherboard };
// Dashboard and Disk start a disk refresh, Motherboard a motherboard refresh, and every other view
// none.
ViewRefresh RefreshOf(View view) {
    switch (view) {
        case View::Dashboard:
        case View::Disk:
            return ViewRefresh::kDisk;
        case View::Motherboard:
            return ViewRefresh::kMotherboard;
        default:
            return ViewRefresh::kNone;
    }
}

// A client-supplied text fit for one log line.
std::string LogSafe(const std::string& text) { return korvalis::util::EscapeJsonString(text); }

// Wraps a fixed message in an INTERNAL status.
grpc::Status Internal(const char* message) { return grpc::Status(grpc::StatusCode::INTERNAL, message); }

// Seconds and nanoseconds since 1970 of `now`.
void SetTimestamp(std::chrono::system_clock::time_point now, google::protobuf::Timestamp* out) {
    // Counts nanoseconds since the system clock's epoch and splits them into the seconds and
    // non-negative nanos a protobuf Timestamp carries.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch needs a borrow: −1.5 s gives −1 s
    // and −500000000 ns, corrected to −2 s and 500000000 ns.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    out->set_seconds(seconds);
    out->set_nanos(static_cast<std::int32_t>(rest));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Active view

bool HardwareMonitorServiceImpl::SetActiveView(const std::string& view) {
    // An unknown name returns false and changes nothing. A known name is stored, logged, and then
    // gets its view's refresh launched, which may throw after the view is already set.
    const std::optional<View> parsed = ParseView(view);
    if (!parsed) {
        // The refused text is cut to 64 characters and escaped before it reaches the log.
        KLOG(GrpcServer, Info, "[GRPC] Unknown view refused: \"{}\"", LogSafe(view.substr(0, 64)));
        return false;
    }
    {
        // The lock covers only the store, so it is released before the refresh triggers below.
        std::lock_guard lock(view_mutex_);
        active_view_ = *parsed;
    }
    KLOG(GrpcServer, Debug, "[GRPC] Active view changed to: {} - Update interval: {}", view,
         *parsed != View::Dashboard ? "1s (detail mode)" : "2s (optimized)");
    // Triggers may wait for an earlier refresh of their slot; the view mutex is free by now so
    // the collector and the live stream never wait behind them.
    switch (RefreshOf(*parsed)) {
        case ViewRefresh::kDisk:
            TriggerDiskUpdate();
            break;
        case ViewRefresh::kMotherboard:
            TriggerMotherboardUpdate();
            break;
        case ViewRefresh::kNone:
            break;
    }
    return true;
}

grpc::Status HardwareMonitorServiceImpl::SetActiveView(grpc::ServerContext* /*context*/,
                                                       const korvalis::SetActiveViewRequest* request,
                                                       korvalis::SetActiveViewResponse* response) {
    // Every page a local user may read selects its view, so every local user may set it, as over
    // HTTP; only the known names are taken.
    const std::string& view = request->view();
    // An exception here is reported as INTERNAL with a message saying the view was set, because
    // the refresh triggers run after the view is stored.
    try {
        if (!SetActiveView(view)) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "Unknown view; the known views are " + korvalis::util::ActiveViewList());
        }
    } catch (const std::exception& e) {
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            std::string("View set, but its refresh could not start: ") + e.what());
    }
    response->set_success(true);
    response->set_message("View set to: " + view);
    return grpc::Status::OK;
}

// ---------------------------------------------------------------------------------------------
// Telemetry stream

void HardwareMonitorServiceImpl::SetMaxTelemetryStreams(std::int32_t max_streams) {
    // Read with load() when a stream starts, so a new cap applies to streams opened afterwards.
    max_telemetry_streams_ = max_streams;
}

void HardwareMonitorServiceImpl::SetStreamStallTimeout(std::chrono::milliseconds timeout) {
    // Stored as milliseconds; every stall sweep reads it afresh, so it applies to open streams
    // too.
    stream_stall_timeout_ms_ = timeout.count();
}

void HardwareMonitorServiceImpl::SetMaxTelemetryStreamsPerUser(std::int32_t max_streams) {
    // Read when a stream claims its slot, so it affects streams opened afterwards.
    max_streams_per_user_ = max_streams;
}

void HardwareMonitorServiceImpl::SetTelemetryStreamsReservedForAdministrators(std::int32_t reserved) {
    // Clamped to between 0 and the cap when each stream starts.
    reserved_streams_ = reserved;
}

void HardwareMonitorServiceImpl::SetListenAddress(const std::string& host, int port) {
    // Host and port change together under listen_mutex_, so CallerUid never pairs a host from one
    // call with a port from another.
    std::lock_guard lock(listen_mutex_);
    listen_host_ = host;
    listen_port_ = port;
}

// Finds the local user id of a loopback caller. The peer is parsed from the context, the local end
// is built from the listen address, and both go to the peers object. Any step that cannot complete
// gives nullopt, which StreamTelemetry treats as the user "unknown".
std::optional<std::uint32_t> HardwareMonitorServiceImpl::CallerUid(grpc::ServerContext* context) {
    if (context == nullptr) return std::nullopt;
    const std::optional<korvalis::platform::SocketEndpoint> peer =
        korvalis::platform::ParseGrpcPeer(context->peer());
    if (!peer) return std::nullopt;
    std::string host;
    int port = 0;
    {
        std::lock_guard lock(listen_mutex_);
        host = listen_host_;
        port = listen_port_;
    }
    // A listen host of localhost becomes the loopback address of the peer's family so the two
    // endpoints compare.
    if (host == "localhost") host = peer->ipv6 ? "::1" : "127.0.0.1";
    const auto local = korvalis::platform::MakeEndpoint(host, static_cast<std::uint16_t>(port));
    // The range test also catches a port the cast wrapped, such as 70000 becoming 4464.
    if (!local || port <= 0 || port > 65535) return std::nullopt;
    return options_.peers->LoopbackPeerUid(*local, *peer);
}

// Registers a stream's slot for the time its handler runs. Declared before the stream's
// session, so the slot is released (and a waiting newcomer woken) after the session uncounted.
class HardwareMonitorServiceImpl::StreamSlotGuard {
  public:
    explicit StreamSlotGuard(HardwareMonitorServiceImpl& owner) : owner_(owner) {}
    // Erases only a slot this guard claimed, but wakes every stream waiting at the cap in all
    // cases.
    ~StreamSlotGuard() {
        std::lock_guard lock(owner_.streams_mutex_);
        if (id_ != 0) owner_.streams_.erase(id_);
        owner_.streams_cv_.notify_all();
    }
    StreamSlotGuard(const StreamSlotGuard&) = delete;
    StreamSlotGuard& operator=(const StreamSlotGuard&) = delete;

    // Takes a slot for `user` unless the streams of that user number `share` already.
    bool Claim(std::int32_t id, grpc::ServerContext* context, const std::string& user, std::int32_t share) {
        // Counts the slots user already owns; a share of 0 or less refuses every stream. id_ is
        // set only on success, so a refused guard erases nothing.
        std::lock_guard lock(owner_.streams_mutex_);
        std::int32_t held = 0;
        for (const auto& [other, slot] : owner_.streams_) held += slot.owner == user ? 1 : 0;
        if (held >= share) return false;
        id_ = id;
        StreamSlot& slot = owner_.streams_[id];
        slot.context = context;
        slot.owner = user;
        return true;
    }
    void BeginWrite() { Mark(true); }
    void EndWrite() { Mark(false); }

  private:
    // Stamps the time on both edges, so while writing is true write_started is when the write
    // began, which the stall sweep measures from. Ending a write also sweeps every stream with
    // that time, so stalled neighbours are found without a separate watcher call.
    void Mark(bool writing) {
        std::lock_guard lock(owner_.streams_mutex_);
        auto it = owner_.streams_.find(id_);
        if (it == owner_.streams_.end()) return;
        it->second.writing = writing;
        it->second.write_started = std::chrono::steady_clock::now();
        if (!writing) owner_.CancelStalledStreamsLocked(it->second.write_started);
    }

    HardwareMonitorServiceImpl& owner_;
    std::int32_t id_ = 0;
};

// Sweeps for stalled streams and returns how long to wait before the next sweep, or nullopt when
// no stream is open. For example, a 10000 ms stall time gives 2500 ms, and a 200 ms one gives the
// 100 ms floor.
std::optional<std::chrono::milliseconds> HardwareMonitorServiceImpl::WatchStalledStreams() {
    std::lock_guard lock(streams_mutex_);
    if (streams_.empty()) return std::nullopt;
    CancelStalledStreamsLocked(std::chrono::steady_clock::now());
    // A quarter of the stall time: a stalled stream goes at most that much after its time.
    return std::max(std::chrono::milliseconds(100),
                    std::chrono::milliseconds(stream_stall_timeout_ms_.load() / 4));
}

// Needs streams_mutex_ held. A stream is cancelled only when it has been inside one write for at
// least the stall time, and only once: the cancelled flag stops repeated logs and TryCancel calls.
void HardwareMonitorServiceImpl::CancelStalledStreamsLocked(std::chrono::steady_clock::time_point now) {
    const std::chrono::milliseconds stall(stream_stall_timeout_ms_.load());
    for (auto& [id, slot] : streams_) {
        if (!slot.writing || slot.cancelled || now - slot.write_started < stall) continue;
        slot.cancelled = true;
        KLOG(GrpcServer, Warn, "[StreamTelemetry] Stream #{} cancelled: its client took no data for {} ms",
             id, std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.write_started).count());
        // TryCancel ends the call, so a Write blocked on a client that stopped reading can return.
        slot.context->TryCancel();
    }
}

bool HardwareMonitorServiceImpl::WaitForNextStreamTick(grpc::ServerContext* context,
                                                       std::chrono::milliseconds interval) {
    // Sleeps until interval has passed, waking at least every 100 ms to see a cancelled call, and
    // at once when stop_cv_ is signalled. Returns false on shutdown or cancellation, and true when
    // the tick is due.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(stop_mutex_);
    while (true) {
        if (!running_.load()) return false;
        if (context != nullptr && context->IsCancelled()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // wait_for may wake early or spuriously, so the loop rechecks every condition and
        // recomputes the remaining time.
        stop_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelPoll));
    }
}

grpc::Status HardwareMonitorServiceImpl::StreamTelemetry(
    grpc::ServerContext* context, const korvalis::StreamTelemetryRequest* request,
    grpc::ServerWriter<korvalis::TelemetrySnapshot>* writer) {
    // The default poll serves when the settings cannot be read.
    std::uint32_t poll_ms = Korvalis::ConfigSettings{}.hardware_poll_ms;
    // Settings are read only when the client asked for no interval of its own.
    if (request->interval_ms() == 0) {
        try {
            poll_ms = options_.settings().hardware_poll_ms;
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Warn, "[StreamTelemetry] Settings unavailable, using {}ms: {}", poll_ms,
                 e.what());
        }
    }
    const std::uint32_t interval = monitoring::EffectiveStreamInterval(request->interval_ms(), poll_ms);
    // Each local user holds at most a share of the streams, so one user cannot shut the others out.
    const std::optional<std::uint32_t> uid = CallerUid(context);
    // All callers whose uid cannot be found share the one user name "unknown", and so one share.
    const std::string user = uid ? "uid " + std::to_string(*uid) : std::string("unknown");
    // Declared before the session, so the session is destroyed first and the slot after it, as the
    // guard's notes require.
    StreamSlotGuard slot(*this);
    monitoring::StreamMonitor::StreamSession session(interval);
    const std::int32_t cap = max_telemetry_streams_.load();
    const std::int32_t share = max_streams_per_user_.load();
    // Reserved places are kept between 0 and the cap: with a cap of 8, a reserve of 12 becomes 8
    // and −1 becomes 0.
    const std::int32_t reserved = std::clamp(reserved_streams_.load(), 0, std::max(cap, 0));
    if (!slot.Claim(session.Id(), context, user, share)) {
        KLOG(GrpcServer, Warn, "[StreamTelemetry] Stream #{} refused: {} holds {} streams already",
             session.Id(), user, share);
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "Too many telemetry streams for this user: each user may hold " +
                                std::to_string(share) + " of the " + std::to_string(cap) + " streams");
    }
    // The last places go only to administrators; who is one is asked only once they are needed.
    std::int32_t limit = cap - reserved;
    // The administrator check runs only when the ordinary limit is exceeded and a uid is known, so
    // most streams never query the peers object.
    if (!session.WithinLimit(limit) && uid &&
        options_.peers->CheckAdministrator(*uid, options_.admin_group()).allowed) {
        limit = cap;
    }
    if (!session.WithinLimit(limit)) {
        // Streams whose clients stopped reading give their slots up to this one.
        std::unique_lock lock(streams_mutex_);
        CancelStalledStreamsLocked(std::chrono::steady_clock::now());
        // Waits up to 2 s for a slot guard's destructor to notify with the count at or below the
        // limit, or for shutdown; the predicate is rechecked on every wake.
        const bool freed = streams_cv_.wait_for(lock, kStreamSlotWait, [&] {
            return !running_.load() || monitoring::StreamMonitor::ActiveStreams() <= limit;
        });
        if (!freed || !running_.load()) {
            KLOG(GrpcServer, Warn,
                 "[StreamTelemetry] Stream #{} of {} refused: {} of the {} streams are open", session.Id(),
                 user, monitoring::StreamMonitor::ActiveStreams() - 1, cap);
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                limit == cap
                                    ? "Too many telemetry streams: all " + std::to_string(cap) + " are open"
                                    : "Too many telemetry streams: the last " + std::to_string(reserved) +
                                          " of the " + std::to_string(cap) + " are kept for administrators");
        }
    }
    session.LogStart();
    while (running_.load()) {
        if (context->IsCancelled()) break;
        // Each tick collects a full snapshot anew rather than reading the collector's published
        // one.
        korvalis::TelemetrySnapshot snapshot = CollectCurrentTelemetry();
        // Bracketing the write lets the stall sweep measure it, so a client that stops reading is
        // cancelled after the stall timeout.
        slot.BeginWrite();
        const bool written = writer->Write(snapshot);
        slot.EndWrite();
        // A failed write means the client is gone or the call was cancelled; the loop ends and the
        // stream still returns OK.
        if (!written) break;
        if (!WaitForNextStreamTick(context, std::chrono::milliseconds(interval))) break;
    }
    session.LogEnd();
    return grpc::Status::OK;
}

// ---------------------------------------------------------------------------------------------
// Process lists

template <typename Response>
grpc::Status HardwareMonitorServiceImpl::AnswerTopProcesses(int view, const char* tag, const char* fatal_text,
                                                            std::uint32_t requested, Response* response) {
    // Shared body of the CPU, memory and GPU process lists, whose callers pass the views 0, 2 and
    // 1. Each step has its own catch and INTERNAL message, and the outer catch covers the limit
    // and the process refresh.
    try {
        const std::uint32_t limit = ProcessListLimit(requested);
        if (!hardware_monitor_) {
            KLOG(GrpcServer, Error, "    {} ERROR: hardware_monitor_ is null!", tag);
            return Internal("Hardware monitor not available");
        }
        (void)GetCachedProcessTelemetry();  // keeps the sampling fresh; the copy is not used

        std::vector<hardware::ProcessInfo> list;
        try {
            list = hardware_monitor_->GetTopProcesses(view, limit);
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "    {} ERROR in GetTopProcesses: {}", tag, e.what());
            return Internal("Failed to get top processes");
        } catch (...) {
            KLOG(GrpcServer, Error, "    {} ERROR: Unknown exception in GetTopProcesses", tag);
            return Internal("Unknown error in get top processes");
        }

        try {
            for (const auto& p : list) ConvertProcessInfo(p, response->add_processes());
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "    {} ERROR in protobuf conversion: {}", tag, e.what());
            return Internal("Failed to convert processes");
        } catch (...) {
            KLOG(GrpcServer, Error, "    {} ERROR: Unknown exception in protobuf conversion", tag);
            return Internal("Unknown error in conversion");
        }

        try {
            // The timestamp is the system clock in Unix milliseconds.
            response->set_timestamp_ms(UnixMillis(options_.system_now()));
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "    {} ERROR setting timestamp: {}", tag, e.what());
            return Internal("Failed to set timestamp");
        }
        return grpc::Status::OK;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "    {} FATAL ERROR: {}", tag, e.what());
        return Internal(fatal_text);
    } catch (...) {
        KLOG(GrpcServer, Error, "    {} FATAL ERROR: Unknown exception", tag);
        return Internal("Unknown fatal error");
    }
}

grpc::Status HardwareMonitorServiceImpl::GetCpuProcesses(grpc::ServerContext*,
                                                         const korvalis::GetCpuProcessesRequest* request,
                                                         korvalis::GetCpuProcessesResponse* response) {
    return AnswerTopProcesses(0, "[CPU PROCESSES]", "Fatal error in GetCpuProcesses", request->limit(),
                              response);
}

grpc::Status HardwareMonitorServiceImpl::GetMemoryProcesses(
    grpc::ServerContext*, const korvalis::GetMemoryProcessesRequest* request,
    korvalis::GetMemoryProcessesResponse* response) {
    return AnswerTopProcesses(2, "[MEMORY PROCESSES]", "Fatal error in GetMemoryProcesses", request->limit(),
                              response);
}

grpc::Status HardwareMonitorServiceImpl::GetGpuProcesses(grpc::ServerContext*,
                                                         const korvalis::GetGpuProcessesRequest* request,
                                                         korvalis::GetGpuProcessesResponse* response) {
    return AnswerTopProcesses(1, "[GPU PROCESSES]", "Fatal error in GetGpuProcesses", request->limit(),
                              response);
}

grpc::Status HardwareMonitorServiceImpl::GetDiskProcesses(grpc::ServerContext*,
                                                          const korvalis::GetDiskProcessesRequest* request,
                                                          korvalis::GetDiskProcessesResponse* response) {
    // Unlike the shared helper, one catch covers every step here, so any failure reads as a fatal
    // error.
    try {
        const std::uint32_t limit = ProcessListLimit(request->limit());
        if (!hardware_monitor_) {
            KLOG(GrpcServer, Error, "    [DISK PROCESSES] ERROR: hardware_monitor_ is null!");
            return Internal("Hardware monitor not available");
        }
        (void)GetCachedProcessTelemetry();
        const auto list = hardware_monitor_->GetTopDiskProcesses(limit);
        KLOG(GrpcServer, Debug, "[gRPC] GetDiskProcesses: Returning {} processes", list.size());
        for (const auto& p : list) ConvertDiskProcessInfo(p, response->add_processes());
        response->set_timestamp_ms(UnixMillis(options_.system_now()));
        return grpc::Status::OK;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "    [DISK PROCESSES] FATAL ERROR: {}", e.what());
        return Internal("Fatal error in GetDiskProcesses");
    } catch (...) {
        KLOG(GrpcServer, Error, "    [DISK PROCESSES] FATAL ERROR: Unknown exception");
        return Internal("Unknown fatal error");
    }
}

grpc::Status HardwareMonitorServiceImpl::GetNetworkProcesses(
    grpc::ServerContext*, const korvalis::GetNetworkProcessesRequest* request,
    korvalis::GetNetworkProcessesResponse* response) {
    try {
        // Same shape as the disk list: one catch over the limit, the refresh, the list and the
        // conversion.
        const std::uint32_t limit = ProcessListLimit(request->limit());
        if (!hardware_monitor_) {
            KLOG(GrpcServer, Error, "    [NETWORK PROCESSES] ERROR: hardware_monitor_ is null!");
            return Internal("Hardware monitor not available");
        }
        (void)GetCachedProcessTelemetry();
        for (const auto& p : hardware_monitor_->GetTopNetworkProcesses(limit)) {
            ConvertNetworkProcessInfo(p, response->add_processes());
        }
        response->set_timestamp_ms(UnixMillis(options_.system_now()));
        return grpc::Status::OK;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "    [NETWORK PROCESSES] FATAL ERROR: {}", e.what());
        return Internal("Fatal error in GetNetworkProcesses");
    } catch (...) {
        KLOG(GrpcServer, Error, "    [NETWORK PROCESSES] FATAL ERROR: Unknown exception");
        return Internal("Unknown fatal error");
    }
}

// ---------------------------------------------------------------------------------------------
// Inventory, health, history and decision records

grpc::Status HardwareMonitorServiceImpl::GetHardwareInventory(
    grpc::ServerContext*, const korvalis::GetHardwareInventoryRequest*,
    korvalis::GetHardwareInventoryResponse* response) {
    if (!hardware_monitor_) return Internal("Hardware monitor not available");
    // Gathers CPU, GPU, memory, board and the cached disk list; the disk list goes through the
    // disk cache and may read the volumes again when the cache is stale.
    InventoryRecords records;
    records.cpu = hardware_monitor_->GetCpuInfo();
    records.gpu = hardware_monitor_->GetGpuInfo();
    records.memory = hardware_monitor_->GetMemoryInfo();
    records.disks = GetCachedDiskInfo();
    records.board = hardware_monitor_->GetMotherboardInfo();
    try {
        // A failing sensor cycle only loses sensor metadata; the inventory is still answered, with
        // the sensor count read afterwards.
        hardware_monitor_->StartSensorCycle();
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Warn, "[Inventory] Failed to get sensor metadata: {}", e.what());
    }
    records.cpu_sensor_count = hardware_monitor_->CpuSensorCount();
    auto* inventory = response->mutable_current_inventory();
    SetTimestamp(options_.system_now(), inventory->mutable_timestamp());
    AppendInventoryComponents(records, inventory);
    return grpc::Status::OK;
}

grpc::Status HardwareMonitorServiceImpl::HealthCheck(grpc::ServerContext*,
                                                     const korvalis::HealthCheckRequest*,
                                                     korvalis::HealthCheckResponse* response) {
    response->set_status(korvalis::HealthCheckResponse::SERVING);
    response->set_version(kServiceVersion);
    // Uptime uses the service's steady clock, and a negative difference reports 0.
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(SteadyNow() - start_time_).count();
    response->set_uptime_seconds(up > 0 ? static_cast<std::uint64_t>(up) : 0);
    return grpc::Status::OK;
}

grpc::Status HardwareMonitorServiceImpl::GetHistoricalTelemetry(
    grpc::ServerContext*, const korvalis::GetHistoricalTelemetryRequest* request,
    korvalis::GetHistoricalTelemetryResponse* response) {
    auto history = History();
    // With no history store the call succeeds with an empty response.
    if (!history) return grpc::Status::OK;
    try {
        if (history->Load(request->duration_seconds(), request->component_filter(), options_.system_now(),
                          response)) {
            return grpc::Status::OK;
        }
    } catch (const std::exception& e) {
        // A throwing Load may have filled part of the response, so its snapshots are cleared
        // before the error goes back.
        response->clear_snapshots();
        return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
    // Load returning false is reported as UNAVAILABLE.
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Telemetry history not available");
}

void HardwareMonitorServiceImpl::SetDecisionSource(std::shared_ptr<IDecisionRecordSource> source) {
    // Guarded by decision_mutex_, which GetDecisionRecords also takes.
    std::lock_guard lock(decision_mutex_);
    decision_source_ = std::move(source);
}

grpc::Status HardwareMonitorServiceImpl::GetDecisionRecords(grpc::ServerContext*,
                                                            const korvalis::ListDecisionRecordsRequest*,
                                                            korvalis::ListDecisionRecordsResponse* response) {
    std::shared_ptr<IDecisionRecordSource> source;
    {
        std::lock_guard lock(decision_mutex_);
        // The shared_ptr is copied under the lock and used outside it, so a source replaced
        // meanwhile stays alive for this call.
        source = decision_source_;
    }
    try {
        // No source, or a disabled pipeline, answers OK with no records.
        if (!source || !source->IsDecisionPipelineEnabled()) return grpc::Status::OK;
        for (const auto& w : source->GetEarlyWarnings())
            *response->add_early_warnings() = ToDecisionRecord(w);
        for (const auto& a : source->GetActiveAlarms()) *response->add_alarms() = ToDecisionRecord(a);
        return grpc::Status::OK;
    } catch (const std::exception& e) {
        return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// What the capability probe asks of the hardware side

bool HardwareMonitorServiceImpl::IsSidecarReady() {
    // False when there is no hardware monitor.
    return hardware_monitor_ && hardware_monitor_->IsSidecarReady();
}

bool HardwareMonitorServiceImpl::IsDcmProviderActive() {
    return hardware_monitor_ && hardware_monitor_->IsDcmProviderActive();
}

}  // namespace korvalis::service
