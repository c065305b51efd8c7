/*
 * Implements the HTTP server's alert and identity stores over the shared database handler. Reads
 * use the handler's query helpers and map rows into the service's own records. Writes go through
 * RunBound, which prepares, binds and steps one statement inside the handler's SafeExecute. Every
 * DbResult is reduced to a StoreResult by FromDb. Storing an identity updates the first row,
 * inserts one when nothing changed, and after either success copies the stored row to the key
 * store when one is set.
 */
#include "db_stores.h"

#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"

namespace korvalis::service {

namespace db = Korvalis::Database;

namespace {

// Carries success, message and rows affected over unchanged.
StoreResult FromDb(const db::DbResult& r) { return {r.success, r.message, r.rows_affected}; }

// Runs one bound statement under the facade's guard; `bind` fills the parameters.
db::DbResult RunBound(db::DbOperationsHandler& handler, const std::string& sql,
                      const std::function<void(db::SqlStatement&)>& bind, const std::string& operation) {
    return handler.SafeExecute(
        [&]() -> db::DbResult {
            auto stmt = handler.Manager().Prepare(sql);
            // A null or invalid statement fails before `bind` runs, and the prepare error is
            // appended only when a statement exists.
            if (!stmt || !stmt->IsValid()) {
                return db::DbResult::Fail("SQL execution failed: " +
                                          (stmt ? stmt->ErrorMessage() : std::string()));
            }
            bind(*stmt);
            if (!stmt->Step()) return db::DbResult::Fail("SQL execution failed");
            // A failed step fails without detail; on success the changed-row count becomes rows
            // affected.
            return db::DbResult::Ok(stmt->ChangesAfterStep());
        },
        operation);
}

// The unit the learning engine recorded in an alert's technical details ("..., units=%, ...").
std::string UnitsOf(const std::string& details) {
    static const std::string kKey = "units=";
    std::size_t at = details.find(kKey);
    // Accepts a key at the start or one preceded by ", ", and skips a "units=" inside another name
    // such as "max_units=".
    while (at != std::string::npos && at != 0 && details.compare(at - 2, 2, ", ") != 0)
        at = details.find(kKey, at + 1);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + kKey.size();
    const std::size_t end = details.find(", ", begin);
    // For "kind=temp, units=C, window=60" the key is at 11, so the value starts at 17 and ends at
    // the ", " at 18, giving "C". A key in the last field runs to the end, and a missing key gives
    // an empty string.
    return details.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

StoreResult DbAlertStore::QueryActiveAlerts(std::vector<AlertRecord>& out) {
    // Cleared first, so a failed query leaves the output empty.
    out.clear();
    std::vector<db::Alert> rows;
    db::DbResult r = db_.QueryActiveAlerts(rows);
    if (!r.success) return FromDb(r);
    for (const auto& a : rows) {
        AlertRecord o;
        o.alert_id = a.alert_id;
        o.timestamp = a.timestamp;
        o.component_type = a.component_type;
        o.component_id = a.component_id;
        // The enums cross as plain ints. The units come from the technical details, since the
        // alert has no separate field for them.
        o.alert_type = static_cast<int>(a.alert_type);
        o.severity = static_cast<int>(a.severity);
        o.title = a.title;
        o.description = a.description;
        o.current_value = a.current_value;
        o.baseline_value = a.baseline_value;
        o.threshold_value = a.threshold_value;
        o.deviation_sigma = a.deviation_sigma;
        o.failure_probability = a.failure_probability;
        o.time_to_failure_hours = a.time_to_failure_hours;
        o.confidence_score = a.confidence_score;
        o.units = UnitsOf(a.technical_details);
        o.why_important = a.why_important;
        o.how_to_fix = a.how_to_fix;
        o.recommended_action = a.recommended_action;
        o.system_links = a.system_links;
        o.external_links = a.external_links;
        o.status = static_cast<int>(a.status);
        out.push_back(std::move(o));
    }
    return {true, {}};
}

StoreResult DbAlertStore::UpdateAlertStatus(const std::string& alert_id, const std::string& status) {
    // An unknown id is not turned into a failure here; only the result's row count shows whether
    // anything matched.
    return FromDb(RunBound(
        db_, "UPDATE alerts SET status = ? WHERE alert_id = ?",
        [&](db::SqlStatement& s) {
            s.BindText(1, status);
            s.BindText(2, alert_id);
        },
        "UpdateAlertStatus"));
}

StoreResult DbAlertStore::DeleteAlert(const std::string& alert_id) {
    return FromDb(RunBound(
        db_, "DELETE FROM alerts WHERE alert_id = ?", [&](db::SqlStatement& s) { s.BindText(1, alert_id); },
        "DeleteAlert"));
}

StoreResult DbAlertStore::SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until) {
    // The status is a literal in the SQL; only the time and the id are bound.
    return FromDb(RunBound(
        db_, "UPDATE alerts SET status = 'suppressed', suppressed_until = ? WHERE alert_id = ?",
        [&](db::SqlStatement& s) {
            s.BindInt64(1, suppressed_until);
            s.BindText(2, alert_id);
        },
        "SuppressAlert"));
}

std::optional<IdentityNames> DbIdentityStore::QueryIdentity(StoreResult& result) {
    std::vector<std::vector<std::string>> rows;
    db::DbResult r =
        db_.QueryRows("SELECT TRIM(company_name), TRIM(user_full_name) FROM machine_identity LIMIT 1", rows);
    // The query's result is reported even when it finds no row. Success with nullopt therefore
    // means no identity is stored, while a failure means the query failed. The names arrive
    // trimmed by the SQL.
    result = FromDb(r);
    if (!r.success || rows.empty()) return std::nullopt;
    // A row with fewer than two columns is reported as a failure instead of being indexed.
    if (rows.front().size() < 2) {
        result = {false, "Unexpected identity row"};
        return std::nullopt;
    }
    return IdentityNames{rows.front()[0], rows.front()[1]};
}

StoreResult DbIdentityStore::StoreIdentity(const std::string& company_name,
                                           const std::string& user_full_name) {
    // The subquery targets the first row, so at most one identity is rewritten.
    db::DbResult updated = RunBound(
        db_,
        "UPDATE machine_identity SET company_name = ?, user_full_name = ? "
        "WHERE machine_id = (SELECT machine_id FROM machine_identity LIMIT 1)",
        [&](db::SqlStatement& s) {
            s.BindText(1, company_name);
            s.BindText(2, user_full_name);
        },
        "StoreIdentity");
    if (!updated.success) return FromDb(updated);
    // Skipped when no key store is set or when the row cannot be loaded back; the store result
    // does not depend on it.
    auto keep = [this] {
        if (keys_ == nullptr) return;
        if (auto row = db::LoadMachineIdentity(db_)) db::MachineIdentityManager::SaveToKeyStore(*row, *keys_);
    };
    if (updated.rows_affected > 0) {
        keep();
        return {true, {}};
    }
    // Reached when the update changed no row, as with an empty table, where the subquery yields
    // NULL and matches nothing. The new row uses the machine id and computer name held by the
    // store.
    db::DbResult inserted = RunBound(
        db_,
        "INSERT INTO machine_identity (machine_id, company_name, user_full_name, computer_name) "
        "VALUES (?, ?, ?, ?)",
        [&](db::SqlStatement& s) {
            s.BindText(1, machine_id_);
            s.BindText(2, company_name);
            s.BindText(3, user_full_name);
            s.BindText(4, computer_name_);
        },
        "StoreIdentity");
    if (!inserted.success) return FromDb(inserted);
    // An insert that reports no row is a failure even though the statement succeeded.
    if (inserted.rows_affected == 0) return {false, "Identity row not stored"};
    keep();
    return {true, {}};
}

}  // namespace korvalis::service
