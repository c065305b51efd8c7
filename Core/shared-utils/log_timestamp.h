// The program's one local-time formatter.
#pragma once

#include <chrono>
#include <string>

namespace Korvalis {

enum class LocalTimeFormat {
    kIso,             // "yyyy-mm-dd HH:MM:SS"
    kIsoMillis,       // "yyyy-mm-dd HH:MM:SS.mmm"
    kDayFirstMillis,  // "dd.mm.yyyy HH:MM:SS.mmm"
};

std::string FormatLocalTime(std::chrono::system_clock::time_point tp, LocalTimeFormat format);

}  // namespace Korvalis

// Local time as "dd.mm.yyyy HH:MM:SS.mmm" (23 characters), the shape message texts carry.
std::string FormatLogTimestamp();
std::string FormatLogTimestamp(std::chrono::system_clock::time_point tp);
