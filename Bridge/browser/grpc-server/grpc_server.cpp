/*
 * Wraps the telemetry service in a gRPC server that only listens on loopback addresses, and
 * forwards in-process calls to the same service object. Start initialises the service, checks the
 * address, builds the server with the option limits and keeps it with its port. Stop detaches the
 * HTTP sink, shuts the service down and then shuts down the server. lifecycle_mutex_ guards
 * server_, port_ and the two stop flags; the facade members read only the const service_ and
 * answer an empty form when there is none.
 */
#include "grpc_server.h"

#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <exception>

#include "Core/shared-utils/logger.h"
#include "crash_log.h"
#include "hardware_monitor_service_impl.h"
#include "platform/outside_traffic.h"
#include "proto/proto_json.h"

namespace korvalis::service {

namespace {

constexpr int kSyncPollTimeoutMs = 60000;

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Logs the failure and rethrows the same exception, so the default constructor fails with whatever
// the service constructor threw.
std::shared_ptr<HardwareMonitorServiceImpl> CreateLiveService() {
    KLOG(GrpcServer, Debug, "[DEBUG] GrpcServer constructor called");
    try {
        auto service = std::make_shared<HardwareMonitorServiceImpl>();
        KLOG(GrpcServer, Debug, "[DEBUG] HardwareMonitorServiceImpl created successfully");
        return service;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "[FATAL] Failed to create HardwareMonitorServiceImpl: {}", e.what());
        throw;
    } catch (...) {
        KLOG(GrpcServer, Error, "[FATAL] Failed to create HardwareMonitorServiceImpl: Unknown error");
        throw;
    }
}

// Calls one of the service's unary handlers in-process; the status is not needed here, the
// handler logs its own failures and leaves the response as far as it got.
template <typename Request, typename Response, typename Handler>
Response CallInProcess(HardwareMonitorServiceImpl* service, Handler handler, const Request& request) {
    // Default-constructed first, so a null service, or a handler that fails early, still yields an
    // empty response.
    Response response;
    if (service == nullptr) return response;
    // A local context with no client behind it; it lives only for this one call.
    grpc::ServerContext context;
    (service->*handler)(&context, &request, &response);
    return response;
}

// Builds a process-list request with only its limit set; the five list facades share it.
template <typename Request>
Request WithLimit(std::uint32_t limit) {
    Request request;
    request.set_limit(limit);
    return request;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
    return address.starts_with("unix:") || platform::IsLoopbackAddress(address);
}

GrpcServer::GrpcServer() : GrpcServer(CreateLiveService()) {}

GrpcServer::GrpcServer(std::shared_ptr<HardwareMonitorServiceImpl> service, GrpcServerOptions options)
    : service_(std::move(service)), options_(options), probe_env_(CapabilityProbeEnvironment::Live()) {
    // The stream limits reach the service at construction, before Start. With a null service they
    // are dropped, and Start later refuses.
    if (service_) {
        service_->SetMaxTelemetryStreams(options_.max_telemetry_streams);
        service_->SetMaxTelemetryStreamsPerUser(options_.max_telemetry_streams_per_user);
        service_->SetTelemetryStreamsReservedForAdministrators(
            options_.telemetry_streams_reserved_for_administrators);
        service_->SetStreamStallTimeout(options_.stream_stall_timeout);
    }
}

GrpcServer::~GrpcServer() {
    Stop();
    std::lock_guard lock(lifecycle_mutex_);
    server_.reset();  // before the service it serves
}

// The order matters. A stopped server never starts again, and a running one returns true whatever
// address is passed. The service is initialised before the address is checked, so a refused or
// busy address still leaves the collector running until Stop.
bool GrpcServer::Start(const std::string& address, std::string* why) {
    // Stores the reason when the caller asked for one and yields false, so each refusal is a
    // single return.
    auto fail = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    std::lock_guard lock(lifecycle_mutex_);
    if (stopped_) {
        KLOG(GrpcServer, Warn, "gRPC server not started on {}: it was stopped already", address);
        return fail("it was stopped already");
    }
    // Already serving: a second Start succeeds without touching the address or the service again.
    if (server_) return true;
    if (!service_) return fail("there is no telemetry service");
    try {
        const auto t0 = std::chrono::steady_clock::now();
        if (!service_->Initialize()) {
            LogCrashInfo("Failed to initialize hardware monitor service", nullptr);
            return fail("the hardware monitor service could not be initialized");
        }
        const auto t1 = std::chrono::steady_clock::now();
        KLOG(GrpcServer, Info, "[TIMING] Hardware monitor service initialized in {}ms",
             duration_cast<milliseconds>(t1 - t0).count());

        if (!IsLoopbackAddress(address)) {
            LogCrashInfo("Failed to start gRPC server on " + address + " (not a loopback address)", nullptr);
            KLOG(GrpcServer, Error, "Failed to start gRPC server on {}: only loopback addresses are served",
                 address);
            return fail("only loopback addresses are served");
        }

        // Debian's Abseil is built without NDEBUG, which leaves its mutex deadlock detector on:
        // it records a stack trace on every lock gRPC's timer and server threads take.
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
        const auto t2 = std::chrono::steady_clock::now();
        grpc::ServerBuilder builder;
        // BuildAndStart fills this in with the bound port. It stays 0 when no TCP port could be
        // bound, for example one already in use while port reuse is off.
        int port = 0;
        builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(service_.get());
        builder.SetMaxReceiveMessageSize(options_.max_receive_message_bytes);
        // A second instance must fail to bind rather than share the port.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        // Per-connection limits. The idle limit closes a connection that carries no calls for the
        // given time, five minutes by default.
        builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams);
        builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                                   static_cast<int>(options_.max_connection_idle.count()));
        grpc::ResourceQuota quota("korvalis-grpc");
        quota.SetMaxThreads(options_.max_threads);
        builder.SetResourceQuota(quota);
        // The synchronous server's pollers wake when their completion-queue wait times out (one
        // second by default), and every wait arms a timer that wakes gRPC's timer threads too.
        // Shutdown ends the waits at once, so they can be long. What stays with no client: gRPC's
        // two timer threads (grpc_global_timer, timer_manager) each wake once a second, since both
        // timer lists look ahead at most one second; 10-20 ms of processor time a minute, and
        // no setting of this library version changes it.
        builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::CQ_TIMEOUT_MSEC,
                                    kSyncPollTimeoutMs);
        std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
        // A TCP server that bound no port counts as failed. For a "unix:" address the port is not
        // checked, only that a server was built.
        if (!server || (port == 0 && !address.starts_with("unix:"))) {
            // A server built without a usable port is shut down at once rather than left running
            // unseen.
            if (server) server->Shutdown(std::chrono::system_clock::now());
            LogCrashInfo("Failed to start gRPC server on " + address, nullptr);
            KLOG(GrpcServer, Error, "Failed to start gRPC server on {}", address);
            return fail("could not listen on " + address);
        }
        server_ = std::move(server);
        port_ = port;
        service_->SetListenAddress(address.substr(0, address.rfind(':')), port);
        const auto t3 = std::chrono::steady_clock::now();
        KLOG(GrpcServer, Info, "[TIMING] gRPC server built and started in {}ms",
             duration_cast<milliseconds>(t3 - t2).count());
        // With port 0 the logged address would not show the real port, so the port is added.
        if (address.ends_with(":0")) {
            KLOG(GrpcServer, Info, "gRPC server listening on {} (port {})", address, port);
        } else {
            KLOG(GrpcServer, Info, "gRPC server listening on {}", address);
        }
        return true;
    } catch (const std::exception& e) {
        LogCrashInfo("Exception in GrpcServer::Start", &e);
        KLOG(GrpcServer, Error, "Exception starting gRPC server: {}", e.what());
        return fail(e.what());
    } catch (...) {
        LogCrashInfo("Unknown exception in GrpcServer::Start", nullptr);
        KLOG(GrpcServer, Error, "Unknown exception starting gRPC server");
    }
    return fail("unknown error");
}

// stopped_ is set first and for good, so a Start after any Stop, even one made before Start, is
// refused. The sink is cleared and the service shut down on every call; only the server shutdown
// is limited to one time, by server_shut_down_.
void GrpcServer::Stop() {
    std::lock_guard lock(lifecycle_mutex_);
    stopped_ = true;
    try {
        if (service_) {
            // Borrowed pointers go first: the HTTP server may be torn down right after this.
            service_->SetEventSink(nullptr);
            // The service goes down before the server so its open streams end, and their calls
            // finish with OK before the server's deadline.
            service_->Shutdown();
        }
        // There is no server after a refused Start, but the service work above has still been
        // done.
        if (!server_ || server_shut_down_) return;
        server_shut_down_ = true;
        // Calls still running when now plus shutdown_deadline (2 s by default) has passed are
        // cancelled.
        server_->Shutdown(std::chrono::system_clock::now() + options_.shutdown_deadline);
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "Exception in GrpcServer::Stop: {}", e.what());
    } catch (...) {
        KLOG(GrpcServer, Error, "Unknown exception in GrpcServer::Stop");
    }
}

// Locked because Start writes port_ under the same mutex, possibly from another thread.
int GrpcServer::Port() const {
    std::lock_guard lock(lifecycle_mutex_);
    return port_;
}

// The facade takes no lock: service_ is const after construction, so reading the pointer needs
// none.
korvalis::TelemetrySnapshot GrpcServer::GetCurrentSensors() {
    return service_ ? service_->GetCurrentSensors() : korvalis::TelemetrySnapshot();
}

// Without a service, the JSON of an empty snapshot is still produced, so the caller gets both a
// status and a JSON text.
google::protobuf::util::Status GrpcServer::GetCurrentSensorsJson(std::string* json) {
    if (service_) return service_->GetCurrentSensorsJson(json);
    return korvalis::proto::MessageToJson(korvalis::TelemetrySnapshot(), json);
}

korvalis::TelemetrySnapshot GrpcServer::GetCurrentProcesses() {
    return service_ ? service_->GetCurrentProcesses() : korvalis::TelemetrySnapshot();
}

korvalis::TelemetrySnapshot GrpcServer::CollectCurrentTelemetry() {
    return service_ ? service_->CollectCurrentTelemetry() : korvalis::TelemetrySnapshot();
}

// A response without current_inventory, as happens without a service, gives an empty inventory.
// Otherwise the inventory is moved out of the response.
korvalis::HardwareInventory GrpcServer::GetHardwareInventory() {
    auto response =
        CallInProcess<korvalis::GetHardwareInventoryRequest, korvalis::GetHardwareInventoryResponse>(
            service_.get(), &HardwareMonitorServiceImpl::GetHardwareInventory,
            korvalis::GetHardwareInventoryRequest());
    if (!response.has_current_inventory()) return korvalis::HardwareInventory();
    return std::move(*response.mutable_current_inventory());
}

// A limit of 0 leaves the count to the handler, which answers ten entries in the tests.
korvalis::GetCpuProcessesResponse GrpcServer::GetCpuProcesses(std::uint32_t limit) {
    return CallInProcess<korvalis::GetCpuProcessesRequest, korvalis::GetCpuProcessesResponse>(
        service_.get(), &HardwareMonitorServiceImpl::GetCpuProcesses,
        WithLimit<korvalis::GetCpuProcessesRequest>(limit));
}

korvalis::GetMemoryProcessesResponse GrpcServer::GetMemoryProcesses(std::uint32_t limit) {
    return CallInProcess<korvalis::GetMemoryProcessesRequest, korvalis::GetMemoryProcessesResponse>(
        service_.get(), &HardwareMonitorServiceImpl::GetMemoryProcesses,
        WithLimit<korvalis::GetMemoryProcessesRequest>(limit));
}

korvalis::GetGpuProcessesResponse GrpcServer::GetGpuProcesses(std::uint32_t limit) {
    return CallInProcess<korvalis::GetGpuProcessesRequest, korvalis::GetGpuProcessesResponse>(
        service_.get(), &HardwareMonitorServiceImpl::GetGpuProcesses,
        WithLimit<korvalis::GetGpuProcessesRequest>(limit));
}

korvalis::GetDiskProcessesResponse GrpcServer::GetDiskProcesses(std::uint32_t limit) {
    return CallInProcess<korvalis::GetDiskProcessesRequest, korvalis::GetDiskProcessesResponse>(
        service_.get(), &HardwareMonitorServiceImpl::GetDiskProcesses,
        WithLimit<korvalis::GetDiskProcessesRequest>(limit));
}

korvalis::GetNetworkProcessesResponse GrpcServer::GetNetworkProcesses(std::uint32_t limit) {
    return CallInProcess<korvalis::GetNetworkProcessesRequest, korvalis::GetNetworkProcessesResponse>(
        service_.get(), &HardwareMonitorServiceImpl::GetNetworkProcesses,
        WithLimit<korvalis::GetNetworkProcessesRequest>(limit));
}

std::string GrpcServer::GetNetworkTelemetryJson() {
    // Without a service "{}" is returned, so the caller still has a JSON object.
    return service_ ? service_->GetNetworkTelemetryJson() : "{}";
}

// nullopt tells "no service" apart from a refresh that found zero volumes.
std::optional<std::size_t> GrpcServer::RefreshDiskData() {
    if (!service_) return std::nullopt;
    return service_->RefreshDiskData();
}

// Short-circuits: without a service the name is not checked, and false is returned.
bool GrpcServer::SetActiveView(const std::string& view) { return service_ && service_->SetActiveView(view); }

// The sidecar and DCM flags are asked for only when the service has a hardware monitor. The probe
// runs anew on every call with the live environment, and its dcm field is then replaced by the
// service's answer.
SystemCapabilities GrpcServer::GetSystemStatus() {
    bool sidecar_ready = false;
    bool dcm = false;
    if (service_ && service_->HasHardwareMonitor()) {
        sidecar_ready = service_->IsSidecarReady();
        dcm = service_->IsDcmProviderActive();
    }
    SystemCapabilities caps = ProbeSystemCapabilities(sidecar_ready, probe_env_);
    caps.dcm = dcm;
    return caps;
}

// A null target clears the sink. Otherwise the target is wrapped, together with the service's raw
// pointer and the two JSON builders, in a new SseEventSink that the service then holds.
void GrpcServer::SetEventTarget(std::shared_ptr<utils::IEventStreamTarget> target,
                                std::function<std::string()> alerts_json,
                                std::function<std::string()> che_summary_json) {
    if (!service_) return;
    if (!target) {
        service_->SetEventSink(nullptr);
        return;
    }
    service_->SetEventSink(std::make_shared<utils::SseEventSink>(
        std::move(target), service_.get(), std::move(alerts_json), std::move(che_summary_json)));
}

void GrpcServer::SetDecisionSource(std::shared_ptr<IDecisionRecordSource> source) {
    if (service_) service_->SetDecisionSource(std::move(source));
}

}  // namespace korvalis::service
