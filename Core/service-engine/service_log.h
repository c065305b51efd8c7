// Messages of the start-up code, the workers and the bridge in the service_main category.
#pragma once

#include <source_location>
#include <string_view>

#include "Core/shared-utils/logger.h"

// Logs `piece` without its leading "] " (the logger alone stamps lines).
void LogStamped(Korvalis::LogLevel level, std::string_view piece,
                const std::source_location& location = std::source_location::current());

// Logs `text` as it is.
void LogPlain(Korvalis::LogLevel level, std::string_view text,
              const std::source_location& location = std::source_location::current());
