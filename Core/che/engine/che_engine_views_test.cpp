// The engine's views show only what was measured: a fresh engine shows no figure nothing has
// measured, readings the machine does not have never become figures, and a model file that
// cannot be loaded is kept aside and reported.
#include "Core/che/engine/che_engine_views.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "Core/che/engine/prediction_enhancer.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/text_utils.h"

namespace Korvalis::CHE {
namespace {

using Database::testing::Storage;
using testing::CollectorBatch;
using testing::MakeBatch;
using testing::ParseJson;
using testing::TestOptions;

// A machine without sensors and without a GPU (a virtual machine): the collector reports a CPU
// temperature of 0, which is no reading.
TelemetryBatch SensorlessBatch(double cpu, double memory) {
    return MakeBatch({{"CPU", "Overall", "utilization_percent", cpu},
                      {"CPU", "Overall", "temperature", 0},
                      {"CPU", "Overall", "frequency", 2100},
                      {"Memory", "RAM", "utilization_percent", memory},
                      {"Memory", "RAM", "available_mb", 8000},
                      {"Disk", "/", "read_speed", 1},
                      {"Disk", "/", "write_speed", 2},
                      {"Network", "eth0", "download_mbps", 0.4}});
}

class ViewsTest : public ::testing::Test {
  protected:
    std::unique_ptr<CHEEngine> MakeEngine(Database::DbOperationsHandler* db = nullptr,
                                          bool components = false) {
        return testing::MakeTestEngine(clock_, models_.Path(), db, components);
    }
    // Batches 5 s apart, each processed at once.
    template <typename MakeOne>
    void Feed(CHEEngine& engine, int count, MakeOne make) {
        engine.SetRunningForTesting(true);
        for (int i = 0; i < count; ++i) {
            engine.ProcessTelemetryBatch(make(i));
            engine.DrainQueueForTesting();
            clock_->AdvanceSeconds(5);
        }
        engine.SetRunningForTesting(false);
    }
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(testing::kStartTicks, 1000000000000LL);
    testing::TempDir models_;
};

// Every key of every view of a fresh engine, against the keys that carry a figure nothing has
// measured yet (or that no measurement ever stood behind).
TEST_F(ViewsTest, AFreshEngineShowsNoFigureNothingMeasured) {
    auto engine = MakeEngine();
    const struct {
        const char* view;
        std::string text;
        std::vector<const char*> absent;
    } cases[] = {
        {"statistics",
         GetCHEStatistics(*engine),
         {"neuralNetworkError", "falsePositiveRate", "detectionAccuracy", "processingTimeMs",
          "lstmReconstructionError", "lastTrainingSample", "lstmTrainingLoss", "lstmGradientNorm",
          "nnTrainingError", "nnValidationAccuracy", "nnEpochsCompleted", "nnLayerWeightNorms",
          "lastTrainingTime"}},
        {"learning progress", GetCHELearningProgress(*engine), {"estimatedCompletionTime"}},
        {"ensemble", GetCHEv2Ensemble(*engine), {"confidence"}},
        {"feedback", GetCHEv2Feedback(*engine), {"accuracy", "falsePositiveRate", "learningRate"}},
        {"cloud statistics",
         engine->GetCloudStatsJson(),
         {"baseline_cpu_c", "current_cpu_c", "baseline_gpu_c", "current_gpu_c"}},
        {"degradation", engine->GetDegradationJson(), {"measuredAtMs"}},
        {"bottleneck", engine->GetBottleneckJson(), {"measuredAtMs"}},
    };
    for (const auto& c : cases) {
        const Json::Value v = ParseJson(c.text);
        for (const char* key : c.absent)
            EXPECT_FALSE(v.isMember(key)) << c.view << " shows " << key << ": " << c.text;
    }
    const Json::Value stats = ParseJson(GetCHEStatistics(*engine));
    EXPECT_EQ(stats["feedbackStatus"].asString(), "no feedback yet");
    EXPECT_GT(stats["memoryUsageMB"].asDouble(), 0);  // the models' parameters exist from the start
    // Reading the statistics changes nothing: two reads give the same text.
    EXPECT_EQ(GetCHEStatistics(*engine), GetCHEStatistics(*engine));
    EXPECT_EQ(ParseJson(GetCHEv2Feedback(*engine))["status"].asString(), "no feedback yet");
    const Json::Value progress = ParseJson(GetCHELearningProgress(*engine));
    EXPECT_FALSE(progress["stages"][0].isMember("startedAt"));
    EXPECT_FALSE(progress["stages"][0].isMember("completedAt"));
    const Json::Value ensemble = ParseJson(GetCHEv2Ensemble(*engine));
    for (const auto& m : ensemble["models"]) EXPECT_FALSE(m.isMember("confidence")) << m["name"].asString();
    EXPECT_EQ(ensemble["consensus"].asString(), "UNKNOWN");
    for (const auto& st : ParseJson(GetCHEv2Thresholds(*engine))["states"])
        EXPECT_FALSE(st.isMember("threshold"));
    EXPECT_EQ(ParseJson(engine->GetDegradationJson())["status"].asString(), "not enough data yet");
    EXPECT_TRUE(ParseJson(engine->GetDegradationJson())["degradation"].isNull());
    EXPECT_EQ(ParseJson(engine->GetHealthPredictionsJson())["status"].asString(), "not enough data yet");
    EXPECT_FALSE(engine->GetLearningPace().samples_per_minute.has_value());
    EXPECT_FALSE(engine->GetLearningPace().seconds_until_next_phase.has_value());
    EXPECT_TRUE(engine->GetModelResets().empty());
}

// The figures come from the clock and the models once there is something to measure.
TEST_F(ViewsTest, FiguresAppearOnceMeasured) {
    auto engine = MakeEngine();
    Feed(*engine, 13, [](int) { return CollectorBatch(25, 50, 40); });
    const Json::Value stats = ParseJson(GetCHEStatistics(*engine));
    ASSERT_TRUE(stats.isMember("processingTimeMs"));
    EXPECT_GT(stats["processingTimeMs"].asDouble(), 0);
    // The pace: 13 samples 5 s apart, 12 per minute.
    const auto pace = engine->GetLearningPace();
    ASSERT_TRUE(pace.samples_per_minute.has_value());
    EXPECT_NEAR(*pace.samples_per_minute, 12, 0.5);
    const double left = 500 - engine->PhaseSamples();
    ASSERT_TRUE(pace.seconds_until_next_phase.has_value());
    EXPECT_NEAR(*pace.seconds_until_next_phase, left * 5, left * 5 * 0.05);
    const auto stage = [&] {
        Bridge::PredictionEnhancer::SetEngineForTesting(engine.get());
        auto info = Bridge::PredictionEnhancer::GetLearningStageInfo();
        Bridge::PredictionEnhancer::SetEngineForTesting(nullptr);
        return info;
    }();
    ASSERT_TRUE(stage.seconds_until_next_stage.has_value());
    EXPECT_NEAR(*stage.seconds_until_next_stage, *pace.seconds_until_next_phase, 1);
    EXPECT_EQ(stage.stage_number, 1);
    ASSERT_TRUE(ParseJson(GetCHELearningProgress(*engine)).isMember("estimatedCompletionTime"));

    // Feedback gives the two rates; before it they were absent.
    engine->SubmitUserFeedback("CHE_0011223344556677", false);
    engine->SubmitUserFeedback("CHE_8899aabbccddeeff", true);
    const Json::Value feedback = ParseJson(GetCHEv2Feedback(*engine));
    EXPECT_DOUBLE_EQ(feedback["accuracy"].asDouble(), 50);
    EXPECT_DOUBLE_EQ(feedback["falsePositiveRate"].asDouble(), 50);
    EXPECT_EQ(ParseJson(GetCHEStatistics(*engine))["feedbackCount"].asInt(), 2);

    // A machine with sensors: its temperature and the baseline learnt from it are shown.
    const Json::Value cloud = ParseJson(engine->GetCloudStatsJson());
    EXPECT_NEAR(cloud["current_cpu_c"].asDouble(), 50, 0.01);
    EXPECT_NEAR(cloud["baseline_cpu_c"].asDouble(), 50, 0.01);
    EXPECT_NEAR(cloud["current_gpu_c"].asDouble(), 40, 0.01);
}

// The watch list names what the machine measures: a sensor figure the feed sends as 0 (no sensor,
// no probe) is not watched, nor the process id sent beside a process's figures; a measured 0 of a
// rate or share is.
TEST_F(ViewsTest, TheWatchListLeavesOutSensorFiguresThatReadNothing) {
    auto engine = MakeEngine();
    Feed(*engine, 3, [](int) {
        return MakeBatch({{"CPU", "Overall", "utilization_percent", 20},
                          {"CPU", "Overall", "temperature", 0},
                          {"CPU", "Overall", "power", 0},
                          {"CPU", "Overall", "frequency", 2100},
                          {"GPU", "GPU0", "clock_speed", 0},
                          {"Network", "eth0", "latency_ms", 0},
                          {"Network", "eth0", "upload_mbps", 0},
                          {"Network", "eth0", "packet_loss_percent", 0},
                          {"Process", "busy", "cpu_percent", 30},
                          {"Process", "busy", "pid", 4242}});
    });
    std::map<std::string, std::vector<std::string>> watched;
    for (const auto& [type, figures] : engine->GetObservations().figures) watched[type] = figures;
    EXPECT_EQ(watched["CPU"], (std::vector<std::string>{"frequency", "utilization_percent"}));
    EXPECT_EQ(watched["Network"], (std::vector<std::string>{"packet_loss_percent", "upload_mbps"}));
    EXPECT_EQ(watched.count("GPU"), 0u);
    EXPECT_EQ(watched["Process"], (std::vector<std::string>{"cpu_percent"}));  // a pid is no figure
}

// No sensors: no temperature, no baseline, no figure, and predictions say what is missing.
TEST_F(ViewsTest, AMachineWithoutSensorsGetsNoTemperatureFigures) {
    Storage s("che-sensorless");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    auto engine = MakeEngine(s.handler.get(), true);
    Feed(*engine, 60, [](int i) { return SensorlessBatch(20 + i % 5, 40); });
    const Json::Value cloud = ParseJson(engine->GetCloudStatsJson());
    for (const char* key : {"baseline_cpu_c", "current_cpu_c", "baseline_gpu_c", "current_gpu_c"})
        EXPECT_FALSE(cloud.isMember(key)) << key << ": " << cloud;
    // Nothing was stored as a seasonal baseline either (25 and 50 samples would have written one).
    ASSERT_TRUE(s.handler->Queue().WaitForDrain(10000));
    auto st = s.manager->Prepare("SELECT COUNT(*) FROM che_seasonal_temp_baselines");
    ASSERT_TRUE(st && st->StepRow());
    EXPECT_EQ(st->GetInt(0), 0);

    // The periodic analyses, as the pipeline runs them.
    engine->RunFailurePrediction(engine->GetCurrentMetrics());
    engine->RunDegradationAnalysis(engine->GetCurrentMetrics());
    const auto results = engine->GetAnalysisResults();
    ASSERT_EQ(results.predictions.size(), 2u);  // no GPU, and drives come from SMART
    const auto& cpu = results.predictions[0];
    EXPECT_EQ(cpu.component_type, "CPU");
    EXPECT_TRUE(cpu.basis.empty());
    EXPECT_EQ(cpu.missing, "no CPU temperature reading");
    const auto& memory = results.predictions[1];
    EXPECT_EQ(memory.component_type, "Memory");
    EXPECT_EQ(memory.basis, "memory in use 40.0 %");

    const Json::Value degradation = ParseJson(engine->GetDegradationJson());
    const Json::Value& parts = degradation["degradation"]["components"];
    EXPECT_TRUE(parts.isMember("cpu_health"));
    EXPECT_TRUE(parts.isMember("memory_health"));
    EXPECT_TRUE(parts.isMember("storage_health"));
    EXPECT_FALSE(parts.isMember("gpu_health"));  // there is no GPU
    EXPECT_EQ(degradation["degradation"]["scale"].asString(), "0-100, 100 = no strain");
    EXPECT_FALSE(degradation["degradation"].isMember("system_status"));
    EXPECT_FALSE(degradation["degradation"].isMember("overall_health"));

    // A SMART reading makes the drive's prediction, from the first phase on.
    engine->SetRunningForTesting(true);
    engine->ProcessSMARTData("/", 0, 0, 0, 0, 12000, 800, 35);
    engine->SetRunningForTesting(false);
    Bridge::PredictionEnhancer::SetEngineForTesting(engine.get());
    const auto alerts = Bridge::PredictionEnhancer::AnalyzeSystemHealth();
    Bridge::PredictionEnhancer::SetEngineForTesting(nullptr);
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_FALSE(alerts[0].Measured());
    EXPECT_TRUE(alerts[1].Measured());
    EXPECT_FALSE(alerts[1].time_to_failure_hours.has_value());  // no risk found, no time estimated
    EXPECT_EQ(alerts[2].component_type, "Disk");
    EXPECT_EQ(alerts[2].component_id, "/");
    EXPECT_EQ(alerts[2].basis,
              "SMART: 12000 power-on hours, 0 reallocated and 0 pending sectors, 0 uncorrectable errors");
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged model file is kept aside (one copy), the model starts fresh and the status says so.
TEST_F(ViewsTest, ARejectedModelFileIsKeptAsideAndReported) {
    Storage s("che-reset");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    const auto folder = models_.Path() / "che_ai";
    WriteFile(folder / "lstm_model.dat", std::string(4096, '\x7f'));
    WriteFile(folder / "neural_network.dat", "garbage");
    {
        auto engine = MakeEngine(s.handler.get());
        const auto resets = engine->GetModelResets();
        ASSERT_EQ(resets.size(), 2u);
        EXPECT_EQ(resets[0].model, "LSTM");
        EXPECT_EQ(resets[1].model, "neural network");
        EXPECT_EQ(resets[1].at, testing::kStartTicks);
        EXPECT_EQ(ReadFile(folder / "neural_network.dat.rejected"), "garbage");
        EXPECT_FALSE(std::filesystem::exists(folder / "neural_network.dat"));
        EXPECT_EQ(resets[1].kept_as, (folder / "neural_network.dat.rejected").string());
        // The next save writes a sound file; the rejected one stays.
        ASSERT_TRUE(engine->SaveModels());
        EXPECT_EQ(ReadFile(folder / "neural_network.dat.rejected"), "garbage");
    }
    // The next start loads the saved network and still says the LSTM was reset, and when.
    WriteFile(folder / "neural_network.dat.rejected", "garbage");
    auto engine = MakeEngine(s.handler.get());
    auto resets = engine->GetModelResets();
    ASSERT_EQ(resets.size(), 2u);  // both .rejected files are still there
    EXPECT_GT(resets[0].at, 0);
    // A second damaged file replaces the first copy: one copy is kept.
    WriteFile(folder / "neural_network.dat", "worse");
    engine = MakeEngine(s.handler.get());
    EXPECT_EQ(ReadFile(folder / "neural_network.dat.rejected"), "worse");
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        copies += e.path().filename().string().rfind("neural_network", 0) == 0;
    EXPECT_EQ(copies, 1u);  // only the rejected copy: nothing was saved since
}

// Stop says whether the final save was stored.
TEST_F(ViewsTest, StopReportsWhetherTheModelsWereSaved) {
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->Start());
    EXPECT_TRUE(engine->Stop());
    EXPECT_TRUE(std::filesystem::exists(models_.Path() / "che_ai" / "neural_network.dat"));
    EXPECT_TRUE(engine->Stop());  // not running: nothing to save

    // A model folder that is a file cannot take the models.
    WriteFile(models_.Path() / "blocked", "a file");
    auto o = TestOptions(clock_, true);
    o.model_folder = models_.Path() / "blocked";
    CHEEngine blocked(o);
    ASSERT_TRUE(blocked.Start());
    EXPECT_FALSE(blocked.Stop());
}

// Every source file is UTF-8 and no text in it lost a character to "?" on the way (as "??C" for
// "°C" or "???" for a symbol did): string literals of the C++ and web UI sources.
TEST(SourceTexts, AreUtf8WithoutLostCharacters) {
    const std::filesystem::path root = KORVALIS_SOURCE_DIR;
    const std::string lost(2, '?');
    std::size_t files = 0;
    for (const char* dir : {"Core", "Bridge", "platform", "LHMService", "webui/assets"}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
            const auto ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".js" && ext != ".css"))
                continue;
            ++files;
            const std::string text = ReadFile(e.path());
            EXPECT_TRUE(korvalis::util::IsValidUtf8(text)) << e.path();
            std::size_t line = 1;
            bool in_string = false;
            char quote = 0;
            std::string literal;
            for (std::size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '\n') {
                    ++line;
                    in_string = false;  // literals here never span lines
                    continue;
                }
                if (!in_string) {
                    if (c == '"' || (ext == ".js" && c == '\'')) {
                        in_string = true;
                        quote = c;
                        literal.clear();
                    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
                        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;  // a comment
                    } else if (ext != ".js" && c == '\'' && i + 2 < text.size()) {
                        i += text[i + 1] == '\\' ? 3 : 2;  // a character literal
                    }
                    continue;
                }
                if (c == '\\') {
                    ++i;
                } else if (c == quote) {
                    in_string = false;
                    EXPECT_EQ(literal.find(lost), std::string::npos)
                        << e.path() << ":" << line << " \"" << literal << "\"";
                } else {
                    literal += c;
                }
            }
        }
    }
    EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace Korvalis::CHE
