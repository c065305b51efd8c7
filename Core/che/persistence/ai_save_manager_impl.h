// The save manager's shared state. Write tasks hold it by shared pointer and enter it through
// TaskGuard, so a task that runs after the manager was destroyed touches nothing but this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/common/che_save_types_sql.h"
#include "Core/che/persistence/ai_save_manager.h"
#include "Core/database/db_result.h"

namespace Korvalis::CHE {

struct AISaveManager::Impl : std::enable_shared_from_this<AISaveManager::Impl> {
    Impl(Timings t, std::shared_ptr<const Clock> c) : timings(t), clock(std::move(c)) {}

    // --- request machinery (ai_save_manager.cpp) ---
    void Initialize(ISaveSource* source, Database::DbOperationsHandler* db);
    void Start();
    void Stop();
    void RequestSave(SaveType type, bool critical);
    bool EmergencySave();
    void ThreadBody();
    // Hands one batch to the writer; false (requests dropped, logged) when it was refused.
    bool QueueBatch(std::vector<SaveRequest> batch);
    // The batch task's body on the writer thread.
    Database::DbResult RunBatch(std::vector<SaveRequest>& batch);
    bool ProcessSaveRequest(SaveRequest& request);
    void CheckpointWAL();
    void OptimizeDatabase();
    // Writes every queued request after the save thread has ended.
    void DrainPending();
    // Marks the manager gone and waits for a running task of it to finish.
    void Detach();
    std::int64_t SteadyNow() const { return clock->SteadyNanos(); }

    // --- save routines (che_save_types.cpp) ---
    bool RunSaveRoutine(SaveType type);
    bool SaveAIModels();
    bool SavePatterns();
    bool SaveBehavioralSignatures();
    bool SaveBaselines();
    bool SaveThresholds();
    bool SaveLearningMetrics();
    bool SaveStateHistory();
    bool SaveAnomalies();
    bool SaveFullCheckpoint();
    // Runs the statements in one transaction (or one statement alone) on the writer thread:
    // inline when called there, else through a write task waited for. Any failure rolls the
    // whole transaction back and sets the last error text.
    bool ExecuteBatch(const std::vector<BoundStatement>& statements, const std::string& description,
                      bool transaction = true);
    void SetLastError(const std::string& text);
    std::int64_t NowSeconds() const;

    const Timings timings;
    const std::shared_ptr<const Clock> clock;

    // Guarded by life_mutex: whether the owning manager still exists, and running tasks.
    std::mutex life_mutex;
    std::condition_variable life_cv;
    bool alive = true;
    int active_tasks = 0;

    ISaveSource* engine = nullptr;
    Database::DbOperationsHandler* handler = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> initialized{false};

    // Guards the queues, the save times, the settings below and the last error text.
    mutable std::mutex queue_mutex;
    std::condition_variable cv;
    std::deque<SaveRequest> critical_queue;
    std::deque<SaveRequest> normal_queue;
    std::chrono::milliseconds auto_save_interval{std::chrono::seconds(30)};
    bool auto_save_enabled = true;
    std::int32_t checkpoint_threshold = 100;
    std::int32_t processed_since_checkpoint = 0;
    std::string last_error;
    std::int64_t last_auto_save = 0;
    std::map<SaveType, std::int64_t> last_save;

    // Serialises Start and Stop.
    std::mutex thread_mutex;
    std::thread save_thread;
};

// Enters the shared state for one task; `ok` is false once the manager is gone.
class TaskGuard {
  public:
    explicit TaskGuard(AISaveManager::Impl& impl) : impl_(impl) {
        std::lock_guard<std::mutex> lock(impl_.life_mutex);
        ok_ = impl_.alive;
        if (ok_) ++impl_.active_tasks;
    }
    ~TaskGuard() {
        if (!ok_) return;
        {
            std::lock_guard<std::mutex> lock(impl_.life_mutex);
            --impl_.active_tasks;
        }
        impl_.life_cv.notify_all();
    }
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    bool ok() const { return ok_; }

  private:
    AISaveManager::Impl& impl_;
    bool ok_ = false;
};

}  // namespace Korvalis::CHE
