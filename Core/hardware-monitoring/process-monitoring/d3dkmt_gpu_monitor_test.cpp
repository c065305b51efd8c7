/*
 * Drives D3DKMTGpuMonitor through a fake stats backend and a clock that reads the fixture's now
 * field, so each test sets the samples, moves time by hand and calls again. The cases cover: a
 * missing device, busy share from time deltas and its clamp, baselines that a reused pid or a
 * counter reset must not use, baseline expiry, which processes are listed and in what order,
 * clients adding up with capacity dividing, sampling failure and shutdown, and engine display
 * names.
 */
#include "d3dkmt_gpu_monitor.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_gpu_process_stats.h"

namespace korvalis::hardware {
namespace {

using platform::DrmClientStats;
using platform::FakeGpuProcessStats;
using platform::GpuProcessSample;
using platform::MakeDrmClient;

constexpr std::int64_t kSecond = 1'000'000'000;

// The fixture keeps a raw pointer to the fake after the monitor takes ownership; it stays valid
// while monitor lives, which is the whole test.
struct GpuFixture : ::testing::Test {
    GpuFixture() {
        auto fake = std::make_unique<FakeGpuProcessStats>();
        stats = fake.get();
        // The clock lambda captures this, so changing now changes what the monitor sees on its
        // next call.
        monitor = std::make_unique<D3DKMTGpuMonitor>(std::move(fake), [this] { return now; });
    }
    GpuProcessSample Sample(std::uint32_t pid, std::vector<DrmClientStats> clients,
                            std::string image = "/usr/bin/app") {
        // The default image path makes the reported name "app".
        return GpuProcessSample{pid, std::move(image), std::move(clients)};
    }
    // Returns null when the pid is not listed, so callers check before reading through it.
    const GpuProcessInfo* Find(const std::vector<GpuProcessInfo>& list, std::uint32_t pid) {
        for (const auto& g : list) {
            if (g.pid == pid) return &g;
        }
        return nullptr;
    }
    std::int64_t now = 100 * kSecond;
    FakeGpuProcessStats* stats = nullptr;
    std::unique_ptr<D3DKMTGpuMonitor> monitor;
};

TEST_F(GpuFixture, NoDeviceNoMonitor) {
    stats->SetAvailable(false);
    EXPECT_FALSE(monitor->Initialize());
    EXPECT_TRUE(monitor->GetProcessGpuUsage().empty());
}

// MakeDrmClient's trailing arguments land in dedicatedBytes and sharedBytes, as the checks on the
// first sample show.
TEST_F(GpuFixture, BusyShareFromEngineTimeDeltas) {
    ASSERT_TRUE(monitor->Initialize());
    stats->SetSamples({Sample(10, {MakeDrmClient(1, "gfx", 1 * kSecond, 64 << 20, 8 << 20)})});
    auto first = monitor->GetProcessGpuUsage();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].gpuPercent, 0.0);  // no previous sample
    EXPECT_EQ(first[0].name, "app");
    EXPECT_EQ(first[0].dedicatedBytes, 64u << 20);
    EXPECT_EQ(first[0].sharedBytes, 8u << 20);
    EXPECT_EQ(first[0].engine, "3D");
    EXPECT_EQ(first[0].runningTime, 10'000'000u);  // 1 s in 100-ns units

    now += 2 * kSecond;
    stats->SetSamples({Sample(10, {MakeDrmClient(1, "gfx", 1 * kSecond + kSecond / 2)})});
    auto second = monitor->GetProcessGpuUsage();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_DOUBLE_EQ(second[0].gpuPercent, 25.0);  // 0.5 s busy in 2 s

    now += kSecond;
    // From 1.5 s to 10 s of busy time in 1 s is 850% before the clamp.
    stats->SetSamples({Sample(10, {MakeDrmClient(1, "gfx", 10 * kSecond)})});
    EXPECT_DOUBLE_EQ(monitor->GetProcessGpuUsage()[0].gpuPercent, 100.0);  // clamped
}

TEST_F(GpuFixture, ReusedPidStartsFromZero) {
    ASSERT_TRUE(monitor->Initialize());
    stats->SetSamples({Sample(10, {MakeDrmClient(1, "gfx", 500 * kSecond)})});
    monitor->GetProcessGpuUsage();
    now += kSecond;
    // Same pid, new process: a new client with a smaller counter, then a larger one.
    stats->SetSamples({Sample(10, {MakeDrmClient(2, "gfx", 3 * kSecond)})});
    EXPECT_EQ(monitor->GetProcessGpuUsage()[0].gpuPercent, 0.0);
    now += kSecond;
    // Client 5, then client 6, of pid 11 are different keys, so the jump from 100 s to 900 s is
    // never diffed.
    stats->SetSamples({Sample(11, {MakeDrmClient(5, "gfx", 100 * kSecond)})});
    monitor->GetProcessGpuUsage();
    now += kSecond;
    stats->SetSamples({Sample(11, {MakeDrmClient(6, "gfx", 900 * kSecond)})});
    EXPECT_EQ(monitor->GetProcessGpuUsage()[0].gpuPercent, 0.0);
    // A counter of one client going backwards is a reset, not a burst.
    now += kSecond;
    stats->SetSamples({Sample(11, {MakeDrmClient(6, "gfx", 1 * kSecond)})});
    EXPECT_EQ(monitor->GetProcessGpuUsage()[0].gpuPercent, 0.0);
}

TEST_F(GpuFixture, BaselinesExpireAfterSixSeconds) {
    ASSERT_TRUE(monitor->Initialize());
    stats->SetSamples(
        {Sample(10, {MakeDrmClient(1, "gfx", 1 * kSecond)}), Sample(20, {MakeDrmClient(2, "gfx", kSecond)})});
    monitor->GetProcessGpuUsage();
    // At seven seconds old, pid 10's baseline passes the six-second limit during this call.
    now += 7 * kSecond;
    stats->SetSamples({Sample(20, {MakeDrmClient(2, "gfx", 2 * kSecond)})});
    monitor->GetProcessGpuUsage();  // pid 10's baseline is now older than 6 s and dropped
    now += kSecond;
    // Pid 10's counter rose 4 s, but its baseline is gone, so the share is 0.
    stats->SetSamples({Sample(10, {MakeDrmClient(1, "gfx", 5 * kSecond)})});
    EXPECT_EQ(monitor->GetProcessGpuUsage()[0].gpuPercent, 0.0);
}

TEST_F(GpuFixture, WhoIsListedAndInWhichOrder) {
    ASSERT_TRUE(monitor->Initialize());
    DrmClientStats idle = MakeDrmClient(1, "gfx", 0);                                // no memory, never ran
    // Exactly kMaxBusyNs is rejected, because only readings below it count.
    DrmClientStats garbage = MakeDrmClient(2, "gfx", 3650ull * 86400ull * kSecond);  // 3,650 days: ignored
    DrmClientStats small = MakeDrmClient(3, "copy", kSecond, 1 << 20);
    DrmClientStats big = MakeDrmClient(4, "render", kSecond, 100 << 20, 50 << 20);
    DrmClientStats cyclesOnly;
    cyclesOnly.driver = "xe";
    cyclesOnly.clientId = 9;
    // The engine reports no busy time, 100 cycles, 4000 total cycles and capacity 1, so it is
    // chosen by cycles and gets no running time.
    cyclesOnly.engines.push_back({"rcs", std::nullopt, 100, 4000, 1});
    stats->SetSamples({Sample(1, {idle}), Sample(2, {garbage}), Sample(3, {small}, ""), Sample(4, {big}),
                       Sample(5, {cyclesOnly})});
    auto list = monitor->GetProcessGpuUsage();
    // Idle and garbage clients have no memory and no usable engine, so only three pids remain: 150
    // MiB, 1 MiB, then 0 bytes.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].pid, 4u);  // largest memory first
    EXPECT_EQ(list[1].pid, 3u);
    EXPECT_EQ(list[1].name, "Unknown");
    EXPECT_EQ(list[1].engine, "Copy");
    EXPECT_EQ(list[2].pid, 5u);
    EXPECT_EQ(list[2].runningTime, 0u);

    now += kSecond;
    // Cycles grow by 1000 and total cycles by 4000 between the two calls.
    cyclesOnly.engines[0].cycles = 1100;
    cyclesOnly.engines[0].totalCycles = 8000;
    stats->SetSamples({Sample(5, {cyclesOnly})});
    auto again = monitor->GetProcessGpuUsage();
    ASSERT_NE(Find(again, 5), nullptr);
    EXPECT_DOUBLE_EQ(Find(again, 5)->gpuPercent, 25.0);  // 1000 of 4000 cycles
}

TEST_F(GpuFixture, ClientsOfOneProcessAddUpAndCapacityDivides) {
    ASSERT_TRUE(monitor->Initialize());
    DrmClientStats a = MakeDrmClient(1, "video", 0, 10);
    a.engines[0].capacity = 2;
    DrmClientStats b = MakeDrmClient(2, "video", 0, 20);
    b.engines[0].capacity = 2;
    stats->SetSamples({Sample(7, {a, b})});
    // The first pass has zero busy time and no best engine, but the 30 bytes of memory still list
    // the process.
    monitor->GetProcessGpuUsage();
    now += kSecond;
    a.engines[0].busyNs = kSecond / 2;
    b.engines[0].busyNs = kSecond / 2;
    stats->SetSamples({Sample(7, {a, b})});
    auto list = monitor->GetProcessGpuUsage();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dedicatedBytes, 30u);
    EXPECT_DOUBLE_EQ(list[0].gpuPercent, 50.0);  // one engine-second of two engines in one second
    EXPECT_EQ(list[0].engine, "Video Decode");
}

TEST_F(GpuFixture, SampleFailureAndShutdown) {
    ASSERT_TRUE(monitor->Initialize());
    stats->SetSampleFails(true);
    EXPECT_TRUE(monitor->GetProcessGpuUsage().empty());
    stats->SetSampleFails(false);
    stats->SetSamples({Sample(1, {MakeDrmClient(1, "gfx", kSecond, 1)})});
    // Samples are ready, but after Shutdown the initialized_ check returns nothing.
    monitor->Shutdown();
    EXPECT_TRUE(monitor->GetProcessGpuUsage().empty());
}

TEST(GpuEngineNames, DriverNamesToDisplayNames) {
    const std::pair<const char*, const char*> names[] = {
        {"gfx", "3D"},
        {"render", "3D"},
        {"dec", "Video Decode"},
        {"video", "Video Decode"},
        {"vcs", "Video Decode"},
        {"jpeg", "Video Decode"},
        {"enc", "Video Encode"},
        {"enc_1", "Video Encode"},
        {"vecs", "Video Processing"},
        {"dma", "Copy"},
        {"compute", "Compute"},
        {"ccs", "Compute"},
        {"Video", "Video"},  // keys are lower case: anything else is shown as the driver names it
    };
    for (const auto& [raw, text] : names) EXPECT_EQ(D3DKMTGpuMonitor::EngineDisplayName(raw), text) << raw;
    // The invalid byte comes back as the UTF-8 replacement character.
    EXPECT_EQ(D3DKMTGpuMonitor::EngineDisplayName("bad\xff"), "bad\xEF\xBF\xBD");
    EXPECT_LE(D3DKMTGpuMonitor::EngineDisplayName(std::string(40, 'x')).size(), 31u);
    // 32 bytes cut to 31 would split "é", so the whole character goes and 30 bytes remain.
    EXPECT_EQ(D3DKMTGpuMonitor::EngineDisplayName(std::string(30, 'x') + "\xC3\xA9").size(),
              30u);  // no split char
}

}  // namespace
}  // namespace korvalis::hardware
