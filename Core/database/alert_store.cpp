/*
 * Maps alert records to and from rows of the alerts table. Enum fields are stored as fixed
 * lower-case texts and list fields as comma-joined text. The description column may also carry
 * sections after kWhyMarker and kHowMarker, which are split back out on read. UpsertDecisionAlert
 * writes every column keyed by alert_id, UpdateAlertStatus and ResolveDecisionAlert change the
 * status fields of one row, and QueryActiveAlerts reads the newest open rows back into Alert
 * values. Each database method runs its work in a lambda passed to SafeExecute with the
 * operation's name, and reports through DbResult.
 */
#include <chrono>

#include "alert.h"
#include "db_operations_handler.h"

namespace Korvalis::Database {

namespace {

// Each table is indexed by the enum's integer value, so entry order must follow the enum's order;
// EnumText and EnumValue both assume exactly four entries per table.
const char* const kTypeTexts[] = {"threshold", "anomaly", "prediction", "degradation"};
const char* const kSeverityTexts[] = {"info", "warning", "critical", "emergency"};
const char* const kStatusTexts[] = {"active", "acknowledged", "resolved", "suppressed"};

// Values outside 1..3 fall back to entry 0, so an out-of-range enum never becomes an array index:
// 7 becomes "threshold" and -1 becomes "active".
std::string EnumText(const char* const texts[], std::int32_t v) { return texts[(v >= 1 && v <= 3) ? v : 0]; }

// Linear, case-sensitive match over the four texts; any other text, such as "Critical", yields 0,
// the first enum value.
std::int32_t EnumValue(const char* const texts[], const std::string& s) {
    for (std::int32_t i = 0; i < 4; ++i) {
        if (s == texts[i]) return i;
    }
    return 0;
}

// The leading blank line is part of each marker, so a section header at the very start of a text,
// with nothing before it, does not match.
constexpr const char* kWhyMarker = "\n\nWhy this matters:\n";
constexpr const char* kHowMarker = "\n\nHow to fix:\n";

}  // namespace

// The To functions clamp as EnumText does and the From functions default as EnumValue does, so
// neither direction can fail.
std::string AlertTypeToString(AlertType v) { return EnumText(kTypeTexts, static_cast<std::int32_t>(v)); }
std::string AlertSeverityToString(AlertSeverity v) {
    return EnumText(kSeverityTexts, static_cast<std::int32_t>(v));
}
std::string AlertStatusToString(AlertStatus v) {
    return EnumText(kStatusTexts, static_cast<std::int32_t>(v));
}
AlertType AlertTypeFromString(const std::string& s) {
    return static_cast<AlertType>(EnumValue(kTypeTexts, s));
}
AlertSeverity AlertSeverityFromString(const std::string& s) {
    return static_cast<AlertSeverity>(EnumValue(kSeverityTexts, s));
}
AlertStatus AlertStatusFromString(const std::string& s) {
    return static_cast<AlertStatus>(EnumValue(kStatusTexts, s));
}

// Joins with bare commas and no escaping; an empty list gives an empty string, and an item that
// itself holds a comma reads back from SplitList as two items.
std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ",";
        out += items[i];
    }
    return out;
}

// Walks from comma to comma and keeps only non-empty pieces, without trimming: ",a,,b," gives
// {"a","b"}, " a " stays " a ", and an empty text gives an empty list. The start <= size bound
// lets the piece after the last comma be examined.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Without the why marker the whole text stays in description, even if the how marker is present.
// Otherwise description is the text before the why marker, and the why section runs to the how
// marker when that marker comes after it, or else to the end. For "A\n\nHow to fix:\nC\n\nWhy this
// matters:\nB", h lies before why_start, so why_important gets "B" and how_to_fix gets "C\n\nWhy
// this matters:\nB".
void SplitAlertDescription(const std::string& text, std::string& description, std::string& why_important,
                           std::string& how_to_fix) {
    const std::string why(kWhyMarker);
    const std::string how(kHowMarker);
    // Outputs are reset first so that strings a caller reuses across rows never keep values from
    // an earlier row.
    description = text;
    why_important.clear();
    how_to_fix.clear();
    std::size_t w = text.size() >= why.size() ? text.find(why) : std::string::npos;
    if (w == std::string::npos) return;
    std::size_t h = text.size() >= how.size() ? text.find(how) : std::string::npos;
    description = text.substr(0, w);
    std::size_t why_start = w + why.size();
    if (h == std::string::npos) {
        why_important = text.substr(why_start);
        return;
    }
    why_important = h >= why_start ? text.substr(why_start, h - why_start) : text.substr(why_start);
    how_to_fix = text.substr(h + how.size());
}

// Inserts, or on a matching alert_id overwrites, all 34 columns, so any field left at its default
// in the passed alert replaces whatever the row held; the result is Ok(1) in both cases.
DbResult DbOperationsHandler::UpsertDecisionAlert(const Alert& alert) {
    return SafeExecute(
        [this, &alert]() {
            static const char* kSql =
                "INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, "
                "severity, title, "
                "description, technical_details, current_value, baseline_value, threshold_value, "
                "deviation_sigma, "
                "failure_probability, time_to_failure_hours, confidence_score, failure_mode, "
                "ml_model_version, "
                "recommended_action, kb_article_url, status, acknowledged_at, acknowledged_by, resolved_at, "
                "resolution_notes, suppressed_until, parent_alert_id, related_alerts, tier, proposal_key, "
                "decision_confidence, cooling_until, reason_codes, source) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                "ON CONFLICT(alert_id) DO UPDATE SET timestamp = excluded.timestamp, component_type = "
                "excluded.component_type, component_id = excluded.component_id, alert_type = "
                "excluded.alert_type, "
                "severity = excluded.severity, title = excluded.title, description = excluded.description, "
                "technical_details = excluded.technical_details, current_value = excluded.current_value, "
                "baseline_value = excluded.baseline_value, threshold_value = excluded.threshold_value, "
                "deviation_sigma = excluded.deviation_sigma, failure_probability = "
                "excluded.failure_probability, "
                "time_to_failure_hours = excluded.time_to_failure_hours, confidence_score = "
                "excluded.confidence_score, failure_mode = excluded.failure_mode, ml_model_version = "
                "excluded.ml_model_version, recommended_action = excluded.recommended_action, kb_article_url "
                "= "
                "excluded.kb_article_url, status = excluded.status, acknowledged_at = "
                "excluded.acknowledged_at, "
                "acknowledged_by = excluded.acknowledged_by, resolved_at = excluded.resolved_at, "
                "resolution_notes "
                "= excluded.resolution_notes, suppressed_until = excluded.suppressed_until, parent_alert_id "
                "= "
                "excluded.parent_alert_id, related_alerts = excluded.related_alerts, tier = excluded.tier, "
                "proposal_key = excluded.proposal_key, decision_confidence = excluded.decision_confidence, "
                "cooling_until = excluded.cooling_until, reason_codes = excluded.reason_codes, source = "
                "excluded.source";
            auto stmt = manager_.Prepare(kSql);
            if (!stmt) return DbResult::Fail("Failed to prepare decision alert upsert");
            // Placeholders are filled strictly in the order of the column list above; adding or
            // moving a column needs the same change here, or values land in the wrong columns.
            int i = 1;
            stmt->BindText(i++, alert.alert_id);
            stmt->BindInt64(i++, alert.timestamp);
            stmt->BindText(i++, alert.component_type);
            stmt->BindText(i++, alert.component_id);
            stmt->BindText(i++, AlertTypeToString(alert.alert_type));
            stmt->BindText(i++, AlertSeverityToString(alert.severity));
            stmt->BindText(i++, alert.title);
            stmt->BindText(i++, alert.description);
            stmt->BindText(i++, alert.technical_details);
            stmt->BindDouble(i++, alert.current_value);
            stmt->BindDouble(i++, alert.baseline_value);
            stmt->BindDouble(i++, alert.threshold_value);
            stmt->BindDouble(i++, alert.deviation_sigma);
            stmt->BindDouble(i++, alert.failure_probability);
            stmt->BindDouble(i++, alert.time_to_failure_hours);
            stmt->BindDouble(i++, alert.confidence_score);
            // failure_mode is always written as empty text.
            stmt->BindText(i++, "");
            stmt->BindText(i++, alert.ml_model_version);
            stmt->BindText(i++, alert.recommended_action);
            stmt->BindText(i++, alert.kb_article_url);
            stmt->BindText(i++, AlertStatusToString(alert.status));
            stmt->BindInt64(i++, alert.acknowledged_at);
            stmt->BindText(i++, alert.acknowledged_by);
            stmt->BindInt64(i++, alert.resolved_at);
            stmt->BindText(i++, alert.resolution_notes);
            stmt->BindInt64(i++, alert.suppressed_until);
            stmt->BindText(i++, alert.parent_alert_id);
            stmt->BindText(i++, JoinList(alert.related_alerts));
            // An empty tier is stored as "alarm"; any other text is passed through unchanged, and
            // if the table refuses it, Step fails.
            stmt->BindText(i++, alert.tier.empty() ? std::string("alarm") : alert.tier);
            stmt->BindText(i++, alert.proposal_key);
            stmt->BindDouble(i++, alert.decision_confidence);
            stmt->BindInt64(i++, alert.cooling_until);
            stmt->BindText(i++, JoinList(alert.reason_codes));
            stmt->BindText(i++, alert.source);
            // A refused row or any other step failure becomes this failure message, which callers
            // and tests compare against.
            if (!stmt->Step()) return DbResult::Fail("Failed to upsert alert");
            return DbResult::Ok(1);
        },
        "UpsertDecisionAlert");
}

// Stores the status text exactly as given, without mapping it through AlertStatusToString, so
// callers must pass one of the stored texts. A statement that matches no row is reported as the
// failure "Alert not found"; on success rows_affected holds the changed-row count.
DbResult DbOperationsHandler::UpdateAlertStatus(const std::string& alert_id, const std::string& status) {
    return SafeExecute(
        [this, &alert_id, &status]() {
            auto stmt = manager_.Prepare("UPDATE alerts SET status = ? WHERE alert_id = ?");
            if (!stmt) return DbResult::Fail("Failed to prepare update statement");
            stmt->BindText(1, status);
            stmt->BindText(2, alert_id);
            if (!stmt->Step()) return DbResult::Fail("Failed to update alert status");
            if (stmt->ChangesAfterStep() == 0) return DbResult::Fail("Alert not found");
            return DbResult::Ok(stmt->ChangesAfterStep());
        },
        "UpdateAlertStatus");
}

// Marks the row resolved at the current time in Unix seconds, sets cooling_until and
// decision_confidence, and changes tier only when a non-empty tier is given.
DbResult DbOperationsHandler::ResolveDecisionAlert(const std::string& alert_id, const std::string& reason,
                                                   const std::string& notes, std::int64_t cooling_until,
                                                   double decision_confidence, const std::string& tier) {
    return SafeExecute(
        [&]() {
            auto stmt = manager_.Prepare(
                "UPDATE alerts SET status = 'resolved', resolved_at = ?, resolution_notes = ?, cooling_until "
                "= ?, "
                "decision_confidence = ?, tier = CASE WHEN ? IS NULL OR ? = '' THEN tier ELSE ? END "
                "WHERE alert_id = ?");
            if (!stmt) return DbResult::Fail("Failed to prepare resolve alert query");
            // Notes "expired" with no reason stays "expired", empty notes with reason
            // "alarm_resolved" become "[alarm_resolved]", and both together give
            // "confidence_dropped [warning_resolved]".
            std::string text = notes;
            if (!reason.empty()) {
                if (!text.empty()) text += " ";
                text += "[" + reason + "]";
            }
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            stmt->BindInt64(1, now);
            stmt->BindText(2, text);
            stmt->BindInt64(3, cooling_until);
            stmt->BindDouble(4, decision_confidence);
            // The same tier fills parameters 5 to 7: the CASE keeps the current tier when the
            // value is NULL or empty, and writes it otherwise.
            stmt->BindText(5, tier);
            stmt->BindText(6, tier);
            stmt->BindText(7, tier);
            stmt->BindText(8, alert_id);
            if (!stmt->Step()) return DbResult::Fail("Failed to resolve alert");
            // Conditions that never became an alert row resolve too; rows_affected tells.
            return DbResult::Ok(stmt->ChangesAfterStep());
        },
        "ResolveDecisionAlert");
}

// Fills alerts with at most 100 rows whose status is active or acknowledged, newest timestamp
// first; rows_affected is the number of rows read.
DbResult DbOperationsHandler::QueryActiveAlerts(std::vector<Alert>& alerts) {
    return SafeExecute(
        [this, &alerts]() {
            auto stmt = manager_.Prepare(
                "SELECT alert_id, timestamp, component_type, component_id, alert_type, severity, title, "
                "description, "
                "technical_details, current_value, threshold_value, baseline_value, deviation_sigma, "
                "failure_probability, time_to_failure_hours, confidence_score, recommended_action, status, "
                "tier, "
                "proposal_key, decision_confidence, cooling_until, reason_codes, source FROM alerts "
                "WHERE status IN ('active', 'acknowledged') ORDER BY timestamp DESC LIMIT 100");
            if (!stmt) return DbResult::Fail("Failed to prepare query");
            if (!stmt->IsValid()) return DbResult::Fail(stmt->ErrorMessage());
            // The vector is cleared only after the statement is prepared and valid, so an early
            // failure leaves the caller's contents as they were.
            alerts.clear();
            // Column indexes follow the SELECT list, which puts threshold_value before
            // baseline_value, unlike the insert; the Get calls must match this list, not the
            // table's column order.
            while (stmt->StepRow()) {
                Alert a;
                a.alert_id = stmt->GetText(0);
                a.timestamp = stmt->GetInt64(1);
                a.component_type = stmt->GetText(2);
                a.component_id = stmt->GetText(3);
                a.alert_type = AlertTypeFromString(stmt->GetText(4));
                a.severity = AlertSeverityFromString(stmt->GetText(5));
                a.title = stmt->GetText(6);
                // The stored description is split into its three sections by
                // SplitAlertDescription.
                SplitAlertDescription(stmt->GetText(7), a.description, a.why_important, a.how_to_fix);
                a.technical_details = stmt->GetText(8);
                a.current_value = stmt->GetDouble(9);
                a.threshold_value = stmt->GetDouble(10);
                a.baseline_value = stmt->GetDouble(11);
                a.deviation_sigma = stmt->GetDouble(12);
                a.failure_probability = stmt->GetDouble(13);
                a.time_to_failure_hours = stmt->GetDouble(14);
                a.confidence_score = stmt->GetDouble(15);
                a.recommended_action = stmt->GetText(16);
                a.status = AlertStatusFromString(stmt->GetText(17));
                a.tier = stmt->GetText(18);
                // An empty stored tier reads back as "alarm", matching the default the upsert
                // writes.
                if (a.tier.empty()) a.tier = "alarm";
                a.proposal_key = stmt->GetText(19);
                a.decision_confidence = stmt->GetDouble(20);
                a.cooling_until = stmt->GetInt64(21);
                a.reason_codes = SplitList(stmt->GetText(22));
                a.source = stmt->GetText(23);
                alerts.push_back(std::move(a));
            }
            // If StepRow stops without reaching SQLITE_DONE, the read failed; alerts then holds
            // the rows read before the failure.
            if (stmt->LastResult() != SQLITE_DONE) return DbResult::Fail(manager_.GetLastError());
            return DbResult::Ok(static_cast<std::int32_t>(alerts.size()));
        },
        "QueryActiveAlerts");
}

}  // namespace Korvalis::Database
