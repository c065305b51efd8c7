// The one table of update component names, by their number in the update manifest
// (korvalis::update::ComponentName): the key store's value names and the texts of plans and
// progress. Free of the manifest's generated code, so the HTTP routes use it too.
#pragma once

#include <array>
#include <string_view>

namespace Korvalis {

// "Desktop", "Service", "LHM", "UI", "DLLS", "SMARTCTL", "Updater" for 1..7; empty otherwise.
inline std::string_view UpdateComponentName(int component) {
    static constexpr std::array<std::string_view, 8> kNames = {"",   "Desktop", "Service",  "LHM",
                                                               "UI", "DLLS",    "SMARTCTL", "Updater"};
    return component >= 0 && static_cast<std::size_t>(component) < kNames.size()
               ? kNames[static_cast<std::size_t>(component)]
               : std::string_view();
}

// The name, or "UNKNOWN" for a number that names no component.
inline std::string_view UpdateComponentText(int component) {
    const std::string_view name = UpdateComponentName(component);
    return name.empty() ? std::string_view("UNKNOWN") : name;
}

}  // namespace Korvalis
