// One retrieval shared by the requests that wait for it at the same time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpc_bridge.h"

namespace korvalis::service {

// A caller that arrives while a retrieval runs waits for the next one, which starts after it
// arrived: every answer is as fresh as a retrieval of the caller's own would have been, while
// the callers waiting together share one collection and one rendered text.
class SharedRetrieval {
  public:
    struct Result {
        // nullopt when no retriever was installed.
        std::optional<Retrieved> answer;
        // What the retriever threw, when it threw.
        std::optional<std::string> exception;
    };
    using Fetch = std::function<std::optional<Retrieved>()>;

    // The result of a run of `fetch` that began after this call; runs it on this thread when no
    // run is under way, otherwise waits for the run that follows.
    std::shared_ptr<const Result> Get(const Fetch& fetch);

    // Callers inside Get (the one running included), and runs begun; for tests.
    std::size_t Callers() const;
    std::uint64_t Runs() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    std::uint64_t started_ = 0;
    std::uint64_t finished_ = 0;
    bool running_ = false;
    std::size_t callers_ = 0;
    std::shared_ptr<const Result> latest_;
};

}  // namespace korvalis::service
