// SignatureStore over the service's storage layer: reads through the SQLite manager, writes on
// the database writer thread and answers whether the rows were written. Values go through
// bound parameters.
#pragma once

#include <chrono>
#include <memory>

#include "Core/che/memory/signature_store.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

namespace Korvalis::CHE {

class DatabaseSignatureStore : public SignatureStore {
  public:
    // Both must outlive the store and every task it queued. `write_wait` bounds how long a save
    // made away from the writer thread waits for its write.
    DatabaseSignatureStore(Database::SQLiteManager& manager, Database::DbOperationsHandler& handler,
                           std::chrono::milliseconds write_wait = std::chrono::seconds(10));
    // Over the process-wide manager and facade.
    static std::shared_ptr<DatabaseSignatureStore> ForService();

    std::optional<std::vector<StoredSignatureRow>> LoadSignatures() override;
    // Updates the row of each profile's name and path and inserts it when missing, then trims
    // the table to the `keep_most_recent` rows seen last (0: no trim), all in one transaction
    // (requester "Unknown"): at once on the writer thread, else through a write task waited for.
    // False when the rows were not written.
    bool SaveSignatures(const std::vector<BehavioralSignature>& signatures,
                        std::size_t keep_most_recent) override;

    static const char* SelectSql();
    // Parameters: ?1 name, ?2 path, ?3..?6 averages, ?7 trust, ?8 executions, ?9 anomalies,
    // ?10 first seen, ?11 last seen (seconds).
    static const char* UpdateSql();
    static const char* InsertSql();
    // Parameter: ?1 how many rows to keep.
    static const char* TrimSql();

  private:
    Database::SQLiteManager& manager_;
    Database::DbOperationsHandler& handler_;
    std::chrono::milliseconds write_wait_;
};

}  // namespace Korvalis::CHE
