/*
 * Implements the alert and identity stores as prepared SQLite statements on a connection the
 * caller owns. Each public method holds the optional connection mutex for its whole body, prepares
 * through Prepare and binds every value as a parameter. It turns the outcome into a StoreResult
 * whose message comes from Failure. Alert rows are decoded into numeric codes and split
 * description texts. Identity writes update the existing row and insert one only when none
 * matched.
 */
#include "sqlite_stores.h"

#include <sqlite3.h>

#include <memory>
#include <optional>

namespace korvalis::service {

namespace {

// Lets Stmt finalize a statement on every return path, early failures included.
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// With a null mutex it does nothing, which leaves any serialization of the connection to the
// caller.
class OptionalLock {
public:
    explicit OptionalLock(std::mutex* m) : m_(m) {
        if (m_) m_->lock();
    }
    ~OptionalLock() {
        if (m_) m_->unlock();
    }

private:
    std::mutex* m_;
};

// Returns null both for a null connection and for a failed prepare; SQLite accepts finalizing a
// null handle.
Stmt Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

void BindText(sqlite3_stmt* s, int index, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may go away before the step; passing
    // the size keeps embedded NUL bytes.
    sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    // A SQL NULL reads as an empty string; the byte count is taken after the text call so that it
    // matches the converted text.
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i));
}

StoreResult Failure(sqlite3* db, const char* what) {
    // Example: "Failed to read alerts" becomes "Failed to read alerts: " followed by SQLite's last
    // error message; without a connection only the fixed text is returned.
    return {false, std::string(what) + (db != nullptr ? std::string(": ") + sqlite3_errmsg(db) : std::string())};
}

// Any text other than the three listed, including an empty column, maps to 0; TypeValue and
// StatusValue follow the same rule.
int SeverityValue(const std::string& t) {
    if (t == "warning") return 1;
    if (t == "critical") return 2;
    if (t == "emergency") return 3;
    return 0;
}

int TypeValue(const std::string& t) {
    if (t == "anomaly") return 1;
    if (t == "prediction") return 2;
    if (t == "degradation") return 3;
    return 0;
}

int StatusValue(const std::string& t) {
    if (t == "acknowledged") return 1;
    if (t == "resolved") return 2;
    if (t == "suppressed") return 3;
    return 0;
}

// Splits the stored description into description, why-important and how-to-fix texts.
void SplitDescription(const std::string& stored, AlertRecord& a) {
    static const std::string kWhy = "\n\nWhy this matters:\n";
    static const std::string kHow = "\n\nHow to fix:\n";
    std::size_t why = stored.find(kWhy);
    std::size_t how = stored.find(kHow);
    // std::min with npos standing for an absent marker cuts the description at whichever marker
    // comes first, or keeps the whole text when neither occurs.
    std::size_t first = std::min(why, how);
    a.description = stored.substr(0, first);
    if (why != std::string::npos) {
        std::size_t start = why + kWhy.size();
        // The why text stops at the how marker only when that marker follows it. Example:
        // "D\n\nHow to fix:\nH\n\nWhy this matters:\nW" gives description D, how_to_fix H and
        // why_important W.
        std::size_t end = how != std::string::npos && how > why ? how : std::string::npos;
        a.why_important = stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (how != std::string::npos) {
        std::size_t start = how + kHow.size();
        std::size_t end = why != std::string::npos && why > how ? why : std::string::npos;
        a.how_to_fix = stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
}

// Takes the statement by value, so it is finalized on return while the caller's lock is still
// held. A null statement from a failed prepare is reported here rather than in each caller.
StoreResult RunChange(sqlite3* db, Stmt stmt) {
    if (!stmt) return Failure(db, "SQL execution failed");
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE) return Failure(db, "SQL execution failed");
    return {true, {}};
}

}  // namespace

// Clears `out` first, so every failure returns an empty list. It reads only active and
// acknowledged alerts, newest first, at most 100.
StoreResult SqliteAlertStore::QueryActiveAlerts(std::vector<AlertRecord>& out) {
    out.clear();
    OptionalLock lock(db_mutex_);
    if (db_ == nullptr) return {false, "Database not initialized"};
    Stmt s = Prepare(db_,
                     "SELECT alert_id, timestamp, component_type, component_id, alert_type, severity, title, "
                     "description, current_value, baseline_value, threshold_value, deviation_sigma, "
                     "failure_probability, time_to_failure_hours, confidence_score, recommended_action, status "
                     "FROM alerts WHERE status IN ('active','acknowledged') ORDER BY timestamp DESC LIMIT 100");
    if (!s) return Failure(db_, "Failed to prepare alert query");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        AlertRecord a;
        a.alert_id = ColumnText(s.get(), 0);
        a.timestamp = sqlite3_column_int64(s.get(), 1);
        a.component_type = ColumnText(s.get(), 2);
        a.component_id = ColumnText(s.get(), 3);
        a.alert_type = TypeValue(ColumnText(s.get(), 4));
        a.severity = SeverityValue(ColumnText(s.get(), 5));
        a.title = ColumnText(s.get(), 6);
        SplitDescription(ColumnText(s.get(), 7), a);
        double* numbers[] = {&a.current_value,       &a.baseline_value,        &a.threshold_value,
                             &a.deviation_sigma,     &a.failure_probability,   &a.time_to_failure_hours,
                             &a.confidence_score};
        // Columns 8 to 14 follow the order of the numbers array, so reordering either one breaks
        // the mapping.
        for (int i = 0; i < 7; ++i) *numbers[i] = sqlite3_column_double(s.get(), 8 + i);
        a.recommended_action = ColumnText(s.get(), 15);
        a.status = StatusValue(ColumnText(s.get(), 16));
        out.push_back(std::move(a));
    }
    // A step error partway through discards the rows already read, so a failure always comes with
    // an empty list.
    if (rc != SQLITE_DONE) {
        out.clear();
        return Failure(db_, "Failed to read alerts");
    }
    return {true, {}};
}

// The status text is stored as given. An id with no matching row still steps to SQLITE_DONE and
// reports success.
StoreResult SqliteAlertStore::UpdateAlertStatus(const std::string& alert_id, const std::string& status) {
    OptionalLock lock(db_mutex_);
    Stmt s = Prepare(db_, "UPDATE alerts SET status = ? WHERE alert_id = ?");
    if (s) {
        BindText(s.get(), 1, status);
        BindText(s.get(), 2, alert_id);
    }
    return RunChange(db_, std::move(s));
}

StoreResult SqliteAlertStore::DeleteAlert(const std::string& alert_id) {
    OptionalLock lock(db_mutex_);
    Stmt s = Prepare(db_, "DELETE FROM alerts WHERE alert_id = ?");
    if (s) BindText(s.get(), 1, alert_id);
    return RunChange(db_, std::move(s));
}

StoreResult SqliteAlertStore::SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until) {
    OptionalLock lock(db_mutex_);
    Stmt s = Prepare(db_, "UPDATE alerts SET status = 'suppressed', suppressed_until = ? WHERE alert_id = ?");
    if (s) {
        sqlite3_bind_int64(s.get(), 1, suppressed_until);
        BindText(s.get(), 2, alert_id);
    }
    return RunChange(db_, std::move(s));
}

// There are three outcomes: success with names, success with nullopt when the table is empty, and
// failure with nullopt. `result` is reset first.
std::optional<IdentityNames> SqliteIdentityStore::QueryIdentity(StoreResult& result) {
    OptionalLock lock(db_mutex_);
    result = {};
    // TRIM strips surrounding spaces from both names.
    Stmt s = Prepare(db_, "SELECT TRIM(company_name), TRIM(user_full_name) FROM machine_identity LIMIT 1");
    if (!s) {
        result = Failure(db_, "Failed to prepare identity query");
        return std::nullopt;
    }
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) {
        result.success = true;
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        result = Failure(db_, "Failed to read identity");
        return std::nullopt;
    }
    result.success = true;
    return IdentityNames{ColumnText(s.get(), 0), ColumnText(s.get(), 1)};
}

// Updates the first identity row. Only when no row matched does it insert one built from
// machine_id_ and computer_name_.
StoreResult SqliteIdentityStore::StoreIdentity(const std::string& company_name, const std::string& user_full_name) {
    OptionalLock lock(db_mutex_);
    Stmt update = Prepare(db_,
                          "UPDATE machine_identity SET company_name = ?, user_full_name = ? "
                          "WHERE machine_id = (SELECT machine_id FROM machine_identity LIMIT 1)");
    if (!update) return Failure(db_, "Failed to prepare identity update");
    BindText(update.get(), 1, company_name);
    BindText(update.get(), 2, user_full_name);
    if (sqlite3_step(update.get()) != SQLITE_DONE) return Failure(db_, "Failed to store identity");
    // sqlite3_changes counts the rows touched by the update just run, which is zero only when no
    // row matched.
    if (sqlite3_changes(db_) > 0) return {true, {}};

    Stmt insert = Prepare(db_,
                          "INSERT INTO machine_identity (machine_id, company_name, user_full_name, computer_name) "
                          "VALUES (?, ?, ?, ?)");
    if (!insert) return Failure(db_, "Failed to prepare identity insert");
    BindText(insert.get(), 1, machine_id_);
    BindText(insert.get(), 2, company_name);
    BindText(insert.get(), 3, user_full_name);
    BindText(insert.get(), 4, computer_name_);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return Failure(db_, "Failed to insert identity");
    if (sqlite3_changes(db_) == 0) return {false, "Identity row not stored"};
    return {true, {}};
}

}  // namespace korvalis::service
