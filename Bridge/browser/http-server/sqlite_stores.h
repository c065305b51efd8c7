// Alert and identity stores over an open SQLite connection (alerts and machine_identity
// tables), every value bound as a parameter.
#pragma once

#include <mutex>
#include <string>

#include "service_interfaces.h"

struct sqlite3;

namespace korvalis::service {

class SqliteAlertStore : public IAlertStore {
public:
    // `db` stays owned by the caller; `db_mutex`, when given, is held around every statement.
    explicit SqliteAlertStore(sqlite3* db, std::mutex* db_mutex = nullptr) : db_(db), db_mutex_(db_mutex) {}

    StoreResult QueryActiveAlerts(std::vector<AlertRecord>& out) override;
    StoreResult UpdateAlertStatus(const std::string& alert_id, const std::string& status) override;
    StoreResult DeleteAlert(const std::string& alert_id) override;
    StoreResult SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until) override;

private:
    sqlite3* db_;
    std::mutex* db_mutex_;
};

class SqliteIdentityStore : public IIdentityStore {
public:
    // `machine_id` and `computer_name` fill a row inserted into an empty table.
    SqliteIdentityStore(sqlite3* db, std::string machine_id, std::string computer_name,
                        std::mutex* db_mutex = nullptr)
        : db_(db), db_mutex_(db_mutex), machine_id_(std::move(machine_id)), computer_name_(std::move(computer_name)) {}

    std::optional<IdentityNames> QueryIdentity(StoreResult& result) override;
    StoreResult StoreIdentity(const std::string& company_name, const std::string& user_full_name) override;

private:
    sqlite3* db_;
    std::mutex* db_mutex_;
    std::string machine_id_;
    std::string computer_name_;
};

}  // namespace korvalis::service
