// Logger::Log into category files against a plain buffered write of the same formatted lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "Core/shared-utils/logger.h"

namespace {
namespace fs = std::filesystem;
using Korvalis::LogComponent;
using Korvalis::Logger;
using Korvalis::LogLevel;

// The same message text is used on both sides, so the logger and the plain writes differ only in
// how the line reaches its file.
const std::string kMessage = "[SENSORS] CPU Package temperature 54.25 C, fan 1210 rpm, load 17.5 %";

fs::path Root() {
    // mkdtemp replaces the XXXXXX in tmpl in place, and the function-local static creates the
    // directory once; every benchmark and main share it.
    static fs::path root = [] {
        char tmpl[] = "/tmp/logger_bench_XXXXXX";
        fs::path p = ::mkdtemp(tmpl);
        return p;
    }();
    return root;
}

void SetUpLogger() {
    static std::once_flag once;
    // With Threads(8), every thread calls SetUpLogger, and call_once configures the logger only
    // once. The Info level lets the Info messages logged below through.
    std::call_once(once, [] {
        Korvalis::Logging::SetLogRoot(Root() / "logger");
        Korvalis::Logging::SetGlobalLevel(LogLevel::Info);
        Korvalis::Logging::SetFileLoggingEnabled(true);
    });
}

// The line the logger writes, built the way a hand-written logger would.
std::string FormatLine(LogComponent c) {
    // The timestamp is formatted on each call, so the plain benchmarks pay the same formatting
    // cost as the logger. __LINE__ is always this line.
    return fmt::format("[{}] [{}] [{}] [{}:{}] {}\n",
                       Logger::FormatTimestamp(std::chrono::system_clock::now()), "INFO",
                       Korvalis::LogComponentName(c), "logger_bench.cpp", __LINE__, kMessage);
}

void BM_LoggerLog(benchmark::State& state) {
    SetUpLogger();
    // Threads are spread over the categories by thread index modulo kLogComponentCount. With a
    // count of 4, for example, threads 0 and 4 share component 0 and its file.
    auto component = static_cast<LogComponent>(state.thread_index() % Korvalis::kLogComponentCount);
    auto& logger = Logger::GetInstance();
    for (auto _ : state) logger.Log(component, LogLevel::Info, kMessage);
    // Setting items processed makes the report show lines per second.
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because CPU time alone would hide the time threads spend waiting on each
// other.
BENCHMARK(BM_LoggerLog)->Threads(1)->Threads(8)->UseRealTime();

std::FILE* PlainFile(std::size_t i, bool flushed) {
    // Row 0 holds unflushed streams and row 1 flushed ones, so the two plain benchmarks never
    // write into each other's files. All of them are opened once, in append mode.
    static std::FILE* files[2][Korvalis::kLogComponentCount] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        fs::create_directories(Root() / "plain");
        for (int f = 0; f < 2; ++f) {
            for (std::size_t k = 0; k < Korvalis::kLogComponentCount; ++k) {
                files[f][k] = std::fopen((Root() / "plain" / fmt::format("{}_{}.log", f, k)).c_str(), "a");
            }
        }
    });
    // i must be below kLogComponentCount.
    return files[flushed ? 1 : 0][i];
}

// Buffered stdio, no flush: the cheapest way to put the same lines in the same files.
void BM_PlainBufferedWrite(benchmark::State& state) {
    // This uses the same thread-to-category mapping as BM_LoggerLog, so each thread writes the
    // category the logger would.
    std::size_t k = static_cast<std::size_t>(state.thread_index()) % Korvalis::kLogComponentCount;
    std::FILE* f = PlainFile(k, false);
    for (auto _ : state) {
        std::string line = FormatLine(static_cast<LogComponent>(k));
        std::fwrite(line.data(), 1, line.size(), f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainBufferedWrite)->Threads(1)->Threads(8)->UseRealTime();

// Buffered stdio flushed after every line: the durability the logger gives each line.
void BM_PlainFlushedWrite(benchmark::State& state) {
    std::size_t k = static_cast<std::size_t>(state.thread_index()) % Korvalis::kLogComponentCount;
    std::FILE* f = PlainFile(k, true);
    for (auto _ : state) {
        std::string line = FormatLine(static_cast<LogComponent>(k));
        std::fwrite(line.data(), 1, line.size(), f);
        // The per-line flush is what separates this benchmark from BM_PlainBufferedWrite.
        std::fflush(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFlushedWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The log root set in SetUpLogger is replaced before the directory under it is removed.
    Korvalis::Logging::SetLogRoot(fs::path());
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; the result is ignored and the
    // run still returns 0.
    fs::remove_all(Root(), ec);
    return 0;
}
