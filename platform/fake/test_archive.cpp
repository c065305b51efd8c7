/*
 * Writes test archives through libarchive, copying each member's name, type and link target as
 * given, so the archive can hold names and links that real archivers would reject. The loop stops
 * at the first failed step, but the archive is always closed and freed.
 */
#include "platform/fake/test_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>

namespace korvalis::platform::fake {

bool WriteTestZip(const std::filesystem::path& path, const std::vector<TestArchiveMember>& members,
                  bool as_tar) {
    archive* a = archive_write_new();
    if (a == nullptr) return false;
    // When the format or the file cannot be set up, ok is false and the member loop writes
    // nothing.
    bool ok = (as_tar ? archive_write_set_format_ustar(a) : archive_write_set_format_zip(a)) == ARCHIVE_OK &&
              archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const auto& m : members) {
        if (!ok) break;
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        // Every member is stamped with the current time.
        archive_entry_set_mtime(e, std::time(nullptr), 0);
        switch (m.kind) {
            case TestArchiveMember::Kind::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, m.perm);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case TestArchiveMember::Kind::Directory:
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_perm(e, 0755);
                break;
            case TestArchiveMember::Kind::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_perm(e, 0777);
                archive_entry_set_symlink(e, m.content.c_str());
                // A link's target comes from the member's content.
                break;
            case TestArchiveMember::Kind::Hardlink:
                // A hard link is written as a regular entry of size 0 that names its target.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_hardlink(e, m.content.c_str());
                break;
        }
        ok = archive_write_header(a, e) == ARCHIVE_OK;
        // Only non-empty files carry data; any byte count short of the content size counts as a
        // failure.
        if (ok && m.kind == TestArchiveMember::Kind::File && !m.content.empty()) {
            ok = archive_write_data(a, m.content.data(), m.content.size()) ==
                 static_cast<la_ssize_t>(m.content.size());
        }
        archive_entry_free(e);
    }
    // A failed close also makes the result false, since the archive may then be incomplete on
    // disk.
    if (archive_write_close(a) != ARCHIVE_OK) ok = false;
    archive_write_free(a);
    return ok;
}

}  // namespace korvalis::platform::fake
