/*
 * Implements the object behind the hardware monitor facade. At construction it takes a first
 * processor-time sample, creates the sensor sidecar client and starts a named thread that starts
 * the sidecar and keeps bringing it back; only then does it build the inventory builders and
 * process views from the option factories. Each cycle, FetchSensors exchanges with the sidecar
 * under wrapper_mutex_ and publishes the result as one shared, read-only sensor set that builders
 * fetch under a short lock. A lost connection drops that set, clears lhm_ready and wakes the
 * thread to reconnect. The destructor stops the collectors, cancels and joins the thread, and only
 * then shuts the sidecar down.
 */
#include "Core/hardware-monitoring/hardware_monitor_impl.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string>

#include "Core/shared-utils/logger.h"
#include "platform/thread_name.h"

namespace korvalis::hardware {

using namespace std::chrono_literals;

// The wrapper factory tries the in-process client first and falls back to the sidecar client when
// that returns null; the other factories point at the live builders, process views and vendor
// provider.
HardwareMonitor::Impl::Options HardwareMonitor::Impl::Options::Defaults() {
    Options o;
    o.wrapper_factory = [] {
        // There is no in-process sensor library on Linux; the sidecar is used.
        auto wrapper = CreateLHMWrapper();
        // The default factory yields null only when both creators return null.
        return wrapper ? std::move(wrapper) : CreateLHMServiceWrapper();
    };
    o.inventory_factory = &CreateInventoryBuilders;
    o.process_factory = &CreateProcessViews;
    o.vendor_factory = &platform::CreateVendorSensorProvider;
    return o;
}

// The sidecar thread is started before the inventory and process factories run, so their set-up
// does not delay the sidecar start. Each factory has its own catch, so a throwing inventory
// factory still lets the process monitor be built; the outer catch covers the counter and sidecar
// set-up.
HardwareMonitor::Impl::Impl(Options options) : options_(std::move(options)) {
    try {
        InitializeCpuCounters();
        InitializeLHMAsync();

        // Inventory builders: the system counters, the memory-module summary and the network
        // adapter monitor (each logs its own set-up).
        if (options_.inventory_factory) {
            try {
                inventory_ = options_.inventory_factory();
            } catch (const std::exception& e) {
                KLOG(Sensors, Error, "Exception initializing inventory builders: {}", e.what());
            } catch (...) {
                KLOG(Sensors, Error, "Unknown exception initializing inventory builders");
            }
        }
        if (options_.process_factory) {
            try {
                processes_ = options_.process_factory();
            } catch (const std::exception& e) {
                KLOG(Sensors, Error, "Exception initializing process monitor: {}", e.what());
            } catch (...) {
                KLOG(Sensors, Error, "Unknown exception initializing process monitor");
            }
        }
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "Exception in HardwareMonitor::Impl constructor: {}", e.what());
    }
}

// Falls back to the platform provider when no factory is set or the factory returns null; every
// call makes a new provider.
std::unique_ptr<platform::VendorSensorProvider> HardwareMonitor::Impl::CreateVendorSensors() const {
    std::unique_ptr<platform::VendorSensorProvider> provider;
    if (options_.vendor_factory) provider = options_.vendor_factory();
    return provider ? std::move(provider) : platform::CreateVendorSensorProvider();
}

HardwareMonitor::Impl::~Impl() {
    try {
        if (processes_) processes_->Shutdown();
        if (inventory_) inventory_->Shutdown();
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "Exception while stopping the hardware collectors: {}", e.what());
    } catch (...) {
    }
    {
        std::lock_guard lock(cpu_mutex_);
        // With counters_open_ false, any later CollectCpuCounters returns the last figures without
        // reading /proc.
        counters_open_ = false;
    }
    // The start thread is joinable: stop it (a pending sidecar start gives up) and wait for it
    // before anything it uses goes away.
    if (lhm_wrapper_) lhm_wrapper_->Cancel();
    // Cancel ran first so a blocking Initialize returns; the stop request then ends the stop-aware
    // wait in WaitForWork and the loop in SidecarThread.
    lhm_thread_.request_stop();
    wake_cv_.notify_all();
    // The join comes before Shutdown so the thread cannot be inside StartOrReconnect while the
    // client shuts down; taking wrapper_mutex_ also waits out an exchange in progress.
    if (lhm_thread_.joinable()) lhm_thread_.join();
    if (lhm_wrapper_) {
        std::lock_guard lock(wrapper_mutex_);
        try {
            lhm_wrapper_->Shutdown();
        } catch (...) {
        }
    }
    // Releases the monitor's reference to the last sensor set; readers still holding a copy keep
    // theirs.
    PublishSnapshot(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Processor counters

void HardwareMonitor::Impl::InitializeCpuCounters() {
    std::lock_guard lock(cpu_mutex_);
    KLOG(Sensors, Debug, "CPU counters: reading /proc/stat");
    std::string error;
    // On a failed read, counters_open_ stays false, so IsInitialized reports false and
    // CollectCpuCounters returns a default sample with empty per-core lists.
    auto sample = platform::ReadCpuTimes(options_.root, &error);
    if (!sample) {
        KLOG(Sensors, Debug, "CPU counters: first sample failed ({})", error);
        return;
    }
    KLOG(Sensors, Debug, "CPU counters: first sample read");
    auto layout = platform::ReadCpuCoreLayout(options_.root);
    // The logical count comes from the topology when it can be read, otherwise from the number of
    // per-CPU lines in the sample.
    const int logical = layout ? layout->logical_count : static_cast<int>(sample->cores.size());
    // The topology gives one logical CPU to read for each physical core.
    if (layout && !layout->core_first_cpu.empty()) {
        core_cpus_ = layout->core_first_cpu;
        core_count_ = static_cast<int>(core_cpus_.size());
        KLOG(Sensors, Debug, "CPU counters: Found {} physical cores", core_count_);
    } else {
        // Without a topology, two logical CPUs per core are assumed: 8 logical gives 4 cores, step
        // 2 and CPUs {0,2,4,6}; 5 gives 2 cores and {0,2}; 0 or 1 gives 1 core and {0}.
        core_count_ = logical >= 2 ? logical / 2 : 1;
        KLOG(Sensors, Debug, "CPU counters: Estimated {} physical cores", core_count_);
        const int step = std::max(1, logical / core_count_);
        for (int i = 0; i < core_count_; ++i) core_cpus_.push_back(i * step);
    }
    KLOG(Sensors, Debug, "CPU counters: core_count set to {}", core_count_);
    last_sample_ = std::move(sample);
    // Both lists are sized before the first collection, so builders always get one entry per core.
    last_counters_.core_usages.assign(static_cast<std::size_t>(core_count_), 0.0);
    last_counters_.core_frequencies.assign(static_cast<std::size_t>(core_count_), 0.0);
    counters_open_ = true;
}

CpuCounterSample HardwareMonitor::Impl::CollectCpuCounters() {
    std::lock_guard lock(cpu_mutex_);
    if (!counters_open_) return last_counters_;
    auto sample = platform::ReadCpuTimes(options_.root);
    // A read in the same clock tick as the previous one has no interval: keep the last figures.
    if (sample && last_sample_ && sample->total.Total() > last_sample_->total.Total()) {
        last_counters_.total_usage = platform::UsagePercent(last_sample_->total, sample->total);
        for (int i = 0; i < core_count_; ++i) {
            last_counters_.core_usages[static_cast<std::size_t>(i)] =
                platform::CoreUsagePercent(*last_sample_, *sample, core_cpus_[static_cast<std::size_t>(i)]);
        }
        // The sample moves forward only when there is a usable interval, so the next interval
        // reaches back to the last sample that differed.
        last_sample_ = std::move(sample);
    }
    // A machine without cpufreq (most virtual machines) is asked for it again once a minute,
    // not for every core in every cycle.
    const auto now = std::chrono::steady_clock::now();
    // The first call always tries (cpufreq_absent_ starts false); after a failure, the next
    // attempt waits for cpufreq_retry_.
    const bool tried = !cpufreq_absent_ || now >= cpufreq_retry_;
    // cpufreq is set to `tried` before the call and read back afterwards as whether frequencies
    // were found.
    bool cpufreq = tried;
    last_counters_.core_frequencies = platform::ReadCpuFrequenciesMhz(core_cpus_, options_.root, &cpufreq);
    if (tried) {
        // An empty core list never marks cpufreq absent, so it stays on the every-call path.
        cpufreq_absent_ = !cpufreq && !core_cpus_.empty();
        cpufreq_retry_ = now + std::chrono::minutes(1);
    }
    return last_counters_;
}

CpuCounterSample HardwareMonitor::Impl::LastCpuCounters() const {
    std::lock_guard lock(cpu_mutex_);
    return last_counters_;
}

SystemSummary HardwareMonitor::Impl::ReadSystemSummary() {
    std::lock_guard lock(summary_mutex_);
    // The table is created on first use and kept; summary_pids_ also survives between calls, so an
    // unchanged pid set reuses the previous list's count.
    if (!summary_table_) summary_table_ = platform::CreateProcfsProcessTable(options_.root);
    SystemSummary out;
    out.uptime_seconds = summary_table_->UptimeSeconds();
    // The numeric entries of /proc are the processes (thread-group leaders), as ps counts them;
    // listed again only when a task has been created or reaped since the last listing.
    if (summary_table_->PidsUnchanged() || summary_table_->ListPids(summary_pids_)) {
        // When listing fails, process_count stays unset instead of reporting zero.
        out.process_count = static_cast<std::uint32_t>(summary_pids_.size());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Sensor set

void HardwareMonitor::Impl::PublishSnapshot(SensorSnapshot snapshot) {
    std::lock_guard lock(snapshot_mutex_);
    // Swapping moves the old set into the parameter, which is destroyed after the lock guard, so a
    // large set is never freed while snapshot_mutex_ is held.
    snapshot_.swap(snapshot);
    // The old set is released outside the caller's view; builders holding it keep their copy.
}

SensorSnapshot HardwareMonitor::Impl::GetSensorSnapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    // Returns a copy of the shared pointer, so the caller's set stays alive while later cycles
    // replace the published one.
    return snapshot_;
}

AllSensorData HardwareMonitor::Impl::GetCachedSensorData() const {
    SensorSnapshot s = GetSensorSnapshot();
    return s ? *s : AllSensorData{};
}

bool HardwareMonitor::Impl::FetchSensors() {
    bool connected = false;
    AllSensorData data;
    {
        std::lock_guard lock(wrapper_mutex_);
        // Returns before any exchange while no client exists or the sidecar is not ready; Update,
        // GetAllSensors and IsConnected run under one lock, so exchanges never overlap. Exceptions
        // from the client are not caught here and reach the caller.
        if (!lhm_wrapper_ || !lhm_ready.load()) return false;
        lhm_wrapper_->Update();
        data = lhm_wrapper_->GetAllSensors();
        connected = lhm_wrapper_->IsConnected();
    }
    // Connection is checked after the exchange, so data from a failed exchange is discarded rather
    // than published.
    if (!connected) {
        KLOG(Sensors, Warn, "[LHM] Sensor sidecar connection lost; dropping its sensors and reconnecting");
        DropSensors();
        return false;
    }
    // Counts are taken before the data is moved into the snapshot; the index order (CPU, GPU,
    // memory, storage, motherboard, battery) is what AnnounceSensorCounts reads.
    std::array<std::size_t, 6> counts = {data.cpu.size(),     data.gpu.size(),         data.memory.size(),
                                         data.storage.size(), data.motherboard.size(), data.battery.size()};
    PublishSnapshot(std::make_shared<const AllSensorData>(std::move(data)));
    AnnounceSensorCounts(counts);
    return true;
}

void HardwareMonitor::Impl::AnnounceSensorCounts(const std::array<std::size_t, 6>& counts) {
    {
        std::lock_guard lock(snapshot_mutex_);
        // Checked and updated under snapshot_mutex_, so concurrent fetches with equal counts log
        // only once.
        if (announced_ && counts == announced_counts_) return;
        announced_ = true;
        announced_counts_ = counts;
    }
    // What this machine offers, said once and again whenever it changes.
    KLOG(Sensors, Info,
         "[LHM] Sidecar sensors: CPU {}, GPU {}, memory {}, storage {}, motherboard {}, battery {}",
         counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
    std::vector<std::string> missing;
    // Memory (index 2) is never reported as missing; for counts {1,0,3,0,1,0}, the line names GPU,
    // drive and battery.
    if (counts[0] == 0) missing.push_back("CPU");
    if (counts[1] == 0) missing.push_back("GPU");
    if (counts[3] == 0) missing.push_back("drive");
    if (counts[4] == 0) missing.push_back("motherboard");
    if (counts[5] == 0) missing.push_back("battery");
    if (!missing.empty()) {
        KLOG(Sensors, Info, "[LHM] This machine exposes no {} sensors; those readings are not available",
             fmt::join(missing, ", "));
    }
}

void HardwareMonitor::Impl::DropSensors() {
    // Ready is cleared first, so a concurrent FetchSensors returns early instead of exchanging;
    // the thread sees the cleared flag once RequestReconnect wakes it.
    lhm_ready.store(false);
    PublishSnapshot(nullptr);
    RequestReconnect();
}

// ---------------------------------------------------------------------------------------------
// Sidecar start and recovery

void HardwareMonitor::Impl::InitializeLHMAsync() {
    // While a start is in progress, a second call returns at once; the sidecar thread clears the
    // flag after its first start attempt.
    if (lhm_initializing.exchange(true)) return;
    KLOG(Sensors, Debug, "[LHM] Starting asynchronous LHM initialization...");
    try {
        // A throwing or absent factory leaves lhm_wrapper_ null; the thread still runs, reports
        // the failed start and ends.
        if (options_.wrapper_factory) lhm_wrapper_ = options_.wrapper_factory();
    } catch (const std::exception& e) {
        KLOG(Sensors, Warn, "[LHM] Cannot create the sensor sidecar client: {}", e.what());
    } catch (...) {
        KLOG(Sensors, Warn, "[LHM] Cannot create the sensor sidecar client");
    }
    // The client is assigned before the thread starts, so the thread's unlocked read of
    // lhm_wrapper_ sees it.
    lhm_thread_ = platform::NamedJThread("kv-sidecar", [this](std::stop_token stop) { SidecarThread(stop); });
}

void HardwareMonitor::Impl::RequestReconnect() {
    {
        std::lock_guard lock(wake_mutex_);
        // The flag is set under wake_mutex_ before notifying, so a wakeup that falls between the
        // thread's predicate check and its wait is not lost.
        reconnect_requested_ = true;
    }
    wake_cv_.notify_all();
}

void HardwareMonitor::Impl::WaitForWork(std::stop_token& stop, std::chrono::milliseconds d) {
    std::unique_lock lock(wake_mutex_);
    // Returns on timeout, on a stop request or when the flag is set.
    wake_cv_.wait_for(lock, stop, d, [this] { return reconnect_requested_; });
    // Cleared after every wait; a request made while the thread was not waiting, for example
    // during StartOrReconnect, stays set and makes the next wait return at once.
    reconnect_requested_ = false;
}

bool HardwareMonitor::Impl::StartOrReconnect(bool first) {
    std::lock_guard lock(wrapper_mutex_);
    if (!lhm_wrapper_) return false;
    // Anything thrown while starting means "no sidecar", never the end of the service.
    try {
        // The first start uses Initialize and every later one uses Reconnect; both run under
        // wrapper_mutex_, so they never overlap an exchange.
        return first ? lhm_wrapper_->Initialize() : lhm_wrapper_->Reconnect();
    } catch (const std::exception& e) {
        KLOG(Sensors, Warn, "[LHM] Exception while starting the sensor sidecar: {}", e.what());
    } catch (...) {
        KLOG(Sensors, Warn, "[LHM] Unknown exception while starting the sensor sidecar");
    }
    return false;
}

void HardwareMonitor::Impl::SidecarThread(std::stop_token stop) {
    bool ok = StartOrReconnect(true);
    if (ok) {
        // Ready is set before the first Update, so a throwing Update is only logged and the client
        // stays ready.
        lhm_ready.store(true);
        try {
            std::lock_guard lock(wrapper_mutex_);
            lhm_wrapper_->Update();
        } catch (const std::exception& e) {
            KLOG(Sensors, Warn, "[LHM] Exception during UpdateLHMData: {}; disabling LHM temporarily",
                 e.what());
        } catch (...) {
            KLOG(Sensors, Warn, "[LHM] Unknown exception during UpdateLHMData; disabling LHM temporarily");
        }
        KLOG(Sensors, Debug, "[LHM] LHM initialization completed; sensors now available");
    } else {
        KLOG(Sensors, Debug, "[LHM] LHM initialization failed - running with PDH only");
    }
    // Cleared whether or not the first start succeeded, so status readers see the attempt end.
    lhm_initializing.store(false);
    if (!lhm_wrapper_) return;  // nothing could ever be brought back

    // Keeps the sidecar available: after a lost connection or a failed start, try again with a
    // doubling pause.
    auto backoff = options_.reconnect_initial;
    // Set after a lost connection so the first retry skips the pause.
    bool just_dropped = false;
    while (!stop.stop_requested()) {
        if (lhm_ready.load()) {
            // While ready, the thread sleeps up to an hour or until RequestReconnect; a wake with
            // ready still set loops back to sleep.
            WaitForWork(stop, 1h);
            if (stop.stop_requested()) break;
            if (lhm_ready.load()) continue;
            backoff = options_.reconnect_initial;
            just_dropped = true;  // a lost connection is retried at once, then with pauses
        }
        // After a failed first start, the first retry waits reconnect_initial.
        if (!just_dropped) WaitForWork(stop, backoff);
        just_dropped = false;
        if (stop.stop_requested()) break;
        if (StartOrReconnect(false)) {
            lhm_ready.store(true);
            KLOG(Sensors, Info, "[LHM] Sensor sidecar available again");
            backoff = options_.reconnect_initial;
        } else {
            KLOG(Sensors, Info, "[LHM] Sensor sidecar still not available; next attempt in {} ms",
                 std::min(backoff * 2, options_.reconnect_max).count());
            // With the defaults of 2000 and 60000 ms, the pauses run 2000, 4000, 8000, 16000,
            // 32000, then 60000 each time; a success resets them to 2000.
            backoff = std::min(backoff * 2, options_.reconnect_max);
        }
    }
}

}  // namespace korvalis::hardware
