/*
 * Process-wide logger that writes one file per category. Log first checks the level without taking
 * any lock. It then sets up the log folders once, builds the line "[yyyy-mm-dd HH:MM:SS.mmm]
 * [LEVEL] [category] [file:line] text", and may echo it to stdout. Warnings and errors are also
 * sent to the system event reporter, and the line is appended to the category's Sink under that
 * sink's own mutex. A file that reaches the size limit is moved into log/archived, and old
 * archives are pruned. SetLogRoot clears the folders and resets every sink in place, so the next
 * Log call initialises again. I/O failures are reported once until a write succeeds again.
 */
#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>

#include "log_timestamp.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "platform/text_parse.h"

namespace Korvalis {

namespace fs = std::filesystem;

namespace {
// Indexed by LogComponent value, so the order must match the enum. These names also serve as sink
// names and file bases, so Sensors writes "sensors.log".
constexpr std::array<std::string_view, kLogComponentCount> kComponentNames = {
    "service_main", "service_engine", "che_engine",  "database",
    "sensors",      "http_server",    "grpc_server", "network"};
}  // namespace

std::string_view LogLevelText(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
        case LogLevel::Off:
            return "OFF";
    }
    // Reached when a LogLevel holds an integer outside the enumerators, for example one made by a
    // cast.
    return "UNK";
}

std::string_view LogComponentName(LogComponent component) {
    auto id = static_cast<std::int32_t>(component);
    // The enum carries a full int32, so a cast value such as 8 or -1 is rejected here before the
    // array is indexed.
    if (id < 0 || id >= static_cast<std::int32_t>(kLogComponentCount)) return {};
    return kComponentNames[static_cast<std::size_t>(id)];
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
    const std::string up = korvalis::platform::AsciiUpper(text);
    // Walks the values 0..6, Trace through Off, so "off" in any case parses to Off; "warning" is
    // accepted as an extra spelling of Warn.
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
    // -1 means no level is set for that category, so ShouldLog falls back to the global level.
    for (auto& l : component_levels_) l.store(-1);
    for (std::size_t i = 0; i < kLogComponentCount; ++i) {
        sinks_[i].id = static_cast<std::int32_t>(i);
        sinks_[i].name = std::string(kComponentNames[i]);
        // The file base starts as the category name; OpenSink may later switch the sink to a
        // pid-suffixed name.
        sinks_[i].file_base = sinks_[i].name;
    }
}

Logger::~Logger() {
    for (auto& s : sinks_) CloseSink(s);
}

fs::path Logger::LogDir() const {
    std::lock_guard lock(dir_mutex_);
    return log_dir_;
}

fs::path Logger::ArchiveDir() const {
    std::lock_guard lock(dir_mutex_);
    return archive_dir_;
}

// A category level overrides the global one in either direction. With the global level at Info (2)
// and Sensors set to Debug (1), a Debug line passes. With a category set to Off (6), even Fatal
// (5) fails. Requests at level Off are never logged.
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
    return FormatLocalTime(tp, LocalTimeFormat::kIsoMillis);
}

std::string Logger::SourceFileName(std::string_view file) {
    auto pos = file.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? file : file.substr(pos + 1));
}

std::string Logger::StripLeadingTimestamp(std::string_view message) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    std::size_t i = 0;
    while (i < message.size() && is_space(message[i])) ++i;
    // 25 is the length of the bracketed stamp below; a shorter remainder cannot hold one and is
    // returned unchanged.
    if (message.size() - i < 25) return std::string(message);
    // Each 'd' accepts any digit and every other character must match exactly. This is the shape
    // FormatLogTimestamp produces.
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
    // Whitespace before the stamp is kept, while the stamp and any whitespace after it are
    // dropped: "  [06.03.2025 02:07:09.045]  hi" becomes "  hi".
    std::string out(message.substr(0, i));
    out.append(message.substr(j));
    return out;
}

fs::path Logger::BuildLogFilePath(const Sink& sink) const { return FilePathIn(LogDir(), sink); }

fs::path Logger::FilePathIn(const fs::path& log_dir, const Sink& sink) {
    // use_pid is set only after opening the plain name failed, which gives, for example,
    // "sensors_4242.log" for process 4242.
    if (sink.use_pid) return log_dir / fmt::format("{}_{}.log", sink.file_base, ::getpid());
    return log_dir / fmt::format("{}.log", sink.file_base);
}

fs::path Logger::DefaultLogRoot() {
    // A non-empty PROGRAMDATA comes first, then the program's folder, then the current directory.
    // The result is an empty path if even that lookup fails.
    if (const char* env = std::getenv("PROGRAMDATA"); env != nullptr && *env != '\0') {
        return fs::path(env) / "Korvalis";
    }
    fs::path dir = korvalis::platform::ProgramDir();
    if (!dir.empty()) return dir;
    std::error_code ec;
    return fs::current_path(ec);
}

std::string Logger::EventSourceName() {
    std::lock_guard lock(name_mutex_);
    return event_name_;
}

void Logger::ReportOnce(const std::string& text) {
    // exchange lets only the first caller through until the flag is cleared again by a successful
    // write after a failure, by SetLogRoot, or by SetFileLoggingEnabled(true). The text also goes
    // straight to the stderr descriptor.
    if (!error_reported_.exchange(true)) {
        korvalis::platform::ReportEvent(EventSourceName(), korvalis::platform::EventType::Error, text);
        std::string line = text + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }
}

void Logger::EnsureInitialized() {
    // Fast path. The acquire load pairs with the release store at the end, so a thread that sees
    // true also sees log_dir_ and archive_dir_ filled in.
    if (initialized_.load(std::memory_order_acquire)) return;
    std::lock_guard init_lock(init_mutex_);
    // Checked again under the lock, because another thread may have finished initialising while
    // this one waited.
    if (initialized_.load()) return;
    // Used when SetAppName was never called; the event source name follows it.
    if (app_name_.empty()) {
        app_name_ = "Korvalis";
        std::lock_guard name_lock(name_mutex_);
        event_name_ = app_name_;
    }
    fs::path root;
    bool files;
    {
        std::lock_guard cfg(config_mutex_);
        root = root_;
        files = file_logging_;
    }
    // An empty root, whether never set or set to empty, falls back to DefaultLogRoot.
    if (root.empty()) root = DefaultLogRoot();
    const fs::path log_dir = root / "log";
    const fs::path archive_dir = log_dir / "archived";
    {
        std::lock_guard lock(dir_mutex_);
        log_dir_ = log_dir;
        archive_dir_ = archive_dir;
    }
    // If either folder cannot be created, file logging is turned off in the config. Log reads that
    // flag on every call, so later lines skip files until SetFileLoggingEnabled(true) is called.
    if (files) {
        std::error_code ec;
        fs::create_directories(log_dir, ec);
        if (ec) {
            ReportOnce(
                fmt::format("Failed to create log directory '{}': {}", log_dir.string(), ec.message()));
            std::lock_guard cfg(config_mutex_);
            file_logging_ = false;
        }
        ec.clear();
        fs::create_directories(archive_dir, ec);
        if (ec) {
            ReportOnce(fmt::format("Failed to create log archive directory '{}': {}", archive_dir.string(),
                                   ec.message()));
            std::lock_guard cfg(config_mutex_);
            file_logging_ = false;
        }
    }
    // Set even after a folder failure, so the failure is not retried on every line.
    initialized_.store(true, std::memory_order_release);
}

namespace {

// The shared local-time text of the current second, cached per thread, plus milliseconds. The
// cache is a plain array: the main thread's thread_local objects are destroyed before static
// destructors run, and those may still log (a singleton saving its state at exit).
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point tp) {
    // Kept per thread, so no lock is needed. The date-time text is rebuilt only when the second
    // changes, and only the milliseconds are added each time.
    thread_local std::time_t cached_second = -1;
    thread_local char cached_text[64];
    thread_local std::size_t cached_size = 0;
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    if (t != cached_second) {
        const std::string text = FormatLocalTime(secs, LocalTimeFormat::kIso);
        cached_size = std::min(text.size(), sizeof(cached_text));
        std::memcpy(cached_text, text.data(), cached_size);
        cached_second = t;
    }
    out.append(cached_text, cached_size);
    // ms is 0..999 and is written as three digits: 45 becomes ".045".
    char frac[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), 0};
    out.append(frac, 4);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    // write may store only part of the buffer, so the loop advances until everything is written.
    // EINTR retries; any other error returns false and leaves the rest unwritten.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void Logger::Log(LogComponent component, LogLevel level, std::string_view message,
                 const std::source_location& location) {
    try {
        // Repeated here because Log can be called directly and not only through KLOG, which checks
        // first.
        if (!ShouldLog(component, level)) return;
        EnsureInitialized();
        auto id = static_cast<std::int32_t>(component);
        // ShouldLog lets unknown ids through on the global level, so this check keeps the sinks_
        // and name lookups in range.
        if (id < 0 || static_cast<std::size_t>(id) >= kLogComponentCount) return;
        bool files, echo;
        std::uint64_t max_bytes, max_archives;
        {
            std::lock_guard cfg(config_mutex_);
            files = file_logging_;
            echo = console_echo_;
            // A stored zero falls back to the defaults of 2097152 bytes and 10 archives.
            max_bytes = max_file_bytes_ == 0 ? 2097152 : max_file_bytes_;
            max_archives = max_archives_ == 0 ? 10 : max_archives_;
        }
        // A stamp already embedded in the message is removed, because the line gets its own stamp
        // below.
        std::string text = StripLeadingTimestamp(message);
        std::string line;
        std::string_view file = location.file_name();
        // Same directory stripping as SourceFileName, done on the view without allocating.
        if (auto pos = file.find_last_of("/\\"); pos != std::string_view::npos) file.remove_prefix(pos + 1);
        line.reserve(64 + file.size() + text.size());
        line += '[';
        AppendTimestamp(line, std::chrono::system_clock::now());
        line += "] [";
        line += LogLevelText(level);
        line += "] [";
        line += kComponentNames[static_cast<std::size_t>(id)];
        line += "] [";
        line += file;
        line += ':';
        fmt::format_to(std::back_inserter(line), "{}", location.line());
        line += "] ";
        line += text;
        line += '\n';
        // The console copy is flushed at once, so it keeps pace with the file copy.
        if (echo) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        // Warn is sent as a warning event, while Error and Fatal are sent as error events. This
        // happens whether or not files or the console are in use.
        if (level >= LogLevel::Warn) {
            korvalis::platform::ReportEvent(EventSourceName(),
                                            level >= LogLevel::Error ? korvalis::platform::EventType::Error
                                                                     : korvalis::platform::EventType::Warning,
                                            text);
        }
        // The config was copied under config_mutex_ and that lock is already released, so the file
        // write holds only this sink's mutex.
        if (files) WriteToSink(sinks_[static_cast<std::size_t>(id)], line, max_bytes, max_archives);
    } catch (...) {
        // A logging failure never reaches the caller.
    }
}

bool Logger::OpenSink(Sink& sink) {
    std::error_code ec;
    const fs::path log_dir = LogDir();
    const fs::path archive_dir = ArchiveDir();
    // SetLogRoot clears the folder until the next EnsureInitialized runs; a line that arrives in
    // that window is not written.
    if (log_dir.empty()) return false;  // a new log root is being set up; the line is dropped
    if (!fs::exists(log_dir, ec)) fs::create_directories(log_dir, ec);
    // Both folders are created again here in case they were removed after initialisation.
    if (!fs::exists(archive_dir, ec)) fs::create_directories(archive_dir, ec);
    sink.current_path = FilePathIn(log_dir, sink);
    sink.fd = ::open(sink.current_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The pid-suffixed name is tried once. use_pid stays set until SetLogRoot resets the sink, so
    // later opens and rotations keep that name.
    if (sink.fd < 0 && !sink.use_pid) {
        sink.use_pid = true;
        sink.current_path = FilePathIn(log_dir, sink);
        sink.fd = ::open(sink.current_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (sink.fd < 0) {
        FailSink(sink);
        ReportOnce(fmt::format("Failed to open log file '{}'.", sink.current_path.string()));
        return false;
    }
    struct stat st {};
    // The size is read from the file because O_APPEND adds to existing content, and that content
    // counts toward the rotation limit.
    sink.size = ::fstat(sink.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void Logger::CloseSink(Sink& sink) {
    if (sink.fd >= 0) ::close(sink.fd);
    sink.fd = -1;
}

// The descriptor is closed, and open_failed blocks writes for 10 seconds. in_failure stays set
// until a line is written, which re-arms ReportOnce.
void Logger::FailSink(Sink& sink) {
    CloseSink(sink);
    sink.open_failed = true;
    sink.in_failure = true;
    sink.retry_time = std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

void Logger::WriteToSink(Sink& sink, const std::string& line, std::uint64_t max_bytes,
                         std::uint64_t max_archives) {
    std::lock_guard lock(sink.mutex);
    // Once retry_time has passed, the flag is cleared and the open is attempted again.
    if (sink.open_failed) {
        if (std::chrono::steady_clock::now() < sink.retry_time) return;
        sink.open_failed = false;
    }
    if (sink.fd < 0 && !OpenSink(sink)) return;
    if (!WriteAll(sink.fd, line.data(), line.size())) {
        FailSink(sink);
        ReportOnce(fmt::format("Failed writing to log file '{}'.", sink.current_path.string()));
        return;
    }
    if (sink.in_failure) {
        // Recovered: a later outage is reported again.
        sink.in_failure = false;
        // ReportOnce is re-armed, so the next outage is reported.
        error_reported_.store(false);
    }
    sink.size += line.size();
    // Rotation happens after the write that crosses the limit. With a limit of 2097152, a file at
    // 2097100 bytes that gets a 60-byte line rotates at 2097160.
    if (sink.size >= max_bytes) {
        auto now = std::chrono::steady_clock::now();
        // rotate_retry_time is set only after a failed archive, so a failed rotation is retried at
        // most once every 10 seconds.
        if (now >= sink.rotate_retry_time) RotateLocked(sink, max_archives);
    }
}

void Logger::RotateLocked(Sink& sink, std::uint64_t max_archives) {
    const fs::path archive_dir = ArchiveDir();
    if (archive_dir.empty()) return;  // a new log root is being set up; it resets this sink
    CloseSink(sink);
    // The base matches the active file name without ".log", so both the archive names and the
    // pruning pattern belong to this file.
    std::string base = sink.use_pid ? fmt::format("{}_{}", sink.file_base, ::getpid()) : sink.file_base;
    bool archived = RotateLogFile(archive_dir, sink.current_path, base, max_archives);
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (archived) {
        // The file is emptied only when its content is already in an archive. After a copy whose
        // removal failed, this truncation clears the old lines.
        flags |= O_TRUNC;
    } else {
        // Keep the lines: the file grows past the limit until a later rotation succeeds.
        sink.rotate_retry_time = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }
    sink.fd = ::open(sink.current_path.c_str(), flags, 0644);
    if (sink.fd < 0) {
        FailSink(sink);
        ReportOnce(fmt::format("Failed to reopen log file '{}' after rotation.", sink.current_path.string()));
        return;
    }
    struct stat st {};
    // Re-read from the file: 0 after a truncation, or the whole retained content after a failed
    // archive.
    sink.size = ::fstat(sink.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool Logger::RotateLogFile(const fs::path& archive_dir, const fs::path& active,
                           const std::string& archive_base, std::uint64_t max_archives) {
    std::error_code ec;
    // For example "05032025-210709"; see the kFileStamp shape.
    const std::string stamp = FormatLocalTime(std::chrono::system_clock::now(), LocalTimeFormat::kFileStamp);
    fs::create_directories(archive_dir, ec);
    fs::path target = archive_dir / fmt::format("{}.log.{}.txt", archive_base, stamp);
    // A second rotation within the same second keeps the earlier archive.
    for (int n = 1; fs::exists(fs::symlink_status(target, ec)) && n < 10000; ++n) {
        target = archive_dir / fmt::format("{}.log.{}_{}.txt", archive_base, stamp, n);
    }
    bool archived = false;
    ec.clear();
    fs::rename(active, target, ec);
    if (!ec) {
        archived = true;
    } else {
        ec.clear();
        // Copying is the fallback when the rename fails. If removing the original then fails,
        // RotateLocked still truncates it because archived is true.
        if (fs::copy_file(active, target, fs::copy_options::overwrite_existing, ec) && !ec) {
            archived = true;
            fs::remove(active, ec);
        }
    }

    try {
        const std::string prefix = archive_base + ".log.";
        struct Archive {
            fs::path path;
            fs::file_time_type mtime;
            bool has_time;
        };
        std::vector<Archive> archives;
        for (const auto& entry : fs::directory_iterator(archive_dir)) {
            std::error_code e2;
            if (!entry.is_regular_file(e2)) continue;
            std::string name = entry.path().filename().string();
            // Only regular files named "<base>.log.*.txt" count, so other categories' archives and
            // pid-named ones are not touched.
            if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".txt")) {
                continue;
            }
            auto t = fs::last_write_time(entry.path(), e2);
            archives.push_back({entry.path(), t, !e2});
        }
        // Newest first by modification time, falling back to descending name when either time is
        // unknown or the times are equal. With 12 archives and a limit of 10, the last two after
        // sorting are removed, and that set includes the archive just made.
        if (archives.size() > max_archives) {
            std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
                if (a.has_time && b.has_time && a.mtime != b.mtime) return a.mtime > b.mtime;
                return a.path.string() > b.path.string();
            });
            for (std::size_t i = static_cast<std::size_t>(max_archives); i < archives.size(); ++i) {
                std::error_code e3;
                fs::remove(archives[i].path, e3);
            }
        }
    } catch (...) {
        // Pruning ends silently; the archive itself stands.
    }
    return archived;
}

fs::path Logger::GetLogDirectory() {
    // Initialises first so the folder is known even before any line is logged.
    EnsureInitialized();
    return LogDir();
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
    // Holding init_mutex_ stops EnsureInitialized from filling in the folders while the sinks are
    // still being reset.
    std::lock_guard init_lock(init_mutex_);
    // The folders go first: a writer that opens a file after this drops its line, and one that
    // opened a file in the old root before it has that file closed by the reset below.
    {
        std::lock_guard lock(dir_mutex_);
        log_dir_.clear();
        archive_dir_.clear();
    }
    for (auto& s : sinks_) {
        // Each sink's mutex is taken in turn, so a writer either finishes with its old descriptor
        // first or reopens afterwards under the new root.
        std::lock_guard sink_lock(s.mutex);
        CloseSink(s);
        s.current_path.clear();
        s.size = 0;
        s.use_pid = false;
        s.open_failed = false;
        s.in_failure = false;
        s.retry_time = {};
        s.rotate_retry_time = {};
    }
    error_reported_.store(false);
    // The next Log call or GetLogDirectory call runs EnsureInitialized with the new root.
    initialized_.store(false);
}

void Logger::SetAppName(const std::string& name) {
    std::lock_guard init_lock(init_mutex_);
    app_name_ = name.empty() ? "Korvalis" : name;
    {
        std::lock_guard name_lock(name_mutex_);
        event_name_ = app_name_;
    }
    // Read only when an app name is set, and it can only switch the echo on, never off.
    if (const char* v = std::getenv("DEV_VERBOSE_CONSOLE")) {
        const std::string s = korvalis::platform::AsciiLower(v);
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
    // nullopt stores -1, which returns the category to the global level.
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
    // Re-enabling file logging also re-arms ReportOnce, so a new failure is reported again.
    if (enabled) error_reported_.store(false);
}

void Logger::SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives) {
    std::lock_guard cfg(config_mutex_);
    // A zero argument leaves that limit as it was, so either limit can be changed on its own.
    if (max_bytes != 0) max_file_bytes_ = max_bytes;
    if (max_archives != 0) max_archives_ = max_archives;
}

namespace Logging {
// These free functions forward to the singleton, so callers and tests can configure the logger
// without fetching it first.
void SetLogRoot(const fs::path& root) { Logger::GetInstance().SetLogRoot(root); }
void SetAppName(const std::string& name) { Logger::GetInstance().SetAppName(name); }
void SetGlobalLevel(LogLevel level) { Logger::GetInstance().SetGlobalLevel(level); }
void SetComponentLevel(LogComponent c, std::optional<LogLevel> l) {
    Logger::GetInstance().SetComponentLevel(c, l);
}
void ResetComponentLevels() { Logger::GetInstance().ResetComponentLevels(); }
void SetConsoleEcho(bool enabled) { Logger::GetInstance().SetConsoleEcho(enabled); }
void SetFileLoggingEnabled(bool enabled) { Logger::GetInstance().SetFileLoggingEnabled(enabled); }
void SetRotationLimits(std::uint64_t b, std::uint64_t a) { Logger::GetInstance().SetRotationLimits(b, a); }
}  // namespace Logging

}  // namespace Korvalis
