#include "logger.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace Korvalis {

namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, kLogComponentCount> kComponentNames = {
    "service_main", "service_engine", "che_engine", "database", "sensors", "http_server", "grpc_server", "network"};
}  // namespace

std::string_view LogLevelText(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Fatal: return "FATAL";
        case LogLevel::Off: return "OFF";
    }
    return "UNK";
}

std::string_view LogComponentName(LogComponent component) {
    auto id = static_cast<std::int32_t>(component);
    if (id < 0 || id >= static_cast<std::int32_t>(kLogComponentCount)) return {};
    return kComponentNames[static_cast<std::size_t>(id)];
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
    std::string up;
    for (char c : text) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i <= 6; ++i) {
        if (LogLevelText(static_cast<LogLevel>(i)) == up) return static_cast<LogLevel>(i);
    }
    if (up == "WARNING") return LogLevel::Warn;
    return std::nullopt;
}

Logger& Logger::GetInstance() {
    static Logger instance;
    return instance;
}

Logger::Logger() {
    for (auto& l : component_levels_) l.store(-1);
}

Logger::~Logger() = default;

bool Logger::ShouldLog(LogComponent component, LogLevel level) const {
    if (level == LogLevel::Off) return false;
    auto id = static_cast<std::int32_t>(component);
    std::int32_t threshold = global_level_.load(std::memory_order_relaxed);
    if (id >= 0 && id < static_cast<std::int32_t>(kLogComponentCount)) {
        std::int32_t slot = component_levels_[static_cast<std::size_t>(id)].load(std::memory_order_relaxed);
        if (slot >= 0) threshold = slot;
    }
    return static_cast<std::int32_t>(level) >= threshold;
}

std::string Logger::FormatTimestamp(std::chrono::system_clock::time_point tp) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(ms));
    return buf;
}

std::string Logger::SourceFileName(std::string_view file) {
    auto pos = file.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? file : file.substr(pos + 1));
}

std::string Logger::StripLeadingTimestamp(std::string_view message) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < message.size() && is_space(message[i])) ++i;
    if (message.size() - i < 25) return std::string(message);
    static constexpr std::string_view shape = "[dd.dd.dddd dd:dd:dd.ddd]";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        char c = message[i + k];
        if (shape[k] == 'd') {
            if (c < '0' || c > '9') return std::string(message);
        } else if (c != shape[k]) {
            return std::string(message);
        }
    }
    std::size_t j = i + shape.size();
    while (j < message.size() && is_space(message[j])) ++j;
    std::string out(message.substr(0, i));
    out.append(message.substr(j));
    return out;
}

fs::path Logger::BuildLogFilePath(const Sink& sink) const {
    if (sink.use_pid) return log_dir_ / fmt::format("{}_{}.log", sink.file_base, ::getpid());
    return log_dir_ / fmt::format("{}.log", sink.file_base);
}

void Logger::ReportOnce(const std::string& text) {
    if (!error_reported_.exchange(true)) {
        ::syslog(LOG_ERR, "%s", text.c_str());
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

void Logger::EnsureInitialized() {
    if (initialized_.load(std::memory_order_acquire)) return;
    std::lock_guard init_lock(init_mutex_);
    if (initialized_.load()) return;
    if (app_name_.empty()) app_name_ = "Korvalis";
    fs::path root;
    bool files;
    {
        std::lock_guard cfg(config_mutex_);
        root = root_;
        files = file_logging_;
    }
    if (root.empty()) root = fs::current_path() / "Korvalis";
    log_dir_ = root / "log";
    archive_dir_ = log_dir_ / "archived";
    if (files) {
        std::error_code ec;
        fs::create_directories(log_dir_, ec);
        if (ec) {
            ReportOnce(fmt::format("Failed to create log directory '{}': {}", log_dir_.string(), ec.message()));
            std::lock_guard cfg(config_mutex_);
            file_logging_ = false;
        }
        fs::create_directories(archive_dir_, ec);
        if (ec) {
            ReportOnce(
                fmt::format("Failed to create log archive directory '{}': {}", archive_dir_.string(), ec.message()));
            std::lock_guard cfg(config_mutex_);
            file_logging_ = false;
        }
    }
    sinks_.clear();
    for (std::size_t i = 0; i < kLogComponentCount; ++i) {
        auto s = std::make_unique<Sink>();
        s->id = static_cast<std::int32_t>(i);
        s->name = std::string(kComponentNames[i]);
        s->file_base = s->name;
        sinks_.push_back(std::move(s));
    }
    initialized_.store(true, std::memory_order_release);
}

void Logger::Log(LogComponent component, LogLevel level, std::string_view message,
                 const std::source_location& location) {
    try {
        if (!ShouldLog(component, level)) return;
        EnsureInitialized();
        auto id = static_cast<std::int32_t>(component);
        if (id < 0 || static_cast<std::size_t>(id) >= sinks_.size()) return;
        bool files, echo;
        std::uint64_t max_bytes, max_archives;
        {
            std::lock_guard cfg(config_mutex_);
            files = file_logging_;
            echo = console_echo_;
            max_bytes = max_file_bytes_ == 0 ? 2097152 : max_file_bytes_;
            max_archives = max_archives_ == 0 ? 10 : max_archives_;
        }
        std::string text = StripLeadingTimestamp(message);
        std::string line = fmt::format("[{}] [{}] [{}] [{}:{}] {}", FormatTimestamp(std::chrono::system_clock::now()),
                                       LogLevelText(level), kComponentNames[static_cast<std::size_t>(id)],
                                       SourceFileName(location.file_name()), location.line(), text);
        if (echo) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (level >= LogLevel::Warn) {
            ::syslog(level >= LogLevel::Error ? LOG_ERR : LOG_WARNING, "%s", text.c_str());
        }
        if (files) WriteToSink(*sinks_[static_cast<std::size_t>(id)], line, max_bytes, max_archives);
    } catch (...) {
        // A logging failure never reaches the caller.
    }
}

void Logger::WriteToSink(Sink& sink, const std::string& line, std::uint64_t max_bytes, std::uint64_t max_archives) {
    std::lock_guard lock(sink.mutex);
    if (sink.open_failed) {
        if (std::chrono::steady_clock::now() < sink.retry_time) return;
        sink.open_failed = false;
        error_reported_.store(false);
    }
    if (!sink.stream.is_open()) {
        std::error_code ec;
        fs::create_directories(log_dir_, ec);
        fs::create_directories(archive_dir_, ec);
        sink.current_path = BuildLogFilePath(sink);
        sink.stream.open(sink.current_path, std::ios::app);
        if (!sink.stream.is_open()) {
            sink.use_pid = true;
            sink.current_path = BuildLogFilePath(sink);
            sink.stream.clear();
            sink.stream.open(sink.current_path, std::ios::app);
        }
        if (!sink.stream.is_open()) {
            sink.open_failed = true;
            sink.retry_time = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            ReportOnce(fmt::format("Failed to open log file '{}'.", sink.current_path.string()));
            return;
        }
    }
    sink.stream << line << '\n';
    sink.stream.flush();
    std::error_code ec;
    auto size = fs::file_size(sink.current_path, ec);
    if (!ec && size >= max_bytes) RotateLocked(sink, max_archives);
}

void Logger::RotateLocked(Sink& sink, std::uint64_t max_archives) {
    sink.stream.close();
    auto secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tm);
    std::error_code ec;
    fs::path target = archive_dir_ / fmt::format("{}.log.{}.txt", sink.file_base, stamp);
    for (int n = 1; fs::exists(target, ec); ++n) {
        target = archive_dir_ / fmt::format("{}.log.{}_{}.txt", sink.file_base, stamp, n);
    }
    fs::rename(sink.current_path, target, ec);
    (void)max_archives;
}

fs::path Logger::GetLogDirectory() {
    EnsureInitialized();
    return log_dir_;
}

bool Logger::IsFileLoggingEnabled() {
    std::lock_guard cfg(config_mutex_);
    return file_logging_;
}

void Logger::SetLogRoot(const fs::path& root) {
    {
        std::lock_guard cfg(config_mutex_);
        root_ = root;
    }
    std::lock_guard init_lock(init_mutex_);
    sinks_.clear();
    log_dir_.clear();
    archive_dir_.clear();
    error_reported_.store(false);
    initialized_.store(false);
}

void Logger::SetAppName(const std::string& name) {
    std::lock_guard init_lock(init_mutex_);
    app_name_ = name.empty() ? "Korvalis" : name;
    if (const char* v = std::getenv("DEV_VERBOSE_CONSOLE")) {
        std::string s(v);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        if (s == "1" || s == "true" || s == "yes" || s == "on") {
            std::lock_guard cfg(config_mutex_);
            console_echo_ = true;
        }
    }
}

void Logger::SetGlobalLevel(LogLevel level) { global_level_.store(static_cast<std::int32_t>(level)); }

void Logger::SetComponentLevel(LogComponent component, std::optional<LogLevel> level) {
    auto id = static_cast<std::int32_t>(component);
    if (id < 0 || id >= static_cast<std::int32_t>(kLogComponentCount)) return;
    component_levels_[static_cast<std::size_t>(id)].store(level ? static_cast<std::int32_t>(*level) : -1);
}

void Logger::ResetComponentLevels() {
    for (auto& l : component_levels_) l.store(-1);
}

void Logger::SetConsoleEcho(bool enabled) {
    std::lock_guard cfg(config_mutex_);
    console_echo_ = enabled;
}

void Logger::SetFileLoggingEnabled(bool enabled) {
    std::lock_guard cfg(config_mutex_);
    file_logging_ = enabled;
    if (enabled) error_reported_.store(false);
}

void Logger::SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives) {
    std::lock_guard cfg(config_mutex_);
    if (max_bytes != 0) max_file_bytes_ = max_bytes;
    if (max_archives != 0) max_archives_ = max_archives;
}

namespace Logging {
void SetLogRoot(const fs::path& root) { Logger::GetInstance().SetLogRoot(root); }
void SetAppName(const std::string& name) { Logger::GetInstance().SetAppName(name); }
void SetGlobalLevel(LogLevel level) { Logger::GetInstance().SetGlobalLevel(level); }
void SetComponentLevel(LogComponent c, std::optional<LogLevel> l) { Logger::GetInstance().SetComponentLevel(c, l); }
void ResetComponentLevels() { Logger::GetInstance().ResetComponentLevels(); }
void SetConsoleEcho(bool enabled) { Logger::GetInstance().SetConsoleEcho(enabled); }
void SetFileLoggingEnabled(bool enabled) { Logger::GetInstance().SetFileLoggingEnabled(enabled); }
void SetRotationLimits(std::uint64_t b, std::uint64_t a) { Logger::GetInstance().SetRotationLimits(b, a); }
}  // namespace Logging

}  // namespace Korvalis
