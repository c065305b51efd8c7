#include "platform/disk_counters.h"

#include <charconv>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

template <typename T>
bool ToNum(std::string_view s, T& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

class LinuxDiskCounters final : public DiskCounters {
  public:
    explicit LinuxDiskCounters(std::filesystem::path root) : root_(std::move(root)) {}

    std::optional<DiskStatsRow> Read(const std::string& device) override {
        auto text = ReadFileBounded(root_ / "proc/diskstats", 1 << 20);
        if (!text) return std::nullopt;
        for (auto& row : ParseDiskStats(*text)) {
            if (row.name == device) return row;
        }
        return std::nullopt;
    }

  private:
    std::filesystem::path root_;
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

std::unique_ptr<DiskCounters> MakeLinuxDiskCounters(const std::filesystem::path& root) {
    return std::make_unique<LinuxDiskCounters>(root);
}

}  // namespace korvalis::platform
