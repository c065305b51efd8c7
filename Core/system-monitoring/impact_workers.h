// The software monitor's impact workers: detached threads, counted so that shutdown can end
// their waits at once and wait for the ones still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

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
        struct State;
        explicit StopWaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // The process-wide set, alive until process exit.
    static ImpactWorkers& Process();

    ImpactWorkers();
    // Requests the stop and waits (bounded) for the workers; their shared state outlives the
    // object, so a worker still running afterwards touches nothing freed.
    ~ImpactWorkers();
    ImpactWorkers(const ImpactWorkers&) = delete;
    ImpactWorkers& operator=(const ImpactWorkers&) = delete;

    // Runs `body` on a new detached thread. Throws std::system_error when no thread can be made.
    void Launch(std::function<void(const StopWaiter&)> body);
    // Ends every wait at once, now and for workers launched later.
    void RequestStop();
    // True once no worker runs; false when `timeout` passed first.
    bool WaitForIdle(std::chrono::steady_clock::duration timeout);
    std::size_t Running() const;
    // Workers started since construction.
    std::size_t Launched() const;

  private:
    std::shared_ptr<StopWaiter::State> state_;
};

}  // namespace Korvalis::SystemMonitoring
