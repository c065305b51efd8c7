#include "task_runner.h"

namespace korvalis::util {

TaskRunner::~TaskRunner() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // `dropped` goes out of scope here: each unstarted task's future reports a broken promise.
}

void TaskRunner::Enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // the job's future reports a broken promise
        queue_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = platform::NamedThread(name_.View(), &TaskRunner::Run, this);
    }
    cv_.notify_one();
}

void TaskRunner::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();  // a packaged task: what it throws goes to its future
        job = nullptr;
        lock.lock();
    }
}

}  // namespace korvalis::util
