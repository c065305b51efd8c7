// Board and BIOS identity of the motherboard record: what the sidecar's board hardware name
// says (Super I/O chip or board), the firmware's board and BIOS tables (the design's WMI board
// classes and BIOS registry values; on Linux both read SMBIOS through platform::BoardInfo), and
// the process-wide caches that keep them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/shared-utils/sensor_data.h"
#include "platform/board_info.h"

namespace korvalis::hardware {

// Facts parsed from the sidecar's first motherboard hardware name; parsed again on every call
// until a board (not a Super I/O chip) was recognised.
struct LhmBoardCache {
    bool complete = false;
    bool superio_detected = false;
    std::string superio_chip;
    std::string brand;
    std::string board_name;
};

// One text per board class property; "Unknown" where the firmware gives none.
struct WmiBoardCache {
    bool filled = false;
    std::string manufacturer = "Unknown";
    std::string product = "Unknown";
    std::string bios_version = "Unknown";
    std::string release_date = "Unknown";
    std::string socket = "Unknown";
    std::string serial = "Unknown";
    std::string part_number = "Unknown";
    std::string version = "Unknown";
    std::string smbios_bios_version = "Unknown";
    std::string smbios_major = "Unknown";
    std::string smbios_minor = "Unknown";
};

// Both caches, filled once and safe for concurrent first calls.
class BoardIdentityCache {
  public:
    using BoardSource = std::function<platform::BoardInfo()>;

    // `source` null: the live firmware tables.
    explicit BoardIdentityCache(BoardSource source = {});

    // Fills the identity texts of `info`. `sensors` null means no sidecar.
    void Apply(MotherboardInfo& info, const AllSensorData* sensors);

    // The board manufacturer text of the board class ("Unknown" when not known).
    std::string BoardManufacturer();

    LhmBoardCache LhmSnapshot();
    WmiBoardCache WmiSnapshot();

    // The one cache of the process.
    static BoardIdentityCache& Instance();

  private:
    void EnsureWmiFilled(bool log_reuse);

    BoardSource source_;
    std::mutex lhm_mutex_;
    LhmBoardCache lhm_;
    std::once_flag wmi_once_;
    WmiBoardCache wmi_;
    platform::BoardInfo board_;  // kept for the BIOS value fallbacks
};

// One property of a board class ("Win32_BaseBoard", "Win32_BIOS", "Win32_Processor") as text;
// "Unknown" whenever no text value can be had. The first form reads the live firmware tables.
std::string QueryWMIProperty(const std::string& wmiClass, const std::string& property);
std::string QueryWMIProperty(const platform::BoardInfo& board, const std::string& wmiClass,
                             const std::string& property);

// One of the BIOS description values ("BaseBoardProduct", "BIOSReleaseDate", "BiosMajorRelease",
// ...) as text, "Unknown" when missing.
std::string ReadBiosRegistryValue(const platform::BoardInfo& board, const std::string& name);

// Month/day/year to day/month/year where that is what the text holds; any text that is not three
// numeric parts comes back unchanged.
std::string NormalizeBiosDate(const std::string& date);

// True when the board manufacturer names Dell (any case).
bool IsDellSystem(BoardIdentityCache& cache = BoardIdentityCache::Instance());

}  // namespace korvalis::hardware
