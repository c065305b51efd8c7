/*
 * Lets concurrent callers share one fetch run. Under mutex_, the counters started_ and finished_
 * decide whether a caller returns latest_, waits on done_cv_, or runs the fetch itself with the
 * lock released. Run packs the answer or the exception into one immutable result that every sharer
 * receives.
 */
#include "shared_retrieval.h"

#include <exception>
#include <utility>

namespace korvalis::service {

namespace {

// Catches everything, so Get always reaches the code that clears running_ and wakes the waiters.
std::shared_ptr<const SharedRetrieval::Result> Run(const SharedRetrieval::Fetch& fetch) {
    auto result = std::make_shared<SharedRetrieval::Result>();
    try {
        result->answer = fetch();
    } catch (const std::exception& e) {
        result->exception = e.what();
    } catch (...) {
        result->exception = "unknown error";
    }
    return result;
}

}  // namespace

std::shared_ptr<const SharedRetrieval::Result> SharedRetrieval::Get(const Fetch& fetch) {
    std::unique_lock lock(mutex_);
    // A run under way began before this caller arrived; the next one to begin will do.
    const std::uint64_t wanted = started_ + 1;
    ++callers_;
    for (;;) {
        // Example: if run 3 is under way when a caller arrives, wanted is 4, so run 3 finishing is
        // not enough for that caller.
        if (finished_ >= wanted) {
            --callers_;
            return latest_;
        }
        if (!running_) break;
        done_cv_.wait(lock);
    }
    running_ = true;
    const std::uint64_t mine = ++started_;
    lock.unlock();
    std::shared_ptr<const Result> result = Run(fetch);
    lock.lock();
    running_ = false;
    finished_ = mine;
    latest_ = result;
    --callers_;
    done_cv_.notify_all();
    return result;
}

std::size_t SharedRetrieval::Callers() const {
    std::lock_guard lock(mutex_);
    return callers_;
}

std::uint64_t SharedRetrieval::Runs() const {
    std::lock_guard lock(mutex_);
    return started_;
}

}  // namespace korvalis::service
