/*
 * Copies the monitor's internal adapter record field by field into the public adapter info record.
 */
#include "Core/hardware-monitoring/inventory/network_monitor.h"

namespace korvalis::hardware {

// The prev_bytes and prev_sample_time bookkeeping is not copied, so the info record carries only
// figures. A field added to both structures stays at its default here until it gets its own line.
NetworkAdapterInfo ToNetworkAdapterInfo(const NetworkAdapterData& d) {
    NetworkAdapterInfo i;
    i.adapter_name = d.adapter_name;
    i.adapter_id = d.adapter_id;
    i.ip_address = d.ip_address;
    i.manufacturer = d.manufacturer;
    i.model = d.model;
    i.connection_type = d.connection_type;
    i.is_wireless = d.is_wireless;
    i.download_mbps = d.download_mbps;
    i.upload_mbps = d.upload_mbps;
    i.throughput_mbps = d.throughput_mbps;
    i.bytes_sent = d.bytes_sent;
    i.bytes_received = d.bytes_received;
    i.packets_sent = d.packets_sent;
    i.packets_received = d.packets_received;
    i.latency_ms = d.latency_ms;
    i.latency_host = d.latency_host;
    i.mac_address = d.mac_address;
    i.subnet_mask = d.subnet_mask;
    i.default_gateway = d.default_gateway;
    i.dns_servers = d.dns_servers;
    i.description = d.description;
    i.is_connected = d.is_connected;
    i.link_speed_mbps = d.link_speed_mbps;
    i.duplex_mode = d.duplex_mode;
    i.errors_sent = d.errors_sent;
    i.errors_received = d.errors_received;
    i.dhcp_enabled = d.dhcp_enabled;
    i.physical_medium = d.physical_medium;
    i.connection_state = d.connection_state;
    i.driver_version = d.driver_version;
    i.driver_date = d.driver_date;
    i.mtu_size = d.mtu_size;
    i.packets_discarded_in = d.packets_discarded_in;
    i.packets_discarded_out = d.packets_discarded_out;
    i.multicast_packets_in = d.multicast_packets_in;
    i.multicast_packets_out = d.multicast_packets_out;
    i.broadcast_packets_in = d.broadcast_packets_in;
    i.broadcast_packets_out = d.broadcast_packets_out;
    i.network_utilization_percent = d.network_utilization_percent;
    return i;
}

}  // namespace korvalis::hardware
