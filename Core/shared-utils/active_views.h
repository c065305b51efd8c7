// The views a client may make active (the page the web UI shows, or a gRPC client's choice) by
// the names the HTTP and gRPC APIs take: one table for both, in the telemetry service's
// ActiveView order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::util {

inline constexpr std::array<std::string_view, 7> kActiveViewNames = {
    "dashboard", "cpu", "gpu", "memory", "network", "disk", "motherboard"};

// The place of `name` in kActiveViewNames; nullopt for any other text (names are exact).
inline std::optional<std::size_t> ActiveViewIndex(std::string_view name) {
    for (std::size_t i = 0; i < kActiveViewNames.size(); ++i) {
        if (kActiveViewNames[i] == name) return i;
    }
    return std::nullopt;
}

// "dashboard, cpu, gpu, memory, network, disk, motherboard".
inline std::string ActiveViewList() {
    std::string out;
    for (std::string_view name : kActiveViewNames) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace korvalis::util
