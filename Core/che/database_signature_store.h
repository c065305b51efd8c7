// SignatureStore over the service's storage layer: reads through the SQLite manager, writes one
// queued task per profile on the database writer thread. Values go through bound parameters.
#pragma once

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "signature_store.h"

namespace Korvalis::CHE {

class DatabaseSignatureStore : public SignatureStore {
  public:
    // Both must outlive the store and every task it queued.
    DatabaseSignatureStore(Database::SQLiteManager& manager, Database::DbOperationsHandler& handler);
    // Over the process-wide manager and facade.
    static std::shared_ptr<DatabaseSignatureStore> ForService();

    std::optional<std::vector<StoredSignatureRow>> LoadSignatures() override;
    // Queues one task per profile (requester "Unknown"); each task updates the row of the
    // profile's name and path and inserts it when missing, in one transaction.
    bool SaveSignatures(const std::vector<BehavioralSignature>& signatures) override;

    static const char* SelectSql();
    // Parameters: ?1 name, ?2 path, ?3..?6 averages, ?7 trust, ?8 executions, ?9 anomalies,
    // ?10 first seen, ?11 last seen (seconds).
    static const char* UpdateSql();
    static const char* InsertSql();

  private:
    Database::SQLiteManager& manager_;
    Database::DbOperationsHandler& handler_;
};

}  // namespace Korvalis::CHE
