/*
 * Finds the web UI folder the HTTP server serves. A folder counts only when its index.html names
 * at least two files under /assets/ and every such file exists. PrepareProgramDataUi keeps a
 * ProgramData copy: it copies an installed tree there when the copy is not valid, then gives
 * hashed bundles fixed names. FindUiFolder tries the candidate folders in order and, if none is
 * valid, copies ../ui into ProgramData once more before giving up with an empty ui_path.
 */
#include "ui_deployment.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "platform/files.h"
#include "service_helpers.h"
#include "service_log.h"

namespace fs = std::filesystem;
using Korvalis::LogLevel;

namespace {

// index.html is read with a 16 MiB cap; a larger or unreadable file makes the folder invalid.
constexpr std::size_t kMaxIndexBytes = 16u << 20;

// A fixed asset name, filled from the largest file whose name has this prefix and extension.
struct AssetRule {
    const char* target;
    const char* prefix;
    const char* extension;
};

constexpr std::array<AssetRule, 3> kAssetRules{{
    {"index.js", "index-", ".js"},
    {"react-vendor.js", "react-vendor", ".js"},
    {"index.css", "index", ".css"},
}};

}  // namespace

// In src="/assets/index-abc.js?v=1", the name runs from after /assets/ to the '?' and gives
// index-abc.js, which must exist under assets.
bool IsValidUiDirectory(const fs::path& dir) {
    const fs::path index = dir / "index.html";
    if (!fs::exists(index)) return false;
    auto text = korvalis::platform::ReadFileBounded(index, kMaxIndexBytes);
    if (!text) return false;

    static constexpr std::string_view kMarker = "/assets/";
    std::size_t pos = 0;
    int references = 0;
    for (;;) {
        std::size_t hit = text->find(kMarker, pos);
        // The only success exit: the text is used up with at least two names found, and none of
        // them missing.
        if (hit == std::string::npos) return references >= 2;
        std::size_t begin = hit + kMarker.size();
        std::size_t end = text->find_first_of("\"'? ", begin);
        if (end == std::string::npos) end = text->size();
        pos = end;
        // "/assets/" followed straight by a quote names nothing and is not counted.
        if (end == begin) continue;
        if (!fs::exists(dir / "assets" / text->substr(begin, end - begin))) return false;
        ++references;
    }
}

void CopyUiTree(const fs::path& source, const fs::path& destination) {
    try {
        fs::create_directories(destination);
        for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator();
             ++it) {
            const fs::directory_entry& entry = *it;
            if (entry.is_directory() || !entry.is_regular_file()) continue;
            // The place inside the tree, taken from the walk itself: resolving links here
            // could name a place outside the destination.
            fs::path relative = entry.path().lexically_relative(source);
            // Entries whose relative path is empty or climbs out through ".." are skipped.
            if (relative.empty() || *relative.begin() == "..") continue;
            fs::path target = destination / relative;
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
        LogStamped(LogLevel::Info,
                   fmt::format("] Copied UI files from {} to {}", source.string(), destination.string()));
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, fmt::format("] Failed to copy UI files: {}", e.what()));
    }
}

void NormalizeUiAssets(const fs::path& dir) {
    try {
        const fs::path assets = dir / "assets";
        if (!fs::exists(assets)) return;
        for (const AssetRule& rule : kAssetRules) {
            const fs::path target = assets / rule.target;
            // symlink_status also counts a dangling link as present, so an existing target is
            // never replaced.
            if (fs::exists(fs::symlink_status(target))) continue;
            fs::path best;
            std::uintmax_t best_size = 0;
            for (const auto& entry : fs::directory_iterator(assets)) {
                if (!entry.is_regular_file()) continue;
                const std::string name = entry.path().filename().string();
                if (!name.starts_with(rule.prefix)) continue;
                if (entry.path().extension().string() != rule.extension) continue;
                std::error_code ec;
                std::uintmax_t size = fs::file_size(entry.path(), ec);
                // The largest match wins and an empty file never does; with index-a.js at 10 KB
                // and index-b.js at 200 KB, index-b.js is copied to index.js.
                if (ec || size <= best_size) continue;
                best = entry.path();
                best_size = size;
            }
            if (best.empty()) continue;
            fs::create_directories(target.parent_path());
            fs::copy_file(best, target, fs::copy_options::overwrite_existing);
            LogStamped(LogLevel::Info,
                       fmt::format("] Normalized UI asset: {} -> {}", best.filename().string(), rule.target));
        }
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, fmt::format("] UI asset normalization failed: {}", e.what()));
    }
}

fs::path PrepareProgramDataUi(const std::string& exe_dir) {
    fs::path result = GetProgramDataPath(fs::path("Korvalis") / "ui");
    // A ProgramData copy that is already valid is returned untouched, without normalizing.
    if (IsValidUiDirectory(result)) return result;
    const fs::path exe(exe_dir);
    for (const fs::path& candidate : {exe / "ui", exe / ".." / "ui", exe / "dist"}) {
        if (fs::exists(candidate / "index.html")) {
            CopyUiTree(candidate, result);
            break;
        }
    }
    // Normalizing runs even when no candidate was copied, and the path is returned whether it is
    // valid or not.
    NormalizeUiAssets(result);
    return result;
}

// The order is the preference: a source-tree build first, the ProgramData copy last.
std::vector<std::string> UiCandidates(const std::string& exe_dir, const fs::path& programdata_ui) {
    return {exe_dir + "/../../../Frontend/react-ui/dist",
            exe_dir + "/dist",
            exe_dir + "/../ui",
            exe_dir + "/output/ui",
            exe_dir + "/ui",
            programdata_ui.string()};
}

UiSearchResult FindUiFolder(const std::string& exe_dir) {
    UiSearchResult r;
    r.programdata_ui = PrepareProgramDataUi(exe_dir);
    r.candidates = UiCandidates(exe_dir, r.programdata_ui);
    for (const std::string& candidate : r.candidates) {
        // A filesystem error on one candidate is swallowed, and the search moves on to the next
        // one.
        try {
            if (IsValidUiDirectory(candidate)) {
                r.ui_path = candidate;
                LogStamped(LogLevel::Info, "] [HTTP] Serving UI from: " + candidate);
                return r;
            }
        } catch (const std::exception&) {
        }
    }
    // Re-copies ../ui into ProgramData; ui_path stays empty unless the copy then passes
    // validation.
    const fs::path source = fs::path(exe_dir) / ".." / "ui";
    if (fs::exists(source / "index.html")) {
        CopyUiTree(source, r.programdata_ui);
        NormalizeUiAssets(r.programdata_ui);
        if (IsValidUiDirectory(r.programdata_ui)) r.ui_path = r.programdata_ui.string();
    }
    return r;
}
