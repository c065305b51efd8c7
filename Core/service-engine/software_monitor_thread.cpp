/*
 * Runs the installed-software monitor on a service thread: it creates the monitor, calls
 * Initialize, then Start, then loops. Each pass checks for a stop, asks for changes, logs the
 * count and waits one poll period. A failure to initialize or to start is logged and ends the
 * thread before the loop begins. The outer handlers catch anything else thrown by creation or the
 * loop, so no exception leaves the thread body.
 */
#include "software_monitor_thread.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "service_log.h"

namespace Korvalis::Service {

using Korvalis::LogLevel;
using SystemMonitoring::SoftwareMonitor;

void RunSoftwareMonitorThread(SystemMonitoring::SystemMonitorThreadSafe& wrapper, IWorkerSignals& signals,
                              SoftwareMonitorThreadOptions options) {
    // Declared outside the try blocks, so the monitor lives until return and is destroyed after
    // Stop.
    std::unique_ptr<SoftwareMonitor> monitor;
    try {
        LogStamped(LogLevel::Info, "] [SOFTWARE_MONITOR] Thread started");
        // The monitor keeps the wrapper's address, so the caller's wrapper must outlive this call.
        monitor = std::make_unique<SoftwareMonitor>(&wrapper, std::move(options.monitor));
        LogStamped(LogLevel::Info, "] [SOFTWARE_MONITOR] Monitor object created");
        try {
            monitor->Initialize();
            LogStamped(LogLevel::Info, "] [SOFTWARE_MONITOR] Monitor initialized");
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error,
                       std::string("] [SOFTWARE_MONITOR] CRITICAL: Failed to initialize: ") + e.what());
            // Start never ran, so there is nothing to stop.
            return;
        } catch (...) {
            LogStamped(LogLevel::Error, "] [SOFTWARE_MONITOR] CRITICAL: Unknown error during initialization");
            return;
        }
        try {
            monitor->Start();
            LogStamped(LogLevel::Info, "] [SOFTWARE_MONITOR] Monitoring started");
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error,
                       std::string("] [SOFTWARE_MONITOR] CRITICAL: Failed to start monitoring: ") + e.what());
            return;
        } catch (...) {
            LogStamped(LogLevel::Error, "] [SOFTWARE_MONITOR] CRITICAL: Unknown error starting monitoring");
            return;
        }
        while (true) {
            // The stop is tested before each check, so a stop requested before the loop skips
            // every check.
            if (signals.ShutdownRequested()) {
                try {
                    // Pending impact measurements end now instead of after their wait.
                    monitor->Stop();
                    LogStamped(LogLevel::Info, "] [SOFTWARE_MONITOR] Monitoring stopped cleanly");
                } catch (const std::exception& e) {
                    LogStamped(LogLevel::Error,
                               std::string("] [SOFTWARE_MONITOR] ERROR stopping monitor: ") + e.what());
                } catch (...) {
                    LogStamped(LogLevel::Error, "] [SOFTWARE_MONITOR] Unknown error stopping monitor");
                }
                return;
            }
            // A std::exception from one check is logged and the loop goes on; other exception
            // types reach the outer handler and end the thread.
            try {
                std::vector<SystemMonitoring::SoftwareChange> changes = monitor->CheckForChanges();
                if (!changes.empty()) {
                    LogStamped(
                        LogLevel::Info,
                        fmt::format("] [SOFTWARE_MONITOR] Detected {} software changes", changes.size()));
                }
            } catch (const std::exception& e) {
                LogStamped(LogLevel::Error, std::string("] [SOFTWARE_MONITOR] ERROR: ") + e.what());
            }
            // The wait is done through the signals, so a stop can end it before the poll period
            // runs out.
            signals.Wait(options.poll, true);
        }
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, std::string("] [SOFTWARE_MONITOR] FATAL: Thread exception: ") + e.what());
    } catch (...) {
        LogStamped(LogLevel::Error, "] [SOFTWARE_MONITOR] FATAL: Unknown thread exception");
    }
}

}  // namespace Korvalis::Service
