/*
 * Persists the CHE's learning state through a shared Impl that the AISaveManager facade forwards
 * to. RequestSave throttles non-critical requests per type and puts each accepted one in a
 * critical or a normal deque under queue_mutex. The save thread wakes on a request, on stop or
 * after the auto-save interval, takes at most kMaxBatch requests (critical ones first) and hands
 * them to the database writer as one task. That task, RunBatch, runs each routine, puts failures
 * back for retry and counts toward a WAL checkpoint. Initialize must come before Start,
 * RequestSave and EmergencySave. Stop and then Detach close down: the thread is joined, leftovers
 * are written, and running tasks are waited for.
 */
#include "Core/che/persistence/ai_save_manager.h"

#include <algorithm>
#include <exception>

#include "Core/che/persistence/ai_save_manager_impl.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "platform/thread_name.h"

namespace Korvalis::CHE {

namespace {

using Database::DbOperationsHandler;
using Database::DbResult;

// One day in nanoseconds (86,400,000,000,000), well inside the range of std::int64_t.
constexpr std::int64_t kDayNanos = 24LL * 3600 * 1000000000LL;

// Puts millisecond settings on the same scale as SteadyNow differences; for example, a 30 s
// interval (30000 ms) becomes 30,000,000,000 ns.
std::int64_t ToNanos(std::chrono::milliseconds ms) { return static_cast<std::int64_t>(ms.count()) * 1000000; }

// Request timestamps are built from the injected clock's reading instead of steady_clock::now(),
// so a manual clock governs them too.
std::chrono::steady_clock::time_point SteadyPoint(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Facade

AISaveManager::AISaveManager(Timings timings, std::shared_ptr<const Clock> clock)
    : impl_(std::make_shared<Impl>(timings, clock ? std::move(clock) : SystemClock())) {}

// Destructors must not throw, so a failing Stop is logged or swallowed. Detach then always runs,
// so that no write task of this manager is left running when the facade goes.
AISaveManager::~AISaveManager() {
    try {
        impl_->Stop();
    } catch (const std::exception& e) {
        KLOG(CheEngine, Error, "[SAVE_MANAGER] Stop failed: {}", e.what());
    } catch (...) {
    }
    impl_->Detach();
}

void AISaveManager::Initialize(ISaveSource* engine, Database::DbOperationsHandler* handler) {
    impl_->Initialize(engine, handler);
}

// Negative or zero seconds are passed on and become one second in the milliseconds overload.
void AISaveManager::SetAutoSaveInterval(int seconds) { SetAutoSaveInterval(std::chrono::seconds(seconds)); }

void AISaveManager::SetAutoSaveInterval(std::chrono::milliseconds interval) {
    // A zero interval would turn the save thread's wait into a busy loop.
    if (interval.count() <= 0) interval = std::chrono::seconds(1);
    // The lock is needed because ThreadBody reads auto_save_interval as its wait timeout while
    // holding the same mutex.
    std::lock_guard<std::mutex> lock(impl_->queue_mutex);
    impl_->auto_save_interval = interval;
}

// Despite its name, n sets the checkpoint threshold; batches stay at kMaxBatch. There is no range
// check: with n at or below 1, every batch reaches the threshold and queues a checkpoint.
void AISaveManager::SetBatchSize(int n) {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex);
    impl_->checkpoint_threshold = n;
}

// Only the idle auto-save in ThreadBody reads this; explicit requests are unaffected.
void AISaveManager::EnableAutoSave(bool on) {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex);
    impl_->auto_save_enabled = on;
}

void AISaveManager::Start() { impl_->Start(); }

// initialized is atomic, so no lock is taken here.
bool AISaveManager::IsInitialized() const { return impl_->initialized.load(); }

void AISaveManager::RequestSave(SaveType type, bool critical) { impl_->RequestSave(type, critical); }

// Each type goes through the throttle on its own, so some types of the list can be queued while
// others are dropped.
void AISaveManager::RequestBatchSave(const std::vector<SaveType>& types, bool critical) {
    for (SaveType t : types) impl_->RequestSave(t, critical);
}

// Runs on the calling thread, past the queues, the throttle and the retries.
bool AISaveManager::EmergencySave() { return impl_->EmergencySave(); }

void AISaveManager::Stop() { impl_->Stop(); }

std::string AISaveManager::GetLastError() const {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex);
    return impl_->last_error;
}

// Requests already handed to the writer in a batch task are no longer counted here.
std::size_t AISaveManager::PendingCount() const {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex);
    return impl_->critical_queue.size() + impl_->normal_queue.size();
}

// ---------------------------------------------------------------------------------------------
// Requests and the save thread

void AISaveManager::Impl::Initialize(ISaveSource* source, Database::DbOperationsHandler* db) {
    {
        // Engine, handler and the save times are set under the same lock the save thread and
        // RequestSave take.
        std::lock_guard<std::mutex> lock(queue_mutex);
        engine = source;
        handler = db;
        const std::int64_t now = SteadyNow();
        // A day in the past, so the first request of every type passes the throttle.
        for (std::int32_t t = 0; t <= static_cast<std::int32_t>(SaveType::FULL_CHECKPOINT); ++t) {
            last_save[static_cast<SaveType>(t)] = now - kDayNanos;
        }
        // The auto-save timer starts here, so the first idle auto-save comes one full interval
        // after Initialize.
        last_auto_save = now;
        initialized = true;
    }
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Initialized with CHE engine and database handler");
}

void AISaveManager::Impl::Start() {
    // A call before Initialize only logs; no thread is created.
    if (!initialized.load()) {
        KLOG(CheEngine, Error, "[SAVE_MANAGER] Cannot start - not initialized!");
        return;
    }
    // thread_mutex serialises Start with Stop, so neither sees a thread that the other is halfway
    // through creating or joining.
    std::lock_guard<std::mutex> life(thread_mutex);
    // Stop resets save_thread after joining it, so joinable means the thread is running now.
    if (save_thread.joinable()) {
        KLOG(CheEngine, Info, "[SAVE_MANAGER] Already running");
        return;
    }
    // Cleared before the thread is created, so a manager stopped earlier can start again.
    stop = false;
    // The thread captures this; Stop joins it, and the destructor calls Stop, so the thread ends
    // before the facade does.
    save_thread = korvalis::platform::NamedThread("kv-ai-save", [this] { ThreadBody(); });
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Started save thread");
}

void AISaveManager::Impl::RequestSave(SaveType type, bool critical) {
    // Requests made before Initialize are dropped, not held for later.
    if (!initialized.load()) {
        KLOG(CheEngine, Error, "[SAVE_MANAGER] Not ready - save request ignored");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Critical requests skip the throttle entirely.
        if (!critical) {
            auto it = last_save.find(type);
            const auto idx = static_cast<std::size_t>(type);
            // Example: AI_MODELS has a 30 s minimum; a request 29.9 s after its last save gives
            // 29.9e9 < 30e9 and returns silently, while at 30 s it is queued. The idx check keeps
            // the array index in range.
            if (it != last_save.end() && idx < kSaveTypeCount &&
                SteadyNow() - it->second < ToNanos(timings.min_interval[idx])) {
                return;
            }
        }
        SaveRequest request;
        request.type = type;
        request.request_time = SteadyPoint(SteadyNow());
        request.critical = critical;
        (critical ? critical_queue : normal_queue).push_back(request);
        cv.notify_one();
    }
    if (critical) KLOG(CheEngine, Info, "[SAVE_MANAGER] Critical save requested: {}", SaveTypeToString(type));
}

// The loop runs until stop is set; every batch it forms is queued to the writer outside
// queue_mutex.
void AISaveManager::Impl::ThreadBody() {
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Save thread started");
    while (!stop.load()) {
        std::vector<SaveRequest> batch;
        bool auto_saved = false;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            // The predicate guards against spurious wake-ups. A retry pushed by RunBatch sends no
            // notify, so it is found only when this wait next checks its predicate: on timeout, on
            // a new request or at once on the next pass.
            cv.wait_for(lock, auto_save_interval,
                        [this] { return stop.load() || !critical_queue.empty() || !normal_queue.empty(); });
            if (stop.load()) break;
            // Auto-save happens only when both queues are empty and a whole interval has passed
            // since the last one. It queues three normal requests without the throttle.
            if (auto_save_enabled && critical_queue.empty() && normal_queue.empty() &&
                SteadyNow() - last_auto_save >= ToNanos(auto_save_interval)) {
                for (SaveType t : {SaveType::AI_MODELS, SaveType::LEARNING_METRICS, SaveType::THRESHOLDS}) {
                    SaveRequest r;
                    r.type = t;
                    r.request_time = SteadyPoint(SteadyNow());
                    normal_queue.push_back(r);
                }
                last_auto_save = SteadyNow();
                auto_saved = true;
            }
            // The critical queue is drained first and the total is capped at kMaxBatch. Example: 7
            // critical and 1 normal give a batch of 5 critical, then on the next pass 2 critical
            // and 1 normal.
            for (auto* q : {&critical_queue, &normal_queue}) {
                while (batch.size() < kMaxBatch && !q->empty()) {
                    batch.push_back(q->front());
                    q->pop_front();
                }
            }
        }
        // The log line is written after the lock is released.
        if (auto_saved) KLOG(CheEngine, Info, "[SAVE_MANAGER] Auto-save triggered");
        // RunBatch takes queue_mutex itself, so the batch must be queued without holding it here.
        if (!batch.empty()) QueueBatch(std::move(batch));
    }
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Save thread stopped");
}

bool AISaveManager::Impl::QueueBatch(std::vector<SaveRequest> batch) {
    const std::size_t n = batch.size();
    DbResult queued = DbResult::Fail("no database handler");
    if (handler != nullptr) {
        // The task holds Impl by shared pointer, so it can wait in the writer queue after the
        // facade is gone; TaskGuard then makes it do nothing.
        auto self = shared_from_this();
        queued = handler->QueueWriteOperation(
            [self, batch = std::move(batch)]() mutable { return self->RunBatch(batch); },
            "SaveManager:BatchSave");
    }
    // A refused batch is not put back in the queues; its requests are lost.
    if (!queued.success) {
        // Nothing will run these; say so instead of counting them as saved.
        KLOG(CheEngine, Error, "[SAVE_MANAGER] Batch not queued ({}): {} save requests dropped",
             queued.message, n);
        return false;
    }
    return true;
}

DbResult AISaveManager::Impl::RunBatch(std::vector<SaveRequest>& batch) {
    TaskGuard guard(*this);
    // After Detach the whole task fails without touching the engine or the queues.
    if (!guard.ok()) return DbResult::Fail("save manager no longer exists");
    std::size_t failed = 0;
    std::string first_error;
    for (auto& request : batch) {
        if (ProcessSaveRequest(request)) continue;
        ++failed;
        if (first_error.empty()) first_error = SaveTypeToString(request.type) + ": " + request.error;
        // retry_count starts at 0, so with kMaxRetries 3 a request has four attempts. After the
        // fourth failure, 3 < 3 is false and it is dropped, logged as 4 attempts.
        if (request.retry_count < AISaveManager::kMaxRetries) {
            ++request.retry_count;
            request.status = SaveRequest::kQueued;
            // Taken at the save thread's next wake-up; no waiter is woken for a retry.
            std::lock_guard<std::mutex> lock(queue_mutex);
            (request.critical ? critical_queue : normal_queue).push_back(request);
        } else {
            KLOG(CheEngine, Error, "[SAVE_MANAGER] {} save dropped after {} attempts: {}",
                 SaveTypeToString(request.type), request.retry_count + 1, request.error);
        }
    }
    bool checkpoint = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Every processed request counts, failed ones included. Example: with threshold 10 and
        // batches of 5, the second batch reaches 10, queues one checkpoint and resets the count to
        // 0.
        processed_since_checkpoint += static_cast<std::int32_t>(batch.size());
        if (processed_since_checkpoint >= checkpoint_threshold) {
            processed_since_checkpoint = 0;
            checkpoint = true;
        }
    }
    // Queued as a separate writer task outside the lock, so it runs after this batch task ends.
    if (checkpoint) CheckpointWAL();
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Batch save completed: {} operations", batch.size());
    // One failed request makes the whole task report failure, which the writer then counts as a
    // failed task.
    if (failed == 0) return DbResult::Ok(static_cast<std::int32_t>(batch.size()));
    return DbResult::Fail(std::to_string(failed) + " of " + std::to_string(batch.size()) +
                          " saves failed; first: " + first_error);
}

bool AISaveManager::Impl::ProcessSaveRequest(SaveRequest& request) {
    request.status = SaveRequest::kRunning;
    bool ok = false;
    // A throwing routine fails its request only: the rest of the batch still runs and the
    // request is retried like any other failure.
    try {
        if (request.type == SaveType::EMERGENCY_SAVE) {
            // The && chain stops at the first routine that returns false.
            ok = SaveAIModels() && SaveLearningMetrics() && SaveThresholds();
        } else {
            ok = RunSaveRoutine(request.type);
        }
    } catch (const std::exception& e) {
        SetLastError(SaveTypeToString(request.type) + " save threw: " + e.what());
    } catch (...) {
        SetLastError(SaveTypeToString(request.type) + " save threw");
    }
    const std::int64_t done = SteadyNow();
    request.completion_time = SteadyPoint(done);
    request.status = ok ? SaveRequest::kCompleted : SaveRequest::kFailed;
    // Taken only after the routine, so the save routines run without queue_mutex held.
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (ok) {
        // Only success moves the throttle time; a type whose save failed keeps its older time and
        // is not held back by a recent failure.
        last_save[request.type] = done;
    } else {
        // The request keeps the manager-wide last error text as it stands at this moment.
        request.error = last_error;
    }
    return ok;
}

// No queue, throttle or retry is involved; one attempt is made on the caller's thread, and its
// result is returned.
bool AISaveManager::Impl::EmergencySave() {
    if (!initialized.load()) return false;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Emergency save initiated...");
    SaveRequest request;
    request.type = SaveType::EMERGENCY_SAVE;
    request.request_time = SteadyPoint(SteadyNow());
    request.critical = true;
    const bool ok = ProcessSaveRequest(request);
    if (ok) {
        KLOG(CheEngine, Info, "[SAVE_MANAGER] Emergency save completed successfully");
    } else {
        KLOG(CheEngine, Error, "[SAVE_MANAGER] Emergency save FAILED!");
    }
    return ok;
}

// The task captures only the SQLiteManager pointer, not Impl. The result of QueueWriteOperation is
// not checked. A PASSIVE checkpoint copies what it can without waiting on readers or writers.
void AISaveManager::Impl::CheckpointWAL() {
    if (handler == nullptr) return;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Executing WAL checkpoint...");
    Database::SQLiteManager* m = &handler->Manager();
    handler->QueueWriteOperation(
        [m]() {
            auto r = m->PerformCheckpoint("PASSIVE");
            return r.success ? DbResult::Ok() : DbResult::Fail("WAL checkpoint did not complete");
        },
        "WAL_Checkpoint");
}

void AISaveManager::Impl::OptimizeDatabase() {
    if (handler == nullptr) return;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Optimizing database...");
    Database::SQLiteManager* m = &handler->Manager();
    handler->QueueWriteOperation(
        [m]() {
            return m->ExecuteSQL("PRAGMA optimize;") ? DbResult::Ok()
                                                     : DbResult::Fail("PRAGMA optimize failed");
        },
        "Database_Optimize");
}

void AISaveManager::Impl::Stop() {
    std::lock_guard<std::mutex> life(thread_mutex);
    // A manager that was never started returns at once and keeps its queued requests.
    if (!save_thread.joinable()) return;
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Stopping...");
    {
        // stop is set under queue_mutex so the waiting thread cannot test its predicate between
        // the store and the notify and sleep through the stop.
        std::lock_guard<std::mutex> lock(queue_mutex);
        stop = true;
    }
    cv.notify_all();
    // The thread is joined first so that it queues no more batches once DrainPending has collected
    // the leftovers.
    save_thread.join();
    // Resetting the thread makes joinable false, which lets Start run again.
    save_thread = std::thread();
    DrainPending();
    if (handler != nullptr) {
        try {
            auto& queue = handler->Queue();
            // The writer thread is not made to wait for its own queue to drain.
            if (queue.IsRunning() && !queue.IsWriterThread()) {
                queue.WaitForDrain(static_cast<std::int64_t>(timings.drain_timeout.count()));
            }
        } catch (...) {
        }
    }
    KLOG(CheEngine, Info, "[SAVE_MANAGER] Stopped");
}

void AISaveManager::Impl::DrainPending() {
    bool announced = false;
    const auto wait_ms = static_cast<std::int64_t>(timings.drain_timeout.count());
    // Each round first waits for the batch tasks already handed to the writer (the save
    // thread's last ones included): a failed request puts its retry back only when its task
    // has run. Every round is one more attempt of each request, so kMaxRetries + 2 rounds see
    // every request written or dropped.
    for (int round = 0; round <= AISaveManager::kMaxRetries + 1; ++round) {
        // The writer's availability is checked again each round, because it can stop between
        // rounds.
        const bool writer =
            handler != nullptr && handler->Queue().IsRunning() && !handler->Queue().IsWriterThread();
        // On timeout, whatever is still queued stays in the queues.
        if (writer && !handler->Queue().WaitForDrain(wait_ms)) {
            KLOG(CheEngine, Error, "[SAVE_MANAGER] Database writer did not finish the pending saves in time");
            return;
        }
        std::vector<SaveRequest> pending;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            for (auto* q : {&critical_queue, &normal_queue}) {
                pending.insert(pending.end(), q->begin(), q->end());
                q->clear();
            }
        }
        // Empty queues after a drain mean every request was written or dropped.
        if (pending.empty()) return;
        if (!announced) {
            KLOG(CheEngine, Info, "[SAVE_MANAGER] Processing {} pending saves...", pending.size());
            announced = true;
        }
        if (!writer) {
            // No writer to hand them to: run them here; their statements fail and say so.
            RunBatch(pending);
            continue;
        }
        // The leftovers are split into kMaxBatch chunks; for example, 12 pending requests become
        // tasks of 5, 5 and 2.
        for (std::size_t i = 0; i < pending.size(); i += kMaxBatch) {
            const std::size_t end = std::min(pending.size(), i + kMaxBatch);
            QueueBatch(std::vector<SaveRequest>(pending.begin() + static_cast<std::ptrdiff_t>(i),
                                                pending.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
}

void AISaveManager::Impl::Detach() {
    std::unique_lock<std::mutex> lock(life_mutex);
    // Once alive is false under life_mutex, every later TaskGuard gets ok false. Waiting for
    // active_tasks to reach 0 therefore covers every task that could still touch the engine.
    alive = false;
    // A task of this manager running on the writer right now finishes first. (On the writer
    // thread itself the running task is the caller, so there is nothing to wait for.)
    if (handler != nullptr && handler->Queue().IsWriterThread()) return;
    life_cv.wait(lock, [this] { return active_tasks == 0; });
}

}  // namespace Korvalis::CHE
