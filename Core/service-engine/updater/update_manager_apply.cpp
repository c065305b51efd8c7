/*
 * Carries out an update plan. ApplyUpdates admits one apply at a time through an atomic flag and
 * installs any updater component in place first. If the remaining items include the service or the
 * sensor sidecar, they go to the separate updater program; otherwise the plan is installed in this
 * process. The in-process path validates every item up front, then for each item downloads and
 * verifies the package, stops the listed services, replaces a file or an unpacked folder and
 * restarts services, and records all new versions at the end. Each service stop or start runs
 * under a heartbeat thread that emits progress, and a service that will not stop has its process
 * ended only after identity checks. The hand-off writes an encoded plan into a pipe whose
 * descriptor number the updater gets on its command line.
 */
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "Core/shared-utils/log_timestamp.h"
#include "Core/shared-utils/logger.h"
#include "helper_plan.h"
#include "platform/child_process.h"
#include "platform/piped_launch.h"
#include "platform/process_handle.h"
#include "platform/thread_name.h"
#include "update_feed.h"
#include "update_manager.h"

namespace Korvalis {

namespace fs = std::filesystem;
using korvalis::platform::ServiceState;

namespace {

// The Stop error code that is treated as 'already stopped' rather than as a failure.
constexpr int kErrorServiceNotActive = 1062;
// The updater's file name in the executable folder, used both for its self-update and for the
// spawn.
constexpr const char* kUpdaterProgram = "KorvalisUpdater";
constexpr const char* kServiceName = "KorvalisService";
// The only service with a second installed program location. A sidecar hand-off stops and starts
// it together with the main service.
constexpr const char* kSidecarServiceName = "KorvalisLHMService";
constexpr const char* kDesktopProcess = "Korvalis";

// True only for a path strictly below folder. With folder '/r/bin/ui', '/r/bin/ui/x' gives 'x'
// (true), the folder itself gives '.', and '/r/bin' gives '..' (both false). The check is purely
// lexical, so links are not followed.
bool StrictlyInside(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Components that send the remaining items to the updater program instead of the in-process
// install.
bool IsHandOffComponent(const korvalis::update::Component& c) {
    return c.name() == korvalis::update::SERVICE || c.name() == korvalis::update::LHM;
}

// Components whose file is a program that is started, not read.
bool IsProgramComponent(const korvalis::update::Component& c) {
    // Decides the mode InstallComponentFile gives a 'replace' target; any component not listed
    // gets a data file's mode.
    switch (c.name()) {
        case korvalis::update::DESKTOP:
        case korvalis::update::SERVICE:
        case korvalis::update::LHM:
        case korvalis::update::SMARTCTL:
        case korvalis::update::UPDATER:
            return true;
        default:
            return false;
    }
}

// Clears a flag on every way out of a scope.
class FlagReset {
  public:
    explicit FlagReset(std::atomic<bool>& flag) : flag_(flag) {}
    // Clearing the flag in the destructor releases it on a return and during exception unwinding
    // alike.
    ~FlagReset() { flag_.store(false); }
    FlagReset(const FlagReset&) = delete;
    FlagReset& operator=(const FlagReset&) = delete;

  private:
    std::atomic<bool>& flag_;
};

}  // namespace

// Holds events back while the manager stops services itself; released on every way out, and
// early by Release() so a failure can still be reported.
class UpdateManager::EventSuppression {
  public:
    explicit EventSuppression(std::atomic<int>& count) : count_(count) {
        // Each live scope adds one to the shared count, so nested scopes stack. held_ makes
        // Release idempotent, so an early Release followed by destruction subtracts only once.
        count_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~EventSuppression() { Release(); }
    EventSuppression(const EventSuppression&) = delete;
    EventSuppression& operator=(const EventSuppression&) = delete;
    void Release() {
        if (held_) {
            held_ = false;
            count_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

  private:
    std::atomic<int>& count_;
    bool held_ = true;
};

// ---- services ----

bool UpdateManager::IsOwnService(const std::string& name) const {
    // A linear search of ownServices; no name outside that list is ever stopped or started.
    return std::find(options.ownServices.begin(), options.ownServices.end(), name) !=
           options.ownServices.end();
}

std::vector<fs::path> UpdateManager::InstalledPrograms(const std::string& service) const {
    const fs::path dir = ExecutableDirectory();
    // The main service is looked for only in the executable folder, and the sidecar also in its
    // 'LHM' subfolder. IsServiceProcess compares the running program against this list.
    std::vector<fs::path> programs{dir / service};
    if (service == kSidecarServiceName) programs.push_back(dir / "LHM" / service);
    return programs;
}

bool UpdateManager::StopServiceInternal(const std::string& name, std::chrono::milliseconds timeout,
                                        std::string* failure) {
    // Each call gets a new control, from the injected factory when there is one.
    auto control = options.serviceControlFactory ? options.serviceControlFactory()
                                                 : korvalis::platform::CreateServiceControl();
    int err = 0;
    auto status = control->Query(name, &err);
    if (!status) {
        // A service that does not exist counts as stopped, so a plan that names an uninstalled
        // service still proceeds.
        if (err == korvalis::platform::kErrorServiceDoesNotExist) {
            KLOG(ServiceEngine, Warn, "Service {} does not exist; treating as stopped", name);
            return true;
        }
        KLOG(ServiceEngine, Error, "QueryServiceStatusEx failed for {} ({})", name, err);
        return false;
    }
    // A service that is already stopped, or a stop refused with the not-active code, counts as
    // success without waiting.
    if (status->state == ServiceState::Stopped) return true;
    if (!control->Stop(name, &err)) {
        if (err == kErrorServiceNotActive) return true;
        KLOG(ServiceEngine, Error, "ControlService failed for {} ({})", name, err);
        return false;
    }
    // Polls every statusPoll, capped at one second. With the defaults (200 ms, 60 s), that is
    // about 300 queries before the forced end. A query that fails during the wait aborts without
    // the forced end.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::min(options.statusPoll, std::chrono::milliseconds(1000)));
        status = control->Query(name, &err);
        if (!status) {
            KLOG(ServiceEngine, Error, "QueryServiceStatusEx failed during stop for {} ({})", name, err);
            return false;
        }
        if (status->state == ServiceState::Stopped) return true;
    }
    // Still not stopped at the deadline: the process is ended only if it passes
    // EndUnstoppedService's checks.
    return EndUnstoppedService(*control, name, timeout, failure);
}

// The pid comes from the manager now, not from an earlier answer, and the process behind it is
// held by a pidfd and checked before any signal: a pid that was reused, or a program that is not
// the service's, is never signalled.
bool UpdateManager::EndUnstoppedService(korvalis::platform::ServiceControl& control, const std::string& name,
                                        std::chrono::milliseconds timeout, std::string* failure) {
    // Each refusal logs the same line and passes its own reason back through failure.
    auto notStopped = [&](const std::string& why) {
        KLOG(ServiceEngine, Error, "Service {} did not stop as requested", name);
        if (failure) *failure = why;
        return false;
    };
    std::string why;
    auto main = control.MainProcess(name, &why);
    if (!main) {
        KLOG(ServiceEngine, Error, "No process of service {} to terminate: {}", name, why);
        return notStopped(why);
    }
    bool gone = false;
    // If the process is already gone (no handle, gone true), signalling is skipped and the code
    // goes straight to waiting for the manager. Any other failure to open the process is a
    // refusal.
    auto process = korvalis::platform::ProcessHandle::Open(main->pid, &why, &gone);
    if (!process && !gone) {
        KLOG(ServiceEngine, Error, "Failed to open process {} for termination ({})", main->pid, why);
        return notStopped(why);
    }
    if (process) {
        // The handle is matched against the start time the manager reported and against the
        // installed program paths.
        if (!korvalis::platform::IsServiceProcess(*process, main->start, InstalledPrograms(name), &why)) {
            KLOG(ServiceEngine, Error, "Refusing to terminate PID {} for service {}: {}", main->pid, name,
                 why);
            return notStopped(why);
        }
        KLOG(ServiceEngine, Warn, "Service {} did not stop within {} ms; terminating PID {}", name,
             timeout.count(), main->pid);
        // EndProcess sends SIGTERM, waits terminateGrace (5 s by default), then sends SIGKILL and
        // waits up to killWait. killed reports that the second step was needed.
        const auto outcome =
            korvalis::platform::EndProcess(*process, options.terminateGrace, options.killWait);
        if (outcome.killed) {
            KLOG(ServiceEngine, Warn, "PID {} of service {} outlived SIGTERM by {} ms; sent SIGKILL",
                 main->pid, name, options.terminateGrace.count());
        }
        if (!outcome.ended) {
            return notStopped(fmt::format("process {} did not end{}", main->pid,
                                          outcome.error.empty() ? "" : ": " + outcome.error));
        }
    }
    // The manager notices the end on its own schedule.
    const auto deadline = std::chrono::steady_clock::now() + options.killWait;
    // The loop queries before it checks the deadline, so at least one query is made even with a
    // zero killWait. A failed query is simply retried until the deadline.
    for (;;) {
        int err = 0;
        auto status = control.Query(name, &err);
        if (status && status->state == ServiceState::Stopped) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::min(options.statusPoll, std::chrono::milliseconds(1000)));
    }
    return notStopped(
        fmt::format("its process ended but the service manager does not report {} stopped", name));
}

bool UpdateManager::StartServiceInternal(const std::string& name, std::chrono::milliseconds timeout) {
    // Mirrors StopServiceInternal, but has no forced path: a service that does not reach RUNNING
    // in time is a failure.
    auto control = options.serviceControlFactory ? options.serviceControlFactory()
                                                 : korvalis::platform::CreateServiceControl();
    int err = 0;
    auto status = control->Query(name, &err);
    if (!status) {
        // A service that does not exist is skipped and counts as success.
        if (err == korvalis::platform::kErrorServiceDoesNotExist) {
            KLOG(ServiceEngine, Warn, "Service {} does not exist; skipping start", name);
            return true;
        }
        KLOG(ServiceEngine, Error, "QueryServiceStatusEx failed for {} ({})", name, err);
        return false;
    }
    if (status->state == ServiceState::Running) return true;
    if (!control->Start(name, &err)) {
        // Already running, whether seen in the first query or reported by Start, counts as
        // success.
        if (err == korvalis::platform::kErrorServiceAlreadyRunning) return true;
        KLOG(ServiceEngine, Error, "StartServiceW failed for {} ({})", name, err);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The deadline is checked before each sleep, so with a zero timeout even an accepted start
        // request fails without any poll.
        if (std::chrono::steady_clock::now() >= deadline) {
            KLOG(ServiceEngine, Error, "Service {} failed to reach RUNNING state", name);
            return false;
        }
        std::this_thread::sleep_for(std::min(options.statusPoll, std::chrono::milliseconds(1000)));
        status = control->Query(name, &err);
        if (!status) {
            KLOG(ServiceEngine, Error, "QueryServiceStatusEx failed during start for {} ({})", name, err);
            return false;
        }
        if (status->state == ServiceState::Running) return true;
    }
}

bool UpdateManager::RunWithHeartbeat(const std::string& service, const std::string& label, bool stopping,
                                     const std::function<bool()>& operation) {
    // State shared with the heartbeat thread by reference. The thread is joined before these
    // locals go out of scope, by the explicit join or, on an exception, by the jthread destructor.
    std::mutex wake_mutex;
    std::condition_variable_any wake;
    std::atomic<bool> done{false};
    const UpdateStage stage = stopping ? UpdateStage::stoppingServices : UpdateStage::restartingServices;
    const std::string text =
        ComposeStageMessage((stopping ? "Stopping service " : "Restarting service ") + service, label);
    // These fixed progress values match the ones InstallInProcess emits for the same stages.
    const double progress = stopping ? 0.25 : 0.9;
    std::jthread heartbeat = korvalis::platform::NamedJThread("kv-upd-beat", [&](std::stop_token stop) {
        // The first beat comes one full heartbeatPeriod after the start. The lock is dropped
        // around EmitQuietly so listener work never holds wake_mutex, and EmitQuietly keeps a
        // throwing listener from ending the thread.
        auto last = std::chrono::steady_clock::now();
        std::unique_lock lock(wake_mutex);
        while (!stop.stop_requested() && !done.load()) {
            if (std::chrono::steady_clock::now() - last >= options.heartbeatPeriod) {
                lock.unlock();
                EmitQuietly(stage, text, label, progress, false);
                lock.lock();
                last = std::chrono::steady_clock::now();
            }
            // The wait ends on the poll interval or on a stop request, because
            // condition_variable_any's stop_token overload wakes on request_stop. With the
            // defaults (1 s period, 200 ms poll), beats arrive about every 1.0 to 1.2 s.
            wake.wait_for(lock, stop, options.heartbeatPoll, [&] { return done.load(); });
        }
    });
    bool ok = false;
    try {
        ok = operation();
    } catch (...) {
        // On an exception the thread is asked to stop and the exception is rethrown. The jthread
        // destructor then joins during unwinding.
        done.store(true);
        heartbeat.request_stop();
        throw;
    }
    {
        // done is set while wake_mutex is held, so it cannot fall between the thread's predicate
        // check and its wait.
        std::lock_guard lock(wake_mutex);
        done.store(true);
    }
    heartbeat.request_stop();
    heartbeat.join();
    return ok;
}

bool UpdateManager::StopServicesWithHeartbeat(const std::vector<std::string>& services,
                                              std::chrono::milliseconds timeout, const std::string& label,
                                              std::string* failure) {
    // Services are handled in list order and the first failure ends the loop, so services earlier
    // in the list stay stopped. Empty names are skipped, and a name outside ownServices is refused
    // before any action on it.
    for (const auto& name : services) {
        if (name.empty()) continue;
        if (!IsOwnService(name)) {
            KLOG(ServiceEngine, Error, "Refusing to stop service {}: not a service of this product", name);
            return false;
        }
        // failure is shared by every service in the list, so it holds the reason from the service
        // that failed, if that service set one.
        if (!RunWithHeartbeat(name, label, true, [&] { return StopServiceInternal(name, timeout, failure); }))
            return false;
    }
    return true;
}

bool UpdateManager::StartServicesWithHeartbeat(const std::vector<std::string>& services,
                                               std::chrono::milliseconds timeout, const std::string& label) {
    // Same order and refusal rules as the stop loop; a failure leaves the services before it
    // already started.
    for (const auto& name : services) {
        if (name.empty()) continue;
        if (!IsOwnService(name)) {
            KLOG(ServiceEngine, Error, "Refusing to start service {}: not a service of this product", name);
            return false;
        }
        if (!RunWithHeartbeat(name, label, false, [&] { return StartServiceInternal(name, timeout); }))
            return false;
    }
    return true;
}

// ---- the application flow ----

UpdateResult UpdateManager::ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger) {
    UpdateResult result;
    // result.components mirrors plan.items index for index. InstallInProcess relies on this when
    // it records each package path by position.
    result.components = plan.items;
    if (plan.items.empty()) {
        // An empty plan succeeds at once and never takes the apply flag.
        result.success = true;
        result.message = "No updates required";
        return result;
    }
    KLOG(ServiceEngine, Info, "ApplyUpdates invoked ({}), {} component(s)",
         trigger == UpdateTrigger::Manual ? "manual" : "automatic", plan.items.size());
    // One apply at a time, hand-off and self-update included: two would replace the same files.
    bool expected = false;
    // compare_exchange admits one caller only. Any other caller sees the flag already set and
    // returns the refusal message.
    if (!applyInProgress.compare_exchange_strong(expected, true)) {
        result.message = "Another update is already running";
        KLOG(ServiceEngine, Warn, "{}", result.message);
        return result;
    }
    // The flag stays set until this function returns, whichever path it takes: refusal aside, that
    // covers self-update, hand-off, in-process install and exceptions.
    FlagReset release(applyInProgress);

    std::vector<UpdatePlanItem> handOff;
    for (const auto& item : plan.items) {
        // Updater items are installed first and on their own. A failed self-update only logs, and
        // the apply continues with the other items.
        if (item.component.name() == korvalis::update::UPDATER) {
            SelfUpdate(item);
        } else {
            handOff.push_back(item);
        }
    }
    // If any remaining item is the service or the sidecar, all remaining items go to the updater
    // program. Otherwise the whole plan is passed to InstallInProcess.
    if (std::any_of(handOff.begin(), handOff.end(),
                    [](const auto& i) { return IsHandOffComponent(i.component); })) {
        return HandOff(plan, handOff);
    }
    return InstallInProcess(plan, trigger, std::move(result));
}

void UpdateManager::SelfUpdate(const UpdatePlanItem& item) {
    fs::path local;
    // The package must both download and match its digest; either failure skips the self-update
    // without failing the apply.
    if (!EnsureLocalPackage(item.component, local) || !ValidateSha256(item.component, local)) {
        KLOG(ServiceEngine, Warn, "Updater package missing or SHA mismatch; skipping updater self-update.");
        return;
    }
    // The updater's version is recorded only after its file has been replaced in the executable
    // folder.
    if (InstallComponentFile(item.component, local, ExecutableDirectory() / kUpdaterProgram, true)) {
        WriteInstalledVersion(korvalis::update::UPDATER, item.component.version());
        KLOG(ServiceEngine, Info, "Updated {} in-process.", kUpdaterProgram);
    } else {
        KLOG(ServiceEngine, Warn, "Failed to update {} in-process; continuing with existing helper.",
             kUpdaterProgram);
    }
}

UpdateResult UpdateManager::InstallInProcess(const UpdatePlan& plan, UpdateTrigger trigger,
                                             UpdateResult result) {
    // Every failure ends the apply with a terminal 'failed' event that carries the message. log
    // chooses whether the message is also written to the log here.
    auto fail = [&](const std::string& message, const std::string& key, bool log) {
        result.success = false;
        result.message = message;
        if (log) KLOG(ServiceEngine, Error, "{}", message);
        Emit(UpdateStage::failed, message, key, 0.0, true);
        return result;
    };

    Emit(UpdateStage::preparing,
         trigger == UpdateTrigger::Manual ? "Preparing manual update" : "Preparing automatic update", "", 0.0,
         false);
    std::error_code ec;
    fs::create_directories(UpdatesDirectory(), ec);
    const fs::path root = InstallRootDirectory();

    // Every target, install type and service name is checked before anything is touched, so a
    // bad item late in the plan cannot leave earlier items half-installed.
    std::vector<fs::path> targets;
    for (const auto& item : plan.items) {
        const auto& c = item.component;
        const auto& spec = c.install();
        const std::string key = ComponentKey(c);
        // ResolveTargetUnderRoot yields the absolute target, and targets keeps it at the item's
        // index for the install loop.
        if (spec.target().empty())
            return fail(fmt::format("Install target missing for component {}", key), key, false);
        fs::path target;
        std::string why;
        if (!ResolveTargetUnderRoot(spec.target(), root, target, &why)) {
            KLOG(ServiceEngine, Error, "Install target of component {} refused: {}", key, why);
            return fail(fmt::format("Install target outside the install root for component {}", key), key,
                        false);
        }
        // Only two install types exist: 'replace' copies one verified file, and 'unzip-replace'
        // unpacks into a staging folder that then replaces the target folder.
        if (spec.type() != "replace" && spec.type() != "unzip-replace") {
            return fail(fmt::format("Unsupported install type '{}' for component {}", spec.type(), key), key,
                        false);
        }
        // Both service lists are checked, skipping empty names, so no item can name a service
        // outside ownServices.
        for (const auto* list : {&spec.stop_services(), &spec.start_services()}) {
            for (const auto& name : *list) {
                if (!name.empty() && !IsOwnService(name)) {
                    KLOG(ServiceEngine, Error,
                         "Refusing to control service {}: not a service of this product", name);
                    return fail(
                        fmt::format("Service {} of component {} is not a service of this product", name, key),
                        key, false);
                }
            }
        }
        targets.push_back(target);
    }

    std::vector<fs::path> staging;
    // Staging folders are recorded as they are made and removed on every way out of this method,
    // whether it succeeds or fails.
    struct StagingCleanup {
        std::vector<fs::path>& paths;
        ~StagingCleanup() { RemovePathsQuietly(paths); }
    } cleanup{staging};
    // New versions are collected and written together only after every item has succeeded, so a
    // failure part-way through records none of them.
    std::unordered_map<korvalis::update::ComponentName, std::string> newVersions;
    // When the plan holds only UI items, their listed services are not stopped. A UI item in a
    // mixed plan still stops its services.
    const bool allUi = std::all_of(plan.items.begin(), plan.items.end(),
                                   [](const auto& i) { return i.component.name() == korvalis::update::UI; });
    const std::size_t n = plan.items.size();

    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = plan.items[i].component;
        const auto& spec = c.install();
        const std::string key = ComponentKey(c);
        // Progress runs over the items: with three items, the validation events report 0, 0.33 and
        // 0.67.
        Emit(UpdateStage::downloading, ComposeStageMessage("Validating update package", key), key,
             static_cast<double>(i) / static_cast<double>(n), false);
        fs::path local;
        if (!EnsureLocalPackage(c, local))
            return fail(fmt::format("Package not found for component {}", key), key, true);
        if (!ValidateSha256(c, local))
            return fail(fmt::format("SHA256 mismatch for component {}", key), key, true);

        std::vector<std::string> stopList(spec.stop_services().begin(), spec.stop_services().end());
        std::vector<std::string> startList(spec.start_services().begin(), spec.start_services().end());
        if (!stopList.empty() && !(allUi && c.name() == korvalis::update::UI)) {
            // Events are held back while the services stop, including the 'Stopping services'
            // event and the heartbeats. The scope is released before the outcome is handled, so
            // the 'failed' or 'Services stopped' event that follows reaches the listeners.
            EventSuppression quiet(suppressedScopes);
            Emit(UpdateStage::stoppingServices, ComposeStageMessage("Stopping services", key), key, 0.25,
                 false);
            std::string why;
            const bool stopped = StopServicesWithHeartbeat(stopList, options.serviceTimeout, key, &why);
            quiet.Release();
            if (!stopped) {
                return fail(why.empty() ? fmt::format("Failed to stop services for {}", key)
                                        : fmt::format("Failed to stop services for {}: {}", key, why),
                            key, false);
            }
            Emit(UpdateStage::preparing, ComposeStageMessage("Services stopped", key), key, 0.3, false);
        }

        const fs::path& target = targets[i];
        // The parent folder is made first, so a new component can be placed in a folder that did
        // not exist yet.
        fs::create_directories(target.parent_path(), ec);
        bool applied = false;
        if (spec.type() == "replace") {
            applied = InstallComponentFile(c, local, target, IsProgramComponent(c));
        } else {
            std::string why;
            // The staging folder is made beside the target and is added to the cleanup list only
            // once it exists.
            fs::path folder = MakeUniqueTempDirectory(target.parent_path(), &why);
            if (folder.empty()) {
                KLOG(ServiceEngine, Error, "Staging folder not created: {}", why);
            } else {
                staging.push_back(folder);
                // Extraction and replacement are chained, so a failed extraction never touches the
                // target.
                applied = ExtractPackage(local, folder) && ReplaceDirectoryWithBackup(folder, target);
            }
        }
        if (!applied) return fail(fmt::format("Failed to apply payload for component {}", key), key, true);

        // The old copy of the UI beside the programs goes, unless this item just installed it there.
        const fs::path oldUi = root / "bin" / "ui";
        // With root '/opt/k', a UI target of '/opt/k/share/ui' removes '/opt/k/bin/ui', while a
        // target equal to that folder or inside it keeps it.
        if (c.name() == korvalis::update::UI && target != oldUi && !StrictlyInside(target, oldUi)) {
            RemovePathQuietly(oldUi);
        }
        Emit(UpdateStage::applying,
             ComposeStageMessage(fmt::format("Component updated to {}", c.version()), key), key, 0.75, false);
        // Services are started only when the item lists some. A start failure leaves the component
        // installed but reports the apply as failed, without recording its version.
        if (!spec.start_services().empty()) {
            Emit(UpdateStage::restartingServices, ComposeStageMessage("Restarting services", key), key, 0.9,
                 false);
            if (!StartServicesWithHeartbeat(startList, options.serviceTimeout, key)) {
                return fail(fmt::format("Failed to restart services for {}", key), key, false);
            }
        }
        // Both are keyed by the item, and the result entry's index matches because
        // result.components was copied from plan.items.
        newVersions[c.name()] = c.version();
        result.components[i].localPackagePath = local;
        Emit(UpdateStage::applying, ComposeStageMessage("Component update complete", key), key, 1.0, false);
    }

    // A failed version write fails the apply even though every component is already in place.
    if (!WriteInstalledVersions(newVersions)) return fail("Failed to record installed versions", "", true);
    WriteUpdatedAtNow();
    InstalledVersions fresh;
    if (ReadInstalledVersions(fresh)) {
        // The cache gets the current time in ISO form as its update time, so GetInstalledVersions
        // serves it without another read.
        fresh.updatedAt = FormatUtcTime(std::chrono::system_clock::now(), UtcTimeFormat::kIso);
        std::lock_guard lock(mutex);
        installedCache = fresh;
    }
    // The updates folder's subfolders are cleared only after full success; after a failure the
    // downloads stay where they are.
    RemoveUpdateSubfolders(UpdatesDirectory());
    Emit(UpdateStage::completed, "Update completed successfully", "", 1.0, true);
    result.success = true;
    result.message = "Update applied";
    KLOG(ServiceEngine, Info, "Update applied");
    return result;
}

// ---- the hand-off to the updater program ----

UpdateResult UpdateManager::HandOff(const UpdatePlan& plan, const std::vector<UpdatePlanItem>& items) {
    UpdateResult result;
    result.components = plan.items;
    // Failures on this path only set the result message; no 'failed' event is emitted.
    auto fail = [&](const std::string& message) {
        result.success = false;
        result.message = message;
        return result;
    };
    try {
        const fs::path root = InstallRootDirectory();
        const fs::path updates = UpdatesDirectory();
        std::error_code ec;
        fs::create_directories(updates, ec);
        std::vector<HelperPlanItem> records;
        for (const auto& item : items) {
            const auto& c = item.component;
            const auto& spec = c.install();
            const std::string key = ComponentKey(c);
            HelperPlanItem record;
            // The component travels as its numeric enum value. unzip is the only install-type
            // information in the record, so any type other than 'unzip-replace' is sent as a plain
            // replace.
            record.component = static_cast<std::uint32_t>(c.name());
            record.unzip = spec.type() == "unzip-replace";
            fs::path target;
            std::string why;
            if (!ResolveTargetUnderRoot(spec.target(), root, target, &why)) {
                KLOG(ServiceEngine, Error, "Install target of component {} refused: {}", key, why);
                return fail("Install target refused");
            }
            record.target = target.string();
            record.stopServices.assign(spec.stop_services().begin(), spec.stop_services().end());
            record.startServices.assign(spec.start_services().begin(), spec.start_services().end());
            // A sidecar update stops and starts both services; each is added at most once to lists
            // that may already hold it.
            if (c.name() == korvalis::update::LHM) {
                for (auto* list : {&record.stopServices, &record.startServices}) {
                    AppendServiceOnce(*list, kServiceName);
                    AppendServiceOnce(*list, kSidecarServiceName);
                }
            }
            for (const auto* list : {&record.stopServices, &record.startServices}) {
                for (const auto& name : *list) {
                    if (!IsOwnService(name)) {
                        KLOG(ServiceEngine, Error,
                             "Refusing to control service {}: not a service of this product", name);
                        return fail("Service not allowed");
                    }
                }
            }
            // Only the desktop component carries a process name, which is passed to the updater
            // with the services.
            if (c.name() == korvalis::update::DESKTOP) record.processes.push_back(kDesktopProcess);
            fs::path local;
            // Each package is downloaded and verified here, before the updater exists. The record
            // then carries the local path and the lower-case hex digest.
            if (!EnsureLocalPackage(c, local)) {
                KLOG(ServiceEngine, Error, "Failed to fetch package for {}", key);
                return fail("Package fetch failed");
            }
            if (!ValidateSha256(c, local)) {
                KLOG(ServiceEngine, Error, "SHA256 mismatch for {}", key);
                return fail("SHA256 mismatch");
            }
            record.package = local.string();
            record.digest = ToHexLower(c.sha256());
            record.version = c.version();
            Emit(UpdateStage::preparing, ComposeStageMessage("Package ready", key), key, 0.0, false);
            records.push_back(std::move(record));
        }
        // All records are encoded together with the updates folder, and only after every record is
        // ready. Any earlier failure means the updater is never started.
        const std::string bytes = EncodeHelperPlan(updates.string(), records);
        Emit(UpdateStage::preparing, "Ready to stop services", "", 0.0, false);

        const fs::path updater = ExecutableDirectory() / kUpdaterProgram;
        const fs::path log = DataDirectory() / "log" / "updater.log";
        // The problem is checked before the spawn. A reported problem makes make_argv return no
        // arguments and replaces the spawn error in the debug log.
        const std::string problem = korvalis::platform::ProgramFileProblem(updater);
        // Called with the child's end of the pipe as a descriptor number, which reaches the
        // updater as --plan-handle. The intended command line is logged even when no arguments are
        // returned.
        auto make_argv = [&](int fd) -> std::vector<std::string> {
            KLOG(ServiceEngine, Info, "Spawning updater: \"{}\" --plan-handle {} --log \"{}\" --service {}",
                 updater.string(), fd, log.string(), kServiceName);
            if (!problem.empty()) return {};
            return {updater.string(), "--plan-handle", std::to_string(fd), "--log",
                    log.string(),     "--service",     kServiceName};
        };
        std::string why;
        const int fd = korvalis::platform::SpawnDetachedWithPipe(make_argv, &why);
        if (fd < 0) {
            // A reason that starts with 'pipe' means the pipe, not the process, could not be made.
            if (why.starts_with("pipe")) return fail("Pipe creation failed");
            KLOG(ServiceEngine, Error, "Failed to spawn {}", kUpdaterProgram);
            KLOG(ServiceEngine, Debug, "{} not started: {}", kUpdaterProgram,
                 problem.empty() ? why : problem);
            return fail("Failed to start updater");
        }
        // The plan must be written within handoffWriteTimeout (10 s by default). The descriptor is
        // closed whatever the outcome, which gives the updater end of input.
        const bool written =
            korvalis::platform::WriteAllWithDeadline(fd, bytes, options.handoffWriteTimeout, &why);
        korvalis::platform::CloseDescriptor(fd);
        if (!written) {
            KLOG(ServiceEngine, Error, "Plan not handed to {}: {}", kUpdaterProgram, why);
            return fail("Updater delegation failed");
        }
        // Success means only that the whole plan was handed over; this process does not wait for
        // the updater.
        Emit(UpdateStage::stoppingServices, "Delegated update to helper", "", 0.9, false);
        result.success = true;
        result.message = "Update delegated to helper";
        return result;
    } catch (const std::exception& e) {
        KLOG(ServiceEngine, Error, "Exception while delegating to updater: {}", e.what());
        return fail("Updater delegation failed");
    }
}

}  // namespace Korvalis
