/*
 * Provides a dispatcher that runs the service main on its own named thread and lets the test send
 * controls and wait for status reports. Also provides an in-memory service manager keyed by name.
 * The dispatcher shares its handler and status list between the service thread and the test under
 * one mutex, with a condition variable woken on each status report.
 */
#include "platform/fake/fake_service.h"

#include <thread>

#include "platform/thread_name.h"

namespace korvalis::platform {

bool FakeServiceDispatcher::Run(const std::string& name, ServiceMain service_main, int* error) {
    if (!is_service) {
        if (error) *error = kErrorNotStartedAsService;
        return false;
    }
    // Run blocks until service_main returns; the lambda captures by reference, which holds only
    // because of the join.
    std::thread service = NamedThread("kv-service", [&] { service_main(); });
    service.join();
    return true;
}

bool FakeServiceDispatcher::RegisterControlHandler(const std::string& name, ControlHandler handler) {
    if (!handler_registration_ok) return false;
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return true;
}

void FakeServiceDispatcher::SetStatus(const ServiceStatus& status) {
    {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
    }
    // Waiters are notified after the lock is released and then recheck the whole list.
    cv_.notify_all();
}

bool FakeServiceDispatcher::SendControl(std::uint32_t control) {
    ControlHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called outside it, so a handler that reports
        // through SetStatus does not block on mutex_.
        handler = handler_;
    }
    if (!handler) return false;
    handler(control);
    return true;
}

bool FakeServiceDispatcher::WaitForState(ServiceState state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Any report so far matches, not only the latest, so a state that was already passed still
    // counts.
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& s : statuses_) {
            if (s.state == state) return true;
        }
        return false;
    });
}

std::vector<ServiceStatus> FakeServiceDispatcher::Statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

bool FakeServiceControl::Install(const ServiceConfig& config, int* error) {
    if (fail_open) return (error ? *error = open_error : 0), false;
    if (services.count(config.name)) return (error ? *error = kErrorServiceExists : 0), false;
    services[config.name] = {config, ServiceState::Stopped};
    return true;
}

std::optional<ServiceQuery> FakeServiceControl::Query(const std::string& name, int* error) {
    if (fail_open) return (error ? *error = open_error : 0), std::nullopt;
    auto it = services.find(name);
    if (it == services.end()) return (error ? *error = kErrorServiceDoesNotExist : 0), std::nullopt;
    ServiceQuery q;
    q.state = it->second.state;
    return q;
}

bool FakeServiceControl::Start(const std::string& name, int* error) {
    ++start_calls;
    auto it = services.find(name);
    if (fail_open || it == services.end()) return (error ? *error = kErrorServiceDoesNotExist : 0), false;
    // The service moves to state_after_start, so a test can script a service that does not reach
    // Running.
    it->second.state = state_after_start;
    return true;
}

bool FakeServiceControl::Stop(const std::string& name, int* error) {
    auto it = services.find(name);
    if (it == services.end()) return (error ? *error = kErrorServiceDoesNotExist : 0), false;
    it->second.state = ServiceState::Stopped;
    return true;
}

bool FakeServiceControl::Uninstall(const std::string& name, int* error) { return services.erase(name) > 0; }

}  // namespace korvalis::platform
