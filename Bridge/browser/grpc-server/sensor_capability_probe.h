// Which sensor sources the service can use: the small record the UI shows and the start-up's
// sensor-sidecar check polls. Every call probes afresh; nothing is cached.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvalis::service {

struct SystemCapabilities {
    bool adminRights = false;        // the process runs as root
    bool lhmAvailable = false;       // the sensor sidecar is ready
    bool smartmonAvailable = false;  // a smartctl the SMART monitor would use exists
    bool cdiAvailable = false;       // the disk-information library (none on Linux)
    bool adv = false;                // the advanced-sensor switch is a non-zero integer
    bool r0 = false;                 // the kernel sensor-access service runs (none on Linux)
    bool dcm = false;                // the board maker's sensor provider delivered sensors
};

// Where the probe looks. Live() describes this machine; tests point it at a scratch folder.
struct CapabilityProbeEnvironment {
    std::vector<std::filesystem::path> smartctl_candidates;
    std::filesystem::path key_store_dir;
    std::function<bool()> is_elevated;

    static CapabilityProbeEnvironment Live();
};

// Probes everything but dcm, which stays false (the hardware monitor reports it).
SystemCapabilities ProbeSystemCapabilities(bool sidecar_ready);
SystemCapabilities ProbeSystemCapabilities(bool sidecar_ready, const CapabilityProbeEnvironment& env);

bool IsSmartctlPresent();
// Always false: the disk-information library has no Linux counterpart.
bool IsCdiLibraryPresent();
// The folder of the running executable.
std::string GetExecutableDirectory();
// True at the first path that exists. A path that is missing, or whose folder is missing or
// not a folder, or whose name is too long, does not exist; any other file-system error is
// thrown as std::filesystem::filesystem_error.
bool AnyPathExists(const std::vector<std::filesystem::path>& paths);

}  // namespace korvalis::service
