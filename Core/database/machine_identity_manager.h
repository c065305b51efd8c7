// The single machine_identity row: created on the first start, refreshed afterwards, read back
// for the cloud exchange and the inventory history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db_result.h"

namespace korvalis::platform {
class KeyStore;
}

namespace Korvalis::Database {

class DbOperationsHandler;

// The identity's copy in the key store: a fresh database (after a corrupt or deleted one)
// gets the machine id, the names and the installation date back from it.
inline constexpr std::string_view kIdentityRootKey = "SOFTWARE\\Korvalis\\Identity";
class SQLiteManager;

struct MachineIdentity {
    std::string machine_id;
    std::string company_name;
    std::string user_name;
    std::string user_full_name;
    std::string computer_name;
    std::string hostname;
    std::int64_t installation_date = 0;
    std::string windows_product_id;
    std::string motherboard_serial;
    std::string cpu_id;
    std::string primary_mac_address;
    std::string windows_version;
    std::int64_t last_seen = 0;
    double total_runtime_hours = 0;
    std::string installer_version;
    std::string installation_type;
};

// What the identity is built from; CollectFacts reads them from the platform.
struct MachineFacts {
    std::string cpu_brand;        // CPUID brand, else vendor
    std::string mac_address;      // first wired adapter, empty when none
    std::string computer_name;    // "Unknown" when unreadable
    std::string user_name;        // "Unknown" when unreadable
    std::string os_version;       // operating system text
    std::string installation_id;  // /etc/machine-id, empty when missing
};

class MachineIdentityManager {
  public:
    // Creates the row (synchronously, with bound values) or refreshes it; with the process
    // key store: a new row takes what the key store kept, and the row is copied there.
    static void InitializeMachineIdentity();
    static DbResult InitializeMachineIdentity(DbOperationsHandler& handler, const MachineFacts& facts,
                                              korvalis::platform::KeyStore* keys = nullptr);
    // Writes the identity row as `id` holds it into a table that has none (a fresh database).
    static DbResult RestoreMachineIdentity(DbOperationsHandler& handler, const MachineIdentity& id);

    // Copies the machine id, installation date and, once set, the names to the key store.
    // Names that are empty or "--" never replace kept ones.
    static bool SaveToKeyStore(const MachineIdentity& id, korvalis::platform::KeyStore& keys);
    // Machine id, names and installation date as kept; nullopt without a machine id.
    static std::optional<MachineIdentity> LoadFromKeyStore(const korvalis::platform::KeyStore& keys);
    // The process key store (<ProgramData>/Korvalis/registry).
    static korvalis::platform::KeyStore& ProcessKeyStore();
    // Refreshes last_seen, last_seen_str and total_runtime_hours as a guarded operation.
    static DbResult UpdateLastSeen();
    static DbResult UpdateLastSeen(DbOperationsHandler& handler);
    // Refresh on an already locked path (writer tasks): adds the time since the later of
    // `session_reference` and the stored last_seen, at most 600 s; nothing without a reference.
    static bool ApplyLastSeen(SQLiteManager& manager, std::int64_t now, std::int64_t session_reference);

    static MachineFacts CollectFacts();
    // Lower-case hex FNV-1a 64 of CPU brand + MAC + computer name, no leading zeros.
    static std::string ComputeMachineId(const MachineFacts& facts);
    static std::string Fnv1a64Hex(std::string_view bytes);
    // Doubles every single quote.
    static std::string EscapeSql(const std::string& text);
    // Local "%Y-%m-%d %H:%M:%S".
    static std::string FormatLocalTime(std::int64_t unix_seconds);
};

// The identity row; empty when the database is not initialised or holds no row.
std::optional<MachineIdentity> LoadMachineIdentity();
std::optional<MachineIdentity> LoadMachineIdentity(DbOperationsHandler& handler);

}  // namespace Korvalis::Database
