/*
 * Implements a disk-information reader that never becomes ready: the constructor runs Initialize,
 * which stores an error text and returns false, and every query returns zero, -1 or a default
 * record.
 */
#include "Core/hardware-monitoring/inventory/cdi_smart_reader.h"

namespace korvalis::hardware {

CDISmartReader::CDISmartReader() { Initialize(); }

bool CDISmartReader::Initialize() {
    // No disk-information library exists on this platform.
    initialized_ = false;
    last_error_ = "Failed to load libcdi.dll";
    return false;
}

int CDISmartReader::GetDiskCount() const { return 0; }

SmartData CDISmartReader::GetDiskData(int) const { return SmartData{}; }

int CDISmartReader::FindDiskIndex(const std::string&) const { return -1; }

SmartData CDISmartReader::GetSmartDataForDrive(const std::string& drive) const {
    SmartData data;
    data.device_name = drive;
    return data;
}

}  // namespace korvalis::hardware
