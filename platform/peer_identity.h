// Who is at the other end of a local connection, and whether that user administers this machine.
// A loopback TCP peer is found through NETLINK_SOCK_DIAG (the kernel names the user owning the
// client socket), with /proc/net/tcp{,6} as the fallback; a Unix socket peer through SO_PEERCRED.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::platform {

// One end of a TCP connection.
struct SocketEndpoint {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;

    bool operator==(const SocketEndpoint&) const = default;
};

// "127.0.0.1" or "::1" (brackets allowed) with a port; nullopt for anything else. An IPv4
// address written as IPv6 (::ffff:127.0.0.1) gives the IPv4 endpoint.
std::optional<SocketEndpoint> MakeEndpoint(std::string_view address, std::uint16_t port);
// A gRPC peer text: "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000" (brackets may come
// percent-encoded). nullopt for other forms ("unix:...").
std::optional<SocketEndpoint> ParseGrpcPeer(std::string_view peer);

// The answer to "may this user control the service".
struct AdminCheck {
    bool allowed = false;
    // "user alice (uid 1000)" or "uid 4242" when the uid has no account.
    std::string who;
    // Why, in words a person can act on ("user nobody (uid 65534) is not root, ...").
    std::string reason;
};

class PeerIdentity {
  public:
    virtual ~PeerIdentity() = default;
    // The user owning the socket at the other end of the connected socket `fd`, whether the
    // connection is open or half-closed from either side. nullopt when it cannot be told: a peer
    // on another machine, a client whose process already closed its socket (or one in TIME_WAIT),
    // or a lookup that failed or timed out. Only a socket a process still holds names a user.
    virtual std::optional<std::uint32_t> PeerUid(int fd) = 0;
    // The user owning the loopback client socket whose own address is `peer`, connected to
    // `local` (our side).
    virtual std::optional<std::uint32_t> LoopbackPeerUid(const SocketEndpoint& local,
                                                         const SocketEndpoint& peer) = 0;
    // Administrators are root, the user this program runs as, and members of `admin_group`
    // (primary or supplementary). An empty group name names no group.
    virtual AdminCheck CheckAdministrator(std::uint32_t uid, const std::string& admin_group) = 0;
};

// The live backend. `root` is where /proc/net is read for the fallback.
std::unique_ptr<PeerIdentity> CreatePeerIdentity(const std::filesystem::path& root = "/");

// The uid column of the /proc/net/tcp (or tcp6) row whose local address is `peer` and whose
// remote address is `local`; nullopt when no such row, or when the row's socket is no longer held
// by a process (inode 0) or is in a state no request is answered in (TIME_WAIT, CLOSE, LISTEN).
std::optional<std::uint32_t> FindProcNetSocketUid(std::string_view text, const SocketEndpoint& local,
                                                  const SocketEndpoint& peer);

// The reason text of a refusal for a user who is not an administrator.
std::string NotAdministratorReason(const std::string& who, const std::string& admin_group, bool group_exists);

}  // namespace korvalis::platform
