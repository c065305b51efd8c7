// The system log (syslog(3), kept by journald): where warnings, errors and the logger's own
// failures are reported under the program's ident.
#pragma once

#include <functional>
#include <string_view>

namespace korvalis::platform {

enum class EventType { Error, Warning, Information };

// Sends one entry under `ident` ("KorvalisService"). Never throws; a failure drops the entry.
void ReportEvent(std::string_view ident, EventType type, std::string_view text);

// Replaces the system log for the whole process (tests); an empty function restores it.
using EventSink = std::function<void(std::string_view ident, EventType type, std::string_view text)>;
void SetEventSink(EventSink sink);

}  // namespace korvalis::platform
