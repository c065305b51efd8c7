/*
 * Decides whether the program may reach a given host. A host counts as loopback when it is
 * "localhost" or "localhost." in any case, an IPv4 address starting with 127, ::1, or an
 * IPv4-mapped address starting with 127; any other host needs the environment switch.
 * OutboundUrlAllowed cuts a URL down to its host, AddressHost drops the port, and OutboundAllowed
 * decides and writes the error text.
 */
#include "platform/outside_traffic.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/text_parse.h"

namespace korvalis::platform {

bool OutsideTrafficAllowed() {
    const char* v = std::getenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    // Only the exact value "1" turns the switch on; "true", "yes" or an empty value leave it off.
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool IsLoopbackHost(std::string_view host) {
    std::string h(host);
    // Brackets are removed so "[::1]" parses as IPv6 below.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    AsciiLowerInPlace(h);
    if (h == "localhost" || h == "localhost.") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
        return false;
    }
    return false;
}

std::string_view AddressHost(std::string_view address) {
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        return close == std::string_view::npos ? address : address.substr(0, close + 1);
    }
    const auto colon = address.find(':');
    // Two colons or more without brackets: a bare IPv6 address, which carries no port.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
        return address;
    // "host:8080" gives "host"; a bracketed "[::1]:80" takes the branch above and gives "[::1]".
    return address.substr(0, colon);
}

bool IsLoopbackAddress(std::string_view address) { return IsLoopbackHost(AddressHost(address)); }

bool OutboundAllowed(std::string_view host, std::string* error) {
    if (IsLoopbackHost(host) || OutsideTrafficAllowed()) return true;
    if (error != nullptr) *error = std::string(kOutsideTrafficError) + ": " + std::string(host);
    return false;
}

bool OutboundUrlAllowed(std::string_view url, std::string* error) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' is used so user info that itself holds '@' is dropped: "u:p@x@host" leaves
    // "host".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return OutboundAllowed(AddressHost(rest), error);
}

}  // namespace korvalis::platform
