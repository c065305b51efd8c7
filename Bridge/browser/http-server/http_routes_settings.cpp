// Settings routes: the settings document of /api/config and validated updates of korvalis.conf.
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "Core/shared-utils/text_utils.h"
#include "http_server.h"
#include "http_server_internal.h"
#include "http_settings.h"
#include "platform/text_parse.h"

namespace korvalis::service {

namespace {

// Each entry gives key, section, type, label key, tooltip key, default text, enum options, and the
// min and max used only for int types. HARDWARE_POLL_MS, for example, accepts 250 to 600000. Any
// type other than enum or boolean is validated as an integer.
const SettingDefinition kSettings[] = {
    {"LANGUAGE", "appearance", "enum", "settings.language", "settings.language", "en", {"en", "el"}, 0, 0},
    {"TEMP_UNIT",
     "appearance",
     "enum",
     "settings.temperatureUnit",
     "settings.temperatureUnit",
     "c",
     {"c", "f"},
     0,
     0},
    {"DATE_FORMAT",
     "appearance",
     "enum",
     "config.dateFormat.label",
     "config.dateFormat.tooltip",
     "dmy",
     {"dmy", "mdy", "ymd"},
     0,
     0},
    {"START_WITH_WINDOWS",
     "general",
     "boolean",
     "settings.startWithWindows",
     "settings.startWithWindows",
     "true",
     {},
     0,
     0},
    {"SHOW_TRAY_ICON",
     "appearance",
     "boolean",
     "settings.showInTray",
     "settings.showInTray",
     "true",
     {},
     0,
     0},
    {"MINIMIZE_TO_TRAY",
     "appearance",
     "boolean",
     "settings.minimizeToTray",
     "settings.minimizeToTray",
     "true",
     {},
     0,
     0},
    {"SHOW_TOOLTIPS",
     "appearance",
     "boolean",
     "settings.showTooltips",
     "settings.showTooltips",
     "true",
     {},
     0,
     0},
    {"ENABLE_ALERTS",
     "alerts",
     "boolean",
     "settings.enableAlerts",
     "settings.enableAlerts",
     "true",
     {},
     0,
     0},
    {"CPU_TEMP_THRESHOLD",
     "alerts",
     "int",
     "settings.cpuTempThreshold",
     "settings.cpuTempThreshold",
     "80",
     {},
     30,
     120},
    {"GPU_TEMP_THRESHOLD",
     "alerts",
     "int",
     "settings.gpuTempThreshold",
     "settings.gpuTempThreshold",
     "85",
     {},
     30,
     120},
    {"HARDWARE_POLL_MS",
     "monitoring",
     "int",
     "settings.updateInterval",
     "settings.updateInterval",
     "1000",
     {},
     250,
     600000},
};

using korvalis::platform::AsciiLower;
using korvalis::platform::AsciiUpper;

}  // namespace

// Built from the table once, on the first call, with thread-safe static initialisation. The
// returned reference stays valid for the whole program.
const std::vector<SettingDefinition>& SettingsSchema() {
    static const std::vector<SettingDefinition> schema(std::begin(kSettings), std::end(kSettings));
    return schema;
}

// Returns the stored raw text when present. Otherwise, and also when no store is attached, it
// returns the fallback.
std::string ConfigValueOr(ISettingsStore* settings, const std::string& key, const char* fallback) {
    if (settings != nullptr) {
        if (auto v = settings->GetRaw(key)) return *v;
    }
    return fallback;
}

// Produces the settings document: four fixed sections, one option per schema entry, the current
// values, and an empty updatedKeys list.
std::string BuildSettingsDocument(ISettingsStore* settings) {
    using korvalis::util::QuoteJson;
    std::string o = "{\"sections\":[";
    const char* sections[] = {"general", "monitoring", "alerts", "appearance"};
    // The bound of 4 matches the four entries of sections.
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) o += ',';
        o += "{\"id\":" + QuoteJson(sections[i]) +
             ",\"titleKey\":" + QuoteJson(std::string("settings.") + sections[i]) +
             ",\"descriptionKey\":\"settings.applicationConfiguration\"}";
    }
    o += "],\"options\":[";
    bool first = true;
    for (const auto& s : SettingsSchema()) {
        if (!first) o += ',';
        first = false;
        o += "{\"key\":" + QuoteJson(s.key) + ",\"section\":" + QuoteJson(s.section) +
             ",\"type\":" + QuoteJson(s.type) + ",\"labelKey\":" + QuoteJson(s.label_key) +
             ",\"tooltipKey\":" + QuoteJson(s.tooltip_key) +
             ",\"defaultValue\":" + QuoteJson(s.default_value);
        // Only enum settings have options, so only they get an "options" array.
        if (!s.options.empty()) {
            o += ",\"options\":[";
            for (std::size_t i = 0; i < s.options.size(); ++i) {
                if (i > 0) o += ',';
                o += QuoteJson(s.options[i]);
            }
            o += ']';
        }
        o += '}';
    }
    o += "],\"values\":{";
    first = true;
    // Each value is chosen in order: the effective value, then the raw file value, then the schema
    // default.
    for (const auto& s : SettingsSchema()) {
        if (!first) o += ',';
        first = false;
        // The value in effect: a file value the configuration refused is not what runs.
        std::optional<std::string> effective;
        if (settings != nullptr) effective = settings->GetEffective(s.key);
        o += QuoteJson(s.key) + ":" +
             QuoteJson(effective ? *effective : ConfigValueOr(settings, s.key, s.default_value.c_str()));
    }
    o += "},\"updatedKeys\":[]}";
    return o;
}

std::optional<std::string> ValidateSettingValue(const SettingDefinition& spec, const std::string& value,
                                                std::string* error) {
    auto fail = [&](std::string text) -> std::optional<std::string> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    // CR, LF, '=' and NUL are refused for every type. The explicit length of 4 is needed because
    // building a std::string from the literal alone would stop at the NUL and drop it from the
    // set.
    if (value.find_first_of(std::string("\r\n=\0", 4)) != std::string::npos) {
        return fail("Invalid characters in value for " + spec.key);
    }
    if (spec.type == "enum") {
        // Enum values are compared and stored in lower case: "EN" is accepted and returned as
        // "en".
        std::string v = AsciiLower(value);
        if (std::find(spec.options.begin(), spec.options.end(), v) == spec.options.end()) {
            return fail("Invalid value for " + spec.key);
        }
        return v;
    }
    if (spec.type == "boolean") {
        std::string v = AsciiLower(value);
        // Only "true" or "false" in any case, returned lower-cased, so "TRUE" is stored as "true"
        // and "yes" is refused.
        if (v != "true" && v != "false") return fail("Invalid value for " + spec.key);
        return v;
    }
    // The integer path refuses "", " 5", "+5" and "1e3" (in "1e3" the parse stops at 'e'). "0250"
    // is read as 250. A value like 121 for CPU_TEMP_THRESHOLD fails the range check with "must be
    // between 30 and 120".
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return fail("Invalid value for " + spec.key);
    }
    if (n < spec.min || n > spec.max) {
        return fail(spec.key + " must be between " + std::to_string(spec.min) + " and " +
                    std::to_string(spec.max));
    }
    // Written back from the number, so "0250" is stored as "250".
    return std::to_string(n);
}

// Validates every member before anything is written. One unknown key or bad value refuses the
// whole update, and on success every value in the map is already normalised.
std::optional<std::unordered_map<std::string, std::string>> ParseSettingsUpdate(const std::string& body,
                                                                                std::string* error) {
    auto fail = [&](std::string text) -> std::optional<std::unordered_map<std::string, std::string>> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    // The shared reader bounds the nesting depth, as every other JSON route does.
    std::optional<Json::Value> parsed = ParseJsonObject(body);
    // The fixed kBodyNotJson text lets HandleApiConfigUpdate recognise this case and send its
    // preset body.
    if (!parsed) return fail(std::string(kBodyNotJson));
    const Json::Value& root = *parsed;
    std::unordered_map<std::string, std::string> updates;
    for (const auto& name : root.getMemberNames()) {
        // Names are upper-cased, so "cpu_temp_threshold" updates CPU_TEMP_THRESHOLD. Two names
        // differing only in case map to the same key, and the later one overwrites the earlier.
        const std::string key = AsciiUpper(name);
        const auto& schema = SettingsSchema();
        auto spec = std::find_if(schema.begin(), schema.end(),
                                 [&](const SettingDefinition& s) { return s.key == key; });
        if (spec == schema.end()) return fail("Unknown setting: " + name);
        const Json::Value& v = root[name];
        std::string text;
        // Strings, booleans and integers are turned into text and go through the same validation.
        // A JSON true for an int setting becomes "true" and fails the integer parse; other JSON
        // types are refused at once.
        if (v.isString()) {
            text = v.asString();
        } else if (v.isBool()) {
            text = v.asBool() ? "true" : "false";
        } else if (v.isInt64()) {
            text = std::to_string(v.asInt64());
        } else {
            return fail("Invalid value for " + key);
        }
        std::string why;
        auto normalised = ValidateSettingValue(*spec, text, &why);
        if (!normalised) return fail(why);
        updates[key] = *normalised;
    }
    return updates;
}

void HttpServer::HandleApiConfig(Connection& c) {
    try {
        SendJson(c, 200, BuildSettingsDocument(services_.settings));
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// Whether the caller may change things (settings, updates, alert actions), so a page can show
// its form read-only at once instead of letting a save be refused; the control routes still
// check every request themselves.
void HttpServer::HandleApiAccess(Connection& c) {
    // A reason is given only when the change is refused.
    const platform::AdminCheck check = CheckControl(c);
    std::string o = std::string("{\"canChange\":") + (check.allowed ? "true" : "false");
    if (!check.allowed) o += ",\"reason\":" + korvalis::util::QuoteJson(check.reason);
    o += ",\"adminGroup\":" + korvalis::util::QuoteJson(AdminGroup()) + "}";
    SendJson(c, 200, o);
}

// The steps run in order: refuse an empty body, validate the whole update, require a store, write,
// reload, then answer with the fresh document. A bad update therefore never reaches the store.
void HttpServer::HandleApiConfigUpdate(Connection& c) {
    try {
        const std::string& body = c.request.body;
        if (body.empty()) {
            SendJson(c, 400, R"({"error":"Empty body"})");
            return;
        }
        std::string error;
        auto updates = ParseSettingsUpdate(body, &error);
        if (!updates) {
            // The parse failure gets its preset body. Every other error text is wrapped by
            // ErrorJson.
            SendJson(c, 400, error == kBodyNotJson ? std::string(kBodyNotJsonJson) : ErrorJson(error));
            return;
        }
        if (services_.settings == nullptr) {
            SendJson(c, 503, R"({"error":"Settings not available"})");
            return;
        }
        if (!services_.settings->WriteCanonicalConfig(*updates)) {
            SendJson(c, 500, R"({"error":"Failed to write configuration"})");
            return;
        }
        if (!services_.settings->Reload()) {
            SendJson(c, 500, R"({"error":"Failed to reload configuration"})");
            return;
        }
        // Answers with the document as rebuilt after the reload, so the caller sees the effective
        // values and not just what it sent.
        HandleApiConfig(c);
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

}  // namespace korvalis::service
