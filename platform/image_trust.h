// Whether an executable image comes unchanged from an installed Debian package: a package's
// file list (/var/lib/dpkg/info/<pkg>.list) holds the path and the file's MD5 matches that
// package's <pkg>.md5sums. The package name stands where a code signature's signer would.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installed_software.h"

namespace korvalis::platform {

struct ImageTrustResult {
    bool trusted = false;
    std::string signer;  // the owning package when trusted
    std::string detail;  // why it is not trusted ("not owned by a package", "checksum mismatch", ...)
};

class ImageTrust {
  public:
    virtual ~ImageTrust() = default;
    // `imagePath` is an absolute path as /proc/[pid]/exe gives it. Never throws.
    virtual ImageTrustResult Check(const std::string& imagePath,
                                   const std::atomic<bool>* cancel = nullptr) = 0;
};

// Which packages list a path, from every <pkg>.list of a dpkg info folder read once. Paths are
// kept as 32-bit hashes beside a package number (8 bytes a path), so an answer names the
// packages that may list the path; their .list files confirm it.
class DpkgOwnerIndex {
  public:
    // Reads every .list file in `infoDir`. False (and the index empty) when the folder cannot be
    // read or `cancel` was set; `error` says why.
    bool Build(const std::filesystem::path& infoDir, const std::atomic<bool>* cancel, std::string* error);
    // The packages (as their .list names without the extension) whose hash matches `path`,
    // sorted by name and each once.
    std::vector<std::string> Candidates(std::string_view path) const;
    std::size_t PathCount() const { return entries_.size(); }
    std::size_t PackageCount() const { return packages_.size(); }

  private:
    struct Entry {
        std::uint32_t hash;
        std::uint32_t package;
    };
    std::vector<Entry> entries_;  // sorted by hash, then package
    std::vector<std::string> packages_;
};

// Backend over <root>/var/lib/dpkg/info; the image itself is read at <root>/<imagePath>. The
// owner index is built at the first check and again after the package database changed.
class DpkgImageTrust final : public ImageTrust {
  public:
    explicit DpkgImageTrust(std::filesystem::path root);
    ImageTrustResult Check(const std::string& imagePath, const std::atomic<bool>* cancel = nullptr) override;
    // How many times the owner index was built, and how many paths it holds.
    std::size_t IndexBuilds() const;
    std::size_t IndexedPaths() const;

  private:
    // True when the index answers for the database as it is now.
    bool EnsureIndex(const std::atomic<bool>* cancel, std::string& error);

    std::filesystem::path root_;
    mutable std::mutex mutex_;  // checks run one at a time
    DpkgOwnerIndex index_;
    std::optional<DpkgDatabaseStamp> indexedStamp_;
    std::size_t builds_ = 0;
};

std::unique_ptr<ImageTrust> CreateDpkgImageTrust(const std::filesystem::path& root = "/");

// The names under which dpkg may list `path` on a merged-/usr system: "/usr/bin/x" is also
// "/bin/x" and the other way round (bin, sbin, lib, lib32, lib64, libx32). The path first.
std::vector<std::string> DpkgPathCandidates(std::string_view path);

// True when a .list text holds `path` as a whole line.
bool DpkgListHasPath(std::string_view listText, std::string_view path);

// The MD5 of `path` (absolute) in a .md5sums text ("<md5>  <path without leading slash>").
std::optional<std::string> Md5sumsLookup(std::string_view md5sumsText, std::string_view path);

// What identifies one version of a file: a verdict about it holds while these stay the same.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint32_t ownerUid = 0;
    std::uint32_t mode = 0;  // st_mode: type and permission bits
    bool operator==(const FileIdentity&) const = default;
};

// stat(2) of `path`; nullopt when it cannot be read.
std::optional<FileIdentity> StatFileIdentity(const std::filesystem::path& path);

}  // namespace korvalis::platform
