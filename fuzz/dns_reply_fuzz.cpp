// The DNS reply reader of the system resolver: whatever a server (or anyone who can reach the
// query's port) sends back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/resolver.h"

using korvalis::platform::DnsStatus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto r = korvalis::platform::ParseDnsAReply(data, size);
    // Only an answer carries addresses, and a failure says why.
    if (r.status != DnsStatus::Answered && !r.addresses.empty()) std::abort();
    if (r.status != DnsStatus::Answered && r.error.empty()) std::abort();
    if (r.status == DnsStatus::Answered) {
        // Each address is one record of at least 14 bytes (pointer, type, class, TTL, length,
        // data) after the 12-byte header, and its bytes come from the reply.
        if (size < 12 || r.addresses.size() > (size - 12) / 14) std::abort();
        for (const auto& a : r.addresses) {
            if (std::search(data, data + size, a.begin(), a.end()) == data + size) std::abort();
        }
    }
    // The name check on the same bytes: a name it accepts fits a query.
    const auto name = korvalis::fuzz::AsText(data, size);
    if (korvalis::platform::IsValidDnsName(name) && name.size() > 254) std::abort();
    return 0;
}
