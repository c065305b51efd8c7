// The settings document of /api/config and the validation of settings updates.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service_interfaces.h"

namespace korvalis::service {

// One user-facing setting: its schema entry and the values it accepts.
struct SettingDefinition {
    std::string key;
    std::string section;
    std::string type;  // "enum", "boolean" or "int"
    std::string label_key;
    std::string tooltip_key;
    std::string default_value;
    std::vector<std::string> options;  // enum only
    long long min = 0;                 // int only, inclusive
    long long max = 0;
};

const std::vector<SettingDefinition>& SettingsSchema();

// The raw configuration value of `key`, or `fallback` when the file has none.
std::string ConfigValueOr(ISettingsStore* settings, const std::string& key, const char* fallback);
std::string BuildSettingsDocument(ISettingsStore* settings);

// The normalised text of a value for the setting; nullopt (and a reason) when it is refused.
std::optional<std::string> ValidateSettingValue(const SettingDefinition& spec, const std::string& value,
                                                std::string* error);
// A flat JSON object of settings; every key must be a schema key (any case) and every value
// valid for its type and range.
std::optional<std::unordered_map<std::string, std::string>> ParseSettingsUpdate(const std::string& body,
                                                                                std::string* error);

}  // namespace korvalis::service
