// Queues the software monitor's records onto the single database writer thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Core/database/db_result.h"
#include "software_types.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::SystemMonitoring {

// Holds only the storage facade's address; each task carries that address itself, so a task
// that runs after the wrapper is gone is still sound.
class SystemMonitorThreadSafe {
  public:
    explicit SystemMonitorThreadSafe(Database::DbOperationsHandler* db_handler) : db_handler_(db_handler) {}

    // Receives on the writer thread whether a queued task's rows were stored.
    using Stored = std::function<void(const Database::DbResult&)>;

    // One task for the whole list. False when nothing could be queued (no facade, or the write
    // queue refused the task); an empty list queues nothing and returns true. `stored` learns
    // the outcome (rows_affected: rows stored) once the task ran.
    bool SaveSoftwareChangesAsync(const std::vector<SoftwareChange>& changes, Stored stored = {}) const;
    // One task for one degradation event. False when it could not be queued.
    bool SavePerformanceDegradationAsync(const std::string& change_id, double cpu_impact,
                                         double memory_impact, double disk_impact,
                                         double overall_score) const;

    Database::DbOperationsHandler* Handler() const { return db_handler_; }

  private:
    Database::DbOperationsHandler* db_handler_;
};

}  // namespace Korvalis::SystemMonitoring
