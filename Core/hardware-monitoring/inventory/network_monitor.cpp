/*
 * Lists network adapters through platform::NetAdapters and turns each into a NetworkAdapterData
 * with readable medium, state, duplex and maker names. It derives bandwidth from successive byte
 * counters. NetworkMonitor forwards to an Impl under a mutex. GetAdapters serves a list cached for
 * five seconds, while UpdateBandwidth lists through GetAdapters, samples each adapter's counters
 * and stores the result in previous_, from which later listings copy counts and rates. Latency is
 * probed at most every two minutes, rotating through public resolvers and then the default
 * gateways, and is shown only on connected adapters. The injectable clock and pinger let tests
 * drive timing and probes.
 */
#include "Core/hardware-monitoring/inventory/network_monitor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/net_adapters.h"
#include "platform/pinger.h"

namespace korvalis::hardware {
namespace {

// A listing is reused for five seconds before the adapters are enumerated again.
constexpr std::int64_t kCacheNs = 5'000'000'000;
// Readers that come within this time of the last sample share its rates: a few milliseconds of
// bursty traffic would show as 0 or as a spike many times the real rate.
constexpr std::int64_t kMinSampleNs = 500'000'000;
// Two minutes between latency probes, whether or not the last one got an answer.
constexpr std::int64_t kProbeIntervalNs = 120'000'000'000;
constexpr std::chrono::milliseconds kProbeTimeout{1000};

struct ProbeTarget {
    const char* address;
    const char* label;
};
// One target is tried per probe, in this rotating order.
constexpr std::array<ProbeTarget, 4> kProbeTargets = {
    {{"1.1.1.1", "Cloudflare"}, {"8.8.8.8", "Google"}, {"208.67.222.222", "OpenDNS"}, {"9.9.9.9", "Quad9"}}};

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies the live figures a bandwidth sample keeps in the previous-state table.
void TakeSampleFigures(NetworkAdapterData& a, const NetworkAdapterData& t) {
    a.download_mbps = t.download_mbps;
    a.upload_mbps = t.upload_mbps;
    a.throughput_mbps = t.throughput_mbps;
    a.network_utilization_percent = t.network_utilization_percent;
    a.bytes_sent = t.bytes_sent;
    a.bytes_received = t.bytes_received;
    a.packets_sent = t.packets_sent;
    a.packets_received = t.packets_received;
    a.errors_sent = t.errors_sent;
    a.errors_received = t.errors_received;
    a.prev_bytes_sent = t.prev_bytes_sent;
    a.prev_bytes_received = t.prev_bytes_received;
    a.prev_sample_time_ns = t.prev_sample_time_ns;
}

// Multicast and broadcast counts are always reported as 0.
void FillCounters(NetworkAdapterData& a, const platform::NetInterfaceStats& s) {
    a.bytes_sent = s.out_octets;
    a.bytes_received = s.in_octets;
    a.packets_sent = s.out_packets;
    a.packets_received = s.in_packets;
    a.errors_sent = s.out_errors;
    a.errors_received = s.in_errors;
    a.mtu_size = s.mtu;
    a.packets_discarded_in = s.in_discards;
    a.packets_discarded_out = s.out_discards;
    a.multicast_packets_in = a.multicast_packets_out = 0;
    a.broadcast_packets_in = a.broadcast_packets_out = 0;
}

}  // namespace

// Holds the state that persists between calls: the cached listing, the per-adapter last bandwidth
// sample and the latency probe throttle. It is not locked itself; NetworkMonitor's mutex
// serialises every call.
class NetworkMonitor::Impl {
  public:
    Impl(std::shared_ptr<platform::NetAdapters> adapters, std::shared_ptr<platform::Pinger> pinger,
         Clock clock)
        : adapters_(std::move(adapters)),
          pinger_(std::move(pinger)),
          clock_(clock ? std::move(clock) : Clock(SteadyNs)) {}

    std::vector<NetworkAdapterData> GetAdapters();
    void UpdateBandwidth();

  private:
    void FillInterfaceStatistics(std::uint32_t if_index, NetworkAdapterData& a);
    void ProbeLatency(const std::vector<NetworkAdapterData>& adapters, std::int64_t now);

    std::shared_ptr<platform::NetAdapters> adapters_;
    std::shared_ptr<platform::Pinger> pinger_;
    Clock clock_;

    // The last non-empty listing, reused until kCacheNs has passed since cache_time_ns_.
    std::vector<NetworkAdapterData> cache_;
    std::int64_t cache_time_ns_ = 0;
    // Keyed by adapter_id (the interface index as decimal text). Holds the last bandwidth sample's
    // counters, rates and baseline for each adapter.
    std::map<std::string, NetworkAdapterData> previous_;
    // The last answered latency. It is kept when later probes fail, so an earlier answer keeps
    // showing.
    double latency_ = 0.0;
    std::string latency_label_;
    bool probed_ = false;
    std::int64_t last_probe_ns_ = 0;
    // Index into kProbeTargets of the next resolver to try.
    int next_target_ = 0;
    // Set after the first unanswered probe is logged, so the log line appears once per monitor.
    bool gate_logged_ = false;
};

void NetworkMonitor::Impl::FillInterfaceStatistics(std::uint32_t if_index, NetworkAdapterData& a) {
    auto stats = adapters_->Stats(if_index);
    if (!stats) return;
    // Integer division to whole Mbps, so 1000000000 bps becomes 1000 and anything under 1 Mbps
    // becomes 0.
    a.link_speed_mbps = stats->link_speed_bps / 1000000;
    switch (stats->physical_medium) {
        case 1:
        case 8:
        case 9:
            a.physical_medium = "Wireless";
            break;
        case 6:
        case 7:
            a.physical_medium = "Fiber Optic";
            break;
        case 10:
            a.physical_medium = "Bluetooth";
            break;
        case 11:
            a.physical_medium = "InfiniBand";
            break;
        case 14:
            a.physical_medium = "Ethernet (Copper)";
            break;
        // A medium code not listed falls back to the interface type.
        default:
            a.physical_medium = stats->if_type == platform::kIfTypeWireless   ? "Wireless"
                                : stats->if_type == platform::kIfTypeEthernet ? "Ethernet"
                                                                              : "Unknown";
    }
    switch (stats->oper_status) {
        case 1:
            a.connection_state = "Connected";
            break;
        case 2:
            a.connection_state = "Disconnected";
            break;
        case 3:
            a.connection_state = "Testing";
            break;
        case 5:
            a.connection_state = "Dormant";
            break;
        case 6:
            a.connection_state = "Not Present";
            break;
        case 7:
            a.connection_state = "Cable Unplugged";
            break;
        default:
            a.connection_state = "Unknown";
    }
    if (stats->if_type == platform::kIfTypeWireless) {
        a.duplex_mode = "N/A (Wireless)";
    } else if (stats->if_type == platform::kIfTypeEthernet) {
        // Duplex is inferred from link speed on Ethernet: 1000 Mbps or more gives "Full", 100
        // gives "Full (likely)" and 0 gives "Unknown".
        a.duplex_mode = a.link_speed_mbps >= 1000 ? "Full"
                        : a.link_speed_mbps >= 1  ? "Full (likely)"
                                                  : "Unknown";
    } else {
        a.duplex_mode = "N/A";
    }
    // The counters come from the same stats read as the speed and state.
    FillCounters(a, *stats);
}

void NetworkMonitor::Impl::ProbeLatency(const std::vector<NetworkAdapterData>& adapters, std::int64_t now) {
    // The first call always probes. After that, at most one probe runs per two minutes, however
    // often the cache is refreshed.
    if (probed_ && now - last_probe_ns_ < kProbeIntervalNs) return;
    bool answered = false;
    std::string error;
    if (pinger_) {
        const auto& target = kProbeTargets[static_cast<std::size_t>(next_target_)];
        // The index advances before the ping, so a resolver that fails is next tried only after
        // the other three.
        next_target_ = (next_target_ + 1) % static_cast<int>(kProbeTargets.size());
        const double ms = pinger_->PingMs(target.address, kProbeTimeout, &error);
        if (ms > 0) {
            latency_ = ms;
            latency_label_ = target.label;
            answered = true;
        }
        // Gateways are pinged only when the public target did not answer. The first connected
        // adapter with a usable gateway that answers supplies the figure.
        for (const auto& a : adapters) {
            if (answered) break;
            if (!a.is_connected || a.default_gateway.empty() || a.default_gateway == "0.0.0.0" ||
                a.default_gateway == "Not assigned") {
                continue;
            }
            std::string gw_error;
            const double gw = pinger_->PingMs(a.default_gateway, kProbeTimeout, &gw_error);
            if (gw > 0) {
                latency_ = gw;
                latency_label_ = "Gateway";
                answered = true;
            }
        }
    }
    // The label turns to unavailable only if no probe has ever answered. After an earlier answer,
    // the old figure and host stay.
    if (!answered && latency_ == 0.0) latency_label_ = kLatencyUnavailable;
    if (!answered && !gate_logged_) {
        // Only the public target's error is logged; gateway errors are discarded.
        KLOG(Sensors, Info, "[Network] Latency probe got no answer: {}", error.empty() ? "no pinger" : error);
        gate_logged_ = true;
    }
    // A failed probe also starts the two-minute wait, so an unreachable network is not pinged on
    // every refresh.
    probed_ = true;
    last_probe_ns_ = now;
}

std::vector<NetworkAdapterData> NetworkMonitor::Impl::GetAdapters() {
    const std::int64_t now = clock_();
    // On a cache hit the counts and rates still come from previous_, so samples taken by
    // UpdateBandwidth show within the five-second window.
    if (!cache_.empty() && now - cache_time_ns_ < kCacheNs) {
        auto copy = cache_;
        for (auto& a : copy) {
            auto it = previous_.find(a.adapter_id);
            if (it != previous_.end()) TakeSampleFigures(a, it->second);
        }
        return copy;
    }
    std::vector<NetworkAdapterData> list;
    for (const auto& r : adapters_->List()) {
        if (r.if_type == platform::kIfTypeLoopback || r.if_type == platform::kIfTypeTunnel) continue;
        NetworkAdapterData a;
        a.adapter_name = util::MakeValidUtf8(r.name);
        a.description = util::MakeValidUtf8(r.description);
        a.adapter_id = std::to_string(r.if_index);
        // Only an operational status of 1 counts as connected, the same code the state switch
        // names "Connected".
        a.is_connected = r.oper_status == 1;
        a.is_wireless = r.if_type == platform::kIfTypeWireless;
        a.connection_type = InterfaceTypeName(r.if_type);
        a.mac_address = FormatMacAddress(r.mac.data(), r.mac.size());
        if (r.ipv4_address.empty()) {
            a.ip_address = a.subnet_mask = "Not assigned";
        } else {
            a.ip_address = r.ipv4_address;
            a.subnet_mask = PrefixToMask(r.ipv4_prefix_length);
        }
        a.dhcp_enabled = r.dhcp_enabled;
        a.default_gateway = r.ipv4_gateway.empty() ? "Not assigned" : r.ipv4_gateway;
        a.dns_servers = r.dns_servers;
        a.prev_sample_time_ns = now;
        FillInterfaceStatistics(r.if_index, a);
        if (r.has_driver) {
            a.driver_version = r.driver_version.empty() ? "Unknown" : util::MakeValidUtf8(r.driver_version);
            a.driver_date = "Unknown";  // kernel drivers carry no date
        } else {
            a.driver_version = a.driver_date = "N/A";
        }
        // A known adapter keeps its earlier baseline and rates. A new one is entered with its
        // current counters and this moment as the baseline, so it shows no rate until a bandwidth
        // sample at least half a second later.
        auto it = previous_.find(a.adapter_id);
        if (it != previous_.end()) {
            a.prev_bytes_sent = it->second.prev_bytes_sent;
            a.prev_bytes_received = it->second.prev_bytes_received;
            a.prev_sample_time_ns = it->second.prev_sample_time_ns;
            a.download_mbps = it->second.download_mbps;
            a.upload_mbps = it->second.upload_mbps;
            a.throughput_mbps = it->second.throughput_mbps;
            a.network_utilization_percent = it->second.network_utilization_percent;
        } else {
            a.prev_bytes_sent = a.bytes_sent;
            a.prev_bytes_received = a.bytes_received;
            previous_[a.adapter_id] = a;
        }
        const std::string& d = a.description;
        // The first maker found in the description wins, in the order listed.
        a.manufacturer = d.find("Realtek") != std::string::npos    ? "Realtek"
                         : d.find("Intel") != std::string::npos    ? "Intel"
                         : d.find("Broadcom") != std::string::npos ? "Broadcom"
                                                                   : "Generic";
        a.model = a.description;
        // An adapter named "Ethernet" takes its description as its name, unless the description is
        // itself a short Ethernet name of at most 15 characters, such as "Ethernet 2".
        if (a.adapter_name == "Ethernet" && !d.empty() &&
            !(d.find("Ethernet") != std::string::npos && d.size() <= 15)) {
            a.adapter_name = d;
        }
        list.push_back(std::move(a));
    }
    // An empty listing returns the old cache without renewing cache_time_ns_, so the next call
    // enumerates again.
    if (list.empty()) return cache_;
    // Connected adapters first (each group in interface order): the overview and its chart show
    // the first adapter, which should be one that can carry traffic.
    std::stable_partition(list.begin(), list.end(),
                          [](const NetworkAdapterData& a) { return a.is_connected; });
    // The byte, packet and error counts and the rates are overwritten with those of the last
    // bandwidth sample, replacing this listing's fresh stats read.
    for (auto& a : list) {
        auto it = previous_.find(a.adapter_id);
        if (it != previous_.end()) TakeSampleFigures(a, it->second);
    }
    ProbeLatency(list, now);
    for (auto& a : list) {
        // Disconnected adapters get 0 ms and an empty host rather than the shared figure.
        if (a.is_connected) {
            a.latency_ms = latency_;
            a.latency_host = latency_label_;
        } else {
            a.latency_ms = 0.0;
            a.latency_host.clear();
        }
    }
    cache_ = list;
    cache_time_ns_ = now;
    return list;
}

void NetworkMonitor::Impl::UpdateBandwidth() {
    // Each adapter is a copy; results go only into previous_, and the cached listing is left as it
    // is.
    for (auto a : GetAdapters()) {
        auto it = previous_.find(a.adapter_id);
        if (it != previous_.end()) {
            a.prev_bytes_sent = it->second.prev_bytes_sent;
            a.prev_bytes_received = it->second.prev_bytes_received;
            a.prev_sample_time_ns = it->second.prev_sample_time_ns;
        }
        std::uint32_t index = 0;
        const auto& id = a.adapter_id;
        // An id that is not a decimal interface index is skipped.
        if (std::from_chars(id.data(), id.data() + id.size(), index).ec != std::errc()) continue;
        // An adapter sampled less than half a second ago is skipped. A negative gap does not skip
        // it.
        if (a.prev_sample_time_ns > 0 && it != previous_.end()) {
            const std::int64_t since = clock_() - a.prev_sample_time_ns;
            if (since >= 0 && since < kMinSampleNs) continue;
        }
        auto stats = adapters_->Stats(index);
        if (!stats) continue;  // the adapter went away since the listing
        const std::int64_t now = clock_();
        if (a.prev_sample_time_ns > 0) {
            // The interval is counted in whole milliseconds. Under 1 ms the rates stay as they
            // were, but the baseline below still moves to this sample.
            const std::int64_t elapsed_ms = (now - a.prev_sample_time_ns) / 1'000'000;
            if (elapsed_ms > 0) {
                const std::uint64_t sent =
                    stats->out_octets >= a.prev_bytes_sent ? stats->out_octets - a.prev_bytes_sent : 0;
                const std::uint64_t received =
                    stats->in_octets >= a.prev_bytes_received ? stats->in_octets - a.prev_bytes_received : 0;
                const double e = static_cast<double>(elapsed_ms);
                // Bytes times 8 over milliseconds, divided by 1000, gives Mbit/s. For example,
                // 12500000 bytes in 1000 ms is 100 Mbps.
                a.upload_mbps = static_cast<double>(sent) * 8.0 / e / 1000.0;
                a.download_mbps = static_cast<double>(received) * 8.0 / e / 1000.0;
                a.throughput_mbps = a.upload_mbps + a.download_mbps;
                // Unknown link speed gives 0%. Otherwise the figure is capped at 100, so 150 Mbps
                // on a 100 Mbps link reads 100.
                a.network_utilization_percent =
                    a.link_speed_mbps == 0
                        ? 0.0
                        : std::min(100.0, a.throughput_mbps / static_cast<double>(a.link_speed_mbps) * 100.0);
            }
        }
        FillCounters(a, *stats);
        a.prev_bytes_sent = stats->out_octets;
        a.prev_bytes_received = stats->in_octets;
        a.prev_sample_time_ns = now;
        // This entry is what GetAdapters copies counts and rates from on later listings.
        previous_[a.adapter_id] = std::move(a);
    }
}

NetworkMonitor::NetworkMonitor()
    : NetworkMonitor(std::shared_ptr<platform::NetAdapters>(platform::MakeLinuxNetAdapters()),
                     std::shared_ptr<platform::Pinger>(platform::MakePinger())) {}

NetworkMonitor::NetworkMonitor(std::shared_ptr<platform::NetAdapters> adapters,
                               std::shared_ptr<platform::Pinger> pinger, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(adapters), std::move(pinger), std::move(clock))) {}

NetworkMonitor::~NetworkMonitor() = default;

// All setup happens in the constructor, so Initialize has nothing to do and always succeeds.
bool NetworkMonitor::Initialize() { return true; }

std::vector<NetworkAdapterData> NetworkMonitor::GetNetworkAdapters() {
    // GetAdapters and UpdateBandwidth share cache_ and previous_, so both run under the same
    // mutex.
    std::lock_guard lock(mutex_);
    return impl_->GetAdapters();
}

void NetworkMonitor::UpdateBandwidth() {
    std::lock_guard lock(mutex_);
    impl_->UpdateBandwidth();
}

std::string NetworkMonitor::InterfaceTypeName(std::uint32_t if_type) {
    switch (if_type) {
        case 6:
            return "Ethernet";
        case 23:
            return "PPP";
        case 24:
            return "Loopback";
        case 37:
            return "ATM";
        case 71:
            return "Wi-Fi";
        case 144:
            return "FireWire";
        default:
            return "Other";
    }
}

// Lowercase hex pairs joined by colons, so {0x00, 0x1A, 0x2B} becomes "00:1a:2b". A length of zero
// gives an empty string.
std::string NetworkMonitor::FormatMacAddress(const std::uint8_t* bytes, std::size_t length) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i) out.push_back(':');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0xF]);
    }
    return out;
}

std::string NetworkMonitor::PrefixToMask(int prefix_length) {
    const int p = std::clamp(prefix_length, 0, 32);
    const std::uint32_t mask = p == 0 ? 0 : 0xFFFFFFFFu << (32 - p);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
           std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

}  // namespace korvalis::hardware
