// The storage facade: database lifecycle, guarded synchronous operations with failure counting
// and emergency recovery, queued writes on the single writer thread, and the domain stores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "alert.h"
#include "alert_process_source.h"
#include "db_result.h"
#include "db_write_queue.h"
#include "ended_record.h"
#include "smart_data.h"
#include "sqlite_manager.h"

namespace Korvalis::Database {

class DbOperationsHandler {
  public:
    struct CheCloudStatsRow {
        std::int64_t advice_success = 0;
        std::int64_t advice_failure = 0;
        std::int64_t advice_cache_hits = 0;
        std::int64_t advice_total_ms = 0;
        std::int64_t rollup_flushes = 0;
        std::int64_t rollup_states = 0;
        std::int64_t rollup_samples = 0;
        std::int64_t updated_at = 0;
    };

    struct SeasonalBaselineRow {
        std::string component_type;
        std::int32_t hour_of_day = 0;
        std::int32_t load_band = 0;
        double mean_temp = 0;
        std::int32_t sample_count = 0;
        std::int64_t last_updated = 0;
    };

    // How a queued write may be run.
    enum class WriteMode { Standalone, Batchable };

    // Consecutive I/O or corruption failures that start an emergency recovery.
    static constexpr std::int32_t kRecoveryThreshold = 5;

    // The process-wide facade over SQLiteManager::GetInstance() and DbWriteQueue::GetInstance().
    static DbOperationsHandler* GetInstance();

    // A facade over its own manager and queue (tests).
    DbOperationsHandler(SQLiteManager& manager, DbWriteQueue& queue);
    ~DbOperationsHandler();
    DbOperationsHandler(const DbOperationsHandler&) = delete;
    DbOperationsHandler& operator=(const DbOperationsHandler&) = delete;

    // --- lifecycle ---
    DbResult Initialize(const std::string& path);
    DbResult Shutdown();
    bool IsInitialized() const { return initialized_.load(); }
    // What the service's health answer says about storage: "database not open (memory-only
    // mode)", "database writes failing" while queued writes fail, or empty.
    std::string HealthProblem() const;
    DbResult EmergencyRecovery();
    // Pause between closing and reopening in a full recovery (1 s by default).
    void SetRecoveryPause(std::chrono::milliseconds pause) { recovery_pause_ = pause; }
    // Limit of the queue drain inside Shutdown (10 s by default).
    void SetShutdownDrainTimeout(std::chrono::milliseconds t) { shutdown_drain_ = t; }

    // --- guarded and queued execution ---
    // Runs `task` on the caller's thread under the facade's lock; refused with -100 while
    // shutting down and -101 before Initialize. Only I/O and corruption failures count
    // toward recovery; recovery never runs on the writer thread.
    DbResult SafeExecute(std::function<DbResult()> task, const std::string& operation);
    // Hands `task` to the writer thread; success means queued, not stored. Fails with -101 when
    // the queue is not running. The task's own result says whether its write happened: a
    // failure is counted and logged under `requester`, and `done` receives the outcome on the
    // writer thread (not called when the task is refused: the returned result says so).
    // A Batchable task may share a transaction with its neighbours; it must use SQLiteManager
    // directly (guarded operations are refused inside a batch) and must not open or close
    // transactions, checkpoint or vacuum.
    DbResult QueueWriteOperation(WriteTask task, const std::string& requester,
                                 WriteMode mode = WriteMode::Standalone, WriteCompletion done = {});
    // The outcome as a future: ready at once with the refusal when the task was not queued,
    // else once the writer has run it. Never wait on it from the writer thread.
    std::future<DbResult> QueueWriteOperationFuture(WriteTask task, const std::string& requester,
                                                    WriteMode mode = WriteMode::Standalone);
    // Runs `sql` later on the writer thread; the future holds the real outcome (-101 at once
    // when the queue is not running). A failure is logged under `label`, by default the head of
    // the statement, never the whole text.
    std::future<DbResult> ExecuteQueuedSQL(const std::string& sql, const std::string& label = {});
    DbResult ExecuteSQL(const std::string& sql);
    DbResult QueryRows(const std::string& sql, std::vector<std::vector<std::string>>& rows);
    DbResult QuerySingleInt(const std::string& sql, int& value);

    // --- maintenance ---
    // How long each telemetry history table keeps its rows.
    static constexpr std::int64_t kRealtimeRetentionSeconds = 24 * 3600;
    static constexpr std::int64_t kHourlyRetentionSeconds = 30 * 86400;
    static constexpr std::int64_t kDailyRetentionSeconds = 365 * 86400;
    // Rolls every finished hour of telemetry_realtime not yet in telemetry_hourly into one row
    // per component, id and metric; rows_affected = hourly rows written. `now_seconds` is Unix
    // time (the clock by default).
    DbResult AggregateMinuteData();
    DbResult AggregateMinuteData(std::int64_t now_seconds);
    DbResult AggregateToDaily();
    // Deletes telemetry history past its retention, then truncates the write-ahead log;
    // rows_affected = rows deleted. `days` is not used.
    DbResult CleanOldData(int days);
    DbResult CleanOldData(int days, std::int64_t now_seconds);
    DbResult RecalculateBaselines();

    // --- CHE cloud statistics and seasonal baselines ---
    DbResult LoadCheCloudStats(CheCloudStatsRow& row);
    DbResult UpsertCheCloudStatsIncrement(bool success, int elapsed_ms, bool cache_hit);
    DbResult UpsertCheRollupIncrement(int states, int samples);
    DbResult LoadSeasonalBaselines(std::vector<SeasonalBaselineRow>& rows);
    DbResult UpsertSeasonalBaseline(const SeasonalBaselineRow& row);

    // --- the engine's ended records ---
    // Stores one ended record (replacing one of the same id), then drops those that ended before
    // `oldest` (ticks) and all but the newest `keep`; one transaction.
    DbResult StoreEndedRecord(const EndedRecordRow& row, std::size_t keep, std::int64_t oldest);
    // The newest `limit` records that ended at or after `oldest` (ticks), oldest first.
    DbResult LoadEndedRecords(std::vector<EndedRecordRow>& rows, std::size_t limit, std::int64_t oldest);

    // --- alerts ---
    DbResult QueryActiveAlerts(std::vector<Alert>& alerts);
    // 0 rows changed: failure "Alert not found".
    DbResult UpdateAlertStatus(const std::string& alert_id, const std::string& status);
    DbResult ResolveDecisionAlert(const std::string& alert_id, const std::string& reason,
                                  const std::string& notes, std::int64_t cooling_until,
                                  double decision_confidence, const std::string& tier);
    DbResult UpsertDecisionAlert(const Alert& alert);
    // Stores the current top processes, merged per program, under the alert id.
    DbResult CaptureProcessesForAlert(const std::string& alert_id);
    // Non-owning; null until the telemetry service sets it.
    void SetHardwareMonitor(AlertProcessSource* source) { hardware_monitor_.store(source); }
    AlertProcessSource* GetHardwareMonitor() const { return hardware_monitor_.load(); }

    // --- SMART, software changes, performance degradation ---
    // Queues one task storing every drive; rows_affected = drives queued. -101 when the queue
    // is not running. `done` receives the stored outcome on the writer thread.
    DbResult StoreSmartData(const std::vector<DiskSmartData>& drives, WriteCompletion done = {});
    DbResult SaveSoftwareChange(const std::string& change_id, std::int64_t timestamp,
                                const std::string& change_type, const std::string& software_name,
                                const std::string& version_before, const std::string& version_after,
                                const std::string& publisher, std::int64_t size_bytes,
                                const std::string& install_location);
    DbResult SavePerformanceDegradation(const std::string& change_id, double cpu_impact, double memory_impact,
                                        double disk_impact, double overall_score);

    SQLiteManager& Manager() { return manager_; }
    DbWriteQueue& Queue() { return queue_; }
    std::int32_t ConsecutiveErrors() const { return consecutive_errors_.load(); }
    bool RecoveryPending() const { return recovery_pending_.load(); }

  private:
    DbResult InitializeLocked(const std::string& path);
    DbResult ShutdownLocked();
    bool LockGuarded(std::unique_lock<std::recursive_mutex>& lock);

    SQLiteManager& manager_;
    DbWriteQueue& queue_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> emergency_shutdown_{false};
    std::atomic<std::int32_t> consecutive_errors_{0};
    std::atomic<bool> recovery_pending_{false};
    std::string db_path_;
    std::recursive_mutex mutex_;
    std::atomic<AlertProcessSource*> hardware_monitor_{nullptr};
    std::atomic<std::int32_t> request_counter_{0};
    std::chrono::milliseconds recovery_pause_{1000};
    std::chrono::milliseconds shutdown_drain_{10000};
};

}  // namespace Korvalis::Database
