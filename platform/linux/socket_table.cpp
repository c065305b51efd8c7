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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>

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
    s.uid = d->idiag_uid;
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
        // its readers keep the larger figure they saw before).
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
        return any;
    }

    // Owners found once are remembered with the descriptor that held the socket. Each call checks
    // those with one readlink per socket and one stat read per owner (pid reuse, renames), and
    // walks /proc/[pid]/fd only for inodes not placed yet: first in the processes that already
    // own sockets, then in all, stopping once every new inode is placed.
    void FindOwners(const std::unordered_set<std::uint64_t>& inodes,
                    std::unordered_map<std::uint64_t, SocketOwner>& owners) override {
        owners.clear();
        ++calls_;
        for (auto it = held_.begin(); it != held_.end();) {
            it = inodes.count(it->first) ? std::next(it) : held_.erase(it);
        }
        for (auto it = unowned_.begin(); it != unowned_.end();) {
            it = inodes.count(it->first) ? std::next(it) : unowned_.erase(it);
        }
        if (inodes.empty()) {
            facts_.clear();
            return;
        }
        const int procFd = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return;

        // Sockets still behind the descriptor they were found at.
        for (auto it = held_.begin(); it != held_.end();) {
            if (HoldsSocket(procFd, it->second.pid, it->second.fd, it->first)) {
                ++it;
            } else {
                it = held_.erase(it);
            }
        }
        // Owners still the same process; the name is read again since a process may rename itself.
        for (auto it = facts_.begin(); it != facts_.end();) {
            SocketOwner now = ReadOwner(it->first);
            if (now.startTime == it->second.startTime) {
                it->second = std::move(now);
                ++it;
            } else {
                it = facts_.erase(it);
            }
        }
        for (auto it = held_.begin(); it != held_.end();) {
            auto owner = facts_.find(it->second.pid);
            if (owner == facts_.end()) {
                it = held_.erase(it);
                continue;
            }
            owners.emplace(it->first, owner->second);
            ++it;
        }

        // Inodes nobody was found holding are looked for again after a few calls, twice as many
        // after each miss up to a bound: a socket in flight between processes is found soon,
        // while one held outside this pid namespace (never found) costs a full walk only rarely.
        wanted_.clear();
        for (std::uint64_t inode : inodes) {
            if (owners.count(inode)) continue;
            auto un = unowned_.find(inode);
            if (un != unowned_.end() && calls_ < un->second.nextCall) continue;
            wanted_.insert(inode);
        }
        if (!wanted_.empty()) Walk(procFd, owners);
        ::close(procFd);

        for (std::uint64_t inode : wanted_) {
            auto [un, fresh] = unowned_.try_emplace(inode, Unowned{0, kUnownedFirstRetryCalls});
            if (!fresh) un->second.gap = std::min(un->second.gap * 2, kUnownedMaxRetryCalls);
            un->second.nextCall = calls_ + un->second.gap;
        }
        known_.clear();
        for (const auto& [inode, h] : held_) known_.push_back(h.pid);
        std::sort(known_.begin(), known_.end());
        for (auto it = facts_.begin(); it != facts_.end();) {
            it = std::binary_search(known_.begin(), known_.end(), it->first) ? std::next(it)
                                                                             : facts_.erase(it);
        }
    }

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

    struct Held {
        std::uint32_t pid = 0;
        int fd = -1;
    };
    struct Unowned {
        std::uint64_t nextCall = 0;  // looked for again from this call on
        std::uint64_t gap = 0;
    };
    static constexpr std::uint64_t kUnownedFirstRetryCalls = 8;
    static constexpr std::uint64_t kUnownedMaxRetryCalls = 64;

    static bool HoldsSocket(int procFd, std::uint32_t pid, int fd, std::uint64_t inode) {
        char path[48];
        char target[64];
        int len = std::snprintf(path, sizeof(path), "%u/fd/%d", pid, fd);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(path)) return false;
        ssize_t n = ::readlinkat(procFd, path, target, sizeof(target));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) return false;
        auto found = ParseSocketInode(std::string_view(target, static_cast<std::size_t>(n)));
        return found && *found == inode;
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

    // Places wanted_ inodes held by one process; erases the ones placed from wanted_.
    void ScanProcess(int procFd, std::uint32_t pid, std::unordered_map<std::uint64_t, SocketOwner>& owners) {
        char fdPath[32];
        int len = std::snprintf(fdPath, sizeof(fdPath), "%u/fd", pid);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(fdPath)) return;
        int fdDir = ::openat(procFd, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) return;
        DIR* fds = ::fdopendir(fdDir);
        if (fds == nullptr) {
            ::close(fdDir);
            return;
        }
        char target[64];
        found_.clear();
        while (dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            if (fe->d_type != DT_LNK && fe->d_type != DT_UNKNOWN) continue;
            int fd = -1;
            if (!ParseNum(std::string_view(fe->d_name), fd)) continue;
            ssize_t n = ::readlinkat(::dirfd(fds), fe->d_name, target, sizeof(target));
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) continue;
            auto inode = ParseSocketInode(std::string_view(target, static_cast<std::size_t>(n)));
            if (!inode || !wanted_.count(*inode) || owners.count(*inode)) continue;
            found_.push_back({*inode, fd});
        }
        ::closedir(fds);
        if (found_.empty()) return;
        auto fact = facts_.find(pid);
        if (fact == facts_.end()) fact = facts_.emplace(pid, ReadOwner(pid)).first;
        for (const auto& [inode, fd] : found_) {
            owners.emplace(inode, fact->second);
            held_[inode] = Held{pid, fd};
            wanted_.erase(inode);
            unowned_.erase(inode);
        }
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

    void Walk(int procFd, std::unordered_map<std::uint64_t, SocketOwner>& owners) {
        // New sockets mostly belong to processes that already own some (servers, clients).
        known_.clear();
        for (const auto& [pid, owner] : facts_) known_.push_back(pid);
        std::sort(known_.begin(), known_.end());
        for (std::uint32_t pid : known_) {
            ScanProcess(procFd, pid, owners);
            if (wanted_.empty()) return;
        }
        // Then in the others, newest first: the rest are mostly new processes (a client run once
        // a second), and on a machine with many processes the walk then ends after a few.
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
            if (!std::binary_search(known_.begin(), known_.end(), pid)) others_.push_back(pid);
        }
        ::closedir(dir);
        std::sort(others_.begin(), others_.end(), std::greater<>());
        for (std::uint32_t pid : others_) {
            if (InOtherNetns(procFd, pid)) continue;
            ScanProcess(procFd, pid, owners);
            if (wanted_.empty()) break;
        }
    }

    std::unordered_map<std::uint64_t, Held> held_;          // inode -> where it was last found
    std::unordered_map<std::uint32_t, SocketOwner> facts_;  // owners of held_ sockets
    std::unordered_map<std::uint64_t, Unowned> unowned_;    // looked for, nobody held them
    std::unordered_set<std::uint64_t> wanted_;
    std::vector<std::pair<std::uint64_t, int>> found_;
    std::vector<std::uint32_t> known_;
    std::vector<std::uint32_t> others_;
    std::uint64_t calls_ = 0;

  private:
    std::filesystem::path root_;
    std::filesystem::path proc_;
    bool useNetlink_;
    std::string ownNetns_;      // "net:[inode]" of the namespace the dumps answer for; empty: unknown
    bool bothFamilies_ = true;  // TCP of both families in one request until the kernel refuses it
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
        if (!ParseNum(fields[7], s.uid) || !ParseNum(fields[9], s.inode)) continue;
        if (out.size() < kMaxSockets) out.push_back(s);
    }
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
