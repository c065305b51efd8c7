// Helpers shared by the CHE model tests: a pinned time zone, scratch folders, logging kept
// out of the source tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE::testing {

// Fixed local time zone (no tzdata needed) and log files under the temp folder.
inline void PinEnvironment() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    static bool logging_set = [] {
        Korvalis::Logging::SetFileLoggingEnabled(false);
        return true;
    }();
    (void)logging_set;
}

// A scratch folder removed with the object.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("korvalis_che_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// 100-ns ticks of a UTC calendar moment.
inline std::int64_t UtcTicks(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&tm)) * 10000000LL;
}

}  // namespace Korvalis::CHE::testing
