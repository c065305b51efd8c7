// One row of the alerts table, with its enumerations stored as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::Database {

enum class AlertType : std::int32_t { Threshold = 0, Anomaly = 1, Prediction = 2, Degradation = 3 };
enum class AlertSeverity : std::int32_t { Info = 0, Warning = 1, Critical = 2, Emergency = 3 };
enum class AlertStatus : std::int32_t { Active = 0, Acknowledged = 1, Resolved = 2, Suppressed = 3 };

struct Alert {
    std::string alert_id;
    std::int64_t timestamp = 0;
    std::string component_type;
    std::string component_id;
    AlertType alert_type = AlertType::Threshold;
    AlertSeverity severity = AlertSeverity::Info;
    std::string title;
    std::string description;
    std::string technical_details;
    double current_value = 0;
    double baseline_value = 0;
    double threshold_value = 0;
    double deviation_sigma = 0;
    double failure_probability = 0;
    double time_to_failure_hours = 0;
    double confidence_score = 0;
    std::string ml_model_version;
    std::string why_important;
    std::string how_to_fix;
    std::string recommended_action;
    std::string kb_article_url;
    std::vector<std::string> system_links;
    std::vector<std::string> external_links;
    std::string tier = "alarm";
    std::string proposal_key;
    double decision_confidence = 0;
    std::int64_t cooling_until = 0;
    std::vector<std::string> reason_codes;
    std::string source;
    AlertStatus status = AlertStatus::Active;
    std::int64_t acknowledged_at = 0;
    std::string acknowledged_by;
    std::int64_t resolved_at = 0;
    std::string resolution_notes;
    std::int64_t suppressed_until = 0;
    std::string parent_alert_id;
    std::vector<std::string> related_alerts;
};

// Text of an enumeration value as stored; values outside 1..3 give the text of 0.
std::string AlertTypeToString(AlertType v);
std::string AlertSeverityToString(AlertSeverity v);
std::string AlertStatusToString(AlertStatus v);
// Exact, case-sensitive match of the four texts; anything else reads as 0.
AlertType AlertTypeFromString(const std::string& s);
AlertSeverity AlertSeverityFromString(const std::string& s);
AlertStatus AlertStatusFromString(const std::string& s);

// Joins with "," (empty list: empty text); splitting drops empty pieces, no trimming.
std::string JoinList(const std::vector<std::string>& items);
std::vector<std::string> SplitList(const std::string& text);

// Splits a stored description at "\n\nWhy this matters:\n" and "\n\nHow to fix:\n".
void SplitAlertDescription(const std::string& text, std::string& description, std::string& why_important,
                           std::string& how_to_fix);

}  // namespace Korvalis::Database
