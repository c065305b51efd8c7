#include "platform/net_adapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/gpu_adapters.h"
#include "platform/kept_file.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

std::optional<std::string> ReadTrimmed(const std::filesystem::path& p) {
    auto t = ReadFileBounded(p, 4096);
    if (!t) return std::nullopt;
    return std::string(TrimWhitespace(*t));
}

template <typename T>
std::optional<T> Num(std::string_view s, int base = 10) {
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string UeventValue(std::string_view text, std::string_view key) {
    std::string value;
    ForEachLine(text, [&](std::string_view line) {
        if (value.empty() && line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            value = TrimWhitespace(line.substr(key.size() + 1));
        }
    });
    return value;
}

std::vector<std::uint8_t> ParseMac(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto colon = text.find(':', pos);
        auto part = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        auto v = Num<unsigned>(part, 16);
        if (!v || *v > 0xFF || part.size() > 2) return {};
        out.push_back(static_cast<std::uint8_t>(*v));
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    return out;
}

int PrefixFromMask(std::uint32_t mask_host_order) {
    int n = 0;
    while (n < 32 && (mask_host_order & (0x80000000u >> n))) ++n;
    return n;
}

struct Ipv4 {
    std::string address;
    int prefix = -1;
};

bool SafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What says whether a file may have changed since it was read: its identity, size and times.
// A file replaced by a rename gets another inode; one rewritten in place a new mtime.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::filesystem::path& path) {
    struct stat st {};
    FileStamp f;
    if (::stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    return f;
}

// The kernel's notices of link, IPv4 address and IPv4 route changes (a routing netlink socket
// joined to their groups), so addresses, gateways and link facts are read again only after one.
class RouteNotices {
  public:
    RouteNotices() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RouteNotices() {
        if (fd_ >= 0) ::close(fd_);
    }
    RouteNotices(const RouteNotices&) = delete;
    RouteNotices& operator=(const RouteNotices&) = delete;

    // True when a notice came since the last call, or when that cannot be known (no socket,
    // notices lost to a full queue, more queued than one call drains).
    bool Changed() {
        if (fd_ < 0) return true;
        bool any = false;
        alignas(nlmsghdr) char buffer[8192];
        for (int reads = 0; reads < 64; ++reads) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            return any;
        }
        return true;
    }

  private:
    int fd_ = -1;
};

// The files of one interface read every collector cycle: opened once and read again from
// offset 0, or opened for one read when the interface cannot be kept. Each path is a symbolic
// link six components deep, and a dozen of them were opened and closed per adapter each second.
struct KeptInterface {
    static constexpr std::array<const char*, 12> kFiles = {
        "ifindex",
        "operstate",
        "speed",
        "mtu",
        "statistics/rx_bytes",
        "statistics/tx_bytes",
        "statistics/rx_packets",
        "statistics/tx_packets",
        "statistics/rx_errors",
        "statistics/tx_errors",
        "statistics/rx_dropped",
        "statistics/tx_dropped",
    };
    std::uint32_t if_type = kIfTypeOther;
    std::uint32_t physical_medium = kMediumUnspecified;
    std::array<int, kFiles.size()> fds;
    // Reused by every read of these files.
    std::string buffer;
    // When it was last read: the reader's read count, and the listing it followed.
    std::uint64_t last_read = 0;
    std::uint64_t last_read_listing = 0;

    KeptInterface() { fds.fill(-1); }
    ~KeptInterface() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    KeptInterface(const KeptInterface&) = delete;
    KeptInterface& operator=(const KeptInterface&) = delete;
};

class LinuxNetAdapters final : public NetAdapters {
  public:
    explicit LinuxNetAdapters(std::filesystem::path root) : root_(std::move(root)) {}

    // Facts that rarely change (addresses, gateways, link type, MAC, driver, DNS servers, DHCP
    // leases) are read again when their source says it changed, and at least every kFactsMaxAge;
    // index and state are read at every listing.
    std::vector<NetAdapterRecord> List() override {
        std::lock_guard list_lock(list_mutex_);
        const auto now = std::chrono::steady_clock::now();
        const bool stale = !listed_ || now - facts_read_ >= kFactsMaxAge;
        std::vector<std::pair<std::string, std::uint32_t>> present;  // name, index
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "sys/class/net", ec)) {
            std::string name = entry.path().filename().string();
            if (!SafeName(name)) continue;
            auto index = ReadTrimmed(entry.path() / "ifindex");
            auto idx = index ? Num<std::uint32_t>(*index) : std::nullopt;
            if (idx) present.emplace_back(std::move(name), *idx);
        }
        std::sort(present.begin(), present.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });

        bool links_changed = stale || present.size() != records_.size();
        for (std::size_t i = 0; !links_changed && i < present.size(); ++i)
            links_changed = present[i].first != records_[i].name || present[i].second != records_[i].if_index;
        // Over the live tree the kernel tells; a fixture tree's files tell by their stamps.
        bool network_changed = false;
        if (notices_) {
            network_changed = notices_->Changed();
        } else {
            const bool addresses = StampChanged(root_ / "ifaddrs", ifaddrs_stamp_);
            const bool routes = StampChanged(root_ / "proc/net/route", route_stamp_);
            network_changed = addresses || routes;
        }
        const bool reread = links_changed || network_changed;
        if (reread) {
            ReadLinkFacts(present);
            facts_read_ = now;
        }
        if (StampChanged(root_ / "etc/resolv.conf", resolv_stamp_) || stale) {
            dns_.clear();
            if (auto resolv = ReadFileBounded(root_ / "etc/resolv.conf", 1 << 16))
                dns_ = ParseResolvConfIPv4(*resolv);
        }
        // A lease file appears, goes or is replaced in these folders; the shared file is rewritten.
        const bool networkd = StampChanged(root_ / "run/systemd/netif/leases", networkd_stamp_);
        const bool dhclient = StampChanged(root_ / "var/lib/dhcp", dhclient_stamp_);
        const bool shared = StampChanged(root_ / "var/lib/dhcp/dhclient.leases", shared_stamp_);
        const bool leases_changed = networkd || dhclient || shared;
        const bool dhcp_due = reread || leases_changed;
        std::optional<std::optional<std::string>> dhclient_leases;  // read once, when first needed
        for (auto& r : records_) {
            r.oper_status = OperStatusFromText(
                ReadTrimmed(root_ / "sys/class/net" / r.name / "operstate").value_or("unknown"));
            r.dns_servers.clear();
            if (!r.ipv4_address.empty() && r.if_type != kIfTypeLoopback) r.dns_servers = dns_;
            if (dhcp_due) r.dhcp_enabled = HasDhcpLease(r.name, r.if_index, dhclient_leases);
        }
        listed_ = true;
        std::map<std::uint32_t, std::string> names;
        for (const auto& r : records_) names[r.if_index] = r.name;
        {
            std::lock_guard lock(mutex_);
            names_ = std::move(names);
            ++listings_;
            // A removed interface's files are closed now: nothing asks for its index again.
            std::erase_if(kept_, [this](const auto& k) { return names_.count(k.first) == 0; });
        }
        return records_;
    }

    std::optional<NetInterfaceStats> Stats(std::uint32_t if_index) override {
        std::string name;
        {
            std::lock_guard lock(mutex_);
            if (auto k = kept_.find(if_index); k != kept_.end()) {
                if (auto s = ReadKept(*k->second, if_index)) {
                    k->second->last_read = ++reads_;
                    k->second->last_read_listing = listings_;
                    return s;
                }
                kept_.erase(k);  // gone, or its index now names another interface
            }
            auto it = names_.find(if_index);
            if (it != names_.end()) name = it->second;
        }
        const auto dir = root_ / "sys/class/net" / name;
        auto index = name.empty() ? std::nullopt : ReadTrimmed(dir / "ifindex");
        if (!index || Num<std::uint32_t>(*index) != if_index) {
            // Renamed or re-created since the last listing.
            name.clear();
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(root_ / "sys/class/net", ec)) {
                auto idx = ReadTrimmed(entry.path() / "ifindex");
                if (idx && Num<std::uint32_t>(*idx) == if_index) {
                    name = entry.path().filename().string();
                    break;
                }
            }
            if (!SafeName(name)) return std::nullopt;
            std::lock_guard lock(mutex_);
            names_[if_index] = name;
        }
        const auto d = root_ / "sys/class/net" / name;
        auto files = std::make_unique<KeptInterface>();
        files->if_type = TypeOf(d);
        std::error_code ec;
        if (files->if_type == kIfTypeWireless) {
            files->physical_medium = kMediumNative80211;
        } else if (files->if_type == kIfTypeEthernet && std::filesystem::exists(d / "device", ec)) {
            files->physical_medium = kMedium8023;
        }
        bool complete = true;
        for (std::size_t i = 0; i < KeptInterface::kFiles.size(); ++i) {
            files->fds[i] = ::open((d / KeptInterface::kFiles[i]).c_str(), O_RDONLY | O_CLOEXEC);
            complete = complete && files->fds[i] >= 0;
        }
        auto s = ReadKept(*files, if_index);
        if (s && complete) {
            std::lock_guard lock(mutex_);
            if (kept_.count(if_index) == 0 && MakeRoomLocked()) {
                files->last_read = ++reads_;
                files->last_read_listing = listings_;
                kept_.emplace(if_index, std::move(files));
            }
        }
        return s;
    }

  private:
    static constexpr std::chrono::seconds kFactsMaxAge{30};

    // Whether another interface may be kept, closing the least recently read one when the cache
    // is full. Only one not read since the latest listing gives way: when every kept interface is
    // still read each cycle, swapping them would reopen files at every read. mutex_ held.
    bool MakeRoomLocked() {
        if (kept_.size() < kMaxKeptNetInterfaces) return true;
        auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second->last_read < b.second->last_read;
        });
        if (oldest == kept_.end() || oldest->second->last_read_listing >= listings_) return false;
        kept_.erase(oldest);
        return true;
    }

    // True when the file's stamp differs from `stamp`, which takes the new one.
    static bool StampChanged(const std::filesystem::path& path, FileStamp& stamp) {
        FileStamp now = StampOf(path);
        if (now == stamp) return false;
        stamp = now;
        return true;
    }

    // Addresses, gateways and each present interface's own facts, read anew into records_.
    void ReadLinkFacts(const std::vector<std::pair<std::string, std::uint32_t>>& present) {
        const auto addresses = ReadAddresses();
        std::map<std::string, std::string> gateways;
        if (auto route = ReadFileBounded(root_ / "proc/net/route", 1 << 20)) {
            for (auto& [name, gw] : ParseDefaultGateways(*route)) gateways.emplace(name, gw);
        }
        std::vector<NetAdapterRecord> out;
        for (const auto& [name, index] : present) {
            const auto dir = root_ / "sys/class/net" / name;
            NetAdapterRecord r;
            r.if_index = index;
            r.name = name;
            r.if_type = TypeOf(dir);
            r.mac = ParseMac(ReadTrimmed(dir / "address").value_or(""));
            if (r.mac.size() != 6 || std::all_of(r.mac.begin(), r.mac.end(), [](auto b) { return b == 0; })) {
                if (r.if_type != kIfTypeEthernet && r.if_type != kIfTypeWireless) r.mac.clear();
            }
            std::string driver;
            if (auto uevent = ReadFileBounded(dir / "device/uevent", 16384))
                driver = UeventValue(*uevent, "DRIVER");
            r.has_driver = !driver.empty();
            if (r.has_driver && SafeName(driver)) {
                r.driver_version = ReadTrimmed(root_ / "sys/module" / driver / "version").value_or("");
            }
            r.description = PciDescription(dir / "device");
            if (r.description.empty()) r.description = driver;
            if (auto it = addresses.find(name); it != addresses.end()) {
                r.ipv4_address = it->second.address;
                r.ipv4_prefix_length = it->second.prefix;
            }
            if (auto it = gateways.find(name); it != gateways.end()) r.ipv4_gateway = it->second;
            out.push_back(std::move(r));
        }
        records_ = std::move(out);
    }

    // The figures through the interface's files; nullopt when it has gone or `if_index` now names
    // another one. A file that could not be opened (fd -1) leaves its figure unknown.
    static std::optional<NetInterfaceStats> ReadKept(KeptInterface& k, std::uint32_t if_index) {
        // A sysfs attribute is rendered whole in one read of at most a page.
        static constexpr std::size_t kMaxValue = 4096;
        auto value = [&](std::size_t i) { return ReadFromStart(k.fds[i], k.buffer, kMaxValue, true); };
        if (const KeptRead r = value(0); !r.Ok() || Num<std::uint32_t>(TrimWhitespace(r.text)) != if_index)
            return std::nullopt;
        NetInterfaceStats s;
        s.if_type = k.if_type;
        s.physical_medium = k.physical_medium;
        // One value: false only when the interface has gone. "speed" fails with EINVAL while the
        // link is down or its speed unknown; a value past the cap is unknown too.
        auto read = [&](std::size_t i, auto apply) {
            if (k.fds[i] < 0) return true;
            const KeptRead r = value(i);
            if (r.status == KeptReadStatus::Failed) return i == 2 && r.error != ENODEV;
            if (r.Ok()) apply(TrimWhitespace(r.text));
            return true;
        };
        bool ok = read(1, [&](std::string_view t) { s.oper_status = OperStatusFromText(t); }) &&
                  read(2,
                       [&](std::string_view t) {
                           if (auto v = Num<long long>(t); v && *v > 0)
                               s.link_speed_bps = static_cast<std::uint64_t>(*v) * 1000000;
                       }) &&
                  read(3, [&](std::string_view t) { s.mtu = Num<std::uint32_t>(t).value_or(0); });
        std::uint64_t* counters[] = {&s.in_octets, &s.out_octets, &s.in_packets,  &s.out_packets,
                                     &s.in_errors, &s.out_errors, &s.in_discards, &s.out_discards};
        for (std::size_t i = 0; ok && i < 8; ++i) {
            ok = read(4 + i, [&](std::string_view t) { *counters[i] = Num<std::uint64_t>(t).value_or(0); });
        }
        if (!ok) return std::nullopt;
        return s;
    }

    std::uint32_t TypeOf(const std::filesystem::path& dir) const {
        std::error_code ec;
        const bool wireless =
            std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
        auto type = ReadTrimmed(dir / "type");
        auto arphrd = type ? Num<unsigned>(*type) : std::nullopt;
        return arphrd ? IfTypeFromArphrd(*arphrd, wireless) : kIfTypeOther;
    }

    std::string PciDescription(const std::filesystem::path& device) const {
        auto vendor = ReadTrimmed(device / "vendor");
        auto dev = ReadTrimmed(device / "device");
        if (!vendor || !dev) return {};
        auto v = Num<std::uint32_t>(*vendor, 16);
        auto d = Num<std::uint32_t>(*dev, 16);
        if (!v || !d || *v > 0xFFFF || *d > 0xFFFF) return {};
        const std::string& ids = PciIdsText(root_);
        if (ids.empty()) return {};
        auto vendor_name = LookupPciName(ids, static_cast<std::uint16_t>(*v));
        auto device_name = LookupPciName(ids, static_cast<std::uint16_t>(*v), static_cast<std::uint16_t>(*d));
        if (!device_name) return {};
        return vendor_name ? *vendor_name + " " + *device_name : *device_name;
    }

    bool HasDhcpLease(const std::string& name, std::uint32_t index,
                      std::optional<std::optional<std::string>>& shared_leases) const {
        std::error_code ec;
        if (std::filesystem::exists(root_ / "run/systemd/netif/leases" / std::to_string(index), ec))
            return true;
        if (std::filesystem::exists(root_ / "var/lib/dhcp" / ("dhclient." + name + ".leases"), ec))
            return true;
        if (!shared_leases) shared_leases = ReadFileBounded(root_ / "var/lib/dhcp/dhclient.leases", 1 << 20);
        if (*shared_leases) return (*shared_leases)->find("interface \"" + name + "\"") != std::string::npos;
        return false;
    }

    std::map<std::string, Ipv4> ReadAddresses() const {
        std::map<std::string, Ipv4> out;
        if (root_ != "/") {
            if (auto text = ReadFileBounded(root_ / "ifaddrs", 1 << 16)) {
                ForEachLine(*text, [&](std::string_view line) {
                    auto f = SplitWhitespace(line);
                    if (f.size() < 3 || out.count(std::string(f[0]))) return;
                    in_addr a{};
                    if (inet_pton(AF_INET, std::string(f[1]).c_str(), &a) != 1) return;
                    auto p = Num<int>(f[2]);
                    if (!p || *p < 0 || *p > 32) return;
                    out[std::string(f[0])] = Ipv4{std::string(f[1]), *p};
                });
            }
            return out;
        }
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return out;
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (out.count(i->ifa_name)) continue;  // the first IPv4 address counts
            char buf[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) continue;
            int prefix = 0;
            if (i->ifa_netmask) {
                prefix = PrefixFromMask(
                    ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
            }
            out[i->ifa_name] = Ipv4{buf, prefix};
        }
        freeifaddrs(list);
        return out;
    }

    std::filesystem::path root_;
    const bool live_ = root_ == "/";
    std::mutex mutex_;
    std::map<std::uint32_t, std::string> names_;
    std::map<std::uint32_t, std::unique_ptr<KeptInterface>> kept_;
    std::uint64_t reads_ = 0;     // reads of kept interfaces so far
    std::uint64_t listings_ = 0;  // listings so far

    // The listing's cache, under list_mutex_ (taken before mutex_).
    std::mutex list_mutex_;
    bool listed_ = false;
    std::chrono::steady_clock::time_point facts_read_;
    std::vector<NetAdapterRecord> records_;  // in interface-index order
    std::vector<std::string> dns_;
    std::unique_ptr<RouteNotices> notices_ = live_ ? std::make_unique<RouteNotices>() : nullptr;
    FileStamp ifaddrs_stamp_, route_stamp_, resolv_stamp_;
    FileStamp networkd_stamp_, dhclient_stamp_, shared_stamp_;
};

}  // namespace

std::uint32_t OperStatusFromText(std::string_view s) {
    if (s == "up") return 1;
    if (s == "down") return 2;
    if (s == "testing") return 3;
    if (s == "dormant") return 5;
    if (s == "notpresent") return 6;
    if (s == "lowerlayerdown") return 7;
    return 4;
}

std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(std::string_view route_text) {
    std::vector<std::pair<std::string, std::string>> out;
    bool header = true;
    ForEachLine(route_text, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        auto f = SplitWhitespace(line);
        if (f.size() < 4 || f[1] != "00000000") return;
        auto gw = Num<std::uint32_t>(f[2], 16);
        auto flags = Num<std::uint32_t>(f[3], 16);
        if (!gw || !flags || !(*flags & 0x2) || *gw == 0) return;  // RTF_GATEWAY
        const std::string name(f[0]);
        if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; })) return;
        in_addr a{};
        a.s_addr = *gw;  // the kernel prints the address in network byte order as a native number
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &a, buf, sizeof(buf))) out.emplace_back(name, buf);
    });
    return out;
}

std::vector<std::string> ParseResolvConfIPv4(std::string_view text) {
    std::vector<std::string> out;
    ForEachLine(text, [&](std::string_view line) {
        auto f = SplitWhitespace(line);
        if (f.size() < 2 || f[0] != "nameserver") return;
        in_addr a{};
        const std::string addr(f[1]);
        if (inet_pton(AF_INET, addr.c_str(), &a) == 1) out.push_back(addr);
    });
    return out;
}

std::uint32_t IfTypeFromArphrd(unsigned arphrd, bool wireless) {
    switch (arphrd) {
        case 1:
            return wireless ? kIfTypeWireless : kIfTypeEthernet;  // ARPHRD_ETHER
        case 512:
            return kIfTypePpp;
        case 772:
            return kIfTypeLoopback;
        case 801:  // ARPHRD_IEEE80211
        case 803:
            return kIfTypeWireless;  // ARPHRD_IEEE80211_RADIOTAP
        case 768:                    // ARPHRD_TUNNEL
        case 769:                    // ARPHRD_TUNNEL6
        case 776:                    // ARPHRD_SIT
        case 778:                    // ARPHRD_IPGRE
        case 823:                    // ARPHRD_IP6GRE
        case 65534:
            return kIfTypeTunnel;  // ARPHRD_NONE (tun, WireGuard)
        default:
            return kIfTypeOther;
    }
}

std::unique_ptr<NetAdapters> MakeLinuxNetAdapters(const std::filesystem::path& root) {
    return std::make_unique<LinuxNetAdapters>(root);
}

}  // namespace korvalis::platform
