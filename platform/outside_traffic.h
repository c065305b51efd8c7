// The one gate every outbound connection passes: only loopback unless explicitly allowed.
#pragma once

#include <string>
#include <string_view>

namespace korvalis::platform {

inline constexpr std::string_view kOutsideTrafficError = "outside traffic disabled";

// True when KORVALIS_ALLOW_OUTSIDE_TRAFFIC=1 is set in the environment.
bool OutsideTrafficAllowed();

// True for 127.0.0.0/8, ::1, ::ffff:127.x.x.x and the names "localhost" / "localhost."; an
// IPv6 address may stand in brackets.
bool IsLoopbackHost(std::string_view host);

// The host of "host:port", "[v6]:port", "[v6]", "host" or a bare IPv6 address (no port then).
std::string_view AddressHost(std::string_view address);

// IsLoopbackHost of the address's host.
bool IsLoopbackAddress(std::string_view address);

// True when a connection to `host` (a name or a numeric address) may be made. A name other
// than localhost is refused with the gate closed, before any DNS lookup.
bool OutboundAllowed(std::string_view host, std::string* error = nullptr);

// Same check for a URL ("https://host:port/path").
bool OutboundUrlAllowed(std::string_view url, std::string* error = nullptr);

}  // namespace korvalis::platform
