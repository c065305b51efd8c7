// Whether an executable image comes unchanged from an installed Debian package: a package's
// file list (/var/lib/dpkg/info/<pkg>.list) holds the path and the file's MD5 matches that
// package's <pkg>.md5sums. The package name stands where a code signature's signer would.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Backend over <root>/var/lib/dpkg/info; the image itself is read at <root>/<imagePath>.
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
