// Per-process GPU use from DRM fdinfo: for every process holding /dev/dri descriptors, the busy
// time of each engine and the memory of each DRM client, as the kernel's drm-usage-stats keys
// give them (amdgpu, i915, xe, msm and other drivers that print them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

struct DrmEngineUsage {
    std::string name;                          // the driver's engine name: "gfx", "render", "rcs", ...
    std::optional<std::uint64_t> busyNs;       // drm-engine-<name>: cumulative busy time
    std::optional<std::uint64_t> cycles;       // drm-cycles-<name> (drivers that count cycles instead)
    std::optional<std::uint64_t> totalCycles;  // drm-total-cycles-<name>
    std::uint32_t capacity = 1;                // drm-engine-capacity-<name>: engines of this class
};

// One DRM client (one open of a DRM device, shared by its duplicated descriptors).
struct DrmClientStats {
    std::string driver;  // drm-driver
    std::string pdev;    // drm-pdev, empty when not printed
    std::uint64_t clientId = 0;
    std::vector<DrmEngineUsage> engines;
    std::uint64_t localBytes = 0;   // device-local memory regions (vram*, local*)
    std::uint64_t systemBytes = 0;  // system memory mapped for the GPU (gtt, system, cpu, ...)
};

// Parses one fdinfo text. False when it is not a DRM client (no drm-driver or drm-client-id).
// Keys it does not know are skipped.
bool ParseDrmFdinfo(std::string_view text, DrmClientStats& out);

struct GpuProcessSample {
    std::uint32_t pid = 0;
    std::string imagePath;  // raw target of /proc/[pid]/exe, empty when unreadable
    std::vector<DrmClientStats> clients;
};

class GpuProcessStats {
  public:
    virtual ~GpuProcessStats() = default;
    // True when the machine has a DRM device node (/dev/dri/card* or renderD*).
    virtual bool Available() = 0;
    // The processes that hold at least one DRM client; processes whose descriptors cannot be
    // read are skipped. False (with `error`) when /proc cannot be listed.
    virtual bool Sample(std::vector<GpuProcessSample>& out, std::string* error = nullptr) = 0;
};

// The live backend over <root>/proc and <root>/dev/dri.
std::unique_ptr<GpuProcessStats> CreateDrmGpuProcessStats(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
