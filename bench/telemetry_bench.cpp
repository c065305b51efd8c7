// The telemetry collector on this machine: CPU and wall time of one collector cycle at the
// service's own pace (one cycle a second), and the service's resident memory after a long run
// of the real collector thread (KORVALIS_TELEMETRY_SOAK_SECONDS, default 60; 600 for the
// ten-minute figure).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/hardware_monitor_service_impl.h"
#include "bench/bench_smoke.h"

namespace {

using korvalis::service::HardwareMonitorServiceImpl;

double ResidentMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

struct Collector {
    HardwareMonitorServiceImpl service;
    HardwareMonitorServiceImpl::CollectorState state = service.BeginCollector();
    Collector() { service.RunCollectorCycle(state); }  // the first cycle differs from the rest
    ~Collector() { service.EndCollector(state); }
};

// One repetition is one cycle; the median over 60 repetitions is the figure.
void BM_CollectorCycle(benchmark::State& st) {
    static Collector* collector = new Collector();
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        collector->service.RunCollectorCycle(collector->state);
        st.PauseTiming();
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
        st.ResumeTiming();
    }
    st.counters["rss_mib"] = ResidentMiB();
}
BENCHMARK(BM_CollectorCycle)
    ->Iterations(1)
    ->Repetitions(korvalis::bench::Size(60, 1))
    ->ReportAggregatesOnly(true)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The service as it runs: its collector thread, refresh tasks and caches.
void BM_ServiceMemoryAfterCollection(benchmark::State& st) {
    int seconds = korvalis::bench::Size(60, 1);
    if (const char* env = std::getenv("KORVALIS_TELEMETRY_SOAK_SECONDS"))
        seconds = std::max(1, std::atoi(env));
    for (auto _ : st) {
        const double before = ResidentMiB();
        HardwareMonitorServiceImpl service;
        if (!service.Initialize()) {
            st.SkipWithError("hardware monitor not initialised");
            return;
        }
        const double started = ResidentMiB();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double after = ResidentMiB();
        service.Shutdown();
        st.counters["rss_before_mib"] = before;
        st.counters["rss_started_mib"] = started;
        st.counters["rss_after_mib"] = after;
        st.counters["growth_mib"] = after - started;
        st.counters["seconds"] = seconds;
    }
}
BENCHMARK(BM_ServiceMemoryAfterCollection)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
