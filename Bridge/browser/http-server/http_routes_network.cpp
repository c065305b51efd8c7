// Network telemetry routes: switch the active view to "network", then answer its telemetry.
#include "Core/shared-utils/logger.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

void HttpServer::HandleApiNetwork(Connection& c, std::string_view what) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    try {
        auto view = bridge->GetJson(DataKind::kActiveView, RetrieverArgs::WithView("network"));
        if (view && !view->ok()) KLOG(HttpServer, Warn, "[HTTP] Network view not set: {}", view->reason);
    } catch (const std::exception& e) {
        // The telemetry below is still worth answering.
        KLOG(HttpServer, Warn, "[HTTP] Network view not set: {}", e.what());
    }
    SendRetrieved(c, DataKind::kNetworkTelemetry, what);
}

}  // namespace korvalis::service
