/*
 * Runs the periodic SMART and database maintenance on five named threads and wires them to the
 * process's storage and stop flags. ProcessStorage forwards each storage call to the database
 * handler singleton, ProcessSignals reads the global shutdown and running flags, and
 * g_smartAnalyzer holds the analyzer that SMART passes report to. Each loop remembers when it last
 * ran, runs its operation once a full period has passed, and then sleeps until the next due time
 * or a stop. Every pass catches its own exceptions, so a failed operation is retried a period
 * later and never ends its thread.
 */
#include "maintenance_workers.h"

#include <fmt/format.h>

#include <atomic>

#include "Core/database/db_operations_handler.h"
#include "Core/database/smart_snapshot_builder.h"
#include "platform/thread_name.h"
#include "service_helpers.h"
#include "service_log.h"

namespace Korvalis::Service {

using Clock = std::chrono::steady_clock;
using Database::DbResult;
using Database::DiskSmartData;

namespace {

// Used by the running service; the workers accept any IMaintenanceStorage, so tests supply their
// own.
class ProcessStorage final : public IMaintenanceStorage {
  public:
    std::vector<DiskSmartData> BuildSmartSnapshot() override { return Database::BuildSmartSnapshot(); }
    DbResult StoreSmartData(const std::vector<DiskSmartData>& drives,
                            std::function<void(const DbResult&)> stored) override {
        return Handler().StoreSmartData(drives, std::move(stored));
    }
    DbResult RecalculateBaselines() override { return Handler().RecalculateBaselines(); }
    DbResult CleanOldData(int days) override { return Handler().CleanOldData(days); }
    DbResult AggregateMinuteData() override { return Handler().AggregateMinuteData(); }
    DbResult AggregateToDaily() override { return Handler().AggregateToDaily(); }

  private:
    // Looked up again on every call rather than cached in a member.
    static Database::DbOperationsHandler& Handler() { return *Database::DbOperationsHandler::GetInstance(); }
};

class ProcessSignals final : public IWorkerSignals {
  public:
    bool ShutdownRequested() const override { return g_shutdownRequested.load(); }
    bool Running() const override { return g_running.load(); }
    void Wait(Clock::duration d, bool until_not_running) override {
        // Turns the relative wait into a deadline for WaitForStop.
        WaitForStop(Clock::now() + d, until_not_running);
    }
};

// Atomic, so the setter and the SMART thread's load need no lock. A loaded copy keeps its analyzer
// alive for the rest of a pass, even if the analyzer is replaced in the meantime.
std::atomic<std::shared_ptr<ISmartDataAnalyzer>> g_smartAnalyzer;

}  // namespace

IMaintenanceStorage& ProcessMaintenanceStorage() {
    // Built on the first call, which C++11 makes thread-safe, and kept until the process exits, so
    // the reference stays valid for the workers' whole life.
    static ProcessStorage storage;
    return storage;
}

IWorkerSignals& ProcessWorkerSignals() {
    static ProcessSignals signals;
    return signals;
}

void SetSmartDataAnalyzer(std::shared_ptr<ISmartDataAnalyzer> analyzer) {
    // Passing nullptr removes the analyzer; later SMART passes then store records without handing
    // them over.
    g_smartAnalyzer.store(std::move(analyzer));
}

std::shared_ptr<ISmartDataAnalyzer> GetSmartDataAnalyzer() { return g_smartAnalyzer.load(); }

MaintenanceWorkers::MaintenanceWorkers(IMaintenanceStorage& storage, IWorkerSignals& signals,
                                       WorkerTimings timings)
    : storage_(storage), signals_(signals), timings_(timings) {}

// Each thread runs a member loop on `this`, so the object must outlive the threads. Destroying a
// started object therefore blocks until a stop is requested and every loop returns.
MaintenanceWorkers::~MaintenanceWorkers() { Join(); }

void MaintenanceWorkers::Start() {
    // Each thread receives `this`; the order here is also the order in which Join waits.
    threads_.push_back(korvalis::platform::NamedThread("kv-smart", &MaintenanceWorkers::SmartLoop, this));
    threads_.push_back(
        korvalis::platform::NamedThread("kv-baseline", &MaintenanceWorkers::BaselineLoop, this));
    threads_.push_back(korvalis::platform::NamedThread("kv-cleanup", &MaintenanceWorkers::CleanupLoop, this));
    threads_.push_back(
        korvalis::platform::NamedThread("kv-aggregate", &MaintenanceWorkers::AggregationLoop, this));
    threads_.push_back(
        korvalis::platform::NamedThread("kv-alert-loop", &MaintenanceWorkers::AlertLoop, this));
}

void MaintenanceWorkers::Join() {
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void MaintenanceWorkers::WaitUntil(Clock::time_point due, bool until_not_running) {
    // Sleeps until the next operation is due: a stop ends the wait at once, so there is nothing
    // to poll for.
    const Clock::time_point now = Clock::now();
    // A due time already in the past, as after a pass that outlasted its period, gives a zero
    // wait, so the loop checks again at once instead of passing a negative duration.
    signals_.Wait(due > now ? due - now : Clock::duration::zero(), until_not_running);
}

void MaintenanceWorkers::SmartLoop() {
    LogStamped(LogLevel::Info, "] [SMART] Thread started, waiting for first collection...");
    // Starting from now puts the first collection one full period after start (300 s by default)
    // rather than immediately.
    Clock::time_point last = Clock::now();
    while (!signals_.ShutdownRequested()) {
        Clock::time_point now = Clock::now();
        if (now - last >= timings_.smart_period) {
            SmartPass();
            // `now` was read before the pass, so the period runs from start to start. With 300 s
            // and a 20 s pass, the next collection begins 280 s after this one ends.
            last = now;
        }
        // This wait never ends early because the running flag clears; only a stop ends it.
        WaitUntil(last + timings_.smart_period, false);
    }
}

void MaintenanceWorkers::SmartPass() {
    try {
        LogStamped(LogLevel::Info, "] [SMART] Starting SMART data collection...");
        std::vector<DiskSmartData> drives = storage_.BuildSmartSnapshot();
        LogStamped(LogLevel::Info, fmt::format("] [SMART] Collected data for {} disks", drives.size()));
        // With no drives, nothing is stored or analyzed, and the summary line is not written.
        if (drives.empty()) return;
        LogStamped(LogLevel::Info, "] [SMART] Storing to database (safe mode)...");
        // The callback holds only a copy of the count, not `drives`, so it can still run after
        // this pass returns. Its success line reports the rows that the write itself reported.
        DbResult queued = storage_.StoreSmartData(drives, [count = drives.size()](const DbResult& stored) {
            if (stored.success) {
                LogStamped(LogLevel::Info,
                           fmt::format("] [SMART] Stored {} disk records", stored.rows_affected));
            } else {
                LogStamped(LogLevel::Warn,
                           fmt::format("] [SMART] {} disk records not stored: {}", count, stored.message));
            }
        });
        // A refused queue ends the pass before the analyzer is reached. A queued write that fails
        // later still lets the records reach the analyzer.
        if (!queued.success) {
            LogStamped(LogLevel::Warn, "] [SMART] Failed to store: " + queued.message);
            return;
        }
        LogStamped(LogLevel::Info,
                   fmt::format("] [SMART] Queued {} disk records for storage", queued.rows_affected));
        LogPlain(LogLevel::Info, fmt::format("SMART data collected for {} disks", drives.size()));
        // Loaded once, so every drive in this pass goes to the same analyzer.
        std::shared_ptr<ISmartDataAnalyzer> analyzer = GetSmartDataAnalyzer();
        if (!analyzer) return;
        for (const DiskSmartData& d : drives) {
            analyzer->ProcessSMARTData(d.drive_letter, d.reallocated_sectors, d.pending_sectors,
                                       d.uncorrectable_errors, d.crc_errors, d.power_on_hours, d.power_cycles,
                                       d.temperature_celsius);
        }
        LogStamped(LogLevel::Info, "] [SMART] Data sent to CHE for analysis");
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, std::string("] [SMART] ERROR: ") + e.what());
        LogPlain(LogLevel::Error, std::string("Failed to collect SMART data: ") + e.what());
    } catch (...) {
        LogStamped(LogLevel::Error, "] [SMART] CRITICAL: Unknown exception!");
    }
}

void MaintenanceWorkers::BaselineLoop() {
    LogStamped(LogLevel::Info,
               fmt::format("] [BASELINE] Thread started, waiting {} minutes before first calculation...",
                           std::chrono::duration_cast<std::chrono::minutes>(timings_.initial_wait).count()));
    // `last` is read before the initial wait, so the first recalculation is due one baseline
    // period after start. With the defaults that is 60 minutes, not 5 + 60.
    Clock::time_point last = Clock::now();
    // Passing true lets a cleared running flag cut the initial wait short.
    signals_.Wait(timings_.initial_wait, true);
    while (!signals_.ShutdownRequested()) {
        Clock::time_point now = Clock::now();
        if (now - last >= timings_.baseline_period) {
            try {
                LogStamped(LogLevel::Info, "] [BASELINE] Starting recalculation (safe mode)...");
                DbResult r = storage_.RecalculateBaselines();
                if (r.success) {
                    LogPlain(LogLevel::Info, "Performance baselines recalculated successfully");
                    LogStamped(LogLevel::Info, "] [BASELINE] Successfully recalculated");
                } else {
                    LogStamped(LogLevel::Error, "] [BASELINE] Failed: " + r.message);
                    LogPlain(LogLevel::Error, "Failed to recalculate baselines: " + r.message);
                }
            } catch (const std::exception& e) {
                LogStamped(LogLevel::Error, std::string("] [BASELINE] ERROR: ") + e.what());
                LogPlain(LogLevel::Error, std::string("Failed to recalculate baselines: ") + e.what());
            } catch (...) {
                LogStamped(LogLevel::Error, "] [BASELINE] CRITICAL: Unknown exception!");
            }
            last = now;
        }
        // Running() picks the kind of wait. While services run, the wait also ends when the flag
        // clears. Once the flag is clear the wait ignores it, because a wait on an already-clear
        // flag would return at once and spin the loop.
        WaitUntil(last + timings_.baseline_period, signals_.Running());
    }
}

void MaintenanceWorkers::CleanupLoop() {
    LogStamped(LogLevel::Info,
               "] [DB_CLEANUP] Thread started, will clean old telemetry data every minute...");
    Clock::time_point last = Clock::now();
    while (!signals_.ShutdownRequested()) {
        Clock::time_point now = Clock::now();
        if (now - last >= timings_.cleanup_period) {
            try {
                // A result with success false is not logged here; only exceptions and a non-zero
                // count of affected rows are.
                DbResult r = storage_.CleanOldData(0);
                if (r.success && r.rows_affected > 0) {
                    LogStamped(LogLevel::Info, fmt::format("] [DB_CLEANUP] Cleaned {} old telemetry records",
                                                           r.rows_affected));
                }
            } catch (const std::exception& e) {
                LogStamped(LogLevel::Error, std::string("] [DB_CLEANUP] ERROR: ") + e.what());
            } catch (...) {
                LogStamped(LogLevel::Error, "] [DB_CLEANUP] ERROR: unknown exception");
            }
            last = now;
        }
        WaitUntil(last + timings_.cleanup_period, signals_.Running());
    }
}

void MaintenanceWorkers::AggregationLoop() {
    LogStamped(LogLevel::Info, "] [AGGREGATION] Data aggregation thread started...");
    Clock::time_point last_minute = Clock::now();
    // Two schedules share this thread, each with its own last-run time, and both start from the
    // same moment.
    Clock::time_point last_daily = last_minute;
    while (!signals_.ShutdownRequested()) {
        Clock::time_point now = Clock::now();
        if (now - last_minute >= timings_.aggregation_period) {
            try {
                DbResult r = storage_.AggregateMinuteData();
                if (r.success && r.rows_affected > 0) {
                    LogStamped(LogLevel::Info,
                               fmt::format("] [AGGREGATION] Minute: {} metrics aggregated", r.rows_affected));
                }
            } catch (const std::exception& e) {
                LogStamped(LogLevel::Error, std::string("] [AGGREGATION] Minute error: ") + e.what());
            } catch (...) {
                LogStamped(LogLevel::Error, "] [AGGREGATION] Minute error: unknown exception");
            }
            last_minute = now;
        }
        // When both are due on the same wake-up, the minute aggregation runs first.
        if (now - last_daily >= timings_.daily_period) {
            try {
                DbResult r = storage_.AggregateToDaily();
                if (r.success && r.rows_affected > 0) {
                    LogStamped(LogLevel::Info,
                               fmt::format("] [AGGREGATION] Daily: {} metrics aggregated", r.rows_affected));
                }
            } catch (const std::exception& e) {
                LogStamped(LogLevel::Error, std::string("] [AGGREGATION] Daily error: ") + e.what());
            } catch (...) {
                LogStamped(LogLevel::Error, "] [AGGREGATION] Daily error: unknown exception");
            }
            last_daily = now;
        }
        // Sleeps only until the earlier of the two due times. With the defaults it wakes every 60
        // s and runs the daily step once 24 h have passed since the last daily run.
        WaitUntil(std::min(last_minute + timings_.aggregation_period, last_daily + timings_.daily_period),
                  signals_.Running());
    }
}

void MaintenanceWorkers::AlertLoop() {
    LogStamped(LogLevel::Info,
               fmt::format("] [ALERT] Thread started, waiting {} minutes before first check...",
                           std::chrono::duration_cast<std::chrono::minutes>(timings_.initial_wait).count()));
    // As in BaselineLoop, a cleared running flag ends the initial wait early.
    signals_.Wait(timings_.initial_wait, true);
    // Alerts are raised where they are found; this thread only holds its place until the stop.
    while (!signals_.ShutdownRequested()) signals_.Wait(std::chrono::hours(24), false);
}

}  // namespace Korvalis::Service
