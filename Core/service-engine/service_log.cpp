#include "service_log.h"

#include <string>

#include "service_helpers.h"

void LogStamped(Korvalis::LogLevel level, std::string_view piece, const std::source_location& location) {
    auto& logger = Korvalis::Logger::GetInstance();
    if (!logger.ShouldLog(Korvalis::LogComponent::ServiceMain, level)) return;
    // The logger stamps every line; the caller's piece follows where a time stamp used to stand.
    if (piece.starts_with("] ")) piece.remove_prefix(2);
    logger.Log(Korvalis::LogComponent::ServiceMain, level, piece, location);
}

void LogPlain(Korvalis::LogLevel level, std::string_view text, const std::source_location& location) {
    Korvalis::Logger::GetInstance().Log(Korvalis::LogComponent::ServiceMain, level, text, location);
}
