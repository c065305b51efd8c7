/*
 * Adapts UpdateManager to the HTTP routes' IUpdateService: manager plans and events become the
 * routes' info records, route listener ids are mapped to manager listener ids, and installed
 * versions merge what the manager recorded with components detected on disk. ApplyUpdates installs
 * the pending part of the manager's last plan and keeps it in applying_, so GetLastPlan answers
 * with it while the apply's events are delivered. A private listener counts terminal events, which
 * decides whether the adapter sends its own failure event. Detection looks at files in the program
 * folder, an index.html in the served UI folder and a smartctl version line that is cached after
 * its first success.
 */
#include "update_service_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "Bridge/browser/http-server/http_default_services.h"
#include "Core/shared-utils/logger.h"
#include "platform/paths.h"
#include "platform/smartctl_runner.h"
#include "ui_deployment.h"
#include "updater/update_version.h"

namespace Korvalis::Service {

namespace fs = std::filesystem;
using korvalis::service::InstalledVersionsInfo;
using korvalis::service::UpdateEventInfo;
using korvalis::service::UpdatePlanInfo;
using korvalis::service::UpdatePlanItemInfo;

namespace {

// Reported for a component that is present but tells no version, and for a smartctl line that
// fails the version check.
constexpr const char* kUnknown = "Unknown";
constexpr int kComponentService = korvalis::update::SERVICE;
constexpr int kComponentSidecar = korvalis::update::LHM;
constexpr int kComponentUi = korvalis::update::UI;
constexpr int kComponentSmartctl = korvalis::update::SMARTCTL;
constexpr int kComponentUpdater = korvalis::update::UPDATER;

// The error_code overload keeps a missing or unreadable path from throwing, so such a path simply
// counts as not a file; an empty path is rejected before any query.
bool IsFile(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// Converts to 100 ns units since system_clock's epoch, the Unix epoch: a time one second after it
// gives 10,000,000.
std::int64_t Ticks(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

// The last plan without the items that are installed by now: the manager keeps its plan after an
// update, which would otherwise still offer what was just installed.
UpdatePlan PendingPlan(const UpdateManager& manager) {
    // The plan is held by value, so erasing items never changes the plan the manager keeps.
    UpdatePlan plan = manager.GetLastPlan();
    const InstalledVersions installed = manager.GetInstalledVersions();
    // An item is dropped when its component's recorded version is at least the item's version; for
    // example, item 3.0.0 against a recorded 3.0.0 compares 0 and is dropped. Components with no
    // record are kept.
    std::erase_if(plan.items, [&](const UpdatePlanItem& item) {
        auto it = installed.versions.find(item.component.name());
        if (it == installed.versions.end()) return false;
        return CompareVersions(ParseVersion(item.component.version()), ParseVersion(it->second)) <= 0;
    });
    return plan;
}

}  // namespace

// The stage enum becomes its integer value, and the timestamp becomes 100 ns ticks through Ticks.
UpdateEventInfo ToEventInfo(const UpdateEvent& event) {
    UpdateEventInfo info;
    info.stage = static_cast<int>(event.stage);
    info.message = event.message;
    info.component_id = event.componentId;
    info.progress = event.progress;
    info.terminal = event.terminal;
    info.timestamp = Ticks(event.timestamp);
    return info;
}

// Every item is copied, including one without install info; its install_type and reload_ui then
// come from an unset install record, and has_install_info is false for it.
UpdatePlanInfo ToPlanInfo(const UpdatePlan& plan) {
    UpdatePlanInfo info;
    info.channel = plan.manifest.channel();
    info.timestamp_unix = plan.manifest.timestamp_unix();
    for (const auto& item : plan.items) {
        const auto& c = item.component;
        UpdatePlanItemInfo out;
        out.component = static_cast<int>(c.name());
        out.version = c.version();
        out.package_url = c.package_url();
        out.has_install_info = c.has_install();
        out.install_type = c.install().type();
        out.reload_ui = c.install().reload_ui();
        out.installed_version = item.installedVersion;
        info.items.push_back(std::move(out));
    }
    return info;
}

// Takes the word right after "smartctl ", ending at the first space, tab or line break. The word
// is accepted only if it starts with a digit, has at most 32 characters and holds only letters,
// digits, '.', '-' or '+'. For example, in "smartctl 6.6-rc1 2017" end is 16, which gives the
// 7-character "6.6-rc1". A double space gives an empty word and so "Unknown".
std::string SmartctlVersionOf(const std::string& line) {
    static const std::string kPrefix = "smartctl ";
    if (!line.starts_with(kPrefix)) return kUnknown;
    const std::size_t end = line.find_first_of(" \t\r\n", kPrefix.size());
    // When no terminator follows, the length stays npos and substr takes the rest of the line, as
    // with "smartctl 7.4".
    const std::string version =
        line.substr(kPrefix.size(), end == std::string::npos ? end : end - kPrefix.size());
    const bool plain = !version.empty() && version.size() <= 32 &&
                       std::isdigit(static_cast<unsigned char>(version.front())) &&
                       std::all_of(version.begin(), version.end(), [](unsigned char ch) {
                           return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '+';
                       });
    return plain ? version : kUnknown;
}

// The service is always listed, with "Unknown" for an empty build stamp. The sidecar counts
// whether it sits in the LHM folder or beside the program. The UI counts only when the served
// folder has an index.html; assets alone are not enough.
std::map<int, std::string> DetectInstalledComponents(const ComponentSources& s) {
    std::map<int, std::string> found;
    // This program is running, so it is installed; its build stamp is its version.
    found[kComponentService] = s.program_version.empty() ? kUnknown : s.program_version;
    // The sidecar and the updater carry no version of their own that could be read.
    if (IsFile(s.program_dir / "LHM" / "KorvalisLHMService") || IsFile(s.program_dir / "KorvalisLHMService"))
        found[kComponentSidecar] = kUnknown;
    if (IsFile(s.program_dir / "KorvalisUpdater")) found[kComponentUpdater] = kUnknown;
    // Both callables may be empty, and an empty one leaves its component out rather than failing.
    if (s.ui_dir) {
        const fs::path ui = s.ui_dir();
        if (IsFile(ui / "index.html")) found[kComponentUi] = kUnknown;
    }
    if (s.smartctl_version_line) {
        // nullopt, meaning no smartctl, leaves smartctl out; an empty line, meaning present but
        // not asked, passes through SmartctlVersionOf and becomes "Unknown".
        if (auto line = s.smartctl_version_line()) found[kComponentSmartctl] = SmartctlVersionOf(*line);
    }
    return found;
}

ComponentSources LiveComponentSources(std::function<fs::path()> ui_dir) {
    ComponentSources s;
    s.program_version = korvalis::service::ProgramVersion();
    s.program_dir = korvalis::platform::ProgramDir();
    s.ui_dir = std::move(ui_dir);
    // A version found once is kept; a smartctl that is missing is looked for again next time.
    struct Cache {
        std::mutex mutex;
        std::optional<std::string> line;
    };
    // The lambda holds its own copy of the shared_ptr, so every copy of these sources shares one
    // cached line. The mutex lets only one caller run the lookup at a time.
    auto cache = std::make_shared<Cache>();
    s.smartctl_version_line = [cache]() -> std::optional<std::string> {
        std::lock_guard lock(cache->mutex);
        if (cache->line) return cache->line;
        auto runner = korvalis::platform::MakeSmartctlRunner(std::chrono::seconds(5), 64 * 1024);
        bool present = false;
        // Candidates are tried in order. Any candidate that exists marks smartctl as present, even
        // when it is untrusted or its run fails, which separates "present but not asked" (an empty
        // string) from "absent" (nullopt). Only the first line of a successful --version run is
        // cached; neither failure outcome is cached, so the next call searches again.
        for (const auto& candidate : runner->Candidates()) {
            if (!runner->Exists(candidate)) continue;
            present = true;
            if (!runner->IsTrusted(candidate, nullptr)) continue;
            korvalis::platform::SmartctlRun run = runner->Run(candidate, {"--version"});
            if (!run.started || run.timed_out || run.exit_status != 0) continue;
            cache->line = run.output.substr(0, run.output.find('\n'));
            return cache->line;
        }
        if (present) return std::string();
        return std::nullopt;
    };
    return s;
}

UpdateServiceAdapter::UpdateServiceAdapter(UpdateManager& manager, ComponentSources sources)
    : manager_(manager), sources_(std::move(sources)) {
    // Registered in the constructor, before any route listener exists. It counts terminal events
    // so ApplyUpdates can tell whether the manager has already reported an end.
    terminal_watch_id_ = manager_.AddEventListener([this](const UpdateEvent& e) {
        if (e.terminal) terminal_events_.fetch_add(1);
    });
}

// Unregisters the counting listener and each route listener's manager registration, so no callback
// registered by this adapter is left with the manager.
UpdateServiceAdapter::~UpdateServiceAdapter() {
    manager_.RemoveEventListener(terminal_watch_id_);
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_) manager_.RemoveEventListener(entry.second);
}

// Each route listener is wrapped in a manager listener that converts every event with ToEventInfo.
// The map keeps the callable for DeliverOwn and the manager's id for removal. Ids start at 1 and
// belong to this adapter, not to the manager.
std::uint64_t UpdateServiceAdapter::AddEventListener(std::function<void(const UpdateEventInfo&)> listener) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    const std::uint64_t manager_id = manager_.AddEventListener([listener](const UpdateEvent& e) {
        if (listener) listener(ToEventInfo(e));
    });
    listeners_.emplace(id, std::make_pair(std::move(listener), manager_id));
    return id;
}

// An unknown or already removed id is ignored, so removing the same id twice is harmless.
void UpdateServiceAdapter::RemoveEventListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    manager_.RemoveEventListener(it->second.second);
    listeners_.erase(it);
}

// Sends an event made here rather than by the manager, and sends nothing once the manager is
// shutting down. The listeners are copied under the lock and called after it is released, so a
// listener may add or remove listeners or call GetLastPlan without deadlocking on mutex_.
void UpdateServiceAdapter::DeliverOwn(const UpdateEventInfo& event) {
    if (manager_.IsShuttingDown()) return;
    std::vector<std::function<void(const UpdateEventInfo&)>> copies;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : listeners_) copies.push_back(entry.first);
    }
    for (const auto& listener : copies) {
        if (listener) listener(event);
    }
}

UpdatePlanInfo UpdateServiceAdapter::GetLastPlan() {
    {
        // While a plan is being applied its own events ask for it (the completed event looks for a
        // web UI item to reload the pages), though its items count as installed by then.
        std::lock_guard lock(mutex_);
        if (applying_) {
            UpdatePlanInfo info = ToPlanInfo(*applying_);
            info.feed_read = true;
            return info;
        }
    }
    UpdatePlanInfo info = ToPlanInfo(PendingPlan(manager_));
    info.feed_read = manager_.HasReadFeed();
    return info;
}

std::optional<UpdatePlanInfo> UpdateServiceAdapter::CheckForUpdates() {
    std::string failure;
    return CheckForUpdates(failure);
}

std::optional<UpdatePlanInfo> UpdateServiceAdapter::CheckForUpdates(std::string& failure) {
    // The failure text is cleared first so a stale message never survives a successful check; a
    // failed check for which the manager gave no reason gets a generic one.
    failure.clear();
    auto plan = manager_.CheckForUpdates(&failure);
    if (!plan) {
        if (failure.empty()) failure = "Update check failed";
        return std::nullopt;
    }
    UpdatePlanInfo info = ToPlanInfo(*plan);
    info.feed_read = true;
    return info;
}

void UpdateServiceAdapter::RequestManualApply() { manager_.RequestManualApply(); }

void UpdateServiceAdapter::ApplyUpdates(const UpdatePlanInfo&) {
    // The plan argument is not used: the pending plan is recomputed from the manager, so items
    // installed since the caller's plan was built are not installed again, and an empty pending
    // plan returns without any event.
    const UpdatePlan plan = PendingPlan(manager_);
    if (plan.items.empty()) return;
    // Read before the apply starts; if the count has moved by the end, the manager has already
    // sent a terminal event and no second one is made.
    const std::uint64_t before = terminal_events_.load();
    {
        std::lock_guard lock(mutex_);
        applying_ = plan;
    }
    // Clears applying_ on every way out, including an exception from the manager's apply, so
    // GetLastPlan stops returning a plan that has finished.
    struct Clear {
        UpdateServiceAdapter& self;
        ~Clear() {
            std::lock_guard lock(self.mutex_);
            self.applying_.reset();
        }
    } clear{*this};
    const UpdateResult result = manager_.ApplyUpdates(plan, UpdateTrigger::Manual);
    KLOG(ServiceEngine, Info, "Update apply ended: {}", result.message);
    // For example, a failed hand-off returns success false without a terminal event, so the count
    // is unchanged and the failure event below is sent.
    if (result.success || terminal_events_.load() != before) return;
    UpdateEventInfo failed;
    failed.stage = static_cast<int>(UpdateStage::failed);
    failed.message = result.message.empty() ? std::string("Update failed") : result.message;
    failed.terminal = true;
    failed.timestamp = Ticks(std::chrono::system_clock::now());
    DeliverOwn(failed);
}

// Recorded non-empty versions go in first. Detected entries use emplace, which never replaces an
// existing key, so a recorded 5.0.1 for the sidecar wins over a detected "Unknown".
InstalledVersionsInfo UpdateServiceAdapter::GetInstalledVersions() {
    InstalledVersionsInfo info;
    for (const auto& [component, version] : manager_.GetInstalledVersions().versions) {
        if (!version.empty()) info.versions[static_cast<int>(component)] = version;
    }
    for (const auto& [component, version] : DetectInstalledComponents(sources_)) {
        info.versions.emplace(component, version);  // a recorded version stays
    }
    return info;
}

namespace {

// The folder the start-up search serves the web UI from: the first valid candidate.
fs::path ServedUiFolder() {
    // Walks the start-up search's candidate order without preparing or copying anything. A
    // candidate that throws is skipped in favour of the next one, and an empty path is returned
    // when no candidate is valid.
    const std::string exe_dir = korvalis::platform::ProgramDir().string();
    const fs::path own_ui = korvalis::platform::ProgramDataDir() / "Korvalis" / "ui";
    for (const std::string& candidate : UiCandidates(exe_dir, own_ui)) {
        try {
            if (IsValidUiDirectory(candidate)) return candidate;
        } catch (const std::exception&) {
            // A folder that cannot be read serves nothing.
        }
    }
    return {};
}

}  // namespace

// ServedUiFolder is passed as the ui_dir callable, so the search runs again on each
// installed-versions request instead of being fixed at creation.
UpdateServiceAdapter& ProcessUpdateService() {
    // Never destroyed: HTTP connection threads and the apply worker may use it up to process exit.
    static auto* adapter =
        new UpdateServiceAdapter(UpdateManager::GetInstance(), LiveComponentSources(ServedUiFolder));
    return *adapter;
}

}  // namespace Korvalis::Service
