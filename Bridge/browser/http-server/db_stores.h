// IAlertStore and IIdentityStore over the storage facade (DbOperationsHandler): the routes'
// statements run synchronously under its guard, every value bound as a parameter.
#pragma once

#include <string>

#include "service_interfaces.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}
namespace korvalis::platform {
class KeyStore;
}

namespace korvalis::service {

class DbAlertStore : public IAlertStore {
  public:
    explicit DbAlertStore(Korvalis::Database::DbOperationsHandler& db) : db_(db) {}

    StoreResult QueryActiveAlerts(std::vector<AlertRecord>& out) override;
    StoreResult UpdateAlertStatus(const std::string& alert_id, const std::string& status) override;
    StoreResult DeleteAlert(const std::string& alert_id) override;
    StoreResult SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until) override;

  private:
    Korvalis::Database::DbOperationsHandler& db_;
};

class DbIdentityStore : public IIdentityStore {
  public:
    // `machine_id` and `computer_name` fill a row inserted into an empty table. With `keys`,
    // stored names are copied to the key store too, so a fresh database gets them back.
    DbIdentityStore(Korvalis::Database::DbOperationsHandler& db, std::string machine_id,
                    std::string computer_name, korvalis::platform::KeyStore* keys = nullptr)
        : db_(db),
          machine_id_(std::move(machine_id)),
          computer_name_(std::move(computer_name)),
          keys_(keys) {}

    std::optional<IdentityNames> QueryIdentity(StoreResult& result) override;
    StoreResult StoreIdentity(const std::string& company_name, const std::string& user_full_name) override;

  private:
    Korvalis::Database::DbOperationsHandler& db_;
    std::string machine_id_;
    std::string computer_name_;
    korvalis::platform::KeyStore* keys_;
};

}  // namespace korvalis::service
