#include "process_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "platform/fake/fake_gpu_process_stats.h"
#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_resolver.h"
#include "platform/fake/fake_socket_table.h"

namespace korvalis::hardware {
namespace {

using platform::FakeProcessTable;
using platform::MakeFakeProcess;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::uint32_t kInterrupts = ProcessMonitor::kInterruptsPid;

class NoTrust final : public platform::ImageTrust {
  public:
    platform::ImageTrustResult Check(const std::string&, const std::atomic<bool>*) override { return {}; }
};

std::unique_ptr<ProcessSecurityAnalyzer> OfflineAnalyzer() {
    ProcessSecurityAnalyzer::Options options;
    options.imageTrust = std::make_unique<NoTrust>();
    auto resolver = std::make_unique<platform::FakeResolver>();
    resolver->SetFallback({platform::DnsStatus::Refused, {}, "outside traffic disabled"});
    options.resolver = std::move(resolver);
    options.processTable = std::make_unique<FakeProcessTable>();
    return std::make_unique<ProcessSecurityAnalyzer>(std::move(options));
}

platform::PidStatus Memory(std::uint64_t rssKb, std::uint64_t anonKb, std::uint64_t swapKb = 0) {
    platform::PidStatus s;
    s.vmRssKb = rssKb;
    s.rssAnonKb = anonKb;
    s.rssFileKb = rssKb - anonKb;
    s.rssShmemKb = 0;
    s.vmSwapKb = swapKb;
    return s;
}

struct MonitorFixture : ::testing::Test {
    void Make(bool withGpu = false, bool withNetwork = false) {
        auto table = std::make_unique<FakeProcessTable>();
        procs = table.get();
        procs->SetProcessorCount(4);
        procs->SetTicksPerSecond(100);
        ProcessMonitor::Options options;
        options.processTable = std::move(table);
        options.clock = [this] {
            if (onClock) onClock();
            return now;
        };
        options.pdhFactory = [] { return std::unique_ptr<PDHMonitor>(); };
        options.gpuFactory = [this, withGpu] {
            if (!withGpu) return std::unique_ptr<D3DKMTGpuMonitor>();
            auto stats = std::make_unique<platform::FakeGpuProcessStats>();
            gpu = stats.get();
            return std::make_unique<D3DKMTGpuMonitor>(std::move(stats), [this] { return now; });
        };
        options.networkFactory = [this, withNetwork] {
            if (!withNetwork) return std::unique_ptr<NetworkProcessMonitor>();
            auto fake = std::make_unique<platform::FakeSocketTable>();
            sockets = fake.get();
            NetworkProcessMonitor::Options o;
            o.sockets = std::move(fake);
            o.clock = [this] { return now; };
            o.runPollThread = false;
            auto monitor = std::make_unique<NetworkProcessMonitor>(std::move(o));
            network = monitor.get();
            return monitor;
        };
        options.analyzerFactory = [] { return OfflineAnalyzer(); };
        monitor = std::make_unique<ProcessMonitor>(std::move(options));
    }
    // The clock's hook may hold a test's locals: gone before the monitor reads the clock again.
    void TearDown() override {
        onClock = nullptr;
        monitor.reset();
    }
    void Step(double seconds) {
        now += static_cast<std::int64_t>(seconds * kSecond);
        monitor->Update();
    }
    std::map<std::uint32_t, ProcessInfo> ByPid() {
        std::map<std::uint32_t, ProcessInfo> out;
        for (auto& p : monitor->GetTopCpuProcesses(100000)) out[p.pid] = p;
        return out;
    }
    static std::vector<std::uint32_t> Pids(const std::vector<ProcessInfo>& list) {
        std::vector<std::uint32_t> out;
        for (const auto& p : list) out.push_back(p.pid);
        return out;
    }

    std::int64_t now = 1000 * kSecond;
    // Runs at every read of the monitor's clock (a world that moves on as time is read).
    std::function<void()> onClock;
    FakeProcessTable* procs = nullptr;
    platform::FakeGpuProcessStats* gpu = nullptr;
    platform::FakeSocketTable* sockets = nullptr;
    NetworkProcessMonitor* network = nullptr;
    std::unique_ptr<ProcessMonitor> monitor;
};

TEST_F(MonitorFixture, NothingBeforeInitialize) {
    Make();
    procs->Set(MakeFakeProcess(1, 0, "init"));
    monitor->Update();
    EXPECT_EQ(monitor->GetUpdateCount(), 0);
    EXPECT_TRUE(monitor->GetTopCpuProcesses(10).empty());
    EXPECT_TRUE(monitor->GetTopMemoryProcesses(10).empty());
    ASSERT_TRUE(monitor->Initialize());
    EXPECT_EQ(monitor->GetUpdateCount(), 1);
    EXPECT_TRUE(monitor->Initialize());                     // already initialised
    EXPECT_EQ(monitor->GetTopCpuProcesses(10).size(), 3u);  // init, idle, interrupts
    EXPECT_TRUE(monitor->GetTopCpuProcesses(0).empty());
    EXPECT_TRUE(monitor->GetTopDiskProcesses(10).empty());
}

TEST_F(MonitorFixture, CpuShareFromTickDeltasOverElapsedTimeAndProcessors) {
    Make();
    // 4 processors, 100 ticks per second, 2 s between samples: 800 ticks are the whole machine.
    // No figure passes the share of the machine the process's threads can use.
    struct Case {
        std::uint32_t pid;
        std::uint32_t threads;
        std::uint64_t ticks;
        double percent;
    } cases[] = {{10, 1, 0, 0.0},      {11, 1, 50, 6.25},  {12, 1, 200, 25.0}, {13, 4, 600, 75.0},
                 {14, 8, 2000, 100.0}, {15, 1, 600, 25.0}, {16, 2, 2000, 50.0}};
    for (const auto& c : cases) {
        auto p = MakeFakeProcess(c.pid, 1, "p" + std::to_string(c.pid), 100, 1000, 500);
        p.stat.numThreads = c.threads;
        procs->Set(p);
    }
    ASSERT_TRUE(monitor->Initialize());
    for (const auto& c : cases) {
        procs->Update(c.pid, [&](auto& p) {
            p.stat.utime += c.ticks / 2;
            p.stat.stime += c.ticks - c.ticks / 2;
        });
    }
    Step(2.0);
    auto byPid = ByPid();
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(byPid[c.pid].cpuPercent, c.percent) << c.pid;
    EXPECT_EQ(byPid[0].cpuPercent, 0.0);  // 100 - 281.25, held at 0
    EXPECT_EQ(byPid[0].name, "System Idle Process");
    EXPECT_EQ(byPid[kInterrupts].cpuPercent, 0.0);  // no system counters in this test
    EXPECT_EQ(Pids(monitor->GetTopCpuProcesses(3)), (std::vector<std::uint32_t>{14, 13, 16}));

    // A quiet second interval: the idle process takes the rest.
    procs->Update(12, [](auto& p) { p.stat.utime += 40; });  // 40 ticks in 1 s on 4 CPUs: 10 %
    Step(1.0);
    byPid = ByPid();
    EXPECT_DOUBLE_EQ(byPid[12].cpuPercent, 10.0);
    EXPECT_DOUBLE_EQ(byPid[0].cpuPercent, 90.0);
    // Within the CPU interval nothing is resampled.
    procs->Update(12, [](auto& p) { p.stat.utime += 400; });
    Step(0.5);
    EXPECT_DOUBLE_EQ(ByPid()[12].cpuPercent, 10.0);
}

// A process of one thread that keeps one of 8 processors 99.2 % busy uses 12.4 % of the machine.
// Wherever in the list and CPU periods it starts (in steps of a tenth of a second), no figure of
// it passes its one processor's share, and each, the first included, is what it used over the
// figure's window give or take a tick. Its clock ticks go on while the monitor reads, as they do.
TEST_F(MonitorFixture, ANewProcesssFiguresAtEveryPhaseOfTheSampling) {
    constexpr double kBusy = 0.992;
    constexpr double kShare = 100.0 / 8;
    constexpr double kTrue = kBusy * kShare;
    constexpr std::int64_t kMs = 1'000'000;
    for (int phase = 0; phase < 60; ++phase) {
        SCOPED_TRACE("started " + std::to_string(phase * 100) + " ms into the first period");
        Make();
        procs->SetProcessorCount(8);
        procs->Set(MakeFakeProcess(1, 0, "init", 0));
        const std::int64_t start = now + 500 * kMs + phase * 100 * kMs;
        bool started = false;
        onClock = [&] {
            now += kMs;  // every read of the clock takes a moment
            procs->SetUptimeSeconds(static_cast<double>(now) / kSecond);
            if (now < start) return;
            const auto used = static_cast<std::uint64_t>(kBusy * static_cast<double>(now - start) / 1e7);
            if (!started) {
                started = true;
                procs->Set(MakeFakeProcess(70, 1, "cc1plus", static_cast<std::uint64_t>(start / 10'000'000)));
            }
            procs->Update(70, [&](auto& p) {
                p.stat.utime = used - used / 10;
                p.stat.stime = used / 10;
            });
        };
        ASSERT_TRUE(monitor->Initialize());
        std::int64_t measuredAt = -1;  // when the last figure's window ended
        for (int step = 0; step < 14; ++step) {
            Step(1.0);
            const auto byPid = ByPid();
            auto it = byPid.find(70);
            if (it == byPid.end()) continue;
            const double figure = it->second.cpuPercent;
            EXPECT_LE(figure, kShare) << "step " << step;
            // The window: its lifetime for the first figure, then the second between two figures.
            const double window = measuredAt < 0 ? static_cast<double>(now - start) / kSecond : 1.0;
            EXPECT_NEAR(figure, kTrue, std::max(0.2, 3.0 / (100.0 * window) * kShare)) << "step " << step;
            measuredAt = now;
        }
        EXPECT_GE(measuredAt, 0) << "never listed";
        onClock = nullptr;
    }
}

TEST_F(MonitorFixture, ReusedPidIsANewProcess) {
    Make();
    auto evil = MakeFakeProcess(50, 1, "evil", /*start=*/100, 10, 10);
    evil.exe = "/tmp/x/evil";
    evil.status = Memory(900 * 1024, 800 * 1024);
    procs->Set(MakeFakeProcess(1, 0, "systemd", 5));
    procs->Set(evil);
    ASSERT_TRUE(monitor->Initialize());
    Step(2.0);
    ProcessInfo before = ByPid()[50];
    EXPECT_EQ(before.name, "evil");
    EXPECT_NE(before.securityStatus, "SAFE");  // checking, or already judged
    EXPECT_EQ(before.memoryMB, 900u);

    // The same pid, another process, with far more CPU time than the old one had.
    auto bash = MakeFakeProcess(50, 1, "bash", /*start=*/5000, 900000, 1000);
    bash.status = Memory(4 * 1024, 2 * 1024);
    procs->Set(bash);
    Step(2.0);
    ProcessInfo after = ByPid()[50];
    EXPECT_EQ(after.name, "bash");
    EXPECT_EQ(after.executablePath, "/usr/bin/bash");
    EXPECT_EQ(after.cpuPercent, 0.0);  // new baseline, not 900,000 ticks in 2 s
    EXPECT_EQ(after.memoryMB, 4u);
    EXPECT_EQ(after.securityStatus, "SAFE");
    EXPECT_EQ(after.securityReason, "");
    EXPECT_EQ(after.parentName, "systemd");
    procs->Update(50, [](auto& p) { p.stat.utime += 80; });
    Step(2.0);
    EXPECT_DOUBLE_EQ(ByPid()[50].cpuPercent, 10.0);
}

TEST_F(MonitorFixture, ExitedProcessLeavesTheViewsButItsLastBytesStillCount) {
    Make(/*withGpu=*/false, /*withNetwork=*/true);
    procs->Set(MakeFakeProcess(1, 0, "init"));
    auto worker = MakeFakeProcess(60, 1, "worker", 100, 0, 0);
    worker.stat.numThreads = 2;
    worker.io = platform::PidIo{0, 0};
    procs->Set(worker);
    procs->SetUptimeSeconds(41.0);  // it started at tick 100: 1 s after boot
    ASSERT_TRUE(monitor->Initialize());
    ASSERT_NE(network, nullptr);
    sockets->SetOwner(600, platform::SocketOwner{60, 100, "worker"});
    sockets->SetSockets({platform::MakeTcpSocket(600, 0, 0)});
    network->PollOnce();
    procs->Update(60, [](auto& p) {
        p.stat.utime += 200;
        p.io->writeBytes += 1 << 20;
    });
    sockets->SetSockets({platform::MakeTcpSocket(600, 1'000'000, 0)});
    now += kSecond;
    network->PollOnce();
    Step(0.0);
    EXPECT_DOUBLE_EQ(ByPid()[60].cpuPercent, 50.0);
    EXPECT_DOUBLE_EQ(ByPid()[60].diskWriteBytesPerSec, 1 << 20);
    EXPECT_GT(monitor->GetTopNetworkProcesses(10).at(0).networkSendRate, 0.0);

    // It exits after sending 1.5 MB in all; the kernel reports its socket's final counters.
    procs->Remove(60);
    sockets->SetSockets({});
    sockets->AddClosed(platform::MakeTcpSocket(600, 1'500'000, 0));
    Step(1.0);
    EXPECT_FALSE(ByPid().count(60));  // gone from the CPU view at the next CPU sample
    now += kSecond;
    network->PollOnce();
    Step(0.0);
    auto net = monitor->GetTopNetworkProcesses(10);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].pid, 60u);
    EXPECT_TRUE(net[0].exited);
    EXPECT_EQ(net[0].networkBytesSent, 1'500'000u);  // all it sent
    EXPECT_EQ(net[0].networkSendRate, 0.0);          // a process that is gone moves nothing
    EXPECT_EQ(net[0].connections, 0u);
    EXPECT_FALSE(net[0].diskMeasured);  // its last disk rate is no rate of now
    EXPECT_EQ(net[0].diskBytesPerSec, 0.0);
    EXPECT_EQ(net[0].uptimeSeconds, 40u);
    procs->SetUptimeSeconds(45.0);
    Step(0.0);
    EXPECT_EQ(monitor->GetTopNetworkProcesses(10).at(0).uptimeSeconds, 40u);  // ran 40 s, runs no more
    const auto memory = Pids(monitor->GetTopMemoryProcesses(10));
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 60u), 0);

    Step(3.0);  // the list refresh after it ended keeps it once...
    EXPECT_EQ(monitor->GetTopNetworkProcesses(10).size(), 1u);
    Step(5.0);  // ...the next one drops it
    EXPECT_TRUE(monitor->GetTopNetworkProcesses(10).empty());
    // A pid listed again after it was seen gone is a new process even with the old start time.
    procs->Set(MakeFakeProcess(60, 1, "worker2", 100, 0, 0));
    Step(5.0);
    EXPECT_EQ(ByPid()[60].name, "worker2");
}

// A process keeps its pid and start time across an exec or a rename; its name and path follow
// what it runs now, seen within the next CPU slice, and its children's parent name with them.
TEST_F(MonitorFixture, NamesAndPathsFollowExecAndRenames) {
    struct Case {
        const char* what;
        const char* comm;
        std::uint64_t startStack;  // a new one after every exec; 0 where the kernel hides it
        std::optional<std::string> exe;
        const char* name;
        const char* path;
    } cases[] = {
        {"a shell that execs its program", "python3", 0x7ffd2000, "/usr/bin/python3.11", "python3",
         "/usr/bin/python3.11"},
        {"an exec of a program of the same name (a version-manager shim)", "sh", 0x7ffd3000,
         "/opt/sh-2/bin/sh", "sh", "/opt/sh-2/bin/sh"},
        {"a rename without exec", "worker-7", 0x7ffd1000, "/usr/bin/dash", "worker-7", "/usr/bin/dash"},
        {"another user's process: layout and exe link hidden", "sleep", 0, std::nullopt, "sleep", ""},
        {"nothing changed: the exe link is not read again", "sh", 0x7ffd1000, "/elsewhere/dash", "sh",
         "/usr/bin/dash"},
    };
    for (const auto& c : cases) {
        Make();
        procs->Set(MakeFakeProcess(1, 0, "init"));
        auto shell = MakeFakeProcess(40, 1, "sh", 500);
        shell.stat.startStack = 0x7ffd1000;
        shell.exe = "/usr/bin/dash";
        procs->Set(shell);
        procs->Set(MakeFakeProcess(41, 40, "child", 600));
        ASSERT_TRUE(monitor->Initialize());
        ASSERT_EQ(ByPid()[40].name, "sh");
        ASSERT_EQ(ByPid()[41].parentName, "sh");

        procs->Update(40, [&](auto& p) {
            p.stat.comm = c.comm;
            p.stat.startStack = c.startStack;
            p.exe = c.exe;
        });
        Step(1.0);
        auto byPid = ByPid();
        EXPECT_EQ(byPid[40].name, c.name) << c.what;
        EXPECT_EQ(byPid[40].executablePath, c.path) << c.what;
        EXPECT_EQ(byPid[41].parentName, c.name) << c.what;
    }
}

TEST_F(MonitorFixture, StatIsSkippedOnlyForAOneThreadProcessThatHasNotRun) {
    // The stat figures move by 40 ticks (10 % over 1 s on 4 CPUs) in every case; where the
    // first thread's run time stays, a process of one thread cannot have moved them, so a skipped
    // stat read shows as 0 % there and only there.
    struct Case {
        const char* what;
        std::uint32_t threads;
        char state;
        bool ran;
        bool reused;  // the pid now names another process
        const char* name;
        double percent;
    } cases[] = {
        {"one thread, not run since: stat not read", 1, 'S', false, false, "worker", 0.0},
        {"one thread that ran", 1, 'S', true, false, "worker", 10.0},
        {"several threads: another may have run", 4, 'S', false, false, "worker", 10.0},
        {"a zombie leader: its one live thread is another", 1, 'Z', false, false, "worker", 10.0},
        {"the pid reused with the same run time", 1, 'S', false, true, "newcomer", 0.0},
    };
    for (const auto& c : cases) {
        Make();
        procs->Set(MakeFakeProcess(1, 0, "init"));
        auto worker = MakeFakeProcess(60, 1, "worker", 500, 100, 100);
        worker.stat.numThreads = c.threads;
        worker.stat.state = c.state;
        worker.runTimeNs = 7'000'000;
        procs->Set(worker);
        ASSERT_TRUE(monitor->Initialize());
        Step(1.0);
        Step(1.0);
        if (c.reused) {
            auto newcomer = MakeFakeProcess(60, 1, "newcomer", 900, 5000, 5000);
            newcomer.runTimeNs = 7'000'000;
            procs->Set(newcomer);
        }
        procs->Update(60, [&](auto& p) {
            p.stat.utime += 40;
            if (c.ran) *p.runTimeNs += 400'000'000;
        });
        Step(1.0);
        auto byPid = ByPid();
        EXPECT_EQ(byPid[60].name, c.name) << c.what;
        EXPECT_DOUBLE_EQ(byPid[60].cpuPercent, c.percent) << c.what;
    }
}

TEST_F(MonitorFixture, IdleShareIsTheMachinesNotTheRestOfTheListedProcesses) {
    Make();
    procs->Set(MakeFakeProcess(1, 0, "init"));
    procs->Set(MakeFakeProcess(12, 1, "busy", 100, 0, 0));
    platform::CpuJiffies times;
    times.user = 10'000;
    times.idle = 90'000;
    procs->SetSystemCpuTimes(times);
    ASSERT_TRUE(monitor->Initialize());
    // In 1 s on 4 CPUs (400 ticks) the listed process used 40 ticks, processes that started and
    // ended between two list refreshes 200 more: the machine was idle 40 %, not 90 %.
    procs->Update(12, [](auto& p) { p.stat.utime += 40; });
    times.user += 240;
    times.idle += 120;
    times.iowait += 40;  // waiting on I/O is idle time, as the load figure counts it
    procs->SetSystemCpuTimes(times);
    Step(1.0);
    auto byPid = ByPid();
    EXPECT_DOUBLE_EQ(byPid[12].cpuPercent, 10.0);
    EXPECT_DOUBLE_EQ(byPid[0].cpuPercent, 40.0);
    EXPECT_DOUBLE_EQ(byPid[0].cpuPercent,
                     100.0 - platform::UsagePercent(platform::CpuJiffies{10'000, 0, 0, 90'000}, times));
    // Counters that did not advance leave the last figure; none at all, the listed rest.
    Step(1.0);
    EXPECT_DOUBLE_EQ(ByPid()[0].cpuPercent, 40.0);
    procs->SetSystemCpuTimes(std::nullopt);
    Step(1.0);
    EXPECT_DOUBLE_EQ(ByPid()[0].cpuPercent, 100.0);
}

TEST_F(MonitorFixture, ListRefreshEveryFiveSecondsAndFailureKeepsTable) {
    Make();
    procs->Set(MakeFakeProcess(1, 0, "init"));
    ASSERT_TRUE(monitor->Initialize());
    procs->Set(MakeFakeProcess(70, 1, "late"));
    Step(2.0);
    EXPECT_FALSE(ByPid().count(70));
    Step(2.0);
    EXPECT_FALSE(ByPid().count(70));
    Step(1.0);  // 5 s after the first Update's refresh
    EXPECT_TRUE(ByPid().count(70));

    procs->SetListFails(true);
    Step(5.0);
    EXPECT_TRUE(ByPid().count(70));
    EXPECT_TRUE(ByPid().count(1));
}

// While no task has been created or reaped, a list refresh reuses the last listing instead of
// listing /proc again; a process that came or went has it listed anew, and one that ended is
// still dropped by the refresh after the one that kept it.
TEST_F(MonitorFixture, ListRefreshReusesTheListingWhileNoTaskCameOrWent) {
    Make();
    procs->SetTracksTaskChanges(true);
    procs->Set(MakeFakeProcess(1, 0, "init"));
    procs->Set(MakeFakeProcess(50, 1, "worker"));
    ASSERT_TRUE(monitor->Initialize());
    const std::size_t listed = procs->ListCalls();
    Step(5.0);
    procs->Update(50, [](auto& p) { p.stat.utime += 10; });  // figures change, the task set does not
    Step(5.0);
    EXPECT_EQ(procs->ListCalls(), listed);
    EXPECT_TRUE(ByPid().count(1) && ByPid().count(50));

    procs->Set(MakeFakeProcess(70, 1, "late"));
    Step(5.0);
    EXPECT_EQ(procs->ListCalls(), listed + 1);
    EXPECT_TRUE(ByPid().count(70));

    procs->Remove(50);
    Step(5.0);  // seen gone and kept once...
    EXPECT_EQ(procs->ListCalls(), listed + 2);
    EXPECT_EQ(monitor->TrackedProcessCount(), 5u);  // init, late, worker (gone) and the two pseudo
    Step(5.0);                                      // ...then dropped, with the listing reused
    EXPECT_EQ(procs->ListCalls(), listed + 2);
    EXPECT_EQ(monitor->TrackedProcessCount(), 4u);
    EXPECT_FALSE(ByPid().count(50));

    // A pid reused by a new process (another start time) is a change too.
    procs->Update(70, [](auto& p) { p.stat.startTime += 500; });
    Step(5.0);
    EXPECT_EQ(procs->ListCalls(), listed + 3);
}

TEST_F(MonitorFixture, MemoryFigures) {
    Make();
    auto app = MakeFakeProcess(80, 1, "app");
    app.status = Memory(300 * 1024 + 512, 200 * 1024, 50 * 1024);
    auto kthread = MakeFakeProcess(2, 0, "kthreadd");
    kthread.stat.flags = 0x00200000;
    kthread.status = platform::PidStatus{};
    kthread.exe.reset();
    auto secret = MakeFakeProcess(81, 1, "secret");
    secret.status = Memory(10 * 1024, 5 * 1024);
    procs->Set(app);
    procs->Set(kthread);
    procs->Set(secret);
    ASSERT_TRUE(monitor->Initialize());
    auto byPid = ByPid();
    EXPECT_EQ(byPid[80].memoryMB, 300u);  // whole MiB
    EXPECT_EQ(byPid[80].privateWorkingSetMB, 200u);
    EXPECT_EQ(byPid[80].privateMemoryMB, 250u);  // resident anonymous plus swapped out
    EXPECT_EQ(byPid[2].memoryMB, 0u);
    EXPECT_EQ(byPid[2].executablePath, "");
    EXPECT_EQ(byPid[81].memoryMB, 10u);

    // Unreadable status keeps the last figures; a readable one replaces them.
    procs->Update(81, [](auto& p) {
        p.status.reset();
        p.statusError = platform::ProcReadStatus::Denied;
    });
    procs->Update(80, [](auto& p) { p.status = Memory(100 * 1024, 10 * 1024); });
    Step(2.0);
    byPid = ByPid();
    EXPECT_EQ(byPid[81].memoryMB, 10u);
    EXPECT_EQ(byPid[80].memoryMB, 100u);
    auto memView = Pids(monitor->GetTopMemoryProcesses(100));
    EXPECT_EQ(memView.front(), 80u);
    EXPECT_EQ(std::count(memView.begin(), memView.end(), 0u), 0);  // no idle process here
    EXPECT_EQ(std::count(memView.begin(), memView.end(), kInterrupts), 1);
}

// A kernel thread holds no user memory, so its memory files are not read; the fake offers a
// figure for it all the same, which shows only once it has become a program of its own.
TEST_F(MonitorFixture, AKernelThreadsMemoryIsReadOnceItExecsAProgram) {
    Make();
    auto helper = MakeFakeProcess(90, 2, "kworker/u8:1");
    helper.stat.flags = 0x00200000;
    helper.exe.reset();
    helper.status = Memory(50 * 1024, 40 * 1024);
    helper.runTimeNs = 1'000'000;
    procs->Set(helper);
    ASSERT_TRUE(monitor->Initialize());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ByPid()[90].memoryMB, 0u) << i;
        Step(2.0);
    }
    procs->Update(90, [](auto& p) {
        p.stat.flags = 0;
        p.stat.comm = "modprobe";
        p.stat.startStack = 0x7ffd4000;
        p.exe = "/usr/sbin/modprobe";
        *p.runTimeNs += 2'000'000;
    });
    Step(2.0);
    EXPECT_EQ(ByPid()[90].name, "modprobe");
    EXPECT_EQ(ByPid()[90].memoryMB, 50u);
}

TEST_F(MonitorFixture, NamesPathsServiceHostsAndParents) {
    Make();
    struct Proc {
        std::uint32_t pid;
        std::uint32_t ppid;
        std::string comm;
        std::optional<std::string> exe;
        std::string cmdline;
        std::string unit;
        std::string name;  // expected
        std::string path;  // expected
        std::string parent;
    } table[] = {
        {1, 0, "systemd", "/usr/lib/systemd/systemd", "", "", "systemd", "/usr/lib/systemd/systemd", ""},
        {10, 1, "gnome-shell-cal", "/usr/libexec/gnome-shell-calendar-server", "", "",
         "gnome-shell-calendar-server", "/usr/libexec/gnome-shell-calendar-server", "systemd"},
        {11, 1, "chromium-browse", std::nullopt, std::string("/usr/lib/chromium/chromium-browser\0--x", 38),
         "", "chromium-browser", "", "systemd"},
        {12, 1, "chromium-browse", "/usr/lib/chromium/chromium", "other", "", "chromium-browse",
         "/usr/lib/chromium/chromium", "systemd"},
        {13, 1, "bad\xff", "/home/u/bad\xffname", "", "", "bad\xEF\xBF\xBD", "/home/u/bad\xEF\xBF\xBDname",
         "systemd"},
        // A daemon of a single unit keeps its own name and image path, wherever it lives.
        {20, 1, "python3", "/usr/bin/python3.11", "", "unattended-upgrades.service", "python3",
         "/usr/bin/python3.11", "systemd"},
        {21, 1, "python3", std::nullopt, "", "backup.service", "python3", "", "systemd"},
        {22, 1, "python3", "/home/u/venv/bin/python3", "", "web.service", "python3",
         "/home/u/venv/bin/python3", "systemd"},
        // A host of several services outside the system folders is named after them and marked.
        {25, 1, "python3", "/home/u/host", "", "a.service, b.service",
         "⚠️ SUSPICIOUS: python3 (a.service, b.service)", "a.service, b.service: /home/u/host",
         "systemd"},
        {23, 1, "cron", "/usr/sbin/cron", "", "cron.service", "cron", "/usr/sbin/cron", "systemd"},
        {24, 1, "agetty", "/usr/sbin/agetty", "", "getty@tty1.service", "agetty", "/usr/sbin/agetty",
         "systemd"},
        {30, 20, "sh", "/usr/bin/dash", "", "unattended-upgrades.service", "sh", "/usr/bin/dash", "python3"},
        // Started from an anonymous memory file: the kernel names it after the file (or its
        // descriptor); the command line's program is the name a person knows. A name the
        // program gave itself stays.
        {40, 1, "memfd:sealed-91", "/memfd:sealed-91173221a7ea (deleted)",
         std::string("tools/binary_backend\0--uid\0"
                     "0",
                     28),
         "", "binary_backend", "/memfd:sealed-91173221a7ea (deleted)", "systemd"},
        {41, 1, "3", "/memfd:runc (deleted)", std::string("runc\0init", 9), "", "runc",
         "/memfd:runc (deleted)", "systemd"},
        {42, 1, "worker", "/memfd:x (deleted)", std::string("/opt/app\0", 9), "", "worker",
         "/memfd:x (deleted)", "systemd"},
        {43, 1, "memfd:x", "/memfd:x (deleted)", "", "", "memfd:x", "/memfd:x (deleted)", "systemd"},
        {31, 9999, "orphan", "/usr/bin/orphan", "", "", "orphan", "/usr/bin/orphan", "Unknown"},
    };
    for (const auto& t : table) {
        auto p = MakeFakeProcess(t.pid, t.ppid, t.comm);
        p.exe = t.exe;
        p.cmdline = t.cmdline;
        p.serviceUnit = t.unit;
        procs->Set(p);
    }
    ASSERT_TRUE(monitor->Initialize());
    auto byPid = ByPid();
    for (const auto& t : table) {
        EXPECT_EQ(byPid[t.pid].name, t.name) << t.pid;
        EXPECT_EQ(byPid[t.pid].executablePath, t.path) << t.pid;
        EXPECT_EQ(byPid[t.pid].parentName, t.parent) << t.pid;
    }
    EXPECT_EQ(byPid[kInterrupts].name, "System interrupts");
    EXPECT_EQ(byPid[kInterrupts].parentName, "");
}

TEST_F(MonitorFixture, RunningTimeFromStartTimeAndUptime) {
    Make();
    // 100 ticks per second: started 2 s, 90 s and 1000 s after boot.
    procs->Set(MakeFakeProcess(1, 0, "systemd", 200));
    procs->Set(MakeFakeProcess(40, 1, "worker", 9000));
    procs->Set(MakeFakeProcess(41, 1, "late", 100000));  // a start after the uptime read: 0
    procs->SetUptimeSeconds(500.75);
    ASSERT_TRUE(monitor->Initialize());
    auto byPid = ByPid();
    EXPECT_EQ(byPid[1].uptimeSeconds, 498u);
    EXPECT_EQ(byPid[40].uptimeSeconds, 410u);
    EXPECT_EQ(byPid[41].uptimeSeconds, 0u);
    EXPECT_EQ(byPid[0].uptimeSeconds, 0u);
    EXPECT_EQ(byPid[kInterrupts].uptimeSeconds, 0u);
    // The start itself is published: with the pid it tells one run from a later one.
    EXPECT_EQ(byPid[40].startTime, 9000u);
    EXPECT_EQ(byPid[0].startTime, 0u);
    EXPECT_EQ(byPid[kInterrupts].startTime, 0u);
    procs->SetUptimeSeconds(std::nullopt);  // unreadable /proc/uptime: no figure
    Step(2.0);
    EXPECT_EQ(ByPid()[40].uptimeSeconds, 0u);

    EXPECT_EQ(platform::ParseUptimeSeconds("12345.67 98765.43\n"), 12345.67);
    EXPECT_FALSE(platform::ParseUptimeSeconds(""));
    EXPECT_FALSE(platform::ParseUptimeSeconds("x 1"));
    EXPECT_FALSE(platform::ParseUptimeSeconds("-1 2"));
}

TEST_F(MonitorFixture, GpuFiguresAndEngineText) {
    Make(/*withGpu=*/true);
    for (std::uint32_t pid : {20u, 21u, 22u, 23u})
        procs->Set(MakeFakeProcess(pid, 1, "g" + std::to_string(pid)));
    ASSERT_TRUE(monitor->Initialize());
    ASSERT_NE(gpu, nullptr);
    auto client = [](std::uint64_t id, std::uint64_t busySeconds, std::uint64_t mib) {
        return platform::MakeDrmClient(id, "gfx", busySeconds * 1'000'000'000ull, mib << 20, 1 << 20);
    };
    gpu->SetSamples({{20, "/usr/bin/g20", {client(1, 3725, 64)}},
                     {21, "/usr/bin/g21", {client(2, 31'536'000, 32)}},
                     {22, "/usr/bin/g22", {client(3, 31'536'001, 16)}},
                     {99, "/usr/bin/gone", {client(4, 5, 512)}}});
    Step(2.0);
    auto byPid = ByPid();
    EXPECT_EQ(byPid[20].gpuEngine, "3D / 1h 2m 5s");
    EXPECT_DOUBLE_EQ(byPid[20].gpuMemoryMB, 64.0);
    EXPECT_DOUBLE_EQ(byPid[20].gpuMemoryCommittedMB, 65.0);
    EXPECT_EQ(byPid[20].gpuDataSource, "PDH");
    EXPECT_EQ(byPid[21].gpuEngine, "3D / 8760h");  // exactly one year still carries the time
    EXPECT_EQ(byPid[22].gpuEngine, "3D");          // one second more does not
    EXPECT_EQ(Pids(monitor->GetTopGpuProcesses(10)), (std::vector<std::uint32_t>{20, 21, 22}));

    gpu->SetSamples({});
    Step(2.0);
    EXPECT_EQ(ByPid()[20].gpuEngine, "");
    EXPECT_TRUE(monitor->GetTopGpuProcesses(10).empty());
}

TEST_F(MonitorFixture, ViewsFilterAndOrder) {
    Make(/*withGpu=*/true, /*withNetwork=*/true);
    for (std::uint32_t pid = 100; pid < 114; ++pid) {
        auto p = MakeFakeProcess(pid, 1, "v" + std::to_string(pid), /*start=*/pid);
        p.status = Memory((pid - 99) * 1024, 1024);
        procs->Set(p);
    }
    ASSERT_TRUE(monitor->Initialize());
    ASSERT_NE(gpu, nullptr);
    ASSERT_NE(network, nullptr);

    // GPU: 12 processes with memory (two ties broken by busy share), one with nothing.
    std::vector<platform::GpuProcessSample> samples;
    for (std::uint32_t pid = 100; pid < 112; ++pid) {
        const std::uint64_t mib = pid == 101 ? 5 : (pid - 99);  // 101 ties with 104
        samples.push_back({pid, "", {platform::MakeDrmClient(pid, "gfx", 1'000'000'000, mib << 20)}});
    }
    samples.push_back({113, "", {platform::MakeDrmClient(113, "gfx", 0)}});
    gpu->SetSamples(samples);

    // Network: 106 owns a UDP endpoint too, 108 three endpoints but no traffic.
    for (std::uint32_t pid : {105u, 106u, 107u, 108u}) {
        sockets->SetOwner(pid, platform::SocketOwner{pid, pid, "v"});
    }
    platform::InetSocket udp;
    udp.protocol = platform::SocketProtocol::Udp;
    udp.inode = 1106;
    sockets->SetOwner(1106, platform::SocketOwner{106, 106, "v"});
    for (std::uint64_t inode : {1108u, 2108u}) sockets->SetOwner(inode, platform::SocketOwner{108, 108, "v"});
    auto socketsWith = [&](std::uint64_t s105, std::uint64_t s106, std::uint64_t r106, std::uint64_t s107) {
        sockets->SetSockets({platform::MakeTcpSocket(105, s105, 0), platform::MakeTcpSocket(106, s106, r106),
                             udp, platform::MakeTcpSocket(107, s107, 0), platform::MakeTcpSocket(108, 0, 0),
                             platform::MakeTcpSocket(1108, 0, 0), platform::MakeTcpSocket(2108, 0, 0)});
    };
    socketsWith(0, 0, 0, 0);
    network->PollOnce();
    Step(2.0);  // GPU baselines

    for (auto& s : samples) {
        if (s.pid == 101) s.clients[0].engines[0].busyNs = 3'000'000'000;  // busy all of the next 2 s
    }
    gpu->SetSamples(samples);
    socketsWith(2000, 1000, 1000, 4000);
    network->PollOnce();
    Step(2.0);
    // Equal rates and totals: more endpoints first.
    EXPECT_EQ(Pids(monitor->GetTopNetworkProcesses(10)), (std::vector<std::uint32_t>{107, 106, 105, 108}));
    socketsWith(2000, 1000, 1000, 6000);
    network->PollOnce();
    Step(0.0);
    // Equal (zero) rates: byte totals before endpoints.
    EXPECT_EQ(Pids(monitor->GetTopNetworkProcesses(10)), (std::vector<std::uint32_t>{107, 106, 105, 108}));
    EXPECT_EQ(monitor->GetTopNetworkProcesses(2).size(), 2u);

    auto gpuView = monitor->GetTopGpuProcesses(100);
    ASSERT_EQ(gpuView.size(), 10u);
    EXPECT_EQ(gpuView.front().pid, 111u);
    auto gpuPids = Pids(gpuView);
    auto p101 = std::find(gpuPids.begin(), gpuPids.end(), 101u);
    auto p104 = std::find(gpuPids.begin(), gpuPids.end(), 104u);
    ASSERT_NE(p101, gpuPids.end());
    EXPECT_EQ(p101 + 1, p104);  // equal memory: the busier one first
    EXPECT_EQ(std::count(gpuPids.begin(), gpuPids.end(), 113u), 0);

    auto cpu = monitor->GetTopCpuProcesses(1000);
    EXPECT_EQ(cpu.size(), 14u + 2u);  // with idle and interrupts
    EXPECT_TRUE(std::is_sorted(cpu.begin(), cpu.end(),
                               [](const auto& a, const auto& b) { return a.cpuPercent > b.cpuPercent; }));
    auto mem = monitor->GetTopMemoryProcesses(3);
    EXPECT_EQ(Pids(mem), (std::vector<std::uint32_t>{113, 112, 111}));
    EXPECT_TRUE(monitor->GetTopDiskProcesses(100).empty());
    for (const auto& p : cpu) {
        EXPECT_EQ(p.state, p.securityStatus);
        EXPECT_EQ(p.diskBytesPerSec, 0.0);
        EXPECT_EQ(p.uptimeSeconds, 0u);
    }
}

// Reading the network view is someone looking at the figures: the sockets are dumped at the
// poll period from then on, and at the idle period again once nobody has looked for a while.
TEST_F(MonitorFixture, ReadingTheNetworkViewSpeedsTheSocketPollsUp) {
    Make(/*withGpu=*/false, /*withNetwork=*/true);
    procs->Set(MakeFakeProcess(1, 0, "init"));
    ASSERT_TRUE(monitor->Initialize());
    ASSERT_NE(network, nullptr);
    auto tickAfter = [&](double seconds) {
        now += static_cast<std::int64_t>(seconds * kSecond);
        network->Tick();
        return sockets->Dumps();
    };
    ASSERT_EQ(tickAfter(0), 1);  // the first tick always polls
    EXPECT_EQ(tickAfter(2), 1);  // nobody looks: nothing due before the idle period
    monitor->GetTopCpuProcesses(10);
    EXPECT_EQ(tickAfter(2), 1);  // the CPU view is not the network figures
    monitor->GetTopNetworkProcesses(10);
    EXPECT_EQ(tickAfter(2), 2);
    EXPECT_EQ(tickAfter(2), 3);
    const int watched = sockets->Dumps();
    for (int i = 0; i < 10; ++i) tickAfter(2);
    EXPECT_LT(sockets->Dumps(), watched + 10);  // back to the idle pace
}

TEST_F(MonitorFixture, ShutdownKeepsViewsAndRestartWorks) {
    Make();
    auto dropper = MakeFakeProcess(90, 1, "dropper");
    dropper.exe = "/usr/bin/true";  // an image that exists: an absent one with no process gets no verdict
    procs->Set(dropper);
    ASSERT_TRUE(monitor->Initialize());
    EXPECT_EQ(ByPid()[90].securityStatus, "CHECKING");
    monitor->Shutdown();
    monitor->Shutdown();  // harmless
    EXPECT_FALSE(monitor->IsInitialized());
    EXPECT_EQ(monitor->TrackedProcessCount(), 0u);
    EXPECT_EQ(ByPid().size(), 3u);
    const int updates = monitor->GetUpdateCount();
    monitor->Update();
    EXPECT_EQ(monitor->GetUpdateCount(), updates);

    ASSERT_TRUE(monitor->Initialize());  // a fresh analyzer takes the queue again
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ByPid()[90].securityStatus == "CHECKING" && std::chrono::steady_clock::now() < deadline) Step(0.1);
    EXPECT_EQ(ByPid()[90].securityStatus, "SUSPICIOUS");  // unpackaged, no company record
}

constexpr std::uint64_t kMiB = 1u << 20;

platform::PidIo Io(std::uint64_t readBytes, std::uint64_t writeBytes) { return {readBytes, writeBytes}; }

// One process through its life, a disk sample at every step: a rate needs two readings, a reading
// that fails or counters that fall give no rate (never 0), and after either the next two readings
// measure again. A process that has ended has no rate and leaves the disk view.
TEST_F(MonitorFixture, DiskRatesNeedTwoReadingsAndAreNeverInvented) {
    using platform::ProcReadStatus;
    Make();
    procs->Set(MakeFakeProcess(1, 0, "init"));
    auto writer = MakeFakeProcess(50, 1, "writer");
    writer.stat.numThreads = 3;
    writer.io = Io(0, 0);
    procs->Set(writer);
    ASSERT_TRUE(monitor->Initialize());
    {
        const ProcessInfo first = ByPid()[50];
        EXPECT_FALSE(first.diskMeasured) << "one reading";
        EXPECT_EQ(first.diskBytesPerSec, 0.0);
        EXPECT_TRUE(monitor->GetTopDiskProcesses(10).empty());
    }
    const struct Sample {
        const char* what;
        double seconds;
        std::optional<platform::PidIo> io;  // nullopt: the read fails with `error`
        ProcReadStatus error;
        bool measured;
        double readRate, writeRate;  // bytes per second
    } samples[] = {
        {"counters grew over 2 s", 2.0, Io(1 * kMiB, 40 * kMiB), {}, true, 0.5 * kMiB, 20.0 * kMiB},
        {"over 1.5 s", 1.5, Io(1 * kMiB, 43 * kMiB), {}, true, 0.0, 2.0 * kMiB},
        {"nothing moved", 1.0, Io(1 * kMiB, 43 * kMiB), {}, true, 0.0, 0.0},
        {"counters fell", 1.0, Io(0, 50 * kMiB), {}, false, 0.0, 0.0},
        {"measured again from there", 1.0, Io(2 * kMiB, 50 * kMiB), {}, true, 2.0 * kMiB, 0.0},
        {"no longer readable", 1.0, std::nullopt, ProcReadStatus::Denied, false, 0.0, 0.0},
        {"malformed", 1.0, std::nullopt, ProcReadStatus::Malformed, false, 0.0, 0.0},
        {"readable again: a first reading", 1.0, Io(9 * kMiB, 60 * kMiB), {}, false, 0.0, 0.0},
        {"and a rate", 2.0, Io(13 * kMiB, 60 * kMiB), {}, true, 2.0 * kMiB, 0.0},
    };
    for (const auto& step : samples) {
        SCOPED_TRACE(step.what);
        procs->Update(50, [&](auto& p) {
            p.io = step.io;
            p.ioError = step.error;
        });
        Step(step.seconds);
        const ProcessInfo p = ByPid()[50];
        EXPECT_EQ(p.diskMeasured, step.measured);
        EXPECT_DOUBLE_EQ(p.diskReadBytesPerSec, step.readRate);
        EXPECT_DOUBLE_EQ(p.diskWriteBytesPerSec, step.writeRate);
        EXPECT_DOUBLE_EQ(p.diskBytesPerSec, step.readRate + step.writeRate);
        const auto disk = monitor->GetTopDiskProcesses(10);
        EXPECT_EQ(disk.size(), step.readRate + step.writeRate > 0.0 ? 1u : 0u);
    }

    // It ends while writing: no rate from then on, in no list.
    procs->Update(50, [](auto& p) { p.io = Io(13 * kMiB, 70 * kMiB); });
    Step(1.0);
    ASSERT_EQ(monitor->GetTopDiskProcesses(10).size(), 1u);
    procs->Remove(50);
    Step(1.0);
    EXPECT_FALSE(ByPid().count(50));
    EXPECT_TRUE(monitor->GetTopDiskProcesses(10).empty());
}

// The disk view ranks the processes whose rates were measured and moved bytes; one whose rate is
// not known cannot be ranked and is left out, marked in the other views instead.
TEST_F(MonitorFixture, DiskViewRanksMeasuredProcessesThatMovedBytes) {
    Make();
    procs->Set(MakeFakeProcess(1, 0, "init"));
    const struct {
        std::uint32_t pid;
        std::optional<platform::PidIo> second;  // nullopt: another user's
        std::uint64_t readMiB, writeMiB;        // over the 2 s between the readings
    } procsTable[] = {
        {60, Io(0, 0), 0, 6},     {61, Io(0, 0), 2, 0}, {62, Io(0, 0), 0, 0},
        {63, std::nullopt, 0, 0}, {64, Io(0, 0), 1, 1},  // as busy as 61 in all, but writing: writers first
        {65, Io(0, 0), 4, 4},
    };
    for (const auto& c : procsTable) {
        auto p = MakeFakeProcess(c.pid, 1, "d" + std::to_string(c.pid), c.pid);
        p.stat.numThreads = 2;
        p.io = c.second ? std::optional(Io(0, 0)) : std::nullopt;
        procs->Set(p);
    }
    ASSERT_TRUE(monitor->Initialize());
    for (const auto& c : procsTable) {
        if (!c.second) continue;
        procs->Update(c.pid, [&](auto& p) { p.io = Io(c.readMiB * kMiB, c.writeMiB * kMiB); });
    }
    Step(2.0);
    const auto disk = monitor->GetTopDiskProcesses(10);
    EXPECT_EQ(Pids(disk), (std::vector<std::uint32_t>{65, 60, 64, 61}));
    EXPECT_EQ(Pids(monitor->GetTopDiskProcesses(2)), (std::vector<std::uint32_t>{65, 60}));
    EXPECT_DOUBLE_EQ(disk.at(1).diskWriteBytesPerSec, 3.0 * kMiB);
    auto byPid = ByPid();
    EXPECT_TRUE(byPid[62].diskMeasured);  // measured, and it moved nothing
    EXPECT_FALSE(byPid[63].diskMeasured);
    EXPECT_FALSE(byPid[0].diskMeasured);  // the pseudo-processes have no io file
    EXPECT_FALSE(byPid[kInterrupts].diskMeasured);
}

// The kernel counts a process's storage bytes only while one of its threads runs: the io file of
// a process of one thread whose run time has stood still since its last reading is not read
// again, and its rate is a measured 0. Everything else is read at every disk sample, its file
// kept open where it will be read at the next one too.
TEST_F(MonitorFixture, IoIsReadAgainOnlyWhereBytesCanHaveMoved) {
    const struct Case {
        const char* what;
        std::uint32_t threads;
        bool ran;
        bool readable;
        bool read;      // the io file is read at the last step...
        bool keptOpen;  // ...asking to keep it open
        bool measured;
        double writeRate;
    } cases[] = {
        {"one thread, not run since", 1, false, true, false, false, true, 0.0},
        {"one thread that ran", 1, true, true, true, true, true, 1.0 * kMiB},
        {"several threads: another may have run", 3, false, true, true, true, true, 1.0 * kMiB},
        {"one thread, not run, unreadable: still not measured", 1, false, false, true, false, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        auto init = MakeFakeProcess(1, 0, "init");
        init.stat.numThreads = 2;
        procs->Set(init);
        auto p = MakeFakeProcess(70, 1, "logger", 500);
        p.stat.numThreads = c.threads;
        p.runTimeNs = 9'000'000;
        if (c.readable) p.io = Io(0, 4 * kMiB);
        procs->Set(p);
        ASSERT_TRUE(monitor->Initialize());
        for (int i = 0; i < 3; ++i) Step(1.0);  // the run time is vouched for from the third read on
        procs->Update(70, [&](auto& q) {
            if (c.ran) *q.runTimeNs += 1'000'000;
            // Bytes only where they can have moved: the kernel's counters never move otherwise.
            if (q.io && (c.ran || c.threads > 1)) q.io->writeBytes += kMiB;
        });
        const std::size_t reads = procs->IoReads();
        const std::size_t kept = procs->IoReadsKeptOpen();
        Step(1.0);
        // init, of two threads, is read at every sample and kept open.
        EXPECT_EQ(procs->IoReads() - reads, c.read ? 2u : 1u);
        EXPECT_EQ(procs->IoReadsKeptOpen() - kept, c.keptOpen ? 2u : 1u);
        const ProcessInfo info = ByPid()[70];
        EXPECT_EQ(info.diskMeasured, c.measured);
        EXPECT_DOUBLE_EQ(info.diskWriteBytesPerSec, c.writeRate);
    }
}

TEST_F(MonitorFixture, VanishingAndUnreadableProcesses) {
    Make();
    procs->Set(MakeFakeProcess(1, 0, "init"));
    auto vanished = MakeFakeProcess(40, 1, "vanished");  // listed, gone before its stat is read
    vanished.statError = platform::ProcReadStatus::Gone;
    auto denied = MakeFakeProcess(41, 1, "denied");  // hidden from us
    denied.statError = platform::ProcReadStatus::Denied;
    auto stranger = MakeFakeProcess(42, 1, "stranger");  // another user's: no image path, no status
    stranger.exe.reset();
    stranger.status.reset();
    procs->Set(vanished);
    procs->Set(denied);
    procs->Set(stranger);
    ASSERT_TRUE(monitor->Initialize());
    auto byPid = ByPid();
    EXPECT_FALSE(byPid.count(40));
    EXPECT_FALSE(byPid.count(41));
    ASSERT_TRUE(byPid.count(42));
    EXPECT_EQ(byPid[42].executablePath, "");
    EXPECT_EQ(byPid[42].memoryMB, 0u);
    EXPECT_EQ(byPid[42].securityStatus, "SAFE");
    // Its stat turns unreadable later: the last figures stay, nothing breaks.
    procs->Update(42, [](auto& p) { p.statError = platform::ProcReadStatus::Error; });
    Step(2.0);
    EXPECT_TRUE(ByPid().count(42));
}

TEST_F(MonitorFixture, TenThousandProcesses) {
    Make();
    for (std::uint32_t pid = 1; pid <= 10000; ++pid) {
        auto p = MakeFakeProcess(pid, pid / 2, "p" + std::to_string(pid), pid, pid, 0);
        p.status = Memory(std::uint64_t{pid} * 1024, pid / 2);
        procs->Set(p);
    }
    ASSERT_TRUE(monitor->Initialize());
    for (std::uint32_t pid = 1; pid <= 10000; pid += 7) {
        procs->Update(pid, [](auto& p) { p.stat.utime += 3; });
    }
    Step(1.0);
    EXPECT_EQ(monitor->TrackedProcessCount(), 10002u);
    auto cpu = monitor->GetTopCpuProcesses(20000);
    ASSERT_EQ(cpu.size(), 10002u);
    for (const auto& p : cpu) {
        ASSERT_GE(p.cpuPercent, 0.0);
        ASSERT_LE(p.cpuPercent, 100.0);
    }
    EXPECT_EQ(monitor->GetTopMemoryProcesses(1).front().pid, 10000u);
    EXPECT_EQ(ByPid()[0].cpuPercent, 0.0);  // 1,429 processes at 0.75 % each leave no idle time
}

TEST(ProcessMonitorText, RunningTime) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    } cases[] = {{3725, "1h 2m 5s"}, {3600, "1h"},    {125, "2m 5s"}, {59, "59s"},
                 {0, "0s"},          {3605, "1h 5s"}, {120, "2m"},    {31'536'000, "8760h"}};
    for (const auto& c : cases) EXPECT_EQ(ProcessMonitor::FormatRunningTime(c.seconds), c.text);
}

TEST(ProcessMonitorText, ServiceHostRules) {
    EXPECT_FALSE(ProcessMonitor::IsSuspiciousSvchostPath(""));
    EXPECT_FALSE(ProcessMonitor::IsSuspiciousSvchostPath("/usr/bin/python3.11"));
    EXPECT_FALSE(ProcessMonitor::IsSuspiciousSvchostPath("/sbin/agetty"));
    EXPECT_TRUE(ProcessMonitor::IsSuspiciousSvchostPath("/usr/bin/python3.11 (deleted)"));
    EXPECT_TRUE(ProcessMonitor::IsSuspiciousSvchostPath("/home/u/python3"));
    EXPECT_TRUE(ProcessMonitor::IsSuspiciousSvchostPath("/usrx/bin/python3"));

    EXPECT_TRUE(ProcessMonitor::IsServiceHostName("python3", "unattended-upgrades.service"));
    EXPECT_FALSE(ProcessMonitor::IsServiceHostName("sshd", "ssh.service"));
    EXPECT_FALSE(ProcessMonitor::IsServiceHostName("dockerd", "docker.service"));
    EXPECT_FALSE(ProcessMonitor::IsServiceHostName("NetworkManager", "NetworkManager.service"));
    EXPECT_FALSE(ProcessMonitor::IsServiceHostName("agetty", "getty@tty1.service"));
    EXPECT_TRUE(ProcessMonitor::IsServiceHostName("node", "web@1.service"));
    EXPECT_FALSE(ProcessMonitor::IsServiceHostName("x", ""));
}

// The whole pipeline over a captured /proc tree.
TEST(ProcessMonitorFixtureTree, GoldenSnapshot) {
    ProcessMonitor::Options options;
    options.root = std::filesystem::path(KORVALIS_FIXTURES_DIR) / "proc" / "basic";
    options.pdhFactory = [] { return std::unique_ptr<PDHMonitor>(); };
    options.gpuFactory = [] { return std::unique_ptr<D3DKMTGpuMonitor>(); };
    options.networkFactory = [] { return std::unique_ptr<NetworkProcessMonitor>(); };
    options.analyzerFactory = [] { return OfflineAnalyzer(); };
    ProcessMonitor monitor(std::move(options));
    ASSERT_TRUE(monitor.Initialize());
    auto list = monitor.GetTopCpuProcesses(100);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    std::string text;
    for (const auto& p : list) {
        text += std::to_string(p.pid) + "|" + p.name + "|" + p.executablePath + "|" + p.parentName + "|" +
                std::to_string(p.memoryMB) + "|" + std::to_string(p.privateMemoryMB) + "|" +
                std::to_string(p.privateWorkingSetMB) + "|" + p.securityStatus + "|" + p.securityReason +
                "\n";
    }
    const std::string golden =
        "0|System Idle Process|||0|0|0|SAFE|\n"
        "1|systemd|/usr/lib/systemd/systemd||11|3|3|SAFE|\n"
        "2|kthreadd|||0|0|0|SAFE|\n"
        "100|my (odd) proc)|/opt/odd/my proc|systemd|200|151|150|SAFE|\n"
        "200|defunct||my (odd) proc)|0|0|0|SAFE|\n"
        "300|bad\xEF\xBF\xBD\xEF\xBF\xBDname|/home/u/Downloads/bad\xEF\xBF\xBDname|systemd|2|1|1|CHECKING|"
        "Running from Downloads folder - potentially untrusted source\n"
        "400|python3|/usr/bin/python3.11|systemd|29|19|19|SAFE|\n"
        "500|gnome-shell-calendar-server|/usr/libexec/gnome-shell-calendar-server|systemd|8|2|2|SAFE|\n"
        "600|agetty|/usr/sbin/agetty|systemd|1|0|0|SAFE|\n"
        "700|xmr|/tmp/.x/xmr (deleted)|systemd|3|3|3|CHECKING|"
        "Running from temporary folder - commonly used by malware\n"
        "4294967295|System interrupts|||0|0|0|SAFE|\n";
    EXPECT_EQ(text, golden);
    monitor.Shutdown();
}

}  // namespace
}  // namespace korvalis::hardware
