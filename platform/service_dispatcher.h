// Being a service: the control dispatcher that runs the service's main function, turns SIGTERM,
// SIGINT and SIGHUP into the STOP control and carries status reports to the service manager (status
// file, and systemd's NOTIFY_SOCKET when present).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvalis::platform {

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING"; "UNKNOWN" otherwise.
const char* ServiceStateName(ServiceState state);

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 1;

// Error codes of Run (the numbers the service manager reports for the same conditions).
inline constexpr int kErrorNotStartedAsService = 1063;
inline constexpr int kErrorServiceAlreadyRunning = 1056;
// The data folder (where the instance lock lives) cannot be written.
inline constexpr int kErrorAccessDenied = 5;

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;
};

class ServiceDispatcher {
  public:
    using ServiceMain = std::function<void()>;
    using ControlHandler = std::function<void(std::uint32_t control)>;

    virtual ~ServiceDispatcher() = default;

    // Runs `service_main` on a thread of its own and dispatches controls on the calling thread
    // until it returns. False (with `error` set) when this process is not the service `name`
    // (kErrorNotStartedAsService), another instance of it runs (kErrorServiceAlreadyRunning) or
    // its instance lock cannot be created (kErrorAccessDenied).
    virtual bool Run(const std::string& name, ServiceMain service_main, int* error) = 0;
    // Called from the service main: the handler receives every control. False when it cannot.
    virtual bool RegisterControlHandler(const std::string& name, ControlHandler handler) = 0;
    virtual void SetStatus(const ServiceStatus& status) = 0;
};

// The Linux dispatcher: the process is the service when KORVALIS_SERVICE names it. Status goes
// to <ProgramData>/services/<name>.status (and to systemd when NOTIFY_SOCKET is set).
std::unique_ptr<ServiceDispatcher> CreateServiceDispatcher();

// Folder of service registrations and status files: <ProgramData>/services.
std::filesystem::path ServiceRegistryDir();

}  // namespace korvalis::platform
