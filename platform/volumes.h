// Mounted block-backed volumes (/proc/self/mountinfo) and their space (statvfs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

struct MountEntry {
    int mount_id = 0;
    int parent_id = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;         // path inside the file system ("/" unless a bind mount of a subtree)
    std::string mount_point;  // octal escapes (\040) decoded
    std::string fs_type;
    std::string source;
};

// Lines with fewer fields than mountinfo has, or without the " - " separator, are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

struct VolumeEntry {
    std::string mount_point;
    std::string device;  // kernel block device name ("vda1", "nvme0n1p2", "dm-0")
    unsigned major = 0;
    unsigned minor = 0;
    std::string fs_type;
};

// Maps a mount to its block device name; nullopt when it is not block-backed.
using BlockDeviceResolver = std::function<std::optional<std::string>(const MountEntry&)>;

// Block-backed mounts, one per device: bind mounts of a subtree and read-only images (squashfs,
// iso9660, udf) are left out, and of several mounts of one device the shortest mount point
// stays. Sorted by mount point.
std::vector<VolumeEntry> SelectBlockVolumes(const std::vector<MountEntry>& mounts,
                                            const BlockDeviceResolver& resolve);

// Resolver over <root>/sys/dev/block/<major>:<minor>/uevent (DEVNAME=).
BlockDeviceResolver SysfsBlockDeviceResolver(const std::filesystem::path& root = "/");

struct VolumeSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;       // all free blocks
    std::uint64_t available_bytes = 0;  // free blocks available to unprivileged users
};

class Volumes {
  public:
    virtual ~Volumes() = default;
    virtual std::vector<VolumeEntry> List() = 0;
    // nullopt (and `error`) when the volume cannot be queried, e.g. unmounted meanwhile.
    virtual std::optional<VolumeSpace> Space(const std::string& mount_point,
                                             std::string* error = nullptr) = 0;
};

// Live volumes: <root>/proc/self/mountinfo and statvfs on the mount points.
std::unique_ptr<Volumes> MakeLinuxVolumes(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
