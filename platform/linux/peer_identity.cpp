/*
 * Finds which local user owns the other end of a connection to this service, and whether that user
 * may act as an administrator. For Unix sockets the kernel's peer credentials answer directly. For
 * TCP, both endpoints are read from the socket, and the client's own socket is looked up by exact
 * address with a sock_diag netlink request. Only when netlink is unavailable does the lookup fall
 * back to the proc/net tcp6 and tcp tables below the given root. A uid is taken only from a socket
 * in a live state that still has an inode. CheckAdministrator allows root, the service's own user,
 * or members of a named group.
 */
#include "platform/peer_identity.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {

namespace {

// Each poll for the kernel's answer waits up to this long; an EINTR restart starts a fresh wait.
constexpr int kLookupTimeoutMs = 1000;
// 64 MiB cap on reading one proc/net table.
constexpr std::size_t kMaxProcNetBytes = 64u << 20;
// Upper bound for the buffers of the passwd and group lookups (a group with many members).
constexpr std::size_t kMaxNssBuffer = 1u << 20;

// IPv4-mapped IPv6 addresses become plain IPv4 endpoints, so a dual-stack listener's IPv4 clients
// compare as IPv4. Other families give nullopt, which PeerUid treats as no answer.
std::optional<SocketEndpoint> FromSockaddr(const sockaddr_storage& ss) {
    SocketEndpoint e;
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(e.address.data(), &a.sin_addr, 4);
        e.port = ntohs(a.sin_port);
        return e;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            std::memcpy(e.address.data(), a.sin6_addr.s6_addr + 12, 4);
        } else {
            e.ipv6 = true;
            std::memcpy(e.address.data(), a.sin6_addr.s6_addr, 16);
        }
        e.port = ntohs(a.sin6_port);
        return e;
    }
    return std::nullopt;
}

// Whether an address of a sock_diag answer is `e`'s. A dual-stack (AF_INET6) socket talking IPv4
// holds the address as ::ffff:a.b.c.d.
bool SameAddress(const inet_diag_msg& d, const __be32* address, const SocketEndpoint& e) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    if (d.idiag_family == AF_INET) return !e.ipv6 && std::memcmp(bytes, e.address.data(), 4) == 0;
    if (d.idiag_family != AF_INET6) return false;
    if (e.ipv6) return std::memcmp(bytes, e.address.data(), 16) == 0;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, kMapped, 12) == 0 && std::memcmp(bytes + 12, e.address.data(), 4) == 0;
}

// kUnavailable: this kernel offers no sock_diag (the /proc/net tables answer instead); kFailed:
// the question was asked and got no usable answer in time.
enum class LookupResult { kFound, kNotFound, kUnavailable, kFailed };

// The states a client socket passes through while its request is read and answered: open, or
// closing from either side (a client that half-closes after sending, as `nc -N` does, waits in
// FIN_WAIT; one the server half-closed waits in CLOSE_WAIT).
constexpr std::uint32_t kAnsweringStates = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) |
                                           (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT) |
                                           (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

// Whether a client socket's entry names its user: it is in one of those states and a process
// still holds it (inode not 0). A socket its process closed, and every TIME_WAIT entry, has
// inode 0 and, on many kernels, uid 0, which would make any early closer root.
bool NamesItsUser(std::uint32_t state, std::uint64_t inode) {
    // state < 32 keeps the shift defined, since shifting 1u by 32 or more is undefined. TIME_WAIT
    // and listening states fail the mask.
    return state < 32 && (kAnsweringStates & (1u << state)) != 0 && inode != 0;
}

// One exact sock_diag request for the TCP socket whose own address is `peer` and whose remote
// address is `local`. The kernel answers an exact request whatever the state filter says, so the
// answer's state and inode are checked here.
LookupResult NetlinkLookup(const SocketEndpoint& local, const SocketEndpoint& peer, std::uint32_t& uid) {
    // Failing to open the netlink socket counts as no sock_diag, so the caller falls back to the
    // proc/net tables.
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return LookupResult::kUnavailable;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    // The family comes from peer alone; LoopbackPeerUid has already required both endpoints to
    // share it.
    msg.req.sdiag_family = peer.ipv6 ? AF_INET6 : AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = kAnsweringStates;
    // The request describes the client's socket, so its source is peer and its destination is
    // local, the reverse of the server's view.
    msg.req.id.idiag_sport = htons(peer.port);
    msg.req.id.idiag_dport = htons(local.port);
    const std::size_t len = peer.ipv6 ? 16 : 4;
    std::memcpy(msg.req.id.idiag_src, peer.address.data(), len);
    std::memcpy(msg.req.id.idiag_dst, local.address.data(), len);
    // No cookie in both words, so the kernel matches by addresses and ports only.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof(msg), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
        0) {
        ::close(fd);
        return LookupResult::kUnavailable;
    }
    // Aligned so the nlmsghdr casts into buf are valid.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, kLookupTimeoutMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // NLMSG_OK and NLMSG_NEXT count down `left` and stop at a truncated message.
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                int err = EIO;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    // nlmsgerr carries a negative errno. A truncated error message keeps EIO,
                    // which maps to kFailed.
                    err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                }
                ::close(fd);
                // ENOENT means no socket matches the exact request.
                if (err == ENOENT) return LookupResult::kNotFound;
                // No inet_diag module, or not allowed to ask.
                return err == EOPNOTSUPP || err == EPERM || err == EACCES ? LookupResult::kUnavailable
                                                                          : LookupResult::kFailed;
            }
            // Messages of other types, or too short to hold inet_diag_msg, are skipped.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Ports are compared in network order as sent. Addresses go through SameAddress
            // because an AF_INET6 answer may describe an IPv4 client.
            const bool same =
                d->id.idiag_sport == msg.req.id.idiag_sport && d->id.idiag_dport == msg.req.id.idiag_dport &&
                SameAddress(*d, d->id.idiag_src, peer) && SameAddress(*d, d->id.idiag_dst, local);
            ::close(fd);
            // The first diag message decides. An answer for another socket, or one not naming its
            // user, counts as not found rather than failed.
            if (!same || !NamesItsUser(d->idiag_state, d->idiag_inode)) return LookupResult::kNotFound;
            uid = d->idiag_uid;
            return LookupResult::kFound;
        }
    }
    ::close(fd);
    // No answer arrived before the timeout, or poll or recv failed.
    return LookupResult::kFailed;
}

// An address column of /proc/net/tcp or tcp6. A dual-stack socket's IPv4 address
// (::ffff:a.b.c.d) gives the IPv4 endpoint, as MakeEndpoint does.
bool ParseHexAddress(std::string_view text, SocketEndpoint& out) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view addr = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (addr.size() != 8 && addr.size() != 32) return false;
    const bool ipv6 = addr.size() == 32;
    const std::size_t words = ipv6 ? 4 : 1;
    out.ipv6 = ipv6;
    out.address = {};
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w = 0;
        std::string_view part = addr.substr(i * 8, 8);
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), w, 16);
        if (ec != std::errc() || p != part.data() + part.size()) return false;
        // The kernel prints each 32-bit word of the address as this machine stores it.
        std::memcpy(out.address.data() + i * 4, &w, 4);
    }
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Moves the four IPv4 bytes to the front and clears the other twelve, so the result matches an
    // IPv4 endpoint.
    if (ipv6 && std::memcmp(out.address.data(), kMapped, 12) == 0) {
        std::memmove(out.address.data(), out.address.data() + 12, 4);
        std::memset(out.address.data() + 4, 0, 12);
        out.ipv6 = false;
    }
    std::uint16_t p16 = 0;
    auto [pe, ec] = std::from_chars(port.data(), port.data() + port.size(), p16, 16);
    // The whole port field must be hex; anything else rejects the line.
    if (ec != std::errc() || pe != port.data() + port.size()) return false;
    out.port = p16;
    return true;
}

template <typename Lookup>
bool WithNssBuffer(Lookup lookup) {
    // The getpwuid_r size hint is used for group lookups too, with 16384 when there is none. Each
    // ERANGE doubles the buffer: 16 KiB, 32 KiB and so on up to 1 MiB, and an ERANGE at 1 MiB
    // gives false. Any other result ends the loop, and only 0 gives true.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
    for (;;) {
        std::vector<char> buf(size);
        int rc = lookup(buf);
        if (rc != ERANGE) return rc == 0;
        if (size >= kMaxNssBuffer) return false;
        size *= 2;
    }
}

class LinuxPeerIdentity final : public PeerIdentity {
  public:
    explicit LinuxPeerIdentity(std::filesystem::path root) : root_(std::move(root)) {}

    std::optional<std::uint32_t> PeerUid(int fd) override {
        sockaddr_storage own{};
        socklen_t own_len = sizeof(own);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return std::nullopt;
        // Unix sockets carry the peer's credentials; a pid of 0 is taken as no credentials.
        if (own.ss_family == AF_UNIX) {
            ucred cred{};
            socklen_t cred_len = sizeof(cred);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.pid == 0) {
                return std::nullopt;
            }
            return cred.uid;
        }
        sockaddr_storage other{};
        socklen_t other_len = sizeof(other);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &other_len) != 0) return std::nullopt;
        auto local = FromSockaddr(own);
        auto peer = FromSockaddr(other);
        if (!local || !peer) return std::nullopt;
        // Both endpoints have gone through FromSockaddr, so a v4-mapped pair arrives as IPv4 on
        // both sides.
        return LoopbackPeerUid(*local, *peer);
    }

    std::optional<std::uint32_t> LoopbackPeerUid(const SocketEndpoint& local,
                                                 const SocketEndpoint& peer) override {
        // After mapping, endpoints of different families cannot name the same connection.
        if (local.ipv6 != peer.ipv6) return std::nullopt;
        std::uint32_t uid = 0;
        // Only kUnavailable falls through to the tables. A not-found or failed netlink answer is
        // final, and the tables never override it.
        switch (NetlinkLookup(local, peer, uid)) {
            case LookupResult::kFound:
                return uid;
            case LookupResult::kNotFound:
            case LookupResult::kFailed:
                return std::nullopt;
            case LookupResult::kUnavailable:
                break;
        }
        // An IPv4 client may hold a dual-stack socket, listed in tcp6.
        for (const char* table : {"tcp6", "tcp"}) {
            // IPv6 peers are searched only in tcp6; IPv4 peers are searched in tcp6 first, then
            // tcp.
            if (peer.ipv6 && table == std::string_view("tcp")) continue;
            auto text = ReadFileBounded(root_ / "proc/net" / table, kMaxProcNetBytes);
            if (!text) continue;
            // An unreadable table is skipped, and the first table with a live matching entry gives
            // the uid.
            if (auto uid = FindProcNetSocketUid(*text, local, peer)) return uid;
        }
        return std::nullopt;
    }

    AdminCheck CheckAdministrator(std::uint32_t uid, const std::string& admin_group) override {
        AdminCheck out;
        std::string name;
        gid_t primary = 0;
        bool has_account = WithNssBuffer([&](std::vector<char>& buf) {
            passwd pw{};
            passwd* found = nullptr;
            int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
            if (rc == 0 && found != nullptr) {
                name = pw.pw_name != nullptr ? pw.pw_name : "";
                primary = pw.pw_gid;
            }
            // A missing account is mapped to ENOENT, so WithNssBuffer returns false instead of
            // retrying.
            return rc != 0 ? rc : (found != nullptr ? 0 : ENOENT);
        });
        // Gives "user svc (uid 1000)" when the account is known, and "uid 1000" otherwise.
        out.who = has_account && !name.empty() ? "user " + name + " (uid " + std::to_string(uid) + ")"
                                               : "uid " + std::to_string(uid);
        // Root is allowed before any group lookup.
        if (uid == 0) {
            out.allowed = true;
            out.reason = out.who + " is root";
            return out;
        }
        // A client running as this process's effective uid is allowed.
        if (uid == ::geteuid()) {
            out.allowed = true;
            out.reason = out.who + " is the service's own user";
            return out;
        }
        gid_t group_id = 0;
        // An empty group name skips the lookup and leaves group_exists false.
        const bool group_exists = !admin_group.empty() && WithNssBuffer([&](std::vector<char>& buf) {
            group gr{};
            group* found = nullptr;
            int rc = ::getgrnam_r(admin_group.c_str(), &gr, buf.data(), buf.size(), &found);
            if (rc == 0 && found != nullptr) group_id = gr.gr_gid;
            return rc != 0 ? rc : (found != nullptr ? 0 : ENOENT);
        });
        // Membership is looked up by account name, so a uid without a name is never a member.
        if (group_exists && has_account && !name.empty() && InGroup(name, primary, group_id)) {
            out.allowed = true;
            out.reason = out.who + " is a member of group '" + admin_group + "'";
            return out;
        }
        out.reason = NotAdministratorReason(out.who, admin_group, group_exists);
        return out;
    }

  private:
    // The primary gid counts directly. getgrouplist returns -1 when the array is too small and
    // sets n to the size it needs. The array is resized to that and retried up to 8 times, giving
    // up if n does not grow.
    static bool InGroup(const std::string& name, gid_t primary, gid_t wanted) {
        if (primary == wanted) return true;
        int count = 64;
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::vector<gid_t> groups(static_cast<std::size_t>(count));
            int n = count;
            if (::getgrouplist(name.c_str(), primary, groups.data(), &n) >= 0) {
                groups.resize(static_cast<std::size_t>(n));
                for (gid_t g : groups) {
                    if (g == wanted) return true;
                }
                return false;
            }
            if (n <= count) return false;
            count = n;
        }
        return false;
    }

    // Prefix joined to "proc/net/<table>" for the table fallback.
    std::filesystem::path root_;
};

}  // namespace

std::optional<SocketEndpoint> MakeEndpoint(std::string_view address, std::uint16_t port) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    std::string text(address);
    SocketEndpoint e;
    e.port = port;
    if (::inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) return e;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        // A dual-stack listener names IPv4 peers as ::ffff:a.b.c.d; their sockets are IPv4 ones.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(e.address.data(), v6.s6_addr + 12, 4);
        } else {
            e.ipv6 = true;
            std::memcpy(e.address.data(), v6.s6_addr, 16);
        }
        return e;
    }
    return std::nullopt;
}

// Parses gRPC peer strings such as "ipv6:%5B::1%5D:5000". Percent-encoded brackets are decoded in
// either case, giving "[::1]:5000"; the port follows the last colon, and MakeEndpoint reads
// "[::1]" as IPv6 ::1 with port 5000.
std::optional<SocketEndpoint> ParseGrpcPeer(std::string_view peer) {
    bool ipv6 = false;
    if (peer.starts_with("ipv4:")) {
        peer.remove_prefix(5);
    } else if (peer.starts_with("ipv6:")) {
        peer.remove_prefix(5);
        ipv6 = true;
    } else {
        return std::nullopt;
    }
    std::string host;
    for (std::size_t i = 0; i < peer.size(); ++i) {
        if (peer.compare(i, 3, "%5B") == 0 || peer.compare(i, 3, "%5b") == 0) {
            host += '[';
            i += 2;
        } else if (peer.compare(i, 3, "%5D") == 0 || peer.compare(i, 3, "%5d") == 0) {
            host += ']';
            i += 2;
        } else {
            host += peer[i];
        }
    }
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::uint16_t port = 0;
    std::string_view port_text = std::string_view(host).substr(colon + 1);
    // Decimal port; a value above 65535 makes from_chars report out of range and is rejected.
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size())
        return std::nullopt;
    auto e = MakeEndpoint(std::string_view(host).substr(0, colon), port);
    // An "ipv4:" label on a true IPv6 address is rejected. An "ipv6:" label on a v4-mapped address
    // yields IPv4 and is kept.
    if (!e || (e->ipv6 && !ipv6)) return std::nullopt;
    return e;
}

// Takes field 1 as the socket's own address, 2 as the remote address, 3 as the hex state, 7 as the
// uid and 9 as the inode. The header line fails ParseHexAddress and is skipped. A matching row is
// the client's socket, whose own address is peer and remote address is local. The first match that
// names its user wins; later lines return early.
std::optional<std::uint32_t> FindProcNetSocketUid(std::string_view text, const SocketEndpoint& local,
                                                  const SocketEndpoint& peer) {
    std::optional<std::uint32_t> uid;
    ForEachLine(text, [&](std::string_view line) {
        if (uid) return;
        std::vector<std::string_view> f = SplitWhitespace(line);
        if (f.size() < 10) return;
        SocketEndpoint own, remote;
        if (!ParseHexAddress(f[1], own) || !ParseHexAddress(f[2], remote)) return;
        if (!(own == peer) || !(remote == local)) return;
        auto whole = [](std::string_view field, auto& out, int base = 10) {
            auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out, base);
            return ec == std::errc() && p == field.data() + field.size();
        };
        std::uint32_t state = 0, value = 0;
        std::uint64_t inode = 0;
        if (!whole(f[3], state, 16) || !whole(f[7], value) || !whole(f[9], inode)) return;
        if (NamesItsUser(state, inode)) uid = value;
    });
    return uid;
}

std::string NotAdministratorReason(const std::string& who, const std::string& admin_group,
                                   bool group_exists) {
    // With admin_group "wheel" that does not exist, gives "<who> is not root, not the service's
    // own user and not a member of group 'wheel' (no such group on this machine)".
    std::string reason = who + " is not root, not the service's own user";
    if (admin_group.empty()) return reason + ", and no administrators group is set";
    reason += " and not a member of group '" + admin_group + "'";
    if (!group_exists) reason += " (no such group on this machine)";
    return reason;
}

// root is kept only for reading the proc/net tables.
std::unique_ptr<PeerIdentity> CreatePeerIdentity(const std::filesystem::path& root) {
    return std::make_unique<LinuxPeerIdentity>(root);
}

}  // namespace korvalis::platform
