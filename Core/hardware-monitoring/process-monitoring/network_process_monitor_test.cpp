#include "network_process_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fake/fake_socket_table.h"

namespace korvalis::hardware {
namespace {

using platform::FakeSocketTable;
using platform::InetSocket;
using platform::MakeTcpSocket;
using platform::SocketOwner;

constexpr std::int64_t kSecond = 1'000'000'000;

struct NetFixture : ::testing::Test {
    NetFixture() {
        auto fake = std::make_unique<FakeSocketTable>();
        sockets = fake.get();
        NetworkProcessMonitor::Options options;
        options.sockets = std::move(fake);
        options.clock = [this] { return now; };
        options.runPollThread = false;
        monitor = std::make_unique<NetworkProcessMonitor>(std::move(options));
        sockets->SetOwner(100, SocketOwner{42, 777, "curl"});
        sockets->SetOwner(200, SocketOwner{43, 888, "sshd"});
    }
    void PollAt(std::int64_t t) {
        now = t;
        monitor->PollOnce();
    }
    std::int64_t now = 1000 * kSecond;
    FakeSocketTable* sockets = nullptr;
    std::unique_ptr<NetworkProcessMonitor> monitor;
};

TEST_F(NetFixture, ByteDeltasBecomeRatesPerPoll) {
    // Sockets open before the first poll: their history is a baseline, not traffic.
    sockets->SetSockets({MakeTcpSocket(100, 5000, 9000)});
    PollAt(1010 * kSecond);
    ProcessNetworkInfo first = monitor->GetProcessStats(42);
    EXPECT_EQ(first.pid, 42u);
    EXPECT_EQ(first.name, "curl");
    EXPECT_EQ(first.bytesSent, 0u);
    EXPECT_EQ(first.connections, 1u);

    sockets->SetSockets({MakeTcpSocket(100, 5000 + 20000, 9000 + 10000)});
    PollAt(1020 * kSecond);
    ProcessNetworkInfo second = monitor->GetProcessStats(42);
    EXPECT_EQ(second.bytesSent, 20000u);
    EXPECT_EQ(second.bytesReceived, 10000u);
    EXPECT_DOUBLE_EQ(second.sendRate, 2000.0);
    EXPECT_DOUBLE_EQ(second.receiveRate, 1000.0);
    EXPECT_EQ(second.lastUpdate, 1020 * kSecond);
    EXPECT_TRUE(monitor->TcpBytesAvailable());
}

TEST_F(NetFixture, NewSocketsCountInFullAndNewEntriesUseThePollInterval) {
    PollAt(1010 * kSecond);  // nothing open yet
    sockets->SetSockets({MakeTcpSocket(100, 30000, 500)});
    PollAt(1020 * kSecond);
    ProcessNetworkInfo s = monitor->GetProcessStats(42);
    EXPECT_EQ(s.bytesSent, 30000u);
    EXPECT_EQ(s.bytesReceived, 500u);
    EXPECT_DOUBLE_EQ(s.sendRate, 3000.0);  // over the 10 s since the previous poll
}

TEST_F(NetFixture, DumpRacesNeitherLoseNorDoubleCount) {
    sockets->SetSockets({MakeTcpSocket(100, 1000, 0)});
    PollAt(1010 * kSecond);
    // Listed twice in one dump.
    sockets->SetSockets({MakeTcpSocket(100, 3000, 0), MakeTcpSocket(100, 3000, 0)});
    PollAt(1020 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 2000u);
    // Missing from one dump, back in the next: only its new bytes count.
    sockets->SetSockets({});
    PollAt(1030 * kSecond);
    sockets->SetSockets({MakeTcpSocket(100, 3500, 0)});
    PollAt(1040 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 2500u);
}

TEST_F(NetFixture, NewSocketsAmongKeptOnesCountOnce) {
    for (std::uint64_t inode : {110, 120, 130, 140, 150})
        sockets->SetOwner(inode, SocketOwner{42, 777, "curl"});
    sockets->SetSockets({MakeTcpSocket(150, 10, 0), MakeTcpSocket(110, 10, 0), MakeTcpSocket(130, 10, 0)});
    PollAt(1010 * kSecond);
    // New sockets between kept ones, in no order, one of them listed twice.
    sockets->SetSockets({MakeTcpSocket(140, 7, 0), MakeTcpSocket(130, 12, 0), MakeTcpSocket(120, 5, 0),
                         MakeTcpSocket(150, 13, 0), MakeTcpSocket(140, 7, 0), MakeTcpSocket(110, 11, 0)});
    PollAt(1020 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 1u + 2u + 3u + 5u + 7u);
    EXPECT_EQ(monitor->GetProcessStats(42).connections, 5u);
    // The new ones are kept from now on: only what they move counts.
    sockets->SetSockets({MakeTcpSocket(110, 11, 0), MakeTcpSocket(120, 6, 0), MakeTcpSocket(130, 12, 0),
                         MakeTcpSocket(140, 9, 0), MakeTcpSocket(150, 13, 0)});
    PollAt(1030 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 18u + 1u + 2u);
    // One destroyed between polls: its final counters count once, and it is forgotten.
    sockets->AddClosed(MakeTcpSocket(120, 8, 0));
    sockets->SetSockets({MakeTcpSocket(110, 11, 0), MakeTcpSocket(130, 12, 0), MakeTcpSocket(140, 9, 0),
                         MakeTcpSocket(150, 13, 0)});
    PollAt(1040 * kSecond);
    sockets->AddClosed(MakeTcpSocket(120, 8, 0));
    PollAt(1050 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 21u + 2u);
    EXPECT_EQ(monitor->GetProcessStats(42).connections, 4u);
}

TEST_F(NetFixture, EndpointCountsAndStaleRates) {
    InetSocket udp;
    udp.protocol = platform::SocketProtocol::Udp;
    udp.inode = 101;
    InetSocket tcp6 = MakeTcpSocket(102, 0, 0, /*ipv6=*/true);
    InetSocket timeWait = MakeTcpSocket(0, 0, 0, false, 6);
    sockets->SetOwner(101, SocketOwner{42, 777, "curl"});
    sockets->SetOwner(102, SocketOwner{42, 777, "curl"});
    sockets->SetSockets({MakeTcpSocket(100, 0, 0), udp, tcp6, timeWait, MakeTcpSocket(200, 0, 0, false, 10)});
    PollAt(1010 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).connections, 2u);  // IPv4 TCP and UDP; IPv6 is not counted
    EXPECT_EQ(monitor->GetProcessStats(43).connections, 1u);
    EXPECT_EQ(monitor->GetProcessStats(0).pid, 0u);  // nobody owns the time-wait socket

    sockets->SetSockets({MakeTcpSocket(100, 60000, 0)});
    PollAt(1020 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(43).connections, 0u);
    EXPECT_DOUBLE_EQ(monitor->GetProcessStats(42).sendRate, 6000.0);
    sockets->SetSockets({});
    PollAt(1030 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).sendRate, 0.0);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 60000u);
}

TEST_F(NetFixture, BytesAfterTheLastPollReachTheOwnerWhenTheSocketCloses) {
    sockets->SetSockets({MakeTcpSocket(100, 0, 0), MakeTcpSocket(200, 0, 0)});
    PollAt(1010 * kSecond);
    sockets->SetSockets({MakeTcpSocket(100, 4000, 100), MakeTcpSocket(200, 500, 0)});
    PollAt(1011 * kSecond);
    ASSERT_EQ(monitor->GetProcessStats(42).bytesSent, 4000u);

    // curl closed its socket: it still drains with no owner (inode 0), then the kernel destroys
    // it and reports its final counters. sshd's socket closed and was destroyed between polls.
    InetSocket draining = MakeTcpSocket(100, 6000, 100);
    draining.inode = 0;
    sockets->SetSockets({draining});
    PollAt(1012 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 6000u);
    EXPECT_EQ(monitor->GetProcessStats(42).connections, 0u);  // nobody's endpoint any more
    sockets->AddClosed(MakeTcpSocket(200, 900, 40));
    sockets->AddClosed(MakeTcpSocket(100, 7500, 150));
    sockets->AddClosed(MakeTcpSocket(300, 123456, 0));  // never seen with an owner: nobody's
    sockets->SetSockets({});
    PollAt(1013 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 7500u);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesReceived, 150u);
    EXPECT_DOUBLE_EQ(monitor->GetProcessStats(42).sendRate, 1500.0);
    EXPECT_EQ(monitor->GetProcessStats(43).bytesSent, 900u);
    EXPECT_EQ(monitor->GetProcessStats(43).bytesReceived, 40u);

    // Each closed socket counts once: a late notice or dump of the same cookie adds nothing.
    sockets->AddClosed(MakeTcpSocket(100, 7500, 150));
    PollAt(1014 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 7500u);
    EXPECT_EQ(monitor->GetProcessStats(42).sendRate, 0.0);
}

// Between full polls at the idle pace each tick still takes the destroyed-socket notices (the
// kernel's queue for them is bounded): a socket a poll has seen counts to its last byte however
// slow the pace, once, in the next full poll.
TEST_F(NetFixture, DestroyedSocketsStayExactBetweenIdlePolls) {
    auto tickAt = [this](std::int64_t t) {
        now = t;
        monitor->Tick();
    };
    sockets->SetSockets({MakeTcpSocket(100, 0, 0), MakeTcpSocket(200, 0, 0)});
    tickAt(1000 * kSecond);  // the first full poll
    ASSERT_EQ(sockets->Dumps(), 1);
    sockets->SetSockets({MakeTcpSocket(100, 1000, 10), MakeTcpSocket(200, 0, 0)});
    tickAt(1030 * kSecond);  // the idle period has passed: full poll
    ASSERT_EQ(sockets->Dumps(), 2);
    ASSERT_EQ(monitor->GetProcessStats(42).bytesSent, 1000u);

    // curl's socket moves 4,000 bytes more and is destroyed; a tick between polls takes the notice.
    sockets->SetSockets({MakeTcpSocket(200, 0, 0)});
    sockets->AddClosed(MakeTcpSocket(100, 5000, 60));
    tickAt(1032 * kSecond);
    EXPECT_EQ(sockets->Dumps(), 2);                            // no dump between full polls
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 1000u);  // counted with the next full poll
    for (std::int64_t t = 1034; t < 1060; t += 2) tickAt(t * kSecond);
    EXPECT_EQ(sockets->Dumps(), 2);
    tickAt(1060 * kSecond);
    ASSERT_EQ(sockets->Dumps(), 3);
    ProcessNetworkInfo curl = monitor->GetProcessStats(42);
    EXPECT_EQ(curl.bytesSent, 5000u);
    EXPECT_EQ(curl.bytesReceived, 60u);
    EXPECT_DOUBLE_EQ(curl.sendRate, 4000.0 / 30);  // over the 30 s since the previous full poll
    EXPECT_EQ(curl.connections, 0u);

    // The same notice again (or the socket in a later dump) adds nothing.
    sockets->AddClosed(MakeTcpSocket(100, 5000, 60));
    tickAt(1062 * kSecond);
    tickAt(1090 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(42).bytesSent, 5000u);
}

// A large table (whose memory each poll gives back) keeps every figure exact: byte deltas, a
// socket listed twice in one dump, and the last bytes of a socket its process closed, which are
// credited to that process under the name it already shows.
TEST_F(NetFixture, LargeTableStaysExactWhileItsMemoryIsGivenBack) {
    constexpr std::uint64_t kCount = 6000;
    for (std::uint64_t i = 0; i < kCount; ++i) sockets->SetOwner(10000 + i, SocketOwner{44, 999, "server"});
    auto table = [&](std::uint64_t sent) {
        std::vector<InetSocket> v;
        for (std::uint64_t i = 0; i < kCount; ++i) v.push_back(MakeTcpSocket(10000 + i, sent, 2 * sent));
        return v;
    };
    sockets->SetSockets(table(100));
    PollAt(1010 * kSecond);
    auto second = table(110);
    second.push_back(second.back());  // listed twice by a changing table
    sockets->SetSockets(second);
    PollAt(1011 * kSecond);
    ProcessNetworkInfo server = monitor->GetProcessStats(44);
    EXPECT_EQ(server.bytesSent, 10 * kCount);
    EXPECT_EQ(server.bytesReceived, 20 * kCount);
    EXPECT_EQ(server.connections, kCount);

    // The first socket is closed by the server and drains (no owner), then is destroyed.
    auto third = table(120);
    third[0].inode = 0;
    third[0].bytesSent = 125;
    sockets->SetSockets(third);
    PollAt(1012 * kSecond);
    sockets->AddClosed(MakeTcpSocket(10000, 130, 240));
    third.erase(third.begin());
    sockets->SetSockets(third);
    PollAt(1013 * kSecond);
    server = monitor->GetProcessStats(44);
    EXPECT_EQ(server.name, "server");
    EXPECT_EQ(server.bytesSent, 10 * kCount + 10 * (kCount - 1) + 15 + 5);
    EXPECT_EQ(server.bytesReceived, 40 * kCount);
    EXPECT_EQ(server.connections, kCount - 1);
    EXPECT_DOUBLE_EQ(server.sendRate, 5.0);
}

// Processes come and go by the hundred while each one's sockets drain after it closed them and are
// then destroyed: the bytes of every stage reach the process the socket was found with, also
// after the record of the processes that are gone has been thinned out.
TEST_F(NetFixture, DrainingSocketsKeepTheirOwnerWhileProcessesComeAndGo) {
    constexpr int kRounds = 6;
    constexpr std::uint64_t kPerRound = 100;
    auto inode = [](int round, std::uint64_t i) {
        return 10000 + static_cast<std::uint64_t>(round) * 1000 + i;
    };
    auto pid = [](int round, std::uint64_t i) { return static_cast<std::uint32_t>(2000 + round * 100 + i); };
    for (int r = 0; r < kRounds; ++r) {
        for (std::uint64_t i = 0; i < kPerRound; ++i)
            sockets->SetOwner(inode(r, i),
                              SocketOwner{pid(r, i), 5000u + static_cast<std::uint64_t>(r), "worker"});
    }
    // Round r's dump: curl's socket, round r's new sockets (10 bytes each), round r - 1's closed by
    // their processes and draining (15); round r - 2's were destroyed at 20.
    for (int r = 0; r <= kRounds + 1; ++r) {
        std::vector<InetSocket> dump{MakeTcpSocket(100, 0, 0)};
        for (std::uint64_t i = 0; i < kPerRound; ++i) {
            if (r < kRounds) dump.push_back(MakeTcpSocket(inode(r, i), 10, 0));
            if (r >= 1 && r - 1 < kRounds) {
                InetSocket draining = MakeTcpSocket(inode(r - 1, i), 15, 0);
                draining.inode = 0;
                dump.push_back(draining);
            }
            if (r >= 2) sockets->AddClosed(MakeTcpSocket(inode(r - 2, i), 20, 0));
        }
        sockets->SetSockets(dump);
        PollAt((1010 + r) * kSecond);
    }
    for (int r = 0; r < kRounds; ++r) {
        for (std::uint64_t i = 0; i < kPerRound; i += 33) {
            const ProcessNetworkInfo worker = monitor->GetProcessStats(pid(r, i));
            EXPECT_EQ(worker.pid, pid(r, i));
            EXPECT_EQ(worker.name, "worker");
            // The first poll's sockets count from what they had then.
            EXPECT_EQ(worker.bytesSent, r == 0 ? 10u : 20u) << "round " << r << ", socket " << i;
        }
    }
    EXPECT_EQ(monitor->GetProcessStats(42).connections, 1u);
}

TEST_F(NetFixture, IdleEntriesAreForgottenAfterAnHour) {
    sockets->SetSockets({MakeTcpSocket(100, 0, 0), MakeTcpSocket(200, 0, 0)});
    PollAt(1010 * kSecond);
    sockets->SetSockets({MakeTcpSocket(100, 0, 0), MakeTcpSocket(200, 5000, 0)});
    PollAt(1020 * kSecond);
    ASSERT_EQ(monitor->GetProcessStats(43).bytesSent, 5000u);
    // sshd closes its socket; curl keeps one open. Polls go on every minute.
    sockets->SetSockets({MakeTcpSocket(100, 0, 0)});
    std::int64_t t = 1020 * kSecond;
    for (int minute = 1; minute <= 60; ++minute) PollAt(t + minute * 60 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(43).pid, 43u);  // exactly an hour: kept
    PollAt(t + 61 * 60 * kSecond);
    EXPECT_EQ(monitor->GetProcessStats(43).pid, 0u);   // over an hour idle: forgotten
    EXPECT_EQ(monitor->GetProcessStats(42).pid, 42u);  // an open endpoint keeps it
}

TEST_F(NetFixture, ReusedPidDoesNotInheritTraffic) {
    sockets->SetSockets({MakeTcpSocket(100, 0, 0)});
    PollAt(1010 * kSecond);
    sockets->SetSockets({MakeTcpSocket(100, 40000, 0)});
    PollAt(1020 * kSecond);
    ASSERT_EQ(monitor->GetProcessStats(42).bytesSent, 40000u);
    EXPECT_EQ(monitor->GetProcessStats(42, 777).bytesSent, 40000u);
    EXPECT_EQ(monitor->GetProcessStats(42, 999).pid, 0u);  // another process now has pid 42

    sockets->SetOwner(300, SocketOwner{42, 999, "wget"});
    sockets->SetSockets({MakeTcpSocket(300, 100, 0)});
    PollAt(1030 * kSecond);
    ProcessNetworkInfo fresh = monitor->GetProcessStats(42, 999);
    EXPECT_EQ(fresh.name, "wget");
    EXPECT_EQ(fresh.bytesSent, 100u);
}

TEST_F(NetFixture, FailedDumpMeansNoBytesAndNoEndpoints) {
    sockets->SetSockets({MakeTcpSocket(100, 0, 0)});
    PollAt(1010 * kSecond);
    sockets->SetDumpFails(true);
    PollAt(1020 * kSecond);
    EXPECT_FALSE(monitor->TcpBytesAvailable());
    EXPECT_EQ(monitor->GetProcessStats(42).connections, 0u);
    EXPECT_EQ(monitor->GetProcessStats(7).pid, 0u);
    EXPECT_FALSE(NetworkProcessMonitor::UdpBytesAvailable());
}

// A monitor on a fake table whose full polls each cost `costMs` of CPU; the test ticks it.
struct PacedMonitor {
    explicit PacedMonitor(std::int64_t costMs) {
        auto fake = std::make_unique<FakeSocketTable>();
        sockets = fake.get();
        NetworkProcessMonitor::Options options;
        options.sockets = std::move(fake);
        options.clock = [this] { return now; };
        // A poll reads it twice, the cost apart.
        options.cpuClock = [this, costMs] { return cpu += costMs * 1'000'000; };
        options.pollPeriod = std::chrono::milliseconds(1000);
        options.runPollThread = false;
        monitor = std::make_unique<NetworkProcessMonitor>(std::move(options));
    }
    void TickAt(std::int64_t second, bool watched) {
        now = second * kSecond;
        if (watched) monitor->Watch();
        monitor->Tick();
    }
    // Ticks once a second after `second` (a full poll) until the next full poll; the seconds
    // between the two, or 0 when none came within 400 s.
    std::int64_t SecondsToNextPoll(std::int64_t second, bool watched) {
        const int dumps = sockets->Dumps();
        for (std::int64_t t = second + 1; t <= second + 400; ++t) {
            TickAt(t, watched);
            if (sockets->Dumps() != dumps) return t - second;
        }
        return 0;
    }
    std::int64_t now = 0;
    std::int64_t cpu = 0;
    FakeSocketTable* sockets = nullptr;
    std::unique_ptr<NetworkProcessMonitor> monitor;
};

// A full poll that costs a noticeable share of a CPU (a table of 100,000 sockets) spaces the next
// one by its cost: 300 times it while someone looks, 1,000 times while nobody does, within the
// periods and the longest gaps. The bytes still arrive exact, and the rate covers the longer
// interval.
TEST(NetworkProcessMonitorPeriod, CostlyPollsAreSpacedByTheirCost) {
    struct Case {
        std::int64_t costMs;  // CPU time of one full poll
        bool watched;
        std::int64_t gapSeconds;  // from one full poll to the next
    } cases[] = {
        {1, true, 1},   {20, true, 6},   {100, true, 30},   {1000, true, 120},
        {1, false, 30}, {20, false, 30}, {100, false, 100}, {1000, false, 300},
    };
    for (const Case& c : cases) {
        PacedMonitor paced(c.costMs);
        paced.sockets->SetOwner(100, SocketOwner{42, 777, "curl"});
        paced.sockets->SetSockets({MakeTcpSocket(100, 0, 0)});
        paced.TickAt(1000, c.watched);
        ASSERT_EQ(paced.sockets->Dumps(), 1);
        paced.sockets->SetSockets({MakeTcpSocket(100, 6000, 0)});
        EXPECT_EQ(paced.SecondsToNextPoll(1000, c.watched), c.gapSeconds)
            << c.costMs << " ms, watched " << c.watched;
        const ProcessNetworkInfo curl = paced.monitor->GetProcessStats(42);
        EXPECT_EQ(curl.bytesSent, 6000u);
        EXPECT_DOUBLE_EQ(curl.sendRate, 6000.0 / static_cast<double>(c.gapSeconds));
    }
}

// While nobody looks, a large table's polls are minutes apart. Once the kernel's count shows
// most of its sockets destroyed, the next poll comes at the pace a poll of its old size would
// have while someone looks, so that what was kept for them is given back; the bytes stay exact.
TEST(NetworkProcessMonitorPeriod, ATableThatLostMostOfItsSocketsIsPolledSooner) {
    struct Case {
        std::uint64_t sockets;
        std::uint64_t destroyed;
        std::int64_t gapSeconds;
    } cases[] = {
        {6000, 3000, 30},   // half of a large table: at the watched pace of its cost
        {6000, 6000, 30},   // all of it
        {6000, 2999, 100},  // under half: the idle pace
        {3000, 3000, 100},  // a small table keeps little: the idle pace
    };
    for (const Case& c : cases) {
        PacedMonitor paced(100);
        std::vector<InetSocket> table;
        for (std::uint64_t i = 0; i < c.sockets; ++i) {
            paced.sockets->SetOwner(10000 + i, SocketOwner{44, 999, "server"});
            table.push_back(MakeTcpSocket(10000 + i, 10, 0));
        }
        paced.sockets->SetSockets(table);
        paced.TickAt(1000, false);
        ASSERT_EQ(paced.sockets->Dumps(), 1);
        // Each destroyed socket moved 5 bytes more before it went.
        for (std::uint64_t i = 0; i < c.destroyed; ++i)
            paced.sockets->AddClosed(MakeTcpSocket(10000 + i, 15, 0));
        table.erase(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(c.destroyed));
        paced.sockets->SetSockets(table);
        EXPECT_EQ(paced.SecondsToNextPoll(1000, false), c.gapSeconds)
            << c.sockets << " sockets, " << c.destroyed << " destroyed";
        EXPECT_EQ(paced.monitor->GetProcessStats(44).bytesSent, 5 * c.destroyed);
        EXPECT_EQ(paced.monitor->GetProcessStats(44).connections, c.sockets - c.destroyed);
    }
}

TEST(NetworkProcessMonitorPeriod, TheProcessPollWithinBounds) {
    struct Case {
        std::int64_t pollMs;
        std::int64_t periodMs;
    } cases[] = {{2000, 2000}, {500, 1000}, {20000, 20000}, {250, 1000}, {600000, 60000}, {1000, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkProcessMonitor::PollPeriodFor(c.pollMs).count(), c.periodMs) << c.pollMs;
    }
}

// The first look after a quiet spell wakes the poll thread for a full poll at once, instead of
// the figures waiting for the idle pace.
TEST(NetworkProcessMonitorThread, TheFirstLookWakesTheThread) {
    auto fake = std::make_unique<FakeSocketTable>();
    FakeSocketTable* sockets = fake.get();
    std::atomic<std::int64_t> now{1000 * kSecond};
    NetworkProcessMonitor::Options options;
    options.sockets = std::move(fake);
    options.clock = [&now] { return now.load(); };
    options.pollPeriod = std::chrono::milliseconds(60000);
    options.idlePollPeriod = std::chrono::milliseconds(600000);
    auto monitor = std::make_unique<NetworkProcessMonitor>(std::move(options));
    ASSERT_TRUE(monitor->Start());
    auto dumpsReach = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sockets->Dumps() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return sockets->Dumps() >= n;
    };
    ASSERT_TRUE(dumpsReach(1));
    monitor->PollOnce();   // waits for the thread's first poll to end (one poll at a time)
    now += 100 * kSecond;  // older than the poll period, well within the idle one
    monitor->Watch();
    EXPECT_TRUE(dumpsReach(3));  // not after the thread's 60 s wait
    monitor.reset();
}

TEST(NetworkProcessMonitorThread, StopsAtOnceDuringALongWait) {
    auto fake = std::make_unique<FakeSocketTable>();
    FakeSocketTable* sockets = fake.get();
    NetworkProcessMonitor::Options options;
    options.sockets = std::move(fake);
    options.pollPeriod = std::chrono::milliseconds(60000);
    auto monitor = std::make_unique<NetworkProcessMonitor>(std::move(options));
    ASSERT_TRUE(monitor->Start());
    EXPECT_TRUE(monitor->Start());  // already running
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sockets->Dumps() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(sockets->Dumps(), 1);
    const auto before = std::chrono::steady_clock::now();
    monitor.reset();  // the poll thread is in its 60 s wait
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace korvalis::hardware
