/*
 * Tests the config manager against real files. Each test gets its own temporary folder, builds an
 * uninitialised manager with CreateForTesting, points Initialize at that folder, and then checks
 * four things: the bytes on disk, the raw values, the typed settings record and the queued
 * warnings. The cases cover creating the template when the file is missing, per-key parsing with
 * fallback to defaults, the engineering-mode gate on tuning keys, and tolerance of malformed
 * lines. They also cover rewrites that only take effect after Reload, and rewrites refused after a
 * failed read or a failed write.
 */
#include "config_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/files.h"

namespace Korvalis {
namespace fs = std::filesystem;

namespace {

// The exact text Initialize must write when no file exists. Later tests also use it as the
// expected head of every canonical rewrite, so the canonical layout with no custom keys must stay
// identical to it, byte for byte.
const char* const kTemplateText =
    "# Korvalis configuration file\n"
    "# Regenerated with grouped sections if missing.\n"
    "\n"
    "# === Networking & Streaming ===\n"
    "# HTTP_PORT: the local UI/API port, 1024 to 8140. A port above 8140 is not used (the search starts "
    "at 8123); a taken port gives way to the next free one, which is written back here and logged.\n"
    "HTTP_PORT=8123\n"
    "# GRPC_PORT is used by the desktop host to communicate with the service.\n"
    "GRPC_PORT=50051\n"
    "# UI_SSE_INTERVAL_MS controls how often telemetry events stream to the browser (milliseconds).\n"
    "UI_SSE_INTERVAL_MS=1000\n"
    "# ADMIN_GROUP: members may stop the service, change settings, start updates and act on alerts\n"
    "# from the local UI and API; root and the service's own user always may.\n"
    "ADMIN_GROUP=sudo\n"
    "\n"
    "# Updates feed is managed internally; not configurable here.\n"
    "\n"
    "# === CHE Cloud Export (guardrails) ===\n"
    "# Opportunistic exports send compact hourly rollups a bit earlier when high-signal events occur.\n"
    "# They are disabled automatically if limits are exceeded. Keep defaults unless instructed by support.\n"
    "OPPORTUNISTIC_EXPORT_ENABLE=true\n"
    "OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S=900\n"
    "OPPORTUNISTIC_EXPORT_MAX_PER_DAY=3\n"
    "\n"
    "# === Cloud Connectivity (status) ===\n"
    "# The UI cloud icon shows whether Korvalis Cloud is reachable recently.\n"
    "CLOUD_CONNECTIVITY_CHECK_INTERVAL_S=60\n"
    "CLOUD_CONNECTIVITY_TIMEOUT_MS=2000\n"
    "CLOUD_CONNECTIVITY_FRESH_MINUTES=5\n"
    "\n"
    "# === Database retention (days) ===\n"
    "# 0 means keep everything; set positive values to enable pruning.\n"
    "# SMART data keeps an anchor older than cutoff per drive.\n"
    "DB_RETAIN_SMART_DATA_DAYS=30\n"
    "DB_RETAIN_CHE_METRICS_DAYS=0\n"
    "DB_RETAIN_DEGRADATION_DAYS=0\n"
    "DB_RETAIN_SOFTWARE_CHANGES_DAYS=0\n"
    "DB_RETAIN_SESSIONS_DAYS=0\n"
    "# CHE pipeline retention (hours) for analytics table che_alert_pipeline.\n"
    "DB_RETAIN_CHE_PIPELINE_HOURS=2\n"
    "\n"
    "# === Logging ===\n"
    "# LOG_LEVEL sets the global minimum level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF).\n"
    "LOG_LEVEL=INFO\n"
    "# LOG_TO_FILES controls whether component logs write to disk.\n"
    "LOG_TO_FILES=true\n"
    "# ENABLE_LOGGING_V2 should remain true; disabling stops component log files entirely.\n"
    "ENABLE_LOGGING_V2=true\n"
    "# MAX_LOG_SIZE_MB and MAX_ARCHIVES control rotation limits.\n"
    "MAX_LOG_SIZE_MB=2\n"
    "MAX_ARCHIVES=10\n"
    "# DEV_VERBOSE_CONSOLE mirrors logs to the console (for debugging sessions).\n"
    "DEV_VERBOSE_CONSOLE=false\n"
    "# DEV_SANDBOX blocks privileged operations for development and testing.\n"
    "DEV_SANDBOX=false\n"
    "\n"
    "# Component-specific log levels (use GLOBAL to inherit LOG_LEVEL).\n"
    "# Options: TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF, GLOBAL.\n"
    "LOG_LEVEL_SERVICE_MAIN=GLOBAL\n"
    "LOG_LEVEL_SERVICE_ENGINE=GLOBAL\n"
    "LOG_LEVEL_CHE=GLOBAL\n"
    "LOG_LEVEL_DATABASE=GLOBAL\n"
    "LOG_LEVEL_SENSORS=GLOBAL\n"
    "LOG_LEVEL_HTTP_SERVER=GLOBAL\n"
    "LOG_LEVEL_GRPC_SERVER=GLOBAL\n"
    "LOG_LEVEL_NETWORK=GLOBAL\n"
    "\n"
    "# === Hardware Features ===\n"
    "# Enable SMART (smartctl) probing for disk health. Set to false if causing issues.\n"
    "ENABLE_SMARTCTL=true\n"
    "\n"
    "# === UI & Experience ===\n"
    "# Language codes: en (English), el (Greek).\n"
    "SHOW_TRAY_ICON=true\n"
    "START_WITH_WINDOWS=true\n"
    "MINIMIZE_TO_TRAY=true\n"
    "SHOW_TOOLTIPS=true\n"
    "LANGUAGE=en\n"
    "# DATE_FORMAT controls how dates are rendered in the UI: dmy, mdy, or ymd.\n"
    "DATE_FORMAT=dmy\n"
    "TEMP_UNIT=c\n"
    "\n"
    "# === Alerts & Thresholds ===\n"
    "ENABLE_ALERTS=true\n"
    "ENABLE_CHE_DECISION_PIPELINE=true\n"
    "ENABLE_CHE_V3_EXPANSION=true\n"
    "CPU_TEMP_THRESHOLD=80\n"
    "GPU_TEMP_THRESHOLD=85\n"
    "HARDWARE_POLL_MS=1000\n"
    "PROCESS_POLL_MS=2000\n"
    "\n"
    "# === Advanced CHE Evolution (engineering) ===\n"
    "# Enable ALLOW_ADVANCED_CHE_TUNING only for engineering scenarios.\n"
    "ALLOW_ADVANCED_CHE_TUNING=false\n"
    "CHE_GROWTH_THRESHOLD=0.35\n"
    "CHE_PRUNE_THRESHOLD=0.01\n"
    "CHE_SPECIALIZE_THRESHOLD=0.50\n"
    "CHE_GROWTH_COOLDOWN_MS=5000\n"
    "CHE_MIN_NEURON_AGE_CYCLES=500\n"
    "CHE_GROWTH_WARMUP_PREDICTIONS=500\n"
    "\n";

// Queued when the file holds advanced tuning keys while the gate is closed. The template itself
// holds those keys, so a freshly created file yields exactly this one warning.
const char* const kTuningNotice = "Advanced CHE tuning keys present but ignored (engineering mode locked).";

// Binary mode keeps CR bytes and raw high bytes intact, so comparisons against expected text are
// exact.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary and truncating, so the text lands exactly as given, CRLF and raw bytes included, and
// replaces any earlier content.
void WriteAll(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

class ConfigManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place, so after the call tmpl names the folder
        // it created.
        char tmpl[] = "/tmp/config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // File logging is switched off, and the engineering-mode variable is cleared so that a
        // value inherited from the shell cannot open the tuning gate.
        Logging::SetFileLoggingEnabled(false);
        ::unsetenv("KORVALIS_ENGINEERING_MODE");
    }
    // The variable is cleared again because EngineeringModeGate sets it; remove_all then deletes
    // the folder with whatever the test left there.
    void TearDown() override {
        ::unsetenv("KORVALIS_ENGINEERING_MODE");
        fs::remove_all(dir_);
    }
    // The file path the manager is expected to derive from the folder.
    fs::path conf() const { return dir_ / "korvalis.conf"; }

    fs::path dir_;
};

TEST_F(ConfigManagerTest, MissingFileIsCreatedFromTemplateByteForByte) {
    auto cm = ConfigManager::CreateForTesting();
    // No file exists yet, so Initialize writes the template and then reads it back.
    cm.Initialize(dir_);
    EXPECT_EQ(ReadAll(conf()), kTemplateText);
    // With an empty map, the static builder yields the full default layout, 100 lines in all.
    EXPECT_EQ(ConfigManager::BuildCanonicalLines({}).size(), 100u);
    // The template carries tuning keys while the gate is closed, so the tuning notice is the only
    // warning.
    EXPECT_EQ(cm.TakeWarnings(), std::vector<std::string>{kTuningNotice});
    EXPECT_TRUE(cm.LastReadSucceeded());
    // Keys are matched after upper-casing, so the lower-case http_port finds HTTP_PORT.
    EXPECT_EQ(cm.GetRaw("http_port"), "8123");
    EXPECT_EQ(cm.GetInt("HTTP_PORT"), 8123);

    // The defaults read back equal a fresh record's (but for the computed fields).
    ConfigSettings d;
    ConfigSettings s = cm.GetSettings();
    // Every category logs at INFO unless asked for more (TRACE and DEBUG are on request).
    EXPECT_EQ(s.log_level, LogLevel::Info);
    // MAX_LOG_SIZE_MB=2 becomes 2 × 1048576 = 2097152 bytes, the record's default.
    EXPECT_EQ(s.max_log_size_bytes, d.max_log_size_bytes);
    // The template writes 0.50, which reads back as 0.5.
    EXPECT_EQ(s.che_specialize_threshold, 0.5);
    // GLOBAL for every component adds no entry to the map; an empty map means every component
    // inherits LOG_LEVEL.
    EXPECT_TRUE(s.component_log_levels.empty());
    // The template has no update-feed key, yet the field is filled with an absolute path, so it is
    // one of the computed fields.
    EXPECT_FALSE(s.update_feed_root.empty());
    EXPECT_TRUE(fs::path(s.update_feed_root).is_absolute());

    // A second Initialize with another folder changes nothing.
    cm.Initialize(dir_ / "other");
    EXPECT_EQ(cm.GetConfigPath(), conf());
}

// A single config line, a predicate on the parsed record, and the one warning that line must
// produce.
struct ValueCase {
    std::string line;
    std::function<bool(const ConfigSettings&)> check;
    std::string warning;  // empty: none besides the tuning notice
};

TEST_F(ConfigManagerTest, KeyValueConversions) {
    auto field_default = [](const ConfigSettings& s) { return true; };
    // Each line becomes the whole file, so every other key is absent and keeps its default. A
    // rejected value also keeps the default and queues one warning. Worked cases:
    // MAX_LOG_SIZE_MB=0 is raised to 1048576 bytes and 5000 is capped at 1073741824, both
    // silently. MAX_ARCHIVES=-1 wraps to 4294967295 and then fails the 1-50 range. 99999999999 and
    // -2147483649 overflow their types and count as non-numeric. A unit suffix such as 1500ms is
    // accepted, but a trailing comment makes a boolean invalid.
    const ValueCase cases[] = {
        {"  log_level = debug  ", [](const ConfigSettings& s) { return s.log_level == LogLevel::Debug; }, ""},
        {"LOG_LEVEL=warning", [](const ConfigSettings& s) { return s.log_level == LogLevel::Warn; }, ""},
        {"LOG_LEVEL=loud", [](const ConfigSettings& s) { return s.log_level == LogLevel::Info; },
         "Invalid LOG_LEVEL value: 'loud'."},
        {"HARDWARE_POLL_MS=1500ms", [](const ConfigSettings& s) { return s.hardware_poll_ms == 1500; }, ""},
        {"HARDWARE_POLL_MS=100", [](const ConfigSettings& s) { return s.hardware_poll_ms == 1000; },
         "HARDWARE_POLL_MS value 100 out of range (250-600000)."},
        {"HARDWARE_POLL_MS=fast", [](const ConfigSettings& s) { return s.hardware_poll_ms == 1000; },
         "Invalid numeric value for HARDWARE_POLL_MS: 'fast'."},
        {"HARDWARE_POLL_MS=99999999999", [](const ConfigSettings& s) { return s.hardware_poll_ms == 1000; },
         "Invalid numeric value for HARDWARE_POLL_MS: '99999999999'."},
        {"ENABLE_ALERTS=true # keep", [](const ConfigSettings& s) { return s.enable_alerts; },
         "Invalid boolean value for ENABLE_ALERTS: 'true # keep'."},
        {"ENABLE_ALERTS=Off", [](const ConfigSettings& s) { return !s.enable_alerts; }, ""},
        {"ENABLE_ALERTS=", [](const ConfigSettings& s) { return s.enable_alerts; },
         "Invalid boolean value for ENABLE_ALERTS: ''."},
        {"LOG_LEVEL_CHE=global",
         [](const ConfigSettings& s) { return !s.component_log_levels.count(LogComponent::CheEngine); }, ""},
        {"LOG_LEVEL_CHE=LOUD",
         [](const ConfigSettings& s) { return !s.component_log_levels.count(LogComponent::CheEngine); },
         "Invalid LOG_LEVEL_CHE value: 'LOUD'."},
        {"LOG_LEVEL_SENSORS=debug",
         [](const ConfigSettings& s) {
             // at() throws when the Sensors entry is missing, so this check also proves the
             // override was stored.
             return s.component_log_levels.at(LogComponent::Sensors) == LogLevel::Debug;
         },
         ""},
        {"ENABLE_LOGGING_V2=false",
         [](const ConfigSettings& s) { return !s.log_to_files && !s.enable_logging_v2; },
         "ENABLE_LOGGING_V2=false; disabling file logging."},
        {"LANGUAGE=EL", [](const ConfigSettings& s) { return s.language == "el"; }, ""},
        {"LANGUAGE=de", [](const ConfigSettings& s) { return s.language == "en"; },
         "Unsupported LANGUAGE value: 'de'."},
        {"TEMP_UNIT=Fahrenheit", [](const ConfigSettings& s) { return s.temp_unit == 'f'; }, ""},
        {"TEMP_UNIT=k", [](const ConfigSettings& s) { return s.temp_unit == 'c'; },
         "Unsupported TEMP_UNIT value: 'k'."},
        {"TEMP_UNIT=", [](const ConfigSettings& s) { return s.temp_unit == 'c'; }, ""},
        {"DATE_FORMAT=YMD", [](const ConfigSettings& s) { return s.date_format == "ymd"; }, ""},
        {"DATE_FORMAT=iso", [](const ConfigSettings& s) { return s.date_format == "dmy"; },
         "Unsupported DATE_FORMAT value: 'iso'. Using 'dmy'."},
        {"MAX_LOG_SIZE_MB=0", [](const ConfigSettings& s) { return s.max_log_size_bytes == 1048576; }, ""},
        {"MAX_LOG_SIZE_MB=5000", [](const ConfigSettings& s) { return s.max_log_size_bytes == 1073741824; },
         ""},
        {"MAX_LOG_SIZE_MB=big", [](const ConfigSettings& s) { return s.max_log_size_bytes == 2097152; },
         "Invalid MAX_LOG_SIZE_MB value: 'big'."},
        {"MAX_ARCHIVES=-1", [](const ConfigSettings& s) { return s.max_archives == 10; },
         "MAX_ARCHIVES value 4294967295 out of range (1-50)."},
        {"DB_RETAIN_SMART_DATA_DAYS=-1",
         [](const ConfigSettings& s) { return s.db_retain_smart_data_days == 30; },
         "DB_RETAIN_SMART_DATA_DAYS value -1 out of range (0-36500)."},
        {"CLOUD_CONNECTIVITY_FRESH_MINUTES=+7",
         [](const ConfigSettings& s) { return s.cloud_connectivity_fresh_minutes == 7; }, ""},
        {"CPU_TEMP_THRESHOLD=-2147483649", [](const ConfigSettings& s) { return s.cpu_temp_threshold == 80; },
         "Invalid numeric value for CPU_TEMP_THRESHOLD: '-2147483649'."},
        {"CHE_GROWTH_THRESHOLD=0.45", [](const ConfigSettings& s) { return s.che_growth_threshold == 0.35; },
         kTuningNotice},
        {"ADMIN_GROUP=wheel", [](const ConfigSettings& s) { return s.admin_group == "wheel"; }, ""},
        {"ADMIN_GROUP=", [](const ConfigSettings& s) { return s.admin_group.empty(); }, ""},
        {"ADMIN_GROUP=adm sudo", [](const ConfigSettings& s) { return s.admin_group == "sudo"; },
         "Invalid ADMIN_GROUP value: 'adm sudo'. Using 'sudo'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        WriteAll(conf(), c.line + "\n");
        // A fresh manager is built for each case because Initialize acts only once per manager.
        auto cm = ConfigManager::CreateForTesting();
        cm.Initialize(dir_);
        EXPECT_TRUE(c.check(cm.GetSettings()));
        auto w = cm.TakeWarnings();
        if (c.warning.empty()) {
            // The first unexpected warning is streamed into the failure message so it shows which
            // text appeared.
            EXPECT_TRUE(w.empty()) << (w.empty() ? "" : w.front());
        } else {
            EXPECT_EQ(w, std::vector<std::string>{c.warning});
        }
    }
    (void)field_default;
}

// ALLOW_ADVANCED_CHE_TUNING=true is written in every case. The tuning values then apply when
// DEV_SANDBOX is true, or when the variable reads as yes, which " Yes " does, so it is trimmed and
// compared without case. Otherwise the values are dropped and the notice is queued.
TEST_F(ConfigManagerTest, EngineeringModeGate) {
    struct Case {
        const char* sandbox;
        const char* env;  // nullptr: unset
        double growth;
        bool notice;
        const char* extra;
    } cases[] = {
        {"true", nullptr, 0.45, false, ""},
        {"false", nullptr, 0.35, true, ""},
        {"false", " Yes ", 0.45, false, ""},
        {"false", "maybe", 0.35, true, ""},
        {"true", nullptr, 0.35, false, "CHE_PRUNE_THRESHOLD=0.1\nCHE_SPECIALIZE_THRESHOLD=2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sandbox) + "/" + (c.env ? c.env : "unset") + "/" + c.extra);
        if (c.env) {
            ::setenv("KORVALIS_ENGINEERING_MODE", c.env, 1);
        } else {
            ::unsetenv("KORVALIS_ENGINEERING_MODE");
        }
        // Cases with extra lines leave the growth key out, so growth stays at its 0.35 default.
        // The extra values then fail their ranges: 0.1 is above the 0.05 prune maximum and 2 is
        // above the 1 specialize maximum, giving one warning each in file order.
        std::string growth = *c.extra ? "" : "CHE_GROWTH_THRESHOLD=0.45\n";
        WriteAll(conf(), "ALLOW_ADVANCED_CHE_TUNING=true\nDEV_SANDBOX=" + std::string(c.sandbox) + "\n" +
                             growth + c.extra);
        auto cm = ConfigManager::CreateForTesting();
        cm.Initialize(dir_);
        EXPECT_DOUBLE_EQ(cm.GetSettings().che_growth_threshold, c.growth);
        auto w = cm.TakeWarnings();
        // When extra lines are present, only the two range warnings may appear; no tuning notice
        // is expected, because the sandbox opens the gate.
        if (*c.extra) {
            EXPECT_EQ(w,
                      (std::vector<std::string>{"CHE_PRUNE_THRESHOLD value 0.1 out of range (0.0005-0.05).",
                                                "CHE_SPECIALIZE_THRESHOLD value 2 out of range (0.1-1)."}));
        } else {
            EXPECT_EQ(w.size(), c.notice ? 1u : 0u);
        }
    }
}

TEST_F(ConfigManagerTest, MalformedFileLosesNothing) {
    // A 10 MiB line with no '=' checks that an oversized malformed line is reported with a
    // shortened quote instead of the whole text.
    std::string big(10u << 20, 'x');
    // "=5" has an empty key. A line without '=' is malformed. Blank and comment lines are skipped
    // silently. "A=1=2" splits at the first '='. For keys that differ only in case, the later one
    // wins. Spaces around the key and value are trimmed, CRLF ends are stripped, and a final line
    // without a newline is still read.
    std::string text =
        "=5\r\n"
        "just text\r\n"
        "bad\x01\xfftext\n"
        "   \r\n"
        "   # comment\r\n"
        "A=1=2\n"
        "dup=first\n"
        "DUP=second\n"
        "my_key = 5\n"
        "BIN=\x01\xff\xfe\n" +
        big + "\n" + "TAIL_NO_NEWLINE=yes";
    WriteAll(conf(), text);
    auto cm = ConfigManager::CreateForTesting();
    cm.Initialize(dir_);
    EXPECT_EQ(cm.GetRaw("A"), "1=2");
    EXPECT_EQ(cm.GetRaw("dup"), "second");
    EXPECT_EQ(cm.GetRaw("MY_KEY"), "5");
    EXPECT_EQ(cm.GetRaw("BIN"), "\x01\xff\xfe");
    EXPECT_EQ(cm.GetRaw("TAIL_NO_NEWLINE"), "yes");
    auto w = cm.TakeWarnings();
    // Exactly four warnings, in file order; the blank and comment lines add none.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "Skipping config entry with empty key.");
    EXPECT_EQ(w[1], "Ignoring malformed config line: 'just text'.");
    // Bytes from the file reach the log as valid UTF-8 with control bytes spelled out.
    EXPECT_EQ(w[2], "Ignoring malformed config line: 'bad\\x01\xEF\xBF\xBDtext'.");
    // Only the prefix is compared, because the 10 MiB line is cut short in the warning.
    EXPECT_EQ(w[3].rfind("Ignoring malformed config line: 'xxx", 0), 0u);
    EXPECT_LT(w[3].size(), 1024u);

    // The rewrite keeps unknown keys in the custom section, sorted, once.
    ASSERT_TRUE(cm.WriteCanonicalConfig({}));
    ASSERT_TRUE(cm.Reload());
    ASSERT_TRUE(cm.WriteCanonicalConfig({}));
    std::string out = ReadAll(conf());
    // CR bytes read from the old file must not survive into the rewrite.
    EXPECT_EQ(out.find('\r'), std::string::npos);
    // Unknown keys follow the template under one header, upper-cased and sorted, with their raw
    // bytes copied unchanged.
    std::string custom = std::string(kTemplateText) +
                         "\n# === Custom overrides preserved from previous versions ===\n"
                         "A=1=2\nBIN=\x01\xff\xfe\nDUP=second\nMY_KEY=5\nTAIL_NO_NEWLINE=yes\n";
    EXPECT_EQ(out, custom);
}

TEST_F(ConfigManagerTest, UpdatesAreCheckedAndNeedReload) {
    auto cm = ConfigManager::CreateForTesting();
    cm.Initialize(dir_);
    // Update keys are upper-cased. HTTP_PORT is replaced where it stands, while the unknown keys
    // go to the custom section in sorted order.
    ASSERT_TRUE(cm.WriteCanonicalConfig({{"http_port", "8125"}, {"custom_b", "2"}, {"CUSTOM_A", "1"}}));
    // Writing does not refresh the values held in memory.
    EXPECT_EQ(cm.GetRaw("HTTP_PORT"), "8123");  // not current until Reload
    std::string out = ReadAll(conf());
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The count is the 100 template lines, then a blank line, the custom header and the 2 custom
    // keys, which makes 104.
    ASSERT_EQ(lines.size(), 104u);
    // HTTP_PORT sits at index 5, after the four header and section lines and its own comment line.
    EXPECT_EQ(lines[5], "HTTP_PORT=8125");
    EXPECT_EQ(lines[102], "CUSTOM_A=1");
    EXPECT_EQ(lines[103], "CUSTOM_B=2");
    ASSERT_TRUE(cm.Reload());
    EXPECT_EQ(cm.GetInt("HTTP_PORT"), 8125);

    // Injection attempts and bad keys are refused without touching the file.
    const std::pair<std::string, std::string> refused[] = {
        {"LANGUAGE", "en\nLOG_LEVEL=TRACE"},
        {"LANGUAGE", "en\rX=1"},
        {"LANGUAGE", std::string("en\0x", 4)},
        {"BAD KEY", "1"},
        {"A=B", "1"},
        {"", "1"},
        {"K\n", "1"},
        {"#X", "1"},
    };
    // Values containing CR, LF or NUL would smuggle extra lines into the file. The bad keys fail
    // the [A-Z0-9_]+ rule. In every case the whole update is refused and the file stays
    // byte-identical.
    for (const auto& [k, v] : refused) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(cm.WriteCanonicalConfig({{k, v}}));
        EXPECT_EQ(ReadAll(conf()), out);
    }
    // Lower case passes because keys are checked after upper-casing.
    EXPECT_TRUE(ConfigManager::IsValidKey("lower_ok_9"));
}

TEST_F(ConfigManagerTest, FailedReadBlocksRewrite) {
    WriteAll(conf(), "LOG_LEVEL=DEBUG\nMY_SETTING=keep\n");
    auto cm = ConfigManager::CreateForTesting();
    cm.Initialize(dir_);
    ASSERT_EQ(cm.GetSettings().log_level, LogLevel::Debug);

    // Make the file unreadable (a folder in its place reads as an error even for root).
    fs::rename(conf(), dir_ / "saved.conf");
    // A folder in place of the file means the file exists but cannot be read.
    fs::create_directory(conf());
    // The failed read clears the raw values but keeps the last good settings record.
    EXPECT_FALSE(cm.Reload());
    EXPECT_FALSE(cm.GetRaw("LOG_LEVEL"));
    EXPECT_EQ(cm.GetSettings().log_level, LogLevel::Debug);  // record kept
    // The rewrite is refused because the file exists and the last read failed; otherwise the
    // defaults would replace settings that could not be read.
    EXPECT_FALSE(cm.WriteCanonicalConfig({{"HTTP_PORT", "8124"}}));
    EXPECT_TRUE(fs::is_directory(conf()));

    // The deleted file may be written again from defaults: nothing is lost.
    fs::remove(conf());
    // A missing file also counts as a failed read.
    EXPECT_FALSE(cm.Reload());
    // The rewrite is allowed here because no file exists.
    EXPECT_TRUE(cm.WriteCanonicalConfig({}));

    // Once a read succeeds again, rewrites are allowed.
    fs::rename(dir_ / "saved.conf", conf());
    ASSERT_TRUE(cm.Reload());
    EXPECT_TRUE(cm.WriteCanonicalConfig({}));
    // The custom key from the restored file survives the rewrite.
    EXPECT_NE(ReadAll(conf()).find("MY_SETTING=keep"), std::string::npos);
}

TEST_F(ConfigManagerTest, WriteFailureReportsFalseAndKeepsFile) {
    auto cm = ConfigManager::CreateForTesting();
    cm.Initialize(dir_);
    std::string before = ReadAll(conf());
    std::string error;
    // The parent folder is missing, so the temporary file cannot be created and the error starts
    // with the fixed prefix.
    EXPECT_FALSE(ConfigManager::WriteConfigLines(dir_ / "missing" / "korvalis.conf", {"A=1"}, &error));
    EXPECT_EQ(error.rfind("Failed to write config file: ", 0), 0u);
    // Root ignores permission bits, so this part runs only for other users.
    if (::geteuid() != 0) {
        ::chmod(dir_.c_str(), 0500);
        EXPECT_FALSE(cm.WriteCanonicalConfig({{"HTTP_PORT", "9000"}}));
        ::chmod(dir_.c_str(), 0700);
        EXPECT_EQ(ReadAll(conf()), before);
    }
}

TEST_F(ConfigManagerTest, UnreadableFolderThrowsThenFallsBack) {
    // The existence check's error reaches the caller and leaves the manager uninitialised.
    fs::path file_as_dir = dir_ / "plainfile";
    WriteAll(file_as_dir, "x");
    auto cm = ConfigManager::CreateForTesting();
    // The folder given is a regular file, so checking for the config inside it fails and throws.
    EXPECT_THROW(cm.Initialize(file_as_dir), fs::filesystem_error);
    EXPECT_TRUE(cm.GetConfigPath().empty());
    // The failed call left the manager uninitialised, so this later call still takes effect.
    cm.Initialize(dir_);
    EXPECT_EQ(cm.GetConfigPath(), conf());
}

TEST_F(ConfigManagerTest, CrLfFilesReadAndRewriteWithLf) {
    WriteAll(conf(), "LOG_LEVEL=ERROR\r\nLANGUAGE=el\r\n");
    auto cm = ConfigManager::CreateForTesting();
    cm.Initialize(dir_);
    // The CR is stripped before parsing; "ERROR\r" would otherwise be an invalid level.
    EXPECT_EQ(cm.GetSettings().log_level, LogLevel::Error);
    EXPECT_EQ(cm.GetRaw("LANGUAGE"), "el");
    ASSERT_TRUE(cm.WriteCanonicalConfig({}));
    EXPECT_EQ(ReadAll(conf()).find('\r'), std::string::npos);
}

}  // namespace Korvalis
