/*
 * Builds a map from mount point to drive description. Each volume's device is resolved to its
 * whole disk, and each disk's identity is read once and cached in by_disk, failed reads included.
 * Every volume on a readable disk gets its own copy of that disk's description. Text fields pass
 * through MakeValidUtf8 before use.
 */
#include "Core/hardware-monitoring/inventory/physical_drives.h"

#include "Core/shared-utils/text_utils.h"
#include "platform/disk_drives.h"

namespace korvalis::hardware {

std::map<std::string, PhysicalDriveInfo> BuildDriveLetterMap(
    const std::vector<platform::VolumeEntry>& volumes, const std::filesystem::path& root) {
    std::map<std::string, PhysicalDriveInfo> out;
    std::map<std::string, std::optional<PhysicalDriveInfo>> by_disk;
    for (const auto& v : volumes) {
        auto disk = platform::WholeDiskOf(v.device, root);
        if (!disk) continue;
        auto it = by_disk.find(*disk);
        if (it == by_disk.end()) {
            std::optional<PhysicalDriveInfo> info;
            if (auto id = platform::ReadDriveIdentity(*disk, root)) {
                PhysicalDriveInfo d;
                d.model = util::MakeValidUtf8(id->model);
                d.serial_number = util::MakeValidUtf8(id->serial_number);
                d.firmware_version = util::MakeValidUtf8(id->firmware_version);
                d.is_nvme = id->is_nvme;
                d.bus_type = id->bus;
                // A known rotational flag decides SSD. Otherwise the model text or the NVMe flag
                // is taken as the hint.
                if (id->rotational) {
                    d.is_ssd = !*id->rotational;
                } else {
                    d.is_ssd = d.model.find("SSD") != std::string::npos ||
                               d.model.find("Solid State") != std::string::npos || d.is_nvme;
                }
                if (d.is_nvme) {
                    d.device_type = "NVMe";
                } else if (d.bus_type != "Virtio" && (d.is_ssd || id->rotational)) {
                    d.device_type = d.is_ssd ? "SSD" : "HDD";
                }
                info = std::move(d);
            }
            // An empty entry is cached too, so later volumes on an unreadable disk skip the
            // identity read.
            it = by_disk.emplace(*disk, std::move(info)).first;
        }
        if (it->second) out[util::MakeValidUtf8(v.mount_point)] = *it->second;
    }
    return out;
}

}  // namespace korvalis::hardware
