/*
 * Checks the feed and builds update plans for a process-wide manager. It takes feed roots from the
 * environment and settings, downloads and parses the protobuf manifest, and keeps each component
 * whose manifest version is newer than the installed one. The resulting plan and the
 * installed-version cache are guarded by one mutex. Each stage is published as an UpdateEvent:
 * listeners are copied out under the lock and called outside it, and are silenced after shutdown
 * starts or while a suppression scope is held. Packages come from an absolute URL or from each
 * feed root in turn, bounded in size and time, and are matched against the manifest's SHA-256. The
 * install wrappers at the end pass the manager's options to free functions and log their failure
 * reasons.
 */
#include "update_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text_parse.h"
#include "update_feed.h"
#include "update_version.h"

namespace Korvalis {

namespace fs = std::filesystem;

namespace {

// Sentinel text: BuildPlan compares the failure string with this text to tell a missing feed apart
// from a failed check, so both must use this constant.
constexpr const char* kNoFeedConfigured = "no update feed configured";

using korvalis::platform::AsciiLower;
using korvalis::platform::StartsWithNoCase;

}  // namespace

UpdateManager& UpdateManager::GetInstance() {
    // The instance is built with default options on the first call, and function-local static
    // initialization is thread-safe. The constructor stays public, so other instances with their
    // own options can still be made directly.
    static UpdateManager instance;
    return instance;
}

// Options are const for the manager's whole life, so every path, factory and limit below reads the
// same settings.
UpdateManager::UpdateManager(UpdateManagerOptions opts) : options(std::move(opts)) {}

UpdateManager::~UpdateManager() = default;

// ---- listeners and events ----

std::uint64_t UpdateManager::AddEventListener(UpdateEventListener listener) {
    std::lock_guard lock(mutex);
    // The counter only grows, and only under the lock, so the first listener gets 1 and a removed
    // id is never handed out again. The map keeps ids in ascending order for delivery.
    const std::uint64_t id = nextListenerId++;
    listeners.emplace(id, std::move(listener));
    return id;
}

void UpdateManager::RemoveEventListener(std::uint64_t id) {
    std::lock_guard lock(mutex);
    // Erasing an unknown or already removed id does nothing. A listener already copied by a
    // NotifyListeners call in progress may still run once after its removal.
    listeners.erase(id);
}

void UpdateManager::NotifyListeners(const UpdateEvent& event) {
    // Events are dropped, not queued, after SetShuttingDown or while any EventSuppression scope is
    // alive (count above zero).
    if (shuttingDown.load(std::memory_order_acquire) || suppressedScopes.load(std::memory_order_acquire) > 0)
        return;
    // Listeners are copied under the lock and called after it is released. A listener can
    // therefore add or remove listeners, which lock the same non-recursive mutex, without
    // deadlock, and a slow listener does not block other threads from registering.
    std::vector<UpdateEventListener> copies;
    {
        std::lock_guard lock(mutex);
        copies.reserve(listeners.size());
        for (const auto& [id, listener] : listeners) copies.push_back(listener);
    }
    for (const auto& listener : copies) {
        // Empty std::function entries are skipped, because calling one would throw. A listener
        // that throws stops delivery to the later listeners and the exception leaves through Emit;
        // EmitQuietly and ReportDownloadProgress are the callers that catch it.
        if (listener) listener(event);
    }
}

void UpdateManager::Emit(UpdateStage stage, const std::string& message, const std::string& componentId,
                         double progress, bool terminal) {
    UpdateEvent event;
    event.stage = stage;
    event.message = message;
    event.componentId = componentId;
    event.progress = progress;
    event.terminal = terminal;
    // The timestamp is wall-clock time at emission, taken before any listener runs.
    event.timestamp = std::chrono::system_clock::now();
    NotifyListeners(event);
}

void UpdateManager::EmitQuietly(UpdateStage stage, const std::string& message, const std::string& componentId,
                                double progress, bool terminal) {
    try {
        Emit(stage, message, componentId, progress, terminal);
    } catch (...) {
        // A listener's failure must not end a download or a heartbeat thread.
    }
}

UpdatePlan UpdateManager::GetLastPlan() const {
    std::lock_guard lock(mutex);
    // Returns a copy, so the caller's plan does not change when a later check replaces the stored
    // one. Before the first successful build the copy is a default, empty plan.
    return lastPlan ? *lastPlan : UpdatePlan{};
}

bool UpdateManager::HasReadFeed() const {
    std::lock_guard lock(mutex);
    // True once BuildPlan has stored a plan. A later failed check never clears it.
    return lastPlan.has_value();
}

InstalledVersions UpdateManager::GetInstalledVersions() const {
    {
        std::lock_guard lock(mutex);
        // The cache counts as filled when it has any version or an update time. Otherwise a fresh
        // read is returned but not stored, because this method is const.
        if (!installedCache.versions.empty() || !installedCache.updatedAt.empty()) return installedCache;
    }
    InstalledVersions fresh;
    // A failed read yields an empty InstalledVersions, which looks the same as a cache that was
    // never filled.
    if (!ReadInstalledVersions(fresh)) return {};
    return fresh;
}

void UpdateManager::RequestManualApply() {
    KLOG(ServiceEngine, Info, "Manual update apply requested (HTTP)");
}

// ---- locations ----

fs::path UpdateManager::ExecutableDirectory() const {
    // An injected folder wins. Otherwise the platform's program folder is used, and if that is
    // unknown, the current working directory; current_path returns an empty path when it fails.
    if (!options.executableDirectory.empty()) return options.executableDirectory;
    fs::path dir = korvalis::platform::ProgramDir();
    if (dir.empty()) {
        std::error_code ec;
        dir = fs::current_path(ec);
    }
    return dir;
}

fs::path UpdateManager::InstallRootDirectory() const {
    // An absolute KORVALIS_INSTALL_ROOT moves the install root (a test install, a relocated tree).
    if (const char* root = std::getenv("KORVALIS_INSTALL_ROOT"); root != nullptr && *root != '\0') {
        fs::path configured(root);
        // Only an absolute value is used, normalized so that '/opt/k/../kv' becomes '/opt/kv'. A
        // relative value falls through to the rule below.
        if (configured.is_absolute()) return configured.lexically_normal();
    }
    fs::path exe = ExecutableDirectory();
    fs::path parent = exe.parent_path();
    // The root is the parent of the executable folder: '/opt/korvalis/bin' gives '/opt/korvalis'.
    // At the filesystem root, where '/' is its own parent, or when there is no parent, the
    // executable folder itself is used.
    return (parent.empty() || parent == exe) ? exe : parent;
}

fs::path UpdateManager::DataDirectory() const {
    if (!options.dataDirectory.empty()) return options.dataDirectory;
    return korvalis::platform::ProgramDataDir() / "Korvalis";
}

// Downloads are cached in its 'cache' subfolder, and InstallInProcess clears its subfolders after
// a fully successful install.
fs::path UpdateManager::UpdatesDirectory() const { return DataDirectory() / "updates"; }

// ---- feed, manifest, packages ----

std::unique_ptr<korvalis::platform::HttpClient> UpdateManager::MakeHttpClient() const {
    // Each call makes a new client, so every manifest load and package fetch uses its own
    // instance.
    return options.httpClientFactory ? options.httpClientFactory() : korvalis::platform::CreateHttpClient();
}

std::vector<std::string> UpdateManager::FeedRoots() const {
    const char* env = std::getenv("KORVALIS_FEED_ROOT");
    std::string configured = options.configuredFeedRoot
                                 ? options.configuredFeedRoot()
                                 : ConfigManager::GetInstance().GetSettings().update_feed_root;
    // An unset variable is passed as an empty string. BuildFeedRoots combines both into the
    // ordered list that LoadManifest and EnsureLocalPackage try in turn.
    return BuildFeedRoots(env ? env : "", configured);
}

std::optional<korvalis::update::Manifest> UpdateManager::LoadManifest(std::string* failure) {
    const auto roots = FeedRoots();
    // With no root at all, nothing is fetched and the failure carries the sentinel text, which
    // BuildPlan uses to skip its 'failed' event.
    if (roots.empty()) {
        KLOG(ServiceEngine, Warn, "{}", kNoFeedConfigured);
        if (failure) *failure = kNoFeedConfigured;
        return std::nullopt;
    }
    auto client = MakeHttpClient();
    const fs::path cache = UpdatesDirectory() / "cache";
    for (const auto& root : roots) {
        // The cache-busting suffix keeps intermediate caches from serving an older manifest under
        // the same URL.
        const std::string url = AppendCacheBuster(JoinFeedUrl(root, "manifest.pb"));
        fs::path local;
        std::string why;
        std::optional<std::string> content;
        // The download is bounded by manifestMaxBytes (16 MiB by default) and by manifestTimeout,
        // and is abandoned once the service starts shutting down. The file is then read back with
        // the same byte bound.
        if (FetchToFolder(*client, url, cache, local, options.manifestMaxBytes, options.manifestTimeout, {},
                          &why, [this] { return IsShuttingDown(); })) {
            korvalis::platform::FileError err;
            content = korvalis::platform::ReadFileBounded(local, options.manifestMaxBytes, &err);
            if (!content) why = err.message;
        }
        // A root that cannot be fetched or read only moves the loop on to the next root; the
        // detailed reason goes to the debug log only.
        if (!content) {
            KLOG(ServiceEngine, Warn, "Remote manifest unavailable at {} (trying next)", url);
            KLOG(ServiceEngine, Debug, "Manifest fetch from {} failed: {}", url, why);
            continue;
        }
        korvalis::update::Manifest manifest;
        // A manifest that arrives but does not parse ends the whole load, and later roots are not
        // tried.
        if (!manifest.ParseFromString(*content)) {
            KLOG(ServiceEngine, Error, "Failed to parse manifest protobuf");
            if (failure) *failure = "Failed to parse manifest protobuf";
            return std::nullopt;
        }
        const std::string channel = AsciiLower(manifest.channel());
        const std::string configured =
            AsciiLower(options.configuredChannel ? options.configuredChannel()
                                                 : ConfigManager::GetInstance().GetSettings().update_channel);
        // The channel comparison ignores case and is skipped when either side is empty. A mismatch
        // is only a warning, and the manifest is still returned.
        if (!channel.empty() && !configured.empty() && channel != configured) {
            KLOG(ServiceEngine, Warn, "Manifest channel '{}' does not match configured channel '{}'", channel,
                 configured);
        }
        return manifest;
    }
    // Reached only when every root failed to deliver a readable file.
    KLOG(ServiceEngine, Error, "Remote manifest not available (no update feed reachable)");
    if (failure) *failure = "Remote manifest not available (no update feed reachable)";
    return std::nullopt;
}

void UpdateManager::ReportDownloadProgress(const korvalis::update::Component& component,
                                           std::uint64_t downloaded, std::uint64_t total) {
    // The try block keeps formatting errors and throwing listeners from stopping the download
    // callback that calls this.
    try {
        const std::string key = ComponentKey(component);
        // Example: 5,242,880 of 10,485,760 bytes gives 'Downloading (5.0/10.0 MB)' and progress
        // 0.5. With an unknown total of 0, the text is 'Downloading...' and progress stays 0,
        // which avoids a division by zero.
        std::string text = total != 0 ? fmt::format("Downloading ({:.1f}/{:.1f} MB)", downloaded / 1048576.0,
                                                    total / 1048576.0)
                                      : std::string("Downloading...");
        const double progress =
            total != 0 ? static_cast<double>(downloaded) / static_cast<double>(total) : 0.0;
        Emit(UpdateStage::downloading, ComposeStageMessage(text, key), key, progress, false);
    } catch (...) {
        // The download goes on whatever a listener does.
    }
}

bool UpdateManager::EnsureLocalPackage(const korvalis::update::Component& component, fs::path& localPath) {
    const std::string key = ComponentKey(component);
    const std::string& packageUrl = component.package_url();
    const std::uint64_t cap =
        component.size() > 0 ? component.size() + options.packageSizeSlack : options.packageMaxBytes;
    const fs::path cache = UpdatesDirectory() / "cache";
    auto client = MakeHttpClient();
    // The callback holds a reference to component, which lives only as long as this call. Each
    // FetchToFolder below returns before this method does.
    DownloadProgress progress = [this, &component](std::uint64_t downloaded, std::uint64_t total) {
        ReportDownloadProgress(component, downloaded, total);
    };
    // Shared by both branches. It emits the start and the end of a fetch, and writes localPath
    // only on success, so a failed attempt leaves the caller's path untouched.
    auto fetch = [&](const std::string& url, std::string* why) {
        EmitQuietly(UpdateStage::downloading, fmt::format("Downloading package from {}", url), key, 0.0,
                    false);
        fs::path local;
        // The service's stop must not wait for a long download.
        if (!FetchToFolder(*client, url, cache, local, cap, options.packageTimeout, progress, why,
                           [this] { return IsShuttingDown(); }))
            return false;
        EmitQuietly(UpdateStage::downloading, fmt::format("Package fetched: {}", local.filename().string()),
                    key, 1.0, false);
        localPath = local;
        return true;
    };

    // An absolute http or https URL, with the scheme matched in any case, is tried once and alone.
    // Any other package_url is treated as a path under each feed root in turn.
    if (StartsWithNoCase(packageUrl, "http://") || StartsWithNoCase(packageUrl, "https://")) {
        std::string why;
        // An unacceptable URL is never fetched; the reason text states the rule that
        // FeedUrlAcceptable applies.
        if (!FeedUrlAcceptable(packageUrl)) {
            why = "only https (or http to this machine) is accepted";
        } else if (fetch(packageUrl, &why)) {
            return true;
        }
        KLOG(ServiceEngine, Error, "Failed to download package from {}", packageUrl);
        KLOG(ServiceEngine, Debug, "Package download from {} failed: {}", packageUrl, why);
        return false;
    }
    for (const auto& root : FeedRoots()) {
        const std::string url = AppendCacheBuster(JoinFeedUrl(root, packageUrl));
        std::string why;
        if (fetch(url, &why)) return true;
        KLOG(ServiceEngine, Warn, "Package not available at {} (trying next)", url);
        KLOG(ServiceEngine, Debug, "Package download from {} failed: {}", url, why);
    }
    KLOG(ServiceEngine, Error, "Package '{}' not available from remote feed(s)", packageUrl);
    return false;
}

bool UpdateManager::ValidateSha256(const korvalis::update::Component& component, const fs::path& file) {
    const std::string key = ComponentKey(component);
    // Digests fail closed: a component without a usable 32-byte raw digest is never accepted,
    // whatever the file holds.
    if (component.sha256().empty()) {
        KLOG(ServiceEngine, Warn, "Component {} has no SHA256", key);
        return false;
    }
    if (component.sha256().size() != 32) {
        KLOG(ServiceEngine, Warn, "Component {} has invalid SHA256 length", key);
        return false;
    }
    const std::string actual = korvalis::platform::Sha256FileHex(file);
    // The manifest stores the digest as raw bytes, so it is hex-encoded in lower case and compared
    // as text with the file's hex digest. An empty result, such as from an unreadable file, never
    // matches.
    return !actual.empty() && actual == ToHexLower(component.sha256());
}

// ---- plans ----

std::optional<UpdatePlan> UpdateManager::BuildPlan(std::string* failure) {
    KLOG(ServiceEngine, Info, "Building update plan...");
    std::string why;
    auto manifest = LoadManifest(&why);
    // A manifest failure becomes a terminal 'failed' event except in the no-feed case. A failed
    // read of the installed versions below always does.
    if (!manifest) {
        if (failure) *failure = why;
        // Without a feed nothing was checked, so no update failed: the caller says why, and no
        // "failed" stage is left behind for the update stream to replay.
        if (why != kNoFeedConfigured)
            Emit(UpdateStage::failed, "Failed to load update manifest", "", 0.0, true);
        return std::nullopt;
    }
    InstalledVersions installed;
    if (!ReadInstalledVersions(installed)) {
        if (failure) *failure = "Failed to read installed versions";
        Emit(UpdateStage::failed, "Failed to read installed versions", "", 0.0, true);
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex);
        // The cache is refreshed even when the plan turns out empty, so GetInstalledVersions
        // reflects this check.
        installedCache = installed;
    }
    UpdatePlan plan;
    plan.manifest = *manifest;
    for (const auto& component : manifest->components()) {
        // Entries with the unspecified name carry no component and are skipped.
        if (component.name() == korvalis::update::COMPONENT_NAME_UNSPECIFIED) continue;
        auto it = installed.versions.find(component.name());
        const std::string installedText = it != installed.versions.end() ? it->second : std::string();
        // Only a strictly newer manifest version makes an item; an equal or older one is skipped.
        // A component missing from the installed list is compared against an empty version text.
        if (CompareVersions(ParseVersion(component.version()), ParseVersion(installedText)) <= 0) continue;
        UpdatePlanItem item;
        item.component = component;
        item.installedVersion = installedText;
        // packagePath holds the raw package_url. The downloaded file's location is recorded later
        // in the apply result.
        item.packagePath = fs::path(component.package_url());
        plan.items.push_back(std::move(item));
    }
    // The 'checking' event is terminal only when nothing is to be installed, because otherwise an
    // apply may follow.
    Emit(UpdateStage::checking, plan.items.empty() ? "No updates available" : "Updates available", "", 0.0,
         plan.items.empty());
    {
        std::lock_guard lock(mutex);
        lastPlan = plan;
    }
    KLOG(ServiceEngine, Info, "Update plan built: {} component(s)", plan.items.size());
    return plan;
}

std::optional<UpdatePlan> UpdateManager::CheckForUpdates(std::string* failure) {
    // failure is filled by BuildPlan, and the returned optional is exactly what BuildPlan
    // produced.
    auto plan = BuildPlan(failure);
    if (plan) {
        std::lock_guard lock(mutex);
        lastPlan = *plan;
    }
    return plan;
}

// ---- installation primitives ----

bool UpdateManager::CopyFileWithBackup(const fs::path& source, const fs::path& target) {
    std::string why;
    // These member wrappers add the manager's file copier and log the reason text. Callers only
    // see true or false.
    if (Korvalis::CopyFileWithBackup(source, target, options.fileCopier, &why)) return true;
    KLOG(ServiceEngine, Error, "CopyFileWithBackup failed: {}", why);
    return false;
}

bool UpdateManager::InstallComponentFile(const korvalis::update::Component& component,
                                         const fs::path& package, const fs::path& target, bool program) {
    std::string why;
    // The expected digest goes in as lower-case hex so the installed copy can be checked. program
    // selects a program's file mode or a data file's mode.
    if (InstallVerifiedFile(package, target, ToHexLower(component.sha256()), program, options.fileCopier,
                            &why))
        return true;
    KLOG(ServiceEngine, Error, "Install of '{}' failed: {}", target.string(), why);
    return false;
}

bool UpdateManager::ReplaceDirectoryWithBackup(const fs::path& staging, const fs::path& target) {
    std::string why;
    if (Korvalis::ReplaceDirectoryWithBackup(staging, target, &why)) return true;
    KLOG(ServiceEngine, Error, "ReplaceDirectoryWithBackup failed: {}", why);
    return false;
}

bool UpdateManager::ExtractPackage(const fs::path& package, const fs::path& destination) {
    std::string why;
    // Extraction is held to the configured archiveLimits and copies through the injected file
    // copier.
    if (Korvalis::ExtractPackage(package, destination, options.archiveLimits, options.fileCopier, &why))
        return true;
    KLOG(ServiceEngine, Error, "ExtractPackage failed: could not expand '{}': {}", package.string(), why);
    return false;
}

}  // namespace Korvalis
