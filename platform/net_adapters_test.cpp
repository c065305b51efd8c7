#include "platform/net_adapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kNet = fs::path(KORVALIS_FIXTURES_DIR) / "inventory/net";

const NetAdapterRecord* Find(const std::vector<NetAdapterRecord>& list, const std::string& name) {
    for (const auto& r : list)
        if (r.name == name) return &r;
    return nullptr;
}

// The listing keeps the facts that rarely change between listings; a change to any of their
// sources shows at the next one, whether the file was replaced or rewritten in place.
TEST(NetAdapterListing, EachSourceChangeShowsAtTheNextListing) {
    const fs::path root = fs::temp_directory_path() / ("korvalis-netlist-" + std::to_string(::getpid()));
    auto in_place = [](const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::function<void(const std::vector<NetAdapterRecord>&)> check;
    };
    const Case cases[] = {
        {"resolv.conf replaced",
         [](const fs::path& r) {
             ASSERT_TRUE(WriteFileAtomic(r / "etc/resolv.conf", "nameserver 10.0.0.53\n"));
         },
         [](const auto& list) {
             EXPECT_EQ(Find(list, "eth0")->dns_servers, (std::vector<std::string>{"10.0.0.53"}));
         }},
        {"resolv.conf rewritten in place",
         [&](const fs::path& r) {
             in_place(r / "etc/resolv.conf", "nameserver 10.1.1.1\nnameserver 10.2.2.2\n");
         },
         [](const auto& list) {
             EXPECT_EQ(Find(list, "eth0")->dns_servers, (std::vector<std::string>{"10.1.1.1", "10.2.2.2"}));
         }},
        {"address changed",
         [&](const fs::path& r) { in_place(r / "ifaddrs", "lo 127.0.0.1 8\neth0 10.20.30.40 16\n"); },
         [](const auto& list) {
             EXPECT_EQ(Find(list, "eth0")->ipv4_address, "10.20.30.40");
             EXPECT_EQ(Find(list, "eth0")->ipv4_prefix_length, 16);
             EXPECT_TRUE(Find(list, "docker0")->ipv4_address.empty());
         }},
        {"default route gone",
         [&](const fs::path& r) { in_place(r / "proc/net/route", "Iface\tDestination\tGateway\tFlags\n"); },
         [](const auto& list) { EXPECT_TRUE(Find(list, "eth0")->ipv4_gateway.empty()); }},
        {"lease ended", [](const fs::path& r) { fs::remove(r / "run/systemd/netif/leases/2"); },
         [](const auto& list) { EXPECT_FALSE(Find(list, "eth0")->dhcp_enabled); }},
        {"shared dhclient lease written",
         [&](const fs::path& r) {
             fs::create_directories(r / "var/lib/dhcp");
             in_place(r / "var/lib/dhcp/dhclient.leases", "lease {\n  interface \"docker0\";\n}\n");
         },
         [](const auto& list) { EXPECT_TRUE(Find(list, "docker0")->dhcp_enabled); }},
        {"link went down", [&](const fs::path& r) { in_place(r / "sys/class/net/eth0/operstate", "down\n"); },
         [](const auto& list) { EXPECT_EQ(Find(list, "eth0")->oper_status, 2u); }},
        {"interface removed", [](const fs::path& r) { fs::remove_all(r / "sys/class/net/docker0"); },
         [](const auto& list) { EXPECT_EQ(Find(list, "docker0"), nullptr); }},
        {"interface re-created under another index",
         [&](const fs::path& r) { in_place(r / "sys/class/net/eth0/ifindex", "12\n"); },
         [](const auto& list) {
             ASSERT_NE(Find(list, "eth0"), nullptr);
             EXPECT_EQ(Find(list, "eth0")->if_index, 12u);
             EXPECT_EQ(list.back().name, "eth0");  // index order
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::copy(kNet, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        auto adapters = MakeLinuxNetAdapters(root);
        const auto before = adapters->List();
        ASSERT_NE(Find(before, "eth0"), nullptr);
        ASSERT_NE(Find(before, "docker0"), nullptr);
        EXPECT_EQ(adapters->List().size(), before.size());  // nothing changed: the same listing
        c.change(root);
        c.check(adapters->List());
    }
    fs::remove_all(root);
}

// The live listing: every interface the kernel has, each once, with the loopback's address.
TEST(NetAdapterListing, LiveListingAgreesWithSysfs) {
    auto adapters = MakeLinuxNetAdapters();
    for (int pass = 0; pass < 2; ++pass) {
        const auto list = adapters->List();
        std::size_t present = 0;
        for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
            (void)entry;
            ++present;
        }
        EXPECT_EQ(list.size(), present);
        const NetAdapterRecord* lo = Find(list, "lo");
        ASSERT_NE(lo, nullptr);
        EXPECT_EQ(lo->if_type, kIfTypeLoopback);
        EXPECT_EQ(lo->ipv4_address, "127.0.0.1");
    }
}

}  // namespace
}  // namespace korvalis::platform
