// Ports for tests that start the real service: an HTTP start port below the service's default
// range with a few free ports after it, and a gRPC address the system picks, so test runs never
// need 8123-8140 or 50051 free on a shared machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace korvalis::testing {

// The service's gRPC address in tests (KORVALIS_GRPC_ADDRESS).
inline constexpr const char* kTestGrpcAddress = "127.0.0.1:0";

inline bool LoopbackPortFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

// A port from 2000 to 8099 whose next `run` ports are free too (the service's port loop counts
// up from the configured port). Spread by process id so parallel runs rarely meet.
inline int FreeHttpStartPort(int run = 4) {
    constexpr int kFirst = 2000;
    constexpr int kSpan = 6100;
    const int offset = static_cast<int>(::getpid() % (kSpan / 8)) * 8;
    for (int i = 0; i < kSpan; i += 8) {
        const int port = kFirst + (offset + i) % kSpan;
        bool all = true;
        for (int k = 0; k < run && all; ++k) all = LoopbackPortFree(port + k);
        if (all) return port;
    }
    return 0;
}

}  // namespace korvalis::testing
