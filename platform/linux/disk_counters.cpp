#include "platform/disk_counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

template <typename T>
bool ToNum(std::string_view s, T& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Keeps /proc/diskstats open and reads it again from offset 0 into one buffer: the collector asks
// for every disk every second.
class LinuxDiskCounters final : public DiskCounters {
  public:
    explicit LinuxDiskCounters(std::filesystem::path root) : path_(std::move(root) / "proc/diskstats") {}
    ~LinuxDiskCounters() override {
        if (fd_ >= 0) ::close(fd_);
    }
    LinuxDiskCounters(const LinuxDiskCounters&) = delete;
    LinuxDiskCounters& operator=(const LinuxDiskCounters&) = delete;

    std::optional<DiskStatsRow> Read(const std::string& device) override {
        std::lock_guard lock(mutex_);
        if (!ReadKept()) return std::nullopt;
        return FindDiskStatsRow(text_, device);
    }

  private:
    static constexpr std::size_t kMaxBytes = 1 << 20;

    bool ReadKept() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) return false;
            if (PreadAll()) return true;
            ::close(fd_);  // a failed read: the next attempt opens the file afresh
            fd_ = -1;
        }
        return false;
    }

    bool PreadAll() {
        text_.clear();
        char chunk[8192];
        for (;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof(chunk), static_cast<off_t>(text_.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (text_.size() + static_cast<std::size_t>(n) > kMaxBytes) return true;
            text_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::filesystem::path path_;
    std::mutex mutex_;
    int fd_ = -1;
    std::string text_;
};

}  // namespace

std::vector<DiskStatsRow> ParseDiskStats(std::string_view text) {
    std::vector<DiskStatsRow> out;
    ForEachLine(text, [&](std::string_view line) {
        auto f = SplitWhitespace(line);
        if (f.size() < 14) return;
        DiskStatsRow r;
        std::uint64_t merged = 0;
        bool ok = ToNum(f[0], r.major) && ToNum(f[1], r.minor) && ToNum(f[3], r.reads_completed) &&
                  ToNum(f[4], merged) && ToNum(f[5], r.sectors_read) && ToNum(f[6], r.read_ms) &&
                  ToNum(f[7], r.writes_completed) && ToNum(f[8], merged) && ToNum(f[9], r.sectors_written) &&
                  ToNum(f[10], r.write_ms) && ToNum(f[11], r.in_flight) && ToNum(f[12], r.io_ms);
        if (!ok) return;
        r.name = std::string(f[2]);
        out.push_back(std::move(r));
    });
    return out;
}

std::optional<DiskStatsRow> FindDiskStatsRow(std::string_view text, std::string_view device) {
    std::optional<DiskStatsRow> found;
    ForEachLine(text, [&](std::string_view line) {
        if (found) return;
        // The third field is the name; only that line is parsed in full.
        std::size_t pos = 0;
        for (int field = 0; field < 2; ++field) {
            pos = line.find_first_not_of(" \t", pos);
            if (pos == std::string_view::npos) return;
            pos = line.find_first_of(" \t", pos);
            if (pos == std::string_view::npos) return;
        }
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) return;
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        if (line.substr(pos, end - pos) != device) return;
        auto rows = ParseDiskStats(line);
        if (!rows.empty()) found = std::move(rows.front());
    });
    return found;
}

std::unique_ptr<DiskCounters> MakeLinuxDiskCounters(const std::filesystem::path& root) {
    return std::make_unique<LinuxDiskCounters>(root);
}

}  // namespace korvalis::platform
