/*
 * Adapts the configuration manager to the settings-store interface. Raw reads, writes and reloads
 * pass straight through. GetEffective instead rebuilds the value the service runs with from the
 * manager's parsed settings, so a value the manager refused reads as the one that replaced it.
 */
#include "settings_store.h"

#include "Core/shared-utils/config_manager.h"

namespace korvalis::service {

std::optional<std::string> ConfigManagerSettingsStore::GetRaw(const std::string& key) {
    return manager_.GetRaw(key);
}

std::optional<std::string> ConfigManagerSettingsStore::GetEffective(const std::string& key) {
    // Takes a fresh settings snapshot on every call. Flags become "true" or "false", TEMP_UNIT
    // becomes its single character, and thresholds and the poll interval become decimal text.
    const Korvalis::ConfigSettings s = manager_.GetSettings();
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    if (key == "LANGUAGE") return s.language;
    if (key == "TEMP_UNIT") return std::string(1, s.temp_unit);
    if (key == "DATE_FORMAT") return s.date_format;
    if (key == "START_WITH_WINDOWS") return flag(s.start_with_windows);
    if (key == "SHOW_TRAY_ICON") return flag(s.show_tray_icon);
    if (key == "MINIMIZE_TO_TRAY") return flag(s.minimize_to_tray);
    if (key == "SHOW_TOOLTIPS") return flag(s.show_tooltips);
    if (key == "ENABLE_ALERTS") return flag(s.enable_alerts);
    if (key == "CPU_TEMP_THRESHOLD") return std::to_string(s.cpu_temp_threshold);
    if (key == "GPU_TEMP_THRESHOLD") return std::to_string(s.gpu_temp_threshold);
    if (key == "HARDWARE_POLL_MS") return std::to_string(s.hardware_poll_ms);
    // Any key not listed gives nullopt, so callers fall back to the raw file value.
    return std::nullopt;
}

bool ConfigManagerSettingsStore::WriteCanonicalConfig(
    const std::unordered_map<std::string, std::string>& updates) {
    return manager_.WriteCanonicalConfig(updates);
}

bool ConfigManagerSettingsStore::Reload() { return manager_.Reload(); }

}  // namespace korvalis::service
