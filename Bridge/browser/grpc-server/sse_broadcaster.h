// The collector's live frame for the browser's /api/stream channel: the snapshot trimmed to
// the active view ("sensors") plus, in the process views, that view's process list; and the
// collector's event sink that sends it, with the "alerts" and "che-summary" events, to the
// HTTP server.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>

#include "hardware_service.grpc.pb.h"
#include "telemetry.pb.h"
#include "telemetry_events.h"

namespace korvalis::service {
class HardwareMonitorServiceImpl;
}

namespace korvalis::utils {

// What the broadcaster needs of the HTTP server.
class IEventStreamTarget {
  public:
    virtual ~IEventStreamTarget() = default;
    // Keeps `frame` as the latest telemetry and sends it to every /api/stream client.
    virtual void BroadcastTelemetry(const std::string& frame) = 0;
    // Sends the named event to every /api/update/events client.
    virtual void BroadcastUpdateEvent(const std::string& event_name, const std::string& json) = 0;
    // Whether anyone listens on each channel; nothing is built for a channel nobody reads. A
    // target that cannot tell answers true.
    virtual bool HasTelemetryListeners() const { return true; }
    virtual bool HasUpdateListeners() const { return true; }
};

// Any server type with those two members (the HTTP server), borrowed, not owned; its client
// counts, when it has them, tell whether anyone listens.
template <typename Server>
class EventStreamTargetOf : public IEventStreamTarget {
  public:
    explicit EventStreamTargetOf(Server* server) : server_(server) {}
    void BroadcastTelemetry(const std::string& frame) override { server_->BroadcastTelemetry(frame); }
    void BroadcastUpdateEvent(const std::string& event_name, const std::string& json) override {
        server_->BroadcastUpdateEvent(event_name, json);
    }
    bool HasTelemetryListeners() const override {
        if constexpr (requires { server_->StreamClientCount(); }) return server_->StreamClientCount() > 0;
        return true;
    }
    bool HasUpdateListeners() const override {
        if constexpr (requires { server_->UpdateEventClientCount(); })
            return server_->UpdateEventClientCount() > 0;
        return true;
    }

  private:
    Server* server_;
};

class SSEBroadcaster {
  public:
    // Sends one frame for the service's active view. Null pointers send nothing; a
    // std::exception while the frame is built or sent is logged and no frame goes out.
    static void BroadcastUpdate(IEventStreamTarget* server, korvalis::TelemetrySnapshot snapshot,
                                service::HardwareMonitorServiceImpl* service);

    // The frame for `view`: {"sensors":{...}} with "cpuProcesses", "gpuProcesses",
    // "memoryProcesses" or "networkProcesses" after it in views 1 to 4.
    static std::string BuildFrame(int view, const korvalis::TelemetrySnapshot& snapshot,
                                  korvalis::HardwareMonitorService::Service* service);

    // Fills the one response of `view` (1 CPU, 2 GPU, 3 memory, 4 network) through the
    // service's own handler, with the limits 80, 40, 40 and 10.
    static void PrepareProcessData(korvalis::HardwareMonitorService::Service* service, int view,
                                   korvalis::GetCpuProcessesResponse* cpu,
                                   korvalis::GetMemoryProcessesResponse* memory,
                                   korvalis::GetGpuProcessesResponse* gpu,
                                   korvalis::GetNetworkProcessesResponse* network);
};

// The protobuf JSON form every consumer reads (compact, lowerCamelCase, fields without
// presence always printed). False when the printer fails.
bool SerializeToJson(const google::protobuf::Message& message, std::string* out);

// The active view of `service` as the frame uses it (0 dashboard .. 6 motherboard).
int ActiveViewValue(const service::HardwareMonitorServiceImpl& service);

// The collector's event sink over an HTTP server. `alerts_json` and `che_summary_json` build
// the two update events' data (empty text: nothing to send); either may be empty.
class SseEventSink : public service::ITelemetryEventSink {
  public:
    SseEventSink(std::shared_ptr<IEventStreamTarget> target, service::HardwareMonitorServiceImpl* service,
                 std::function<std::string()> alerts_json, std::function<std::string()> che_summary_json);

    void BroadcastSnapshot(const korvalis::TelemetrySnapshot& snapshot) override;
    std::string BuildAlertsJson() override;
    std::string BuildCheSummaryJson() override;
    void BroadcastUpdateEvent(const std::string& event_name, const std::string& json) override;

  private:
    std::shared_ptr<IEventStreamTarget> target_;
    service::HardwareMonitorServiceImpl* service_;
    std::function<std::string()> alerts_json_;
    std::function<std::string()> che_summary_json_;
};

}  // namespace korvalis::utils
