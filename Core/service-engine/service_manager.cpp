/*
 * Hosts the program as a system service through the platform dispatcher and manages its
 * registration. Run hands ServiceMain to the dispatcher. ServiceMain registers ServiceCtrlHandler,
 * reports START_PENDING then RUNNING, starts a worker thread that runs the start work, and blocks
 * on a manual-reset stop event. A stop control, RequestServiceStop or a failed start requests
 * shutdown, reports STOP_PENDING and signals the event. ServiceMain then clears worker_running so
 * the worker runs the stop work, renews STOP_PENDING until the worker is done or a cap passes, and
 * reports STOPPED with the failure code. All of this state lives in one HostState, which the
 * testing setters replace or reset.
 */
#include "service_manager.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "Core/shared-utils/logger.h"
#include "platform/paths.h"
#include "platform/service_control.h"
#include "platform/service_dispatcher.h"
#include "platform/thread_name.h"
#include "service_helpers.h"
#include "service_work.h"

namespace Korvalis {

namespace fs = std::filesystem;
using korvalis::platform::ServiceState;
using korvalis::platform::ServiceStatus;

namespace {

constexpr std::uint32_t kWaitHintStartMs = 3000;
constexpr std::uint32_t kWaitHintStopMs = 60000;
constexpr std::uint32_t kErrorExceptionInService = 1064;
constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
constexpr int kErrorAccessDenied = 5;

// The host's file-scope state.
struct HostState {
    std::mutex status_mutex;  // serialises status reports
    // Report drops every status sent before ServiceMain registers its handler or after it
    // finishes.
    bool status_registered = false;
    // Incremented by each pending report, so START_PENDING sends 1 and each later STOP_PENDING
    // sends 2, 3 and so on.
    std::uint32_t checkpoint = 1;

    std::mutex event_mutex;  // the stop event: manual reset
    std::condition_variable event_cv;
    // True only between ServiceMain's setup and Cleanup; SignalStopEvent ignores a signal outside
    // that window.
    bool event_exists = false;
    bool event_signalled = false;

    // While true, the worker holds in its loop after the start work; clearing it releases the
    // worker into the stop work.
    std::atomic<bool> worker_running{false};
    // The exit code of the final STOPPED report; it stays 0 unless the start work threw.
    std::atomic<std::uint32_t> failure_code{0};
    std::atomic<int> last_exit_code{0};

    std::mutex worker_mutex;  // worker end notice
    std::condition_variable worker_cv;
    // Set by the worker after the stop work; ServiceMain waits on it before joining.
    bool worker_done = false;

    std::unique_ptr<korvalis::platform::ServiceDispatcher> own_dispatcher;
    // Either injected for tests or pointing at own_dispatcher, which Dispatcher() creates on first
    // use.
    korvalis::platform::ServiceDispatcher* dispatcher = nullptr;
    korvalis::platform::ServiceControl* control = nullptr;
    std::function<void()> start_work = StartServices;
    std::function<void()> stop_work = StopServices;
    // 58 s, kept below the 60 s wait hint that each STOP_PENDING report announces.
    std::chrono::milliseconds stop_cap{58000};
    std::chrono::milliseconds stop_report_every{5000};
};

HostState& State() {
    // Function-local static, built on first use and shared by every function here.
    static HostState state;
    return state;
}

const std::string kServiceName = "KorvalisService";

void LogEngine(LogLevel level, const std::string& text,
               const std::source_location& location = std::source_location::current()) {
    Logger::GetInstance().Log(LogComponent::ServiceEngine, level, text, location);
}

korvalis::platform::ServiceDispatcher& Dispatcher() {
    auto& s = State();
    if (s.dispatcher == nullptr) {
        s.own_dispatcher = korvalis::platform::CreateServiceDispatcher();
        s.dispatcher = s.own_dispatcher.get();
    }
    return *s.dispatcher;
}

void Report(ServiceState state, std::uint32_t exit_code = 0) {
    auto& s = State();
    std::lock_guard lock(s.status_mutex);
    if (!s.status_registered) return;
    ServiceStatus status;
    status.state = state;
    status.exit_code = exit_code;
    // START_PENDING accepts no controls, so a stop cannot arrive before RUNNING is reported.
    switch (state) {
        case ServiceState::StartPending:
            status.controls_accepted = 0;
            status.checkpoint = s.checkpoint++;
            status.wait_hint_ms = kWaitHintStartMs;
            break;
        case ServiceState::StopPending:
            status.controls_accepted = korvalis::platform::kServiceAcceptStop;
            status.checkpoint = s.checkpoint++;
            status.wait_hint_ms = kWaitHintStopMs;
            break;
        case ServiceState::Running:
        case ServiceState::Stopped:
            status.controls_accepted = korvalis::platform::kServiceAcceptStop;
            break;
    }
    Dispatcher().SetStatus(status);
}

void SignalStopEvent() {
    auto& s = State();
    {
        std::lock_guard lock(s.event_mutex);
        // A stop that arrives before the event exists is not lost: ServiceMain copies
        // g_shutdownRequested into the event when it creates it.
        if (!s.event_exists) return;
        s.event_signalled = true;
    }
    s.event_cv.notify_all();
}

// Waits for the stop event; false after `timeout` (nullopt waits without limit).
bool WaitStopEvent(std::optional<std::chrono::milliseconds> timeout) {
    auto& s = State();
    std::unique_lock lock(s.event_mutex);
    // Removal of the event by Cleanup also ends the wait, so no waiter hangs on a gone event.
    auto ready = [&] { return s.event_signalled || !s.event_exists; };
    if (!timeout) {
        s.event_cv.wait(lock, ready);
        return true;
    }
    return s.event_cv.wait_for(lock, *timeout, ready);
}

// StartServices failed: stop the service instead of leaving it RUNNING with nothing started.
void StopAfterStartFailure() {
    auto& s = State();
    // Stored first so the later STOPPED report carries it; clearing worker_running lets the worker
    // go straight to the stop work.
    s.failure_code.store(kErrorExceptionInService);
    RequestShutdown();
    s.worker_running.store(false);
    Report(ServiceState::StopPending);
    SignalStopEvent();
}

// `own` receives any created control and must outlive the returned reference; it stays empty when
// a test control is injected.
korvalis::platform::ServiceControl& Control(std::unique_ptr<korvalis::platform::ServiceControl>& own) {
    if (State().control != nullptr) return *State().control;
    own = korvalis::platform::CreateServiceControl();
    return *own;
}

// The registration in words: a systemd unit, or the built-in supervisor's record.
std::string Where(const std::string& backend, const std::string& name) {
    if (backend == "systemd") return "systemd unit /etc/systemd/system/" + name + ".service";
    if (backend == "supervisor") return "built-in supervisor";
    return backend;
}

std::string ErrorText(int error) {
    if (error == korvalis::platform::kErrorServiceDoesNotExist) return "the service is not registered";
    // A small positive code is read as an errno value; other codes are printed as numbers.
    if (error > 0 && error < 256) return std::strerror(error);
    return fmt::format("error {}", error);
}

bool InstallWith(korvalis::platform::ServiceControl& control, const std::string& service_name,
                 const std::string& display_name, const std::string& description, int* error) {
    fs::path exe = korvalis::platform::ProgramPath();
    // The comma expression sets ENOENT and then returns false.
    if (exe.empty()) return *error = ENOENT, false;
    if (control.Install({service_name, display_name, description, exe}, error)) {
        LogEngine(LogLevel::Info, "Service installed successfully");
        return true;
    }
    // An existing service is only a warning here; InstallAndStart goes on to start it.
    if (*error == korvalis::platform::kErrorServiceExists) {
        LogEngine(LogLevel::Warn, "Service already exists");
    } else if (*error == EACCES || *error == EPERM || *error == EROFS || *error == kErrorAccessDenied) {
        LogEngine(LogLevel::Error,
                  fmt::format("Failed to open Service Control Manager: {}", kErrorAccessDenied));
    } else {
        LogEngine(LogLevel::Error, fmt::format("Failed to create service: {}", *error));
    }
    return false;
}

}  // namespace

int ServiceManager::Run(const std::string& service_name) {
    int error = 0;
    // Cleared so a code from an earlier run is not reported for this one.
    State().last_exit_code.store(0);
    // Blocks while the dispatcher runs ServiceMain; a failure maps to exit code 2 (already
    // running), 3 (access denied) or 1.
    if (Dispatcher().Run(service_name, &ServiceManager::ServiceMain, &error)) return 0;
    if (error == korvalis::platform::kErrorServiceAlreadyRunning) {
        LogEngine(LogLevel::Error,
                  fmt::format("Service {} is already running in another process", service_name));
        return 2;
    }
    if (error == korvalis::platform::kErrorAccessDenied) {
        LogEngine(LogLevel::Error,
                  fmt::format("Service {} cannot start: its data folder cannot be written", service_name));
        return 3;
    }
    LogEngine(LogLevel::Error, fmt::format("StartServiceCtrlDispatcher failed: {}", error));
    return 1;
}

bool ServiceManager::Install(const std::string& service_name, const std::string& display_name,
                             const std::string& description) {
    std::unique_ptr<korvalis::platform::ServiceControl> own;
    int error = 0;
    return InstallWith(Control(own), service_name, display_name, description, &error);
}

int ServiceManager::InstallAndStart(const std::string& service_name, const std::string& display_name,
                                    const std::string& description, std::chrono::milliseconds timeout,
                                    std::string* report) {
    std::unique_ptr<korvalis::platform::ServiceControl> own;
    korvalis::platform::ServiceControl& control = Control(own);
    const std::string backend = control.BackendName();
    auto fail = [&](const std::string& text) {
        if (report) *report = text;
        return 1;
    };
    int error = 0;
    // An existing registration falls through to the start step; the denied check adds a hint to
    // run with root.
    if (!InstallWith(control, service_name, display_name, description, &error) &&
        error != korvalis::platform::kErrorServiceExists) {
        const bool denied = error == EACCES || error == EPERM || error == EROFS;
        return fail(fmt::format("{} could not be installed ({}): {}{}", service_name,
                                Where(backend, service_name), ErrorText(error),
                                denied ? "; installing needs root (run it with sudo)" : ""));
    }
    // Where to look after a failed start depends on the backend: the journal for systemd, the log
    // folder otherwise.
    const std::string look =
        backend == "systemd"
            ? fmt::format("`journalctl -u {}` shows why", service_name)
            : fmt::format("its logs are in {}",
                          (korvalis::platform::ProgramDataDir() / "Korvalis" / "log").string());
    error = 0;
    auto q = control.Query(service_name, &error);
    // Start is called only from STOPPED; a service already starting is just polled. If the query
    // fails, q stays empty and the loop is skipped.
    if (q && q->state == ServiceState::Stopped && !control.Start(service_name, &error)) {
        return fail(fmt::format("{} is installed ({}) but could not be started: {}; {}", service_name,
                                Where(backend, service_name), ErrorText(error), look));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 200 ms, about 50 times for a 10 s timeout, and stops early if a query fails.
    while (q && q->state != ServiceState::Running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        q = control.Query(service_name, &error);
    }
    if (!q) {
        return fail(fmt::format("{} could not be started ({}): its state cannot be read ({})", service_name,
                                Where(backend, service_name), ErrorText(error)));
    }
    // The cast truncates, so a 1500 ms timeout is reported as 1 s.
    if (q->state != ServiceState::Running) {
        return fail(fmt::format("{} is installed ({}) but did not report running within {} s; {}",
                                service_name, Where(backend, service_name),
                                std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), look));
    }
    if (report) {
        if (backend == "systemd") {
            *report = fmt::format(
                "{0} is installed ({1}), enabled at boot and running; `systemctl status {0}` shows it",
                service_name, Where(backend, service_name));
        } else if (backend == "supervisor") {
            *report = fmt::format(
                "{} is running under its built-in supervisor, since systemd is not running here "
                "(registration in {}); it is not started again at boot",
                service_name, korvalis::platform::ServiceRegistryDir().string());
        } else {
            *report = fmt::format("{} is installed and running", service_name);
        }
    }
    return 0;
}

void ServiceManager::ServiceMain() {
    auto& s = State();
    LogEngine(LogLevel::Info, "ServiceMain started");
    // On failure no status can be sent, because status_registered is still false.
    if (!Dispatcher().RegisterControlHandler(kServiceName, &ServiceManager::ServiceCtrlHandler)) {
        LogEngine(LogLevel::Error, "RegisterServiceCtrlHandler failed");
        return;
    }
    {
        std::lock_guard lock(s.status_mutex);
        s.status_registered = true;
    }
    Report(ServiceState::StartPending);
    {
        std::lock_guard lock(s.event_mutex);
        s.event_exists = true;
        // A shutdown requested before the event existed leaves it signalled, so WaitStopEvent
        // returns at once.
        s.event_signalled = g_shutdownRequested.load();
    }
    Initialize();
    Report(ServiceState::Running);
    LogEngine(LogLevel::Info, "Service is running");

    {
        std::lock_guard lock(s.worker_mutex);
        // Reset before the worker starts so an earlier run's value cannot end the stop wait early.
        s.worker_done = false;
    }
    std::thread worker;
    try {
        worker = korvalis::platform::NamedThread("kv-svc-worker", &ServiceManager::ServiceWorkerThread);
    } catch (const std::system_error& e) {
        // If the thread cannot be created, the error code becomes both the STOPPED exit code and
        // LastExitCode.
        Report(ServiceState::Stopped, static_cast<std::uint32_t>(e.code().value()));
        s.last_exit_code.store(e.code().value());
        return;
    }

    // Returns once the control handler, RequestServiceStop or StopAfterStartFailure signals the
    // event.
    WaitStopEvent(std::nullopt);
    s.worker_running.store(false);
    // The worker's hold loop waits on event_cv, so this notify releases it at once instead of
    // after its 250 ms step.
    s.event_cv.notify_all();

    // Hold the STOPPED report (and so the process exit) until the stop sequence has finished,
    // renewing the STOP_PENDING checkpoint while it runs.
    auto deadline = std::chrono::steady_clock::now() + s.stop_cap;
    bool done = false;
    while (!done) {
        std::unique_lock lock(s.worker_mutex);
        // With the default 58 s cap and 5 s step, STOP_PENDING is renewed at 5, 10 and so on up to
        // 55 s; at 58 s the wait gives up.
        auto next = std::min(deadline, std::chrono::steady_clock::now() + s.stop_report_every);
        done = s.worker_cv.wait_until(lock, next, [&] { return s.worker_done; });
        lock.unlock();
        if (done) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        Report(ServiceState::StopPending);
    }
    if (!done) {
        LogEngine(LogLevel::Error, fmt::format("Worker thread did not stop within {} ms; ending the process",
                                               s.stop_cap.count()));
        Report(ServiceState::Stopped, kErrorServiceRequestTimeout);
        // _Exit ends the process without running destructors or atexit handlers and without
        // joining the still-running worker.
        std::_Exit(1);
    }
    // worker_done is set as the worker's last step, so this join returns promptly.
    worker.join();
    Cleanup();
    std::uint32_t code = s.failure_code.load();
    Report(ServiceState::Stopped, code);
    s.last_exit_code.store(static_cast<int>(code));
    LogEngine(LogLevel::Info, "Service stopped");
    {
        // From here on Report drops statuses until the next ServiceMain.
        std::lock_guard lock(s.status_mutex);
        s.status_registered = false;
    }
}

void ServiceManager::ServiceCtrlHandler(std::uint32_t control) {
    // Every control other than stop is ignored.
    if (control != korvalis::platform::kServiceControlStop) return;
    LogEngine(LogLevel::Info, "SERVICE_CONTROL_STOP received");
    Report(ServiceState::StopPending);
    RequestShutdown();
    SignalStopEvent();
}

void ServiceManager::ServiceWorkerThread() {
    auto& s = State();
    LogEngine(LogLevel::Info, "Worker thread started");
    s.worker_running.store(true);
    // When a stop was already requested, the hold loop below is skipped after the start work
    // returns.
    if (g_shutdownRequested.load()) s.worker_running.store(false);
    try {
        s.start_work();
    } catch (const std::exception& e) {
        LogEngine(LogLevel::Error, fmt::format("Error starting services: {}", e.what()));
        StopAfterStartFailure();
    } catch (...) {
        LogEngine(LogLevel::Error, "Error starting services: unknown exception");
        StopAfterStartFailure();
    }
    // StartServices returns once a stop was requested; wait for the host to take note.
    while (s.worker_running.load()) {
        std::unique_lock lock(s.event_mutex);
        s.event_cv.wait_for(lock, std::chrono::milliseconds(250));
    }
    try {
        // Exceptions from the stop work are logged and swallowed, so worker_done is still set and
        // ServiceMain does not hit the cap.
        s.stop_work();
    } catch (const std::exception& e) {
        LogEngine(LogLevel::Error, fmt::format("Error stopping services: {}", e.what()));
    } catch (...) {
        LogEngine(LogLevel::Error, "Error stopping services: unknown exception");
    }
    LogEngine(LogLevel::Info, "Worker thread stopped");
    {
        std::lock_guard lock(s.worker_mutex);
        s.worker_done = true;
    }
    s.worker_cv.notify_all();
}

void ServiceManager::RequestServiceStop() {
    auto& s = State();
    LogEngine(LogLevel::Info, "Internal stop request received");
    RequestShutdown();
    // Cleared here as well, so the worker can proceed even before ServiceMain wakes.
    s.worker_running.store(false);
    Report(ServiceState::StopPending);
    // Never stop on the caller's thread: the worker runs the stop sequence once woken.
    SignalStopEvent();
    // Notifies event_cv even when SignalStopEvent returned early because no event exists, so a
    // holding worker still wakes.
    s.event_cv.notify_all();
}

bool ServiceManager::Initialize() {
    try {
        LogEngine(LogLevel::Info, "Initializing hardware monitoring");
        LogEngine(LogLevel::Info, "Hardware monitoring initialized successfully");
        return true;
    } catch (const std::exception& e) {
        LogEngine(LogLevel::Error, fmt::format("Exception during initialization: {}", e.what()));
        return false;
    }
}

void ServiceManager::Cleanup() {
    try {
        LogEngine(LogLevel::Info, "Cleaning up resources");
        auto& s = State();
        {
            std::lock_guard lock(s.event_mutex);
            // With the event gone, later SignalStopEvent calls do nothing and any WaitStopEvent
            // returns at once.
            s.event_exists = false;
            s.event_signalled = false;
        }
        s.event_cv.notify_all();
    } catch (const std::exception& e) {
        LogEngine(LogLevel::Error, fmt::format("Exception during cleanup: {}", e.what()));
    }
}

// 0 after Run begins; after ServiceMain ends it holds the STOPPED exit code.
int ServiceManager::LastExitCode() { return State().last_exit_code.load(); }

void ServiceManager::SetPlatformForTesting(korvalis::platform::ServiceDispatcher* dispatcher,
                                           korvalis::platform::ServiceControl* control) {
    State().dispatcher = dispatcher;
    State().control = control;
}

void ServiceManager::SetWorkForTesting(std::function<void()> start, std::function<void()> stop) {
    // An empty function restores the default StartServices or StopServices.
    State().start_work = start ? std::move(start) : StartServices;
    State().stop_work = stop ? std::move(stop) : StopServices;
}

void ServiceManager::SetStopWaitForTesting(std::chrono::milliseconds cap,
                                           std::chrono::milliseconds report_every) {
    State().stop_cap = cap;
    State().stop_report_every = report_every;
}

// Injected platform objects, work functions and stop-wait settings are left as they were set.
void ServiceManager::ResetForTesting() {
    auto& s = State();
    {
        std::lock_guard lock(s.status_mutex);
        s.status_registered = false;
        s.checkpoint = 1;
    }
    {
        std::lock_guard lock(s.event_mutex);
        s.event_exists = false;
        s.event_signalled = false;
    }
    s.worker_running.store(false);
    s.failure_code.store(0);
    s.last_exit_code.store(0);
    g_shutdownRequested.store(false);
    g_running.store(true);
}

}  // namespace Korvalis
