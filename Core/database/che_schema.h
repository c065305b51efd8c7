// Lays out the CHE learning tables, their indexes, the cloud-statistics row and the
// alert-validation tables with their default thresholds.
#pragma once

namespace Korvalis::Database {
class SQLiteManager;
}

namespace Korvalis::Database::CHE {

class CHESchema {
  public:
    static bool CreateAllCHETables();
    static bool CreateAllCHETables(SQLiteManager& manager);
    static bool CreateCHEIndexes();
    static bool CreateCHEIndexes(SQLiteManager& manager);
    static bool CreateCHEv2EnhancementTables();
    static bool CreateCHEv2EnhancementTables(SQLiteManager& manager);
};

}  // namespace Korvalis::Database::CHE
