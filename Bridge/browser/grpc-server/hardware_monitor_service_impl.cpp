/*
 * Runs a background collector thread that builds one TelemetrySnapshot per cycle from the hardware
 * source, publishes it under latest_mutex_ for the getters, and pushes it to an event sink. Every
 * few seconds the same cycle also feeds the learning-engine intake and the history, and once a
 * minute it may store the hardware inventory. Slow sections (disk, motherboard, processes,
 * network) live in SnapshotCache slots. These are refreshed either by tasks posted to runners or
 * by read-through with a lifetime, and SlotHold gates each slot's data. Initialize must run before
 * any collection happens, and Shutdown stops and joins the thread. A per-section failure bitmask
 * logs a section's first failure at Error and its repeats at Debug.
 */
#include "hardware_monitor_service_impl.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "Core/shared-utils/active_views.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "crash_log.h"
#include "platform/thread_name.h"
#include "proto/proto_json.h"
#include "stream_monitor.h"
#include "telemetry_population.h"

namespace korvalis::service {

using korvalis::TelemetrySnapshot;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// The dashboard view always uses this fixed period, whatever the configured hardware poll interval
// is.
constexpr milliseconds kDashboardPeriod{1950};
// Bounds for both poll settings: a configured poll of 50 becomes 100, and one of 100000 becomes
// 60000.
constexpr std::uint32_t kPollMin = 100;
constexpr std::uint32_t kPollMax = 60000;
// Taken off the clamped poll interval in CollectorPeriod, leaving time for the cycle's own work.
constexpr milliseconds kPollDeduction{50};
constexpr milliseconds kShortestSleep{100};
// A disk slot older than this forces a disk task even when the view does not show disks.
constexpr milliseconds kDiskSlotStale{60000};
// A 5 s spacing shared by the alerts push, the CHE summary push, and the engine and history feed.
constexpr nanoseconds kEventSpacing{5'000'000'000};
// Inventory is attempted at most once per this many seconds, and only while the database reports
// ready.
constexpr std::int64_t kInventorySpacingSeconds = 60;
// After this many gated checks without a detected GPU, the inventory is stored anyway.
constexpr std::int32_t kInventoryChecksWithoutGpu = 3;
// Only the first this many inventory checks are logged, which keeps the debug log short.
constexpr std::int32_t kLoggedInventoryChecks = 20;
// The engine's batch: the busiest processes by processor, the largest holders of memory and the
// largest disk writers (picked from the disk list's busiest, which is ordered by reads and writes).
constexpr std::size_t kCheProcessCount = 10;
// Memory holders asked for in the engine batch (ordering 2 of GetTopProcesses).
constexpr std::size_t kCheHolderCount = 5;
constexpr std::size_t kCheWriterCount = 5;
// Size of the disk-activity list that the writers are chosen from.
constexpr std::size_t kCheDiskPool = 64;
// Process count for snapshot process lists, used for both the processor and the memory ordering.
constexpr std::size_t kSnapshotProcessCount = 15;
// Age above which GetCachedDiskInfo re-reads the drives rather than only refreshing rates; the
// comparison is strict, so this is effectively 20 s.
constexpr nanoseconds kDiskCacheLifetime{19'999'999'999};
constexpr nanoseconds kNetworkSlotLifetime{949'999'999};
// Read-through lifetime of the process slot, about 1.5 s.
constexpr nanoseconds kProcessSlotLifetime{1'499'999'999};
// A copy of the published snapshot that takes longer than about 6 ms is logged as slow.
constexpr nanoseconds kSlowSensorCopy{5'999'999};
constexpr seconds kSummaryInterval{60};

// Truncates toward zero, so 1999 µs gives 1.
template <typename D>
std::int64_t WholeMs(D d) {
    return duration_cast<milliseconds>(d).count();
}

// Maps a Section value, cast to int by the callers, to its key in the snapshot. There is no bounds
// check, so the index must lie in 0..6.
const char* SectionKey(int section) {
    static const char* const kKeys[] = {"CPU",         "GPU",     "Memory",   "Storage",
                                        "Motherboard", "Network", "Processes"};
    return kKeys[section];
}

// Same indexing as SectionKey: the prefix for failure log lines, followed by the reason.
const char* SectionErrorText(int section) {
    static const char* const kTexts[] = {
        "Error collecting CPU telemetry: ",         "Error collecting GPU telemetry: ",
        "Error collecting Memory telemetry: ",      "Error collecting Disk telemetry: ",
        "Error collecting Motherboard telemetry: ", "Error collecting Network telemetry: ",
        "Error collecting Process telemetry: "};
    return kTexts[section];
}

// A non-blocking probe. An invalid future, whether default-built or moved from, counts as not
// ready, so calling this on an empty pending_disk never throws.
bool IsReady(const std::future<TelemetrySnapshot>& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Logs and rethrows, so a source that fails to build makes the default constructor throw rather
// than run without hardware.
std::unique_ptr<IHardwareSource> CreateLiveHardware() {
    KLOG(GrpcServer, Debug, "[DEBUG] HardwareMonitorServiceImpl constructor called");
    KLOG(GrpcServer, Debug, "[DEBUG] Creating HardwareMonitor...");
    try {
        auto source = CreateHardwareMonitorSource();
        KLOG(GrpcServer, Debug, "[DEBUG] HardwareMonitor created successfully");
        return source;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "Failed to create hardware monitor: {}", e.what());
        throw;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slot gate

HardwareMonitorServiceImpl::SlotHold::SlotHold(SnapshotCache& slot) : slot_(slot) {
    // Acquires the slot for exclusive use of data and updated_at, and waits until no other holder
    // remains. The mutex is released after the state flip, so a holder may run a long build while
    // other threads block only in the wait.
    std::unique_lock lock(slot_.mutex);
    slot_.cv.wait(lock, [this] { return slot_.state == 0; });
    slot_.state = -1;
}

// The state is reset under the mutex, then one waiter is woken to claim the slot.
HardwareMonitorServiceImpl::SlotHold::~SlotHold() {
    {
        std::lock_guard lock(slot_.mutex);
        slot_.state = 0;
    }
    slot_.cv.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Construction, start and stop

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl()
    : HardwareMonitorServiceImpl(CreateLiveHardware(), CreateDatabaseTelemetryStorage()) {
    // The delegating constructor runs first with the live source and database storage. The
    // injecting constructor does not set history_, so other instances get one only through
    // SetTelemetryHistory.
    history_ = CreateDatabaseTelemetryHistory();
}

// Every hook the caller left empty gets a real default, so the rest of the class can call clocks,
// settings and peers without null checks.
HardwareMonitorServiceImpl::HardwareMonitorServiceImpl(std::unique_ptr<IHardwareSource> hardware,
                                                       std::shared_ptr<ITelemetryStorage> storage,
                                                       TelemetryServiceOptions options)
    : options_(std::move(options)), hardware_monitor_(std::move(hardware)), storage_(std::move(storage)) {
    if (!options_.steady_now) options_.steady_now = [] { return std::chrono::steady_clock::now(); };
    if (!options_.system_now) options_.system_now = [] { return std::chrono::system_clock::now(); };
    if (!options_.settings)
        options_.settings = [] { return Korvalis::ConfigManager::GetInstance().GetSettings(); };
    if (!options_.peers) options_.peers = korvalis::platform::CreatePeerIdentity();
    // Captures this and calls options_.settings() at each call, so it follows later settings. It
    // must come after the settings default is filled in.
    if (!options_.admin_group) options_.admin_group = [this] { return options_.settings().admin_group; };
    // The alert source refers to *hardware_monitor_, so it exists only when a source was given,
    // and it must not outlive it.
    if (hardware_monitor_) alert_source_ = std::make_unique<HardwareAlertProcessSource>(*hardware_monitor_);
    start_time_ = SteadyNow();
}

// Shutdown joins the collector first, so the collector posts no new refresh while the tasks
// already queued are awaited.
HardwareMonitorServiceImpl::~HardwareMonitorServiceImpl() {
    Shutdown();
    WaitForRefreshTasks();
}

// The logger stamps every line; messages carry no time of their own.
bool HardwareMonitorServiceImpl::Initialize() {
    const auto t0 = SteadyNow();
    try {
        // A second call while the thread runs returns true without repeating any setup.
        if (collector_thread_.joinable()) return true;
        KLOG(GrpcServer, Debug, "[STARTUP] Initializing hardware monitor...");
        if (storage_ && alert_source_) storage_->SetAlertProcessSource(alert_source_.get());
        // Without a working source no thread is started; the alert source may already be
        // registered with storage, and Shutdown clears it.
        if (!hardware_monitor_ || !hardware_monitor_->IsInitialized()) {
            LogCrashInfo("Failed to initialize hardware monitor", nullptr);
            KLOG(GrpcServer, Error, "Failed to initialize hardware monitor");
            return false;
        }
        KLOG(GrpcServer, Debug, "[DEBUG] Hardware monitor ready for CHE integration");
        KLOG(GrpcServer, Debug, "[STARTUP] Hardware monitor initialized in {}ms", WholeMs(SteadyNow() - t0));
        KLOG(GrpcServer, Debug, "[STARTUP] Starting background cache initialization...");
        // Disk and motherboard slot refreshes are queued before the thread starts, so their data
        // may be ready by the first cycles.
        TriggerDiskUpdate();
        TriggerMotherboardUpdate();
        // Both flags are set before the thread exists, so the collector's loop condition is
        // already true on its first check.
        running_ = true;
        collector_running_ = true;
        collector_thread_ =
            platform::NamedThread("kv-collector", &HardwareMonitorServiceImpl::BackgroundCollector, this);
        KLOG(GrpcServer, Debug, "[BACKGROUND] Sensor collection thread started");
        KLOG(GrpcServer, Debug, "[STARTUP] Service initialization completed in {}ms",
             WholeMs(SteadyNow() - t0));
        return true;
    } catch (const std::exception& e) {
        LogCrashInfo("Exception during hardware monitor initialization", &e);
        KLOG(GrpcServer, Error, "Exception during hardware monitor initialization: {}", e.what());
    } catch (...) {
        LogCrashInfo("Unknown exception during hardware monitor initialization", nullptr);
        KLOG(GrpcServer, Error, "Unknown exception during hardware monitor initialization");
    }
    return false;
}

// Can be called more than once: the join is guarded by joinable, and clearing flags twice does
// nothing new.
void HardwareMonitorServiceImpl::Shutdown() {
    // Storage must stop reading processes through us before anything goes away.
    if (storage_) {
        try {
            storage_->SetAlertProcessSource(nullptr);
        } catch (...) {
        }
    }
    running_ = false;
    {
        // Cleared under stop_mutex_ because the collector's wait predicate reads it under that
        // lock; this way the notify cannot fall between its check and its sleep.
        std::lock_guard lock(stop_mutex_);
        collector_running_ = false;
    }
    stop_cv_.notify_all();
    // Skips the join when Shutdown runs on the collector thread itself, since a thread cannot join
    // itself.
    if (collector_thread_.joinable() && collector_thread_.get_id() != std::this_thread::get_id()) {
        collector_thread_.join();
        KLOG(GrpcServer, Debug, "[BACKGROUND] Sensor collection thread stopped");
    }
}

void HardwareMonitorServiceImpl::SetEventSink(std::shared_ptr<ITelemetryEventSink> sink) {
    // Swapped under sink_mutex_. PushEvents copies the pointer, so a sink replaced mid-push stays
    // alive until that push ends.
    std::lock_guard lock(sink_mutex_);
    event_sink_ = std::move(sink);
}

void HardwareMonitorServiceImpl::SetCheIntake(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake) {
    che_feed_.SetIntake(std::move(intake));
}

void HardwareMonitorServiceImpl::SetTelemetryHistory(std::shared_ptr<ITelemetryHistory> history) {
    std::lock_guard lock(history_mutex_);
    history_ = std::move(history);
}

std::shared_ptr<ITelemetryHistory> HardwareMonitorServiceImpl::History() {
    // Returns a copy of the pointer, so recording happens outside history_mutex_.
    std::lock_guard lock(history_mutex_);
    return history_;
}

// ---------------------------------------------------------------------------------------------
// Active view

static_assert(korvalis::util::kActiveViewNames.size() ==
              static_cast<std::size_t>(HardwareMonitorServiceImpl::ActiveView::Motherboard) + 1);

// Any value past the name table falls back to "dashboard", the same name the collector treats as
// the default view.
const char* HardwareMonitorServiceImpl::ActiveViewText(ActiveView view) {
    const auto index = static_cast<std::size_t>(view);
    return index < korvalis::util::kActiveViewNames.size() ? korvalis::util::kActiveViewNames[index].data()
                                                           : "dashboard";
}

// Returns a std::string copy, so the name stays valid after view_mutex_ is released.
std::string HardwareMonitorServiceImpl::GetActiveViewName() const {
    std::lock_guard lock(view_mutex_);
    return ActiveViewText(active_view_);
}

void HardwareMonitorServiceImpl::SetActiveViewValue(ActiveView view) {
    std::lock_guard lock(view_mutex_);
    active_view_ = view;
}

// The example numbers trace through the steps: a 1000 ms poll gives 950 ms, a 50 ms poll is
// clamped to 100 and gives 100 (50 raised to the floor), and a 100000 ms poll gives 59950 ms. The
// dashboard view ignores the poll and returns 1950.
milliseconds HardwareMonitorServiceImpl::CollectorPeriod(ActiveView view, std::uint32_t hardware_poll_ms) {
    if (view == ActiveView::Dashboard) return kDashboardPeriod;
    const milliseconds poll{std::clamp(hardware_poll_ms, kPollMin, kPollMax)};
    return std::max(poll - kPollDeduction, kShortestSleep);
}

// ---------------------------------------------------------------------------------------------
// Refresh tasks and snapshot builders

void HardwareMonitorServiceImpl::StartRefresh(util::TaskRunner& runner, SnapshotCache& slot,
                                              std::function<TelemetrySnapshot()> build, const char* what) {
    // pending_mutex guards only queued and pending, never the slot's data, which SlotHold guards.
    std::lock_guard lock(slot.pending_mutex);
    // A refresh already waiting to start reads the figures of its own start: a second one would
    // only repeat it, and a slow source would pile them up.
    if (slot.queued) return;
    slot.queued = true;
    // pending is replaced by the newest task's future, and WaitForRefreshTasks waits on that one.
    slot.pending = runner.Post([this, &slot, build = std::move(build), what] {
        {
            // queued is cleared as the task starts, not when it ends. A trigger during a slow
            // build therefore queues exactly one more refresh, which reads newer figures.
            std::lock_guard started(slot.pending_mutex);
            slot.queued = false;
        }
        try {
            // The build runs without the slot held, so readers keep getting the old data. Only the
            // swap of data and time holds the SlotHold.
            TelemetrySnapshot fresh = build();
            SlotHold hold(slot);
            slot.data = std::move(fresh);
            slot.updated_at = SteadyNow();
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "[ERROR] {} background update failed: {}", what, e.what());
        } catch (...) {
            KLOG(GrpcServer, Error, "[ERROR] {} background update failed: unknown exception", what);
        }
    });
}

// Disk refreshes get their own runner, while motherboard and process refreshes share
// refresh_runner_.
void HardwareMonitorServiceImpl::TriggerDiskUpdate() {
    StartRefresh(
        disk_runner_, disk_cache_, [this] { return MakeDiskSnapshot(); }, "Disk");
}

void HardwareMonitorServiceImpl::TriggerMotherboardUpdate() {
    StartRefresh(
        refresh_runner_, motherboard_cache_, [this] { return MakeMotherboardSnapshot(); }, "Motherboard");
}

void HardwareMonitorServiceImpl::TriggerProcessUpdate() {
    StartRefresh(
        refresh_runner_, process_cache_, [this] { return MakeProcessSnapshot(); }, "Process");
}

// The network slot is in the list even though it is only read through, so its pending future may
// be invalid; valid() is checked before waiting.
void HardwareMonitorServiceImpl::WaitForRefreshTasks() {
    for (SnapshotCache* slot : {&disk_cache_, &motherboard_cache_, &network_cache_, &process_cache_}) {
        std::shared_future<void> pending;
        {
            std::lock_guard lock(slot->pending_mutex);
            pending = slot->pending;
        }
        // Waited for outside the lock: a task takes it when it starts.
        if (pending.valid()) pending.wait();
    }
}

// Goes through GetCachedDiskInfo, so within the cache lifetime only the rates are re-sampled, not
// the whole drive list.
TelemetrySnapshot HardwareMonitorServiceImpl::MakeDiskSnapshot() {
    TelemetrySnapshot s;
    SetSnapshotTime(&s, options_.system_now());
    PopulateStorageTelemetry(&s);
    return s;
}

TelemetrySnapshot HardwareMonitorServiceImpl::MakeMotherboardSnapshot() {
    TelemetrySnapshot s;
    SetSnapshotTime(&s, options_.system_now());
    PopulateMotherboardTelemetry(&s);
    return s;
}

// Unlike the other builders, this sets no snapshot time.
TelemetrySnapshot HardwareMonitorServiceImpl::MakeNetworkSnapshot() {
    TelemetrySnapshot s;
    PopulateNetworkTelemetry(&s);
    return s;
}

TelemetrySnapshot HardwareMonitorServiceImpl::MakeProcessSnapshot() {
    TelemetrySnapshot s;
    SetSnapshotTime(&s, options_.system_now());
    // Processes are re-sampled before the top list is read, so the list reflects this build rather
    // than an older sample.
    if (hardware_monitor_) hardware_monitor_->UpdateProcesses();
    PopulateMultiViewProcessTelemetry(&s);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Population steps

void HardwareMonitorServiceImpl::PopulateCpuTelemetry(TelemetrySnapshot* s) {
    // Dereferences the source with no null check. The Populate steps are meant for GuardedStep,
    // which turns thrown errors into an unavailable section.
    FillCpuTelemetry(hardware_monitor_->GetCpuInfo(), s);
}

void HardwareMonitorServiceImpl::PopulateGpuTelemetry(TelemetrySnapshot* s) {
    FillGpuTelemetry(hardware_monitor_->GetGpuInfo(), s);
}

void HardwareMonitorServiceImpl::PopulateMemoryTelemetry(TelemetrySnapshot* s) {
    FillMemoryTelemetry(hardware_monitor_->GetMemoryInfo(), s);
}

void HardwareMonitorServiceImpl::PopulateStorageTelemetry(TelemetrySnapshot* s) {
    // Storage data comes through the disk info cache, not straight from the source.
    FillStorageTelemetry(GetCachedDiskInfo(), s);
}

void HardwareMonitorServiceImpl::PopulateMotherboardTelemetry(TelemetrySnapshot* s) {
    // Motherboard reads are timed: every read is logged at Debug, and reads over 500 ms also get a
    // Warn.
    const auto t0 = SteadyNow();
    hardware::MotherboardInfo info = hardware_monitor_->GetMotherboardInfo();
    const std::int64_t n = WholeMs(SteadyNow() - t0);
    KLOG(GrpcServer, Debug, "[MOTHERBOARD] GetMotherboardInfo took {}ms", n);
    if (n > 500) KLOG(GrpcServer, Warn, "[WARNING] GetMotherboardInfo took {}ms", n);
    FillMotherboardTelemetry(info, s);
}

void HardwareMonitorServiceImpl::PopulateNetworkTelemetry(TelemetrySnapshot* s) {
    // Tolerates a missing source by leaving the snapshot without adapters.
    if (!hardware_monitor_) return;
    auto adapters = hardware_monitor_->GetNetworkAdapters();
    KLOG(GrpcServer, Debug, "[PopulateNetworkTelemetry] Found {} network adapters", adapters.size());
    if (FillNetworkTelemetry(adapters, s) == 0)
        KLOG(GrpcServer, Debug, "[NETWORK] No network adapters found");
}

void HardwareMonitorServiceImpl::PopulateProcessTelemetry(TelemetrySnapshot* s) {
    // Orderings 0 and 2 are the processor and memory orders, as the engine batch constants'
    // comment uses them.
    auto by_cpu = hardware_monitor_->GetTopProcesses(0, kSnapshotProcessCount);
    auto by_memory = hardware_monitor_->GetTopProcesses(2, kSnapshotProcessCount);
    FillProcessTelemetry(by_cpu, by_memory, s);
}

// Not run through GuardedStep, so a failed summary marks no section and logs only at Debug.
void HardwareMonitorServiceImpl::PopulateSystemTelemetry(TelemetrySnapshot* s) {
    try {
        FillSystemSummary(hardware_monitor_->GetSystemSummary(), s);
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Debug, "[BACKGROUND] Uptime and process count not read: {}", e.what());
    }
}

void HardwareMonitorServiceImpl::PopulateMultiViewProcessTelemetry(TelemetrySnapshot* s) {
    // Fills only the processor-ordered list; no memory-ordered list is produced on this path.
    for (const auto& p : hardware_monitor_->GetTopProcesses(0, kSnapshotProcessCount)) {
        ConvertProcessInfo(p, s->add_top_processes());
    }
    KLOG(GrpcServer, Debug, "    [MULTI-VIEW] DEPRECATED: Using CPU-prioritized fallback - ");
    KLOG(
        GrpcServer, Debug,
        "    [MULTI-VIEW] RECOMMENDATION: Use separate GetCpuProcesses() and GetMemoryProcesses() endpoints");
}

// Each section owns one bit of failing_sections_; for example, Gpu as index 1 uses bit 0b10. The
// section is marked unavailable in the snapshot whether or not the failure is a repeat.
void HardwareMonitorServiceImpl::NoteSectionFailure(Section section, TelemetrySnapshot* s,
                                                    const std::string& reason) {
    const int index = static_cast<int>(section);
    bool repeated = false;
    {
        std::lock_guard lock(failure_mutex_);
        // Test and set happen under one lock, so two threads failing the same section together log
        // only one Error.
        repeated = (failing_sections_ & (1u << index)) != 0;
        failing_sections_ |= 1u << index;
    }
    if (repeated) {
        KLOG(GrpcServer, Debug, "{}{}", SectionErrorText(index), reason);
    } else {
        KLOG(GrpcServer, Error, "{}{}", SectionErrorText(index), reason);
    }
    MarkSectionUnavailable(s, SectionKey(index), reason);
}

// Runs one Populate step through a member pointer. It returns false if the step threw, and true
// otherwise.
bool HardwareMonitorServiceImpl::GuardedStep(Section section, TelemetrySnapshot* s,
                                             void (HardwareMonitorServiceImpl::*step)(TelemetrySnapshot*)) {
    try {
        (this->*step)(s);
    } catch (const std::exception& e) {
        NoteSectionFailure(section, s, e.what());
        return false;
    } catch (...) {
        NoteSectionFailure(section, s, "unknown exception");
        return false;
    }
    const int index = static_cast<int>(section);
    bool recovered = false;
    {
        std::lock_guard lock(failure_mutex_);
        // On success the bit is cleared, and a section that had been failing logs one Info line on
        // recovery.
        recovered = (failing_sections_ & (1u << index)) != 0;
        failing_sections_ &= ~(1u << index);
    }
    if (recovered) KLOG(GrpcServer, Info, "[BACKGROUND] {} telemetry available again", SectionKey(index));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Disk information cache

std::vector<hardware::DiskInfo> HardwareMonitorServiceImpl::GetCachedDiskInfo() {
    std::lock_guard lock(disk_info_mutex_);
    const auto t = SteadyNow();
    // An empty cache also forces a read, so a source that reports no drives is re-read on every
    // call. For example, read at 0 s, a call at 15 s only refreshes rates, and a call at 21 s
    // re-reads everything.
    if (t - disk_info_time_ > kDiskCacheLifetime || disk_info_cache_.empty()) {
        const auto t0 = SteadyNow();
        auto fresh = hardware_monitor_->GetDiskInfo();
        disk_info_cache_ = std::move(fresh);
        // Stamped with the time before the read, so the lifetime counts from the start of the slow
        // call.
        disk_info_time_ = t;
        const std::int64_t took = WholeMs(SteadyNow() - t0);
        if (took > 3000) {
            KLOG(GrpcServer, Error, "[DISK] Disk info collection took {}ms", took);
        } else if (took > 300) {
            KLOG(GrpcServer, Warn, "[DISK] Disk info collection took {}ms", took);
        }
    } else {
        // Volumes and SMART stay cached; the rates are sampled on every read so they are never
        // older than the snapshot that shows them.
        hardware_monitor_->RefreshDiskRates(disk_info_cache_);
    }
    // Returns a copy, so callers use the list after the mutex is released.
    return disk_info_cache_;
}

std::size_t HardwareMonitorServiceImpl::RefreshDiskData() {
    // Unlike the snapshot paths, this reports a missing source to the caller by throwing.
    if (!hardware_monitor_) throw std::runtime_error("Hardware monitor not available");
    std::size_t volumes = 0;
    {
        // The storage builder keeps its counters: rates go on across the rebuild, never from 0.
        std::lock_guard lock(disk_info_mutex_);
        disk_info_cache_ = hardware_monitor_->GetDiskInfo();
        disk_info_time_ = SteadyNow();
        volumes = disk_info_cache_.size();
    }
    KLOG(GrpcServer, Info, "[DISK] Drives re-read on request: {} volumes", volumes);
    TriggerDiskUpdate();  // the next frames show the list just read
    return volumes;
}

// ---------------------------------------------------------------------------------------------
// Full collection and in-process getters

TelemetrySnapshot HardwareMonitorServiceImpl::CollectCurrentTelemetry() {
    TelemetrySnapshot s;
    // Seconds-only timestamp, unlike the collector's snapshots.
    SetSnapshotTime(&s, options_.system_now(), /*with_nanos=*/false);
    GuardedStep(Section::Cpu, &s, &HardwareMonitorServiceImpl::PopulateCpuTelemetry);
    GuardedStep(Section::Gpu, &s, &HardwareMonitorServiceImpl::PopulateGpuTelemetry);
    GuardedStep(Section::Memory, &s, &HardwareMonitorServiceImpl::PopulateMemoryTelemetry);
    GuardedStep(Section::Storage, &s, &HardwareMonitorServiceImpl::PopulateStorageTelemetry);
    GuardedStep(Section::Motherboard, &s, &HardwareMonitorServiceImpl::PopulateMotherboardTelemetry);
    GuardedStep(Section::Network, &s, &HardwareMonitorServiceImpl::PopulateNetworkTelemetry);
    PopulateSystemTelemetry(&s);
    const auto t = SteadyNow();
    const bool ok =
        GuardedStep(Section::Processes, &s, &HardwareMonitorServiceImpl::PopulateProcessTelemetry);
    // A failed process step reports 0 ms rather than the time spent failing.
    const std::int64_t d = ok ? WholeMs(SteadyNow() - t) : 0;
    KLOG(GrpcServer, Debug, "Service updates: processes={}ms", d);
    return s;
}

// Serves the collector's last published snapshot as a copy. Before the first publish it builds a
// small CPU-and-memory snapshot whose steps are unguarded, so their exceptions reach the caller.
TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentSensors() {
    const auto start = SteadyNow();
    // has_latest_ is set only after the first snapshot is stored under latest_mutex_, so once it
    // reads true the copy below is never empty.
    if (has_latest_.load()) {
        TelemetrySnapshot copy;
        {
            std::lock_guard lock(latest_mutex_);
            copy = latest_snapshot_;
        }
        const auto elapsed = SteadyNow() - start;
        if (elapsed > kSlowSensorCopy) {
            KLOG(GrpcServer, Debug, "[SENSORS] Response time: {}ms (slow copy?)", WholeMs(elapsed));
        }
        return copy;
    }
    KLOG(GrpcServer, Debug, "[SENSORS] No background data yet - collecting minimal instant data...");
    TelemetrySnapshot s;
    SetSnapshotTime(&s, options_.system_now());
    PopulateCpuTelemetry(&s);
    PopulateMemoryTelemetry(&s);
    return s;
}

// The JSON is cached per published generation and rebuilt only when the collector has published
// since the last build. Conversion runs under latest_mutex_, so the collector's publish waits for
// it.
google::protobuf::util::Status HardwareMonitorServiceImpl::GetCurrentSensorsJson(std::string* json) {
    if (has_latest_.load()) {
        std::lock_guard lock(latest_mutex_);
        if (latest_json_generation_ != latest_generation_) {
            latest_json_.clear();
            auto status = korvalis::proto::MessageToJson(latest_snapshot_, &latest_json_);
            // The generation is not advanced on failure, so the next call tries the conversion
            // again.
            if (!status.ok()) {
                json->clear();
                return status;
            }
            latest_json_generation_ = latest_generation_;
        }
        *json = latest_json_;
        return {};
    }
    // The fallback serializes a freshly built small snapshot and does not cache it.
    return korvalis::proto::MessageToJson(GetCurrentSensors(), json);
}

// Re-samples processes on every call with no slot or lifetime. Errors are logged and the snapshot
// is returned holding only its time and any processes already added.
TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentProcesses() {
    TelemetrySnapshot s;
    SetSnapshotTime(&s, options_.system_now());
    if (hardware_monitor_) {
        try {
            hardware_monitor_->UpdateProcesses();
            PopulateMultiViewProcessTelemetry(&s);
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "Error collecting process data: {}", e.what());
        }
    }
    return s;
}

// Holds the slot across the build, so concurrent readers of a stale slot wait and then reuse that
// one result rather than each building. The new data is copied into the slot and the local copy is
// returned.
TelemetrySnapshot HardwareMonitorServiceImpl::ReadThroughSlot(
    SnapshotCache& slot, nanoseconds lifetime, TelemetrySnapshot (HardwareMonitorServiceImpl::*build)()) {
    SlotHold hold(slot);
    if (SteadyNow() - slot.updated_at > lifetime) {
        TelemetrySnapshot fresh = (this->*build)();
        slot.data = fresh;
        slot.updated_at = SteadyNow();
        return fresh;
    }
    return slot.data;
}

TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedNetworkTelemetry() {
    return ReadThroughSlot(network_cache_, kNetworkSlotLifetime,
                           &HardwareMonitorServiceImpl::MakeNetworkSnapshot);
}

// The same process slot is also refreshed in the background by TriggerProcessUpdate, and both
// paths swap data only under SlotHold.
TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedProcessTelemetry() {
    return ReadThroughSlot(process_cache_, kProcessSlotLifetime,
                           &HardwareMonitorServiceImpl::MakeProcessSnapshot);
}

std::string HardwareMonitorServiceImpl::GetNetworkTelemetryJson() {
    TelemetrySnapshot s = GetCachedNetworkTelemetry();
    std::string json;
    auto status = korvalis::proto::MessageToJson(s, &json);
    // Unlike GetCurrentSensorsJson, which returns a status, this reports a conversion failure by
    // throwing.
    if (!status.ok()) throw std::runtime_error("JSON conversion failed: " + std::string(status.message()));
    return json;
}

// ---------------------------------------------------------------------------------------------
// The collector

void HardwareMonitorServiceImpl::BackgroundCollector() {
    CollectorState state = BeginCollector();
    while (collector_running_.load()) {
        const auto next_cycle = std::chrono::steady_clock::now() + RunCollectorCycle(state);
        // Between cycles the thread also ends streams whose clients stopped reading: one alone
        // has no other stream's write or newcomer to notice it.
        while (collector_running_.load() && std::chrono::steady_clock::now() < next_cycle) {
            const std::optional<milliseconds> watch = WatchStalledStreams();
            // With a cycle sleep of 950 ms and a watch interval of 200 ms, the thread wakes about
            // every 200 ms until the 950 ms have passed.
            const auto wake =
                watch ? std::min(next_cycle, std::chrono::steady_clock::now() + *watch) : next_cycle;
            std::unique_lock lock(stop_mutex_);
            // Returns at once when Shutdown clears the flag, so stopping never waits out a full
            // period.
            stop_cv_.wait_until(lock, wake, [this] { return !collector_running_.load(); });
        }
    }
    EndCollector(state);
}

// Settings are read once per thread run, so a change to the poll settings takes effect only when
// the collector restarts. If the read throws, the default-built settings are kept.
HardwareMonitorServiceImpl::CollectorState HardwareMonitorServiceImpl::BeginCollector() {
    KLOG(GrpcServer, Debug, "[BACKGROUND] Collector thread started, starting immediate collection...");
    CollectorState state;
    try {
        state.settings = options_.settings();
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "[BACKGROUND] Settings unavailable, using defaults: {}", e.what());
    }
    // The process refresh interval is clamped to the same 100..60000 ms range as the hardware
    // poll.
    state.process_interval_ms = std::clamp(state.settings.process_poll_ms, kPollMin, kPollMax);
    state.last_process_refresh = SteadyNow();
    state.first_cycle = true;
    return state;
}

void HardwareMonitorServiceImpl::EndCollector(CollectorState& state) {
    KLOG(GrpcServer, Debug, "[BACKGROUND] Collector thread exiting");
    // Drops any disk task still pending, so no result from it is merged afterwards.
    state.pending_disk = {};
}

// Posts straight to the disk runner, not through StartRefresh, so the result goes back to the
// cycle through the future and disk_cache_ is not updated.
std::future<TelemetrySnapshot> HardwareMonitorServiceImpl::StartDiskTask() {
    return disk_runner_.Post([this] { return MakeDiskSnapshot(); });
}

// A cycle runs these steps in order: population, disk merging, consumers, publish, process
// trigger, then working out the sleep. The outer catch returns the shortest sleep, so a cycle that
// throws early publishes nothing and the loop retries 100 ms later.
milliseconds HardwareMonitorServiceImpl::RunCollectorCycle(CollectorState& state) {
    try {
        const auto cycle_start = SteadyNow();
        TelemetrySnapshot snapshot;
        SetSnapshotTime(&snapshot, options_.system_now());
        try {
            // A failed sensor cycle is logged, and population still reads whatever the source
            // holds.
            hardware_monitor_->StartSensorCycle();
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "[BACKGROUND] Sensor cycle failed: {}", e.what());
        }

        // Population.
        std::future<TelemetrySnapshot> fresh_disk;
        // The first cycle keeps its disk task pending for a later cycle. It warms network and
        // motherboard on two std::async threads while CPU, memory and GPU fill the snapshot.
        if (state.first_cycle) {
            KLOG(GrpcServer, Debug, "[BACKGROUND] First collection - minimal data for instant display");
            state.pending_disk = StartDiskTask();
            // The warm-up snapshots are thrown away: they only prime the sources. Since get() is
            // never called, an exception in either is dropped.
            auto network_warmup = std::async(std::launch::async, [this] {
                platform::SetCurrentThreadName("kv-net-warmup");
                TelemetrySnapshot s;
                PopulateNetworkTelemetry(&s);
                return s;
            });
            auto board_warmup = std::async(std::launch::async, [this] {
                platform::SetCurrentThreadName("kv-board-warmup");
                TelemetrySnapshot s;
                PopulateMotherboardTelemetry(&s);
                return s;
            });
            GuardedStep(Section::Cpu, &snapshot, &HardwareMonitorServiceImpl::PopulateCpuTelemetry);
            GuardedStep(Section::Memory, &snapshot, &HardwareMonitorServiceImpl::PopulateMemoryTelemetry);
            GuardedStep(Section::Gpu, &snapshot, &HardwareMonitorServiceImpl::PopulateGpuTelemetry);
            PopulateSystemTelemetry(&snapshot);
            // Cleared before the waits, so a cycle that throws while waiting is not treated as the
            // first cycle again.
            state.first_cycle = false;
            board_warmup.wait();
            network_warmup.wait();
        } else {
            const std::string view = GetActiveViewName();
            std::int64_t age_ms = 0;
            {
                // updated_at is read under SlotHold because StartRefresh writes it from a runner
                // thread.
                SlotHold hold(disk_cache_);
                age_ms = WholeMs(SteadyNow() - disk_cache_.updated_at);
            }
            const bool stale = age_ms > kDiskSlotStale.count();
            if (stale) KLOG(GrpcServer, Debug, "[BACKGROUND] Disk cache is stale ({}ms)", age_ms);
            // Disk is collected for the dashboard or disk view, or when the slot is stale. For
            // example, view "cpu" with age 70000 ms starts a task; view "cpu" with age 10000 ms
            // skips it.
            if (view == "dashboard" || view == "disk" || stale) {
                // At most one disk task is in flight: a pending task that is not yet ready blocks
                // a new start.
                if (state.pending_disk.valid() && !IsReady(state.pending_disk)) {
                    // A disk task still runs: wait for its result instead of starting another.
                    KLOG(GrpcServer, Debug,
                         "[BACKGROUND] Disk collection still running, will check next cycle");
                } else {
                    KLOG(GrpcServer, Debug, "[BACKGROUND] Starting async disk collection (view: {})", view);
                    fresh_disk = StartDiskTask();
                }
            } else {
                KLOG(GrpcServer, Debug, "[BACKGROUND] Skipping disk collection (view: {})", view);
            }
            GuardedStep(Section::Cpu, &snapshot, &HardwareMonitorServiceImpl::PopulateCpuTelemetry);
            GuardedStep(Section::Gpu, &snapshot, &HardwareMonitorServiceImpl::PopulateGpuTelemetry);
            GuardedStep(Section::Memory, &snapshot, &HardwareMonitorServiceImpl::PopulateMemoryTelemetry);
            GuardedStep(Section::Network, &snapshot, &HardwareMonitorServiceImpl::PopulateNetworkTelemetry);
            GuardedStep(Section::Motherboard, &snapshot,
                        &HardwareMonitorServiceImpl::PopulateMotherboardTelemetry);
            PopulateSystemTelemetry(&snapshot);
        }

        // Disk data of an earlier cycle.
        bool earlier_disk_added = false;
        // The earlier cycle's disk result is merged first. Moving it out leaves pending_disk
        // invalid, and get() rethrows the task's exception as a Storage failure.
        if (IsReady(state.pending_disk)) {
            try {
                auto task = std::move(state.pending_disk);
                MergeDiskSnapshot(task.get(), &snapshot);
                KLOG(GrpcServer, Debug, "[BACKGROUND] Disk data from previous collection added");
                earlier_disk_added = true;
            } catch (const std::exception& e) {
                KLOG(GrpcServer, Error, "[BACKGROUND] Failed to get pending disk data: {}", e.what());
                NoteSectionFailure(Section::Storage, &snapshot, e.what());
            }
        }

        if (fresh_disk.valid()) {
            try {
                // Waits at most options_.disk_task_wait. A task that finishes in time is merged
                // now; otherwise it becomes pending for the next cycle.
                if (fresh_disk.wait_for(options_.disk_task_wait) == std::future_status::ready) {
                    TelemetrySnapshot disk = fresh_disk.get();
                    // When an earlier result was already merged, a ready fresh result is dropped,
                    // so the snapshot never carries two sets of devices.
                    if (earlier_disk_added) {
                        KLOG(GrpcServer, Debug,
                             "[BACKGROUND] Fresh disk data ready but skipped to avoid duplicates this cycle");
                    } else {
                        MergeDiskSnapshot(disk, &snapshot);
                        KLOG(GrpcServer, Debug, "[BACKGROUND] Fresh disk data added to snapshot");
                    }
                } else {
                    // The earlier pending task was either taken above or never existed here, so
                    // this hand-over never waits.
                    state.pending_disk = std::move(fresh_disk);
                    KLOG(GrpcServer, Debug,
                         "[BACKGROUND] Disk collection still running, will check next cycle");
                }
            } catch (const std::exception& e) {
                KLOG(GrpcServer, Error, "[BACKGROUND] Failed to get disk data: {}", e.what());
                NoteSectionFailure(Section::Storage, &snapshot, e.what());
            }
        } else {
            // With no task this cycle, the disk slot's devices are copied in. A slot without a
            // timestamp has never been filled by a build, so it is skipped.
            SlotHold hold(disk_cache_);
            if (!earlier_disk_added && disk_cache_.data.has_timestamp()) {
                for (const auto& d : disk_cache_.data.storage_devices()) *snapshot.add_storage_devices() = d;
                KLOG(GrpcServer, Debug, "[BACKGROUND] Using cached disk data");
            }
        }

        // What follows reads the cycle's snapshot before it is handed over; a failure in it must
        // not keep the cycle's figures from being published.
        try {
            // Every consumer here reads the finished snapshot. An exception from any of them,
            // including BroadcastSnapshot, skips the rest but still lets the publish below happen.
            InventoryCheck(snapshot);
            PushEvents(snapshot);

            // Learning-engine feed.
            {
                const auto now = SteadyNow();
                // The first cycle only seeds the timer, so the first engine batch and history
                // record come at the first cycle at least 5 s later.
                if (!last_che_feed_) last_che_feed_ = now;
                if (now - *last_che_feed_ >= kEventSpacing) {
                    last_che_feed_ = now;
                    SendTelemetryToCHE(snapshot);
                    if (auto history = History()) {
                        try {
                            // History shares the engine's 5 s cadence, and a failed record only
                            // logs a warning.
                            history->Record(snapshot, options_.system_now());
                        } catch (const std::exception& e) {
                            KLOG(GrpcServer, Warn, "[HISTORY] Telemetry history not recorded: {}", e.what());
                        }
                    }
                }
            }
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Error, "[BACKGROUND] Collection error: {}", e.what());
        }

        const std::int64_t elapsed = WholeMs(SteadyNow() - cycle_start);
        KLOG(GrpcServer, Debug, "[BACKGROUND] Collection completed in {}ms", elapsed);
        // Runs before the publish because the snapshot is moved out there.
        LogMinuteSummary(snapshot, elapsed);

        // Publish: the cycle's own copy is handed over, not copied.
        {
            std::lock_guard lock(latest_mutex_);
            // After the move the local snapshot is empty. Bumping the generation makes the next
            // JSON request reserialize.
            latest_snapshot_ = std::move(snapshot);
            ++latest_generation_;
        }
        // Set after the lock is released. GetCurrentSensors relies on it never being true before a
        // snapshot is stored.
        has_latest_ = true;

        // Process refresh.
        {
            const auto now = SteadyNow();
            // With a 2000 ms interval, a refresh is queued on the first cycle ending at least 2000
            // ms after the last one. StartRefresh drops it if one is already queued.
            if (WholeMs(now - state.last_process_refresh) >=
                static_cast<std::int64_t>(state.process_interval_ms)) {
                TriggerProcessUpdate();
                state.last_process_refresh = now;
            }
        }

        // Period and sleep.
        ActiveView view;
        {
            std::lock_guard lock(view_mutex_);
            view = active_view_;
        }
        const milliseconds period = CollectorPeriod(view, state.settings.hardware_poll_ms);
        // For example, period 950 and elapsed 300 give a sleep of 650. Elapsed 900 gives 50, which
        // is raised to 100. Elapsed 1200 logs the overrun and also sleeps 100.
        milliseconds sleep = period - milliseconds(elapsed);
        if (sleep < kShortestSleep) {
            if (milliseconds(elapsed) > period) {
                KLOG(GrpcServer, Debug, "[BACKGROUND] Collection took {}ms (target: {}ms)", elapsed,
                     period.count());
            }
            sleep = kShortestSleep;
        }
        return sleep;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "[BACKGROUND] Collection error: {}", e.what());
    } catch (...) {
        KLOG(GrpcServer, Error, "[BACKGROUND] Collection error: unknown exception");
    }
    return kShortestSleep;
}

// Counts every cycle and logs at most once per 60 s. The first call only seeds the timer, so the
// first line comes about a minute after the collector starts.
void HardwareMonitorServiceImpl::LogMinuteSummary(const TelemetrySnapshot& s, std::int64_t elapsed_ms) {
    const auto now = SteadyNow();
    ++cycles_since_summary_;
    if (!last_minute_summary_) last_minute_summary_ = now;
    if (now - *last_minute_summary_ < kSummaryInterval) return;
    // Returns "-" for a section the snapshot's data_sources does not name.
    auto source = [&s](const char* key) {
        auto it = s.data_sources().find(key);
        return it == s.data_sources().end() ? std::string("-") : it->second;
    };
    KLOG(GrpcServer, Info,
         "[BACKGROUND] {} snapshots in {}s; last cycle {}ms: CPU {:.1f}% ({}), RAM {:.1f}% ({}), {} GPU(s), "
         "{} "
         "volume(s), {} adapter(s), board ({})",
         cycles_since_summary_, duration_cast<seconds>(now - *last_minute_summary_).count(), elapsed_ms,
         s.cpu().utilization_percent(), source("CPU"), s.ram().utilization_percent(), source("Memory"),
         s.gpus_size(), s.storage_devices_size(), s.network_adapters_size(), source("Motherboard"));
    last_minute_summary_ = now;
    cycles_since_summary_ = 0;
}

// The first call only seeds the timer. Later calls pass the gate once 60 s have gone by and the
// database is ready. A database that is not ready leaves the timer alone, so the check runs again
// on the next cycle.
void HardwareMonitorServiceImpl::InventoryCheck(const TelemetrySnapshot& snapshot) {
    const auto now = SteadyNow();
    if (!last_inventory_check_) last_inventory_check_ = now;
    ++inventory_check_counter_;
    const std::int64_t elapsed = duration_cast<seconds>(now - *last_inventory_check_).count();
    if (inventory_check_counter_ <= kLoggedInventoryChecks) {
        KLOG(GrpcServer, Debug, "[DEBUG] DB Write Check #{}: elapsed={}s, last_write={}",
             inventory_check_counter_, elapsed,
             duration_cast<seconds>(last_inventory_check_->time_since_epoch()).count());
    }
    if (elapsed < kInventorySpacingSeconds || !storage_ || !storage_->IsDatabaseReady()) return;
    last_inventory_check_ = now;
    // Once stored, the timer still advances every 60 s, but no further store is attempted.
    if (inventory_stored_.load()) return;
    try {
        bool gpu_detected = false;
        if (snapshot.gpus_size() > 0) {
            const auto& gpu = snapshot.gpus(0);
            const std::string& id = gpu.device_id();
            // A GPU counts as detected if it has a device id other than the placeholder ids, or
            // reports some VRAM in use.
            gpu_detected =
                (!id.empty() && id != "GPU0" && id != "GPU Not Detected") || gpu.vram_usage_mb() > 0;
        }
        ++gpu_checks_;
        // Without a GPU, stores happen on the third gated check, roughly three minutes in. A store
        // that fails is retried at the next 60 s check.
        if (gpu_detected || gpu_checks_ >= kInventoryChecksWithoutGpu) {
            if (StoreInventoryToDatabase()) {
                inventory_stored_ = true;
                KLOG(GrpcServer, Debug, "Hardware inventory stored {}",
                     gpu_detected ? "with GPU data" : "after timeout");
            } else {
                KLOG(GrpcServer, Warn, "[DB] Hardware inventory not stored; retrying at the next check");
            }
        }
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "[DB] ERROR storing inventory: {}", e.what());
    } catch (...) {
        KLOG(GrpcServer, Error, "[DB] CRITICAL: Unknown exception in inventory storage!");
    }
}

// Reads fresh values from the source, not from the snapshot, including a full GetDiskInfo that
// bypasses the disk cache. Returns false when the database is not ready, when storage refuses, or
// on any exception.
bool HardwareMonitorServiceImpl::StoreInventoryToDatabase() {
    if (!storage_ || !storage_->IsDatabaseReady()) return false;
    try {
        hardware::CpuInfo cpu = hardware_monitor_->GetCpuInfo();
        hardware::GpuInfo gpu = hardware_monitor_->GetGpuInfo();
        hardware::MemoryInfo memory = hardware_monitor_->GetMemoryInfo();
        std::vector<hardware::DiskInfo> disks = hardware_monitor_->GetDiskInfo();
        if (!storage_->StoreInventory(cpu, gpu, memory, disks)) return false;
        KLOG(GrpcServer, Info, "Hardware inventory stored to database (RAM: {}MB, GPU VRAM: {}MB, Disks: {})",
             memory.total_mb, gpu.vram_total_mb, disks.size());
        return true;
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Error, "Warning: Failed to store hardware inventory: {}", e.what());
    } catch (...) {
        KLOG(GrpcServer, Error, "Warning: Failed to store hardware inventory: unknown exception");
    }
    return false;
}

void HardwareMonitorServiceImpl::PushEvents(const TelemetrySnapshot& snapshot) {
    std::shared_ptr<ITelemetryEventSink> sink;
    {
        std::lock_guard lock(sink_mutex_);
        sink = event_sink_;
    }
    if (!sink) return;
    // The snapshot goes out every cycle, while alerts and the CHE summary go out at most once per
    // 5 s each.
    sink->BroadcastSnapshot(snapshot);
    const auto now = SteadyNow();
    if (now - last_alerts_push_ >= kEventSpacing) {
        try {
            std::string json = sink->BuildAlertsJson();
            if (!json.empty()) sink->BroadcastUpdateEvent("alerts", json);
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Warn, "[SSE] Alerts broadcast error: {}", e.what());
        } catch (...) {
            KLOG(GrpcServer, Warn, "[SSE] Alerts broadcast error: unknown exception");
        }
        // The timer advances even after a failed or empty build, so a failing build is not retried
        // for another 5 s.
        last_alerts_push_ = now;
    }
    if (now - last_summary_push_ >= kEventSpacing) {
        try {
            std::string json = sink->BuildCheSummaryJson();
            if (!json.empty()) sink->BroadcastUpdateEvent("che-summary", json);
        } catch (const std::exception& e) {
            KLOG(GrpcServer, Warn, "[SSE] CHE summary broadcast error: {}", e.what());
        } catch (...) {
            KLOG(GrpcServer, Warn, "[SSE] CHE summary broadcast error: unknown exception");
        }
        last_summary_push_ = now;
    }
}

void HardwareMonitorServiceImpl::SendTelemetryToCHE(TelemetrySnapshot& snapshot) {
    // With no intake attached, no process lists are read at all.
    if (!che_feed_.HasIntake()) return;
    // The engine's batch carries the top processes beside the snapshot; the published and pushed
    // snapshots never do.
    std::vector<hardware::ProcessInfo> processes;
    try {
        // A failure in any of the three reads leaves the list empty, and the batch is still sent
        // with the snapshot.
        processes = SelectCheProcesses(hardware_monitor_->GetTopProcesses(0, kCheProcessCount),
                                       hardware_monitor_->GetTopProcesses(2, kCheHolderCount),
                                       hardware_monitor_->GetTopDiskProcesses(kCheDiskPool), kCheWriterCount);
    } catch (const std::exception& e) {
        KLOG(GrpcServer, Debug, "[CHE] Process list unavailable for this batch: {}", e.what());
    }
    che_feed_.Send(snapshot, SteadyNow(), &processes);
}

}  // namespace korvalis::service
