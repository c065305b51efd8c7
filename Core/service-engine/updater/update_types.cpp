/*
 * Turns update stages and component numbers into the texts used in messages and JSON. It also
 * builds a component's key and a stage message with an optional label.
 */
#include "update_types.h"

#include "Core/shared-utils/update_component_names.h"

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
    // Reached only for a value outside the enum's members, such as one cast from an unknown
    // number; such values read as idle.
    return "idle";
}

// The table is indexed by the manifest's numbers.
static_assert(korvalis::update::DESKTOP == 1 && korvalis::update::SMARTCTL == 6 &&
              korvalis::update::UPDATER == 7 && korvalis::update::ComponentName_MAX == 7);

std::string ComponentNameText(korvalis::update::ComponentName name) {
    return std::string(UpdateComponentText(static_cast<int>(name)));
}

std::string ComponentKey(const korvalis::update::Component& component) {
    // A set id takes precedence, so two components with the same name number still get distinct
    // keys when their ids differ.
    if (!component.id().empty()) return component.id();
    return ComponentNameText(component.name());
}

std::string ComposeStageMessage(const std::string& message, const std::string& label) {
    if (label.empty()) return message;
    return message + " (" + label + ")";
}

}  // namespace Korvalis
