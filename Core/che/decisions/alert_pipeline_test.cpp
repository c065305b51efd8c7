/*
 * Checks AlertPipeline's stage logic, texts, scores, suppression, pruning and storage. Each test
 * starts from Passing(), a candidate that clears all seven stages under the default config,
 * changes a field or two, and runs it through a pipeline reading the fixture's ManualClock, so
 * time moves only when a test advances it. The table-driven test rebuilds the pipeline per case,
 * since all cases share one component key. The storage test writes through a real test database
 * and waits for the write queue to drain before reading rows back.
 */
#include "Core/che/decisions/alert_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "Core/che/common/che_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::CHE {
namespace {

// Fixed start in ticks, so the stored timestamp column can be predicted from it.
constexpr std::int64_t kStart = 1765000000LL * kTicksPerSecond;

// A candidate that passes every stage.
PipelineInput Passing() {
    PipelineInput in;
    in.anomaly_id = "CHE_0123456789abcdef";
    in.component = "CPU";
    in.component_id = "cpu0";
    in.metric = "temperature";
    in.value = 88;
    in.deviation_percent = 40;
    in.z_score = 3;
    in.correlated_signals = 3;
    // WORKING has no rule in IsNormalForState and no confidence adjustment, so context passes and
    // the threshold stays 50.
    in.state = SystemState::WORKING;
    in.sustained_seconds = 60;
    in.agreeing_models = 3;
    in.total_models = 5;
    in.confidence = 70;
    return in;
}

struct StageCase {
    const char* name;
    std::function<void(PipelineInput&)> change;
    int passed;          // stages passed
    int rejection;       // rejection stage (1 for a generated alert)
    const char* reason;  // rejection reason
    bool ignored;
};

class AlertPipelineTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart, 5'000'000'000LL);
};

TEST_F(AlertPipelineTest, StagesStopAtTheFirstFailureWithTheirTexts) {
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case edits a copy of Passing(); cases passing all seven stages expect rejection stage 1
    // and an empty reason. Traced: 15.0 and -1.5 meet the inclusive absolute limits; 14.99 prints
    // as 14; the gaming GPU keeps metric temperature at 75 > 70, so it is normal; 3 agreeing of 0
    // models passes because majority is off; gaming raises the need to 55, which 55 meets.
    const StageCase cases[] = {
        {"all pass", [](PipelineInput&) {}, 7, 1, "", false},
        {"inclusive absolute limits", [](PipelineInput& i) { i.deviation_percent = 15.0, i.z_score = -1.5; },
         7, 1, "", false},
        {"small deviation", [](PipelineInput& i) { i.deviation_percent = 14.99, i.z_score = -1.5; }, 0, 1,
         "Insufficient deviation (14% deviation, z-score: -1.500000)", true},
        {"small z-score", [](PipelineInput& i) { i.z_score = 1.2; }, 0, 1,
         "Insufficient deviation (40% deviation, z-score: 1.200000)", true},
        {"deviation not a number", [](PipelineInput& i) { i.deviation_percent = nan; }, 0, 1,
         "Insufficient deviation (0% deviation, z-score: 3.000000)", true},
        {"one correlated signal", [](PipelineInput& i) { i.correlated_signals = 1; }, 1, 2,
         "Insufficient correlation (only 1 correlated signals, need 2)", false},
        {"compiling CPU at 85 is normal",
         [](PipelineInput& i) { i.state = SystemState::COMPILING, i.metric = "utilization", i.value = 85; },
         2, 3, "Normal behavior for COMPILING state", true},
        {"normal but far off passes",
         [](PipelineInput& i) {
             // Deviation 60 is above 50, so this normal reading still passes stage 3 in non-strict
             // mode.
             i.state = SystemState::COMPILING, i.metric = "utilization", i.value = 85,
             i.deviation_percent = 60;
         },
         7, 1, "", false},
        {"gaming GPU temperature is normal",
         [](PipelineInput& i) { i.state = SystemState::GAMING, i.component = "GPU", i.value = 75; }, 2, 3,
         "Normal behavior for GAMING state", true},
        {"idle low usage is normal",
         [](PipelineInput& i) {
             // Usage 5 is below 20 while IDLE, so it is normal whatever the component.
             i.state = SystemState::IDLE, i.component = "Disk", i.metric = "usage", i.value = 5;
         },
         2, 3, "Normal behavior for IDLE state", true},
        {"crypto mining prints UNKNOWN",
         [](PipelineInput& i) { i.state = SystemState::CRYPTO_MINING, i.expected_for_state = true; }, 2, 3,
         "Normal behavior for CRYPTO_MINING state", true},
        {"model source as metric passes context",
         [](PipelineInput& i) { i.state = SystemState::IDLE, i.metric = "LSTM_AUTOENCODER", i.value = 5; }, 7,
         1, "", false},
        {"nine seconds", [](PipelineInput& i) { i.sustained_seconds = 9; }, 3, 4,
         "Not sustained (only 9 seconds, need 10)", false},
        {"one model agrees", [](PipelineInput& i) { i.agreeing_models = 1; }, 4, 5,
         "Insufficient ensemble agreement (1/5 models agree)", false},
        {"no models consulted", [](PipelineInput& i) { i.total_models = 0; }, 7, 1, "", false},
        {"idle needs 60 %", [](PipelineInput& i) { i.state = SystemState::IDLE, i.confidence = 55; }, 5, 6,
         "Confidence too low (55%, need 60%)", false},
        {"gaming needs 55 %", [](PipelineInput& i) { i.state = SystemState::GAMING, i.confidence = 55; }, 7,
         1, "", false},
        {"working needs 50 %", [](PipelineInput& i) { i.confidence = 49.9; }, 5, 6,
         "Confidence too low (49%, need 50%)", false},
        {"confidence not a number", [](PipelineInput& i) { i.confidence = nan; }, 5, 6,
         "Confidence too low (0%, need 50%)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pipeline keeps an alert recorded by one case from suppressing the next case's
        // stage 7.
        AlertPipeline pipeline(clock_);
        PipelineInput in = Passing();
        c.change(in);
        PipelineResult r = pipeline.ProcessAnomaly(in);
        EXPECT_EQ(r.stages_passed, c.passed);
        EXPECT_EQ(r.rejection_stage, c.rejection);
        EXPECT_EQ(r.rejection_reason, c.reason);
        EXPECT_EQ(r.alert_generated, c.passed == 7);
        EXPECT_EQ(r.ignored, c.ignored);
        EXPECT_EQ(r.monitor, c.passed < 7 && !c.ignored);
        // One entry per executed stage: the passed ones plus the failing one, or all seven.
        EXPECT_EQ(r.stages.size(), static_cast<std::size_t>(c.passed == 7 ? 7 : c.passed + 1));
        EXPECT_EQ(r.total_stages, 7);
        EXPECT_EQ(r.anomaly_id, in.anomaly_id);
        EXPECT_EQ(r.pipeline_id.size(), 16u);
        // NaN inputs must not leave a non-finite score in any stage.
        for (const auto& s : r.stages) EXPECT_TRUE(std::isfinite(s.score)) << "stage " << s.stage;
    }
}

TEST_F(AlertPipelineTest, PassTextsAndScores) {
    AlertPipeline pipeline(clock_);
    PipelineInput in = Passing();
    in.sustained_seconds = 240;
    PipelineResult r = pipeline.ProcessAnomaly(in);
    ASSERT_EQ(r.stages.size(), 7u);
    const char* texts[] = {"Significant deviation detected",
                           "3 correlated signals detected",
                           "Abnormal for current context",
                           "Sustained for 240 seconds",
                           "3/5 models agree",
                           "High confidence (70%)",
                           "Alert generated"};
    // Traced: max(3/5, 40/100) = 0.6; 3/10 = 0.3; not normal gives 1.0; 240 s saturates at 1.0;
    // 3/5 = 0.6; 70/100 = 0.7; generated gives 1.0.
    const double scores[] = {0.6, 0.3, 1.0, 1.0, 0.6, 0.7, 1.0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(r.stages[i].stage, i + 1);
        EXPECT_EQ(r.stages[i].reason, texts[i]);
        EXPECT_DOUBLE_EQ(r.stages[i].score, scores[i]) << "stage " << i + 1;
    }
    EXPECT_DOUBLE_EQ(r.final_confidence, 70);

    AlertPipeline other(clock_);
    in.sustained_seconds = 60;
    // 60 s gives (0.5 + 1) * 0.5 = 0.75.
    EXPECT_DOUBLE_EQ(other.ProcessAnomaly(in).stages[3].score, 0.75);
}

TEST_F(AlertPipelineTest, SimilarAlertsAreSuppressedForTheWindow) {
    AlertPipeline pipeline(clock_);
    PipelineInput in = Passing();
    EXPECT_TRUE(pipeline.ProcessAnomaly(in).alert_generated);
    // 299.9 s truncates to 299, inside the 300 s window.
    clock_->AdvanceSeconds(299.9);
    PipelineResult second = pipeline.ProcessAnomaly(in);
    EXPECT_FALSE(second.alert_generated);
    EXPECT_TRUE(second.monitor);
    EXPECT_EQ(second.rejection_stage, 7);
    EXPECT_EQ(second.rejection_reason, "Alert suppressed (recent similar alert)");
    EXPECT_EQ(second.stages.back().score, 0.0);

    PipelineInput other = in;
    // A different component_id gives a different key, so this alert is not suppressed.
    other.component_id = "cpu1";
    EXPECT_TRUE(pipeline.ProcessAnomaly(other).alert_generated);
    // The suppressed run recorded nothing, so age counts from the first alert: 300 s is not below
    // 300.
    clock_->AdvanceSeconds(0.1);
    EXPECT_TRUE(pipeline.ProcessAnomaly(in).alert_generated) << "300 s after the first";
}

TEST_F(AlertPipelineTest, RecentAlertsArePrunedEveryHundredRuns) {
    AlertPipeline pipeline(clock_);
    PipelineInput in = Passing();
    // Each run uses a new key, so all 100 are generated and recorded; at run 100 none is old
    // enough to prune.
    for (int i = 0; i < 100; ++i) {
        in.component_id = "a" + std::to_string(i);
        pipeline.ProcessAnomaly(in);
    }
    EXPECT_EQ(pipeline.RecentAlertCount(), 100u);
    // 301 s makes the first hundred strictly older than the window, so the prune at run 200
    // removes them and keeps the second hundred.
    clock_->AdvanceSeconds(301);
    for (int i = 0; i < 100; ++i) {
        in.component_id = "b" + std::to_string(i);
        pipeline.ProcessAnomaly(in);
    }
    EXPECT_EQ(pipeline.RunCount(), 200);
    EXPECT_EQ(pipeline.RecentAlertCount(), 100u);
}

TEST_F(AlertPipelineTest, EveryRunIsStoredOnce) {
    Database::testing::Storage storage("pipeline");
    ASSERT_TRUE(storage.Open());
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage.manager));
    AlertPipeline pipeline(clock_);
    pipeline.Initialize(storage.handler.get());
    int n = 0;
    // Predictable ids p1, p2, p3 let rows be selected by pipeline_id.
    pipeline.SetIdGenerator([&] { return "p" + std::to_string(++n); });

    // The id holds SQL text; bound as a parameter, it is stored verbatim, and the check below
    // shows the alerts table still exists.
    PipelineInput hostile = Passing();
    hostile.anomaly_id = "x'); DROP TABLE alerts;--";
    pipeline.ProcessAnomaly(hostile);
    PipelineInput weak = Passing();
    weak.correlated_signals = 1;
    weak.confidence = 42.5;
    pipeline.ProcessAnomaly(weak);
    // Same key as the first run within the window, so stage 7 rejects it, yet its row is still
    // written.
    pipeline.ProcessAnomaly(Passing());  // suppressed
    // Writes are queued, so rows are read only after the queue drains.
    ASSERT_TRUE(storage.queue->WaitForDrain(10000));

    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM che_alert_pipeline"), 3);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'alerts'"), 1);
    const std::string cols =
        "anomaly_id || '|' || stage1_deviation || stage2_correlation || stage3_context || stage4_temporal || "
        "stage5_ensemble || stage6_confidence || stage7_generated || '|' || total_stages_passed || '|' || "
        "rejection_stage || '|' || rejection_reason || '|' || final_confidence || '|' || processing_time_ms "
        "|| '|' "
        "|| timestamp";
    const std::string secs = std::to_string(kStart / kTicksPerSecond);
    EXPECT_EQ(storage.Text("SELECT " + cols + " FROM che_alert_pipeline WHERE pipeline_id = 'p1'"),
              "x'); DROP TABLE alerts;--|1111111|7|1||70.0|0|" + secs);
    EXPECT_EQ(storage.Text("SELECT " + cols + " FROM che_alert_pipeline WHERE pipeline_id = 'p2'"),
              "CHE_0123456789abcdef|1000000|1|2|Insufficient correlation (only 1 correlated signals, need "
              "2)|42.5|0|" +
                  secs);
    EXPECT_EQ(storage.Text("SELECT " + cols + " FROM che_alert_pipeline WHERE pipeline_id = 'p3'"),
              "CHE_0123456789abcdef|1111110|6|7|Alert suppressed (recent similar alert)|70.0|0|" + secs);
}

TEST(AlertPipelineIdTest, SixteenLowerCaseHexDigits) {
    std::string id = AlertPipeline::GeneratePipelineId();
    ASSERT_EQ(id.size(), 16u);
    for (char ch : id) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    // Two draws from the random generator are expected to differ.
    EXPECT_NE(id, AlertPipeline::GeneratePipelineId());
}

}  // namespace
}  // namespace Korvalis::CHE
