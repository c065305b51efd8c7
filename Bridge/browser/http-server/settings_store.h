// ISettingsStore over the process's configuration manager.
#pragma once

#include "service_interfaces.h"

namespace Korvalis {
class ConfigManager;
}

namespace korvalis::service {

class ConfigManagerSettingsStore : public ISettingsStore {
  public:
    // Binds a reference to `manager` without taking ownership, so the configuration manager must
    // outlive this store.
    explicit ConfigManagerSettingsStore(Korvalis::ConfigManager& manager) : manager_(manager) {}

    std::optional<std::string> GetRaw(const std::string& key) override;
    std::optional<std::string> GetEffective(const std::string& key) override;
    bool WriteCanonicalConfig(const std::unordered_map<std::string, std::string>& updates) override;
    bool Reload() override;

  private:
    // A reference member, so the store cannot be copy-assigned or pointed at another manager after
    // construction.
    Korvalis::ConfigManager& manager_;
};

}  // namespace korvalis::service
