#include "impact_workers.h"

#include <thread>

namespace Korvalis::SystemMonitoring {

struct ImpactWorkers::StopWaiter::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::size_t running = 0;
    std::size_t launched = 0;
};

bool ImpactWorkers::StopWaiter::WaitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(state_->mutex);
    return !state_->cv.wait_until(lock, std::chrono::steady_clock::now() + d, [&] { return state_->stop; });
}

bool ImpactWorkers::StopWaiter::StopRequested() const {
    std::lock_guard lock(state_->mutex);
    return state_->stop;
}

ImpactWorkers& ImpactWorkers::Process() {
    // Never destroyed: detached workers may still look at it while the process exits.
    static ImpactWorkers* workers = new ImpactWorkers();
    return *workers;
}

ImpactWorkers::ImpactWorkers() : state_(std::make_shared<StopWaiter::State>()) {}

ImpactWorkers::~ImpactWorkers() {
    RequestStop();
    WaitForIdle(std::chrono::seconds(5));
}

void ImpactWorkers::Launch(std::function<void(const StopWaiter&)> body) {
    std::shared_ptr<StopWaiter::State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        ++state->running;
        ++state->launched;
    }
    try {
        std::thread([state, body = std::move(body)]() mutable {
            {
                // The body and everything it captured go before the worker counts as ended.
                auto owned = std::move(body);
                try {
                    owned(StopWaiter(state));
                } catch (...) {
                }
            }
            std::lock_guard lock(state->mutex);
            --state->running;
            state->cv.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(state->mutex);
        --state->running;
        --state->launched;
        state->cv.notify_all();
        throw;
    }
}

void ImpactWorkers::RequestStop() {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->cv.notify_all();
}

bool ImpactWorkers::WaitForIdle(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                                 [&] { return state_->running == 0; });
}

std::size_t ImpactWorkers::Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::size_t ImpactWorkers::Launched() const {
    std::lock_guard lock(state_->mutex);
    return state_->launched;
}

}  // namespace Korvalis::SystemMonitoring
