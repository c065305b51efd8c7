#include "Core/che/engine/che_engine_components.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "Core/che/engine/che_engine_views.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::CHE {
namespace {

using Database::testing::Storage;
using testing::ParseJson;
using testing::TestOptions;

class ComponentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage_.Open() && Database::DatabaseSchema::CreateAllTables(*storage_.manager));
        auto o = TestOptions(clock_, true);
        o.with_components = true;
        o.model_folder = models_.Path();
        o.data_root = models_.Path() / "pd";
        o.program_folder = models_.Path() / "exe";
        SaveManagerTimings t;
        t.min_interval.fill(std::chrono::milliseconds(0));
        o.save_timings = t;
        engine_ = std::make_unique<CHEEngine>(o);
        ASSERT_TRUE(engine_->Initialize(nullptr, storage_.handler.get()));
        clock_->AdvanceSeconds(120);  // past the start-up grace period
    }
    void TearDown() override {
        engine_.reset();
        storage_.queue->WaitForDrain(10000);
    }
    // `count` collector batches 5 s apart with the CPU load given by `cpu`.
    void Feed(int count, const std::function<double()>& cpu) {
        engine_->SetRunningForTesting(true);
        for (int i = 0; i < count; ++i) {
            engine_->ProcessTelemetryBatch(testing::CollectorBatch(cpu(), 45, 40));
            engine_->DrainQueueForTesting();
            clock_->AdvanceSeconds(5);
        }
        engine_->SetRunningForTesting(false);
    }
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(testing::kStartTicks, 1000000000000LL);
    testing::TempDir models_;
    Storage storage_{"che-components"};
    std::unique_ptr<CHEEngine> engine_;
};

TEST_F(ComponentsTest, SustainedFindingPassesThePipelineAndRaisesAnAlarmRow) {
    for (int i = 0; i < 12; ++i) {
        CHEEngine::PotentialAnomaly p;
        p.anomaly_id = engine_->GenerateAnomalyId();
        p.model_source = "LSTM_AUTOENCODER";
        p.component_type = "CPU";
        p.component_id = "Overall";
        p.description =
            "Significant anomaly: CPU utilization (current: 97, normal: 21)% - system under heavy load";
        p.score = 0.9;
        p.confidence = 0.95;
        p.threshold = 0.5;
        p.margin = -0.4;
        p.severity = "medium";
        p.timestamp = clock_->NowTicks() / kTicksPerSecond;
        p.signals = {"CPU load: 97%", "Check for runaway processes",
                     "Significant pattern deviation (90% anomaly score)"};
        engine_->StorePotentialAnomaly(p);
        clock_->AdvanceSeconds(5);
    }
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    EXPECT_GE(storage_.Int("SELECT COUNT(*) FROM che_alert_pipeline"), 12);
    EXPECT_GE(storage_.Int("SELECT COUNT(*) FROM che_alert_pipeline WHERE stage7_generated = 1"), 1);
    EXPECT_FALSE(engine_->GetGeneratedAlerts().empty());
    EXPECT_GE(storage_.Int("SELECT COUNT(*) FROM alerts"), 1);
    EXPECT_NE(storage_.Text("SELECT description FROM alerts LIMIT 1"), "<none>");
    EXPECT_NE(storage_.Text("SELECT description FROM alerts LIMIT 1"), "<null>");
    // The views see the decision records and the pipeline figures.
    auto& decisions = engine_->Components()->Decisions();
    EXPECT_GE(decisions.GetEarlyWarnings().size() + decisions.GetActiveAlarms().size(), 1u);
    const auto stats = ParseJson(GetCHEStatistics(*engine_));
    EXPECT_GE(stats["v2Pipeline"]["totalProcessed"].asInt(), 12);
}

// The analyses give the confidence calculator fractions and read fractions back; the calculator
// works in percent. A confident bottleneck is therefore not halved by an "ML confidence" of 0 %.
TEST_F(ComponentsTest, OneConfidenceScaleBetweenTheAnalysesAndTheCalculator) {
    EngineComponents& c = *engine_->Components();
    AnalysisConfidenceFactors f;
    f.lstm = 0.85;
    f.neural = 0.5;
    f.pattern = 0.5;
    EXPECT_NEAR(*c.FinalConfidence(f), 0.4125, 1e-12);
    EXPECT_NEAR(*c.ConfidenceStatisticsFirst(), 0.4125, 1e-12);
    f.statistical = f.context = 1.0;
    EXPECT_NEAR(*c.FinalConfidence(f), 0.7625, 1e-12);
    EXPECT_NEAR(*c.ConfidenceStatisticsFirst(), (0.4125 + 0.7625) / 2, 1e-12);

    // With the sequence model trained and scoring, a CPU at 90 % is a bottleneck of 90 (100 once
    // idle) tempered by the models' confidence, not cut to half of it.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1);
    Feed(130, [&] { return 20 + noise(rng); });
    ASSERT_GT(c.LstmConfidence(), 0.5);
    StateMetrics m = engine_->GetCurrentMetrics();
    m.cpu_usage = 90;
    const BottleneckAnalysis a = c.AnalyzeBottlenecksIntelligent(m);
    EXPECT_EQ(a.component, "CPU");
    EXPECT_GT(a.severity, 60) << a.recommendation;
    EXPECT_EQ(a.recommendation.find("(ML confidence: 0%)"), std::string::npos) << a.recommendation;
    EXPECT_EQ(a.recommendation.find("(Low confidence - monitoring)"), std::string::npos) << a.recommendation;
}

// The stored baselines carry what the engine learned under the feed's keys.
TEST_F(ComponentsTest, StoredBaselinesCarryTheLearnedFigures) {
    Feed(40, [] { return 20.0; });
    auto value = [&](const std::string& metric) {
        const std::string t =
            storage_.Text("SELECT baseline_value FROM che_baselines WHERE metric_name = '" + metric + "'");
        return t.empty() || t[0] == '<' ? 0.0 : std::stod(t);
    };
    engine_->Components()->Saves().RequestSave(SaveType::BASELINES, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (value("cpu_usage") == 0 && std::chrono::steady_clock::now() < deadline) {
        storage_.queue->WaitForDrain(1000);
        std::this_thread::yield();
    }
    EXPECT_NEAR(value("cpu_usage"), 20, 0.01);
    EXPECT_NEAR(value("memory_usage"), 40, 0.01);
    EXPECT_NEAR(value("network_usage"), 1.5, 0.01);
}

TEST_F(ComponentsTest, FeedbackReachesFeedbackLearningAndTheCounters) {
    engine_->SubmitUserFeedback("CHE_0123456789abcdef", true);
    engine_->SubmitUserFeedback("x'); DROP TABLE alerts; --", false);
    EXPECT_EQ(engine_->Components()->FeedbackComponent().GetStatistics().total_feedback, 2);
    EXPECT_EQ(engine_->FalsePositiveFeedbackCount(), 1);
    const auto v = ParseJson(GetCHEv2Feedback(*engine_));
    EXPECT_EQ(v["totalFeedback"].asInt(), 2);
    EXPECT_EQ(v["falsePositiveRate"].asDouble(), 50);
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    EXPECT_GE(storage_.Int("SELECT COUNT(*) FROM alerts WHERE 1"), 0);  // the table is still there
}

TEST_F(ComponentsTest, StopHandsEverythingToTheSaveManagerAndItWrites) {
    engine_->SetRunningForTesting(true);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1);
    for (int i = 0; i < 130; ++i) {
        engine_->ProcessTelemetryBatch(testing::CollectorBatch(20 + noise(rng), 45, 40));
        engine_->DrainQueueForTesting();
        clock_->AdvanceSeconds(5);
    }
    engine_->Stop();
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    EXPECT_GE(storage_.Int("SELECT COUNT(*) FROM che_learning_metrics"), 1);
    EXPECT_GE(storage_.Int("SELECT COUNT(*) FROM che_baselines"), 1);
    EXPECT_TRUE(std::filesystem::exists(models_.Path() / "neural_network.dat"));
    EXPECT_TRUE(std::filesystem::exists(models_.Path() / "lstm_model.dat"));
}

// The save manager's model save, periodic and at stop, writes the raised records beside the models
// in a file a new decision manager takes back.
TEST_F(ComponentsTest, TheModelSaveWritesTheHeldRecords) {
    ProposedEvent e;
    e.category = "che_anomaly";
    e.component_type = "CPU";
    e.component_id = "Overall";
    e.metric_name = "utilization_percent";
    e.value = 99;
    e.confidence = 0.9;
    e.severity = 2;
    e.timestamp = clock_->NowTicks();
    const Decision d = engine_->Components()->Decisions().SubmitProposal(e);
    ASSERT_TRUE(d.active);
    ASSERT_TRUE(engine_->Components()->Saves().EmergencySave());
    CheDecisionManager restored(clock_);
    ASSERT_TRUE(restored.LoadHeldFrom(models_.Path() / CheDecisionManager::kHeldFileName));
    const auto alarms = restored.GetActiveAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].id, d.record_id);
}

// The threshold save answers whether the rows were written, from the stopping thread as from
// the save manager's batch on the writer.
TEST_F(ComponentsTest, ThresholdSaveReportsAWriteThatFailed) {
    auto* components = engine_->Components();
    ASSERT_NE(components, nullptr);
    components->Thresholds().GetThresholds("Fan'0", "rpm", SystemState::IDLE);
    ASSERT_TRUE(
        storage_.handler->ExecuteSQL("ALTER TABLE che_adaptive_thresholds RENAME TO moved_away").success);
    EXPECT_EQ(components->SaveThresholds(), std::optional<bool>(false));
    EXPECT_FALSE(components->Saves().EmergencySave());
    EXPECT_EQ(components->Saves().GetLastError(), "Failed to save adaptive thresholds");
    ASSERT_TRUE(
        storage_.handler->ExecuteSQL("ALTER TABLE moved_away RENAME TO che_adaptive_thresholds").success);
    EXPECT_EQ(components->SaveThresholds(), std::optional<bool>(true));
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM che_adaptive_thresholds WHERE component_type = 'Fan''0'"),
              1);
}

// An engine resumed late in its learning (the last phase, as after a restart), fed as the service
// feeds it: a collector batch every 5 s with its processes. Fed directly, so no other program on
// the machine decides what it sees.
class ResumedEngineTest : public ComponentsTest {
  protected:
    static constexpr std::int64_t kResumedSamples = 17502;

    void SetUp() override {
        ComponentsTest::SetUp();
        engine_->SetProgressForTesting(4, kResumedSamples);
    }
    // One batch of a quiet desktop: a few per cent of CPU with noise, steady memory, and a handful
    // of processes that use a little CPU each; `cpu` replaces the machine's load when given.
    void FeedOne(std::optional<double> cpu = std::nullopt) {
        std::normal_distribution<double> noise(0, 1);
        const double load = cpu ? *cpu : std::clamp(4 + 1.5 * noise(rng_), 0.5, 12.0);
        TelemetryBatch b = testing::CollectorBatch(load, 44 + 0.5 * noise(rng_), 41 + 0.2 * noise(rng_));
        const std::vector<std::pair<std::string, double>> processes = {
            {"systemd", 0.1}, {"Xorg", 1.0}, {"firefox", 2.0}, {"KorvalisService", 0.5}, {"sshd", 0.05}};
        for (const auto& [name, usual] : processes) {
            const double share = std::max(0.0, usual + 0.3 * usual * noise(rng_));
            const double gib = name == "firefox" ? 0.9 : 0.05;
            engine_->ProcessProcessData(name, std::string(), share, gib, 0, 0, 0);
            b.metrics.push_back({"Process", name, "cpu_percent", share});
            b.metrics.push_back({"Process", name, "memory_mb", gib * 1024});
        }
        engine_->ProcessTelemetryBatch(b);
        engine_->DrainQueueForTesting();
        clock_->AdvanceSeconds(5);
    }
    std::size_t Raised() {
        auto& d = engine_->Components()->Decisions();
        return d.GetEarlyWarnings().size() + d.GetActiveAlarms().size();
    }
    std::mt19937 rng_{11};
};

// The idle twin of the sustained-load alarm: resumed late and idle for longer than the load takes
// to be raised, the engine raises no early warning or alarm and writes no alert row.
TEST_F(ResumedEngineTest, IdleForAsLongAsALoadTakesToBeRaisedRaisesNothing) {
    engine_->SetRunningForTesting(true);
    for (int i = 0; i < 200; ++i) {
        FeedOne();
        ASSERT_EQ(Raised(), 0u) << "sample " << i;
    }
    engine_->SetRunningForTesting(false);
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts"), 0);
    EXPECT_TRUE(engine_->GetGeneratedAlerts().empty());
}

// The same idle start, then the CPU saturated: the engine raises an explained alarm, so the
// silence above is the engine judging, not an engine that cannot raise.
TEST_F(ResumedEngineTest, IdleThenSaturatedCpuRaisesAnExplainedAlarm) {
    engine_->SetRunningForTesting(true);
    for (int i = 0; i < 200; ++i) FeedOne();
    ASSERT_EQ(Raised(), 0u);
    std::string alarm_id;
    for (int i = 0; i < 60 && alarm_id.empty(); ++i) {
        FeedOne(97);
        for (const AlarmRecord& a : engine_->Components()->Decisions().GetActiveAlarms())
            if (a.event.component_type == "CPU") alarm_id = a.id;
    }
    engine_->SetRunningForTesting(false);
    ASSERT_FALSE(alarm_id.empty());
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    const std::string description =
        storage_.Text("SELECT description FROM alerts WHERE alert_id = '" + alarm_id + "'");
    EXPECT_NE(description.find("Effect: CPU "), std::string::npos) << description;
    EXPECT_EQ(description.find("Possible solution: "), std::string::npos) << description;
    EXPECT_EQ(storage_.Text("SELECT recommended_action FROM alerts WHERE alert_id = '" + alarm_id + "'")
                  .rfind("EN: Possible solution: ", 0),
              0u);
    EXPECT_EQ(description.find("KorvalisService"), std::string::npos) << description;
}

// A stop that comes before Start (a stop request during start-up) still ends the save thread
// that Initialize started.
TEST_F(ComponentsTest, StopBeforeStartEndsTheSaveManager) {
    ASSERT_NE(engine_->Components(), nullptr);
    ASSERT_TRUE(engine_->Components()->SavesRunning());
    engine_->Stop();
    EXPECT_FALSE(engine_->Components()->SavesRunning());
    engine_->Stop();
}

}  // namespace
}  // namespace Korvalis::CHE
