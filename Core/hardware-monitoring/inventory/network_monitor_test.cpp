/*
 * Tests the adapter monitor and the platform sources beneath it. The first tests cover the parsers
 * and the Linux reader against a fixture tree laid out like /proc, /etc and /sys, and DHCP lease
 * detection. The rest build NetworkMonitor from fake adapters, a fake pinger and a clock lambda
 * whose value the test steps by hand. In the rate tests each expected figure is a counter delta
 * divided by that stepped interval. The pinger tests use the real pinger and skip when the
 * environment allows outside traffic or the echo fails with a socket error.
 */
#include "Core/hardware-monitoring/inventory/network_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_net_adapters.h"
#include "platform/files.h"
#include "platform/net_adapters.h"
#include "platform/pinger.h"

namespace korvalis::hardware {
namespace {

// Root of the fixture tree; the Linux reader is given this path in place of the filesystem root,
// so it reads the fixture's proc, etc and sys files.
const std::string kNet = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/net";
// The monitor's clock counts nanoseconds, so the tests step time in multiples of this.
constexpr std::int64_t kSecond = 1'000'000'000;

// Only the default route's interface and gateway come back; a route file holding just its header
// gives an empty list.
TEST(NetSources, RouteResolvConfAndTypes) {
    const auto gateways =
        platform::ParseDefaultGateways(platform::ReadFileBounded(kNet + "/proc/net/route").value_or(""));
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0], (std::pair<std::string, std::string>{"eth0", "192.168.1.1"}));
    EXPECT_TRUE(platform::ParseDefaultGateways("Iface\tDestination\n").empty());
    EXPECT_EQ(
        platform::ParseResolvConfIPv4(platform::ReadFileBounded(kNet + "/etc/resolv.conf").value_or("")),
        (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));

    // Each entry is a hardware code, the wireless flag and the expected interface type. The same
    // code 1 maps to a different type when the wireless flag is set.
    const std::vector<std::tuple<unsigned, bool, std::uint32_t>> types = {
        {1, false, 6},       {1, true, 71},     {772, false, 24}, {512, false, 23},
        {65534, false, 131}, {776, false, 131}, {801, false, 71}, {32, false, 1}};
    for (const auto& [arphrd, wireless, type] : types)
        EXPECT_EQ(platform::IfTypeFromArphrd(arphrd, wireless), type) << arphrd;
    // The empty string maps to the same code as "unknown".
    const std::vector<std::pair<std::string, std::uint32_t>> states = {
        {"up", 1},      {"down", 2},       {"testing", 3},        {"unknown", 4},
        {"dormant", 5}, {"notpresent", 6}, {"lowerlayerdown", 7}, {"", 4}};
    for (const auto& [text, code] : states) EXPECT_EQ(platform::OperStatusFromText(text), code) << text;
}

// The fixture holds five interfaces, listed in this order. Loopback and the tunnel appear here
// because the raw list filters nothing.
TEST(NetSources, SysClassNetTree) {
    auto adapters = platform::MakeLinuxNetAdapters(kNet);
    const auto list = adapters->List();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_EQ(list[0].if_type, platform::kIfTypeLoopback);
    const auto& eth = list[1];
    EXPECT_EQ(eth.name, "eth0");
    EXPECT_EQ(eth.if_type, platform::kIfTypeEthernet);
    EXPECT_EQ(eth.oper_status, 1u);
    EXPECT_EQ(eth.description, "Intel Corporation Ethernet Connection (7) I219-V");
    EXPECT_EQ(eth.ipv4_address, "192.168.1.23");
    EXPECT_EQ(eth.ipv4_prefix_length, 24);
    EXPECT_EQ(eth.ipv4_gateway, "192.168.1.1");
    EXPECT_EQ(eth.dns_servers.size(), 2u);
    EXPECT_TRUE(eth.dhcp_enabled);
    EXPECT_TRUE(eth.has_driver);
    EXPECT_EQ(eth.driver_version, "3.2.6-k");
    EXPECT_EQ(list[2].if_type, platform::kIfTypeWireless);
    EXPECT_EQ(list[3].if_type, platform::kIfTypeTunnel);
    EXPECT_FALSE(list[4].dhcp_enabled);

    // The 64-bit counters in the fixture exceed 2^32, so a value truncated to 32 bits would fail
    // these checks.
    const auto stats = adapters->Stats(2);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->link_speed_bps, 1000000000u);
    EXPECT_EQ(stats->physical_medium, platform::kMedium8023);
    EXPECT_EQ(stats->in_octets, 9876543210123u);
    EXPECT_EQ(stats->out_packets, 4294967301u);
    EXPECT_EQ(stats->mtu, 1500u);
    EXPECT_EQ(adapters->Stats(5)->link_speed_bps, 0u);  // "speed" reads -1 while down
    EXPECT_FALSE(adapters->Stats(99));
}

// After the first read an interface's files stay open: later reads see the files' new values,
// and an interface whose index file names another index counts as gone.
TEST(NetSources, KeptInterfaceFilesAreReadAgainAndDropWhenTheIndexChanges) {
    namespace fs = std::filesystem;
    // The process id in the path keeps parallel runs of the suite from sharing a directory.
    const fs::path root = fs::temp_directory_path() / ("korvalis-net-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::copy(kNet, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path eth = root / "sys/class/net/eth0";
    // Truncating and writing through an r+ handle keeps the same file. A replaced file would leave
    // an open descriptor reading the old content, so this form is what exercises the kept files.
    auto rewrite = [](const fs::path& file, const std::string& text) {
        // In place, as sysfs changes a value: the kept descriptor must see it.
        std::FILE* f = std::fopen(file.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    auto adapters = platform::MakeLinuxNetAdapters(root);
    // The first List and Stats calls open the interface's files; the rewrites below must come
    // after them.
    ASSERT_FALSE(adapters->List().empty());
    ASSERT_TRUE(adapters->Stats(2));
    rewrite(eth / "statistics/rx_bytes", "12345\n");
    rewrite(eth / "operstate", "down\n");
    rewrite(eth / "speed", "100\n");
    auto second = adapters->Stats(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->in_octets, 12345u);
    EXPECT_EQ(second->oper_status, 2u);
    // The speed file is in Mbit/s and the record is in bit/s, so 100 becomes 100,000,000.
    EXPECT_EQ(second->link_speed_bps, 100000000u);
    EXPECT_EQ(second->mtu, 1500u);
    EXPECT_EQ(second->physical_medium, platform::kMedium8023);
    // After eth0's index file reads 7, index 2 no longer resolves and index 7 does.
    rewrite(eth / "ifindex", "7\n");
    EXPECT_FALSE(adapters->Stats(2));
    EXPECT_TRUE(adapters->Stats(7));
    fs::remove_all(root);
}

// DHCP is on where any client keeps a lease for the interface: systemd-networkd by index,
// dhclient in a file per interface or in its one shared file (read once for every adapter).
TEST(NetSources, DhcpLeasesOfEachClient) {
    namespace fs = std::filesystem;
    // Another per-process path, distinct from the one used by the previous test.
    const fs::path root = fs::temp_directory_path() / ("korvalis-dhcp-" + std::to_string(::getpid()));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path under root, text
        std::vector<std::string> with_dhcp;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"networkd lease of index 2", {{"run/systemd/netif/leases/2", "ADDRESS=192.168.1.23\n"}}, {"eth0"}},
        {"dhclient file of its own", {{"var/lib/dhcp/dhclient.wlan0.leases", "lease {}\n"}}, {"wlan0"}},
        {"dhclient shared file",
         {{"var/lib/dhcp/dhclient.leases",
           "lease {\n  interface \"eth0\";\n}\nlease {\n  interface \"wlan0\";\n}\n"}},
         {"eth0", "wlan0"}},
        {"shared file naming no adapter here",
         {{"var/lib/dhcp/dhclient.leases", "lease {\n  interface \"eth9\";\n}\n"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::copy(kNet, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The fixture ships networkd leases; they are deleted so each case sees only the lease
        // files it writes itself.
        fs::remove_all(root / "run/systemd/netif/leases");
        for (const auto& [path, text] : c.files) {
            fs::create_directories((root / path).parent_path());
            ASSERT_TRUE(platform::WriteFileAtomic(root / path, text));
        }
        std::vector<std::string> with_dhcp;
        // A fresh reader per case, so nothing read in an earlier case carries over.
        for (const auto& a : platform::MakeLinuxNetAdapters(root)->List())
            if (a.dhcp_enabled) with_dhcp.push_back(a.name);
        EXPECT_EQ(with_dhcp, c.with_dhcp);
    }
    fs::remove_all(root);
}

// The live Linux reader runs over the fixture, with a pinger that never answers and a clock held
// at 1000 s.
TEST(NetworkMonitorBuild, AdapterRecordsFromTheFixtureTree) {
    auto pinger = std::make_shared<platform::FakePinger>();
    std::int64_t now = 1000 * kSecond;
    NetworkMonitor monitor(std::shared_ptr<platform::NetAdapters>(platform::MakeLinuxNetAdapters(kNet)),
                           pinger, [&] { return now; });
    ASSERT_TRUE(monitor.Initialize());
    const auto adapters = monitor.GetNetworkAdapters();
    ASSERT_EQ(adapters.size(), 3u);  // loopback and the tunnel are left out
    const auto& eth = adapters[0];
    EXPECT_EQ(eth.adapter_name, "eth0");
    EXPECT_EQ(eth.adapter_id, "2");
    EXPECT_EQ(eth.manufacturer, "Intel");
    EXPECT_EQ(eth.model, eth.description);
    EXPECT_EQ(eth.mac_address, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(eth.subnet_mask, "255.255.255.0");
    EXPECT_EQ(eth.default_gateway, "192.168.1.1");
    EXPECT_EQ(eth.connection_type, "Ethernet");
    EXPECT_EQ(eth.physical_medium, "Ethernet (Copper)");
    EXPECT_EQ(eth.connection_state, "Connected");
    EXPECT_EQ(eth.link_speed_mbps, 1000u);
    EXPECT_EQ(eth.duplex_mode, "Full");
    EXPECT_EQ(eth.driver_version, "3.2.6-k");
    EXPECT_EQ(eth.driver_date, "Unknown");
    EXPECT_EQ(eth.packets_sent, 4294967301u);
    EXPECT_EQ(eth.errors_received, 1u);
    EXPECT_EQ(eth.packets_discarded_out, 4u);
    // No probe answered: no figure is made up.
    EXPECT_EQ(eth.latency_ms, 0.0);
    EXPECT_EQ(eth.latency_host, "Unavailable");
    // Probes went to the first public host and then to eth0's fixture gateway, and neither
    // replied.
    EXPECT_EQ(pinger->asked(), (std::vector<std::string>{"1.1.1.1", "192.168.1.1"}));

    const auto& wlan = adapters[1];
    EXPECT_TRUE(wlan.is_wireless);
    EXPECT_EQ(wlan.connection_type, "Wi-Fi");
    EXPECT_EQ(wlan.physical_medium, "Wireless");
    // The wireless interface is dormant, so it is not connected; its latency_host below is empty
    // rather than the unavailable label.
    EXPECT_EQ(wlan.connection_state, "Dormant");
    EXPECT_EQ(wlan.duplex_mode, "N/A (Wireless)");
    EXPECT_EQ(wlan.ip_address, "Not assigned");
    EXPECT_EQ(wlan.driver_version, "Unknown");
    EXPECT_EQ(wlan.latency_host, "");

    const auto& docker = adapters[2];
    EXPECT_EQ(docker.connection_state, "Disconnected");
    EXPECT_EQ(docker.duplex_mode, "Unknown");
    EXPECT_EQ(docker.driver_version, "N/A");
    EXPECT_EQ(docker.latency_ms, 0.0);

    // Converts the internal record into the public one; the checks that follow rely on the
    // header's rule that members of the same name are copied.
    const NetworkAdapterInfo info = ToNetworkAdapterInfo(eth);
    EXPECT_EQ(info.packets_sent, 4294967301u);  // all 64 bits reach the public record
    EXPECT_EQ(info.dns_servers, eth.dns_servers);
    EXPECT_EQ(info.latency_host, "Unavailable");
}

platform::NetAdapterRecord Record(std::uint32_t index, const std::string& name, std::uint32_t type = 6,
                                  std::uint32_t oper = 1,
                                  const std::string& description = "Realtek PCIe GbE") {
    platform::NetAdapterRecord r;
    r.if_index = index;
    r.name = name;
    r.if_type = type;
    r.oper_status = oper;
    r.description = description;
    r.ipv4_gateway = "10.0.0.1";
    return r;
}

// The default link is 100 Mbit/s expressed in bit/s; only the octet counters vary between samples.
platform::NetInterfaceStats Stats(std::uint64_t in, std::uint64_t out, std::uint64_t link_bps = 100000000) {
    platform::NetInterfaceStats s;
    s.if_type = 6;
    s.oper_status = 1;
    s.link_speed_bps = link_bps;
    s.in_octets = in;
    s.out_octets = out;
    return s;
}

// adapters, pinger and now are declared before monitor, so they are built first; the monitor's
// clock reads now through this on every call.
struct Rig {
    std::shared_ptr<platform::FakeNetAdapters> adapters = std::make_shared<platform::FakeNetAdapters>();
    std::shared_ptr<platform::FakePinger> pinger = std::make_shared<platform::FakePinger>();
    std::int64_t now = 50 * kSecond;
    NetworkMonitor monitor{adapters, pinger, [this] { return now; }};
};

// Each 1 s interval turns bytes into Mbit/s as bytes × 8 / 10^6. For example, 250,000 bytes gives
// 2.0, 125,000 gives 1.0 and their sum gives 3.0. Against the 100 Mbit/s link that sum is 3 %.
TEST(NetworkMonitorRates, BandwidthFromCounterDeltas) {
    Rig rig;
    rig.adapters->SetRecords({Record(2, "eth0")});
    rig.adapters->SetStats(2, Stats(2000, 1000));
    // The first sample has no earlier one to compare with, so the rate stays 0.
    rig.monitor.UpdateBandwidth();
    EXPECT_EQ(rig.monitor.GetNetworkAdapters()[0].download_mbps, 0.0);

    rig.now += kSecond;
    rig.adapters->SetStats(2, Stats(2000 + 250000, 1000 + 125000));
    rig.monitor.UpdateBandwidth();
    auto a = rig.monitor.GetNetworkAdapters()[0];
    EXPECT_DOUBLE_EQ(a.download_mbps, 2.0);
    EXPECT_DOUBLE_EQ(a.upload_mbps, 1.0);
    EXPECT_DOUBLE_EQ(a.throughput_mbps, 3.0);
    EXPECT_DOUBLE_EQ(a.network_utilization_percent, 3.0);
    // bytes_received is the raw counter, 2,000 + 250,000, not the delta.
    EXPECT_EQ(a.bytes_received, 252000u);

    // A counter below the stored one (interface reset) gives 0 for that direction.
    rig.now += kSecond;
    // Download drops from 252,000 to 100 and reads 0. Upload rises from 126,000 to 376,000, which
    // is 250,000 bytes and so 2.0 Mbit/s.
    rig.adapters->SetStats(2, Stats(100, 1000 + 125000 + 250000));
    rig.monitor.UpdateBandwidth();
    a = rig.monitor.GetNetworkAdapters()[0];
    EXPECT_EQ(a.download_mbps, 0.0);
    EXPECT_DOUBLE_EQ(a.upload_mbps, 2.0);

    // A throughput above the link speed reads exactly 100 %.
    rig.now += kSecond;
    // 12.5 MB each way in 1 s is 100 Mbit/s per direction, 200 Mbit/s in total, twice the link
    // speed.
    rig.adapters->SetStats(2, Stats(100 + 12500000, 375000 + 12500000, 100000000));
    rig.monitor.UpdateBandwidth();
    EXPECT_EQ(rig.monitor.GetNetworkAdapters()[0].network_utilization_percent, 100.0);

    // The adapter vanished between listing and sampling: skipped, figures kept.
    rig.adapters->RemoveStats(2);
    rig.now += kSecond;
    rig.monitor.UpdateBandwidth();
    EXPECT_EQ(rig.monitor.GetNetworkAdapters()[0].network_utilization_percent, 100.0);
}

// After a 1 s interval of 20 and 10 Mbit/s, a call 5 ms later would make 1 MB read as 1 × 8 /
// 0.005 = 1600 Mbit/s. The test expects the earlier figures instead.
TEST(NetworkMonitorRates, ReadersCloseTogetherShareOneInterval) {
    Rig rig;
    rig.adapters->SetRecords({Record(2, "eth0")});
    rig.adapters->SetStats(2, Stats(0, 0));
    rig.monitor.UpdateBandwidth();
    rig.now += kSecond;
    rig.adapters->SetStats(2, Stats(2'500'000, 1'250'000));
    rig.monitor.UpdateBandwidth();
    // A second reader 5 ms later, after one burst of 1 MB arrived: the last interval's figures,
    // neither 0 nor a 1600 Mbit/s spike.
    rig.now += 5'000'000;
    rig.adapters->SetStats(2, Stats(3'500'000, 1'250'000));
    rig.monitor.UpdateBandwidth();
    auto a = rig.monitor.GetNetworkAdapters()[0];
    EXPECT_DOUBLE_EQ(a.download_mbps, 20.0);
    EXPECT_DOUBLE_EQ(a.upload_mbps, 10.0);
    // The next sample covers the whole time since the last one, burst included.
    rig.now += kSecond - 5'000'000;
    rig.adapters->SetStats(2, Stats(5'000'000, 2'500'000));
    // From the sample at 51 s to this one at 52 s, download covers 5,000,000 − 2,500,000 bytes,
    // which is 20 Mbit/s again. So the 5 ms sample did not replace the stored one.
    rig.monitor.UpdateBandwidth();
    a = rig.monitor.GetNetworkAdapters()[0];
    EXPECT_DOUBLE_EQ(a.download_mbps, 20.0);
    EXPECT_DOUBLE_EQ(a.upload_mbps, 10.0);
    EXPECT_EQ(a.bytes_received, 5'000'000u);
}

TEST(NetworkMonitorRates, UnknownLinkSpeedGivesNoUtilisation) {
    Rig rig;
    rig.adapters->SetRecords({Record(3, "eth1")});
    rig.adapters->SetStats(3, Stats(0, 0, 0));
    rig.monitor.UpdateBandwidth();
    rig.now += kSecond;
    // 125,000 bytes in 1 s is 1.0 Mbit/s, but a link speed of 0 leaves utilisation at 0 instead of
    // dividing by zero.
    rig.adapters->SetStats(3, Stats(125000, 0, 0));
    rig.monitor.UpdateBandwidth();
    const auto a = rig.monitor.GetNetworkAdapters()[0];
    EXPECT_DOUBLE_EQ(a.download_mbps, 1.0);
    EXPECT_EQ(a.network_utilization_percent, 0.0);
}

// The list is built at 50 s. At 51 s and 52 s the cache still answers, and the fake counts one
// List call. At 57 s, more than 5 s later, the list is rebuilt with both adapters.
TEST(NetworkMonitorList, CacheAndAdaptersComingAndGoing) {
    Rig rig;
    rig.adapters->SetRecords({Record(2, "eth0")});
    rig.adapters->SetStats(2, Stats(0, 0));
    rig.monitor.GetNetworkAdapters();
    rig.now += kSecond;
    rig.adapters->SetRecords({Record(2, "eth0"), Record(4, "eth1")});
    rig.adapters->SetStats(4, Stats(0, 0));
    rig.monitor.GetNetworkAdapters();
    rig.now += kSecond;
    EXPECT_EQ(rig.monitor.GetNetworkAdapters().size(), 1u);  // still the cached list
    EXPECT_EQ(rig.adapters->list_calls(), 1);
    rig.now += 5 * kSecond;
    EXPECT_EQ(rig.monitor.GetNetworkAdapters().size(), 2u);
    EXPECT_EQ(rig.adapters->list_calls(), 2);

    rig.now += 6 * kSecond;
    // At 63 s the only adapter is loopback, which is filtered out, and the earlier two-entry list
    // is returned unchanged.
    rig.adapters->SetRecords({Record(1, "lo", platform::kIfTypeLoopback)});
    EXPECT_EQ(rig.monitor.GetNetworkAdapters().size(), 2u);  // only skipped adapters: the old list stays

    // With no records at all, the result is an empty list, not an error.
    Rig empty;
    empty.adapters->SetRecords({});
    EXPECT_TRUE(empty.monitor.GetNetworkAdapters().empty());
}

// Three adapters are all named "Ethernet". Two have product descriptions and take them as their
// name and maker; the one described "Ethernet 2" keeps the plain name and gets "Generic" as
// manufacturer.
TEST(NetworkMonitorList, EthernetFriendlyNameRule) {
    Rig rig;
    rig.adapters->SetRecords({Record(2, "Ethernet", 6, 1, "Intel(R) Ethernet Connection I219"),
                              Record(3, "Ethernet", 6, 1, "Ethernet 2"),
                              Record(4, "Ethernet", 6, 1, "Broadcom NetXtreme Gigabit Adapter 5720")});
    const auto list = rig.monitor.GetNetworkAdapters();
    EXPECT_EQ(list[0].adapter_name, "Intel(R) Ethernet Connection I219");
    EXPECT_EQ(list[1].adapter_name, "Ethernet");
    EXPECT_EQ(list[2].adapter_name, "Broadcom NetXtreme Gigabit Adapter 5720");
    EXPECT_EQ(list[2].manufacturer, "Broadcom");
    EXPECT_EQ(list[1].manufacturer, "Generic");
}

TEST(NetworkMonitorLatency, ProbesRotateAndKeepTheLastAnswer) {
    Rig rig;
    rig.adapters->SetRecords({Record(2, "eth0"), Record(3, "eth1", 6, 2)});
    rig.pinger->SetReply("8.8.8.8", 12.5);
    auto list = rig.monitor.GetNetworkAdapters();
    // The first round got no answer, so the value is 0 with the unavailable label rather than an
    // invented figure.
    EXPECT_EQ(list[0].latency_ms, 0.0);
    EXPECT_EQ(list[0].latency_host, "Unavailable");
    EXPECT_EQ(rig.pinger->asked(), (std::vector<std::string>{"1.1.1.1", "10.0.0.1"}));

    rig.now += 60 * kSecond;  // rebuilt, but no new probe within 120 s
    rig.monitor.GetNetworkAdapters();
    EXPECT_EQ(rig.pinger->asked().size(), 2u);

    rig.now += 61 * kSecond;
    list = rig.monitor.GetNetworkAdapters();
    EXPECT_EQ(list[0].latency_ms, 12.5);
    EXPECT_EQ(list[0].latency_host, "Google");
    EXPECT_EQ(list[1].latency_ms, 0.0);  // disconnected
    EXPECT_EQ(list[1].latency_host, "");

    // This round gets no answer at all, yet the previous answer of 12.5 ms from the "Google" host
    // is kept.
    rig.now += 121 * kSecond;
    list = rig.monitor.GetNetworkAdapters();
    EXPECT_EQ(rig.pinger->asked().back(), "10.0.0.1");  // OpenDNS failed, then the gateway
    EXPECT_EQ(list[0].latency_ms, 12.5);
    EXPECT_EQ(list[0].latency_host, "Google");

    // Once the gateway answers, its time and the "Gateway" label replace the kept figure.
    rig.pinger->SetReply("10.0.0.1", 0.8);
    rig.now += 121 * kSecond;
    list = rig.monitor.GetNetworkAdapters();
    EXPECT_EQ(list[0].latency_ms, 0.8);
    EXPECT_EQ(list[0].latency_host, "Gateway");
}

TEST(NetworkMonitorText, Helpers) {
    const std::uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(NetworkMonitor::FormatMacAddress(mac, 6), "00:1a:2b:3c:4d:5e");
    // A length of 0 gives an empty string.
    EXPECT_EQ(NetworkMonitor::FormatMacAddress(mac, 0), "");
    // Prefix length counts leading one bits; for example, 20 gives 255.255.240.0. Out-of-range
    // input such as −1 yields an all-zero mask.
    const std::vector<std::pair<int, std::string>> masks = {{24, "255.255.255.0"},
                                                            {0, "0.0.0.0"},
                                                            {32, "255.255.255.255"},
                                                            {20, "255.255.240.0"},
                                                            {-1, "0.0.0.0"}};
    for (const auto& [prefix, mask] : masks) EXPECT_EQ(NetworkMonitor::PrefixToMask(prefix), mask) << prefix;
    const std::vector<std::pair<std::uint32_t, std::string>> names = {
        {6, "Ethernet"}, {23, "PPP"},       {24, "Loopback"}, {37, "ATM"},
        {71, "Wi-Fi"},   {144, "FireWire"}, {131, "Other"}};
    for (const auto& [type, name] : names) EXPECT_EQ(NetworkMonitor::InterfaceTypeName(type), name) << type;
}

// Runs only while outside traffic is disallowed. Both a public address and a private LAN address
// must be refused with −1, and the refusal is named in the error text.
TEST(Pinger, GateRefusesOutsideDestinations) {
    const char* allow = std::getenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    if (allow && std::string(allow) == "1") GTEST_SKIP() << "outside traffic is allowed in this environment";
    auto pinger = platform::MakePinger();
    std::string error;
    EXPECT_EQ(pinger->PingMs("8.8.8.8", std::chrono::milliseconds(1000), &error), -1);
    EXPECT_NE(error.find("outside traffic disabled"), std::string::npos) << error;
    EXPECT_EQ(pinger->PingMs("192.168.1.1", std::chrono::milliseconds(1000), &error), -1);
}

TEST(Pinger, LoopbackEcho) {
    auto pinger = platform::MakePinger();
    std::string error;
    // Loopback passes the gate, so this is a real echo. A socket error, as in environments where
    // the socket cannot be opened, skips the test instead of failing it.
    const double ms = pinger->PingMs("127.0.0.1", std::chrono::milliseconds(1000), &error);
    if (ms < 0 && error.find("socket") != std::string::npos) GTEST_SKIP() << error;
    EXPECT_GE(ms, 0.0) << error;
    EXPECT_LT(ms, 1000.0);
    // Text that is not an address gives −1.
    EXPECT_EQ(pinger->PingMs("not-an-address", std::chrono::milliseconds(100), &error), -1);
}

}  // namespace
}  // namespace korvalis::hardware

namespace korvalis::hardware {
namespace {

// Four threads each make 200 calls, alternating between UpdateBandwidth and GetNetworkAdapters by
// the parity of i + t. Every read must still see both adapters.
TEST(NetworkMonitorThreads, ConcurrentCallersShareOneState) {
    auto adapters = std::make_shared<platform::FakeNetAdapters>();
    adapters->SetRecords({Record(2, "eth0"), Record(3, "eth1")});
    adapters->SetStats(2, Stats(0, 0));
    adapters->SetStats(3, Stats(0, 0));
    // An atomic clock that advances 100 ms on each read, so intervals are never zero, and
    // concurrent reads of it stay well-defined.
    std::atomic<std::int64_t> now{kSecond};
    NetworkMonitor monitor(adapters, std::make_shared<platform::FakePinger>(),
                           [&] { return now.fetch_add(kSecond / 10); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if ((i + t) % 2) {
                    monitor.UpdateBandwidth();
                } else {
                    EXPECT_EQ(monitor.GetNetworkAdapters().size(), 2u);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace korvalis::hardware
