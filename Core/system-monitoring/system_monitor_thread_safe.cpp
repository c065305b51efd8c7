/*
 * Turns each save request into one closure on the database write queue and returns only whether
 * queuing succeeded. Each closure captures its own copy of the arguments and of the handler
 * address, then runs later on the writer thread. For a list of software changes, the closure
 * writes every row, counts the failures and returns one combined DbResult, which the queue passes
 * to the optional `stored` callback. A refused queue is logged here; row failures show up only in
 * that returned result.
 */
#include "system_monitor_thread_safe.h"

#include <fmt/format.h>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::SystemMonitoring {

using Database::DbOperationsHandler;
using Database::DbResult;

bool SystemMonitorThreadSafe::SaveSoftwareChangesAsync(const std::vector<SoftwareChange>& changes,
                                                       Stored stored) const {
    if (db_handler_ == nullptr) return false;
    if (changes.empty()) return true;
    DbOperationsHandler* handler = db_handler_;
    // `changes` is captured by value and `handler` as a plain pointer, so the task uses neither
    // the caller's vector nor `this` when it runs.
    DbResult queued = handler->QueueWriteOperation(
        [handler, changes]() {
            // Each row stands on its own: a failed one does not stop the rest.
            std::size_t failed = 0;
            DbResult first_failure;
            for (const SoftwareChange& c : changes) {
                DbResult r = handler->SaveSoftwareChange(c.change_id, c.timestamp, c.change_type,
                                                         c.software_name, c.version_before, c.version_after,
                                                         c.publisher, c.size_bytes, c.install_location);
                // The post-increment keeps only the first failure. For example, if rows 2 and 5 of
                // 5 fail, the result reads "2 of 5 software changes not stored: " followed by row
                // 2's message, with row 2's error code.
                if (!r.success && failed++ == 0) first_failure = r;
            }
            if (failed > 0) {
                return DbResult::Fail(fmt::format("{} of {} software changes not stored: {}", failed,
                                                  changes.size(), first_failure.message),
                                      first_failure.error_code);
            }
            // Reached only when all rows succeeded, so rows_affected equals the list length.
            return DbResult::Ok(static_cast<std::int32_t>(changes.size()));
        },
        "SoftwareMonitor:SaveChanges", DbOperationsHandler::WriteMode::Standalone, std::move(stored));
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
            // Degradation events use the queue's default write mode and no completion callback, so
            // a failed write here is seen only in the queue's counters.
            return handler->SavePerformanceDegradation(change_id, cpu_impact, memory_impact, disk_impact,
                                                       overall_score);
        },
        "SoftwareMonitor:SaveDegradation");
    if (!queued.success) {
        KLOG(Sensors, Error, "[SOFTWARE_MONITOR] Could not queue degradation event {}: {}", change_id,
             queued.message);
    }
    return queued.success;
}

}  // namespace Korvalis::SystemMonitoring
