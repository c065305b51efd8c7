/*
 * Builds the retrievers that the HTTP bridge calls to answer its data routes, each turning one
 * facade call into a Retrieved that is Ok with JSON text, Unavailable with a reason, or Failed
 * with an error text. Every live retriever calls its loader once per request and holds the
 * returned shared pointer only for that request. A call already running therefore keeps its server
 * alive, while a later call after the holder is emptied answers Unavailable. Four templates share
 * the load, null-check, convert and catch shape, and differ only in how the JSON is made and what
 * the error says. ConnectBridge loads once at connect time to choose between the live set and the
 * fallback set, then hands the filled bridge to the HTTP server.
 */
#include "bridge_retrievers.h"

#include <fmt/format.h>

#include <utility>

#include "Bridge/browser/grpc-server/telemetry_history.h"
#include "Bridge/browser/http-server/http_request.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/shared-utils/active_views.h"
#include "Core/shared-utils/text_utils.h"
#include "proto/proto_json.h"
#include "service_log.h"

namespace korvalis::service {

using Korvalis::LogLevel;

namespace {

using Facade = ITelemetryFacade;

// The JSON `print` makes from the facade (print(facade, &json) returns the printer's status), or
// the error answer: the printer's failure, or the retriever's prefix when anything throws.
template <typename Print>
JsonRetriever PrintedRetriever(FacadeLoader load, const char* prefix, Print print) {
    // prefix is kept as a raw pointer, so the callers pass string literals, which outlive the
    // retriever.
    return [load = std::move(load), prefix, print]() -> Retrieved {
        try {
            std::shared_ptr<Facade> server = load();
            // A null facade means the holder is empty; this returns before print runs, so no
            // facade method is called.
            if (!server) return Retrieved::Unavailable(std::string(kServerNotAvailable));
            std::string json;
            auto status = print(*server, &json);
            // A failed printer status turns into Failed "JSON conversion failed: ..." and whatever
            // partial text json holds is dropped.
            return JsonAnswer(status, std::move(json));
        } catch (const std::exception& e) {
            // Only std::exception is caught here; any other thrown type leaves the retriever and
            // reaches the bridge's caller.
            return Retrieved::Failed(std::string(prefix) + e.what());
        }
    };
}

// process snapshot, telemetry, inventory: the message `call` returns, printed.
template <typename Call>
JsonRetriever MessageRetriever(FacadeLoader load, const char* prefix, Call call) {
    // Adapts a message-returning call to PrintedRetriever's print signature, so MessageToJson's
    // status decides between Ok and Failed.
    return PrintedRetriever(std::move(load), prefix, [call](Facade& s, std::string* json) {
        return korvalis::proto::MessageToJson(call(s), json);
    });
}

// The per-view process lists; `word` names the list in log lines and answers.
template <typename Call>
ProcessListRetriever ProcessListFor(FacadeLoader load, const char* word, Call call) {
    // limit goes to the facade unchanged, including 0; no clamping happens here.
    return [load = std::move(load), word, call](std::uint32_t limit) -> Retrieved {
        try {
            std::shared_ptr<Facade> server = load();
            if (!server) return Retrieved::Unavailable(std::string(kServerNotAvailable));
            return MessageToJsonAnswer(call(*server, limit));
        } catch (const std::exception& e) {
            // Unlike the other retrievers, the process lists log their failures; with word "CPU"
            // and error "boom" the answer is "Failed to get CPU processes: boom".
            LogStamped(LogLevel::Error,
                       fmt::format("] [BRIDGE] FATAL ERROR in {} processes retriever: {}", word, e.what()));
            return Retrieved::Failed(fmt::format("Failed to get {} processes: {}", word, e.what()));
        } catch (...) {
            LogStamped(
                LogLevel::Error,
                fmt::format("] [BRIDGE] FATAL ERROR: Unknown exception in {} processes retriever", word));
            return Retrieved::Failed(fmt::format("Unknown error in {} processes retriever", word));
        }
    };
}

// Texts the service builds itself, passed on unchanged. `name` (may be null) names the
// retriever in the error log line.
template <typename Loader, typename Call>
JsonRetriever TextRetriever(Loader load, const char* name, Call call) {
    // Loader is a template parameter so that both FacadeLoader and CheTextLoader fit; the string
    // call returns is passed on as the JSON without being parsed.
    return [load = std::move(load), name, call]() -> Retrieved {
        try {
            auto server = load();
            if (!server) return Retrieved::Unavailable(std::string(kServerNotAvailable));
            return Retrieved::Ok(call(*server));
        } catch (const std::exception& e) {
            // A null name skips the log line, which is how the network-telemetry retriever fails
            // without logging.
            if (name != nullptr) {
                LogStamped(LogLevel::Error, fmt::format("] [BRIDGE] ERROR in {}: {}", name, e.what()));
            }
            // The reason is the bare exception text, with no prefix.
            return Retrieved::Failed(e.what());
        }
    };
}

// Re-reads the drives on every call; Unavailable both without a facade and when the facade reports
// nullopt.
Retrieved DiskRefresh(const FacadeLoader& load) {
    try {
        std::shared_ptr<Facade> server = load();
        if (!server) {
            // This is the only retriever that logs a missing server.
            LogStamped(LogLevel::Error, "] [BRIDGE] ERROR: gRPC server is null!");
            return Retrieved::Unavailable(std::string(kServerNotAvailable));
        }
        const std::optional<std::size_t> volumes = server->RefreshDiskData();
        // nullopt from the facade maps to the same reason as a missing facade.
        if (!volumes) return Retrieved::Unavailable(std::string(kServerNotAvailable));
        return Retrieved::Ok(DiskRefreshedJson(*volumes));
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, fmt::format("] [BRIDGE] ERROR in disk refresh: {}", e.what()));
        return Retrieved::Failed(std::string("Failed to refresh disk data: ") + e.what());
    }
}

// Formats the facade's capability flags with CapabilitiesJson.
Retrieved SystemStatus(const FacadeLoader& load) {
    try {
        std::shared_ptr<Facade> server = load();
        if (!server) return Retrieved::Unavailable(std::string(kServerNotAvailable));
        return Retrieved::Ok(CapabilitiesJson(server->GetSystemStatus()));
    } catch (const std::exception& e) {
        return Retrieved::Failed(std::string("Failed to get system status: ") + e.what());
    }
}

// Sets the facade's active view and, for four of the views, embeds that view's top ten processes
// in the answer.
Retrieved ActiveView(const FacadeLoader& load, const std::string& view) {
    try {
        std::shared_ptr<Facade> server = load();
        if (!server) return Retrieved::Unavailable(std::string(kServerNotAvailable));
        // The facade decides which names are valid; an unknown one gets Failed along with the list
        // of known names.
        if (!server->SetActiveView(view)) {
            return Retrieved::Failed("Unknown view; the known views are " + korvalis::util::ActiveViewList());
        }
        // Stays the JSON literal null for views without a list, or when printing fails, so the
        // answer is still valid JSON.
        std::string processes = "null";
        auto print = [&processes](const google::protobuf::Message& m) {
            std::string json;
            if (korvalis::proto::MessageToJson(m, &json).ok()) processes = std::move(json);
        };
        constexpr std::uint32_t kViewLimit = 10;
        // The comparisons are exact and case-sensitive: "disk", "Disk" or "dashboard" leave
        // processes as null.
        if (view == "cpu") {
            print(server->GetCpuProcesses(kViewLimit));
        } else if (view == "memory") {
            print(server->GetMemoryProcesses(kViewLimit));
        } else if (view == "gpu") {
            print(server->GetGpuProcesses(kViewLimit));
        } else if (view == "network") {
            print(server->GetNetworkProcesses(kViewLimit));
        }
        // The message is escaped with QuoteJson so that quotes in the view text cannot change the
        // object's members; processes is inserted as-is because it is already JSON or null.
        return Retrieved::Ok(
            "{\"success\":true,\"message\":" + korvalis::util::QuoteJson("View set to " + view) +
            ",\"processes\":" + processes + "}");
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, fmt::format("] [BRIDGE] ERROR in SetActiveView: {}", e.what()));
        // The reason is the bare exception text, with no prefix.
        return Retrieved::Failed(e.what());
    }
}

}  // namespace

// The noun follows the count: 1 gives "1 volume found" and 2 gives "2 volumes found".
std::string DiskRefreshedJson(std::size_t volumes) {
    // The doubled braces are fmt's escape for literal { and }.
    return fmt::format(R"({{"status":"success","message":"Drives re-read: {} volume{} found","volumes":{}}})",
                       volumes, volumes == 1 ? "" : "s", volumes);
}

Retrieved JsonAnswer(const google::protobuf::util::Status& status, std::string json) {
    // The printer's status message is appended after the fixed prefix.
    if (!status.ok()) return Retrieved::Failed("JSON conversion failed: " + std::string(status.message()));
    return Retrieved::Ok(std::move(json));
}

Retrieved MessageToJsonAnswer(const google::protobuf::Message& message) {
    std::string json;
    auto status = korvalis::proto::MessageToJson(message, &json);
    return JsonAnswer(status, std::move(json));
}

std::string CapabilitiesJson(const BridgeCapabilities& caps) {
    // Each flag is printed as a bare JSON literal, and the members keep a fixed order.
    auto flag = [](bool v) { return v ? "true" : "false"; };
    return fmt::format(
        "{{\"adminRights\":{},\"lhmAvailable\":{},\"smartmonAvailable\":{},\"cdiAvailable\":{},"
        "\"adv\":{},\"r0\":{},\"dcm\":{}}}",
        flag(caps.adminRights), flag(caps.lhmAvailable), flag(caps.smartmonAvailable),
        flag(caps.cdiAvailable), flag(caps.adv), flag(caps.r0), flag(caps.dcm));
}

// Retrievers that never touch a facade. kDiskRefresh and kActiveView get none, so the bridge
// reports those slots as empty.
void InstallFallbackRetrievers(GrpcBridge& bridge) {
    JsonRetriever json = [] { return Retrieved::Unavailable(std::string(kServerFailedToStart)); };
    ProcessListRetriever list = [](std::uint32_t) {
        return Retrieved::Unavailable(std::string(kProcessServerFailedToStart));
    };
    // One JsonRetriever is copied into each slot.
    for (DataKind kind : {DataKind::kSensors, DataKind::kProcesses, DataKind::kTelemetry,
                          DataKind::kInventory, DataKind::kNetworkTelemetry, DataKind::kHealthPredictions,
                          DataKind::kSystemStatus, DataKind::kCheStatistics, DataKind::kCheLearningProgress,
                          DataKind::kCheEnsemble, DataKind::kChePipeline, DataKind::kCheThresholds,
                          DataKind::kCheFeedback, DataKind::kTelemetryHistory}) {
        bridge.SetRetriever(kind, json);
    }
    // The process-list slots take a limit argument and ignore it.
    for (DataKind kind : {DataKind::kCpuProcesses, DataKind::kMemoryProcesses, DataKind::kGpuProcesses,
                          DataKind::kDiskProcesses, DataKind::kNetworkProcesses}) {
        bridge.SetRetriever(kind, list);
    }
}

// Each retriever gets its own copy of load and calls it once per request.
void InstallLiveRetrievers(GrpcBridge& bridge, FacadeLoader load) {
    // Printed by the facade, which may keep the text of its latest snapshot.
    bridge.SetRetriever(DataKind::kSensors,
                        PrintedRetriever(load, "Failed to get sensors: ", [](Facade& s, std::string* json) {
                            // Goes through PrintedRetriever so the facade can hand back text it
                            // has already printed; the default implementation prints
                            // GetCurrentSensors.
                            return s.GetCurrentSensorsJson(json);
                        }));
    bridge.SetRetriever(DataKind::kProcesses,
                        MessageRetriever(load, "Failed to get processes: ", [](Facade& s) {
                            return s.GetCurrentProcesses();
                        }));
    bridge.SetRetriever(DataKind::kTelemetry,
                        MessageRetriever(load, "Failed to get telemetry: ", [](Facade& s) {
                            return s.CollectCurrentTelemetry();
                        }));
    bridge.SetRetriever(DataKind::kInventory,
                        MessageRetriever(load, "Failed to get inventory: ", [](Facade& s) {
                            return s.GetHardwareInventory();
                        }));
    // word appears in the log lines and in the Failed text, for example "Failed to get CPU
    // processes: ...".
    bridge.SetRetriever(DataKind::kCpuProcesses, ProcessListFor(load, "CPU", [](Facade& s, std::uint32_t n) {
                            return s.GetCpuProcesses(n);
                        }));
    bridge.SetRetriever(
        DataKind::kMemoryProcesses,
        ProcessListFor(load, "Memory", [](Facade& s, std::uint32_t n) { return s.GetMemoryProcesses(n); }));
    bridge.SetRetriever(DataKind::kGpuProcesses, ProcessListFor(load, "GPU", [](Facade& s, std::uint32_t n) {
                            return s.GetGpuProcesses(n);
                        }));
    bridge.SetRetriever(
        DataKind::kDiskProcesses,
        ProcessListFor(load, "Disk", [](Facade& s, std::uint32_t n) { return s.GetDiskProcesses(n); }));
    bridge.SetRetriever(
        DataKind::kNetworkProcesses,
        ProcessListFor(load, "Network", [](Facade& s, std::uint32_t n) { return s.GetNetworkProcesses(n); }));
    // Every call to this slot re-reads the drives; it has side effects and is not a plain getter.
    bridge.SetRetriever(DataKind::kDiskRefresh, JsonRetriever([load] { return DiskRefresh(load); }));
    bridge.SetRetriever(DataKind::kSystemStatus, JsonRetriever([load] { return SystemStatus(load); }));
    // Uses the generic Retriever so it can read the view from the request arguments.
    bridge.SetRetriever(DataKind::kActiveView,
                        Retriever([load](const RetrieverArgs& a) { return ActiveView(load, a.view); }));
    // The facade's own text is passed through unchanged; failures are answered but not logged.
    bridge.SetRetriever(DataKind::kNetworkTelemetry,
                        TextRetriever(load, nullptr, [](Facade& s) { return s.GetNetworkTelemetryJson(); }));
    // a.seconds is the history window handed to the facade; the default facade throws, which gives
    // Failed "Failed to read the telemetry history: telemetry history not available".
    bridge.SetRetriever(
        DataKind::kTelemetryHistory, Retriever([load](const RetrieverArgs& a) -> Retrieved {
            try {
                std::shared_ptr<Facade> server = load();
                if (!server) return Retrieved::Unavailable(std::string(kServerNotAvailable));
                return Retrieved::Ok(HistoryJson(server->GetTelemetryHistory(a.seconds)));
            } catch (const std::exception& e) {
                return Retrieved::Failed(std::string("Failed to read the telemetry history: ") + e.what());
            }
        }));
}

// Each slot is a TextRetriever whose name labels the error log line.
void InstallCheTextRetrievers(GrpcBridge& bridge, CheTextLoader load) {
    using Che = ICheTextFacade;
    bridge.SetRetriever(DataKind::kCheStatistics,
                        TextRetriever(load, "CHEStatistics", [](Che& s) { return s.GetCHEStatistics(); }));
    bridge.SetRetriever(
        DataKind::kCheLearningProgress,
        TextRetriever(load, "CHELearningProgress", [](Che& s) { return s.GetCHELearningProgress(); }));
    bridge.SetRetriever(DataKind::kCheEnsemble,
                        TextRetriever(load, "CHEv2Ensemble", [](Che& s) { return s.GetCHEv2Ensemble(); }));
    // The pipeline slot is served by GetCHEStatistics, so it answers with the same text as
    // kCheStatistics.
    bridge.SetRetriever(DataKind::kChePipeline,
                        TextRetriever(load, "CHEv2Pipeline", [](Che& s) { return s.GetCHEStatistics(); }));
    bridge.SetRetriever(DataKind::kCheThresholds, TextRetriever(load, "CHEv2Thresholds", [](Che& s) {
                            return s.GetCHEv2Thresholds();
                        }));
    bridge.SetRetriever(DataKind::kCheFeedback,
                        TextRetriever(load, "CHEv2Feedback", [](Che& s) { return s.GetCHEv2Feedback(); }));
}

// Can be called before a server exists; in that case the bridge gets the fallback retrievers,
// which explain why no data is available.
ConnectedBridge ConnectBridge(HttpServer& http, const FacadeLoader& load, const CheTextLoader& che,
                              const JsonRetriever& health) {
    ConnectedBridge out;
    out.bridge = std::make_unique<GrpcBridge>();
    // An empty loader counts the same as a loader that finds no server.
    std::shared_ptr<ITelemetryFacade> server = load ? load() : nullptr;
    if (server) {
        // The facade is told about the HTTP server before any retriever can reach it.
        server->SetHttpServer(&http);
        // Drops the local reference so that the bridge never owns the server; the retrievers
        // reload it on each call.
        server.reset();
        InstallLiveRetrievers(*out.bridge, load);
        // Without che the learning-engine slots stay empty and their routes answer 503.
        if (che) InstallCheTextRetrievers(*out.bridge, che);
        if (health) out.bridge->SetRetriever(DataKind::kHealthPredictions, health);
        // The bridge is handed over only after all its slots are filled, so routes never see a
        // partly filled table.
        http.SetBridge(out.bridge.get());
        out.live = true;
        try {
            // Replays a view posted before the bridge existed; the answer is discarded, and any
            // exception is swallowed so the connection still counts as live.
            std::string view = http.GetPendingView();
            if (!view.empty()) out.bridge->GetJson(DataKind::kActiveView, RetrieverArgs::WithView(view));
        } catch (...) {
        }
        return out;
    }
    // Fallback path: the single load found no server.
    LogStamped(LogLevel::Error,
               "] WARNING: gRPC server is not available - HTTP endpoints will return error responses");
    LogStamped(LogLevel::Error, "] The web interface will show a reconnection page instead of live data.");
    InstallFallbackRetrievers(*out.bridge);
    // The fallback bridge is still handed over, so the routes answer with the failure reasons
    // instead of having no bridge.
    http.SetBridge(out.bridge.get());
    return out;
}

}  // namespace korvalis::service
