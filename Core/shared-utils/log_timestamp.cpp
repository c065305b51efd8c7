#include "log_timestamp.h"

#include <cstdio>
#include <ctime>

namespace Korvalis {

std::string FormatLocalTime(std::chrono::system_clock::time_point tp, LocalTimeFormat format) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    if (ms < 0) {
        secs -= std::chrono::seconds(1);
        ms += 1000;
    }
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[48];
    const char* pattern =
        format == LocalTimeFormat::kDayFirstMillis ? "%d.%m.%Y %H:%M:%S" : "%Y-%m-%d %H:%M:%S";
    std::size_t n = std::strftime(buf, sizeof(buf), pattern, &tm);
    if (format != LocalTimeFormat::kIso)
        std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(ms));
    return buf;
}

}  // namespace Korvalis

std::string FormatLogTimestamp(std::chrono::system_clock::time_point tp) {
    return Korvalis::FormatLocalTime(tp, Korvalis::LocalTimeFormat::kDayFirstMillis);
}

std::string FormatLogTimestamp() { return FormatLogTimestamp(std::chrono::system_clock::now()); }
