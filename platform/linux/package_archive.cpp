/*
 * Unpacks a zip or tar package, optionally gzip-compressed, into a destination folder through
 * libarchive, which is loaded and bound on first use. ExtractArchive reads members in order and
 * stops at the first problem with a message. It refuses absolute names, names with a ".."
 * component, links and special files, creates directories, and writes regular files with exclusive
 * create. ArchiveLimits caps the number of members and the bytes actually written, checked against
 * the declared size first and then at each data block. Files already written before a failure stay
 * in place.
 */
#include "platform/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/shared_library.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

// libarchive and its compression and XML libraries are loaded when a package is first
// unpacked, not at start.
struct ArchiveApi {
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_read_support_format_zip) support_format_zip = nullptr;
    decltype(&archive_read_support_format_tar) support_format_tar = nullptr;
    decltype(&archive_read_support_filter_gzip) support_filter_gzip = nullptr;
    decltype(&archive_read_open_filename) open_filename = nullptr;
    decltype(&archive_read_next_header) next_header = nullptr;
    decltype(&archive_read_data_block) data_block = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&archive_entry_symlink) entry_symlink = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&archive_entry_size) entry_size = nullptr;
    decltype(&archive_entry_perm) entry_perm = nullptr;
    // ok is true only when every Bind in the chain succeeded; error is passed to each Bind and is
    // what ExtractArchive reports when ok is false.
    bool ok = false;
    std::string error;
};

const ArchiveApi& Archive() {
    // A function-local static is initialised once and thread-safely, so binding happens on the
    // first call only, and a failed bind is remembered rather than retried. The library object is
    // static too, so it stays loaded as long as the pointers are used.
    static const ArchiveApi api = [] {
        static SharedLibrary library("libarchive.so.13");
        ArchiveApi a;
        a.ok = library.Bind("archive_read_new", a.read_new, &a.error) &&
               library.Bind("archive_read_free", a.read_free, &a.error) &&
               library.Bind("archive_read_support_format_zip", a.support_format_zip, &a.error) &&
               library.Bind("archive_read_support_format_tar", a.support_format_tar, &a.error) &&
               library.Bind("archive_read_support_filter_gzip", a.support_filter_gzip, &a.error) &&
               library.Bind("archive_read_open_filename", a.open_filename, &a.error) &&
               library.Bind("archive_read_next_header", a.next_header, &a.error) &&
               library.Bind("archive_read_data_block", a.data_block, &a.error) &&
               library.Bind("archive_error_string", a.error_string, &a.error) &&
               library.Bind("archive_entry_pathname", a.entry_pathname, &a.error) &&
               library.Bind("archive_entry_hardlink", a.entry_hardlink, &a.error) &&
               library.Bind("archive_entry_symlink", a.entry_symlink, &a.error) &&
               library.Bind("archive_entry_filetype", a.entry_filetype, &a.error) &&
               library.Bind("archive_entry_size_is_set", a.entry_size_is_set, &a.error) &&
               library.Bind("archive_entry_size", a.entry_size, &a.error) &&
               library.Bind("archive_entry_perm", a.entry_perm, &a.error);
        return a;
    }();
    return api;
}

struct ReaderDeleter {
    // Archive() has already been initialised here, because the reader was created through it.
    void operator()(archive* a) const { Archive().read_free(a); }
};

// Returns false so callers can write `return Fail(error, ...)`; a null error drops the text.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// libarchive's text for the reader's last error; it has none for some failures.
std::string ErrorText(const ArchiveApi& api, archive* reader) {
    const char* text = api.error_string(reader);
    return text != nullptr ? text : "unknown error";
}

// A member name is a relative path of plain components; "." components are harmless.
bool SafeMemberName(std::string_view name) {
    // Splits on '/' and rejects any ".." component: "a/../b" fails, while "a/./b" passes. A
    // trailing slash yields a final empty component, which passes.
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// write may take fewer bytes than asked, so the loop continues from where it stopped. EINTR
// retries, and zero or any other error fails.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ExtractArchive(const fs::path& archive_path, const fs::path& destination, const ArchiveLimits& limits,
                    std::string* error) {
    const ArchiveApi& api = Archive();
    if (!api.ok) return Fail(error, api.error);
    // The unique_ptr frees the reader on every return path.
    std::unique_ptr<archive, ReaderDeleter> reader(api.read_new());
    if (!reader) return Fail(error, "archive_read_new failed");
    api.support_format_zip(reader.get());
    api.support_format_tar(reader.get());
    api.support_filter_gzip(reader.get());
    // 65536 is the block size libarchive reads the file in.
    if (api.open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
        return Fail(error, "cannot open archive: " + ErrorText(api, reader.get()));
    }
    FileError ferr;
    // The destination is created before any member is read.
    if (!EnsureDirectory(destination, 0755, &ferr))
        return Fail(error, "cannot create destination: " + ferr.message);

    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = api.next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return Fail(error, "bad archive: " + ErrorText(api, reader.get()));
        }
        // Counted before any other check, so directory members count too; with max_entries 0 even
        // a one-member archive fails.
        if (++entries > limits.max_entries) return Fail(error, "too many members");
        const char* raw_name = api.entry_pathname(entry);
        // A missing pathname becomes "", which SafeMemberName rejects.
        std::string name = raw_name ? raw_name : "";
        if (!SafeMemberName(name)) return Fail(error, "unsafe member name '" + name + "'");
        // Hard and symbolic link members are both refused rather than recreated.
        if (api.entry_hardlink(entry) != nullptr || api.entry_symlink(entry) != nullptr) {
            return Fail(error, "link member '" + name + "'");
        }
        const auto type = api.entry_filetype(entry);
        // relative_path drops a root, and SafeMemberName has already refused a leading '/' and any
        // "..".
        const fs::path out = destination / fs::path(name).relative_path();
        std::error_code ec;
        if (type == AE_IFDIR) {
            fs::create_directories(out, ec);
            if (ec) return Fail(error, "cannot create '" + name + "': " + ec.message());
            continue;
        }
        if (type != AE_IFREG) return Fail(error, "special member '" + name + "'");
        // The subtraction avoids computing total + size. total never exceeds max_total_bytes, so
        // the difference cannot wrap. Example: cap 100, total 60, declared 50 > 40, so the member
        // fails before its file is created.
        if (api.entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(api.entry_size(entry)) > limits.max_total_bytes - total) {
            return Fail(error, "unpacked size too large at '" + name + "'");
        }
        fs::create_directories(out.parent_path(), ec);
        if (ec) return Fail(error, "cannot create folder for '" + name + "': " + ec.message());
        // O_EXCL fails when the path already exists, including a second member of the same name.
        // O_NOFOLLOW refuses a symbolic link as the final component.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return Fail(error, "cannot create '" + name + "': " + ErrnoText(errno));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        bool ok = true;
        std::string why;
        for (;;) {
            int r = api.data_block(reader.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                ok = false;
                why = "bad member data: " + ErrorText(api, reader.get());
                break;
            }
            // The declared size can lie; the cap holds for what is really unpacked.
            if (size > limits.max_total_bytes - total) {
                ok = false;
                why = "unpacked size too large at '" + name + "'";
                break;
            }
            total += size;
            // Each block is written at its own offset, so gaps between blocks are left unwritten
            // rather than packing the data together.
            if (::lseek(fd, offset, SEEK_SET) < 0 || !WriteAll(fd, static_cast<const char*>(block), size)) {
                ok = false;
                why = "cannot write '" + name + "': " + ErrnoText(errno);
                break;
            }
        }
        // A program stays a program; nothing else of the stored mode is taken over.
        if (ok && (api.entry_perm(entry) & 0111) != 0 && ::fchmod(fd, 0755) != 0) {
            ok = false;
            why = "cannot make '" + name + "' executable: " + ErrnoText(errno);
        }
        // fsync makes a file's contents reach the disk before the member counts as done.
        if (ok && ::fsync(fd) != 0) {
            ok = false;
            why = "cannot write '" + name + "': " + ErrnoText(errno);
        }
        ::close(fd);
        // The descriptor is closed before the failure is reported, so no path leaks it.
        if (!ok) return Fail(error, why);
    }
    // Reached only when the header loop hits ARCHIVE_EOF.
    return true;
}

}  // namespace korvalis::platform
