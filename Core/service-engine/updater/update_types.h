// Records the update manager publishes and hands out: plans, results, stage events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update_manifest.pb.h"

namespace Korvalis {

enum class UpdateStage : int {
    idle = 0,
    checking = 1,
    downloading = 2,
    stoppingServices = 3,
    preparing = 4,
    applying = 5,
    restartingServices = 6,
    completed = 7,
    failed = 8,
};

// "idle", "checking", ... as the stage is written in JSON.
const char* UpdateStageText(UpdateStage stage);

struct UpdateEvent {
    UpdateStage stage = UpdateStage::idle;
    std::string message;
    std::string componentId;
    double progress = 0.0;
    bool terminal = false;
    std::chrono::system_clock::time_point timestamp{};
};

using UpdateEventListener = std::function<void(const UpdateEvent&)>;

struct UpdatePlanItem {
    korvalis::update::Component component;
    std::string installedVersion;
    std::filesystem::path packagePath;
    std::filesystem::path localPackagePath;
};

struct UpdatePlan {
    korvalis::update::Manifest manifest;
    std::vector<UpdatePlanItem> items;
};

struct UpdateResult {
    bool success = false;
    std::string message;
    std::vector<UpdatePlanItem> components;
};

enum class UpdateTrigger : int { Automatic = 0, Manual = 1 };

// The component's name (update_component_names.h); "UNKNOWN" for a number that names none.
std::string ComponentNameText(korvalis::update::ComponentName name);
// The component's id when set, else its name text.
std::string ComponentKey(const korvalis::update::Component& component);
// message + " (" + label + ")", or the message alone without a label.
std::string ComposeStageMessage(const std::string& message, const std::string& label);

}  // namespace Korvalis
