/*
 * Keeps the single machine_identity row and its copy in a platform key store.
 * InitializeMachineIdentity is the entry point. If a row exists, it refreshes last_seen through
 * UpdateLastSeen and mirrors the row to the key store. Otherwise it builds an identity from
 * MachineFacts, lets a kept key-store identity override the id, names and date, inserts it with
 * RestoreMachineIdentity and saves it back to the key store. UpdateLastSeen and ApplyLastSeen add
 * capped runtime measured from the active session's heartbeat. LoadMachineIdentity reads the row
 * as text and parses the numeric columns. All database work runs inside handler.SafeExecute.
 */
#include "machine_identity_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "Core/shared-utils/log_timestamp.h"
#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"
#include "platform/key_store.h"
#include "platform/machine_info.h"

namespace Korvalis::Database {

namespace {

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// from_chars never throws and leaves v at 0 when no digits parse. Parsing stops at the first
// non-digit, so "12abc" gives 12 and "" gives 0.
std::int64_t ParseInt64(const std::string& text) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// stod throws on text that is not a number or is out of range; either case becomes 0.0. A leading
// number still parses, so "3.5x" gives 3.5.
double ParseDouble(const std::string& text) {
    try {
        return text.empty() ? 0.0 : std::stod(text);
    } catch (...) {
        return 0.0;
    }
}

constexpr std::int64_t kLatestInvalidInstallDate = 1577836799;  // 2019-12-31 23:59:59 UTC
// Caps the runtime added by one refresh at 600 s, which is 1/6 hour.
constexpr std::int64_t kMaxRefreshSeconds = 600;

}  // namespace

// These are the FNV-1a 64-bit offset basis and prime: each byte is XORed in, then the hash is
// multiplied, wrapping modulo 2^64 through unsigned overflow. Empty input yields the offset basis
// itself.
std::string MachineIdentityManager::Fnv1a64Hex(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return fmt::format("{:x}", hash);
}

std::string MachineIdentityManager::ComputeMachineId(const MachineFacts& facts) {
    // The parts are joined without separators, so "ab"+"c" and "a"+"bc" hash alike. User name, OS
    // version and installation id do not affect the id.
    return Fnv1a64Hex(facts.cpu_brand + facts.mac_address + facts.computer_name);
}

std::string MachineIdentityManager::EscapeSql(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        // Each quote is followed by a second one, so "O'Neil" becomes "O''Neil".
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

std::string MachineIdentityManager::FormatLocalTime(std::int64_t unix_seconds) {
    return Korvalis::FormatLocalTime(
        std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unix_seconds)),
        Korvalis::LocalTimeFormat::kIso);
}

MachineFacts MachineIdentityManager::CollectFacts() {
    namespace platform = korvalis::platform;
    MachineFacts facts;
    auto cpu = platform::ReadCpuId();
    // A CPU reporting no brand string falls back to its vendor string.
    facts.cpu_brand = cpu.brand.empty() ? cpu.vendor : cpu.brand;
    facts.mac_address = platform::FirstWiredMacAddress();
    facts.computer_name = platform::ComputerName();
    facts.user_name = platform::CurrentUserName().value_or("Unknown");
    facts.os_version = platform::ReadOsVersion().pretty_name;
    facts.installation_id = platform::ReadMachineId().value_or("");
    return facts;
}

korvalis::platform::KeyStore& MachineIdentityManager::ProcessKeyStore() {
    // The store is created on the first call and never deleted, so it stays reachable even during
    // static destruction.
    static auto* keys = new korvalis::platform::KeyStore();  // used up to process exit
    return *keys;
}

bool MachineIdentityManager::SaveToKeyStore(const MachineIdentity& id, korvalis::platform::KeyStore& keys) {
    // Without a machine id nothing is written and the result is false.
    if (id.machine_id.empty()) return false;
    // "--" is the placeholder for an unset name, so it counts as empty and never overwrites a kept
    // name.
    auto set = [](const std::string& v) { return !v.empty() && v != "--"; };
    bool ok = true;
    auto put = [&](std::string_view name, const std::string& value) {
        // Skips the write when the key store already holds this exact value.
        if (keys.GetString(kIdentityRootKey, name) == value) return;
        // SetString is evaluated before `ok`, so one failed write does not stop the later ones.
        ok = keys.SetString(kIdentityRootKey, name, value) && ok;
    };
    put("MachineId", id.machine_id);
    if (set(id.company_name)) put("CompanyName", id.company_name);
    if (set(id.user_full_name)) put("UserFullName", id.user_full_name);
    // A zero installation date is never copied to the key store.
    if (id.installation_date > 0 &&
        keys.GetInt(kIdentityRootKey, "InstallationDate") != id.installation_date) {
        ok = keys.SetInt(kIdentityRootKey, "InstallationDate", id.installation_date) && ok;
    }
    if (!ok) KLOG(Database, Warn, "Machine identity could not be copied to the key store");
    return ok;
}

std::optional<MachineIdentity> MachineIdentityManager::LoadFromKeyStore(
    const korvalis::platform::KeyStore& keys) {
    auto machine_id = keys.GetString(kIdentityRootKey, "MachineId");
    if (!machine_id || machine_id->empty()) return std::nullopt;
    MachineIdentity id;
    id.machine_id = *machine_id;
    // Absent names come back as "--", the same placeholder a new identity starts with.
    id.company_name = keys.GetString(kIdentityRootKey, "CompanyName").value_or("--");
    id.user_full_name = keys.GetString(kIdentityRootKey, "UserFullName").value_or("--");
    id.installation_date = keys.GetInt(kIdentityRootKey, "InstallationDate").value_or(0);
    return id;
}

void MachineIdentityManager::InitializeMachineIdentity() {
    // Uses the singleton handler, live platform facts and the process key store.
    InitializeMachineIdentity(*DbOperationsHandler::GetInstance(), CollectFacts(), &ProcessKeyStore());
}

DbResult MachineIdentityManager::InitializeMachineIdentity(DbOperationsHandler& handler,
                                                           const MachineFacts& facts,
                                                           korvalis::platform::KeyStore* keys) {
    int count = 0;
    DbResult counted = handler.QuerySingleInt("SELECT COUNT(*) FROM machine_identity", count);
    // If the count query fails, the code continues as if the table were empty and tries to create
    // the row.
    if (counted.success && count > 0) {
        DbResult r = UpdateLastSeen(handler);
        KLOG(Database, Info, "Machine identity already exists, updating last seen.");
        if (keys != nullptr) {
            // The row is mirrored to the key store at every start, so later edits to names in the
            // database reach the key store.
            if (auto row = LoadMachineIdentity(handler)) SaveToKeyStore(*row, *keys);
        }
        return r;
    }

    // The OS text goes to windows_version and the installation id to windows_product_id; hostname
    // and motherboard_serial start empty.
    MachineIdentity id;
    id.machine_id = ComputeMachineId(facts);
    id.computer_name = facts.computer_name;
    id.user_name = facts.user_name.empty() ? "Unknown" : facts.user_name;
    id.company_name = "--";
    id.user_full_name = "--";
    id.windows_version = facts.os_version;
    id.windows_product_id = facts.installation_id;
    id.cpu_id = facts.cpu_brand;
    id.primary_mac_address = facts.mac_address;
    id.installer_version = "2.0.0";
    id.installation_type = "new";
    id.installation_date = NowSeconds();
    id.last_seen = id.installation_date;

    if (id.machine_id.empty()) {
        KLOG(Database, Error, "ERROR: Machine ID is empty, cannot store identity!");
        return DbResult::Fail("Machine ID is empty");
    }
    // Empty facts get fixed placeholder text before the insert.
    if (id.cpu_id.empty()) id.cpu_id = "Unknown CPU";
    if (id.primary_mac_address.empty()) id.primary_mac_address = "00:00:00:00:00:00";
    if (id.motherboard_serial.empty()) id.motherboard_serial = "Not Available";
    // A clock reading at or before the cutoff is logged, and the time is read again.
    if (id.installation_date <= kLatestInvalidInstallDate) {
        KLOG(Database, Error, "ERROR: Invalid installation date: {}", id.installation_date);
        id.installation_date = NowSeconds();
        id.last_seen = id.installation_date;
    }
    // A fresh database on a machine that had one: the kept identity comes back.
    if (keys != nullptr) {
        // A kept identity replaces the computed machine id. A database recreated after hardware or
        // name changes therefore keeps the old id. The kept date is used only if it is past the
        // cutoff, while last_seen stays at the current time.
        if (auto kept = LoadFromKeyStore(*keys)) {
            id.machine_id = kept->machine_id;
            id.company_name = kept->company_name;
            id.user_full_name = kept->user_full_name;
            if (kept->installation_date > kLatestInvalidInstallDate)
                id.installation_date = kept->installation_date;
            // A new database on a machine that had one: worth saying at the default level.
            KLOG(Database, Warn, "Machine identity restored from the key store: {}", id.machine_id);
        }
    }
    DbResult r = RestoreMachineIdentity(handler, id);
    if (r.success) {
        KLOG(Database, Info, "Machine identity created successfully!");
        KLOG(Database, Info, "Machine ID: {}", id.machine_id);
        KLOG(Database, Info, "Computer: {}", id.computer_name);
        KLOG(Database, Info, "User: {}", id.user_name);
        KLOG(Database, Info, "Windows: {}", id.windows_version);
        // Only after a successful insert is the identity, possibly restored, written back to the
        // key store.
        if (keys != nullptr) SaveToKeyStore(id, *keys);
    }
    return r;
}

DbResult MachineIdentityManager::RestoreMachineIdentity(DbOperationsHandler& handler,
                                                        const MachineIdentity& id) {
    // Times are formatted before SafeExecute, so the lambda only binds and steps.
    const std::string date_text = FormatLocalTime(id.installation_date);
    const std::string seen_text = FormatLocalTime(id.last_seen);
    SQLiteManager& m = handler.Manager();
    return handler.SafeExecute(
        [&]() {
            auto stmt = m.Prepare(
                "INSERT INTO machine_identity (machine_id, computer_name, hostname, user_name, "
                "user_full_name, "
                "company_name, windows_version, cpu_id, primary_mac_address, motherboard_serial, "
                "windows_product_id, "
                "installation_date, installation_date_str, last_seen, last_seen_str, total_runtime_hours, "
                "installer_version, installation_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?)");
            if (!stmt) return DbResult::Fail("Failed to create query");
            int i = 1;
            // Binding follows the column list: these 11 texts fill parameters 1 to 11, and the
            // dates, runtime, version and type fill 12 to 18.
            for (const std::string* text :
                 {&id.machine_id, &id.computer_name, &id.hostname, &id.user_name, &id.user_full_name,
                  &id.company_name, &id.windows_version, &id.cpu_id, &id.primary_mac_address,
                  &id.motherboard_serial, &id.windows_product_id}) {
                stmt->BindText(i++, *text);
            }
            stmt->BindInt64(i++, id.installation_date);
            stmt->BindText(i++, date_text);
            stmt->BindInt64(i++, id.last_seen);
            stmt->BindText(i++, seen_text);
            stmt->BindDouble(i++, id.total_runtime_hours);
            stmt->BindText(i++, id.installer_version);
            stmt->BindText(i++, id.installation_type);
            if (!stmt->Step()) {
                return DbResult::Fail("Failed to store machine identity: " +
                                      (stmt->IsValid() ? m.GetLastError() : stmt->ErrorMessage()));
            }
            return DbResult::Ok(1);
        },
        "InitializeMachineIdentity");
}

DbResult MachineIdentityManager::UpdateLastSeen() {
    return UpdateLastSeen(*DbOperationsHandler::GetInstance());
}

DbResult MachineIdentityManager::UpdateLastSeen(DbOperationsHandler& handler) {
    // The time is read before SafeExecute, so it reflects when the refresh was requested.
    const std::int64_t now = NowSeconds();
    SQLiteManager& m = handler.Manager();
    return handler.SafeExecute(
        [&m, now]() {
            std::int64_t reference = 0;
            // The reference is the newest active session's heartbeat, or its start time when no
            // heartbeat exists. With no active session it stays 0: last_seen still updates but no
            // runtime is added.
            if (auto stmt = m.Prepare("SELECT COALESCE(last_heartbeat, start_time) FROM machine_sessions "
                                      "WHERE is_active = 1 ORDER BY "
                                      "session_id DESC LIMIT 1")) {
                if (stmt->StepRow()) reference = stmt->GetInt64(0);
            }
            // On success the result carries the number of rows the UPDATE changed.
            return ApplyLastSeen(m, now, reference) ? DbResult::Ok(m.GetChanges())
                                                    : DbResult::Fail("Failed to update last seen");
        },
        "UpdateLastSeen");
}

bool MachineIdentityManager::ApplyLastSeen(SQLiteManager& m, std::int64_t now,
                                           std::int64_t session_reference) {
    // Worked example: now = 10000, heartbeat 9000, stored last_seen 9500. The reference becomes
    // 9500 and 500/3600 ≈ 0.139 h is added. A gap of 5000 s is capped at 600 s, giving ≈ 0.167 h.
    std::int64_t reference = session_reference;
    if (reference > 0) {
        // Time up to the stored last_seen has been counted already.
        if (auto stmt = m.Prepare("SELECT last_seen FROM machine_identity LIMIT 1")) {
            if (stmt->StepRow() && !stmt->IsNull(0)) {
                std::int64_t last_seen = stmt->GetInt64(0);
                // A stored last_seen later than now is ignored, so the session time remains the
                // reference.
                if (last_seen <= now) reference = std::max(reference, last_seen);
            }
        }
    }
    double increment = 0.0;
    // A reference in the future adds nothing.
    if (reference > 0 && reference <= now) {
        increment = static_cast<double>(std::min(now - reference, kMaxRefreshSeconds)) / 3600.0;
    }
    // The UPDATE has no WHERE clause, so it applies to every row in machine_identity.
    auto stmt = m.Prepare(
        "UPDATE machine_identity SET last_seen = ?, last_seen_str = ?, total_runtime_hours = "
        "COALESCE(total_runtime_hours,0) + ?");
    if (!stmt) return false;
    stmt->BindInt64(1, now);
    stmt->BindText(2, FormatLocalTime(now));
    stmt->BindDouble(3, increment);
    return stmt->Step();
}

std::optional<MachineIdentity> LoadMachineIdentity() {
    return LoadMachineIdentity(*DbOperationsHandler::GetInstance());
}

std::optional<MachineIdentity> LoadMachineIdentity(DbOperationsHandler& handler) {
    // Returns nullopt when the handler is uninitialised, the query fails, no row exists or fewer
    // than 16 columns come back.
    if (!handler.IsInitialized()) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    DbResult r = handler.QueryRows(
        "SELECT machine_id, company_name, user_name, user_full_name, computer_name, hostname, "
        "installation_date, "
        "windows_product_id, motherboard_serial, cpu_id, primary_mac_address, windows_version, last_seen, "
        "total_runtime_hours, installer_version, installation_type FROM machine_identity LIMIT 1",
        rows);
    if (!r.success || rows.empty() || rows[0].size() < 16) return std::nullopt;
    // Column indexes follow the SELECT order; dates parse as integers and runtime as a double, and
    // unparsable text becomes 0.
    const auto& c = rows[0];
    MachineIdentity id;
    id.machine_id = c[0];
    id.company_name = c[1];
    id.user_name = c[2];
    id.user_full_name = c[3];
    id.computer_name = c[4];
    id.hostname = c[5];
    id.installation_date = ParseInt64(c[6]);
    id.windows_product_id = c[7];
    id.motherboard_serial = c[8];
    id.cpu_id = c[9];
    id.primary_mac_address = c[10];
    id.windows_version = c[11];
    id.last_seen = ParseInt64(c[12]);
    id.total_runtime_hours = ParseDouble(c[13]);
    id.installer_version = c[14];
    id.installation_type = c[15];
    return id;
}

}  // namespace Korvalis::Database
