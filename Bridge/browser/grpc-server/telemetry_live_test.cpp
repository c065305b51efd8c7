// The collector against this machine's real hardware: three cycles, then a full collection.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hardware_monitor_service_impl.h"

namespace korvalis::service {
namespace {

// True when "/" is mounted from a block device, so the storage builder must list it.
bool RootIsBlockBacked() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mount;
        fields >> id >> parent >> devno >> root >> mount;
        if (mount != "/") continue;
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype, source;
        tail >> fstype >> source;
        if (source.rfind("/dev/", 0) == 0) return true;
    }
    return false;
}

bool HasRootVolume(const korvalis::TelemetrySnapshot& s) {
    for (const auto& d : s.storage_devices()) {
        if (d.device_id() == "/") return d.total_gb() > 0;
    }
    return false;
}

void ExpectShape(const korvalis::TelemetrySnapshot& s, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_GT(s.timestamp().seconds(), 1'600'000'000);
    ASSERT_TRUE(s.has_cpu());
    EXPECT_GT(s.cpu().core_usages_size(), 0);
    EXPECT_GE(s.cpu().utilization_percent(), 0.0);
    EXPECT_LE(s.cpu().utilization_percent(), 100.0);
    EXPECT_GE(s.cpu().frequency_ghz(), 0.0);  // 0 on machines without cpufreq
    ASSERT_TRUE(s.has_ram());
    EXPECT_GT(s.ram().total_mb(), 0u);
    EXPECT_LE(s.ram().used_mb(), s.ram().total_mb());
    for (const char* key : {"CPU", "Memory", "GPU"}) {
        ASSERT_EQ(s.data_sources().count(key), 1u) << key;
        EXPECT_FALSE(s.data_sources().at(key).empty()) << key;
        EXPECT_EQ(s.data_sources().at(key).rfind("Unavailable", 0), std::string::npos) << key;
    }
    std::string wire;
    EXPECT_TRUE(s.SerializeToString(&wire));
}

TEST(TelemetryLive, ThreeCollectorCyclesAndAFullCollection) {
    HardwareMonitorServiceImpl service;
    auto state = service.BeginCollector();
    std::vector<korvalis::TelemetrySnapshot> snapshots;
    for (int i = 0; i < 3; ++i) {
        service.RunCollectorCycle(state);
        snapshots.push_back(service.GetCurrentSensors());
        ExpectShape(snapshots.back(), "cycle " + std::to_string(i + 1));
        if (state.pending_disk.valid()) state.pending_disk.wait();  // let the next cycle take it
    }
    service.EndCollector(state);
    // From the second cycle on every section is built.
    EXPECT_TRUE(snapshots[2].has_motherboard());
    EXPECT_EQ(snapshots[2].data_sources().count("Motherboard"), 1u);
    if (RootIsBlockBacked()) {
        EXPECT_TRUE(HasRootVolume(snapshots[1]) || HasRootVolume(snapshots[2]));
    }

    // Processes are sampled by the process refresh; after one sampling the views are filled.
    auto processes = service.GetCurrentProcesses();
    ASSERT_GT(processes.top_processes_size(), 0);
    EXPECT_FALSE(processes.top_processes(0).name().empty());

    auto full = service.CollectCurrentTelemetry();
    ExpectShape(full, "full collection");
    EXPECT_GT(full.top_processes_size(), 0);
    if (RootIsBlockBacked()) {
        EXPECT_TRUE(HasRootVolume(full));
        EXPECT_EQ(full.data_sources().count("storage_disk_count"), 1u);
    }
    if (full.network_adapters_size() > 0) {
        EXPECT_EQ(full.data_sources().at("Network"), "Linux network interfaces");
    }
    service.Shutdown();
}

}  // namespace
}  // namespace korvalis::service
