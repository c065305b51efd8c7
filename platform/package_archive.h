// Unpacking zip and tar packages in-process (libarchive), never through a shell. Every member is
// checked before anything of it is written.
// (Named package_archive.h: the platform folder is on the include path, and <archive.h> is libarchive's.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvalis::platform {

struct ArchiveLimits {
    std::uint64_t max_total_bytes = 1ull << 30;  // unpacked bytes of all members together
    std::uint64_t max_entries = 100000;
};

// Unpacks `archive` into `destination` (created when missing). Refused, with `error` naming the
// member: absolute names, names with a ".." component, links, devices and other special members,
// and an archive whose unpacked size or member count passes `limits`. Files are created new (an
// existing file of the same name is never followed or overwritten), 0755 when the member is
// executable and 0644 otherwise. On failure members already written stay; callers unpack into a
// staging folder they remove.
bool ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const ArchiveLimits& limits = {}, std::string* error = nullptr);

}  // namespace korvalis::platform
