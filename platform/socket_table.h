// The machine's TCP and UDP sockets and the processes that own them. Sockets come from
// NETLINK_SOCK_DIAG (inet_diag) dumps, with tcp_info byte counters for TCP; /proc/net/{tcp,tcp6,
// udp,udp6} is the fallback and carries no byte counters. UDP sockets never carry byte counters.
// Owners are found through the socket inodes in /proc/[pid]/fd.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

enum class SocketProtocol : std::uint8_t { Tcp, Udp };

// 32 bytes: a dump of a busy server holds 100,000 of them.
struct InetSocket {
    std::uint64_t cookie = 0;         // kernel socket cookie; 0 from /proc/net
    std::uint64_t bytesSent = 0;      // payload acknowledged by the peer (tcpi_bytes_acked without SYN, FIN)
    std::uint64_t bytesReceived = 0;  // payload received (tcpi_bytes_received without the FIN)
    std::uint32_t inode = 0;  // 32-bit in the kernel; 0 for sockets no process owns any more (time-wait)
    SocketProtocol protocol = SocketProtocol::Tcp;
    bool ipv6 = false;
    std::uint8_t state = 0;  // kernel TCP state number (1 established ... 10 listen, 7 close for UDP)
    bool hasBytes = false;   // TCP through netlink with a tcp_info that holds the counters
};
static_assert(sizeof(InetSocket) == 32);

struct SocketDump {
    std::vector<InetSocket> sockets;
    bool fromNetlink = false;
    std::string error;  // why netlink was not used, or why nothing could be read
};

struct SocketOwner {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;  // field 22 of /proc/[pid]/stat; 0 when it could not be read
    std::string name;             // raw command name from /proc/[pid]/stat
};

// What finding owners has read from /proc since the table was made.
struct OwnerLookupCost {
    std::uint64_t foldersListed = 0;   // /proc/[pid]/fd folders listed
    std::uint64_t linksRead = 0;       // descriptor links read while listing
    std::uint64_t linksRechecked = 0;  // remembered sockets' links read again
    std::uint64_t indexBuilds = 0;     // times the inode -> owner index was built anew
};

// One caller at a time: the table keeps state between calls.
class SocketTable {
  public:
    virtual ~SocketTable() = default;
    // One dump of all TCP and UDP sockets (IPv4 and IPv6). False when no source could be read.
    virtual bool Dump(SocketDump& out) = 0;
    // Finds the owners of the given socket inodes (sorted ascending, as from one dump), which
    // OwnerOf answers for until the next call. Processes whose descriptors cannot be read are
    // skipped, so some inodes may stay without an owner. The live backend remembers the
    // descriptor tables of the processes that own sockets between calls and reads only the
    // descriptors that changed, looks for new sockets in the other processes newest first (not in
    // processes of another network namespace, whose sockets its dumps never list), and looks
    // again for an inode nobody held only every few calls. Its inode -> owner index is kept
    // between calls and built again only when a descriptor table changed.
    virtual void FindOwners(const std::vector<std::uint64_t>& sortedInodes) = 0;
    // The owner of a socket inode as of the last FindOwners, or null; valid until the next call.
    virtual const SocketOwner* OwnerOf(std::uint64_t inode) const = 0;
    virtual OwnerLookupCost LookupCost() const { return {}; }
    // TCP sockets the kernel destroyed since the previous call, with their final byte counters
    // and cookies (no inode: nobody owns them any more). The live backend listens from its first
    // Dump on, which needs CAP_NET_ADMIN. False when no such notices can be had; `out` is
    // cleared first either way.
    virtual bool TakeClosed(std::vector<InetSocket>& out) {
        out.clear();
        return false;
    }
    // TCP sockets in use in this network namespace, both families, as the kernel counts them
    // (/proc/net/sockstat and sockstat6: established, listening and closing sockets; not time-wait).
    // Costs two small reads, not a dump. Empty when it cannot be read.
    virtual std::optional<std::uint64_t> TcpInUse() { return std::nullopt; }
};

// The live backend. With a root other than "/" (fixture trees) only /proc/net is read, since
// netlink always answers for the running kernel.
std::unique_ptr<SocketTable> CreateSocketTable(const std::filesystem::path& root = "/");

// Rows of a /proc/net/{tcp,tcp6,udp,udp6} text, appended to `out`. Malformed rows are skipped.
void ParseProcNetSockets(std::string_view text, SocketProtocol protocol, bool ipv6,
                         std::vector<InetSocket>& out);

// The "inuse" count of the `label` line ("TCP" or "TCP6") of a /proc/net/sockstat text.
std::optional<std::uint64_t> ParseSockstatInUse(std::string_view text, std::string_view label);

// The inode of a "socket:[12345]" descriptor link target.
std::optional<std::uint64_t> ParseSocketInode(std::string_view linkTarget);

}  // namespace korvalis::platform
