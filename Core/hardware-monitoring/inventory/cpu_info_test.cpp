/*
 * Tests for the processor record builder, run against fake CPUID leaves and fixture trees that
 * stand in for /proc and /sys. The build tests call GetCpuInfoFromMonitor with a null sensor
 * snapshot, so every field comes from the OS files, CPUID and the model tables. Narrower tests
 * each exercise one piece: the /proc/cpuinfo and CPU-list parsers, sysfs cache sizes, cache-size
 * text, CPUID cache and power decoding, the name tables, the socket rules and the merging of
 * sidecar sensor readings. FakeCpuid is filled with Set and SetVendor before each call.
 */
#include "Core/hardware-monitoring/inventory/cpu_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cpu_topology.h"
#include "platform/fake/fake_cpuid.h"

namespace korvalis::hardware {
namespace {

using platform::CpuidRegs;
using platform::FakeCpuid;

// Fixture root from a macro the build defines; each test appends a tree name ("intel", "amd",
// "truncated") to use as CpuSources::root.
const std::string kFixtures = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/cpu/";

// Packs a CPUID leaf 1 EAX signature in the standard layout; the displayed family is base plus
// extended family, and the displayed model puts the extended model in the high nibble.
std::uint32_t Signature(std::uint32_t base_family, std::uint32_t ext_family, std::uint32_t ext_model,
                        std::uint32_t model, std::uint32_t stepping) {
    // For example, Signature(0xF, 0xA, 2, 1, 0) reads back as family 15 + 10 = 25 and model (2 <<
    // 4) | 1 = 33.
    return (ext_family << 20) | (ext_model << 16) | (base_family << 8) | (model << 4) | stepping;
}

// An Intel processor with a 48 KB data and 32 KB instruction L1, 256 KB L2 and 16 MB L3.
FakeCpuid IntelCpuid() {
    FakeCpuid c;
    c.SetVendor(0x16, "GenuineIntel");
    c.Set(1, {Signature(6, 0, 0xA, 5, 5), 0, 0, 0});
    // Leaf 4 subleaves give cache type and level in EAX and ways-1 (bits 31:22), line size-1 and
    // sets-1; size is ways × line × sets, here 12 × 64 × 64 = 48 KB of L1 data.
    c.Set(4, 0, {0x21, (11u << 22) | 63u, 63, 0});
    c.Set(4, 1, {0x22, (7u << 22) | 63u, 63, 0});
    // Level 2 unified: 4 ways × 64 bytes × 1024 sets = 256 KB; the next subleaf gives 16 × 64 ×
    // 16384 = 16 MB.
    c.Set(4, 2, {0x43, (3u << 22) | 63u, 1023, 0});
    c.Set(4, 3, {0x63, (15u << 22) | 63u, 16383, 0});
    c.Set(5, {0, 0, 0x3, 0x00002020});
    // Leaf 6 EAX bit 1 is the standard Turbo Boost flag, which the test reads back as
    // turbo_boost_enabled.
    c.Set(6, {0x3, 0, 0x9, 0});
    return c;
}

// An AMD processor (family 25, model 33) with 32 KB + 32 KB L1, 512 KB L2 and 32 MB L3.
FakeCpuid AmdCpuid() {
    FakeCpuid c;
    c.SetVendor(0x10, "AuthenticAMD");
    c.Set(1, {Signature(0xF, 0xA, 2, 1, 0), 0, 0, 0});
    c.Set(5, {0, 0, 0x3, 0x111});
    c.Set(6, {0x4, 0, 0x1, 0});
    c.Set(0x80000000, {0x80000020, 0, 0, 0});
    // AMD's legacy leaves carry the L1 data and instruction sizes in KB in the top byte of ECX and
    // EDX.
    c.Set(0x80000005, {0, 0, 32u << 24, 32u << 24});
    // L2 in KB in ECX bits 31:16, L3 in 512 KB units in EDX bits 31:18, so 64 units make 32 MB.
    c.Set(0x80000006, {0, 0, 512u << 16, 64u << 18});
    c.Set(0x80000007, {0, 0, 0, (1u << 1) | (1u << 9) | (1u << 10)});
    return c;
}

TEST(CpuInfoBuild, IntelMachineFromFixtureTree) {
    const FakeCpuid cpuid = IntelCpuid();
    CpuCounterValues counters;
    counters.total_usage = 23.0;
    counters.core_usages = {10, 20, 30, 40, 50, 60, 70, 80};
    // The record resizes frequencies to the eight usage entries and zero-fills the tail, so index
    // 7 reads 0.
    counters.core_frequencies = {2900, 4700, 3100};  // fewer entries than counters: the rest read 0
    const CpuInfo cpu = GetCpuInfoFromMonitor(counters, nullptr, {&cpuid, kFixtures + "intel"});
    EXPECT_EQ(cpu.name, "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz");
    EXPECT_EQ(cpu.cores, 8);
    EXPECT_EQ(cpu.threads, 16u);
    // The leaf 4 path writes "(Data)" in full, while the sysfs and legacy-leaf paths write "D".
    EXPECT_EQ(cpu.l1_cache, "32 KB I + 48 KB (Data)");
    EXPECT_EQ(cpu.l2_cache, "256 KB");
    EXPECT_EQ(cpu.l3_cache, "16 MB");              // no cache folder in this tree: CPUID's figures stand
    EXPECT_EQ(cpu.socket_designation, "LGA1200");  // the firmware's word, not the model table's
    EXPECT_EQ(cpu.manufacturing_process, "Unknown");
    // The die-size table knows the i7-10700 even though the process table does not.
    EXPECT_EQ(cpu.die_size, "206mm\u00b2");
    EXPECT_EQ(cpu.stepping, "Family 6 Model 165 Stepping 5");
    EXPECT_EQ(cpu.c_states, "C1 supported, C2 supported, Deep C-states available");
    EXPECT_EQ(cpu.p_states,
              "Enhanced Intel SpeedStep supported, Hardware coordination feedback, Energy performance bias, "
              "Processor throttling available, Min throttle: 17%");
    EXPECT_TRUE(cpu.turbo_boost_enabled);
    EXPECT_EQ(cpu.turbo_boost_status, "Intel Turbo Boost supported");
    EXPECT_EQ(cpu.usage_percent, 23.0);
    EXPECT_EQ(cpu.core_usages.size(), 8u);
    ASSERT_EQ(cpu.core_frequencies.size(), 8u);
    EXPECT_EQ(cpu.core_frequencies[7], 0.0);
    // The expected base frequency is 4700, the largest of the three sampled clocks, not the first.
    EXPECT_EQ(cpu.base_frequency, 4700.0);
    EXPECT_TRUE(cpu.core_temperatures.empty());
    EXPECT_EQ(cpu.data_source, DataSource::LHM);
}

TEST(CpuInfoBuild, AmdMachineFromFixtureTree) {
    const FakeCpuid cpuid = AmdCpuid();
    // Empty counters: core_usages stays empty and base_frequency stays 0.
    const CpuInfo cpu = GetCpuInfoFromMonitor({}, nullptr, {&cpuid, kFixtures + "amd"});
    EXPECT_EQ(cpu.name, "AMD Ryzen 7 5800X 8-Core Processor");
    EXPECT_EQ(cpu.cores, 8);
    EXPECT_EQ(cpu.threads, 16u);
    // The kernel reports 8 MiB of L3 where CPUID (as a hypervisor passes it through) claims 32.
    EXPECT_EQ(cpu.l1_cache, "32 KB I + 32 KB D");
    EXPECT_EQ(cpu.l2_cache, "512 KB");
    // The AMD tree has a sysfs cache folder, so ApplyCpuCacheSizes overwrites the L3 figure that
    // CPUID gave.
    EXPECT_EQ(cpu.l3_cache, "8 MB");
    EXPECT_EQ(cpu.socket_designation, "Unknown");  // no firmware tables: no socket type
    EXPECT_EQ(cpu.sockets, 1);                     // but the kernel's topology counts the socket
    EXPECT_EQ(cpu.manufacturing_process, "7nm (TSMC)");
    EXPECT_EQ(cpu.die_size, "81mm\u00b2");
    EXPECT_EQ(cpu.stepping, "Family 25 Model 33 Stepping 0");
    EXPECT_EQ(cpu.p_states, "AMD PowerNow! supported");  // no cpufreq in this tree
    EXPECT_EQ(cpu.turbo_boost_status, "AMD Turbo Core supported, Precision Boost available");
    EXPECT_TRUE(cpu.core_usages.empty());
    EXPECT_EQ(cpu.base_frequency, 0.0);
}

TEST(CpuInfoBuild, MissingAndTruncatedSourcesFallBack) {
    const FakeCpuid none;  // no CPUID leaves at all
    // With no CPUID leaves, only what the truncated /proc/cpuinfo holds reaches the record; every
    // power and cache field falls back to its default text.
    const CpuInfo truncated = GetCpuInfoFromMonitor({}, nullptr, {&none, kFixtures + "truncated"});
    EXPECT_EQ(truncated.name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    EXPECT_EQ(truncated.threads, 2u);  // two processor entries before the cut, no sysfs
    EXPECT_EQ(truncated.cores, 1);
    EXPECT_EQ(truncated.l1_cache, "N/A");
    EXPECT_EQ(truncated.c_states, "Basic C-states (C0, C1)");
    EXPECT_EQ(truncated.p_states, "Basic P-states available");
    EXPECT_EQ(truncated.turbo_boost_status, "No turbo mode detected");
    EXPECT_EQ(truncated.socket_designation, "Unknown");  // model 79 is not in the identifier rules

    // A root that does not exist still yields a record: cores falls back to 1, while threads and
    // sockets stay 0.
    const CpuInfo missing = GetCpuInfoFromMonitor({}, nullptr, {&none, kFixtures + "does-not-exist"});
    EXPECT_EQ(missing.name, "");
    EXPECT_EQ(missing.threads, 0u);
    EXPECT_EQ(missing.cores, 1);
    EXPECT_EQ(missing.socket_designation, "Unknown");
    EXPECT_EQ(missing.sockets, 0);  // not known, not invented
    EXPECT_EQ(missing.die_size, "");
    EXPECT_EQ(missing.data_source, DataSource::LHM);
}

TEST(CpuTopologyParse, CpuInfoAndCpuLists) {
    // Vendor and model come from the first processor entry, while processor_count counts every
    // entry, including the second one with a different vendor.
    const auto info = platform::ParseCpuInfo(
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\nmodel name\t: X\n"
        "stepping\t: 10\n\nprocessor\t: 1\nvendor_id\t: Other\nmodel\t\t: 1\n");
    EXPECT_EQ(info.vendor_id, "GenuineIntel");
    EXPECT_EQ(info.model, 158);
    EXPECT_EQ(info.processor_count, 2u);
    EXPECT_EQ(platform::CpuIdentifierText(info), "Intel64 Family 6 Model 158 Stepping 10, GenuineIntel");
    // Without vendor or family lines the identifier text is empty rather than partly filled.
    EXPECT_EQ(platform::CpuIdentifierText(platform::ParseCpuInfo("model name: Y\n")), "");

    // "cpu MHz" by processor number, whatever order the entries come in.
    const auto clocks = platform::ParseCpuInfo(
        "processor\t: 2\ncpu MHz\t\t: 1996.250\n\nprocessor\t: 0\ncpu MHz\t\t: 2600.000\n\n"
        "processor\t: 1\ncpu MHz\t\t: fast\n");
    // Entries are placed by their processor number, not file order, and the unparsable "fast"
    // clock becomes 0.
    EXPECT_EQ(clocks.mhz, (std::vector<double>{2600.0, 0.0, 1996.25}));
    EXPECT_TRUE(info.mhz.empty());

    const std::vector<std::pair<std::string, std::uint32_t>> lists = {
        {"0-3,5,7-8\n", 7}, {"0", 1}, {"", 0}, {"3-1", 0}, {"a", 0}, {"0-", 0}};
    for (const auto& [text, count] : lists) EXPECT_EQ(platform::CountCpuList(text), count) << text;
}

TEST(CpuTopologyParse, CacheSizesFromSysfs) {
    const auto amd = platform::ReadCpuCacheSizes(kFixtures + "amd");
    ASSERT_TRUE(amd);
    EXPECT_EQ(amd->l1_data_kb, 32);
    EXPECT_EQ(amd->l1_instruction_kb, 32);
    EXPECT_EQ(amd->l2_kb, 512);
    EXPECT_EQ(amd->l3_kb, 8192);
    // The Intel tree has no cache folder, so the reader returns empty and the CPUID texts stand.
    EXPECT_FALSE(platform::ReadCpuCacheSizes(kFixtures + "intel"));

    struct Case {
        platform::CpuCacheSizes sizes;
        const char *l1, *l2, *l3;
    };
    const std::vector<Case> cases = {
        {{48, 32, 0, 2048, 0}, "32 KB I + 48 KB D", "2 MB", "N/A"},  // no L3 on this machine
        {{0, 0, 64, 0, 0}, "64 KB", "N/A", "N/A"},
        {{0, 0, 0, 0, 491520}, "N/A", "N/A", "480 MB"},
    };
    for (const auto& c : cases) {
        CpuInfo info;
        info.l1_cache = info.l2_cache = info.l3_cache = "from CPUID";
        ApplyCpuCacheSizes(info, c.sizes);
        EXPECT_EQ(info.l1_cache, c.l1);
        EXPECT_EQ(info.l2_cache, c.l2);
        EXPECT_EQ(info.l3_cache, c.l3);
    }
}

TEST(CpuModelTables, CacheSizeText) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "N/A"}, {512, "512 KB"}, {1023, "1023 KB"}, {1024, "1 MB"}, {1536, "1536 KB"}, {16384, "16 MB"}};
    for (const auto& [kb, text] : cases) EXPECT_EQ(FormatCacheSize(kb), text) << kb;
}

// AMD's cache leaves: the deterministic leaf 0x8000001D when it lists caches, else the legacy
// leaves, whose sizes count only beside an associativity that describes them.
TEST(CpuCaches, AmdLeavesOnlyWherePlausible) {
    struct Case {
        const char* name;
        // Subleaf number paired with its registers; an empty list leaves leaf 0x8000001D unset.
        std::vector<std::pair<std::uint32_t, platform::CpuidRegs>> subleaves;  // of 0x8000001D
        platform::CpuidRegs legacy5, legacy6;
        const char *l1, *l2, *l3;
    };
    // Zen 3: 32 KB + 32 KB L1 (8-way, 64 sets), 512 KB L2 (8-way), 32 MB L3 (16-way).
    const std::vector<std::pair<std::uint32_t, platform::CpuidRegs>> zen3 = {
        {0, {0x21, (7u << 22) | 63u, 63, 0}},
        {1, {0x22, (7u << 22) | 63u, 63, 0}},
        {2, {0x43, (7u << 22) | 63u, 1023, 0}},
        {3, {0x63, (15u << 22) | 63u, 32767, 0}},
    };
    const std::vector<Case> cases = {
        // The leaves of an 8-CPU guest of a hypervisor: 0x8000001D empty, 508 MB of L3 claimed
        // with its associativity deferred to that empty leaf.
        {"hypervisor guest",
         {},
         {0xff60ff40, 0xff60ff40, 0x300c0140, 0x20080140},
         {0x40802040, 0x60804040, 0x04006140, 0x0fe09140},
         "32 KB I + 48 KB D",
         "1 MB",
         "Unknown"},
        {"own leaf",
         zen3,
         {0, 0, 0x300c0140, 0x20080140},
         {0, 0, 0x04006140, 0x0fe09140},
         "32 KB I + 32 KB (Data)",
         "512 KB",
         "32 MB"},
        // An older processor without the leaf: 6 MB L3, 48-way (associativity code 0xB).
        {"legacy",
         {},
         {0, 0, 64u << 24, 64u << 24},
         {0, 0, (512u << 16) | 0x6000u, (12u << 18) | 0xB000u},
         "64 KB I + 64 KB D",
         "512 KB",
         "6 MB"},
        {"no L3",
         {},
         {0, 0, 64u << 24, 64u << 24},
         {0, 0, (512u << 16) | 0x6000u, 0},
         "64 KB I + 64 KB D",
         "512 KB",
         "N/A"},
    };
    for (const auto& c : cases) {
        FakeCpuid cpuid;
        cpuid.SetVendor(0x10, "AuthenticAMD");
        // Extended maximum leaf high enough for 0x8000001D to be consulted in every case.
        cpuid.Set(0x80000000, {0x80000021, 0, 0, 0});
        cpuid.Set(0x80000005, c.legacy5);
        cpuid.Set(0x80000006, c.legacy6);
        for (const auto& [sub, regs] : c.subleaves) cpuid.Set(0x8000001D, sub, regs);
        CpuInfo info;
        DescribeCpuCaches(info, cpuid);
        EXPECT_EQ(info.l1_cache, c.l1) << c.name;
        EXPECT_EQ(info.l2_cache, c.l2) << c.name;
        EXPECT_EQ(info.l3_cache, c.l3) << c.name;
    }
}

TEST(CpuSensors, LoadFiguresAreNotSensorReadings) {
    auto reading = [](const char* type) {
        LHMSensorData s;
        s.Type = type;
        return s;
    };
    // A virtual machine without hwmon: the sidecar's nine loads come from /proc/stat.
    EXPECT_EQ(CountCpuSensorReadings(std::vector<LHMSensorData>(9, reading("Load"))), 0u);
    // Of six readings, only Load is excluded, so the count is 5.
    EXPECT_EQ(CountCpuSensorReadings({reading("Load"), reading("Temperature"), reading("Clock"),
                                      reading("Power"), reading("Voltage"), reading("Fan")}),
              5u);
}

TEST(CpuModelTables, ProcessNodeAndDieSize) {
    struct Case {
        std::string name, process, die;
    };
    // The process and die tables match independently, so a name can hit one table and miss the
    // other, as the 10700, 9900K and 3600 rows show.
    const std::vector<Case> cases = {
        {"12th Gen Intel(R) Core(TM) i7-12700K", "Intel 7 (10nm)", "215mm\u00b2"},
        {"Intel(R) Core(TM) i5-12600 CPU", "Intel 7 (10nm)", "215mm\u00b2"},
        {"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz", "Unknown", "206mm\u00b2"},
        {"Intel(R) Core(TM) i9-9900K CPU (Coffee Lake)", "14nm++", ""},
        {"AMD Ryzen 9 5950X 16-Core Processor", "7nm (TSMC)", "2x 81mm\u00b2"},
        {"AMD Ryzen 9 7950X 16-Core Processor", "5nm (TSMC)", "2x 71mm\u00b2"},
        {"AMD Ryzen 5 3600 6-Core Processor", "Unknown", "74mm\u00b2"},
        {"AMD Ryzen 5 PRO 4650G with Zen 2 cores", "7nm (TSMC)", ""},
        {"AMD Athlon 3000G with Radeon Vega Graphics", "7nm (TSMC)", ""},
        {"AMD EPYC", "Unknown", ""},
    };
    for (const auto& c : cases) {
        CpuInfo info;
        info.name = c.name;
        EXPECT_EQ(LookupCpuManufacturingProcess(info), c.process) << c.name;
        EXPECT_EQ(LookupCpuDieSize(info), c.die) << c.name;
    }
}

TEST(CpuModelTables, SignatureAndSocket) {
    FakeCpuid a;
    a.Set(1, {Signature(15, 10, 2, 1, 2), 0, 0, 0});
    EXPECT_EQ(DescribeCpuSignature(a), "Family 25 Model 33 Stepping 2");
    FakeCpuid b;
    b.Set(1, {Signature(6, 0, 9, 14, 10), 0, 0, 0});
    EXPECT_EQ(DescribeCpuSignature(b), "Family 6 Model 158 Stepping 10");

    struct Case {
        std::string identifier;
        const char* vendor;
        std::uint32_t family, model;  // family below 16 only
        std::string socket;
    };
    // Splits a family above 15 into base 15 plus extended family, and splits the model into
    // extended and base nibbles, so family 25 model 160 becomes base 15, extended 10, extended
    // model 0xA, model 0.
    auto eax = [](std::uint32_t family, std::uint32_t model) {
        const std::uint32_t base = family > 15 ? 15 : family;
        return Signature(base, family - base, model >> 4, model & 0xF, 0);
    };
    const std::vector<Case> cases = {
        // The identifier decides without CPUID (the vendor here would say otherwise).
        {"Intel64 Family 6 Model 151 Stepping 2, GenuineIntel", "AuthenticAMD", 25, 33, "LGA1700"},
        {"Intel64 Family 6 Model 158 Stepping 10, GenuineIntel", "AuthenticAMD", 25, 33, "LGA1151"},
        {"Intel64 Family 6 Model 154 Stepping 3, GenuineIntel", "GenuineIntel", 6, 154, "LGA1700"},
        {"", "GenuineIntel", 6, 85, "LGA2066"},
        {"", "GenuineIntel", 6, 80, "LGA2011-3"},
        {"", "GenuineIntel", 6, 60, "Intel Socket"},
        {"", "GenuineIntel", 15, 4, "Intel Socket"},
        {"AMD64 Family 25 Model 97 Stepping 2, AuthenticAMD", "AuthenticAMD", 25, 97, "AM4"},
        {"", "AuthenticAMD", 25, 160, "AM5"},
        {"", "AuthenticAMD", 25, 150, "AMD Socket"},
        {"", "AuthenticAMD", 23, 113, "AM4"},
        {"", "AuthenticAMD", 21, 2, "AM3+"},
        {"", "AuthenticAMD", 26, 2, "AMD Socket"},
        {"", "CentaurHauls", 6, 15, "Unknown"},
    };
    for (const auto& c : cases) {
        FakeCpuid cpuid;
        cpuid.SetVendor(0x10, c.vendor);
        cpuid.Set(1, {eax(c.family, c.model), 0, 0, 0});
        EXPECT_EQ(DetectCpuSocket(c.identifier, cpuid), c.socket)
            << c.identifier << " " << c.family << "/" << c.model;
    }
}

TEST(CpuPowerFeatures, LeavesAndFallbacks) {
    {
        FakeCpuid c;
        c.SetVendor(6, "GenuineIntel");
        // Without the Intel turbo flag or a cpufreq folder in the tree, the P-state text falls
        // back to the basic wording.
        c.Set(5, {0, 0, 0x2, 0});
        CpuInfo info;
        DetectCpuPowerFeatures(info, c, kFixtures + "amd");  // no cpufreq there
        EXPECT_EQ(info.c_states, "C2 supported");
        EXPECT_EQ(info.p_states, "Basic P-states available");
    }
    {
        FakeCpuid c;
        // A maximum leaf of 4 puts leaves 5 and 6 out of reach, so every power field takes its
        // fallback, and turbo is off.
        c.SetVendor(4, "GenuineIntel");
        CpuInfo info;
        DetectCpuPowerFeatures(info, c, kFixtures + "amd");
        EXPECT_EQ(info.c_states, "Basic C-states (C0, C1)");
        EXPECT_EQ(info.p_states, "Basic P-states available");
        EXPECT_EQ(info.turbo_boost_status, "No turbo mode detected");
        EXPECT_FALSE(info.turbo_boost_enabled);
    }
    {
        FakeCpuid c;
        c.SetVendor(6, "AuthenticAMD");
        c.Set(0x80000000, {0x80000007, 0, 0, 0});
        // Bit 9 of 0x80000007 EDX on its own gives just the Turbo Core text.
        c.Set(0x80000007, {0, 0, 0, 1u << 9});
        CpuInfo info;
        // The throttling text comes from the Intel fixture tree, whatever the vendor, and replaces
        // the basic P-state wording.
        DetectCpuPowerFeatures(info, c, kFixtures + "intel");
        EXPECT_EQ(info.turbo_boost_status, "AMD Turbo Core supported");
        EXPECT_EQ(info.p_states, "Processor throttling available, Min throttle: 17%");
    }
}

// Builds a sidecar reading with only type, name and value set.
LHMSensorData Sensor(const std::string& type, const std::string& name, double value) {
    LHMSensorData s;
    s.Type = type;
    s.Name = name;
    s.Value = value;
    return s;
}

TEST(CpuSensors, TemperatureVoltagePowerAndCoreNumbers) {
    CpuInfo info;
    info.cores = 12;
    AllSensorData data;
    data.cpu = {Sensor("Temperature", "CPU Package", 61),  Sensor("Temperature", "CPU Core #1", 40),
                Sensor("Temperature", "CPU Core #10", 50), Sensor("Temperature", "CPU Core #12", 52),
                Sensor("Voltage", "CPU Core", 1.2),        Sensor("Power", "CPU Package", 65),
                Sensor("Power", "CPU Cores", 40)};
    ApplyCpuSensors(info, data);
    // "CPU Core #12" is the last temperature whose name holds "CPU".
    EXPECT_EQ(info.temperature, 52);
    ASSERT_EQ(info.core_temperatures.size(), 12u);
    EXPECT_EQ(info.core_temperatures[0], 40);  // not overwritten by cores 10 and 12
    EXPECT_EQ(info.core_temperatures[9], 50);
    EXPECT_EQ(info.core_temperatures[11], 52);
    EXPECT_EQ(info.core_temperatures[1], 0.0);
    EXPECT_EQ(info.voltage, 1.2);
    // Both power readings hold "CPU"; the later "CPU Cores" value is the one kept.
    EXPECT_EQ(info.power, 40);
}

TEST(CpuSensors, LoadReplacesOnlyDistinctValuesInsideTheOpenRange) {
    CpuInfo info;
    info.cores = 4;
    info.core_usages = {5, 6, 7, 8};
    AllSensorData data;
    data.cpu = {Sensor("Load", "CPU Core #1", 37.5),  Sensor("Load", "CPU Core #2", 37.5),
                Sensor("Load", "CPU Core #3", 100.0), Sensor("Load", "CPU Core #4", 0.0),
                Sensor("Load", "CPU Core #5", 50.0),  Sensor("Load", "CPU Core #1 Extra", 90.0)};
    ApplyCpuSensors(info, data);
    // Only core 1 changes: core 2 repeats 37.5, 100 and 0 sit on the range edges, core 5 is past
    // four cores, and the "Extra" name does not match core 1.
    EXPECT_EQ(info.core_usages, (std::vector<double>{37.5, 6, 7, 8}));
}

TEST(CpuSensors, ClocksPerCoreAndSummaryCorrection) {
    {
        CpuInfo info;
        info.cores = 8;
        info.core_frequencies = std::vector<double>(8, 3600);
        info.base_frequency = 3600;
        AllSensorData data;
        data.cpu = {Sensor("Clock", "Cores (Average)", 4650)};
        ApplyCpuSensors(info, data);
        // Clocks flat at the base frequency are replaced everywhere by the "Cores (Average)"
        // reading.
        EXPECT_EQ(info.core_frequencies, std::vector<double>(8, 4650));
    }
    {
        CpuInfo info;
        info.cores = 8;
        info.core_frequencies = std::vector<double>(8, 3600);
        info.core_frequencies[3] = 3650;
        info.base_frequency = 3650;
        info.core_frequencies[0] = 3550;  // not flat around the base any more
        AllSensorData data;
        data.cpu = {Sensor("Clock", "Cores (Average)", 4650)};
        ApplyCpuSensors(info, data);
        EXPECT_EQ(info.core_frequencies, std::vector<double>(8, 4650));  // raised after the walk
    }
    {
        CpuInfo info;
        info.cores = 8;
        info.core_frequencies = std::vector<double>(8, 1000);
        AllSensorData data;
        data.cpu = {Sensor("Clock", "Core #0", 4000), Sensor("Clock", "Core #2", 4200),
                    Sensor("Clock", "Core #9", 4900), Sensor("Clock", "Core #99999999999999", 1)};
        ApplyCpuSensors(info, data);
        EXPECT_EQ(info.core_frequencies[0], 4000);
        EXPECT_EQ(info.core_frequencies[1], 4200);
        EXPECT_EQ(info.core_frequencies[7], 1000);
    }
}

TEST(CpuSensors, FanPrefersCpuNamedThenLargest) {
    CpuInfo info;
    AllSensorData data;
    data.motherboard = {Sensor("Fan", "CPU Fan", 0), Sensor("Fan", "System Fan #2", 812.7),
                        Sensor("Fan", "System Fan #1", 640), Sensor("Temperature", "CPU", 3000)};
    ApplyCpuSensors(info, data);
    // The CPU-named fan reads 0 and is passed over; the largest other fan, 812.7, is truncated to
    // 812, and the "CPU" temperature is ignored because it is not a Fan.
    EXPECT_EQ(info.fan_rpm, 812);
    data.motherboard.push_back(Sensor("Fan", "CPU Optional", 1500.9));
    ApplyCpuSensors(info, data);
    // A nonzero CPU-named fan wins over larger or smaller system fans, truncated to 1500.
    EXPECT_EQ(info.fan_rpm, 1500);
}

}  // namespace
}  // namespace korvalis::hardware
