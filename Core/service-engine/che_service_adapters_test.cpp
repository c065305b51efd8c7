/*
 * Exercises the service adapters against a real engine over a temporary database. Software-monitor
 * proposals go through the proposal sink and come back as the early warnings or alarms that the
 * HTTP adapter lists. Resolve and feedback calls act only on ids the engine raised, and they reach
 * stored alert rows through the storage write queue, which tests drain before reading tables. Two
 * standalone tests check the bilingual alert texts and how the cloud statistics gain the exchange
 * member.
 */
#include "che_service_adapters.h"

#include <gtest/gtest.h>

#include "Core/che/engine/che_engine_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "che_cloud_wiring.h"

namespace Korvalis::Service {
namespace {

using CHE::CHEEngine;
using CHE::ManualClock;

// A real engine with its decision components over a temporary database.
class CheAdapters : public ::testing::Test {
  protected:
    // Tables must exist before Initialize, because the engine writes through the storage handler.
    // The model, data and program folders all sit under one temporary directory, so every file the
    // engine writes is removed with it. The manual clock is then moved two minutes past its start
    // ticks.
    void SetUp() override {
        ASSERT_TRUE(storage_.Open() && Database::DatabaseSchema::CreateAllTables(*storage_.manager));
        auto o = CHE::testing::TestOptions(clock_, false);
        o.with_components = true;
        o.model_folder = models_.Path();
        o.data_root = models_.Path() / "pd";
        o.program_folder = models_.Path() / "exe";
        engine_ = std::make_unique<CHEEngine>(o);
        ASSERT_TRUE(engine_->Initialize(nullptr, storage_.handler.get()));
        clock_->AdvanceSeconds(120);
    }
    void TearDown() override {
        // The engine is destroyed first and only then is the write queue given up to 10 s to
        // drain, so rows it queued while running or stopping are handled before storage_ goes
        // away.
        engine_.reset();
        storage_.queue->WaitForDrain(10000);
    }

    // Every field is filled with a distinct value so the first test can check that each one
    // survives from the proposal to the listed record.
    CHE::ProposedEvent Proposal() const {
        CHE::ProposedEvent p;
        p.category = "software";
        p.component_type = "Software";
        p.component_id = "stress-ng";
        p.metric_name = "cpu_impact";
        p.units = "%";
        p.value = 87.5;
        p.reference = 12.5;
        p.confidence = 0.97;
        p.severity = 3;
        p.summary = "stress-ng raised CPU use";
        p.evidence = "installed 2 minutes ago";
        p.reason_codes = {"software_change"};
        p.source = "software_monitor";
        p.timestamp = clock_->NowTicks();
        return p;
    }

    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(CHE::testing::kStartTicks, 1000000000000LL);
    CHE::testing::TempDir models_;
    // Members are destroyed in reverse order, so engine_ (already reset in TearDown) goes before
    // storage_, and storage_ goes before the temporary folders and the clock.
    Database::testing::Storage storage_{"che-adapters"};
    std::unique_ptr<CHEEngine> engine_;
};

// The routes show units, value, reference, category and severity: they must come through from
// the software monitor's proposal to the listed records.
TEST_F(CheAdapters, SoftwareProposalsBecomeRecordsWithTheirFiguresAndResolveMarksTheRow) {
    CheSoftwareProposalSink sink(*engine_);
    CheEngineHttpAdapter http(*engine_);
    // Up to 20 proposals, 15 simulated seconds apart (at most 300 s), are submitted until an alarm
    // appears. The loop can end with only an early warning, so the checks accept either kind.
    for (int i = 0; i < 20 && http.GetActiveAlarms().empty(); ++i) {
        sink.SubmitProposal(Proposal());
        clock_->AdvanceSeconds(15);
    }
    auto warnings = http.GetEarlyWarnings();
    auto alarms = http.GetActiveAlarms();
    ASSERT_FALSE(warnings.empty() && alarms.empty());
    // The alarm is preferred when there is one; otherwise the first early warning is used. The
    // reference stays valid because both vectors live to the end of the test.
    const CHE::ProposedEvent& p = alarms.empty() ? warnings.front().event : alarms.front().event;
    EXPECT_EQ(p.category, "software");
    EXPECT_EQ(p.units, "%");
    EXPECT_DOUBLE_EQ(p.value, 87.5);
    EXPECT_DOUBLE_EQ(p.reference, 12.5);
    EXPECT_EQ(p.severity, 3);
    // The key joins component type, component id and metric name with colons.
    EXPECT_EQ(p.Key(), "Software:stress-ng:cpu_impact");

    // Any alert row for the record is written through the queue, so the test drains it before
    // querying the table.
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    const std::string id = alarms.empty() ? warnings.front().id : alarms.front().id;
    EXPECT_TRUE(http.IsKnownAnomaly(id));
    // The record may be held only in memory. The resolve check runs only when exactly one stored
    // row carries its id.
    if (storage_.Int("SELECT COUNT(*) FROM alerts WHERE alert_id = '" + id + "'") == 1) {
        EXPECT_EQ(http.ResolveAnomaly(id, "fixed"), korvalis::service::ResolveOutcome::kStored);
        EXPECT_EQ(storage_.Text("SELECT status FROM alerts WHERE alert_id = '" + id + "'"), "resolved");
    }
}

// A stored alert row is resolved with the user's words; an id the engine never raised is not
// found and changes nothing.
TEST_F(CheAdapters, ResolveMarksAStoredRowAndRefusesUnknownIds) {
    using korvalis::service::ResolveOutcome;
    // The row is written straight into the database, so REC-1 is known only as a stored alert row
    // and never lived in the engine's memory.
    ASSERT_TRUE(storage_.handler
                    ->ExecuteSQL("INSERT INTO alerts (alert_id, component_type, component_id, alert_type, "
                                 "severity, title, status) VALUES ('REC-1', 'CPU', 'Overall', 'anomaly', "
                                 "'warning', 'hot', 'active')")
                    .success);
    CheEngineHttpAdapter http(*engine_);
    // An id with no record anywhere is refused, and the count of resolved rows stays zero.
    EXPECT_EQ(http.ResolveAnomaly("no-such-record", "fixed"), ResolveOutcome::kNotFound);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts WHERE status = 'resolved'"), 0);
    EXPECT_EQ(http.ResolveAnomaly("REC-1", "replaced the fan"), ResolveOutcome::kStored);
    // Status, notes and whether resolved_at is positive (1 when true) are joined into one string,
    // so a single query checks all three.
    EXPECT_EQ(
        storage_.Text("SELECT status || '|' || resolution_notes || '|' || (resolved_at > 0) FROM alerts "
                      "WHERE alert_id = 'REC-1'"),
        "resolved|replaced the fan|1");
}

// Feedback counts only for anomalies the engine raised, and once per anomaly.
TEST_F(CheAdapters, FeedbackIsTakenOnlyForKnownAnomaliesOnceEach) {
    using korvalis::service::FeedbackOutcome;
    CheEngineHttpAdapter http(*engine_);
    // Straight after Initialize the engine reports its first learning phase and an enabled
    // decision pipeline.
    const auto s = http.GetStatus();
    EXPECT_EQ(s.phase_name, "Initial Learning");
    EXPECT_TRUE(s.pipeline_enabled);
    // None of these 100 ids was raised, so each call is refused. The counters stay at zero and
    // reliability stays at 1.0.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(http.SubmitUserFeedback("CHE_" + std::to_string(i), true),
                  FeedbackOutcome::kUnknownAnomaly);
    }
    EXPECT_EQ(engine_->FalsePositiveFeedbackCount(), 0);
    EXPECT_EQ(engine_->GetFeedbackReliability(), 1.0);

    // A stored row counts as known even though its status is already resolved.
    ASSERT_TRUE(storage_.handler
                    ->ExecuteSQL("INSERT INTO alerts (alert_id, component_type, component_id, alert_type, "
                                 "severity, title, status) VALUES ('CHE_00aa', 'CPU', 'Overall', 'anomaly', "
                                 "'warning', 'hot', 'resolved')")
                    .success);
    CHEEngine::PotentialAnomaly p;
    p.anomaly_id = engine_->GenerateAnomalyId();
    p.model_source = "LSTM_AUTOENCODER";
    p.component_type = "CPU";
    p.component_id = "Overall";
    p.description = "sustained load";
    p.signals = {"CPU load: 97%"};
    p.score = 0.9;
    p.confidence = 0.95;
    p.threshold = 0.5;
    p.severity = "medium";
    p.timestamp = clock_->NowTicks() / CHE::kTicksPerSecond;
    engine_->StorePotentialAnomaly(p);
    ASSERT_EQ(engine_->GetPotentialAnomalies().size(), 1u);

    // The same anomaly gets two false-positive reports and both return kRecorded. The counters
    // after them show that only the first one counted.
    EXPECT_EQ(http.SubmitUserFeedback("CHE_00aa", true), FeedbackOutcome::kRecorded);
    EXPECT_EQ(http.SubmitUserFeedback("CHE_00aa", true), FeedbackOutcome::kRecorded);
    EXPECT_EQ(http.SubmitUserFeedback(p.anomaly_id, false), FeedbackOutcome::kRecorded);
    // Kept only in memory: nothing to mark resolved, and not unknown either.
    EXPECT_EQ(http.ResolveAnomaly(p.anomaly_id, "fixed"), korvalis::service::ResolveOutcome::kNotSupported);
    // One false positive comes from CHE_00aa, counted once, and one confirmation from the
    // in-memory anomaly.
    EXPECT_EQ(engine_->FalsePositiveFeedbackCount(), 1);
    EXPECT_EQ(engine_->ConfirmedFeedbackCount(), 1);
    ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    // One feedback row is written for each counted report: two in all.
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM feedback_learning WHERE feedback_id IS NOT NULL"), 2);
}

TEST_F(CheAdapters, PotentialAnomaliesAndHistoryAreListedAsJson) {
    CheEngineHttpAdapter http(*engine_);
    // Before anything is stored, the list holds an empty array.
    Json::Value v = CHE::testing::ParseJson(http.GetPotentialAnomaliesJson());
    EXPECT_EQ(v["potential"].size(), 0u);
    CHEEngine::PotentialAnomaly p;
    p.anomaly_id = engine_->GenerateAnomalyId();
    p.model_source = "LSTM_AUTOENCODER";
    p.component_type = "CPU";
    p.component_id = "Overall";
    // The quote, backslash and newline must be escaped in the JSON; the round trip through the
    // parser proves they come back unchanged.
    p.description = "quote \" and \\ and\nline";
    p.score = 0.9;
    p.confidence = 0.95;
    p.threshold = 0.5;
    p.severity = "medium";
    p.timestamp = clock_->NowTicks() / CHE::kTicksPerSecond;
    p.signals = {"CPU load: 97%"};
    engine_->StorePotentialAnomaly(p);
    v = CHE::testing::ParseJson(http.GetPotentialAnomaliesJson());
    ASSERT_EQ(v["potential"].size(), 1u);
    EXPECT_EQ(v["potential"][0]["id"].asString(), p.anomaly_id);
    EXPECT_EQ(v["potential"][0]["description"].asString(), p.description);
    EXPECT_EQ(v["potential"][0]["signals"][0].asString(), "CPU load: 97%");
    // The history is an array even when no anomaly records exist yet.
    EXPECT_TRUE(CHE::testing::ParseJson(http.GetAnomalyHistoryJson())["anomalies"].isArray());
}

TEST(AlertExplainerAdapter, GivesTheEnglishAndGreekTexts) {
    AlertExplainerAdapter explainer;
    korvalis::service::AlertTextInput in;
    in.component = "CPU";
    in.metric = "utilization_percent";
    in.units = "%";
    in.value = 97;
    in.reference_value = 20;
    in.cause_process = "stress-ng";
    const std::string d = explainer.BuildDescription(in, "extra line", {"sustained"});
    // With one extra line and one signal, the description has exactly six line breaks.
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 6) << d;
    EXPECT_NE(d.find("extra line"), std::string::npos);
    const std::string a = explainer.BuildRecommendedAction(in, {"sustained"});
    // The rfind call with position 0 tests for a prefix: the English action comes first, and the
    // Greek one starts on a later line.
    EXPECT_EQ(a.rfind("EN: ", 0), 0u) << a;
    EXPECT_NE(a.find("\nEL: "), std::string::npos) << a;
}

}  // namespace
}  // namespace Korvalis::Service

namespace Korvalis::Service {
namespace {

// The exchange member goes just before the closing brace of an object, with a comma when the
// object already has members. For "{ }" the inner space is kept before the new member. Empty text
// and an array come back unchanged.
TEST(CloudStatsWithExchange, AddsTheMemberOnlyToAnObject) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"cloud_ok":false})", R"({"cloud_ok":false,"exchange":"off"})"},
        {"{}", R"({"exchange":"off"})"},
        {"{ }", R"({ "exchange":"off"})"},
        {R"({"error":"x"})", R"({"error":"x","exchange":"off"})"},
        {"", ""},
        {"[1]", "[1]"},
    };
    for (const Case& c : cases) EXPECT_EQ(CloudStatsWithExchange(c.in, "off"), c.out) << c.in;
    // Quotes inside the exchange status are escaped in the added value.
    EXPECT_EQ(CloudStatsWithExchange("{}", "say \"on\""), R"({"exchange":"say \"on\""})");
}

}  // namespace
}  // namespace Korvalis::Service
