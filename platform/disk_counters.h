// Cumulative block-device I/O counters from /proc/diskstats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

struct DiskStatsRow {
    unsigned major = 0;
    unsigned minor = 0;
    std::string name;
    std::uint64_t reads_completed = 0;
    std::uint64_t sectors_read = 0;  // 512-byte sectors
    std::uint64_t read_ms = 0;
    std::uint64_t writes_completed = 0;
    std::uint64_t sectors_written = 0;
    std::uint64_t write_ms = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t io_ms = 0;  // time the device was busy
};

// Rows with fewer than the 14 classic fields are skipped.
std::vector<DiskStatsRow> ParseDiskStats(std::string_view text);
// The row of `device` alone, parsing no other line; nullopt when absent or malformed.
std::optional<DiskStatsRow> FindDiskStatsRow(std::string_view text, std::string_view device);

class DiskCounters {
  public:
    virtual ~DiskCounters() = default;
    // The row of one device; nullopt when the file or the device is missing, or the file is too
    // large to read whole.
    virtual std::optional<DiskStatsRow> Read(const std::string& device) = 0;
};

std::unique_ptr<DiskCounters> MakeLinuxDiskCounters(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
