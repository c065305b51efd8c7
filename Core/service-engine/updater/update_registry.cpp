/*
 * Reads and writes installed component versions and the last update time as string values in the
 * key store. Each component has one value under the components root, and UpdatedAt sits under the
 * product root. A read first checks that each root's file is readable, treats a missing file as
 * nothing recorded, and drops values longer than the limits below instead of cutting them. Writes
 * go one value at a time through WriteOne, which rejects components without a value name and logs
 * store errors.
 */
#include "update_registry.h"

#include <fmt/format.h>

#include <cerrno>

#include "Core/shared-utils/log_timestamp.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/update_component_names.h"
#include "platform/files.h"
#include "platform/key_store.h"

namespace Korvalis {

namespace {

using korvalis::platform::kComponentsRootKey;
using korvalis::platform::KeyStore;
using korvalis::platform::kProductRootKey;

// Limits of the stored texts (characters without the terminator).
constexpr std::size_t kMaxUpdatedAtChars = 127;
constexpr std::size_t kMaxVersionChars = 511;

// False when the root key's file is present but cannot be read; `code` gets the errno (0 when read).
bool RootReadable(const KeyStore& store, std::string_view root, int* code) {
    korvalis::platform::FileError err;
    // Reads at most 8 MiB. A missing file (ENOENT) still counts as readable, so a store with
    // nothing written reads as empty.
    auto text = korvalis::platform::ReadFileBounded(store.FileFor(root), 8u << 20, &err);
    *code = text ? 0 : err.code;
    return text.has_value() || err.code == ENOENT;
}

bool WriteOne(KeyStore& store, korvalis::update::ComponentName component, const std::string& version) {
    const std::string name = ComponentValueName(component);
    if (name.empty()) return false;
    korvalis::platform::FileError err;
    if (!store.SetString(kComponentsRootKey, name, version, &err)) {
        KLOG(ServiceEngine, Error, "Failed to write registry value '{}' ({}).", name, err.code);
        return false;
    }
    return true;
}

}  // namespace

std::string ComponentValueName(korvalis::update::ComponentName component) {
    return std::string(UpdateComponentName(static_cast<int>(component)));
}

bool ReadInstalledVersions(InstalledVersions& out) {
    // Cleared before any check, so a caller that gets false holds no stale entries.
    out.versions.clear();
    out.updatedAt.clear();
    KeyStore store;
    int code = 0;
    if (!RootReadable(store, kProductRootKey, &code)) {
        KLOG(ServiceEngine, Error, "Failed to open Korvalis registry: {}", code);
        return false;
    }
    if (auto at = store.GetString(kProductRootKey, "UpdatedAt"); at && at->size() <= kMaxUpdatedAtChars) {
        out.updatedAt = *at;
    }
    if (!RootReadable(store, kComponentsRootKey, &code)) {
        KLOG(ServiceEngine, Error, "Failed to open components subkey: {}", code);
        return false;
    }
    // Covers DESKTOP through UPDATER; an absent value, or one longer than 511 characters, leaves
    // that component out of the map.
    for (int n = korvalis::update::DESKTOP; n <= korvalis::update::UPDATER; ++n) {
        auto component = static_cast<korvalis::update::ComponentName>(n);
        auto value = store.GetString(kComponentsRootKey, ComponentValueName(component));
        if (value && value->size() <= kMaxVersionChars) out.versions[component] = *value;
    }
    return true;
}

bool WriteInstalledVersion(korvalis::update::ComponentName component, const std::string& version) {
    if (ComponentValueName(component).empty()) return false;
    KeyStore store;
    return WriteOne(store, component, version);
}

bool WriteInstalledVersions(
    const std::unordered_map<korvalis::update::ComponentName, std::string>& versions) {
    if (versions.empty()) return true;
    KeyStore store;
    bool ok = true;
    for (const auto& [component, version] : versions) {
        // A component without a value name is skipped without making the result false. A failed
        // write sets false, but the remaining components are still written.
        if (ComponentValueName(component).empty()) continue;
        if (!WriteOne(store, component, version)) ok = false;
    }
    return ok;
}

bool WriteUpdatedAtNow() {
    KeyStore store;
    korvalis::platform::FileError err;
    if (!store.SetString(kProductRootKey, "UpdatedAt",
                         FormatUtcTime(std::chrono::system_clock::now(), UtcTimeFormat::kIsoMillis), &err)) {
        KLOG(ServiceEngine, Error, "Failed to write UpdatedAt registry value ({}).", err.code);
        return false;
    }
    return true;
}

}  // namespace Korvalis
