// The installed software packages of the machine: the dpkg status database with dpkg's journal
// of pending updates applied, one record per package whose status is "install ok installed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalis::platform {

// One installed package. Texts are the raw bytes of the status file (callers make them valid
// UTF-8); a field of kMaxDpkgFieldBytes or more reads as empty.
struct InstalledPackage {
    std::string name;                          // Package
    std::string architecture;                  // Architecture
    std::string version;                       // Version
    std::string maintainer;                    // Maintainer
    std::uint64_t installed_size_kib = 0;      // Installed-Size; 0 when missing or not a number
    std::optional<std::int64_t> install_time;  // .list file mtime, seconds since 1970
};

inline constexpr std::size_t kMaxDpkgFieldBytes = 1024;
// A status file larger than this is refused rather than read in part.
inline constexpr std::size_t kMaxDpkgStatusBytes = 64u << 20;

struct DpkgStatusParse {
    std::vector<InstalledPackage> packages;
    // Package and architecture of every stanza with another status (removed, config files left,
    // half installed, ...): in dpkg's journal such a record takes a package off the list.
    std::vector<std::pair<std::string, std::string>> others;
    // The last stanza is not closed by a blank line, as dpkg closes every one: the text was cut
    // off inside it (at a line end or not), and that stanza is left out.
    bool truncated = false;
    // With `truncated`: where and how, as "line 12: ..." naming the stanza's package and first line.
    std::string problem;
};

// Parses the text of a dpkg status file. Accepts LF and CRLF line ends, skips continuation
// lines, keeps duplicate stanzas (the caller decides), and lists only "install ok installed".
DpkgStatusParse ParseDpkgStatus(std::string_view text);

// Applies one record of dpkg's journal (var/lib/dpkg/updates/NNNN, one stanza each, in the order
// of their names) as dpkg does: it replaces whatever the status file or an earlier record said of
// the same package and architecture. dpkg writes a record without the blank line that closes a
// stanza in the status file; a record whose stanza is cut is refused (false, `problem` set).
bool ApplyDpkgJournalRecord(std::string_view text, std::vector<InstalledPackage>& packages,
                            std::string* problem);

class InstalledSoftware {
  public:
    virtual ~InstalledSoftware() = default;
    // The installed packages; nullopt (and `error` filled) when the database cannot be read
    // whole. Never throws.
    virtual std::optional<std::vector<InstalledPackage>> List(std::string* error = nullptr) = 0;
};

// Reads <root>/var/lib/dpkg/status whole, parses it and applies the records of dpkg's journal in
// <root>/var/lib/dpkg/updates (what dpkg has done since it last rewrote the status file, as during
// an `apt install`); install times from <root>/var/lib/dpkg/info/<name>[:<arch>].list. A read
// during which the status file or the journal changed (see DpkgDatabaseStamp) is thrown away and
// read again, up to kDpkgReadAttempts times; a database that keeps changing fails the listing.
std::unique_ptr<InstalledSoftware> CreateDpkgInstalledSoftware(const std::filesystem::path& root = "/");
// The same, with `after_read` run after each read of the status file (tests change it there).
std::unique_ptr<InstalledSoftware> CreateDpkgInstalledSoftware(const std::filesystem::path& root,
                                                               std::function<void()> after_read);

inline constexpr int kDpkgReadAttempts = 3;

// What tells one version of a file from the next: equal stamps, same contents as far as
// anything written through rename or in place goes.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// stat(2) of `path`; nullopt when it cannot be read.
std::optional<FileStamp> StampFile(const std::filesystem::path& path);

// The state of the package database under <root>/var/lib/dpkg: the status file, which dpkg
// rewrites when it folds its journal in, the journal folder (updates), where it records each
// package change first, and the info folder, whose entries dpkg renames into place. Equal stamps
// mean no package was installed, removed or changed in between.
struct DpkgDatabaseStamp {
    std::optional<FileStamp> status;
    std::optional<FileStamp> info;
    std::optional<FileStamp> updates;
    bool operator==(const DpkgDatabaseStamp&) const = default;
};
DpkgDatabaseStamp StampDpkgDatabase(const std::filesystem::path& root);

}  // namespace korvalis::platform
