/*
 * Builds the health-predictions answer by joining the hardware inventory with the learning
 * engine's predictions. The retriever loads the facade, reads the inventory, then asks the source
 * for the learning stage and the predictions, and hands all three to BuildHealthPredictionsJson.
 * That function gives each CPU, memory, GPU and drive of the inventory a row with at most one
 * unused prediction, and appends every prediction left over. It then writes the stage, the
 * SystemHealthWord verdict, the rows and a map of component names. Each outcome of the retriever
 * is returned as a Retrieved value: no server, a thrown exception, or the answer.
 */
#include "health_predictions_retriever.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "Bridge/browser/http-server/http_request.h"
#include "Core/che/common/che_engine_json.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"

namespace korvalis::service {

namespace {

std::string Q(const std::string& s) { return korvalis::util::QuoteJson(s); }
std::string Num(double v) { return Korvalis::CHE::JsonWriter::Number(v); }

// The inventory writes "Unknown" where a source had nothing; that is no name.
bool Known(const std::string& s) { return !s.empty() && s != "Unknown"; }

// A missing key yields an empty string, so callers treat an absent property the same as an empty
// one.
std::string Property(const korvalis::HardwareComponent& c, const char* key) {
    auto it = c.properties().find(key);
    return it == c.properties().end() ? std::string() : it->second;
}

// Joins only the parts that are Known. For example, maker "" and model "AMD EPYC" give "AMD EPYC",
// and two "Unknown" parts give an empty name.
std::string DisplayName(const korvalis::HardwareComponent& c) {
    const bool maker = Known(c.manufacturer()), model = Known(c.model());
    if (maker && model) return c.manufacturer() + " " + c.model();
    if (model) return c.model();
    if (maker) return c.manufacturer();
    return {};
}

// A drive by its mount point, with its model (or its interface when the model is unknown).
std::string DriveName(const korvalis::HardwareComponent& c) {
    const std::string mount = Property(c, "drive_letter");
    std::string what = DisplayName(c);
    // Example: mount "/", maker and model "Unknown", interface "Virtio" gives what = "Virtio
    // disk". The code below then returns "/ (Virtio disk)". Without a mount only the name is
    // returned, and without a name only the mount.
    if (what.empty() && Known(Property(c, "interface"))) what = Property(c, "interface") + " disk";
    if (mount.empty()) return what;
    return what.empty() ? mount : mount + " (" + what + ")";
}

// The service lists a placeholder GPU when it finds none; it is not a device.
bool RealGpu(const korvalis::HardwareComponent& c) { return c.model() != "GPU Not Detected"; }

// `prediction` points into the vector given to BuildHealthPredictionsJson, so a Row is only valid
// while that vector lives.
struct Row {
    std::string type;  // the prediction's component type
    std::string id;
    std::string name;
    const PredictiveAlert* prediction = nullptr;
    std::string reason;  // when there is no prediction with a reading
};

// A row with no prediction, or one whose prediction is not measured, gets a status and a reason
// but no numbers. The prediction's own `missing` text takes precedence over the row's default
// reason.
void WriteRow(std::string& o, const Row& r) {
    o += "{\"componentType\":" + Q(r.type);
    o += ",\"componentId\":" + Q(r.id);
    o += ",\"componentName\":" + Q(r.name);
    const PredictiveAlert* p = r.prediction;
    if (p == nullptr || !p->Measured()) {
        o += ",\"status\":" + Q(kNotEnoughData);
        o += ",\"reason\":" + Q(p != nullptr && !p->missing.empty() ? p->missing : r.reason) + "}";
        return;
    }
    o += ",\"status\":\"measured\"";
    o += ",\"basis\":" + Q(p->basis);
    o += ",\"failureProbability\":" + Num(p->failure_probability);
    if (p->time_to_failure_hours) o += ",\"timeToFailureHours\":" + Num(*p->time_to_failure_hours);
    o += ",\"severity\":" + Q(p->severity);
    o += ",\"recommendation\":" + Q(p->recommended_action);
    o += ",\"riskFactors\":[";
    for (std::size_t i = 0; i < p->factors.size(); ++i) o += (i > 0 ? "," : "") + Q(p->factors[i]);
    // The timestamp is divided by 10000 to give milliseconds, e.g. 17724528000000000 gives
    // 1772452800000.
    o += "],\"measuredAtMs\":" + std::to_string(p->timestamp / 10000) + "}";
}

}  // namespace

std::string SystemHealthWord(const std::vector<PredictiveAlert>& predictions) {
    std::map<std::string, double> highest;
    double disk_sum = 0;
    int disk_count = 0, measured = 0;
    for (const PredictiveAlert& p : predictions) {
        if (!p.Measured()) continue;
        ++measured;
        // emplace stores the first probability seen for a type, and every later one of that type
        // raises it to the maximum.
        auto [it, added] = highest.emplace(p.component_type, p.failure_probability);
        if (!added) it->second = std::max(it->second, p.failure_probability);
        if (p.component_type == "Disk") {
            disk_sum += p.failure_probability;
            ++disk_count;
        }
    }
    if (measured == 0) return kNotEnoughData;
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

std::string BuildHealthPredictionsJson(const korvalis::HardwareInventory& inventory,
                                       const LearningStageInfo& stage,
                                       const std::vector<PredictiveAlert>& predictions) {
    // `used` lets each prediction fill at most one row. find takes the first unused prediction of
    // the type, and also of the id when an id is given.
    std::vector<bool> used(predictions.size(), false);
    auto find = [&](const std::string& type, const std::string* id) -> const PredictiveAlert* {
        for (std::size_t i = 0; i < predictions.size(); ++i) {
            if (used[i] || predictions[i].component_type != type) continue;
            if (id != nullptr && predictions[i].component_id != *id) continue;
            used[i] = true;
            return &predictions[i];
        }
        return nullptr;
    };
    std::vector<Row> rows;
    std::map<std::string, std::string> names;
    std::vector<std::string> drives;
    bool cpu = false, memory = false, gpu = false;
    for (const korvalis::HardwareComponent& c : inventory.components()) {
        const std::string& type = c.component_type();
        if (type == "Storage") {
            const std::string mount = Property(c, "drive_letter");
            drives.push_back(DriveName(c));
            rows.push_back(
                {"Disk", mount, DriveName(c), find("Disk", &mount), "no SMART reading for this drive"});
            continue;
        }
        // The placeholder GPU gets neither a row nor a name.
        if (type == "GPU" && !RealGpu(c)) continue;
        // The first named component of each type wins the name. A type such as Motherboard can get
        // a name here yet no row below, because `once` is null for it.
        if (const std::string name = DisplayName(c); !name.empty()) names.emplace(type, name);
        bool* once = type == "CPU" ? &cpu : type == "Memory" ? &memory : type == "GPU" ? &gpu : nullptr;
        // A second CPU, memory or GPU of the inventory adds no row.
        if (once == nullptr || *once) continue;  // one prediction per kind of component
        *once = true;
        const std::string name = DisplayName(c).empty() ? type : DisplayName(c);
        // With no id given, the first unused prediction of the type matches whatever its
        // component_id is.
        rows.push_back(
            {type, type, name, find(type, nullptr), "the engine's first analysis has not run yet"});
    }
    // Predictions for something the inventory does not list are still shown.
    for (std::size_t i = 0; i < predictions.size(); ++i)
        if (!used[i])
            rows.push_back({predictions[i].component_type, predictions[i].component_id, std::string(),
                            &predictions[i], std::string()});

    // The key secondsUntilNextStage is written only when that value is set.
    std::string o = "{\"learningStage\":{\"stageNumber\":" + std::to_string(stage.stage_number);
    o += ",\"stageName\":" + Q(stage.stage_name);
    o += ",\"stageDescription\":" + Q(stage.stage_description);
    if (stage.seconds_until_next_stage)
        o += ",\"secondsUntilNextStage\":" + Num(*stage.seconds_until_next_stage);
    o += ",\"confidenceLevel\":" + Num(stage.confidence_level);
    o += "},\"systemHealth\":" + Q(SystemHealthWord(predictions));
    o += ",\"predictions\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) o += ',';
        WriteRow(o, rows[i]);
    }
    o += "],\"componentNames\":{";
    bool first = true;
    for (const auto& [type, name] : names) {
        if (!first) o += ',';
        first = false;
        o += Q(type) + ":" + Q(name);
    }
    // The drives are joined with newlines under the single key "DISK"; the `first` check decides
    // whether a comma is needed before it.
    if (!drives.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < drives.size(); ++i) joined += (i > 0 ? "\n" : "") + drives[i];
        if (!first) o += ',';
        o += "\"DISK\":" + Q(joined);
    }
    o += "}}";
    return o;
}

// Returns Unavailable when the loader is empty or yields no facade.
JsonRetriever HealthPredictionsRetriever(FacadeLoader load, HealthPredictionSource source) {
    return [load = std::move(load), source = std::move(source)]() -> Retrieved {
        try {
            std::shared_ptr<ITelemetryFacade> server = load ? load() : nullptr;
            if (!server) {
                KLOG(ServiceMain, Error, "[HEALTH] gRPC server not available");
                return Retrieved::Unavailable(std::string(kServerNotAvailable));
            }
            const korvalis::HardwareInventory inventory = server->GetHardwareInventory();
            // The facade is released before the engine is asked, so the server is not held while
            // predictions are computed.
            server.reset();
            const LearningStageInfo stage = source.stage();
            // A failed prediction source fails the answer: rows saying "not enough data yet" would
            // hide that the engine could not be asked.
            const std::vector<PredictiveAlert> predictions = source.predictions();
            std::string answer = BuildHealthPredictionsJson(inventory, stage, predictions);
            KLOG(ServiceMain, Debug, "[HEALTH] Returning response: {}", answer);
            return Retrieved::Ok(std::move(answer));
        } catch (const std::exception& e) {
            KLOG(ServiceMain, Error, "[HEALTH] Exception: {}", e.what());
            return Retrieved::Failed(std::string("Failed to get health predictions: ") + e.what());
        } catch (...) {
            KLOG(ServiceMain, Error, "[HEALTH] Unknown error");
            return Retrieved::Failed("Failed to get health predictions: unknown error");
        }
    };
}

}  // namespace korvalis::service
