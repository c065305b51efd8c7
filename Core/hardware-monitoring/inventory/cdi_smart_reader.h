// Reader of the disk-information library. The library does not exist on Linux: the reader
// always reports "not available" and the smartctl path is the one that runs.
#pragma once

#include <string>

#include "Core/hardware-monitoring/inventory/smart_data.h"

namespace korvalis::hardware {

class CDISmartReader {
  public:
    CDISmartReader();  // runs Initialize

    bool Initialize();  // false: "Failed to load libcdi.dll"
    bool IsInitialized() const { return initialized_; }
    bool HasContext() const { return false; }
    const std::string& LastError() const { return last_error_; }

    int GetDiskCount() const;                                        // 0
    SmartData GetDiskData(int index) const;                          // default record
    int FindDiskIndex(const std::string& drive) const;               // -1
    SmartData GetSmartDataForDrive(const std::string& drive) const;  // default record named after drive

  private:
    bool initialized_ = false;
    std::string last_error_;
};

}  // namespace korvalis::hardware
