// The periodic maintenance threads: SMART collection, baseline recalculation, database
// cleanup, minute and daily aggregation, and the alert thread. Each ends promptly once a stop
// is requested: every wait is a condition-variable wait on the stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/database/db_result.h"
#include "Core/database/smart_data.h"

namespace Korvalis::Service {

// The storage operations the workers call.
class IMaintenanceStorage {
  public:
    virtual ~IMaintenanceStorage() = default;
    virtual std::vector<Database::DiskSmartData> BuildSmartSnapshot() = 0;
    // Queues the drives' records; `stored` later receives whether they were written.
    virtual Database::DbResult StoreSmartData(const std::vector<Database::DiskSmartData>& drives,
                                              std::function<void(const Database::DbResult&)> stored) = 0;
    virtual Database::DbResult RecalculateBaselines() = 0;
    virtual Database::DbResult CleanOldData(int days) = 0;
    virtual Database::DbResult AggregateMinuteData() = 0;
    virtual Database::DbResult AggregateToDaily() = 0;
};

// The process-wide storage facade and SMART snapshot builder.
IMaintenanceStorage& ProcessMaintenanceStorage();

// Where the SMART worker hands each drive's record for analysis (the learning engine).
class ISmartDataAnalyzer {
  public:
    virtual ~ISmartDataAnalyzer() = default;
    virtual void ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors,
                                  std::int32_t pending_sectors, std::int32_t uncorrectable_errors,
                                  std::int32_t crc_errors, std::int32_t power_on_hours,
                                  std::int32_t power_cycles, std::int32_t temperature_celsius) = 0;
};

// The process-wide analyzer the SMART worker uses; empty until the engine registers one.
void SetSmartDataAnalyzer(std::shared_ptr<ISmartDataAnalyzer> analyzer);
std::shared_ptr<ISmartDataAnalyzer> GetSmartDataAnalyzer();

// The stop flags as the workers see them.
class IWorkerSignals {
  public:
    virtual ~IWorkerSignals() = default;
    virtual bool ShutdownRequested() const = 0;
    virtual bool Running() const = 0;
    // Waits up to `d`, ending early once a stop is requested or, with `until_not_running`,
    // once the services stopped running.
    virtual void Wait(std::chrono::steady_clock::duration d, bool until_not_running) = 0;
};

// g_shutdownRequested and g_running.
IWorkerSignals& ProcessWorkerSignals();

struct WorkerTimings {
    std::chrono::steady_clock::duration smart_period = std::chrono::seconds(300);
    std::chrono::steady_clock::duration initial_wait = std::chrono::minutes(5);
    std::chrono::steady_clock::duration baseline_period = std::chrono::minutes(60);
    std::chrono::steady_clock::duration cleanup_period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration aggregation_period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration daily_period = std::chrono::hours(24);
};

// The five maintenance threads, started and joined in the order SMART, BASELINE, DB_CLEANUP,
// AGGREGATION, ALERT. The owner joins them before destroying the object.
class MaintenanceWorkers {
  public:
    MaintenanceWorkers(IMaintenanceStorage& storage, IWorkerSignals& signals, WorkerTimings timings = {});
    ~MaintenanceWorkers();
    MaintenanceWorkers(const MaintenanceWorkers&) = delete;
    MaintenanceWorkers& operator=(const MaintenanceWorkers&) = delete;

    // Starts the threads; a thread that cannot be created throws std::system_error (the
    // threads already started keep running until the stop and are joined by Join).
    void Start();
    // Joins every started thread, in start order.
    void Join();

    // The thread bodies; each returns once a stop is requested.
    void SmartLoop();
    void BaselineLoop();
    void CleanupLoop();
    void AggregationLoop();
    void AlertLoop();

  private:
    void SmartPass();
    // The wait between passes: until `due` or a stop; with `until_not_running`, also until the
    // services' running flag clears.
    void WaitUntil(std::chrono::steady_clock::time_point due, bool until_not_running);

    IMaintenanceStorage& storage_;
    IWorkerSignals& signals_;
    WorkerTimings timings_;
    std::vector<std::thread> threads_;
};

}  // namespace Korvalis::Service
