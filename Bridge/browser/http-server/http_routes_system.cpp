// System routes: active view selection.
#include "Core/shared-utils/logger.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

void HttpServer::HandleApiSetView(Connection& c) {
    auto body = ParseJsonObject(c.request.body);
    std::string view = body ? StringMember(*body, "view") : std::string();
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
    auto answer = Retrieve(c, DataKind::kActiveView, "Failed to set view", RetrieverArgs::WithView(view));
    if (!answer) return;
    KLOG(ServiceMain, Info, "HTTP -> OUT [Set View] - View: {}", view);
    SendJson(c, 200, *answer);
}

}  // namespace korvalis::service
