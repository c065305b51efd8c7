// One system sample as the CHE models see it, and the activity states the detector names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::CHE {

enum class SystemState : std::int32_t {
    IDLE = 0,
    WORKING = 1,
    GAMING = 2,
    STREAMING = 3,
    COMPILING = 4,
    MAINTENANCE = 5,
    CRYPTO_MINING = 6,
    INFECTED = 7,
    UNKNOWN = 8,
};

// Upper-case enumerator name; "UNKNOWN" for 8 and for any value outside 0..7.
std::string SystemStateToString(SystemState state);

struct StateMetrics {
    double cpu_usage = 0;
    double cpu_temperature = 0;
    double gpu_usage = 0;
    double gpu_temperature = 0;
    double memory_usage = 0;
    double memory_utilization = 0;
    double disk_io_rate = 0;
    double disk_read_rate = 0;
    double disk_write_rate = 0;
    double network_rate = 0;
    double network_in_rate = 0;
    double network_out_rate = 0;
    std::int32_t process_count = 0;
    std::int32_t aux_count_1 = 0;
    std::int32_t aux_count_2 = 0;
    double aux_rate_1 = 0;
    double aux_rate_2 = 0;
    double power_watts = 0;
    double fan_speed = 0;
    std::vector<std::string> active_processes;
    std::vector<std::string> additional_processes;
    // System time in 100-ns ticks since 1970-01-01 UTC.
    std::int64_t timestamp = 0;

    // Every number 0, both lists empty, timestamp = the current system time.
    StateMetrics();
};

}  // namespace Korvalis::CHE
