/*
 * Serves the alert list and the alert actions under /api/alerts from an IAlertStore. For the list,
 * HandleApiAlerts calls QueryAlertsJson, which reads the records from the store and joins one
 * AlertToJson object per record into {"alerts":[...],"count":n,"timestamp":ms}. For an action,
 * HandleApiAlertAction splits "<id>/<action>" from the route, checks the action and the id, and
 * calls AcknowledgeAlert, DeleteAlert or SuppressAlert. ActionResult turns the store's success
 * flag and affected row count into done, not found or failed, which the handler sends as 200, 404
 * or 500.
 */
#include "http_alerts.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/text_utils.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

// Any code other than 1 to 3, including 0, reads as "threshold".
std::string AlertTypeText(int type) {
    switch (type) {
        case 1:
            return "anomaly";
        case 2:
            return "prediction";
        case 3:
            return "degradation";
        default:
            return "threshold";
    }
}

// Codes 3 and up, and negative ones, all read as "suppressed"; a status of 9 gives "suppressed".
std::string AlertStatusText(int status) {
    switch (status) {
        case 0:
            return "active";
        case 1:
            return "acknowledged";
        case 2:
            return "resolved";
        default:
            return "suppressed";
    }
}

// Whole seconds of the system clock; the suppression end time is built from it.
std::int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Unknown codes fall back to "info", so a severity of 9 is sent as "info".
std::string AlertSeverityText(int severity) {
    switch (severity) {
        case 1:
            return "warning";
        case 2:
            return "critical";
        case 3:
            return "emergency";
        default:
            return "info";
    }
}

// The severity text goes out twice, as "type" and as "severity".
std::string AlertToJson(const AlertRecord& a) {
    const std::string severity = AlertSeverityText(a.severity);
    korvalis::util::JsonWriter w;
    // Measured figures with two decimals, as the alert list has always shown them.
    auto fixed = [&w](const char* key, double v) { w.Key(key).Raw(FixedTwo(v)); };
    // An empty text leaves the key out entirely rather than sending "".
    auto optional_text = [&w](const char* key, const std::string& text) {
        if (!text.empty()) w.Field(key, text);
    };
    w.BeginObject()
        .Field("id", a.alert_id)
        .Field("timestamp", a.timestamp)
        .Field("timestampMs", std::int64_t{a.timestamp * 1000})
        .Field("component", a.component_type)
        .Field("componentId", a.component_id)
        .Field("type", severity)
        .Field("alertType", AlertTypeText(a.alert_type))
        .Field("severity", severity)
        .Field("message", a.description)
        .Field("title", a.title);
    // No writer of the alerts table measures a baseline, deviation, failure probability or time
    // to failure yet; their stored 0 is the column's default, so 0 is sent as null (not measured).
    auto measured = [&w, &fixed](const char* key, double v) {
        // JSON has no NaN or infinity, so a non-finite figure is also sent as null.
        if (v == 0 || !std::isfinite(v))
            w.Key(key).Raw("null");
        else
            fixed(key, v);
    };
    // Current and threshold values are always sent, 0 included; 87.456 goes out as 87.46.
    fixed("currentValue", a.current_value);
    fixed("thresholdValue", a.threshold_value);
    measured("baselineValue", a.baseline_value);
    measured("deviationSigma", a.deviation_sigma);
    measured("failureProbability", a.failure_probability);
    measured("timeToFailureHours", a.time_to_failure_hours);
    fixed("confidenceScore", a.confidence_score);
    optional_text("units", a.units);
    optional_text("recommendedAction", a.recommended_action);
    optional_text("whyImportant", a.why_important);
    optional_text("howToFix", a.how_to_fix);
    // The link lists are omitted when empty, as the optional texts are.
    if (!a.system_links.empty()) w.Field("systemLinks", a.system_links);
    if (!a.external_links.empty()) w.Field("externalLinks", a.external_links);
    // "acknowledged" is true for status 1 only.
    w.Field("acknowledged", a.status == 1).Field("status", AlertStatusText(a.status)).EndObject();
    return w.Text();
}

// The list is joined by hand from the per-alert objects; "count" is the array length and
// "timestamp" is the build time in milliseconds.
Retrieved QueryAlertsJson(IAlertStore* store) {
    if (store == nullptr) return Retrieved::Unavailable("Database not initialized");
    std::vector<AlertRecord> alerts;
    StoreResult r;
    // An exception from the store becomes a failed result carrying its message, so the caller sees
    // a reason instead of an escaping exception.
    try {
        r = store->QueryActiveAlerts(alerts);
    } catch (const std::exception& e) {
        r = {false, e.what()};
    }
    if (!r.success) return Retrieved::Failed(r.message);
    std::string o = "{\"alerts\":[";
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        if (i > 0) o += ',';
        o += AlertToJson(alerts[i]);
    }
    using namespace std::chrono;
    o += "],\"count\":" + std::to_string(alerts.size());
    o += ",\"timestamp\":" +
         std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) + "}";
    return Retrieved::Ok(std::move(o));
}

// On failure this still gives a parseable object with an empty list and the quoted reason.
std::string BuildAlertsJson(IAlertStore* store) {
    Retrieved r = QueryAlertsJson(store);
    if (r.ok()) return std::move(r.json);
    return "{\"alerts\":[],\"error\":" + korvalis::util::QuoteJson(r.reason) + "}";
}

namespace {

// A successful statement that touched no row means no alert has that id, which the route answers
// with 404.
AlertActionResult ActionResult(const StoreResult& r) {
    if (!r.success) return AlertActionResult::kFailed;
    return r.rows_affected > 0 ? AlertActionResult::kDone : AlertActionResult::kNotFound;
}

}  // namespace

// Only ASCII letters, digits, '-' and '_'; each UTF-8 byte of a non-ASCII character is outside
// these ranges, so such an id is refused.
bool IsValidAlertId(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_';
    });
}

AlertActionResult AcknowledgeAlert(IAlertStore* store, const std::string& alert_id) {
    if (store == nullptr) return AlertActionResult::kFailed;
    return ActionResult(store->UpdateAlertStatus(alert_id, "acknowledged"));
}

AlertActionResult DeleteAlert(IAlertStore* store, const std::string& alert_id) {
    if (store == nullptr) return AlertActionResult::kFailed;
    return ActionResult(store->DeleteAlert(alert_id));
}

AlertActionResult SuppressAlert(IAlertStore* store, const std::string& alert_id, std::int64_t days) {
    if (store == nullptr) return AlertActionResult::kFailed;
    // A span of 0 becomes 1 and one of 5000 becomes 3650; clamping first also keeps the product
    // below from overflowing.
    days = std::clamp<std::int64_t>(days, kMinSuppressDays, kMaxSuppressDays);
    // The end time is now plus whole days; 3 days gives now + 259200.
    return ActionResult(store->SuppressAlert(alert_id, NowSeconds() + days * 86400));
}

// A missing store and a failing store reach SendFailure differently; the tests expect 503 and 500
// for them.
void HttpServer::HandleApiAlerts(Connection& c) {
    try {
        Retrieved r = QueryAlertsJson(services_.alerts);
        if (r.ok()) {
            SendJson(c, 200, r.json);
        } else {
            SendFailure(c, r, "alerts", "Failed to get alerts");
        }
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson("Failed to get alerts", e.what()));
    }
}

void HttpServer::HandleApiAlertAction(Connection& c) {
    try {
        // Takes the route to start with "/api/alerts/"; "/api/alerts/a1/suppress" leaves
        // "a1/suppress", giving id "a1" and action "suppress".
        std::string rest = c.request.route_path.substr(std::string_view("/api/alerts/").size());
        std::size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            SendJson(c, 400, R"({"error":"Missing action"})");
            return;
        }
        std::string id = rest.substr(0, slash);
        // Everything after the first slash is the action, so a trailing slash gives an empty
        // action and "a1/x/acknowledge" gives "x/acknowledge"; both are refused as unknown.
        std::string action = rest.substr(slash + 1);
        if (action != "acknowledge" && action != "dismiss" && action != "suppress") {
            SendJson(c, 400, R"({"error":"Unknown action"})");
            return;
        }
        // The id is compared whole by the store; one with bytes outside the id alphabet (a NUL
        // that would cut it short, a quote) never reaches it.
        if (!IsValidAlertId(id)) {
            SendJson(c, 400, R"({"error":"Invalid alert id"})");
            return;
        }
        // The action, the id and, for suppress, the body are all checked before the store is
        // called, so a refused request changes no row.
        AlertActionResult result;
        if (action == "acknowledge") {
            result = AcknowledgeAlert(services_.alerts, id);
        } else if (action == "dismiss") {
            result = DeleteAlert(services_.alerts, id);
        } else {
            // Without a body the default span; "days" also as numeric text ({"days":"3"}).
            JsonBody body(c.request.body, true);
            // A missing "days" takes the default; a present one outside 1..3650 fails the body
            // instead of being clamped.
            const std::int64_t days =
                body.Integer("days", kMinSuppressDays, kMaxSuppressDays, true).value_or(kDefaultSuppressDays);
            // A malformed body or an out-of-range span is answered 400 here and suppresses
            // nothing.
            if (!body.Ok()) {
                SendJson(c, 400, body.Error());
                return;
            }
            result = SuppressAlert(services_.alerts, id, days);
        }
        // kFailed, and any value not named here, is answered 500.
        switch (result) {
            case AlertActionResult::kDone:
                SendJson(c, 200, R"({"success":true})");
                break;
            case AlertActionResult::kNotFound:
                SendJson(c, 404, R"({"error":"Alert not found"})");
                break;
            default:
                SendJson(c, 500, R"({"error":"Failed to update alert"})");
                break;
        }
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// Always answers an empty conflict list.
void HttpServer::HandleApiAppConflicts(Connection& c) { SendJson(c, 200, R"({"conflicts":[]})"); }

}  // namespace korvalis::service
