/*
 * Resolves a host name to IPv4 addresses through the system's resolver configuration, checking the
 * name and asking the outbound gate before any query leaves. QueryA validates the name, drops one
 * trailing dot, consults OutboundAllowed, answers loopback names locally, then sends one A query
 * with res_nquery on a private __res_state. The raw reply goes to ParseDnsAReply, which walks the
 * DNS wire format itself: SkipName steps over names, Read16 reads big-endian fields, and only IN A
 * records with four bytes of data are kept.
 */
#include "platform/resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <cstring>

#include "platform/outside_traffic.h"

namespace korvalis::platform {

namespace {

// Skips a (possibly compressed) name at `pos`; false when it runs past the end.
bool SkipName(const unsigned char* msg, std::size_t len, std::size_t& pos) {
    // Each pass consumes one label. The 128-pass cap ends the walk on a reply whose labels never
    // reach a terminator. Compression pointers are stepped over as two bytes, not followed.
    // Example: bytes 03 'w' 'w' 'w' 00 move pos by 4, then by 1 for the terminator.
    for (int guard = 0; guard < 128; ++guard) {
        if (pos >= len) return false;
        unsigned char b = msg[pos];
        if (b == 0) {
            ++pos;
            return true;
        }
        if ((b & 0xC0) == 0xC0) {
            if (pos + 2 > len) return false;
            pos += 2;
            return true;
        }
        // Top bits 01 or 10 are not plain label lengths or pointers, so the name is treated as
        // unreadable.
        if ((b & 0xC0) != 0) return false;
        pos += 1 + b;
    }
    return false;
}

// Big-endian, as DNS fields are: bytes 0x01 0xBB give 443.
std::uint16_t Read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

class SystemResolver final : public Resolver {
  public:
    explicit SystemResolver(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    DnsResult QueryA(std::string_view name) override {
        DnsResult result;
        if (!IsValidDnsName(name)) {
            result.status = DnsStatus::InvalidName;
            result.error = "invalid DNS name";
            return result;
        }
        std::string host(name);
        // The trailing dot is dropped so the gate and the loopback test see the same spelling for
        // "host" and "host.".
        if (!host.empty() && host.back() == '.') host.pop_back();
        std::string gateError;
        if (!OutboundAllowed(host, &gateError)) {
            result.status = DnsStatus::Refused;
            result.error = gateError;
            return result;
        }
        if (IsLoopbackHost(host)) {
            // localhost never needs a server.
            result.status = DnsStatus::Answered;
            result.addresses.push_back({127, 0, 0, 1});
            return result;
        }
        struct __res_state state;
        std::memset(&state, 0, sizeof(state));
        // On failure the status is left as DnsResult was constructed; only the message is set.
        if (res_ninit(&state) != 0) {
            result.error = "resolver configuration not readable";
            return result;
        }
        // Milliseconds are rounded up to whole seconds with a floor of one: 1500 ms gives (1500 +
        // 999) / 1000 = 2, and 0 ms gives 0, raised to 1. With retry at 1, each server is tried
        // once.
        long seconds = static_cast<long>((timeout_.count() + 999) / 1000);
        state.retrans = static_cast<int>(seconds < 1 ? 1 : seconds);
        state.retry = 1;
        unsigned char answer[4096];
        int n = res_nquery(&state, host.c_str(), ns_c_in, ns_t_a, answer, sizeof(answer));
        // The resolver's error code is copied out before res_nclose releases the state.
        int herr = state.res_h_errno;
        res_nclose(&state);
        if (n < 0) {
            switch (herr) {
                case HOST_NOT_FOUND:
                    result.status = DnsStatus::NameNotFound;
                    result.error = "name does not exist";
                    break;
                case NO_DATA:
                    // NO_DATA means the name exists but has no A record, so it counts as an answer
                    // with no addresses.
                    result.status = DnsStatus::Answered;
                    break;
                default:
                    result.status = DnsStatus::Failed;
                    result.error = herr == TRY_AGAIN ? "no answer in time" : "server failure";
                    break;
            }
            return result;
        }
        return ParseDnsAReply(answer, static_cast<std::size_t>(n));
    }

  private:
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Resolver> CreateSystemResolver(std::chrono::milliseconds timeout) {
    return std::make_unique<SystemResolver>(timeout);
}

bool IsValidDnsName(std::string_view name) {
    // One trailing dot is allowed. The rest must be at most 253 characters, in labels of 1 to 63
    // letters, digits, hyphens or underscores. For example "a..b", ".a" and "a.." all fail on an
    // empty label.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

DnsResult ParseDnsAReply(const unsigned char* msg, std::size_t len) {
    DnsResult result;
    // The fixed DNS header is 12 bytes. Its low four bits of byte 3 are the response code, and
    // bytes 4 and 6 hold the question and answer counts.
    if (msg == nullptr || len < 12) {
        result.error = "short DNS reply";
        return result;
    }
    const unsigned rcode = msg[3] & 0x0F;
    if (rcode == 3) {
        result.status = DnsStatus::NameNotFound;
        result.error = "name does not exist";
        return result;
    }
    if (rcode != 0) {
        result.error = "DNS error code " + std::to_string(rcode);
        return result;
    }
    const std::uint16_t qd = Read16(msg + 4);
    const std::uint16_t an = Read16(msg + 6);
    std::size_t pos = 12;
    // Each question is a name followed by four bytes of type and class.
    for (unsigned i = 0; i < qd; ++i) {
        if (!SkipName(msg, len, pos) || pos + 4 > len) {
            result.error = "malformed DNS reply";
            return result;
        }
        pos += 4;
    }
    for (unsigned i = 0; i < an; ++i) {
        // Each answer is a name, then ten fixed bytes: type, class, TTL and data length (at offset
        // 8). The data of that length follows.
        if (!SkipName(msg, len, pos) || pos + 10 > len) {
            result.error = "malformed DNS reply";
            // Addresses already gathered are dropped, so a malformed reply never yields a partial
            // list.
            result.addresses.clear();
            return result;
        }
        const std::uint16_t type = Read16(msg + pos);
        const std::uint16_t cls = Read16(msg + pos + 2);
        const std::uint16_t rdlen = Read16(msg + pos + 8);
        pos += 10;
        if (pos + rdlen > len) {
            result.error = "malformed DNS reply";
            result.addresses.clear();
            return result;
        }
        if (type == 1 && cls == 1 && rdlen == 4) {
            result.addresses.push_back({msg[pos], msg[pos + 1], msg[pos + 2], msg[pos + 3]});
        }
        pos += rdlen;
    }
    result.status = DnsStatus::Answered;
    return result;
}

}  // namespace korvalis::platform
