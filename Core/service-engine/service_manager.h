// The service host: registration, the control dispatcher, the status reports, the stop event
// and the service worker thread that runs StartServices and StopServices.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvalis::platform {
class ServiceControl;
class ServiceDispatcher;
}  // namespace korvalis::platform

namespace Korvalis {

class ServiceManager {
  public:
    // 0 after a service run; 1 when this process is not the service; 2 when another instance
    // of the service runs; 3 when its data folder cannot be written.
    static int Run(const std::string& service_name);
    static bool Install(const std::string& service_name, const std::string& display_name,
                        const std::string& description);
    // What the program does when not started as the service: installs it (a registration that
    // exists is kept), starts it unless it runs and waits up to `timeout` for it to run. 0 when it
    // runs, else 1; `report` says in a sentence what was done or why it failed.
    static int InstallAndStart(const std::string& service_name, const std::string& display_name,
                               const std::string& description, std::chrono::milliseconds timeout,
                               std::string* report);
    static void ServiceMain();
    static void ServiceCtrlHandler(std::uint32_t control);
    static void ServiceWorkerThread();
    // Stops the service from inside (any thread): sets the flag and wakes the host; the stop
    // sequence itself always runs on the service worker thread.
    static void RequestServiceStop();
    static bool Initialize();
    static void Cleanup();

    // Exit code of the last service run: 0, or the code of the STOPPED report after a failure.
    static int LastExitCode();

    // Tests: replace the platform and the work of the worker thread, and reset the host state.
    static void SetPlatformForTesting(korvalis::platform::ServiceDispatcher* dispatcher,
                                      korvalis::platform::ServiceControl* control);
    static void SetWorkForTesting(std::function<void()> start, std::function<void()> stop);
    static void SetStopWaitForTesting(std::chrono::milliseconds cap, std::chrono::milliseconds report_every);
    static void ResetForTesting();
};

}  // namespace Korvalis
