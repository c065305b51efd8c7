/*
 * Tests the three intelligent analyses (bottleneck detection, failure-risk prediction and the
 * health report) against a fake engine whose optional components exist only when a case switches
 * them on. Each test builds a fresh FakeContext, sets its state, status and components, and calls
 * AnalyzeBottlenecksIntelligent, PredictFailureIntelligent or GenerateIntelligentHealthReport with
 * metrics built from a Sample. It then checks two things: the returned result, and what the fake
 * recorded during the call (proposals, confidence factors, pipeline inputs, warning look-ups and
 * limit calls). Table-driven tests wrap each row in SCOPED_TRACE so a failure names its row, and a
 * new context per row keeps one row's recordings out of the next.
 */
#include "Core/che/decisions/che_intelligent_analysis.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "Core/che/common/che_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::CHE {
namespace {

// An engine whose components are present only when a test gives them.
class FakeContext : public IAnalysisContext {
  public:
    // A fixed tick count lets the bottleneck test compare a proposal's timestamp exactly against
    // 4242.
    std::int64_t NowTicks() override { return 4242; }
    AnalysisStatus Status() override { return status; }
    std::optional<SystemState> CurrentState() override { return state; }
    std::optional<double> EffectiveWarning(const std::string& component, const std::string&,
                                           SystemState) override {
        // With thresholds off, the call answers nothing and is not counted. With thresholds on,
        // each call is counted, and a component missing from the map gets 1000, a warning above
        // every reading these samples hold.
        if (!thresholds) return std::nullopt;
        ++warning_lookups;
        auto it = warnings.find(component);
        return it == warnings.end() ? 1000.0 : it->second;
    }
    bool HasEnsembleVoter() override { return ensemble; }
    std::optional<double> ConfidenceStatisticsFirst() override { return first_statistic; }
    // Each set of factors the analysis passes is kept for inspection. The answer is whatever the
    // case set, and by default there is none.
    std::optional<double> FinalConfidence(const AnalysisConfidenceFactors& f) override {
        factors.push_back(f);
        return final_confidence;
    }
    bool HasLstm() override { return lstm; }
    bool LstmTrained() override { return lstm_trained; }
    double LstmConfidence() override { return lstm_confidence; }
    double LstmAnomalyScore(const StateMetrics&) override { return lstm_score; }
    std::optional<std::uint32_t> PatternCount() override { return patterns; }
    // Each input is recorded, even when no verdict is set, so a test can tell whether the pipeline
    // was consulted at all.
    std::optional<PipelineVerdict> ProcessWithPipeline(const FailurePipelineInput& input) override {
        pipeline_inputs.push_back(input);
        return verdict;
    }
    std::optional<FeedbackFigures> Feedback() override { return feedback; }
    // Baselines are looked up by key, such as "CPU_health". A key the case did not add yields no
    // baseline.
    std::optional<BaselineFigures> MetricBaseline(const std::string& key) override {
        auto it = baselines.find(key);
        if (it == baselines.end()) return std::nullopt;
        return it->second;
    }
    bool HasFailurePredictor() override { return failure_predictor; }
    bool HasBottleneckAnalyzer() override { return bottleneck_analyzer; }
    void SubmitProposal(const ProposedEvent& p) override { proposals.push_back(p); }
    // Each call is logged as the component plus " past" or " within". Seconds are returned only
    // for "past", so the duration share of a risk's confidence stays zero unless a case sets
    // seconds_past.
    double SecondsPastLimit(const std::string& component, bool past_now) override {
        limit_calls.push_back(component + (past_now ? " past" : " within"));
        return past_now ? seconds_past : 0;
    }

    // Inputs a case sets before the call. The defaults leave the state unset and every optional
    // component absent.
    AnalysisStatus status;
    std::optional<SystemState> state;
    bool thresholds = false;
    std::map<std::string, double> warnings;
    // Counts only look-ups made while thresholds is on; the disabled branch returns before
    // counting.
    int warning_lookups = 0;
    bool ensemble = false;
    std::optional<double> first_statistic;
    std::optional<double> final_confidence;
    bool lstm = false;
    bool lstm_trained = false;
    double lstm_confidence = 0;
    double lstm_score = 0;
    std::optional<std::uint32_t> patterns;
    std::optional<PipelineVerdict> verdict;
    std::optional<FeedbackFigures> feedback;
    std::map<std::string, BaselineFigures> baselines;
    bool failure_predictor = false;
    bool bottleneck_analyzer = false;

    // Recordings the fake fills during the call, read back by the assertions.
    std::vector<ProposedEvent> proposals;
    std::vector<AnalysisConfidenceFactors> factors;
    std::vector<FailurePipelineInput> pipeline_inputs;
    double seconds_past = 0;
    std::vector<std::string> limit_calls;
};

// Brace lists fill the fields in declaration order, so {40, 50, 10, 150} means CPU 40, memory 50,
// GPU 10 and disk read 150. Rows that only set temperatures use designated initializers instead.
struct Sample {
    double cpu = 0, memory = 0, gpu = 0, disk_read = 0, network_down = 0, cpu_temp = 0, gpu_temp = 0;
    StateMetrics Metrics() const {
        StateMetrics m;
        m.cpu_usage = cpu;
        // Memory fills both usage and utilization, so whichever field an analysis reads sees the
        // same percentage.
        m.memory_usage = memory;
        m.memory_utilization = memory;
        m.gpu_usage = gpu;
        m.disk_read_rate = disk_read;
        m.network_in_rate = network_down;
        m.cpu_temperature = cpu_temp;
        m.gpu_temperature = gpu_temp;
        return m;
    }
};

class AnalysisTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
};

// --- bottlenecks ---

TEST_F(AnalysisTest, BottleneckDominanceFloorsAndTies) {
    struct Case {
        const char* name;
        Sample sample;
        std::int32_t type;
        const char* component;
        double severity;
        std::int32_t proposal_severity;
        const char* metric;
        double reference;
        const char* reason;
    };
    // Expected outcomes per row. GPU 72 beats CPU 70, but a 70/70 tie goes to the CPU. CPU 50 and
    // memory 60 sit exactly on their floors and yield no bottleneck, while 50.5 is enough. A disk
    // read of 150 gives a disk bottleneck at severity 50 only when CPU and memory stay under their
    // floors. Proposal severity is 2 at 70 and 72, 1 from 50 to 61, and 0 at 30.
    const Case cases[] = {
        {"gpu above cpu", {70, 65, 72}, 3, "GPU", 72, 2, "gpu_usage", 90, "gpu_high"},
        {"tie keeps cpu", {70, 65, 70}, 1, "CPU", 70, 2, "cpu_usage", 85, "cpu_high"},
        {"floors are strict", {50, 60, 50}, 0, "None", 0, -1, "", 0, ""},
        {"just above the floors", {50.5, 60, 0}, 1, "CPU", 50.5, 1, "cpu_usage", 85, "cpu_high"},
        {"memory", {40, 61, 0}, 2, "Memory", 61, 1, "memory_usage", 85, "memory_high"},
        {"disk", {40, 50, 10, 150}, 4, "Disk", 50, 1, "disk_pressure", 80, "disk_io_high"},
        {"cpu beats disk", {55, 0, 0, 150}, 1, "CPU", 55, 1, "cpu_usage", 85, "cpu_high"},
        {"network", {0, 0, 0, 0, 150}, 5, "Network", 30, 0, "nic_util", 80, "network_io_high"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext ctx;
        ctx.state = SystemState::WORKING;  // a state that changes nothing
        // A status confidence of 1.7 still yields a proposal confidence of exactly 1.0, so the
        // test expects the proposal's confidence capped at 1.
        ctx.status.confidence_score = 1.7;
        BottleneckAnalysis a = AnalyzeBottlenecksIntelligent(ctx, c.sample.Metrics());
        EXPECT_EQ(a.bottleneck_type, c.type);
        EXPECT_EQ(a.component, c.component);
        EXPECT_DOUBLE_EQ(a.severity, c.severity);
        // Disk impact is expected to be 50 once the disk read exceeds 100 and 10 otherwise;
        // network impact is 30 above 100 and 5 otherwise.
        EXPECT_DOUBLE_EQ(a.disk_impact, c.sample.disk_read > 100 ? 50 : 10);
        EXPECT_DOUBLE_EQ(a.network_impact, c.sample.network_down > 100 ? 30 : 5);
        // Type 0 is the no-bottleneck result: no proposal, no recommendation and no contributing
        // factors. The row's proposal fields go unchecked.
        if (c.type == 0) {
            EXPECT_TRUE(ctx.proposals.empty());
            EXPECT_TRUE(a.recommendation.empty());
            EXPECT_TRUE(a.contributing_factors.empty());
            continue;
        }
        ASSERT_EQ(ctx.proposals.size(), 1u);
        const ProposedEvent& p = ctx.proposals[0];
        EXPECT_EQ(p.category, "bottleneck");
        EXPECT_EQ(p.component_type, c.component);
        EXPECT_EQ(p.component_id, "GLOBAL");
        EXPECT_EQ(p.metric_name, c.metric);
        EXPECT_DOUBLE_EQ(p.value, c.severity);
        EXPECT_DOUBLE_EQ(p.reference, c.reference);
        EXPECT_EQ(p.units, "%");
        EXPECT_EQ(p.severity, c.proposal_severity);
        EXPECT_DOUBLE_EQ(p.confidence, 1.0);
        EXPECT_EQ(p.evidence, "");
        // The single reason code follows the winning component, as in "cpu_high" or
        // "disk_io_high".
        EXPECT_EQ(p.reason_codes, std::vector<std::string>{c.reason});
        EXPECT_EQ(p.source, "CHE_BottleneckAnalyzer");
        EXPECT_EQ(p.timestamp, 4242);
        EXPECT_EQ(p.ttl_seconds, 600);
        EXPECT_EQ(a.contributing_factors.size(), 1u);
    }
}

TEST_F(AnalysisTest, BottleneckSeverityTemperedByState) {
    struct Case {
        const char* name;
        std::optional<SystemState> state;
        Sample sample;
        double severity;
        const char* recommendation;
    };
    // State discounts traced in these rows: gaming CPU 80 becomes 48, but 90 stays 90. Gaming GPU
    // 80 becomes 40, streaming network 30 becomes 15, compiling CPU 80 becomes 32 and compiling
    // disk 50 becomes 25. Idle memory 80 is raised to 100. A busy CPU, GPU or disk keeps its
    // severity under a stale idle state.
    const Case cases[] = {
        {"gaming cpu", SystemState::GAMING, {80}, 48, "CPU usage expected during gaming"},
        {"gaming cpu too high",
         SystemState::GAMING,
         {90},
         90,
         "Consider closing CPU-intensive applications or upgrading CPU"},
        {"gaming gpu", SystemState::GAMING, {0, 0, 80}, 40, "GPU usage normal for gaming workload"},
        {"no detector says nothing about the state",
         std::nullopt,
         {0, 80},
         80,
         "Close unused applications or add more RAM"},
        // A busy CPU, GPU or disk in the sample itself: the held idle state lags the load.
        {"full cpu load while the state still says idle",
         SystemState::IDLE,
         {100},
         100,
         "Consider closing CPU-intensive applications or upgrading CPU"},
        {"gpu load while the state still says idle",
         SystemState::IDLE,
         {0, 0, 80},
         80,
         "Reduce graphics quality settings or upgrade GPU"},
        {"disk load while the state still says idle",
         SystemState::IDLE,
         {0, 0, 0, 150},
         50,
         "Check for disk-intensive processes or upgrade to SSD"},
        {"memory full while the machine is idle",
         SystemState::IDLE,
         {0, 80},
         100,
         "Unexpected resource usage during idle state - investigate background processes"},
        {"streaming network",
         SystemState::STREAMING,
         {0, 0, 0, 0, 150},
         15,
         "Network usage normal for streaming"},
        {"compiling cpu", SystemState::COMPILING, {80}, 32, "CPU usage expected during compilation"},
        {"compiling disk", SystemState::COMPILING, {0, 0, 0, 150}, 25, "Disk I/O normal for compilation"},
        {"working",
         SystemState::WORKING,
         {80},
         80,
         "Consider closing CPU-intensive applications or upgrading CPU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext ctx;
        ctx.state = c.state;
        BottleneckAnalysis a = AnalyzeBottlenecksIntelligent(ctx, c.sample.Metrics());
        EXPECT_DOUBLE_EQ(a.severity, c.severity);
        EXPECT_EQ(a.recommendation, c.recommendation);
    }
    // The proposal carries the severity found before any adjustment.
    FakeContext ctx;
    ctx.state = SystemState::GAMING;
    AnalyzeBottlenecksIntelligent(ctx, Sample{80}.Metrics());
    ASSERT_EQ(ctx.proposals.size(), 1u);
    EXPECT_EQ(ctx.proposals[0].severity, 2);
    EXPECT_EQ(ctx.proposals[0].summary, "CPU bottleneck \xE2\x80\x94 80.0% severity");
}

TEST_F(AnalysisTest, BottleneckSeverityTemperedByWhatTheEngineKnows) {
    struct Case {
        const char* name;
        Sample sample;
        std::function<void(FakeContext&)> setup;
        double severity;
        const char* recommendation;
    };
    // Engine knowledge traced in these rows. CPU 80 under a warning of 90 drops to 24, and memory
    // 80 under 85 drops to 32. An ensemble without a first statistic halves 80 to 40, while one at
    // 0.6 leaves it alone. Three patterns with 2 anomalies in 2000 samples take 60 to 42, but 5
    // anomalies do not. A final confidence of 0.1 halves 80, while 0.4 does not.
    const Case cases[] = {
        {"below the adaptive cpu warning",
         {80},
         [](FakeContext& c) { c.thresholds = true, c.warnings["CPU"] = 90; },
         24,
         "CPU usage within adaptive thresholds"},
        {"above the adaptive cpu warning",
         {80},
         [](FakeContext& c) { c.thresholds = true, c.warnings["CPU"] = 70; },
         80,
         "Consider closing CPU-intensive applications or upgrading CPU"},
        {"below the adaptive memory warning",
         {0, 80},
         [](FakeContext& c) { c.thresholds = true, c.warnings["Memory"] = 85; },
         32,
         "Memory usage within adaptive thresholds"},
        {"ensemble unsure",
         {80},
         [](FakeContext& c) { c.ensemble = true; },
         40,
         "Consider closing CPU-intensive applications or upgrading CPU (ML confidence: 0%)"},
        {"ensemble sure",
         {80},
         [](FakeContext& c) { c.ensemble = true, c.first_statistic = 0.6; },
         80,
         "Consider closing CPU-intensive applications or upgrading CPU"},
        {"history says normal",
         {60},
         [](FakeContext& c) { c.patterns = 3, c.status.total_samples = 2000, c.status.anomalies_found = 2; },
         42,
         "Consider closing CPU-intensive applications or upgrading CPU (Historical data shows this is "
         "normal)"},
        {"history with anomalies",
         {60},
         [](FakeContext& c) { c.patterns = 3, c.status.total_samples = 2000, c.status.anomalies_found = 5; },
         60,
         "Consider closing CPU-intensive applications or upgrading CPU"},
        {"low assessment confidence",
         {80},
         [](FakeContext& c) { c.final_confidence = 0.1; },
         40,
         "Consider closing CPU-intensive applications or upgrading CPU (Low confidence - monitoring)"},
        {"enough assessment confidence",
         {80},
         [](FakeContext& c) { c.final_confidence = 0.4; },
         80,
         "Consider closing CPU-intensive applications or upgrading CPU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext ctx;
        ctx.state = SystemState::WORKING;
        // The state is set before the case's setup, so a setup could still override it.
        c.setup(ctx);
        BottleneckAnalysis a = AnalyzeBottlenecksIntelligent(ctx, c.sample.Metrics());
        EXPECT_DOUBLE_EQ(a.severity, c.severity);
        EXPECT_EQ(a.recommendation, c.recommendation);
        if (ctx.thresholds) {
            // Both look-ups happen for every row with thresholds on, even when only the CPU or
            // only the memory value decides the outcome.
            EXPECT_EQ(ctx.warning_lookups, 2) << "both look-ups whatever the type";
        }
    }
    // The assessment factors: the LSTM's confidence and 0.5 for the network beside it.
    FakeContext ctx;
    ctx.state = SystemState::WORKING;
    // An LSTM with confidence 0.85 must appear in the factors as lstm 0.85 beside a neural factor
    // of 0.5. Patterns stay unset, so the pattern factor is expected to remain 0.
    ctx.lstm = true;
    ctx.lstm_confidence = 0.85;
    ctx.final_confidence = 0.5;
    AnalyzeBottlenecksIntelligent(ctx, Sample{80}.Metrics());
    ASSERT_EQ(ctx.factors.size(), 1u);
    EXPECT_DOUBLE_EQ(ctx.factors[0].lstm, 0.85);
    EXPECT_DOUBLE_EQ(ctx.factors[0].neural, 0.5);
    EXPECT_DOUBLE_EQ(ctx.factors[0].pattern, 0);

    // No bottleneck: nothing is noted, even with every component present.
    FakeContext quiet;
    // Chained assignment turns both the ensemble and the thresholds on, and a final confidence of
    // zero is given too. None of these may create a recommendation or proposal when every reading
    // is 10.
    quiet.ensemble = quiet.thresholds = true;
    quiet.final_confidence = 0.0;
    BottleneckAnalysis none = AnalyzeBottlenecksIntelligent(quiet, Sample{10, 10, 10}.Metrics());
    EXPECT_EQ(none.component, "None");
    EXPECT_EQ(none.recommendation, "");
    EXPECT_TRUE(quiet.proposals.empty());
}

// --- failure risk ---

TEST_F(AnalysisTest, FailureRiskRulesAndAdjustments) {
    struct Case {
        const char* name;
        std::string component;
        Sample sample;
        std::function<void(FakeContext&)> setup;
        double probability;
        std::int32_t hours;
        double confidence;
        std::vector<std::string> risk_factors;
        std::vector<std::string> indicators;
        std::int32_t proposal_severity;  // -1: none
    };
    // Most rows share this state; a WORKING state avoids the idle rules that an unset state brings
    // in.
    auto working = [](FakeContext& c) { c.state = SystemState::WORKING; };
    // The confidence of a risk is its evidence: 0.3, plus up to 0.2 by how far the reading lies
    // past the limit (full at 10 °C past), plus up to 0.45 by how long it has been (full at
    // 300 s): 0.5 for a CPU at 95 °C seen once, 0.4 for 85 °C.
    const Case cases[] = {
        {"cpu critical", "CPU", {.cpu_temp = 95}, working, 0.8, 168, 0.5, {"Critical temperature"}, {}, 2},
        {"cpu hot while idle",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext&) {},
         0.6,
         720,
         0.4,
         {"High temperature"},
         {"High temperature during idle state"},
         1},
        {"cpu hot while idle for 100 s",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) { c.seconds_past = 100; },
         0.6,
         720,
         0.55,
         {"High temperature"},
         {"High temperature during idle state"},
         1},
        {"cpu critical for five minutes",
         "CPU",
         {.cpu_temp = 95},
         [](FakeContext& c) { c.state = SystemState::WORKING, c.seconds_past = 300; },
         0.8,
         168,
         0.95,
         {"Critical temperature"},
         {},
         2},
        {"cpu warm while gaming",
         "CPU",
         {.cpu_temp = 75},
         [](FakeContext& c) { c.state = SystemState::GAMING; },
         0,
         8760,
         0.5,
         {"Temperature elevated but normal for workload"},
         {},
         -1},
        {"disk has no rule", "Disk", {.cpu_temp = 99}, working, 0, 8760, 0.5, {}, {}, -1},
        {"memory pressure", "Memory", {.memory = 96}, working, 0.3, 1440, 0.5, {"Memory pressure"}, {}, -1},
        {"gpu overheating", "GPU", {.gpu_temp = 90}, working, 0.5, 720, 0.4, {"GPU overheating"}, {}, 1},
        {"gpu while gaming keeps 0.5",
         "GPU",
         {.gpu_temp = 90},
         [](FakeContext& c) { c.state = SystemState::GAMING; },
         0.5,
         720,
         0.4,
         {"GPU overheating"},
         {},
         1},
        {"0.35 still proposes",
         "GPU",
         {.gpu_temp = 90},
         [](FakeContext& c) { c.state = SystemState::WORKING, c.final_confidence = 0.2; },
         0.35,
         720,
         0.4,
         {"GPU overheating", "Low ML confidence - needs more data"},
         {},
         1},
        {"0.32 does not",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) {
             // Baseline figures {50, 0, 501} take the 0.4 risk down to 0.32 and note the normal
             // range. That lands below the proposal cutoff, which the GPU row at 0.35 shows lies
             // above 0.32.
             c.state = SystemState::WORKING, c.baselines["CPU_health"] = {50, 0, 501};
         },
         0.32,
         720,
         0.4,
         {"High temperature", "Within baseline normal range"},
         {},
         -1},
        {"pipeline rejects",
         "CPU",
         {.cpu_temp = 95},
         [](FakeContext& c) {
             // A verdict of {false, true} halves the critical risk from 0.8 to 0.4 and lowers the
             // proposal severity from 2 to 1.
             c.state = SystemState::WORKING, c.verdict = PipelineVerdict{false, true};
         },
         0.4,
         168,
         0.5,
         {"Critical temperature", "Pipeline validation: monitoring required"},
         {},
         1},
        {"pipeline agrees",
         "CPU",
         {.cpu_temp = 95},
         [](FakeContext& c) {
             // An agreeing verdict keeps 0.8 and severity 2 and adds no risk factor.
             c.state = SystemState::WORKING, c.verdict = PipelineVerdict{true, false};
         },
         0.8,
         168,
         0.5,
         {"Critical temperature"},
         {},
         2},
        {"lstm finds it abnormal",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) {
             // A trained LSTM scoring 90 raises 0.4 to 0.52 and adds the abnormal-pattern
             // indicator. In the next row a score of 0.8 lowers 0.8 to 0.56.
             c.state = SystemState::WORKING, c.lstm = c.lstm_trained = true, c.lstm_score = 90;
         },
         0.52,
         720,
         0.4,
         {"High temperature"},
         {"ML models detect abnormal patterns"},
         1},
        {"lstm finds it normal",
         "CPU",
         {.cpu_temp = 95},
         [](FakeContext& c) {
             c.state = SystemState::WORKING, c.lstm = c.lstm_trained = true, c.lstm_score = 0.8;
         },
         0.56,
         168,
         0.5,
         {"Critical temperature", "ML models show normal patterns"},
         {},
         1},
        // A middling score of 50 (of 100) is neither normal nor abnormal.
        {"lstm undecided",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) {
             // A score of 50 leaves the 0.4 unchanged and adds neither remark.
             c.state = SystemState::WORKING, c.lstm = c.lstm_trained = true, c.lstm_score = 50;
         },
         0.4,
         720,
         0.4,
         {"High temperature"},
         {},
         1},
        {"untrained lstm is skipped",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) { c.state = SystemState::WORKING, c.lstm = true, c.lstm_score = 90; },
         0.4,
         720,
         0.4,
         {"High temperature"},
         {},
         1},
        {"feedback says false positives",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) {
             // Progress 0.6 is 60 percent of the phase target. Here feedback takes the risk from
             // 0.4 to 0.28 and the confidence from 0.4 to 0.48, and 0.28 no longer proposes.
             c.state = SystemState::WORKING;
             c.status.learning_progress = 0.6;
             c.feedback = FeedbackFigures{5, 2, {{"CPU", 11}}, {{"CPU", 0.2}}};
         },
         0.28,
         720,
         0.48,
         {"High temperature", "Adjusted based on feedback learning"},
         {},
         -1},
        {"feedback too early in the phase",
         "CPU",
         {.cpu_temp = 85},
         [](FakeContext& c) {
             // The same feedback at 0.4 progress, which is 40 percent, leaves the risk and
             // confidence untouched.
             c.state = SystemState::WORKING;
             c.status.learning_progress = 0.4;
             c.feedback = FeedbackFigures{5, 2, {{"CPU", 11}}, {{"CPU", 0.2}}};
         },
         0.4,
         720,
         0.4,
         {"High temperature"},
         {},
         1},
        {"far from the health baseline",
         "CPU",
         {.cpu_temp = 95},
         [](FakeContext& c) {
             // Baseline figures {80, 5, 600} raise the critical risk from 0.8 to 0.95 and add the
             // deviation indicator; the next row's {20, 5, 500} changes nothing.
             c.state = SystemState::WORKING, c.baselines["CPU_health"] = {80, 5, 600};
         },
         0.95,
         168,
         0.5,
         {"Critical temperature"},
         {"Significant deviation from baseline"},
         2},
        {"baseline with few samples",
         "CPU",
         {.cpu_temp = 95},
         [](FakeContext& c) {
             c.state = SystemState::WORKING, c.baselines["CPU_health"] = {20, 5, 500};
         },
         0.8,
         168,
         0.5,
         {"Critical temperature"},
         {},
         2},
    };
    // Rows with an empty setup leave the state unset, and the "hot while idle" rows expect the
    // analysis to add its idle indicator and raise 0.4 to 0.6 there. The confidence trace for 100
    // s past the limit is 0.3 + 0.1 + 0.45 × 100 / 300 = 0.55.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext ctx;
        c.setup(ctx);
        ComponentFailureRisk r = PredictFailureIntelligent(ctx, c.sample.Metrics(), c.component);
        EXPECT_EQ(r.component, c.component);
        EXPECT_NEAR(r.failure_probability, c.probability, 1e-9);
        EXPECT_EQ(r.hours_to_failure, c.hours);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-9);
        EXPECT_EQ(r.risk_factors, c.risk_factors);
        EXPECT_EQ(r.critical_indicators, c.indicators);
        // Rows expecting no proposal include memory at 0.3, the 0.32 baseline row and the 0.28
        // feedback row; 0.35 and above propose.
        if (c.proposal_severity < 0) {
            EXPECT_TRUE(ctx.proposals.empty());
            continue;
        }
        ASSERT_EQ(ctx.proposals.size(), 1u);
        const ProposedEvent& p = ctx.proposals[0];
        EXPECT_EQ(p.category, "failure_risk");
        EXPECT_EQ(p.component_type, c.component);
        EXPECT_EQ(p.component_id, c.component);
        EXPECT_EQ(p.metric_name, "failure_probability");
        EXPECT_EQ(p.units, "ratio");
        EXPECT_NEAR(p.value, c.probability, 1e-9);
        EXPECT_DOUBLE_EQ(p.reference, 0.5);
        // Proposal severity follows the final risk: 2 at 0.8 and 0.95, and 1 from 0.35 up to 0.6,
        // including the halved 0.4.
        EXPECT_EQ(p.severity, c.proposal_severity);
        EXPECT_NEAR(p.confidence, c.confidence, 1e-9);
        EXPECT_EQ(p.summary, c.component + " failure risk");
        EXPECT_EQ(p.reason_codes, c.indicators);
        // Evidence quotes only the first critical indicator, and stays empty when there is none;
        // the reason codes repeat all indicators.
        EXPECT_EQ(p.evidence, c.indicators.empty() ? "" : "Factors: " + c.indicators[0]);
        EXPECT_EQ(p.source, "CHE_FailurePredictor");
        EXPECT_EQ(p.ttl_seconds, 43200);
    }
}

TEST_F(AnalysisTest, FailureRiskFlagsAndPipelineInput) {
    FakeContext ctx;
    ctx.state = SystemState::WORKING;
    ctx.verdict = PipelineVerdict{true, false};
    // A critical CPU at 0.8 must be above the limit and call for action, yet not be imminent. The
    // one pipeline call it causes carries deviation 80, z-score 1.6, one correlated signal and
    // five models.
    ComponentFailureRisk r = PredictFailureIntelligent(ctx, Sample{.cpu_temp = 95}.Metrics(), "CPU");
    EXPECT_TRUE(r.above_limit);
    EXPECT_TRUE(r.action_required);
    EXPECT_FALSE(r.imminent);
    ASSERT_EQ(ctx.pipeline_inputs.size(), 1u);
    const FailurePipelineInput& in = ctx.pipeline_inputs[0];
    EXPECT_EQ(in.component, "CPU");
    EXPECT_DOUBLE_EQ(in.deviation_percent, 80);
    EXPECT_DOUBLE_EQ(in.z_score, 1.6);
    EXPECT_EQ(in.correlated_signals, 1);
    EXPECT_EQ(in.total_models, 5);
    EXPECT_EQ(in.state, SystemState::WORKING);

    FakeContext gpu;
    gpu.state = SystemState::WORKING;
    // A GPU at 0.5 is neither above the limit nor sent to the pipeline; the recorded inputs stay
    // empty.
    ComponentFailureRisk g = PredictFailureIntelligent(gpu, Sample{.gpu_temp = 90}.Metrics(), "GPU");
    EXPECT_FALSE(g.above_limit);
    EXPECT_TRUE(gpu.pipeline_inputs.empty()) << "0.5 is not above 0.6";
}

// --- health report ---

TEST_F(AnalysisTest, HealthReportOfAHealthyMachine) {
    FakeContext ctx;
    // Each usage costs 0.3 of its percentage, so CPU 50 gives 85, memory 40 gives 88 and GPU 20
    // gives 94.
    SystemHealthReport h = GenerateIntelligentHealthReport(ctx, Sample{50, 40, 20, 0, 0, 55, 50}.Metrics());
    EXPECT_DOUBLE_EQ(h.cpu_health, 85);
    EXPECT_DOUBLE_EQ(h.memory_health, 88);
    EXPECT_DOUBLE_EQ(h.gpu_health, 94);
    EXPECT_DOUBLE_EQ(h.storage_health, 100);
    EXPECT_DOUBLE_EQ(h.thermal_health, 95);
    EXPECT_DOUBLE_EQ(h.network_health, 90);
    // The weighted sum 0.25 × 85 + 0.2 × 88 + 0.2 × 94 + 0.15 × 100 + 0.1 × 90 + 0.1 × 95 gives
    // 91.15, and the degradation rate is the missing share, (100 − 91.15) / 100 = 0.0885.
    EXPECT_NEAR(h.overall_health, 91.15, 1e-9);
    EXPECT_EQ(h.system_status, 0);
    EXPECT_NEAR(h.degradation_rate, 0.0885, 1e-9);
    EXPECT_TRUE(h.degrading_components.empty());
    EXPECT_TRUE(h.critical_components.empty());
    EXPECT_FALSE(h.maintenance_required);
    EXPECT_EQ(h.days_until_maintenance, 90);
    // With no state set, the report names IDLE. The learning figures come from the default status:
    // 0 progress and 0 patterns.
    EXPECT_EQ(h.recommendations,
              (std::vector<std::string>{"AI system still learning - assessment improving over time",
                                        "Learning Progress: 0%", "Patterns Learned: 0",
                                        "False Positive Rate: 100%", "Current State: IDLE"}));
}

TEST_F(AnalysisTest, HealthReportOfAnOverheatingCpu) {
    // The capture is opened and file logging enabled before the call, then disabled after it, so
    // the degradation log lines of this one report can be searched.
    test_support::LogCapture log("korvalis_health_", "che_engine");
    Logging::SetFileLoggingEnabled(true);
    FakeContext ctx;
    ctx.state = SystemState::WORKING;
    SystemHealthReport h = GenerateIntelligentHealthReport(ctx, Sample{.cpu = 90, .cpu_temp = 95}.Metrics());
    Logging::SetFileLoggingEnabled(false);
    // CPU 90 at 95 °C costs 27 for usage and 50 for temperature, leaving 23, which makes the CPU
    // critical as well as degrading.
    EXPECT_DOUBLE_EQ(h.cpu_health, 23);
    EXPECT_DOUBLE_EQ(h.thermal_health, 30);
    EXPECT_EQ(h.critical_components, std::vector<std::string>{"CPU"});
    EXPECT_EQ(h.degrading_components, (std::vector<std::string>{"CPU", "Thermal"}));
    EXPECT_TRUE(h.maintenance_required);
    EXPECT_EQ(h.days_until_maintenance, 1);
    EXPECT_EQ(std::vector<std::string>(h.recommendations.begin(), h.recommendations.begin() + 3),
              (std::vector<std::string>{"CRITICAL: Immediate attention needed for CPU",
                                        "WARNING: Monitor degradation in CPU",
                                        "WARNING: Monitor degradation in Thermal"}));
    EXPECT_TRUE(log.Contains("[DEGRADATION DETECTED] CPU health at 23%"));
    EXPECT_TRUE(log.Contains("[DEGRADATION DETECTED] Thermal health at 30%"));
    EXPECT_TRUE(log.Contains("[SYSTEM DEGRADATION ANALYSIS]"));
    EXPECT_TRUE(log.Contains("Components Degrading: 2"));
    EXPECT_TRUE(log.Contains("WARNING: IMMEDIATE MAINTENANCE REQUIRED!"));

    SystemHealthReport scorched =
        GenerateIntelligentHealthReport(ctx, Sample{.cpu = 100, .cpu_temp = 130}.Metrics());
    // At 100 percent and 130 °C the temperature costs 120, and the expected −50 shows the CPU
    // score is not floored at zero.
    EXPECT_DOUBLE_EQ(scorched.cpu_health, -50);
}

TEST_F(AnalysisTest, HealthReportFoldsInLearningEnsemblePredictionsAndBottlenecks) {
    FakeContext ctx;
    ctx.state = SystemState::WORKING;
    ctx.status.learning_progress = 0.6;
    ctx.status.confidence_score = 0.7;
    ctx.ensemble = true;
    ctx.patterns = 12;
    ctx.failure_predictor = true;
    ctx.bottleneck_analyzer = true;
    // This final confidence is reported as "Assessment confidence: 41%", rounded down. The unset
    // first statistic makes the ensemble report 0% and halves the CPU bottleneck from 80 to 40.
    ctx.final_confidence = 0.4125;
    // CPU 80 % at 95 °C; GPU at 90 °C is rated 0.5 by the prediction only.
    const Sample s{.cpu = 80, .memory = 40, .cpu_temp = 95, .gpu_temp = 90};
    SystemHealthReport h = GenerateIntelligentHealthReport(ctx, s.Metrics());
    // Health scores: CPU 100 - 24 - 50 = 26, memory 88, GPU 100 - 40 = 60, storage 100, thermal 30.
    const double before = 0.25 * 26 + 0.2 * 88 + 0.2 * 60 + 15 + 9 + 3;
    // The status comes from the raw weighted scores; the overall health is then blended as 0.6 of
    // them plus 0.4 of 100.
    EXPECT_EQ(h.system_status, 2) << "from the scores, before the ensemble weighting";
    EXPECT_NEAR(h.degradation_rate, (100 - before) / 100, 1e-9);
    EXPECT_NEAR(h.overall_health, 0.6 * before + 0.4 * 100, 1e-9);
    EXPECT_EQ(h.critical_components, std::vector<std::string>{"CPU"});
    EXPECT_EQ(h.degrading_components, (std::vector<std::string>{"CPU", "GPU", "Thermal"}));
    EXPECT_EQ(h.days_until_maintenance, 1);
    // The order is critical lines, then warnings, then ensemble and learning figures, then
    // per-component risks, then the bottleneck with its recommendation, with the assessment
    // confidence last. A confidence score of 0.7 shows as a 30% false positive rate.
    const std::vector<std::string> expected = {
        "CRITICAL: Immediate attention needed for CPU",
        "WARNING: Monitor degradation in CPU",
        "WARNING: Monitor degradation in GPU",
        "WARNING: Monitor degradation in Thermal",
        "Ensemble confidence: 0%",
        "Learning Progress: 60%",
        "Patterns Learned: 12",
        "False Positive Rate: 30%",
        "Current State: WORKING",
        "CPU:  (Risk: 80%, Confidence: 50%)",
        "GPU:  (Risk: 50%, Confidence: 40%)",
        "Bottleneck: CPU (40% severity)",
        "Consider closing CPU-intensive applications or upgrading CPU (ML confidence: 0%)",
        "Assessment confidence: 41%",
    };
    EXPECT_EQ(h.recommendations, expected);
    // With both the failure predictor and the bottleneck analyzer present, the report's own
    // analyses leave three proposals in the fake.
    EXPECT_EQ(ctx.proposals.size(), 3u) << "two failure risks and the bottleneck";
}

TEST_F(AnalysisTest, HealthReportLearningLinesFollowTheProgressInPercent) {
    struct Case {
        double progress;
        const char* line;
    };
    // Progress is a fraction, turned into percent for the learning rules: 10 percent gives the
    // still-learning line and 80 percent the well-trained line. At 50 percent neither line
    // appears, so the progress figure comes first.
    const Case cases[] = {{0.1, "AI system still learning - assessment improving over time"},
                          {0.5, nullptr},
                          {0.8, "AI models well-trained - high confidence in assessment"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        FakeContext ctx;
        ctx.status.learning_progress = c.progress;
        SystemHealthReport h = GenerateIntelligentHealthReport(ctx, Sample{}.Metrics());
        const std::string first = h.recommendations.front();
        if (c.line != nullptr) {
            EXPECT_EQ(first, c.line);
        } else {
            EXPECT_EQ(first, "Learning Progress: 50%");
        }
    }
}

}  // namespace
}  // namespace Korvalis::CHE
