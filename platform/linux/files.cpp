/*
 * POSIX file helpers: bounded and streaming reads, appends, atomic replacement through a temporary
 * file, and fsync of files and folders. Failures are reported through an optional FileError filled
 * from errno. The free functions close every descriptor they open on each return path.
 * ReplacementFile is used as Create, then any of Write, CopyFrom and SetMode, then Commit or
 * Discard. Commit syncs, closes and renames the temporary into place and removes it on any
 * failure. WriteFileAtomic runs that sequence for one buffer.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace korvalis::platform {

namespace fs = std::filesystem;

// The GNU strerror_r returns a char pointer; a null result falls back to "errno N".
std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = ::strerror_r(err, buf, sizeof(buf));
    return text != nullptr ? std::string(text) : std::string("errno ") + std::to_string(err);
}

namespace {
// A null error pointer means the caller wants only the boolean result.
void SetError(FileError* error, int err) {
    if (error != nullptr) {
        error->code = err;
        error->message = ErrnoText(err);
    }
}
}  // namespace

namespace {

// Reads up to `max_bytes`; `more` tells whether the file holds further bytes.
std::optional<std::string> ReadUpTo(const fs::path& path, std::size_t max_bytes, bool* more,
                                    FileError* error) {
    // Reads until max_bytes are held or end of file; if the cap is reached first, a one-byte probe
    // decides more. Example: a 10-byte file with a cap of 10 stops at 10 bytes, the probe reads 0,
    // and more is false; an 11-byte file sets it true.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, errno);
        return std::nullopt;
    }
    std::string out;
    char buf[16384];
    bool eof = false;
    while (out.size() < max_bytes) {
        std::size_t want = std::min(sizeof(buf), max_bytes - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            SetError(error, err);
            return std::nullopt;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // more is left untouched when end of file was seen, so callers must set it first; a failing
    // probe reads as no more data.
    if (!eof && more != nullptr) {
        char probe;
        ssize_t n;
        do {
            n = ::read(fd, &probe, 1);
        } while (n < 0 && errno == EINTR);
        *more = n > 0;
    }
    ::close(fd);
    return out;
}

}  // namespace

// A file of exactly max_bytes is accepted; one byte more gives nullopt with EFBIG.
std::optional<std::string> ReadFileBounded(const fs::path& path, std::size_t max_bytes, FileError* error) {
    bool more = false;
    auto out = ReadUpTo(path, max_bytes, &more, error);
    if (out && more) {
        if (error != nullptr) {
            error->code = EFBIG;
            error->message = "file larger than " + std::to_string(max_bytes) + " bytes";
        }
        return std::nullopt;
    }
    return out;
}

// Passes no probe pointer, so a longer file is cut silently at max_bytes.
std::optional<std::string> ReadFilePrefix(const fs::path& path, std::size_t max_bytes, FileError* error) {
    return ReadUpTo(path, max_bytes, nullptr, error);
}

// Feeds the sink at most max_bytes in blocks of up to 64 KiB. A sink returning false stops the
// read, and that still counts as success; false is returned only when open or read fails.
bool ReadFileBlocks(const fs::path& path, std::uint64_t max_bytes,
                    const std::function<bool(const unsigned char* data, std::size_t size)>& sink,
                    FileError* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, errno);
        return false;
    }
    static constexpr std::size_t kBlock = 65536;
    auto buf = std::make_unique<unsigned char[]>(kBlock);
    std::uint64_t total = 0;
    bool ok = true;
    while (total < max_bytes) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, max_bytes - total));
        ssize_t n = ::read(fd, buf.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetError(error, errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (!sink(buf.get(), static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
    return ok;
}

// O_APPEND places each write at the end even with other writers; mode only matters when the file
// is created. A close failure is reported because delayed write errors can surface there.
bool AppendToFile(const fs::path& path, std::string_view line, FileError* error, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) {
        SetError(error, errno);
        return false;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            SetError(error, err);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

namespace {

// Loops over partial writes until every byte is out; EINTR retries.
bool WriteAllTo(int fd, const char* p, std::size_t left, FileError* error) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetError(error, errno);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// fsync of an open descriptor; EINTR is retried.
bool SyncDescriptor(int fd, FileError* error) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) SetError(error, errno);
    return rc == 0;
}

}  // namespace

bool ReplacementFile::Create(const fs::path& path, unsigned mode, FileError* error) {
    Discard();
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::random_device rd;
    static const char kHex[] = "0123456789abcdef";
    // A name taken by someone else (or a link planted under it) is refused by O_EXCL; another
    // name is drawn.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Two 32-bit draws make 64 random bits, and each of the 16 hex digits takes the lowest
        // four.
        std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        std::string suffix(16, '0');
        for (char& c : suffix) {
            c = kHex[r & 0xf];
            r >>= 4;
        }
        fs::path temp = dir / (path.filename().string() + "." + suffix + ".tmp");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = fd;
            path_ = path;
            temp_ = std::move(temp);
            return true;
        }
        // Only a name clash draws again; any other error ends the attempts, and after 16 clashes
        // EEXIST is reported.
        if (errno != EEXIST) break;
    }
    SetError(error, errno);
    return false;
}

bool ReplacementFile::Write(std::string_view data, FileError* error) {
    // The comma expression records EBADF and then yields false, so every method refuses to run
    // before Create or after Commit.
    if (fd_ < 0) return SetError(error, EBADF), false;
    return WriteAllTo(fd_, data.data(), data.size(), error);
}

bool ReplacementFile::CopyFrom(const fs::path& source, FileError* error) {
    if (fd_ < 0) return SetError(error, EBADF), false;
    FileError write_error;
    bool written = true;
    const bool read = ReadFileBlocks(
        source, UINT64_MAX,
        [&](const unsigned char* data, std::size_t size) {
            // Write errors are kept apart because error already receives read failures from
            // ReadFileBlocks; returning false stops the read.
            written = WriteAllTo(fd_, reinterpret_cast<const char*>(data), size, &write_error);
            return written;
        },
        error);
    // ReadFileBlocks reports success even when the sink stops it, so read true with written false
    // means the write side failed.
    if (read && !written && error != nullptr) *error = write_error;
    return read && written;
}

bool ReplacementFile::SetMode(unsigned mode, FileError* error) {
    if (fd_ < 0) return SetError(error, EBADF), false;
    if (::fchmod(fd_, mode) != 0) return SetError(error, errno), false;
    return true;
}

// The data is synced before the rename, so the target name never points at unflushed content. Only
// the first error is recorded. fd_ is reset before Discard so the descriptor is not closed twice,
// and Discard removes the temporary on failure.
bool ReplacementFile::Commit(FileError* error) {
    if (fd_ < 0) return SetError(error, EBADF), false;
    bool ok = SyncDescriptor(fd_, error);
    if (::close(fd_) != 0 && ok) {
        SetError(error, errno);
        ok = false;
    }
    fd_ = -1;
    if (ok && ::rename(temp_.c_str(), path_.c_str()) != 0) {
        SetError(error, errno);
        ok = false;
    }
    if (!ok) {
        Discard();
        return false;
    }
    // Cleared so a later Discard does not unlink a path that now belongs to the renamed file.
    temp_.clear();
    // Make the rename itself last; a file system that cannot sync a folder has nothing to flush.
    SyncDirectory(path_.parent_path().empty() ? fs::path(".") : path_.parent_path());
    return true;
}

void ReplacementFile::Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

// Stops at the first failing step, whose error is the one reported.
bool WriteFileAtomic(const fs::path& path, std::string_view data, FileError* error, unsigned mode) {
    ReplacementFile file;
    return file.Create(path, mode, error) && file.Write(data, error) && file.Commit(error);
}

bool SyncDirectory(const fs::path& dir, FileError* error) {
    // A folder opened read-only can still be passed to fsync to flush its entries.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SetError(error, errno), false;
    const bool ok = SyncDescriptor(fd, error);
    ::close(fd);
    return ok;
}

// symlink_status keeps links from being followed; sockets, links and other non-regular entries
// count as success. The walk stops at the first failure.
bool SyncTree(const fs::path& root, FileError* error) {
    // Children first, so each folder is flushed after the entries made in it.
    std::error_code ec;
    const auto type = fs::symlink_status(root, ec).type();
    if (ec) return SetError(error, ec.value()), false;
    if (type == fs::file_type::directory) {
        // increment(ec) routes iteration errors into ec instead of throwing.
        for (fs::directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
            if (ec) break;
            if (!SyncTree(it->path(), error)) return false;
        }
        if (ec) return SetError(error, ec.value()), false;
        return SyncDirectory(root, error);
    }
    if (type != fs::file_type::regular) return true;
    const int fd = ::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SetError(error, errno), false;
    const bool ok = SyncDescriptor(fd, error);
    ::close(fd);
    return ok;
}

// An error from create_directories is ignored when the path is a folder anyway, e.g. created by
// someone else meanwhile. chmod then sets mode on the final folder only, even if it already
// existed, and leaves any parents it created untouched.
bool EnsureDirectory(const fs::path& path, unsigned mode, FileError* error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec && !fs::is_directory(path)) {
        SetError(error, ec.value());
        return false;
    }
    if (::chmod(path.c_str(), mode) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

}  // namespace korvalis::platform
