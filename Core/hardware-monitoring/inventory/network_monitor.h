// Network adapter monitor: lists the machine's adapters with addresses, link and driver
// details and traffic counters, derives bandwidth from counter deltas and keeps one latency
// figure from echo probes (behind the outside-traffic gate).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalis::platform {
class NetAdapters;
class Pinger;
}  // namespace korvalis::platform

namespace korvalis::hardware {

// Label of the latency when no probe has ever answered (latency_ms is then 0).
inline constexpr const char* kLatencyUnavailable = "Unavailable";

// One adapter as the monitor keeps it.
struct NetworkAdapterData {
    std::string adapter_name;
    std::string adapter_id;  // interface index in decimal
    std::string description;
    std::string mac_address;
    std::string ip_address;
    std::string subnet_mask;
    std::string default_gateway;
    std::vector<std::string> dns_servers;
    bool dhcp_enabled = false;
    bool is_connected = false;
    bool is_wireless = false;
    std::string connection_type;
    std::string physical_medium;
    std::string connection_state;
    std::uint64_t link_speed_mbps = 0;
    std::string duplex_mode;
    std::string manufacturer;
    std::string model;
    std::string driver_version;
    std::string driver_date;
    double download_mbps = 0.0;  // Mbit/s
    double upload_mbps = 0.0;
    double throughput_mbps = 0.0;
    double latency_ms = 0.0;
    std::string latency_host;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t errors_sent = 0;
    std::uint64_t errors_received = 0;
    std::uint32_t mtu_size = 0;
    std::uint64_t packets_discarded_in = 0;
    std::uint64_t packets_discarded_out = 0;
    std::uint64_t multicast_packets_in = 0;
    std::uint64_t multicast_packets_out = 0;
    std::uint64_t broadcast_packets_in = 0;
    std::uint64_t broadcast_packets_out = 0;
    double network_utilization_percent = 0.0;
    std::uint64_t prev_bytes_sent = 0;
    std::uint64_t prev_bytes_received = 0;
    std::int64_t prev_sample_time_ns = 0;
};

// The hardware monitor's public adapter record. Packet counts keep all 64 bits.
struct NetworkAdapterInfo {
    std::string adapter_name;
    std::string adapter_id;
    std::string ip_address;
    std::string manufacturer;
    std::string model;
    std::string connection_type;
    bool is_wireless = false;
    double download_mbps = 0.0;
    double upload_mbps = 0.0;
    double throughput_mbps = 0.0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    double latency_ms = 0.0;
    std::string latency_host;
    std::string mac_address;
    std::string subnet_mask;
    std::string default_gateway;
    std::vector<std::string> dns_servers;
    std::string description;
    bool is_connected = false;
    std::uint64_t link_speed_mbps = 0;
    std::string duplex_mode;
    std::uint64_t errors_sent = 0;
    std::uint64_t errors_received = 0;
    bool dhcp_enabled = false;
    std::string physical_medium;
    std::string connection_state;
    std::string driver_version;
    std::string driver_date;
    std::uint32_t mtu_size = 0;
    std::uint64_t packets_discarded_in = 0;
    std::uint64_t packets_discarded_out = 0;
    std::uint64_t multicast_packets_in = 0;
    std::uint64_t multicast_packets_out = 0;
    std::uint64_t broadcast_packets_in = 0;
    std::uint64_t broadcast_packets_out = 0;
    double network_utilization_percent = 0.0;
};

// Copies every member of the same name.
NetworkAdapterInfo ToNetworkAdapterInfo(const NetworkAdapterData& data);

class NetworkMonitor {
  public:
    // Steady-clock time in nanoseconds; injectable for tests.
    using Clock = std::function<std::int64_t()>;

    // Live adapters (/sys/class/net, getifaddrs) and the gated ICMP pinger.
    NetworkMonitor();
    NetworkMonitor(std::shared_ptr<platform::NetAdapters> adapters, std::shared_ptr<platform::Pinger> pinger,
                   Clock clock = {});
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    bool Initialize();

    // The adapter list (rebuilt at most every 5 s), loopback and tunnels left out, with the
    // latest bandwidth figures. Thread-safe.
    std::vector<NetworkAdapterData> GetNetworkAdapters();

    // One bandwidth sample of every adapter. Thread-safe.
    void UpdateBandwidth();

    // Helpers of the adapter list, exposed for tests.
    static std::string InterfaceTypeName(std::uint32_t if_type);
    static std::string FormatMacAddress(const std::uint8_t* bytes, std::size_t length);
    static std::string PrefixToMask(int prefix_length);

    class Impl;

  private:
    std::mutex mutex_;  // one call at a time: cache, previous-state table and latency state
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalis::hardware
