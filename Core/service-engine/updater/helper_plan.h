// The "KVUP" plan handed to the separate updater program: little-endian uint32 integers, strings
// as a uint32 byte count followed by the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis {

struct HelperPlanItem {
    std::uint32_t component = 0;
    bool unzip = false;
    std::string package;
    std::string target;
    std::string digest;  // 64 lower-case hex digits, or empty
    std::string version;
    std::vector<std::string> stopServices;
    std::vector<std::string> startServices;
    std::vector<std::string> processes;
};

inline constexpr std::uint32_t kHelperPlanFormatVersion = 1;

// Header ("KVUP", version 1, the updates folder three times, item count) and the item records.
std::string EncodeHelperPlan(const std::string& updatesDirectory, const std::vector<HelperPlanItem>& items);

// Appends `name` unless an equal name is already listed.
void AppendServiceOnce(std::vector<std::string>& services, const std::string& name);

}  // namespace Korvalis
