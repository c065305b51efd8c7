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

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = ::strerror_r(err, buf, sizeof(buf));
    return text != nullptr ? std::string(text) : std::string("errno ") + std::to_string(err);
}

namespace {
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

std::optional<std::string> ReadFilePrefix(const fs::path& path, std::size_t max_bytes, FileError* error) {
    return ReadUpTo(path, max_bytes, nullptr, error);
}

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

bool WriteFileAtomic(const fs::path& path, std::string_view data, FileError* error, unsigned mode) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::random_device rd;
    fs::path tmp =
        dir / (path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        SetError(error, errno);
        return false;
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            SetError(error, err);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        SetError(error, err);
        return false;
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        SetError(error, err);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        SetError(error, err);
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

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
