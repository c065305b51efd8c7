// CHE model costs with the engine's LSTM configuration: scoring one sample, buffering it, one
// training run over a full buffer, the buffer's real memory and two compact alternatives.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Core/che/evolving/neural_migration.h"
#include "Core/che/sequence/che_engine_sequence.h"
#include "Core/che/sequence/lstm_autoencoder.h"
#include "Core/che/sequence/lstm_features.h"
#include "Core/che/sequence/lstm_network.h"
#include "Core/shared-utils/logger.h"
#include "bench/bench_smoke.h"

namespace {

using namespace Korvalis::CHE;

StateMetrics Sample(int t) {
    StateMetrics m;
    m.cpu_usage = 40 + 20 * std::sin(t / 7.0);
    m.gpu_usage = 20 + 10 * std::cos(t / 5.0);
    m.memory_usage = 55 + 5 * std::sin(t / 11.0);
    m.disk_io_rate = 30 + 10 * std::sin(t / 3.0);
    m.network_rate = 5;
    m.cpu_temperature = 60 + 5 * std::sin(t / 7.0);
    m.gpu_temperature = 50;
    m.fan_speed = 1200;
    m.power_watts = 180;
    m.process_count = 310;
    return m;
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void Quiet() { Korvalis::Logging::SetFileLoggingEnabled(false); }

// Samples that fill the training buffer (10,000 windows of 20); a smoke run keeps just enough for
// the 160 windows the compact forms train on.
const int kBufferSamples = korvalis::bench::Size(10019, 200);

void BM_LstmScoreSample(benchmark::State& state) {
    Quiet();
    LSTMAutoencoder model(LSTMConfig::ForEngine(), FixedSeedSequence(1));
    int t = 0;
    for (auto _ : state) benchmark::DoNotOptimize(model.ComputeReconstructionError(Sample(t++)));
}
BENCHMARK(BM_LstmScoreSample)->Unit(benchmark::kMicrosecond);

// What the engine spends on each sample once its model is trained: the sample appended to the
// series and the newest full sequence (20 samples of 42 features) scored by the autoencoder.
void BM_SequenceScorerAddAndScore(benchmark::State& state) {
    Quiet();
    const LSTMConfig config = LSTMConfig::ForEngine();
    auto model = std::make_shared<LSTMAutoencoder>(config, FixedSeedSequence(4));
    SequenceScorer scorer([model] { return model; }, config.sequence_length, config.input_size);
    int t = 0;
    for (; t < 200; ++t) scorer.Append(Sample(t));
    if (!scorer.TrainNow()) {
        state.SkipWithError("the model did not train");
        return;
    }
    std::size_t scored = 0;
    for (auto _ : state) scored += scorer.AddAndScore(Sample(t++)).scored ? 1 : 0;
    state.counters["scored_share"] = static_cast<double>(scored) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SequenceScorerAddAndScore)->Unit(benchmark::kMicrosecond);

void BM_BufferAddSample(benchmark::State& state) {
    LSTMTrainingBuffer buffer(20, 42);
    int t = 0;
    for (int i = 0; i < kBufferSamples; ++i)
        buffer.AddSample(Sample(t++));  // full: every add drops the oldest
    for (auto _ : state) buffer.AddSample(Sample(t++));
}
BENCHMARK(BM_BufferAddSample)->Unit(benchmark::kMicrosecond);

// One training run as the network's thread makes it: copy every buffered sequence, Train
// (five batches of 32 trained and evaluated), threshold. Heap and peak RSS reported.
void BM_LstmTrainingRunFullBuffer(benchmark::State& state) {
    Quiet();
    const std::size_t heap0 = HeapInUse();
    LSTMTrainingBuffer buffer(20, 42);
    for (int i = 0; i < kBufferSamples; ++i) buffer.AddSample(Sample(i));
    const std::size_t buffer_bytes = HeapInUse() - heap0;
    LSTMAutoencoder model(LSTMConfig::ForEngine(), FixedSeedSequence(2));
    std::size_t copy_bytes = 0;
    for (auto _ : state) {
        const std::size_t before = HeapInUse();
        std::vector<LSTMSequence> copy = buffer.GetSequences();
        copy_bytes = HeapInUse() - before;
        model.Train(copy);
        model.SetThreshold(model.ComputeThreshold());
    }
    state.counters["sequences"] = static_cast<double>(buffer.SequenceCount());
    state.counters["buffer_MiB"] = static_cast<double>(buffer_bytes) / (1 << 20);
    state.counters["run_copy_MiB"] = static_cast<double>(copy_bytes) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKib()) / 1024;
}
BENCHMARK(BM_LstmTrainingRunFullBuffer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(korvalis::bench::Iterations(3));

// The buffer (a copy per window) against one shared series viewed as sliding windows, in float64 and
// in float32: memory of the data, and how far the scores of models trained on each differ.
void BM_BufferCompactForms(benchmark::State& state) {
    Quiet();
    const int kSamples = kBufferSamples;
    for (auto _ : state) {
        std::size_t heap0 = HeapInUse();
        LSTMTrainingBuffer buffer(20, 42);
        for (int i = 0; i < kSamples; ++i) buffer.AddSample(Sample(i));
        const std::size_t per_window = HeapInUse() - heap0;

        heap0 = HeapInUse();
        std::vector<double> series;
        series.reserve(static_cast<std::size_t>(kSamples) * 42);
        for (int i = 0; i < kSamples; ++i) {
            Vector f = ExtractTrainingFeatures(Sample(i), 42);
            series.insert(series.end(), f.begin(), f.end());
        }
        const std::size_t shared = HeapInUse() - heap0;
        std::vector<float> series_f(series.begin(), series.end());
        const std::size_t shared_f = series_f.size() * sizeof(float);

        // Training reads only the first 5 x batch sequences; build those windows on demand.
        auto windows = [&](auto const& data) {
            std::vector<LSTMSequence> out;
            for (int s = 0; s < kSamples - 19; ++s) {
                LSTMSequence seq(20, Vector(42));
                for (int t = 0; t < 20; ++t)
                    for (int k = 0; k < 42; ++k) seq[t][k] = static_cast<double>(data[(s + t) * 42 + k]);
                out.push_back(std::move(seq));
                if (out.size() == 160) break;
            }
            return out;
        };
        LSTMAutoencoder a(LSTMConfig::ForEngine(), FixedSeedSequence(3)),
            b(LSTMConfig::ForEngine(), FixedSeedSequence(3)),
            c(LSTMConfig::ForEngine(), FixedSeedSequence(3));
        auto buffer_seqs = buffer.GetSequences();
        buffer_seqs.resize(160);
        a.Train(buffer_seqs);
        b.Train(windows(series));
        c.Train(windows(series_f));
        double diff_shared = 0, diff_float = 0, score_scale = 0;
        for (int t = 0; t < 200; ++t) {
            const StateMetrics m = Sample(20000 + t);
            const double ea = a.ComputeReconstructionError(m);
            diff_shared = std::max(diff_shared, std::fabs(ea - b.ComputeReconstructionError(m)) / ea);
            diff_float = std::max(diff_float, std::fabs(ea - c.ComputeReconstructionError(m)) / ea);
            score_scale = std::max(score_scale, ea);
        }
        state.counters["per_window_MiB"] = static_cast<double>(per_window) / (1 << 20);
        state.counters["shared_f64_MiB"] = static_cast<double>(shared) / (1 << 20);
        state.counters["shared_f32_MiB"] = static_cast<double>(shared_f) / (1 << 20);
        state.counters["rel_err_diff_shared"] = diff_shared;
        state.counters["rel_err_diff_f32"] = diff_float;
    }
}
BENCHMARK(BM_BufferCompactForms)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EvolvingPredict(benchmark::State& state) {
    Quiet();
    V3::EvolvingNeuralNetwork net(SystemClock(), 4);
    std::vector<double> x(20, 0.4);
    for (auto _ : state) benchmark::DoNotOptimize(net.Predict(x));
}
BENCHMARK(BM_EvolvingPredict)->Unit(benchmark::kMicrosecond);

void BM_EvolvingTrainStep(benchmark::State& state) {
    Quiet();
    V3::EvolvingNeuralNetwork net(SystemClock(), 5);
    std::vector<double> x(20, 0.4);
    for (auto _ : state) net.Train(x, x, 0.01);
}
BENCHMARK(BM_EvolvingTrainStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
