// Physical drives behind block devices: /sys/block/<disk> and /sys/class/block/<part>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvalis::platform {

// The whole disk a block device belongs to ("nvme0n1p2" -> "nvme0n1"); the device itself when
// it is not a partition; nullopt when <root>/sys/class/block/<device> does not exist.
std::optional<std::string> WholeDiskOf(const std::string& device, const std::filesystem::path& root = "/");

struct DriveIdentity {
    std::string name;  // "sda", "nvme0n1", "vda"
    std::string model;
    std::string serial_number;
    std::string firmware_version;
    bool is_nvme = false;
    // The bus as the kernel shows it: "NVMe", "Virtio", "SATA", "USB", "SCSI", "MMC"; empty
    // when sysfs does not say.
    std::string bus;
    std::optional<bool> rotational;  // nullopt when the queue attribute is missing
    bool removable = false;
    std::uint64_t size_bytes = 0;
};

// nullopt when <root>/sys/block/<disk> does not exist. Texts are trimmed raw bytes; callers make
// them valid UTF-8.
std::optional<DriveIdentity> ReadDriveIdentity(const std::string& disk,
                                               const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
