// Replays recorded or generated telemetry through a real CHE engine on a simulated clock and
// reports what the engine made of it. See bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/che/decisions/alert_explainer.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/shared-utils/logger.h"

using namespace Korvalis::CHE;

namespace {

struct Row {
    double t = 0;
    double value = 0;
    int label = -1;   // optional third column: 1 inside a known change
    int episode = 0;  // generated bursts: how many bursts began up to this row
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
    int warmup = 0;  // normal rows fed before the series (phases above 0)
    int phase = 0;
    double interval = 5;
    bool summary = false;
    bool matrix = false;
    std::vector<std::string> kinds = {"spike",     "shift",       "pattern",   "drift",    "noise",
                                      "recurring", "runaway",     "desktop",   "leak",     "moderate",
                                      "flatline",  "oscillation", "diskfill",  "diskjump", "pinned",
                                      "memcycle",  "diskcycle",   "tempcreep", "floorrise"};
    std::vector<int> phases = {0, 3};
    int seeds = 5;
    std::uint32_t seed = 1;
    long engine_seed = -1;  // -1: the series seed
    std::vector<Injection> injections;
    bool proposals = false;
    int restart_at = -1;  // the row at which the engine is stopped, saved and restored; -1 none
};

// Seeds the matrix runs at most.
constexpr int kMaxSeeds = 20;

void Usage() {
    std::cerr
        << "usage: che_replay --input series.csv [--output out.csv] [--type CPU] [--id Overall]\n"
           "                  [--metric utilization_percent] [--phase 0..4] [--summary] [--engine-seed N]\n"
           "       che_replay --generate KIND [--rows 6000] [--seed 1] [--warmup N]\n"
           "       che_replay --matrix [--kinds spike,shift,...] [--phases 0,3] [--seeds 5] [--rows 6000]\n"
           "                  [--warmup N] [--restart-at ROW]\n"
           "  kinds: spike shift pattern drift noise recurring runaway desktop leak moderate flatline\n"
           "         oscillation diskfill diskjump pinned memcycle diskcycle tempcreep floorrise\n"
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
            else if (k == "--warmup")
                a.warmup = std::max(0, std::stoi(next()));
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
            } else if (k == "--seeds") {
                a.seeds = std::stoi(next());
                if (a.seeds < 1 || a.seeds > kMaxSeeds) return false;
            } else if (k == "--restart-at")
                a.restart_at = std::stoi(next());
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

// Synthetic series, 5 s apart, each on one figure (`KindFigure`). The first `warmup` rows are
// the kind's normal behaviour (fed before the measured rows, so a later phase starts from learned
// baselines); the measured rows follow, with the change, if the kind has one, from the row
// `ChangeRow` on (labelled 1 where a raise is wanted).
int ChangeStart(int rows) { return rows * 2 / 3; }

struct Figure {
    const char* type;
    const char* id;
    const char* metric;
};

Figure KindFigure(const std::string& kind) {
    if (kind == "leak" || kind == "memcycle") return {"Memory", "RAM", "utilization_percent"};
    if (kind == "diskfill" || kind == "diskjump" || kind == "diskcycle")
        return {"Disk", "vda", "usage_percent"};
    if (kind == "tempcreep") return {"CPU", "Overall", "temperature"};
    return {"CPU", "Overall", "utilization_percent"};
}

struct Series {
    std::vector<Row> rows;  // warm-up rows first
    int warmup = 0;
    int change = -1;  // index into rows of the change; -1: none
};

// The five original kinds: about 25 % with noise of 2 points and an hourly wave of 8.
void GenerateClassic(const std::string& kind, Series& s, int rows, std::mt19937& rng) {
    std::normal_distribution<double> noise(0, 2.0);
    const int total = s.warmup + rows;
    const int start = kind == "noise" ? total : s.warmup + ChangeStart(rows);
    const double period = 720;  // one hour of 5 s rows
    for (int i = 0; i < total; ++i) {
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
            v += 40.0 * (i - start) / (total - start);
            label = i >= start + (total - start) / 2 ? 1 : 0;
        }
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), label});
    }
    if (kind != "noise") s.change = start;
}

double Uniform(std::mt19937& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A job that recurs at a steady rhythm: a burst of about a minute near 90 % every quarter hour
// on a quiet base (rhythm, length, height, base, noise and the first burst vary by seed).
// `runaway` adds, minutes after a burst two thirds in, a process that pins the CPU for good.
void GenerateRecurring(bool runaway, Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 7, 13), sd = Uniform(rng, 1, 2.5), wave = Uniform(rng, 0, 4);
    const double period = Uniform(rng, 150, 210), length = Uniform(rng, 9, 18), height = Uniform(rng, 82, 95);
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    std::vector<int> burst(static_cast<std::size_t>(total), 0);  // burst number inside a burst
    std::vector<double> top(static_cast<std::size_t>(total), 0);
    int episodes = 0;
    for (double at = Uniform(rng, 20, period); at < total;) {
        ++episodes;
        const int from = static_cast<int>(at);
        const int len = std::max(4, static_cast<int>(length + Uniform(rng, -2, 2)));
        const double h = height + 2 * noise(rng);
        for (int i = from; i < std::min(total, from + len); ++i) {
            burst[static_cast<std::size_t>(i)] = episodes;
            top[static_cast<std::size_t>(i)] = h;
        }
        at += period + Uniform(rng, -6, 6);
    }
    int change = -1;
    if (runaway) {
        // The first quiet row, 2 to 5 minutes after a burst ended, from two thirds in.
        const int wait = static_cast<int>(Uniform(rng, 24, 60));
        for (int i = s.warmup + ChangeStart(rows); i < total && change < 0; ++i)
            if (burst[static_cast<std::size_t>(i)] == 0 && i >= wait &&
                burst[static_cast<std::size_t>(i - 1)] == 0) {
                bool after_burst = false;
                for (int k = i - wait; k < i; ++k)
                    after_burst = after_burst || burst[static_cast<std::size_t>(k)] != 0;
                if (!after_burst && burst[static_cast<std::size_t>(i - wait - 1)] != 0) change = i;
            }
        if (change < 0) change = s.warmup + ChangeStart(rows);
    }
    int seen = 0;
    for (int i = 0; i < total; ++i) {
        const auto u = static_cast<std::size_t>(i);
        double v = base + wave * std::sin(2 * M_PI * i / 720) + sd * noise(rng);
        if (burst[u] != 0) {
            v = top[u] + 2 * noise(rng);
            seen = std::max(seen, burst[u]);
        }
        int label = 0;
        if (change >= 0 && i >= change) {
            v = 100 - std::fabs(noise(rng));
            label = 1;
        }
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), label, i >= s.warmup ? seen : 0});
    }
    s.change = change;
    // Episodes counted from the first measured row.
    int before = 0;
    for (int i = 0; i < s.warmup; ++i) before = std::max(before, burst[static_cast<std::size_t>(i)]);
    for (int i = s.warmup; i < total; ++i) {
        auto& r = s.rows[static_cast<std::size_t>(i)];
        r.episode = std::max(0, r.episode - before);
    }
}

// An interactive desktop: mostly idle with bursts of 30-80 % lasting 10 s to 2 minutes every few
// minutes (the gaps drawn at random around a mean that varies by seed).
void GenerateDesktop(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 3, 7), sd = Uniform(rng, 0.8, 2), gap = Uniform(rng, 36, 72);
    const double burst_sd = Uniform(rng, 3, 8);
    std::normal_distribution<double> noise(0, 1);
    std::exponential_distribution<double> next(1.0 / gap);
    const int total = s.warmup + rows;
    std::vector<double> top(static_cast<std::size_t>(total), -1);
    std::vector<int> number(static_cast<std::size_t>(total), 0);
    int episodes = 0;
    for (double at = Uniform(rng, 6, gap); at < total;) {
        ++episodes;
        const int from = static_cast<int>(at);
        const int len = static_cast<int>(Uniform(rng, 2, 25));
        const double h = Uniform(rng, 30, 80);
        for (int i = from; i < std::min(total, from + len); ++i) {
            top[static_cast<std::size_t>(i)] = h;
            number[static_cast<std::size_t>(i)] = episodes;
        }
        at += len + std::max(6.0, next(rng));
    }
    int before = 0, seen = 0;
    for (int i = 0; i < total; ++i) {
        const auto u = static_cast<std::size_t>(i);
        double v = base + sd * noise(rng);
        if (top[u] >= 0) v = top[u] + burst_sd * noise(rng);
        if (i < s.warmup) before = std::max(before, number[u]);
        seen = std::max(seen, number[u]);
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), 0, i >= s.warmup ? seen - before : 0});
    }
}

// Memory leaking steadily from its normal (36-46 %) to 94-97 % over 1.5-2.5 hours, then staying.
void GenerateLeak(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 36, 46), sd = Uniform(rng, 0.3, 1.0), top = Uniform(rng, 94, 97);
    const double rise = Uniform(rng, 1.5, 2.5) * 720;
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + rows / 3 + static_cast<int>(Uniform(rng, 0, 200));
    for (int i = 0; i < total; ++i) {
        double v = base + sd * noise(rng);
        if (i >= start)
            v = std::min(top, base + (top - base) * (i - start) / rise) + std::min(sd, 0.3) * noise(rng);
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), i >= start ? 1 : 0});
    }
    s.change = start;
}

// A lasting shift of about 5 standard deviations of the base's noise (4.5-5.5 by seed).
void GenerateModerate(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 20, 30), sd = Uniform(rng, 2, 4), wave = Uniform(rng, 0, 3);
    const double shift = Uniform(rng, 4.5, 5.5) * sd;
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + ChangeStart(rows);
    for (int i = 0; i < total; ++i) {
        double v = base + wave * std::sin(2 * M_PI * i / 720) + sd * noise(rng);
        if (i >= start) v += shift;
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), i >= start ? 1 : 0});
    }
    s.change = start;
}

// A figure that goes dead after normal variation: exactly 0 (odd seeds) or its last value held
// exactly (even seeds) from two thirds on.
void GenerateFlatline(Series& s, int rows, std::mt19937& rng, std::uint32_t seed) {
    const double base = Uniform(rng, 25, 35), sd = Uniform(rng, 2, 5), wave = Uniform(rng, 3, 8);
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + ChangeStart(rows);
    double held = 0;
    for (int i = 0; i < total; ++i) {
        double v = std::clamp(base + wave * std::sin(2 * M_PI * i / 720) + sd * noise(rng), 0.0, 100.0);
        if (i == start - 1) held = v;
        if (i >= start) v = seed % 2 == 1 ? 0.0 : held;
        s.rows.push_back({i * 5.0, v, i >= start ? 1 : 0});
    }
    s.change = start;
}

// An oscillation of 20-28 points around the base, period 45-90 s, from two thirds on.
void GenerateOscillation(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 25, 35), sd = Uniform(rng, 1.5, 3), amplitude = Uniform(rng, 20, 28);
    const double period = Uniform(rng, 45, 90);
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + ChangeStart(rows);
    for (int i = 0; i < total; ++i) {
        double v = base + sd * noise(rng);
        if (i >= start) v = base + amplitude * std::sin(2 * M_PI * (i - start) * 5 / period) + noise(rng);
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), i >= start ? 1 : 0});
    }
    s.change = start;
}

// A disk volume filling steadily from 50-60 % to 97 % over 2.5-3.5 hours from a third on (plus up
// to 200 rows), then staying full.
void GenerateDiskFill(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 50, 60), sd = Uniform(rng, 0.01, 0.05);
    const double rise = Uniform(rng, 2.5, 3.5) * 720;
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + rows / 3 + static_cast<int>(Uniform(rng, 0, 200));
    for (int i = 0; i < total; ++i) {
        double v = base + sd * noise(rng);
        if (i >= start) v = std::min(97.0, base + (97 - base) * (i - start) / rise) + sd * noise(rng);
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), i >= start ? 1 : 0});
    }
    s.change = start;
}

// Another program writes 6-10 % of a volume at 20-35 % used within two minutes, from two thirds
// on; the new level stays. Far from the limit: an early warning at most is wanted.
void GenerateDiskJump(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 20, 35), sd = Uniform(rng, 0.01, 0.05), jump = Uniform(rng, 6, 10);
    const int over = static_cast<int>(Uniform(rng, 12, 24));
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + ChangeStart(rows);
    for (int i = 0; i < total; ++i) {
        double v = base + sd * noise(rng);
        if (i >= start) v += jump * std::min(1.0, (i - start + 1.0) / over);
        s.rows.push_back({i * 5.0, std::clamp(v, 0.0, 100.0), i >= start ? 1 : 0});
    }
    s.change = start;
}

// A processor pinned from the first row to the last: 98.5-99.6 % with a little noise (0.2-0.6
// below), as on a machine whose cores were all busy before the service started. Every row is the
// change.
void GeneratePinned(Series& s, int rows, std::mt19937& rng) {
    const double top = Uniform(rng, 98.5, 99.6), sd = Uniform(rng, 0.2, 0.6);
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    for (int i = 0; i < total; ++i)
        s.rows.push_back({i * 5.0, std::clamp(top - sd * std::fabs(noise(rng)), 0.0, 100.0), 1});
    s.change = 0;
}

// A bounded figure that rises and falls back on its own, again and again: from its base it climbs
// steadily until it reaches about the level at which it is set back (a service restarted at a
// memory mark, a log rotated at a size), then drops back within a few rows and rests before the
// next climb. No change: every row is normal; `episode` counts the climbs begun, so the matrix
// shows what is raised from the fourth climb on.
struct CycleShape {
    double base, climb;    // from the base, up by about `climb` points
    double top_jitter;     // each climb's top within this many points of base + climb
    double pace_per_hour;  // each climb's pace within 10 % of this
    double rest_minutes, sd;
};

void GenerateCycles(const CycleShape& c, Series& s, int rows, std::mt19937& rng) {
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    int climbs = 0, before = 0;
    int i = 0;
    // A quiet start long enough to learn the base.
    for (const int quiet = static_cast<int>(Uniform(rng, 120, 240)); i < std::min(quiet, total); ++i)
        s.rows.push_back({i * 5.0, std::clamp(c.base + c.sd * noise(rng), 0.0, 100.0), 0, 0});
    while (i < total) {
        ++climbs;
        const double top = c.base + c.climb + Uniform(rng, -c.top_jitter, c.top_jitter);
        const double pace = c.pace_per_hour * Uniform(rng, 0.9, 1.1);
        const int climb = static_cast<int>((top - c.base) / pace * 720);
        const int drop = static_cast<int>(Uniform(rng, 1, 4));
        const int rest = static_cast<int>(c.rest_minutes * 12 * Uniform(rng, 0.6, 1.4));
        for (int k = 0; k < climb + drop + rest && i < total; ++k, ++i) {
            double v = c.base;
            if (k < climb)
                v = c.base + pace * k / 720;
            else if (k < climb + drop)
                v = top - (top - c.base) * (k - climb + 1) / drop;
            if (i < s.warmup) before = climbs;
            s.rows.push_back({i * 5.0, std::clamp(v + c.sd * noise(rng), 0.0, 100.0), 0,
                              i >= s.warmup ? climbs - before : 0});
        }
    }
}

// Memory in use at a base of 62-68 % climbing 9-12 points an hour (each climb within 10 % of it)
// by 14-19 points, to within a point of the same top each time, where its service is restarted
// and it is back at its base within 20 s; 5-15 minutes of rest before the next climb.
void GenerateMemCycle(Series& s, int rows, std::mt19937& rng) {
    const CycleShape c{Uniform(rng, 62, 68),  Uniform(rng, 14, 19), 1, Uniform(rng, 9, 12), 10,
                       Uniform(rng, 0.2, 0.6)};
    GenerateCycles(c, s, rows, rng);
}

// A volume at 72-80 % where a log grows 3-5 points (to within 0.3 of the same size each time) at
// 3-7 points an hour and is rotated back to the base, resting 5-15 minutes before it grows again.
void GenerateDiskCycle(Series& s, int rows, std::mt19937& rng) {
    const CycleShape c{Uniform(rng, 72, 80),    Uniform(rng, 3, 5), 0.3, Uniform(rng, 3, 7), 10,
                       Uniform(rng, 0.01, 0.05)};
    GenerateCycles(c, s, rows, rng);
}

// A processor temperature at a normal of 45-52 °C (noise of 0.5-1.5, a wave of up to 2 with the
// hourly load) that, from a third on (plus up to 200 rows), climbs steadily by 5-9 °C an hour
// (a failing fan, dust) to 74-84 °C and stays there; the configured threshold is 80 °C.
void GenerateTempCreep(Series& s, int rows, std::mt19937& rng) {
    const double base = Uniform(rng, 45, 52), sd = Uniform(rng, 0.5, 1.5), wave = Uniform(rng, 0, 2);
    const double pace = Uniform(rng, 5, 9), top = Uniform(rng, 74, 84);
    std::normal_distribution<double> noise(0, 1);
    const int total = s.warmup + rows;
    const int start = s.warmup + rows / 3 + static_cast<int>(Uniform(rng, 0, 200));
    for (int i = 0; i < total; ++i) {
        double v = base + wave * std::sin(2 * M_PI * i / 720);
        if (i >= start) v = std::min(top, v + pace * (i - start) / 720);
        s.rows.push_back({i * 5.0, std::clamp(v + sd * noise(rng), 1.0, 120.0), i >= start ? 1 : 0});
    }
    s.change = start;
}

// The interactive desktop of `desktop`; from two thirds on, a runaway holds one core of four for
// good: the floor under the bursts rises 22-28 points and stays.
void GenerateFloorRise(Series& s, int rows, std::mt19937& rng) {
    GenerateDesktop(s, rows, rng);
    const double rise = Uniform(rng, 22, 28);
    const int start = s.warmup + ChangeStart(rows);
    for (std::size_t i = static_cast<std::size_t>(start); i < s.rows.size(); ++i) {
        s.rows[i].value = std::min(100.0, s.rows[i].value + rise);
        s.rows[i].label = 1;
    }
    s.change = start;
}

const std::set<std::string>& KnownKinds() {
    static const std::set<std::string> kinds = {
        "spike",   "shift",    "pattern",   "drift",     "noise",       "recurring", "runaway",
        "desktop", "leak",     "moderate",  "flatline",  "oscillation", "diskfill",  "diskjump",
        "pinned",  "memcycle", "diskcycle", "tempcreep", "floorrise"};
    return kinds;
}

Series Generate(const std::string& kind, int rows, std::uint32_t seed, int warmup = 0) {
    std::mt19937 rng(seed);
    Series s;
    s.warmup = warmup;
    if (kind == "recurring" || kind == "runaway")
        GenerateRecurring(kind == "runaway", s, rows, rng);
    else if (kind == "desktop")
        GenerateDesktop(s, rows, rng);
    else if (kind == "leak")
        GenerateLeak(s, rows, rng);
    else if (kind == "diskfill")
        GenerateDiskFill(s, rows, rng);
    else if (kind == "diskjump")
        GenerateDiskJump(s, rows, rng);
    else if (kind == "pinned")
        GeneratePinned(s, rows, rng);
    else if (kind == "memcycle")
        GenerateMemCycle(s, rows, rng);
    else if (kind == "diskcycle")
        GenerateDiskCycle(s, rows, rng);
    else if (kind == "tempcreep")
        GenerateTempCreep(s, rows, rng);
    else if (kind == "floorrise")
        GenerateFloorRise(s, rows, rng);
    else if (kind == "moderate")
        GenerateModerate(s, rows, rng);
    else if (kind == "flatline")
        GenerateFlatline(s, rows, rng, seed);
    else if (kind == "oscillation")
        GenerateOscillation(s, rows, rng);
    else
        GenerateClassic(kind, s, rows, rng);
    return s;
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

TelemetryBatch SteadyBatch(const std::string& type, const std::string& id, const std::string& metric,
                           double value) {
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
        return x.component_type == type && x.component_id == id && x.metric_name == metric;
    });
    // The memory available follows a replayed memory use (16 GiB in all).
    if (type == "Memory" && metric == "utilization_percent")
        for (auto& x : m)
            if (x.component_type == "Memory" && x.metric_name == "available_mb")
                x.value = 16384 * (1 - value / 100);
    // The replayed record closes the sample, so it also gets the sequence score.
    m.push_back({type, id, metric, value});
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
    std::string record_id;
};

// How long one early-warning or alarm record was listed as active (replay seconds).
struct ActiveSpan {
    double first = 0, last = 0;
};

// A real engine on a simulated clock with the real decision manager and alert pipeline in
// memory (no database), recording every decision it newly raises and how long each early warning
// or alarm stays listed as active.
class Replayer {
  public:
    Replayer(std::uint32_t engine_seed, int phase, bool log_proposals = false)
        : engine_seed_(engine_seed), log_proposals_(log_proposals) {
        clock_ = std::make_shared<ManualClock>(17724528000000000LL, 1000000000000LL);
        MakeEngine();
        if (phase > 0) engine_->SetProgressForTesting(phase, 0);
        // Past the start-up grace period, as a running service would be.
        clock_->AdvanceSeconds(90);
    }
    ~Replayer() {
        engine_->SetRunningForTesting(false);
        std::error_code ec;
        std::filesystem::remove_all(engine_->ModelFolder(), ec);
    }

    // Stops the engine and saves it as the service does at stop, then continues with a new engine
    // restored from what was saved (its learning progress as the database would give it back).
    void Restart() {
        const std::int32_t phase = engine_->CurrentPhase();
        const std::int64_t samples = engine_->TotalSamples();
        engine_->SetRunningForTesting(false);
        if (!engine_->SaveModels()) std::cerr << "restart: the engine's state could not be saved\n";
        engine_.reset();
        MakeEngine();
        engine_->LoadModels();
        engine_->SetProgressForTesting(phase, samples);
    }

  private:
    void MakeEngine() {
        const std::uint32_t engine_seed = engine_seed_;
        const bool log_proposals = log_proposals_;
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
            const Decision d = submit(e);
            if (d.active && d.newly_raised)
                raised_.push_back({now_, d.level, e, d.reason_codes, d.record_id});
            if (log_proposals)
                std::cerr << "[" << now_ << " s] proposal " << e.component_type << ":" << e.component_id
                          << ":" << e.metric_name << " (" << e.source << ") confidence " << e.confidence
                          << " severity " << e.severity << ": decision level " << d.level
                          << (d.active ? " active" : "") << (d.newly_raised ? " raised" : "") << "\n";
            return d;
        };
        engine_->SetHooks(hooks);
        engine_->SetRunningForTesting(true);
    }

  public:
    // Runs one batch at replay time t (seconds, not decreasing).
    void Run(double t, TelemetryBatch batch) {
        if (started_) clock_->AdvanceSeconds(std::max(t - now_, 0.0));
        started_ = true;
        now_ = t;
        engine_->ProcessTelemetryBatch(batch);
        engine_->DrainQueueForTesting();
        if (EngineComponents* c = engine_->Components()) {
            auto note = [&](const std::string& id) {
                auto [it, fresh] = active_.try_emplace(id, ActiveSpan{t, t});
                if (!fresh) it->second.last = t;
            };
            for (const AlarmRecord& r : c->Decisions().GetActiveAlarms()) note(r.id);
            for (const EarlyWarningRecord& r : c->Decisions().GetEarlyWarnings()) note(r.id);
        }
    }

    CHEEngine& Engine() { return *engine_; }
    const std::vector<Raised>& RaisedSoFar() const { return raised_; }
    const std::map<std::string, ActiveSpan>& ActiveAlarms() const { return active_; }
    std::int64_t NowSeconds() const { return clock_->NowTicks() / kTicksPerSecond; }

  private:
    std::uint32_t engine_seed_ = 1;
    bool log_proposals_ = false;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<CHEEngine> engine_;
    std::vector<Raised> raised_;
    std::map<std::string, ActiveSpan> active_;
    double now_ = 0;
    bool started_ = false;
};

// ---- one generated or recorded series ----

struct SeriesOutcome {
    // Seconds from the change to the first early warning and to the first alarm; -1 none.
    double warning_delay = -1, alarm_delay = -1;
    double delay = -1;  // to the first of either
    int normal_warnings = 0, normal_alarms = 0;
    int normal_rows = 0;
    // Alarms raised after the third burst of a generated series began.
    int alarms_after_third = 0;
    // The longest time an early warning or alarm raised on the change (on any measured row when
    // there is no change) stayed listed as active (seconds); and how long the change lasted.
    double alarm_active = -1, change_length = 0;
    // The figure's value at the first raise and at the first alarm after the change, and the
    // seconds from the first row at or above 95 to the first alarm (negative: the alarm came
    // before; -1 with no alarm at all).
    double value_at_first_raise = -1, value_at_first_alarm = -1, alarm_after_95 = -1;
    double ms_per_sample = 0;
    CHEEngine::GateCounters gates;
    std::vector<Raised> raised;  // on the measured rows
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

// `warmup` rows first (not measured), then the measured rows; `change_start` indexes `rows`
// (-1: every measured row is normal).
SeriesOutcome RunSeries(const std::string& type, const std::string& id, const std::string& metric,
                        const std::vector<Row>& rows, int warmup, std::uint32_t engine_seed, int phase,
                        int change_start, std::ostream* per_row, int restart_at = -1) {
    Replayer r(engine_seed, phase);
    SeriesOutcome out;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t seen = 0;
    double first_95 = -1;
    std::set<std::string> change_raises, measured_raises;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (static_cast<int>(i) == restart_at) r.Restart();
        r.Run(row.t - rows.front().t, SteadyBatch(type, id, metric, row.value));
        const bool measured = static_cast<int>(i) >= warmup;
        int level = 0;
        for (; seen < r.RaisedSoFar().size(); ++seen) {
            const Raised& x = r.RaisedSoFar()[seen];
            level = std::max(level, x.level);
            if (!measured) continue;
            out.raised.push_back(x);
            measured_raises.insert(x.record_id);
            if (x.level == 2 && row.episode > 3 && (change_start < 0 || static_cast<int>(i) < change_start))
                ++out.alarms_after_third;
        }
        if (!measured) continue;
        const bool before_change = change_start < 0 || static_cast<int>(i) < change_start;
        if (!before_change && first_95 < 0 && row.value >= 95) first_95 = row.t;
        if (before_change) {
            ++out.normal_rows;
            for (std::size_t k = out.raised.size(); k-- > 0 && out.raised[k].t == row.t - rows.front().t;) {
                out.normal_warnings += out.raised[k].level == 1;
                out.normal_alarms += out.raised[k].level == 2;
            }
        } else {
            const double since = row.t - rows[static_cast<std::size_t>(change_start)].t;
            for (std::size_t k = out.raised.size(); k-- > 0 && out.raised[k].t == row.t - rows.front().t;) {
                const Raised& x = out.raised[k];
                change_raises.insert(x.record_id);
                if (x.level == 1 && out.warning_delay < 0) out.warning_delay = since;
                if (x.level == 2 && out.alarm_delay < 0) {
                    out.alarm_delay = since;
                    out.value_at_first_alarm = row.value;
                }
            }
            if (level > 0 && out.delay < 0) {
                out.delay = since;
                out.value_at_first_raise = row.value;
            }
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
    // A record raised on the change was active until the last row it was listed on; one raised
    // before the change but still active counts too (the change extends it).
    if (out.alarm_delay >= 0 && first_95 >= 0)
        out.alarm_after_95 = rows[static_cast<std::size_t>(change_start)].t + out.alarm_delay - first_95;
    if (change_start >= 0) {
        const double t_change = rows[static_cast<std::size_t>(change_start)].t - rows.front().t;
        out.change_length = rows.back().t - rows[static_cast<std::size_t>(change_start)].t;
        for (const auto& [record, span] : r.ActiveAlarms())
            if (change_raises.count(record) || (span.first < t_change && span.last >= t_change))
                out.alarm_active = std::max(out.alarm_active, span.last - std::max(span.first, t_change) + 5);
    } else {
        for (const auto& [record, span] : r.ActiveAlarms())
            if (measured_raises.count(record))
                out.alarm_active = std::max(out.alarm_active, span.last - span.first + 5);
    }
    out.ms_per_sample =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        rows.size();
    out.gates = r.Engine().Gates();
    return out;
}

SeriesOutcome RunSeries(const Args& a, const std::vector<Row>& rows, std::uint32_t engine_seed, int phase,
                        int change_start, std::ostream* per_row) {
    return RunSeries(a.type, a.id, a.metric, rows, 0, engine_seed, phase, change_start, per_row,
                     a.restart_at);
}

std::string DelayText(double d) {
    if (d < 0) return "-";
    return std::to_string(static_cast<long long>(d)) + " s";
}

std::string MinutesText(double s) {
    if (s < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f min", s / 60);
    return text;
}

int RunMatrix(const Args& a) {
    std::ostream& out = std::cout;
    out << "rows " << a.rows << " per series (" << a.rows * 5 / 3600.0 << " h), change from row "
        << ChangeStart(a.rows) << " unless the kind says otherwise; warm-up " << a.warmup
        << " normal rows in phases above 0; seeds 1-" << a.seeds << "; engine seed = series seed\n";
    for (const auto& kind : a.kinds)
        if (!KnownKinds().count(kind)) {
            std::cerr << "unknown kind " << kind << "\n";
            return 2;
        }
    for (int phase : a.phases) {
        out << "\nphase " << phase << "\n";
        out << "| kind | first early warning after the change | first alarm after the change | early "
               "warnings "
               "on normal rows | alarms on normal rows | alarms from the 4th burst on | longest early "
               "warning "
               "or alarm active (change lasts) | notes |\n|---|---|---|---|---|---|---|---|\n";
        for (const auto& kind : a.kinds) {
            std::string ew, al, warnings, alarms, third, active, notes;
            double length = 0;
            for (int s = 1; s <= a.seeds; ++s) {
                const int warmup = phase > 0 ? a.warmup : 0;
                const Series series = Generate(kind, a.rows, static_cast<std::uint32_t>(s), warmup);
                const std::uint32_t es = a.engine_seed >= 0 ? static_cast<std::uint32_t>(a.engine_seed)
                                                            : static_cast<std::uint32_t>(s);
                const Figure f = KindFigure(kind);
                const SeriesOutcome o =
                    RunSeries(f.type, f.id, f.metric, series.rows, warmup, es, phase, series.change, nullptr,
                              a.restart_at < 0 ? -1 : warmup + a.restart_at);
                const std::string sep = s > 1 ? ", " : "";
                const bool none = series.change < 0;
                ew += sep + (none ? std::string("n/a") : DelayText(o.warning_delay));
                al += sep + (none ? std::string("n/a") : DelayText(o.alarm_delay));
                warnings += sep + std::to_string(o.normal_warnings);
                alarms += sep + std::to_string(o.normal_alarms);
                third += sep + std::to_string(o.alarms_after_third);
                active += sep + MinutesText(o.alarm_active);
                length = o.change_length;
                if (kind == "leak" || kind == "diskfill") {
                    char text[128];
                    if (o.alarm_delay < 0)
                        std::snprintf(text, sizeof text, "%sraised at %.0f %%, no alarm", sep.c_str(),
                                      o.value_at_first_raise);
                    else if (o.alarm_after_95 < 0)
                        std::snprintf(text, sizeof text, "%sraised at %.0f %%, alarm at %.0f %%", sep.c_str(),
                                      o.value_at_first_raise, o.value_at_first_alarm);
                    else
                        std::snprintf(text, sizeof text, "%sraised at %.0f %%, alarm %s after 95 %%",
                                      sep.c_str(), o.value_at_first_raise,
                                      MinutesText(o.alarm_after_95).c_str());
                    notes += text;
                } else if (kind == "tempcreep") {
                    double top = 0;
                    for (const Row& row : series.rows) top = std::max(top, row.value);
                    char text[128];
                    if (o.delay < 0)
                        std::snprintf(text, sizeof text, "%snothing raised (top %.0f °C)", sep.c_str(), top);
                    else if (o.alarm_delay < 0)
                        std::snprintf(text, sizeof text, "%sraised at %.0f °C, no alarm (top %.0f °C)",
                                      sep.c_str(), o.value_at_first_raise, top);
                    else
                        std::snprintf(text, sizeof text,
                                      "%sraised at %.0f °C, alarm at %.0f °C (top %.0f °C)", sep.c_str(),
                                      o.value_at_first_raise, o.value_at_first_alarm, top);
                    notes += text;
                }
                std::cerr << "phase " << phase << " " << kind << " seed " << s << ": early warning "
                          << DelayText(o.warning_delay) << ", alarm " << DelayText(o.alarm_delay)
                          << ", normal rows " << o.normal_rows << ", warnings " << o.normal_warnings
                          << ", alarms " << o.normal_alarms << ", after 3rd " << o.alarms_after_third
                          << ", alarm active " << MinutesText(o.alarm_active) << ", " << o.ms_per_sample
                          << " ms per sample\n  gates: " << GatesText(o.gates) << "\n";
                for (const Raised& x : o.raised)
                    std::cerr << "  [" << x.t << " s] " << (x.level == 2 ? "ALARM " : "EARLY WARNING ")
                              << x.proposal.Key() << " (" << x.proposal.source << ", confidence "
                              << x.proposal.confidence << "): " << x.proposal.summary << "\n";
            }
            if (length > 0) active += " (" + MinutesText(length) + ")";
            out << "| " << kind << " | " << ew << " | " << al << " | " << warnings << " | " << alarms << " | "
                << third << " | " << active << " | " << notes << " |\n";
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
        AlertTextInput text{e.component_type, e.metric_name, e.units, e.value, e.reference, "", e.source, ""};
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
        if (!KnownKinds().count(a.generate)) {
            Usage();
            return 2;
        }
        std::printf("timestamp,value,label\n");
        for (const auto& r : Generate(a.generate, a.rows, a.seed, a.warmup).rows)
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
