// Graphics adapters from /sys/class/drm/card*/device, named through pci.ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

struct GpuAdapter {
    std::string card;  // "card0"
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    std::string vendor_name;             // from pci.ids; empty when unknown
    std::string device_name;             // from pci.ids; empty when unknown
    std::string driver;                  // kernel driver ("amdgpu", "i915", "nvidia")
    std::string driver_version;          // module version where the driver exposes one
    std::uint64_t vram_total_bytes = 0;  // where the driver exposes it
};

// Cards card0 .. card9 under <root>/sys/class/drm that have a PCI device; connector entries
// ("card0-HDMI-A-1") are skipped. Empty on a machine without DRM devices.
std::vector<GpuAdapter> ListGpuAdapters(const std::filesystem::path& root = "/");

// Vendor name (device absent) or device name from pci.ids text; nullopt when not listed.
std::optional<std::string> LookupPciName(std::string_view pci_ids, std::uint16_t vendor,
                                         std::optional<std::uint16_t> device = std::nullopt);

// Contents of the system's pci.ids (<root>/usr/share/misc/pci.ids or /usr/share/hwdata/pci.ids);
// empty when neither exists. Read once per root and kept.
const std::string& PciIdsText(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
