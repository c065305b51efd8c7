// The local time stamp that many messages carry as their own prefix.
#pragma once

#include <chrono>
#include <string>

// Local time as "dd.mm.yyyy HH:MM:SS.mmm" (23 characters).
std::string FormatLogTimestamp();
std::string FormatLogTimestamp(std::chrono::system_clock::time_point tp);
