// SMART records of the physical drive behind a volume, read with smartctl --json; the
// disk-information library is the (unavailable on Linux) fallback.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/cdi_smart_reader.h"
#include "Core/hardware-monitoring/inventory/smart_data.h"

namespace korvalis::platform {
class SmartctlRunner;
}

namespace korvalis::hardware {

struct SmartctlResult {
    bool success = false;
    std::string error;
    Json::Value output;  // parsed reply; {"raw_output": text} for an accepted plain-text reply
};

// Maps a volume (mount point such as "/") or a block device name ("sda1", "/dev/sda1") to the
// whole disk's name ("sda"); empty when it cannot be determined.
using DiskResolver = std::function<std::string(const std::string& drive)>;

// The resolver over the mounts and block devices under `root` ("/" for this machine).
DiskResolver DiskResolverAt(const std::filesystem::path& root);

class SmartMonitor {
  public:
    // Live: the smartctl runner, volumes from /proc/self/mountinfo and disks from /sys.
    SmartMonitor();
    SmartMonitor(std::shared_ptr<platform::SmartctlRunner> runner, DiskResolver resolver);
    ~SmartMonitor();
    SmartMonitor(const SmartMonitor&) = delete;
    SmartMonitor& operator=(const SmartMonitor&) = delete;

    bool FindSmartctl();
    // The SMART record of the drive behind `drive`; a default record named after `drive` when
    // nothing can be read. Never throws.
    SmartData GetSmartData(const std::string& drive);
    // The whole disk's name behind `drive` ("sda"); empty when unknown.
    std::string GetPhysicalDrive(const std::string& drive) const;
    SmartctlResult RunSmartctl(const std::vector<std::string>& args);
    SmartData QueryDevice(const std::string& device);

    // Reply reading; type-checked, so a malformed member is skipped, never thrown.
    static SmartData ParseSmartctlJson(const Json::Value& root);
    static void ParseDeviceInfo(const Json::Value& device, SmartData& out);
    static void ParseAtaAttributes(const Json::Value& ata_smart_attributes, SmartData& out);
    static void ParseNvmeHealthLog(const Json::Value& log, SmartData& out);
    static void ParsePerformanceStats(const Json::Value& root, SmartData& out);

    // Turns one run's raw outcome into a result: exit bits 0-1 fail, others still parse.
    static SmartctlResult InterpretRun(int exit_status, bool timed_out, bool truncated,
                                       const std::string& output, const std::string& start_error);

    bool smartctl_available = false;
    std::string smartctl_path;
    std::string last_error;

  private:
    std::shared_ptr<platform::SmartctlRunner> runner_;
    DiskResolver resolver_;
    std::unique_ptr<CDISmartReader> cdi_reader_;
};

}  // namespace korvalis::hardware
