/*
 * Lists block-device volumes from mountinfo and reports their space through statvfs, with all
 * paths taken relative to a root that can be changed. ParseMountInfo turns each line into a
 * MountEntry. SelectBlockVolumes keeps whole-volume mounts and keeps one entry per device, the one
 * with the shortest mount point. The resolver maps each mount to a kernel block-device name
 * through sysfs.
 */
#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// Decodes the octal escapes mountinfo uses for blanks, tabs, newlines and backslashes.
std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto oct = [](char c) { return c >= '0' && c <= '7'; };
        // A backslash followed by exactly three octal digits becomes one byte: "\040" is 32, a
        // space. Other backslashes are copied as they are.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out.push_back(
                static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

template <typename T>
bool ToNum(std::string_view s, T& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "12x" or an empty string fails.
    return ec == std::errc() && p == s.data() + s.size();
}

class LinuxVolumes final : public Volumes {
  public:
    explicit LinuxVolumes(std::filesystem::path root) : root_(std::move(root)) {}

    std::vector<VolumeEntry> List() override {
        // mountinfo is read with a 4 MiB cap (4 << 20 bytes); a read that fails gives an empty
        // list.
        auto text = ReadFileBounded(root_ / "proc/self/mountinfo", 4 << 20);
        if (!text) return {};
        return SelectBlockVolumes(ParseMountInfo(*text), SysfsBlockDeviceResolver(root_));
    }

    std::optional<VolumeSpace> Space(const std::string& mount_point, std::string* error) override {
        struct statvfs st {};
        // With a non-default root, the mount point is placed under it: root "/tmp/r" and "/home"
        // give "/tmp/r/home".
        const std::filesystem::path p = root_ == "/"
                                            ? std::filesystem::path(mount_point)
                                            : root_ / std::filesystem::path(mount_point).relative_path();
        if (::statvfs(p.c_str(), &st) != 0) {
            if (error) *error = ErrnoText(errno);
            return std::nullopt;
        }
        VolumeSpace s;
        // f_frsize is the unit of the block counts; f_bsize is used only when it is zero.
        const std::uint64_t frag = st.f_frsize ? st.f_frsize : st.f_bsize;
        s.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * frag;
        s.free_bytes = static_cast<std::uint64_t>(st.f_bfree) * frag;
        s.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * frag;
        return s;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    ForEachLine(text, [&](std::string_view line) {
        auto f = SplitWhitespace(line);
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
        // At least six fields must precede the first "-" and two must follow it (fstype and
        // source); shorter or malformed lines are skipped.
        if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) return;
        MountEntry m;
        auto colon = f[2].find(':');
        if (!ToNum(f[0], m.mount_id) || !ToNum(f[1], m.parent_id) || colon == std::string_view::npos ||
            !ToNum(f[2].substr(0, colon), m.major) || !ToNum(f[2].substr(colon + 1), m.minor)) {
            return;
        }
        m.root = Unescape(f[3]);
        m.mount_point = Unescape(f[4]);
        m.fs_type = Unescape(*(sep + 1));
        m.source = Unescape(*(sep + 2));
        out.push_back(std::move(m));
    });
    return out;
}

std::vector<VolumeEntry> SelectBlockVolumes(const std::vector<MountEntry>& mounts,
                                            const BlockDeviceResolver& resolve) {
    std::map<std::string, VolumeEntry> by_device;
    for (const auto& m : mounts) {
        if (m.root != "/") continue;  // a bind mount of a subtree, not the volume itself
        // Read-only images and optical media are not fixed or removable volumes.
        if (m.fs_type == "squashfs" || m.fs_type == "iso9660" || m.fs_type == "udf") continue;
        auto device = resolve(m);
        if (!device || device->empty()) continue;
        VolumeEntry v{m.mount_point, *device, m.major, m.minor, m.fs_type};
        // Several mounts of one device keep the shortest mount point: sda1 at /mnt/data and at
        // /mnt keeps /mnt. On a tie the first one seen stays.
        auto it = by_device.find(*device);
        if (it == by_device.end()) {
            by_device.emplace(*device, std::move(v));
        } else if (v.mount_point.size() < it->second.mount_point.size()) {
            it->second = std::move(v);
        }
    }
    std::vector<VolumeEntry> out;
    for (auto& [dev, v] : by_device) out.push_back(std::move(v));
    // Sorting makes the output order independent of device names.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.mount_point < b.mount_point; });
    return out;
}

BlockDeviceResolver SysfsBlockDeviceResolver(const std::filesystem::path& root) {
    return [root](const MountEntry& m) -> std::optional<std::string> {
        // Major 0 marks an anonymous device, which is accepted only when its /dev source name
        // exists in sys/class/block.
        if (m.major == 0) {
            // Anonymous device numbers: proc, tmpfs, overlay and network file systems are not
            // volumes, but btrfs also reports one and names its block device as the source.
            if (!m.source.starts_with("/dev/")) return std::nullopt;
            const std::string name = std::filesystem::path(m.source).filename().string();
            std::error_code ec;
            if (name.empty() || name == ".." ||
                !std::filesystem::exists(root / "sys/class/block" / name, ec)) {
                return std::nullopt;
            }
            return name;
        }
        // For 8:1 this reads root/sys/dev/block/8:1/uevent and takes the value of its DEVNAME=
        // line.
        auto uevent = ReadFileBounded(
            root / "sys/dev/block" / (std::to_string(m.major) + ":" + std::to_string(m.minor)) / "uevent",
            4096);
        if (!uevent) return std::nullopt;
        std::string_view text = *uevent;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
            if (line.substr(0, 8) == "DEVNAME=") {
                std::string name(line.substr(8));
                // Names containing a slash, or equal to "." or "..", are rejected so the result is
                // always a single file name.
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
                    return std::nullopt;
                }
                return name;
            }
        }
        return std::nullopt;
    };
}

std::unique_ptr<Volumes> MakeLinuxVolumes(const std::filesystem::path& root) {
    return std::make_unique<LinuxVolumes>(root);
}

}  // namespace korvalis::platform
