// The engine's ensemble voter: it holds the storage handler and takes no vote.
#pragma once

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

class EnsembleVoter {
  public:
    EnsembleVoter() = default;
    void Initialize(Database::DbOperationsHandler* handler) { db_handler_ = handler; }
    bool IsInitialized() const { return db_handler_ != nullptr; }

  private:
    Database::DbOperationsHandler* db_handler_ = nullptr;
};

}  // namespace Korvalis::CHE
