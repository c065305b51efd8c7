// Sensor records shared by the whole hardware side, the sensor core and both ends of the sidecar
// exchange: one sidecar sensor, the six sensor lists of one fetch, and where a reading came from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvalis::hardware {

struct LHMSensorData {
    std::string Name;
    std::string Identifier;
    std::string Hardware;
    std::string Type;
    double Value = 0.0;
    double Min = 0.0;
    double Max = 0.0;
};

struct AllSensorData {
    std::vector<LHMSensorData> cpu;
    std::vector<LHMSensorData> gpu;
    std::vector<LHMSensorData> memory;
    std::vector<LHMSensorData> storage;
    std::vector<LHMSensorData> motherboard;
    std::vector<LHMSensorData> battery;
};

// The sensor lists of the current collection cycle, shared read-only by every builder of that
// cycle; null while the sensor sidecar provides none.
using SensorSnapshot = std::shared_ptr<const AllSensorData>;

enum class DataSource : std::int32_t { Unknown = 0, LHM = 1, PDH = 2, D3DKMT = 3, Direct = 4, Smartctl = 5 };

// "LHM", "PDH", "D3DKMT", "Direct", "Smartctl"; "Unknown" for any other value.
inline const char* DataSourceName(DataSource s) {
    switch (s) {
        case DataSource::LHM:
            return "LHM";
        case DataSource::PDH:
            return "PDH";
        case DataSource::D3DKMT:
            return "D3DKMT";
        case DataSource::Direct:
            return "Direct";
        case DataSource::Smartctl:
            return "Smartctl";
        default:
            return "Unknown";
    }
}

}  // namespace korvalis::hardware
