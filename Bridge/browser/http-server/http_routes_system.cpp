// System routes: active view selection and the capability status.
#include "Core/shared-utils/logger.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

void HttpServer::HandleApiSetView(Connection& c) {
    std::string view;
    try {
        view = ExtractJsonField(c.request.body, "view");
        if (view.empty()) {
            SendJson(c, 400, R"({"error":"Missing view"})");
            return;
        }
        KLOG(ServiceMain, Info, "HTTP <- IN [Set View] - View: {}", view);
        {
            std::lock_guard lock(view_mutex_);
            pending_view_ = view;
        }
        if (Bridge() == nullptr) {
            SendJson(c, 200, R"({"success":true,"queued":true})");
            return;
        }
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "[HTTP] Exception in set-view handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
        return;
    }
    try {
        std::string answer = Bridge()->SetActiveView(view);
        KLOG(ServiceMain, Info, "HTTP -> OUT [Set View] - View: {}", view);
        SendJson(c, 200, answer);
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "[HTTP] Error setting active view: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiSystemStatus(Connection& c) {
    GrpcBridge* bridge = Bridge();
    if (bridge == nullptr) {
        SendJson(c, 503, kServiceNotAvailable);
        return;
    }
    try {
        std::string json = bridge->GetSystemStatus();
        if (json.empty()) {
            SendJson(c, 500, R"({"error":"Failed to get system status"})");
        } else {
            SendJson(c, 200, json);
        }
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "[HTTP] Exception in system status handler: {}", e.what());
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

}  // namespace korvalis::service
