// The process-wide update manager: checks the feed, builds plans, installs components in this
// process or hands them to the separate updater program, and publishes every stage as an event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/package_archive.h"
#include "platform/service_control.h"
#include "update_install.h"
#include "update_registry.h"
#include "update_types.h"

namespace Korvalis {

// Where the manager works and how it reaches the outside; the defaults are the live ones, tests
// replace folders, clients and periods.
struct UpdateManagerOptions {
    std::filesystem::path executableDirectory;  // empty: the running program's folder
    std::filesystem::path dataDirectory;        // empty: <ProgramData>/Korvalis
    std::function<std::unique_ptr<korvalis::platform::HttpClient>()> httpClientFactory;
    std::function<std::unique_ptr<korvalis::platform::ServiceControl>()> serviceControlFactory;
    // The configured feed root and channel; empty functions read the settings.
    std::function<std::string()> configuredFeedRoot;
    std::function<std::string()> configuredChannel;
    // The only services an update may stop or start.
    std::vector<std::string> ownServices{"KorvalisService", "KorvalisLHMService"};
    std::chrono::milliseconds serviceTimeout{60000};
    // A service still running at its time-out gets SIGTERM, this long to end, then SIGKILL; the
    // manager then has killWait to see it gone.
    std::chrono::milliseconds terminateGrace{5000};
    std::chrono::milliseconds killWait{5000};
    std::chrono::milliseconds heartbeatPeriod{1000};
    std::chrono::milliseconds heartbeatPoll{200};
    std::chrono::milliseconds statusPoll{200};
    std::chrono::milliseconds handoffWriteTimeout{10000};
    std::chrono::milliseconds manifestTimeout{30000};
    std::chrono::milliseconds packageTimeout{600000};
    std::uint64_t manifestMaxBytes = 16ull << 20;
    // A package may exceed its declared size by this much before the download is cut off.
    std::uint64_t packageSizeSlack = 64ull << 10;
    std::uint64_t packageMaxBytes = 1ull << 30;  // when the manifest declares no size
    korvalis::platform::ArchiveLimits archiveLimits;
    FileCopier fileCopier;  // empty: a plain file copy
};

class UpdateManager {
  public:
    static UpdateManager& GetInstance();

    explicit UpdateManager(UpdateManagerOptions options = {});
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Listeners run on the thread that emits (caller, heartbeat or download thread), outside the
    // lock, in ascending id order. Ids start at 1 and are never reused.
    std::uint64_t AddEventListener(UpdateEventListener listener);
    void RemoveEventListener(std::uint64_t id);

    // The last successfully built plan, or an empty plan before the first.
    UpdatePlan GetLastPlan() const;
    // Whether a check has read the feed since the start (the last plan comes from a feed).
    bool HasReadFeed() const;
    // The cached versions, or a fresh read when nothing is cached (empty on a failed read).
    InstalledVersions GetInstalledVersions() const;
    void RequestManualApply();

    // Builds a plan and keeps it as the last plan. Nothing when the manifest or the installed
    // versions could not be read; `failure` then says why ("no update feed configured", ...).
    std::optional<UpdatePlan> CheckForUpdates(std::string* failure = nullptr);
    std::optional<UpdatePlan> BuildPlan(std::string* failure = nullptr);

    // Installs the plan in this process, or hands it to the updater program when it holds the
    // service or the sensor sidecar. One apply at a time: a second one is refused at once with
    // "Another update is already running" (callers answer 409 for it; IsApplyInProgress tells).
    UpdateResult ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger);
    bool IsApplyInProgress() const { return applyInProgress.load(); }

    // Set once by the service's stop sequence; from then on no event is delivered.
    void SetShuttingDown() { shuttingDown.store(true, std::memory_order_release); }
    bool IsShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }

    // Feed and packages.
    std::optional<korvalis::update::Manifest> LoadManifest(std::string* failure = nullptr);
    bool EnsureLocalPackage(const korvalis::update::Component& component, std::filesystem::path& localPath);
    // True only when the file's SHA-256 equals the component's 32-byte digest.
    bool ValidateSha256(const korvalis::update::Component& component, const std::filesystem::path& file);
    void ReportDownloadProgress(const korvalis::update::Component& component, std::uint64_t downloaded,
                                std::uint64_t total);

    // Installation primitives (logged on failure).
    bool CopyFileWithBackup(const std::filesystem::path& source, const std::filesystem::path& target);
    // Installs the component's package file as `target` with a program's or a data file's mode and
    // checks the result (InstallVerifiedFile); false, with the previous file back, otherwise.
    bool InstallComponentFile(const korvalis::update::Component& component,
                              const std::filesystem::path& package, const std::filesystem::path& target,
                              bool program);
    bool ReplaceDirectoryWithBackup(const std::filesystem::path& staging,
                                    const std::filesystem::path& target);
    bool ExtractPackage(const std::filesystem::path& package, const std::filesystem::path& destination);

    // Stops (starts) the services one by one, each with a heartbeat event about every second;
    // false at the first failure or at a name that is not one of the product's services. A
    // service still running at `timeout` has its process ended, but only when that process is
    // the one its manager started and runs the service's installed program; `failure` then says
    // why it was not.
    bool StopServicesWithHeartbeat(const std::vector<std::string>& services,
                                   std::chrono::milliseconds timeout, const std::string& label,
                                   std::string* failure = nullptr);
    bool StartServicesWithHeartbeat(const std::vector<std::string>& services,
                                    std::chrono::milliseconds timeout, const std::string& label);

    std::filesystem::path ExecutableDirectory() const;
    std::filesystem::path InstallRootDirectory() const;
    std::filesystem::path DataDirectory() const;
    std::filesystem::path UpdatesDirectory() const;

  private:
    class EventSuppression;

    void NotifyListeners(const UpdateEvent& event);
    void Emit(UpdateStage stage, const std::string& message, const std::string& componentId, double progress,
              bool terminal);
    // Emits and swallows whatever a listener throws (download and heartbeat paths).
    void EmitQuietly(UpdateStage stage, const std::string& message, const std::string& componentId,
                     double progress, bool terminal);
    std::unique_ptr<korvalis::platform::HttpClient> MakeHttpClient() const;
    std::vector<std::string> FeedRoots() const;
    bool IsOwnService(const std::string& name) const;
    bool StopServiceInternal(const std::string& name, std::chrono::milliseconds timeout,
                             std::string* failure);
    bool EndUnstoppedService(korvalis::platform::ServiceControl& control, const std::string& name,
                             std::chrono::milliseconds timeout, std::string* failure);
    // Where the service's program is installed (the sidecar also in its own "LHM" folder).
    std::vector<std::filesystem::path> InstalledPrograms(const std::string& service) const;
    bool StartServiceInternal(const std::string& name, std::chrono::milliseconds timeout);
    bool RunWithHeartbeat(const std::string& service, const std::string& label, bool stopping,
                          const std::function<bool()>& operation);
    UpdateResult InstallInProcess(const UpdatePlan& plan, UpdateTrigger trigger, UpdateResult result);
    UpdateResult HandOff(const UpdatePlan& plan, const std::vector<UpdatePlanItem>& items);
    void SelfUpdate(const UpdatePlanItem& item);

    const UpdateManagerOptions options;
    mutable std::mutex mutex;
    std::optional<UpdatePlan> lastPlan;
    InstalledVersions installedCache;
    std::map<std::uint64_t, UpdateEventListener> listeners;
    std::uint64_t nextListenerId = 1;
    std::atomic<bool> applyInProgress{false};
    // Permanent: the service is stopping.
    std::atomic<bool> shuttingDown{false};
    // Scoped: events are held back while the manager stops services itself.
    std::atomic<int> suppressedScopes{0};
};

}  // namespace Korvalis
