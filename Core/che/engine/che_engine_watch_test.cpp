// The condition watch inside the engine: what a machine does again and again is learned, what
// persists or saturates is raised whatever the learning phase, a reading that stops is raised
// as such, and a raised record lasts while its condition holds and ends with it.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "Core/che/decisions/alert_explainer.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/config_manager.h"
#include "platform/machine_info.h"

namespace Korvalis::CHE {
namespace {

struct Raise {
    int sample = 0;
    int level = 0;
    ProposedEvent proposal;
};

// An engine with its components in memory, fed one collector batch every 5 s, recording every
// early warning and alarm it newly raises. Each test runs once per seed of the series' noise.
class WatchTest : public ::testing::TestWithParam<std::uint32_t> {
  protected:
    // `restart`: the running engine is stopped and saved as the service does, and the new one
    // restored from its files (`after_save` runs in between).
    void Start(int phase, bool restart = false, const std::function<void()>& after_save = {}) {
        if (engine_) engine_->SetRunningForTesting(false);
        if (restart) {
            ASSERT_TRUE(engine_->SaveModels());
            if (after_save) after_save();
        }
        raised_.clear();
        proposed_.clear();
        sample_ = 0;
        // With storage, Initialize restores the files and hands the storage to the components.
        Database::DbOperationsHandler* db = storage_ ? storage_->handler.get() : nullptr;
        engine_ = testing::MakeTestEngine(
            clock_, models_.Path() / std::to_string(restart ? engines_ : ++engines_), db, true);
        if (restart && db == nullptr) engine_->LoadModels();
        if (phase > 0) engine_->SetProgressForTesting(phase, 0);
        EngineHooks h = engine_->Hooks();
        auto submit = h.submit_proposal;
        h.submit_proposal = [this, submit](const ProposedEvent& e) {
            const Decision d = submit(e);
            proposed_.push_back({sample_, d.level, e});
            if (d.active && d.newly_raised) raised_.push_back({sample_, d.level, e});
            return d;
        };
        engine_->SetHooks(h);
        clock_->AdvanceSeconds(100);  // past the start-up grace
        engine_->SetRunningForTesting(true);
    }
    void TearDown() override {
        if (engine_) engine_->SetRunningForTesting(false);
    }
    // One sample with this CPU load and memory use (noise of 1 and 0.3 points unless exact).
    void Sample(double cpu, double memory = 40, bool exact = false) {
        std::normal_distribution<double> noise(0, 1);
        const double c = exact ? cpu : std::clamp(cpu + noise(rng_), 0.0, 100.0);
        const double m = std::clamp(memory + 0.3 * noise(rng_), 0.0, 100.0);
        engine_->ProcessTelemetryBatch(testing::CollectorBatch(c, 45, m));
        engine_->DrainQueueForTesting();
        clock_->AdvanceSeconds(5);
        ++sample_;
    }
    void Samples(int n, const std::function<double(int)>& cpu, const std::function<double(int)>& memory) {
        for (int i = 0; i < n; ++i) Sample(cpu(i), memory(i));
    }
    CheDecisionManager& Decisions() { return engine_->Components()->Decisions(); }
    // Raises of `level` (0: either) from sample `from` on, for `key` (empty: any).
    std::vector<Raise> Raised(int level, int from = 0, const std::string& key = "") const {
        std::vector<Raise> out;
        for (const Raise& r : raised_)
            if ((level == 0 || r.level == level) && r.sample >= from &&
                (key.empty() || r.proposal.Key() == key))
                out.push_back(r);
        return out;
    }
    // The raises, one a line, for a failure's message.
    static std::string Describe(const std::vector<Raise>& raises) {
        std::string out;
        for (const Raise& r : raises)
            out += "\n  sample " + std::to_string(r.sample) + (r.level == 2 ? " alarm " : " early warning ") +
                   r.proposal.Key() + " (" + r.proposal.source + "): " + r.proposal.summary;
        return out;
    }
    std::optional<int> FirstRaise(int level, int from, const std::string& key = "") const {
        const auto r = Raised(level, from, key);
        if (r.empty()) return std::nullopt;
        return r.front().sample - from;
    }
    // The watch's first proposal under `key` names a process (after `marker`) as `named` when
    // `expected`, and names none otherwise.
    void ExpectNamed(const std::string& key, const std::string& marker, const std::string& named,
                     bool expected) const {
        const auto it = std::find_if(proposed_.begin(), proposed_.end(), [&](const Raise& r) {
            return r.proposal.Key() == key && r.proposal.source == ConditionWatch::kSource;
        });
        ASSERT_NE(it, proposed_.end()) << "no proposal of the watch under " << key;
        const std::string& evidence = it->proposal.evidence;
        EXPECT_EQ(evidence.find(named) != std::string::npos, expected) << evidence;
        EXPECT_EQ(evidence.find(marker), expected ? evidence.find(named) : std::string::npos) << evidence;
    }
    bool Listed(const std::string& key) { return CauseOf(key).has_value(); }
    // The cause process of the active record of `key` (empty: none named); nullopt: no record.
    std::optional<std::string> CauseOf(const std::string& key) {
        std::optional<std::string> cause;
        for (const auto& a : Decisions().GetActiveAlarms())
            if (a.proposal_key == key) cause = a.cause_process;
        for (const auto& w : Decisions().GetEarlyWarnings())
            if (w.proposal_key == key) cause = w.cause_process;
        return cause;
    }

    static constexpr const char* kCpu = "CPU:Overall:utilization_percent";
    static constexpr const char* kMemory = "Memory:RAM:utilization_percent";
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(testing::kStartTicks, 1000000000000LL);
    testing::TempDir models_;
    std::unique_ptr<Database::testing::Storage> storage_;  // none unless a test opens one
    std::unique_ptr<CHEEngine> engine_;
    std::mt19937 rng_{GetParam()};
    int sample_ = 0;
    int engines_ = 0;
    std::vector<Raise> raised_;
    std::vector<Raise> proposed_;  // every proposal that reached the decision manager
};

// A job that runs a minute near 90 % every quarter hour: an alarm at most for its first run (an
// excursion the machine had never made), early warnings at most for the next, nothing once it
// has recurred three times; a runaway that starts minutes after a run looks like the job for a
// while, then is raised: an early warning within 5 minutes and an alarm within 15.
TEST_P(WatchTest, ARecurringJobIsLearnedAndARunawayAfterItIsRaised) {
    Start(0);
    Samples(
        100, [](int) { return 10.0; }, [](int) { return 40.0; });
    int second = 0, fourth = 0;
    for (int run = 1; run <= 7; ++run) {
        if (run == 2) second = sample_;
        if (run == 4) fourth = sample_;
        Samples(
            12, [](int) { return 88.0; }, [](int) { return 40.0; });
        Samples(
            168, [](int) { return 10.0; }, [](int) { return 40.0; });
    }
    EXPECT_TRUE(Raised(2, second).empty()) << Raised(2, second).front().proposal.summary;
    EXPECT_TRUE(Raised(0, fourth).empty()) << Raised(0, fourth).front().proposal.summary;
    Samples(
        36, [](int) { return 10.0; }, [](int) { return 40.0; });
    const int runaway = sample_;
    Samples(
        200, [](int) { return 99.0; }, [](int) { return 40.0; });
    const auto warning = FirstRaise(0, runaway, kCpu);
    ASSERT_TRUE(warning.has_value());
    EXPECT_LE(*warning, 60);
    const auto alarm = FirstRaise(2, runaway, kCpu);
    ASSERT_TRUE(alarm.has_value());
    EXPECT_LE(*alarm, 180);
}

// What the watch learned survives a restart: a job met three times before it is no finding on
// its next run after it, where a fresh engine would alarm at first sight.
TEST_P(WatchTest, ARestartKeepsTheJobsTheWatchHadLearned) {
    for (const bool restored : {true, false}) {
        SCOPED_TRACE(restored);
        Start(0);
        Samples(
            100, [](int) { return 10.0; }, [](int) { return 40.0; });
        if (restored) {
            for (int run = 1; run <= 3; ++run) {
                Samples(
                    12, [](int) { return 88.0; }, [](int) { return 40.0; });
                Samples(
                    168, [](int) { return 10.0; }, [](int) { return 40.0; });
            }
        }
        Start(0, true);
        Samples(
            24, [](int) { return 10.0; }, [](int) { return 40.0; });
        Samples(
            12, [](int) { return 88.0; }, [](int) { return 40.0; });
        Samples(
            24, [](int) { return 10.0; }, [](int) { return 40.0; });
        if (restored)
            EXPECT_TRUE(Raised(0, 0, kCpu).empty()) << Raised(0, 0, kCpu).front().proposal.summary;
        else
            EXPECT_FALSE(Raised(2, 0, kCpu).empty()) << "a fresh engine meets the burst for the first time";
    }
}

// A record raised before a restart is still the one record of its condition after it: listed
// under its own id, not raised again while the condition lasts, and ended, as back to normal,
// when the condition ends.
TEST_P(WatchTest, ARecordHeldAtAStopIsStillHeldOnceAfterTheRestart) {
    const auto id_of = [this](const std::string& key) {
        for (const auto& a : Decisions().GetActiveAlarms())
            if (a.proposal_key == key) return a.id;
        for (const auto& w : Decisions().GetEarlyWarnings())
            if (w.proposal_key == key) return w.id;
        return std::string();
    };
    Start(0);
    Samples(
        200, [](int) { return 10.0; }, [](int) { return 40.0; });
    const int burst = sample_;
    Samples(
        24, [](int) { return 99.0; }, [](int) { return 40.0; });
    ASSERT_FALSE(Raised(0, burst, kCpu).empty());
    const std::string id = id_of(kCpu);
    ASSERT_FALSE(id.empty());

    Start(0, true);
    Samples(
        36, [](int) { return 99.0; }, [](int) { return 40.0; });
    EXPECT_EQ(id_of(kCpu), id) << "the same record, listed once";
    EXPECT_TRUE(Raised(0, 0, kCpu).empty()) << Raised(0, 0, kCpu).front().proposal.summary;
    int ended = -1;
    for (int i = 0; i < 120 && ended < 0; ++i) {
        Sample(10, 40);
        if (!Listed(kCpu)) ended = i;
    }
    ASSERT_GE(ended, 0) << "it ends with its condition";
    EXPECT_LE(ended, 36) << "within 3 minutes";
    const auto history = Decisions().GetResolvedRecords();
    const auto it = std::find_if(history.begin(), history.end(), [&](const auto& r) { return r.id == id; });
    ASSERT_NE(it, history.end());
    EXPECT_EQ(it->resolution, "back_to_normal");
}

// The records that ended before a restart are listed by the restarted engine, with their ids and
// resolutions, from the storage they were written to as they ended.
TEST_P(WatchTest, RecordsThatEndedBeforeARestartAreListedAfterIt) {
    storage_ = std::make_unique<Database::testing::Storage>("watch-history");
    ASSERT_TRUE(storage_->Open());
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage_->manager));
    Start(0);
    Samples(
        200, [](int) { return 10.0; }, [](int) { return 40.0; });
    Samples(
        24, [](int) { return 99.0; }, [](int) { return 40.0; });
    ASSERT_TRUE(Listed(kCpu));
    for (int i = 0; i < 120 && Listed(kCpu); ++i) Sample(10, 40);
    ASSERT_FALSE(Listed(kCpu));
    const auto before = Decisions().GetResolvedRecords();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(Decisions().WaitForPersistence(std::chrono::seconds(30)));
    ASSERT_TRUE(storage_->queue->WaitForDrain(30000));

    Start(0, true);
    const auto after = Decisions().GetResolvedRecords();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].proposal_key, before[i].proposal_key);
        EXPECT_EQ(after[i].resolution, before[i].resolution);
        EXPECT_EQ(after[i].resolved_at, before[i].resolved_at);
        EXPECT_EQ(after[i].event.summary, before[i].event.summary);
    }
    const auto cpu =
        std::find_if(after.begin(), after.end(), [](const auto& r) { return r.proposal_key == kCpu; });
    ASSERT_NE(cpu, after.end());
    EXPECT_EQ(cpu->resolution, "back_to_normal");
}

// A held-records file that cannot be read is set aside and reported as a reset, the other saved
// files still load, and the engine starts with no record: the condition is met afresh.
TEST_P(WatchTest, ADamagedHeldRecordsFileIsSetAsideAndTheEngineStartsClean) {
    Start(0);
    Samples(
        200, [](int) { return 10.0; }, [](int) { return 40.0; });
    Samples(
        24, [](int) { return 99.0; }, [](int) { return 40.0; });
    ASSERT_TRUE(Listed(kCpu));
    const auto held = engine_->ModelFolder() / CheDecisionManager::kHeldFileName;
    Start(0, true, [&] {
        ASSERT_TRUE(std::filesystem::exists(held));
        std::ofstream(held, std::ios::binary | std::ios::trunc) << "not a held-records file";
    });
    EXPECT_TRUE(Decisions().GetActiveAlarms().empty());
    EXPECT_TRUE(Decisions().GetEarlyWarnings().empty());
    auto rejected = held;
    rejected += ".rejected";
    EXPECT_TRUE(std::filesystem::exists(rejected));
    const auto resets = engine_->GetModelResets();
    ASSERT_EQ(resets.size(), 1u) << "the watch's own file still loads";
    EXPECT_EQ(resets[0].model, "held records");
    Samples(
        24, [](int) { return 99.0; }, [](int) { return 40.0; });
    EXPECT_FALSE(Raised(0, 0, kCpu).empty()) << "met afresh";
}

// A condition-watch file with one flipped byte, in the saved time its contents would take, is set
// aside and reported as a reset; the held records still load, and the watch learns afresh.
TEST_P(WatchTest, AFlippedByteInTheWatchFileSetsItAside) {
    Start(0);
    Samples(
        200, [](int) { return 10.0; }, [](int) { return 40.0; });
    Samples(
        24, [](int) { return 99.0; }, [](int) { return 40.0; });
    ASSERT_TRUE(Listed(kCpu));
    const auto file = engine_->ModelFolder() / ConditionWatch::kFileName;
    std::string flipped;
    Start(0, true, [&] {
        std::string data = testing::ReadAll(file.string());
        // The saved time, eight bytes into the contents (they open with "WWCH").
        const std::size_t magic = data.find("WWCH");
        ASSERT_NE(magic, std::string::npos);
        const std::size_t at = magic + 8;
        data[at] = static_cast<char>(data[at] ^ 0x10);
        testing::WriteAll(file.string(), data);
        flipped = data;
    });
    auto rejected = file;
    rejected += ".rejected";
    EXPECT_EQ(testing::ReadAll(rejected.string()), flipped);
    const auto resets = engine_->GetModelResets();
    ASSERT_EQ(resets.size(), 1u) << "the held records still load";
    EXPECT_EQ(resets[0].model, "condition watch");
    EXPECT_TRUE(Listed(kCpu)) << "the held record is taken back";
}

// An interactive desktop: bursts of 30-80 % lasting 10 s to 2 minutes every few minutes are
// its normal; over two hours they raise one alarm at most, among the first bursts (the machine
// had never made such an excursion), and early warnings mostly while the engine is still
// meeting them: in the second hour only bursts that run together for longer (or reach higher)
// than all but a few before, which happens a few times at most.
TEST_P(WatchTest, DesktopBurstsRaiseNoAlarmOnceMet) {
    Start(0);
    std::mt19937 rng(GetParam());
    std::exponential_distribution<double> gap(1.0 / 48);
    std::uniform_int_distribution<int> length(2, 24);
    std::uniform_real_distribution<double> height(30, 80);
    Samples(
        80, [](int) { return 5.0; }, [](int) { return 40.0; });
    std::vector<int> bursts;
    while (sample_ < 1520) {
        bursts.push_back(sample_);
        const double h = height(rng);
        Samples(
            length(rng), [&](int) { return h; }, [](int) { return 40.0; });
        Samples(
            6 + static_cast<int>(gap(rng)), [](int) { return 5.0; }, [](int) { return 40.0; });
    }
    EXPECT_LE(Raised(2).size(), 1u) << Describe(Raised(0));
    EXPECT_TRUE(Raised(2, bursts[3]).empty()) << Describe(Raised(0));
    EXPECT_LE(Raised(1, 800).size(), 3u) << Describe(Raised(0));
}

// An excursion far beyond anything the figure did before (a spike or a lasting shift on a figure
// that never left its normal) is an alarm at first sight, in a fresh engine as in a learned one;
// the same excursion on a figure that made one as far before is an early warning at most.
TEST_P(WatchTest, AnExcursionNeverMadeIsAnAlarmAtFirstSight) {
    struct Case {
        const char* name;
        double base, sd;
        double before;  // an earlier burst of a minute to this level, 20 minutes back (0: none)
        double height;  // the excursion's distance from the base
        int samples;    // its length
        bool alarm;
    };
    const Case cases[] = {
        {"spike", 25, 2, 0, 55, 6, true},
        {"shift", 25, 2, 0, 30, 120, true},
        {"spike on a quiet base", 8, 1, 0, 40, 4, true},
        {"shift on a noisy base", 30, 4, 0, 40, 120, true},
        {"spike as far as a burst before", 25, 2, 85, 55, 6, false},
    };
    for (const Case& c : cases)
        for (int phase : {0, 1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", phase " + std::to_string(phase));
            Start(phase);
            std::normal_distribution<double> noise(0, c.sd);
            auto base = [&](int) { return c.base + noise(rng_); };
            auto memory = [](int) { return 40.0; };
            Samples(200, base, memory);
            if (c.before > 0) {
                Samples(
                    12, [&](int) { return c.before; }, memory);
                Samples(240, base, memory);
            }
            const int start = sample_;
            Samples(
                c.samples, [&](int) { return c.base + c.height + noise(rng_); }, memory);
            Samples(60, base, memory);
            const auto alarm = FirstRaise(2, start, kCpu);
            if (c.alarm) {
                ASSERT_TRUE(alarm.has_value());
                EXPECT_LE(*alarm, 3) << "within 15 s";
            } else {
                EXPECT_FALSE(alarm.has_value());
            }
        }
}

// Memory leaking steadily from 40 % to 95 % over two hours: an early warning with the time left
// before it is full, long before 90 %, and an alarm once it has stayed saturated, in a fresh
// engine as in a learned one.
TEST_P(WatchTest, ALeakIsRaisedBeforeItFillsAndAlarmedOnceFull) {
    for (int phase : {0, 4}) {
        SCOPED_TRACE(phase);
        Start(phase);
        Samples(
            200, [](int) { return 20.0; }, [](int) { return 40.0; });
        const int leak = sample_;
        int full = -1;
        for (int i = 0; i < 1440 + 240; ++i) {
            const double m = std::min(95.0, 40 + 55.0 * i / 1440);
            if (m >= 90 && full < 0) full = sample_;
            Sample(20, m);
        }
        const auto warnings = Raised(0, leak, kMemory);
        ASSERT_FALSE(warnings.empty());
        EXPECT_LT(warnings.front().sample, full) << "before 90 %";
        // It says how long is left before memory is full, before it is nearly full.
        const auto trend = std::find_if(proposed_.begin(), proposed_.end(), [](const Raise& r) {
            const auto& codes = r.proposal.reason_codes;
            return std::find(codes.begin(), codes.end(), "trend_to_exhaustion") != codes.end();
        });
        ASSERT_NE(trend, proposed_.end());
        EXPECT_LT(trend->sample, full);
        EXPECT_NE(trend->proposal.summary.find("exhausted in about "), std::string::npos)
            << trend->proposal.summary;
        const auto alarm = FirstRaise(2, full, kMemory);
        const auto earlier = FirstRaise(2, leak, kMemory);
        ASSERT_TRUE(earlier.has_value());
        EXPECT_TRUE(!alarm.has_value() || *alarm <= 180) << "within 15 minutes of 90 %";
        EXPECT_TRUE(Listed(kMemory)) << "still active while full";
    }
}

// A lasting shift of 5 standard deviations of the noise is raised within 5 minutes in every
// learning phase.
TEST_P(WatchTest, AModerateLastingShiftIsRaisedWithinFiveMinutes) {
    for (int phase : {0, 1, 4}) {
        SCOPED_TRACE(phase);
        Start(phase);
        std::normal_distribution<double> noise(0, 3);
        Samples(
            300, [&](int) { return 25 + noise(rng_); }, [](int) { return 40.0; });
        EXPECT_TRUE(Raised(0).empty());
        const int shift = sample_;
        Samples(
            120, [&](int) { return 40 + noise(rng_); }, [](int) { return 40.0; });
        const auto first = FirstRaise(0, shift, kCpu);
        ASSERT_TRUE(first.has_value());
        EXPECT_LE(*first, 60);
    }
}

// A figure that goes dead after normal variation is raised once, as the stopped reading it is
// (not as a bottleneck), and ends when the reading changes again.
TEST_P(WatchTest, AReadingThatStopsIsRaisedOnceAsStopped) {
    Start(0);
    std::normal_distribution<double> noise(0, 4);
    for (int i = 0; i < 400; ++i) Sample(30 + noise(rng_));
    const int stop = sample_;
    for (int i = 0; i < 360; ++i) Sample(0, 40, true);
    const std::string key = std::string(kCpu) + "_stopped";
    ASSERT_EQ(Raised(0, stop).size(), 1u);
    const Raise r = Raised(0, stop).front();
    EXPECT_EQ(r.proposal.Key(), key);
    EXPECT_LE(r.sample - stop, 120) << "within 10 minutes";
    EXPECT_EQ(r.proposal.category, "sensor");
    EXPECT_EQ(r.proposal.reason_codes, std::vector<std::string>{"sensor_stopped"});
    EXPECT_TRUE(Listed(key)) << "while it stays stopped";
    for (int i = 0; i < 3; ++i) Sample(30 + noise(rng_));
    EXPECT_FALSE(Listed(key));
    const auto history = Decisions().GetResolvedRecords();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().proposal_key, key);
    EXPECT_EQ(history.back().resolution, "back_to_normal");
}

// An oscillation that goes on: what it raised stays listed as long as it lasts (not ten minutes
// after the last proposal), and ends within a few minutes of its end, as back to normal.
TEST_P(WatchTest, ARaiseLastsWhileItsConditionHoldsAndEndsWithIt) {
    Start(0);
    Samples(
        200, [](int) { return 30.0; }, [](int) { return 40.0; });
    const int start = sample_;
    int listed = 0, after_raise = 0;
    for (int i = 0; i < 720; ++i) {
        Sample(30 + 25 * std::sin(2 * M_PI * i * 5 / 60), 40);
        if (!Raised(0, start, kCpu).empty()) {
            ++after_raise;
            listed += Listed(kCpu);
        }
    }
    ASSERT_GT(after_raise, 700) << "raised within its first 20 samples";
    EXPECT_EQ(listed, after_raise) << "listed for the whole hour";
    int end = -1;
    for (int i = 0; i < 60 && end < 0; ++i) {
        Sample(30, 40);
        if (!Listed(kCpu)) end = i;
    }
    ASSERT_GE(end, 0);
    EXPECT_LE(end, 36) << "within 3 minutes";
    const auto history = Decisions().GetResolvedRecords();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().resolution, "back_to_normal");
}

// Memory back from an excursion (66 % to 8 %, a few points above a quiet normal of 4 %): its
// record ends once the reading has been back for the hold time, and stays as history; a
// processor bottleneck alarm ends once the load is back below its mark, not while it lingers
// above normal.
TEST_P(WatchTest, RecordsEndWhenTheReadingIsBackAndStayAsHistory) {
    Start(4);
    Samples(
        200, [](int) { return 10.0; }, [](int) { return 4.0; });
    // The processor once at 98 % for a minute, so that its saturation below is no excursion it
    // has never made (whose own alarm would stand for the bottleneck).
    Samples(
        12, [](int) { return 98.0; }, [](int) { return 4.0; });
    Samples(
        60, [](int) { return 10.0; }, [](int) { return 4.0; });
    const int excursion = sample_;
    // Less than 40 % of the memory left: a jump with more left would be no finding.
    Samples(
        180, [](int) { return 10.0; }, [](int) { return 66.0; });
    ASSERT_FALSE(Raised(0, excursion, kMemory).empty());
    ASSERT_TRUE(Listed(kMemory));
    const int back = sample_;
    int ended = -1;
    for (int i = 0; i < 120 && ended < 0; ++i) {
        Sample(10, 8);
        if (!Listed(kMemory)) ended = sample_ - back;
    }
    ASSERT_GE(ended, 0);
    EXPECT_LE(ended, 36) << "within 3 minutes of the end";
    const auto history = Decisions().GetResolvedRecords();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().proposal_key, kMemory);
    EXPECT_EQ(history.back().resolution, "back_to_normal");
    EXPECT_GT(history.back().resolved_at, history.back().first_detected);

    // The processor saturated long enough for the bottleneck analysis, then back to about half.
    Samples(
        120, [](int) { return 98.0; }, [](int) { return 8.0; });
    ASSERT_TRUE(Listed("CPU:GLOBAL:cpu_usage"));
    int below = -1;
    for (int i = 0; i < 120 && below < 0; ++i) {
        Sample(54, 8);
        if (!Listed("CPU:GLOBAL:cpu_usage")) below = i;
    }
    ASSERT_GE(below, 0);
    EXPECT_LE(below, 36);
}

// Saturation raised while the figure stays within its spread (memory that normally runs at 88 %
// held at 90.5 %) lasts while it stays saturated, and ends once it is not.
// A record keeps the reading that showed its condition: a processor that falls far below its
// normal after a burst (the harmless side) neither becomes the record's figure nor keeps it going.
TEST_P(WatchTest, AFallBelowNormalAfterABurstIsNotTheBurstsReading) {
    Start(1);
    Samples(
        200, [](int i) { return 30.0 + (i % 7) * 2.0; }, [](int) { return 4.0; });
    const int burst = sample_;
    Samples(
        60, [](int) { return 100.0; }, [](int) { return 4.0; });
    ASSERT_FALSE(Raised(0, burst, kCpu).empty());
    const int back = sample_;
    int ended = -1;
    for (int i = 0; i < 120 && ended < 0; ++i) {
        Sample(0.2, 4.0);
        if (!Listed(kCpu)) ended = sample_ - back;
    }
    ASSERT_GE(ended, 0);
    EXPECT_LE(ended, 36) << "within 3 minutes of the end";
    const auto history = Decisions().GetResolvedRecords();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().proposal_key, kCpu);
    EXPECT_GE(history.back().event.value, 90.0)
        << history.back().event.summary << " | " << history.back().event.source << " | "
        << history.back().event.evidence;
}

TEST_P(WatchTest, ASaturationLastsWhileItsFigureStaysSaturated) {
    Start(0);
    Samples(
        200, [](int) { return 20.0; }, [](int) { return 88.0; });
    const int full = sample_;
    int listed = 0, raised_for = 0;
    for (int i = 0; i < 200; ++i) {
        Sample(20, 90.5);
        if (!Raised(1, full, kMemory).empty()) {
            ++raised_for;
            listed += Listed(kMemory);
        }
    }
    ASSERT_GT(raised_for, 170) << "raised within 5 minutes";
    EXPECT_EQ(listed, raised_for);
    EXPECT_LE(Raised(1, full, kMemory).size(), 1u)
        << "one record, not one per sample" << Describe(Raised(0, full));
    int ended = -1;
    for (int i = 0; i < 60 && ended < 0; ++i) {
        Sample(20, 88);
        if (!Listed(kMemory)) ended = i;
    }
    ASSERT_GE(ended, 0);
    EXPECT_LE(ended, 36);
}

// A process that jumps far beyond its own share and keeps a heavy share is an early warning, not
// an alarm (the machine-wide figure it drives raises that, naming it); its record lasts while it
// stays busy and ends once it has left the list, as "process exited".
TEST_P(WatchTest, AProcessRecordLastsWhileItIsBusyAndEndsWhenItLeaves) {
    Start(0);
    const std::string key = "Process:burner:cpu_percent";
    std::normal_distribution<double> noise(0, 0.2);
    for (int i = 0; i < 100; ++i) {
        engine_->ProcessProcessData("burner", "", 2 + noise(rng_), 0.1, 0, 0, 0);
        Sample(10);
    }
    const int busy = sample_;
    for (int i = 0; i < 120; ++i) {
        engine_->ProcessProcessData("burner", "", 95 + noise(rng_), 0.1, 0, 0, 0);
        Sample(95);
        if (i > 5) {
            ASSERT_TRUE(Listed(key)) << "sample " << i;
        }
    }
    EXPECT_TRUE(Raised(2, busy, key).empty());
    ASSERT_EQ(Raised(1, busy, key).size(), 1u);
    EXPECT_LE(Raised(1, busy, key).front().sample - busy, 5);
    int ended = -1;
    for (int i = 0; i < 60 && ended < 0; ++i) {
        Sample(10);
        if (!Listed(key)) ended = i;
    }
    ASSERT_GE(ended, 0);
    EXPECT_LE(ended, 30);
    bool in_history = false;
    for (const auto& r : Decisions().GetResolvedRecords())
        in_history |= r.proposal_key == key && r.resolution == "process_exited";
    EXPECT_TRUE(in_history);
}

// Memory nearly exhausted is raised with the process that holds most of it, named by pid, user
// and path (several processes may share its name); a process holding a small part is not named.
TEST_P(WatchTest, NearlyExhaustedMemoryNamesTheInstanceThatHoldsIt) {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    const std::string user =
        korvalis::platform::UserNameOf(::getuid()).value_or("uid " + std::to_string(::getuid()));
    const struct {
        const char* name;
        double hog_gib;
        bool named;
    } cases[] = {{"one process holds most", 12, true}, {"no process holds most", 0.5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        auto sample = [&](double memory) {
            engine_->ProcessProcessSample({"hog", "/usr/bin/hog-old", 1}, 1, 0.2, 0, 0, 0);
            engine_->ProcessProcessSample({"hog", "/usr/bin/hog", self}, 1, c.hog_gib, 0, 0, 0);
            engine_->ProcessProcessSample({"other", "/usr/bin/other", 2}, 1, 1.0, 0, 0, 0);
            Sample(20, memory, true);
        };
        for (int i = 0; i < 150; ++i) sample(40);
        for (int i = 0; i < 4; ++i) sample(98.5);
        ExpectNamed(kMemory, "held by",
                    "held by hog (pid " + std::to_string(self) + ", user " + user + ", /usr/bin/hog).",
                    c.named);
    }
}

// A machine-wide processor finding names the process using most of the processor by pid, user
// and path (several processes may share its name), and the record's cause is that program even
// where another one moves more data; with the load spread over several programs none is named,
// neither in the finding nor in its cause line (the busiest of many is no cause).
TEST_P(WatchTest, AProcessorFindingNamesTheInstanceUsingMostOfIt) {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    const std::string user =
        korvalis::platform::UserNameOf(::getuid()).value_or("uid " + std::to_string(::getuid()));
    const struct {
        const char* name;
        double burner, other;
        bool named;
    } cases[] = {{"one process uses most", 85, 5, true}, {"the load is spread", 30, 30, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        auto sample = [&](double load) {
            engine_->ProcessProcessSample({"burner", "/usr/bin/burner-old", 1, 100}, 1, 0.1, 0, 0, 0);
            engine_->ProcessProcessSample({"burner", "/usr/bin/burner", self, 200}, c.burner, 0.1, 0, 0, 0);
            engine_->ProcessProcessSample({"other", "/usr/bin/other", 2, 300}, c.other, 0.1, 0, 0, 0);
            engine_->ProcessProcessSample({"worker", "/usr/bin/worker", 3, 400}, c.other, 0.1, 0, 0, 0);
            engine_->ProcessProcessSample({"copier", "/usr/bin/copier", 4, 500}, 2, 0.1, 400, 0, 0);
            Sample(load);
        };
        for (int i = 0; i < 150; ++i) sample(10);
        for (int i = 0; i < 20; ++i) sample(99);
        ExpectNamed(kCpu, "used by",
                    "used by burner (pid " + std::to_string(self) + ", user " + user + ", /usr/bin/burner).",
                    c.named);
        const auto cause = CauseOf(kCpu);
        ASSERT_TRUE(cause.has_value()) << "raised";
        EXPECT_EQ(*cause, c.named ? "burner" : "");
        if (c.named) {
            // The cause of a processor record: processor time decides, not the data moved.
            EXPECT_EQ(engine_->GetTopProcessName("CPU"), "burner");
            EXPECT_EQ(engine_->GetTopProcessName(), "copier");
        }
    }
}

// A memory or disk finding names the program that holds the resource (memory's largest holder,
// the disks' largest writer, by the pid, user and path of its instance) and its record's cause
// line names the same one: not the busiest process, not a reader. Where no program holds the
// watch's share of it, neither names any.
TEST_P(WatchTest, AMemoryOrDiskFindingAndItsCauseNameTheSameHolder) {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    const std::string user =
        korvalis::platform::UserNameOf(::getuid()).value_or("uid " + std::to_string(::getuid()));
    const struct {
        const char* name;
        bool disk;  // else memory
        double holder_gib, holder_write, reader_io;
        const char* marker;
        const char* named;  // empty: none
    } cases[] = {
        {"memory held by one program", false, 6, 0, 0, "held by", "hog"},
        {"memory spread over programs", false, 1, 0, 0, "held by", ""},
        {"a disk written by one program", true, 0.2, 40, 300, "done by", "hog"},
        {"a disk only read", true, 0.2, 0, 300, "done by", ""},
    };
    const std::string vda = "Disk:vda:usage_percent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        auto sample = [&](double memory, double disk) {
            // The busiest program runs four processes and reads nothing; the reader reads a lot.
            for (std::uint32_t i = 0; i < 4; ++i)
                engine_->ProcessProcessSample({"chromium", "/usr/lib/chromium/chromium", 10 + i}, 30, 0.3, 0,
                                              0, 0);
            engine_->ProcessProcessSample({"hog", "/usr/bin/hog", self}, 1, c.holder_gib, c.holder_write, 0,
                                          0, c.holder_write);
            engine_->ProcessProcessSample({"reader", "/usr/bin/reader", 3}, 2, 0.4, c.reader_io, 0, 0, 0);
            auto batch = testing::CollectorBatch(20 + rng_() % 3, 45, memory);
            batch.metrics.push_back({"Disk", "vda", "usage_percent", disk});
            engine_->ProcessTelemetryBatch(batch);
            engine_->DrainQueueForTesting();
            clock_->AdvanceSeconds(5);
            ++sample_;
        };
        for (int i = 0; i < 150; ++i) sample(40, 60);
        for (int i = 0; i < 4; ++i) sample(c.disk ? 40 : 98.5, c.disk ? 99.4 : 60);
        const std::string key = c.disk ? vda : kMemory;
        const std::string named = *c.named == '\0'
                                      ? std::string()
                                      : std::string(c.marker) + " hog (pid " + std::to_string(self) +
                                            ", user " + user + ", /usr/bin/hog).";
        ExpectNamed(key, c.marker, named.empty() ? std::string(c.marker) : named, !named.empty());
        const auto cause = CauseOf(key);
        ASSERT_TRUE(cause.has_value()) << "raised";
        EXPECT_EQ(*cause, c.named);
    }
}

// A service started on a machine whose every core is already pinned raises it from its first
// readings after the start-up grace: an early warning within two minutes and an alarm once pinned
// for the alarm's time, one record, whose cause claims no normal the evidence says is not known.
TEST_P(WatchTest, AMachinePinnedBeforeTheServiceStartedIsRaised) {
    Start(0);
    for (int i = 0; i < 12 * 17; ++i) Sample(99.6, 40);
    const auto warning = FirstRaise(0, 0, kCpu);
    ASSERT_TRUE(warning.has_value()) << Describe(Raised(0));
    EXPECT_LE(*warning, 24);
    const auto alarm = FirstRaise(2, 0, kCpu);
    ASSERT_TRUE(alarm.has_value()) << Describe(Raised(0));
    EXPECT_LE(*alarm, 12 * 16);
    EXPECT_EQ(Raised(2, 0, kCpu).size(), 1u) << Describe(Raised(0));
    const auto alarms = Decisions().GetActiveAlarms();
    const auto it =
        std::find_if(alarms.begin(), alarms.end(), [](const auto& a) { return a.proposal_key == kCpu; });
    ASSERT_NE(it, alarms.end());
    EXPECT_NE(it->event.evidence.find("not known yet"), std::string::npos) << it->event.evidence;
    AlertTextInput text{"CPU", "utilization_percent", "%", 99.6, 97, "", ConditionWatch::kSource, ""};
    const std::string cause = AlertExplainer::CauseLine(text, AlertExplainer::kEnglish, it->reason_codes);
    EXPECT_EQ(cause.find("own history"), std::string::npos) << cause;
    EXPECT_NE(cause.find("not known yet"), std::string::npos) << cause;
}

// Temperatures are judged against their marks as the engine gets them: the processor's from the
// configured threshold, a drive's from its own warning and critical temperatures in the feed. The
// marks themselves are no figure: nothing is learned from them.
TEST_P(WatchTest, TemperaturesAreJudgedAgainstTheConfiguredAndTheDrivesOwnMarks) {
    const double threshold = ConfigManager::GetInstance().GetSettings().cpu_temp_threshold;
    Start(0);
    auto sample = [&](double cpu_temp, double drive_temp) {
        TelemetryBatch b = testing::CollectorBatch(20, cpu_temp, 40);
        b.metrics.insert(b.metrics.begin() + 7, {{"Disk", "nvme0n1", "temperature", drive_temp},
                                                 {"Disk", "nvme0n1", kTemperatureWarningMark, 70},
                                                 {"Disk", "nvme0n1", kTemperatureCriticalMark, 80}});
        engine_->ProcessTelemetryBatch(b);
        engine_->DrainQueueForTesting();
        clock_->AdvanceSeconds(5);
        ++sample_;
    };
    std::normal_distribution<double> noise(0, 0.5);
    for (int i = 0; i < 200; ++i) sample(50 + noise(rng_), 40 + noise(rng_));
    const int hot = sample_;
    for (int i = 0; i < 36; ++i) sample(threshold + 4 + noise(rng_), 40 + noise(rng_));
    const std::string cpu_temp = "CPU:Overall:temperature";
    ASSERT_TRUE(FirstRaise(2, hot, cpu_temp).has_value()) << Describe(Raised(0));
    const auto cpu_alarm = Raised(2, hot, cpu_temp).front().proposal;
    EXPECT_NE(cpu_alarm.summary.find("threshold " + fmt::format("{:.1f}", threshold) + " °C"),
              std::string::npos)
        << cpu_alarm.summary;

    const int warm = sample_;
    for (int i = 0; i < 36; ++i) sample(50 + noise(rng_), 73 + noise(rng_));
    const std::string drive = "Disk:nvme0n1:temperature";
    EXPECT_TRUE(FirstRaise(1, warm, drive).has_value()) << Describe(Raised(0));
    EXPECT_FALSE(FirstRaise(2, warm, drive).has_value()) << Describe(Raised(0));
    // At its critical temperature: an alarm, once the early warning's record may be raised further.
    for (int i = 0; i < 12 * 12; ++i) sample(50 + noise(rng_), 83 + noise(rng_));
    EXPECT_TRUE(FirstRaise(2, warm, drive).has_value()) << Describe(Raised(0));
    EXPECT_FALSE(engine_->GetLearnedBaseline("Disk_nvme0n1_temperature_warning_mark").has_value());
    EXPECT_FALSE(engine_->GetLearnedBaseline("Disk_nvme0n1_temperature_critical_mark").has_value());
    for (const Raise& r : proposed_) EXPECT_EQ(r.proposal.metric_name.find("_mark"), std::string::npos);
}

// Seeds of the generated noise and bursts: every expectation holds for each of them.
INSTANTIATE_TEST_SUITE_P(Seeds, WatchTest, ::testing::Range<std::uint32_t>(1, 11));

}  // namespace
}  // namespace Korvalis::CHE
