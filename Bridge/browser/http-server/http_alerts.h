// The alert list document and the alert actions behind /api/alerts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "grpc_bridge.h"
#include "service_interfaces.h"

namespace korvalis::service {

// {"alerts":[...],"count":n,"timestamp":ms}; unavailable without a store, failed when the
// store fails. The alert route answers it.
Retrieved QueryAlertsJson(IAlertStore* store);
// The same as an event text, {"alerts":[],"error":"..."} when there is no list: the collector
// sends it every few seconds.
std::string BuildAlertsJson(IAlertStore* store);
std::string AlertToJson(const AlertRecord& alert);
std::string AlertSeverityText(int severity);

enum class AlertActionResult { kDone, kNotFound, kFailed };

AlertActionResult AcknowledgeAlert(IAlertStore* store, const std::string& alert_id);
AlertActionResult DeleteAlert(IAlertStore* store, const std::string& alert_id);
// Suppresses for `days` days from now; the span is clamped to kMinSuppressDays..kMaxSuppressDays.
AlertActionResult SuppressAlert(IAlertStore* store, const std::string& alert_id, std::int64_t days);

// Alert ids are 1 to 128 ASCII letters, digits, "-" and "_"; anything else (a NUL, a quote,
// a slash) is no id of ours.
bool IsValidAlertId(std::string_view id);
// The span of a suppression in days: a request without "days" takes the default, one outside
// the range is refused. A suppression is never lifted by itself, so a span of 0 or less would
// be a dismissal under another name.
inline constexpr std::int64_t kMinSuppressDays = 1;
inline constexpr std::int64_t kMaxSuppressDays = 3650;
inline constexpr std::int64_t kDefaultSuppressDays = 7;

}  // namespace korvalis::service
