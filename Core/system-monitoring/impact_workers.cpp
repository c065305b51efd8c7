/*
 * Runs each worker body on its own named thread and keeps the threads in a list guarded by one
 * mutex. A thread is joined either by a later Launch, once it has marked itself finished, or by
 * Join, which takes every entry. At its end each thread decrements running_, marks its entry and
 * notifies cv_; the same condition variable wakes stop waits and WaitForIdle. stop_ is never
 * reset, so a worker launched after RequestStop sees the stop at once.
 */
#include "impact_workers.h"

#include <algorithm>

#include "platform/thread_name.h"

namespace Korvalis::SystemMonitoring {

bool ImpactWorkers::StopWaiter::WaitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(owner_.mutex_);
    // wait_until returns the predicate's value: true means a stop was seen. Negating it gives
    // false on a stop and true on a plain timeout.
    return !owner_.cv_.wait_until(lock, std::chrono::steady_clock::now() + d, [&] { return owner_.stop_; });
}

bool ImpactWorkers::StopWaiter::StopRequested() const {
    std::lock_guard lock(owner_.mutex_);
    return owner_.stop_;
}

ImpactWorkers::~ImpactWorkers() { Join(); }

std::list<ImpactWorkers::Worker> ImpactWorkers::TakeWorkers(bool all) {
    std::list<Worker> taken;
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        // splice moves the node without invalidating other iterators, so `next`, taken before the
        // move, stays valid.
        if (all || it->finished) taken.splice(taken.end(), workers_, it);
        it = next;
    }
    return taken;
}

void ImpactWorkers::Launch(std::function<void(const StopWaiter&)> body) {
    // A finished worker has only to return: joining it here keeps the set small.
    for (Worker& w : TakeWorkers(false)) w.thread.join();
    // The lock is held while the thread is created. A body that ends at once therefore cannot look
    // for its entry before the id and the thread handle are stored.
    std::lock_guard lock(mutex_);
    Worker& worker = workers_.emplace_back();
    // Ids start at 1 and only grow, so an id matches at most one entry.
    worker.id = ++launched_;
    ++running_;
    try {
        worker.thread = korvalis::platform::NamedThread(
            "kv-sw-impact", [this, id = worker.id, body = std::move(body)]() mutable {
                {
                    // The body and everything it captured go before the worker counts as ended.
                    auto owned = std::move(body);
                    try {
                        owned(StopWaiter(*this));
                    } catch (...) {
                    }
                }
                // The entry is looked up by id, not held by reference, because TakeWorkers may
                // already have spliced it out. If so, nothing is marked, and the taker joins it
                // anyway.
                std::lock_guard done(mutex_);
                --running_;
                auto it = std::find_if(workers_.begin(), workers_.end(),
                                       [&](const Worker& w) { return w.id == id; });
                if (it != workers_.end()) it->finished = true;
                cv_.notify_all();
            });
    } catch (...) {
        // The new entry is removed and both counters are restored, so a failed launch leaves the
        // set as it was before the emplace.
        workers_.pop_back();
        --running_;
        --launched_;
        throw;
    }
}

void ImpactWorkers::RequestStop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cv_.notify_all();
}

bool ImpactWorkers::WaitForIdle(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] { return running_ == 0; });
}

void ImpactWorkers::Join() {
    RequestStop();
    for (Worker& w : TakeWorkers(true)) w.thread.join();
}

std::size_t ImpactWorkers::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t ImpactWorkers::Launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
}

}  // namespace Korvalis::SystemMonitoring
