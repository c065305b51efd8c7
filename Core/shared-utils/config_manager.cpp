// Interim implementation: defaults only. Replaced by the full reader and writer.
#include "config_manager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace Korvalis {

ConfigManager& ConfigManager::GetInstance() {
    static ConfigManager instance;
    return instance;
}

void ConfigManager::Initialize(const std::filesystem::path& config_dir) {
    std::lock_guard lock(mutex_);
    if (initialized_) return;
    config_dir_ = config_dir;
    config_path_ = config_dir / "korvalis.conf";
    initialized_ = true;
}

bool ConfigManager::Reload() { return true; }

std::optional<std::string> ConfigManager::GetRaw(std::string_view key) const {
    std::string up(key);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    std::lock_guard lock(mutex_);
    auto it = raw_.find(up);
    if (it == raw_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int32_t> ConfigManager::GetInt(std::string_view key) const {
    auto raw = GetRaw(key);
    if (!raw) return std::nullopt;
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
    if (ec != std::errc() || p != raw->data() + raw->size()) return std::nullopt;
    return v;
}

ConfigSettings ConfigManager::GetSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool ConfigManager::WriteCanonicalConfig(const std::unordered_map<std::string, std::string>&) { return false; }

std::filesystem::path ConfigManager::GetConfigPath() const {
    std::lock_guard lock(mutex_);
    return config_path_;
}

std::vector<std::string> ConfigManager::TakeWarnings() {
    std::lock_guard lock(mutex_);
    return std::exchange(warnings_, {});
}

}  // namespace Korvalis
