#include "process_monitor.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Core/shared-utils/logger.h"
#include "platform/memory_status.h"
#include "platform/memory_tuning.h"

namespace korvalis::hardware {

namespace {

std::int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Due(std::int64_t now, std::int64_t stamp, std::int64_t intervalMs) {
    return stamp == std::numeric_limits<std::int64_t>::min() || (now - stamp) / 1'000'000 >= intervalMs;
}

}  // namespace

ProcessMonitor::ProcessMonitor() : ProcessMonitor(Options{}) {}

ProcessMonitor::ProcessMonitor(Options options)
    : root_(options.root),
      table_(options.processTable ? std::move(options.processTable)
                                  : platform::CreateProcfsProcessTable(root_)),
      clock_(options.clock ? std::move(options.clock) : Clock(SteadyNow)),
      pdhFactory_(std::move(options.pdhFactory)),
      gpuFactory_(std::move(options.gpuFactory)),
      networkFactory_(std::move(options.networkFactory)),
      analyzerFactory_(std::move(options.analyzerFactory)) {
    const std::filesystem::path root = root_;
    if (!pdhFactory_) pdhFactory_ = [root] { return std::make_unique<PDHMonitor>(root); };
    if (!gpuFactory_)
        gpuFactory_ = [root] {
            return std::make_unique<D3DKMTGpuMonitor>(platform::CreateDrmGpuProcessStats(root));
        };
    if (!networkFactory_) networkFactory_ = [] { return std::make_unique<NetworkProcessMonitor>(); };
    if (!analyzerFactory_) analyzerFactory_ = [] { return std::make_unique<ProcessSecurityAnalyzer>(); };
    securityAnalyzer_ = analyzerFactory_();
}

ProcessMonitor::~ProcessMonitor() {
    if (initialized_) Shutdown();
    securityAnalyzer_.reset();
}

bool ProcessMonitor::Initialize() {
    KLOG(Sensors, Info, "[ProcessMonitor] Starting initialization...");
    if (initialized_) {
        KLOG(Sensors, Info, "[ProcessMonitor] Already initialized");
        return true;
    }
    processorCount_ = std::max<std::uint32_t>(1, table_->ProcessorCount());
    ticksPerSecond_ = std::max<std::uint64_t>(1, table_->TicksPerSecond());
    KLOG(Sensors, Info, "[ProcessMonitor] Detected {} processors", processorCount_);

    // A stopped analyzer cannot restart; a new start gets a new one.
    if (analyzerStopped_ || !securityAnalyzer_) {
        securityAnalyzer_ = analyzerFactory_();
        analyzerStopped_ = false;
    }

    KLOG(Sensors, Info, "[ProcessMonitor] Creating PDH monitor...");
    pdhMonitor_ = pdhFactory_();
    if (pdhMonitor_ && pdhMonitor_->Initialize()) {
        KLOG(Sensors, Info, "[ProcessMonitor] PDH monitor initialized successfully");
    } else {
        KLOG(Sensors, Warn,
             "[ProcessMonitor] PDH monitor failed to initialize - some process CPU data may be unavailable");
        pdhMonitor_.reset();
    }

    KLOG(Sensors, Info, "[ProcessMonitor] Creating D3DKMT GPU monitor...");
    gpuMonitor_ = gpuFactory_();
    if (gpuMonitor_ && gpuMonitor_->Initialize()) {
        KLOG(Sensors, Info, "[ProcessMonitor] D3DKMT GPU monitor initialized successfully");
    } else {
        // Normal on machines without a DRM GPU device: said at INFO, not as a warning at every start.
        KLOG(Sensors, Info,
             "[ProcessMonitor] D3DKMT GPU monitor failed to initialize - GPU data will be unavailable");
        gpuMonitor_.reset();
    }

    KLOG(Sensors, Info, "[ProcessMonitor] Creating Network Process monitor...");
    std::unique_ptr<NetworkProcessMonitor> network = networkFactory_();
    if (network && network->Start()) {
        KLOG(Sensors, Info, "[ProcessMonitor] Network Process monitor initialized successfully");
        // Under the view lock: readers of the network view tell it that someone looks.
        std::lock_guard lock(viewMutex_);
        networkMonitor_ = std::move(network);
    } else {
        KLOG(Sensors, Warn,
             "[ProcessMonitor] Network Process monitor failed to initialize - Network data will be "
             "unavailable");
    }

    RefreshProcessList();
    initialized_ = true;
    KLOG(Sensors, Info, "[ProcessMonitor] Performing initial update to populate views...");
    Update();
    KLOG(Sensors, Info, "[ProcessMonitor] Initialized successfully");
    return true;
}

void ProcessMonitor::Update() {
    if (!initialized_) return;
    const auto started = std::chrono::steady_clock::now();
    const std::int32_t count = ++updateCount_;
    const std::int64_t now = clock_();

    if (lastListRefresh_ == kNever || now - lastListRefresh_ >= 5'000'000'000) {
        RefreshProcessList();
        lastListRefresh_ = now;
    }
    if (Due(now, lastCpuUpdate_, 1000)) {
        UpdateCpuUsage();
        lastCpuUpdate_ = now;
    }
    // After the CPU slice, whose run-time reads tell which processes cannot have moved a byte.
    if (Due(now, lastDiskUpdate_, 1000)) {
        UpdateDiskUsage();
        lastDiskUpdate_ = now;
    }
    if (Due(now, lastMemoryUpdate_, 1500)) {
        UpdateMemoryUsage();
        lastMemoryUpdate_ = now;
    }
    if (Due(now, lastGpuUpdate_, 1500)) {
        UpdateGpuUsage();
        lastGpuUpdate_ = now;
    }
    RebuildViews();
    // Bursts elsewhere in the service (model training, large answers) leave free pages inside
    // the heap that the allocator keeps resident; hand them back twice a minute.
    if (lastMemoryRelease_ == kNever || now - lastMemoryRelease_ >= 30'000'000'000) {
        platform::ReleaseFreeMemory();
        lastMemoryRelease_ = now;
    }

    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (ms > 500) {
        KLOG(Sensors, Warn, "[ProcessMonitor] Update #{} took {}ms (parallel execution)", count, ms);
    } else if (count % 120 == 0) {
        KLOG(Sensors, Debug, "[ProcessMonitor] Update #{} completed in {}ms (parallel execution)", count, ms);
    }
}

void ProcessMonitor::Shutdown() {
    if (!initialized_) return;
    if (securityAnalyzer_) securityAnalyzer_->Stop();
    analyzerStopped_ = true;
    processTable_.clear();
    if (pdhMonitor_) {
        pdhMonitor_->Shutdown();
        pdhMonitor_.reset();
    }
    if (gpuMonitor_) {
        gpuMonitor_->Shutdown();
        gpuMonitor_.reset();
    }
    std::unique_ptr<NetworkProcessMonitor> network;
    {
        std::lock_guard lock(viewMutex_);
        network = std::move(networkMonitor_);
    }
    network.reset();  // stops and joins its poll thread, outside the view lock
    lastListRefresh_ = lastCpuUpdate_ = lastDiskUpdate_ = lastMemoryUpdate_ = lastGpuUpdate_ = kNever;
    lastSystemTimes_.reset();
    initialized_ = false;
    KLOG(Sensors, Info, "[ProcessMonitor] Shutdown complete");
}

void ProcessMonitor::UpdateCpuUsage() {
    double interruptPercent = 0.0;
    if (pdhMonitor_) {
        pdhMonitor_->Collect();
        interruptPercent = std::clamp(pdhMonitor_->GetSystemCounters().interruptPercent, 0.0, 100.0);
    }
    // The machine's counters are read with the processes', so the idle share covers the same
    // second as their figures and, as the load figure does, counts every process: also those
    // that started and ended between two list refreshes.
    const std::optional<platform::CpuJiffies> times = table_->SystemCpuTimes();
    double sum = 0.0;
    bool renamed = false;  // a process recreated under its pid, or running another program now
    std::optional<std::optional<double>> uptime;  // read once, when a first figure needs it
    for (auto& [pid, e] : processTable_) {
        if (pid == 0) continue;
        if (pid == kInterruptsPid) {
            e.cpuPercent = interruptPercent;
            sum += e.cpuPercent;
            continue;
        }
        if (!e.hasHandle || e.exited) {
            if (e.exited) e.cpuPercent = 0.0;
            sum += e.cpuPercent;
            continue;
        }
        // A process of one thread that has not run since its last stat read (most of a machine's
        // processes, most of the time) keeps its times, name and image: the cheap schedstat read
        // stands for the stat read, and the figures come out as the stat read would make them.
        std::uint64_t runTime = 0;
        bool sameProcess = false;
        const bool haveRunTime = e.singleThread && table_->ReadMainThreadRunTime(pid, runTime, sameProcess) ==
                                                       platform::ProcReadStatus::Ok;
        if (haveRunTime && sameProcess) {
            e.runTimeReadAt = updateCount_;
            e.runTimeSeenNs = runTime;
        }
        if (haveRunTime && sameProcess && e.runTimeKnown && e.cpuMeasured && runTime == e.lastRunTimeNs) {
            e.currentAtUpdate = updateCount_;
            const std::int64_t t = clock_();
            if ((t - e.lastSampleTime) / 1'000'000 > 0) {
                e.lastSampleTime = t;
                e.cpuPercent = 0.0;  // no tick since the last sample
            }
            sum += e.cpuPercent;
            continue;
        }
        const platform::ProcReadStatus st = table_->ReadStat(pid, statScratch_);
        e.runTimeKnown = false;
        if (st == platform::ProcReadStatus::Ok && statScratch_.startTime == e.startTime) {
            e.singleThread = statScratch_.numThreads == 1 && !statScratch_.IsZombie();
            e.runTimeKnown = e.singleThread && haveRunTime;
            e.lastRunTimeNs = runTime;
            e.kernelThread = statScratch_.IsKernelThread();
            e.currentAtUpdate = updateCount_;
        }
        if (st == platform::ProcReadStatus::Gone) {
            e.exited = true;  // its times no longer grow
            e.cpuPercent = 0.0;
        } else if (st == platform::ProcReadStatus::Ok && statScratch_.startTime != e.startTime) {
            // The pid now names another process: nothing of the old entry carries over.
            e = CreateEntry(pid, statScratch_, clock_());
            renamed = true;
        } else if (st == platform::ProcReadStatus::Ok) {
            // After an exec (a shell that became the program it started) or a rename, the name
            // and path follow what the process runs now.
            if (statScratch_.comm != e.comm || statScratch_.startStack != e.startStack) {
                ReadIdentity(pid, statScratch_, e);
                renamed = true;
            }
            MeasureCpu(e, statScratch_, clock_(), uptime);
        }
        sum += e.cpuPercent;
    }
    if (auto idle = processTable_.find(0); idle != processTable_.end()) {
        if (!times) {
            // Without the machine's counters, the rest of what the listed processes used.
            idle->second.cpuPercent = std::clamp(100.0 - sum, 0.0, 100.0);
        } else if (lastSystemTimes_ && times->Total() > lastSystemTimes_->Total()) {
            idle->second.cpuPercent = 100.0 - platform::UsagePercent(*lastSystemTimes_, *times);
        }
    }
    if (times) lastSystemTimes_ = times;
    if (renamed) FillParentNames();
}

void ProcessMonitor::MeasureCpu(ProcessEntry& e, const platform::PidStat& stat, std::int64_t t,
                                std::optional<std::optional<double>>& uptime) {
    // A window this short holds a tick or two at most: one tick more or less in it would swing
    // the figure between nothing and the whole machine.
    constexpr std::int64_t kShortestWindowMs = 500;
    const double tickMs = 1000.0 / static_cast<double>(ticksPerSecond_);
    const std::uint64_t total = stat.utime + stat.stime;
    const std::uint64_t previous = e.lastUserTime + e.lastKernelTime;
    const std::int64_t elapsedMs = (t - e.lastSampleTime) / 1'000'000;
    // Threads that ended within the window may have run in it too.
    const std::uint32_t threads = std::max<std::uint32_t>({1, e.threads, stat.numThreads});
    e.threads = std::max<std::uint32_t>(1, stat.numThreads);
    double busyMs = 0.0;
    double windowMs = 0.0;
    if (!e.cpuMeasured && elapsedMs < kShortestWindowMs) {
        // First seen a moment ago (a new process, or the service's first pass): the figure is over
        // the process's own lifetime, which holds every tick it has used.
        if (!uptime) uptime = table_->UptimeSeconds();
        if (!*uptime) return;  // nothing measured yet; the next pass has a whole window
        const double lifetimeMs = **uptime * 1000.0 - static_cast<double>(stat.startTime) * tickMs;
        busyMs = static_cast<double>(total) * tickMs;
        windowMs = std::max({lifetimeMs, static_cast<double>(elapsedMs), tickMs});
    } else {
        if (elapsedMs <= 0) return;
        busyMs = static_cast<double>(total >= previous ? total - previous : 0) * tickMs;
        windowMs = static_cast<double>(elapsedMs);
    }
    const double share = 100.0 * std::min(threads, processorCount_) / processorCount_;
    const double cpu = busyMs / windowMs * 100.0 / processorCount_;
    e.cpuPercent = std::clamp(cpu, 0.0, share);
    e.cpuMeasured = true;
    e.lastUserTime = stat.utime;
    e.lastKernelTime = stat.stime;
    e.lastSampleTime = t;
}

void ProcessMonitor::UpdateDiskUsage() {
    for (auto& [pid, e] : processTable_) {
        if (!e.hasHandle || e.exited) continue;
        // The kernel counts a process's storage bytes only while one of its threads runs (in the
        // calls that read, dirty or submit them). A process of one thread whose run time has not
        // moved since the last io read has the counters it had then: nothing to read.
        const bool runTimeNow = e.runTimeReadAt == updateCount_;
        if (e.ioKnown && e.ioRunTimeKnown && runTimeNow && e.runTimeSeenNs == e.ioRunTimeNs) {
            platform::PidIo same;
            same.readBytes = e.lastReadBytes;
            same.writeBytes = e.lastWriteBytes;
            MeasureDisk(e, same, clock_());
            continue;
        }
        // Kept open only for a process read at every sample: of several threads, or one seen
        // running since its last reading. One that mostly sleeps is read a few times, then skipped.
        const bool readEverySample = !e.singleThread || e.ioRunTimeKnown;
        const std::int64_t t = clock_();
        const platform::ProcReadStatus st = table_->ReadIo(pid, ioScratch_, readEverySample);
        if (st != platform::ProcReadStatus::Ok) {
            // Not measured, rather than 0; a later reading starts over.
            e.ioKnown = e.ioRunTimeKnown = e.diskMeasured = false;
            e.diskReadRate = e.diskWriteRate = 0.0;
            continue;
        }
        if (MeasureDisk(e, ioScratch_, t)) {
            e.ioRunTimeKnown = runTimeNow;
            e.ioRunTimeNs = e.runTimeSeenNs;
        }
    }
}

bool ProcessMonitor::MeasureDisk(ProcessEntry& e, const platform::PidIo& io, std::int64_t t) {
    if (e.ioKnown) {
        if (t <= e.lastIoTime) return false;
        if (io.readBytes < e.lastReadBytes || io.writeBytes < e.lastWriteBytes) {
            // Counters of one process never fall: these are not the ones the last reading saw.
            e.diskMeasured = false;
            e.diskReadRate = e.diskWriteRate = 0.0;
        } else {
            const double seconds = static_cast<double>(t - e.lastIoTime) / 1e9;
            e.diskReadRate = static_cast<double>(io.readBytes - e.lastReadBytes) / seconds;
            e.diskWriteRate = static_cast<double>(io.writeBytes - e.lastWriteBytes) / seconds;
            e.diskMeasured = true;
        }
    }
    e.ioKnown = true;
    e.lastReadBytes = io.readBytes;
    e.lastWriteBytes = io.writeBytes;
    e.lastIoTime = t;
    return true;
}

void ProcessMonitor::UpdateMemoryUsage() {
    // Without swap no process has swapped pages, and statm gives the resident figures from the
    // same counters as status at a fraction of the kernel's cost of rendering status.
    const bool noSwap = noSwap_;
    for (auto& [pid, e] : processTable_) {
        if (pid == 0) {
            e.workingSetMB = e.privateBytesMB = e.privateWorkingSetMB = 0;
            continue;
        }
        if (!e.hasHandle || e.exited) continue;
        if (e.kernelThread && e.currentAtUpdate == updateCount_) {
            e.workingSetMB = e.privateBytesMB = e.privateWorkingSetMB = 0;  // what its statm says
            continue;
        }
        platform::ProcReadStatus st = platform::ProcReadStatus::Error;
        if (noSwap) st = table_->ReadStatm(pid, statusScratch_);
        if (st == platform::ProcReadStatus::Error || st == platform::ProcReadStatus::Malformed)
            st = table_->ReadStatus(pid, statusScratch_);
        if (st == platform::ProcReadStatus::Gone) {
            e.exited = true;
            continue;
        }
        if (st != platform::ProcReadStatus::Ok) continue;  // keep the previous figures
        const platform::PidStatus& s = statusScratch_;
        if (!s.vmRssKb) {
            // Kernel threads and zombies hold no user memory.
            e.workingSetMB = e.privateBytesMB = e.privateWorkingSetMB = 0;
            continue;
        }
        e.workingSetMB = *s.vmRssKb >> 10;
        if (s.rssAnonKb) {
            e.privateWorkingSetMB = *s.rssAnonKb >> 10;
            e.privateBytesMB = (*s.rssAnonKb + s.vmSwapKb.value_or(0)) >> 10;
        } else {
            e.privateWorkingSetMB = e.privateBytesMB = 0;  // this kernel does not say
        }
    }
}

std::string ProcessMonitor::FormatRunningTime(std::uint64_t seconds) {
    const std::uint64_t h = seconds / 3600;
    const std::uint64_t m = (seconds % 3600) / 60;
    const std::uint64_t s = seconds % 60;
    std::string out;
    auto part = [&out](std::uint64_t value, char unit) {
        if (!out.empty()) out.push_back(' ');
        out.append(std::to_string(value));
        out.push_back(unit);
    };
    if (h > 0) part(h, 'h');
    if (m > 0) part(m, 'm');
    if (s > 0 || out.empty()) part(s, 's');
    return out;
}

void ProcessMonitor::UpdateGpuUsage() {
    auto clear = [this] {
        for (auto& [pid, e] : processTable_) {
            e.gpuPercent = 0.0;
            e.gpuDedicatedMB = 0.0;
            e.gpuCommittedMB = 0.0;
            e.gpuEngine.clear();
        }
    };
    if (!gpuMonitor_) {
        clear();
        return;
    }
    try {
        std::vector<GpuProcessInfo> samples = gpuMonitor_->GetProcessGpuUsage();
        clear();
        for (const GpuProcessInfo& g : samples) {
            auto it = processTable_.find(g.pid);
            if (it == processTable_.end()) continue;
            ProcessEntry& e = it->second;
            e.gpuPercent = g.gpuPercent;
            e.gpuDedicatedMB = static_cast<double>(g.dedicatedBytes) / 1024.0 / 1024.0;
            e.gpuCommittedMB = (static_cast<double>(g.dedicatedBytes) + static_cast<double>(g.sharedBytes)) /
                               1024.0 / 1024.0;
            const std::uint64_t seconds = g.runningTime / 10'000'000;
            if (!g.engine.empty() && seconds >= 1 && seconds <= 31'536'000) {
                e.gpuEngine = g.engine + " / " + FormatRunningTime(seconds);
            } else {
                e.gpuEngine = g.engine;
            }
        }
    } catch (const std::exception& ex) {
        KLOG(Sensors, Error, "[ProcessMonitor] Exception in UpdateGpuUsage: {}", ex.what());
    } catch (...) {
        KLOG(Sensors, Error, "[ProcessMonitor] Unknown exception in UpdateGpuUsage");
    }
}

}  // namespace korvalis::hardware
