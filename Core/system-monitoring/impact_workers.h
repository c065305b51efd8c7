// The software monitor's impact workers: one thread per batch of changes, owned and joined by
// this set. A stop ends their waits at once, so joining them never waits long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Korvalis::SystemMonitoring {

class ImpactWorkers {
  public:
    // What a worker body waits on.
    class StopWaiter {
      public:
        // Waits `d`; false as soon as a stop is requested (also when it already was).
        bool WaitFor(std::chrono::steady_clock::duration d) const;
        bool StopRequested() const;

      private:
        friend class ImpactWorkers;
        explicit StopWaiter(const ImpactWorkers& owner) : owner_(owner) {}
        const ImpactWorkers& owner_;
    };

    ImpactWorkers() = default;
    // Requests the stop and joins every worker.
    ~ImpactWorkers();
    ImpactWorkers(const ImpactWorkers&) = delete;
    ImpactWorkers& operator=(const ImpactWorkers&) = delete;

    // Runs `body` on a new thread of this set (joining the ones that have finished). Throws
    // std::system_error when no thread can be made.
    void Launch(std::function<void(const StopWaiter&)> body);
    // Ends every wait at once, now and for workers launched later.
    void RequestStop();
    // True once no worker runs; false when `timeout` passed first.
    bool WaitForIdle(std::chrono::steady_clock::duration timeout);
    // Requests the stop and joins every worker.
    void Join();
    std::size_t Running() const;
    // Workers started since construction.
    std::size_t Launched() const;

  private:
    struct Worker {
        std::uint64_t id = 0;
        bool finished = false;
        std::thread thread;
    };
    // Takes the workers that `all` or, without it, only the finished ones out of the set.
    std::list<Worker> TakeWorkers(bool all);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    std::size_t running_ = 0;
    std::size_t launched_ = 0;
    std::list<Worker> workers_;
};

}  // namespace Korvalis::SystemMonitoring
