// One full process sampling cycle (list refresh, CPU, disk, memory and GPU slices, view rebuild) over
// this machine with about a thousand extra sleeping processes, next to two floors: a loop that
// only reads /proc/[pid]/stat and /proc/[pid]/status of the same processes, and a loop over
// descriptors kept open between cycles of the files the monitor reads (stat, and statm or
// status). Also the heap held per tracked process, and one network poll (sockets and their
// owners) with the same processes around.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "bench/bench_smoke.h"
#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_resolver.h"
#include "platform/memory_status.h"

namespace {

using korvalis::hardware::NetworkProcessMonitor;
using korvalis::hardware::ProcessMonitor;
using korvalis::hardware::ProcessSecurityAnalyzer;

const int kChildren = korvalis::bench::Size(1000, 20);
std::vector<pid_t> g_children;

void SpawnSleepers() {
    const pid_t parent = ::getpid();
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            for (;;) ::pause();
        }
        if (pid > 0) g_children.push_back(pid);
    }
}

void ReapSleepers() {
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
    for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
}

class NoTrust final : public korvalis::platform::ImageTrust {
  public:
    korvalis::platform::ImageTrustResult Check(const std::string&, const std::atomic<bool>*) override {
        return {};
    }
};

// Every Update runs every slice: the clock moves 6 s per reading.
ProcessMonitor::Options CycleOptions(std::int64_t* clock) {
    ProcessMonitor::Options options;
    options.clock = [clock] { return *clock += 6'000'000'000; };
    options.networkFactory = [] {
        NetworkProcessMonitor::Options o;
        o.runPollThread = false;  // its polls run on their own thread in 1 to 60 s periods
        return std::make_unique<NetworkProcessMonitor>(std::move(o));
    };
    options.analyzerFactory = [] {
        ProcessSecurityAnalyzer::Options o;
        o.imageTrust = std::make_unique<NoTrust>();
        o.resolver = std::make_unique<korvalis::platform::FakeResolver>();
        return std::make_unique<ProcessSecurityAnalyzer>(std::move(o));
    };
    return options;
}

void BM_FullSamplingCycle(benchmark::State& state) {
    std::int64_t clock = 0;
    ProcessMonitor monitor(CycleOptions(&clock));
    monitor.Initialize();
    for (auto _ : state) monitor.Update();
    state.counters["processes"] = static_cast<double>(monitor.TrackedProcessCount());
    monitor.Shutdown();
}
BENCHMARK(BM_FullSamplingCycle)->Unit(benchmark::kMillisecond)->MinTime(korvalis::bench::MinTime(3.0));

// The floor: list /proc and read stat and status of every process into a fixed buffer.
std::size_t ReadStatAndStatusOfAll() {
    static char buf[8192];
    std::size_t processes = 0;
    DIR* dir = ::opendir("/proc");
    while (dirent* ent = ::readdir(dir)) {
        if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
        for (const char* file : {"stat", "status"}) {
            char path[300];
            std::snprintf(path, sizeof(path), "/proc/%s/%s", ent->d_name, file);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t n = ::read(fd, buf, sizeof(buf));
            benchmark::DoNotOptimize(n);
            ::close(fd);
        }
        ++processes;
    }
    ::closedir(dir);
    return processes;
}

void BM_StatStatusFloor(benchmark::State& state) {
    std::size_t processes = 0;
    for (auto _ : state) processes = ReadStatAndStatusOfAll();
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_StatStatusFloor)->Unit(benchmark::kMillisecond)->MinTime(korvalis::bench::MinTime(3.0));

// The machine's process count each second: a listing of /proc every time, against a listing only
// when the kernel's fork or task count moved since the last one. "relisted" is the share of
// calls that still listed (tasks created or reaped on the machine meanwhile).
void BM_ProcessCount(benchmark::State& state) {
    auto table = korvalis::platform::CreateProcfsProcessTable();
    const bool reuse = state.range(0) != 0;
    std::vector<std::uint32_t> pids;
    table->ListPids(pids);
    std::size_t relisted = 0;
    for (auto _ : state) {
        if (!reuse || !table->PidsUnchanged()) {
            table->ListPids(pids);
            ++relisted;
        }
        benchmark::DoNotOptimize(pids.size());
    }
    state.counters["processes"] = static_cast<double>(pids.size());
    state.counters["relisted"] =
        static_cast<double>(relisted) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ProcessCount)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reuse")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korvalis::bench::MinTime(1.0));

// Cycle and floor taken in turns, so a changing machine load weighs on both alike.
void BM_CycleAgainstFloor(benchmark::State& state) {
    std::int64_t clock = 0;
    ProcessMonitor monitor(CycleOptions(&clock));
    monitor.Initialize();
    double cycleSeconds = 0.0;
    double floorSeconds = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ReadStatAndStatusOfAll();
        auto t1 = std::chrono::steady_clock::now();
        monitor.Update();
        auto t2 = std::chrono::steady_clock::now();
        floorSeconds += std::chrono::duration<double>(t1 - t0).count();
        cycleSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cycle_ms"] = cycleSeconds / n * 1000.0;
    state.counters["floor_ms"] = floorSeconds / n * 1000.0;
    state.counters["ratio"] = floorSeconds > 0 ? cycleSeconds / floorSeconds : 0.0;
    monitor.Shutdown();
}
BENCHMARK(BM_CycleAgainstFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(korvalis::bench::MinTime(5.0));

// The lowest floor: descriptors of every process's stat and memory file (statm without swap, as
// the monitor reads; status with it) kept open across cycles and read again from offset 0; only
// new processes are opened, vanished ones closed.
class KeptDescriptorFloor {
  public:
    KeptDescriptorFloor() {
        const auto memory = korvalis::platform::ReadMemoryStatus();
        memoryFile_ = memory && memory->swap_total == 0 ? "statm" : "status";
    }
    ~KeptDescriptorFloor() {
        for (auto& [pid, fds] : fds_) Close(fds);
    }
    std::size_t Cycle() {
        static char buf[8192];
        ++generation_;
        DIR* dir = ::opendir("/proc");
        while (dirent* ent = ::readdir(dir)) {
            if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
            const int pid = std::atoi(ent->d_name);
            auto it = fds_.find(pid);
            if (it == fds_.end()) {
                Fds fds;
                char path[64];
                std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
                fds.stat = ::open(path, O_RDONLY | O_CLOEXEC);
                std::snprintf(path, sizeof(path), "/proc/%d/%s", pid, memoryFile_);
                fds.status = ::open(path, O_RDONLY | O_CLOEXEC);
                it = fds_.emplace(pid, fds).first;
            }
            it->second.seen = generation_;
            for (int fd : {it->second.stat, it->second.status}) {
                if (fd < 0) continue;
                ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
                benchmark::DoNotOptimize(n);
            }
        }
        ::closedir(dir);
        for (auto it = fds_.begin(); it != fds_.end();) {
            if (it->second.seen != generation_) {
                Close(it->second);
                it = fds_.erase(it);
            } else {
                ++it;
            }
        }
        return fds_.size();
    }

  private:
    struct Fds {
        int stat = -1;
        int status = -1;
        std::uint64_t seen = 0;
    };
    static void Close(const Fds& fds) {
        if (fds.stat >= 0) ::close(fds.stat);
        if (fds.status >= 0) ::close(fds.status);
    }
    std::unordered_map<int, Fds> fds_;
    std::uint64_t generation_ = 0;
    const char* memoryFile_ = "status";
};

// The cycle against the kept-descriptor floor, in turns as above.
void BM_CycleAgainstKeptDescriptorFloor(benchmark::State& state) {
    std::int64_t clock = 0;
    ProcessMonitor monitor(CycleOptions(&clock));
    monitor.Initialize();
    KeptDescriptorFloor floor;
    floor.Cycle();  // opening every descriptor once is not part of the floor
    double cycleSeconds = 0.0;
    double floorSeconds = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        floor.Cycle();
        auto t1 = std::chrono::steady_clock::now();
        monitor.Update();
        auto t2 = std::chrono::steady_clock::now();
        floorSeconds += std::chrono::duration<double>(t1 - t0).count();
        cycleSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cycle_ms"] = cycleSeconds / n * 1000.0;
    state.counters["kept_floor_ms"] = floorSeconds / n * 1000.0;
    state.counters["ratio"] = floorSeconds > 0 ? cycleSeconds / floorSeconds : 0.0;
    monitor.Shutdown();
}
BENCHMARK(BM_CycleAgainstKeptDescriptorFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(korvalis::bench::MinTime(5.0));

// Loopback connections held by this process while a network benchmark runs.
class LoopbackConnections {
  public:
    explicit LoopbackConnections(int count) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr_);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), len) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
            return;
        }
        for (int i = 0; i < count; ++i) Open();
    }
    ~LoopbackConnections() {
        for (int fd : fds_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // Closes the oldest connection and opens a new one: new socket inodes for the next poll.
    void Replace() {
        if (fds_.size() >= 2) {
            for (int i = 0; i < 2; ++i) {
                ResetClose(fds_.front());
                fds_.erase(fds_.begin());
            }
        }
        Open();
    }

  private:
    static void ResetClose(int fd) {
        linger l{1, 0};  // reset instead of leaving time-wait sockets behind
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(fd);
    }
    void Open() {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) return;
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)) != 0) {
            ::close(client);
            return;
        }
        int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        fds_.push_back(client);
        if (server >= 0) fds_.push_back(server);
    }
    int listener_ = -1;
    sockaddr_in addr_{};
    std::vector<int> fds_;
};

NetworkProcessMonitor::Options PollOptions() {
    NetworkProcessMonitor::Options o;
    o.runPollThread = false;
    return o;
}

// One network poll (socket dump, owners, byte deltas) with 50 loopback connections held here,
// the sockets unchanged between polls.
void BM_NetworkPollSteady(benchmark::State& state) {
    LoopbackConnections connections(50);
    NetworkProcessMonitor monitor(PollOptions());
    monitor.PollOnce();
    for (auto _ : state) monitor.PollOnce();
}
BENCHMARK(BM_NetworkPollSteady)->Unit(benchmark::kMillisecond)->MinTime(korvalis::bench::MinTime(3.0));

// The same with one connection replaced before every poll (two new socket inodes each time).
void BM_NetworkPollNewSockets(benchmark::State& state) {
    LoopbackConnections connections(50);
    NetworkProcessMonitor monitor(PollOptions());
    monitor.PollOnce();
    for (auto _ : state) {
        state.PauseTiming();
        connections.Replace();
        state.ResumeTiming();
        monitor.PollOnce();
    }
}
BENCHMARK(BM_NetworkPollNewSockets)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(korvalis::bench::Iterations(500));

// Heap held by the monitor (table, views, caches) divided by the processes it tracks.
void BM_MemoryPerTrackedProcess(benchmark::State& state) {
    for (auto _ : state) {
        std::int64_t clock = 0;
        const std::size_t before = ::mallinfo2().uordblks;
        auto monitor = std::make_unique<ProcessMonitor>(CycleOptions(&clock));
        monitor->Initialize();
        for (int i = 0; i < 3; ++i) monitor->Update();
        const std::size_t after = ::mallinfo2().uordblks;
        const std::size_t tracked = monitor->TrackedProcessCount();
        state.counters["bytes_per_process"] =
            static_cast<double>(after - before) / static_cast<double>(tracked);
        state.counters["processes"] = static_cast<double>(tracked);
        monitor->Shutdown();
    }
}
BENCHMARK(BM_MemoryPerTrackedProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    SpawnSleepers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReapSleepers();
    return 0;
}
