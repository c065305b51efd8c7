/*
 * Turns a system_clock time into text in a fixed set of local or UTC shapes. Each public shape is
 * a row in a table of Shape records, and the shared Format renders it. Format splits the time into
 * whole seconds plus milliseconds, fills the calendar fields, writes the strftime pattern, then
 * appends the optional ".mmm" part and the suffix.
 */
#include "log_timestamp.h"

#include <cstdio>
#include <ctime>
#include <iterator>

namespace Korvalis {

namespace {

struct Shape {
    const char* pattern;  // strftime's
    bool millis;          // ".mmm" follows
    const char* suffix;
};

std::string Format(std::chrono::system_clock::time_point tp, bool utc, const Shape& shape) {
    // floor, not truncation, keeps the millisecond remainder in 0..999 for times before 1970:
    // 23:59:59.500 on 1969-12-31 becomes second -1 plus 500 ms.
    auto secs = std::chrono::floor<std::chrono::seconds>(tp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // A time the calendar conversion rejects is rendered as the epoch in UTC with zero
    // milliseconds, whichever zone was asked for.
    if ((utc ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) {
        t = 0;
        ms = 0;
        ::gmtime_r(&t, &tm);
    }
    char buf[64];
    // strftime's returned length is where the milliseconds and suffix start, so each piece lands
    // right after the previous one.
    std::size_t n = std::strftime(buf, sizeof(buf), shape.pattern, &tm);
    if (shape.millis)
        n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(ms)));
    std::snprintf(buf + n, sizeof(buf) - n, "%s", shape.suffix);
    return buf;
}

}  // namespace

std::string FormatLocalTime(std::chrono::system_clock::time_point tp, LocalTimeFormat format) {
    static constexpr Shape kShapes[] = {
        {"%Y-%m-%d %H:%M:%S", false, ""},  // kIso
        {"%Y-%m-%d %H:%M:%S", true, ""},   // kIsoMillis
        {"%d.%m.%Y %H:%M:%S", true, ""},   // kDayFirstMillis
        {"%d%m%Y-%H%M%S", false, ""},      // kFileStamp
    };
    // The enum value indexes the table directly, so row order must follow the enum; a value past
    // the end yields an empty string.
    const auto i = static_cast<std::size_t>(format);
    return i < std::size(kShapes) ? Format(tp, false, kShapes[i]) : std::string();
}

std::string FormatUtcTime(std::chrono::system_clock::time_point tp, UtcTimeFormat format) {
    static constexpr Shape kShapes[] = {
        {"%Y-%m-%dT%H:%M:%S", false, "Z"},  // kIso
        {"%Y-%m-%dT%H:%M:%S", true, "Z"},   // kIsoMillis
        {"%Y%m%d", false, ""},              // kDate
    };
    const auto i = static_cast<std::size_t>(format);
    return i < std::size(kShapes) ? Format(tp, true, kShapes[i]) : std::string();
}

}  // namespace Korvalis

std::string FormatLogTimestamp(std::chrono::system_clock::time_point tp) {
    return Korvalis::FormatLocalTime(tp, Korvalis::LocalTimeFormat::kDayFirstMillis);
}

std::string FormatLogTimestamp() { return FormatLogTimestamp(std::chrono::system_clock::now()); }
