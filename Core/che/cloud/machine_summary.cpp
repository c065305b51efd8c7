/*
 * Derives two things from stored inventory and the identity row: a bucket key of the form
 * "cpu_<part>_gpu_<part>_<disk part>", and a compact machine summary JSON. Bucket keys come from
 * the newest snapshot through ApplySnapshot; LoadRollupBucketKey fills any "unk" parts from
 * LoadHardwareSummary, which queries hardware_components across all stored rows.
 * MachineSummary::Refresh loads the snapshot and identity, and skips work when the snapshot hash
 * matches the one last built. Otherwise it adds identity fields, then hardware fields (snapshot
 * first, table queries as the fallback), then component versions from the key store and the
 * program folder. Most steps catch exceptions, so partial data still yields a key or a summary.
 */
#include "Core/che/cloud/machine_summary.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/grpc_database_ops.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/key_store.h"
#include "platform/paths.h"

#ifndef KORVALIS_BUILD_VERSION
// When no build version is defined, NormalizeVersion of "" is empty, so the build-version fallback
// in BuildComponentVersions adds no version.
#define KORVALIS_BUILD_VERSION ""
#endif

namespace Korvalis::CHE {

namespace {

using Database::DbOperationsHandler;
using Database::InventorySnapshot;

// Every part starts as "unk" and is replaced only by a non-empty name; AnyUnknown decides whether
// LoadRollupBucketKey queries the fallback.
struct BucketParts {
    std::string cpu = "unk";
    std::string gpu = "unk";
    std::string disk = "unk";

    bool AnyUnknown() const { return cpu == "unk" || gpu == "unk" || disk == "unk"; }
    // The disk part carries no label: cpu "intel_core_i", gpu "unk" and disk "ssd" give
    // "cpu_intel_core_i_gpu_unk_ssd".
    std::string Join() const { return "cpu_" + cpu + "_gpu_" + gpu + "_" + disk; }
};

// Gives "" for a non-object, a missing member, or a member that is not a string, so callers only
// need to test for empty.
std::string StringMember(const Json::Value& object, const char* name) {
    if (!object.isObject()) return {};
    const Json::Value& v = object[name];
    return v.isString() ? v.asString() : std::string();
}

// Later components of the same type overwrite earlier ones, so the last one with a value wins; a
// component with an empty name keeps the earlier value. For disks, disk_type is tried first and
// type second.
void ApplySnapshot(const InventorySnapshot& snapshot, BucketParts& parts) {
    for (const auto& c : snapshot.components) {
        if (c.component_type == "CPU") {
            const std::string name = StringMember(c.properties, "name");
            if (!name.empty()) parts.cpu = NormalizeBucketPart(name);
        } else if (c.component_type == "GPU") {
            const std::string name = StringMember(c.properties, "name");
            if (!name.empty()) parts.gpu = NormalizeBucketPart(name);
        } else if (c.component_type == "Disk") {
            std::string type = StringMember(c.properties, "disk_type");
            if (type.empty()) type = StringMember(c.properties, "type");
            if (!type.empty()) parts.disk = NormalizeBucketPart(type);
        }
    }
}

BucketParts LoadInventoryParts(DbOperationsHandler& db) {
    BucketParts parts;
    try {
        // If loading or applying throws partway through, the parts already set are kept and the
        // rest stay "unk".
        if (auto snapshot = Database::LoadLatestInventorySnapshot(db)) ApplySnapshot(*snapshot, parts);
    } catch (const std::exception&) {
        // The parts found so far stand.
    }
    return parts;
}

// First row, first columns of a query; nullopt when it failed or found nothing.
std::optional<std::vector<std::string>> FirstRow(DbOperationsHandler& db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (!db.QueryRows(sql, rows).success || rows.empty() || rows.front().empty()) return std::nullopt;
    return std::move(rows.front());
}

// The whole text must parse: "12abc", "" and values that overflow int all give 0.
int ParseCount(const std::string& text) {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

// Empty text counts as 0.0, while text that is not entirely a number, such as "8 GB", gives
// nullopt; LoadHardwareSummary treats those two cases differently.
std::optional<double> ParseDouble(const std::string& text) {
    if (text.empty()) return 0.0;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing key reads as "".
std::string KeyStoreString(const korvalis::platform::KeyStore& store, std::string_view root,
                           std::string_view name) {
    return store.GetString(root, name).value_or(std::string());
}

}  // namespace

// Only ASCII letters and digits are kept, lowercased; other bytes are dropped. Worked example:
// "Intel Core i7-12700" gives "intel_core_i", because the 12-character limit is checked before
// each character and separators count toward it. Leading separators are dropped, but a trailing
// one stays: "AMD " gives "amd_".
std::string NormalizeBucketPart(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (out.size() >= 12) break;
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && std::isalnum(c)) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (c == ' ' || c == '-' || c == '_') {
            if (!out.empty() && out.back() != '_') out.push_back('_');
        }
    }
    return out.empty() ? "unk" : out;
}

std::string EnsureUtf8(std::string_view text) {
    return korvalis::util::IsValidUtf8(text) ? std::string(text) : korvalis::util::MakeValidUtf8(text);
}

// Only blanks and tabs are trimmed, and only after cutting at '+' and '-': " 2.0.0 " gives
// "2.0.0", and "-rc" or all blanks give "".
std::string NormalizeVersion(std::string_view text) {
    if (auto p = text.find('+'); p != std::string_view::npos) text = text.substr(0, p);
    if (auto p = text.find('-'); p != std::string_view::npos) text = text.substr(0, p);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

double GetJsonNumber(const Json::Value& object, const char* name) {
    if (!object.isObject()) return 0;
    const Json::Value& v = object[name];
    return v.isNumeric() ? v.asDouble() : 0;
}

// Each query stands alone, and a failed or empty query leaves its field at the default. The CPU,
// GPU and memory values come from the row with the highest id, so only the last Memory row's
// capacity is used, not a sum. The disk is the row with the lowest component_index, with ties
// broken by lowest id.
HardwareSummary LoadHardwareSummary(DbOperationsHandler& db) {
    HardwareSummary s;
    if (auto row = FirstRow(db,
                            "SELECT model FROM hardware_components WHERE component_type='CPU' ORDER BY id "
                            "DESC LIMIT 1"))
        s.cpu_model = (*row)[0];
    if (auto row = FirstRow(db, "SELECT COUNT(*) FROM hardware_components WHERE component_type='GPU'"))
        s.gpu_count = ParseCount((*row)[0]);
    if (auto row = FirstRow(db,
                            "SELECT model FROM hardware_components WHERE component_type='GPU' ORDER BY id "
                            "DESC LIMIT 1"))
        s.gpu_model = (*row)[0];
    if (auto row = FirstRow(db,
                            "SELECT memory_capacity_gb FROM hardware_components WHERE "
                            "component_type='Memory' ORDER BY id DESC LIMIT 1")) {
        auto ram = ParseDouble((*row)[0]);
        // A capacity that does not parse ends the load here, so disk count, model and type keep
        // their defaults.
        if (!ram) return s;
        s.total_ram_gb = *ram;
    }
    if (auto row = FirstRow(db, "SELECT COUNT(*) FROM hardware_components WHERE component_type='Disk'"))
        s.disk_count = ParseCount((*row)[0]);
    if (auto row = FirstRow(db,
                            "SELECT model, disk_type FROM hardware_components WHERE component_type='Disk' "
                            "ORDER BY component_index ASC, id ASC LIMIT 1")) {
        s.disk_model = (*row)[0];
        // disk_type is read only when the row actually has a second column.
        if (row->size() > 1) s.disk_type = (*row)[1];
    }
    return s;
}

std::string BuildInventoryBucketKey(const std::optional<InventorySnapshot>& snapshot) {
    BucketParts parts;
    // With no snapshot, every part stays unknown: "cpu_unk_gpu_unk_unk".
    if (snapshot) ApplySnapshot(*snapshot, parts);
    return parts.Join();
}

std::string LoadInventoryBucketKey(DbOperationsHandler& db) { return LoadInventoryParts(db).Join(); }

std::string LoadRollupBucketKey(DbOperationsHandler& db) {
    BucketParts parts = LoadInventoryParts(db);
    // Only parts still "unk" are filled, and parts found in the newest snapshot are never
    // replaced. The filled values may come from rows of older snapshots, because the summary reads
    // every row. A throw from the summary query keeps the parts as they were.
    if (parts.AnyUnknown()) {
        try {
            const HardwareSummary s = LoadHardwareSummary(db);
            if (parts.cpu == "unk" && !s.cpu_model.empty()) parts.cpu = NormalizeBucketPart(s.cpu_model);
            if (parts.gpu == "unk" && !s.gpu_model.empty()) parts.gpu = NormalizeBucketPart(s.gpu_model);
            if (parts.disk == "unk" && !s.disk_type.empty()) parts.disk = NormalizeBucketPart(s.disk_type);
        } catch (const std::exception&) {
        }
    }
    return parts.Join();
}

ComponentVersionSources ComponentVersionSources::Default() {
    ComponentVersionSources s;
    s.key_store_dir = korvalis::platform::KeyStore::DefaultDir();
    s.program_dir = korvalis::platform::ProgramDir();
    s.build_version = KORVALIS_BUILD_VERSION;
    return s;
}

MachineSummary::MachineSummary(DbOperationsHandler& db, ComponentVersionSources versions)
    : db_(db), versions_(std::move(versions)) {}

// A version from the key store wins. When it is empty, the build version is used only if the
// entry's program exists in program_dir: "service" with "" counts as always present, and "desktop"
// with nullptr never falls back. A jsoncpp member is always added.
Json::Value MachineSummary::BuildComponentVersions() const {
    Json::Value out(Json::objectValue);
    const korvalis::platform::KeyStore store(versions_.key_store_dir);
    const std::string root(korvalis::platform::kComponentsRootKey);
    // Our helper programs are built with the service, so a copy beside it carries its version.
    struct Entry {
        const char* member;
        const char* key_name;
        const char* program;  // nullptr: no fallback
    } const entries[] = {
        {"service", "Service", ""},
        {"desktop", "Desktop", nullptr},
        {"lhm", "LHM", "KorvalisLHMService"},
        {"updater", "Updater", "KorvalisUpdater"},
    };
    for (const auto& e : entries) {
        std::string version = NormalizeVersion(KeyStoreString(store, root, e.key_name));
        if (version.empty() && e.program != nullptr) {
            std::error_code ec;
            // An empty program name skips the filesystem check; with ec, a filesystem error makes
            // exists return false instead of throwing.
            const bool present = std::string_view(e.program).empty() ||
                                 std::filesystem::exists(versions_.program_dir / e.program, ec);
            if (present) version = NormalizeVersion(versions_.build_version);
        }
        if (!version.empty()) out[e.member] = version;
    }
    out["jsoncpp"] = NormalizeVersion(JSONCPP_VERSION_STRING);
    return out;
}

// Returns false without rebuilding when there is no identity row, or when a summary exists for the
// same hash. A missing snapshot or a failed snapshot load gives key "", so a summary built without
// a snapshot is rebuilt only once a snapshot with a hash appears.
bool MachineSummary::Refresh() {
    try {
        std::optional<InventorySnapshot> snapshot;
        try {
            snapshot = Database::LoadLatestInventorySnapshot(db_);
        } catch (const std::exception&) {
        }
        auto identity = Database::LoadMachineIdentity(db_);
        if (!identity) return false;
        const std::string key = snapshot ? snapshot->snapshot_hash : std::string();
        if (built_ && key == source_key_) return false;

        // Only when a rebuild is due: a last-seen write per sample would be wasted.
        try {
            // Failures here are ignored. The identity is reloaded to pick up the new last_seen,
            // and if the reload finds nothing, the earlier row is used.
            Database::MachineIdentityManager::UpdateLastSeen(db_);
            if (auto fresh = Database::LoadMachineIdentity(db_)) identity = std::move(fresh);
        } catch (const std::exception&) {
        }
        const Database::MachineIdentity& id = *identity;

        Json::Value m(Json::objectValue);
        m["computer_name"] = EnsureUtf8(id.computer_name);
        if (!id.hostname.empty()) m["hostname"] = EnsureUtf8(id.hostname);
        // "--" is treated as no value, like an empty string, for both company and full name.
        if (!id.company_name.empty() && id.company_name != "--")
            m["company_name"] = EnsureUtf8(id.company_name);
        if (!id.user_full_name.empty() && id.user_full_name != "--")
            m["user_full_name"] = EnsureUtf8(id.user_full_name);
        if (!id.user_name.empty()) m["user_name"] = EnsureUtf8(id.user_name);
        if (!id.windows_version.empty()) m["windows_version"] = EnsureUtf8(id.windows_version);
        if (id.installation_date > 0) m["installation_date"] = Json::Int64(id.installation_date);
        if (id.last_seen > 0) m["last_seen"] = Json::Int64(id.last_seen);
        m["total_runtime_hours"] = id.total_runtime_hours;
        if (!id.installer_version.empty()) m["installer_version"] = EnsureUtf8(id.installer_version);
        {
            const korvalis::platform::KeyStore store(versions_.key_store_dir);
            const std::string root(korvalis::platform::kProductRootKey);
            // An UpdatedAt stored as either a string or an int marks the install "updated", which
            // overrides the stored installation_type.
            const bool updated = !KeyStoreString(store, root, "UpdatedAt").empty() ||
                                 store.GetInt(root, "UpdatedAt").has_value();
            if (updated) {
                m["installation_type"] = "updated";
            } else if (!id.installation_type.empty()) {
                m["installation_type"] = EnsureUtf8(id.installation_type);
            }
        }

        std::string cpu_model, gpu_model, disk_model, disk_type;
        double ram = 0;
        int gpus = 0, disks = 0;
        bool first_disk = true;
        // Here the first CPU and GPU with a name win, unlike the bucket key, where the last one
        // wins. RAM is the sum over all Memory components, each trying three property names in
        // turn. Only the first Disk component supplies the model and type, but every Disk
        // component is counted.
        if (snapshot) {
            for (const auto& c : snapshot->components) {
                if (c.component_type == "CPU") {
                    if (cpu_model.empty()) cpu_model = StringMember(c.properties, "name");
                } else if (c.component_type == "GPU") {
                    ++gpus;
                    if (gpu_model.empty()) gpu_model = StringMember(c.properties, "name");
                } else if (c.component_type == "Memory") {
                    double gb = GetJsonNumber(c.properties, "memory_capacity_gb");
                    // !(gb > 0) also catches NaN and negative values, which move on to the next
                    // property name.
                    if (!(gb > 0)) gb = GetJsonNumber(c.properties, "capacity_gb");
                    if (!(gb > 0)) gb = GetJsonNumber(c.properties, "capacity");
                    ram += gb;
                } else if (c.component_type == "Disk") {
                    ++disks;
                    if (first_disk) {
                        first_disk = false;
                        disk_model = StringMember(c.properties, "model");
                        if (disk_model.empty()) disk_model = StringMember(c.properties, "device_model");
                        disk_type = StringMember(c.properties, "disk_type");
                        if (disk_type.empty()) disk_type = StringMember(c.properties, "type");
                    }
                }
            }
        }
        // The table fallback runs when any field is still missing, and it fills only the missing
        // ones; values found in the snapshot are kept.
        if (cpu_model.empty() || gpu_model.empty() || !(ram > 0) || disk_model.empty() || disk_type.empty() ||
            gpus <= 0 || disks <= 0) {
            try {
                const HardwareSummary s = LoadHardwareSummary(db_);
                if (cpu_model.empty()) cpu_model = s.cpu_model;
                if (gpu_model.empty()) gpu_model = s.gpu_model;
                if (!(ram > 0) && s.total_ram_gb > 0) ram = s.total_ram_gb;
                if (disk_model.empty()) disk_model = s.disk_model;
                if (disk_type.empty()) disk_type = s.disk_type;
                if (gpus <= 0 && s.gpu_count > 0) gpus = s.gpu_count;
                if (disks <= 0 && s.disk_count > 0) disks = s.disk_count;
            } catch (const std::exception&) {
            }
        }
        if (!cpu_model.empty()) m["cpu_model"] = EnsureUtf8(cpu_model);
        if (!gpu_model.empty()) m["gpu_model_primary"] = EnsureUtf8(gpu_model);
        if (ram > 0) m["total_ram_gb"] = ram;
        if (!disk_model.empty()) m["disk_primary_model"] = EnsureUtf8(disk_model);
        if (!disk_type.empty()) m["disk_primary_type"] = EnsureUtf8(disk_type);
        if (gpus > 0) m["gpu_count"] = gpus;
        if (disks > 0) m["disk_count"] = disks;

        try {
            Json::Value versions = BuildComponentVersions();
            // installer_version falls back to the service version only when the identity row had
            // none.
            if (!m.isMember("installer_version") && versions.isMember("service"))
                m["installer_version"] = NormalizeVersion(versions["service"].asString());
            m["component_versions"] = std::move(versions);
        } catch (const std::exception&) {
        }

        // State changes only after the text is built. Setting pending_ again means a new summary
        // is sent even if an earlier one was marked sent.
        text_ = korvalis::util::CompactJson(m);
        source_key_ = key;
        built_ = true;
        pending_ = true;
        return true;
    } catch (const std::exception& e) {
        KLOG(CheEngine, Debug, "[CHE Exporter] Machine summary not rebuilt: {}", e.what());
        return false;
    }
}

}  // namespace Korvalis::CHE
