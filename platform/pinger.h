// ICMP echo round trips, behind the outside-traffic gate.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace korvalis::platform {

class Pinger {
  public:
    virtual ~Pinger() = default;
    // Round-trip time in ms of one echo to a numeric IPv4 address, or -1 on failure, time-out
    // or when the gate refuses the destination (`error` then says why).
    virtual double PingMs(const std::string& host, std::chrono::milliseconds timeout,
                          std::string* error = nullptr) = 0;
};

// ICMP datagram socket, raw socket as the fallback for root.
std::unique_ptr<Pinger> MakePinger();

}  // namespace korvalis::platform
