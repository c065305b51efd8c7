// SignatureStore over an open SQLite connection holding che_behavioral_signatures. Values go
// through bound parameters; each save runs in one transaction.
#pragma once

#include <sqlite3.h>

#include <mutex>

#include "signature_store.h"

namespace Korvalis::CHE {

class SqliteSignatureStore : public SignatureStore {
public:
    // `db` stays owned by the caller and must outlive the store.
    explicit SqliteSignatureStore(sqlite3* db);

    std::optional<std::vector<StoredSignatureRow>> LoadSignatures() override;
    bool SaveSignatures(const std::vector<SignatureWrite>& signatures) override;

    // The statements a save runs for one profile, in order (update, then conditional insert);
    // parameters ?1 name, ?2 path, then the values. Shared with other storage back ends.
    static const char* UpdateSql();
    static const char* InsertSql();
    static const char* SelectSql();

private:
    sqlite3* db_;
    std::mutex mutex_;
};

}  // namespace Korvalis::CHE
