// The search for the HTTP server's port: up to 18 attempts from the configured port, a port
// above 8140 replaced by 8123 before each attempt.
#pragma once

#include <functional>
#include <optional>
#include <vector>

inline constexpr int kHttpPortFirst = 8123;
inline constexpr int kHttpPortLast = 8140;
inline constexpr int kHttpPortAttempts = 18;

// Calls try_start with each port in turn until it returns true; that port, or nullopt after
// the last attempt. `attempts`, when given, receives every port tried.
std::optional<int> RunHttpPortLoop(int start_port, const std::function<bool(int)>& try_start,
                                   std::vector<int>* attempts = nullptr);
