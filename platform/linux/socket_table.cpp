#include "platform/socket_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include "platform/files.h"
#include "platform/process_table.h"

namespace korvalis::platform {

namespace {

constexpr std::size_t kMaxSockets = 4u << 20;
constexpr std::chrono::milliseconds kDumpDeadline{3000};

template <typename T>
bool ParseNum(std::string_view text, T& out, int base = 10) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && p == text.data() + text.size();
}

std::string_view NextField(std::string_view& rest) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::size_t end = rest.find_first_of(" \t", start);
    std::string_view field =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return field;
}

// Receive buffer of one dump: on the heap, since a thread-local one would be part of every
// thread's start-up block (64 KiB zeroed and resident in each of the service's threads).
struct alignas(nlmsghdr) DumpBuffer {
    char bytes[65536];
};

// One inet_diag answer or destroy notice (`h` holds at least an inet_diag_msg). `protocol`
// IPPROTO_TCP reads the tcp_info byte counters; 0 takes the protocol from the message.
void ParseDiagMessage(const nlmsghdr* h, int protocol, InetSocket& s) {
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    s = InetSocket{};
    s.ipv6 = d->idiag_family == AF_INET6;
    s.state = d->idiag_state;
    s.inode = d->idiag_inode;
    if (d->id.idiag_cookie[0] != INET_DIAG_NOCOOKIE || d->id.idiag_cookie[1] != INET_DIAG_NOCOOKIE) {
        s.cookie = static_cast<std::uint64_t>(d->id.idiag_cookie[0]) |
                   (static_cast<std::uint64_t>(d->id.idiag_cookie[1]) << 32);
    }
    int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*d)));
    const tcp_info* found = nullptr;
    std::size_t infoSize = 0;
    tcp_info info;
    for (auto* a = reinterpret_cast<const rtattr*>(d + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == INET_DIAG_PROTOCOL && RTA_PAYLOAD(a) >= 1 && protocol == 0) {
            protocol = *static_cast<const std::uint8_t*>(RTA_DATA(a));
        } else if (a->rta_type == INET_DIAG_INFO) {
            const std::size_t payload = RTA_PAYLOAD(a);
            if (payload < offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t)) continue;
            std::memset(&info, 0, sizeof(info));
            std::memcpy(&info, RTA_DATA(a), std::min(payload, sizeof(info)));
            infoSize = payload;
            found = &info;
        }
    }
    s.protocol = protocol == IPPROTO_TCP ? SocketProtocol::Tcp : SocketProtocol::Udp;
    if (found != nullptr && protocol == IPPROTO_TCP) {
        s.hasBytes = true;
        // Payload only. The acknowledged count also holds the SYN of a connection this end
        // opened and the FIN once the peer acknowledged it; the data bytes sent once (less
        // retransmissions) bound it where the kernel reports them, exactly so once all is
        // acknowledged. Older kernels: less the SYN only.
        s.bytesSent = found->tcpi_bytes_acked > 0 ? found->tcpi_bytes_acked - 1 : 0;
        if (infoSize >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(std::uint64_t) &&
            found->tcpi_bytes_sent >= found->tcpi_bytes_retrans) {
            s.bytesSent = std::min<std::uint64_t>(found->tcpi_bytes_acked,
                                                  found->tcpi_bytes_sent - found->tcpi_bytes_retrans);
        }
        // The received count holds the peer's FIN once it came: in the states after it, and in a
        // destroyed socket (closed, as connections normally end; one the peer reset had none and
        // its readers keep the larger figure they saw before). An end its program closed before
        // the peer's FIN came is destroyed without it and reads one byte short: the notice's state
        // is the same.
        constexpr std::uint8_t kTimeWait = 6, kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11;
        const bool finIn = s.state == kTimeWait || s.state == kClose || s.state == kCloseWait ||
                           s.state == kLastAck || s.state == kClosing;
        s.bytesReceived = found->tcpi_bytes_received;
        if (finIn && s.bytesReceived > 0) --s.bytesReceived;
    }
}

// One netlink sock_diag dump of (family, protocol). False with `error` on failure.
// `family` AF_UNSPEC asks for TCP sockets of both families through the kernel's older request
// form, which walks the connection table (shared by both families, and large on a machine with
// much memory) once instead of once per family.
bool NetlinkDump(int family, int protocol, DumpBuffer& buffer, std::vector<InetSocket>& out,
                 std::string& error) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = "netlink socket: " + ErrnoText(errno);
        return false;
    }
    static std::uint32_t seqCounter = 0;
    const std::uint32_t seq = __atomic_add_fetch(&seqCounter, 1, __ATOMIC_RELAXED);
    const bool both = family == AF_UNSPEC;
    // Time-wait and request sockets have no owner and no byte counters: leaving them out keeps
    // the answer the same and the dump short on a busy machine.
    std::uint32_t states = ~0u;
    constexpr unsigned kTimeWait = 6;     // TCP_TIME_WAIT in the kernel's state numbers
    constexpr unsigned kNewSynRecv = 12;  // TCP_NEW_SYN_RECV
    if (protocol == IPPROTO_TCP) states &= ~((1u << kTimeWait) | (1u << kNewSynRecv));
    const std::uint8_t ext = protocol == IPPROTO_TCP ? 1u << (INET_DIAG_INFO - 1) : 0;
    const std::uint16_t answerType = both ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg;
    struct {
        nlmsghdr nlh;
        inet_diag_req req;
    } both_msg;
    std::memset(&msg, 0, sizeof(msg));
    std::memset(&both_msg, 0, sizeof(both_msg));
    nlmsghdr& nlh = both ? both_msg.nlh : msg.nlh;
    nlh.nlmsg_len = both ? sizeof(both_msg) : sizeof(msg);
    nlh.nlmsg_type = answerType;
    nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    msg.req.idiag_states = states;
    msg.req.idiag_ext = ext;
    both_msg.req.idiag_family = AF_UNSPEC;
    both_msg.req.idiag_states = states;
    both_msg.req.idiag_ext = ext;
    const void* request = both ? static_cast<const void*>(&both_msg) : static_cast<const void*>(&msg);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request, nlh.nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        error = "netlink send: " + ErrnoText(errno);
        ::close(fd);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDumpDeadline;
    char* const buf = buffer.bytes;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "netlink dump timed out";
            ::close(fd);
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            error = pr == 0 ? "netlink dump timed out" : "netlink poll: " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        ssize_t n = ::recv(fd, buf, sizeof(buffer.bytes), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "netlink receive: " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            error = "netlink closed";
            ::close(fd);
            return false;
        }
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                int err = EIO;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                }
                error = "netlink dump: " + ErrnoText(err);
                ::close(fd);
                return false;
            }
            if (h->nlmsg_type != answerType) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            InetSocket s;
            ParseDiagMessage(h, protocol, s);
            if (out.size() < kMaxSockets) out.push_back(s);
        }
    }
}

class LinuxSocketTable final : public SocketTable {
  public:
    explicit LinuxSocketTable(std::filesystem::path root)
        : root_(std::move(root)), proc_(root_ / "proc"), useNetlink_(root_ == "/") {
        // Only the live table knows whose namespace its dumps answer for: this process's.
        if (useNetlink_) {
            char target[64];
            const ssize_t n = ::readlink("/proc/self/ns/net", target, sizeof(target));
            if (n > 0 && static_cast<std::size_t>(n) < sizeof(target))
                ownNetns_.assign(target, static_cast<std::size_t>(n));
        }
    }

    ~LinuxSocketTable() override {
        if (closedFd_ >= 0) ::close(closedFd_);
    }

    bool Dump(SocketDump& out) override {
        out.sockets.clear();
        out.fromNetlink = false;
        out.error.clear();
        // Room for the previous dump and some: a caller that gives the memory back between dumps
        // does not pay for regrowing it step by step.
        out.sockets.reserve(lastDumpSize_ + lastDumpSize_ / 8);
        // Listening starts before the first dump, so no socket closes unseen between the two.
        if (useNetlink_ && !closedTried_) OpenClosedListener();
        struct Source {
            int family;
            int protocol;
            const char* file;
        } sources[] = {{AF_INET, IPPROTO_TCP, "net/tcp"},
                       {AF_INET6, IPPROTO_TCP, "net/tcp6"},
                       {AF_INET, IPPROTO_UDP, "net/udp"},
                       {AF_INET6, IPPROTO_UDP, "net/udp6"}};
        bool any = false;
        bool netlinkOk = useNetlink_;
        bool tcpDone = false;
        if (netlinkOk && !buffer_) buffer_ = std::make_unique<DumpBuffer>();
        if (netlinkOk && bothFamilies_) {
            std::string error;
            if (NetlinkDump(AF_UNSPEC, IPPROTO_TCP, *buffer_, out.sockets, error)) {
                any = tcpDone = out.fromNetlink = true;
            } else {
                // A kernel without the older request form: one request per family from now on.
                out.sockets.clear();
                bothFamilies_ = false;
            }
        }
        for (const Source& src : sources) {
            if (tcpDone && src.protocol == IPPROTO_TCP) continue;
            std::string error;
            if (netlinkOk && NetlinkDump(src.family, src.protocol, *buffer_, out.sockets, error)) {
                any = true;
                if (src.family == AF_INET && src.protocol == IPPROTO_TCP) out.fromNetlink = true;
                continue;
            }
            if (netlinkOk && src.family == AF_INET && src.protocol == IPPROTO_TCP) {
                // Without the first dump nothing of netlink can be trusted: read /proc/net for all.
                out.error = error;
                netlinkOk = false;
            }
            auto text = ReadFileBounded(proc_ / src.file, 256u << 20);
            if (!text) continue;
            ParseProcNetSockets(*text,
                                src.protocol == IPPROTO_TCP ? SocketProtocol::Tcp : SocketProtocol::Udp,
                                src.family == AF_INET6, out.sockets);
            any = true;
        }
        if (!any && out.error.empty()) out.error = "no socket source could be read";
        lastDumpSize_ = out.sockets.size();
        return any;
    }

    // Each process found owning sockets is remembered with its whole descriptor table (which
    // descriptor holds which socket inode), so a call reads only what changed: an owner whose
    // descriptor count (the kernel's, from /proc/[pid]/fd) is unchanged and none of whose sockets
    // left the dump is not listed again; otherwise its descriptors are listed and only numbers that
    // are new, or whose socket left the dump, are read. A share of the remembered sockets is read
    // again each call, so a socket handed to another process behind an unchanged count is still
    // found within kRecheckCalls calls. Inodes left over are looked for in the other processes,
    // newest first, then in every descriptor of the owners. The inode -> owner index is built
    // from the remembered tables only when one of them changed.
    void FindOwners(const std::vector<std::uint64_t>& inodes) override {
        ++calls_;
        for (auto it = unowned_.begin(); it != unowned_.end();) {
            it = Has(inodes, it->first) ? std::next(it) : unowned_.erase(it);
        }
        if (inodes.empty()) {
            if (!processes_.empty() || !index_.empty()) {
                processes_.clear();
                std::vector<IndexEntry>().swap(index_);
            }
            indexDirty_ = false;
            ReleaseScratch();
            return;
        }
        const int procFd = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return;

        for (auto it = processes_.begin(); it != processes_.end();) {
            OwnerProcess& p = it->second;
            SocketOwner now = ReadOwner(it->first);
            // A new process under the pid, or one gone: its table says nothing any more.
            if (now.startTime != p.owner.startTime || !Refresh(procFd, it->first, p, inodes)) {
                it = processes_.erase(it);
                indexDirty_ = true;
                continue;
            }
            // The name is read again since a process may rename itself.
            if (p.owner.name != now.name) p.owner.name = std::move(now.name);
            Recheck(procFd, it->first, p);
            p.holds = Mark(p, inodes);
            ++it;
        }
        BuildIndex();

        // Inodes nobody was found holding are looked for again after a few calls, twice as many
        // after each miss up to a bound: a socket in flight between processes is found soon,
        // while one held outside this pid namespace (never found) costs a full walk only rarely.
        wanted_.Clear();
        for (std::uint64_t inode : inodes) {
            if (Find(inode) != nullptr) continue;
            auto un = unowned_.find(inode);
            if (un != unowned_.end() && calls_ < un->second.nextCall) continue;
            wanted_.Add(inode);
        }
        if (!wanted_.Empty()) WalkOthers(procFd, inodes);
        // A descriptor number that went from another kind of file, or from a socket still in the
        // dump, to the socket looked for between two looks (new numbers were read when the tables
        // were refreshed): for sockets looked for the first time, read the owners' descriptors that
        // held other files, then if still missing every descriptor of the owners. One missed again
        // later is in a process that is new since, or found by the rechecks.
        bool firstLook = false;
        wanted_.ForEach([&](std::uint64_t inode) { firstLook = firstLook || !unowned_.count(inode); });
        for (int pass = 0; firstLook && pass < 2 && !wanted_.Empty(); ++pass) {
            for (auto& [pid, p] : processes_) {
                if (pass == 0) {
                    RereadFiles(procFd, pid, p);
                } else if (!List(procFd, pid, p, /*all=*/true)) {
                    continue;
                }
                p.holds = Mark(p, inodes);
                for (const FdSlot& s : p.fds) wanted_.Erase(s.inode);
                if (wanted_.Empty()) break;
            }
        }
        ::close(procFd);

        for (auto it = processes_.begin(); it != processes_.end();) {
            if (it->second.holds > 0) {
                ++it;
            } else {
                it = processes_.erase(it);
                indexDirty_ = true;
            }
        }
        BuildIndex();
        wanted_.ForEach([&](std::uint64_t inode) {
            if (Find(inode) != nullptr) return;
            auto [un, fresh] = unowned_.try_emplace(inode, Unowned{0, kUnownedFirstRetryCalls});
            if (!fresh) un->second.gap = std::min(un->second.gap * 2, kUnownedMaxRetryCalls);
            un->second.nextCall = calls_ + un->second.gap;
        });
        ReleaseScratch();
    }

    const SocketOwner* OwnerOf(std::uint64_t inode) const override { return Find(inode); }

    OwnerLookupCost LookupCost() const override { return cost_; }

    bool TakeClosed(std::vector<InetSocket>& out) override {
        out.clear();
        if (closedFd_ < 0) return false;
        if (!buffer_) buffer_ = std::make_unique<DumpBuffer>();
        char* const buf = buffer_->bytes;
        // Bounded: under a flood of short connections a call still ends.
        for (int reads = 0; reads < 4096; ++reads) {
            const ssize_t n = ::recv(closedFd_, buf, sizeof(buffer_->bytes), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // ENOBUFS: notices were dropped while nobody read; the queue goes on after it.
                if (errno == ENOBUFS) continue;
                break;  // EAGAIN: all read
            }
            int len = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                InetSocket s;
                ParseDiagMessage(h, 0, s);
                if (s.protocol == SocketProtocol::Tcp && s.cookie != 0 && out.size() < kMaxSockets)
                    out.push_back(s);
            }
            if (out.size() >= kMaxSockets) break;
        }
        return true;
    }

    std::optional<std::uint64_t> TcpInUse() override {
        auto v4 = ReadFileBounded(proc_ / "net/sockstat", 4096);
        if (!v4) return std::nullopt;
        auto count = ParseSockstatInUse(*v4, "TCP");
        if (!count) return std::nullopt;
        // Without IPv6 there is no sockstat6 and no TCP6 socket.
        if (auto v6 = ReadFileBounded(proc_ / "net/sockstat6", 4096)) {
            auto count6 = ParseSockstatInUse(*v6, "TCP6");
            if (!count6) return std::nullopt;
            *count += *count6;
        }
        return count;
    }

  private:
    // The kernel's notices of destroyed TCP sockets (both families), read without blocking at
    // each poll; without CAP_NET_ADMIN the bind is refused and only live sockets are seen.
    void OpenClosedListener() {
        closedTried_ = true;
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
        if (fd < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_TCP_DESTROY - 1));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return;
        }
        // Room for the notices of a few seconds of a busy server's short connections.
        int bytes = 4 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        closedFd_ = fd;
    }

    struct Unowned {
        std::uint64_t nextCall = 0;  // looked for again from this call on
        std::uint64_t gap = 0;
    };
    static constexpr std::uint64_t kUnownedFirstRetryCalls = 8;
    static constexpr std::uint64_t kUnownedMaxRetryCalls = 64;
    // Every remembered socket is read again once in this many calls.
    static constexpr std::size_t kRecheckCalls = 32;

    // Eight bytes: a server's table holds one per connection.
    static constexpr int kMaxSlotFd = (1 << 30) - 1;
    struct FdSlot {
        FdSlot(int number, std::uint32_t socketInode)
            : fd(static_cast<std::uint32_t>(number)), reread(0), inDump(0), inode(socketInode) {}
        std::uint32_t fd : 30;     // at most kMaxSlotFd
        std::uint32_t reread : 1;  // its socket left the dump: the number may hold another file now
        std::uint32_t inDump : 1;  // its socket was in a dump (sockets of other kinds never are)
        std::uint32_t inode = 0;   // 0: not a socket
    };
    static_assert(sizeof(FdSlot) == 8);
    // Socket inodes are 32-bit numbers (the dumps carry them so); larger ones are left out.
    struct IndexEntry {
        std::uint32_t inode = 0;
        std::uint32_t pid = 0;
    };
    struct OwnerProcess {
        SocketOwner owner;
        std::vector<FdSlot> fds;  // by descriptor number, as last listed
        long fdCount = -1;        // the kernel's descriptor count at that listing; -1: unknown
        std::size_t holds = 0;    // sockets of the last dump it holds
    };

    // The number of open descriptors as the kernel reports it in the size of /proc/[pid]/fd (Linux
    // 6.2 and later); -1 where it does not, and for fixture trees, whose folders have other sizes.
    long FdCount(int procFd, std::uint32_t pid) const {
        if (!useNetlink_) return -1;
        char path[32];
        const int len = std::snprintf(path, sizeof(path), "%u/fd", pid);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(path)) return -1;
        struct stat st {};
        if (::fstatat(procFd, path, &st, 0) != 0 || st.st_size <= 0) return -1;
        return static_cast<long>(st.st_size);
    }

    // The socket inode behind one descriptor; 0 for other files, for descriptors gone and for
    // inodes past 32 bits (never in a dump).
    static std::uint32_t LinkInode(int dirFd, const char* name) {
        char target[64];
        const ssize_t n = ::readlinkat(dirFd, name, target, sizeof(target));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) return 0;
        const std::uint64_t inode =
            ParseSocketInode(std::string_view(target, static_cast<std::size_t>(n))).value_or(0);
        return inode <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(inode) : 0;
    }

    // Lists the process's descriptors into `p.fds`; reads the link of each number that is new or
    // marked for reading (all of them with `all`). False when the folder cannot be read.
    bool List(int procFd, std::uint32_t pid, OwnerProcess& p, bool all) {
        char fdPath[32];
        const int len = std::snprintf(fdPath, sizeof(fdPath), "%u/fd", pid);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(fdPath)) return false;
        const long count = FdCount(procFd, pid);
        const int fdDir = ::openat(procFd, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) return false;
        DIR* fds = ::fdopendir(fdDir);
        if (fds == nullptr) {
            ::close(fdDir);
            return false;
        }
        ++cost_.foldersListed;
        listed_.clear();
        while (dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            if (fe->d_type != DT_LNK && fe->d_type != DT_UNKNOWN) continue;
            int fd = -1;
            // A number past the slot's 30 bits (only where fs.nr_open was raised past 2^30) is not
            // remembered: a socket behind it stays without an owner rather than get a wrong one.
            if (ParseNum(std::string_view(fe->d_name), fd) && fd <= kMaxSlotFd) listed_.push_back(fd);
        }
        std::sort(listed_.begin(), listed_.end());
        next_.clear();
        auto old = p.fds.begin();
        char name[16];
        bool changed = listed_.size() != p.fds.size();
        for (int fd : listed_) {
            while (old != p.fds.end() && old->fd < fd) ++old;
            const bool known = old != p.fds.end() && old->fd == fd;
            if (!all && known && !old->reread) {
                next_.push_back(*old);
                continue;
            }
            std::snprintf(name, sizeof(name), "%d", fd);
            ++cost_.linksRead;
            FdSlot slot(fd, LinkInode(::dirfd(fds), name));
            if (known && old->inode == slot.inode) {
                // Still held after it left the dump: read again only once it is back in one.
                slot.inDump = old->inDump && !old->reread;
            } else {
                changed = true;
            }
            next_.push_back(slot);
        }
        ::closedir(fds);
        if (!changed) {
            for (std::size_t i = 0; i < next_.size() && !changed; ++i) changed = next_[i].fd != p.fds[i].fd;
        }
        indexDirty_ = indexDirty_ || changed;
        p.fds.swap(next_);
        p.fdCount = count;
        return true;
    }

    // Marks the sockets that left the dump and lists the descriptors again when anything may have
    // changed. False when the process's descriptors cannot be read (it is gone).
    bool Refresh(int procFd, std::uint32_t pid, OwnerProcess& p, const std::vector<std::uint64_t>& inodes) {
        bool changed = false;
        for (FdSlot& s : p.fds) {
            if (s.reread || (s.inDump && !Has(inodes, s.inode))) {
                s.reread = true;
                changed = true;
            }
        }
        const long count = FdCount(procFd, pid);
        if (!changed && count >= 0 && count == p.fdCount) return true;
        return List(procFd, pid, p, /*all=*/false);
    }

    // Reads the links of this call's share of the process's sockets again; a socket found gone is
    // looked for elsewhere in the same call.
    void Recheck(int procFd, std::uint32_t pid, OwnerProcess& p) {
        char path[48];
        for (std::size_t i = calls_ % kRecheckCalls; i < p.fds.size(); i += kRecheckCalls) {
            FdSlot& s = p.fds[i];
            if (s.inode == 0 || s.reread) continue;
            const int len = std::snprintf(path, sizeof(path), "%u/fd/%d", pid, s.fd);
            if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(path)) continue;
            ++cost_.linksRechecked;
            const std::uint32_t inode = LinkInode(procFd, path);
            if (inode != s.inode) {
                s.inode = inode;
                s.inDump = false;
                indexDirty_ = true;
            }
        }
    }

    // Reads again the descriptors that held files other than sockets at the last look.
    void RereadFiles(int procFd, std::uint32_t pid, OwnerProcess& p) {
        char path[48];
        for (FdSlot& s : p.fds) {
            if (s.inode != 0) continue;
            const int len = std::snprintf(path, sizeof(path), "%u/fd/%d", pid, s.fd);
            if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(path)) continue;
            ++cost_.linksRechecked;
            const std::uint32_t inode = LinkInode(procFd, path);
            if (inode == 0) continue;
            s.inode = inode;
            s.inDump = false;
            indexDirty_ = true;
        }
    }

    static bool Has(const std::vector<std::uint64_t>& sorted, std::uint64_t inode) {
        return std::binary_search(sorted.begin(), sorted.end(), inode);
    }

    // How many of the dump's sockets the process holds; marks them as seen in a dump.
    static std::size_t Mark(OwnerProcess& p, const std::vector<std::uint64_t>& inodes) {
        std::size_t holds = 0;
        for (FdSlot& s : p.fds) {
            if (s.inode == 0 || s.reread || !Has(inodes, s.inode)) continue;
            s.inDump = true;
            ++holds;
        }
        return holds;
    }

    // The index of every remembered socket descriptor by inode; a socket two processes share
    // goes to the lower pid.
    void BuildIndex() {
        if (!indexDirty_) return;
        indexDirty_ = false;
        ++cost_.indexBuilds;
        std::size_t count = 0;
        for (const auto& [pid, p] : processes_) {
            for (const FdSlot& s : p.fds) count += Indexed(s) ? 1 : 0;
        }
        // Sized to what it holds: a table that shrank gives its memory back.
        if (index_.capacity() > 2 * count + 64) std::vector<IndexEntry>().swap(index_);
        index_.clear();
        index_.reserve(count);
        for (const auto& [pid, p] : processes_) {
            for (const FdSlot& s : p.fds) {
                if (Indexed(s)) index_.push_back(IndexEntry{static_cast<std::uint32_t>(s.inode), pid});
            }
        }
        std::sort(index_.begin(), index_.end(), [](const IndexEntry& x, const IndexEntry& y) {
            return x.inode != y.inode ? x.inode < y.inode : x.pid < y.pid;
        });
    }

    static bool Indexed(const FdSlot& s) { return s.inode != 0 && !s.reread; }

    const SocketOwner* Find(std::uint64_t inode) const {
        if (inode > std::numeric_limits<std::uint32_t>::max()) return nullptr;
        auto at = std::lower_bound(index_.begin(), index_.end(), inode,
                                   [](const IndexEntry& e, std::uint64_t v) { return e.inode < v; });
        if (at == index_.end() || at->inode != inode) return nullptr;
        auto p = processes_.find(at->pid);
        return p == processes_.end() ? nullptr : &p->second.owner;
    }

    SocketOwner ReadOwner(std::uint32_t pid) const {
        SocketOwner owner;
        owner.pid = pid;
        auto stat = ReadFileBounded(proc_ / std::to_string(pid) / "stat", 1 << 16);
        PidStat st;
        if (stat && ParsePidStat(*stat, st)) {
            owner.startTime = st.startTime;
            owner.name = st.comm;
        }
        return owner;
    }

    // A process whose network namespace is not ours: its sockets never appear in our dumps, and a
    // container's or a connection holder's descriptors can number tens of thousands.
    bool InOtherNetns(int procFd, std::uint32_t pid) const {
        if (ownNetns_.empty()) return false;
        char path[48];
        char target[64];
        const int len = std::snprintf(path, sizeof(path), "%u/ns/net", pid);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(path)) return false;
        const ssize_t n = ::readlinkat(procFd, path, target, sizeof(target));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) return false;  // unreadable: look
        return std::string_view(target, static_cast<std::size_t>(n)) != ownNetns_;
    }

    // Looks for wanted_ inodes in the processes that own none of the dump's sockets, newest first:
    // they are mostly new processes (a client run once a second), and on a machine with many
    // processes the walk then ends after a few. A process found holding one becomes an owner.
    void WalkOthers(int procFd, const std::vector<std::uint64_t>& inodes) {
        int dirFd = ::dup(procFd);
        if (dirFd < 0) return;
        DIR* dir = ::fdopendir(dirFd);
        if (dir == nullptr) {
            ::close(dirFd);
            return;
        }
        others_.clear();
        while (dirent* ent = ::readdir(dir)) {
            if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
            std::uint32_t pid = 0;
            if (!ParseNum(std::string_view(ent->d_name), pid)) continue;
            if (!processes_.count(pid)) others_.push_back(pid);
        }
        ::closedir(dir);
        std::sort(others_.begin(), others_.end(), std::greater<>());
        for (std::uint32_t pid : others_) {
            if (InOtherNetns(procFd, pid)) continue;
            scratch_.fds.clear();
            // Tables looked through here are not in the index.
            const bool dirty = indexDirty_;
            const bool listed = List(procFd, pid, scratch_, /*all=*/true);
            indexDirty_ = dirty;
            if (!listed) continue;
            bool wanted = false;
            for (const FdSlot& s : scratch_.fds) wanted = wanted || wanted_.Has(s.inode);
            if (!wanted) continue;
            OwnerProcess& p = processes_[pid];
            p.owner = ReadOwner(pid);
            p.fds.swap(scratch_.fds);
            p.fdCount = scratch_.fdCount;
            p.holds = Mark(p, inodes);
            indexDirty_ = true;
            for (const FdSlot& s : p.fds) wanted_.Erase(s.inode);
            if (wanted_.Empty()) break;
        }
    }

    // Scratch buffers grown by one large process are not kept for the next call.
    void ReleaseScratch() {
        constexpr std::size_t kKeep = 4096;
        if (listed_.capacity() > kKeep) std::vector<int>().swap(listed_);
        if (next_.capacity() > kKeep) std::vector<FdSlot>().swap(next_);
        if (scratch_.fds.capacity() > kKeep) std::vector<FdSlot>().swap(scratch_.fds);
        if (others_.capacity() > kKeep) std::vector<std::uint32_t>().swap(others_);
        wanted_.Release(kKeep);
    }

    std::unordered_map<std::uint32_t, OwnerProcess> processes_;  // owners of the last dump's sockets
    std::unordered_map<std::uint64_t, Unowned> unowned_;         // looked for, nobody held them
    // The inodes one call looks for, in ascending order, each crossed off once found: four bytes and
    // a bit each where a hash set would take some forty (a first look at 100,000 sockets).
    class WantedInodes {
      public:
        void Clear() {
            inodes_.clear();
            found_.clear();
            left_ = 0;
        }
        // In ascending order; inodes past 32 bits are never in a descriptor table.
        void Add(std::uint64_t inode) {
            if (inode > std::numeric_limits<std::uint32_t>::max()) return;
            inodes_.push_back(static_cast<std::uint32_t>(inode));
            found_.push_back(false);
            ++left_;
        }
        bool Empty() const { return left_ == 0; }
        bool Has(std::uint64_t inode) const {
            const std::size_t at = Find(inode);
            return at < inodes_.size() && !found_[at];
        }
        void Erase(std::uint64_t inode) {
            const std::size_t at = Find(inode);
            if (at >= inodes_.size() || found_[at]) return;
            found_[at] = true;
            --left_;
        }
        template <typename F>
        void ForEach(F&& f) const {
            for (std::size_t i = 0; i < inodes_.size(); ++i)
                if (!found_[i]) f(static_cast<std::uint64_t>(inodes_[i]));
        }
        void Release(std::size_t keep) {
            if (inodes_.capacity() <= keep) return;
            std::vector<std::uint32_t>().swap(inodes_);
            std::vector<bool>().swap(found_);
            left_ = 0;
        }

      private:
        // The position of `inode`, or the size when it is not looked for.
        std::size_t Find(std::uint64_t inode) const {
            if (inode == 0 || inode > std::numeric_limits<std::uint32_t>::max()) return inodes_.size();
            auto at = std::lower_bound(inodes_.begin(), inodes_.end(), static_cast<std::uint32_t>(inode));
            if (at == inodes_.end() || *at != inode) return inodes_.size();
            return static_cast<std::size_t>(at - inodes_.begin());
        }
        std::vector<std::uint32_t> inodes_;
        std::vector<bool> found_;
        std::size_t left_ = 0;
    };
    WantedInodes wanted_;
    std::vector<int> listed_;
    std::vector<FdSlot> next_;
    std::vector<IndexEntry> index_;  // by inode, then pid
    bool indexDirty_ = false;
    OwnerProcess scratch_;
    std::vector<std::uint32_t> others_;
    std::uint64_t calls_ = 0;
    OwnerLookupCost cost_;

  private:
    std::filesystem::path root_;
    std::filesystem::path proc_;
    bool useNetlink_;
    std::string ownNetns_;  // "net:[inode]" of the namespace the dumps answer for; empty: unknown
    std::size_t lastDumpSize_ = 0;
    bool bothFamilies_ = true;            // TCP of both families in one request until the kernel refuses it
    std::unique_ptr<DumpBuffer> buffer_;  // calls are never concurrent: the table keeps state between them
    int closedFd_ = -1;
    bool closedTried_ = false;
};

}  // namespace

std::unique_ptr<SocketTable> CreateSocketTable(const std::filesystem::path& root) {
    return std::make_unique<LinuxSocketTable>(root);
}

void ParseProcNetSockets(std::string_view text, SocketProtocol protocol, bool ipv6,
                         std::vector<InetSocket>& out) {
    bool header = true;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::string_view rest = line;
        std::string_view fields[10];
        int count = 0;
        for (; count < 10; ++count) {
            fields[count] = NextField(rest);
            if (fields[count].empty()) break;
        }
        if (count < 10) continue;
        if (fields[0].empty() || fields[0].back() != ':') continue;
        InetSocket s;
        s.protocol = protocol;
        s.ipv6 = ipv6;
        unsigned state = 0;
        if (!ParseNum(fields[3], state, 16) || state > 255) continue;
        s.state = static_cast<std::uint8_t>(state);
        std::uint32_t uid = 0;  // not kept; a row without one is malformed
        if (!ParseNum(fields[7], uid) || !ParseNum(fields[9], s.inode)) continue;
        if (out.size() < kMaxSockets) out.push_back(s);
    }
}

std::optional<std::uint64_t> ParseSockstatInUse(std::string_view text, std::string_view label) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // "TCP: inuse 5 orphan 0 tw 2 alloc 7 mem 1"
        if (line.size() <= label.size() || line.substr(0, label.size()) != label || line[label.size()] != ':')
            continue;
        std::string_view rest = line.substr(label.size() + 1);
        if (NextField(rest) != "inuse") return std::nullopt;
        std::uint64_t count = 0;
        if (!ParseNum(NextField(rest), count)) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ParseSocketInode(std::string_view linkTarget) {
    constexpr std::string_view kPrefix = "socket:[";
    if (linkTarget.size() < kPrefix.size() + 2 || linkTarget.substr(0, kPrefix.size()) != kPrefix ||
        linkTarget.back() != ']') {
        return std::nullopt;
    }
    std::uint64_t inode = 0;
    if (!ParseNum(linkTarget.substr(kPrefix.size(), linkTarget.size() - kPrefix.size() - 1), inode)) {
        return std::nullopt;
    }
    return inode;
}

}  // namespace korvalis::platform
