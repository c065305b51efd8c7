#include "platform/net_adapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// A tree of its own where adapters come and go, as veth pairs do.
class AdapterTree {
  public:
    AdapterTree() : root_(fs::temp_directory_path() / ("korvalis-netchurn-" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys/class/net");
    }
    ~AdapterTree() { fs::remove_all(root_); }
    const fs::path& Root() const { return root_; }

    void Add(const std::string& name, std::uint32_t index) {
        const fs::path dir = root_ / "sys/class/net" / name;
        fs::create_directories(dir / "statistics");
        auto put = [&](const char* file, const std::string& text) {
            std::ofstream(dir / file, std::ios::binary) << text << '\n';
        };
        put("ifindex", std::to_string(index));
        put("type", "1");
        put("operstate", "up");
        put("speed", "10000");
        put("mtu", "1500");
        put("address", "02:00:00:00:00:01");
        for (const char* f : {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "rx_errors", "tx_errors",
                              "rx_dropped", "tx_dropped"}) {
            put((std::string("statistics/") + f).c_str(), std::to_string(index));
        }
    }
    void Remove(const std::string& name) { fs::remove_all(root_ / "sys/class/net" / name); }

    // Descriptors of this process open on each adapter's files, by adapter name (removed adapters
    // included: their files stay open as deleted ones).
    std::map<std::string, std::size_t> OpenFiles() const {
        const std::string prefix = (root_ / "sys/class/net").string() + "/";
        std::map<std::string, std::size_t> open;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = fs::read_symlink(entry.path(), ec).string();
            if (ec || !target.starts_with(prefix)) continue;
            ++open[target.substr(prefix.size(), target.find('/', prefix.size()) - prefix.size())];
        }
        return open;
    }

  private:
    fs::path root_;
};

constexpr std::size_t kKeptFiles = 12;

// Adapters added and removed for hours (containers, VPNs, veth pairs): a removed adapter's kept
// files are closed at the next listing, and every new adapter gets the kept files again.
TEST(NetAdapterChurn, RemovedAdaptersFilesCloseAtTheNextListingAndNewOnesAreKept) {
    AdapterTree tree;
    auto adapters = MakeLinuxNetAdapters(tree.Root());
    std::uint32_t next_index = 10;
    std::vector<std::pair<std::string, std::uint32_t>> present;
    // Generations of a full cache's worth of adapters, each removed when the next comes.
    for (int generation = 0; generation < 3; ++generation) {
        SCOPED_TRACE("generation " + std::to_string(generation));
        const auto removed = present;
        for (const auto& [name, index] : removed) tree.Remove(name);
        present.clear();
        for (std::size_t i = 0; i < kMaxKeptNetInterfaces; ++i) {
            present.emplace_back("veth" + std::to_string(next_index), next_index);
            tree.Add(present.back().first, next_index++);
        }
        ASSERT_EQ(adapters->List().size(), present.size());
        EXPECT_TRUE(tree.OpenFiles().empty()) << "the removed adapters' files are closed";
        if (!removed.empty()) {
            EXPECT_EQ(adapters->Stats(removed.front().second), std::nullopt);
        }
        for (const auto& [name, index] : present) {
            auto stats = adapters->Stats(index);
            ASSERT_TRUE(stats) << name;
            EXPECT_EQ(stats->in_octets, index);
        }
        // Each new adapter is read through kept files.
        const auto open = tree.OpenFiles();
        EXPECT_EQ(open.size(), present.size());
        for (const auto& [name, index] : present)
            EXPECT_EQ(open.count(name) ? open.at(name) : 0, kKeptFiles) << name;
    }
    adapters.reset();
    EXPECT_TRUE(tree.OpenFiles().empty());
}

// With the cache full, a new adapter takes the place of the one read least recently, but only of
// one no longer read since the latest listing: adapters all still read every cycle keep theirs
// (the new one is read by opening its files) rather than pushing each other out at every read.
TEST(NetAdapterChurn, AFullCacheMakesRoomByDroppingTheAdapterNoLongerRead) {
    AdapterTree tree;
    auto adapters = MakeLinuxNetAdapters(tree.Root());
    std::vector<std::uint32_t> kept;
    for (std::uint32_t i = 0; i < kMaxKeptNetInterfaces; ++i) {
        kept.push_back(10 + i);
        tree.Add("veth" + std::to_string(10 + i), 10 + i);
    }
    auto kept_files = [&](const std::string& name) {
        const auto open = tree.OpenFiles();
        return open.count(name) ? open.at(name) : 0;
    };
    auto total_kept = [&] {
        std::size_t n = 0;
        for (const auto& [name, count] : tree.OpenFiles()) n += count;
        return n;
    };
    adapters->List();
    for (std::uint32_t index : kept) ASSERT_TRUE(adapters->Stats(index));
    ASSERT_EQ(total_kept(), kMaxKeptNetInterfaces * kKeptFiles);

    const std::uint32_t added = 100;
    tree.Add("veth100", added);
    adapters->List();
    for (std::uint32_t index : kept) ASSERT_TRUE(adapters->Stats(index));
    ASSERT_TRUE(adapters->Stats(added));
    EXPECT_EQ(kept_files("veth100"), 0u) << "every kept adapter is still read";
    EXPECT_EQ(total_kept(), kMaxKeptNetInterfaces * kKeptFiles);

    // The first adapter is no longer read (still present): its place goes to the new one.
    adapters->List();
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_TRUE(adapters->Stats(kept[i]));
    ASSERT_TRUE(adapters->Stats(added));
    EXPECT_EQ(kept_files("veth100"), kKeptFiles);
    EXPECT_EQ(kept_files("veth10"), 0u);
    EXPECT_EQ(total_kept(), kMaxKeptNetInterfaces * kKeptFiles);
    auto first = adapters->Stats(kept[0]);  // still answered, through files opened for the read
    ASSERT_TRUE(first);
    EXPECT_EQ(first->in_octets, kept[0]);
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
