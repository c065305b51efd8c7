// The graphics adapter record builder: sidecar GPU sensors mapped onto the record, name-keyed
// tables for what the sensors do not report, and the installed driver from DRM.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "platform/gpu_adapters.h"

namespace korvalis::hardware {

// Highest bus-interface and video-engine loads seen since start; only ever raised.
class GpuLoadMaxima {
  public:
    // Raises the maxima to the given loads and returns the new maxima.
    std::pair<double, double> Raise(double bus_interface_load, double video_engine_load);

  private:
    std::mutex mutex_;
    double bus_interface_max_ = 0.0;
    double video_engine_max_ = 0.0;
};

// `sensors` null means the sidecar is not running ("GPU Not Detected"). Never throws.
GpuInfo GetGpuInfoFromMonitor(const SensorSnapshot& sensors, GpuLoadMaxima& maxima,
                              const std::filesystem::path& root = "/");

// Driver text for a vendor ("NVIDIA", "AMD", "Intel" or empty) from the DRM adapters.
std::string GetGpuDriverVersion(const std::string& vendor, const std::vector<platform::GpuAdapter>& adapters);

}  // namespace korvalis::hardware
