// One "BATCH:ALL\n" round trip to the sensor sidecar (request, the sidecar reading every sensor
// file, the reply, the client's parse) against reading the same sensor files directly in one
// loop, over a generated machine of about 300 sensors.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "LHMService/integration/lhm_service_loader.h"
#include "LHMService/sidecar/batch_reply.h"
#include "LHMService/sidecar/sidecar_server.h"
#include "platform/files.h"
#include "platform/local_pipe.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void Write(const fs::path& p, const std::string& text) {
    // The parent directories are created first. The temporary ofstream writes the text plus a
    // newline and closes at the end of the statement.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

// A large workstation: 32-core coretemp, three Super I/O chips, two GPUs, sixteen drives, DIMM
// sensors, thermal zones, 64 logical CPUs with cpufreq. Returns the sensor input files it made.
std::vector<fs::path> MakeMachine(const fs::path& root) {
    // inputs collects only the value files passed to input; name, label and topology files are
    // written but not added. BM_DirectFileReads reads exactly this list.
    std::vector<fs::path> inputs;
    int n = 0;
    // n is shared by every call, so chips become hwmon0, hwmon1 … in the order they are created.
    auto chip = [&](const std::string& name) {
        fs::path dir = root / "sys/class/hwmon" / ("hwmon" + std::to_string(n++));
        Write(dir / "name", name);
        return dir;
    };
    auto input = [&](const fs::path& file, long long value) {
        Write(file, std::to_string(value));
        inputs.push_back(file);
    };
    // The coretemp chip gets temp1 for the package, then temp2 to temp33 for cores 0 to 31, which
    // makes 33 inputs.
    fs::path core = chip("coretemp");
    Write(core / "temp1_label", "Package id 0");
    input(core / "temp1_input", 45000);
    for (int c = 0; c < 32; ++c) {
        Write(core / ("temp" + std::to_string(c + 2) + "_label"), "Core " + std::to_string(c));
        input(core / ("temp" + std::to_string(c + 2) + "_input"), 40000 + c * 100);
    }
    // Each of the three chips gets 18 voltage inputs, 7 fans, 7 pwm and 12 temperatures: 44
    // inputs, or 132 across all three.
    for (int s = 0; s < 3; ++s) {
        fs::path sio = chip(s == 0 ? "nct6798" : s == 1 ? "nct6687" : "it8688");
        for (int i = 0; i < 18; ++i) input(sio / ("in" + std::to_string(i) + "_input"), 1000 + i * 150);
        for (int i = 1; i <= 7; ++i) {
            input(sio / ("fan" + std::to_string(i) + "_input"), 800 + i * 100);
            input(sio / ("pwm" + std::to_string(i)), 60 + i * 20);
        }
        for (int i = 1; i <= 12; ++i) {
            Write(sio / ("temp" + std::to_string(i) + "_label"),
                  i == 1 ? "SYSTIN" : "AUXTIN" + std::to_string(i));
            input(sio / ("temp" + std::to_string(i) + "_input"), 30000 + i * 500);
        }
    }
    for (int g = 0; g < 2; ++g) {
        // g = 0 gives 0000:03:00.0 and g = 1 gives 0000:04:00.0. Each GPU adds 12 inputs: 3 here
        // and 9 on its hwmon chip.
        fs::path dev = root / "sys/devices/pci0000:00" / ("0000:0" + std::to_string(g + 3) + ":00.0");
        Write(dev / "vendor", "0x1002");
        Write(dev / "device", "0x73bf");
        Write(dev / "class", "0x030000");
        input(dev / "gpu_busy_percent", 37);
        input(dev / "mem_info_vram_total", 17163091968LL);
        input(dev / "mem_info_vram_used", 1073741824LL);
        fs::path gpu = chip("amdgpu");
        // The link is relative to the chip directory, so hwmon/device resolves to the PCI
        // directory wherever root lies.
        fs::create_directory_symlink(fs::relative(dev, gpu), gpu / "device");
        const char* labels[] = {"edge", "junction", "mem"};
        for (int i = 1; i <= 3; ++i) {
            Write(gpu / ("temp" + std::to_string(i) + "_label"), labels[i - 1]);
            input(gpu / ("temp" + std::to_string(i) + "_input"), 50000 + i * 1000);
        }
        input(gpu / "fan1_input", 1100);
        input(gpu / "pwm1", 102);
        input(gpu / "power1_average", 45000000);
        input(gpu / "in0_input", 850);
        input(gpu / "freq1_input", 1900000000);
        input(gpu / "freq2_input", 1000000000);
    }
    // There are 16 drives with 3 temperatures each, which makes 48 inputs.
    for (int d = 0; d < 16; ++d) {
        fs::path ctrl = root / "sys/devices/nvme" / ("nvme" + std::to_string(d));
        Write(ctrl / "model", "Drive Model " + std::to_string(d));
        fs::path nvme = chip("nvme");
        fs::create_directory_symlink(fs::relative(ctrl, nvme), nvme / "device");
        for (int i = 1; i <= 3; ++i) {
            Write(nvme / ("temp" + std::to_string(i) + "_label"),
                  i == 1 ? "Composite" : "Sensor " + std::to_string(i));
            input(nvme / ("temp" + std::to_string(i) + "_input"), 38000 + i * 1000);
        }
    }
    fs::path dimm = chip("spd5118");
    for (int i = 1; i <= 8; ++i) input(dimm / ("temp" + std::to_string(i) + "_input"), 35000);
    for (int z = 0; z < 4; ++z) {
        fs::path zone = root / "sys/class/thermal" / ("thermal_zone" + std::to_string(z));
        Write(zone / "type", "zone" + std::to_string(z));
        input(zone / "temp", 30000 + z * 1000);
    }
    // core_id is c % 32, so logical CPUs c and c + 32 share a core. Together with the earlier
    // groups, this brings the list to 313 inputs before the two /proc files.
    for (int c = 0; c < 64; ++c) {
        fs::path cpu = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(c));
        Write(cpu / "topology/core_id", std::to_string(c % 32));
        Write(cpu / "topology/physical_package_id", "0");
        input(cpu / "cpufreq/scaling_cur_freq", 3600000);
    }
    // The aggregate cpu line comes first, followed by one line per logical CPU, cpu0 to cpu63.
    std::string stat = "cpu  100 0 100 1000 0 0 0 0 0 0\n";
    for (int c = 0; c < 64; ++c) stat += "cpu" + std::to_string(c) + " 10 0 10 100 0 0 0 0 0 0\n";
    Write(root / "proc/stat", stat);
    inputs.push_back(root / "proc/stat");
    Write(root / "proc/meminfo", "MemTotal: 65536000 kB\nMemAvailable: 32768000 kB\n");
    inputs.push_back(root / "proc/meminfo");
    // cpuinfo is written but not added to inputs, so the direct loop never reads it.
    Write(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Bench CPU\n");
    return inputs;
}

struct Machine {
    fs::path root;
    std::vector<fs::path> inputs;
    std::size_t sensors = 0;
    Machine() {
        // The directory name carries the pid. remove_all clears any tree left from an earlier run
        // with the same pid before it is rebuilt.
        root = fs::temp_directory_path() / ("ksidecar_bench_" + std::to_string(::getpid()));
        fs::remove_all(root);
        inputs = MakeMachine(root);
        auto s = korvalis::sidecar::SysfsSensorReader(root).Read();
        // sensors counts what the sidecar's reader actually finds, across all six groups. It is
        // reported next to the file count for comparison.
        sensors = s.cpu.size() + s.gpu.size() + s.memory.size() + s.storage.size() + s.motherboard.size() +
                  s.battery.size();
    }
    ~Machine() { fs::remove_all(root); }
};

Machine& TheMachine() {
    // A single tree is built on first use and shared by every benchmark. It is removed by the
    // destructor at exit.
    static Machine m;
    return m;
}

void BM_DirectFileReads(benchmark::State& state) {
    Machine& m = TheMachine();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& p : m.inputs) {
            // Reads are capped at 4096 bytes. An empty result counts as 0 bytes, and the running
            // total is kept so the reads cannot be optimised away.
            auto text = korvalis::platform::ReadFileBounded(p, 4096);
            bytes += text ? text->size() : 0;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["files"] = static_cast<double>(m.inputs.size());
    state.counters["sensors"] = static_cast<double>(m.sensors);
}
BENCHMARK(BM_DirectFileReads)->Unit(benchmark::kMicrosecond);

void BM_SidecarRoundTrip(benchmark::State& state) {
    Machine& m = TheMachine();
    fs::path socket = m.root / "sock";
    // The server reads sensors from m.root and listens on a socket inside the same tree.
    korvalis::sidecar::SidecarServer server({socket, m.root, 0});
    // Run blocks on its own thread until the client's shutdown, which is why the join comes after
    // client.Shutdown().
    std::thread serving([&] { server.Run(); });
    korvalis::hardware::LHMServiceConfig config = korvalis::hardware::LHMServiceConfig::Defaults();
    config.socket_path = socket;
    // The server runs inside this process, so the expected peer is this process's own pid.
    config.expected_peer_pid = ::getpid();
    korvalis::hardware::LHMServiceWrapper client(config);
    // Connecting is retried up to 500 times at 2 ms intervals, about one second in total, because
    // the server thread may not be listening yet.
    for (int i = 0; i < 500 && !client.ConnectPipe(); ++i) std::this_thread::sleep_for(2ms);
    std::size_t received = 0;
    for (auto _ : state) {
        auto d = client.GetAllSensors();
        received = d.cpu.size() + d.gpu.size() + d.memory.size() + d.storage.size() + d.motherboard.size() +
                   d.battery.size();
        benchmark::DoNotOptimize(received);
    }
    // Only the last reply is counted. An empty result marks the run as failed rather than
    // reporting a meaningless time.
    if (received == 0) state.SkipWithError("no sensors received");
    state.counters["sensors"] = static_cast<double>(received);
    client.Shutdown();  // "SHUTDOWN\n" ends the server
    serving.join();
}
BENCHMARK(BM_SidecarRoundTrip)->Unit(benchmark::kMicrosecond);

// The sidecar's own work per request without the socket: read every source and build the reply.
void BM_SidecarReadAndFormat(benchmark::State& state) {
    Machine& m = TheMachine();
    // The reader is built once, so each iteration times only Read and BuildBatchReply, without the
    // socket or the client's parse.
    korvalis::sidecar::SysfsSensorReader reader(m.root);
    for (auto _ : state) {
        std::string reply = korvalis::sidecar::BuildBatchReply(reader.Read());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_SidecarReadAndFormat)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
