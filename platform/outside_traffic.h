// The one gate every outbound connection passes: only loopback unless explicitly allowed.
#pragma once

#include <string>
#include <string_view>

namespace korvalis::platform {

inline constexpr std::string_view kOutsideTrafficError = "outside traffic disabled";

// True when KORVALIS_ALLOW_OUTSIDE_TRAFFIC=1 is set in the environment.
bool OutsideTrafficAllowed();

// True for 127.0.0.0/8, ::1 and the names "localhost" / "localhost.".
bool IsLoopbackHost(std::string_view host);

// True when a connection to `host` (a name or a numeric address) may be made. A name other
// than localhost is refused with the gate closed, before any DNS lookup.
bool OutboundAllowed(std::string_view host, std::string* error = nullptr);

// Same check for a URL ("https://host:port/path").
bool OutboundUrlAllowed(std::string_view url, std::string* error = nullptr);

}  // namespace korvalis::platform
