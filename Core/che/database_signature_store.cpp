/*
 * Persists behavioural signatures in che_behavioral_signatures, always under machine_id 'local'
 * and keyed by process name and path. Loading runs its SELECT directly on the caller's thread.
 * Saving hands the writer one transaction per signature.
 */
#include "database_signature_store.h"

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// Binds all eleven parameters in the order UpdateSql lists. UpdateSql never uses ?10, so an
// existing row keeps its first_seen. Success requires a step that ends in SQLITE_DONE.
bool BindAndRun(Database::SQLiteManager& manager, const char* sql, const BehavioralSignature& w) {
    auto stmt = manager.Prepare(sql);
    if (!stmt || !stmt->IsValid()) return false;
    bool ok = stmt->BindText(1, w.process_name) && stmt->BindText(2, w.process_path) &&
              stmt->BindDouble(3, w.avg_cpu_usage) && stmt->BindDouble(4, w.avg_memory_mb) &&
              stmt->BindDouble(5, w.avg_io_mbps) && stmt->BindDouble(6, w.avg_network_mbps) &&
              stmt->BindDouble(7, w.trust_score) && stmt->BindInt(8, w.execution_count) &&
              stmt->BindInt(9, w.anomaly_count) && stmt->BindInt64(10, w.first_seen) &&
              stmt->BindInt64(11, w.last_seen);
    return ok && stmt->Step() && stmt->LastResult() == SQLITE_DONE;
}

}  // namespace

DatabaseSignatureStore::DatabaseSignatureStore(Database::SQLiteManager& manager,
                                               Database::DbOperationsHandler& handler)
    : manager_(manager), handler_(handler) {}

std::shared_ptr<DatabaseSignatureStore> DatabaseSignatureStore::ForService() {
    return std::make_shared<DatabaseSignatureStore>(Database::SQLiteManager::GetInstance(),
                                                    *Database::DbOperationsHandler::GetInstance());
}

const char* DatabaseSignatureStore::SelectSql() {
    return "SELECT process_name, process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, "
           "typical_duration_seconds, trust_score, anomaly_count, execution_count, first_seen, last_seen "
           "FROM che_behavioral_signatures WHERE machine_id = 'local'";
}

const char* DatabaseSignatureStore::UpdateSql() {
    // Neither first_seen nor typical_duration_seconds is changed here. Saves never set
    // typical_duration_seconds at all.
    return "UPDATE che_behavioral_signatures SET avg_cpu_usage = ?3, avg_memory_mb = ?4, avg_io_mbps = ?5, "
           "avg_network_mbps = ?6, trust_score = ?7, execution_count = ?8, anomaly_count = ?9, last_seen = "
           "?11 "
           "WHERE machine_id = 'local' AND process_name = ?1 AND process_path = ?2";
}

const char* DatabaseSignatureStore::InsertSql() {
    // The NOT EXISTS guard makes this insert a no-op when the update already found the row, so the
    // pair never creates duplicates. A new signature_id is 16 random bytes written as lowercase
    // hex.
    return "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, process_path, "
           "avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, trust_score, execution_count, "
           "anomaly_count, first_seen, last_seen) "
           "SELECT lower(hex(randomblob(16))), 'local', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 "
           "WHERE NOT EXISTS (SELECT 1 FROM che_behavioral_signatures WHERE machine_id = 'local' "
           "AND process_name = ?1 AND process_path = ?2)";
}

std::optional<std::vector<StoredSignatureRow>> DatabaseSignatureStore::LoadSignatures() {
    auto stmt = manager_.Prepare(SelectSql());
    // A statement that fails to prepare gives nullopt. An empty table gives an empty vector
    // instead.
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
    // StepRow stops at the last row or on an error. Only SQLITE_DONE proves the whole table was
    // read, so a read that failed partway discards the rows it collected.
    if (stmt->LastResult() != SQLITE_DONE) {
        KLOG(CheEngine, Warn, "[CHE] Reading behavioral signatures failed: {}", manager_.GetLastError());
        return std::nullopt;
    }
    return rows;
}

bool DatabaseSignatureStore::SaveSignatures(const std::vector<BehavioralSignature>& signatures) {
    bool all_queued = true;
    Database::SQLiteManager* manager = &manager_;
    for (const auto& w : signatures) {
        // Each task holds its own copy of the signature and the manager by pointer. The caller's
        // vector may change after this returns, but the manager must outlive the task.
        auto task = [manager, w]() {
            const bool ok = manager->ExecuteTransaction([&]() {
                // Update first, then the guarded insert, both inside one transaction. Either way
                // the row ends up holding these values.
                return BindAndRun(*manager, UpdateSql(), w) && BindAndRun(*manager, InsertSql(), w);
            });
            return ok ? Database::DbResult::Ok(1)
                      : Database::DbResult::Fail("Failed to store behavioral signature of " + w.process_name);
        };
        // The result reflects only whether each QueueCheckedWrite call reported success. One
        // refusal makes it false, yet later signatures are still queued. An empty list gives true.
        if (!handler_.QueueCheckedWrite(std::move(task), "Unknown").success) all_queued = false;
    }
    return all_queued;
}

}  // namespace Korvalis::CHE
