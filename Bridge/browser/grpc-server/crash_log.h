// Start-up failure record of the telemetry service: one line appended to "Korvalis_crash.log"
// in the program's log folder and an echo on standard error, written without the logger.
#pragma once

#include <exception>
#include <filesystem>
#include <ostream>
#include <string>

namespace korvalis::service {

inline constexpr const char* kCrashLogFileName = "Korvalis_crash.log";

// Appends "[YYYY-mm-dd HH:MM:SS] message[ - Exception: what]" to the crash log in the program's
// log folder (created when missing) and writes "[CRASH] ..." to standard error. Never throws.
void LogCrashInfo(const std::string& message, const std::exception* error);

// The same, with the folder and the error stream given. False when the file line could not
// be written (the stream line is written regardless).
bool WriteCrashInfo(const std::filesystem::path& folder, const std::string& message,
                    const std::exception* error, std::ostream& err) noexcept;

// The program's log folder: the logger's folder, else <log root>/log.
std::filesystem::path CrashLogFolder() noexcept;

}  // namespace korvalis::service
