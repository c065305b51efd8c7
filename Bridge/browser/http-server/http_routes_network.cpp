// Network telemetry routes: switch the active view to "network", then answer its telemetry.
#include "Core/shared-utils/logger.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

void HttpServer::HandleApiNetwork(Connection& c, std::string_view failure_body) {
    GrpcBridge* bridge = BridgeOrUnavailable(c);
    if (bridge == nullptr) return;
    try {
        bridge->GetJson(DataKind::kActiveView, RetrieverArgs::WithView("network"));
    } catch (...) {
        // The telemetry below is still worth answering.
    }
    SendRetrieved(c, DataKind::kNetworkTelemetry, failure_body);
}

}  // namespace korvalis::service
