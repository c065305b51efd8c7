#include "health_predictions_retriever.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <stdexcept>

namespace korvalis::service {
namespace {

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << ": " << errors;
    return v;
}

PredictiveAlert Alert(const std::string& type, double p) {
    PredictiveAlert a;
    a.component_type = type;
    a.component_id = type + "0";
    a.failure_probability = p;
    return a;
}

TEST(SystemHealthWord, WeighsTheComponentTypes) {
    struct Case {
        std::vector<PredictiveAlert> list;
        bool initializing;
        const char* word;
    };
    const Case cases[] = {
        {{}, true, "Checking"},
        {{}, false, "Good"},
        {{Alert("CPU", 0.15), Alert("Memory", 0.1), Alert("GPU", 0.05), Alert("Disk", 0.2)}, false, "Good"},
        {{Alert("CPU", 0.5), Alert("GPU", 0.2)}, false, "Monitoring"},
        {{Alert("CPU", 0.9)}, false, "Warning"},
        {{Alert("CPU", 1.0), Alert("GPU", 1.0)}, false, "Critical"},
        {{Alert("Disk", 0.5), Alert("Disk", 1.0)}, false, "Good"},   // disks count by their mean
        {{Alert("CPU", 0.2), Alert("CPU", 0.9)}, false, "Warning"},  // the highest of a type
        {{Alert("Fan", 1.0)}, false, "Good"},
        {{Alert("CPU", std::numeric_limits<double>::quiet_NaN())}, false, "Critical"},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemHealthWord(c.list, c.initializing), c.word) << c.list.size();
}

TEST(DiskDisplayName, TakesTheFirstModelEvidence) {
    EXPECT_EQ(DiskDisplayName({"short", "Health ok", "Model: Samsung SSD 980. \r\n", "Model: Other"}),
              "Samsung SSD 980");
    EXPECT_EQ(DiskDisplayName({"nothing here"}), "");
    EXPECT_EQ(DiskDisplayName({}), "");
}

TEST(HealthPredictionsJson, EveryTextIsEscapedAndNamesAreListed) {
    korvalis::HardwareInventory inv;
    auto* cpu = inv.add_components();
    cpu->set_component_type("CPU");
    cpu->set_manufacturer("AMD \"quoted\"");
    cpu->set_model("EPYC");
    auto* cpu2 = inv.add_components();
    cpu2->set_component_type("CPU");
    cpu2->set_model("second");
    auto* gpu = inv.add_components();
    gpu->set_component_type("GPU");
    auto* d1 = inv.add_components();
    d1->set_component_type("Storage");
    d1->set_model("disk one");
    (*d1->mutable_properties())["drive_letter"] = "/";
    auto* d2 = inv.add_components();
    d2->set_component_type("Storage");
    d2->set_manufacturer("WD");

    LearningStageInfo stage;
    stage.stage_number = 3;
    stage.stage_name = "Behavior \"Profiling\"";
    stage.stage_description = "line\nbreak";
    stage.confidence_level = 0.3;
    stage.can_make_predictions = true;
    PredictiveAlert disk = Alert("Disk", 0.2);
    disk.evidence = {"Model: Drive\\X"};
    disk.severity = "low\t";
    disk.recommended_action = "Back up \"now\"";
    disk.time_to_failure_hours = std::numeric_limits<double>::infinity();

    const Json::Value v = Parse(BuildHealthPredictionsJson(inv, false, 0, stage, {disk}));
    EXPECT_FALSE(v["initializationStatus"]["isInitializing"].asBool());
    EXPECT_EQ(v["initializationStatus"]["message"].asString(), "Ready");
    EXPECT_EQ(v["learningStage"]["stageName"].asString(), "Behavior \"Profiling\"");
    EXPECT_EQ(v["learningStage"]["stageDescription"].asString(), "line\nbreak");
    EXPECT_DOUBLE_EQ(v["confidencePercentage"].asDouble(), 30);
    EXPECT_EQ(v["systemHealth"].asString(), "Good");
    ASSERT_EQ(v["predictions"].size(), 1u);
    EXPECT_EQ(v["predictions"][0]["componentName"].asString(), "Drive\\X");
    EXPECT_EQ(v["predictions"][0]["recommendation"].asString(), "Back up \"now\"");
    EXPECT_TRUE(v["predictions"][0]["timeToFailureHours"].isNull());
    EXPECT_EQ(v["componentNames"]["CPU"].asString(), "AMD \"quoted\" EPYC");  // the first of a type
    EXPECT_EQ(v["componentNames"]["GPU"].asString(), "GPU");
    EXPECT_EQ(v["componentNames"]["DISK"].asString(), "/ - disk one\nWD");

    const Json::Value empty = Parse(BuildHealthPredictionsJson({}, true, 42, {}, {}));
    EXPECT_EQ(empty["initializationStatus"]["secondsUntilReady"].asInt(), 42);
    EXPECT_EQ(empty["systemHealth"].asString(), "Checking");
    EXPECT_TRUE(empty["componentNames"].isObject());
    EXPECT_FALSE(empty["componentNames"].isMember("DISK"));
}

// Only the inventory matters here.
class InventoryFacade : public ITelemetryFacade {
  public:
    void SetHttpServer(HttpServer*) override {}
    korvalis::TelemetrySnapshot GetCurrentSensors() override { return {}; }
    korvalis::TelemetrySnapshot GetCurrentProcesses() override { return {}; }
    korvalis::TelemetrySnapshot CollectCurrentTelemetry() override { return {}; }
    korvalis::HardwareInventory GetHardwareInventory() override {
        korvalis::HardwareInventory inv;
        inv.add_components()->set_component_type("Memory");
        return inv;
    }
    korvalis::GetCpuProcessesResponse GetCpuProcesses(std::uint32_t) override { return {}; }
    korvalis::GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t) override { return {}; }
    korvalis::GetGpuProcessesResponse GetGpuProcesses(std::uint32_t) override { return {}; }
    korvalis::GetDiskProcessesResponse GetDiskProcesses(std::uint32_t) override { return {}; }
    korvalis::GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t) override { return {}; }
    std::string GetNetworkTelemetryJson() override { return "{}"; }
    void RefreshDiskDataWithReset() override {}
    void SetActiveView(const std::string&) override {}
    BridgeCapabilities GetSystemStatus() override { return {}; }
};

TEST(HealthPredictionsRetriever, AsksForPredictionsOnlyOnceReadyAndSurvivesTheirFailure) {
    int asked = 0;
    bool initializing = true;
    HealthPredictionSource source;
    source.initializing = [&] { return initializing; };
    source.seconds_until_ready = [] { return 5; };
    source.stage = [] { return LearningStageInfo{}; };
    source.predictions = [&]() -> std::vector<PredictiveAlert> {
        ++asked;
        throw std::runtime_error("model gone");
    };
    EXPECT_EQ(HealthPredictionsRetriever(nullptr, source)(), R"({"error":"gRPC server not available"})");
    EXPECT_EQ(HealthPredictionsRetriever([] { return std::shared_ptr<ITelemetryFacade>(); }, source)(),
              R"({"error":"gRPC server not available"})");

    auto retriever = HealthPredictionsRetriever([] { return std::make_shared<InventoryFacade>(); }, source);
    Json::Value v = Parse(retriever());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(v["systemHealth"].asString(), "Checking");
    EXPECT_EQ(v["initializationStatus"]["message"].asString(),
              "Predictions are being calculated. Please wait...");
    EXPECT_EQ(v["componentNames"]["Memory"].asString(), "Memory");

    initializing = false;
    v = Parse(retriever());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(v["systemHealth"].asString(), "Good");
    EXPECT_EQ(v["predictions"].size(), 0u);

    source.stage = []() -> LearningStageInfo { throw std::runtime_error("engine broke"); };
    EXPECT_EQ(HealthPredictionsRetriever([] { return std::make_shared<InventoryFacade>(); }, source)(),
              R"({"error":"Failed to get health predictions: engine broke"})");
}

}  // namespace
}  // namespace korvalis::service
