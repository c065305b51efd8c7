/*
 * Checks TaskRunner through Post alone. Tasks must run in posting order on one worker thread that
 * is not the caller's, and an exception stays in its own task's future. Destruction lets the
 * running task finish and drops the queued ones. The destruction test holds the first task on a
 * promise, so the second is surely still queued when the runner is reset from another thread.
 */
#include "task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace korvalis::util {
namespace {

TEST(TaskRunnerTest, RunsTasksInOrderOnOneThreadThatIsNotTheCaller) {
    TaskRunner runner;
    std::vector<int> order;  // touched only by the runner's thread
    std::vector<std::future<std::thread::id>> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(runner.Post([&order, i] {
            order.push_back(i);
            return std::this_thread::get_id();
        }));
    }
    // get blocks until the task has run, so the worker id is known; all twenty must report it.
    const std::thread::id first = ids.front().get();
    EXPECT_NE(first, std::this_thread::get_id());
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].get(), first);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(TaskRunnerTest, AThrowingTaskReportsThroughItsFutureAndLaterTasksStillRun) {
    TaskRunner runner;
    auto failing = runner.Post([]() -> int { throw std::runtime_error("disk gone"); });
    auto next = runner.Post([] { return 7; });
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "disk gone");
                // Rethrown after the message check so EXPECT_THROW also sees the exception type.
                throw;
            }
        },
        std::runtime_error);
    // The worker survived the throw, so the later task still returns 7.
    EXPECT_EQ(next.get(), 7);
}

TEST(TaskRunnerTest, DestructionFinishesTheRunningTaskAndDropsTheQueuedOnes) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> queued_ran{false};
    auto runner = std::make_unique<TaskRunner>();
    TaskRunner* raw = runner.get();
    std::future<int> running = runner->Post([&started, released] {
        started.set_value();
        released.wait();
        return 1;
    });
    std::future<void> queued = runner->Post([&queued_ran] { queued_ran = true; });
    started.get_future().wait();
    // The destructor waits in its join for the running task, so the object stays whole; once a
    // new task is refused the stop has begun and the running task may end.
    std::thread destroyer([&runner] { runner.reset(); });
    // The worker is stuck in the first task, so a probe's future can be ready at once only if Post
    // refused it. That happens once the destructor has set its stop flag, and only then is the
    // first task released.
    for (;;) {
        std::future<void> probe = raw->Post([] {});
        if (probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        std::this_thread::yield();
    }
    release.set_value();
    destroyer.join();
    EXPECT_EQ(running.get(), 1);
    EXPECT_FALSE(queued_ran.load());
    try {
        queued.get();
        ADD_FAILURE() << "a dropped task's future must not report success";
    } catch (const std::future_error& e) {
        // The queued task was destroyed without running, so its future reports broken_promise.
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

}  // namespace
}  // namespace korvalis::util
