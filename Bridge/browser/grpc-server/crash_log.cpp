/*
 * Records a start-up failure without going through the logger. CrashLogFolder picks the folder,
 * WriteCrashInfo appends one time-stamped line there and echoes it to a stream, and LogCrashInfo
 * joins the two with standard error. Each step catches its own exceptions, so logging a failure
 * never throws into the caller's error path.
 */
#include "crash_log.h"

#include <cerrno>
#include <ctime>
#include <iostream>

#include "Core/shared-utils/log_timestamp.h"
#include "Core/shared-utils/logger.h"
#include "platform/files.h"

namespace korvalis::service {

namespace {

std::string LocalTimeText() {
    return Korvalis::FormatLocalTime(std::chrono::system_clock::now(), Korvalis::LocalTimeFormat::kIso);
}

}  // namespace

// Tries the logger's folder, then the log root's "log" folder, and gives an empty path if both
// throw. With an empty folder, WriteCrashInfo skips the file and only echoes.
std::filesystem::path CrashLogFolder() noexcept {
    try {
        auto dir = Korvalis::Logger::GetInstance().GetLogDirectory();
        if (!dir.empty()) return dir;
    } catch (...) {
    }
    try {
        return Korvalis::Logger::DefaultLogRoot() / "log";
    } catch (...) {
        return {};
    }
}

bool WriteCrashInfo(const std::filesystem::path& folder, const std::string& message,
                    const std::exception* error, std::ostream& err) noexcept {
    bool file_written = false;
    try {
        std::string detail = message;
        if (error != nullptr) detail += std::string(" - Exception: ") + error->what();
        if (!folder.empty()) {
            platform::EnsureDirectory(folder);
            file_written = korvalis::platform::AppendToFile(folder / kCrashLogFileName,
                                                            "[" + LocalTimeText() + "] " + detail + "\n");
        }
        err << "[CRASH] " << detail << std::endl;
    } catch (...) {
        // Reached when building or writing the line threw. The plain message is echoed without the
        // exception text, and the result stays false.
        try {
            err << "[FATAL] Failed to log crash info: " << message << std::endl;
        } catch (...) {
        }
    }
    return file_written;
}

void LogCrashInfo(const std::string& message, const std::exception* error) {
    WriteCrashInfo(CrashLogFolder(), message, error, std::cerr);
}

}  // namespace korvalis::service
