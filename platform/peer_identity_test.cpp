#include "platform/peer_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/fake/unprivileged_child.h"
#include "platform/files.h"
#include "platform/tcp_socket.h"

namespace korvalis::platform {
namespace {

std::optional<TcpSocket> AcceptWithin(TcpListener& listener, int timeout_ms) {
    pollfd pfd{listener.NativeHandle(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
    return listener.AcceptNow();
}

// Connects to 127.0.0.1:port and keeps the connection until `hold_fd` reaches end of file.
int ConnectAndHold(std::uint16_t port, int hold_fd) {
    const int s = ConnectToLoopback(port);
    if (s < 0) return 3;
    char b;
    while (::read(hold_fd, &b, 1) > 0) {
    }
    ::close(s);
    return 0;
}

std::optional<SocketEndpoint> PeerOf(const TcpSocket& s) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getpeername(s.NativeHandle(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return ParseGrpcPeer(std::string("ipv4:") + text + ":" + std::to_string(ntohs(a.sin_port)));
}

TEST(PeerIdentity, LoopbackPeerIsTheUserOwningTheClientSocket) {
    TcpListener listener;
    ASSERT_TRUE(listener.Listen(0));
    auto identity = CreatePeerIdentity();
    const auto local = MakeEndpoint("127.0.0.1", listener.Port());
    ASSERT_TRUE(local);

    auto own = ConnectLoopback(listener.Port());
    ASSERT_TRUE(own);
    auto accepted = AcceptWithin(listener, 5000);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(identity->PeerUid(accepted->NativeHandle()), ::geteuid());
    auto peer = PeerOf(*accepted);
    ASSERT_TRUE(peer);
    EXPECT_EQ(identity->LoopbackPeerUid(*local, *peer), ::geteuid());
    // Once the client socket is gone there is nobody to name.
    own.reset();
    SocketEndpoint gone = *peer;
    gone.port = static_cast<std::uint16_t>(gone.port == 65535 ? 1 : gone.port + 1);
    EXPECT_EQ(identity->LoopbackPeerUid(*local, gone), std::nullopt);

    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const std::uint16_t port = listener.Port();
    ChildRun run;
    std::thread child([&] {
        run = RunAsUser(NobodyUid(), NobodyGid(), [&](int) {
            ::close(hold[1]);
            return ConnectAndHold(port, hold[0]);
        });
    });
    auto other = AcceptWithin(listener, 10000);
    std::optional<std::uint32_t> by_fd, by_address;
    if (other) {
        by_fd = identity->PeerUid(other->NativeHandle());
        if (auto p = PeerOf(*other)) by_address = identity->LoopbackPeerUid(*local, *p);
    }
    ::close(hold[1]);
    child.join();
    ::close(hold[0]);
    ASSERT_TRUE(other);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(by_fd, NobodyUid());
    EXPECT_EQ(by_address, NobodyUid());
}

// Both ends of one loopback connection in this process: the client's socket (made by `owner`)
// and the server's accepted end.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    LoopbackPair() = default;
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    ~LoopbackPair() {
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
};

// How the two ends meet: the address families of client and listener.
struct Family {
    const char* name;
    int client_family;
    int listener_family;
    const char* listen_at;   // the listener's address
    const char* connect_to;  // the address the client dials
};
const Family kFamilies[] = {
    {"IPv4", AF_INET, AF_INET, "127.0.0.1", "127.0.0.1"},
    {"IPv6", AF_INET6, AF_INET6, "::1", "::1"},
    // A dual-stack client dialling an IPv4 address: its socket holds ::ffff:127.0.0.1.
    {"IPv4 from a dual-stack client", AF_INET6, AF_INET, "127.0.0.1", "::ffff:127.0.0.1"},
    // A dual-stack listener: the accepted end names the IPv4 client as ::ffff:127.0.0.1.
    {"IPv4 to a dual-stack listener", AF_INET, AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
};

socklen_t FillAddress(int family, const char* text, std::uint16_t port, sockaddr_storage& out) {
    out = {};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &a.sin_addr);
        return sizeof(a);
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    return sizeof(a);
}

// A TCP socket created by `uid`: this process's own, or one made by a child running as that user
// and handed over, which the kernel still counts as that user's.
int SocketOf(std::uint32_t uid, int family) {
    if (uid == ::geteuid()) return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    ChildRun run = RunAsUser(uid, uid == NobodyUid() ? NobodyGid() : uid, [&](int) {
        const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return 3;
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &s, sizeof(int));
        return ::sendmsg(pair[1], &m, MSG_NOSIGNAL) == 1 ? 0 : 4;
    });
    int fd = -1;
    if (run.finished && run.exit_code == 0) {
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        if (::recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) == 1) {
            if (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return fd;
}

// Connects a socket of `owner` to a fresh listener; false when this machine cannot (no IPv6).
// The listener's small receive buffer lets a client fill the window, which holds its FIN back.
bool Connect(LoopbackPair& p, const Family& f, std::uint32_t owner) {
    p.listener = ::socket(f.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p.listener < 0) return false;
    const int off = 0, small = 4096;
    if (f.listener_family == AF_INET6) ::setsockopt(p.listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    ::setsockopt(p.listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_storage at{};
    socklen_t len = FillAddress(f.listener_family, f.listen_at, 0, at);
    if (::bind(p.listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(p.listener, 4) != 0)
        return false;
    len = sizeof(at);
    if (::getsockname(p.listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) return false;
    const std::uint16_t port =
        ntohs(f.listener_family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
    p.client = SocketOf(owner, f.client_family);
    if (p.client < 0) return false;
    ::setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    sockaddr_storage to{};
    len = FillAddress(f.client_family, f.connect_to, port, to);
    if (::connect(p.client, reinterpret_cast<sockaddr*>(&to), len) != 0) return false;
    p.server = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
    return p.server >= 0;
}

std::optional<SocketEndpoint> EndpointOf(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        return MakeEndpoint(text, ntohs(a.sin_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
    return MakeEndpoint(text, ntohs(a.sin6_port));
}

int TcpState(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Polls the client's state until it is `state` or 5 s have passed.
bool ReachesState(int fd, int state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (TcpState(fd) != state) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

// Sends until the server's window and the client's buffer are full, so what the client sends
// next (its FIN) stays queued.
void FillWindow(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static const std::string chunk(16384, 'x');
    for (std::size_t sent = 0; sent < (64u << 20);) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // Full for now; it may still drain while the first segments are being acknowledged.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 50) != 1) break;
    }
}

// Reads what the client sent until its end of stream (or 5 s).
void ReadToEnd(int fd) {
    char sink[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1 || ::recv(fd, sink, sizeof(sink), 0) <= 0) return;
    }
}

// The caller of an accepted connection is known in every state the client's socket passes through
// while its request is read and answered, whichever side began closing, and over every address
// family. A client whose process closed its socket, or whose entry went to TIME_WAIT, is nobody:
// the kernel may report such an entry as uid 0. The /proc/net tables give the same answers.
TEST(PeerIdentity, TheCallerIsKnownWhileItsConnectionIsAnsweredAndNobodyOnceItIsGone) {
    constexpr int kClosed = -1;  // the client's descriptor is closed: no state to check
    struct Case {
        const char* what;
        std::function<void(LoopbackPair&)> act;
        int client_state;
        bool named;
    };
    const std::string request = "POST /api/service/stop HTTP/1.1\r\nHost: x\r\n\r\n";
    auto send_request = [&](LoopbackPair& p) {
        ASSERT_EQ(::send(p.client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    };
    const Case cases[] = {
        {"open", [](LoopbackPair&) {}, TCP_ESTABLISHED, true},
        {"client half-closed after its request (nc -N)",
         [&](LoopbackPair& p) {
             send_request(p);
             ::shutdown(p.client, SHUT_WR);
         },
         TCP_FIN_WAIT2, true},
        {"client half-closed behind a body the server has not read",
         [](LoopbackPair& p) {
             FillWindow(p.client);
             ::shutdown(p.client, SHUT_WR);
         },
         TCP_FIN_WAIT1, true},
        {"server half-closed after its answer", [](LoopbackPair& p) { ::shutdown(p.server, SHUT_WR); },
         TCP_CLOSE_WAIT, true},
        {"both sides closing at once",
         [](LoopbackPair& p) {
             FillWindow(p.client);
             ::shutdown(p.client, SHUT_WR);
             ASSERT_TRUE(ReachesState(p.client, TCP_FIN_WAIT1));
             ::shutdown(p.server, SHUT_WR);
         },
         TCP_CLOSING, true},
        {"client closing last",
         [](LoopbackPair& p) {
             ::shutdown(p.server, SHUT_WR);
             ASSERT_TRUE(ReachesState(p.client, TCP_CLOSE_WAIT));
             FillWindow(p.client);
             ::shutdown(p.client, SHUT_WR);
         },
         TCP_LAST_ACK, true},
        {"client closed its socket after its request",
         [&](LoopbackPair& p) {
             send_request(p);
             ::close(p.client);
             p.client = -1;
             ReadToEnd(p.server);
         },
         kClosed, false},
        {"client in TIME_WAIT",
         [](LoopbackPair& p) {
             ::shutdown(p.client, SHUT_WR);
             ASSERT_TRUE(ReachesState(p.client, TCP_FIN_WAIT2));
             ::shutdown(p.server, SHUT_WR);
         },
         TCP_CLOSE, false},  // the socket itself is closed; its entry is TIME_WAIT
    };
    std::vector<std::uint32_t> owners = {::geteuid()};
    if (::geteuid() == 0) owners.push_back(NobodyUid());
    auto identity = CreatePeerIdentity();
    for (const std::uint32_t owner : owners) {
        for (const Family& f : kFamilies) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(f.name) + ", " + c.what + ", client of uid " +
                             std::to_string(owner));
                LoopbackPair p;
                if (!Connect(p, f, owner)) {
                    const bool ipv4_only = f.client_family == AF_INET && f.listener_family == AF_INET;
                    ASSERT_FALSE(ipv4_only) << "IPv4 loopback must connect";
                    continue;  // no IPv6 on this machine
                }
                sockaddr_storage own{}, other{};
                socklen_t own_len = sizeof(own), other_len = sizeof(other);
                ASSERT_EQ(::getsockname(p.server, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
                ASSERT_EQ(::getpeername(p.server, reinterpret_cast<sockaddr*>(&other), &other_len), 0);
                c.act(p);
                if (c.client_state != kClosed) {
                    ASSERT_TRUE(ReachesState(p.client, c.client_state));
                }
                const std::optional<std::uint32_t> want =
                    c.named ? std::optional<std::uint32_t>(owner) : std::nullopt;
                EXPECT_EQ(identity->PeerUid(p.server), want);

                const auto local = EndpointOf(own);
                const auto peer = EndpointOf(other);
                ASSERT_TRUE(local && peer);
                EXPECT_EQ(identity->LoopbackPeerUid(*local, *peer), want);
                std::string tables;
                for (const char* t : {"/proc/net/tcp6", "/proc/net/tcp"})
                    tables += ReadFileBounded(t, 64u << 20).value_or("");
                EXPECT_EQ(FindProcNetSocketUid(tables, *local, *peer), want) << "through /proc/net";
            }
        }
    }
}

TEST(PeerIdentity, UnixSocketPeerComesFromItsCredentials) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto identity = CreatePeerIdentity();
    EXPECT_EQ(identity->PeerUid(fds[0]), ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(identity->PeerUid(-1), std::nullopt);
}

TEST(PeerIdentity, GrpcPeerTexts) {
    struct Case {
        const char* text;
        bool ok;
        bool ipv6;
        std::uint16_t port;
    } cases[] = {
        {"ipv4:127.0.0.1:5000", true, false, 5000},
        {"ipv4:127.0.0.9:1", true, false, 1},
        {"ipv6:[::1]:443", true, true, 443},
        {"ipv6:%5B::1%5D:443", true, true, 443},
        {"ipv6:[::ffff:127.0.0.1]:7", true, false, 7},  // IPv4 through a dual-stack listener
        {"unix:/run/x.sock", false, false, 0},
        {"unix:", false, false, 0},
        {"ipv4:127.0.0.1", false, false, 0},
        {"ipv4:127.0.0.1:70000", false, false, 0},
        {"ipv4:[::1]:5", false, false, 0},
        {"ipv4:localhost:5", false, false, 0},
    };
    for (const auto& c : cases) {
        auto e = ParseGrpcPeer(c.text);
        ASSERT_EQ(e.has_value(), c.ok) << c.text;
        if (!e) continue;
        EXPECT_EQ(e->ipv6, c.ipv6) << c.text;
        EXPECT_EQ(e->port, c.port) << c.text;
    }
    auto v4 = ParseGrpcPeer("ipv4:127.0.0.9:1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->address[0], 127);
    EXPECT_EQ(v4->address[3], 9);
}

TEST(PeerIdentity, ProcNetFallbackFindsTheClientRow) {
    // Rows as the kernel prints them on a little-endian machine: 127.0.0.1 reads 0100007F.
    std::uint32_t probe = 1;
    if (*reinterpret_cast<unsigned char*>(&probe) != 1) GTEST_SKIP() << "rows below are little-endian";
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:1FBB 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:D431 0100007F:1FBB 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n";
    auto local = MakeEndpoint("127.0.0.1", 0x1FBB);
    auto peer = MakeEndpoint("127.0.0.1", 0xD431);
    ASSERT_TRUE(local && peer);
    EXPECT_EQ(FindProcNetSocketUid(v4, *local, *peer), 65534u);
    EXPECT_EQ(FindProcNetSocketUid(v4, *peer, *local), 0u);  // the server's own row
    // The client row in other states. A socket its process still holds (inode not 0) names its
    // user while it closes; one its process closed, and a TIME_WAIT entry, show inode 0 and
    // often uid 0.
    struct Row {
        const char* state;
        const char* uid;
        const char* inode;
        std::optional<std::uint32_t> want;
    } rows[] = {
        {"04", "65534", "3", 65534u},        // FIN_WAIT1
        {"05", "65534", "3", 65534u},        // FIN_WAIT2: half-closed after its request
        {"08", "65534", "3", 65534u},        // CLOSE_WAIT
        {"09", "65534", "3", 65534u},        // LAST_ACK
        {"0B", "65534", "3", 65534u},        // CLOSING
        {"05", "    0", "0", std::nullopt},  // FIN_WAIT2 of a closed socket
        {"04", "65534", "0", std::nullopt},  // a closed socket some kernels still name
        {"06", "    0", "0", std::nullopt},  // TIME_WAIT
        {"07", "65534", "3", std::nullopt},  // CLOSE: nothing to answer
        {"0A", "65534", "3", std::nullopt},  // LISTEN
        {"0Z", "65534", "3", std::nullopt},  // not a state
    };
    for (const Row& r : rows) {
        std::string text = v4;
        const std::size_t row = text.rfind("   2: ");
        text.replace(text.find(" 01 ", row), 4, std::string(" ") + r.state + " ");
        text.replace(text.find("65534", row), 5, r.uid);
        text.replace(text.find(" 3 1", row), 4, std::string(" ") + r.inode + " 1");
        EXPECT_EQ(FindProcNetSocketUid(text, *local, *peer), r.want) << r.state << " inode " << r.inode;
    }
    auto stranger = MakeEndpoint("127.0.0.1", 0xD432);
    EXPECT_EQ(FindProcNetSocketUid(v4, *local, *stranger), std::nullopt);

    const std::string v6 =
        "   0: 00000000000000000000000001000000:1FBB 00000000000000000000000001000000:A000 01 "
        "00000000:00000000 00:00000000 00000000  1000        0 9 1\n"
        "   1: 00000000000000000000000001000000:A000 00000000000000000000000001000000:1FBB 01 "
        "00000000:00000000 00:00000000 00000000  1001        0 9 1\n";
    auto local6 = MakeEndpoint("[::1]", 0x1FBB);
    auto peer6 = MakeEndpoint("::1", 0xA000);
    ASSERT_TRUE(local6 && peer6);
    EXPECT_EQ(FindProcNetSocketUid(v6, *local6, *peer6), 1001u);
    // A dual-stack client talking IPv4 is listed in tcp6 as ::ffff:127.0.0.1.
    const std::string mapped =
        "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1FBB 01 "
        "00000000:00000000 00:00000000 00000000  1002        0 9 1\n";
    EXPECT_EQ(FindProcNetSocketUid(mapped, *local, *peer), 1002u);
    EXPECT_EQ(FindProcNetSocketUid("garbage\n\n", *local6, *peer6), std::nullopt);
}

TEST(PeerIdentity, AdministratorsAreRootTheServiceUserAndTheGroupsMembers) {
    auto identity = CreatePeerIdentity();
    AdminCheck root = identity->CheckAdministrator(0, "sudo");
    EXPECT_TRUE(root.allowed);
    EXPECT_NE(root.reason.find("is root"), std::string::npos) << root.reason;
    EXPECT_TRUE(identity->CheckAdministrator(::geteuid(), "").allowed);

    const std::uint32_t nobody = NobodyUid();
    if (nobody == ::geteuid()) GTEST_SKIP() << "running as nobody";
    AdminCheck refused = identity->CheckAdministrator(nobody, "sudo");
    EXPECT_FALSE(refused.allowed);
    EXPECT_NE(refused.reason.find("not a member of group 'sudo'"), std::string::npos) << refused.reason;
    EXPECT_NE(refused.who.find("uid " + std::to_string(nobody)), std::string::npos) << refused.who;
    AdminCheck no_group = identity->CheckAdministrator(nobody, "no-such-group-here");
    EXPECT_FALSE(no_group.allowed);
    EXPECT_NE(no_group.reason.find("no such group"), std::string::npos) << no_group.reason;
    EXPECT_FALSE(identity->CheckAdministrator(nobody, "").allowed);
    AdminCheck stranger = identity->CheckAdministrator(3999999999u, "sudo");
    EXPECT_FALSE(stranger.allowed);
    EXPECT_EQ(stranger.who, "uid 3999999999");

    // Membership through the primary group: nobody's own group names it an administrator.
    const passwd* pw = ::getpwuid(nobody);
    const group* gr = pw != nullptr ? ::getgrgid(pw->pw_gid) : nullptr;
    if (gr == nullptr) GTEST_SKIP() << "nobody has no named primary group here";
    AdminCheck member = identity->CheckAdministrator(nobody, gr->gr_name);
    EXPECT_TRUE(member.allowed) << member.reason;
    EXPECT_NE(member.reason.find("member of group"), std::string::npos) << member.reason;
}

}  // namespace
}  // namespace korvalis::platform
