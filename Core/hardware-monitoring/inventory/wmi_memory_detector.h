// Installed memory modules, read from the firmware's SMBIOS memory-device (type 17)
// structures, turned into display-ready module records, with the code and vendor tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "platform/memory_modules.h"

namespace korvalis::hardware {

class WMIMemoryDetector {
  public:
    // Source of the memory devices; nullopt when the firmware table cannot be read.
    using DeviceSource =
        std::function<std::optional<std::vector<platform::SmbiosMemoryDevice>>(std::string*)>;

    WMIMemoryDetector();  // live: /sys/firmware/dmi/tables/DMI
    explicit WMIMemoryDetector(DeviceSource source);
    ~WMIMemoryDetector();
    WMIMemoryDetector(const WMIMemoryDetector&) = delete;
    WMIMemoryDetector& operator=(const WMIMemoryDetector&) = delete;

    // True when the module table can be read (also when already initialised).
    bool Initialize();
    void Cleanup();
    std::vector<MemoryModuleInfo> DetectMemoryModules();
    // Fills the module part of `info`; false (record untouched) when no module was found.
    bool PopulateMemoryInfo(MemoryInfo& info);

    // Record of one memory device; `module_number` is its 1-based position.
    static MemoryModuleInfo ModuleFromDevice(const platform::SmbiosMemoryDevice& device, int module_number);

    static std::string FormatSpeed(std::uint32_t mhz);
    static std::string MemoryTypeToString(std::uint16_t code);
    static std::string SmbiosMemoryTypeToString(std::uint16_t code);
    static std::string FormFactorToString(std::uint16_t code);
    // SMBIOS form factor code to the CIM chip form factor code FormFactorToString reads.
    static std::uint16_t CimFormFactorFromSmbios(std::uint8_t smbios_code);
    static std::string DecodeJedecIdBytes(const std::string& raw);
    static std::string LookupJedecManufacturer(const std::string& code);
    static std::string BrandFromPartNumber(const std::string& part);
    static std::string ResolveMemoryType(std::uint16_t memory_type, std::uint16_t smbios_type,
                                         const std::string& part);
    static std::string ResolveManufacturer(const std::string& raw, const std::string& part);

  private:
    DeviceSource source_;
    bool initialized_ = false;
    std::vector<platform::SmbiosMemoryDevice> devices_;
};

}  // namespace korvalis::hardware
