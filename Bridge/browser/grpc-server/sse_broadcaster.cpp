/*
 * Builds the JSON frame for the telemetry stream and hands it to the HTTP server through
 * IEventStreamTarget. BroadcastUpdate reads the service's active view by name. BuildFrame then
 * asks the service's own process handler for that view's list through PrepareProcessData, rewrites
 * the CPU view's idle row from the frame's load, and joins the sensors JSON and the list into one
 * object. SseEventSink wraps a shared target and builds nothing for a channel whose target reports
 * no listeners.
 */
#include "sse_broadcaster.h"

#include <grpcpp/server_context.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "hardware_monitor_service_impl.h"
#include "proto/proto_json.h"
#include "sensors_json.h"

namespace korvalis::utils {

namespace {

// Row limits asked of each process handler; only the active view's list is fetched per frame, so
// each limit bounds one member's size.
constexpr std::uint32_t kCpuListLimit = 80;
constexpr std::uint32_t kGpuListLimit = 40;
constexpr std::uint32_t kMemoryListLimit = 40;
constexpr std::uint32_t kNetworkListLimit = 10;

// The idle row is the part of the machine no process used. The list comes from the process
// monitor's last sample, seconds older than the frame's CPU load; taken from that load it matches
// the figure shown beside it. The row moves to keep the list sorted by CPU share.
void AlignIdleRow(const korvalis::TelemetrySnapshot& snapshot, korvalis::GetCpuProcessesResponse* cpu) {
    // Without a CPU figure there is nothing to derive the idle share from, so the sample's own
    // value and order stay.
    if (!snapshot.has_cpu()) return;
    auto* list = cpu->mutable_processes();
    int at = 0;
    while (at < list->size() && list->Get(at).pid() != 0) ++at;
    // The first row with pid 0 is the idle row; a list without one is left untouched.
    if (at == list->size()) return;
    // Idle share is 100 minus the load, clamped to 0..100: a load of 95 gives 5, and a load of 140
    // gives -40, which becomes 0.
    list->Mutable(at)->set_cpu_percent(std::clamp(100.0 - snapshot.cpu().utilization_percent(), 0.0, 100.0));
    // Only this row changed, so moving it alone restores descending order; it climbs while the row
    // before has a smaller share. For example, rows 7:50, 8:40, 0:10 at load 30 give idle 70,
    // which passes both rows and becomes first.
    while (at > 0 && list->Get(at - 1).cpu_percent() < list->Get(at).cpu_percent()) {
        list->SwapElements(at - 1, at);
        --at;
    }
    // Otherwise it sinks while the next row has a larger share: rows 0:60, 7:30, 8:2 at load 95
    // give idle 5, which passes 7 and stops before 8. Equal shares never swap.
    while (at + 1 < list->size() && list->Get(at + 1).cpu_percent() > list->Get(at).cpu_percent()) {
        list->SwapElements(at, at + 1);
        ++at;
    }
}

}  // namespace

bool SerializeToJson(const google::protobuf::Message& message, std::string* out) {
    return korvalis::proto::MessageToJson(message, out).ok();
}

int ActiveViewValue(const service::HardwareMonitorServiceImpl& service) {
    // A name's position in this table is its view number ("cpu" 1, "network" 4), the numbers the
    // switches in this file use.
    static const char* const kNames[] = {"dashboard", "cpu",  "gpu",        "memory",
                                         "network",   "disk", "motherboard"};
    const std::string name = service.GetActiveViewName();
    // The bound 7 is the table's length; a name not in the table falls back to the dashboard view.
    for (int i = 0; i < 7; ++i) {
        if (name == kNames[i]) return i;
    }
    return kViewDashboard;
}

void SSEBroadcaster::PrepareProcessData(korvalis::HardwareMonitorService::Service* service, int view,
                                        korvalis::GetCpuProcessesResponse* cpu,
                                        korvalis::GetMemoryProcessesResponse* memory,
                                        korvalis::GetGpuProcessesResponse* gpu,
                                        korvalis::GetNetworkProcessesResponse* network) {
    // With no service every response stays as the caller made it, empty.
    if (service == nullptr) return;
    // The handler is called in-process, not over the network; a fresh context serves the single
    // call made below.
    grpc::ServerContext context;
    // Only the active view's response is filled; views 0, 5, 6 and any other number call no
    // handler.
    switch (view) {
        case kViewCpu: {
            korvalis::GetCpuProcessesRequest request;
            request.set_limit(kCpuListLimit);
            service->GetCpuProcesses(&context, &request, cpu);
            KLOG(GrpcServer, Info, "[SSE] Fetched {} CPU processes", cpu->processes_size());
            break;
        }
        case kViewGpu: {
            korvalis::GetGpuProcessesRequest request;
            request.set_limit(kGpuListLimit);
            service->GetGpuProcesses(&context, &request, gpu);
            KLOG(GrpcServer, Info, "[SSE] Fetched {} GPU processes", gpu->processes_size());
            break;
        }
        case kViewMemory: {
            korvalis::GetMemoryProcessesRequest request;
            request.set_limit(kMemoryListLimit);
            service->GetMemoryProcesses(&context, &request, memory);
            KLOG(GrpcServer, Info, "[SSE] Fetched {} Memory processes", memory->processes_size());
            break;
        }
        case kViewNetwork: {
            korvalis::GetNetworkProcessesRequest request;
            request.set_limit(kNetworkListLimit);
            service->GetNetworkProcesses(&context, &request, network);
            KLOG(GrpcServer, Info, "[SSE] Fetched {} Network processes", network->processes_size());
            break;
        }
        default:
            break;
    }
}

std::string SSEBroadcaster::BuildFrame(int view, const korvalis::TelemetrySnapshot& snapshot,
                                       korvalis::HardwareMonitorService::Service* service) {
    // All four responses are made here, but PrepareProcessData fills at most the one for view;
    // only the one chosen below is serialised.
    korvalis::GetCpuProcessesResponse cpu;
    korvalis::GetMemoryProcessesResponse memory;
    korvalis::GetGpuProcessesResponse gpu;
    korvalis::GetNetworkProcessesResponse network;
    PrepareProcessData(service, view, &cpu, &memory, &gpu, &network);
    // The idle row is corrected before serialising, and only in the CPU view.
    if (view == kViewCpu) AlignIdleRow(snapshot, &cpu);

    // Each member is a name with its already-serialised JSON; sensors goes first, so the frame
    // always begins with it.
    std::vector<std::pair<const char*, std::string>> members;
    members.emplace_back("sensors", BuildSensorsJson(view, snapshot));
    const google::protobuf::Message* list = nullptr;
    const char* name = nullptr;
    switch (view) {
        case kViewCpu:
            list = &cpu, name = "cpuProcesses";
            break;
        case kViewGpu:
            list = &gpu, name = "gpuProcesses";
            break;
        case kViewMemory:
            list = &memory, name = "memoryProcesses";
            break;
        case kViewNetwork:
            list = &network, name = "networkProcesses";
            break;
        default:
            break;
    }
    // If the list fails to serialise, its member is dropped and the frame carries sensors alone.
    if (list != nullptr) {
        std::string json;
        if (SerializeToJson(*list, &json)) members.emplace_back(name, std::move(json));
    }

    // Joined by hand, since the names are fixed literals needing no escaping and the values are
    // JSON already. For example, view 2 yields {"sensors":{...},"gpuProcesses":{...}}.
    std::string frame = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) frame += ',';
        frame += '"';
        frame += members[i].first;
        frame += "\":";
        frame += members[i].second;
    }
    frame += '}';
    return frame;
}

void SSEBroadcaster::BroadcastUpdate(IEventStreamTarget* server, korvalis::TelemetrySnapshot snapshot,
                                     service::HardwareMonitorServiceImpl* service) {
    if (server == nullptr || service == nullptr) return;
    try {
        // The view is read on each broadcast, so a view change shows in the next frame.
        const int view = ActiveViewValue(*service);
        server->BroadcastTelemetry(BuildFrame(view, snapshot, service));
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "[SSE] Failed to broadcast update: {}", e.what());
    }
}

SseEventSink::SseEventSink(std::shared_ptr<IEventStreamTarget> target,
                           service::HardwareMonitorServiceImpl* service,
                           std::function<std::string()> alerts_json,
                           std::function<std::string()> che_summary_json)
    : target_(std::move(target)),
      service_(service),
      alerts_json_(std::move(alerts_json)),
      che_summary_json_(std::move(che_summary_json)) {}

void SseEventSink::BroadcastSnapshot(const korvalis::TelemetrySnapshot& snapshot) {
    // The whole frame, including the process handler call, is skipped when the target says nobody
    // listens; with a null target BroadcastUpdate returns at once.
    if (target_ && !target_->HasTelemetryListeners()) return;
    SSEBroadcaster::BroadcastUpdate(target_.get(), snapshot, service_);
}

std::string SseEventSink::BuildAlertsJson() {
    // Empty text means nothing to send. The callback is not run when it is unset or when the
    // target reports no update listeners; a null target still lets it run.
    if (!alerts_json_ || (target_ && !target_->HasUpdateListeners())) return {};
    return alerts_json_();
}

std::string SseEventSink::BuildCheSummaryJson() {
    if (!che_summary_json_ || (target_ && !target_->HasUpdateListeners())) return {};
    return che_summary_json_();
}

void SseEventSink::BroadcastUpdateEvent(const std::string& event_name, const std::string& json) {
    // With no target the event is dropped.
    if (target_) target_->BroadcastUpdateEvent(event_name, json);
}

}  // namespace korvalis::utils
