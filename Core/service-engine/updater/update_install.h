// File-system steps of an in-process installation: target resolution under the install root,
// file and folder replacement with ".bak" copies, package unpacking, staging and clean-up folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/package_archive.h"

namespace Korvalis {

// Copies one file's bytes into a new file that is yet to be put in place; false with `error` on
// any failure. Tests inject a failing one.
using FileCopier = std::function<bool(const std::filesystem::path& from,
                                      korvalis::platform::ReplacementFile& to, std::string* error)>;

// The whole of `from`, appended to `to`.
bool CopyFileContent(const std::filesystem::path& from, korvalis::platform::ReplacementFile& to,
                     std::string* error);

// Joins a relative target to `root`, resolves it weakly-canonically and accepts it only when the
// result lies strictly below the (resolved) root. Absolute targets obey the same rule.
bool ResolveTargetUnderRoot(const std::string& target, const std::filesystem::path& root,
                            std::filesystem::path& resolved, std::string* error);

// The mode a file installed at `target` gets: an existing target's permission bits are kept
// without set-id bits and without group and other write; a new file is 0755 when it is a program
// and 0644 otherwise. A program is always executable (0755 when the old file was not).
std::filesystem::perms InstalledFileMode(const std::filesystem::path& target, bool program);

// Drops group and other write and the set-id and sticky bits from `root` and, when it is a
// folder, from everything below it (links are left alone and not followed).
bool DropSharedWriteBits(const std::filesystem::path& root, std::string* error);

// Replaces `target` with `source` through a ReplacementFile (a temporary file of its own, created
// new, flushed before the rename), which gets InstalledFileMode before the rename (the source may
// be a 0600 download); an existing target is first copied the same way to "<target>.bak", with
// InstalledFileMode (never a set-id or world-writable copy). Nothing is written through a link
// found in the folder, and a power cut leaves the old or the new file. A failed copy leaves the
// target as it was and removes the temporary file.
bool CopyFileWithBackup(const std::filesystem::path& source, const std::filesystem::path& target,
                        const FileCopier& copier, std::string* error, bool program = false);

// CopyFileWithBackup, then a check of what landed: a regular file (not a link) holding the SHA-256
// `sha256Hex`, and for a program one that may be started (ProgramFileProblem). When the check
// fails the previous file is put back (or the new one removed when there was none).
bool InstallVerifiedFile(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::string& sha256Hex, bool program, const FileCopier& copier,
                         std::string* error);

// Moves an existing `target` to "<target>.bak" and `staging` into its place, both trees without
// group and other write or set-id bits (DropSharedWriteBits). The staged tree is flushed before
// the moves and the folder after them. When the second move fails the backup is moved back, so
// the target is never left missing.
bool ReplaceDirectoryWithBackup(const std::filesystem::path& staging, const std::filesystem::path& target,
                                std::string* error);

// ".zip" (any case) is unpacked; a folder is copied over a cleared destination; any other file
// is copied into the destination under its own name.
bool ExtractPackage(const std::filesystem::path& package, const std::filesystem::path& destination,
                    const korvalis::platform::ArchiveLimits& limits, const FileCopier& copier,
                    std::string* error);

// A new, empty folder under `parent` named by sixteen lower-case hexadecimal digits; empty path
// (with `error`) when none could be made.
std::filesystem::path MakeUniqueTempDirectory(const std::filesystem::path& parent, std::string* error);

void RemovePathQuietly(const std::filesystem::path& path);
void RemovePathsQuietly(const std::vector<std::filesystem::path>& paths);
// Up to `attempts` recursive removals `pause` apart.
bool RemoveDirectoryWithRetries(const std::filesystem::path& folder, int attempts = 10,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(100));
// Removes every folder and regular file directly inside `folder`; returns how many went.
int RemoveUpdateSubfolders(const std::filesystem::path& folder);

}  // namespace Korvalis
