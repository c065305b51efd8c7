/*
 * Tests for parsing /proc/stat, usage between two samples, and the readers that take a root
 * folder. Fixture trees under KORVALIS_FIXTURES_DIR supply the core layout and clock data, and
 * small trees built in the temp folder cover files and package ids. Each built tree is removed
 * after use.
 */
#include "platform/cpu_times.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace korvalis::platform;
namespace fs = std::filesystem;

namespace {
// The "cpu" lines carry ten numbers, and the last two (guest) must not be counted. cpu1 is left
// out as an offline CPU. "cpufreq-junk" starts with "cpu" but must not become a core.
constexpr const char* kStat =
    "cpu  100 5 50 800 20 1 2 3 0 0\n"
    "cpu0 50 2 25 400 10 1 1 1 0 0\n"
    "cpu2 50 3 25 400 10 0 1 2 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n"
    "cpufreq-junk\n";
}

TEST(CpuTimesTest, ParsesTotalAndPerCpuLines) {
    auto s = ParseProcStat(kStat);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->total.user, 100u);
    EXPECT_EQ(s->total.steal, 3u);
    // 100+5+50+800+20+1+2+3 = 981, with the two guest columns excluded. Idle is idle plus iowait,
    // 800+20 = 820.
    EXPECT_EQ(s->total.Total(), 981u);
    EXPECT_EQ(s->total.Idle(), 820u);
    ASSERT_EQ(s->cores.size(), 2u);
    // Cores keep file order, so index 1 holds cpu2.
    EXPECT_EQ(s->cores[1].cpu, 2);  // offline cpu1 is simply absent
    EXPECT_EQ(s->Find(1), nullptr);
    ASSERT_NE(s->Find(2), nullptr);
    EXPECT_EQ(s->Find(2)->nice, 3u);
}

TEST(CpuTimesTest, RejectsTextWithoutCpuLine) {
    EXPECT_FALSE(ParseProcStat("").has_value());
    EXPECT_FALSE(ParseProcStat("intr 1 2\nctxt 3\n").has_value());
    // Non-numeric fields fail the parse even though a "cpu" line is present.
    EXPECT_FALSE(ParseProcStat("cpu  a b c d\n").has_value());
}

TEST(CpuTimesTest, UsageBetweenTwoSamples) {
    CpuJiffies a{100, 0, 100, 800, 0, 0, 0, 0};
    // a has total 1000 and idle 800; b has total 1200 and idle 900. The deltas are 200 total and
    // 100 idle, so 100 busy of 200 gives 50%.
    CpuJiffies b{150, 0, 150, 900, 0, 0, 0, 0};  // 100 busy of 200
    EXPECT_DOUBLE_EQ(UsagePercent(a, b), 50.0);
    EXPECT_DOUBLE_EQ(UsagePercent(a, a), 0.0);  // no interval
    EXPECT_DOUBLE_EQ(UsagePercent(b, a), 0.0);  // counter went backwards
    CpuJiffies iowait_only = a;
    iowait_only.iowait += 100;
    // iowait counts as idle, so a rise in iowait alone adds no busy time.
    EXPECT_DOUBLE_EQ(UsagePercent(a, iowait_only), 0.0);

    auto s1 = ParseProcStat(kStat);
    auto s2 = ParseProcStat(
        "cpu  200 5 50 800 20 1 2 3 0 0\ncpu0 150 2 25 400 10 1 1 1 0 0\ncpu2 50 3 25 500 10 0 1 2 0 0\n");
    // cpu0 gains 100 user ticks and nothing idle, so 100%. cpu2 gains only 100 idle, so 0%. cpu7
    // is in neither sample, so 0.
    EXPECT_DOUBLE_EQ(CoreUsagePercent(*s1, *s2, 0), 100.0);
    EXPECT_DOUBLE_EQ(CoreUsagePercent(*s1, *s2, 2), 0.0);
    EXPECT_DOUBLE_EQ(CoreUsagePercent(*s1, *s2, 7), 0.0);
}

TEST(CpuTimesTest, ReadsFromARootAndReportsMissingFiles) {
    fs::path root = fs::temp_directory_path() / ("korvalis_cputimes_" + std::to_string(::getpid()));
    fs::create_directories(root / "proc");
    std::ofstream(root / "proc/stat") << kStat;
    auto s = ReadCpuTimes(root);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->cores.size(), 2u);
    std::string error;
    // A root without proc/stat gives nullopt and fills in the error text.
    EXPECT_FALSE(ReadCpuTimes(root / "missing", &error).has_value());
    EXPECT_FALSE(error.empty());
    fs::remove_all(root);
}

TEST(CpuTimesTest, CoreLayoutAndFrequencyFromFixtureTree) {
    fs::path root = fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/desktop";
    auto layout = ReadCpuCoreLayout(root);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->logical_count, 4);
    // Four logical CPUs form two physical cores. Each core is named by its lowest CPU, with cpu2
    // sharing cpu0's core and cpu3 sharing cpu1's.
    EXPECT_EQ(layout->core_first_cpu, (std::vector<int>{0, 1}));  // cpu2/cpu3 are SMT siblings
    EXPECT_EQ(layout->core_cpus, (std::vector<std::vector<int>>{{0, 2}, {1, 3}}));
    auto mhz = ReadCpuFrequencyMhz(1, root);
    ASSERT_TRUE(mhz.has_value());
    // scaling_cur_freq is in kHz, read here as 4200 MHz.
    EXPECT_DOUBLE_EQ(*mhz, 4200.0);
    EXPECT_FALSE(ReadCpuFrequencyMhz(9, root).has_value());
    EXPECT_FALSE(ReadCpuCoreLayout(fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/empty").has_value());
}

// Sockets are the distinct package ids the kernel gives; an id of -1 (an architecture without
// packages) is no socket.
TEST(CpuTimesTest, CountsThePhysicalPackages) {
    struct Case {
        const char* name;
        std::vector<int> package_of_cpu;  // index: logical CPU
        int packages;
    };
    const Case cases[] = {
        {"one socket", {0, 0, 0, 0}, 1},
        {"two sockets", {0, 0, 1, 1}, 2},
        {"ids with gaps", {0, 3, 0, 3}, 2},
        {"no packages", {-1, -1}, 0},
    };
    for (const Case& c : cases) {
        // Each case rebuilds the tree from scratch. core_id equals the CPU number, so only the
        // package ids differ between cases: {0,3,0,3} gives 2 distinct ids, and -1 counts as no
        // package.
        const fs::path root = fs::temp_directory_path() / ("korvalis_packages_" + std::to_string(::getpid()));
        fs::remove_all(root);
        for (std::size_t cpu = 0; cpu < c.package_of_cpu.size(); ++cpu) {
            const fs::path topo =
                root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
            fs::create_directories(topo);
            std::ofstream(topo / "core_id") << cpu << "\n";
            std::ofstream(topo / "physical_package_id") << c.package_of_cpu[cpu] << "\n";
        }
        auto layout = ReadCpuCoreLayout(root);
        ASSERT_TRUE(layout.has_value()) << c.name;
        EXPECT_EQ(layout->package_count, c.packages) << c.name;
        fs::remove_all(root);
    }
    auto desktop = ReadCpuCoreLayout(fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/desktop");
    ASSERT_TRUE(desktop.has_value());
    EXPECT_EQ(desktop->package_count, 1);
}

TEST(CpuTimesTest, ClocksFromCpufreqElseCpuinfo) {
    const fs::path fixtures(KORVALIS_FIXTURES_DIR);
    // cpufreq where present; a machine without it (a VM) still has the kernel's "cpu MHz".
    EXPECT_EQ(ReadCpuFrequenciesMhz({0, 1}, fixtures / "sysfs/desktop"),
              (std::vector<double>{3600.0, 4200.0}));
    // The amd tree has no cpufreq, so cpuinfo's 3800 is used for CPUs 0 and 6. CPUs 99 and -1 have
    // no processor entry and get 0.
    EXPECT_EQ(ReadCpuFrequenciesMhz({0, 6, 99, -1}, fixtures / "inventory/cpu/amd"),
              (std::vector<double>{3800.0, 3800.0, 0.0, 0.0}));
    // The empty tree has neither source, so 0.
    EXPECT_EQ(ReadCpuFrequenciesMhz({0}, fixtures / "sysfs/empty"), (std::vector<double>{0.0}));

    // The caller's hint: whether to try cpufreq, and whether it answered. Without cpufreq the
    // figure is cpuinfo's.
    struct Case {
        const char* tree;
        bool try_cpufreq;
        bool answered;
        double mhz;
    } cases[] = {{"sysfs/desktop", true, true, 3600.0},
                 {"sysfs/desktop", false, false, 4200.0},
                 {"inventory/cpu/amd", true, false, 3800.0},
                 {"inventory/cpu/amd", false, false, 3800.0}};
    // On desktop, cpufreq gives cpu0 3600 and answers; with cpufreq not tried, cpuinfo's 4200 is
    // used. The amd tree never answers through cpufreq, so the flag ends false there.
    for (const Case& c : cases) {
        // The flag is both input and output: it says whether to try cpufreq and is overwritten
        // with whether cpufreq answered.
        bool cpufreq = c.try_cpufreq;
        EXPECT_EQ(ReadCpuFrequenciesMhz({0}, fixtures / c.tree, &cpufreq), (std::vector<double>{c.mhz}))
            << c.tree << " " << c.try_cpufreq;
        EXPECT_EQ(cpufreq, c.answered) << c.tree << " " << c.try_cpufreq;
    }
}
