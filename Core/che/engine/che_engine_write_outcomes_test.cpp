// The learning engine's queued writes report what became of their rows: a row SQLite refuses
// (here on a read-only connection) is a failed write, counted and logged under the writer's
// label, never a done one.
#include <gtest/gtest.h>

#include <functional>

#include "Core/che/decisions/alert_pipeline.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "Core/che/memory/feedback_learning.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::CHE {
namespace {

using Database::testing::Storage;

// Each writer runs twice on a fresh schema. On a writable connection the drained queue must have
// processed at least one row and failed none. With query_only on, at least one row must fail, and
// the log must carry the writer's label and SQLite's read-only error.
TEST(CheWriteOutcomes, RowsSqliteRefusesAreFailedWritesUnderTheirLabel) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1000000000LL);
    // The label is the text the queue must print inside "Write failed (...)" for this writer.
    struct Case {
        const char* label;
        // Queues the writer's rows on the storage given.
        std::function<void(Storage&)> write;
    };
    const Case cases[] = {
        {"CHE:SavePipelineResult",
         [&](Storage& s) {
             // Processing a default PipelineInput is expected to queue a row under
             // CHE:SavePipelineResult.
             AlertPipeline pipeline(clock);
             pipeline.Initialize(s.handler.get());
             pipeline.ProcessAnomaly(PipelineInput{});
         }},
        {"FeedbackLearning:SaveFeedback",
         [&](Storage& s) {
             FeedbackLearning learning(clock);
             learning.Initialize(s.handler.get());
             learning.RecordFeedback("alert-1", CORRECT, "", 3);
         }},
        {"FeedbackLearning:SaveLearningOutcome",
         [&](Storage& s) {
             FeedbackLearning learning(clock);
             learning.Initialize(s.handler.get());
             // A false-positive record followed by analysis is expected to queue a
             // learning-outcome row as well as the feedback row.
             learning.RecordFeedback("alert-1", FALSE_POSITIVE, "", 1);
             learning.AnalyzeFeedback();
         }},
        // A start over a database without state history runs the daily clean-up.
        {"CHE:Cleanup",
         [&](Storage& s) {
             // A temporary directory holds the model, data and program folders, so no run touches
             // real paths. It is removed when the lambda returns.
             testing::TempDir models;
             auto o = testing::TestOptions(clock);
             o.model_folder = models.Path();
             o.data_root = models.Path() / "pd";
             o.program_folder = models.Path() / "exe";
             CHEEngine engine(o);
             // Initialization must succeed even on a read-only connection; the refusal is expected
             // to surface only in the write queue.
             EXPECT_TRUE(engine.Initialize(nullptr, s.handler.get()));
             // The queue is drained while the engine and its folders still exist.
             EXPECT_TRUE(s.queue->WaitForDrain(10000));
         }},
    };
    for (const Case& c : cases) {
        for (bool writable : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (writable ? " writable" : " read-only"));
            // Each case and mode gets its own storage, so the failed and processed counts start
            // from zero.
            Storage s{"che-outcomes"};
            ASSERT_TRUE(s.Open());
            ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*s.manager));
            if (!writable) {
                // query_only makes SQLite refuse writes on this connection while reads still work.
                ASSERT_TRUE(s.manager->ExecuteSQL("PRAGMA query_only = ON"));
            }
            // Capture starts before the write, so the queue's failure lines are caught.
            Korvalis::test_support::LogCapture logs("korvalis-che-outcomes-", "database");
            c.write(s);
            // The counts are read only after the queue is empty; reading them earlier would race
            // with the worker.
            ASSERT_TRUE(s.queue->WaitForDrain(10000));
            // For example, this gives "Write failed (CHE:Cleanup)".
            const std::string failed_line = std::string("Write failed (") + c.label + ")";
            if (writable) {
                EXPECT_EQ(s.queue->FailedCount(), 0u) << logs.Text();
                // The check is ">= 1" rather than an exact count, because one writer may queue
                // several rows.
                EXPECT_GE(s.queue->ProcessedCount(), 1u);
            } else {
                EXPECT_GE(s.queue->FailedCount(), 1u);
                EXPECT_TRUE(logs.Contains(failed_line)) << logs.Text();
                EXPECT_TRUE(logs.Contains("readonly database")) << logs.Text();
            }
        }
    }
}

}  // namespace
}  // namespace Korvalis::CHE
