// The update manager as the HTTP routes see it: plans, events and installed versions turned into
// the routes' records, and the versions of components that are present but were never recorded
// by an update (the running service, its sidecar, the web UI, smartctl).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Bridge/browser/http-server/service_interfaces.h"
#include "Core/service-engine/updater/update_manager.h"

namespace Korvalis::Service {

// Where the present components are looked for.
struct ComponentSources {
    std::string program_version;                    // the running service's build stamp
    std::filesystem::path program_dir;              // the sidecar and the updater program live here
    std::function<std::filesystem::path()> ui_dir;  // the folder the web UI is served from
    // The first line of `smartctl --version` from the first trusted smartctl; nullopt when no
    // smartctl is present, "" when one is present but could not be asked.
    std::function<std::optional<std::string>()> smartctl_version_line;
};

// The live sources: the build stamp, the program folder and this machine's smartctl.
ComponentSources LiveComponentSources(std::function<std::filesystem::path()> ui_dir);

// "7.3" of "smartctl 7.3 2022-02-28 r5338 [...]"; "Unknown" for anything else.
std::string SmartctlVersionOf(const std::string& version_line);

// The version of every component found on this machine, by component number: a version text,
// or "Unknown" when the component is there but tells no version. Absent components are left out.
std::map<int, std::string> DetectInstalledComponents(const ComponentSources& sources);

class UpdateServiceAdapter final : public korvalis::service::IUpdateService {
  public:
    UpdateServiceAdapter(UpdateManager& manager, ComponentSources sources);
    ~UpdateServiceAdapter() override;
    UpdateServiceAdapter(const UpdateServiceAdapter&) = delete;
    UpdateServiceAdapter& operator=(const UpdateServiceAdapter&) = delete;

    std::uint64_t AddEventListener(std::function<void(const korvalis::service::UpdateEventInfo&)> l) override;
    void RemoveEventListener(std::uint64_t id) override;
    // The last plan less the items installed since it was built; while an apply runs, its plan.
    korvalis::service::UpdatePlanInfo GetLastPlan() override;
    std::optional<korvalis::service::UpdatePlanInfo> CheckForUpdates() override;
    std::optional<korvalis::service::UpdatePlanInfo> CheckForUpdates(std::string& failure) override;
    void RequestManualApply() override;
    // Applies the pending part of the manager's last plan (the routes only ever pass that). A failure that
    // ended without a terminal event (the hand-off reports none) is sent to the listeners as one.
    void ApplyUpdates(const korvalis::service::UpdatePlanInfo& plan) override;
    // Recorded versions first; components present but never recorded by an update as detected.
    korvalis::service::InstalledVersionsInfo GetInstalledVersions() override;

  private:
    void DeliverOwn(const korvalis::service::UpdateEventInfo& event);

    UpdateManager& manager_;
    const ComponentSources sources_;
    std::uint64_t terminal_watch_id_ = 0;
    std::atomic<std::uint64_t> terminal_events_{0};

    std::mutex mutex_;
    // Route listener id -> its callable and the manager's id for it.
    std::map<std::uint64_t,
             std::pair<std::function<void(const korvalis::service::UpdateEventInfo&)>, std::uint64_t>>
        listeners_;
    std::uint64_t next_id_ = 1;
    std::optional<UpdatePlan> applying_;  // the plan ApplyUpdates is installing
};

korvalis::service::UpdateEventInfo ToEventInfo(const UpdateEvent& event);
korvalis::service::UpdatePlanInfo ToPlanInfo(const UpdatePlan& plan);

// The process-wide adapter over UpdateManager::GetInstance(), created on first use; the web UI is
// looked for where the start-up search looks.
UpdateServiceAdapter& ProcessUpdateService();

}  // namespace Korvalis::Service
