// Database growth of the telemetry history: simulated days of snapshots, one every 5 s, written
// through the history writer and the write queue, with the hourly roll-up and the retention
// clean-up run as the maintenance workers run them. Reports the file size (database + WAL) after
// the first day and the growth over the second day, when the raw rows of day one expire, and the
// growth of this process's resident set (the database is memory-mapped).
// Arguments: logical cores, disks, network adapters, GPUs (this machine: 8, 1, 3, 0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Bridge/browser/grpc-server/telemetry_history.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "bench/bench_smoke.h"

namespace {

using namespace Korvalis::Database;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'765'000'800;  // a whole hour
constexpr std::int64_t kSpacing = 5;
// Snapshots in a simulated day (a short "day" in a smoke run: its figures then mean nothing).
const std::int64_t kPerDay = korvalis::bench::Size<std::int64_t>(86400 / kSpacing, 240);

korvalis::TelemetrySnapshot Shape(int cores, int disks, int adapters, int gpus, std::int64_t k) {
    korvalis::TelemetrySnapshot s;
    const double wobble = static_cast<double>(k % 97) * 0.37;
    auto* cpu = s.mutable_cpu();
    cpu->set_utilization_percent(12.5 + wobble);
    cpu->set_frequency_ghz(2.45);
    for (int i = 0; i < cores; ++i) cpu->add_core_usages(wobble + i * 1.3);
    auto* ram = s.mutable_ram();
    ram->set_utilization_percent(41.2 + wobble / 10);
    ram->set_available_mb(9000 + k % 500);
    ram->set_committed_mb(7000 + k % 300);
    ram->set_cached_mb(3000 + k % 200);
    for (int i = 0; i < disks; ++i) {
        auto* d = s.add_storage_devices();
        d->set_device_id("/dev/vd" + std::string(1, static_cast<char>('a' + i)));
        d->set_usage_percent(63.1);
        d->set_read_speed_mbps(wobble / 3);
        d->set_write_speed_mbps(wobble / 2);
        d->set_io_throughput_mbps(wobble);
    }
    for (int i = 0; i < adapters; ++i) {
        auto* n = s.add_network_adapters();
        n->set_adapter_name("eth" + std::to_string(i));
        n->set_throughput_mbps(wobble / 7);
        n->set_upload_mbps(wobble / 11);
        n->set_download_mbps(wobble / 13);
    }
    for (int i = 0; i < gpus; ++i) {
        auto* g = s.add_gpus();
        g->set_device_id("GPU model " + std::to_string(i));
        g->set_utilization_percent(wobble);
        g->set_temperature_celsius(48 + wobble / 10);
        g->set_vram_usage_mb(1024);
        g->set_core_clock_mhz(1800);
        g->set_power_watts(35 + wobble);
    }
    return s;
}

// Resident set of this process in MiB (file-backed pages of the database map included).
double RssMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

std::uint64_t SizeOf(const fs::path& db) {
    std::uint64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        auto n = fs::file_size(db.string() + suffix, ec);
        if (!ec) total += n;
    }
    return total;
}

void BM_HistoryGrowth(benchmark::State& state) {
    Korvalis::Logging::SetFileLoggingEnabled(false);
    Korvalis::Logging::SetGlobalLevel(Korvalis::LogLevel::Warn);
    const int cores = static_cast<int>(state.range(0));
    const int disks = static_cast<int>(state.range(1));
    const int adapters = static_cast<int>(state.range(2));
    const int gpus = static_cast<int>(state.range(3));
    for (auto _ : state) {
        const fs::path dir = fs::temp_directory_path() / ("korvalis-growth-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path db = dir / "korvalis.db";
        WriteQueueTimings t;
        t.start_delay = std::chrono::milliseconds(0);
        SQLiteManager manager;
        DbWriteQueue queue(&manager, t);
        DbOperationsHandler handler(manager, queue);
        if (!handler.Initialize(db.string()).success || !DatabaseSchema::CreateAllTables(manager)) {
            state.SkipWithError("database not opened");
            return;
        }
        auto history = korvalis::service::CreateDatabaseTelemetryHistory(&handler);
        const std::uint64_t empty = SizeOf(db);
        const double rss_start = RssMiB();
        double rss_day_one = 0;
        std::uint64_t day_one = 0;
        std::size_t rows_per_snapshot =
            korvalis::service::BuildHistoryRows(Shape(cores, disks, adapters, gpus, 0)).size();
        for (std::int64_t k = 0; k < 2 * kPerDay; ++k) {
            const std::int64_t now = kStart + k * kSpacing;
            history->Record(Shape(cores, disks, adapters, gpus, k),
                            std::chrono::system_clock::time_point(std::chrono::seconds(now)));
            if (k % 12 == 11) {  // once a simulated minute, as the maintenance workers do
                queue.WaitForDrain(60'000);
                handler.AggregateMinuteData(now);
                handler.CleanOldData(0, now);
            }
            if (k == kPerDay - 1) {
                queue.WaitForDrain(60'000);
                day_one = SizeOf(db);
                rss_day_one = RssMiB();
            }
        }
        queue.WaitForDrain(60'000);
        handler.CleanOldData(0, kStart + 2 * kPerDay * kSpacing);
        const std::uint64_t day_two = SizeOf(db);
        state.counters["rss_growth_day_one_MiB"] = rss_day_one - rss_start;
        state.counters["rss_growth_two_days_MiB"] = RssMiB() - rss_start;
        state.counters["rows_per_snapshot"] = static_cast<double>(rows_per_snapshot);
        state.counters["first_day_MB"] = static_cast<double>(day_one - empty) / 1e6;
        state.counters["second_day_growth_MB"] =
            (static_cast<double>(day_two) - static_cast<double>(day_one)) / 1e6;
        handler.Shutdown();
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_HistoryGrowth)
    ->Args({8, 1, 3, 0})   // this machine
    ->Args({32, 4, 4, 1})  // a large workstation
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
