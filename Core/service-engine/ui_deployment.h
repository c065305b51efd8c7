// The web UI folder: is a folder a complete bundle, copying a bundle into the program's own
// UI folder (Korvalis/ui under ProgramData), stable names for hashed bundle files, and the
// start-up search over the candidate folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// True when dir/index.html exists and names at least two "/assets/" files, all present under
// dir/assets. A path that cannot be queried (other than being absent) throws
// std::filesystem::filesystem_error.
bool IsValidUiDirectory(const std::filesystem::path& dir);

// Copies every regular file below `source` to the same relative place below `destination`,
// overwriting. Never throws; logs the outcome.
void CopyUiTree(const std::filesystem::path& source, const std::filesystem::path& destination);

// For each stable name missing from dir/assets ("index.js", "react-vendor.js", "index.css"),
// copies the largest matching hashed file to it. Never throws; logs each copy and any failure.
void NormalizeUiAssets(const std::filesystem::path& dir);

// The program's own UI folder, first filled from a bundle next to the executable (exe_dir/ui,
// exe_dir/../ui, exe_dir/dist) when it is not a valid UI yet. May throw a filesystem error.
std::filesystem::path PrepareProgramDataUi(const std::string& exe_dir);

// The folders searched for the UI, in order; the last is the program's own UI folder.
std::vector<std::string> UiCandidates(const std::string& exe_dir,
                                      const std::filesystem::path& programdata_ui);

struct UiSearchResult {
    std::string ui_path;                  // empty when no valid UI was found
    std::vector<std::string> candidates;  // every folder searched
    std::filesystem::path programdata_ui;
};

// The start-up search: prepares the program's UI folder, takes the first valid candidate, else
// copies exe_dir/../ui into the program's UI folder and validates that.
UiSearchResult FindUiFolder(const std::string& exe_dir);
