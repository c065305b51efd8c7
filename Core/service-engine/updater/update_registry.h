// Installed component versions and the time of the last update, kept in the product's key store
// (SOFTWARE\Korvalis "UpdatedAt", SOFTWARE\Korvalis\Components one value per component).
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "update_manifest.pb.h"

namespace Korvalis {

struct InstalledVersions {
    std::unordered_map<korvalis::update::ComponentName, std::string> versions;
    std::string updatedAt;
};

// The key store's value name of the component (update_component_names.h); empty for a number
// that names none.
std::string ComponentValueName(korvalis::update::ComponentName component);

// Replaces `out` with what is stored; true also when nothing is recorded yet.
bool ReadInstalledVersions(InstalledVersions& out);
bool WriteInstalledVersion(korvalis::update::ComponentName component, const std::string& version);
bool WriteInstalledVersions(const std::unordered_map<korvalis::update::ComponentName, std::string>& versions);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of now, UTC.
bool WriteUpdatedAtNow();
}  // namespace Korvalis
