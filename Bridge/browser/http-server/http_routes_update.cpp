// Update and version routes, the update-event stream and the update listener.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "Core/shared-utils/update_component_names.h"
#include "http_server.h"
#include "http_server_internal.h"
#include "http_update_json.h"
#include "platform/thread_name.h"

namespace korvalis::service {

namespace fs = std::filesystem;

namespace {

using korvalis::util::QuoteJson;

// The updater's reason when neither KORVALIS_FEED_ROOT nor the settings name a feed.
constexpr std::string_view kNoUpdateFeed = "no update feed configured";

// Whole seconds since the Unix epoch from the system clock; it stamps the empty plan that
// HandleApiUpdateCheck returns when there is nothing to update.
std::int64_t NowUnixSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Maps a stage number from 0 to 8 to its name, and falls back to "idle" for anything outside that
// range. For example, 7 gives "completed" (HandleUpdateEvent tests for it), 8 gives "failed", and
// -1 or 9 give "idle".
std::string UpdateStageText(int stage) {
    static const char* const kStages[] = {"idle",      "checking", "downloading",        "stoppingServices",
                                          "preparing", "applying", "restartingServices", "completed",
                                          "failed"};
    return stage >= 0 && stage <= 8 ? kStages[stage] : "idle";
}

std::string ComponentNameText(int component) { return std::string(Korvalis::UpdateComponentText(component)); }

// Progress is clamped to 0..1 and a non-finite value becomes 0, so 1.4 is sent as 1 and NaN as 0.
// componentId appears only when the event names a component. HandleUpdateEvent stores this exact
// text so it can replay it later.
std::string UpdateEventToJson(const UpdateEventInfo& e) {
    double progress = std::isfinite(e.progress) ? std::clamp(e.progress, 0.0, 1.0) : 0.0;
    std::string o = "{\"stage\":" + QuoteJson(UpdateStageText(e.stage));
    o += ",\"message\":" + QuoteJson(e.message);
    o += ",\"progress\":" + StreamNumber(progress);
    o += std::string(",\"terminal\":") + (e.terminal ? "true" : "false");
    o += ",\"timestamp\":" + QuoteJson(FormatIsoUtc(e.timestamp));
    if (!e.component_id.empty()) o += ",\"componentId\":" + QuoteJson(e.component_id);
    o += "}";
    return o;
}

// Versions lose their build metadata, so "2.1.0+abc" is sent as "2.1.0". When has_install_info is
// false, installType is "" and reloadUi is false whatever the item holds. A plan with no items
// gives "components":[].
std::string UpdatePlanToJson(const UpdatePlanInfo& plan) {
    std::string o = "{\"channel\":" + QuoteJson(plan.channel);
    o += ",\"timestampUnix\":" + std::to_string(plan.timestamp_unix);
    o += ",\"components\":[";
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
        const auto& it = plan.items[i];
        if (i > 0) o += ',';
        o += "{\"name\":" + QuoteJson(ComponentNameText(it.component));
        o += ",\"installedVersion\":" + QuoteJson(StripBuildMetadata(it.installed_version));
        o += ",\"availableVersion\":" + QuoteJson(StripBuildMetadata(it.version));
        o += ",\"packageUrl\":" + QuoteJson(it.package_url);
        o += ",\"installType\":" + QuoteJson(it.has_install_info ? it.install_type : std::string());
        o += std::string(",\"reloadUi\":") + (it.has_install_info && it.reload_ui ? "true" : "false");
        o += "}";
    }
    o += "]}";
    return o;
}

// Runs as the updater's event listener, which Start registers. The JSON is kept three ways under
// client_mutex_: as the latest event overall, and either as the latest for its component (a newer
// event replaces an older one) or as the latest general event. HandleApiUpdateEvents replays these
// to late subscribers. The lock is released before broadcasting.
void HttpServer::HandleUpdateEvent(const UpdateEventInfo& event) {
    std::string json = UpdateEventToJson(event);
    {
        std::lock_guard lock(client_mutex_);
        last_update_event_ = json;
        if (!event.component_id.empty()) {
            component_progress_[event.component_id] = json;
        } else {
            last_general_update_event_ = json;
        }
    }
    BroadcastUpdateEvent("update", json);
    // Only a "completed" event (stage 7) with an updater present goes on. A UI reload is announced
    // only when the finished plan included component 4, which HandleApiVersion reports as "ui".
    if (event.stage != 7 || services_.updates == nullptr) return;
    try {
        UpdatePlanInfo plan = services_.updates->GetLastPlan();
        bool has_ui =
            std::any_of(plan.items.begin(), plan.items.end(), [](const auto& i) { return i.component == 4; });
        if (!has_ui) return;
        std::string reload =
            "{\"type\":\"uiReload\",\"cacheBust\":" + QuoteJson(FormatIsoUtc(NowTicks())) + "}";
        BroadcastData(reload);
        BroadcastUpdateEvent("control", reload);
        RefreshDeployedUi();
    } catch (const std::exception& e) {
        KLOG(HttpServer, Warn, "[HTTP] UI reload after update failed: {}", e.what());
    }
}

// Copies every regular file under program_dir/../ui into ui_deploy_dir and overwrites existing
// copies. Files in the destination that are absent from the source are left alone. Nothing is done
// when either directory is unset or when the source has no index.html.
void HttpServer::RefreshDeployedUi() {
    if (services_.program_dir.empty() || services_.ui_deploy_dir.empty()) return;
    std::error_code ec;
    // weakly_canonical folds away the "..", so the relative paths computed below are taken against
    // a normalised root.
    fs::path source = fs::weakly_canonical(fs::path(services_.program_dir) / ".." / "ui", ec);
    if (ec || !fs::is_regular_file(source / "index.html", ec)) return;
    fs::path dest = services_.ui_deploy_dir;
    fs::create_directories(dest, ec);
    // ec covers only the walk itself and ends it at the first failure. Each file uses its own fec,
    // so one file that cannot be copied is skipped and the walk goes on.
    for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || fec) continue;
        fs::path rel = fs::relative(it->path(), source, fec);
        if (fec || rel.empty()) continue;
        fs::path target = dest / rel;
        fs::create_directories(target.parent_path(), fec);
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, fec);
    }
    // A failed walk may have copied only part of the tree; it is logged and the function does not
    // retry.
    if (ec) KLOG(HttpServer, Warn, "[HTTP] UI refresh walk failed: {}", ec.message());
}

// There are four outcomes. A plan gives 200. The no-feed reason gives 503 with feedConfigured
// false. Any other reason gives 502. No plan and no reason means up to date: 200 with the same
// shape as UpdatePlanToJson, channel "stable", the current time and no components.
void HttpServer::HandleApiUpdateCheck(Connection& c) {
    if (services_.updates == nullptr) {
        SendJson(c, 503, R"({"error":"Updater not available"})");
        return;
    }
    try {
        std::string failure;
        auto plan = services_.updates->CheckForUpdates(failure);
        if (plan) {
            SendJson(c, 200, "{\"updates\":" + UpdatePlanToJson(*plan) + "}");
        } else if (failure == kNoUpdateFeed) {
            // Not a failed check: there is no feed to check. The flag lets a page say so in words.
            SendJson(c, 503, "{\"error\":" + QuoteJson(failure) + ",\"feedConfigured\":false}");
        } else if (!failure.empty()) {
            // A check that could not reach or read the feed is not "up to date".
            SendJson(c, 502, ErrorJson(failure));
        } else {
            SendJson(c, 200,
                     "{\"updates\":{\"channel\":\"stable\",\"timestampUnix\":" +
                         std::to_string(NowUnixSeconds()) + ",\"components\":[]}}");
        }
    } catch (const std::exception& e) {
        // An exception from the updater becomes a 500 carrying its message.
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

// apply_mutex_ is held for the whole handler, so two requests cannot both pass the running check
// and both start a worker. With no cached plan a fresh check is made, and 400 is returned when
// that also finds nothing.
void HttpServer::HandleApiUpdateApply(Connection& c) {
    if (services_.updates == nullptr) {
        SendJson(c, 503, R"({"error":"Updater not available"})");
        return;
    }
    std::lock_guard lock(apply_mutex_);
    if (apply_running_.load()) {
        SendJson(c, 409, R"({"error":"Update already in progress"})");
        return;
    }
    UpdatePlanInfo plan;
    try {
        plan = services_.updates->GetLastPlan();
        if (plan.items.empty()) {
            auto fresh = services_.updates->CheckForUpdates();
            if (!fresh || fresh->items.empty()) {
                SendJson(c, 400, R"({"error":"No update plan available"})");
                return;
            }
            plan = *fresh;
        }
        services_.updates->RequestManualApply();
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
        return;
    }
    // apply_running_ is false here, so any earlier worker has reached its last step. The join
    // reaps it before apply_thread_ is reassigned, because assigning over a joinable std::thread
    // terminates the program.
    if (apply_thread_.joinable()) apply_thread_.join();  // the previous worker has finished
    // The flag is set before the thread starts, so the worker's closing store(false) always comes
    // after it and a concurrent request meanwhile gets 409.
    apply_running_.store(true);
    try {
        apply_thread_ = platform::NamedThread("kv-update-apply", &HttpServer::ApplyWorker, this);
    } catch (const std::system_error& e) {
        apply_running_.store(false);
        KLOG(HttpServer, Error, "[HTTP] Failed to start update worker: {}", e.what());
        SendJson(c, 500, R"({"error":"Failed to start update"})");
        return;
    }
    // Subscribers see the apply begin at once. This event is built by hand and never stored, so it
    // is not replayed to later subscribers.
    BroadcastUpdateEvent("update",
                         "{\"stage\":\"checking\",\"message\":\"Manual update requested\",\"progress\":0,"
                         "\"terminal\":false,\"timestamp\":" +
                             QuoteJson(FormatIsoUtc(NowTicks())) + "}");
    // The plan in the reply is the one chosen here; the worker reads the plan again on its own.
    SendJson(c, 200, "{\"status\":\"started\",\"updates\":" + UpdatePlanToJson(plan) + "}");
}

// Runs on the apply thread. It repeats the plan lookup (cached plan, else a fresh check), applies
// only a non-empty plan, and logs every exception. The flag is cleared on every path so the next
// apply request can start.
void HttpServer::ApplyWorker() {
    try {
        UpdatePlanInfo plan = services_.updates->GetLastPlan();
        if (plan.items.empty()) {
            if (auto fresh = services_.updates->CheckForUpdates()) plan = *fresh;
        }
        if (!plan.items.empty()) services_.updates->ApplyUpdates(plan);
    } catch (const std::exception& e) {
        KLOG(HttpServer, Warn, "[HTTP] Update apply failed: {}", e.what());
    } catch (...) {
        KLOG(HttpServer, Warn, "[HTTP] Update apply failed");
    }
    apply_running_.store(false);
}

// Opens an event stream in three steps: the stream header with a reconnect delay of 3000 ms, then
// one "snapshot" event with installed versions and the last plan, then registration with a replay
// of stored update events. A failure at any step returns before the client is registered.
void HttpServer::HandleApiUpdateEvents(Connection& c) {
    EventClientPtr client = OpenEventClient(c);
    if (!client) return;
    std::string hello;
    hello += EventStreamHeader(own_origin_);
    hello += "retry: 3000\n\n";
    if (!client->SendDirect(hello, options_.send_timeout)) return;

    std::string snapshot;
    try {
        InstalledVersionsInfo installed;
        UpdatePlanInfo plan;
        // Without an updater the snapshot still goes out, with every version "" and an empty plan.
        if (services_.updates != nullptr) {
            installed = services_.updates->GetInstalledVersions();
            plan = services_.updates->GetLastPlan();
        }
        // A component missing from the installed list is reported as "".
        auto version = [&](int component) {
            auto it = installed.versions.find(component);
            return QuoteJson(it == installed.versions.end() ? std::string() : StripBuildMetadata(it->second));
        };
        // Only components 1, 2, 3, 4 and 7 are named in the snapshot; components 5 and 6 appear
        // only in HandleApiVersion.
        snapshot = "{\"installed\":{\"Desktop\":" + version(1) + ",\"Service\":" + version(2) +
                   ",\"LHM\":" + version(3) + ",\"UI\":" + version(4) + ",\"Updater\":" + version(7) +
                   ",\"updatedAt\":" + QuoteJson(FormatIsoUtc(NowTicks())) +
                   "},\"updates\":" + UpdatePlanToJson(plan) + "}";
    } catch (const std::exception& e) {
        KLOG(HttpServer, Warn, "[HTTP] Update snapshot failed: {}", e.what());
        return;
    }
    if (!client->SendDirect(NamedEventMessage("snapshot", snapshot), options_.send_timeout)) return;

    // Registered and replayed under the list lock: an event arriving from now on reaches this
    // client either through the replay or queued behind it.
    std::lock_guard lock(client_mutex_);
    // A server that is stopping does not take new subscribers.
    if (!running_.load()) return;
    AddClient(update_clients_, client);
    // Replay order is the general event, then each component's latest in map order, then the
    // latest event overall; the last may repeat one already sent. The pointers stay valid because
    // client_mutex_ is held throughout.
    std::vector<const std::string*> replay;
    if (!last_general_update_event_.empty()) replay.push_back(&last_general_update_event_);
    for (const auto& [id, json] : component_progress_) replay.push_back(&json);
    if (!last_update_event_.empty()) replay.push_back(&last_update_event_);
    for (const auto* json : replay) {
        // Once the client's queue refuses a message, the rest of the replay is dropped.
        if (!client->Enqueue(NamedEventMessage("update", *json))) break;
    }
    // The queued replay is sent by the event writer, which is woken only when something is
    // waiting.
    if (client->HasBacklog()) WakeEventWriter();
}

// Reports each component's installed version and whether it is the latest. isLatest is true when
// the plan lists no update for that component. For example, after a feed read whose plan holds
// only component 4, "ui" is false and the rest are true. Every member ends with a comma because
// checkedAt always follows.
void HttpServer::HandleApiVersion(Connection& c) {
    try {
        UpdatePlanInfo plan;
        InstalledVersionsInfo installed;
        if (services_.updates != nullptr) {
            plan = services_.updates->GetLastPlan();
            installed = services_.updates->GetInstalledVersions();
        }
        static const std::pair<const char*, int> kMembers[] = {
            {"desktop", 1}, {"service", 2},  {"lhm", 3},    {"ui", 4},
            {"dlls", 5},    {"smartctl", 6}, {"updater", 7}};
        std::string o = "{";
        for (const auto& [member, component] : kMembers) {
            std::string version;
            if (auto it = installed.versions.find(component); it != installed.versions.end()) {
                version = StripBuildMetadata(it->second);
            }
            // Only this program carries a version (stamped by the build); other binaries have none.
            if (version.empty() && component == 2) version = StripBuildMetadata(services_.program_version);
            // Whether a version is the latest is known only once the feed was read: null before.
            const char* latest = "null";
            if (plan.feed_read) {
                latest = std::none_of(plan.items.begin(), plan.items.end(),
                                      [&](const auto& i) { return i.component == component; })
                             ? "true"
                             : "false";
            }
            o += QuoteJson(member) + ":{\"installed\":" + QuoteJson(version) + ",\"isLatest\":" + latest +
                 "},";
        }
        o += "\"checkedAt\":" + QuoteJson(FormatIsoUtc(NowTicks())) + "}";
        SendJson(c, 200, o);
    } catch (const std::exception& e) {
        SendJson(c, 500, ErrorJson(e.what()));
    }
}

void HttpServer::HandleApiAppVersion(Connection& c) {
    std::string version = services_.program_version.empty() ? "0.0.0.0" : services_.program_version;
    std::optional<std::string> updated_at;
    if (services_.keys != nullptr) {
        if (version == "0.0.0.0") {
            if (auto ui = services_.keys->ReadString("Components", "UI"); ui && !ui->empty()) version = *ui;
        }
        if (version == "0.0.0.0") {
            if (auto v = services_.keys->ReadString("", "Version"); v && !v->empty()) version = *v;
        }
        // updatedAt is added whenever the read yields a value, even an empty one.
        updated_at = services_.keys->ReadString("", "UpdatedAt");
    }
    if (std::count(version.begin(), version.end(), '.') > 2)
        version = version.substr(0, version.find_last_of('.'));
    std::string o = "{\"version\":" + QuoteJson(version);
    if (updated_at) o += ",\"updatedAt\":" + QuoteJson(*updated_at);
    o += "}";
    SendJson(c, 200, o);
}

}  // namespace korvalis::service
