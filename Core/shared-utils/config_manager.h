// Owner of korvalis.conf: reads it into raw values and one typed settings record, and
// rewrites it in canonical order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger.h"

namespace Korvalis {

struct ConfigSettings {
    LogLevel log_level = LogLevel::Info;
    bool log_to_files = true;
    bool enable_logging_v2 = true;
    bool dev_verbose_console = false;
    bool dev_sandbox = false;
    std::uint64_t max_log_size_bytes = 2097152;
    std::uint64_t max_archives = 10;
    std::string language = "en";
    std::string date_format = "dmy";
    char temp_unit = 'c';
    bool enable_alerts = true;
    bool enable_che_decision_pipeline = true;
    bool enable_che_v3_expansion = true;
    bool start_with_windows = true;
    bool show_tray_icon = true;
    bool minimize_to_tray = true;
    bool show_tooltips = true;
    std::uint32_t hardware_poll_ms = 1000;
    std::uint32_t process_poll_ms = 2000;
    std::int32_t cpu_temp_threshold = 80;
    std::int32_t gpu_temp_threshold = 85;
    double che_growth_threshold = 0.35;
    double che_prune_threshold = 0.01;
    double che_specialize_threshold = 0.5;
    std::uint32_t che_growth_cooldown_ms = 5000;
    std::uint32_t che_min_neuron_age_cycles = 500;
    std::uint32_t che_growth_warmup_predictions = 500;
    bool allow_advanced_che_tuning = false;
    std::string update_feed_root;
    std::string update_channel = "stable";
    std::unordered_map<LogComponent, LogLevel> component_log_levels;
    std::int32_t db_retain_smart_data_days = 30;
    std::int32_t db_retain_che_metrics_days = 0;
    std::int32_t db_retain_degradation_days = 0;
    std::int32_t db_retain_software_changes_days = 0;
    std::int32_t db_retain_sessions_days = 0;
    std::int32_t db_retain_che_pipeline_hours = 2;
    bool enable_smartctl = true;
    bool is_admin = true;
    // Members of this group may stop the service, change settings, start updates and act on
    // alerts from the local UI and API (root and the service's own user always may).
    std::string admin_group = "sudo";
    bool opportunistic_export_enable = true;
    std::uint32_t opportunistic_export_min_interval_s = 900;
    std::uint32_t opportunistic_export_max_per_day = 3;
    std::uint32_t cloud_connectivity_check_interval_s = 60;
    std::uint32_t cloud_connectivity_timeout_ms = 2000;
    std::int32_t cloud_connectivity_fresh_minutes = 5;
};

class ConfigManager {
  public:
    static ConfigManager& GetInstance();

    void Initialize(const std::filesystem::path& config_dir);
    bool Reload();
    std::optional<std::string> GetRaw(std::string_view key) const;
    std::optional<std::int32_t> GetInt(std::string_view key) const;
    ConfigSettings GetSettings() const;
    bool WriteCanonicalConfig(const std::unordered_map<std::string, std::string>& updates);

    std::filesystem::path GetConfigPath() const;
    std::vector<std::string> TakeWarnings();

    // Last read of the file succeeded (a rewrite is refused while the file exists and this is false).
    bool LastReadSucceeded() const;

    static std::vector<std::string> BuildCanonicalLines(
        const std::unordered_map<std::string, std::string>& raw);
    // Writes the lines with LF ends through a temporary file, fsync and rename. False (and `error`
    // filled) when any step fails; the old file is then untouched.
    static bool WriteConfigLines(const std::filesystem::path& path, const std::vector<std::string>& lines,
                                 std::string* error = nullptr);
    // Keys must match [A-Z0-9_]+ (after upper-casing); values may not hold CR, LF or NUL.
    static bool IsValidKey(std::string_view key);
    static bool IsValidValue(std::string_view value);

    // A fresh, uninitialised manager (tests only).
    static ConfigManager CreateForTesting();

    ConfigManager(ConfigManager&&) = delete;

  private:
    ConfigManager();
    void InitializeLocked(const std::filesystem::path& config_dir);
    bool LoadFromDisk();
    void CreateDefaultConfig() const;
    void ResetRecord();
    void ApplySettings();
    void QueueWarning(std::string text);

    mutable std::mutex mutex_;
    bool initialized_ = false;
    bool last_read_ok_ = false;
    std::filesystem::path config_dir_;
    std::filesystem::path config_path_;
    std::unordered_map<std::string, std::string> raw_;
    ConfigSettings settings_;
    std::vector<std::string> warnings_;
};

}  // namespace Korvalis
