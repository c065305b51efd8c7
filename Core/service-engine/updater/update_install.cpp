/*
 * Carries out the file steps of installing an update: resolving targets under the install root,
 * putting a file or folder in place with a .bak of what was there, and clearing update folders.
 * CopyFileWithBackup writes both the backup and the new file through ReplaceWithCopy.
 * ReplaceWithCopy fills a ReplacementFile created 0600, sets its mode only after the copy, then
 * commits it. InstallVerifiedFile checks the result's type, SHA-256 and, for programs,
 * ProgramFileProblem, and on failure renames the backup back. Folders are stripped of group and
 * other write bits, flushed, and renamed over their target. Failures return false, with text in an
 * optional error string.
 */
#include "update_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <system_error>
#include <thread>

#include "Core/shared-utils/logger.h"
#include "platform/child_process.h"
#include "platform/sha256.h"
#include "platform/text_parse.h"

namespace Korvalis {

namespace fs = std::filesystem;

namespace {

// Stores text only when error is non-null, and always returns false, so callers can write return
// Fail(...).
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Appends to the whole name, so a/b.txt becomes a/b.txt.bak; the extension is kept, not replaced.
fs::path WithSuffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// True when `path` is strictly below `root` (both already normalised).
bool StrictlyBelow(const fs::path& path, const fs::path& root) {
    // Works on the text alone. With root /opt/k, /opt/k/bin gives "bin" and is accepted; /opt/k
    // gives "." and /opt/x gives "../x", and both are refused.
    fs::path rel = path.lexically_relative(root);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

}  // namespace

bool CopyFileContent(const fs::path& from, korvalis::platform::ReplacementFile& to, std::string* error) {
    korvalis::platform::FileError ferr;
    // On failure the message names the temporary file being written, not the final target.
    if (to.CopyFrom(from, &ferr)) return true;
    return Fail(error,
                "copy '" + from.string() + "' -> '" + to.TemporaryPath().string() + "': " + ferr.message);
}

bool ResolveTargetUnderRoot(const std::string& target, const fs::path& root, fs::path& resolved,
                            std::string* error) {
    if (target.empty()) return Fail(error, "empty target");
    // An absolute target is kept as given and must still fall under root. A relative one is joined
    // to root.
    fs::path joined = fs::path(target).is_absolute() ? fs::path(target) : root / target;
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(joined, ec);
    // If weakly_canonical fails, the lexical form is used. That form resolves "." and ".." but no
    // links.
    if (ec) canon = joined.lexically_normal();
    fs::path root_canon = fs::weakly_canonical(root, ec);
    if (ec) root_canon = root.lexically_normal();
    if (!canon.has_filename()) canon = canon.parent_path();  // "bin/ui/" names the folder bin/ui
    // The root itself is refused as well as anything outside it, so a target can never be the
    // whole install root.
    if (!StrictlyBelow(canon, root_canon)) {
        return Fail(error,
                    "target '" + target + "' lies outside the install root '" + root_canon.string() + "'");
    }
    resolved = canon;
    return true;
}

// Keeps an existing regular file's permission bits, otherwise uses 0755 for programs and 0644 for
// other files. A program without owner exec gets 0755. Group and other write are always cleared,
// and the perms::all mask drops set-id and sticky bits. For example, an existing 0600 program
// becomes 0755 and an existing 0666 data file becomes 0644.
fs::perms InstalledFileMode(const fs::path& target, bool program) {
    std::error_code ec;
    const auto status = fs::status(target, ec);
    fs::perms mode = program ? fs::perms(0755) : fs::perms(0644);
    if (!ec && fs::is_regular_file(status)) mode = status.permissions() & fs::perms::all;
    if (program && (mode & fs::perms::owner_exec) == fs::perms::none) mode = fs::perms(0755);
    return mode & ~(fs::perms::group_write | fs::perms::others_write);
}

bool DropSharedWriteBits(const fs::path& root, std::string* error) {
    // Clears group and other write, and set-id and sticky bits through perms::all, on one entry.
    // It writes only when the mode actually changes.
    const auto strip = [error](const fs::path& p) {
        std::error_code ec;
        const auto status = fs::symlink_status(p, ec);
        if (ec) return Fail(error, "stat '" + p.string() + "': " + ec.message());
        if (status.type() == fs::file_type::symlink) return true;  // a link has no mode of its own
        const fs::perms mode =
            status.permissions() & fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write);
        if (mode == status.permissions()) return true;
        fs::permissions(p, mode, fs::perm_options::replace, ec);
        if (ec) return Fail(error, "chmod '" + p.string() + "': " + ec.message());
        return true;
    };
    if (!strip(root)) return false;
    std::error_code ec;
    // A file or a link at root needs nothing more. Only a real directory is walked.
    if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return true;
    // Without follow_directory_symlink the walk does not enter linked folders. The links
    // themselves are seen through symlink_status and skipped.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return Fail(error, "list '" + root.string() + "': " + ec.message());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (!strip(it->path())) return false;
    }
    // An error from increment ends the loop, and it is reported here.
    if (ec) return Fail(error, "list '" + root.string() + "': " + ec.message());
    return true;
}

namespace {

// `source` copied into a new file that replaces `path`, with `mode`. The file is created 0600
// and gets its mode only once its content is complete.
bool ReplaceWithCopy(const fs::path& source, const fs::path& path, fs::perms mode, const FileCopier& copy,
                     std::string* error) {
    korvalis::platform::ReplacementFile file;
    korvalis::platform::FileError ferr;
    if (!file.Create(path, 0600, &ferr))
        return Fail(error, "create a temporary file for '" + path.string() + "': " + ferr.message);
    // copy may be an injected FileCopier, and it fills in error itself.
    if (!copy(source, file, error)) return false;
    if (!file.SetMode(static_cast<unsigned>(mode), &ferr))
        return Fail(error, "chmod '" + file.TemporaryPath().string() + "': " + ferr.message);
    if (!file.Commit(&ferr)) return Fail(error, "put '" + path.string() + "' in place: " + ferr.message);
    return true;
}

// The folder holding `path`, flushed after an entry in it was renamed or removed.
void SyncParent(const fs::path& path) { korvalis::platform::SyncDirectory(path.parent_path()); }

}  // namespace

bool CopyFileWithBackup(const fs::path& source, const fs::path& target, const FileCopier& copier,
                        std::string* error, bool program) {
    // An empty copier falls back to CopyFileContent. The conditional yields a temporary, which the
    // const reference keeps alive for the whole function.
    const FileCopier& copy = copier ? copier : FileCopier(CopyFileContent);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(error, "create_directories '" + target.parent_path().string() + "': " + ec.message());
    const fs::path backup = WithSuffix(target, ".bak");
    // Taken from the old target before anything changes. The backup and the new file both get this
    // mode.
    const fs::perms mode = InstalledFileMode(target, program);
    // With no old target no backup is made; InstallVerifiedFile relies on this when it rolls back.
    if (fs::exists(target, ec)) {
        // A folder under the backup's name would refuse the rename.
        if (fs::symlink_status(backup, ec).type() == fs::file_type::directory) RemovePathQuietly(backup);
        // The backup is a new file of its own: it never takes the old file's set-id or shared
        // write bits, nor is it written through a link under its name.
        if (!ReplaceWithCopy(target, backup, mode, copy, error)) return false;
    }
    return ReplaceWithCopy(source, target, mode, copy, error);
}

bool InstallVerifiedFile(const fs::path& source, const fs::path& target, const std::string& sha256Hex,
                         bool program, const FileCopier& copier, std::string* error) {
    std::error_code ec;
    // Read before the copy because the target exists afterwards in every case. The rollback needs
    // to know whether a .bak belongs to this install.
    const bool hadTarget = fs::exists(target, ec);
    if (!CopyFileWithBackup(source, target, copier, error, program)) return false;
    std::string problem;
    // What landed is checked where it is, not through a link.
    if (fs::symlink_status(target, ec).type() != fs::file_type::regular) {
        problem = "'" + target.string() + "' is not a regular file after the copy";
    } else if (const std::string digest = korvalis::platform::Sha256FileHex(target); digest != sha256Hex) {
        problem = "'" + target.string() + "' holds SHA-256 " + (digest.empty() ? "(unreadable)" : digest) +
                  " after the copy, not " + sha256Hex;
    } else if (program) {
        problem = korvalis::platform::ProgramFileProblem(target);
    }
    if (problem.empty()) return true;
    // CopyFileWithBackup made "<target>.bak" from the old file only when there was one.
    if (hadTarget) {
        // Renaming the backup over the failed file restores the old one in a single step.
        fs::rename(WithSuffix(target, ".bak"), target, ec);
        if (ec) problem += "; putting the old file back failed: " + ec.message();
    } else {
        // With no earlier file, the failed one is simply removed.
        fs::remove(target, ec);
    }
    // Flushes the folder so the undo itself reaches the disk.
    SyncParent(target);
    return Fail(error, problem);
}

bool ReplaceDirectoryWithBackup(const fs::path& staging, const fs::path& target, std::string* error) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(error, "create_directories '" + target.parent_path().string() + "': " + ec.message());
    const fs::path backup = WithSuffix(target, ".bak");
    // The staged tree keeps the modes its package or archive gave it: none of its entries goes
    // into place writable by group or others, nor set-id.
    if (fs::exists(staging, ec)) {
        // Runs before the flush, so the changed modes are part of what is synced.
        if (!DropSharedWriteBits(staging, error)) return false;
        // Every file and folder of the new tree reaches the disk before the tree is put in place.
        korvalis::platform::FileError ferr;
        if (!korvalis::platform::SyncTree(staging, &ferr))
            return Fail(error, "flush '" + staging.string() + "': " + ferr.message);
    }
    bool moved = false;
    // Any existing entry, even a dangling link, is moved aside as the backup. An older backup is
    // dropped first so this rename can succeed.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
        RemovePathQuietly(backup);
        fs::rename(target, backup, ec);
        if (ec) return Fail(error, "rename '" + target.string() + "': " + ec.message());
        moved = true;
        // The kept copy is as safe as a file's backup.
        if (std::string why; !DropSharedWriteBits(backup, &why)) {
            // Only a warning: the new tree can still go in place.
            KLOG(ServiceEngine, Warn, "Backup folder keeps its old modes: {}", why);
        }
    }
    RemovePathQuietly(target);
    fs::rename(staging, target, ec);
    if (ec) {
        std::string why = "rename '" + staging.string() + "': " + ec.message();
        // If the new tree cannot be moved in, the backup is renamed back so the target name is not
        // left empty.
        if (moved) {
            std::error_code undo;
            fs::rename(backup, target, undo);
            if (undo) why += "; the old folder stays at '" + backup.string() + "'";
            SyncParent(target);
        }
        return Fail(error, why);
    }
    SyncParent(target);
    return true;
}

bool ExtractPackage(const fs::path& package, const fs::path& destination,
                    const korvalis::platform::ArchiveLimits& limits, const FileCopier& copier,
                    std::string* error) {
    // Only a .zip suffix, compared case-insensitively, goes to the archive extractor.
    const std::string ext = korvalis::platform::AsciiLower(package.extension().string());
    if (ext == ".zip") return korvalis::platform::ExtractArchive(package, destination, limits, error);
    std::error_code ec;
    // A folder package replaces destination wholesale, and its links are copied as links.
    if (fs::is_directory(package, ec)) {
        RemovePathQuietly(destination);
        fs::create_directories(destination, ec);
        if (ec) return Fail(error, "create_directories '" + destination.string() + "': " + ec.message());
        fs::copy(package, destination,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                     fs::copy_options::copy_symlinks,
                 ec);
        if (ec) return Fail(error, "copy '" + package.string() + "': " + ec.message());
        return true;
    }
    fs::create_directories(destination, ec);
    if (ec) return Fail(error, "create_directories '" + destination.string() + "': " + ec.message());
    const FileCopier& copy = copier ? copier : FileCopier(CopyFileContent);
    // A single-file package keeps its own permission bits and is placed in destination under its
    // own file name.
    const fs::perms mode = fs::status(package, ec).permissions() & fs::perms::all;
    if (ec) return Fail(error, "stat '" + package.string() + "': " + ec.message());
    return ReplaceWithCopy(package, destination / package.filename(), mode, copy, error);
}

// Tries up to 64 random 16-hex-digit names. create_directory returns false without an error for a
// name already taken, so the loop moves on to the next.
fs::path MakeUniqueTempDirectory(const fs::path& parent, std::string* error) {
    std::random_device device;
    std::mt19937_64 rng(device());
    std::error_code ec;
    fs::create_directories(parent, ec);
    for (int i = 0; i < 64; ++i) {
        fs::path candidate = parent / fmt::format("{:016x}", rng());
        // create_directory reports false for an existing folder: no window between test and use.
        if (fs::create_directory(candidate, ec)) return candidate;
        // Any other error ends the search at once with an empty path.
        if (ec) {
            Fail(error, "create_directory '" + candidate.string() + "': " + ec.message());
            return {};
        }
    }
    // An empty path is the failure result in both cases.
    Fail(error, "Failed to allocate unique temporary directory");
    return {};
}

void RemovePathQuietly(const fs::path& path) {
    std::error_code ec;
    // Errors are swallowed, and a path that does not exist is not an error for remove_all.
    fs::remove_all(path, ec);
}

void RemovePathsQuietly(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) RemovePathQuietly(p);
}

// Makes attempts tries, pausing between them but not after the last. With attempts of 0 or less it
// returns false without trying.
bool RemoveDirectoryWithRetries(const fs::path& folder, int attempts, std::chrono::milliseconds pause) {
    for (int i = 0; i < attempts; ++i) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec) return true;
        if (i + 1 < attempts) std::this_thread::sleep_for(pause);
    }
    return false;
}

// Deletes the direct subfolders and regular files of folder and returns how many went. Links and
// other entry types are left in place, and a missing folder returns 0.
int RemoveUpdateSubfolders(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    int removed = 0;
    std::vector<fs::path> entries;
    // Entries are collected first so deleting does not disturb the listing. A listing error stops
    // collection and keeps what was gathered so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) {
        std::error_code sec;
        auto type = fs::symlink_status(entry, sec).type();
        if (type == fs::file_type::directory) {
            if (RemoveDirectoryWithRetries(entry)) ++removed;
        } else if (type == fs::file_type::regular) {
            if (fs::remove(entry, sec)) ++removed;
        }
    }
    KLOG(ServiceEngine, Info, "RemoveUpdateSubfolders('{}'): removed_dirs={}", folder.string(), removed);
    return removed;
}

}  // namespace Korvalis
