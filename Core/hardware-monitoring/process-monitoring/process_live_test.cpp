// Live: the monitor over this machine's /proc and sockets finds a busy child and a child that
// sends a known number of bytes over loopback, with plausible figures, and follows a child that
// execs another program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Core/shared-utils/text_utils.h"
#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_resolver.h"
#include "process_monitor.h"

namespace korvalis::hardware {
namespace {

constexpr std::size_t kPayload = 3'000'000;

// utime + stime of `pid` from /proc/<pid>/stat, in clock ticks; -1 when unreadable.
std::int64_t OwnCpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::int64_t utime = -1, stime = -1;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The child's own tick count and the steady time just before and just after one Update.
struct Bracket {
    std::int64_t ticks_before = 0, ticks_after = 0;
    std::chrono::steady_clock::time_point before, after;
};

class NoTrust final : public platform::ImageTrust {
  public:
    platform::ImageTrustResult Check(const std::string&, const std::atomic<bool>*) override { return {}; }
};

// Children die with the test and are reaped by it.
class Child {
  public:
    template <typename F>
    explicit Child(F body) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            body();
            ::_exit(0);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// An analyzer that trusts no image and resolves nothing, so the tests see the monitor's own rows.
std::unique_ptr<ProcessSecurityAnalyzer> UntrustingAnalyzer() {
    ProcessSecurityAnalyzer::Options o;
    o.imageTrust = std::make_unique<NoTrust>();
    o.resolver = std::make_unique<platform::FakeResolver>();
    o.processTable = std::make_unique<platform::FakeProcessTable>();
    return std::make_unique<ProcessSecurityAnalyzer>(std::move(o));
}

// A copy: the lists are returned by value, so a pointer into one would dangle.
std::optional<ProcessInfo> Find(const std::vector<ProcessInfo>& list, std::uint32_t pid) {
    for (const auto& p : list) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

TEST(ProcessMonitorLive, FindsBusyAndTalkingChildren) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Child busy([] {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    });
    ASSERT_GT(busy.pid(), 0);

    NetworkProcessMonitor* network = nullptr;
    ProcessMonitor::Options options;
    options.networkFactory = [&network] {
        NetworkProcessMonitor::Options o;
        o.runPollThread = false;
        auto m = std::make_unique<NetworkProcessMonitor>(std::move(o));
        network = m.get();
        return m;
    };
    options.analyzerFactory = UntrustingAnalyzer;
    ProcessMonitor monitor(std::move(options));
    ASSERT_TRUE(monitor.Initialize());
    ASSERT_NE(network, nullptr);
    network->PollOnce();  // sockets open before this point are history

    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    Child talker([&] {
        ::close(gate[1]);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
        static char block[65536];
        std::size_t sent = 0;
        while (sent < kPayload) {
            const std::size_t want = std::min(sizeof(block), kPayload - sent);
            ssize_t n = ::send(s, block, want, MSG_NOSIGNAL);
            if (n <= 0) ::_exit(3);
            sent += static_cast<std::size_t>(n);
        }
        char c;
        (void)::read(gate[0], &c, 1);  // keep the connection open until the test is done
    });
    ::close(gate[0]);
    ASSERT_GT(talker.pid(), 0);
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    static char sink[65536];
    std::size_t got = 0;
    while (got < kPayload) {
        ssize_t n = ::recv(conn, sink, sizeof(sink), 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }

    const double processors = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const double ticksPerSecond = static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    const double oneCore = 100.0 / processors;
    const auto busyPid = static_cast<std::uint32_t>(busy.pid());
    const auto talkerPid = static_cast<std::uint32_t>(talker.pid());
    const auto selfPid = static_cast<std::uint32_t>(::getpid());
    ProcessInfo talkerInfo;
    ProcessInfo selfInfo;
    double peakSendRate = 0.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        network->PollOnce();
        monitor.Update();
        auto all = monitor.GetTopCpuProcesses(100000);
        if (auto t = Find(all, talkerPid)) talkerInfo = *t;
        peakSendRate = std::max(peakSendRate, network->GetProcessStats(talkerPid).sendRate);
        if (auto s = Find(all, selfPid)) selfInfo = *s;
        const bool bytesSeen =
            talkerInfo.networkBytesSent == kPayload && selfInfo.networkBytesReceived >= kPayload;
        if (bytesSeen || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The busy child's share against its own /proc/<pid>/stat over the same window. The
    // processor time it gets depends on the load of this machine; the monitor must report
    // what it got. Processor figures refresh at most once a second, so the two updates are
    // placed more than a second apart (and a second after the last one above).
    auto measured = [&] {
        Bracket b;
        b.ticks_before = OwnCpuTicks(busy.pid());
        b.before = std::chrono::steady_clock::now();
        monitor.Update();
        b.after = std::chrono::steady_clock::now();
        b.ticks_after = OwnCpuTicks(busy.pid());
        return b;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Bracket first = measured();
    std::this_thread::sleep_until(first.after + std::chrono::milliseconds(1100));
    const Bracket second = measured();
    ASSERT_GE(first.ticks_before, 0);
    ASSERT_GE(second.ticks_after, 0);
    const std::optional<ProcessInfo> busyNow = Find(monitor.GetTopCpuProcesses(100000), busyPid);
    ASSERT_TRUE(busyNow.has_value());
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const double longest = seconds(second.after - first.before);
    const double shortest = seconds(second.before - first.after) - 0.001;  // whole milliseconds
    const double low = (second.ticks_before - first.ticks_after) / ticksPerSecond / longest * oneCore;
    const double high = (second.ticks_after - first.ticks_before) / ticksPerSecond / shortest * oneCore;
    // Tick counts may put a spinning thread a tick above one processor; the monitor caps a
    // process at its threads' share of all processors.
    EXPECT_GE(busyNow->cpuPercent, std::min({low, 100.0, oneCore}) - 1e-9) << low << " .. " << high;
    EXPECT_LE(busyNow->cpuPercent, std::min(high, 100.0) + 1e-9) << low << " .. " << high;
    EXPECT_LE(busyNow->cpuPercent, oneCore * 1.05);  // one thread cannot use more than one processor
    EXPECT_EQ(talkerInfo.networkBytesSent, kPayload);
    EXPECT_GE(talkerInfo.connections, 1u);
    EXPECT_EQ(selfInfo.networkBytesReceived, kPayload);
    EXPECT_GT(peakSendRate, 0.0);
    EXPECT_TRUE(Find(monitor.GetTopNetworkProcesses(1000), talkerPid).has_value());
    EXPECT_TRUE(network->TcpBytesAvailable());

    // Every record of this machine keeps within its ranges.
    auto cpuView = monitor.GetTopCpuProcesses(100000);
    EXPECT_GT(cpuView.size(), 3u);
    double sum = 0.0;
    for (const auto& p : cpuView) {
        EXPECT_GE(p.cpuPercent, 0.0) << p.pid;
        EXPECT_LE(p.cpuPercent, 100.0) << p.pid;
        EXPECT_TRUE(util::IsValidUtf8(p.name)) << p.pid;
        EXPECT_TRUE(util::IsValidUtf8(p.executablePath)) << p.pid;
        EXPECT_FALSE(p.name.empty()) << p.pid;
        EXPECT_TRUE(p.securityStatus == "SAFE" || p.securityStatus == "CHECKING" ||
                    p.securityStatus == "SUSPICIOUS");
        EXPECT_GE(p.networkSendRate, 0.0);
        EXPECT_GE(p.networkReceiveRate, 0.0);
        if (p.pid != 0) sum += p.cpuPercent;
    }
    EXPECT_TRUE(Find(cpuView, 0).has_value());
    EXPECT_TRUE(Find(cpuView, ProcessMonitor::kInterruptsPid).has_value());
    auto memView = monitor.GetTopMemoryProcesses(5);
    ASSERT_FALSE(memView.empty());
    EXPECT_GT(memView.front().memoryMB, 0u);
    ASSERT_TRUE(Find(cpuView, selfPid).has_value());
    EXPECT_GT(Find(cpuView, selfPid)->memoryMB, 0u);

    ::close(gate[1]);
    ::close(conn);
    ::close(listener);
    monitor.Shutdown();
}

// A shell that execs the program it started (sh -c '...; exec sleep') is listed by that program's
// name and path from then on, not as the shell it began as.
TEST(ProcessMonitorLive, AChildThatExecsIsNamedAfterItsNewProgram) {
    std::int64_t clock = 0;
    ProcessMonitor::Options options;
    options.clock = [&clock] { return clock += 6'000'000'000; };  // every slice runs in every Update
    options.networkFactory = [] { return std::unique_ptr<NetworkProcessMonitor>(); };
    options.analyzerFactory = UntrustingAnalyzer;
    ProcessMonitor monitor(std::move(options));
    ASSERT_TRUE(monitor.Initialize());

    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(go[0], STDIN_FILENO);
        ::execl("/bin/sh", "sh", "-c", "read line; exec sleep 60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    const auto pid = static_cast<std::uint32_t>(child);
    ProcessInfo seen;
    auto listedAs = [&](const std::string& name, const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            monitor.Update();
            if (const std::optional<ProcessInfo> p = Find(monitor.GetTopCpuProcesses(100000), pid)) {
                seen = *p;
                if (p->name == name && p->executablePath == path) return true;
            }
            std::this_thread::yield();
        }
        return false;
    };
    const std::string shell = std::filesystem::canonical("/bin/sh").string();
    const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
    EXPECT_TRUE(listedAs("sh", shell)) << seen.name << " " << seen.executablePath;
    ASSERT_EQ(::write(go[1], "\n", 1), 1);
    EXPECT_TRUE(listedAs("sleep", sleeper)) << seen.name << " " << seen.executablePath;

    ::close(go[1]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    monitor.Shutdown();
}

}  // namespace
}  // namespace korvalis::hardware
