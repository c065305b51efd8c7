// The gRPC server object as the bridge retrievers reach it.
#pragma once

#include <memory>
#include <stdexcept>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/hardware_monitor_service_impl.h"
#include "Bridge/browser/http-server/http_alerts.h"
#include "Bridge/browser/http-server/http_server.h"
#include "bridge_retrievers.h"

namespace korvalis::service {

// Forwards every retriever call to the server it holds, keeping that server alive meanwhile.
class GrpcServerFacade final : public ITelemetryFacade {
  public:
    // `alerts` (may be null) feeds the collector's alert events; it outlives the server's run.
    GrpcServerFacade(std::shared_ptr<GrpcServer> server, IAlertStore* alerts)
        : server_(std::move(server)), alerts_(alerts) {}

    // The collector then pushes its live frames and the alerts and CHE summary events to `http`.
    void SetHttpServer(HttpServer* http) override {
        // The alerts callback captures the store pointer by value rather than `this`, so it reads
        // the same store however long the server keeps the callback.
        server_->SetHttpServer(
            http, [alerts = alerts_] { return BuildAlertsJson(alerts); },
            [http]() -> std::string {
                // The summary /api/che/summary answers; an event names what failed instead.
                try {
                    return http->CheSummaryJson();
                } catch (const std::exception& e) {
                    // The exception becomes an error JSON text, so the summary callback returns a
                    // string instead of letting the exception leave it.
                    return ErrorJson(e.what());
                }
            });
    }
    korvalis::TelemetrySnapshot GetCurrentSensors() override { return server_->GetCurrentSensors(); }
    google::protobuf::util::Status GetCurrentSensorsJson(std::string* json) override {
        return server_->GetCurrentSensorsJson(json);
    }
    korvalis::TelemetrySnapshot GetCurrentProcesses() override { return server_->GetCurrentProcesses(); }
    korvalis::TelemetrySnapshot CollectCurrentTelemetry() override {
        return server_->CollectCurrentTelemetry();
    }
    korvalis::HardwareInventory GetHardwareInventory() override { return server_->GetHardwareInventory(); }
    korvalis::GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit) override {
        return server_->GetCpuProcesses(limit);
    }
    korvalis::GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t limit) override {
        return server_->GetMemoryProcesses(limit);
    }
    korvalis::GetGpuProcessesResponse GetGpuProcesses(std::uint32_t limit) override {
        return server_->GetGpuProcesses(limit);
    }
    korvalis::GetDiskProcessesResponse GetDiskProcesses(std::uint32_t limit) override {
        return server_->GetDiskProcesses(limit);
    }
    korvalis::GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t limit) override {
        return server_->GetNetworkProcesses(limit);
    }
    std::string GetNetworkTelemetryJson() override { return server_->GetNetworkTelemetryJson(); }
    std::optional<std::size_t> RefreshDiskData() override { return server_->RefreshDiskData(); }
    bool SetActiveView(const std::string& view) override { return server_->SetActiveView(view); }
    korvalis::GetHistoricalTelemetryResponse GetTelemetryHistory(std::uint32_t seconds) override {
        // History is not forwarded like the other calls: it calls the service's handler in process
        // with a request built here, and needs the service to exist.
        std::shared_ptr<HardwareMonitorServiceImpl> service = server_->Service();
        if (!service) throw std::runtime_error("the telemetry service is not running");
        korvalis::GetHistoricalTelemetryRequest request;
        request.set_duration_seconds(seconds);
        korvalis::GetHistoricalTelemetryResponse response;
        // The handler gets no server context; a status that is not ok is rethrown as a
        // runtime_error carrying the status message.
        const grpc::Status status = service->GetHistoricalTelemetry(nullptr, &request, &response);
        if (!status.ok()) throw std::runtime_error(status.error_message());
        return response;
    }
    BridgeCapabilities GetSystemStatus() override {
        SystemCapabilities c = server_->GetSystemStatus();
        // Brace initialization fills BridgeCapabilities by position, so these seven values must
        // stay in the order of its members or the flags land in the wrong fields.
        return {c.adminRights, c.lhmAvailable, c.smartmonAvailable, c.cdiAvailable, c.adv, c.r0, c.dcm};
    }

  private:
    std::shared_ptr<GrpcServer> server_;
    // Not owned; it may be null and is read only through the alerts callback.
    IAlertStore* alerts_;
};

}  // namespace korvalis::service
