/*
 * Exercises FeedbackLearning both in memory and against a SQLite store. The tests cover counting
 * per verdict type, pattern growth, the caps on pending, history and outcomes, the analysis and
 * recommendation rules, and the rows written and replaced. Records come from Record, whose alert
 * ids never repeat, and a manual clock gives known timestamps and stored seconds. The storage
 * tests create the schema, hand the handler over with Initialize, and wait for the write queue to
 * drain before querying.
 */
#include "Core/che/memory/feedback_learning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/common/che_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::CHE {
namespace {

// A verdict on an alert of its own (one verdict per alert counts).
FeedbackRecord Record(const std::string& component, int type, const std::string& metric = "usage") {
    // The counter is static, so alert ids stay unique across every test in the run and no record
    // replaces another. The fixed feedback_id does not matter, because nothing is keyed on it.
    static int next_alert = 0;
    FeedbackRecord r;
    r.feedback_id = "FB00000000";
    r.alert_id = "a" + std::to_string(++next_alert);
    r.feedback_type = type;
    r.component_type = component;
    r.metric_name = metric;
    r.confidence_score = 0.5;
    return r;
}

class FeedbackLearningTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    // SteadyNanos reads 7'500'000'000 here (see EmptyAnalysisKeepsNothing), which is stored as 7
    // seconds.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(0, 7'500'000'000LL);
    FeedbackLearning learning_{clock_, FixedSeedSequence(7)};
};

TEST_F(FeedbackLearningTest, VerdictsAreCountedUnderUnknown) {
    FeedbackStatistics empty = learning_.GetStatistics();
    EXPECT_EQ(empty.total_feedback, 0);
    EXPECT_TRUE(empty.feedback_by_component.empty());
    EXPECT_TRUE(empty.component_adjustments.empty());

    // 42 is not a FeedbackType, so it counts only in total_feedback and under its component.
    const int types[] = {CORRECT, FALSE_POSITIVE, FALSE_POSITIVE, MISSED, SEVERITY_HIGHER, SEVERITY_LOWER,
                         42};
    int n = 0;
    // Each verdict goes to its own alert id, so all seven count rather than replacing each other.
    for (int t : types) learning_.RecordFeedback("CHE_00000000000000a" + std::to_string(n++), t, "", 3);
    FeedbackStatistics s = learning_.GetStatistics();
    EXPECT_EQ(s.total_feedback, 7);
    EXPECT_EQ(s.correct, 1);
    EXPECT_EQ(s.false_positives, 2);
    EXPECT_EQ(s.missed, 1);
    EXPECT_EQ(s.feedback_by_component["Unknown"], 7);

    auto patterns = learning_.GetPatterns();
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0].pattern_id, "PATUnknown_Unknown");
    EXPECT_EQ(patterns[0].description, "Recurring issue with Unknown Unknown");
    EXPECT_EQ(patterns[0].suggested_action, "Review detection logic") << "the first verdict decides";
    // There are seven alerts, so confidence takes six steps of 0.1 from 0.5 and ends capped at
    // 1.0.
    EXPECT_EQ(patterns[0].occurrences, 7);
    EXPECT_EQ(patterns[0].confidence, 1.0);
}

TEST_F(FeedbackLearningTest, PatternConfidenceRisesToOne) {
    std::vector<double> seen;
    for (int i = 0; i < 8; ++i) {
        learning_.AddFeedback(Record("GPU", FALSE_POSITIVE, "temperature"));
        seen.push_back(learning_.GetPatterns()[0].confidence);
    }
    EXPECT_EQ(seen[0], 0.5);
    // Five additions of 0.1 to 0.5 round to just under one. The sixth overshoots and is capped.
    EXPECT_EQ(seen[5], 0.9999999999999999);
    EXPECT_EQ(seen[6], 1.0);
    EXPECT_EQ(seen[7], 1.0);
    EXPECT_EQ(learning_.GetPatterns()[0].suggested_action, "Increase threshold for temperature");
}

TEST_F(FeedbackLearningTest, PendingRecordsAreCapped) {
    // This makes kMaxPending + 1 additions. The oldest pending record is dropped yet stays
    // counted, giving a total of 10001.
    for (std::size_t i = 0; i <= FeedbackLearning::kMaxPending; ++i)
        learning_.AddFeedback(Record("CPU", CORRECT));
    EXPECT_EQ(learning_.PendingCount(), FeedbackLearning::kMaxPending);
    EXPECT_EQ(learning_.GetStatistics().total_feedback, 10001);
    learning_.AnalyzeFeedback();
    EXPECT_EQ(learning_.HistoryCount(), FeedbackLearning::kMaxPending);
    // The analysis moved 10000 records into history. Five more make 10005, which is trimmed back
    // to kMaxHistory.
    for (int i = 0; i < 5; ++i) learning_.AddFeedback(Record("CPU", CORRECT));
    learning_.AnalyzeFeedback();
    EXPECT_EQ(learning_.HistoryCount(), FeedbackLearning::kMaxHistory) << "the history is bounded too";
    EXPECT_EQ(learning_.PendingCount(), 0u);
}

TEST_F(FeedbackLearningTest, AnalysisOfPendingRecords) {
    struct Case {
        const char* name;
        std::vector<FeedbackRecord> records;
        std::vector<std::string> reasons;
        double fp, fn, improvement;
    } cases[] = {
        {"one correct", {Record("CPU", CORRECT)}, {}, 0, 0, 0},
        {"three false positives",
         {Record("CPU", FALSE_POSITIVE), Record("CPU", FALSE_POSITIVE), Record("CPU", FALSE_POSITIVE)},
         {"High false positive rate (3 reports)"},
         3 * 0.1,
         0,
         0.05},
        {"two false positives", {Record("CPU", FALSE_POSITIVE), Record("CPU", FALSE_POSITIVE)}, {}, 0, 0, 0},
        {"two missed",
         {Record("GPU", MISSED), Record("GPU", MISSED)},
         {"Missed issues (2 false negatives)"},
         0,
         0.3,
         0.05},
        {"three higher, three lower",
         {Record("CPU", SEVERITY_HIGHER), Record("CPU", SEVERITY_HIGHER), Record("CPU", SEVERITY_HIGHER),
          Record("CPU", SEVERITY_LOWER), Record("CPU", SEVERITY_LOWER), Record("CPU", SEVERITY_LOWER)},
         {},
         0,
         0,
         0},
        {"three higher, two lower",
         {Record("CPU", SEVERITY_HIGHER), Record("CPU", SEVERITY_HIGHER), Record("CPU", SEVERITY_HIGHER),
          Record("CPU", SEVERITY_LOWER), Record("CPU", SEVERITY_LOWER)},
         {"Users reporting higher severity than detected"},
         0,
         0,
         0.05},
        {"two higher", {Record("CPU", SEVERITY_HIGHER), Record("CPU", SEVERITY_HIGHER)}, {}, 0, 0, 0},
        {"five adjustments cap the improvement",
         {Record("A", FALSE_POSITIVE), Record("A", FALSE_POSITIVE), Record("A", FALSE_POSITIVE),
          Record("B", FALSE_POSITIVE), Record("B", FALSE_POSITIVE), Record("B", FALSE_POSITIVE),
          Record("B", FALSE_POSITIVE), Record("C", MISSED), Record("C", MISSED), Record("D", MISSED),
          Record("D", MISSED), Record("S", SEVERITY_LOWER), Record("S", SEVERITY_LOWER),
          Record("S", SEVERITY_LOWER)},
         {"High false positive rate (3 reports)", "High false positive rate (4 reports)",
          "Missed issues (2 false negatives)", "Missed issues (2 false negatives)",
          "Users reporting lower severity than detected"},
         4 * 0.1,
         2 * 0.15,
         0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh instance, so counts, patterns and outcomes do not carry over from
        // one case to the next.
        FeedbackLearning learning(clock_, FixedSeedSequence(3));
        for (const auto& r : c.records) learning.AddFeedback(r);
        LearningOutcome o = learning.AnalyzeFeedback();
        std::vector<std::string> reasons;
        for (const auto& a : o.adjustments) reasons.push_back(a.reason);
        EXPECT_EQ(reasons, c.reasons);
        EXPECT_DOUBLE_EQ(o.expected_fp_reduction, c.fp);
        EXPECT_DOUBLE_EQ(o.expected_fn_reduction, c.fn);
        EXPECT_DOUBLE_EQ(o.confidence_improvement, c.improvement);
        EXPECT_EQ(o.feedback_ids.size(), c.records.size());
        // The id is "LO" plus eight digits.
        EXPECT_EQ(o.outcome_id.size(), 10u);
        EXPECT_EQ(o.outcome_id.rfind("LO", 0), 0u);
        EXPECT_EQ(learning.PendingCount(), 0u);
        EXPECT_EQ(learning.HistoryCount(), c.records.size());
        EXPECT_EQ(learning.OutcomeCount(), 1u);
        EXPECT_EQ(learning.GetStatistics().model_updates, static_cast<int>(c.reasons.size()));
        // ApplyLearning counts the same adjustments again even without a handler, which doubles
        // model_updates.
        learning.ApplyLearning(o);
        EXPECT_EQ(learning.GetStatistics().model_updates, 2 * static_cast<int>(c.reasons.size()));
    }
}

TEST_F(FeedbackLearningTest, EmptyAnalysisKeepsNothing) {
    LearningOutcome o = learning_.AnalyzeFeedback();
    EXPECT_FALSE(o.outcome_id.empty());
    EXPECT_EQ(o.timestamp_ns, 7'500'000'000LL);
    EXPECT_EQ(learning_.OutcomeCount(), 0u);
    EXPECT_EQ(learning_.GetStatistics().model_updates, 0);
}

TEST_F(FeedbackLearningTest, OutcomesAreCapped) {
    // Every analysis here has one pending record, so each stores an outcome. That makes 1001
    // stored outcomes, capped to 1000.
    for (std::size_t i = 0; i <= FeedbackLearning::kMaxOutcomes; ++i) {
        learning_.AddFeedback(Record("CPU", CORRECT));
        learning_.AnalyzeFeedback();
    }
    EXPECT_EQ(learning_.OutcomeCount(), FeedbackLearning::kMaxOutcomes);
}

TEST_F(FeedbackLearningTest, Recommendations) {
    struct Case {
        const char* name;
        int correct, false_positives, missed;
        std::vector<std::string> component_entries;  // action | reason | score, component entries only
    } cases[] = {
        {"ten false positives",
         0,
         10,
         0,
         {"Retrain model|Accuracy below threshold (0%)|60",
          "Increase thresholds|High false positive rate|20"}},
        {"half right", 5, 5, 0, {"Retrain model|Accuracy below threshold (50%)|10"}},
        {"57 of 100", 57, 43, 0, {"Retrain model|Accuracy below threshold (56%)|3"}},
        {"nine verdicts", 0, 9, 0, {}},
        {"accuracy exactly 0.6, recall 0.6", 6, 0, 4, {"Decrease thresholds|Low recall rate|15"}},
        {"recall exactly 0.7", 7, 0, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedbackLearning learning(clock_, FixedSeedSequence(5));
        for (int i = 0; i < c.correct; ++i) learning.AddFeedback(Record("CPU", CORRECT));
        for (int i = 0; i < c.false_positives; ++i) learning.AddFeedback(Record("CPU", FALSE_POSITIVE));
        for (int i = 0; i < c.missed; ++i) learning.AddFeedback(Record("CPU", MISSED));
        std::vector<std::string> entries;
        double last_score = 1e9;
        for (const auto& r : learning.GetRecommendations()) {
            EXPECT_LE(r.score, last_score);
            last_score = r.score;
            // Every record uses metric "usage", so the one CPU_usage pattern has as many
            // occurrences as records and scores five per record. It is kept out of the compared
            // entries.
            if (r.reason.rfind("Recurring issue", 0) == 0) {
                EXPECT_EQ(r.target, "CPU");
                EXPECT_DOUBLE_EQ(r.score, (c.correct + c.false_positives + c.missed) * 5.0);
                continue;
            }
            // Scores are rounded to the nearest integer so floating-point residue does not affect
            // the comparison.
            entries.push_back(r.action + "|" + r.reason + "|" +
                              std::to_string(static_cast<int>(r.score + 0.5)));
        }
        EXPECT_EQ(entries, c.component_entries);
    }
}

TEST_F(FeedbackLearningTest, RowsRoundTripThroughSqliteWithHostileIds) {
    Database::testing::Storage storage("feedback");
    ASSERT_TRUE(storage.Open());
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage.manager));
    learning_.Initialize(storage.handler.get());
    const std::string hostile = "x'); DROP TABLE alerts;--";
    // The comment includes quotes, statement separators, comment markers and a two-byte UTF-8
    // character, all of which must come back byte for byte.
    const std::string comment = "it's \"fine\"; DELETE FROM feedback_learning; -- \xce\xb1";
    learning_.RecordFeedback(hostile, CORRECT, comment, 3);
    learning_.RecordFeedback("'", FALSE_POSITIVE, "", 1);
    LearningOutcome o = learning_.AnalyzeFeedback();
    ASSERT_TRUE(storage.queue->WaitForDrain(10000));

    // The alerts table still exists, so the hostile id was stored as text and never run as SQL.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'alerts'"), 1);
    // The table holds two verdict rows and one outcome row. One correct and one false positive are
    // below every analysis threshold, so the outcome has 0 adjustments.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM feedback_learning"), 3);
    EXPECT_EQ(storage.Text(
                  "SELECT alert_id || '|' || feedback_type || '|' || component_type || '|' || metric_name || "
                  "'|' || confidence_score || '|' || severity_rating || '|' || was_helpful || '|' || "
                  "learning_impact || '|' || timestamp FROM feedback_learning WHERE feedback_type = 1"),
              hostile + "|1|Unknown|Unknown|0.5|3|0|0.0|7");
    EXPECT_EQ(storage.Text("SELECT user_comment FROM feedback_learning WHERE feedback_type = 1"), comment);
    EXPECT_EQ(storage.Text("SELECT alert_id FROM feedback_learning WHERE feedback_type = 0"), "'");
    EXPECT_EQ(storage.Text("SELECT feedback_id FROM feedback_learning WHERE feedback_type = 1").size(), 10u);
    EXPECT_EQ(
        storage.Text(
            "SELECT adjustment_count || '|' || expected_fp_reduction || '|' || expected_fn_reduction || "
            "'|' || confidence_improvement || '|' || validated || '|' || actual_improvement || '|' || "
            "timestamp FROM feedback_learning WHERE outcome_id = '" +
            o.outcome_id + "'"),
        "0|0.0|0.0|0.0|0|0.0|7");

    // Clearing the handler stops writes but not counting: the table stays at 3 rows while
    // total_feedback reaches 3.
    learning_.Initialize(nullptr);
    learning_.RecordFeedback("later", CORRECT, "", 3);
    ASSERT_TRUE(storage.queue->WaitForDrain(10000));
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM feedback_learning"), 3) << "no handler, nothing written";
    EXPECT_EQ(learning_.GetStatistics().total_feedback, 3);
}

// Repeating a verdict, or changing one's mind, leaves one verdict for the alert: in the counts,
// in what the next analysis takes, in the recurring issues and in the table.
TEST_F(FeedbackLearningTest, ARepeatedVerdictReplacesTheEarlierOne) {
    Database::testing::Storage storage("feedback-repeat");
    ASSERT_TRUE(storage.Open());
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage.manager));
    learning_.Initialize(storage.handler.get());
    // Fifty verdicts on one alert leave one counted verdict, one pending record and one pattern
    // occurrence.
    for (int i = 0; i < 50; ++i) learning_.RecordFeedback("CHE_00000000000000aa", FALSE_POSITIVE, "", 3);
    learning_.RecordFeedback("CHE_00000000000000bb", CORRECT, "", 3);
    FeedbackStatistics s = learning_.GetStatistics();
    EXPECT_EQ(s.total_feedback, 2);
    EXPECT_EQ(s.false_positives, 1);
    EXPECT_EQ(s.correct, 1);
    EXPECT_EQ(learning_.PendingCount(), 2u);
    EXPECT_EQ(learning_.GetPatterns()[0].occurrences, 2);

    // Changing the type moves the count from false positives to correct. The earlier unprocessed
    // record leaves pending, so pending stays at 2.
    learning_.RecordFeedback("CHE_00000000000000aa", CORRECT, "changed my mind", 3);
    s = learning_.GetStatistics();
    EXPECT_EQ(s.total_feedback, 2);
    EXPECT_EQ(s.false_positives, 0);
    EXPECT_EQ(s.correct, 2);
    EXPECT_EQ(learning_.PendingCount(), 2u);
    LearningOutcome o = learning_.AnalyzeFeedback();
    EXPECT_EQ(o.feedback_ids.size(), 2u);

    ASSERT_TRUE(storage.queue->WaitForDrain(10000));
    // The feedback_id IS NOT NULL filter excludes the outcome row. Only the latest verdict row for
    // each alert remains.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM feedback_learning WHERE feedback_id IS NOT NULL"), 2);
    EXPECT_EQ(
        storage.Text("SELECT feedback_type || '|' || user_comment FROM feedback_learning WHERE alert_id = "
                     "'CHE_00000000000000aa'"),
        "1|changed my mind");
}

// The table keeps its newest rows: older verdicts and outcomes go as new ones arrive.
TEST_F(FeedbackLearningTest, StoredRowsAreKeptToTheNewest) {
    Database::testing::Storage storage("feedback-retention");
    ASSERT_TRUE(storage.Open());
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage.manager));
    // Seeds kMaxStoredRows + 500 old rows in one statement, which take ids 1 to 20500.
    ASSERT_TRUE(storage.handler
                    ->ExecuteSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(FeedbackLearning::kMaxStoredRows + 500) +
                                 ") INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, "
                                 "timestamp) SELECT 'FBold', 'old' || i, 0, 1 FROM n")
                    .success);
    learning_.Initialize(storage.handler.get());
    learning_.RecordFeedback("CHE_00000000000000cc", CORRECT, "", 3);
    ASSERT_TRUE(storage.queue->WaitForDrain(10000));
    // The new verdict takes id 20501. The trim removes ids up to 501, leaving exactly
    // kMaxStoredRows rows, including the new one.
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM feedback_learning"), FeedbackLearning::kMaxStoredRows);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM feedback_learning WHERE alert_id = 'CHE_00000000000000cc'"),
              1);
    EXPECT_EQ(storage.Int("SELECT COUNT(*) FROM feedback_learning WHERE alert_id = 'old1'"), 0);
}

}  // namespace
}  // namespace Korvalis::CHE
