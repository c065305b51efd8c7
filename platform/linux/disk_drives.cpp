/*
 * Maps a block device name to its whole disk and reads that disk's identity from sysfs under a
 * chosen root. WholeDiskOf turns a partition into its parent disk. It then follows mapped devices
 * that sit on exactly one slave, down to the disk beneath. ReadDriveIdentity reads size, rotation,
 * removability, model, serial, bus and firmware from attribute files. A field stays at its default
 * when its file is missing, too large or unparsable. Every name passes SafeName before it is
 * joined into a path.
 */
#include "platform/disk_drives.h"

#include <charconv>
#include <vector>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// Returns an empty string both for a missing file and for one over 4096 bytes, since
// ReadFileBounded refuses oversized files; callers cannot tell these from an empty attribute.
std::string ReadTrimmed(const std::filesystem::path& p) {
    auto t = ReadFileBounded(p, 4096);
    if (!t) return {};
    // Attribute files end at their first NUL when the kernel pads them.
    auto nul = t->find('\0');
    if (nul != std::string::npos) t->resize(nul);
    return std::string(TrimWhitespace(*t));
}

// Refuses names that would leave sys/block when joined into a path, such as "..", "a/b" or an
// empty name.
bool SafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The unit serial number page (VPD 0x80): byte 3 is the length, the serial follows at 4.
std::string SerialFromVpd80(const std::string& page) {
    // Byte 1 must be the page code 0x80; the page is also refused when the length byte runs past
    // the data, e.g. 12 bytes with byte 3 = 10 needs 14 and yields "".
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
    const std::size_t len = static_cast<unsigned char>(page[3]);
    if (4 + len > page.size()) return {};
    return std::string(TrimWhitespace(std::string_view(page).substr(4, len)));
}

// Returns the untrimmed value of the first "KEY=" line. The character right after the key must be
// '=', so "DRIVERS=x" does not match "DRIVER", and "DRIVER=" yields an empty value.
std::string UeventValue(const std::string& uevent, std::string_view key) {
    std::size_t pos = 0;
    while (pos < uevent.size()) {
        std::size_t end = uevent.find('\n', pos);
        if (end == std::string::npos) end = uevent.size();
        std::string_view line(uevent.data() + pos, end - pos);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        pos = end + 1;
    }
    return {};
}

// The bus from the device's driver and where it sits in the device tree; empty when neither
// says (a guess would be an invented figure).
std::string BusOf(const std::string& disk, const std::filesystem::path& base, const std::string& vendor,
                  bool is_nvme) {
    // The order of checks decides ties: a disk whose device path contains "/usb" is reported as
    // USB even if its vendor reads "ATA", since that check comes first.
    if (is_nvme) return "NVMe";
    const std::string uevent = ReadFileBounded(base / "device/uevent", 4096).value_or("");
    const std::string driver = UeventValue(uevent, "DRIVER");
    if (driver == "virtio_blk" || UeventValue(uevent, "MODALIAS").starts_with("virtio:")) return "Virtio";
    if (disk.starts_with("mmcblk")) return "MMC";
    std::error_code ec;
    // canonical resolves the device link to its real place in the device tree; on failure ec is
    // set and only the vendor test below can still pick a bus.
    const std::string path = std::filesystem::canonical(base / "device", ec).generic_string();
    if (!ec && path.find("/usb") != std::string::npos) return "USB";
    if (vendor == "ATA" || (!ec && path.find("/ata") != std::string::npos)) return "SATA";
    // Both "/host" and "/target" are required.
    if (!ec && path.find("/host") != std::string::npos && path.find("/target") != std::string::npos)
        return "SCSI";
    return {};
}

}  // namespace

// Returns nullopt for a name that fails SafeName or that matches neither a disk nor a partition.
std::optional<std::string> WholeDiskOf(const std::string& device, const std::filesystem::path& root) {
    if (!SafeName(device)) return std::nullopt;
    std::error_code ec;
    std::string disk;
    if (std::filesystem::is_directory(root / "sys/block" / device, ec)) {
        disk = device;
    } else {
        // Partitions appear as sub-folders of their disk under /sys/block.
        for (const auto& entry : std::filesystem::directory_iterator(root / "sys/block", ec)) {
            std::error_code ec2;
            if (std::filesystem::is_directory(entry.path() / device / "partition", ec2) ||
                std::filesystem::is_regular_file(entry.path() / device / "partition", ec2)) {
                disk = entry.path().filename().string();
                break;
            }
        }
    }
    if (disk.empty()) return std::nullopt;
    // A mapped device (LVM, dm-crypt) on exactly one disk stands for that disk.
    for (int depth = 0; depth < 4; ++depth) {
        std::vector<std::string> slaves;
        for (const auto& entry :
             std::filesystem::directory_iterator(root / "sys/block" / disk / "slaves", ec)) {
            slaves.push_back(entry.path().filename().string());
        }
        if (slaves.size() != 1) break;
        auto below = WholeDiskOf(slaves.front(), root);
        if (!below || *below == disk) break;
        disk = *below;
    }
    return disk;
}

std::optional<DriveIdentity> ReadDriveIdentity(const std::string& disk, const std::filesystem::path& root) {
    if (!SafeName(disk)) return std::nullopt;
    const auto base = root / "sys/block" / disk;
    std::error_code ec;
    if (!std::filesystem::is_directory(base, ec)) return std::nullopt;
    DriveIdentity id;
    id.name = disk;
    id.is_nvme = disk.starts_with("nvme");
    std::uint64_t sectors = 0;
    const std::string size = ReadTrimmed(base / "size");
    // The size file counts 512-byte sectors whatever the disk's block size, e.g. 1953525168
    // sectors gives 1,000,204,886,016 bytes. A failed parse leaves size_bytes at its default.
    if (std::from_chars(size.data(), size.data() + size.size(), sectors).ec == std::errc())
        id.size_bytes = sectors * 512;
    const std::string rot = ReadTrimmed(base / "queue/rotational");
    // Any text other than exactly "0" or "1" leaves rotational at its default rather than
    // guessing.
    if (rot == "0" || rot == "1") id.rotational = rot == "1";
    id.removable = ReadTrimmed(base / "removable") == "1";

    const std::string vendor = ReadTrimmed(base / "device/vendor");
    const std::string product = ReadTrimmed(base / "device/model");
    // SATA disks behind libata all report the vendor "ATA", which names no maker; virtio
    // devices have a numeric "vendor" and no model at all.
    if (!product.empty()) id.model = (vendor.empty() || vendor == "ATA") ? product : vendor + " " + product;

    // Serial sources are tried in order: device/serial, then serial, then the VPD 0x80 page of at
    // most 512 bytes.
    id.serial_number = ReadTrimmed(base / "device/serial");
    if (id.serial_number.empty()) id.serial_number = ReadTrimmed(base / "serial");
    if (id.serial_number.empty()) {
        if (auto page = ReadFileBounded(base / "device/vpd_pg80", 512))
            id.serial_number = SerialFromVpd80(*page);
    }
    id.bus = BusOf(disk, base, vendor, id.is_nvme);
    // firmware_rev is preferred, with device/rev as the fallback.
    id.firmware_version = ReadTrimmed(base / "device/firmware_rev");
    if (id.firmware_version.empty()) id.firmware_version = ReadTrimmed(base / "device/rev");
    return id;
}

}  // namespace korvalis::platform
