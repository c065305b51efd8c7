/*
 * Tests the DRM fdinfo parser on key sets printed by several drivers, and the live backend over a
 * fixture tree under KORVALIS_FIXTURES_DIR. The parser cases reuse one DrmClientStats, so each
 * expectation also shows that a parse keeps no values from the one before. The sampling tests
 * check which fixture processes count as GPU users, and that a root without device nodes yields no
 * data.
 */
#include "platform/gpu_process_stats.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvalis::platform {
namespace {

const std::filesystem::path kGpu = std::filesystem::path(KORVALIS_FIXTURES_DIR) / "proc" / "gpu";

const DrmEngineUsage* FindEngine(const DrmClientStats& c, const std::string& name) {
    for (const auto& e : c.engines) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

TEST(DrmFdinfo, ParsesDriverFlavours) {
    DrmClientStats c;
    // Legacy amdgpu memory keys, engines in ns, vendor keys ignored.
    ASSERT_TRUE(
        ParseDrmFdinfo("drm-driver:\tamdgpu\ndrm-client-id:\t12\ndrm-memory-vram:\t1024 KiB\n"
                       "drm-memory-gtt: \t2 MiB\namd-evicted-vram:\t5 KiB\ndrm-engine-gfx:\t500 ns\n",
                       c));
    EXPECT_EQ(c.driver, "amdgpu");
    EXPECT_EQ(c.clientId, 12u);
    // 1024 KiB is 1024 × 1024 bytes of local memory; the 2 MiB gtt region counts as system memory,
    // and the vendor key amd-evicted-vram adds nothing.
    EXPECT_EQ(c.localBytes, 1024u * 1024u);
    EXPECT_EQ(c.systemBytes, 2u << 20);
    ASSERT_NE(FindEngine(c, "gfx"), nullptr);
    EXPECT_EQ(FindEngine(c, "gfx")->busyNs, 500u);

    // Newer keys: drm-total wins over drm-memory for the same region; capacity; cycles.
    ASSERT_TRUE(
        ParseDrmFdinfo("drm-driver: xe\ndrm-client-id: 3\ndrm-memory-vram0: 5\ndrm-total-vram0: 1 GiB\n"
                       "drm-cycles-rcs: 100\ndrm-total-cycles-rcs: 4000\ndrm-engine-capacity-vcs: 2\n"
                       "drm-engine-vcs: 10 ns\n",
                       c));
    // The 1 GiB of drm-total-vram0 replaces the 5 bytes of drm-memory-vram0 instead of adding to
    // them.
    EXPECT_EQ(c.localBytes, 1ull << 30);
    EXPECT_EQ(FindEngine(c, "rcs")->cycles, 100u);
    EXPECT_EQ(FindEngine(c, "rcs")->totalCycles, 4000u);
    EXPECT_FALSE(FindEngine(c, "rcs")->busyNs.has_value());
    EXPECT_EQ(FindEngine(c, "vcs")->capacity, 2u);

    // Unknown keys, bad units and malformed numbers are skipped, not fatal.
    ASSERT_TRUE(ParseDrmFdinfo(
        "drm-driver: msm\ndrm-client-id: 9\ndrm-engine-gpu: 12 us\ndrm-total-memory: 3 parsecs\n"
        "drm-engine-x: banana ns\ndrm-new-thing: 1\ndrm-total-memory2: 99999999999999999999 GiB\n",
        c));
    // The "us" unit, a non-number and a value past 64 bits each drop their key, so no engine and
    // no memory remain from this parse or the earlier one.
    EXPECT_TRUE(c.engines.empty());
    EXPECT_EQ(c.localBytes + c.systemBytes, 0u);

    // Not a DRM client.
    EXPECT_FALSE(ParseDrmFdinfo("pos:\t0\nflags:\t02\n", c));
    // A drm-driver key alone is not enough: drm-client-id is needed too.
    EXPECT_FALSE(ParseDrmFdinfo("drm-driver: i915\n", c));
    EXPECT_FALSE(ParseDrmFdinfo("", c));
}

TEST(DrmGpuProcessStats, SamplesFixtureTree) {
    auto stats = CreateDrmGpuProcessStats(kGpu);
    EXPECT_TRUE(stats->Available());
    std::vector<GpuProcessSample> samples;
    ASSERT_TRUE(stats->Sample(samples));
    std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(samples.size(), 3u);  // 4000 has no DRM keys, 5000 no readable descriptors

    EXPECT_EQ(samples[0].pid, 1000u);
    EXPECT_EQ(samples[0].imagePath, "/usr/bin/glxgears");
    ASSERT_EQ(samples[0].clients.size(), 1u);  // fd 3 and 4 are one client
    EXPECT_EQ(samples[0].clients[0].localBytes, 102400u * 1024u);
    EXPECT_EQ(samples[0].clients[0].systemBytes, 2048u * 1024u);
    EXPECT_EQ(FindEngine(samples[0].clients[0], "gfx")->busyNs, 5000000000u);

    EXPECT_EQ(samples[1].pid, 2000u);
    EXPECT_EQ(samples[1].clients[0].localBytes, 64u << 20);
    EXPECT_EQ(samples[1].clients[0].systemBytes, 4u << 20);
    EXPECT_EQ(FindEngine(samples[1].clients[0], "video")->capacity, 2u);

    EXPECT_EQ(samples[2].pid, 3000u);
    // An empty image path does not drop the process; its client is still reported.
    EXPECT_EQ(samples[2].imagePath, "");
    EXPECT_EQ(samples[2].clients[0].localBytes, 1ull << 30);
}

TEST(DrmGpuProcessStats, NoDeviceNoData) {
    auto stats = CreateDrmGpuProcessStats("/nonexistent/korvalis");
    EXPECT_FALSE(stats->Available());
    // Three stale entries show that a failed Sample clears `out`.
    std::vector<GpuProcessSample> samples(3);
    std::string error;
    EXPECT_FALSE(stats->Sample(samples, &error));
    EXPECT_TRUE(samples.empty());
}

}  // namespace
}  // namespace korvalis::platform
