// CHE engine costs: one collector sample (about 60 records) through the whole pipeline, one LSTM
// training run, and the process's resident memory and the cost of a sample after 20,000 samples,
// with and without the decision, pipeline and analysis components the service runs.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/engine/che_engine.h"
#include "Core/che/evolving/neural_migration.h"
#include "Core/shared-utils/logger.h"
#include "bench/bench_smoke.h"

namespace {

using namespace Korvalis::CHE;

// The collector's vocabulary: overall CPU, 16 cores, GPU, memory, two disks, two adapters and
// the top 10 processes (60 records).
TelemetryBatch CollectorSample(int t) {
    TelemetryBatch b;
    const double w = std::sin(t / 50.0);
    auto add = [&](const char* type, std::string id, const char* metric, double v) {
        b.metrics.push_back({type, std::move(id), metric, v});
    };
    add("CPU", "Overall", "utilization_percent", 30 + 10 * w);
    add("CPU", "Overall", "temperature", 50 + 3 * w);
    add("CPU", "Overall", "frequency", 3400);
    add("CPU", "Overall", "power", 40 + 5 * w);
    for (int c = 0; c < 16; ++c) add("CPU", "Core" + std::to_string(c), "usage", 25 + c + 10 * w);
    add("GPU", "GPU0", "load_percent", 5);
    add("GPU", "GPU0", "temperature", 42);
    add("GPU", "GPU0", "memory_used", 800);
    add("GPU", "GPU0", "clock_speed", 1.2e9);
    add("GPU", "GPU0", "power", 12);
    add("Memory", "RAM", "utilization_percent", 45 + 2 * w);
    add("Memory", "RAM", "available_mb", 9000);
    add("Memory", "RAM", "committed_mb", 12000);
    add("Memory", "RAM", "cached_mb", 3000);
    for (const char* d : {"nvme0n1", "sda"})
        for (const char* m : {"usage_percent", "read_speed", "write_speed", "io_throughput", "temperature"})
            add("Disk", d, m, 10 + 5 * w);
    for (const char* n : {"eth0", "wlan0"})
        for (const char* m : {"throughput_mbps", "upload_mbps", "download_mbps", "latency_ms"})
            add("Network", n, m, 2 + w);
    for (int p = 0; p < 5; ++p) {
        add("Process", "proc" + std::to_string(p), "cpu_percent", 3 + p);
        add("Process", "proc" + std::to_string(p), "memory_mb", 200 + 50 * p);
    }
    b.timestamp = std::chrono::steady_clock::now();
    return b;
}

std::unique_ptr<CHEEngine> MakeEngine(std::shared_ptr<ManualClock> clock, bool with_components = false) {
    Korvalis::Logging::SetFileLoggingEnabled(false);
    EngineOptions o;
    o.clock = clock;
    o.seeds = FixedSeedSequence(3);
    o.synchronous_training = true;
    o.model_folder = std::filesystem::temp_directory_path() / "che_bench_models";
    // The decision manager, alert pipeline and analyses, in memory (no database), as the service
    // runs them; past their start-up grace.
    o.with_components = with_components;
    auto e = std::make_unique<CHEEngine>(o);
    e->SetRunningForTesting(true);
    if (with_components) clock->AdvanceSeconds(90);
    return e;
}

// CPU time of the process in milliseconds: the engine runs on the calling thread here, and the
// wall clock of a loaded machine says little about it.
double CpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_EngineSample(benchmark::State& state) {
    auto clock = std::make_shared<ManualClock>(17724528000000000LL, 1000000000000LL);
    auto engine = MakeEngine(clock);
    int t = 0;
    // Warm up past the first training runs so the steady cost is measured.
    for (; t < korvalis::bench::Size(1000, 30); ++t) {
        engine->ProcessTelemetryBatch(CollectorSample(t));
        engine->DrainQueueForTesting();
        clock->AdvanceSeconds(5);
    }
    for (auto _ : state) {
        engine->ProcessTelemetryBatch(CollectorSample(t++));
        engine->DrainQueueForTesting();
        clock->AdvanceSeconds(5);
    }
    state.counters["records"] = static_cast<double>(CollectorSample(0).metrics.size());
    engine->SetRunningForTesting(false);
}
BENCHMARK(BM_EngineSample)->Unit(benchmark::kMicrosecond);

void BM_TrainingRun(benchmark::State& state) {
    auto clock = std::make_shared<ManualClock>(17724528000000000LL, 1000000000000LL);
    auto engine = MakeEngine(clock);
    for (int t = 0; t < 400; ++t) {
        engine->ProcessTelemetryBatch(CollectorSample(t));
        engine->DrainQueueForTesting();
        clock->AdvanceSeconds(5);
    }
    for (auto _ : state) benchmark::DoNotOptimize(engine->Sequences().TrainNow());
    engine->SetRunningForTesting(false);
}
BENCHMARK(BM_TrainingRun)->Unit(benchmark::kMillisecond)->Iterations(korvalis::bench::Iterations(5));

double RssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void ResidentAfter(benchmark::State& state, bool with_components) {
    for (auto _ : state) {
        auto clock = std::make_shared<ManualClock>(17724528000000000LL, 1000000000000LL);
        const double before = RssMiB();
        auto engine = MakeEngine(clock, with_components);
        const int total = static_cast<int>(state.range(0));
        auto last_start = std::chrono::steady_clock::now();
        double last_cpu = 0;
        for (int t = 0; t < total; ++t) {
            // The cost of the last 1,000 samples shows whether it grows with the learning state.
            if (t == total - 1000) {
                last_start = std::chrono::steady_clock::now();
                last_cpu = CpuMs();
            }
            engine->ProcessTelemetryBatch(CollectorSample(t));
            engine->DrainQueueForTesting();
            clock->AdvanceSeconds(5);
        }
        state.counters["last_1000_ms_per_sample"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last_start).count() /
            1000;
        state.counters["last_1000_cpu_ms_per_sample"] = (CpuMs() - last_cpu) / 1000;
        state.counters["neurons"] = static_cast<double>(engine->NeuralNetwork()->NeuronCount());
        state.counters["synapses"] = static_cast<double>(engine->NeuralNetwork()->SynapseCount());
        state.counters["rss_mib"] = RssMiB();
        state.counters["engine_mib"] = RssMiB() - before;
        state.counters["series_mib"] = engine->Sequences().SeriesBytes() / 1048576.0;
        engine->SetRunningForTesting(false);
    }
}

void BM_ResidentAfter20000Samples(benchmark::State& state) { ResidentAfter(state, false); }
BENCHMARK(BM_ResidentAfter20000Samples)
    ->Arg(korvalis::bench::Size(20000, 200))
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_ResidentAfter20000SamplesWithComponents(benchmark::State& state) { ResidentAfter(state, true); }
BENCHMARK(BM_ResidentAfter20000SamplesWithComponents)
    ->Arg(korvalis::bench::Size(20000, 200))
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
