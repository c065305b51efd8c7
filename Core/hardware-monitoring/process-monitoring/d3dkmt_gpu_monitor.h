// Per-process GPU figures: how busy each process keeps its busiest GPU engine and how much GPU
// memory it holds, sampled from the DRM clients the process has open (DRM fdinfo).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gpu_process_stats.h"

namespace korvalis::hardware {

struct GpuProcessInfo {
    std::uint32_t pid = 0;
    std::string name;                  // image file name, "Unknown" when unreadable
    std::uint64_t dedicatedBytes = 0;  // device-local memory of all the process's clients
    std::uint64_t sharedBytes = 0;     // system memory mapped for the GPU
    double gpuPercent = 0.0;           // busiest engine's share of wall time since the last sample, 0 to 100
    std::string engine;                // that engine's name; empty when no engine has run
    std::uint64_t runningTime = 0;     // that engine's cumulative busy time, 100-ns units
};

class D3DKMTGpuMonitor {
  public:
    using Clock = std::function<std::int64_t()>;  // steady-clock nanoseconds

    D3DKMTGpuMonitor();  // the live DRM fdinfo backend
    explicit D3DKMTGpuMonitor(std::unique_ptr<platform::GpuProcessStats> stats, Clock clock = {});
    ~D3DKMTGpuMonitor();
    D3DKMTGpuMonitor(const D3DKMTGpuMonitor&) = delete;
    D3DKMTGpuMonitor& operator=(const D3DKMTGpuMonitor&) = delete;

    // True when the machine has a DRM device; false leaves the monitor usable only for Shutdown.
    bool Initialize();
    // One record per process holding GPU memory or engine time, largest memory first. Empty
    // before a successful Initialize.
    std::vector<GpuProcessInfo> GetProcessGpuUsage();
    void Shutdown();
    bool IsInitialized() const { return initialized_; }

    // Display name of a driver's engine name ("gfx" and "render" read "3D", ...).
    static std::string EngineDisplayName(const std::string& driverName);

  private:
    struct EngineCounters {
        std::uint64_t busyNs = 0;
        std::uint64_t cycles = 0;
        std::uint64_t totalCycles = 0;
    };
    struct ClientBaseline {
        std::map<std::string, EngineCounters> engines;
        std::int64_t time = 0;
    };
    // pid, device, client id: a reused pid comes with new client ids, so it never meets an old baseline.
    using ClientKey = std::tuple<std::uint32_t, std::string, std::uint64_t>;

    std::unique_ptr<platform::GpuProcessStats> stats_;
    Clock clock_;
    bool initialized_ = false;
    std::map<ClientKey, ClientBaseline> lastSamples_;
    std::vector<platform::GpuProcessSample> scratch_;
};

}  // namespace korvalis::hardware
