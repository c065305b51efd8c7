// What the cloud exchange says about this machine: the bucket key (hardware class) and the
// machine summary JSON (identity, hardware, component versions) that rides on a rollup when it
// changes. Built from the newest inventory snapshot and the machine identity row.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Korvalis::Database {
class DbOperationsHandler;
struct InventorySnapshot;
}  // namespace Korvalis::Database

namespace Korvalis::CHE {

// At most 12 characters of [a-z0-9_], runs of blanks, '-' and '_' folded to one '_'; "unk" when
// nothing is left.
std::string NormalizeBucketPart(std::string_view text);
// Valid UTF-8 unchanged; otherwise invalid bytes become U+FFFD.
std::string EnsureUtf8(std::string_view text);
// Cut at the first '+', then the first '-', then trimmed of blanks and tabs: "1.2.3-beta+7" -> "1.2.3".
std::string NormalizeVersion(std::string_view text);
// The member's value when it is a number, else 0.
double GetJsonNumber(const Json::Value& object, const char* name);

struct HardwareSummary {
    std::string cpu_model;
    std::string gpu_model;
    double total_ram_gb = 0;
    std::string disk_model;
    std::string disk_type;
    int gpu_count = 0;
    int disk_count = 0;
};

// Straight from hardware_components (every stored row, all snapshots).
HardwareSummary LoadHardwareSummary(Database::DbOperationsHandler& db);

// "cpu_<part>_gpu_<part>_<disk part>" from a snapshot's CPU and GPU names and disk type (the
// last component of each type wins); "unk" parts without one.
std::string BuildInventoryBucketKey(const std::optional<Database::InventorySnapshot>& snapshot);
// The same from the newest stored snapshot; all "unk" when it cannot be loaded.
std::string LoadInventoryBucketKey(Database::DbOperationsHandler& db);
// The inventory key with "unk" parts filled from LoadHardwareSummary.
std::string LoadRollupBucketKey(Database::DbOperationsHandler& db);

// Where component versions come from on this platform.
struct ComponentVersionSources {
    std::filesystem::path key_store_dir;  // the product key store's folder
    std::filesystem::path program_dir;    // folder of the running program
    std::string build_version;            // this build's own version

    static ComponentVersionSources Default();
};

class MachineSummary {
  public:
    MachineSummary(Database::DbOperationsHandler& db, ComponentVersionSources versions);

    // Rebuilds the summary when there is an identity row and the newest snapshot's hash differs
    // from the one it was built from (or it was never built). True when rebuilt; then it is
    // pending until MarkSent.
    bool Refresh();

    const std::string& Text() const { return text_; }
    const std::string& SourceKey() const { return source_key_; }
    bool Built() const { return built_; }
    bool Pending() const { return pending_; }
    // The summary reached the endpoint and was accepted.
    void MarkSent() { pending_ = false; }

  private:
    Json::Value BuildComponentVersions() const;

    Database::DbOperationsHandler& db_;
    ComponentVersionSources versions_;
    std::string text_;
    std::string source_key_;
    bool built_ = false;
    bool pending_ = true;
};

}  // namespace Korvalis::CHE
