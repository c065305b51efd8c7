// The program's one time formatter: every local or UTC time text comes from here.
#pragma once

#include <chrono>
#include <string>

namespace Korvalis {

enum class LocalTimeFormat {
    kIso,             // "yyyy-mm-dd HH:MM:SS"
    kIsoMillis,       // "yyyy-mm-dd HH:MM:SS.mmm"
    kDayFirstMillis,  // "dd.mm.yyyy HH:MM:SS.mmm"
    kFileStamp,       // "ddmmyyyy-HHMMSS", for file names
};

enum class UtcTimeFormat {
    kIso,        // "yyyy-mm-ddTHH:MM:SSZ"
    kIsoMillis,  // "yyyy-mm-ddTHH:MM:SS.mmmZ"
    kDate,       // "yyyymmdd"
};

// A time the calendar cannot hold is written as 1970-01-01 00:00:00.
std::string FormatLocalTime(std::chrono::system_clock::time_point tp, LocalTimeFormat format);
std::string FormatUtcTime(std::chrono::system_clock::time_point tp, UtcTimeFormat format);

}  // namespace Korvalis

// Local time as "dd.mm.yyyy HH:MM:SS.mmm" (23 characters), the shape message texts carry.
std::string FormatLogTimestamp();
std::string FormatLogTimestamp(std::chrono::system_clock::time_point tp);
