// Process-wide category logger: one file per category under <root>/log, size rotation,
// optional console echo, warnings and errors copied to the system log.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace Korvalis {

enum class LogLevel : std::int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
    Off = 6
};

enum class LogComponent : std::int32_t {
    ServiceMain = 0,
    ServiceEngine = 1,
    CheEngine = 2,
    Database = 3,
    Sensors = 4,
    HttpServer = 5,
    GrpcServer = 6,
    Network = 7,
};

inline constexpr std::size_t kLogComponentCount = 8;

// "TRACE" .. "FATAL", "OFF"; "UNK" for any other value.
std::string_view LogLevelText(LogLevel level);
// "service_main" .. "network"; empty for an unknown id.
std::string_view LogComponentName(LogComponent component);
// Parses a level name (any case); nullopt when it names none.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

class Logger {
  public:
    // One category's file. Written only under its own mutex.
    struct Sink {
        std::int32_t id = 0;
        std::string name;
        std::string file_base;
        std::filesystem::path current_path;
        int fd = -1;             // O_APPEND descriptor of current_path, -1 while closed
        std::uint64_t size = 0;  // bytes in the file as last seen
        std::mutex mutex;
        bool use_pid = false;
        bool open_failed = false;
        bool in_failure = false;  // a failure was seen and no line was written since
        std::chrono::steady_clock::time_point retry_time{};
        std::chrono::steady_clock::time_point rotate_retry_time{};
    };

    static Logger& GetInstance();

    void Log(LogComponent component, LogLevel level, std::string_view message,
             const std::source_location& location = std::source_location::current());

    // Cheap level test, no lock and no initialisation.
    bool ShouldLog(LogComponent component, LogLevel level) const;

    std::filesystem::path GetLogDirectory();
    bool IsFileLoggingEnabled();
    LogLevel GetGlobalLevel() const { return static_cast<LogLevel>(global_level_.load()); }

    void SetLogRoot(const std::filesystem::path& root);
    void SetAppName(const std::string& name);
    void SetGlobalLevel(LogLevel level);
    void SetComponentLevel(LogComponent component, std::optional<LogLevel> level);
    void ResetComponentLevels();
    void SetConsoleEcho(bool enabled);
    void SetFileLoggingEnabled(bool enabled);
    void SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives);

    static std::string FormatTimestamp(std::chrono::system_clock::time_point tp);
    // $PROGRAMDATA/Korvalis when PROGRAMDATA is set, else the executable's folder.
    static std::filesystem::path DefaultLogRoot();
    // Moves `active` into `archive_dir` as "<base>.log.<DDMMYYYY-HHMMSS>[_n].txt" (a copy when the
    // move fails) and prunes that base's archives to the newest `max_archives`. True when the
    // file's content now lives in an archive.
    static bool RotateLogFile(const std::filesystem::path& archive_dir, const std::filesystem::path& active,
                              const std::string& archive_base, std::uint64_t max_archives);
    static std::string SourceFileName(std::string_view file);
    static std::string StripLeadingTimestamp(std::string_view message);
    std::filesystem::path BuildLogFilePath(const Sink& sink) const;

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

  private:
    Logger();
    void EnsureInitialized();
    void WriteToSink(Sink& sink, const std::string& line, std::uint64_t max_bytes,
                     std::uint64_t max_archives);
    void RotateLocked(Sink& sink, std::uint64_t max_archives);
    void ReportOnce(const std::string& text);
    bool OpenSink(Sink& sink);
    void CloseSink(Sink& sink);
    void FailSink(Sink& sink);
    std::string EventSourceName();
    std::filesystem::path LogDir() const;
    static std::filesystem::path FilePathIn(const std::filesystem::path& log_dir, const Sink& sink);
    std::filesystem::path ArchiveDir() const;

    std::string app_name_;
    std::mutex name_mutex_;  // leaf lock: guards event_name_ for the message path
    std::string event_name_ = "Korvalis";
    std::mutex init_mutex_;
    std::atomic<bool> initialized_{false};
    std::atomic<std::int32_t> global_level_{static_cast<std::int32_t>(LogLevel::Info)};
    std::filesystem::path root_;
    bool file_logging_ = true;
    bool console_echo_ = false;
    std::uint64_t max_file_bytes_ = 2097152;
    std::uint64_t max_archives_ = 10;
    std::mutex config_mutex_;
    // One per category for the logger's life: writers use a sink without holding the logger's
    // locks, so a new log root resets the sinks in place and never frees one.
    std::array<Sink, kLogComponentCount> sinks_;
    std::array<std::atomic<std::int32_t>, kLogComponentCount> component_levels_;
    mutable std::mutex dir_mutex_;  // leaf lock: guards the two folders below
    std::filesystem::path log_dir_;
    std::filesystem::path archive_dir_;
    std::atomic<bool> error_reported_{false};
};

namespace Logging {
void SetLogRoot(const std::filesystem::path& root);
void SetAppName(const std::string& name);
void SetGlobalLevel(LogLevel level);
void SetComponentLevel(LogComponent component, std::optional<LogLevel> level);
void ResetComponentLevels();
void SetConsoleEcho(bool enabled);
void SetFileLoggingEnabled(bool enabled);
void SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives);
}  // namespace Logging

}  // namespace Korvalis

// Formats and logs only when the level passes the filter:
//   KLOG(Sensors, Info, "[LHM] {} sensors", n);
#define KLOG(component, level, ...)                                                                         \
    do {                                                                                                    \
        auto& korvalis_logger_ = ::Korvalis::Logger::GetInstance();                                         \
        if (korvalis_logger_.ShouldLog(::Korvalis::LogComponent::component, ::Korvalis::LogLevel::level)) { \
            korvalis_logger_.Log(::Korvalis::LogComponent::component, ::Korvalis::LogLevel::level,          \
                                 ::fmt::format(__VA_ARGS__));                                               \
        }                                                                                                   \
    } while (0)
