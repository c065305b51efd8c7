/*
 * Tests the health-predictions code at three levels. SystemHealthWord is checked against a table
 * of prediction lists and the verdict each must give. BuildHealthPredictionsJson is run on
 * hand-built inventories, and its output is parsed back with JsonCpp and checked field by field,
 * including escaping and matching. The retriever is run with a stub facade and sources that throw.
 * Alert builds predictions whose id equals their type; an empty basis also gives the prediction a
 * `missing` text, which the cases treat as not measured.
 */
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
    // A parse failure is recorded with the text and the parser's errors, but the partial value is
    // still returned so the test goes on.
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << ": " << errors;
    return v;
}

PredictiveAlert Alert(const std::string& type, double p, const std::string& basis = "reading") {
    PredictiveAlert a;
    a.component_type = type;
    a.component_id = type;
    a.failure_probability = p;
    a.basis = basis;
    // This `missing` text is what WriteRow shows as the reason for an unmeasured row.
    if (basis.empty()) a.missing = "no " + type + " reading";
    return a;
}

TEST(SystemHealthWord, WeighsOnlyPredictionsThatRestOnAReading) {
    struct Case {
        std::vector<PredictiveAlert> list;
        const char* word;
    };
    // Worked scores: CPU 0.15, Memory 0.1, GPU 0.05 and Disk 0.2 sum to 0.0975, a score of 90.25,
    // which is "Good". CPU 0.9 alone gives 73, "Warning". CPU 1 with GPU 1 gives 45, "Critical".
    // Disks 0.5 and 1.0 give a mean of 0.75, so 0.075 and a score of 92.5.
    const Case cases[] = {
        {{}, "not enough data yet"},
        {{Alert("CPU", 0.9, "")}, "not enough data yet"},  // nothing measured: no verdict
        {{Alert("CPU", 0.9, ""), Alert("Memory", 0)}, "Good"},
        {{Alert("CPU", 0.15), Alert("Memory", 0.1), Alert("GPU", 0.05), Alert("Disk", 0.2)}, "Good"},
        {{Alert("CPU", 0.5), Alert("GPU", 0.2)}, "Monitoring"},
        {{Alert("CPU", 0.9)}, "Warning"},
        {{Alert("CPU", 1.0), Alert("GPU", 1.0)}, "Critical"},
        {{Alert("Disk", 0.5), Alert("Disk", 1.0)}, "Good"},   // disks count by their mean
        {{Alert("CPU", 0.2), Alert("CPU", 0.9)}, "Warning"},  // the highest of a type
        {{Alert("CPU", std::numeric_limits<double>::quiet_NaN())}, "Critical"},
    };
    // The list size is printed to show which case failed.
    for (const Case& c : cases) EXPECT_EQ(SystemHealthWord(c.list), c.word) << c.list.size();
}

korvalis::HardwareComponent* Add(korvalis::HardwareInventory& inv, const char* type, const char* maker,
                                 const char* model) {
    // The component is returned so that callers can add properties such as drive_letter.
    auto* c = inv.add_components();
    c->set_component_type(type);
    c->set_manufacturer(maker);
    c->set_model(model);
    return c;
}

// The inventory of a virtual machine as the Linux platform reports it: no GPU, a board and a
// drive without names.
korvalis::HardwareInventory VirtualMachine() {
    korvalis::HardwareInventory inv;
    Add(inv, "CPU", "", "AMD EPYC");
    // This model text is the one RealGpu rejects.
    Add(inv, "GPU", "", "GPU Not Detected");
    Add(inv, "Memory", "", "");
    auto* disk = Add(inv, "Storage", "Unknown", "Unknown");
    (*disk->mutable_properties())["drive_letter"] = "/";
    (*disk->mutable_properties())["interface"] = "Virtio";
    Add(inv, "Motherboard", "Unknown", "Unknown");
    return inv;
}

TEST(HealthPredictionsJson, OneRowPerComponentThatExistsMeasuredOrSayingWhatIsMissing) {
    LearningStageInfo stage;
    stage.stage_number = 1;
    stage.stage_name = "Initial Learning";
    stage.stage_description = "Collecting";
    stage.confidence_level = 0.02;
    PredictiveAlert memory = Alert("Memory", 0, "memory in use 41.0 %");
    memory.recommended_action = "No action needed - operating normally";
    // Divided by 10000, this is the 1772452800000 checked as measuredAtMs.
    memory.timestamp = 17724528000000000LL;
    PredictiveAlert cpu = Alert("CPU", 0, "");
    cpu.missing = "no CPU temperature reading";

    const Json::Value v = Parse(BuildHealthPredictionsJson(VirtualMachine(), stage, {cpu, memory}));
    // The only measured prediction is memory at 0, so the sum is 0, the score is 100, and the word
    // is "Good".
    EXPECT_EQ(v["systemHealth"].asString(), "Good");
    EXPECT_EQ(v["learningStage"]["stageNumber"].asInt(), 1);
    EXPECT_FALSE(v["learningStage"].isMember("secondsUntilNextStage"));  // no pace measured yet
    EXPECT_FALSE(v.isMember("initializationStatus"));
    EXPECT_FALSE(v.isMember("confidencePercentage"));  // one confidence: the learning stage's
    const Json::Value& rows = v["predictions"];
    ASSERT_EQ(rows.size(), 3u);  // CPU, memory and the drive: no GPU, no board predictor
    EXPECT_EQ(rows[0]["componentType"].asString(), "CPU");
    EXPECT_EQ(rows[0]["componentName"].asString(), "AMD EPYC");
    EXPECT_EQ(rows[0]["status"].asString(), "not enough data yet");
    EXPECT_EQ(rows[0]["reason"].asString(), "no CPU temperature reading");
    EXPECT_FALSE(rows[0].isMember("failureProbability"));
    EXPECT_EQ(rows[1]["status"].asString(), "measured");
    EXPECT_EQ(rows[1]["basis"].asString(), "memory in use 41.0 %");
    EXPECT_EQ(rows[1]["failureProbability"].asDouble(), 0);
    EXPECT_FALSE(rows[1].isMember("timeToFailureHours"));
    EXPECT_EQ(rows[1]["measuredAtMs"].asInt64(), 1772452800000LL);
    EXPECT_EQ(rows[2]["componentType"].asString(), "Disk");
    EXPECT_EQ(rows[2]["componentId"].asString(), "/");
    EXPECT_EQ(rows[2]["componentName"].asString(), "/ (Virtio disk)");
    EXPECT_EQ(rows[2]["reason"].asString(), "no SMART reading for this drive");
    // Names: nothing "Unknown", no placeholder GPU, no board without a name.
    EXPECT_EQ(v["componentNames"]["CPU"].asString(), "AMD EPYC");
    EXPECT_FALSE(v["componentNames"].isMember("GPU"));
    EXPECT_FALSE(v["componentNames"].isMember("Motherboard"));
    EXPECT_EQ(v["componentNames"]["DISK"].asString(), "/ (Virtio disk)");

    // Before the first analysis every component waits for it.
    const Json::Value none = Parse(BuildHealthPredictionsJson(VirtualMachine(), stage, {}));
    // The first row is the CPU's, falling back to the row's default reason because no prediction
    // exists.
    EXPECT_EQ(none["systemHealth"].asString(), "not enough data yet");
    EXPECT_EQ(none["predictions"][0]["reason"].asString(), "the engine's first analysis has not run yet");
}

TEST(HealthPredictionsJson, EveryTextIsEscapedAndDrivesMatchTheirPredictions) {
    korvalis::HardwareInventory inv;
    Add(inv, "CPU", "AMD \"quoted\"", "EPYC");
    // A second CPU, which must add neither a row nor a name.
    Add(inv, "CPU", "", "second");
    auto* d1 = Add(inv, "Storage", "", "disk one");
    (*d1->mutable_properties())["drive_letter"] = "/";
    auto* d2 = Add(inv, "Storage", "WD", "");
    (*d2->mutable_properties())["drive_letter"] = "/home";

    LearningStageInfo stage;
    stage.stage_number = 3;
    stage.stage_name = "Behavior \"Profiling\"";
    stage.stage_description = "line\nbreak";
    stage.seconds_until_next_stage = 600;
    PredictiveAlert disk = Alert("Disk", 0.85, "SMART: \"bad\"");
    disk.component_id = "/home";
    // The tab must come out escaped, or Parse fails.
    disk.severity = "Critical\t";
    disk.recommended_action = "Back up \"now\"";
    // A non-finite number must be written as JSON null, as the check on timeToFailureHours
    // expects.
    disk.time_to_failure_hours = std::numeric_limits<double>::infinity();
    disk.factors = {"Critical pending sectors: 9"};
    PredictiveAlert stray = Alert("Disk", 0.1, "SMART");
    // No drive of the inventory has this mount, so the prediction ends up as the last row even
    // though it is passed first.
    stray.component_id = "/mnt/usb";

    const Json::Value v = Parse(BuildHealthPredictionsJson(inv, stage, {stray, disk}));
    EXPECT_EQ(v["learningStage"]["stageName"].asString(), "Behavior \"Profiling\"");
    EXPECT_EQ(v["learningStage"]["stageDescription"].asString(), "line\nbreak");
    EXPECT_EQ(v["learningStage"]["secondsUntilNextStage"].asDouble(), 600);
    const Json::Value& rows = v["predictions"];
    ASSERT_EQ(rows.size(), 4u);  // one CPU row, two drives, and the drive the inventory misses
    EXPECT_EQ(rows[0]["componentName"].asString(), "AMD \"quoted\" EPYC");
    EXPECT_EQ(rows[1]["componentId"].asString(), "/");
    EXPECT_EQ(rows[1]["status"].asString(), "not enough data yet");
    EXPECT_EQ(rows[2]["componentId"].asString(), "/home");
    EXPECT_EQ(rows[2]["componentName"].asString(), "/home (WD)");
    EXPECT_EQ(rows[2]["recommendation"].asString(), "Back up \"now\"");
    EXPECT_TRUE(rows[2]["timeToFailureHours"].isNull());
    EXPECT_EQ(rows[2]["riskFactors"][0].asString(), "Critical pending sectors: 9");
    EXPECT_EQ(rows[3]["componentId"].asString(), "/mnt/usb");
    // Drive names are joined with a newline, in inventory order.
    EXPECT_EQ(v["componentNames"]["DISK"].asString(), "/ (disk one)\n/home (WD)");
}

// Only the inventory matters here.
class InventoryFacade : public ITelemetryFacade {
  public:
    void SetHttpServer(HttpServer*) override {}
    korvalis::TelemetrySnapshot GetCurrentSensors() override { return {}; }
    korvalis::TelemetrySnapshot GetCurrentProcesses() override { return {}; }
    korvalis::TelemetrySnapshot CollectCurrentTelemetry() override { return {}; }
    // One Memory component is enough for the retriever to build a full answer.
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
    std::optional<std::size_t> RefreshDiskData() override { return 0; }
    bool SetActiveView(const std::string&) override { return true; }
    BridgeCapabilities GetSystemStatus() override { return {}; }
};

TEST(HealthPredictionsRetriever, AFailingSourceFailsTheAnswerWithItsReason) {
    int asked = 0;
    HealthPredictionSource source;
    source.stage = [] { return LearningStageInfo{}; };
    source.predictions = [&]() -> std::vector<PredictiveAlert> {
        ++asked;
        throw std::runtime_error("model gone");
    };
    // Both an empty loader and a loader that returns a null facade stop the retriever before the
    // source is asked.
    for (const Retrieved& r :
         {HealthPredictionsRetriever(nullptr, source)(),
          HealthPredictionsRetriever([] { return std::shared_ptr<ITelemetryFacade>(); }, source)()}) {
        EXPECT_EQ(r.outcome, Retrieved::Outcome::kUnavailable);
        EXPECT_EQ(r.reason, kServerNotAvailable);
    }

    auto retriever = HealthPredictionsRetriever([] { return std::make_shared<InventoryFacade>(); }, source);
    const Retrieved gone = retriever();
    // One call means the two runs without a server never reached the predictions source.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(gone.outcome, Retrieved::Outcome::kFailed);
    EXPECT_EQ(gone.reason, "Failed to get health predictions: model gone");

    // A throw of something that is not a std::exception takes the catch-all path.
    source.predictions = []() -> std::vector<PredictiveAlert> { throw 42; };
    const Retrieved odd =
        HealthPredictionsRetriever([] { return std::make_shared<InventoryFacade>(); }, source)();
    EXPECT_EQ(odd.outcome, Retrieved::Outcome::kFailed);
    EXPECT_EQ(odd.reason, "Failed to get health predictions: unknown error");

    // A failing stage source fails the answer just as a failing predictions source does.
    source.stage = []() -> LearningStageInfo { throw std::runtime_error("engine broke"); };
    const Retrieved broken =
        HealthPredictionsRetriever([] { return std::make_shared<InventoryFacade>(); }, source)();
    EXPECT_EQ(broken.outcome, Retrieved::Outcome::kFailed);
    EXPECT_EQ(broken.reason, "Failed to get health predictions: engine broke");
}

}  // namespace
}  // namespace korvalis::service
