#include "system_monitor_thread_safe.h"

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::SystemMonitoring {

using Database::DbOperationsHandler;
using Database::DbResult;

bool SystemMonitorThreadSafe::SaveSoftwareChangesAsync(const std::vector<SoftwareChange>& changes) const {
    if (db_handler_ == nullptr) return false;
    if (changes.empty()) return true;
    DbOperationsHandler* handler = db_handler_;
    DbResult queued = handler->QueueWriteOperation(
        [handler, changes]() {
            // Each row stands on its own: a failed one (logged by the facade) does not stop the rest.
            for (const SoftwareChange& c : changes) {
                handler->SaveSoftwareChange(c.change_id, c.timestamp, c.change_type, c.software_name,
                                            c.version_before, c.version_after, c.publisher, c.size_bytes,
                                            c.install_location);
            }
        },
        "Unknown");
    if (!queued.success) {
        KLOG(Sensors, Error, "[SOFTWARE_MONITOR] Could not queue {} software changes: {}", changes.size(),
             queued.message);
    }
    return queued.success;
}

bool SystemMonitorThreadSafe::SavePerformanceDegradationAsync(const std::string& change_id, double cpu_impact,
                                                              double memory_impact, double disk_impact,
                                                              double overall_score) const {
    if (db_handler_ == nullptr) return false;
    DbOperationsHandler* handler = db_handler_;
    DbResult queued = handler->QueueWriteOperation(
        [handler, change_id, cpu_impact, memory_impact, disk_impact, overall_score]() {
            handler->SavePerformanceDegradation(change_id, cpu_impact, memory_impact, disk_impact,
                                                overall_score);
        },
        "Unknown");
    if (!queued.success) {
        KLOG(Sensors, Error, "[SOFTWARE_MONITOR] Could not queue degradation event {}: {}", change_id,
             queued.message);
    }
    return queued.success;
}

}  // namespace Korvalis::SystemMonitoring
