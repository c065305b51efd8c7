// Reads this machine's sensors from procfs and sysfs (hwmon, thermal zones, cpufreq, powercap,
// DRM, power supplies) and sorts them into the six sensor lists of a sidecar reply, named so
// that the service's consumers find them (see README.md for the mapping).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/sensor_data.h"
#include "platform/cpu_times.h"
#include "platform/thermal_zones.h"

namespace korvalis::sidecar {

using hardware::AllSensorData;
using hardware::LHMSensorData;

// Which list a hwmon chip's sensors go to, from its driver name (and its device).
enum class HwmonKind { Cpu, Gpu, Storage, Memory, SuperIo, Board, Skip };
HwmonKind ClassifyHwmon(std::string_view driver_name);

// "nct6798" gives "Nuvoton NCT6798", "it8688" gives "ITE IT8688"; other names are upper-cased.
std::string SuperIoHardwareName(std::string_view driver_name);

// "16.0 GT/s PCIe" gives 4; 0 when the text names no known PCIe rate.
int PcieGenerationFromSpeed(std::string_view speed);

// Average power from two energy counter readings; wraps at `max_range_uj` when given.
// nullopt when the interval is not positive or the counter went backwards without a range.
std::optional<double> EnergyToWatts(std::uint64_t before_uj, std::uint64_t after_uj,
                                    std::uint64_t max_range_uj, double seconds);

class SysfsSensorReader {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `root` prefixes every /proc and /sys path. The first CPU time and energy samples are taken
    // here, so the first Read can already report loads and package power.
    explicit SysfsSensorReader(std::filesystem::path root = "/", Clock clock = {});
    ~SysfsSensorReader();

    // One reading of every source. Loads and package power are averages since the previous
    // sample; they are recomputed at most every `kRateInterval` and repeated in between.
    AllSensorData Read();

    static constexpr std::chrono::milliseconds kRateInterval{100};
    // The hwmon chips, their channels and labels and the CPU topology are listed again this
    // often (devices come and go rarely); values are read on every call.
    static constexpr std::chrono::seconds kRediscoverInterval{10};

  private:
    struct HwmonChip;
    class KeptFiles;
    void Discover();

    struct EnergySample {
        std::uint64_t energy_uj = 0;
        std::chrono::steady_clock::time_point when;
    };

    void ReadCpuRates(AllSensorData& out);
    std::optional<platform::CpuTimesSample> ReadCpuTimesKept();
    std::optional<double> CpuFrequencyMhz(int cpu);
    void ReadMemory(AllSensorData& out);
    void ReadBatteries(AllSensorData& out);
    const std::string& CpuName();
    const std::string& BoardName();
    std::string GpuName(const std::filesystem::path& device);
    void AddGpuDeviceSensors(const std::filesystem::path& device, const std::string& hardware,
                             AllSensorData& out);

    std::filesystem::path root_;
    Clock clock_;
    std::optional<std::string> cpu_name_;
    std::optional<std::string> board_name_;
    std::map<std::string, std::string> gpu_names_;  // by canonical device path
    std::optional<platform::CpuTimesSample> last_cpu_sample_;
    std::chrono::steady_clock::time_point last_rate_time_{};
    std::vector<LHMSensorData> last_rate_sensors_;  // loads and package power of the last interval
    std::map<std::string, EnergySample> energy_;    // by powercap zone
    bool discovered_ = false;
    std::chrono::steady_clock::time_point discovered_at_{};
    std::vector<HwmonChip> chips_;
    std::set<std::string> hwmon_names_;
    std::vector<platform::ThermalZone> zones_;  // found with the chips; temperatures read each time
    std::optional<platform::CpuCoreLayout> layout_;
    std::unique_ptr<KeptFiles> kept_;
};

}  // namespace korvalis::sidecar
