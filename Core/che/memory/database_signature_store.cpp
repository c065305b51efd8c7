/*
 * Stores profiles in che_behavioral_signatures, limited to rows whose machine_id is 'local'.
 * Loading runs a SELECT directly on the manager and returns nullopt when preparing or stepping
 * fails, so a failed read differs from an empty table. Saving builds, for each profile, an UPDATE
 * and a conditional INSERT keyed on name and path, plus an optional trimming DELETE. It hands the
 * whole list to WriteBoundStatements with the configured wait and returns that call's success.
 */
#include "Core/che/memory/database_signature_store.h"

#include "Core/che/common/che_save_types_sql.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// The order fixes the parameter numbers shared by the UPDATE and INSERT: ?1 name, ?2 path, ?3..?6
// averages, ?7 trust, ?8 executions, ?9 anomalies, ?10 first_seen, ?11 last_seen.
std::vector<BoundStatement::Value> SignatureValues(const BehavioralSignature& w) {
    return {w.process_name,
            w.process_path,
            w.avg_cpu_usage,
            w.avg_memory_mb,
            w.avg_io_mbps,
            w.avg_network_mbps,
            w.trust_score,
            std::int64_t{w.execution_count},
            std::int64_t{w.anomaly_count},
            w.first_seen,
            w.last_seen};
}

}  // namespace

DatabaseSignatureStore::DatabaseSignatureStore(Database::SQLiteManager& manager,
                                               Database::DbOperationsHandler& handler,
                                               std::chrono::milliseconds write_wait)
    : manager_(manager), handler_(handler), write_wait_(write_wait) {}

std::shared_ptr<DatabaseSignatureStore> DatabaseSignatureStore::ForService() {
    return std::make_shared<DatabaseSignatureStore>(Database::SQLiteManager::GetInstance(),
                                                    *Database::DbOperationsHandler::GetInstance());
}

// Column order matches the indices read in LoadSignatures. typical_duration_seconds is read though
// the collector does not copy it.
const char* DatabaseSignatureStore::SelectSql() {
    return "SELECT process_name, process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, "
           "typical_duration_seconds, trust_score, anomaly_count, execution_count, first_seen, last_seen "
           "FROM che_behavioral_signatures WHERE machine_id = 'local'";
}

// first_seen (?10) is not updated, so a row keeps its earliest time. A profile whose stored path
// differs matches no row here.
const char* DatabaseSignatureStore::UpdateSql() {
    return "UPDATE che_behavioral_signatures SET avg_cpu_usage = ?3, avg_memory_mb = ?4, avg_io_mbps = ?5, "
           "avg_network_mbps = ?6, trust_score = ?7, execution_count = ?8, anomaly_count = ?9, last_seen = "
           "?11 "
           "WHERE machine_id = 'local' AND process_name = ?1 AND process_path = ?2";
}

// It runs after the UPDATE and inserts only when no row with this name and path exists, giving at
// most one row per pair without a unique constraint.
const char* DatabaseSignatureStore::InsertSql() {
    return "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, process_path, "
           "avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, trust_score, execution_count, "
           "anomaly_count, first_seen, last_seen) "
           "SELECT lower(hex(randomblob(16))), 'local', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 "
           "WHERE NOT EXISTS (SELECT 1 FROM che_behavioral_signatures WHERE machine_id = 'local' "
           "AND process_name = ?1 AND process_path = ?2)";
}

// Keeps the ?1 'local' rows with the latest last_seen, with the newer rowid winning ties, and
// deletes the other 'local' rows. Rows of other machines are untouched.
const char* DatabaseSignatureStore::TrimSql() {
    return "DELETE FROM che_behavioral_signatures WHERE machine_id = 'local' AND rowid NOT IN (SELECT rowid "
           "FROM che_behavioral_signatures WHERE machine_id = 'local' ORDER BY last_seen DESC, rowid DESC "
           "LIMIT ?1)";
}

std::optional<std::vector<StoredSignatureRow>> DatabaseSignatureStore::LoadSignatures() {
    auto stmt = manager_.Prepare(SelectSql());
    if (!stmt || !stmt->IsValid()) return std::nullopt;
    std::vector<StoredSignatureRow> rows;
    while (stmt->StepRow()) {
        StoredSignatureRow r;
        r.process_name = stmt->GetText(0);
        r.process_path = stmt->GetText(1);
        r.avg_cpu_usage = stmt->GetDouble(2);
        r.avg_memory_mb = stmt->GetDouble(3);
        r.avg_io_mbps = stmt->GetDouble(4);
        r.avg_network_mbps = stmt->GetDouble(5);
        r.typical_duration_seconds = stmt->GetDouble(6);
        r.trust_score = stmt->GetDouble(7);
        r.anomaly_count = stmt->GetInt(8);
        r.execution_count = stmt->GetInt(9);
        r.first_seen = stmt->GetInt64(10);
        r.last_seen = stmt->GetInt64(11);
        rows.push_back(std::move(r));
    }
    // StepRow returns false both at the end and on an error; only SQLITE_DONE means every row was
    // read.
    if (stmt->LastResult() != SQLITE_DONE) {
        KLOG(CheEngine, Warn, "[CHE] Reading behavioral signatures failed: {}", manager_.GetLastError());
        return std::nullopt;
    }
    return rows;
}

bool DatabaseSignatureStore::SaveSignatures(const std::vector<BehavioralSignature>& signatures,
                                            std::size_t keep_most_recent) {
    // Nothing is queued for an empty list.
    if (signatures.empty()) return true;
    std::vector<BoundStatement> statements;
    // Two statements per profile plus the possible trim.
    statements.reserve(signatures.size() * 2 + 1);
    for (const auto& w : signatures) {
        // The values are copied for the UPDATE and moved into the INSERT, so both bind the same
        // numbers.
        auto values = SignatureValues(w);
        statements.push_back({UpdateSql(), values});
        statements.push_back({InsertSql(), std::move(values)});
    }
    // The trim comes after every write, so the last_seen values just saved take part in choosing
    // what is kept.
    if (keep_most_recent > 0)
        statements.push_back({TrimSql(), {static_cast<std::int64_t>(keep_most_recent)}});
    const Database::DbResult r =
        WriteBoundStatements(handler_, std::move(statements), "Unknown", write_wait_);
    if (!r.success) {
        KLOG(CheEngine, Error, "[CHE] Saving {} behavioral signatures failed: {}", signatures.size(),
             r.message);
    }
    return r.success;
}

}  // namespace Korvalis::CHE
