// What the telemetry service asks of storage: whether the database is ready, the hand-off of
// the hardware inventory to its history, and the process source of the alert capture.
#pragma once

#include <memory>
#include <vector>

#include "Core/database/alert_process_source.h"
#include "Core/hardware-monitoring/inventory/hardware_info.h"

namespace korvalis::service {

class IHardwareSource;

class ITelemetryStorage {
  public:
    virtual ~ITelemetryStorage() = default;
    virtual bool IsDatabaseReady() = 0;
    // Hands the inventory to the history, which stores it when it differs from the newest
    // stored one. True when the hand-off was accepted (a stored or unchanged inventory).
    virtual bool StoreInventory(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                const hardware::MemoryInfo& memory,
                                const std::vector<hardware::DiskInfo>& disks) = 0;
    // Points the alert capture at `source` (null to clear). Clearing returns only after a
    // capture that is using the previous source has finished.
    virtual void SetAlertProcessSource(Korvalis::Database::AlertProcessSource* source) = 0;
};

// Storage through the process-wide database handler and the inventory history.
std::shared_ptr<ITelemetryStorage> CreateDatabaseTelemetryStorage();

// The alert capture's view of the hardware source's process lists.
class HardwareAlertProcessSource : public Korvalis::Database::AlertProcessSource {
  public:
    explicit HardwareAlertProcessSource(IHardwareSource& hardware) : hardware_(hardware) {}
    std::vector<Korvalis::Database::AlertProcessRecord> GetTopProcesses(int view, int count) override;
    std::vector<Korvalis::Database::AlertProcessRecord> GetTopNetworkProcesses(int count) override;
    std::vector<Korvalis::Database::AlertProcessRecord> GetTopDiskProcesses(int count) override;

  private:
    IHardwareSource& hardware_;
};

}  // namespace korvalis::service
