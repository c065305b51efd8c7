// The retrievers that feed the HTTP server's data routes: JSON text from the telemetry
// service (or "unavailable" with the reason when there is none), installed into the retriever
// table.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "hardware_service.pb.h"
#include "proto/proto_json.h"
#include "telemetry.pb.h"

namespace korvalis::service {

class HttpServer;

// The capability flags the system-status route reports, in their JSON order.
struct BridgeCapabilities {
    bool adminRights = false;
    bool lhmAvailable = false;
    bool smartmonAvailable = false;
    bool cdiAvailable = false;
    bool adv = false;
    bool r0 = false;
    bool dcm = false;
};

// The telemetry service as the retrievers reach it. The start-up code adapts the gRPC server
// object to it; tests use a fake.
class ITelemetryFacade {
  public:
    virtual ~ITelemetryFacade() = default;
    virtual void SetHttpServer(HttpServer* server) = 0;
    virtual korvalis::TelemetrySnapshot GetCurrentSensors() = 0;
    // GetCurrentSensors printed as JSON; a facade may answer from a copy printed once.
    virtual google::protobuf::util::Status GetCurrentSensorsJson(std::string* json) {
        return korvalis::proto::MessageToJson(GetCurrentSensors(), json);
    }
    virtual korvalis::TelemetrySnapshot GetCurrentProcesses() = 0;
    virtual korvalis::TelemetrySnapshot CollectCurrentTelemetry() = 0;
    virtual korvalis::HardwareInventory GetHardwareInventory() = 0;
    virtual korvalis::GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit) = 0;
    virtual korvalis::GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t limit) = 0;
    virtual korvalis::GetGpuProcessesResponse GetGpuProcesses(std::uint32_t limit) = 0;
    virtual korvalis::GetDiskProcessesResponse GetDiskProcesses(std::uint32_t limit) = 0;
    virtual korvalis::GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t limit) = 0;
    virtual std::string GetNetworkTelemetryJson() = 0;
    // Re-reads the drives now; the volumes found, nullopt without a telemetry service. Throws
    // when the read fails.
    virtual std::optional<std::size_t> RefreshDiskData() = 0;
    // False for a name that is not one of korvalis::util::kActiveViewNames.
    virtual bool SetActiveView(const std::string& view) = 0;
    virtual BridgeCapabilities GetSystemStatus() = 0;
    // The kept telemetry of the last `seconds`, oldest first; throws when it cannot be read.
    virtual korvalis::GetHistoricalTelemetryResponse GetTelemetryHistory(std::uint32_t seconds) {
        (void)seconds;
        throw std::runtime_error("telemetry history not available");
    }
};

// The learning engine's JSON texts as the telemetry service builds them.
class ICheTextFacade {
  public:
    virtual ~ICheTextFacade() = default;
    virtual std::string GetCHEStatistics() = 0;
    virtual std::string GetCHELearningProgress() = 0;
    virtual std::string GetCHEv2Ensemble() = 0;
    virtual std::string GetCHEv2Thresholds() = 0;
    virtual std::string GetCHEv2Feedback() = 0;
};

// Reads the process-wide server holder once; null when there is no server (any more). The
// returned pointer keeps the server alive for the call that loaded it.
using FacadeLoader = std::function<std::shared_ptr<ITelemetryFacade>()>;
using CheTextLoader = std::function<std::shared_ptr<ICheTextFacade>()>;

// Why a retriever without a server has no answer.
inline constexpr std::string_view kServerNotAvailable = "gRPC server not available";
inline constexpr std::string_view kServerFailedToStart =
    "Korvalis service failed to start properly. Please check that port 50051 is not in use and that the "
    "service runs as root.";
inline constexpr std::string_view kProcessServerFailedToStart =
    "Process monitoring requires the gRPC server to be running.";
// The answer of a drive re-read that found `volumes` volumes.
std::string DiskRefreshedJson(std::size_t volumes);

// The message printed with the consumer print options, or the failure
// "JSON conversion failed: <status>".
Retrieved MessageToJsonAnswer(const google::protobuf::Message& message);
// `json` when the printer's `status` is ok, else the failure "JSON conversion failed: ...".
Retrieved JsonAnswer(const google::protobuf::util::Status& status, std::string json);

// The seven flags as a JSON object.
std::string CapabilitiesJson(const BridgeCapabilities& caps);

// Retrievers that answer "unavailable" with the reason, for a bridge without a telemetry service.
void InstallFallbackRetrievers(GrpcBridge& bridge);

// The live retrievers of sensors, processes, telemetry, inventory, network telemetry, disk
// refresh, system status and the active view, each reading the server through `load` once per
// call.
void InstallLiveRetrievers(GrpcBridge& bridge, FacadeLoader load);

// The seven learning-engine text retrievers.
void InstallCheTextRetrievers(GrpcBridge& bridge, CheTextLoader load);

struct ConnectedBridge {
    std::unique_ptr<GrpcBridge> bridge;
    bool live = false;
};

// Fills a bridge and hands it to `http`: the live retrievers (and the learning-engine texts
// when `che` is given) when `load` finds a server, which is then told about the HTTP server,
// and the view the UI posted before is replayed; else the fallback texts. The returned bridge
// must outlive the HTTP server. `health`, when given, answers the health predictions.
ConnectedBridge ConnectBridge(HttpServer& http, const FacadeLoader& load, const CheTextLoader& che = {},
                              const JsonRetriever& health = {});

}  // namespace korvalis::service
