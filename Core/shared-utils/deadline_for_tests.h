// Test helper: whether a call that should end promptly (a stop, a destructor) does.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace Korvalis::test_support {

// Runs `call` on a thread of its own; true when it returned within `limit`. The thread is joined
// either way, so a call that never returns hangs the test and its time-out reports it.
inline bool ReturnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread caller([&] {
        call();
        returned.set_value();
    });
    const bool prompt = done.wait_for(limit) == std::future_status::ready;
    caller.join();
    return prompt;
}

}  // namespace Korvalis::test_support
