// JSON printing of a dashboard-sized TelemetrySnapshot: protobuf's own printer against the
// reflection printer behind MessageToJson (same bytes, checked before timing).
//
//   proto_json_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "proto/proto_json.h"
#include "telemetry.pb.h"

namespace {

using korvalis::TelemetrySnapshot;

// Several CPU cores, GPUs, disks, adapters and ~40 processes, values with fractions as sensors give.
TelemetrySnapshot PopulatedSnapshot() {
    TelemetrySnapshot snapshot;
    // The timestamp is fixed, so the printed bytes do not depend on when the benchmark runs.
    snapshot.mutable_timestamp()->set_seconds(1700000000);
    snapshot.mutable_timestamp()->set_nanos(250000000);
    auto* cpu = snapshot.mutable_cpu();
    cpu->set_utilization_percent(37.25);
    cpu->set_temperature_celsius(61.5);
    cpu->set_frequency_ghz(3.792);
    cpu->set_voltage_volts(1.184);
    cpu->set_power_watts(48.731);
    cpu->set_socket_designation("AM5");
    cpu->set_turbo_boost_status("Active");
    // 16 cores give 48 repeated doubles. Core 1, for example, yields 5.0, 3.613 and 55.5, which
    // mixes whole and fractional values for the double printing.
    for (int core = 0; core < 16; ++core) {
        cpu->add_core_usages(core * 4.7 + 0.3);
        cpu->add_core_frequencies(3.6 + core * 0.013);
        cpu->add_core_temperatures(55.0 + core * 0.5);
    }
    auto* ram = snapshot.mutable_ram();
    ram->set_utilization_percent(41.9);
    ram->set_total_mb(65536);
    ram->set_used_mb(27460);
    ram->set_memory_type("DDR5");
    for (int m = 0; m < 4; ++m) {
        auto* module = ram->add_modules();
        module->set_module_number(m);
        module->set_manufacturer("Vendor");
        module->set_part_number("PN-" + std::to_string(m));
        // Four modules of 17179869184 bytes (16 GiB) add up to 64 GiB, which matches total_mb of
        // 65536.
        module->set_capacity_bytes(17179869184ULL);
        module->set_speed_mhz(6000);
        module->set_voltage_volts(1.35);
    }
    for (int g = 0; g < 2; ++g) {
        auto* gpu = snapshot.add_gpus();
        gpu->set_device_id("gpu" + std::to_string(g));
        gpu->set_utilization_percent(12.5 + g);
        gpu->set_core_clock_mhz(1950.0);
        gpu->set_temperature_celsius(58.0 + g);
        gpu->set_vram_usage_mb(3120);
        gpu->set_vram_total_mb(16384);
        gpu->set_driver_version("550.54.14");
        auto* fan = gpu->add_fan_speeds();
        fan->set_fan_id("fan0");
        fan->set_rpm(1420);
        fan->set_duty_cycle_percent(38.6);
    }
    for (int d = 0; d < 4; ++d) {
        auto* disk = snapshot.add_storage_devices();
        disk->set_device_id("nvme" + std::to_string(d) + "n1");
        // The embedded quotes make both printers escape string contents.
        disk->set_model("Model \"Pro\" 2TB");
        disk->set_total_gb(1863);
        disk->set_used_gb(942);
        disk->set_usage_percent(50.56);
        disk->set_temperature_celsius(41.85);
        disk->set_read_speed_mbps(123.456);
        for (int a = 0; a < 6; ++a) {
            auto* attribute = disk->add_smart_attributes();
            attribute->set_id(a);
            attribute->set_name("Attribute_" + std::to_string(a));
            attribute->set_raw_value(1234567ULL * a);
        }
    }
    for (int n = 0; n < 3; ++n) {
        auto* adapter = snapshot.add_network_adapters();
        adapter->set_adapter_id("eth" + std::to_string(n));
        adapter->set_ip_address("192.168.1." + std::to_string(10 + n));
        // For n = 0 the throughput and the byte count are zero, so the check also compares how
        // each printer treats zero values.
        adapter->set_throughput_mbps(12.345 * n);
        adapter->set_bytes_received(987654321ULL * n);
        adapter->add_dns_servers("192.168.1.1");
    }
    // The 40 processes get pids 1000, 1037 … 2443 (1000 + 39 × 37).
    for (int p = 0; p < 40; ++p) {
        auto* process = snapshot.add_top_processes();
        process->set_pid(1000 + p * 37);
        process->set_name("process-" + std::to_string(p));
        process->set_executable_path("/usr/lib/app/process-" + std::to_string(p));
        process->set_cpu_percent(0.1 * p + 0.05);
        process->set_memory_mb(50 + p * 3);
        process->set_state("S");
        process->set_uptime_seconds(3600 + p);
    }
    (*snapshot.mutable_data_sources())["cpu"] = "procfs";
    (*snapshot.mutable_data_sources())["gpu"] = "nvml";
    (*snapshot.mutable_data_sources())["storage"] = "smartctl";
    return snapshot;
}

const TelemetrySnapshot& Snapshot() {
    // The snapshot is built once, on first use. Both printers run on it and the process aborts on
    // any difference in output, so the timed runs only ever compare printers that produce the same
    // bytes.
    static const TelemetrySnapshot snapshot = [] {
        TelemetrySnapshot s = PopulatedSnapshot();
        std::string fast;
        std::string library;
        korvalis::proto::MessageToJson(s, &fast);
        korvalis::proto::LibraryMessageToJson(s, &library);
        if (fast != library) {
            std::fprintf(stderr, "printers disagree on the benchmark snapshot\n");
            std::abort();
        }
        return s;
    }();
    return snapshot;
}

void BM_LibraryPrinter(benchmark::State& state) {
    const TelemetrySnapshot& snapshot = Snapshot();
    // json lives outside the loop, so each iteration reuses the same string object. The bytes
    // counter records the size of the last output.
    std::string json;
    for (auto _ : state) {
        korvalis::proto::LibraryMessageToJson(snapshot, &json);
        // DoNotOptimize keeps the compiler from discarding the printed output.
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_LibraryPrinter);

void BM_MessageToJson(benchmark::State& state) {
    const TelemetrySnapshot& snapshot = Snapshot();
    std::string json;
    for (auto _ : state) {
        // This is the same loop as BM_LibraryPrinter with the other printer, so the two timings
        // differ only in the printer called.
        korvalis::proto::MessageToJson(snapshot, &json);
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_MessageToJson);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs both registered benchmarks.
BENCHMARK_MAIN();
