/*
 * Samples per-process GPU use from DRM fdinfo files under proc. ParseDrmFdinfo turns one fdinfo
 * text into DrmClientStats: driver, device, client ID, per-engine busy time, cycles and capacity,
 * and memory summed into local and system bytes. DrmGpuProcessStats walks each numeric proc entry
 * and finds its descriptors that link into /dev/dri. It parses each one's fdinfo, drops repeat
 * descriptors of the same client, and emits one sample per process with at least one client.
 * Available only checks that a card or render node exists under dev/dri.
 */
#include "platform/gpu_process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {

namespace {

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    text = TrimWhitespace(text);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only a leading number is required, so "12 ns" or "12abc" gives 12; empty or non-numeric text
    // gives nullopt.
    if (ec != std::errc() || p == text.data()) return std::nullopt;
    return v;
}

// "<n>", "<n> KiB", "<n> MiB", "<n> GiB" -> bytes; nullopt when malformed or it would overflow.
std::optional<std::uint64_t> ParseBytes(std::string_view text) {
    text = TrimWhitespace(text);
    std::size_t sp = text.find(' ');
    auto n = ParseNumber(text.substr(0, sp));
    if (!n) return std::nullopt;
    std::string_view unit =
        sp == std::string_view::npos ? std::string_view{} : TrimWhitespace(text.substr(sp + 1));
    unsigned shift = 0;
    if (unit.empty() || unit == "B") {
        shift = 0;
    } else if (unit == "KiB" || unit == "kB") {
        shift = 10;
    } else if (unit == "MiB") {
        shift = 20;
    } else if (unit == "GiB") {
        shift = 30;
    } else {
        return std::nullopt;
    }
    // Refuses any n whose shift would lose high bits, e.g. more than 2^34 - 1 GiB.
    if (shift > 0 && *n > (UINT64_MAX >> shift)) return std::nullopt;
    return *n << shift;
}

// Find-or-append by name, so entries keep first-seen order and a repeated key updates the same
// entry.
DrmEngineUsage& Engine(DrmClientStats& out, std::string_view name) {
    for (auto& e : out.engines) {
        if (e.name == name) return e;
    }
    out.engines.push_back(DrmEngineUsage{std::string(name), {}, {}, {}, 1});
    return out.engines.back();
}

// Region names containing "vram" or "local" count as device memory; all others count as system
// memory.
bool IsLocalRegion(std::string_view region) {
    return region.find("vram") != std::string_view::npos || region.find("local") != std::string_view::npos;
}

}  // namespace

// Resets out first, so no field survives from an earlier parse. Returns true only when a non-empty
// drm-driver and a numeric drm-client-id both appear; a later repeat of a key overwrites the
// earlier value.
bool ParseDrmFdinfo(std::string_view text, DrmClientStats& out) {
    out = DrmClientStats{};
    bool sawDriver = false;
    bool sawClient = false;
    // Region -> (total, legacy memory) bytes; "drm-total-" wins over the older "drm-memory-".
    std::vector<std::pair<std::string, std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>>>
        regions;
    // Same find-or-append rule as Engine, for memory regions.
    auto region = [&](std::string_view name) -> auto& {
        for (auto& r : regions) {
            if (r.first == name) return r.second;
        }
        regions.emplace_back(std::string(name), std::make_pair(std::nullopt, std::nullopt));
        return regions.back().second;
    };
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = TrimWhitespace(line.substr(0, colon));
        std::string_view value = TrimWhitespace(line.substr(colon + 1));
        if (key == "drm-driver") {
            out.driver.assign(value);
            sawDriver = !value.empty();
        } else if (key == "drm-pdev") {
            out.pdev.assign(value);
        } else if (key == "drm-client-id") {
            if (auto id = ParseNumber(value)) {
                out.clientId = *id;
                sawClient = true;
            }
        } else if (key.starts_with("drm-engine-capacity-")) {
            auto n = ParseNumber(value);
            if (n && *n > 0 && *n < 1024)
                Engine(out, key.substr(20)).capacity = static_cast<std::uint32_t>(*n);
        } else if (key.starts_with("drm-engine-")) {
            std::string_view name = key.substr(11);
            std::string_view number = value;
            if (std::size_t sp = value.find(' '); sp != std::string_view::npos) {
                // A value whose unit is anything but "ns" is skipped; a bare number is accepted.
                if (TrimWhitespace(value.substr(sp + 1)) != "ns") continue;
                number = value.substr(0, sp);
            }
            // A key of just "drm-engine-" has an empty name and is ignored.
            if (auto ns = ParseNumber(number); ns && !name.empty()) Engine(out, name).busyNs = *ns;
        } else if (key.starts_with("drm-total-cycles-")) {
            if (auto n = ParseNumber(value)) Engine(out, key.substr(17)).totalCycles = *n;
        } else if (key.starts_with("drm-cycles-")) {
            if (auto n = ParseNumber(value)) Engine(out, key.substr(11)).cycles = *n;
        } else if (key.starts_with("drm-total-")) {
            if (auto b = ParseBytes(value)) region(key.substr(10)).first = *b;
        } else if (key.starts_with("drm-memory-")) {
            if (auto b = ParseBytes(value)) region(key.substr(11)).second = *b;
        }
    }
    for (const auto& [name, sizes] : regions) {
        // "drm-total-" bytes win, then "drm-memory-" bytes, else 0.
        std::uint64_t bytes = sizes.first ? *sizes.first : sizes.second.value_or(0);
        std::uint64_t& sum = IsLocalRegion(name) ? out.localBytes : out.systemBytes;
        // Saturating add: when bytes exceed the room left, the sum clamps at UINT64_MAX instead of
        // wrapping.
        sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
    }
    return sawDriver && sawClient;
}

namespace {

class DrmGpuProcessStats final : public GpuProcessStats {
  public:
    explicit DrmGpuProcessStats(std::filesystem::path root) : root_(std::move(root)), proc_(root_ / "proc") {}

    bool Available() override {
        DIR* dir = ::opendir((root_ / "dev/dri").c_str());
        if (dir == nullptr) return false;
        bool found = false;
        while (dirent* ent = ::readdir(dir)) {
            std::string_view name(ent->d_name);
            if (name.starts_with("card") || name.starts_with("renderD")) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }

    // Returns false only when proc cannot be opened; processes that vanish or cannot be read are
    // skipped silently. out is cleared first, so it holds only this sample.
    bool Sample(std::vector<GpuProcessSample>& out, std::string* error) override {
        out.clear();
        DIR* dir = ::opendir(proc_.c_str());
        if (dir == nullptr) {
            if (error != nullptr) *error = ErrnoText(errno);
            return false;
        }
        int procFd = ::dirfd(dir);
        while (dirent* ent = ::readdir(dir)) {
            // Process IDs never start with 0, so other first characters are skipped before
            // parsing, and the whole name must parse as a 32-bit number.
            if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
            std::uint32_t pid = 0;
            std::string_view name(ent->d_name);
            auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || p != name.data() + name.size()) continue;
            // Paths are opened relative to procFd, so they stay within the chosen root's proc
            // folder.
            SampleProcess(procFd, pid, name, out);
        }
        ::closedir(dir);
        return true;
    }

  private:
    void SampleProcess(int procFd, std::uint32_t pid, std::string_view pidText,
                       std::vector<GpuProcessSample>& out) {
        std::string fdPath = std::string(pidText) + "/fd";
        int fdDirFd = ::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0) return;  // gone, or another user's process
        DIR* fds = ::fdopendir(fdDirFd);
        if (fds == nullptr) {
            ::close(fdDirFd);
            return;
        }
        GpuProcessSample sample;
        std::set<std::pair<std::string, std::uint64_t>> seen;
        char target[256];
        while (dirent* ent = ::readdir(fds)) {
            if (ent->d_name[0] == '.') continue;
            // readlinkat does not add a NUL, so only the n returned bytes are used; longer targets
            // are cut, but the prefix test needs only 9 bytes.
            ssize_t n = ::readlinkat(::dirfd(fds), ent->d_name, target, sizeof(target) - 1);
            if (n <= 0) continue;
            if (std::string_view(target, static_cast<std::size_t>(n)).substr(0, 9) != "/dev/dri/") continue;
            std::string infoPath = std::string(pidText) + "/fdinfo/" + ent->d_name;
            int fd = ::openat(procFd, infoPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::size_t used = 0;
            // The fdinfo text goes into the 16384-byte member buffer reused for every descriptor;
            // anything past it is dropped.
            for (;;) {
                if (used == buffer_.size()) break;
                ssize_t r = ::read(fd, buffer_.data() + used, buffer_.size() - used);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                used += static_cast<std::size_t>(r);
            }
            ::close(fd);
            DrmClientStats client;
            if (!ParseDrmFdinfo(std::string_view(buffer_.data(), used), client)) continue;
            std::string device = client.pdev.empty() ? client.driver : client.pdev;
            // The key is pdev when present, else driver, plus the client ID, so several
            // descriptors open on one client count once.
            if (!seen.emplace(std::move(device), client.clientId).second) continue;  // a dup of a client
            sample.clients.push_back(std::move(client));
        }
        ::closedir(fds);
        // Processes without a parsable DRM client produce no sample.
        if (sample.clients.empty()) return;
        sample.pid = pid;
        std::string exePath = std::string(pidText) + "/exe";
        char exe[4096];
        ssize_t n = ::readlinkat(procFd, exePath.c_str(), exe, sizeof(exe));
        // A failed readlink leaves imagePath empty.
        if (n > 0) sample.imagePath.assign(exe, static_cast<std::size_t>(n));
        out.push_back(std::move(sample));
    }

    std::filesystem::path root_;
    std::filesystem::path proc_;
    std::string buffer_ = std::string(16384, '\0');
};

}  // namespace

std::unique_ptr<GpuProcessStats> CreateDrmGpuProcessStats(const std::filesystem::path& root) {
    return std::make_unique<DrmGpuProcessStats>(root);
}

}  // namespace korvalis::platform
