#include "log_timestamp.h"

#include <cstdio>
#include <ctime>

std::string FormatLogTimestamp(std::chrono::system_clock::time_point tp) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof(buf), "%d.%m.%Y %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(ms));
    return buf;
}

std::string FormatLogTimestamp() { return FormatLogTimestamp(std::chrono::system_clock::now()); }
