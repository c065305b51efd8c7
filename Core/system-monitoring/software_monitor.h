// The installed-software monitor: rescans the package database at most every five minutes,
// turns differences into install, update and uninstall records, stores them through the queued
// writer and measures each batch's memory impact on an impact worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "impact_workers.h"
#include "platform/installed_software.h"
#include "software_types.h"
#include "system_monitor_thread_safe.h"

namespace Korvalis::SystemMonitoring {

// What the impact measurement derives from one memory reading.
struct SoftwareImpact {
    double memory_impact = 0;        // percentage points above the baseline, never negative
    double performance_index = 100;  // 100 - min(impact, 50)
    double proposed_value = 0;       // 100 - performance_index
    int severity = 0;                // 2 from 30, 1 from 15, else 0
};
SoftwareImpact ComputeSoftwareImpact(double baseline_load, double load_now);

// The system memory load in whole percent: 100 x (MemTotal - MemAvailable) / MemTotal.
std::optional<double> ReadSystemMemoryLoad();

struct SoftwareMonitorOptions {
    // The package database; null selects the live dpkg database.
    std::shared_ptr<korvalis::platform::InstalledSoftware> source;
    // Memory load in percent; nullopt when it cannot be read.
    std::function<std::optional<double>()> memory_load = ReadSystemMemoryLoad;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    std::int64_t check_interval_ms = 300000;
    // How long after a batch its impact is measured.
    std::chrono::steady_clock::duration impact_wait = std::chrono::minutes(10);
    // The set that runs and joins the impact workers; null gives the monitor a set of its own,
    // ended with it.
    ImpactWorkers* impact_workers = nullptr;
    // Null selects the process-wide sink at the time a worker starts.
    std::shared_ptr<ISoftwareProposalSink> proposal_sink;
};

class SoftwareMonitor {
  public:
    explicit SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper);
    SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper, SoftwareMonitorOptions options);
    ~SoftwareMonitor();
    SoftwareMonitor(const SoftwareMonitor&) = delete;
    SoftwareMonitor& operator=(const SoftwareMonitor&) = delete;

    void Initialize();
    void Start();
    // Disables the checks and ends the waits of pending impact workers.
    void Stop();
    std::vector<SoftwareChange> CheckForChanges();

    // The installed programs, filtered, sorted and without duplicates; nullopt (and `why` filled:
    // the file, the line and what was wrong when the source says) when the package database
    // could not be read. Never throws.
    std::optional<std::vector<SoftwareInfo>> ScanRegistry(std::string* why = nullptr);
    // False for entries that are not tracked (hotfixes, update packages, OS components).
    static bool IsRelevantSoftware(const SoftwareInfo& info);
    // The record of one package; an empty name means the entry is skipped.
    static SoftwareInfo ReadSoftwareInfo(const korvalis::platform::InstalledPackage& package);
    static std::string GenerateChangeId();

    bool IsInitialized() const { return initialized_; }
    bool IsEnabled() const { return enabled_; }
    double BaselineMemoryLoad() const { return baseline_memory_load_; }

  private:
    std::vector<SoftwareChange> DetectChanges(const std::vector<SoftwareInfo>& current,
                                              const std::vector<SoftwareInfo>& previous);
    void CaptureBaselineMetrics();
    // Takes a successful scan as the reference; on an empty change table also stores it as
    // the first inventory.
    void SetReference(std::vector<SoftwareInfo> scan);
    void StartImpactWorker(const std::vector<SoftwareChange>& changes);
    std::int64_t NowTicks() const;

    bool enabled_ = false;
    bool initialized_ = false;
    std::int64_t last_check_ = 0;  // 100 ns ticks since 1970
    std::int64_t check_interval_ms_;
    SystemMonitorThreadSafe* db_wrapper_;
    std::vector<SoftwareInfo> last_scan_;
    // False until a scan succeeded with at least one program: until then there is nothing
    // to compare with.
    bool have_reference_ = false;
    // A scan that listed many programs as removed at once, held back: the next scan records
    // only the changes that this one showed too.
    std::optional<std::vector<SoftwareInfo>> held_scan_;
    std::mutex mutex_;
    double baseline_memory_load_ = 0;
    SoftwareMonitorOptions options_;
    // Last: its workers are joined before anything else of the monitor goes.
    std::unique_ptr<ImpactWorkers> own_impact_workers_;
};

}  // namespace Korvalis::SystemMonitoring
