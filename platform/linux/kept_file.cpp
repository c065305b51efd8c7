/*
 * Reads a file's whole content from offset zero into a caller-owned buffer, capped at a byte
 * limit, and keeps the descriptor open between reads so later reads reuse it. ReadFromStart does
 * the positioned reading and reports Ok, TooLarge or Failed with the errno. KeptFile owns the
 * path, cap and descriptor, opens lazily on the first Read, and opens afresh once when a read on
 * the held descriptor fails. Moves hand the descriptor over and leave the source at -1, so only
 * one object closes it.
 */
#include "platform/kept_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace korvalis::platform {

KeptRead ReadFromStart(int fd, std::string& buffer, std::size_t cap, bool short_read_is_end) {
    // One byte past the cap tells a larger file from one that fills the cap exactly.
    const std::size_t limit = cap + 1;
    if (buffer.empty()) buffer.resize(std::min<std::size_t>(limit, 4096));
    std::size_t used = 0;
    for (;;) {
        // Growth doubles but never passes cap + 1; with cap 10000 the buffer goes 4096, 8192,
        // 10001.
        if (used == buffer.size()) buffer.resize(std::min(limit, buffer.size() * 2));
        const std::size_t want = std::min(buffer.size(), limit) - used;
        // Reading at offset `used` restarts from byte zero on every call, whatever the
        // descriptor's file position.
        const ssize_t n = ::pread(fd, buffer.data() + used, want, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {KeptReadStatus::Failed, {}, errno};
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // The view covers only the first cap bytes and points into buffer, so it is valid only
        // until buffer next changes.
        if (used >= limit) return {KeptReadStatus::TooLarge, std::string_view(buffer.data(), cap), 0};
        if (short_read_is_end && static_cast<std::size_t>(n) < want) break;
    }
    return {KeptReadStatus::Ok, std::string_view(buffer.data(), used), 0};
}

KeptFile::KeptFile(std::filesystem::path path, std::size_t cap, bool short_read_is_end)
    : path_(std::move(path)), cap_(cap), short_read_is_end_(short_read_is_end) {}

KeptFile::~KeptFile() { Close(); }

KeptFile::KeptFile(KeptFile&& other) noexcept
    : path_(std::move(other.path_)),
      cap_(other.cap_),
      short_read_is_end_(other.short_read_is_end_),
      fd_(std::exchange(other.fd_, -1)) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        cap_ = other.cap_;
        short_read_is_end_ = other.short_read_is_end_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void KeptFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

KeptRead KeptFile::Read(std::string& buffer) {
    KeptRead r;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // After a failed read the second pass opens the path again, so a file replaced since the
        // last open is read through its current path.
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return {KeptReadStatus::Failed, {}, errno};
        r = ReadFromStart(fd_, buffer, cap_, short_read_is_end_);
        if (r.status != KeptReadStatus::Failed) return r;
        Close();
    }
    return r;
}

}  // namespace korvalis::platform
