// Replays recorded or generated telemetry through a real CHE engine on a simulated clock and
// reports what the engine made of it. See bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Core/che/decisions/alert_explainer.h"
#include "Core/che/engine/che_engine.h"
#include "Core/shared-utils/logger.h"

using namespace Korvalis::CHE;

namespace {

struct Row {
    double t = 0;
    double value = 0;
    int label = -1;  // optional third column: 1 inside a known change
};

// One value of a multi-metric batch file.
struct BatchRow {
    double t = 0;
    TelemetryMetric metric;
};

// A window in which one metric of a batch file is replaced by a fixed value.
struct Injection {
    std::string what;  // "cpu" or "memory"
    double start = 0, duration = 0, value = 0;
};

struct Args {
    std::string input, output, generate, batches, type = "CPU", id = "Overall",
                                                  metric = "utilization_percent";
    int rows = 6000;
    int phase = 0;
    double interval = 5;
    bool summary = false;
    bool matrix = false;
    std::vector<std::string> kinds = {"spike", "shift", "pattern", "drift", "noise"};
    std::vector<int> phases = {0, 3};
    int seeds = 5;
    std::uint32_t seed = 1;
    long engine_seed = -1;  // -1: the series seed
    std::vector<Injection> injections;
    bool proposals = false;
};

void Usage() {
    std::cerr
        << "usage: che_replay --input series.csv [--output out.csv] [--type CPU] [--id Overall]\n"
           "                  [--metric utilization_percent] [--phase 0..4] [--summary] [--engine-seed N]\n"
           "       che_replay --generate spike|shift|pattern|drift|noise [--rows 6000] [--seed 1]\n"
           "       che_replay --matrix [--kinds spike,shift,...] [--phases 0,3] [--seeds 5] [--rows 6000]\n"
           "       che_replay --batches telemetry.csv [--inject cpu|memory:START_S:SECONDS:VALUE]...\n"
           "                  [--phase 0..4] [--output decisions.txt] [--proposals]\n";
}

std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, ',')) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

bool ParseInjection(const std::string& text, Injection& out) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string p;
    while (std::getline(ss, p, ':')) parts.push_back(p);
    if (parts.size() != 4 || (parts[0] != "cpu" && parts[0] != "memory")) return false;
    try {
        out = {parts[0], std::stod(parts[1]), std::stod(parts[2]), std::stod(parts[3])};
    } catch (...) {
        return false;
    }
    return true;
}

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        try {
            if (k == "--input")
                a.input = next();
            else if (k == "--output")
                a.output = next();
            else if (k == "--generate")
                a.generate = next();
            else if (k == "--batches")
                a.batches = next();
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
            else if (k == "--engine-seed")
                a.engine_seed = std::stol(next());
            else if (k == "--summary")
                a.summary = true;
            else if (k == "--phase")
                a.phase = std::stoi(next());
            else if (k == "--proposals")
                a.proposals = true;
            else if (k == "--matrix")
                a.matrix = true;
            else if (k == "--kinds")
                a.kinds = SplitList(next());
            else if (k == "--phases") {
                a.phases.clear();
                for (const auto& p : SplitList(next())) a.phases.push_back(std::stoi(p));
            } else if (k == "--seeds")
                a.seeds = std::stoi(next());
            else if (k == "--inject") {
                Injection inj;
                if (!ParseInjection(next(), inj)) return false;
                a.injections.push_back(inj);
            } else
                return false;
        } catch (...) {
            return false;
        }
    }
    return !a.input.empty() || !a.generate.empty() || a.matrix || !a.batches.empty();
}

// Synthetic CPU-load series, 5 s apart: a level around 25 % with noise and an hourly wave, and
// one kind of change from two thirds on, labelled 1.
int ChangeStart(int rows) { return rows * 2 / 3; }

std::vector<Row> Generate(const std::string& kind, int rows, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 2.0);
    std::vector<Row> out;
    const int start = ChangeStart(rows);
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

// Lines "timestamp,component_type,component_id,metric_name,value"; rows with one timestamp
// form one batch, in file order.
std::vector<BatchRow> ReadBatchCsv(const std::string& path) {
    std::ifstream in(path);
    std::vector<BatchRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ',')) f.push_back(part);
        if (f.size() < 5) continue;
        try {
            // Names may hold commas: the value is the last field, the id everything in between.
            std::string id = f[2];
            for (std::size_t i = 3; i + 2 < f.size(); ++i) id += "," + f[i];
            rows.push_back({std::stod(f[0]), {f[1], id, f[f.size() - 2], std::stod(f.back())}});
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

// A decision the engine newly raised.
struct Raised {
    double t = 0;  // replay seconds
    int level = 0;
    ProposedEvent proposal;
    std::vector<std::string> reason_codes;
};

// A real engine on a simulated clock with the real decision manager and alert pipeline in
// memory (no database), recording every decision it newly raises.
class Replayer {
  public:
    Replayer(std::uint32_t engine_seed, int phase, bool log_proposals = false) {
        clock_ = std::make_shared<ManualClock>(17724528000000000LL, 1000000000000LL);
        EngineOptions o;
        o.clock = clock_;
        o.seeds = FixedSeedSequence(engine_seed);
        o.synchronous_training = true;
        o.model_folder =
            std::filesystem::temp_directory_path() /
            ("che_replay_models_" + std::to_string(::getpid()) + "_" + std::to_string(engine_seed));
        o.with_components = true;
        engine_ = std::make_unique<CHEEngine>(o);
        EngineHooks hooks = engine_->Hooks();
        auto submit = hooks.submit_proposal;
        hooks.submit_proposal = [this, submit, log_proposals](const ProposedEvent& e) {
            const EngineDecision d = submit(e);
            if (d.active && d.newly_raised) raised_.push_back({now_, d.level, e, d.reason_codes});
            if (log_proposals)
                std::cerr << "[" << now_ << " s] proposal " << e.component_type << ":" << e.component_id
                          << ":" << e.metric_name << " (" << e.source << ") confidence " << e.confidence
                          << " severity " << e.severity << ": decision level " << d.level
                          << (d.active ? " active" : "") << (d.newly_raised ? " raised" : "") << "\n";
            return d;
        };
        engine_->SetHooks(hooks);
        engine_->SetRunningForTesting(true);
        if (phase > 0) engine_->SetProgressForTesting(phase, 0);
        // Past the start-up grace period, as a running service would be.
        clock_->AdvanceSeconds(90);
    }
    ~Replayer() {
        engine_->SetRunningForTesting(false);
        std::error_code ec;
        std::filesystem::remove_all(engine_->ModelFolder(), ec);
    }

    // Runs one batch at replay time t (seconds, not decreasing).
    void Run(double t, TelemetryBatch batch) {
        if (started_) clock_->AdvanceSeconds(std::max(t - now_, 0.0));
        started_ = true;
        now_ = t;
        engine_->ProcessTelemetryBatch(batch);
        engine_->DrainQueueForTesting();
    }

    CHEEngine& Engine() { return *engine_; }
    const std::vector<Raised>& RaisedSoFar() const { return raised_; }
    std::int64_t NowSeconds() const { return clock_->NowTicks() / kTicksPerSecond; }

  private:
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<CHEEngine> engine_;
    std::vector<Raised> raised_;
    double now_ = 0;
    bool started_ = false;
};

// ---- one generated or recorded series ----

struct SeriesOutcome {
    double delay = -1;  // seconds from the change to the first raise; -1 none
    int normal_warnings = 0, normal_alarms = 0;
    int normal_rows = 0;
    double ms_per_sample = 0;
    CHEEngine::GateCounters gates;
};

// How far the records got on their way to the decision manager.
std::string GatesText(const CHEEngine::GateCounters& g) {
    std::ostringstream o;
    o << "records " << g.records << ", deviation>3 " << g.deviation_signals << ", +statistical "
      << g.statistical_signals << ", lstm " << g.lstm_signals << ", network " << g.network_signals
      << ", correlated " << g.correlated << ", found " << g.found << ", counted " << g.counted
      << "; potentials offered " << g.potentials_offered << ", stored " << g.potentials_stored
      << ", to alerts " << g.potentials_to_alerts << "; reports " << g.reports_offered << ", proposed "
      << g.reports_proposed;
    return o.str();
}

SeriesOutcome RunSeries(const Args& a, const std::vector<Row>& rows, std::uint32_t engine_seed, int phase,
                        int change_start, std::ostream* per_row) {
    Replayer r(engine_seed, phase);
    SeriesOutcome out;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        r.Run(row.t - rows.front().t, SteadyBatch(a, row.value));
        int level = 0;
        for (; seen < r.RaisedSoFar().size(); ++seen) level = std::max(level, r.RaisedSoFar()[seen].level);
        const bool before_change = change_start < 0 || static_cast<int>(i) < change_start;
        if (before_change) {
            ++out.normal_rows;
            out.normal_warnings += level == 1;
            out.normal_alarms += level == 2;
        } else if (level > 0 && out.delay < 0) {
            out.delay = row.t - rows[static_cast<std::size_t>(change_start)].t;
        }
        if (per_row) {
            const auto tr = r.Engine().LastTrace();
            const std::int64_t now = r.NowSeconds();
            double potential = 0;
            for (const auto& p : r.Engine().GetPotentialAnomalies())
                if (p.timestamp == now) potential = std::max(potential, p.score);
            char line[256];
            std::snprintf(line, sizeof(line), "%.0f,%.4f,%d,%d,%.4f,%.2f,%.3f,%d\n", row.t, row.value,
                          tr.anomaly_found ? 1 : 0, tr.counted ? 1 : 0, tr.deviation, tr.lstm_score,
                          potential, level);
            *per_row << line;
        }
    }
    out.ms_per_sample =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        rows.size();
    out.gates = r.Engine().Gates();
    return out;
}

std::string DelayText(double d) {
    if (d < 0) return "-";
    return std::to_string(static_cast<long long>(d)) + " s";
}

int RunMatrix(const Args& a) {
    std::ostream& out = std::cout;
    out << "rows " << a.rows << " per series (" << a.rows * 5 / 3600.0 << " h), change from row "
        << ChangeStart(a.rows) << "; seeds 1-" << a.seeds << "; engine seed = series seed\n";
    for (int phase : a.phases) {
        out << "\nphase " << phase << "\n";
        out << "| kind | delay to first early warning or alarm, per seed | early warnings on normal rows | "
               "alarms on normal rows |\n|---|---|---|---|\n";
        for (const auto& kind : a.kinds) {
            std::string delays, warnings, alarms;
            for (int s = 1; s <= a.seeds; ++s) {
                const auto rows = Generate(kind, a.rows, static_cast<std::uint32_t>(s));
                const int start = kind == "noise" ? -1 : ChangeStart(a.rows);
                const std::uint32_t es = a.engine_seed >= 0 ? static_cast<std::uint32_t>(a.engine_seed)
                                                            : static_cast<std::uint32_t>(s);
                const SeriesOutcome o = RunSeries(a, rows, es, phase, start, nullptr);
                const std::string sep = s > 1 ? ", " : "";
                delays += sep + (kind == "noise" ? std::string("n/a") : DelayText(o.delay));
                warnings += sep + std::to_string(o.normal_warnings);
                alarms += sep + std::to_string(o.normal_alarms);
                std::cerr << "phase " << phase << " " << kind << " seed " << s << ": delay "
                          << DelayText(o.delay) << ", normal rows " << o.normal_rows << ", warnings "
                          << o.normal_warnings << ", alarms " << o.normal_alarms << ", " << o.ms_per_sample
                          << " ms per sample\n  gates: " << GatesText(o.gates) << "\n";
            }
            out << "| " << kind << " | " << delays << " | " << warnings << " | " << alarms << " |\n";
            out.flush();
        }
    }
    return 0;
}

// The file named by --output, or the standard output stream.
class Output {
  public:
    explicit Output(const std::string& path) {
        if (!path.empty()) file_.open(path);
    }
    std::ostream& operator*() { return file_.is_open() ? file_ : std::cout; }

  private:
    std::ofstream file_;
};

// ---- a batch file, such as an export of the service's telemetry history ----

int RunBatches(const Args& a) {
    const auto rows = ReadBatchCsv(a.batches);
    if (rows.empty()) {
        std::cerr << "no rows in " << a.batches << "\n";
        return 1;
    }
    Output output(a.output);
    std::ostream* out = &*output;
    Replayer r(a.engine_seed >= 0 ? static_cast<std::uint32_t>(a.engine_seed) : a.seed, a.phase, a.proposals);
    const double t_first = rows.front().t;
    auto injected = [&](const std::string& what, double t) -> const Injection* {
        for (const auto& inj : a.injections)
            if (inj.what == what && t >= inj.start && t < inj.start + inj.duration) return &inj;
        return nullptr;
    };
    std::size_t batches = 0, i = 0;
    double cpu_sum = 0;
    std::size_t cpu_n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (i < rows.size()) {
        const double t = rows[i].t;
        const double rel = t - t_first;
        TelemetryBatch b;
        b.timestamp = std::chrono::steady_clock::now();
        double total_mb = 0;
        for (; i < rows.size() && rows[i].t == t; ++i) b.metrics.push_back(rows[i].metric);
        for (const auto& m : b.metrics)
            if (m.component_type == "Memory" && m.metric_name == "utilization_percent" && m.value > 0)
                for (const auto& n : b.metrics)
                    if (n.component_type == "Memory" && n.metric_name == "available_mb")
                        total_mb = n.value / (1 - m.value / 100);
        for (auto& m : b.metrics) {
            if (const Injection* inj = injected("cpu", rel)) {
                if (m.component_type == "CPU" &&
                    (m.metric_name == "utilization_percent" || m.metric_name == "usage"))
                    m.value = inj->value;
            }
            if (const Injection* inj = injected("memory", rel)) {
                if (m.component_type == "Memory" && m.metric_name == "utilization_percent")
                    m.value = inj->value;
                if (m.component_type == "Memory" && m.metric_name == "available_mb" && total_mb > 0)
                    m.value = total_mb * (1 - inj->value / 100);
            }
            if (m.component_type == "CPU" && m.metric_name == "utilization_percent") {
                cpu_sum += m.value;
                ++cpu_n;
            }
        }
        r.Run(rel, std::move(b));
        ++batches;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double span = rows.back().t - t_first;
    *out << "batches " << batches << " over " << span / 3600.0 << " h (" << secs * 1000 / batches
         << " ms per sample), mean CPU load " << (cpu_n ? cpu_sum / cpu_n : 0) << " %, final phase "
         << r.Engine().CurrentPhase() << ", counted anomalies " << r.Engine().TotalAnomalies()
         << "\ngates: " << GatesText(r.Engine().Gates()) << "\n";
    int warnings = 0, alarms = 0, inside = 0;
    for (const auto& x : r.RaisedSoFar()) {
        bool in_window = false;
        for (const auto& inj : a.injections)
            if (x.t >= inj.start && x.t < inj.start + inj.duration + 300) in_window = true;
        (x.level == 2 ? alarms : warnings) += 1;
        inside += in_window;
        const auto& e = x.proposal;
        *out << "\n[" << x.t << " s, " << x.t / 3600.0 << " h] " << (x.level == 2 ? "ALARM" : "EARLY WARNING")
             << (in_window ? " (injected window)" : " (outside any injected window)") << ": " << e.summary
             << "\n  key " << e.component_type << ":" << e.component_id << ":" << e.metric_name << ", source "
             << e.source << ", confidence " << e.confidence << ", severity " << e.severity << "\n";
        AlertTextInput text{e.component_type, e.metric_name, e.units, e.value, e.reference, "", e.source};
        std::istringstream lines(AlertExplainer::BuildDescription(text, e.evidence, x.reason_codes));
        std::string line;
        while (std::getline(lines, line)) *out << "  | " << line << "\n";
    }
    *out << "\nearly warnings " << warnings << ", alarms " << alarms << "; inside injected windows (+300 s) "
         << inside << ", outside " << (warnings + alarms - inside) << "\n";
    return 0;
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
    if (a.matrix) return RunMatrix(a);
    if (!a.batches.empty()) return RunBatches(a);
    const auto rows = ReadCsv(a.input);
    if (rows.empty()) {
        std::cerr << "no rows in " << a.input << "\n";
        return 1;
    }
    Output output(a.output);
    std::ostream* out = &*output;
    *out << "timestamp,value,anomaly_found,counted,deviation,lstm_score,potential_score,alarm_level\n";
    // Normal rows are those before the first labelled one (all rows when there is no label).
    int start = -1;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].label == 1) {
            start = static_cast<int>(i);
            break;
        }
    const std::uint32_t es = a.engine_seed >= 0 ? static_cast<std::uint32_t>(a.engine_seed) : a.seed;
    const SeriesOutcome o = RunSeries(a, rows, es, a.phase, start, out);
    if (a.summary) {
        std::fprintf(
            stderr,
            "rows %zu (%.2f ms per sample); normal rows %d: early warnings %d, alarms %d; delay from "
            "the first labelled row to the first raise: %s\ngates: %s\n",
            rows.size(), o.ms_per_sample, o.normal_rows, o.normal_warnings, o.normal_alarms,
            DelayText(o.delay).c_str(), GatesText(o.gates).c_str());
    }
    return 0;
}
