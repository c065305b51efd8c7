// System routes: active view selection and the kept telemetry history.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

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

// "seconds=" of a history request: 300 without one; nullopt for anything but a whole number from
// 1 to a day, the longest the history keeps.
std::optional<std::uint32_t> HistorySeconds(std::string_view path_with_query) {
    constexpr std::uint32_t kDefault = 300;
    constexpr std::uint32_t kMax = 24 * 3600;
    const std::size_t q = path_with_query.find('?');
    if (q == std::string_view::npos) return kDefault;
    const std::string value = GetQueryParam(path_with_query.substr(q + 1), "seconds");
    if (value.empty()) return kDefault;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > kMax) return std::nullopt;
    return n;
}

}  // namespace

// The charts' history on opening a page: {"snapshots":[...]} oldest first, each with its
// "timestamp" and the sections the history keeps, named as in the live frame.
void HttpServer::HandleApiTelemetryHistory(Connection& c) {
    if (BridgeOrUnavailable(c) == nullptr) return;
    const std::optional<std::uint32_t> seconds = HistorySeconds(c.request.path_with_query);
    if (!seconds) {
        SendJson(c, 400, R"({"error":"Invalid seconds","message":"a whole number from 1 to 86400"})");
        return;
    }
    RetrieverArgs args;
    args.seconds = *seconds;
    SendRetrieved(c, DataKind::kTelemetryHistory, "Failed to get the telemetry history", args);
}

void HttpServer::HandleApiSetView(Connection& c) {
    JsonBody body(c.request.body);
    const std::string view = body.Text("view").value_or("");
    if (!body.Ok()) {
        SendJson(c, 400, body.Error());
        return;
    }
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
