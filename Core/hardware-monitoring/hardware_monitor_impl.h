// The implementation object behind HardwareMonitor: the sensor sidecar client and the thread
// that starts it (and brings it back after a failure), the processor time counters, the
// inventory builders, the process monitor and the sensor set of the current cycle.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_services.h"
#include "Core/hardware-monitoring/motherboard_board_info.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "platform/cpu_times.h"
#include "platform/process_table.h"
#include "platform/vendor_sensors.h"

namespace korvalis::hardware {

class HardwareMonitor::Impl {
  public:
    struct Options {
        // Each factory may return null (that part is then absent) or throw (logged, absent).
        std::function<std::unique_ptr<ILHMWrapper>()> wrapper_factory;
        std::function<std::unique_ptr<IInventoryBuilders>()> inventory_factory;
        std::function<std::unique_ptr<IProcessViews>()> process_factory;
        std::function<std::unique_ptr<platform::VendorSensorProvider>()> vendor_factory;
        std::filesystem::path root = "/";           // prefix of /proc and /sys
        BoardIdentityCache* board_cache = nullptr;  // null: the process-wide cache
        // Waits between attempts to bring the sidecar back, doubling up to the maximum.
        std::chrono::milliseconds reconnect_initial{2000};
        std::chrono::milliseconds reconnect_max{60000};

        // The live sidecar client, the real builders and process monitor where they are built.
        static Options Defaults();
    };

    explicit Impl(Options options = Options::Defaults());
    // Stops the process monitor and counters, stops and joins the sidecar thread, then stops the
    // sidecar.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Sidecar state, read by the facade.
    std::atomic<bool> lhm_initializing{false};
    std::atomic<bool> lhm_ready{false};
    // Whether the board maker's provider added board sensors in the last motherboard assembly.
    std::atomic<bool> dcm_provider_active{false};

    // One exchange with the sidecar and the publication of its result as the cycle's sensor set.
    // On a failed exchange the set is dropped (builders then see no sidecar data instead of
    // stale data), the ready flag cleared and the sidecar thread asked to reconnect. True when a
    // fresh set was published.
    bool FetchSensors();
    // After a failed fetch: clear the ready flag, drop the sensor set and ask for a reconnect.
    void DropSensors();

    // The sensor set of the current cycle; null while there is none.
    SensorSnapshot GetSensorSnapshot() const;
    // A copy of it (six empty lists when there is none).
    AllSensorData GetCachedSensorData() const;

    // Processor counters.
    bool IsInitialized() const { return counters_open_; }
    int core_count() const { return core_count_; }
    // Samples the counters (total and per core, with the current clocks) relative to the
    // previous sample, and keeps them as the last values.
    CpuCounterSample CollectCpuCounters();
    CpuCounterSample LastCpuCounters() const;

    IInventoryBuilders* inventory() const { return inventory_.get(); }
    IProcessViews* processes() const { return processes_.get(); }
    // A fresh connection to the board maker's sensor provider (one per motherboard assembly).
    std::unique_ptr<platform::VendorSensorProvider> CreateVendorSensors() const;
    const std::filesystem::path& root() const { return options_.root; }
    BoardIdentityCache* board_cache() const { return options_.board_cache; }

    // Time since boot and the number of processes under the root, read now.
    SystemSummary ReadSystemSummary();

    // Starts the sidecar thread (once).
    void InitializeLHMAsync();
    // Wakes the sidecar thread to bring the connection back.
    void RequestReconnect();

  private:
    void InitializeCpuCounters();
    void SidecarThread(std::stop_token stop);
    bool StartOrReconnect(bool first);
    // Waits until `d` passed, a reconnect is requested or the thread is stopping.
    void WaitForWork(std::stop_token& stop, std::chrono::milliseconds d);
    void PublishSnapshot(SensorSnapshot snapshot);
    void AnnounceSensorCounts(const std::array<std::size_t, 6>& counts);

    Options options_;

    // The sidecar client: created once, used by one exchange (or start) at a time.
    std::unique_ptr<ILHMWrapper> lhm_wrapper_;
    mutable std::mutex wrapper_mutex_;

    // The cycle's sensor set, swapped whole under its own short lock.
    mutable std::mutex snapshot_mutex_;
    SensorSnapshot snapshot_;
    std::array<std::size_t, 6> announced_counts_{};
    bool announced_ = false;

    // Sidecar thread and its wake-up.
    std::mutex wake_mutex_;
    std::condition_variable_any wake_cv_;
    bool reconnect_requested_ = false;
    std::jthread lhm_thread_;

    // Processor counters.
    mutable std::mutex cpu_mutex_;
    bool counters_open_ = false;
    int core_count_ = 0;
    std::vector<int> core_cpus_;  // the logical CPU read for each physical core
    bool cpufreq_absent_ = false;
    std::chrono::steady_clock::time_point cpufreq_retry_{};
    std::optional<platform::CpuTimesSample> last_sample_;
    CpuCounterSample last_counters_;

    std::unique_ptr<IInventoryBuilders> inventory_;
    std::unique_ptr<IProcessViews> processes_;

    // The /proc reader of the system summary and its pid list, kept between reads.
    std::mutex summary_mutex_;
    std::unique_ptr<platform::ProcessTable> summary_table_;
    std::vector<std::uint32_t> summary_pids_;
};

}  // namespace korvalis::hardware
