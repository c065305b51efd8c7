/*
 * Checks that NamedThread and NamedJThread name their thread before the body runs, cut names to
 * kMaxThreadNameLength, and pass arguments and the stop token through.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalis::platform {
namespace {

TEST(ThreadNameTest, StartedThreadsCarryTheirNameCutToWhatTheKernelKeeps) {
    const struct {
        std::string given;
        std::string kept;
    } cases[] = {
        {"kv-collector", "kv-collector"},
        {"kv-0123456789abc", "kv-0123456789ab"},  // 16 bytes: the kernel keeps 15
        {"", ""},
    };
    for (const auto& c : cases) {
        // If the body never ran, this value stays and the check fails, which also guards the
        // empty-name case.
        std::string seen = "<not run>";
        NamedThread(c.given, [&seen] { seen = CurrentThreadName(); }).join();
        EXPECT_EQ(seen, c.kept) << c.given;
    }
}

TEST(ThreadNameTest, ArgumentsAndStopTokenReachTheBody) {
    int sum = 0;
    NamedThread(
        "kv-args", [](int& out, int a, int b) { out = a + b; }, std::ref(sum), 2, 3)
        .join();
    EXPECT_EQ(sum, 5);

    std::string name;
    bool stop_seen = false;
    {
        // This body takes a stop_token, so it gets one; the loop ends only when the jthread
        // destructor requests a stop.
        std::jthread t = NamedJThread("kv-jthread", [&](std::stop_token stop) {
            name = CurrentThreadName();
            while (!stop.stop_requested()) std::this_thread::yield();
            stop_seen = true;
        });
    }  // the jthread asks for a stop and joins
    EXPECT_EQ(name, "kv-jthread");
    EXPECT_TRUE(stop_seen);

    std::string plain;
    // A body without a stop_token is called without one.
    NamedJThread("kv-plain", [&plain] { plain = CurrentThreadName(); }).join();
    EXPECT_EQ(plain, "kv-plain");
}

}  // namespace
}  // namespace korvalis::platform
