#include "shared_retrieval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.h"

namespace korvalis::service {
namespace {

using testing::WaitUntil;

// A retriever whose first run is held until Release; every run answers its own number.
struct GatedFetch {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> runs{0};

    SharedRetrieval::Fetch Fetch() {
        return [this]() -> std::optional<Retrieved> {
            const int n = ++runs;
            if (n == 1) {
                std::unique_lock lock(m);
                cv.wait(lock, [this] { return released; });
            }
            return Retrieved::Ok("run " + std::to_string(n));
        };
    }
    void Release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

std::string Text(const std::shared_ptr<const SharedRetrieval::Result>& r) {
    return r && r->answer ? r->answer->json : "<none>";
}

// Callers that arrive while a run is under way never get that run's (older) answer: they wait
// for the next run, and all of them share it.
TEST(SharedRetrieval, CallersArrivingDuringARunShareTheNextRun) {
    SharedRetrieval shared;
    GatedFetch fetch;
    std::string first;
    std::thread runner([&] { first = Text(shared.Get(fetch.Fetch())); });
    ASSERT_TRUE(WaitUntil([&] { return fetch.runs.load() == 1; }));

    constexpr int kLate = 5;
    std::vector<std::string> late(kLate);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLate; ++i)
        threads.emplace_back([&, i] { late[i] = Text(shared.Get(fetch.Fetch())); });
    ASSERT_TRUE(WaitUntil([&] { return shared.Callers() == kLate + 1; }));
    fetch.Release();
    runner.join();
    for (auto& t : threads) t.join();

    EXPECT_EQ(first, "run 1");
    EXPECT_EQ(late, std::vector<std::string>(kLate, "run 2"));
    EXPECT_EQ(fetch.runs.load(), 2);
    EXPECT_EQ(shared.Runs(), 2u);
    EXPECT_EQ(shared.Callers(), 0u);
    // A caller after them starts a run of its own.
    EXPECT_EQ(Text(shared.Get(fetch.Fetch())), "run 3");
}

// A throwing or missing retriever reaches its caller as such, and the next caller runs afresh.
TEST(SharedRetrieval, FailuresReachTheCallerAndDoNotStickAround) {
    SharedRetrieval shared;
    auto thrown = shared.Get([]() -> std::optional<Retrieved> { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(thrown->exception.has_value());
    EXPECT_EQ(*thrown->exception, "disk on fire");
    EXPECT_FALSE(thrown->answer.has_value());

    auto missing = shared.Get([] { return std::optional<Retrieved>(); });
    EXPECT_FALSE(missing->exception.has_value());
    EXPECT_FALSE(missing->answer.has_value());

    auto ok = shared.Get([] { return std::optional<Retrieved>(Retrieved::Ok("{}")); });
    EXPECT_EQ(Text(ok), "{}");
    EXPECT_EQ(shared.Runs(), 3u);
}

}  // namespace
}  // namespace korvalis::service
