// Network telemetry routes: switch the active view to "network", then answer its telemetry.
#include "Core/shared-utils/logger.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

struct NetworkRoute {
    const char* failure;
    const char* exception_prefix;
};

constexpr NetworkRoute kNetworkRoutes[] = {
    {R"({"error":"Failed to get network telemetry"})", "[HTTP] Exception in network handler: "},
    {R"({"error":"Failed to get network inventory"})", "[HTTP] Exception in network inventory handler: "},
    {R"({"error":"Failed to get network stats"})", "[HTTP] Exception in network stats handler: "},
};

}  // namespace

void HttpServer::HandleApiNetwork(Connection& c, int kind) {
    const NetworkRoute& route = kNetworkRoutes[kind];
    GrpcBridge* bridge = Bridge();
    if (bridge == nullptr) {
        SendJson(c, 503, kServiceNotAvailable);
        return;
    }
    try {
        try {
            bridge->SetActiveView("network");
        } catch (...) {
        }
        std::string json = bridge->GetNetworkTelemetry();
        if (json.empty()) {
            SendJson(c, 500, route.failure);
        } else {
            SendJson(c, 200, json);
        }
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "{}{}", route.exception_prefix, e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

}  // namespace korvalis::service
