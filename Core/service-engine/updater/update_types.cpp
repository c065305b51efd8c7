#include "update_types.h"

namespace Korvalis {

const char* UpdateStageText(UpdateStage stage) {
    switch (stage) {
        case UpdateStage::idle:
            return "idle";
        case UpdateStage::checking:
            return "checking";
        case UpdateStage::downloading:
            return "downloading";
        case UpdateStage::stoppingServices:
            return "stoppingServices";
        case UpdateStage::preparing:
            return "preparing";
        case UpdateStage::applying:
            return "applying";
        case UpdateStage::restartingServices:
            return "restartingServices";
        case UpdateStage::completed:
            return "completed";
        case UpdateStage::failed:
            return "failed";
    }
    return "idle";
}

std::string ComponentNameText(korvalis::update::ComponentName name) {
    switch (static_cast<int>(name)) {
        case korvalis::update::DESKTOP:
            return "Desktop";
        case korvalis::update::SERVICE:
            return "Service";
        case korvalis::update::LHM:
            return "LHM";
        case korvalis::update::UI:
            return "UI";
        case korvalis::update::DLLS:
            return "DLLS";
        case korvalis::update::SMARTCTL:
            return "SMARTCTL";
        default:
            return "UNKNOWN";
    }
}

std::string ComponentKey(const korvalis::update::Component& component) {
    if (!component.id().empty()) return component.id();
    return ComponentNameText(component.name());
}

std::string ComposeStageMessage(const std::string& message, const std::string& label) {
    if (label.empty()) return message;
    return message + " (" + label + ")";
}

}  // namespace Korvalis
