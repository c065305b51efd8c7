// Network adapters: getifaddrs, /sys/class/net/<if>, /proc/net/route and /etc/resolv.conf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

// Interface type numbers as IANA ifType: 6 Ethernet, 23 PPP, 24 loopback, 71 IEEE 802.11,
// 131 tunnel, 1 other.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWireless = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// Operational status: 1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 not present,
// 7 lower layer down.
std::uint32_t OperStatusFromText(std::string_view operstate);

// Physical medium: 9 native 802.11, 14 802.3 (wired device), 0 unspecified (virtual).
inline constexpr std::uint32_t kMediumUnspecified = 0;
inline constexpr std::uint32_t kMediumNative80211 = 9;
inline constexpr std::uint32_t kMedium8023 = 14;

struct NetAdapterRecord {
    std::uint32_t if_index = 0;
    std::string name;         // kernel name ("eth0"), valid UTF-8
    std::string description;  // PCI device name, else the driver name; may be empty
    std::uint32_t if_type = kIfTypeOther;
    std::uint32_t oper_status = 4;
    std::vector<std::uint8_t> mac;
    std::string ipv4_address;  // empty when none
    int ipv4_prefix_length = -1;
    std::string ipv4_gateway;  // default route through this interface; empty when none
    std::vector<std::string> dns_servers;
    bool dhcp_enabled = false;   // a DHCP lease file for the interface exists
    bool has_driver = false;     // a device with a bound driver backs the interface
    std::string driver_version;  // module version; empty when the module has none
};

struct NetInterfaceStats {
    std::uint32_t if_type = kIfTypeOther;
    std::uint32_t oper_status = 4;
    std::uint32_t physical_medium = kMediumUnspecified;
    std::uint64_t link_speed_bps = 0;  // 0 when unknown
    std::uint32_t mtu = 0;
    std::uint64_t in_octets = 0, out_octets = 0;
    std::uint64_t in_packets = 0, out_packets = 0;
    std::uint64_t in_errors = 0, out_errors = 0;
    std::uint64_t in_discards = 0, out_discards = 0;
};

// Interfaces whose statistics files the live reader keeps open (12 descriptors each); beyond
// that an interface's files are opened for each read.
inline constexpr std::size_t kMaxKeptNetInterfaces = 32;

class NetAdapters {
  public:
    virtual ~NetAdapters() = default;
    // Every interface, loopback included, in interface-index order. Empty on failure.
    virtual std::vector<NetAdapterRecord> List() = 0;
    // nullopt when the interface has gone.
    virtual std::optional<NetInterfaceStats> Stats(std::uint32_t if_index) = 0;
};

// Parsers of the sources, pure over text.
// Default gateway per interface name from /proc/net/route (little-endian hex addresses).
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(std::string_view route_text);
// IPv4 "nameserver" entries of resolv.conf, in file order.
std::vector<std::string> ParseResolvConfIPv4(std::string_view text);
// ARPHRD type of /sys/class/net/<if>/type to the interface type above.
std::uint32_t IfTypeFromArphrd(unsigned arphrd, bool wireless);

// Live adapters. `root` prefixes the sysfs/procfs/etc paths; addresses come from getifaddrs
// only when `root` is "/", otherwise from <root>/ifaddrs (lines "name address prefix") so
// fixture trees can hold them.
std::unique_ptr<NetAdapters> MakeLinuxNetAdapters(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
