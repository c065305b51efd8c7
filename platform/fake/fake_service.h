// Test doubles for the service layer: a dispatcher driven by the test, and an in-memory
// service manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/service_control.h"
#include "platform/service_dispatcher.h"

namespace korvalis::platform {

class FakeServiceDispatcher : public ServiceDispatcher {
  public:
    bool is_service = true;  // false: Run fails as outside the service manager
    bool handler_registration_ok = true;

    bool Run(const std::string& name, ServiceMain service_main, int* error) override;
    bool RegisterControlHandler(const std::string& name, ControlHandler handler) override;
    void SetStatus(const ServiceStatus& status) override;

    // Delivers a control to the registered handler on the calling thread (the dispatcher's).
    bool SendControl(std::uint32_t control);
    // Waits until a report with `state` arrives. True when it did within `timeout`.
    bool WaitForState(ServiceState state, std::chrono::milliseconds timeout);
    std::vector<ServiceStatus> Statuses() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    ControlHandler handler_;
    std::vector<ServiceStatus> statuses_;
};

class FakeServiceControl : public ServiceControl {
  public:
    struct Service {
        ServiceConfig config;
        ServiceState state = ServiceState::Stopped;
    };
    bool fail_open = false;  // every call fails with `open_error`
    int open_error = 5;
    ServiceState state_after_start = ServiceState::Running;
    int start_calls = 0;

    bool Install(const ServiceConfig& config, int* error) override;
    std::optional<ServiceQuery> Query(const std::string& name, int* error) override;
    bool Start(const std::string& name, int* error) override;
    bool Stop(const std::string& name, int* error) override;
    bool Uninstall(const std::string& name, int* error) override;
    std::string BackendName() const override { return "fake"; }

    std::map<std::string, Service> services;
};

}  // namespace korvalis::platform
