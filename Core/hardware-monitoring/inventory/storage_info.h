// The storage record builder: one DiskInfo per mounted block-backed volume with capacity, the
// drive behind it, I/O rates from counter deltas, sidecar storage sensors and SMART health.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "platform/disk_counters.h"
#include "platform/volumes.h"

namespace korvalis::hardware {

class SmartMonitor;

// The process-wide builder behind GetDiskInfoFromMonitor, with injectable sources for tests.
class StorageInfoBuilder {
  public:
    struct Sources {
        std::shared_ptr<platform::Volumes> volumes;
        std::shared_ptr<platform::DiskCounters> counters;
        std::filesystem::path sys_root = "/";    // for the drive lookups under /sys
        std::function<std::int64_t()> clock;     // steady ns; empty: steady_clock
        std::function<bool()> smartctl_enabled;  // empty: ENABLE_SMARTCTL from the settings
        std::function<std::unique_ptr<SmartMonitor>()> make_smart_monitor;  // empty: live monitor
    };

    StorageInfoBuilder();  // live sources
    explicit StorageInfoBuilder(Sources sources);
    ~StorageInfoBuilder();

    // Records in mount-point order. Serialised: one build at a time.
    std::vector<DiskInfo> Build(const SensorSnapshot& sensors);
    // Forgets the rate baselines: the next build only records a baseline.
    void ResetBaselines();

    // One rate sample for the record's volume on `device`; true when the counters were read.
    // A read sooner than kMinSampleNs after the baseline gives the figures of the last interval
    // and keeps the baseline, so callers that read close together share one rate instead of
    // dividing a few milliseconds of bursty I/O.
    bool ReadDiskPerformance(DiskInfo& record, const std::string& device);
    // Samples the counters again for records of an earlier build (capacity and SMART stay as
    // they are): the rates follow every read while the slow parts stay cached.
    void RefreshRates(std::vector<DiskInfo>& records);

    static constexpr std::int64_t kMinSampleNs = 500'000'000;

  private:
    struct Rates {
        double read_mbps = 0.0, write_mbps = 0.0;
        std::uint32_t read_iops = 0, write_iops = 0, queue_length = 0;
        double active_percent = 0.0, read_latency_ms = 0.0, write_latency_ms = 0.0, response_ms = 0.0;
    };
    struct Baseline {
        platform::DiskStatsRow row;
        std::int64_t time_ns = 0;
        bool valid = false;
        Rates last;
    };
    static void ApplyRates(DiskInfo& record, const Rates& rates);
    std::int64_t Now() const;
    void RefreshSmart(std::vector<DiskInfo>& records, std::int64_t build_start_ns);

    Sources sources_;
    std::mutex build_mutex_;     // one build at a time; guards the SMART state
    std::mutex baseline_mutex_;  // the rate baselines (also reset from other threads)
    std::map<std::string, Baseline> baselines_;
    std::map<std::string, std::string> devices_;  // mount point -> block device, of the last build
    std::unique_ptr<SmartMonitor> smart_monitor_;
    std::map<std::string, SmartData> smart_cache_;
    // Drives whose last query found no health data at all (a virtual disk): asked again only
    // from this time on.
    std::map<std::string, std::int64_t> smart_none_until_ns_;
    std::int64_t smart_refresh_ns_ = 0;
    bool smart_refreshed_ = false;
};

// Live entry points over one process-wide builder.
std::vector<DiskInfo> GetDiskInfoFromMonitor(const SensorSnapshot& sensors);
void ResetDiskCaches();
void RefreshDiskRates(std::vector<DiskInfo>& records);

// Merges of one sidecar storage sensor and of one drive's SMART record.
void ApplyLhmStorageSensor(DiskInfo& record, const LHMSensorData& sensor);
void ApplySmartData(DiskInfo& record, const SmartData& smart);

}  // namespace korvalis::hardware
