// gRPC face of the telemetry service under load: a burst of HealthCheck calls from 8 client
// threads, and 50 StreamTelemetry clients at 1000 ms. The service runs in a child process on
// a loopback port so its CPU time is measured apart from the clients'.
//
//   grpc_bench [--stream_seconds=N] [benchmark flags]   (N defaults to 10; 60 for the full run)

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/shared-utils/logger.h"
#include "bench/bench_smoke.h"
#include "hardware_service.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stream length in seconds for the stream benchmark, taken from korvalis::bench::Size with the
// values 10 and 2. main replaces it with the --stream_seconds value, clamped to at least 1. It
// sets how long each stream runs, the gRPC deadline and the starved-stream threshold.
int g_stream_seconds = korvalis::bench::Size(10, 2);
// Set by fork in main before any benchmark runs. ServerCpuMs reads /proc/<pid>/stat with it, so
// CPU figures are only meaningful once the child exists.
pid_t g_server_pid = -1;
std::string g_target;

// utime + stime of the service process, in milliseconds.
double ServerCpuMs() {
    // An unreadable or missing stat file leaves line empty. rfind then finds no ')' and the
    // function returns 0.
    std::ifstream in("/proc/" + std::to_string(g_server_pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // Field 2 is the command name in parentheses and may itself contain spaces or ')'. Parsing
    // therefore starts after the last ')' rather than splitting the whole line.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // close + 2 skips ") ", so the first token read is field 3. The loop counter numbers fields
    // from 3, which makes 14 utime and 15 stime, both in clock ticks. The loop stops early if
    // fewer fields are present.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Ticks become milliseconds. For example, utime 120 plus stime 30 at 100 ticks per second
    // gives 150 * 1000 / 100 = 1500 ms. The total is cumulative since the child started, so
    // callers subtract a before-sample.
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A channel of its own (its own connection), as a separate client program would have.
std::unique_ptr<korvalis::HardwareMonitorService::Stub> NewClient(int id) {
    grpc::ChannelArguments args;
    // A different value per client makes each channel's arguments unique. gRPC then does not reuse
    // one connection for channels with identical target and arguments.
    args.SetInt("korvalis.bench.client", id);
    return korvalis::HardwareMonitorService::NewStub(
        grpc::CreateCustomChannel(g_target, grpc::InsecureChannelCredentials(), args));
}

// Takes the sample at index floor(p * (n - 1)) of a vector the caller has already sorted; nothing
// is sorted here. With 10000 samples, p = 0.99 gives index floor(9899.01) = 9899. An empty vector
// returns 0 and avoids size() - 1 wrapping around.
double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void BM_HealthCheckBurst(benchmark::State& state) {
    constexpr int kThreads = 8;
    // Calls are split across threads with integer division: 10000 / 8 = 1250 per thread, 80 / 8 =
    // 10. Any remainder is never issued.
    const int kCalls = korvalis::bench::Size(10000, 80);
    std::vector<std::unique_ptr<korvalis::HardwareMonitorService::Stub>> clients;
    // One untimed HealthCheck per client opens its connection before measurement, so connection
    // setup stays out of the first iteration's latencies. That call's status is ignored.
    for (int i = 0; i < kThreads; ++i) {
        clients.push_back(NewClient(1000 + i));
        korvalis::HealthCheckResponse warm;
        grpc::ClientContext ctx;
        clients.back()->HealthCheck(&ctx, korvalis::HealthCheckRequest(), &warm);
    }
    // Latencies and totals accumulate over all iterations, so the percentiles and rates describe
    // every timed call.
    std::vector<double> latencies;
    double cpu_ms = 0, wall_s = 0;
    int failures = 0;
    for (auto _ : state) {
        // Each thread appends only to its own vector, so no locking is needed. The vectors are
        // merged after the join.
        std::vector<std::vector<double>> per_thread(kThreads);
        std::atomic<int> failed{0};
        const double cpu0 = ServerCpuMs();
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                auto& mine = per_thread[t];
                mine.reserve(kCalls / kThreads);
                for (int i = 0; i < kCalls / kThreads; ++i) {
                    grpc::ClientContext ctx;
                    korvalis::HealthCheckResponse response;
                    const auto c0 = Clock::now();
                    // A failed call is counted and its latency is still recorded.
                    if (!clients[t]->HealthCheck(&ctx, korvalis::HealthCheckRequest(), &response).ok())
                        ++failed;
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
                }
            });
        }
        for (auto& th : threads) th.join();
        wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
        // The CPU window spans thread creation and join as well as the calls themselves.
        cpu_ms += ServerCpuMs() - cpu0;
        failures += failed.load();
        for (auto& v : per_thread) latencies.insert(latencies.end(), v.begin(), v.end());
    }
    std::sort(latencies.begin(), latencies.end());
    const double calls = static_cast<double>(latencies.size());
    // The rate is over all iterations. For example, 3 iterations of 10000 calls in 6 s of total
    // wall time gives 5000 calls/s.
    state.counters["calls_per_s"] = calls / wall_s;
    state.counters["p50_us"] = Percentile(latencies, 0.50);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
    state.counters["service_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
    // Total service CPU per call. For example, 900 ms over 30000 calls gives 30 µs.
    state.counters["service_cpu_us_per_call"] = cpu_ms * 1000.0 / calls;
    state.counters["failed_calls"] = failures;
}
BENCHMARK(BM_HealthCheckBurst)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(korvalis::bench::Iterations(3));

void BM_FiftyTelemetryStreams(benchmark::State& state) {
    constexpr int kStreams = 50;
    std::vector<std::unique_ptr<korvalis::HardwareMonitorService::Stub>> clients;
    for (int i = 0; i < kStreams; ++i) clients.push_back(NewClient(i));
    double messages = 0, cpu_ms = 0, wall_s = 0, max_gap_ms = 0;
    int short_streams = 0;
    for (auto _ : state) {
        std::vector<int> counts(kStreams, 0);
        std::vector<double> gaps(kStreams, 0);
        // Contexts are owned by the iteration's vector, which outlives the stream threads joined
        // below.
        std::vector<std::unique_ptr<grpc::ClientContext>> contexts(kStreams);
        const double cpu0 = ServerCpuMs();
        const auto t0 = Clock::now();
        // Each stream stops at its first snapshot arriving at or after end. A stream therefore
        // lasts about g_stream_seconds plus up to one interval.
        const auto end = t0 + std::chrono::seconds(g_stream_seconds);
        std::vector<std::thread> threads;
        for (int i = 0; i < kStreams; ++i) {
            contexts[i] = std::make_unique<grpc::ClientContext>();
            // The deadline sits 30 s past the planned length as a backstop: if the service stops
            // sending, Read fails instead of blocking forever.
            contexts[i]->set_deadline(std::chrono::system_clock::now() +
                                      std::chrono::seconds(g_stream_seconds + 30));
            threads.emplace_back([&, i] {
                korvalis::StreamTelemetryRequest request;
                request.set_interval_ms(1000);
                auto reader = clients[i]->StreamTelemetry(contexts[i].get(), request);
                korvalis::TelemetrySnapshot snapshot;
                auto last = Clock::now();
                while (reader->Read(&snapshot)) {
                    const auto now = Clock::now();
                    // Only gaps between consecutive snapshots count, not the wait for the first
                    // one. At a 1000 ms interval, a normal gap is near 1000.
                    if (counts[i] > 0)
                        gaps[i] =
                            std::max(gaps[i], std::chrono::duration<double, std::milli>(now - last).count());
                    last = now;
                    ++counts[i];
                    if (now >= end) break;
                }
                // The server side is still streaming after the break. Cancelling first lets Finish
                // return instead of waiting for the stream to end, and Finish's status is ignored.
                contexts[i]->TryCancel();
                reader->Finish();
            });
        }
        for (auto& th : threads) th.join();
        wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu_ms += ServerCpuMs() - cpu0;
        for (int i = 0; i < kStreams; ++i) {
            messages += counts[i];
            max_gap_ms = std::max(max_gap_ms, gaps[i]);
            // A stream is starved if it got fewer than half the expected snapshots. At 10 s that
            // means fewer than 5; with integer division, 3 s gives a threshold of 1.
            if (counts[i] < g_stream_seconds / 2) ++short_streams;
        }
    }
    state.counters["stream_seconds"] = g_stream_seconds;
    state.counters["snapshots_per_s"] = messages / wall_s;
    state.counters["service_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
    // cpu_ms / (wall_s * 1000) * 100 simplifies to cpu_ms / 10 / wall_s. For example, 5000 ms of
    // CPU over 10 s of wall time is 50 % of a core.
    state.counters["service_cpu_pct_of_core"] = cpu_ms / 10.0 / wall_s;
    state.counters["max_gap_ms"] = max_gap_ms;
    state.counters["starved_streams"] = short_streams;
}
BENCHMARK(BM_FiftyTelemetryStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The child: runs the live service until the parent closes the pipe.
[[noreturn]] void RunServer(int port_fd, int stop_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A log directory unique to this child's pid, removed before exit.
    const auto root =
        std::filesystem::temp_directory_path() / ("korvalis-grpc-bench-" + std::to_string(::getpid()));
    Korvalis::Logging::SetLogRoot(root);
    Korvalis::Logging::SetGlobalLevel(Korvalis::LogLevel::Warn);
    int port = 0;
    {
        korvalis::service::GrpcServer server;
        // Port 0 lets the system choose a free port; Port() reports the one chosen. A failed start
        // sends 0, which main treats as failure.
        if (server.Start("127.0.0.1:0")) port = server.Port();
        (void)!::write(port_fd, &port, sizeof(port));
        ::close(port_fd);
        // read blocks until the parent closes its write end. EOF returns 0 and ends the loop. When
        // port is 0 the wait is skipped.
        char byte;
        while (port != 0 && ::read(stop_fd, &byte, 1) > 0) {
        }
        server.Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    // _Exit leaves at once, without running the exit handlers and static destructors inherited
    // from the parent's memory.
    std::_Exit(port != 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // The flag is consumed here, so benchmark::Initialize sees only the other arguments. A
        // non-numeric value gives atoi 0, which is clamped to 1.
        if (std::strncmp(argv[i], "--stream_seconds=", 17) == 0) {
            g_stream_seconds = std::max(1, std::atoi(argv[i] + 17));
        } else {
            args.push_back(argv[i]);
        }
    }
    int argn = static_cast<int>(args.size());

    // The service process starts before this one uses gRPC at all.
    int port_pipe[2], stop_pipe[2];
    // port_pipe carries the port from child to parent. The parent holds stop_pipe's write end, and
    // closing it tells the child to stop.
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
    g_server_pid = ::fork();
    if (g_server_pid < 0) return 1;
    // The child closes the ends it does not use. If it kept stop_pipe[1] open, its own read would
    // never reach EOF.
    if (g_server_pid == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        RunServer(port_pipe[1], stop_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    int port = 0;
    // A short read (the child died) or port 0 (the start failed) both abort. waitpid reaps the
    // child first.
    if (::read(port_pipe[0], &port, sizeof(port)) != sizeof(port) || port == 0) {
        std::fprintf(stderr, "the service did not start\n");
        ::waitpid(g_server_pid, nullptr, 0);
        return 1;
    }
    g_target = "127.0.0.1:" + std::to_string(port);

    benchmark::Initialize(&argn, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ::close(stop_pipe[1]);
    // The child's exit status is collected but does not affect this process's return code.
    int status = 0;
    ::waitpid(g_server_pid, &status, 0);
    return 0;
}
