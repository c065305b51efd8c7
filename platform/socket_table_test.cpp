#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/tcp_socket.h"

namespace korvalis::platform {
namespace {

// The owners the table gives for `inodes`, copied for checking.
std::unordered_map<std::uint64_t, SocketOwner> FindOwners(SocketTable& table,
                                                          std::vector<std::uint64_t> inodes) {
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    table.FindOwners(inodes);
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    for (std::uint64_t inode : inodes) {
        if (const SocketOwner* owner = table.OwnerOf(inode)) owners.emplace(inode, *owner);
    }
    return owners;
}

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
    EXPECT_FALSE(listen.hasBytes);         // /proc/net has no byte counters
    EXPECT_EQ(dump.sockets[2].inode, 0u);  // time-wait: nobody owns it
    EXPECT_TRUE(dump.sockets[3].ipv6);
    EXPECT_EQ(dump.sockets[4].protocol, SocketProtocol::Udp);
    EXPECT_EQ(dump.sockets[4].inode, 6001u);

    std::unordered_map<std::uint64_t, SocketOwner> owners;
    owners = FindOwners(*table, {4242, 4243, 6001});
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

TEST(SocketTable, SockstatInUseLines) {
    const std::string text =
        "sockets: used 290\nTCP: inuse 100004 orphan 0 tw 3 alloc 100010 mem 12\nUDP: inuse 4 mem 2\n";
    struct Case {
        std::string text;
        std::string label;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {text, "TCP", 100004},
        {text, "UDP", 4},
        {"TCP6: inuse 7\n", "TCP6", 7},
        {"TCP6: inuse 7\n", "TCP", std::nullopt},  // another label's prefix
        {"TCP: inuse\n", "TCP", std::nullopt},
        {"TCP: inuse -3 orphan 0\n", "TCP", std::nullopt},
        {"TCP: orphan 0 inuse 3\n", "TCP", std::nullopt},
        {"", "TCP", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseSockstatInUse(c.text, c.label), c.count) << c.text;
}

// A /proc tree in a temporary folder that a test changes between calls.
class ProcTree {
  public:
    ProcTree() {
        root_ = std::filesystem::temp_directory_path() /
                ("korvalis-socket-owners-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "proc");
    }
    ~ProcTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& Root() const { return root_; }

    void Process(std::uint32_t pid, std::uint64_t startTime, const std::string& name) {
        const auto dir = root_ / "proc" / std::to_string(pid);
        std::filesystem::create_directories(dir / "fd");
        std::ofstream(dir / "stat")
            << pid << " (" << name << ") S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 "
            << startTime << " 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    }
    void Gone(std::uint32_t pid) { std::filesystem::remove_all(root_ / "proc" / std::to_string(pid)); }
    void Link(std::uint32_t pid, int fd, const std::string& target) {
        const auto link = root_ / "proc" / std::to_string(pid) / "fd" / std::to_string(fd);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    }
    void Unlink(std::uint32_t pid, int fd) {
        std::filesystem::remove(root_ / "proc" / std::to_string(pid) / "fd" / std::to_string(fd));
    }

  private:
    static inline int counter_ = 0;
    std::filesystem::path root_;
};

// Both families' counts are summed; a machine without IPv6 has no sockstat6; a garbled file gives
// no count rather than a wrong one.
TEST(SocketTable, TcpInUseFromSockstat) {
    struct Case {
        const char* v4;  // null: no file
        const char* v6;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"TCP: inuse 9 orphan 0 tw 1 alloc 9 mem 1\n", "TCP6: inuse 5\n", 14},
        {"TCP: inuse 9 orphan 0 tw 1 alloc 9 mem 1\n", nullptr, 9},
        {nullptr, "TCP6: inuse 5\n", std::nullopt},
        {"TCP: inuse 9\n", "TCP6: garbled\n", std::nullopt},
        {"UDP: inuse 9\n", "TCP6: inuse 5\n", std::nullopt},
    };
    for (const Case& c : cases) {
        ProcTree tree;
        std::filesystem::create_directories(tree.Root() / "proc" / "net");
        if (c.v4) std::ofstream(tree.Root() / "proc" / "net" / "sockstat") << c.v4;
        if (c.v6) std::ofstream(tree.Root() / "proc" / "net" / "sockstat6") << c.v6;
        EXPECT_EQ(CreateSocketTable(tree.Root())->TcpInUse(), c.count) << (c.v4 ? c.v4 : "-");
    }
    // The live count holds at least the sockets this test has open.
    TcpListener listener;
    ASSERT_TRUE(listener.Listen(0));
    const auto live = CreateSocketTable()->TcpInUse();
    ASSERT_TRUE(live.has_value());
    EXPECT_GE(*live, 1u);
}

// Owners are remembered between calls; each change to the tree below must show in the next
// answer (the step's change applies before its call).
TEST(SocketTable, RememberedOwnersFollowChanges) {
    struct Expect {
        std::uint64_t inode;
        std::uint32_t pid;  // 0: no owner
        std::uint64_t startTime;
        std::string name;
    };
    struct Step {
        const char* what;
        std::function<void(ProcTree&)> change;
        std::vector<Expect> expect;
    };
    const std::vector<Step> steps = {
        {"first lookup",
         [](ProcTree&) {},
         {{4242, 100, 500, "server"},
          {4243, 100, 500, "server"},
          {5000, 200, 700, "client"},
          {6000, 0, 0, ""}}},
        {"renamed process keeps its sockets under the new name",
         [](ProcTree& t) { t.Process(200, 700, "client2"); },
         {{4242, 100, 500, "server"}, {5000, 200, 700, "client2"}}},
        {"descriptor moved to another number in the same process",
         [](ProcTree& t) {
             t.Unlink(100, 5);
             t.Link(100, 9, "socket:[4242]");
         },
         {{4242, 100, 500, "server"}, {4243, 100, 500, "server"}}},
        {"old descriptor number reused for another socket",
         [](ProcTree& t) { t.Link(100, 6, "socket:[7000]"); },
         {{4242, 100, 500, "server"}, {4243, 0, 0, ""}, {7000, 100, 500, "server"}}},
        {"socket handed to another process and closed by the first",
         [](ProcTree& t) {
             t.Unlink(100, 9);
             t.Link(300, 3, "socket:[4242]");
         },
         {{4242, 300, 900, "worker"}, {7000, 100, 500, "server"}}},
        {"pid reused by a new process holding the same descriptor",
         [](ProcTree& t) { t.Process(300, 950, "reborn"); },
         {{4242, 300, 950, "reborn"}}},
        {"owner gone", [](ProcTree& t) { t.Gone(200); }, {{5000, 0, 0, ""}, {7000, 100, 500, "server"}}},
    };

    ProcTree tree;
    tree.Process(100, 500, "server");
    tree.Process(200, 700, "client");
    tree.Process(300, 900, "worker");
    tree.Link(100, 0, "/dev/null");
    tree.Link(100, 5, "socket:[4242]");
    tree.Link(100, 6, "socket:[4243]");
    tree.Link(200, 4, "socket:[5000]");
    tree.Link(300, 1, "pipe:[77]");
    auto table = CreateSocketTable(tree.Root());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(tree);
        std::unordered_set<std::uint64_t> inodes;
        for (const Expect& e : step.expect) inodes.insert(e.inode);
        std::unordered_map<std::uint64_t, SocketOwner> owners;
        owners = FindOwners(*table, {inodes.begin(), inodes.end()});
        for (const Expect& e : step.expect) {
            SCOPED_TRACE(e.inode);
            auto it = owners.find(e.inode);
            if (e.pid == 0) {
                EXPECT_EQ(it, owners.end());
                continue;
            }
            ASSERT_NE(it, owners.end());
            EXPECT_EQ(it->second.pid, e.pid);
            EXPECT_EQ(it->second.startTime, e.startTime);
            EXPECT_EQ(it->second.name, e.name);
        }
    }
}

// A socket nobody held when first looked for is found once a process holds it.
TEST(SocketTable, UnownedSocketFoundLater) {
    ProcTree tree;
    tree.Process(100, 500, "server");
    tree.Link(100, 5, "socket:[4242]");
    auto table = CreateSocketTable(tree.Root());
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    owners = FindOwners(*table, {4242, 8000});
    EXPECT_EQ(owners.count(8000), 0u);

    tree.Process(400, 1200, "receiver");
    tree.Link(400, 7, "socket:[8000]");
    bool found = false;
    for (int call = 0; call < 16 && !found; ++call) {
        owners = FindOwners(*table, {4242, 8000});
        EXPECT_EQ(owners[4242].pid, 100u);
        found = owners.count(8000) && owners[8000].pid == 400u;
    }
    EXPECT_TRUE(found);
}

// A socket nobody holds is looked for less and less often, but never given up: once a process
// holds it, it is found within the longest gap between two looks.
TEST(SocketTable, LongUnownedSocketStillFound) {
    ProcTree tree;
    tree.Process(100, 500, "server");
    tree.Link(100, 5, "socket:[4242]");
    auto table = CreateSocketTable(tree.Root());
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    for (int call = 0; call < 300; ++call) {
        owners = FindOwners(*table, {4242, 8000});
        ASSERT_EQ(owners.count(8000), 0u);
        ASSERT_EQ(owners[4242].pid, 100u);
    }
    tree.Process(400, 1200, "receiver");
    tree.Link(400, 7, "socket:[8000]");
    int calls = 0;
    while (calls < 64) {
        ++calls;
        owners = FindOwners(*table, {4242, 8000});
        if (owners.count(8000)) break;
    }
    ASSERT_EQ(owners.count(8000), 1u);
    EXPECT_EQ(owners[8000].pid, 400u);
    EXPECT_GT(calls, 1);  // not looked for on every call any more
}

// Owners' descriptor tables are kept between calls: a call reads only the links of descriptor
// numbers that are new or whose socket left the set, besides the small share read again each call.
TEST(SocketTable, OnlyChangedDescriptorsAreRead) {
    struct Step {
        const char* what;
        std::function<void(ProcTree&)> change;
        std::vector<std::uint64_t> inodes;
        std::uint64_t linksRead;  // while listing, in this call
        std::vector<std::pair<std::uint64_t, std::uint32_t>> owners;
        std::uint64_t filesReread = 0;  // descriptors that held other files, read again
    };
    std::vector<std::uint64_t> first;
    for (std::uint64_t i = 0; i < 60; ++i) first.push_back(1000 + i);
    std::vector<std::uint64_t> withNew = first;
    withNew.push_back(2000);
    std::vector<std::uint64_t> oneClosed = withNew;
    oneClosed.erase(std::find(oneClosed.begin(), oneClosed.end(), 1005));
    std::vector<std::uint64_t> reused = oneClosed;
    reused.push_back(3000);
    const std::vector<Step> steps = {
        {"first lookup reads every descriptor", [](ProcTree&) {}, first, 62, {{1000, 100}, {1059, 100}}},
        {"nothing changed", [](ProcTree&) {}, first, 0, {{1000, 100}, {1059, 100}}},
        {"a new socket at a new number",
         [](ProcTree& t) { t.Link(100, 90, "socket:[2000]"); },
         withNew,
         1,
         {{2000, 100}, {1001, 100}}},
        {"a socket closed", [](ProcTree& t) { t.Unlink(100, 8); }, oneClosed, 0, {{2000, 100}, {1006, 100}}},
        {"its number reused by a new socket",
         [](ProcTree& t) { t.Link(100, 8, "socket:[3000]"); },
         reused,
         1,
         {{3000, 100}, {1006, 100}}},
        {"a pipe's number reused by a socket",
         [](ProcTree& t) { t.Link(100, 1, "socket:[3001]"); },
         [&] {
             auto v = reused;
             v.push_back(3001);
             return v;
         }(),
         // Found nowhere new: the owner's descriptors that held other files are read again.
         0,
         {{3001, 100}, {3000, 100}},
         2},
    };
    ProcTree tree;
    tree.Process(100, 500, "server");
    tree.Link(100, 0, "/dev/null");
    tree.Link(100, 1, "pipe:[77]");
    for (int i = 0; i < 60; ++i) tree.Link(100, 3 + i, "socket:[" + std::to_string(1000 + i) + "]");
    auto table = CreateSocketTable(tree.Root());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(tree);
        const OwnerLookupCost before = table->LookupCost();
        std::unordered_map<std::uint64_t, SocketOwner> owners;
        owners = FindOwners(*table, {step.inodes.begin(), step.inodes.end()});
        const OwnerLookupCost after = table->LookupCost();
        EXPECT_EQ(after.linksRead - before.linksRead, step.linksRead);
        // Each remembered socket is read again once in a few dozen calls, not at every call.
        EXPECT_LE(after.linksRechecked - before.linksRechecked, 2u + step.filesReread);
        for (const auto& [inode, pid] : step.owners) {
            SCOPED_TRACE(inode);
            ASSERT_EQ(owners.count(inode), 1u);
            EXPECT_EQ(owners[inode].pid, pid);
        }
        EXPECT_EQ(owners.size(), step.inodes.size());
    }
}

// A socket handed to another process behind a descriptor count that did not change (the first
// process reused the number for a file) is found at its new owner within the recheck cycle.
TEST(SocketTable, HandedSocketFoundBehindAnUnchangedTable) {
    ProcTree tree;
    tree.Process(100, 500, "server");
    tree.Process(300, 900, "worker");
    for (int i = 0; i < 40; ++i) tree.Link(100, 3 + i, "socket:[" + std::to_string(1000 + i) + "]");
    std::unordered_set<std::uint64_t> inodes;
    for (std::uint64_t i = 0; i < 40; ++i) inodes.insert(1000 + i);
    auto table = CreateSocketTable(tree.Root());
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    owners = FindOwners(*table, {inodes.begin(), inodes.end()});
    ASSERT_EQ(owners[1017].pid, 100u);
    tree.Link(300, 5, "socket:[1017]");
    tree.Link(100, 20, "/dev/null");
    int calls = 0;
    do {
        ++calls;
        owners = FindOwners(*table, {inodes.begin(), inodes.end()});
    } while (owners[1017].pid != 300u && calls < 40);
    EXPECT_EQ(owners[1017].pid, 300u);
    EXPECT_EQ(owners[1016].pid, 100u);
    EXPECT_LE(calls, 32);
}

std::uint64_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Live: a loopback connection of this process shows its byte counters and its owner, over IPv4
// and IPv6 alike (one request serves both families).
TEST(SocketTable, LiveLoopbackCountersAndOwner) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 && family == AF_INET6) continue;  // a machine without IPv6
        ASSERT_GE(listener, 0);
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 && family == AF_INET6) {
            ::close(listener);  // no IPv6 loopback address
            continue;
        }
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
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
        EXPECT_EQ(c->ipv6, family == AF_INET6);
        EXPECT_EQ(c->protocol, SocketProtocol::Tcp);
        if (dump.fromNetlink) {
            EXPECT_TRUE(c->hasBytes);
            EXPECT_EQ(c->bytesSent, payload.size());
            EXPECT_EQ(s->bytesReceived, payload.size());
            EXPECT_NE(c->cookie, 0u);
        }
        // Each socket once, whichever request found it.
        std::size_t seen = 0;
        for (const auto& sock : dump.sockets) seen += sock.inode == clientInode ? 1 : 0;
        EXPECT_EQ(seen, 1u);
        std::unordered_map<std::uint64_t, SocketOwner> owners;
        owners = FindOwners(*table, {clientInode, serverInode});
        EXPECT_EQ(owners[clientInode].pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_GT(owners[serverInode].startTime, 0u);
        ::close(client);
        ::close(server);
        ::close(listener);
    }
}

// Live: a second lookup of sockets whose owner's descriptors did not change lists no folder
// where the kernel reports the descriptor count, and reads no link but the recheck share.
TEST(SocketTable, LiveSecondLookupReadsNoDescriptorAgain) {
    std::vector<int> fds;
    std::unordered_set<std::uint64_t> inodes;
    for (int i = 0; i < 32; ++i) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        inodes.insert(InodeOf(pair[0]));
        inodes.insert(InodeOf(pair[1]));
    }
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/fd", &st), 0);
    const bool kernelCounts = st.st_size > 0;
    auto table = CreateSocketTable();
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    owners = FindOwners(*table, {inodes.begin(), inodes.end()});
    ASSERT_EQ(owners.size(), inodes.size());
    const OwnerLookupCost before = table->LookupCost();
    owners = FindOwners(*table, {inodes.begin(), inodes.end()});
    const OwnerLookupCost after = table->LookupCost();
    EXPECT_EQ(owners.size(), inodes.size());
    // The inode -> owner index is kept, not built again for an unchanged table.
    EXPECT_EQ(after.indexBuilds, before.indexBuilds);
    EXPECT_EQ(owners.begin()->second.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(after.linksRead, before.linksRead);
    EXPECT_EQ(after.foldersListed - before.foldersListed, kernelCounts ? 0u : 1u);
    EXPECT_LE(after.linksRechecked - before.linksRechecked, 3u);
    for (int fd : fds) ::close(fd);
}

// Live: the kernel's notice of a destroyed socket carries its final counters, so bytes sent
// after the last dump still count once the socket is gone.
TEST(SocketTable, LiveClosedSocketReportsItsFinalCounters) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    const std::uint64_t clientInode = InodeOf(client);
    const std::uint64_t serverInode = InodeOf(server);

    auto table = CreateSocketTable();
    SocketDump dump;
    ASSERT_TRUE(table->Dump(dump)) << dump.error;
    std::vector<InetSocket> closed;
    if (!dump.fromNetlink || !table->TakeClosed(closed)) {
        ::close(client);
        ::close(server);
        ::close(listener);
        GTEST_SKIP() << "notices of destroyed sockets need netlink and CAP_NET_ADMIN";
    }
    std::uint64_t cookie = 0;
    std::uint64_t serverCookie = 0;
    for (const auto& sock : dump.sockets) {
        if (sock.inode == clientInode) cookie = sock.cookie;
        if (sock.inode == serverInode) serverCookie = sock.cookie;
    }
    ASSERT_NE(cookie, 0u);
    ASSERT_NE(serverCookie, 0u);

    // Sent after the dump both ways (the accepting end's counters differ from the connecting
    // end's: no SYN of its own), then both ends closed.
    const std::string reply(1000, 'r');
    ASSERT_EQ(::send(server, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    std::string got(reply.size(), '\0');
    for (std::size_t read = 0; read < got.size();) {
        ssize_t n = ::recv(client, got.data() + read, got.size() - read, 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::size_t>(n);
    }
    const std::string payload(150000, 'k');
    std::thread reader([server] {
        char buf[65536];
        while (::recv(server, buf, sizeof(buf), 0) > 0) {
        }
        ::close(server);
    });
    std::size_t sent = 0;
    while (sent < payload.size()) {
        ssize_t n = ::send(client, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    // Both ends see the other's FIN before they close, so each notice holds it. (An end whose
    // program closes it before the peer's FIN came is destroyed once its own FIN is acknowledged,
    // without the peer's.)
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    char tail;
    EXPECT_EQ(::recv(client, &tail, 1, 0), 0);
    ::close(client);
    reader.join();
    ::close(listener);

    // Both ends' notices: the sender's with every byte sent (not its FIN), the receiver's with
    // every byte received.
    const InetSocket* last = nullptr;
    const InetSocket* peer = nullptr;
    std::vector<InetSocket> all;
    all.reserve(4096);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((last == nullptr || peer == nullptr) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(table->TakeClosed(closed));
        all.insert(all.end(), closed.begin(), closed.end());
        last = peer = nullptr;
        for (const auto& sock : all) {
            if (sock.cookie == cookie) last = &sock;
            if (sock.cookie == serverCookie) peer = &sock;
        }
        if (last == nullptr || peer == nullptr) std::this_thread::yield();
    }
    ASSERT_NE(last, nullptr) << "no notice for the closed socket";
    ASSERT_NE(peer, nullptr) << "no notice for its peer";
    EXPECT_EQ(last->protocol, SocketProtocol::Tcp);
    EXPECT_TRUE(last->hasBytes);
    EXPECT_EQ(last->bytesSent, payload.size());
    EXPECT_EQ(last->inode, 0u);
    EXPECT_EQ(last->bytesReceived, reply.size());
    EXPECT_EQ(peer->bytesReceived, payload.size());
    EXPECT_EQ(peer->bytesSent, reply.size());
}

}  // namespace
}  // namespace korvalis::platform
