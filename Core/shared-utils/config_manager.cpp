/*
 * Loads the service's key=value settings file, turns it into a typed ConfigSettings record, and
 * writes it back in a fixed grouped layout. Initialize picks the folder, writes a default file
 * when none exists and calls LoadFromDisk, which splits lines into the uppercased raw_ map.
 * ApplySettings then resets the record to defaults and lets a Converter copy each accepted value,
 * queueing a warning for each rejected one. WriteCanonicalConfig merges updates into raw_ and
 * regenerates the whole file from kTemplate through BuildCanonicalLines, so comments a user added
 * are not kept. One mutex guards raw_, settings_, warnings_ and the paths; the public methods take
 * it, and the helpers they call expect it held.
 */
#include "config_manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_parse.h"
#include "text_utils.h"

namespace Korvalis {

namespace fs = std::filesystem;

namespace {

// Joined to the chosen folder in InitializeLocked; the name is fixed and only the folder varies.
constexpr std::string_view kFileName = "korvalis.conf";
// A settings file beyond this size is treated as unreadable rather than cut short.
constexpr std::size_t kMaxConfigBytes = 16u << 20;
// Offending lines longer than this are shortened in warning texts.
constexpr std::size_t kMaxQuotedLine = 512;

// One row of the generated file: a comment line copied verbatim, an empty line, or a KEY=value
// line whose value comes from the loaded settings when present and from `value` otherwise.
struct TemplateRow {
    // Kind picks which fields BuildCanonicalLines reads: Comment uses text, Blank uses neither,
    // Key uses both.
    enum Kind { Comment, Blank, Key } kind;
    std::string_view text;   // comment text or key
    std::string_view value;  // default of a key row
};

// Layout and defaults of every generated file, in output order. Keys listed here are written in
// this place, and every other loaded key goes after kCustomHeading. These defaults only shape the
// written file: what an absent key means comes from ConfigSettings{} in ResetRecord, so changing a
// default here alone does not change that.
constexpr TemplateRow kTemplate[] = {
    {TemplateRow::Comment, "# Korvalis configuration file", {}},
    {TemplateRow::Comment, "# Regenerated with grouped sections if missing.", {}},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Networking & Streaming ===", {}},
    {TemplateRow::Comment,
     "# HTTP_PORT: the local UI/API port, 1024 to 8140. A port above 8140 is not used (the search starts "
     "at 8123); a taken port gives way to the next free one, which is written back here and logged.",
     {}},
    {TemplateRow::Key, "HTTP_PORT", "8123"},
    {TemplateRow::Comment, "# GRPC_PORT is used by the desktop host to communicate with the service.", {}},
    {TemplateRow::Key, "GRPC_PORT", "50051"},
    {TemplateRow::Comment,
     "# UI_SSE_INTERVAL_MS controls how often telemetry events stream to the browser (milliseconds).",
     {}},
    {TemplateRow::Key, "UI_SSE_INTERVAL_MS", "1000"},
    {TemplateRow::Comment,
     "# ADMIN_GROUP: members may stop the service, change settings, start updates and act on alerts",
     {}},
    {TemplateRow::Comment, "# from the local UI and API; root and the service's own user always may.", {}},
    {TemplateRow::Key, "ADMIN_GROUP", "sudo"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# Updates feed is managed internally; not configurable here.", {}},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === CHE Cloud Export (guardrails) ===", {}},
    {TemplateRow::Comment,
     "# Opportunistic exports send compact hourly rollups a bit earlier when high-signal events occur.",
     {}},
    {TemplateRow::Comment,
     "# They are disabled automatically if limits are exceeded. Keep defaults unless instructed by support.",
     {}},
    {TemplateRow::Key, "OPPORTUNISTIC_EXPORT_ENABLE", "true"},
    {TemplateRow::Key, "OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", "900"},
    {TemplateRow::Key, "OPPORTUNISTIC_EXPORT_MAX_PER_DAY", "3"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Cloud Connectivity (status) ===", {}},
    {TemplateRow::Comment, "# The UI cloud icon shows whether Korvalis Cloud is reachable recently.", {}},
    {TemplateRow::Key, "CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", "60"},
    {TemplateRow::Key, "CLOUD_CONNECTIVITY_TIMEOUT_MS", "2000"},
    {TemplateRow::Key, "CLOUD_CONNECTIVITY_FRESH_MINUTES", "5"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Database retention (days) ===", {}},
    {TemplateRow::Comment, "# 0 means keep everything; set positive values to enable pruning.", {}},
    {TemplateRow::Comment, "# SMART data keeps an anchor older than cutoff per drive.", {}},
    {TemplateRow::Key, "DB_RETAIN_SMART_DATA_DAYS", "30"},
    {TemplateRow::Key, "DB_RETAIN_CHE_METRICS_DAYS", "0"},
    {TemplateRow::Key, "DB_RETAIN_DEGRADATION_DAYS", "0"},
    {TemplateRow::Key, "DB_RETAIN_SOFTWARE_CHANGES_DAYS", "0"},
    {TemplateRow::Key, "DB_RETAIN_SESSIONS_DAYS", "0"},
    {TemplateRow::Comment, "# CHE pipeline retention (hours) for analytics table che_alert_pipeline.", {}},
    {TemplateRow::Key, "DB_RETAIN_CHE_PIPELINE_HOURS", "2"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Logging ===", {}},
    {TemplateRow::Comment,
     "# LOG_LEVEL sets the global minimum level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF).",
     {}},
    {TemplateRow::Key, "LOG_LEVEL", "INFO"},
    {TemplateRow::Comment, "# LOG_TO_FILES controls whether component logs write to disk.", {}},
    {TemplateRow::Key, "LOG_TO_FILES", "true"},
    {TemplateRow::Comment,
     "# ENABLE_LOGGING_V2 should remain true; disabling stops component log files entirely.",
     {}},
    {TemplateRow::Key, "ENABLE_LOGGING_V2", "true"},
    {TemplateRow::Comment, "# MAX_LOG_SIZE_MB and MAX_ARCHIVES control rotation limits.", {}},
    {TemplateRow::Key, "MAX_LOG_SIZE_MB", "2"},
    {TemplateRow::Key, "MAX_ARCHIVES", "10"},
    {TemplateRow::Comment, "# DEV_VERBOSE_CONSOLE mirrors logs to the console (for debugging sessions).", {}},
    {TemplateRow::Key, "DEV_VERBOSE_CONSOLE", "false"},
    {TemplateRow::Comment, "# DEV_SANDBOX blocks privileged operations for development and testing.", {}},
    {TemplateRow::Key, "DEV_SANDBOX", "false"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# Component-specific log levels (use GLOBAL to inherit LOG_LEVEL).", {}},
    {TemplateRow::Comment, "# Options: TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF, GLOBAL.", {}},
    {TemplateRow::Key, "LOG_LEVEL_SERVICE_MAIN", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_SERVICE_ENGINE", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_CHE", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_DATABASE", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_SENSORS", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_HTTP_SERVER", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_GRPC_SERVER", "GLOBAL"},
    {TemplateRow::Key, "LOG_LEVEL_NETWORK", "GLOBAL"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Hardware Features ===", {}},
    {TemplateRow::Comment,
     "# Enable SMART (smartctl) probing for disk health. Set to false if causing issues.",
     {}},
    {TemplateRow::Key, "ENABLE_SMARTCTL", "true"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === UI & Experience ===", {}},
    {TemplateRow::Comment, "# Language codes: en (English), el (Greek).", {}},
    {TemplateRow::Key, "SHOW_TRAY_ICON", "true"},
    {TemplateRow::Key, "START_WITH_WINDOWS", "true"},
    {TemplateRow::Key, "MINIMIZE_TO_TRAY", "true"},
    {TemplateRow::Key, "SHOW_TOOLTIPS", "true"},
    {TemplateRow::Key, "LANGUAGE", "en"},
    {TemplateRow::Comment, "# DATE_FORMAT controls how dates are rendered in the UI: dmy, mdy, or ymd.", {}},
    {TemplateRow::Key, "DATE_FORMAT", "dmy"},
    {TemplateRow::Key, "TEMP_UNIT", "c"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Alerts & Thresholds ===", {}},
    {TemplateRow::Key, "ENABLE_ALERTS", "true"},
    {TemplateRow::Key, "ENABLE_CHE_DECISION_PIPELINE", "true"},
    {TemplateRow::Key, "ENABLE_CHE_V3_EXPANSION", "true"},
    {TemplateRow::Key, "CPU_TEMP_THRESHOLD", "80"},
    {TemplateRow::Key, "GPU_TEMP_THRESHOLD", "85"},
    {TemplateRow::Key, "HARDWARE_POLL_MS", "1000"},
    {TemplateRow::Key, "PROCESS_POLL_MS", "2000"},
    {TemplateRow::Blank, {}, {}},
    {TemplateRow::Comment, "# === Advanced CHE Evolution (engineering) ===", {}},
    {TemplateRow::Comment, "# Enable ALLOW_ADVANCED_CHE_TUNING only for engineering scenarios.", {}},
    {TemplateRow::Key, "ALLOW_ADVANCED_CHE_TUNING", "false"},
    {TemplateRow::Key, "CHE_GROWTH_THRESHOLD", "0.35"},
    {TemplateRow::Key, "CHE_PRUNE_THRESHOLD", "0.01"},
    {TemplateRow::Key, "CHE_SPECIALIZE_THRESHOLD", "0.50"},
    {TemplateRow::Key, "CHE_GROWTH_COOLDOWN_MS", "5000"},
    {TemplateRow::Key, "CHE_MIN_NEURON_AGE_CYCLES", "500"},
    {TemplateRow::Key, "CHE_GROWTH_WARMUP_PREDICTIONS", "500"},
    {TemplateRow::Blank, {}, {}},
};
// Fails the build whenever a row is added or removed, so any change to the layout has to update
// this count deliberately.
static_assert(std::size(kTemplate) == 100);

// Written after a blank line, and only when loaded keys remain that no Key row claimed.
constexpr std::string_view kCustomHeading = "# === Custom overrides preserved from previous versions ===";

// The same six characters std::isspace accepts in the C locale, tested without any locale lookup.
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Strips both ends and returns a view into `s`, so the result lives only as long as the text it
// came from; all-space input gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsTrimSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsTrimSpace(s.back())) s.remove_suffix(1);
    return s;
}

using korvalis::platform::AsciiLower;
using korvalis::platform::AsciiUpper;

// Caps quoted text at kMaxQuotedLine bytes plus "...": a 600-byte line becomes its first 512 bytes
// followed by "...", 515 in all, while shorter text is returned whole.
std::string Quoted(std::string_view s) {
    if (s.size() <= kMaxQuotedLine) return std::string(s);
    return std::string(s.substr(0, kMaxQuotedLine)) + "...";
}

// Optional sign and decimal digits at the start; the rest is ignored. The magnitude must fit
// in 64 bits.
bool ParseLeadingInteger(std::string_view v, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0;
    negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
        negative = v[i] == '-';
        ++i;
    }
    std::size_t start = i;
    magnitude = 0;
    bool overflow = false;
    // Digits after an overflow are still consumed, so the loop stops at the first non-digit, but
    // the result is then refused. The check before multiplying keeps magnitude*10+d within 64
    // bits.
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        unsigned d = static_cast<unsigned>(v[i] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + d;
        ++i;
    }
    // At least one digit must follow the sign: "+", "-" and "abc" fail, "12abc" gives 12, and
    // "-42x" gives negative with magnitude 42.
    return i > start && !overflow;
}

// The magnitude is range-checked before it is negated. "-2147483648" is allowed because its
// magnitude 2147483648 is tested against the wider limit and negated as int64, which cannot
// overflow; "2147483648" is refused.
std::optional<std::int32_t> ParseSigned(std::string_view v) {
    bool neg;
    std::uint64_t mag;
    if (!ParseLeadingInteger(v, neg, mag)) return std::nullopt;
    if (neg) {
        if (mag > 2147483648ull) return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(mag));
    }
    if (mag > 2147483647ull) return std::nullopt;
    return static_cast<std::int32_t>(mag);
}

// A leading minus is applied modulo 2^32: "-1" gives 4294967295 and "-0" gives 0, so the caller's
// range decides whether such a value survives.
std::optional<std::uint32_t> ParseUnsigned(std::string_view v) {
    bool neg;
    std::uint64_t mag;
    if (!ParseLeadingInteger(v, neg, mag)) return std::nullopt;
    if (mag > 0xFFFFFFFFull) return std::nullopt;
    auto u = static_cast<std::uint32_t>(mag);
    return neg ? static_cast<std::uint32_t>(0u - u) : u;
}

// std::from_chars accepts no leading '+', so one is skipped here, and "+-1" is refused so the skip
// cannot turn it into -1. Text after the number is ignored ("0.35abc" gives 0.35). Words
// from_chars accepts, such as "inf" or "nan", come back as those values for the caller's range
// check.
std::optional<double> ParseDecimal(std::string_view v) {
    std::size_t skip = (!v.empty() && v[0] == '+') ? 1 : 0;
    if (skip && v.size() > 1 && v[1] == '-') return std::nullopt;
    double out = 0;
    auto [p, ec] = std::from_chars(v.data() + skip, v.data() + v.size(), out);
    if (ec != std::errc() || p == v.data() + skip) return std::nullopt;
    return out;
}

// fmt's default double format is the shortest text that reads back to the same value, so range
// warnings show 0.0005 rather than a padded form.
std::string Shortest(double d) { return fmt::format("{}", d); }

// Entry i is the key ApplySettings reads for static_cast<LogComponent>(i), so this order must
// follow the LogComponent enumeration.
constexpr std::array<std::string_view, kLogComponentCount> kComponentKeys = {
    "LOG_LEVEL_SERVICE_MAIN", "LOG_LEVEL_SERVICE_ENGINE", "LOG_LEVEL_CHE",         "LOG_LEVEL_DATABASE",
    "LOG_LEVEL_SENSORS",      "LOG_LEVEL_HTTP_SERVER",    "LOG_LEVEL_GRPC_SERVER", "LOG_LEVEL_NETWORK"};

// Set by ResetRecord on every apply. ApplySettings reads no key for it, so the file cannot move
// it.
std::string DefaultUpdateFeedRoot() {
    return (korvalis::platform::ProgramDataDir() / "Korvalis" / "updates" / "feed").string();
}

// One pass over the raw values, queueing a warning per rejected value.
class Converter {
  public:
    // Holds references only, so it must not outlive the map and warning list it was given;
    // ApplySettings creates one for a single call.
    Converter(const std::unordered_map<std::string, std::string>& raw, std::vector<std::string>& warnings)
        : raw_(raw), warnings_(warnings) {}

    // Exact lookup: raw_ keys are uppercased on load, so callers pass uppercase keys. A
    // std::string is built for each lookup because the map takes only std::string keys.
    const std::string* Find(std::string_view key) const {
        auto it = raw_.find(std::string(key));
        return it == raw_.end() ? nullptr : &it->second;
    }

    // Each setter below leaves the field unchanged when the key is absent or its value is
    // rejected, so the default set by ResetRecord survives; only a rejection queues a warning.
    // Booleans compare case-insensitively, so "Yes" and "ON" both give true.
    void Bool(std::string_view key, bool& field) {
        const std::string* v = Find(key);
        if (!v) return;
        std::string l = AsciiLower(*v);
        if (l == "1" || l == "true" || l == "yes" || l == "on") {
            field = true;
        } else if (l == "0" || l == "false" || l == "no" || l == "off") {
            field = false;
        } else {
            Warn(fmt::format("Invalid boolean value for {}: '{}'.", key, Quoted(*v)));
        }
    }

    // Parse failure and range failure give separate warnings. The range is inclusive, so
    // CPU_TEMP_THRESHOLD accepts 30 and 120 but not 121.
    void Signed(std::string_view key, std::int32_t& field, std::int32_t lo, std::int32_t hi) {
        const std::string* v = Find(key);
        if (!v) return;
        auto n = ParseSigned(*v);
        if (!n) return Warn(fmt::format("Invalid numeric value for {}: '{}'.", key, Quoted(*v)));
        if (*n < lo || *n > hi)
            return Warn(fmt::format("{} value {} out of range ({}-{}).", key, *n, lo, hi));
        field = *n;
    }

    // Works like Signed but on the 32-bit unsigned parse, so a value written "-1" reaches the
    // range check as 4294967295 and is refused unless hi is that large.
    void Unsigned(std::string_view key, std::uint32_t& field, std::uint32_t lo, std::uint32_t hi) {
        const std::string* v = Find(key);
        if (!v) return;
        auto n = ParseUnsigned(*v);
        if (!n) return Warn(fmt::format("Invalid numeric value for {}: '{}'.", key, Quoted(*v)));
        if (*n < lo || *n > hi)
            return Warn(fmt::format("{} value {} out of range ({}-{}).", key, *n, lo, hi));
        field = *n;
    }

    // Runs the 32-bit check through a temporary. tmp starts as the field's low 32 bits, so a
    // rejected value writes those back. The early Find return leaves the field of an absent key
    // untouched.
    void Unsigned64(std::string_view key, std::uint64_t& field, std::uint32_t lo, std::uint32_t hi) {
        std::uint32_t tmp = static_cast<std::uint32_t>(field);
        const std::string* v = Find(key);
        if (!v) return;
        Unsigned(key, tmp, lo, hi);
        field = tmp;
    }

    // NaN fails both comparisons, so it needs the explicit isnan test to be refused. Infinity of
    // either sign falls outside any finite range and is refused by the comparisons.
    void Decimal(std::string_view key, double& field, double lo, double hi) {
        const std::string* v = Find(key);
        if (!v) return;
        auto n = ParseDecimal(*v);
        if (!n) return Warn(fmt::format("Invalid numeric value for {}: '{}'.", key, Quoted(*v)));
        if (std::isnan(*n) || *n < lo || *n > hi) {
            return Warn(fmt::format("{} value {} out of range ({}-{}).", key, Shortest(*n), Shortest(lo),
                                    Shortest(hi)));
        }
        field = *n;
    }

    // Accepts the words in ParseLevelWord in any case, including WARNING for Warn. GLOBAL is not a
    // level here, so LOG_LEVEL=GLOBAL is refused.
    void Level(std::string_view key, LogLevel& field) {
        const std::string* v = Find(key);
        if (!v) return;
        if (auto l = ParseLevelWord(*v)) {
            field = *l;
        } else {
            Warn(fmt::format("Invalid {} value: '{}'.", key, Quoted(*v)));
        }
    }

    // Writes only into the map, adding or replacing this component's entry in the record that
    // ResetRecord just rebuilt.
    void ComponentLevel(std::string_view key, LogComponent component,
                        std::unordered_map<LogComponent, LogLevel>& levels) {
        const std::string* v = Find(key);
        if (!v) return;
        std::string u = AsciiUpper(*v);
        // Empty, GLOBAL, DEFAULT or INHERIT add no entry, leaving the component without an
        // override of its own; anything else must be a level word.
        if (u.empty() || u == "GLOBAL" || u == "DEFAULT" || u == "INHERIT") return;
        if (auto l = ParseLevelWord(*v)) {
            levels[component] = *l;
        } else {
            Warn(fmt::format("Invalid {} value: '{}'.", key, Quoted(*v)));
        }
    }

    // Also used by ApplySettings for warnings that concern more than one parsed value, such as the
    // ENABLE_LOGGING_V2 override.
    void Warn(std::string text) { warnings_.push_back(std::move(text)); }

  private:
    // Case-insensitive table lookup. WARNING and WARN map to the same level, and no other spelling
    // matches.
    static std::optional<LogLevel> ParseLevelWord(std::string_view v) {
        static const std::pair<std::string_view, LogLevel> kWords[] = {
            {"TRACE", LogLevel::Trace}, {"DEBUG", LogLevel::Debug},  {"INFO", LogLevel::Info},
            {"WARN", LogLevel::Warn},   {"WARNING", LogLevel::Warn}, {"ERROR", LogLevel::Error},
            {"FATAL", LogLevel::Fatal}, {"OFF", LogLevel::Off}};
        std::string u = AsciiUpper(v);
        for (const auto& [word, level] : kWords) {
            if (u == word) return level;
        }
        return std::nullopt;
    }

    const std::unordered_map<std::string, std::string>& raw_;
    std::vector<std::string>& warnings_;
};

// Sandbox mode alone turns engineering mode on. Otherwise KORVALIS_ENGINEERING_MODE must hold 1,
// true, yes or on, in any case after trimming; an unset or other value keeps it off. The variable
// is read again on every apply.
bool EngineeringModeOn(bool sandbox) {
    if (sandbox) return true;
    const char* env = std::getenv("KORVALIS_ENGINEERING_MODE");
    if (env == nullptr) return false;
    std::string v = AsciiLower(Trim(env));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

// The default argument is evaluated at each call site, so log lines carry the location of the
// LogConfig caller rather than of this helper. Every message is filed under ServiceMain.
void LogConfig(LogLevel level, const std::string& text,
               const std::source_location& location = std::source_location::current()) {
    Logger::GetInstance().Log(LogComponent::ServiceMain, level, text, location);
}

}  // namespace

// Fills in the defaults immediately, so GetSettings returns a complete record even before
// Initialize.
ConfigManager::ConfigManager() { ResetRecord(); }

// Never destroyed: worker threads read the settings until the process ends, and exit-time
// destructors must not tear them down under a reader.
ConfigManager& ConfigManager::GetInstance() {
    static auto* instance = new ConfigManager;
    return *instance;
}

// Returns a separate object, not the shared instance. The prvalue return builds it in place, so no
// copy or move constructor is needed.
ConfigManager ConfigManager::CreateForTesting() { return ConfigManager(); }

// Replaces the record with ConfigSettings{}'s defaults and adds the feed root, which depends on
// the program data folder and so is computed at run time.
void ConfigManager::ResetRecord() {
    settings_ = ConfigSettings{};
    settings_.update_feed_root = DefaultUpdateFeedRoot();
}

// Accepts letters of either case, digits and underscore, with at least one character. It vets
// update keys before they are written as KEY=value lines, where '=' or spaces would change how the
// line reads back.
bool ConfigManager::IsValidKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')) return false;
    }
    return true;
}

// Refuses CR, LF and NUL, which would end the line early or start a new key on reload. The length
// 3 is needed: built from the literal alone, the view would stop at the NUL and test only CR and
// LF.
bool ConfigManager::IsValidValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Public entry point. InitializeLocked does the work under the lock, so Reload can call it while
// already holding the mutex.
void ConfigManager::Initialize(const fs::path& config_dir) {
    std::lock_guard lock(mutex_);
    InitializeLocked(config_dir);
}

// Runs once: later calls return immediately, whatever folder they pass. An empty folder means the
// program's own folder. symlink_status is used so that a symlink, even a dangling one, counts as
// existing and is not overwritten by a default file. An error other than not-found throws before
// initialized_ is set, so a later call tries again.
void ConfigManager::InitializeLocked(const fs::path& config_dir) {
    if (initialized_) return;
    fs::path dir = config_dir;
    if (dir.empty()) dir = korvalis::platform::ProgramDir();
    fs::path path = dir / kFileName;
    // The existence check's own error (a folder we may not look into) reaches the caller.
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    bool exists = !ec && fs::exists(st);
    config_dir_ = dir;
    config_path_ = path;
    // A missing file is first written from the template, so the load that follows reads those
    // defaults. A failed load is logged, and initialization still completes with defaults.
    if (!exists) CreateDefaultConfig();
    if (!LoadFromDisk()) {
        LogConfig(LogLevel::Warn,
                  fmt::format("Failed to load configuration from '{}'.", config_path_.string()));
    }
    initialized_ = true;
}

// Before initialization this initializes from the program folder and returns true whether or not
// that load worked. Afterwards it reports LoadFromDisk's result, and a failed read leaves raw_
// empty and settings_ as they were.
bool ConfigManager::Reload() {
    std::lock_guard lock(mutex_);
    if (!initialized_) {
        InitializeLocked({});
        return true;
    }
    bool ok = LoadFromDisk();
    return ok;
}

// Clears raw_ and warnings_ first, so even a failed read leaves no old raw values behind.
// last_read_ok_ then keeps WriteCanonicalConfig from rewriting the file from that empty map.
bool ConfigManager::LoadFromDisk() {
    raw_.clear();
    warnings_.clear();
    korvalis::platform::FileError err;
    // Asks for one byte more than the limit. A file of exactly 16 MiB passes, while anything
    // larger shows as oversized and is refused whole rather than parsed cut short.
    auto content = korvalis::platform::ReadFileBounded(config_path_, kMaxConfigBytes + 1, &err);
    if (!content || content->size() > kMaxConfigBytes) {
        LogConfig(LogLevel::Warn,
                  fmt::format("Unable to open configuration file '{}'.", config_path_.string()));
        last_read_ok_ = false;
        return false;
    }
    std::string_view text = *content;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Splits on LF. The last line needs no newline, and a trailing CR is dropped so CRLF files
        // read the same.
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = Trim(line);
        // Only lines whose first non-space character is '#' are comments; a '#' later in a line
        // stays part of the value.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        // Splits at the first '=', so values may contain '=': "A = b=c" stores key A with value
        // "b=c". Both sides are trimmed.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            QueueWarning(fmt::format("Ignoring malformed config line: '{}'.", Quoted(line)));
            continue;
        }
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty()) {
            QueueWarning("Skipping config entry with empty key.");
            continue;
        }
        // Keys are stored uppercased, so "http_port" and "HTTP_PORT" are one key and the later
        // line wins.
        raw_[AsciiUpper(key)] = std::string(value);
    }
    // Parse warnings are queued before ApplySettings adds its own, so they are logged in that
    // order.
    ApplySettings();
    last_read_ok_ = true;
    // The tuning notice comes with every canonical file outside engineering mode: not a warning.
    for (const auto& w : warnings_) {
        LogConfig(w.starts_with("Advanced CHE tuning keys") ? LogLevel::Info : LogLevel::Warn, w);
    }
    return true;
}

// Starts from defaults each time, so a key removed from the file reverts to its default instead of
// keeping the last loaded value.
void ConfigManager::ApplySettings() {
    ResetRecord();
    ConfigSettings& s = settings_;
    Converter c(raw_, warnings_);

    c.Level("LOG_LEVEL", s.log_level);
    c.Bool("LOG_TO_FILES", s.log_to_files);
    c.Bool("ENABLE_LOGGING_V2", s.enable_logging_v2);
    // Runs after LOG_TO_FILES is read, so ENABLE_LOGGING_V2=false turns file logging off whatever
    // LOG_TO_FILES says.
    if (!s.enable_logging_v2 && s.log_to_files) {
        c.Warn("ENABLE_LOGGING_V2=false; disabling file logging.");
        s.log_to_files = false;
    }
    c.Bool("DEV_VERBOSE_CONSOLE", s.dev_verbose_console);
    // DEV_SANDBOX must be read before the tuning gate below, which passes it to EngineeringModeOn.
    c.Bool("DEV_SANDBOX", s.dev_sandbox);

    // Clamped rather than refused: 0 becomes 1 MB and 5000 becomes 1024 MB, stored as bytes, so 2
    // gives 2097152. "-1" wraps to 4294967295 and clamps to 1024. Only text with no leading digits
    // warns.
    if (const std::string* v = c.Find("MAX_LOG_SIZE_MB")) {
        if (auto n = ParseUnsigned(*v)) {
            std::uint64_t mb = std::clamp<std::uint32_t>(*n, 1, 1024);
            s.max_log_size_bytes = mb * 1048576ull;
        } else {
            c.Warn(fmt::format("Invalid MAX_LOG_SIZE_MB value: '{}'.", Quoted(*v)));
        }
    }
    // Kept in a 64-bit field, so it goes through Unsigned64 with the range 1 to 50.
    c.Unsigned64("MAX_ARCHIVES", s.max_archives, 1, 50);

    for (std::size_t i = 0; i < kLogComponentCount; ++i) {
        c.ComponentLevel(kComponentKeys[i], static_cast<LogComponent>(i), s.component_log_levels);
    }

    c.Bool("SHOW_TRAY_ICON", s.show_tray_icon);
    c.Bool("START_WITH_WINDOWS", s.start_with_windows);
    c.Bool("MINIMIZE_TO_TRAY", s.minimize_to_tray);
    c.Bool("SHOW_TOOLTIPS", s.show_tooltips);
    // Compared in uppercase and stored in lowercase, so "EL" and "el" both give "el".
    if (const std::string* v = c.Find("LANGUAGE")) {
        std::string u = AsciiUpper(*v);
        if (u == "EN" || u == "EL") {
            s.language = AsciiLower(u);
        } else {
            c.Warn(fmt::format("Unsupported LANGUAGE value: '{}'.", Quoted(*v)));
        }
    }
    if (const std::string* v = c.Find("DATE_FORMAT")) {
        std::string l = AsciiLower(*v);
        if (l == "dmy" || l == "mdy" || l == "ymd") {
            s.date_format = l;
        } else {
            // s.date_format here is still the ResetRecord default, and that is the value the
            // message names.
            c.Warn(
                fmt::format("Unsupported DATE_FORMAT value: '{}'. Using '{}'.", Quoted(*v), s.date_format));
        }
    }

    // Whole days (hours for the pipeline), from 0 up to 36500 days or 24000 hours.
    c.Signed("DB_RETAIN_SMART_DATA_DAYS", s.db_retain_smart_data_days, 0, 36500);
    c.Signed("DB_RETAIN_CHE_METRICS_DAYS", s.db_retain_che_metrics_days, 0, 36500);
    c.Signed("DB_RETAIN_DEGRADATION_DAYS", s.db_retain_degradation_days, 0, 36500);
    c.Signed("DB_RETAIN_SOFTWARE_CHANGES_DAYS", s.db_retain_software_changes_days, 0, 36500);
    c.Signed("DB_RETAIN_SESSIONS_DAYS", s.db_retain_sessions_days, 0, 36500);
    c.Signed("DB_RETAIN_CHE_PIPELINE_HOURS", s.db_retain_che_pipeline_hours, 0, 24000);

    // Only the first character counts, in any case: "Fahrenheit" gives 'f' and "celsius" gives
    // 'c'. An empty value is skipped without a warning.
    if (const std::string* v = c.Find("TEMP_UNIT"); v && !v->empty()) {
        char u = static_cast<char>(std::tolower(static_cast<unsigned char>((*v)[0])));
        if (u == 'c' || u == 'f') {
            s.temp_unit = u;
        } else {
            c.Warn(fmt::format("Unsupported TEMP_UNIT value: '{}'.", Quoted(*v)));
        }
    }
    c.Bool("ENABLE_ALERTS", s.enable_alerts);
    c.Bool("ENABLE_CHE_DECISION_PIPELINE", s.enable_che_decision_pipeline);
    c.Bool("ENABLE_CHE_V3_EXPANSION", s.enable_che_v3_expansion);

    c.Unsigned("HARDWARE_POLL_MS", s.hardware_poll_ms, 250, 600000);
    c.Unsigned("PROCESS_POLL_MS", s.process_poll_ms, 250, 600000);
    c.Signed("CPU_TEMP_THRESHOLD", s.cpu_temp_threshold, 30, 120);
    c.Signed("GPU_TEMP_THRESHOLD", s.gpu_temp_threshold, 30, 120);

    c.Bool("ALLOW_ADVANCED_CHE_TUNING", s.allow_advanced_che_tuning);
    c.Bool("ENABLE_SMARTCTL", s.enable_smartctl);

    // Linux counterpart of the Administrators membership: an effective root user.
    s.is_admin = korvalis::platform::IsAdministrator();
    // Checked only when the key is present. On rejection the ResetRecord default group is kept and
    // named in the warning.
    if (const std::string* v = c.Find("ADMIN_GROUP")) {
        // A group name as useradd accepts it; an empty value names no group.
        const bool valid = v->size() <= 32 && std::all_of(v->begin(), v->end(), [](unsigned char ch) {
                               return std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.';
                           });
        if (valid) {
            s.admin_group = *v;
        } else {
            c.Warn(fmt::format("Invalid ADMIN_GROUP value: '{}'. Using '{}'.", Quoted(*v), s.admin_group));
        }
    }

    // Each of these keeps its ResetRecord default when out of range;
    // OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S=30, for example, is below 60 and is refused.
    c.Bool("OPPORTUNISTIC_EXPORT_ENABLE", s.opportunistic_export_enable);
    c.Unsigned("OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", s.opportunistic_export_min_interval_s, 60, 86400);
    c.Unsigned("OPPORTUNISTIC_EXPORT_MAX_PER_DAY", s.opportunistic_export_max_per_day, 1, 100);
    c.Unsigned("CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", s.cloud_connectivity_check_interval_s, 10, 3600);
    c.Unsigned("CLOUD_CONNECTIVITY_TIMEOUT_MS", s.cloud_connectivity_timeout_ms, 250, 30000);
    c.Signed("CLOUD_CONNECTIVITY_FRESH_MINUTES", s.cloud_connectivity_fresh_minutes, 1, 240);

    // The six keys applied only in tuning mode below; the list is used to spot them while tuning
    // is locked.
    static constexpr std::string_view kTuningKeys[] = {
        "CHE_GROWTH_THRESHOLD",   "CHE_PRUNE_THRESHOLD",       "CHE_SPECIALIZE_THRESHOLD",
        "CHE_GROWTH_COOLDOWN_MS", "CHE_MIN_NEURON_AGE_CYCLES", "CHE_GROWTH_WARMUP_PREDICTIONS"};
    // Needs both ALLOW_ADVANCED_CHE_TUNING=true and engineering mode. Otherwise the tuning fields
    // keep their defaults, and any tuning key present in the file yields a single notice.
    bool tuning = s.allow_advanced_che_tuning && EngineeringModeOn(s.dev_sandbox);
    if (tuning) {
        c.Decimal("CHE_GROWTH_THRESHOLD", s.che_growth_threshold, 0.1, 0.5);
        c.Decimal("CHE_PRUNE_THRESHOLD", s.che_prune_threshold, 0.0005, 0.05);
        c.Decimal("CHE_SPECIALIZE_THRESHOLD", s.che_specialize_threshold, 0.1, 1.0);
        c.Unsigned("CHE_GROWTH_COOLDOWN_MS", s.che_growth_cooldown_ms, 500, 600000);
        c.Unsigned("CHE_MIN_NEURON_AGE_CYCLES", s.che_min_neuron_age_cycles, 100, 50000);
        c.Unsigned("CHE_GROWTH_WARMUP_PREDICTIONS", s.che_growth_warmup_predictions, 200, 50000);
    } else if (std::any_of(std::begin(kTuningKeys), std::end(kTuningKeys),
                           [&](std::string_view k) { return c.Find(k) != nullptr; })) {
        c.Warn("Advanced CHE tuning keys present but ignored (engineering mode locked).");
    }
}

// Warnings quote file content, which may hold any bytes: they reach the log as valid UTF-8
// with control bytes spelled out.
void ConfigManager::QueueWarning(std::string text) {
    std::string clean;
    for (char c : korvalis::util::MakeValidUtf8(text)) {
        // Runs after MakeValidUtf8, so only single bytes below 0x20 and DEL are escaped: a tab
        // becomes \x09 and an ESC becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            clean += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            clean += c;
        }
    }
    warnings_.push_back(std::move(clean));
}

// Rebuilds the whole file from kTemplate. Each Key row takes its value from `raw` when present,
// otherwise the template default, and removes that key from `rest`; any keys left over go under
// kCustomHeading. Copying into std::map sorts those leftovers by key, so the output is stable.
// With raw {HTTP_PORT: 9000, FOO: 1}, HTTP_PORT=9000 sits in its template place and FOO=1 follows
// the heading.
std::vector<std::string> ConfigManager::BuildCanonicalLines(
    const std::unordered_map<std::string, std::string>& raw) {
    std::map<std::string, std::string> rest(raw.begin(), raw.end());
    std::vector<std::string> lines;
    lines.reserve(std::size(kTemplate) + 2 + rest.size());
    for (const auto& row : kTemplate) {
        switch (row.kind) {
            case TemplateRow::Comment:
                lines.emplace_back(row.text);
                break;
            case TemplateRow::Blank:
                lines.emplace_back();
                break;
            case TemplateRow::Key: {
                // The lookup is exact. WriteCanonicalConfig passes uppercased keys and
                // CreateDefaultConfig passes none, matching the template's uppercase names.
                auto it = rest.find(std::string(row.text));
                if (it != rest.end()) {
                    lines.push_back(fmt::format("{}={}", row.text, it->second));
                    rest.erase(it);
                } else {
                    lines.push_back(fmt::format("{}={}", row.text, row.value));
                }
                break;
            }
        }
    }
    if (!rest.empty()) {
        lines.emplace_back();
        lines.emplace_back(kCustomHeading);
        for (const auto& [k, v] : rest) lines.push_back(fmt::format("{}={}", k, v));
    }
    return lines;
}

// Every line, the last included, ends with LF in one buffer sized up front, and the text goes to
// WriteFileAtomic in a single call with mode 0644. `error` may be null, in which case the reason
// is dropped and only the false return reports the failure.
bool ConfigManager::WriteConfigLines(const fs::path& path, const std::vector<std::string>& lines,
                                     std::string* error) {
    std::string data;
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size() + 1;
    data.reserve(total);
    for (const auto& l : lines) {
        data += l;
        data += '\n';
    }
    korvalis::platform::FileError err;
    if (!korvalis::platform::WriteFileAtomic(path, data, &err, 0644)) {
        if (error) *error = "Failed to write config file: " + err.message;
        return false;
    }
    return true;
}

// Writes the template with every default. A create_directories failure is ignored here; if the
// folder really is missing, the write fails and is logged.
void ConfigManager::CreateDefaultConfig() const {
    std::error_code ec;
    fs::create_directories(config_path_.parent_path(), ec);
    std::string error;
    if (WriteConfigLines(config_path_, BuildCanonicalLines({}), &error)) {
        LogConfig(LogLevel::Info,
                  fmt::format("Created default configuration at '{}'.", config_path_.string()));
    } else {
        LogConfig(LogLevel::Warn, fmt::format("Failed to create default configuration at '{}': {}",
                                              config_path_.string(), error));
    }
}

// Uppercases the key before taking the lock, so lookups match the stored keys whatever their case:
// GetRaw("http_port") finds HTTP_PORT. Returns the raw trimmed text, even for values ApplySettings
// refused.
std::optional<std::string> ConfigManager::GetRaw(std::string_view key) const {
    std::string up = AsciiUpper(key);
    std::lock_guard lock(mutex_);
    auto it = raw_.find(up);
    if (it == raw_.end()) return std::nullopt;
    return it->second;
}

// Parses leading digits, so "8123abc" gives 8123; text without digits or outside int32 gives
// nullopt. The lock is taken only inside GetRaw.
std::optional<std::int32_t> ConfigManager::GetInt(std::string_view key) const {
    auto raw = GetRaw(key);
    if (!raw) return std::nullopt;
    return ParseSigned(*raw);
}

// Returns a copy taken under the lock, so the caller holds a consistent snapshot that later loads
// do not change.
ConfigSettings ConfigManager::GetSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool ConfigManager::LastReadSucceeded() const {
    std::lock_guard lock(mutex_);
    return last_read_ok_;
}

// Validates every update before touching anything, so one bad pair refuses the whole batch. The
// new file is raw_ from the last load plus the updates, not a fresh read from disk, and raw_ and
// settings_ are not changed here, so new values take effect only on the next Reload. Keys are
// uppercased, so two updates differing only in case compete for one line and the map's iteration
// order decides which wins.
bool ConfigManager::WriteCanonicalConfig(const std::unordered_map<std::string, std::string>& updates) {
    std::lock_guard lock(mutex_);
    try {
        for (const auto& [key, value] : updates) {
            if (!IsValidKey(key) || !IsValidValue(value)) {
                LogConfig(LogLevel::Warn,
                          fmt::format("Refusing configuration update: invalid key or value for '{}'.",
                                      Quoted(key)));
                return false;
            }
        }
        if (config_path_.empty()) {
            LogConfig(LogLevel::Warn, "Failed to write configuration: configuration not initialized");
            return false;
        }
        if (!last_read_ok_) {
            // Rewriting from an empty read would replace the user's settings with defaults.
            std::error_code ec;
            // A failed read is tolerated only when the file is confirmed absent. Any other stat
            // error counts as present and refuses the write.
            bool exists = fs::exists(fs::symlink_status(config_path_, ec));
            if (exists || (ec && ec != std::errc::no_such_file_or_directory)) {
                LogConfig(LogLevel::Warn,
                          fmt::format("Refusing to rewrite configuration '{}': its last read failed.",
                                      config_path_.string()));
                return false;
            }
        }
        auto working = raw_;
        for (const auto& [key, value] : updates) working[AsciiUpper(key)] = value;
        std::string error;
        if (!WriteConfigLines(config_path_, BuildCanonicalLines(working), &error)) {
            LogConfig(LogLevel::Warn, fmt::format("Failed to write configuration: {}", error));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LogConfig(LogLevel::Warn, fmt::format("Failed to write configuration: {}", e.what()));
        return false;
    }
}

fs::path ConfigManager::GetConfigPath() const {
    std::lock_guard lock(mutex_);
    return config_path_;
}

// Hands over the queued warnings and leaves the list empty, so each warning is taken only once;
// the next load clears the list in any case.
std::vector<std::string> ConfigManager::TakeWarnings() {
    std::lock_guard lock(mutex_);
    return std::exchange(warnings_, {});
}

}  // namespace Korvalis
