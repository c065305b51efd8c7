// Builds zip archives for tests, including members no sound archiver would write (parent
// references, absolute names, links).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvalis::platform::fake {

struct TestArchiveMember {
    enum class Kind { File, Directory, Symlink, Hardlink };
    std::string name;
    std::string content;  // file content, or the link target
    Kind kind = Kind::File;
    unsigned perm = 0644;  // of a file
};

// Writes a zip (deflate), or a ustar archive with `as_tar` (zip has no hard links), holding
// `members` in order. False when libarchive refuses.
bool WriteTestZip(const std::filesystem::path& path, const std::vector<TestArchiveMember>& members,
                  bool as_tar = false);

}  // namespace korvalis::platform::fake
