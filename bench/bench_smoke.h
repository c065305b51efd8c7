// Smoke runs of the benchmark programs. With KORVALIS_BENCH_SMOKE=1 in the environment (the test
// build's smoke tests) every benchmark runs one iteration at a small size, so a change that breaks
// a benchmark fails the tests in seconds; without it the programs keep their full sizes and times.
// The choice is made from the environment because benchmarks register before main runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

namespace korvalis::bench {

inline bool Smoke() {
    static const bool smoke = [] {
        const char* v = std::getenv("KORVALIS_BENCH_SMOKE");
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    }();
    return smoke;
}

// `full`, or `small` in a smoke run.
template <typename T>
T Size(T full, T small) {
    return Smoke() ? small : full;
}

// A benchmark's minimum time; in a smoke run any time at all, so one iteration ends it.
inline double MinTime(double seconds) { return Smoke() ? 1e-9 : seconds; }

// A benchmark's fixed iteration count; one in a smoke run.
inline benchmark::IterationCount Iterations(benchmark::IterationCount n) { return Smoke() ? 1 : n; }

}  // namespace korvalis::bench
