#include "health_predictions_retriever.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "Bridge/browser/http-server/http_request.h"
#include "Core/che/che_engine_json.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"

namespace korvalis::service {

namespace {

std::string Q(const std::string& s) { return korvalis::util::QuoteJson(s); }
std::string Num(double v) { return Korvalis::CHE::JsonWriter::Number(v); }

std::string DisplayName(const korvalis::HardwareComponent& c) {
    if (!c.manufacturer().empty() && !c.model().empty()) return c.manufacturer() + " " + c.model();
    if (!c.model().empty()) return c.model();
    if (!c.manufacturer().empty()) return c.manufacturer();
    return c.component_type();
}

}  // namespace

std::string SystemHealthWord(const std::vector<PredictiveAlert>& predictions, bool initializing) {
    if (predictions.empty()) return initializing ? "Checking" : "Good";
    std::map<std::string, double> highest;
    double disk_sum = 0;
    int disk_count = 0;
    for (const PredictiveAlert& p : predictions) {
        auto [it, added] = highest.emplace(p.component_type, p.failure_probability);
        if (!added) it->second = std::max(it->second, p.failure_probability);
        if (p.component_type == "Disk") {
            disk_sum += p.failure_probability;
            ++disk_count;
        }
    }
    double sum = 0;
    for (const auto& [type, weight] : {std::pair<const char*, double>{"CPU", 0.3},
                                       {"GPU", 0.25},
                                       {"Memory", 0.2},
                                       {"Motherboard", 0.15}}) {
        auto it = highest.find(type);
        if (it != highest.end()) sum += weight * it->second;
    }
    if (disk_count > 0) sum += 0.1 * (disk_sum / disk_count);
    const double score = (1.0 - sum) * 100.0;
    if (score >= 90) return "Good";
    if (score >= 75) return "Monitoring";
    if (score >= 50) return "Warning";
    return "Critical";  // also a score that is not a number
}

std::string DiskDisplayName(const std::vector<std::string>& evidence) {
    static const std::string kModel = "Model: ";
    for (const std::string& text : evidence) {
        if (text.size() < 7) continue;
        std::size_t at = text.find(kModel);
        if (at == std::string::npos) continue;
        std::string name = text.substr(at + kModel.size());
        while (!name.empty() &&
               (name.back() == '.' || name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
            name.pop_back();
        return name;
    }
    return {};
}

std::string BuildHealthPredictionsJson(const korvalis::HardwareInventory& inventory, bool initializing,
                                       std::int32_t seconds_until_ready, const LearningStageInfo& stage,
                                       const std::vector<PredictiveAlert>& predictions) {
    std::string o = "{\"initializationStatus\":{\"isInitializing\":";
    o += initializing ? "true" : "false";
    o += ",\"secondsUntilReady\":" + std::to_string(seconds_until_ready);
    o += ",\"message\":";
    o += initializing ? Q("Predictions are being calculated. Please wait...") : Q("Ready");
    o += "},\"learningStage\":{\"stageNumber\":" + std::to_string(stage.stage_number);
    o += ",\"stageName\":" + Q(stage.stage_name);
    o += ",\"stageDescription\":" + Q(stage.stage_description);
    o += ",\"minutesInStage\":" + std::to_string(stage.minutes_in_stage);
    o += ",\"minutesUntilNextStage\":" + std::to_string(stage.minutes_until_next_stage);
    o += ",\"totalMinutesElapsed\":" + std::to_string(stage.total_minutes_elapsed);
    o += ",\"confidenceLevel\":" + Num(stage.confidence_level);
    o += ",\"canMakePredictions\":";
    o += stage.can_make_predictions ? "true" : "false";
    o += "},\"confidencePercentage\":" + Num(stage.confidence_level * 100.0);
    o += ",\"systemHealth\":" + Q(SystemHealthWord(predictions, initializing));
    o += ",\"predictions\":[";
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        const PredictiveAlert& p = predictions[i];
        if (i > 0) o += ',';
        std::string name = p.component_type == "Disk" ? DiskDisplayName(p.evidence) : std::string();
        o += "{\"componentType\":" + Q(p.component_type);
        o += ",\"componentId\":" + Q(p.component_id);
        o += ",\"componentName\":" + Q(name);
        o += ",\"failureProbability\":" + Num(p.failure_probability);
        o += ",\"timeToFailureHours\":" + Num(p.time_to_failure_hours);
        o += ",\"confidence\":" + Num(p.confidence);
        o += ",\"severity\":" + Q(p.severity);
        o += ",\"recommendation\":" + Q(p.recommended_action) + "}";
    }
    o += "],\"componentNames\":{";
    std::map<std::string, std::string> names;
    std::vector<std::string> drives;
    for (const korvalis::HardwareComponent& c : inventory.components()) {
        std::string name = DisplayName(c);
        if (c.component_type() == "Storage") {
            auto letter = c.properties().find("drive_letter");
            drives.push_back(letter != c.properties().end() ? letter->second + " - " + name : name);
        } else {
            names.emplace(c.component_type(), std::move(name));
        }
    }
    bool first = true;
    for (const auto& [type, name] : names) {
        if (!first) o += ',';
        first = false;
        o += Q(type) + ":" + Q(name);
    }
    if (!drives.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < drives.size(); ++i) joined += (i > 0 ? "\n" : "") + drives[i];
        if (!first) o += ',';
        o += "\"DISK\":" + Q(joined);
    }
    o += "}}";
    return o;
}

JsonRetriever HealthPredictionsRetriever(FacadeLoader load, HealthPredictionSource source) {
    return [load = std::move(load), source = std::move(source)]() -> std::string {
        KLOG(ServiceMain, Info, "[HEALTH] Health predictions requested");
        try {
            std::shared_ptr<ITelemetryFacade> server = load ? load() : nullptr;
            if (!server) {
                KLOG(ServiceMain, Error, "[HEALTH] ERROR: gRPC server not available");
                return std::string(kServerNotAvailableJson);
            }
            KLOG(ServiceMain, Info, "[HEALTH] Getting inventory for component names...");
            const korvalis::HardwareInventory inventory = server->GetHardwareInventory();
            server.reset();
            const bool initializing = source.initializing();
            const std::int32_t seconds = source.seconds_until_ready();
            const LearningStageInfo stage = source.stage();
            std::vector<PredictiveAlert> predictions;
            if (!initializing) {
                try {
                    KLOG(ServiceMain, Info, "[HEALTH] Getting predictions from scientific predictor...");
                    predictions = source.predictions();
                    KLOG(ServiceMain, Info, "[HEALTH] Got {} predictions", predictions.size());
                } catch (const std::exception& e) {
                    KLOG(ServiceMain, Error, "[HEALTH] Error getting predictions: {}", e.what());
                } catch (...) {
                    KLOG(ServiceMain, Error, "[HEALTH] Unknown error getting predictions");
                }
            }
            std::string answer =
                BuildHealthPredictionsJson(inventory, initializing, seconds, stage, predictions);
            KLOG(ServiceMain, Info, "[HEALTH] Returning response: {}", answer);
            return answer;
        } catch (const std::exception& e) {
            KLOG(ServiceMain, Error, "[HEALTH] Exception: {}", e.what());
            return ErrorJson(std::string("Failed to get health predictions: ") + e.what());
        }
    };
}

}  // namespace korvalis::service
