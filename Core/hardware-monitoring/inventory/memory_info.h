// The system memory record builder: OS memory status, the module summary detected once at
// start-up, the performance-counter memory figures and the sidecar's memory load.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"

namespace korvalis::hardware {

class PDHMonitor;
class WMIMemoryDetector;

// The memory-module facts detected once and kept by the hardware monitor.
struct MemoryModuleSummary {
    std::vector<MemoryModuleInfo> modules;
    std::int32_t module_count = 0;
    std::int32_t bank_count = 0;
    std::string memory_type;
    std::string memory_speed;
    std::string manufacturer;
    std::string form_factor;
    std::int32_t total_mb = 0;
    bool valid = false;
};

// Runs the detector (Initialize, then PopulateMemoryInfo on a default record). An invalid
// summary when the modules cannot be read (not root, no firmware tables). Never throws.
MemoryModuleSummary BuildMemoryModuleSummary(WMIMemoryDetector& detector);

// `pdh` may be null; it is collected before its memory figures are read. `sensors` null means
// the sidecar is not running. `root` prefixes /proc. Never throws.
MemoryInfo GetMemoryInfoFromMonitor(const MemoryModuleSummary& summary, PDHMonitor* pdh,
                                    const SensorSnapshot& sensors, const std::filesystem::path& root = "/");

}  // namespace korvalis::hardware
