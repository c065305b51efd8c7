// Lays out korvalis.db: the core tables, their indexes and column upgrades, the CHE tables,
// and the tables that other components write into. Every step is idempotent.
#pragma once

namespace Korvalis::Database {

class SQLiteManager;

class DatabaseSchema {
  public:
    // One transaction over SQLiteManager::GetInstance(); true when it committed.
    static bool CreateAllTables();
    static bool CreateAllTables(SQLiteManager& manager);
    static bool CreateIndexes();
    static bool CreateIndexes(SQLiteManager& manager);

  private:
    static bool CreateSchemaVersion(SQLiteManager& m);
    static bool CreateAlerts(SQLiteManager& m);
    static bool CreateMonitoringTables(SQLiteManager& m);
    static bool CreateAuxiliaryTables(SQLiteManager& m);
};

}  // namespace Korvalis::Database
