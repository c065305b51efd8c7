// The gRPC face of the telemetry service: starts and stops the gRPC server around the service
// object, and is the in-process facade through which the HTTP side and start-up reach the
// service without going over the network. Start-up keeps it in a std::shared_ptr so a caller
// in flight keeps it alive.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/che/decisions/decision_record_source.h"
#include "hardware_service.pb.h"
#include "proto/proto_json.h"
#include "sensor_capability_probe.h"
#include "sse_broadcaster.h"
#include "telemetry.pb.h"

namespace korvalis::service {

class HardwareMonitorServiceImpl;

// Local clients only: the service has no transport security.
inline constexpr const char* kDefaultGrpcAddress = "127.0.0.1:50051";

// Limits of the server. The HTTP/2 stack of the distribution's gRPC predates fixes for several
// denial-of-service flaws, so messages, streams, threads and idle connections are all bounded.
struct GrpcServerOptions {
    int max_receive_message_bytes = 64 * 1024;  // every request of the API is a few bytes
    int max_concurrent_streams = 100;           // per connection
    std::chrono::milliseconds max_connection_idle{std::chrono::minutes(5)};
    int max_threads = 128;                    // handler threads of the whole server
    std::int32_t max_telemetry_streams = 64;  // open StreamTelemetry calls; more are refused
    // Of those, what the callers of one local user may hold, so that one user cannot take all.
    std::int32_t max_telemetry_streams_per_user = 16;
    // Of max_telemetry_streams, the last ones only administrators may open, so ordinary users
    // holding every other one never lock them out.
    std::int32_t telemetry_streams_reserved_for_administrators = 8;
    // A telemetry stream whose client takes no data for this long loses its slot.
    std::chrono::milliseconds stream_stall_timeout{30000};
    // How long Stop lets calls in progress finish before cancelling them.
    std::chrono::milliseconds shutdown_deadline{2000};
};

// True for addresses that only this machine reaches: the loopback addresses the platform
// knows (127.0.0.0/8, localhost, ::1 in brackets) and "unix:" sockets.
bool IsLoopbackAddress(const std::string& address);

class GrpcServer {
  public:
    // Creates the live service (and with it the hardware monitor); throws what that throws.
    GrpcServer();
    explicit GrpcServer(std::shared_ptr<HardwareMonitorServiceImpl> service, GrpcServerOptions options = {});
    ~GrpcServer();
    GrpcServer(const GrpcServer&) = delete;
    GrpcServer& operator=(const GrpcServer&) = delete;

    // Initialises the service (which starts its collector) and serves it on `address`, a
    // loopback address; port 0 lets the system choose (see Port). True when both succeeded;
    // never throws and never waits on the server. False after Stop.
    // False when the server does not serve; `why`, when given, then says what went wrong.
    bool Start(const std::string& address = kDefaultGrpcAddress, std::string* why = nullptr);
    // Stops pushing to the HTTP server, shuts the service down (open streams end at once), then
    // the gRPC server, whose calls still running are cancelled after the shutdown deadline.
    // Never throws; later calls return at once.
    void Stop();
    // The port the server listens on; 0 before a successful Start.
    int Port() const;

    // ---- in-process facade; without a service each answers its empty form ----
    korvalis::TelemetrySnapshot GetCurrentSensors();
    google::protobuf::util::Status GetCurrentSensorsJson(std::string* json);
    korvalis::TelemetrySnapshot GetCurrentProcesses();
    korvalis::TelemetrySnapshot CollectCurrentTelemetry();
    korvalis::HardwareInventory GetHardwareInventory();
    korvalis::GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit);
    korvalis::GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t limit);
    korvalis::GetGpuProcessesResponse GetGpuProcesses(std::uint32_t limit);
    korvalis::GetDiskProcessesResponse GetDiskProcesses(std::uint32_t limit);
    korvalis::GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t limit);
    std::string GetNetworkTelemetryJson();
    // The volumes found by re-reading the drives (see HardwareMonitorServiceImpl::RefreshDiskData);
    // nullopt without a service.
    std::optional<std::size_t> RefreshDiskData();
    // False for an unknown view name, and without a service.
    bool SetActiveView(const std::string& view);
    SystemCapabilities GetSystemStatus();

    // Where the collector sends the live frame and the "alerts" and "che-summary" events; null
    // stops them. `alerts_json` and `che_summary_json` build the two events' data.
    void SetEventTarget(std::shared_ptr<utils::IEventStreamTarget> target,
                        std::function<std::string()> alerts_json = {},
                        std::function<std::string()> che_summary_json = {});
    // The HTTP server as that target: borrowed (it must outlive Stop) or shared.
    template <typename Server>
    void SetHttpServer(Server* server, std::function<std::string()> alerts_json = {},
                       std::function<std::string()> che_summary_json = {}) {
        SetEventTarget(server ? std::make_shared<utils::EventStreamTargetOf<Server>>(server) : nullptr,
                       std::move(alerts_json), std::move(che_summary_json));
    }
    template <typename Server>
    void SetHttpServer(std::shared_ptr<Server> server, std::function<std::string()> alerts_json = {},
                       std::function<std::string()> che_summary_json = {}) {
        std::shared_ptr<utils::IEventStreamTarget> target;
        if (server) target = std::make_shared<SharedTarget<Server>>(std::move(server));
        SetEventTarget(std::move(target), std::move(alerts_json), std::move(che_summary_json));
    }

    // The learning engine's decision records for GetDecisionRecords.
    void SetDecisionSource(std::shared_ptr<IDecisionRecordSource> source);

    // The service object (null when construction failed); for wiring the learning engine in.
    std::shared_ptr<HardwareMonitorServiceImpl> Service() const { return service_; }

  private:
    template <typename Server>
    class SharedTarget : public utils::EventStreamTargetOf<Server> {
      public:
        explicit SharedTarget(std::shared_ptr<Server> server)
            : utils::EventStreamTargetOf<Server>(server.get()), owner_(std::move(server)) {}

      private:
        std::shared_ptr<Server> owner_;
    };

    const std::shared_ptr<HardwareMonitorServiceImpl> service_;
    const GrpcServerOptions options_;
    const CapabilityProbeEnvironment probe_env_;

    mutable std::mutex lifecycle_mutex_;  // Start and Stop, the server and the port
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    bool stopped_ = false;
    bool server_shut_down_ = false;
};

}  // namespace korvalis::service
