#include "http_port_loop.h"

std::optional<int> RunHttpPortLoop(int start_port, const std::function<bool(int)>& try_start,
                                   std::vector<int>* attempts) {
    int port = start_port;
    for (int i = 0; i < kHttpPortAttempts; ++i, ++port) {
        if (port > kHttpPortLast) port = kHttpPortFirst;
        if (attempts != nullptr) attempts->push_back(port);
        if (try_start(port)) return port;
    }
    return std::nullopt;
}
