/*
 * Reads per-device I/O counters from proc/diskstats under a chosen root. ParseDiskStats turns each
 * well-formed line into a DiskStatsRow. FindDiskStatsRow finds the line whose third field names
 * the device and parses only that line. LinuxDiskCounters reuses one KeptFile and one buffer for
 * every Read, so each Read holds its mutex from the file read through the parse. The class can
 * only be reached through MakeLinuxDiskCounters.
 */
#include "platform/disk_counters.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/kept_file.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// Succeeds only when from_chars consumes the whole text, so "12a", "" or a value out of T's range
// fails, and one bad field rejects its whole row.
template <typename T>
bool ToNum(std::string_view s, T& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Keeps /proc/diskstats open and reads it again from offset 0 into one buffer: the collector asks
// for every disk every second.
class LinuxDiskCounters final : public DiskCounters {
  public:
    // The path is relative to root, so root "/" gives /proc/diskstats and a test tree gives that
    // tree's copy; kMaxBytes caps what one read takes.
    explicit LinuxDiskCounters(std::filesystem::path root)
        : file_(std::move(root) / "proc/diskstats", kMaxBytes) {}

    // Returns nullopt when the read fails or no line names the device; an exact name match is
    // needed, so "sda" never returns the "sda1" row.
    std::optional<DiskStatsRow> Read(const std::string& device) override {
        std::lock_guard lock(mutex_);
        // A file cut at the cap could end inside the device's own line.
        const KeptRead r = file_.Read(buffer_);
        if (!r.Ok()) return std::nullopt;
        return FindDiskStatsRow(r.text, device);
    }

  private:
    // Room for tens of thousands of devices.
    static constexpr std::size_t kMaxBytes = 4 << 20;

    // Guards file_ and buffer_, which every Read shares.
    std::mutex mutex_;
    KeptFile file_;
    // Passed to every read, so the same storage serves each call instead of a fresh allocation per
    // second.
    std::string buffer_;
};

}  // namespace

// Lines with fewer than 14 fields, or with any counter that fails ToNum, are dropped without
// error. Fields past the 14th are ignored, and the 14th is required but not stored.
std::vector<DiskStatsRow> ParseDiskStats(std::string_view text) {
    std::vector<DiskStatsRow> out;
    ForEachLine(text, [&](std::string_view line) {
        auto f = SplitWhitespace(line);
        if (f.size() < 14) return;
        DiskStatsRow r;
        // Fields 4 and 8 (merged counts) must parse but are not kept, so both are written into
        // this scratch value.
        std::uint64_t merged = 0;
        bool ok = ToNum(f[0], r.major) && ToNum(f[1], r.minor) && ToNum(f[3], r.reads_completed) &&
                  ToNum(f[4], merged) && ToNum(f[5], r.sectors_read) && ToNum(f[6], r.read_ms) &&
                  ToNum(f[7], r.writes_completed) && ToNum(f[8], merged) && ToNum(f[9], r.sectors_written) &&
                  ToNum(f[10], r.write_ms) && ToNum(f[11], r.in_flight) && ToNum(f[12], r.io_ms);
        if (!ok) return;
        // The name is copied only after every number has passed, so a rejected row costs no string
        // allocation.
        r.name = std::string(f[2]);
        out.push_back(std::move(r));
    });
    return out;
}

// Skips the first two whitespace-separated fields by hand, so each non-matching line costs a few
// scans instead of a full parse. Example: "   8       0 sda 12 ..." passes over "8" and "0" and
// compares "sda". A line with fewer than three fields is passed over.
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
        // When the name ends the line, find_first_of gives npos; min clamps it to line.size(), so
        // end - pos is still the name's length.
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        if (line.substr(pos, end - pos) != device) return;
        auto rows = ParseDiskStats(line);
        // If the matching line fails to parse, found stays empty and later lines are still
        // searched.
        if (!rows.empty()) found = std::move(rows.front());
    });
    return found;
}

// Hands back the only constructor path for the file-local class; root is copied into the object.
std::unique_ptr<DiskCounters> MakeLinuxDiskCounters(const std::filesystem::path& root) {
    return std::make_unique<LinuxDiskCounters>(root);
}

}  // namespace korvalis::platform
