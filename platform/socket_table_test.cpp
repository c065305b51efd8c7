#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvalis::platform {
namespace {

const std::filesystem::path kBasic = std::filesystem::path(KORVALIS_FIXTURES_DIR) / "proc" / "basic";

TEST(SocketTable, ProcNetFallbackAndOwnersFromFixture) {
    auto table = CreateSocketTable(kBasic);
    SocketDump dump;
    ASSERT_TRUE(table->Dump(dump));
    EXPECT_FALSE(dump.fromNetlink);
    ASSERT_EQ(dump.sockets.size(), 5u);  // 3 tcp rows (one malformed skipped), 1 tcp6, 1 udp
    const InetSocket& listen = dump.sockets[0];
    EXPECT_EQ(listen.protocol, SocketProtocol::Tcp);
    EXPECT_FALSE(listen.ipv6);
    EXPECT_EQ(listen.state, 0x0A);
    EXPECT_EQ(listen.inode, 4242u);
    EXPECT_EQ(listen.uid, 1000u);
    EXPECT_FALSE(listen.hasBytes);         // /proc/net has no byte counters
    EXPECT_EQ(dump.sockets[2].inode, 0u);  // time-wait: nobody owns it
    EXPECT_TRUE(dump.sockets[3].ipv6);
    EXPECT_EQ(dump.sockets[4].protocol, SocketProtocol::Udp);
    EXPECT_EQ(dump.sockets[4].inode, 6001u);

    std::unordered_map<std::uint64_t, SocketOwner> owners;
    table->FindOwners({4242, 4243, 6001}, owners);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[4242].pid, 100u);
    EXPECT_EQ(owners[4242].startTime, 12345u);
    EXPECT_EQ(owners[4242].name, "my (odd) proc)");
}

TEST(SocketTable, ParsersRejectMalformedRows) {
    std::vector<InetSocket> out;
    ParseProcNetSockets(
        "header\n   0: 0100007F:1F90 00000000:0000 ZZ 0:0 0:0 0 1000 0 42\n"
        "   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0\n"
        "   2: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 -5 0 42\n"
        "   3: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 7 0 43\n",
        SocketProtocol::Tcp, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].inode, 43u);
    ParseProcNetSockets("", SocketProtocol::Udp, true, out);
    EXPECT_EQ(out.size(), 1u);

    EXPECT_EQ(ParseSocketInode("socket:[123]"), 123u);
    EXPECT_FALSE(ParseSocketInode("socket:[]").has_value());
    EXPECT_FALSE(ParseSocketInode("pipe:[123]").has_value());
    EXPECT_FALSE(ParseSocketInode("socket:[12x]").has_value());
    EXPECT_FALSE(ParseSocketInode("/dev/null").has_value());
}

std::uint64_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Live: a loopback connection of this process shows its byte counters and its owner.
TEST(SocketTable, LiveLoopbackCountersAndOwner) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    const std::string payload(70000, 'k');
    std::size_t sent = 0;
    while (sent < payload.size()) {
        ssize_t n = ::send(client, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    std::string got(payload.size(), '\0');
    std::size_t read = 0;
    while (read < got.size()) {
        ssize_t n = ::recv(server, got.data() + read, got.size() - read, 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::size_t>(n);
    }
    const std::uint64_t clientInode = InodeOf(client);
    const std::uint64_t serverInode = InodeOf(server);

    auto table = CreateSocketTable();
    // The acknowledgement of the last segment may trail the read by a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const InetSocket* c = nullptr;
    const InetSocket* s = nullptr;
    SocketDump dump;
    do {
        ASSERT_TRUE(table->Dump(dump)) << dump.error;
        c = s = nullptr;
        for (const auto& sock : dump.sockets) {
            if (sock.inode == clientInode) c = &sock;
            if (sock.inode == serverInode) s = &sock;
        }
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        if (!dump.fromNetlink || c->bytesSent == payload.size()) break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    if (dump.fromNetlink) {
        EXPECT_TRUE(c->hasBytes);
        EXPECT_EQ(c->bytesSent, payload.size());
        EXPECT_EQ(s->bytesReceived, payload.size());
        EXPECT_NE(c->cookie, 0u);
    }
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    table->FindOwners({clientInode, serverInode}, owners);
    EXPECT_EQ(owners[clientInode].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GT(owners[serverInode].startTime, 0u);
    ::close(client);
    ::close(server);
    ::close(listener);
}

}  // namespace
}  // namespace korvalis::platform
