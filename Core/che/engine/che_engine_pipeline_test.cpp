#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <random>

#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "Core/che/engine/che_engine_views.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::CHE {
namespace {

using Database::testing::Storage;
using testing::CollectorBatch;
using testing::MakeBatch;
using testing::ParseJson;
using testing::TestOptions;

// Feeds `count` collector batches 5 s apart, with a little noise, and processes them.
void Feed(CHEEngine& engine, ManualClock& clock, int count, double cpu, double temp, double memory,
          std::mt19937& rng) {
    std::normal_distribution<double> noise(0, 1);
    for (int i = 0; i < count; ++i) {
        engine.ProcessTelemetryBatch(
            CollectorBatch(cpu + noise(rng), temp + 0.3 * noise(rng), memory + 0.5 * noise(rng)));
        engine.DrainQueueForTesting();
        clock.AdvanceSeconds(5);
    }
}

class PipelineTest : public ::testing::Test {
  protected:
    std::unique_ptr<CHEEngine> MakeEngine(Database::DbOperationsHandler* db, bool with_components = false) {
        return testing::MakeTestEngine(clock_, models_.Path(), db, with_components);
    }
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(testing::kStartTicks, 1000000000000LL);
    testing::TempDir models_;
    std::mt19937 rng_{11};
};

// The cases that end in what the watch raises, run once per seed of their noise.
class PipelineWatchTest : public PipelineTest, public ::testing::WithParamInterface<std::uint32_t> {
  protected:
    PipelineWatchTest() { rng_.seed(GetParam()); }
};

TEST_F(PipelineTest, SteadySeriesLearnsAndCountsNothing) {
    auto engine = MakeEngine(nullptr);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 520, 20, 45, 40, rng_);
    EXPECT_EQ(engine->TotalSamples(), 520);
    EXPECT_EQ(engine->CurrentPhase(), 1);
    EXPECT_EQ(engine->TotalAnomalies(), 0);
    const auto b = engine->GetLearnedBaseline("CPU_Overall_utilization_percent");
    ASSERT_TRUE(b.has_value());
    EXPECT_NEAR(b->mean, 20, 1);
    EXPECT_EQ(b->sample_count, 520);
    // The LSTM was trained on the series and scores it.
    EXPECT_GT(engine->LastLstmTrainingSample(), 0);
    EXPECT_TRUE(engine->Sequences().IsTrained());
    const auto cm = engine->GetCurrentMetrics();
    EXPECT_NEAR(cm.memory_usage, 40, 3);
    // The stored summary reads the baselines under the keys the feed's records are learned by.
    const auto summary = engine->GetBaselineSummary();
    EXPECT_NEAR(summary.cpu, 20, 1);
    EXPECT_NEAR(summary.memory, 40, 1);
    EXPECT_NEAR(summary.gpu, 5, 0.01);
    EXPECT_NEAR(summary.network, 1.5, 0.01);
    engine->SetRunningForTesting(false);
}

// Resumes a learning state in the last phase from stored progress.
void ResumeLatePhase(Storage& s) {
    ASSERT_TRUE(
        s.handler
            ->ExecuteSQL("INSERT INTO che_learning_progress (phase_number, phase_name, samples_collected, "
                         "samples_required, last_lstm_training_sample) VALUES (4, 'Continuous Refinement', "
                         "17500, 20000, 0)")
            .success);
}

bool HasAnomalyOf(const CHEEngine& engine, const std::string& key) {
    const auto recent = engine.GetRecentAnomalies(1000);
    return std::any_of(recent.begin(), recent.end(), [&](const auto& a) { return a.anomaly_type == key; });
}

TEST_F(PipelineTest, CpuExcursionAfterLearningIsCountedAndRecorded) {
    Storage s("che-excursion");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    ResumeLatePhase(s);
    auto engine = MakeEngine(s.handler.get());
    EXPECT_EQ(engine->CurrentPhase(), 4);
    EXPECT_EQ(engine->TotalSamples(), 17500);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 300, 20, 45, 40, rng_);
    // The last phase counts beyond 2.4 standard deviations, so a rare noise outlier of another
    // figure may be counted; the steady load never is.
    const auto before = engine->TotalAnomalies();
    EXPECT_LE(before, 3);
    EXPECT_FALSE(HasAnomalyOf(*engine, "CPU:Overall:utilization_percent"));
    Feed(*engine, *clock_, 6, 92, 46, 40, rng_);
    EXPECT_GT(engine->TotalAnomalies(), before);
    EXPECT_TRUE(HasAnomalyOf(*engine, "CPU:Overall:utilization_percent"));
    engine->SetRunningForTesting(false);
}

// Counting rests on the record's own deviation and the statistical detector; an untrained
// network's output, which follows its random start rather than the data, decides nothing. The
// same step is counted in every engine, whatever its seed.
TEST_F(PipelineTest, CountingDoesNotDependOnTheUntrainedNetworksSeed) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        auto o = TestOptions(clock_, true);
        o.seeds = FixedSeedSequence(seed);
        o.model_folder = models_.Path() / ("seed" + std::to_string(seed));
        CHEEngine engine(o);
        engine.SetRunningForTesting(true);
        std::mt19937 rng(seed);
        Feed(engine, *clock_, 110, 5, 45, 40, rng);
        EXPECT_EQ(engine.TotalAnomalies(), 0);
        Feed(engine, *clock_, 3, 95, 45, 80, rng);
        EXPECT_TRUE(HasAnomalyOf(engine, "CPU:Overall:utilization_percent"));
        EXPECT_TRUE(HasAnomalyOf(engine, "Memory:RAM:utilization_percent"));
        EXPECT_EQ(engine.Gates().network_signals, 0) << "the network is not trained yet";
        engine.SetRunningForTesting(false);
    }
}

// The analyses look at the combined sample: once per qualifying sample, not once per record.
TEST_F(PipelineTest, IntelligentAnalysisRunsOncePerSample) {
    auto engine = MakeEngine(nullptr);
    std::vector<std::int64_t> runs;
    EngineHooks h;
    h.analyze_bottlenecks = [&](const StateMetrics&) {
        runs.push_back(engine->TotalSamples());
        return BottleneckFinding{};
    };
    engine->SetHooks(h);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 101, 20, 45, 40, rng_);
    EXPECT_EQ(runs, (std::vector<std::int64_t>{60, 80, 100}));
    engine->SetRunningForTesting(false);
}

// Every step that runs each Nth sample runs once for it, on its closing record (when the combined
// sample is whole), however many records the sample holds: the learning step with its cloud
// roll-up, the save request and the status block of the log.
TEST_F(PipelineTest, EveryPeriodicStepRunsOncePerSample) {
    auto engine = MakeEngine(nullptr);
    Korvalis::test_support::LogCapture log("korvalis_che_cadence_", "che_engine");
    std::vector<StateMetrics> rollups;
    int saves = 0;
    EngineHooks h;
    h.cloud_add_sample = [&](const StateMetrics& m, const std::string&) { rollups.push_back(m); };
    h.request_save = [&](std::int32_t, bool) { ++saves; };
    engine->SetHooks(h);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 200, 20, 45, 40, rng_);
    engine->SetRunningForTesting(false);
    EXPECT_EQ(rollups.size(), 20u);
    // Each roll-up sees the whole sample, disks and adapters included.
    for (const StateMetrics& m : rollups) {
        EXPECT_NEAR(m.cpu_usage, 20, 5);
        EXPECT_DOUBLE_EQ(m.disk_io_rate, 2);
        EXPECT_DOUBLE_EQ(m.network_rate, 1.5);
    }
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(log.Count("CHE AI SYSTEM METRICS DASHBOARD"), 2u);
    EXPECT_EQ(log.Count("[CHE PROGRESS]"), 1u);
    Logging::SetFileLoggingEnabled(false);
}

// After learning, an excursion of one figure that went as far once before is counted, offered to
// the alert pipeline, passes it and is raised at once, as an early warning: half a minute out may
// be a burst this machine makes. Held for ten minutes past its early warning, at a harmful
// distance from normal, the same record becomes an alarm, with its explanation in the alerts
// table; a temperature still short of its threshold stays an early warning.
TEST_P(PipelineWatchTest, SustainedExcursionsAfterLearningRaiseAnEarlyWarningThenAnAlarm) {
    const struct {
        const char* name;
        double cpu, temp, memory;
        const char* type;
        const char* id;
        const char* metric;
        const char* code;
        const char* tier;  // what the record is after ten minutes
    } cases[] = {
        // Below the mark of a processor bottleneck, whose own record would stand for it; memory
        // close enough to its limit that a lasting excursion is harmful.
        {"cpu load", 75, 46, 40, "CPU", "Overall", "utilization_percent", "cpu_high", "alarm"},
        {"memory use", 20, 45, 82, "Memory", "RAM", "utilization_percent", "memory_spike", "alarm"},
        // Below the configured threshold of 80 °C, where a temperature's alarm is.
        {"hotter at the same load", 20, 75, 40, "CPU", "Overall", "temperature", "thermal_rise",
         "early_warning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage s("che-alarm");
        ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
        ResumeLatePhase(s);
        auto engine = MakeEngine(s.handler.get(), true);
        engine->SetRunningForTesting(true);
        Feed(*engine, *clock_, 150, 20, 45, 40, rng_);
        // Half a minute as far out once before (the first time, an excursion the figure had never
        // made, it is an alarm at once), and back for long.
        Feed(*engine, *clock_, 6, c.cpu, c.temp, c.memory, rng_);
        Feed(*engine, *clock_, 150, 20, 45, 40, rng_);
        // Noise may be counted now and then, but it is never sustained: nothing is raised.
        const auto alarms_before = engine->AlarmsRaised();
        Feed(*engine, *clock_, 150, 20, 45, 40, rng_);
        EXPECT_EQ(engine->AlarmsRaised(), alarms_before);
        EXPECT_TRUE(engine->GetActiveAlarms().empty());
        EXPECT_TRUE(engine->GetEarlyWarnings().empty());
        const auto counted_before = engine->TotalAnomalies();
        const auto gates_before = engine->Gates();
        const std::string key = std::string(c.type) + ":" + c.id + ":" + c.metric;

        Feed(*engine, *clock_, 6, c.cpu, c.temp, c.memory, rng_);
        EXPECT_GT(engine->TotalAnomalies(), counted_before);
        // Each counted record once, although it also went on to be an alert.
        const auto gates = engine->Gates();
        EXPECT_GE(gates.potentials_to_alerts - gates_before.potentials_to_alerts, 1);
        EXPECT_EQ(engine->TotalAnomalies() - counted_before, gates.counted - gates_before.counted);
        EXPECT_TRUE(HasAnomalyOf(*engine, key));
        const std::string title = std::string("Unusual ") + c.metric + " on " + c.type + " " + c.id;
        const auto potential = engine->GetPotentialAnomalies();
        EXPECT_TRUE(std::any_of(potential.begin(), potential.end(), [&](const auto& p) {
            return p.model_source == "STATISTICAL" && p.description == title;
        }));
        // (A hotter-at-the-same-load degradation of the earlier excursion may still be listed.)
        const auto warnings = engine->GetEarlyWarnings();
        const auto warning = std::find_if(warnings.begin(), warnings.end(),
                                          [&](const auto& w) { return w.event.Key() == key; });
        ASSERT_NE(warning, warnings.end());
        EXPECT_TRUE(engine->GetActiveAlarms().empty());
        const std::string id = warning->id;

        Feed(*engine, *clock_, 130, c.cpu, c.temp, c.memory, rng_);
        engine->SetRunningForTesting(false);
        const bool alarm = std::string(c.tier) == "alarm";
        if (alarm) {
            ASSERT_EQ(engine->GetActiveAlarms().size(), 1u);
            EXPECT_EQ(engine->GetActiveAlarms()[0].event.Key(), key);
            EXPECT_EQ(engine->GetActiveAlarms()[0].id, id) << "one record from early warning to alarm";
            EXPECT_GE(engine->AlarmsRaised(), alarms_before + 1);
        } else {
            EXPECT_TRUE(engine->GetActiveAlarms().empty());
            const auto held = engine->GetEarlyWarnings();
            EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const auto& w) { return w.id == id; }));
        }
        engine->Stop();
        ASSERT_TRUE(s.queue->WaitForDrain(10000));
        const std::string where = " FROM alerts WHERE proposal_key = '" + key + "' AND status = 'active'";
        EXPECT_EQ(s.Int("SELECT COUNT(*)" + where), 1);
        EXPECT_EQ(s.Text("SELECT alert_id" + where), id);
        EXPECT_EQ(s.Text("SELECT tier" + where), c.tier);
        EXPECT_EQ(s.Text("SELECT component_type" + where), c.type);
        EXPECT_EQ(s.Text("SELECT status" + where), "active");
        EXPECT_NE(s.Text("SELECT reason_codes" + where).find(c.code), std::string::npos);
        const std::string text = s.Text("SELECT description" + where);
        EXPECT_EQ(text.rfind(std::string("Effect: ") + c.type + " " + c.metric + " is ", 0), 0u) << text;
        EXPECT_EQ(text.find("Possible solution: "), std::string::npos)
            << "given once, as the action: " << text;
        EXPECT_EQ(s.Text("SELECT recommended_action" + where).rfind("EN: Possible solution: ", 0), 0u);
    }
}

// The commit charge has one rule in every path. Under the heuristic and always-overcommit
// policies (the feed sends the charge in MiB only) a program that maps 14 GiB it never touches is
// shown and never raised: not by the statistical path, the models, the generators or the gate.
// Where the kernel enforces the limit (the feed adds the charge as a share of it) only the watch's
// room rule raises it: no alarm while there is room, an alarm when there is almost none.
TEST_P(PipelineWatchTest, TheCommitChargeIsRaisedOnlyByItsRoomWhereTheLimitIsEnforced) {
    const struct {
        const char* name;
        bool enforced;
        double limit_mb;  // CommitLimit
        double jump_mb;
        bool alarm;
    } cases[] = {
        {"heuristic or always policy", false, 0, 19194, false},
        {"enforced, plenty of room", true, 48000, 19194, false},
        {"enforced, almost no room", true, 19800, 19194, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage s("che-commit");
        ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
        ResumeLatePhase(s);
        auto engine = MakeEngine(s.handler.get(), true);
        engine->SetRunningForTesting(true);
        std::normal_distribution<double> noise(0, 1);
        auto feed = [&](int count, double committed_mb) {
            for (int i = 0; i < count; ++i) {
                auto batch = CollectorBatch(20 + noise(rng_), 45 + 0.3 * noise(rng_), 40 + 0.5 * noise(rng_));
                const double committed = committed_mb + 20 * noise(rng_);
                batch.metrics.push_back({"Memory", "RAM", "committed_mb", committed});
                if (c.enforced)
                    batch.metrics.push_back(
                        {"Memory", "RAM", "commit_charge_percent", 100 * committed / c.limit_mb});
                engine->ProcessTelemetryBatch(batch);
                engine->DrainQueueForTesting();
                clock_->AdvanceSeconds(5);
            }
        };
        feed(300, 2843);
        feed(130, c.jump_mb);
        engine->SetRunningForTesting(false);
        auto about_commit = [](const std::string& text) {
            return text.find("commit") != std::string::npos || text.find("Commit") != std::string::npos;
        };
        std::vector<ProposedEvent> raised;
        for (const auto& a : engine->GetActiveAlarms()) raised.push_back(a.event);
        for (const auto& w : engine->GetEarlyWarnings()) raised.push_back(w.event);
        int alarms = 0;
        for (const auto& e : raised) {
            if (!about_commit(e.Key())) continue;
            EXPECT_EQ(e.Key(), "Memory:RAM:commit_charge_percent") << e.summary;
            EXPECT_EQ(e.source, ConditionWatch::kSource) << e.summary;
            alarms += e.confidence >= 0.75 ? 1 : 0;
        }
        EXPECT_EQ(alarms, c.alarm ? 1 : 0);
        if (!c.enforced) {
            for (const auto& e : raised) EXPECT_FALSE(about_commit(e.Key())) << e.summary;
        }
        EXPECT_FALSE(HasAnomalyOf(*engine, "Memory:RAM:committed_mb"));
        for (const auto& p : engine->GetPotentialAnomalies())
            EXPECT_FALSE(about_commit(p.metric) || about_commit(p.description)) << p.description;
        for (const auto& g : engine->GetGeneratedAlerts()) EXPECT_FALSE(about_commit(g.title)) << g.title;
    }
}

// The gate every proposal passes holds the same rule: a commit-charge proposal from anywhere but
// the watch is dropped, however confident; the watch's own passes.
TEST_F(PipelineTest, OnlyTheWatchProposesTheCommitCharge) {
    Storage s("che-commit-gate");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    auto engine = MakeEngine(s.handler.get(), true);
    clock_->AdvanceSeconds(100);  // past the start-up grace
    const struct {
        const char* metric;
        const char* source;
        bool raised;
    } cases[] = {
        {"committed_mb", "CHE", false},
        {"committed_mb", "BOTTLENECK_ANALYZER", false},
        {"commit_charge_percent", "LSTM_AUTOENCODER", false},
        {"commit_charge_percent", ConditionWatch::kSource, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.metric) + " from " + c.source);
        ProposedEvent e;
        e.category = "che_anomaly";
        e.component_type = "Memory";
        e.component_id = "RAM";
        e.metric_name = c.metric;
        e.value = 19194;
        e.confidence = 0.95;
        e.severity = 3;
        e.summary = "commit charge";
        e.source = c.source;
        e.timestamp = clock_->NowTicks();
        EXPECT_EQ(engine->SubmitProposal(e).active, c.raised);
    }
}

// One event, one alarm: when the whole processor jumps, each core's usage and a process's figures
// are counted too, but only the overall figure is raised (processes are raised by the process
// intake); when memory fills, the memory available and the file cache move with it. A process id
// is no measurement and is never judged.
TEST_P(PipelineWatchTest, OneEventRaisesOneAlarm) {
    auto engine = MakeEngine(nullptr, true);
    engine->SetRunningForTesting(true);
    std::normal_distribution<double> noise(0, 1);
    auto feed = [&](double cpu, double process_cpu, double pid, double memory) {
        auto batch = CollectorBatch(cpu + noise(rng_), 45 + 0.3 * noise(rng_), memory + 0.5 * noise(rng_));
        for (auto& m : batch.metrics)
            if (m.metric_name == "available_mb") m.value = 16000 * (1 - memory / 100) + 30 * noise(rng_);
        batch.metrics.insert(batch.metrics.begin() + 1,
                             {{"CPU", "Core0", "usage", cpu + noise(rng_)},
                              {"CPU", "Core1", "usage", cpu + noise(rng_)},
                              {"Memory", "RAM", "cached_mb", 3000 + 4000 * memory / 100 + 20 * noise(rng_)},
                              {"Process", "x", "cpu_percent", process_cpu + 0.2 * noise(rng_)},
                              {"Process", "x", "pid", pid}});
        engine->ProcessTelemetryBatch(batch);
        engine->DrainQueueForTesting();
        clock_->AdvanceSeconds(5);
    };
    for (int i = 0; i < 120; ++i) feed(20, 2, 1000, 40);
    for (int i = 0; i < 5; ++i) feed(95, 60, 4242 + i, 85);
    engine->SetRunningForTesting(false);
    for (const char* counted :
         {"CPU:Overall:utilization_percent", "CPU:Core0:usage", "Process:x:cpu_percent",
          "Memory:RAM:utilization_percent", "Memory:RAM:available_mb", "Memory:RAM:cached_mb"})
        EXPECT_TRUE(HasAnomalyOf(*engine, counted)) << counted;
    EXPECT_FALSE(HasAnomalyOf(*engine, "Process:x:pid"));
    std::vector<std::string> raised;
    for (const auto& a : engine->GetActiveAlarms()) raised.push_back(a.event.Key());
    for (const auto& w : engine->GetEarlyWarnings()) raised.push_back(w.event.Key());
    std::sort(raised.begin(), raised.end());
    EXPECT_EQ(raised, (std::vector<std::string>{"CPU:Overall:utilization_percent",
                                                "Memory:RAM:utilization_percent"}));
}

// A learning state resumed without its baselines (or a new metric) judges with the last phase's
// low threshold against a spread estimated from a few dozen samples; until a baseline holds 100
// samples its deviation is no evidence.
TEST_F(PipelineTest, AYoungBaselineIsNoEvidence) {
    auto engine = MakeEngine(nullptr, true);
    engine->SetProgressForTesting(4, 17500);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 40, 5, 45, 40, rng_);
    Feed(*engine, *clock_, 5, 60, 45, 40, rng_);
    EXPECT_EQ(engine->TotalAnomalies(), 0);
    EXPECT_TRUE(engine->GetActiveAlarms().empty());
    Feed(*engine, *clock_, 100, 5, 45, 40, rng_);
    Feed(*engine, *clock_, 5, 60, 45, 40, rng_);
    engine->SetRunningForTesting(false);
    EXPECT_TRUE(HasAnomalyOf(*engine, "CPU:Overall:utilization_percent"));
}

// The state's own baseline learns one sample in ten, so for its first thousand samples in a
// state it is young while the metric's baseline over every state is not: a fresh engine an hour
// into a quiet machine still sees memory leap from 20 % to 93 %.
TEST_F(PipelineTest, AYoungStateBaselineDefersToTheMetricsOwn) {
    auto engine = MakeEngine(nullptr, true);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 600, 20, 45, 20, rng_);
    const auto state = engine->GetContextBaseline(
        "Memory_RAM_utilization_percent_" +
        CHEEngine::GetStateName(static_cast<int>(engine->StateDetector()->GetCurrentState())));
    ASSERT_TRUE(state.has_value());
    ASSERT_LT(state->sample_count, CHEEngine::kKnownBaselineSamples);
    ASSERT_FALSE(HasAnomalyOf(*engine, "Memory:RAM:utilization_percent"));
    Feed(*engine, *clock_, 5, 20, 45, 93, rng_);
    engine->SetRunningForTesting(false);
    EXPECT_TRUE(HasAnomalyOf(*engine, "Memory:RAM:utilization_percent"));
}

// Sustained means consecutive samples: bursts with quiet samples between are counted, but never
// sustained; three samples in a row are, and raise one record (an alarm: the figure had never
// gone so far).
TEST_P(PipelineWatchTest, BurstsWithQuietSamplesBetweenAreNotSustained) {
    auto engine = MakeEngine(nullptr, true);
    engine->SetProgressForTesting(3, 10000);
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 150, 20, 45, 40, rng_);
    const auto before = engine->TotalAnomalies();
    for (double cpu : {80.0, 20.0, 80.0, 20.0, 80.0, 20.0}) Feed(*engine, *clock_, 1, cpu, 45, 40, rng_);
    EXPECT_GE(engine->TotalAnomalies() - before, 3);
    EXPECT_TRUE(engine->GetActiveAlarms().empty());
    EXPECT_TRUE(engine->GetEarlyWarnings().empty());
    Feed(*engine, *clock_, 3, 80, 45, 40, rng_);
    engine->SetRunningForTesting(false);
    EXPECT_TRUE(engine->GetEarlyWarnings().empty());
    ASSERT_EQ(engine->GetActiveAlarms().size(), 1u);
    EXPECT_EQ(engine->GetActiveAlarms()[0].event.Key(), "CPU:Overall:utilization_percent");
}

// A busy machine falling quiet is a change, not a fault: a load figure below its normal is no
// evidence, however far below; the same distance above is an alarm.
TEST_P(PipelineWatchTest, ALoadFallingBelowItsNormalRaisesNothing) {
    const struct {
        const char* name;
        double normal, changed;
        bool raised;
    } cases[] = {{"a build ends", 95, 20, false}, {"a build starts", 20, 95, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = MakeEngine(nullptr, true);
        engine->SetRunningForTesting(true);
        Feed(*engine, *clock_, 120, c.normal, 45, 40, rng_);
        Feed(*engine, *clock_, 5, c.changed, 45, 40, rng_);
        engine->SetRunningForTesting(false);
        EXPECT_EQ(HasAnomalyOf(*engine, "CPU:Overall:utilization_percent"), c.raised);
        EXPECT_EQ(engine->GetActiveAlarms().size() + engine->GetEarlyWarnings().size(), c.raised ? 1u : 0u);
    }
}

// The rule-based findings (temperature, memory, storage, network) carry the record's
// corroborating evidence as signals of their own, so the alert pipeline's correlation stage
// keeps a finding the record's history backs and drops one it does not.
TEST_F(PipelineTest, FindingsCarryTheirCorroboratingEvidence) {
    const struct {
        const char* name;
        const char* type;
        const char* id;
        const char* metric;
        double normal, spread, finding;
        const char* source;
        bool stored;
    } cases[] = {
        {"temperature 40 % above a steady normal", "CPU", "Overall", "temperature", 50, 0.3, 70, "Thermal",
         true},
        {"the same within a wide spread", "CPU", "Overall", "temperature", 50, 15, 70, "Thermal", false},
        {"memory at 88 % after a steady 40 %", "Memory", "RAM", "utilization_percent", 40, 0.5, 88, "Memory",
         true},
        {"disk queue of 18 after an idle disk", "Disk", "nvme0n1", "queue_length", 0.5, 0.3, 18, "Storage",
         true},
        {"4.5 % packet loss on a clean link", "Network", "eth0", "packet_loss_percent", 0.05, 0.03, 4.5,
         "Network", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = MakeEngine(nullptr, true);
        engine->SetRunningForTesting(true);
        std::normal_distribution<double> noise(0, c.spread);
        auto feed = [&](double value) {
            auto batch = CollectorBatch(20, 45, 40);
            std::erase_if(batch.metrics, [&](const TelemetryMetric& m) {
                return m.component_type == c.type && m.component_id == c.id && m.metric_name == c.metric;
            });
            batch.metrics.insert(batch.metrics.begin(), {c.type, c.id, c.metric, value});
            engine->ProcessTelemetryBatch(batch);
            engine->DrainQueueForTesting();
            clock_->AdvanceSeconds(5);
        };
        for (int i = 0; i < 120; ++i) feed(std::max(c.normal + noise(rng_), 0.0));
        const std::size_t before = engine->GetPotentialAnomalies().size();
        feed(c.finding);
        const auto list = engine->GetPotentialAnomalies();
        const auto found = std::find_if(list.begin() + static_cast<std::ptrdiff_t>(before), list.end(),
                                        [&](const auto& p) { return p.model_source == c.source; });
        ASSERT_EQ(found != list.end(), c.stored);
        if (c.stored) {
            EXPECT_TRUE(std::any_of(found->signals.begin(), found->signals.end(), [](const std::string& x) {
                return x.rfind("Deviation: ", 0) == 0;
            })) << found->description;
            EXPECT_LE(found->score, found->threshold) << "a finding, not an alert";
        }
        engine->SetRunningForTesting(false);
    }
}

// A processor held at 95 °C while idle: the failure risk's confidence grows with how far past
// its limit and for how long the reading has been, so a lasting overheat is raised with its
// explanation; 60 °C raises nothing.
TEST_F(PipelineTest, OverheatingWhileIdleRaisesAFailureRisk) {
    const struct {
        const char* name;
        double temp;
        bool raised;
    } cases[] = {{"95 degrees", 95, true}, {"60 degrees", 60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage s("che-overheat");
        ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
        // Each case starts without saved state: the records held at the previous case's stop
        // would be taken back.
        testing::TempDir models;
        auto engine = testing::MakeTestEngine(clock_, models.Path(), s.handler.get(), true);
        engine->SetRunningForTesting(true);
        Feed(*engine, *clock_, 200, 5, c.temp, 40, rng_);
        engine->SetRunningForTesting(false);
        bool raised = false;
        for (const auto& a : engine->GetActiveAlarms())
            raised = raised || a.event.Key() == "CPU:CPU:failure_probability";
        for (const auto& w : engine->GetEarlyWarnings())
            raised = raised || w.event.Key() == "CPU:CPU:failure_probability";
        EXPECT_EQ(raised, c.raised);
        engine->Stop();
        ASSERT_TRUE(s.queue->WaitForDrain(10000));
        const std::string where = " FROM alerts WHERE proposal_key = 'CPU:CPU:failure_probability'";
        EXPECT_EQ(s.Int("SELECT COUNT(*)" + where), c.raised ? 1 : 0);
        if (c.raised) {
            EXPECT_EQ(s.Text("SELECT title" + where), "CPU failure risk");
            const std::string text = s.Text("SELECT description" + where);
            EXPECT_NE(text.find("Factors: High temperature during idle state"), std::string::npos) << text;
        }
    }
}

// The same CPU excursion while the state detector sees a known heavy state is measured against
// what the engine learned for that state, and raises nothing when that is its normal.
TEST_F(PipelineTest, ExcursionInAKnownHeavyStateIsTempered) {
    StateMetrics gaming;
    gaming.cpu_usage = 75;
    gaming.gpu_usage = 85;
    gaming.disk_io_rate = 50;
    gaming.active_processes = {"game.exe"};
    const struct {
        const char* name;
        bool gaming;
        bool raised;
    } cases[] = {{"while gaming", true, false}, {"otherwise", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage s("che-heavy");
        ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
        ResumeLatePhase(s);
        // Each case starts without saved models: the condition watch restores what it saw, and
        // an excursion the previous case made would be one this figure had made before.
        testing::TempDir models;
        auto engine = testing::MakeTestEngine(clock_, models.Path(), s.handler.get(), true);
        // Learned earlier: the CPU runs at about 92 % while gaming.
        for (int i = 0; i < 100; ++i)
            engine->UpdateStateBaseline("CPU_Overall_utilization_percent", 91 + i % 3, "GAMING");
        engine->SetRunningForTesting(true);
        Feed(*engine, *clock_, 300, 20, 45, 40, rng_);
        for (int i = 0; i < 6; ++i) {
            if (c.gaming) {
                double confidence = 0;
                EXPECT_EQ(engine->StateDetector()->DetectState(gaming, confidence), SystemState::GAMING);
            }
            Feed(*engine, *clock_, 1, 92, 46, 40, rng_);
        }
        engine->SetRunningForTesting(false);
        const auto recent = engine->GetRecentAnomalies(50);
        const bool counted = std::any_of(recent.begin(), recent.end(), [](const auto& a) {
            return a.anomaly_type == "CPU:Overall:utilization_percent";
        });
        EXPECT_EQ(counted, c.raised);
        engine->Stop();
        ASSERT_TRUE(s.queue->WaitForDrain(10000));
        // Otherwise the figure's own record (an excursion it had never made, raised by the
        // condition watch first) carries the finding.
        EXPECT_EQ(s.Int("SELECT COUNT(*) FROM alerts WHERE title = 'CHE: Unusual utilization_percent on CPU "
                        "Overall'"),
                  0);
        if (c.raised) {
            EXPECT_EQ(
                s.Int("SELECT COUNT(*) FROM alerts WHERE proposal_key = 'CPU:Overall:utilization_percent'"),
                1);
        }
    }
}

TEST_F(PipelineTest, ContextStateComesFromWholeSamples) {
    // A build: the processor saturated and the disk busy. Judged one record at a time, every
    // other figure would read zero and the machine would look idle.
    struct Case {
        const char* name;
        double cpu;
        double disk_mbps;
        SystemState state;
    } cases[] = {{"quiet", 2, 1, SystemState::IDLE}, {"build", 95, 80, SystemState::COMPILING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = MakeEngine(nullptr);
        engine->SetRunningForTesting(true);
        for (int i = 0; i < 60; ++i) {
            auto batch = CollectorBatch(c.cpu, 50, 40);
            for (auto& r : batch.metrics)
                if (r.component_type == "Disk" && r.metric_name == "read_speed") r.value = c.disk_mbps;
            engine->ProcessTelemetryBatch(batch);
            engine->DrainQueueForTesting();
            clock_->AdvanceSeconds(5);
        }
        EXPECT_EQ(engine->StateDetector()->GetCurrentState(), c.state);
        engine->SetRunningForTesting(false);
    }
}

TEST_F(PipelineTest, HotterAtTheSameLoadProposesADegradation) {
    auto engine = MakeEngine(nullptr);
    std::vector<ProposedEvent> proposals;
    EngineHooks h;
    h.submit_proposal = [&](const ProposedEvent& e) {
        proposals.push_back(e);
        return Decision{};
    };
    engine->SetHooks(h);
    engine->SetRunningForTesting(true);
    // Same hour, same load band; the temperature climbs 20 degrees.
    Feed(*engine, *clock_, 40, 30, 50, 40, rng_);
    clock_->SetTicks(testing::kStartTicks);  // back to the same hour of day
    Feed(*engine, *clock_, 30, 30, 75, 40, rng_);
    bool hotter = false;
    for (const auto& e : proposals)
        if (e.metric_name == "same_load_hotter" && e.component_type == "CPU") {
            hotter = true;
            EXPECT_EQ(e.category, "degradation");
            EXPECT_EQ(e.reason_codes, (std::vector<std::string>{"same_load_hotter", "thermal_rise"}));
            EXPECT_EQ(e.evidence.rfind("At ~20-40% load, temp ", 0), 0u) << e.evidence;
        }
    EXPECT_TRUE(hotter);
    engine->SetRunningForTesting(false);
}

TEST_F(PipelineTest, StopSavesAndASecondEngineResumes) {
    Storage s("che-resume");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    {
        auto engine = MakeEngine(s.handler.get());
        engine->SetRunningForTesting(true);
        Feed(*engine, *clock_, 1010, 20, 45, 40, rng_);  // crosses 1000: progress saved on the way
        engine->Stop();
        EXPECT_GT(engine->LastLstmTrainingSample(), 0);
    }
    ASSERT_TRUE(s.queue->WaitForDrain(10000));
    EXPECT_EQ(s.Int("SELECT samples_collected FROM che_learning_progress ORDER BY updated_at DESC LIMIT 1"),
              1010);
    EXPECT_GE(s.Int("SELECT COUNT(*) FROM che_learned_baselines"), 1);
    EXPECT_TRUE(std::filesystem::exists(models_.Path() / "che_ai" / "neural_network.dat"));
    EXPECT_TRUE(std::filesystem::exists(models_.Path() / "che_ai" / "lstm_model.dat"));

    auto second = MakeEngine(s.handler.get());
    EXPECT_EQ(second->TotalSamples(), 1010);
    EXPECT_EQ(second->CurrentPhase(), 1);
    EXPECT_EQ(second->PhaseSamples(), 510);
    EXPECT_GT(second->LastLstmTrainingSample(), 0);
    EXPECT_TRUE(second->Sequences().IsTrained());  // model file loaded
    EXPECT_FALSE(second->CopyContextBaselines().empty());
}

TEST_F(PipelineTest, NamesFromTelemetryAreStoredAsDataNotSql) {
    Storage s("che-bound");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    const std::string key = "Process_x'); DROP TABLE alerts; --_cpu \"q\"";
    const std::string state = "IDLE' OR '1'='1";
    {
        auto engine = MakeEngine(s.handler.get());
        for (int i = 0; i < 100; ++i) engine->UpdateStateBaseline(key, 10 + i % 3, state);
    }
    ASSERT_TRUE(s.queue->WaitForDrain(10000));
    EXPECT_EQ(s.Text("SELECT component_type FROM che_learned_baselines"), key);
    EXPECT_EQ(s.Text("SELECT context_hash FROM che_learned_baselines"), state);
    EXPECT_GE(s.Int("SELECT COUNT(*) FROM alerts"), 0);  // still there
    auto second = MakeEngine(s.handler.get());
    const auto b = second->GetContextBaseline(key + "_" + state);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->sample_count, 100);
    EXPECT_NEAR(b->mean, 10.99, 0.01);
}

TEST_F(PipelineTest, DamagedStoredDataAndModelFilesNeverStopTheEngine) {
    Storage s("che-damaged");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    ASSERT_TRUE(
        s.handler
            ->ExecuteSQL("INSERT INTO che_learned_baselines (machine_id, context_hash, component_type, "
                         "cpu_range_json, samples_collected) VALUES ('local', 'IDLE', 'bad', "
                         "'{\"mean\":x,\"std\":1}', 10), ('local', 'IDLE', 'good', "
                         "'{\"mean\":5,\"std\":2,\"max\":9}', 200)")
            .success);
    std::filesystem::create_directories(models_.Path() / "che_ai");
    std::ofstream(models_.Path() / "che_ai" / "lstm_model.dat") << "not a model";
    std::ofstream(models_.Path() / "che_ai" / "neural_network.dat") << std::string(64, '\xff');
    auto engine = MakeEngine(s.handler.get());
    EXPECT_FALSE(engine->Sequences().IsTrained());
    const auto good = engine->GetContextBaseline("good_IDLE");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->mean, 5);
    EXPECT_EQ(good->min_value, 0);  // missing key reads 0
    EXPECT_EQ(good->max_value, 9);
    EXPECT_FALSE(engine->GetContextBaseline("bad_IDLE").has_value());
    engine->SetRunningForTesting(true);
    Feed(*engine, *clock_, 5, 20, 45, 40, rng_);
    EXPECT_EQ(engine->TotalSamples(), 5);
    engine->SetRunningForTesting(false);
}

TEST_F(PipelineTest, LegacyModelFileIsLoadedAndCopiedIntoTheModelFolder) {
    // Train a network, save it into the first legacy folder, and let a fresh engine find it.
    {
        auto engine = MakeEngine(nullptr);
        std::filesystem::create_directories(models_.Path() / "pd" / "Korvalis" / "database");
        auto o = TestOptions(clock_, true);
        o.model_folder = models_.Path() / "pd" / "Korvalis" / "database";
        CHEEngine writer(o);
        ASSERT_TRUE(writer.SaveModels());
    }
    ASSERT_TRUE(
        std::filesystem::exists(models_.Path() / "pd" / "Korvalis" / "database" / "neural_network.dat"));
    Storage s("che-legacy");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    auto engine = MakeEngine(s.handler.get());
    EXPECT_TRUE(std::filesystem::exists(models_.Path() / "che_ai" / "neural_network.dat"));
    EXPECT_TRUE(
        std::filesystem::exists(models_.Path() / "pd" / "Korvalis" / "database" / "neural_network.dat"));
}

TEST_F(PipelineTest, EveryViewAndRetrieverParsesAsJson) {
    Storage s("che-views");
    ASSERT_TRUE(s.Open() && Database::DatabaseSchema::CreateAllTables(*s.manager));
    auto engine = MakeEngine(s.handler.get());
    EngineHooks h;
    const std::string hostile = "q\"uote\\ back\nline\x01 ctl \xff bad";
    h.analyze_bottlenecks = [&](const StateMetrics&) {
        BottleneckFinding b;
        b.component = hostile;
        b.severity = std::numeric_limits<double>::quiet_NaN();
        b.cpu_impact = std::numeric_limits<double>::infinity();
        b.contributing_factors = {hostile};
        b.recommendation = hostile;
        b.severity = 60;
        return b;
    };
    h.health_report = [](const StateMetrics&) { return HealthFinding{}; };
    h.predict_failure = [&](const StateMetrics&, const std::string& c) {
        FailureFinding f;
        f.component = c + hostile;
        f.failure_probability = 0.5;
        f.risk_factors = {hostile};
        return f;
    };
    h.recommendations = [] { return std::vector<Recommendation>{{"CPU", "Retrain model", 0.999}}; };
    engine->SetHooks(h);
    engine->SetRunningForTesting(true);
    engine->ProcessProcessData(hostile, hostile, 5, 100, 0, 0, 1);
    // Ten samples: the tenth runs the learning step that publishes the load for the cloud view.
    Feed(*engine, *clock_, 10, 30, 45, 40, rng_);
    engine->SetRunningForTesting(false);

    const auto status = engine->GetStatus();
    EXPECT_EQ(status.phaseNumber, 0);
    EXPECT_FALSE(status.isActive);
    const auto stats = ParseJson(GetCHEStatistics(*engine));
    ASSERT_EQ(stats["v2Pipeline"]["stages"].size(), 7u);
    EXPECT_EQ(stats["v2Pipeline"]["stages"][0]["status"].asString(), "inactive");
    EXPECT_EQ(stats["v2Pipeline"]["rejectionRate"].asDouble(), 100);
    EXPECT_EQ(ParseJson(GetCHELearningProgress(*engine))["stages"].size(), 5u);
    EXPECT_EQ(ParseJson(GetCHEv2Ensemble(*engine))["models"].size(), 5u);
    const auto feedback = ParseJson(GetCHEv2Feedback(*engine));
    EXPECT_FALSE(feedback.isMember("accuracy"));  // no feedback yet
    EXPECT_EQ(ParseJson(GetCHEv2Thresholds(*engine))["states"].size(), 3u);
    // The retrievers show what the periodic analyses found.
    engine->RunBottleneckAnalysis(engine->GetCurrentMetrics());
    engine->RunFailurePrediction(engine->GetCurrentMetrics());
    const auto bottleneck = ParseJson(engine->GetBottleneckJson());
    EXPECT_EQ(bottleneck["bottlenecks"][0]["bottleneck_type"].asString(), "0");
    EXPECT_TRUE(bottleneck["bottlenecks"][0]["cpu_impact"].isNull());
    ParseJson(engine->GetDegradationJson());
    EXPECT_EQ(ParseJson(engine->GetHealthPredictionsJson())["predictions"].size(), 3u);  // drives by SMART
    const auto cloud = ParseJson(engine->GetCloudStatsJson());
    EXPECT_FALSE(cloud["cloud_ok"].asBool());
    EXPECT_EQ(cloud["hour_of_day"].asInt(), 12);
    EXPECT_EQ(cloud["load_band"].asInt(), 1);
    ParseJson(engine->ExportSignaturesJson(20));
    EXPECT_EQ(engine->GetModelRecommendations(),
              (std::vector<std::string>{"CPU: Retrain model (confidence: 99%)"}));
    // Before any analysis ran.
    auto fresh = MakeEngine(nullptr);
    EXPECT_EQ(fresh->GetBottleneckJson(), R"({"bottlenecks":[],"status":"not enough data yet"})");
    ParseJson(fresh->GetDegradationJson());
    EXPECT_EQ(fresh->GetHealthPredictionsJson(), R"({"predictions":[],"status":"not enough data yet"})");
}

INSTANTIATE_TEST_SUITE_P(Seeds, PipelineWatchTest, ::testing::Range<std::uint32_t>(2, 12));

}  // namespace
}  // namespace Korvalis::CHE
