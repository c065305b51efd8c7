// System routes: active view selection.
#include "Core/shared-utils/active_views.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

// The refusal of a view that is not one of the known ones, naming them; the text sent is not
// repeated back.
std::string UnknownViewJson() {
    std::string views;
    for (std::string_view name : korvalis::util::kActiveViewNames) {
        views += (views.empty() ? "" : ",") + korvalis::util::QuoteJson(name);
    }
    return R"({"error":"Unknown view","message":)" +
           korvalis::util::QuoteJson("the known views are " + korvalis::util::ActiveViewList()) +
           R"(,"views":[)" + views + "]}";
}

}  // namespace

void HttpServer::HandleApiSetView(Connection& c) {
    auto body = ParseJsonObject(c.request.body);
    if (!body) {
        SendJson(c, 400, kBodyNotJsonJson);
        return;
    }
    std::string view = StringMember(*body, "view");
    if (view.empty()) {
        SendJson(c, 400, R"({"error":"Missing view"})");
        return;
    }
    // Checked before it is queued: the view decides what is collected for everyone.
    if (!korvalis::util::ActiveViewIndex(view)) {
        SendJson(c, 400, UnknownViewJson());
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
