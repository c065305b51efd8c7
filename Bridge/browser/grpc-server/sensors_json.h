// The "sensors" member of the live-stream frame: one telemetry snapshot rendered as compact
// JSON and trimmed to what the UI's active view shows.
#pragma once

#include <string>

#include "telemetry.pb.h"

namespace korvalis::utils {

// Active-view values as the stream uses them; any other value renders the first network
// adapter only.
enum SensorsView : int {
    kViewDashboard = 0,
    kViewCpu = 1,
    kViewGpu = 2,
    kViewMemory = 3,
    kViewNetwork = 4,
    kViewDisk = 5,
    kViewMotherboard = 6,
};

// One JSON object without whitespace. Most members appear only when they carry a value; reals
// are written as "%g" with six significant digits, a figure that was not measured (NaN or
// infinite) as null.
std::string BuildSensorsJson(int view, const korvalis::TelemetrySnapshot& snapshot);

// True when a storage device id names a volume the dashboard lists: a drive letter with its
// colon or a mount point; never the "ALL_DISKS" aggregate.
bool IsVolumeId(const std::string& device_id);

}  // namespace korvalis::utils
