/*
 * Builds the system memory record by layering sources in a fixed order. OS memory status read
 * under a root comes first, then the module summary that BuildMemoryModuleSummary produced once
 * from the detector. A valid summary's installed total replaces the OS total, and used and usage
 * are recomputed against it. Performance counters then add pool, committed and cached figures. The
 * sidecar's memory load fills the percentage only when the OS read failed. Both functions catch
 * std::exception and return what they hold.
 */
#include "Core/hardware-monitoring/inventory/memory_info.h"

#include <algorithm>
#include <cmath>

#include "Core/hardware-monitoring/inventory/pdh_monitor.h"
#include "Core/hardware-monitoring/inventory/wmi_memory_detector.h"
#include "platform/memory_status.h"

namespace korvalis::hardware {
namespace {

// Shifting right by 20 floors bytes to whole MiB, so 1610612736 bytes becomes 1536. Values past
// INT32_MAX saturate instead of wrapping negative in the cast.
std::int32_t Mb(std::uint64_t bytes) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(bytes >> 20, INT32_MAX));
}

// NaN and infinities become 0. Clamping first keeps the double-to-int cast within range, and the
// cast then drops the fraction toward zero, so 1023.9 becomes 1023.
std::int32_t Truncate(double mb) {
    if (!std::isfinite(mb)) return 0;
    return static_cast<std::int32_t>(std::clamp(mb, -2147483648.0, 2147483647.0));
}

}  // namespace

// If Initialize or PopulateMemoryInfo fails, the default summary with valid false comes back.
MemoryModuleSummary BuildMemoryModuleSummary(WMIMemoryDetector& detector) {
    MemoryModuleSummary summary;
    try {
        if (!detector.Initialize()) return summary;
        MemoryInfo info;
        if (!detector.PopulateMemoryInfo(info)) return summary;
        summary.modules = info.modules;
        summary.module_count = info.module_count;
        summary.bank_count = info.bank_count;
        summary.memory_type = info.memory_type;
        summary.memory_speed = info.memory_speed;
        summary.manufacturer = info.memory_manufacturer;
        summary.form_factor = info.memory_form_factor;
        summary.total_mb = info.total_mb;
        summary.valid = true;
    } catch (const std::exception&) {
        // A fresh summary is returned on an exception, so no half-copied fields survive with valid
        // still false.
        return MemoryModuleSummary{};
    }
    return summary;
}

MemoryInfo GetMemoryInfoFromMonitor(const MemoryModuleSummary& summary, PDHMonitor* pdh,
                                    const SensorSnapshot& sensors, const std::filesystem::path& root) {
    MemoryInfo info;
    try {
        const auto status = platform::ReadMemoryStatus(root);
        if (status) {
            info.total_mb = Mb(status->total_phys);
            info.available_mb = Mb(status->avail_phys);
            // With the full fixture this gives 16236 - 9000 = 7236 MiB used.
            info.used_mb = info.total_mb - info.available_mb;
            info.usage_percent = info.total_mb > 0 ? static_cast<double>(info.used_mb) /
                                                         static_cast<double>(info.total_mb) * 100.0
                                                   : 0.0;
            // The page-file figures are the commit limit and the available commit, so the commit
            // limit of 24932040 kB becomes 24347 MiB.
            info.page_file_total_mb = Mb(status->commit_limit);
            info.page_file_available_mb = Mb(status->avail_commit);
            info.page_file_used_mb = info.page_file_total_mb - info.page_file_available_mb;
            info.swap_total_mb = Mb(status->swap_total);
            // MemoryStatusFromMemInfo reports swap_free no larger than swap_total (its tests turn
            // 1024/4096 into 1024/1024), so this difference does not wrap.
            info.swap_used_mb = Mb(status->swap_total - status->swap_free);
            info.data_source = DataSource::PDH;
        }
        if (summary.valid) {
            info.modules = summary.modules;
            info.module_count = summary.module_count;
            info.bank_count = summary.bank_count;
            info.memory_type = summary.memory_type;
            info.memory_speed = summary.memory_speed;
            info.memory_manufacturer = summary.manufacturer;
            info.memory_form_factor = summary.form_factor;
            // The installed total replaces the OS total. With 16384 installed and 9000 available,
            // used becomes 7384 instead of 7236.
            if (summary.total_mb > 0) {
                info.total_mb = summary.total_mb;
                // Without OS figures nothing is known about use; leave used and usage at 0.
                if (status) {
                    // max keeps used at 0 if the available figure ever exceeds the installed
                    // total.
                    info.used_mb = std::max(0, info.total_mb - info.available_mb);
                    info.usage_percent =
                        static_cast<double>(info.used_mb) / static_cast<double>(info.total_mb) * 100.0;
                }
            }
        }
        if (pdh) {
            // The collection result is not checked. If it fails, the counters keep whatever the
            // monitor last held, which is zero for a monitor that never sampled.
            pdh->Collect();
            const auto c = pdh->GetMemoryCounters();
            info.paged_pool_mb = Truncate(c.poolPagedMB);
            info.nonpaged_pool_mb = Truncate(c.poolNonpagedMB);
            info.committed_mb = Truncate(c.committedMB);
            // Cached is the sum of the modified page list and the standby cache. The fixture test
            // expects 3584 MiB.
            info.cached_mb = Truncate(c.modifiedPageListMB + c.standbyCacheCoreMB);
        }
        // The sidecar reads /proc/meminfo at another moment: its load stands in only where this
        // read failed, so the percentage always matches the used and total figures beside it.
        if (sensors && !status) {
            for (const auto& s : sensors->memory) {
                // Only a sensor typed "Load" and named exactly "Memory" counts; "Memory Used" and
                // "Data" entries are ignored. If several match, the last one wins.
                if (s.Type == "Load" && s.Name == "Memory") info.usage_percent = s.Value;
            }
        }
    } catch (const std::exception&) {
        // Allocation failure only; the record built so far is returned.
    }
    return info;
}

}  // namespace korvalis::hardware
