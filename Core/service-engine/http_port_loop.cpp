/*
 * Chooses the HTTP server's port and words the log line about that choice. RunHttpPortLoop walks
 * upward from a start port, resetting to kHttpPortFirst whenever the port passes kHttpPortLast,
 * and stops at the first port the callback accepts. HttpPortNote takes that loop's attempts and
 * result, together with the raw HTTP_PORT text, and explains why the server is not on the
 * configured port.
 */
#include "http_port_loop.h"

#include <charconv>
#include <string_view>

std::optional<int> RunHttpPortLoop(int start_port, const std::function<bool(int)>& try_start,
                                   std::vector<int>* attempts) {
    int port = start_port;
    for (int i = 0; i < kHttpPortAttempts; ++i, ++port) {
        // The reset is checked before each attempt. A start of 9000 tries 8123 first, and a start
        // of 8139 tries 8139, 8140, then 8123 to 8138. A start below 8123, say 2000, never wraps
        // and tries 2000 to 2017.
        if (port > kHttpPortLast) port = kHttpPortFirst;
        if (attempts != nullptr) attempts->push_back(port);
        if (try_start(port)) return port;
    }
    return std::nullopt;
}

std::string HttpPortNote(const std::optional<std::string>& configured, const std::vector<int>& attempts,
                         std::optional<int> bound) {
    // With no port bound the caller reports the failure itself, so there is no note.
    if (!bound || attempts.empty()) return {};
    std::string why;
    if (configured && !configured->empty()) {
        std::string_view text = *configured;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        int port = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The whole trimmed text must parse. Text such as "80x", an empty string or a value that
        // overflows int counts as no number.
        const bool number = !text.empty() && ec == std::errc() && end == text.data() + text.size();
        if (!number || port < 1024 || port > 65535) {
            why = "HTTP_PORT=" + *configured + " is not a port from 1024 to " +
                  std::to_string(kHttpPortLast) + ", so the search starts at " +
                  std::to_string(kHttpPortFirst);
        } else if (port > kHttpPortLast) {
            why = "HTTP_PORT=" + std::to_string(port) + " is above " + std::to_string(kHttpPortLast) +
                  ", the highest port the HTTP server takes, so the search starts at " +
                  std::to_string(kHttpPortFirst);
        }
    }
    if (attempts.size() > 1) {
        std::string taken;
        // Every attempt except the last is reported as refused; for example, {8123, 8124, 8125}
        // lists 8123 and 8124.
        for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
            taken += (taken.empty() ? "" : ", ") + std::to_string(attempts[i]);
        }
        why += (why.empty() ? "" : "; ") + std::string(attempts.size() > 2 ? "ports " : "port ") + taken +
               " could not be bound (in use by another program)";
    }
    if (why.empty()) return {};
    return why + "; listening on " + std::to_string(*bound) + " and HTTP_PORT is set to " +
           std::to_string(*bound);
}
