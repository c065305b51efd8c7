/*
 * Reports per-process GPU memory and engine load from DRM client statistics supplied by a
 * GpuProcessStats backend. Each call samples every process and adds memory across its clients. It
 * then turns engine counters into a busy share by diffing them against the baseline kept per (pid,
 * device, client id) from earlier calls. Initialize must succeed before any call returns records.
 * Shutdown clears the flag and the sample buffer but not the baselines. After each call, baselines
 * at least six seconds old are dropped, so a client seen again after a longer gap starts with no
 * delta.
 */
#include "d3dkmt_gpu_monitor.h"

#include <algorithm>
#include <chrono>

#include "Core/shared-utils/text_utils.h"

namespace korvalis::hardware {

namespace {

// Busy times of 3,650 days or more are counter garbage.
constexpr std::uint64_t kMaxBusyNs = 3650ull * 86400ull * 1000000000ull;
// Age at which a client's baseline is erased; the next sample of that client then shows 0% because
// it has nothing to diff against.
constexpr std::int64_t kBaselineLifetimeNs = 6'000'000'000;

// Default clock: steady-clock nanoseconds, which never step backwards.
std::int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Clamps at UINT64_MAX instead of wrapping, so summing many clients' bytes or busy times can only
// stick at the top; UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Text after the last '/', or the whole string when there is none: "/usr/bin/app" gives "app".
std::string BaseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts valid UTF-8 to at most `max` bytes without splitting a character.
std::string CutUtf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // Steps back over continuation bytes (10xxxxxx) so the cut lands on a lead byte. With 30 'x'
    // and the two-byte "é", cutting to 31 finds a continuation byte at index 31 and moves back to
    // 30, dropping the whole character.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

// Uses the live DRM backend and an empty clock, which the other constructor replaces with
// SteadyNow.
D3DKMTGpuMonitor::D3DKMTGpuMonitor() : D3DKMTGpuMonitor(platform::CreateDrmGpuProcessStats()) {}

D3DKMTGpuMonitor::D3DKMTGpuMonitor(std::unique_ptr<platform::GpuProcessStats> stats, Clock clock)
    : stats_(std::move(stats)), clock_(clock ? std::move(clock) : Clock(SteadyNow)) {}

// Shutdown runs again on destruction, which is harmless because it only clears the flag and the
// buffer.
D3DKMTGpuMonitor::~D3DKMTGpuMonitor() { Shutdown(); }

// Repeat calls return true once initialized; a null backend or one that reports no device leaves
// initialized_ false.
bool D3DKMTGpuMonitor::Initialize() {
    if (initialized_) return true;
    if (!stats_ || !stats_->Available()) return false;
    initialized_ = true;
    return true;
}

// lastSamples_ survives, so re-initializing within six seconds diffs against the old baselines.
void D3DKMTGpuMonitor::Shutdown() {
    initialized_ = false;
    scratch_.clear();
}

std::string D3DKMTGpuMonitor::EngineDisplayName(const std::string& driverName) {
    // DRM fdinfo engine keys of amdgpu, i915, xe, msm and panfrost that mean the same as an
    // engine kind the display names know; compute engines have no such kind and keep their name.
    static const std::pair<const char*, const char*> kNames[] = {
        {"gfx", "3D"},
        {"render", "3D"},
        {"rcs", "3D"},
        {"gpu", "3D"},
        {"fragment", "3D"},
        {"vertex-tiler", "3D"},
        {"copy", "Copy"},
        {"bcs", "Copy"},
        {"sdma", "Copy"},
        {"dma", "Copy"},
        {"dec", "Video Decode"},
        {"video", "Video Decode"},
        {"vcs", "Video Decode"},
        {"jpeg", "Video Decode"},
        {"enc", "Video Encode"},
        {"enc_1", "Video Encode"},
        {"video-enhance", "Video Processing"},
        {"vecs", "Video Processing"},
        {"vpe", "Video Processing"},
        {"compute", "Compute"},
        {"ccs", "Compute"},
    };
    // Exact, case-sensitive match, so "Video" misses the table and keeps its name.
    for (const auto& [raw, display] : kNames) {
        if (driverName == raw) return display;
    }
    // Unknown names are repaired to valid UTF-8 and then cut to 31 bytes without splitting a
    // character.
    return CutUtf8(util::MakeValidUtf8(driverName), 31);
}

std::vector<GpuProcessInfo> D3DKMTGpuMonitor::GetProcessGpuUsage() {
    std::vector<GpuProcessInfo> result;
    if (!initialized_ || !stats_) return result;
    // scratch_ is refilled on each call and reused to keep its capacity; a failed sample returns
    // nothing and leaves every baseline unchanged.
    if (!stats_->Sample(scratch_)) return result;
    // One timestamp per call, so every client in this pass measures the same elapsed gap and gets
    // the same baseline time.
    const std::int64_t now = clock_();

    for (const platform::GpuProcessSample& sample : scratch_) {
        GpuProcessInfo info;
        info.pid = sample.pid;
        info.name = sample.imagePath.empty() ? "Unknown" : util::MakeValidUtf8(BaseName(sample.imagePath));

        // Per engine (device and driver name): cumulative counters over the process's clients,
        // and the deltas of the clients that have a baseline.
        struct EngineTotals {
            std::uint64_t busyNs = 0;
            bool hasBusy = false;
            std::uint64_t cycles = 0;
            bool hasCycles = false;
            double busyShare = 0.0;  // sum over clients of delta busy / elapsed
            std::uint64_t deltaCycles = 0;
            std::uint64_t deltaTotalCycles = 0;
            std::uint32_t capacity = 1;
            std::string rawName;
        };
        std::map<std::string, EngineTotals> engines;

        for (const platform::DrmClientStats& client : sample.clients) {
            info.dedicatedBytes = SaturatingAdd(info.dedicatedBytes, client.localBytes);
            info.sharedBytes = SaturatingAdd(info.sharedBytes, client.systemBytes);
            // Devices are keyed by pdev when the backend gives one, otherwise by the driver name.
            const std::string device = client.pdev.empty() ? client.driver : client.pdev;
            ClientKey key{sample.pid, device, client.clientId};
            auto prev = lastSamples_.find(key);
            // A baseline counts only if the clock has moved past it, so elapsedNs is never zero or
            // negative in the divisions below.
            const bool hasPrev = prev != lastSamples_.end() && now > prev->second.time;
            const double elapsedNs = hasPrev ? static_cast<double>(now - prev->second.time) : 0.0;

            ClientBaseline next;
            next.time = now;
            for (const platform::DrmEngineUsage& e : client.engines) {
                // Keyed by device and engine, so clients of one process on the same device add up,
                // while two devices with the same engine name stay apart.
                EngineTotals& t = engines[device + "/" + e.name];
                t.rawName = e.name;
                // Capacity is at least 1, so the percentage never divides by zero; the last client
                // seen sets it.
                t.capacity = std::max<std::uint32_t>(1, e.capacity);
                EngineCounters counters;
                // A missing reading, or one of kMaxBusyNs or more, is ignored for the totals and
                // stored as 0 in the new baseline.
                if (e.busyNs && *e.busyNs < kMaxBusyNs) {
                    counters.busyNs = *e.busyNs;
                    t.busyNs = SaturatingAdd(t.busyNs, *e.busyNs);
                    t.hasBusy = true;
                }
                // Cycles count only when both the engine's cycles and its total cycles are
                // present.
                if (e.cycles && e.totalCycles) {
                    counters.cycles = *e.cycles;
                    counters.totalCycles = *e.totalCycles;
                    t.cycles = SaturatingAdd(t.cycles, *e.cycles);
                    t.hasCycles = true;
                }
                if (hasPrev) {
                    auto old = prev->second.engines.find(e.name);
                    if (old != prev->second.engines.end()) {
                        // A counter that went backwards is a new baseline, not a burst of work.
                        if (counters.busyNs > old->second.busyNs) {
                            // For example, 0.5 s more busy time over 2 s elapsed adds 0.25; shares
                            // of several clients on one engine add together.
                            t.busyShare +=
                                static_cast<double>(counters.busyNs - old->second.busyNs) / elapsedNs;
                        }
                        // Both cycle counters must grow; if either stalls or resets, the sample
                        // adds nothing.
                        if (counters.cycles > old->second.cycles &&
                            counters.totalCycles > old->second.totalCycles) {
                            t.deltaCycles += counters.cycles - old->second.cycles;
                            t.deltaTotalCycles += counters.totalCycles - old->second.totalCycles;
                        }
                    }
                }
                next.engines[e.name] = counters;
            }
            // The baseline is replaced on each sighting, so the next delta always spans one call.
            lastSamples_[key] = std::move(next);
        }

        // The busiest engine: the largest cumulative busy time; engines that only count cycles
        // are chosen by cycles when no engine reports time.
        const EngineTotals* best = nullptr;
        // Among engines with time, the largest cumulative busy time wins; on a tie the first in
        // key order stays.
        for (const auto& [k, t] : engines) {
            if (t.hasBusy && t.busyNs > 0 && (best == nullptr || !best->hasBusy || t.busyNs > best->busyNs))
                best = &t;
        }
        // Cycle counts are the fallback only when no engine reported time.
        if (best == nullptr) {
            for (const auto& [k, t] : engines) {
                if (t.hasCycles && t.cycles > 0 && (best == nullptr || t.cycles > best->cycles)) best = &t;
            }
        }
        if (best != nullptr) {
            info.engine = EngineDisplayName(best->rawName);
            double percent = 0.0;
            if (best->hasBusy) {
                // Nanoseconds to 100-ns units: 1 s becomes 10,000,000.
                info.runningTime = best->busyNs / 100;
                // Share divided by capacity: two clients adding 0.5 s each over 1 s give 1.0, or
                // 50% of a two-unit engine.
                percent = best->busyShare * 100.0 / best->capacity;
            } else if (best->deltaTotalCycles > 0) {
                // For example, 1000 more busy cycles over 4000 more total cycles gives 25%.
                percent = static_cast<double>(best->deltaCycles) * 100.0 /
                          static_cast<double>(best->deltaTotalCycles);
            }
            // Clamped to 0 to 100, so a counter rising faster than wall time (8.5 s in 1 s) reads
            // 100.
            info.gpuPercent = percent > 100.0 ? 100.0 : (percent > 0.0 ? percent : 0.0);
        }
        // A process with no memory and no engine that ever ran is left out.
        if (info.dedicatedBytes == 0 && info.sharedBytes == 0 && best == nullptr) continue;
        result.push_back(std::move(info));
    }

    // Expiry runs after all processes, using the same now, so a baseline written this call is
    // never dropped.
    for (auto it = lastSamples_.begin(); it != lastSamples_.end();) {
        if (now - it->second.time >= kBaselineLifetimeNs) {
            it = lastSamples_.erase(it);
        } else {
            ++it;
        }
    }
    // Sorted by total memory, largest first; std::sort is not stable, so processes with equal
    // totals have no set order.
    std::sort(result.begin(), result.end(), [](const GpuProcessInfo& a, const GpuProcessInfo& b) {
        return SaturatingAdd(a.dedicatedBytes, a.sharedBytes) >
               SaturatingAdd(b.dedicatedBytes, b.sharedBytes);
    });
    return result;
}

}  // namespace korvalis::hardware
