// DNS A-record look-ups behind the outside-traffic gate: with the gate closed a name other than
// localhost is refused before any packet leaves the machine.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

enum class DnsStatus {
    Answered,      // the server answered; `addresses` may still be empty (no A record)
    NameNotFound,  // NXDOMAIN
    InvalidName,   // not a valid DNS name (a label over 63 bytes, an empty label, ...)
    Refused,       // the outside-traffic gate refused the query
    Failed,        // time-out, server failure, no resolver configured
};

struct DnsResult {
    DnsStatus status = DnsStatus::Failed;
    std::vector<std::array<std::uint8_t, 4>> addresses;
    std::string error;
};

class Resolver {
  public:
    virtual ~Resolver() = default;
    virtual DnsResult QueryA(std::string_view name) = 0;
};

// The system resolver (resolv.conf) with one attempt of at most `timeout` per server.
std::unique_ptr<Resolver> CreateSystemResolver(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Labels of 1 to 63 bytes of letters, digits, '-' and '_', at most 253 bytes in all; one
// trailing dot allowed.
bool IsValidDnsName(std::string_view name);

// Reads the A records of a DNS reply. NXDOMAIN gives NameNotFound; any other error code or a
// malformed message gives Failed.
DnsResult ParseDnsAReply(const unsigned char* message, std::size_t length);

}  // namespace korvalis::platform
