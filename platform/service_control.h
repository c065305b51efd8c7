// Managing a service from outside: install, start, stop, query. Two backends: systemd units when
// /run/systemd/system exists, else the built-in supervisor (registrations in
// <ProgramData>/services, detached start, status file plus a pid check).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process_handle.h"
#include "platform/service_dispatcher.h"

namespace korvalis::platform {

inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceExists = 1073;

struct ServiceConfig {
    std::string name;
    std::string display_name;
    std::string description;
    std::filesystem::path executable;
};

struct ServiceQuery {
    ServiceState state = ServiceState::Stopped;
    int pid = 0;  // 0 when not running or unknown
};

// A service's main process as its manager knows it: the process it started and when.
struct ServiceProcess {
    int pid = 0;
    ProcessStart start;
};

class ServiceControl {
  public:
    virtual ~ServiceControl() = default;

    // True when created. False with `error` kErrorServiceExists when registered already (the
    // registration is left untouched), or another error code.
    virtual bool Install(const ServiceConfig& config, int* error) = 0;
    // nullopt with `error` set when the service does not exist or cannot be queried.
    virtual std::optional<ServiceQuery> Query(const std::string& name, int* error) = 0;
    // Asks for a start; true when the request was made (or the service already runs).
    virtual bool Start(const std::string& name, int* error) = 0;
    // Asks for a stop (SIGTERM to the service process); true when the request was made.
    virtual bool Stop(const std::string& name, int* error) = 0;
    // The main process the manager started for the service, as it knows it at this moment
    // (systemd's MainPID; the child the built-in supervisor started). nullopt with `why` when it
    // has none; the default manager keeps no such record.
    virtual std::optional<ServiceProcess> MainProcess(const std::string& name, std::string* why) {
        (void)name;
        if (why) *why = "the service manager keeps no record of the service's process";
        return std::nullopt;
    }
    // Removes the registration.
    virtual bool Uninstall(const std::string& name, int* error) = 0;
    // "systemd" or "supervisor".
    virtual std::string BackendName() const = 0;
};

// The systemd unit that runs `config.executable` as the service: started with KORVALIS_SERVICE
// naming it, ready when it says so, restarted after a failure within a start limit, and confined
// to what it needs (each sandbox setting says why in a comment of the unit). The one source of the
// unit text: the systemd backend installs it, and a package stages the same text. `data_root` is
// the ProgramData folder the service keeps its "Korvalis" and "services" folders under. False when
// a field cannot be written into a unit (a line break, a quote in the program path or data folder,
// a relative path, an unusual name).
bool SystemdUnitText(const ServiceConfig& config, std::string* text,
                     const std::filesystem::path& data_root = "/var/lib");

// systemd when /run/systemd/system exists, else the supervisor.
std::unique_ptr<ServiceControl> CreateServiceControl();
std::unique_ptr<ServiceControl> CreateSupervisorServiceControl(
    std::filesystem::path registry_dir = ServiceRegistryDir());
std::unique_ptr<ServiceControl> CreateSystemdServiceControl(
    std::filesystem::path unit_dir = "/etc/systemd/system");

}  // namespace korvalis::platform
