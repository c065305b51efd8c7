/*
 * Turns two samples of system activity read under a root directory into performance-counter style
 * figures. Collect moves the latest sample into the previous slot and stores a new one with its
 * steady-clock time and a fresh meminfo map. The getters then pass that pair and the time between
 * them to ComputePdhMemoryCounters or ComputePdhSystemCounters. All Impl state is guarded by
 * mutex_, and Collect does nothing until Initialize has found proc/stat readable; Shutdown closes
 * it again. Rates need two collections, so before the second one they read 0, while sizes and
 * counts already show the latest sample.
 */
#include "Core/hardware-monitoring/inventory/pdh_monitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "Core/shared-utils/logger.h"
#include "platform/files.h"

namespace korvalis::hardware {
namespace {

// MiB() multiplies each meminfo value by this, so a value of 2097152 reads as 2.0.
constexpr double kMiB = 1.0 / 1048576.0;

// Per-second rate of a counter between two samples. It is 0 when either reading is missing, when
// the counter went backwards, or when no positive time elapsed. For example, 1000 then 1500 over
// 0.5 s gives 1000.0.
double Rate(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b, double seconds) {
    if (!a || !b || *b < *a || seconds <= 0.0) return 0.0;
    return static_cast<double>(*b - *a) / seconds;
}

// Same guards as Rate but returns the raw increase, so a missing or decreasing counter adds 0 to a
// CPU share.
std::uint64_t Delta(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (!a || !b || *b < *a) return 0;
    return *b - *a;
}

// A missing key reads 0 instead of failing, so absent meminfo fields simply give zero sizes.
double MiB(const std::map<std::string, std::uint64_t>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? 0.0 : static_cast<double>(it->second) * kMiB;
}

}  // namespace

// Rates come from the sample pair and the interval; every size comes only from the meminfo map
// passed in.
PDHMemoryCounters ComputePdhMemoryCounters(const platform::SystemActivitySample& before,
                                           const platform::SystemActivitySample& after, double seconds,
                                           const std::map<std::string, std::uint64_t>& meminfo) {
    PDHMemoryCounters c;
    c.pageFaultsPerSec = Rate(before.page_faults, after.page_faults, seconds);
    // Faults resolved from the page cache have no counter of their own here.
    c.cacheFaultsPerSec = 0.0;
    // Major faults, which needed a disk read, stand in for page reads; swapped-out pages stand in
    // for page writes.
    c.pageReadsPerSec = Rate(before.major_faults, after.major_faults, seconds);
    c.pageWritesPerSec = Rate(before.swap_out_pages, after.swap_out_pages, seconds);
    const double modified = MiB(meminfo, "Dirty") + MiB(meminfo, "Writeback");
    const double cache = MiB(meminfo, "Buffers") + MiB(meminfo, "Cached");
    c.modifiedPageListMB = modified;
    // Standby is buffers plus cache minus the modified part, clamped at 0: with 100 cached and 120
    // modified it reads 0, not -20.
    c.standbyCacheCoreMB = std::max(0.0, cache - modified);
    // MemAvailable is preferred; MemFree is used only when that key is absent.
    c.availableMB = MiB(meminfo, meminfo.count("MemAvailable") ? "MemAvailable" : "MemFree");
    c.committedMB = MiB(meminfo, "Committed_AS");
    c.commitLimitMB = MiB(meminfo, "CommitLimit");
    // Reclaimable slab fills the paged pool and unreclaimable slab fills the nonpaged pool.
    c.poolPagedMB = MiB(meminfo, "SReclaimable");
    c.poolNonpagedMB = MiB(meminfo, "SUnreclaim");
    return c;
}

PDHSystemCounters ComputePdhSystemCounters(const platform::SystemActivitySample& before,
                                           const platform::SystemActivitySample& after, double seconds) {
    PDHSystemCounters c;
    // Counts come from the later sample only, and are saturated at UINT32_MAX so a larger 64-bit
    // value cannot wrap. A missing count reads 0.
    c.handleCount =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(after.open_files.value_or(0), UINT32_MAX));
    c.threadCount =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(after.threads.value_or(0), UINT32_MAX));
    c.contextSwitchesPerSec = Rate(before.context_switches, after.context_switches, seconds);
    c.systemCallsPerSec = 0.0;  // no system-wide system call counter
    // Shares are fractions of the total CPU tick delta. When that delta is 0 (one sample passed
    // twice), all three percentages stay 0 rather than dividing by zero. For example, total 1000,
    // irq 20, softirq 30 and system 150 give 2%, 3% and 20%.
    const std::uint64_t total = Delta(before.cpu_total, after.cpu_total);
    if (total > 0) {
        const double t = static_cast<double>(total);
        const auto irq = static_cast<double>(Delta(before.cpu_irq, after.cpu_irq));
        const auto softirq = static_cast<double>(Delta(before.cpu_softirq, after.cpu_softirq));
        const auto system = static_cast<double>(Delta(before.cpu_system, after.cpu_system));
        c.interruptPercent = std::min(100.0, irq / t * 100.0);
        c.dpcPercent = std::min(100.0, softirq / t * 100.0);
        // Privileged time counts interrupt and softirq ticks as well as system ticks, and each
        // share is capped at 100.
        c.privilegedPercent = std::min(100.0, (system + irq + softirq) / t * 100.0);
    }
    return c;
}

// open gates Collect. previous and current hold the last two successful samples with their times,
// and meminfo belongs to current. samples counts successful collections, telling the getters
// whether a real previous sample exists.
class PDHMonitor::Impl {
  public:
    bool open = false;
    platform::SystemActivitySample previous;
    platform::SystemActivitySample current;
    std::chrono::steady_clock::time_point previous_time{};
    std::chrono::steady_clock::time_point current_time{};
    std::map<std::string, std::uint64_t> meminfo;
    int samples = 0;
};

PDHMonitor::PDHMonitor(std::filesystem::path root)
    : root_(std::move(root)), impl_(std::make_unique<Impl>()) {}

PDHMonitor::~PDHMonitor() = default;

// The lock covers only the probe and the open flag. It must be released before Collect, which
// takes the non-recursive mutex_ itself and would deadlock otherwise.
bool PDHMonitor::Initialize() {
    {
        std::lock_guard lock(mutex_);
        platform::FileError err;
        if (!platform::ReadFileBounded(root_ / "proc/stat", 1 << 20, &err)) {
            KLOG(Sensors, Error, "Failed to open PDH query: {}", -err.code);
            impl_->open = false;
            return false;
        }
        impl_->open = true;
    }
    // Two collections 100 ms apart give the getters an interval at once. Their results are not
    // checked, so Initialize returns true even if both fail.
    Collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Collect();
    return true;
}

bool PDHMonitor::Collect() {
    std::lock_guard lock(mutex_);
    if (!impl_->open) return false;
    platform::SystemActivitySample sample;
    std::map<std::string, std::uint64_t> meminfo;
    // A failed read leaves both stored samples and the count untouched.
    if (!platform::ReadSystemActivity(root_, sample, &meminfo)) return false;
    // After the first call, previous is still a default sample with a zero time point; samples < 2
    // in the getters keeps it out of any figure.
    impl_->previous = impl_->current;
    impl_->previous_time = impl_->current_time;
    impl_->current = std::move(sample);
    impl_->current_time = std::chrono::steady_clock::now();
    impl_->meminfo = std::move(meminfo);
    ++impl_->samples;
    return true;
}

PDHMemoryCounters PDHMonitor::GetMemoryCounters() const {
    std::lock_guard lock(mutex_);
    if (impl_->samples == 0) return {};
    // With only one sample there is no interval, so seconds is 0 and every rate reads 0, while
    // sizes still come from meminfo.
    const double seconds =
        impl_->samples < 2
            ? 0.0
            : std::chrono::duration<double>(impl_->current_time - impl_->previous_time).count();
    return ComputePdhMemoryCounters(impl_->previous, impl_->current, seconds, impl_->meminfo);
}

PDHSystemCounters PDHMonitor::GetSystemCounters() const {
    std::lock_guard lock(mutex_);
    if (impl_->samples == 0) return {};
    // Passing the single sample twice fills the counts, but every delta and therefore every
    // percentage is 0.
    if (impl_->samples < 2) return ComputePdhSystemCounters(impl_->current, impl_->current, 0.0);
    const double seconds = std::chrono::duration<double>(impl_->current_time - impl_->previous_time).count();
    return ComputePdhSystemCounters(impl_->previous, impl_->current, seconds);
}

// Only clears the flag. Stored samples stay readable by the getters, but Collect returns false
// until Initialize succeeds again.
void PDHMonitor::Shutdown() {
    std::lock_guard lock(mutex_);
    impl_->open = false;
}

}  // namespace korvalis::hardware
