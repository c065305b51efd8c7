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
// Suppresses for `days` days from now; the span is clamped to 0..kMaxSuppressDays.
AlertActionResult SuppressAlert(IAlertStore* store, const std::string& alert_id, std::int64_t days);

// Alert ids are 1 to 128 ASCII letters, digits, "-" and "_"; anything else (a NUL, a quote,
// a slash) is no id of ours.
bool IsValidAlertId(std::string_view id);
inline constexpr std::int64_t kMaxSuppressDays = 3650;

// The day count of a suppress request body: "days" as a number or numeric text, 7 otherwise.
std::int64_t ParseSuppressDays(std::string_view body);

}  // namespace korvalis::service
