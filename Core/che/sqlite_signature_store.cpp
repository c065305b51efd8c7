/*
 * Reads and writes rows of che_behavioral_signatures for machine_id 'local' through the connection
 * passed in, with mutex_ serialising loads and saves. A load maps each row to a StoredSignatureRow
 * by column position and yields nullopt rather than a partial list on any error. A save prepares
 * both statements, opens a write transaction, runs for each signature an update and then an insert
 * that adds a row only when none matches name and path, and commits or rolls back as a whole.
 */
#include "sqlite_signature_store.h"

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// sqlite3_finalize accepts nullptr, so a failed prepare leaves nothing to clean up.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// A NULL column gives an empty string; the length is read after the text, the order SQLite
// requires, so embedded zero bytes are kept.
std::string ColumnText(sqlite3_stmt* s, int col) {
    const unsigned char* text = sqlite3_column_text(s, col);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

}  // namespace

// db may be null; loads then return nullopt and saves return false.
SqliteSignatureStore::SqliteSignatureStore(sqlite3* db) : db_(db) {}

const char* SqliteSignatureStore::SelectSql() {
    // The column order here fixes indexes 0 to 11 read in LoadSignatures.
    return "SELECT process_name, process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, "
           "typical_duration_seconds, trust_score, anomaly_count, execution_count, first_seen, last_seen "
           "FROM che_behavioral_signatures WHERE machine_id = 'local'";
}

const char* SqliteSignatureStore::UpdateSql() {
    // ?10 (first_seen) is bound but unused here, so an existing row keeps its first_seen;
    // typical_duration_seconds is never written by a save.
    return "UPDATE che_behavioral_signatures SET avg_cpu_usage = ?3, avg_memory_mb = ?4, avg_io_mbps = ?5, "
           "avg_network_mbps = ?6, trust_score = ?7, execution_count = ?8, anomaly_count = ?9, last_seen = ?11 "
           "WHERE machine_id = 'local' AND process_name = ?1 AND process_path = ?2";
}

const char* SqliteSignatureStore::InsertSql() {
    // The 16 random bytes become a 32-character lowercase hex id; NOT EXISTS turns the insert into
    // a no-op when the update already found the row.
    return "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, process_path, "
           "avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, trust_score, execution_count, "
           "anomaly_count, first_seen, last_seen) "
           "SELECT lower(hex(randomblob(16))), 'local', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 "
           "WHERE NOT EXISTS (SELECT 1 FROM che_behavioral_signatures WHERE machine_id = 'local' "
           "AND process_name = ?1 AND process_path = ?2)";
}

std::optional<std::vector<StoredSignatureRow>> SqliteSignatureStore::LoadSignatures() {
    if (!db_) return std::nullopt;
    std::lock_guard lock(mutex_);
    Statement st;
    if (sqlite3_prepare_v2(db_, SelectSql(), -1, &st.stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::vector<StoredSignatureRow> rows;
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
        StoredSignatureRow r;
        r.process_name = ColumnText(st.stmt, 0);
        r.process_path = ColumnText(st.stmt, 1);
        r.avg_cpu_usage = sqlite3_column_double(st.stmt, 2);
        r.avg_memory_mb = sqlite3_column_double(st.stmt, 3);
        r.avg_io_mbps = sqlite3_column_double(st.stmt, 4);
        r.avg_network_mbps = sqlite3_column_double(st.stmt, 5);
        r.typical_duration_seconds = sqlite3_column_double(st.stmt, 6);
        r.trust_score = sqlite3_column_double(st.stmt, 7);
        r.anomaly_count = sqlite3_column_int(st.stmt, 8);
        r.execution_count = sqlite3_column_int(st.stmt, 9);
        r.first_seen = sqlite3_column_int64(st.stmt, 10);
        r.last_seen = sqlite3_column_int64(st.stmt, 11);
        rows.push_back(std::move(r));
    }
    // Any other end than SQLITE_DONE discards the rows already read.
    if (rc != SQLITE_DONE) {
        KLOG(CheEngine, Warn, "[CHE] Reading behavioral signatures failed: {}", sqlite3_errmsg(db_));
        return std::nullopt;
    }
    return rows;
}

bool SqliteSignatureStore::SaveSignatures(const std::vector<SignatureWrite>& signatures) {
    if (!db_) return false;
    std::lock_guard lock(mutex_);
    // Both statements are prepared before the transaction begins, so failing here needs no
    // rollback.
    Statement update, insert;
    if (sqlite3_prepare_v2(db_, UpdateSql(), -1, &update.stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, InsertSql(), -1, &insert.stmt, nullptr) != SQLITE_OK) {
        KLOG(CheEngine, Warn, "[CHE] Saving behavioral signatures failed: {}", sqlite3_errmsg(db_));
        return false;
    }
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        KLOG(CheEngine, Warn, "[CHE] Saving behavioral signatures failed: {}", sqlite3_errmsg(db_));
        return false;
    }
    auto bind_and_run = [&](sqlite3_stmt* s, const SignatureWrite& w) {
        // Reset and cleared bindings let one statement serve every signature; SQLITE_TRANSIENT
        // makes SQLite copy the strings.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        sqlite3_bind_text(s, 1, w.process_name.data(), static_cast<int>(w.process_name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, w.process_path.data(), static_cast<int>(w.process_path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(s, 3, w.avg_cpu_usage);
        sqlite3_bind_double(s, 4, w.avg_memory_mb);
        sqlite3_bind_double(s, 5, w.avg_io_mbps);
        sqlite3_bind_double(s, 6, w.avg_network_mbps);
        sqlite3_bind_double(s, 7, w.trust_score);
        sqlite3_bind_int(s, 8, w.execution_count);
        sqlite3_bind_int(s, 9, w.anomaly_count);
        sqlite3_bind_int64(s, 10, w.first_seen);
        sqlite3_bind_int64(s, 11, w.last_seen);
        return sqlite3_step(s) == SQLITE_DONE;
    };
    bool ok = true;
    for (const auto& w : signatures) {
        // For a new profile the update changes nothing and the insert adds it; for a known one the
        // insert is skipped. The first failure stops the loop.
        if (!bind_and_run(update.stmt, w) || !bind_and_run(insert.stmt, w)) {
            ok = false;
            break;
        }
    }
    // An empty list still commits and returns true; a failed COMMIT also falls through to the
    // rollback.
    if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    KLOG(CheEngine, Warn, "[CHE] Saving behavioral signatures failed: {}", sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

}  // namespace Korvalis::CHE
