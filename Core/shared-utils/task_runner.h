#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/thread_name.h"

namespace korvalis::util {

// One long-lived worker thread that runs posted tasks in order. For work that recurs every few
// seconds and must not hold up its caller: a thread started per task costs its creation, its
// stack and its thread-local set-up every time.
//
// The thread starts with the first task. Destruction lets the running task finish, drops the
// tasks not started yet (their futures report a broken promise) and joins the thread.
class TaskRunner {
  public:
    // `name` names the worker thread (cut to 15 bytes).
    explicit TaskRunner(std::string_view name = "kv-task") : name_(name) {}
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues `f`; the future holds its result or what it threw.
    template <class F>
    auto Post(F f) -> std::future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        std::future<R> result = task->get_future();
        Enqueue([task] { (*task)(); });
        return result;
    }

  private:
    void Enqueue(std::function<void()> job);
    void Run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    platform::ThreadLabel name_;
    std::thread thread_;
};

}  // namespace korvalis::util
