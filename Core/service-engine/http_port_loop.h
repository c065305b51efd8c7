// The search for the HTTP server's port: up to 18 attempts from the configured port, a port
// above 8140 replaced by 8123 before each attempt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kHttpPortFirst = 8123;
inline constexpr int kHttpPortLast = 8140;
inline constexpr int kHttpPortAttempts = 18;

// Calls try_start with each port in turn until it returns true; that port, or nullopt after
// the last attempt. `attempts`, when given, receives every port tried.
std::optional<int> RunHttpPortLoop(int start_port, const std::function<bool(int)>& try_start,
                                   std::vector<int>* attempts = nullptr);

// The log line for an HTTP server that does not listen on the port HTTP_PORT names, saying why
// and where it listens instead: `configured` is the setting's text (nullopt when unset),
// `attempts` the ports tried in order, `bound` the port that worked. Empty when it listens on the
// configured port (or, with none configured, on 8123) or on no port at all.
std::string HttpPortNote(const std::optional<std::string>& configured, const std::vector<int>& attempts,
                         std::optional<int> bound);
