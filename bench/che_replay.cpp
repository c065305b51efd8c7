// Replays a recorded series through a real CHE engine on a simulated clock, one sample per row,
// and writes what the engine made of each row. See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/shared-utils/logger.h"

using namespace Korvalis::CHE;

namespace {

struct Row {
    double t = 0;
    double value = 0;
    int label = -1;  // optional third column: 1 inside a known change
};

struct Args {
    std::string input, output, generate, type = "CPU", id = "Overall", metric = "utilization_percent";
    int rows = 6000;
    int phase = 0;
    double interval = 5;
    bool summary = false;
    std::uint32_t seed = 1;
};

void Usage() {
    std::cerr
        << "usage: che_replay --input series.csv [--output out.csv] [--type CPU] [--id Overall]\n"
           "                  [--metric utilization_percent] [--interval 5] [--phase 0..4] [--summary]\n"
           "       che_replay --generate spike|shift|pattern|drift|noise [--rows 6000] [--seed 1]\n";
}

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (k == "--input")
            a.input = next();
        else if (k == "--output")
            a.output = next();
        else if (k == "--generate")
            a.generate = next();
        else if (k == "--type")
            a.type = next();
        else if (k == "--id")
            a.id = next();
        else if (k == "--metric")
            a.metric = next();
        else if (k == "--rows")
            a.rows = std::stoi(next());
        else if (k == "--interval")
            a.interval = std::stod(next());
        else if (k == "--seed")
            a.seed = static_cast<std::uint32_t>(std::stoul(next()));
        else if (k == "--summary")
            a.summary = true;
        else if (k == "--phase")
            a.phase = std::stoi(next());
        else
            return false;
    }
    return !a.input.empty() || !a.generate.empty();
}

// Synthetic CPU-load series, 5 s apart: a level around 25 % with noise and an hourly wave, and
// one kind of change in the last third, labelled 1.
std::vector<Row> Generate(const std::string& kind, int rows, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 2.0);
    std::vector<Row> out;
    const int start = rows * 2 / 3;
    const double period = 720;  // one hour of 5 s rows
    for (int i = 0; i < rows; ++i) {
        double v = 25 + 8 * std::sin(2 * M_PI * i / period) + noise(rng);
        int label = 0;
        if (kind == "spike" && i >= start && i < start + 6) {
            v += 55;
            label = 1;
        } else if (kind == "shift" && i >= start) {
            v += 30;
            label = i < start + 60 ? 1 : 0;  // the first five minutes after the shift
        } else if (kind == "pattern" && i >= start) {
            v = 25 + 8 * std::sin(2 * M_PI * i / period + M_PI) + noise(rng) * 0.5 + 12 * ((i / 30) % 2);
            label = i < start + 120 ? 1 : 0;
        } else if (kind == "drift" && i >= start) {
            v += 40.0 * (i - start) / (rows - start);
            label = i >= start + (rows - start) / 2 ? 1 : 0;
        }
        out.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), label});
    }
    return out;
}

std::vector<Row> ReadCsv(const std::string& path) {
    std::ifstream in(path);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || !(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) continue;
        std::stringstream ss(line);
        std::string a, b, c;
        std::getline(ss, a, ',');
        std::getline(ss, b, ',');
        std::getline(ss, c, ',');
        try {
            Row r{std::stod(a), std::stod(b), c.empty() ? -1 : std::stoi(c)};
            rows.push_back(r);
        } catch (...) {
        }
    }
    return rows;
}

TelemetryBatch SteadyBatch(const Args& a, double value) {
    std::vector<TelemetryMetric> m = {{"CPU", "Overall", "utilization_percent", 25},
                                      {"CPU", "Overall", "temperature", 48},
                                      {"CPU", "Overall", "frequency", 3400},
                                      {"CPU", "Overall", "power", 35},
                                      {"GPU", "GPU0", "load_percent", 3},
                                      {"GPU", "GPU0", "temperature", 41},
                                      {"Memory", "RAM", "utilization_percent", 45},
                                      {"Memory", "RAM", "available_mb", 9000},
                                      {"Disk", "nvme0n1", "read_speed", 1.5},
                                      {"Disk", "nvme0n1", "write_speed", 0.8},
                                      {"Network", "eth0", "download_mbps", 1.2},
                                      {"Network", "eth0", "upload_mbps", 0.2}};
    std::erase_if(m, [&](const TelemetryMetric& x) {
        return x.component_type == a.type && x.component_id == a.id && x.metric_name == a.metric;
    });
    // The replayed record closes the sample, so it also gets the sequence score.
    m.push_back({a.type, a.id, a.metric, value});
    TelemetryBatch b;
    b.metrics = std::move(m);
    b.timestamp = std::chrono::steady_clock::now();
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!ParseArgs(argc, argv, a)) {
        Usage();
        return 2;
    }
    if (!a.generate.empty()) {
        std::printf("timestamp,value,label\n");
        for (const auto& r : Generate(a.generate, a.rows, a.seed))
            std::printf("%.0f,%.4f,%d\n", r.t, r.value, r.label);
        return 0;
    }
    Korvalis::Logging::SetFileLoggingEnabled(false);
    const auto rows = ReadCsv(a.input);
    if (rows.empty()) {
        std::cerr << "no rows in " << a.input << "\n";
        return 1;
    }
    auto clock = std::make_shared<ManualClock>(17724528000000000LL, 1000000000000LL);
    EngineOptions o;
    o.clock = clock;
    o.seeds = FixedSeedSequence(a.seed);
    o.synchronous_training = true;
    o.model_folder = std::filesystem::temp_directory_path() / "che_replay_models";
    // The real decision manager and alert pipeline, in memory (no database).
    o.with_components = true;
    CHEEngine engine(o);
    int alarm_level = 0;
    EngineHooks hooks = engine.Hooks();
    auto submit = hooks.submit_proposal;
    hooks.submit_proposal = [&](const EngineProposal& e) {
        const EngineDecision d = submit(e);
        if (d.active) alarm_level = std::max(alarm_level, d.level);
        return d;
    };
    engine.SetHooks(hooks);
    engine.SetRunningForTesting(true);
    if (a.phase > 0) engine.SetProgressForTesting(a.phase, 0);

    std::ofstream file;
    std::ostream* out = &std::cout;
    if (!a.output.empty()) {
        file.open(a.output);
        out = &file;
    }
    *out << "timestamp,value,anomaly_found,counted,deviation,lstm_score,potential_score,alarm_level\n";
    struct Acc {
        double sum = 0;
        int n = 0;
        int warnings = 0, alarms = 0, counted = 0, potentials = 0;
        std::vector<double> scores;
    } changed, normal;
    double prev_t = rows.front().t;
    const auto t0 = std::chrono::steady_clock::now();
    // Past the start-up grace period, as a running service would be.
    clock->AdvanceSeconds(90);
    for (const Row& r : rows) {
        clock->AdvanceSeconds(std::max(r.t - prev_t, 0.0));
        if (&r == &rows.front()) clock->AdvanceSeconds(0);
        prev_t = r.t;
        alarm_level = 0;
        engine.ProcessTelemetryBatch(SteadyBatch(a, r.value));
        engine.DrainQueueForTesting();
        const auto tr = engine.LastTrace();
        const std::int64_t now = clock->NowTicks() / kTicksPerSecond;
        double potential = 0;
        for (const auto& p : engine.GetPotentialAnomalies())
            if (p.timestamp == now) potential = std::max(potential, p.score);
        char line[256];
        std::snprintf(line, sizeof(line), "%.0f,%.4f,%d,%d,%.4f,%.2f,%.3f,%d\n", r.t, r.value,
                      tr.anomaly_found ? 1 : 0, tr.counted ? 1 : 0, tr.deviation, tr.lstm_score, potential,
                      alarm_level);
        *out << line;
        if (r.label >= 0) {
            Acc& acc = r.label == 1 ? changed : normal;
            acc.sum += tr.lstm_score;
            ++acc.n;
            acc.warnings += alarm_level == 1;
            acc.alarms += alarm_level == 2;
            acc.scores.push_back(tr.lstm_score);
            acc.counted += tr.counted;
            acc.potentials += potential > 0;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (a.summary) {
        auto avg = [](const Acc& x) { return x.n ? x.sum / x.n : 0.0; };
        const double normal_max =
            normal.scores.empty() ? 0.0 : *std::max_element(normal.scores.begin(), normal.scores.end());
        const auto above = std::count_if(changed.scores.begin(), changed.scores.end(),
                                         [&](double v) { return v > normal_max; });
        std::fprintf(stderr,
                     "rows %zu in %.1f s (%.2f ms per sample)\n"
                     "changed rows: %d, mean LSTM score %.1f, above the normal maximum %td, counted %d, "
                     "potential %d, early warnings %d, alarms %d\n"
                     "normal rows:  %d, mean LSTM score %.1f, maximum %.1f, counted %d, potential %d "
                     "(%.1f per 1000), early warnings %d, alarms %d\n",
                     rows.size(), secs, secs * 1000 / rows.size(), changed.n, avg(changed), above,
                     changed.counted, changed.potentials, changed.warnings, changed.alarms, normal.n,
                     avg(normal), normal_max, normal.counted, normal.potentials,
                     normal.n ? 1000.0 * normal.potentials / normal.n : 0.0, normal.warnings, normal.alarms);
    }
    engine.SetRunningForTesting(false);
    return 0;
}
