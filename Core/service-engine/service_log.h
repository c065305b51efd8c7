// Messages of the start-up code, the workers and the bridge in the service_main category:
// most carry the local time stamp of FormatLogTimestamp as their own prefix.
#pragma once

#include <source_location>
#include <string_view>

#include "Core/shared-utils/logger.h"

// Logs "[" + FormatLogTimestamp() + piece; `piece` starts with "] ".
void LogStamped(Korvalis::LogLevel level, std::string_view piece,
                const std::source_location& location = std::source_location::current());

// Logs `text` as it is.
void LogPlain(Korvalis::LogLevel level, std::string_view text,
              const std::source_location& location = std::source_location::current());
