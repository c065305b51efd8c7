// Which physical drive stands behind each mounted volume, and what that drive is.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "platform/volumes.h"

namespace korvalis::hardware {

// Mount point -> drive, for the given volumes, from <root>/sys. Volumes whose disk cannot be
// read get no entry; volumes on one disk get equal entries. Texts are valid UTF-8.
std::map<std::string, PhysicalDriveInfo> BuildDriveLetterMap(
    const std::vector<platform::VolumeEntry>& volumes, const std::filesystem::path& root = "/");

}  // namespace korvalis::hardware
