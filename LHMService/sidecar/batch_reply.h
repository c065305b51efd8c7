// The sidecar's reply to "BATCH:ALL\n": six tagged JSON sections, then the terminator.
#pragma once

#include <string>

#include "Core/shared-utils/sensor_data.h"

namespace korvalis::sidecar {

std::string BuildBatchReply(const hardware::AllSensorData& sensors);

}  // namespace korvalis::sidecar
