#include "settings_store.h"

#include "Core/shared-utils/config_manager.h"

namespace korvalis::service {

std::optional<std::string> ConfigManagerSettingsStore::GetRaw(const std::string& key) {
    return manager_.GetRaw(key);
}

bool ConfigManagerSettingsStore::WriteCanonicalConfig(
    const std::unordered_map<std::string, std::string>& updates) {
    return manager_.WriteCanonicalConfig(updates);
}

bool ConfigManagerSettingsStore::Reload() { return manager_.Reload(); }

}  // namespace korvalis::service
