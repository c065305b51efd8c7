/*
 * Tests AdaptiveThresholdManager in two ways: the built-in default table and state texts as pure
 * functions, and a store on a real database. In the store tests, SetUp opens storage and creates
 * all tables, and the table then holds seeded rows, fourteen of them as the tests count.
 * Initialize loads those rows before any lookup. Saves are queued on the writer, so a test calls
 * Drain before it reads rows back through raw SQL. One last test runs without a handler and checks
 * that sets stay in memory and are capped at kMaxSets.
 */
#include "Core/che/memory/adaptive_threshold_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "Core/che/common/che_test_support.h"
#include "Core/che/common/writer_gate_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::CHE {
namespace {

// A 0/0 case is a metric with no built-in thresholds. Lowercase "cpu" gets 75/90, not CPU's 65/75,
// so component matching is case-sensitive. Unmatched components and metrics, such as
// Disk/anything, fall to the generic 75/90.
TEST(AdaptiveThresholdDefaultsTest, BuiltInTable) {
    struct Case {
        const char* component;
        const char* metric;
        SystemState state;
        double warning, critical;
    } cases[] = {
        {"CPU", "temperature", SystemState::IDLE, 65, 75},
        {"CPU", "temperature", SystemState::GAMING, 85, 95},
        {"CPU", "temperature", SystemState::COMPILING, 85, 95},
        {"CPU", "temperature", SystemState::STREAMING, 75, 85},
        {"CPU", "utilization", SystemState::IDLE, 30, 50},
        {"CPU", "utilization", SystemState::GAMING, 90, 100},
        {"CPU", "utilization", SystemState::WORKING, 70, 90},
        // The feed's name of the same figure, which the analyses ask for.
        {"CPU", "utilization_percent", SystemState::WORKING, 70, 90},
        {"CPU", "utilization_percent", SystemState::COMPILING, 90, 100},
        {"CPU", "frequency", SystemState::WORKING, 0, 0},
        {"cpu", "temperature", SystemState::IDLE, 75, 90},
        {"GPU", "temperature", SystemState::COMPILING, 75, 85},
        {"GPU", "temperature", SystemState::IDLE, 60, 70},
        {"GPU", "temperature", SystemState::GAMING, 85, 95},
        {"GPU", "utilization", SystemState::GAMING, 0, 0},
        {"Memory", "usage_percent", SystemState::INFECTED, 80, 95},
        {"Memory", "utilization_percent", SystemState::IDLE, 80, 95},
        {"Memory", "usage", SystemState::IDLE, 80, 95},
        {"Memory", "available_mb", SystemState::IDLE, 0, 0},
        {"Disk", "anything", SystemState::UNKNOWN, 75, 90},
        {"Network", "download_mbps", SystemState::GAMING, 75, 90},
    };
    // Each default starts learning with no samples and multiplier 1, so its effective warning
    // equals its warning.
    for (const auto& c : cases) {
        ThresholdSet s = AdaptiveThresholdManager::GetDefaultThresholds(c.component, c.metric, c.state);
        EXPECT_EQ(s.warning, c.warning) << c.component << "/" << c.metric;
        EXPECT_EQ(s.critical, c.critical) << c.component << "/" << c.metric;
        EXPECT_EQ(s.samples_collected, 0);
        EXPECT_TRUE(s.learning);
        EXPECT_EQ(s.GetEffectiveWarning(), c.warning);
    }
}

TEST(AdaptiveThresholdDefaultsTest, StateTexts) {
    EXPECT_EQ(ThresholdStateText(SystemState::CRYPTO_MINING), "CRYPTO_MINING");
    EXPECT_EQ(ThresholdStateText(SystemState::UNKNOWN), "UNKNOWN");
    // 42 lies outside 0..7, so it reads back as "UNKNOWN", as any other out-of-range value would.
    EXPECT_EQ(ThresholdStateText(static_cast<SystemState>(42)), "UNKNOWN");
    EXPECT_EQ(ThresholdStateFromText("GAMING"), SystemState::GAMING);
    EXPECT_EQ(ThresholdStateFromText("UNKNOWN"), SystemState::UNKNOWN);
    // Parsing is exact: the mis-cased "Gaming" and the empty text give no state.
    EXPECT_FALSE(ThresholdStateFromText("Gaming").has_value());
    EXPECT_FALSE(ThresholdStateFromText("").has_value());
}

class AdaptiveThresholdStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::PinEnvironment();
        ASSERT_TRUE(storage_.Open());
        ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage_.manager));
    }
    // Queued saves reach the table only when the writer queue empties; this waits up to 10000 for
    // that.
    void Drain() { ASSERT_TRUE(storage_.queue->WaitForDrain(10000)); }
    std::string Row(const std::string& component, const std::string& metric, const std::string& state) {
        return storage_.Text(
            "SELECT warning_threshold || '/' || critical_threshold || '/' || samples_collected FROM "
            "che_adaptive_thresholds WHERE component_type = '" +
            component + "' AND metric_name = '" + metric + "' AND system_state = '" + state + "'");
    }

    Database::testing::Storage storage_{"thresholds"};
};

// The seeded CPU utilization IDLE row (20/40) overrides the default 30/50. A fresh lookup adds a
// fifteenth set in memory only, and it is not written until SaveAllThresholds runs.
TEST_F(AdaptiveThresholdStoreTest, SeededRowsOverrideDefaultsAndLookupsAreSaved) {
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    EXPECT_EQ(m.GetStatistics().total, 14);
    ThresholdSet seeded = m.GetThresholds("CPU", "utilization", SystemState::IDLE);
    EXPECT_EQ(seeded.warning, 20);
    EXPECT_EQ(seeded.critical, 40);
    EXPECT_EQ(seeded.multiplier, 1.0);
    EXPECT_TRUE(seeded.learning);

    ThresholdSet fresh = m.GetThresholds("Disk", "read_speed", SystemState::GAMING);
    EXPECT_EQ(fresh.warning, 75);
    EXPECT_EQ(m.GetStatistics().total, 15);
    EXPECT_EQ(Row("Disk", "read_speed", "GAMING"), "<none>") << "a looked-up default lives in memory only";
    m.SaveAllThresholds();
    Drain();
    EXPECT_EQ(Row("Disk", "read_speed", "GAMING"), "75.0/90.0/0");
    // The seeded rows of CPU utilisation and memory use are saved under the feed's names; the
    // rows under the older names stay as they were.
    EXPECT_EQ(Row("CPU", "utilization_percent", "IDLE"), "20.0/40.0/0");
    EXPECT_EQ(Row("Memory", "utilization_percent", "GAMING"), "80.0/95.0/0");
    // The 22 rows are 14 seeded rows left in place, 1 Disk row, and 7 new rows: the seeded sets
    // stored under older names are saved again under the feed's names.
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM che_adaptive_thresholds"), 15 + 7);
}

// One vocabulary: the analyses ask for "utilization_percent", the seeded rows and priors may
// use older names. A row stored under the feed's name wins over a seeded one of the same figure,
// whichever the table returns first.
TEST_F(AdaptiveThresholdStoreTest, OlderMetricNamesNameTheFeedsFigures) {
    // This row and the seeded CPU utilization IDLE row map to one key on load, so the total stays
    // 14 and this row's 25/45 wins over the seeded 20/40.
    ASSERT_TRUE(
        storage_.handler
            ->ExecuteSQL("INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, "
                         "warning_threshold, critical_threshold) VALUES ('CPU', 'utilization_percent', "
                         "'IDLE', 25.0, 45.0)")
            .success);
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    EXPECT_EQ(m.GetStatistics().total, 14);  // 14 seeded rows, two of them one figure
    // For CPU, all three names map to "utilization_percent" and answer the same set.
    for (const char* name : {"utilization_percent", "utilization", "usage"}) {
        const ThresholdSet cpu = m.GetThresholds("CPU", name, SystemState::IDLE);
        EXPECT_EQ(cpu.warning, 25) << name;
        EXPECT_EQ(cpu.critical, 45) << name;
    }
    EXPECT_EQ(m.GetThresholds("Memory", "utilization_percent", SystemState::WORKING).warning, 70);
    // The prior uses the older name but lands on the seeded WORKING set; 150 samples is at least
    // kMinSamples (100), so learning ends.
    EXPECT_TRUE(m.SetPriorThresholds("Memory", "usage_percent", SystemState::WORKING, 72, 88, 150));
    const ThresholdSet memory = m.GetThresholds("Memory", "utilization_percent", SystemState::WORKING);
    EXPECT_EQ(memory.warning, 72);
    EXPECT_FALSE(memory.learning);
    Drain();
    // The merged set is written under the feed's name with its 150 samples.
    EXPECT_EQ(Row("Memory", "utilization_percent", "WORKING"), "72.0/88.0/150");
    EXPECT_EQ(ThresholdMetricName("GPU", "utilization"), "load_percent");
    // Only the CPU, memory and GPU names are translated, so a Disk metric keeps its name.
    EXPECT_EQ(ThresholdMetricName("Disk", "usage_percent"), "usage_percent");
}

TEST_F(AdaptiveThresholdStoreTest, PriorsMergeAndSurviveARestart) {
    auto clock = std::make_shared<ManualClock>(1765000000LL * kTicksPerSecond, 0);
    {
        AdaptiveThresholdManager m(clock);
        m.Initialize(storage_.handler.get());
        // A warning of 0 keeps the default 60. A samples value of 0 leaves samples at 0, below
        // 100, so the set stays learning.
        EXPECT_TRUE(m.SetPriorThresholds("GPU", "temperature", SystemState::IDLE, 0, 90, 0));
        ThresholdSet s = m.GetThresholds("GPU", "temperature", SystemState::IDLE);
        EXPECT_EQ(s.warning, 60) << "a zero warning leaves the stored one";
        EXPECT_EQ(s.critical, 90);
        EXPECT_TRUE(s.learning);
        // A critical of 0 keeps 90, and 100 samples reaches kMinSamples, so learning ends.
        EXPECT_TRUE(m.SetPriorThresholds("GPU", "temperature", SystemState::IDLE, 62, 0, 100));
        EXPECT_FALSE(m.GetThresholds("GPU", "temperature", SystemState::IDLE).learning);
        // With 99 samples the set is back below kMinSamples and learning again, while 62/90 stay
        // because both new values are 0.
        EXPECT_TRUE(m.SetPriorThresholds("GPU", "temperature", SystemState::IDLE, 0, 0, 99));
        EXPECT_TRUE(m.GetThresholds("GPU", "temperature", SystemState::IDLE).learning);
        EXPECT_TRUE(m.SetPriorThresholds("Fan", "rpm", SystemState::UNKNOWN, 3000, 4500, 250));
        Drain();
    }
    // The destructor queues a save of every set without waiting, so this second Drain is needed
    // before reading rows.
    Drain();
    EXPECT_EQ(Row("GPU", "temperature", "IDLE"), "62.0/90.0/99");
    EXPECT_EQ(Row("Fan", "rpm", "UNKNOWN"), "3000.0/4500.0/250");
    EXPECT_EQ(storage_.Text("SELECT last_adjusted FROM che_adaptive_thresholds WHERE component_type = 'Fan'"),
              "1765000000");

    AdaptiveThresholdManager reloaded;
    reloaded.Initialize(storage_.handler.get());
    ThresholdSet fan = reloaded.GetThresholds("Fan", "rpm", SystemState::UNKNOWN);
    EXPECT_EQ(fan.warning, 3000);
    EXPECT_FALSE(fan.learning);
    // The row saved under UNKNOWN reloads only under UNKNOWN; the IDLE lookup finds nothing stored
    // and gets the generic default.
    EXPECT_EQ(reloaded.GetThresholds("Fan", "rpm", SystemState::IDLE).warning, 75)
        << "a set saved for the unknown state does not land on IDLE";
}

// Each case must be refused whole. Two examples: a critical of 60 under the stored warning 65
// would leave warning above critical, and 200/250 exceed the temperature bound of 150.
TEST_F(AdaptiveThresholdStoreTest, ImplausiblePriorsAreRefusedWhole) {
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* component;
        const char* metric;
        double warning, critical;
    } cases[] = {
        {"CPU", "temperature", 95, 90},    // warning above critical
        {"CPU", "temperature", 90, 90},    // equal
        {"CPU", "temperature", 0, 60},     // critical below the stored warning 65
        {"CPU", "temperature", 1e300, 0},  // absurd
        {"CPU", "temperature", 200, 250},  // beyond any real temperature
        {"CPU", "temperature", nan, 90},   // not a number
        {"CPU", "temperature", 70, inf},   // infinite
        {"CPU", "utilization", 90, 150},   // a percentage above 100
        {"", "temperature", 70, 80},       // no component
        {"CPU", "", 70, 80},               // no metric
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(
            m.SetPriorThresholds(c.component, c.metric, SystemState::IDLE, c.warning, c.critical, 500))
            << c.warning << "/" << c.critical;
    }
    // The refusals left the set untouched: it still holds the built-in 65/75 with no samples.
    ThresholdSet s = m.GetThresholds("CPU", "temperature", SystemState::IDLE);
    EXPECT_EQ(s.warning, 65);
    EXPECT_EQ(s.critical, 75);
    EXPECT_EQ(s.samples_collected, 0);
    // A 500-byte component exceeds kMaxNameBytes (100).
    EXPECT_FALSE(m.SetPriorThresholds(std::string(500, 'C'), "temperature", SystemState::IDLE, 70, 80, 1));
    // download_mbps is neither a temperature nor a percentage, so its bound is 1e12 and 800/950
    // pass.
    EXPECT_TRUE(m.SetPriorThresholds("NIC", "download_mbps", SystemState::IDLE, 800, 950, 1));
}

TEST_F(AdaptiveThresholdStoreTest, UnreadableRowsAreSkippedAndTheRestLoads) {
    // Rows a (mis-cased state), b (text warning), c (text samples) and d (negative samples) are
    // skipped. Row e's text "12.5" loads as a number, and row f loads under UNKNOWN.
    ASSERT_TRUE(storage_.manager->ExecuteSQL(
        "INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
        "critical_threshold, samples_collected) VALUES "
        "('Disk', 'a', 'Gaming', 1, 2, 0), "
        "('Disk', 'b', 'IDLE', 'abc', 2, 0), "
        "('Disk', 'c', 'IDLE', 1, 2, 'many'), "
        "('Disk', 'd', 'IDLE', 1, 2, -5), "
        "('Disk', 'e', 'IDLE', '12.5', 20, 150), "
        "('Disk', 'f', 'UNKNOWN', 3, 4, 0)"));
    test_support::LogCapture logs("che_thresholds_", "che_engine");
    // File logging is on only around Initialize, so the count below covers the load alone.
    Logging::SetFileLoggingEnabled(true);
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    Logging::SetFileLoggingEnabled(false);
    // Only e and f load beside the 14 seeded rows.
    EXPECT_EQ(m.GetStatistics().total, 14 + 2);
    ThresholdSet e = m.GetThresholds("Disk", "e", SystemState::IDLE);
    EXPECT_EQ(e.warning, 12.5);
    // Row e stored 150 samples, at or above kMinSamples, so it reloads as stable.
    EXPECT_FALSE(e.learning);
    EXPECT_EQ(m.GetThresholds("Disk", "f", SystemState::UNKNOWN).warning, 3);
    // The skipped row under "Gaming" is not loaded under any state, so Disk/a IDLE answers the
    // generic default.
    EXPECT_EQ(m.GetThresholds("Disk", "a", SystemState::IDLE).warning, 75) << "the mis-cased row was skipped";
    // Four rows were skipped, but the load logs them once.
    EXPECT_EQ(logs.Count("unreadable threshold row"), 1u);
}

// The table is emptied so the statistics cover only the three rows inserted here.
TEST_F(AdaptiveThresholdStoreTest, StatisticsSumTheStoredSets) {
    ASSERT_TRUE(storage_.manager->ExecuteSQL("DELETE FROM che_adaptive_thresholds"));
    ASSERT_TRUE(storage_.manager->ExecuteSQL(
        "INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
        "critical_threshold, samples_collected, adjustment_count, false_positive_count, true_positive_count) "
        "VALUES ('CPU', 'temperature', 'IDLE', 60, 70, 500, 3, 2, 1), ('CPU', 'utilization', 'IDLE', 20, 40, "
        "5, "
        "4, 0, 7), ('GPU', 'temperature', 'IDLE', 60, 70, 0, 1, 1, 1)"));
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    ThresholdStatistics s = m.GetStatistics();
    EXPECT_EQ(s.total, 3);
    // Only the row with 500 samples reaches kMinSamples; the rows with 5 and 0 samples still
    // learn.
    EXPECT_EQ(s.stable, 1);
    EXPECT_EQ(s.learning, 2);
    // The adjustments sum 3+4+1 to 8, false positives 2+0+1 to 3, and true positives 1+7+1 to 9.
    // The CPU rows give 3+4 = 7 adjustments.
    EXPECT_EQ(s.total_adjustments, 8);
    EXPECT_EQ(s.total_false_positives, 3);
    EXPECT_EQ(s.total_true_positives, 9);
    EXPECT_EQ(s.adjustments_by_component["CPU"], 7);
    EXPECT_EQ(s.adjustments_by_component["GPU"], 1);
    EXPECT_EQ(s.average_multiplier, 1.0);
}

// SaveAllThresholds answers whether the rows are in the database, whether it runs away from the
// writer (it waits for its write) or as part of a write task on the writer itself.
TEST_F(AdaptiveThresholdStoreTest, SaveAllSaysWhetherTheRowsWereWritten) {
    // Each case applies a fault, saves with its wait and checks the answer. It then heals the
    // fault and saves again, to show the set survived the failed save in memory.
    testing::WriterGate gate;
    struct Case {
        const char* name;
        std::function<void()> apply, heal;
        std::chrono::milliseconds wait;
        bool saved;
    };
    auto sql = [&](const char* text) {
        return [this, text] { ASSERT_TRUE(storage_.handler->ExecuteSQL(text).success); };
    };
    const Case cases[] = {
        {"written", [] {}, [] {}, std::chrono::seconds(10), true},
        {"table renamed", sql("ALTER TABLE che_adaptive_thresholds RENAME TO moved_away"),
         sql("ALTER TABLE moved_away RENAME TO che_adaptive_thresholds"), std::chrono::seconds(10), false},
        {"read-only database", sql("PRAGMA query_only = 1"), sql("PRAGMA query_only = 0"),
         std::chrono::seconds(10), false},
        {"writer busy past the wait", [&] { gate.Hold(*storage_.handler); }, [&] { gate.Open(); },
         std::chrono::milliseconds(20), false},
    };
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The quote in the name checks that saving quotes text; the count query below doubles it
        // to match.
        const std::string component = "Dev'" + std::to_string(++n);
        m.GetThresholds(component, "x", SystemState::IDLE);
        c.apply();
        // With the writer held and a 20 ms wait, the wait runs out and the save answers false.
        EXPECT_EQ(m.SaveAllThresholds(c.wait), c.saved);
        const std::string count =
            "SELECT COUNT(*) FROM che_adaptive_thresholds WHERE component_type = 'Dev''" + std::to_string(n) +
            "'";
        // (Behind the held writer the row is not read: the connection is the writer's.)
        if (c.wait >= std::chrono::seconds(1)) {
            // Only for the long waits is the row checked here, because a held writer keeps the
            // connection.
            EXPECT_EQ(storage_.Int(count) == 1, c.saved);
        }
        c.heal();
        Drain();
        // The set the failed save did not write is still stored, so this save writes it.
        EXPECT_TRUE(m.SaveAllThresholds());
        EXPECT_EQ(storage_.Int(count), 1);
        // Autocommit being back shows that no transaction was left open by a failed save.
        EXPECT_TRUE(storage_.manager->IsAutocommit());
    }

    // On the writer thread, inside a write task: written at once, no wait for a later task.
    m.GetThresholds("OnWriter", "x", SystemState::IDLE);
    // Inside a write task the save runs on the writer thread and writes at once. A task queued
    // behind this one could not run until this one returned.
    auto inside = storage_.handler->QueueWriteOperationFuture(
        [&] {
            return m.SaveAllThresholds() ? Database::DbResult::Ok() : Database::DbResult::Fail("not saved");
        },
        "test");
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(inside.get().success);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM che_adaptive_thresholds WHERE component_type = 'OnWriter'"),
              1);
}

// A prior taken while a save of all sets waits for the writer is written after that save, so the
// older copy cannot overwrite it.
TEST_F(AdaptiveThresholdStoreTest, PriorTakenDuringASaveIsNotOverwritten) {
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    m.GetThresholds("GPU", "temperature", SystemState::IDLE);
    testing::WriterGate gate;
    // The gate holds the writer, so the saver's queued write cannot run yet.
    gate.Hold(*storage_.handler);
    std::thread saver([&] { EXPECT_TRUE(m.SaveAllThresholds()); });
    // Waiting until the saver's write is queued ensures the prior's write queues behind it.
    ASSERT_TRUE(testing::WaitUntil([&] { return storage_.queue->QueueLength() == 1; }));
    // The prior's write runs after the older copy of the set. The row therefore ends at 62/88/500,
    // not the default 60/70.
    EXPECT_TRUE(m.SetPriorThresholds("GPU", "temperature", SystemState::IDLE, 62, 88, 500));
    gate.Open();
    saver.join();
    Drain();
    EXPECT_EQ(Row("GPU", "temperature", "IDLE"), "62.0/88.0/500");
}

TEST_F(AdaptiveThresholdStoreTest, AFailedPriorWriteIsCountedByTheWriter) {
    AdaptiveThresholdManager m;
    m.Initialize(storage_.handler.get());
    ASSERT_TRUE(
        storage_.handler->ExecuteSQL("ALTER TABLE che_adaptive_thresholds RENAME TO moved_away").success);
    // The table is renamed, so the prior's queued write fails. The writer counts that failure, and
    // the call itself still answers true.
    const auto failed = storage_.queue->FailedCount();
    EXPECT_TRUE(m.SetPriorThresholds("GPU", "temperature", SystemState::IDLE, 62, 90, 100))
        << "taken in memory";
    Drain();
    EXPECT_EQ(storage_.queue->FailedCount(), failed + 1);
}

TEST(AdaptiveThresholdMemoryTest, WithoutHandlerNothingIsSavedAndSetsAreCapped) {
    AdaptiveThresholdManager m;
    // Without a handler there is nowhere to write, so the save answers false; priors are still
    // taken in memory.
    EXPECT_FALSE(m.SaveAllThresholds()) << "nowhere to write to";
    EXPECT_TRUE(m.SetPriorThresholds("CPU", "temperature", SystemState::GAMING, 80, 90, 10));
    EXPECT_EQ(m.GetThresholds("CPU", "temperature", SystemState::GAMING).warning, 80);
    // The CPU prior plus 4095 of these lookups fill kMaxSets (4096). The remaining 55 lookups are
    // answered without storing a set.
    for (std::size_t i = 0; i < AdaptiveThresholdManager::kMaxSets + 50; ++i)
        m.GetThresholds("Dev" + std::to_string(i), "x", SystemState::IDLE);
    EXPECT_EQ(m.GetStatistics().total, static_cast<std::int32_t>(AdaptiveThresholdManager::kMaxSets));
    // A lookup past the cap still answers the generic default, 75.
    EXPECT_EQ(m.GetThresholds("Extra", "x", SystemState::IDLE).warning, 75)
        << "still answered beyond the cap";
}

}  // namespace
}  // namespace Korvalis::CHE
