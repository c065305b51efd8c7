/*
 * Tests the GPU record builder and the driver lookup, using hand-built sensor snapshots and a
 * fixture DRM tree. Gpu makes one reading, and Snapshot places a list of readings in the gpu part
 * of a shared snapshot. GetGpuInfoFromMonitor receives that snapshot with a GpuLoadMaxima that a
 * test either creates fresh or reuses across builds. Builds point the driver lookup at a directory
 * that does not exist, while the GpuDriver tests read adapters from the fixture tree and parse PCI
 * name text directly.
 */
#include "Core/hardware-monitoring/inventory/gpu_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvalis::hardware {
namespace {

// Fixture tree read by platform::ListGpuAdapters; the test below expects three cards in it.
const std::string kGpuTree = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/gpu";
// A path that does not exist, so driver lookups during builds find no adapter and show the
// fallback wording.
const std::string kEmptyTree = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/does-not-exist";

// Sets only the four fields the builder reads.
LHMSensorData Gpu(const std::string& hardware, const std::string& type, const std::string& name,
                  double value) {
    LHMSensorData s;
    s.Hardware = hardware;
    s.Type = type;
    s.Name = name;
    s.Value = value;
    return s;
}

// Fills only the gpu list; every other part of the snapshot keeps its defaults.
SensorSnapshot Snapshot(std::vector<LHMSensorData> gpu) {
    auto data = std::make_shared<AllSensorData>();
    data->gpu = std::move(gpu);
    return data;
}

TEST(GpuInfoBuild, NotDetectedWithoutSidecarOrSensors) {
    GpuLoadMaxima maxima;
    // The status says what is known, in words, and names no other platform's sensor library.
    const std::pair<SensorSnapshot, std::string> cases[] = {
        {SensorSnapshot{}, "No GPU readings: the sensor sidecar is not running"},
        {Snapshot({}), "No GPU found"},
    };
    for (const auto& [s, status] : cases) {
        const GpuInfo gpu = GetGpuInfoFromMonitor(s, maxima, kEmptyTree);
        EXPECT_EQ(gpu.name, "GPU Not Detected");
        EXPECT_FALSE(gpu.driver_installed);
        EXPECT_EQ(gpu.driver_status_message, status);
        EXPECT_EQ(gpu.usage_percent, 0.0);
        EXPECT_TRUE(gpu.fans.empty());
        EXPECT_EQ(gpu.data_source, DataSource::Unknown);
    }
}

TEST(GpuInfoBuild, DiscreteAdapterFromSensors) {
    const std::string hw = "NVIDIA GeForce RTX 4070";
    GpuLoadMaxima maxima;
    // Fan 2 is listed before fan 1, and "Pump Fan" is not a GPU fan, which tests both the ordering
    // and the filtering of the fan table.
    const GpuInfo gpu = GetGpuInfoFromMonitor(Snapshot({Gpu(hw, "Temperature", "GPU Core", 55),
                                                        Gpu(hw, "Temperature", "GPU Hot Spot", 68),
                                                        Gpu(hw, "Load", "GPU Core", 40),
                                                        Gpu(hw, "Load", "GPU Memory", 90),
                                                        Gpu(hw, "Load", "GPU Video Engine", 12),
                                                        Gpu(hw, "Load", "GPU Bus", 3),
                                                        Gpu(hw, "Load", "GPU PCIe Rx", 7),
                                                        Gpu(hw, "Clock", "GPU Core", 2475),
                                                        Gpu(hw, "Clock", "GPU Memory", 10501),
                                                        Gpu(hw, "Clock", "GPU Shader", 2600),
                                                        Gpu(hw, "SmallData", "GPU Memory Total", 8192),
                                                        Gpu(hw, "SmallData", "GPU Memory Used", 2048),
                                                        Gpu(hw, "SmallData", "GPU Memory Free", 6144),
                                                        Gpu(hw, "Power", "GPU Package", 180.5),
                                                        Gpu(hw, "Voltage", "GPU Core", 1.05),
                                                        Gpu(hw, "Fan", "GPU Fan 2", 1400.9),
                                                        Gpu(hw, "Control", "GPU Fan 2", 41),
                                                        Gpu(hw, "Fan", "GPU Fan 1", 1350),
                                                        Gpu(hw, "Control", "GPU Fan 1", 40),
                                                        Gpu(hw, "Fan", "Pump Fan", 900)}),
                                              maxima, kEmptyTree);
    EXPECT_EQ(gpu.name, hw);
    EXPECT_EQ(gpu.temperature, 55);
    EXPECT_EQ(gpu.hot_spot_temperature, 68);
    EXPECT_EQ(gpu.usage_percent, 40);
    EXPECT_EQ(gpu.memory_load_percent, 25.0);  // from used / total, not the load sensor
    EXPECT_EQ(gpu.video_engine_load_percent, 12);
    // "GPU Bus" matches no load branch, so 7 comes from "GPU PCIe Rx".
    EXPECT_EQ(gpu.bus_interface_load_percent, 7);
    EXPECT_EQ(gpu.core_clock, 2475);
    EXPECT_EQ(gpu.shader_clock, 2600);
    EXPECT_EQ(gpu.vram_total_mb, 8192);
    EXPECT_EQ(gpu.vram_free_mb, 6144);
    EXPECT_EQ(gpu.power, 180.5);
    ASSERT_EQ(gpu.fans.size(), 2u);  // "Pump Fan" is not a "GPU Fan"
    // Fans come out in name order even though the readings list fan 2 first.
    EXPECT_EQ(gpu.fans[0].rpm, 1350);
    EXPECT_EQ(gpu.fans[0].percent, 40);
    // The 1400.9 rpm reading is truncated to 1400 by the integer conversion.
    EXPECT_EQ(gpu.fans[1].rpm, 1400);
    EXPECT_EQ(gpu.fan_rpm, 1350);
    EXPECT_EQ(gpu.fan_percent, 40);
    EXPECT_EQ(gpu.vram_type, "GDDR6X");
    // No bus-width reading, so the "RTX 4070" group supplies 256.
    EXPECT_EQ(gpu.bus_width, 256);
    EXPECT_EQ(gpu.pcie_generation, 4);
    EXPECT_EQ(gpu.pcie_lanes, 16);
    EXPECT_EQ(gpu.vendor_name, "NVIDIA");
    // The missing tree yields no adapters, so the vendor fallback wording appears.
    EXPECT_EQ(gpu.driver_version, "NVIDIA Driver (version not detected)");
    // A fresh maxima object, so the maximum equals this build's load.
    EXPECT_EQ(gpu.bus_interface_load_max_percent, 7);
    EXPECT_TRUE(gpu.driver_installed);
    EXPECT_EQ(gpu.data_source, DataSource::LHM);
}

TEST(GpuInfoBuild, TablesAndPlaceholdersForSilentAdapters) {
    GpuLoadMaxima maxima;
    // A single load reading leaves every other field unreported, so the name tables and
    // placeholders fill them in.
    const GpuInfo gtx = GetGpuInfoFromMonitor(
        Snapshot({Gpu("NVIDIA GeForce GTX 1660", "Load", "GPU Core", 5)}), maxima, kEmptyTree);
    // "GTX 16" selects GDDR5; the name is in no bus-width group, so it gets the 256 default, and
    // generation 3.
    EXPECT_EQ(gtx.vram_type, "GDDR5");
    EXPECT_EQ(gtx.bus_width, 256);
    EXPECT_EQ(gtx.pcie_generation, 3);
    // A discrete adapter without fan readings gets the two zeroed placeholder fans.
    ASSERT_EQ(gtx.fans.size(), 2u);
    EXPECT_EQ(gtx.fans[0].rpm, 0);
    EXPECT_EQ(gtx.fan_rpm, 0);
    // Neither temperature nor clocks: not available, not zero.
    EXPECT_EQ(gtx.temperature, -1.0);
    EXPECT_EQ(gtx.hot_spot_temperature, -1.0);
    EXPECT_EQ(gtx.core_clock, -1.0);
    EXPECT_EQ(gtx.memory_clock, -1.0);
    EXPECT_EQ(gtx.shader_clock, -1.0);

    const GpuInfo amd = GetGpuInfoFromMonitor(
        Snapshot({Gpu("AMD Radeon RX 7900 XTX", "Data", "GPU PCIe Link Width", 8)}), maxima, kEmptyTree);
    EXPECT_EQ(amd.bus_width, 384);
    EXPECT_EQ(amd.pcie_lanes, 8);
    EXPECT_EQ(amd.vendor_name, "AMD");

    const GpuInfo other =
        GetGpuInfoFromMonitor(Snapshot({Gpu("Matrox G200", "Load", "GPU Core", 1)}), maxima, kEmptyTree);
    EXPECT_EQ(other.vendor_name, "Other GPU");
    EXPECT_EQ(other.vram_type, "Unknown");
    EXPECT_EQ(other.driver_version, "Unknown Driver");
}

TEST(GpuInfoBuild, IntegratedAdapterMarksMissingFiguresUnavailable) {
    GpuLoadMaxima maxima;
    // "Intel" together with "UHD" marks the adapter as integrated.
    const GpuInfo gpu =
        GetGpuInfoFromMonitor(Snapshot({Gpu("Intel(R) UHD Graphics 770", "Load", "D3D 3D", 14),
                                        Gpu("Intel(R) UHD Graphics 770", "Power", "GPU Power", 3)}),
                              maxima, kEmptyTree);
    EXPECT_EQ(gpu.vram_type, "System Memory");
    EXPECT_TRUE(gpu.fans.empty());
    // A "D3D 3D" load sets usage.
    EXPECT_EQ(gpu.usage_percent, 14);
    // Total was never reported, so total, used and free all become -1.
    EXPECT_EQ(gpu.vram_total_mb, -1);
    EXPECT_EQ(gpu.vram_used_mb, -1);
    EXPECT_EQ(gpu.bus_width, -1);
    EXPECT_EQ(gpu.pcie_lanes, -1);
    EXPECT_EQ(gpu.temperature, -1.0);
    EXPECT_EQ(gpu.memory_controller_load_percent, -1.0);
    // Power is not among the fields turned to -1, so the reported 3 stays.
    EXPECT_EQ(gpu.power, 3);
    EXPECT_EQ(gpu.vendor_name, "Intel");
    EXPECT_EQ(gpu.bus_interface_load_max_percent, 0.0);  // -1 never lowers the maximum
}

TEST(GpuInfoBuild, LoadMaximaOnlyRise) {
    GpuLoadMaxima maxima;
    const std::string hw = "AMD Radeon RX 6800";
    // Both builds share one maxima object, so the second build sees the peaks from the first.
    auto build = [&](double bus, double video) {
        return GetGpuInfoFromMonitor(
            Snapshot({Gpu(hw, "Load", "GPU Bus Interface", bus), Gpu(hw, "Load", "GPU Video Decode", video)}),
            maxima, kEmptyTree);
    };
    // The first build sets the bus maximum to 80 and the video maximum to 20.
    EXPECT_EQ(build(80, 20).bus_interface_load_max_percent, 80);
    // Bus load falls to 10 while its maximum stays 80; video load 30 raises its maximum above 20.
    const GpuInfo later = build(10, 30);
    EXPECT_EQ(later.bus_interface_load_percent, 10);
    EXPECT_EQ(later.bus_interface_load_max_percent, 80);
    EXPECT_EQ(later.video_engine_load_max_percent, 30);
}

TEST(GpuDriver, VersionFromDrmAdaptersOfTheVendor) {
    // The lookups below use these adapters in this order.
    const auto adapters = platform::ListGpuAdapters(kGpuTree);
    ASSERT_EQ(adapters.size(), 3u);  // card0..card2; the connector entry is not a card
    EXPECT_EQ(adapters[0].driver, "amdgpu");
    EXPECT_EQ(adapters[0].vendor_name, "Advanced Micro Devices, Inc. [AMD/ATI]");
    EXPECT_EQ(adapters[0].device_name, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(adapters[0].vram_total_bytes, 17163091968u);
    EXPECT_EQ(adapters[1].driver_version, "535.54.03");

    // The filter admits only adapters whose vendor id matches; the matching one with a version
    // gives "nvidia 535.54.03".
    EXPECT_EQ(GetGpuDriverVersion("NVIDIA", adapters), "nvidia 535.54.03");
    // No adapter that passes the filter carries a version, so the vendor fallback wording is
    // returned.
    EXPECT_EQ(GetGpuDriverVersion("AMD", adapters), "AMD Driver (version not detected)");
    // An empty vendor turns the filter off; adapters[0] yields nothing here, so the first adapter
    // that has a version wins.
    EXPECT_EQ(GetGpuDriverVersion("", adapters), "nvidia 535.54.03");
    // With no adapters and no vendor, the result stays "Unknown Driver".
    EXPECT_EQ(GetGpuDriverVersion("", {}), "Unknown Driver");
    // Its vendor id would fail the vendor check, but it has no driver name, so the check is
    // skipped and only the version is returned.
    platform::GpuAdapter unbound;
    unbound.vendor_id = 0x1002;
    unbound.driver_version = "1.0";
    EXPECT_EQ(GetGpuDriverVersion("Intel", {unbound}), "1.0");  // no driver name to compare: accepted
}

TEST(GpuDriver, PciNameLookup) {
    // Unindented vendor lines, tab-indented device lines under them, a doubly indented line, a
    // line starting with "C", and a leading comment line.
    const std::string ids =
        "# comment\n8086  Intel Corporation\n\t15bc  Ethernet Connection (7) I219-V\n\t\t8086 0001  Sub\n"
        "10de  NVIDIA Corporation\n\t2484  GA104\nC 00  Unclassified\n\t00  Non-VGA\n";
    // Looks up a vendor alone, then a vendor with a device listed under it.
    EXPECT_EQ(platform::LookupPciName(ids, 0x8086).value_or("?"), "Intel Corporation");
    EXPECT_EQ(platform::LookupPciName(ids, 0x8086, 0x15bc).value_or("?"), "Ethernet Connection (7) I219-V");
    // This device id appears only under the next vendor, so it does not match here.
    EXPECT_FALSE(platform::LookupPciName(ids, 0x8086, 0x2484));  // a device of the next vendor
    EXPECT_FALSE(platform::LookupPciName(ids, 0x1234));
    // An unknown vendor and empty text both give no name.
    EXPECT_FALSE(platform::LookupPciName("", 0x8086));
}

}  // namespace
}  // namespace korvalis::hardware
