#include "platform/peer_identity.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/fake/unprivileged_child.h"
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

// A client that is gone, or going, names nobody: the kernel reports a closed socket (TIME_WAIT,
// or one its process already closed) with uid 0, which must never read as root.
TEST(PeerIdentity, AClientThatClosedIsNobodyNotRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    TcpListener listener;
    ASSERT_TRUE(listener.Listen(0));
    auto identity = CreatePeerIdentity();
    const auto local = MakeEndpoint("127.0.0.1", listener.Port());
    ASSERT_TRUE(local);
    const std::uint16_t port = listener.Port();

    // The client sends a request and closes before the server gets to it.
    ChildRun run = RunAsUser(NobodyUid(), NobodyGid(), [&](int) {
        const int s = ConnectToLoopback(port);
        if (s < 0) return 3;
        const char request[] = "POST /api/service/stop HTTP/1.1\r\n\r\n";
        if (::send(s, request, sizeof(request) - 1, MSG_NOSIGNAL) < 0) return 4;
        ::close(s);
        return 0;
    });
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exit_code, 0);
    auto accepted = AcceptWithin(listener, 5000);
    ASSERT_TRUE(accepted);
    auto peer = PeerOf(*accepted);
    ASSERT_TRUE(peer);
    EXPECT_EQ(identity->PeerUid(accepted->NativeHandle()), std::nullopt) << "half-closed client";
    EXPECT_EQ(identity->LoopbackPeerUid(*local, *peer), std::nullopt);
    // Our side reads the request and closes too: the client's entry is now TIME_WAIT (closing
    // over unread bytes would reset the connection and leave no entry).
    char sink[256];
    while (::recv(accepted->NativeHandle(), sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    accepted.reset();
    EXPECT_EQ(identity->LoopbackPeerUid(*local, *peer), std::nullopt) << "TIME_WAIT client";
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
    // The same client row after its close: TIME_WAIT (06) and FIN_WAIT2 (05) rows show uid 0.
    for (const char* state : {"06", "05", "08"}) {
        std::string closed = v4;
        closed.replace(closed.rfind(" 01 "), 4, std::string(" ") + state + " ");
        closed.replace(closed.rfind("65534"), 5, "    0");
        EXPECT_EQ(FindProcNetSocketUid(closed, *local, *peer), std::nullopt) << state;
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
