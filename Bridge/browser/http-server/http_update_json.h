// JSON texts of update progress, update plans and components.
#pragma once

#include <string>

#include "service_interfaces.h"

namespace korvalis::service {

// "idle", "checking", ... "failed"; "idle" for an unknown stage.
std::string UpdateStageText(int stage);
// "Desktop", "Service", "LHM", "UI", "DLLS", "SMARTCTL", "Updater"; "UNKNOWN" otherwise.
std::string ComponentNameText(int component);
// {"stage","message","progress","terminal","timestamp"[,"componentId"]}; progress clamped to 0..1.
std::string UpdateEventToJson(const UpdateEventInfo& event);
// {"channel","timestampUnix","components":[...]}
std::string UpdatePlanToJson(const UpdatePlanInfo& plan);

}  // namespace korvalis::service
