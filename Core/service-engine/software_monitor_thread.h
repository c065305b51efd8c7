// The software monitor thread: drives one installed-software monitor for the life of the
// service and asks it for changes about every 30 seconds.
#pragma once

#include <chrono>

#include "Core/system-monitoring/software_monitor.h"
#include "maintenance_workers.h"

namespace Korvalis::Service {

struct SoftwareMonitorThreadOptions {
    std::chrono::steady_clock::duration poll = std::chrono::seconds(30);
    SystemMonitoring::SoftwareMonitorOptions monitor;
};

// The thread body; returns once a stop is requested (or at once when the monitor cannot be
// set up). On a stop it also ends the waits of the monitor's impact workers.
void RunSoftwareMonitorThread(SystemMonitoring::SystemMonitorThreadSafe& wrapper, IWorkerSignals& signals,
                              SoftwareMonitorThreadOptions options = {});

}  // namespace Korvalis::Service
