/*
 * Tests the engine's path from a raw finding to a submitted alert: anomaly ids, storing and
 * merging potential anomalies, the gates and pipeline between a finding and a proposal, cooldowns,
 * the start-up grace period, persistence, process attribution, user feedback and status figures.
 * The fixture builds an engine on a ManualClock that it shares with each test, so time moves only
 * through explicit AdvanceSeconds calls. Hook swaps single callbacks to capture pipeline
 * candidates and proposals. Report and Potential build findings stamped with the clock's current
 * whole second, so the order of clock moves and store calls decides merging, cooldown and
 * persistence outcomes.
 */
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "platform/machine_info.h"

namespace Korvalis::CHE {
namespace {

using testing::TestOptions;

// Gives each test a fresh engine whose time comes only from clock_, so every time-dependent rule
// is driven by the test itself.
class AlertsTest : public ::testing::Test {
  protected:
    // The engine's grace period runs from its own construction, which is why the clock moves only
    // after the engine exists.
    void SetUp() override {
        engine_ = std::make_unique<CHEEngine>(TestOptions(clock_));
        // Past the start-up grace period unless a test moves back.
        clock_->AdvanceSeconds(100);
    }
    // Reads the engine's current hooks, lets f change some of them and writes the set back, so any
    // hook f leaves alone keeps its engine-supplied default. The lambdas tests pass capture locals
    // by reference, so they are only valid for the test's own lifetime.
    void Hook(std::function<void(EngineHooks&)> f) {
        EngineHooks h = engine_->Hooks();
        f(h);
        engine_->SetHooks(h);
    }
    // Always a critical GPU finding with score 0.9. Only confidence and signals vary, because
    // those are what the alert gates check. Its timestamp is in seconds, which is kTicksPerSecond
    // times coarser than the clock's ticks.
    CHEEngine::AnomalyReport Report(double confidence, std::vector<std::string> signals) {
        CHEEngine::AnomalyReport r;
        r.anomaly_id = engine_->GenerateAnomalyId();
        r.component_type = "GPU";
        r.component_id = "GPU0";
        r.score = 0.9;
        r.confidence = confidence;
        r.severity = "critical";
        r.description = "GPU Temperature high";
        r.signals = std::move(signals);
        r.timestamp = clock_->NowTicks() / kTicksPerSecond;
        return r;
    }
    // The description and component stay fixed and the confidence is always 0.7, so two calls with
    // the same source differ only in score and time. That is what the merge rules compare.
    CHEEngine::PotentialAnomaly Potential(const std::string& source, double score) {
        CHEEngine::PotentialAnomaly p;
        p.anomaly_id = engine_->GenerateAnomalyId();
        p.model_source = source;
        p.component_type = "CPU";
        p.component_id = "Overall";
        p.description = "CPU temperature elevated";
        p.score = score;
        p.confidence = 0.7;
        p.timestamp = clock_->NowTicks() / kTicksPerSecond;
        return p;
    }

    // Declared before engine_, so it is built first and SetUp can hand it to the engine.
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(testing::kStartTicks, 1000000000000LL);
    std::unique_ptr<CHEEngine> engine_;
};

// The expected id is "CHE_" followed by 16 lowercase hex digits, 20 characters in all, and two
// calls in a row must differ.
TEST_F(AlertsTest, AnomalyIdsAreCheFollowedBySixteenHexDigits) {
    const std::string id = engine_->GenerateAnomalyId();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 4), "CHE_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_NE(id, engine_->GenerateAnomalyId());
}

// Same-source findings merge only when they fall within the time window and their scores are
// close. Otherwise a new entry is made, flagged as rising when its score is higher. The list is
// capped.
TEST_F(AlertsTest, PotentialAnomaliesMergeWithinTheWindowAndMarkRisingScores) {
    engine_->StorePotentialAnomaly(Potential("Thermal", 0.40));
    clock_->AdvanceSeconds(200);
    // 0.45 - 0.40 = 0.05, inside 0.1. The merged entry takes the newer score and the newer time.
    engine_->StorePotentialAnomaly(Potential("Thermal", 0.45));  // within 0.1: merged
    auto list = engine_->GetPotentialAnomalies();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_DOUBLE_EQ(list[0].score, 0.45);
    EXPECT_EQ(list[0].timestamp, clock_->NowTicks() / kTicksPerSecond);
    // 0.60 - 0.45 = 0.15, beyond 0.1, so a second entry is added, and it is flagged rising because
    // its score went up.
    engine_->StorePotentialAnomaly(Potential("Thermal", 0.60));  // apart: a new, rising entry
    list = engine_->GetPotentialAnomalies();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[1].rising);
    // 301 s after the last store is past the merge window, so even an equal score starts a third
    // entry.
    clock_->AdvanceSeconds(301);
    engine_->StorePotentialAnomaly(Potential("Thermal", 0.60));  // outside the window
    EXPECT_EQ(engine_->GetPotentialAnomalies().size(), 3u);
    // Every source name is distinct, so nothing merges: 3 + 600 stores would be 603 entries, and
    // the list is held at 500.
    for (int i = 0; i < 600; ++i) engine_->StorePotentialAnomaly(Potential("Src" + std::to_string(i), 0.2));
    EXPECT_EQ(engine_->GetPotentialAnomalies().size(), 500u);
}

// A report kept below its alert is the same finding: its figures, signals and process go with it,
// measured against the threshold it stays below.
TEST_F(AlertsTest, AReportKeptAsAnEarlyWarningKeepsItsFiguresAndProcess) {
    // Confidence 0.6 and the reading fields are chosen so that each one can be seen surviving the
    // move into the potential list.
    CHEEngine::AnomalyReport r = Report(0.6, {"temperature: 88 °C", "rising"});
    r.reading = 88;
    r.normal = 61;
    r.reading_units = "°C";
    r.process_pid = 4242;
    r.process_path = "/usr/bin/render";
    // Moving the clock makes the store time differ from the report's time, which proves the stored
    // timestamp is copied from the report.
    clock_->AdvanceSeconds(30);  // the report's own time, not the store's, is the finding's
    // The threshold is 0.95 against a score of 0.9, so the expected margin is 0.05 and the finding
    // stays below its alert.
    engine_->StoreEarlyWarning(r, "BOTTLENECK_ANALYZER", 0.95);
    const auto list = engine_->GetPotentialAnomalies();
    ASSERT_EQ(list.size(), 1u);
    const CHEEngine::PotentialAnomaly& p = list[0];
    EXPECT_EQ(p.anomaly_id, r.anomaly_id);
    EXPECT_EQ(p.model_source, "BOTTLENECK_ANALYZER");
    EXPECT_EQ(p.component_type, "GPU");
    EXPECT_EQ(p.component_id, "GPU0");
    EXPECT_EQ(p.description, "[EARLY WARNING] GPU Temperature high");
    EXPECT_DOUBLE_EQ(p.score, 0.9);
    EXPECT_DOUBLE_EQ(p.confidence, 0.6);
    EXPECT_DOUBLE_EQ(p.threshold, 0.95);
    EXPECT_DOUBLE_EQ(p.margin, 0.95 - 0.9);
    EXPECT_EQ(p.timestamp, r.timestamp);
    EXPECT_EQ(p.severity, "critical");
    EXPECT_EQ(p.signals, r.signals);
    EXPECT_EQ(p.reading, std::optional<double>(88));
    EXPECT_EQ(p.normal, std::optional<double>(61));
    EXPECT_EQ(p.reading_units, "°C");
    EXPECT_EQ(p.process_pid, 4242u);
    EXPECT_EQ(p.process_path, "/usr/bin/render");
}

// The pipeline hook records what it is shown, and the number of stages it reports decides whether
// the finding is kept.
TEST_F(AlertsTest, PipelineSeesTheFindingsOwnConfidenceAndDropsWeakOnes) {
    std::vector<PipelineCandidate> seen;
    int stages = 2;
    Hook([&](EngineHooks& h) {
        h.alert_pipeline = [&](const PipelineCandidate& c) {
            seen.push_back(c);
            // Returns a by-reference value, so changing stages later in the test changes the
            // verdict without installing the hook again.
            return PipelineOutcome{stages, "Deviation too small"};
        };
    });
    auto p = Potential("LSTM_AUTOENCODER", 0.35);
    p.signals = {"a", "b"};
    engine_->StorePotentialAnomaly(p);
    // With two stages the finding is dropped outright: it is neither stored nor merged.
    EXPECT_TRUE(engine_->GetPotentialAnomalies().empty());  // two stages: dropped
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0].confidence, 0.7);
    // The expected candidate figures come from the score: value 35 is 0.35 * 100, and z_score 1.4
    // is 0.35 * 4.
    EXPECT_DOUBLE_EQ(seen[0].value, 35);
    EXPECT_DOUBLE_EQ(seen[0].z_score, 0.35 * 4);
    EXPECT_EQ(seen[0].correlated_signals, 2);  // two signals, score not above 0.5, no keyword
    EXPECT_EQ(seen[0].agreeing_models, 2);     // LSTM source, confidence above 0.6
    EXPECT_EQ(seen[0].total_models, 5);
    EXPECT_EQ(seen[0].metric, "LSTM_AUTOENCODER");
    stages = 3;
    // The same finding stored again with three stages is now kept, since the first attempt left
    // nothing behind to merge with.
    engine_->StorePotentialAnomaly(p);
    EXPECT_EQ(engine_->GetPotentialAnomalies().size(), 1u);
}

// Table of the report gates. Confidence must be at least 0.6 (0.5999 fails and 0.6 passes), there
// must be at least two signals, and titles naming routine system activity are blocked even at 0.9.
TEST_F(AlertsTest, AlertGatesTable) {
    std::vector<ProposedEvent> proposals;
    Hook([&](EngineHooks& h) {
        h.submit_proposal = [&](const ProposedEvent& e) {
            proposals.push_back(e);
            // Grants every proposal, so the engine's raised-alarm counters move whenever a case
            // passes.
            return Decision{true, 2, e.confidence, {}, 0, true, "id"};
        };
    });
    struct Case {
        double confidence;
        std::vector<std::string> signals;
        const char* description;
        bool passes;
    } cases[] = {
        {0.5999, {"a", "b"}, "GPU load high A", false}, {0.6, {"a"}, "GPU load high B", false},
        {0.6, {"a", "b"}, "GPU load high C", true},     {0.9, {"a", "b"}, "Windows Update running", false},
        {0.9, {"a", "b"}, "Antivirus scan", false},
    };
    int passed = 0;
    for (const auto& c : cases) {
        auto r = Report(c.confidence, c.signals);
        r.description = c.description;
        engine_->GenerateAlert(r);
        // The bool adds as 0 or 1, so passed always equals the number of proposals expected so
        // far.
        passed += c.passes;
        EXPECT_EQ(static_cast<int>(proposals.size()), passed) << c.description;
    }
    // Four of the five cases fail a gate, and each one counts as blocked.
    EXPECT_EQ(engine_->AlertsBlocked(), 4);
    EXPECT_EQ(engine_->AlarmsRaised(), 1);
    EXPECT_EQ(engine_->AlarmsAtLevel(1), 1);  // confidence 0.6 is not above 0.6: level 1
}

// Checks how a report becomes a proposal: metric name from the first signal, a "CHE: " summary,
// evidence that joins the description, recommendation and signals, and reason codes that add a
// keyword code derived from a signal.
TEST_F(AlertsTest, ProposalCarriesTheReportAndItsKeywordCodes) {
    std::vector<ProposedEvent> proposals;
    Hook([&](EngineHooks& h) {
        h.submit_proposal = [&](const ProposedEvent& e) {
            proposals.push_back(e);
            return Decision{};
        };
    });
    auto r = Report(0.85, {"video_engine_load_percent", "fan"});
    r.recommendation = "Clean the fans";
    engine_->GenerateAlert(r);
    ASSERT_EQ(proposals.size(), 1u);
    const auto& e = proposals[0];
    EXPECT_EQ(e.category, "che_anomaly");
    EXPECT_EQ(e.metric_name, "video_engine_load_percent");
    // A critical report is expected to map to proposal severity 2.
    EXPECT_EQ(e.severity, 2);
    EXPECT_EQ(e.summary, "CHE: GPU Temperature high");
    EXPECT_EQ(
        e.evidence,
        "GPU Temperature high\nRecommendation: Clean the fans\nSignals: video_engine_load_percent, fan");
    EXPECT_EQ(e.reason_codes, (std::vector<std::string>{"video_engine_load_percent", "fan", "video_engine"}));
    // The report's seconds are converted back to ticks for the proposal.
    EXPECT_EQ(e.timestamp, r.timestamp * kTicksPerSecond);
    EXPECT_EQ(e.ttl_seconds, 600);
    EXPECT_EQ(engine_->TotalAnomalies(), 1);
    EXPECT_EQ(engine_->GetRecentReports().size(), 1u);
}

// A finding without a reading in a known unit is stated by its score; one with a reading, by
// the reading against its learned normal.
TEST_F(AlertsTest, AProposalStatesTheReadingInItsUnitAndTheScoreOnlyInTheEvidence) {
    std::vector<ProposedEvent> proposals;
    Hook([&](EngineHooks& h) {
        h.submit_proposal = [&](const ProposedEvent& e) {
            proposals.push_back(e);
            return Decision{};
        };
    });
    // This report sets no reading fields, so it takes the score form.
    auto scored = Report(0.85, {"utilization_percent", "fan"});
    engine_->GenerateAlert(scored);
    auto read = Report(0.85, {"utilization_percent", "fan"});
    read.description = "Unusual utilization_percent on Memory RAM";
    read.reading = 47.0;
    read.normal = 12.0;
    read.reading_units = "%";
    engine_->GenerateAlert(read);
    ASSERT_EQ(proposals.size(), 2u);
    EXPECT_EQ(proposals[0].units, "score");
    EXPECT_DOUBLE_EQ(proposals[0].reference, 0.5);
    EXPECT_EQ(proposals[0].evidence.find("Finding score"), std::string::npos);
    EXPECT_EQ(proposals[1].units, "%");
    EXPECT_DOUBLE_EQ(proposals[1].value, 47.0);
    EXPECT_DOUBLE_EQ(proposals[1].reference, 12.0);
    EXPECT_NE(proposals[1].evidence.find("Finding score: "), std::string::npos);

    struct Case {
        const char* metric;
        const char* units;
    };
    // ReadingUnits works from the metric's name: percent-style suffixes and "usage" give %,
    // "temperature" gives °C, "_mb" gives MiB. Names matching none of these give an empty unit,
    // and so does a bare "percent".
    for (const Case& c :
         {Case{"utilization_percent", "%"}, Case{"usage", "%"}, Case{"packet_loss_percent", "%"},
          Case{"temperature", "°C"}, Case{"committed_mb", "MiB"}, Case{"memory_mb", "MiB"},
          Case{"read_speed", ""}, Case{"queue_length", ""}, Case{"percent", ""}})
        EXPECT_EQ(ReadingUnits(c.metric), c.units) << c.metric;
}

// Uses its own engine with components enabled, so proposals go through the real decision manager
// and not through a capture alone.
TEST_F(AlertsTest, RepeatedFindingsWithNewReadingsBuildOneDecisionTrack) {
    auto o = TestOptions(clock_);
    o.with_components = true;
    CHEEngine engine(o);
    clock_->AdvanceSeconds(100);
    std::vector<std::string> metrics;
    EngineHooks h = engine.Hooks();
    // Keeps the default submit hook and calls it from the wrapper, so the real decision still
    // happens while metric names are recorded.
    auto submit = h.submit_proposal;
    h.submit_proposal = [&](const ProposedEvent& e) {
        metrics.push_back(e.metric_name);
        return submit(e);
    };
    engine.SetHooks(h);
    // Only the reading differs between the two reports. The metric name is expected to be the
    // first signal's text before the colon, so both land on the same "CPU load" track.
    for (const char* reading : {"CPU load: 45%", "CPU load: 47%"}) {
        CHEEngine::AnomalyReport r;
        r.anomaly_id = engine.GenerateAnomalyId();
        r.component_type = "CPU";
        r.component_id = "Overall";
        r.score = 0.45;
        r.confidence = 0.65;
        r.severity = "warning";
        r.description = "Unusual pattern: CPU utilization";
        r.signals = {reading, "Moderate pattern deviation (45% anomaly score)"};
        r.timestamp = clock_->NowTicks() / kTicksPerSecond;
        engine.GenerateAlert(r);
        // 301 s is one more than the 300 s non-heat cooldown, so the second report is not held
        // back.
        clock_->AdvanceSeconds(301);  // past the alert cooldown
    }
    EXPECT_EQ(metrics, (std::vector<std::string>{"CPU load", "CPU load"}));
    // Two confident proposals on one track: an early warning.
    const auto warnings = engine.GetEarlyWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].event.metric_name, "CPU load");
}

// Titles about heat or throttling are expected to cool down for 1800 s and others for 300 s. Each
// cooldown is tested one second short of its length and then at exactly its length.
TEST_F(AlertsTest, HeatAlertsCoolDownForHalfAnHourOthersForFiveMinutes) {
    struct Case {
        const char* title;
        std::int64_t cooldown;
    } cases[] = {{"GPU Temperature high", 1800},
                 {"Unusual temperature_celsius on GPU GPU0", 1800},
                 {"Thermal throttling detected", 1800},
                 {"Unusual usage_percent on Memory RAM", 300}};
    for (const auto& c : cases) {
        int submitted = 0;
        // The hook and its counter are replaced for each case, so counts start from zero every
        // time.
        Hook([&](EngineHooks& h) {
            h.submit_proposal = [&](const ProposedEvent&) {
                ++submitted;
                return Decision{};
            };
        });
        auto r = Report(0.9, {"a", "b"});
        r.description = c.title;
        engine_->GenerateAlert(r);
        // One second short of the cooldown, so the repeat must be blocked.
        r.timestamp += c.cooldown - 1;
        engine_->GenerateAlert(r);
        EXPECT_EQ(submitted, 1) << c.title;
        r.timestamp += 1;
        engine_->GenerateAlert(r);
        EXPECT_EQ(submitted, 2) << c.title;
    }
    // Each case blocks exactly one repeat, and cooldowns are kept per title: a new title at an
    // earlier timestamp still passes.
    EXPECT_EQ(engine_->AlertsBlocked(), 4);
}

// During the grace period a low-severity proposal is answered by the engine itself as inactive,
// with its confidence clamped to 0..1 (1.7 becomes 1.0 and -0.2 becomes 0.0), and the hook is
// never called. Severity 3 always reaches the hook.
TEST_F(AlertsTest, GracePeriodAnswersLowSeverityProposalsItself) {
    CHEEngine fresh(TestOptions(clock_));
    int submitted = 0;
    // Starts from default hooks, so only submit_proposal is set on this engine.
    EngineHooks h;
    h.submit_proposal = [&](const ProposedEvent& e) {
        ++submitted;
        return Decision{true, 1, e.confidence, {}, 0, true, "x"};
    };
    fresh.SetHooks(h);
    ProposedEvent e;
    e.severity = 2;
    e.confidence = 1.7;
    auto d = fresh.SubmitProposal(e);
    EXPECT_FALSE(d.active);
    EXPECT_EQ(d.confidence, 1.0);
    e.confidence = -0.2;
    EXPECT_EQ(fresh.SubmitProposal(e).confidence, 0.0);
    EXPECT_EQ(submitted, 0);
    e.severity = 3;
    EXPECT_TRUE(fresh.SubmitProposal(e).active);
    // 90 s after the fresh engine was built the grace period is over, so even severity 1 goes to
    // the hook.
    clock_->AdvanceSeconds(90);
    e.severity = 1;
    EXPECT_TRUE(fresh.SubmitProposal(e).active);
    EXPECT_EQ(submitted, 2);
    // A throwing decision manager gives the empty decision.
    h.submit_proposal = [](const ProposedEvent&) -> Decision { throw std::runtime_error("boom"); };
    fresh.SetHooks(h);
    EXPECT_FALSE(fresh.SubmitProposal(e).active);
}

// The tracker returns whole seconds since the first sighting: 12.5 s reads as 12. A 31 s silence
// is long enough that the next sighting starts again from 0.
TEST_F(AlertsTest, PersistenceTrackerCountsSecondsAndRestartsAfterAGap) {
    EXPECT_EQ(engine_->TrackAnomalyPersistence("CPU_HIGH", "Overall", 0.3), 0);
    clock_->AdvanceSeconds(12.5);
    EXPECT_EQ(engine_->TrackAnomalyPersistence("CPU_HIGH", "Overall", 0.3), 12);
    clock_->AdvanceSeconds(31);
    EXPECT_EQ(engine_->TrackAnomalyPersistence("CPU_HIGH", "Overall", 0.3), 0);
}

// The idle pseudo-process is never a top process. Samples older than 12 s are ignored, so with
// nothing recent the answer is empty.
TEST_F(AlertsTest, TopProcessSkipsIdleAndPrefersUnexpectedProcesses) {
    engine_->SetRunningForTesting(true);
    EXPECT_EQ(engine_->GetTopProcessName(), "");
    engine_->ProcessProcessData("System Idle Process", "", 99, 0, 0, 0, 0);
    EXPECT_EQ(engine_->GetTopProcessName(), "");
    engine_->ProcessProcessData("chrome.exe", "", 10, 0, 0, 0, 0);
    engine_->ProcessProcessData("chrome.exe", "", 20, 0, 0, 0, 0);
    engine_->ProcessProcessData("code.exe", "", 12, 0, 0, 0, 0);
    // Both chrome.exe samples together (10 + 20) outrank code.exe's 12.
    EXPECT_EQ(engine_->GetTopProcessName(), "chrome.exe");
    // 13 s puts every sample past the 12 s age limit.
    clock_->AdvanceSeconds(13);  // every sample older than 12 s
    EXPECT_EQ(engine_->GetTopProcessName(), "");
    for (int i = 0; i < 150; ++i) engine_->ProcessProcessData("p" + std::to_string(i), "", 1, 0, 0, 0, 0);
    engine_->SetRunningForTesting(false);
}

// A memory record names the process that holds the memory, not the one that keeps the processor
// busy.
TEST_F(AlertsTest, TheCauseOfAMemoryRecordIsTheProcessHoldingTheMemory) {
    // The fourth argument is a memory figure: chrome.exe leads on processor share (40) and
    // postgres on memory (10.5).
    engine_->SetRunningForTesting(true);
    engine_->ProcessProcessData("chrome.exe", "", 40, 0.8, 0, 0, 0);
    engine_->ProcessProcessData("postgres", "", 2, 10.5, 0, 0, 0);
    engine_->SetRunningForTesting(false);
    EXPECT_EQ(engine_->GetTopProcessName(), "chrome.exe");
    // No component and "CPU" both rank by processor share, while "Memory" ranks by memory held.
    EXPECT_EQ(engine_->GetTopProcessName("CPU"), "chrome.exe");
    EXPECT_EQ(engine_->GetTopProcessName("Memory"), "postgres");
}

// The processes of one program in one sample add up: eight busy workers of 12 % each are the
// busiest program beside one process of 40 %, in every sample.
TEST_F(AlertsTest, TheBusiestProgramCountsAllItsProcesses) {
    // In each sample, 8 * 12 = 96 for cpuburner beats 40 for replay, so a single large process
    // loses to the program's summed workers.
    engine_->SetRunningForTesting(true);
    for (int sample = 0; sample < 2; ++sample) {
        engine_->ProcessProcessData("replay", "", 40, 0.1, 0, 0, 0);
        for (int i = 0; i < 8; ++i) engine_->ProcessProcessData("cpuburner", "", 12, 0.01, 0, 0, 0);
        clock_->AdvanceSeconds(5);
    }
    engine_->SetRunningForTesting(false);
    EXPECT_EQ(engine_->GetTopProcessName(), "cpuburner");
}

// Thirty samples at 10 to 12 % teach the detector this process's normal without raising anything.
// After that, a large jump held over three samples becomes an alert, while the same kind of jump
// in a process using a small share only becomes a finding.
TEST_F(AlertsTest, ProcessChecksRaiseFindingsOnceTheDetectorKnowsTheProcess) {
    engine_->SetRunningForTesting(true);
    for (int i = 0; i < 30; ++i)
        engine_->ProcessProcessData("builder", "/usr/bin/builder", 10 + (i % 3), 100, 0, 0, 0);
    EXPECT_TRUE(engine_->GetPotentialAnomalies().empty());
    EXPECT_TRUE(engine_->GetRecentReports().empty());
    std::vector<ProposedEvent> proposals;
    Hook([&](EngineHooks& h) {
        h.submit_proposal = [&](const ProposedEvent& e) {
            proposals.push_back(e);
            return Decision{};
        };
    });
    // A jump to 95 % from about 11 % is far beyond the process's spread. A single reading is a
    // burst; held for 10 s it is an alert, carrying the figures it was judged on, which the gates
    // need (two signals at least). The sample names its process (this test's own, so its account
    // can be read).
    const ProcessIdentity builder{"builder", "/usr/bin/builder", static_cast<std::uint32_t>(::getpid())};
    // A single 95 % reading is treated as a burst and produces no report or proposal.
    engine_->ProcessProcessSample(builder, 95, 100, 0, 0, 0);
    EXPECT_TRUE(engine_->GetRecentReports().empty());
    EXPECT_TRUE(proposals.empty());
    // Two more samples 5 s apart hold the reading for 10 s, and that turns it into one alert.
    for (int i = 0; i < 2; ++i) {
        clock_->AdvanceSeconds(5);
        engine_->ProcessProcessSample(builder, 95, 100, 0, 0, 0);
    }
    ASSERT_EQ(engine_->GetRecentReports().size(), 1u);
    EXPECT_EQ(engine_->AlertsBlocked(), 0);
    const auto report = engine_->GetRecentReports()[0];
    EXPECT_DOUBLE_EQ(report.confidence, 1.0);
    ASSERT_GE(report.signals.size(), 3u);
    EXPECT_EQ(report.signals[0], "cpu_percent: 95.0%");
    EXPECT_EQ(report.signals[1].rfind("Z-score: ", 0), 0u);
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].component_type, "Process");
    EXPECT_EQ(proposals[0].component_id, "builder");
    EXPECT_EQ(proposals[0].metric_name, "cpu_percent");
    // Stated in the reading's unit against the process's learned normal (about 11 %); the score
    // it was judged by stays in the evidence.
    EXPECT_EQ(proposals[0].units, "%");
    EXPECT_DOUBLE_EQ(proposals[0].value, 95);
    EXPECT_NEAR(proposals[0].reference, 11, 1);
    EXPECT_NE(proposals[0].evidence.find("Finding score: 1.00 of 1"), std::string::npos)
        << proposals[0].evidence;
    EXPECT_EQ(proposals[0].process_pid, builder.pid);
    EXPECT_EQ(proposals[0].process_path, "/usr/bin/builder");
    EXPECT_EQ(proposals[0].process_user, korvalis::platform::CurrentUserName().value_or("?"));
    // The same jump of a process that uses a small share of the machine (1 % to 12 %) is a
    // finding, not an alert, however long it lasts.
    for (int i = 0; i < 30; ++i) engine_->ProcessProcessData("indexer", "", 1 + (i % 3) * 0.1, 100, 0, 0, 0);
    for (int i = 0; i < 3; ++i) {
        clock_->AdvanceSeconds(5);
        engine_->ProcessProcessData("indexer", "", 12, 100, 0, 0, 0);
    }
    EXPECT_EQ(proposals.size(), 1u);
    const auto list = engine_->GetPotentialAnomalies();
    // The indexer finding is expected to be stored with its score at or below its own threshold,
    // which is why no proposal follows.
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const auto& p) {
        return p.component_id == "indexer" && p.score <= p.threshold;
    }));
    engine_->SetRunningForTesting(false);
}

// The idle pseudo-process is the processor's idle share: when a busy machine falls quiet it leaps
// from nothing to most of the processor, which is no program's anomaly.
TEST_F(AlertsTest, TheIdlePseudoProcessIsNeverJudged) {
    // Both idle names are trained on 0 and 1 % and then held at 60 % for 30 s. That would be an
    // alert for a real process, but here nothing is proposed, stored or reported.
    std::vector<ProposedEvent> proposals;
    Hook([&](EngineHooks& h) {
        h.submit_proposal = [&](const ProposedEvent& e) {
            proposals.push_back(e);
            return Decision{};
        };
    });
    engine_->SetRunningForTesting(true);
    for (const char* name : {"System Idle Process", "Idle"}) {
        for (int i = 0; i < 30; ++i) engine_->ProcessProcessData(name, "", i % 2, 0, 0, 0, 0);
        for (int i = 0; i < 6; ++i) {
            clock_->AdvanceSeconds(5);
            engine_->ProcessProcessData(name, "", 60, 0, 0, 0, 0);
        }
    }
    engine_->SetRunningForTesting(false);
    EXPECT_TRUE(proposals.empty());
    EXPECT_TRUE(engine_->GetPotentialAnomalies().empty());
    EXPECT_TRUE(engine_->GetRecentReports().empty());
}

// Weak or early findings stay findings: whatever the pipeline says, only one whose score lies
// beyond its producer's own threshold becomes an alert.
TEST_F(AlertsTest, OnlyAFindingBeyondItsProducersThresholdBecomesAnAlert) {
    // The pipeline always passes with seven stages, so the only thing deciding an alert is whether
    // the score lies strictly above the finding's threshold. 0.5 against 0.5 stays a finding.
    std::vector<ProposedEvent> proposals;
    Hook([&](EngineHooks& h) {
        h.alert_pipeline = [](const PipelineCandidate&) { return PipelineOutcome{7, "", true}; };
        h.submit_proposal = [&](const ProposedEvent& e) {
            proposals.push_back(e);
            return Decision{};
        };
    });
    const struct {
        const char* source;
        double score, threshold;
        bool alert;
    } cases[] = {
        {"LSTM_AUTOENCODER", 0.45, 0.5, false},    {"Memory", 0.5, 0.5, false},
        {"BOTTLENECK_ANALYZER", 0.69, 0.7, false}, {"STATISTICAL", 0.6, 0.5, true},
        {"FAILURE_PREDICTOR", 0.65, 0.6, true},
    };
    std::size_t alerts = 0;
    // Every case uses a distinct source, so no two merge and each store adds exactly one entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto p = Potential(c.source, c.score);
        p.threshold = c.threshold;
        p.margin = c.threshold - c.score;
        p.signals = {"evidence one", "evidence two"};
        p.description = std::string(c.source) + " finding";
        const std::size_t stored = engine_->GetPotentialAnomalies().size();
        engine_->StorePotentialAnomaly(p);
        EXPECT_EQ(engine_->GetPotentialAnomalies().size(), stored + 1);
        alerts += c.alert;
        EXPECT_EQ(proposals.size(), alerts);
        clock_->AdvanceSeconds(5);
    }
    // Only STATISTICAL (0.6 > 0.5) and FAILURE_PREDICTOR (0.65 > 0.6) became alerts.
    EXPECT_EQ(engine_->Gates().potentials_to_alerts, 2);
}

// One history per producer, component and metric: a CPU temperature finding does not make a
// CPU load finding look sustained.
TEST_F(AlertsTest, PersistenceIsTrackedPerProducerComponentAndMetric) {
    // The pipeline records the sustained time it is given for each finding. Histories are keyed by
    // source, component and metric together, so only the fourth finding, which repeats the first
    // key 15 s later, shows any time.
    std::vector<std::int32_t> sustained;
    Hook([&](EngineHooks& h) {
        h.alert_pipeline = [&](const PipelineCandidate& c) {
            sustained.push_back(c.sustained_seconds);
            return PipelineOutcome{3, "Not sustained"};
        };
    });
    auto finding = [&](const char* source, const char* metric) {
        auto p = Potential(source, 0.4);
        p.metric = metric;
        p.description = std::string("CPU ") + metric + " elevated";
        return p;
    };
    engine_->StorePotentialAnomaly(finding("Thermal", "temperature"));
    clock_->AdvanceSeconds(5);
    engine_->StorePotentialAnomaly(finding("LSTM_AUTOENCODER", "utilization_percent"));
    clock_->AdvanceSeconds(5);
    engine_->StorePotentialAnomaly(finding("Thermal", "utilization_percent"));
    clock_->AdvanceSeconds(5);
    engine_->StorePotentialAnomaly(finding("Thermal", "temperature"));
    EXPECT_EQ(sustained, (std::vector<std::int32_t>{0, 0, 0, 15}));
}

// A counted anomaly offered as an alert was counted when it was found; the alert adds no count.
TEST_F(AlertsTest, AnAlertOfACountedAnomalyIsNotCountedAgain) {
    // A report flagged as counted still joins the recent reports but adds nothing to the anomaly
    // total.
    Hook([&](EngineHooks& h) { h.submit_proposal = [](const ProposedEvent&) { return Decision{}; }; });
    auto r = Report(0.9, {"a", "b"});
    engine_->GenerateAlert(r);
    EXPECT_EQ(engine_->TotalAnomalies(), 1);
    r = Report(0.9, {"a", "b"});
    // Its title differs from the first report's, and cooldowns are kept per title, so this report
    // is not held back by the first.
    r.description = "GPU load high";
    r.counted = true;
    engine_->GenerateAlert(r);
    EXPECT_EQ(engine_->TotalAnomalies(), 1);
    EXPECT_EQ(engine_->GetRecentReports().size(), 2u);
}

// Reliability is confirmed verdicts over all verdicts and is 1.0 when there are none. Each anomaly
// id holds at most one verdict, and a new verdict on the same id replaces the old one.
TEST_F(AlertsTest, FeedbackMovesTheReliabilityCounters) {
    std::vector<std::pair<std::string, bool>> recorded;
    Hook([&](EngineHooks& h) {
        h.record_feedback = [&](const std::string& id, bool wrong) { recorded.emplace_back(id, wrong); };
    });
    EXPECT_EQ(engine_->GetFeedbackReliability(), 1.0);
    engine_->SubmitUserFeedback("CHE_0011223344556677", false);
    engine_->SubmitUserFeedback("CHE_8899aabbccddeeff", true);
    engine_->SubmitUserFeedback("CHE_0011223344556678", false);
    EXPECT_EQ(engine_->ConfirmedFeedbackCount(), 2);
    EXPECT_EQ(engine_->FalsePositiveFeedbackCount(), 1);
    // Two confirmed and one false positive give 2/3, and the statistics report the complement,
    // 1/3, as the false-positive rate.
    EXPECT_NEAR(engine_->GetFeedbackReliability(), 2.0 / 3, 1e-12);
    const auto s = engine_->GetStatistics();
    EXPECT_NEAR(s.falsePositiveRate.value_or(-1), 1.0 / 3, 1e-12);
    EXPECT_NEAR(s.detectionAccuracy.value_or(-1), 2.0 / 3, 1e-12);
    EXPECT_EQ(recorded.size(), 3u);
    EXPECT_TRUE(recorded[1].second);

    // A second verdict on one anomaly replaces the first instead of counting again.
    for (int i = 0; i < 5; ++i) engine_->SubmitUserFeedback("CHE_8899aabbccddeeff", true);
    EXPECT_EQ(engine_->FalsePositiveFeedbackCount(), 1);
    // Flipping that id's verdict to confirmed moves it between counters, giving 3 confirmed, 0
    // false and reliability 1.0.
    engine_->SubmitUserFeedback("CHE_8899aabbccddeeff", false);
    EXPECT_EQ(engine_->ConfirmedFeedbackCount(), 3);
    EXPECT_EQ(engine_->FalsePositiveFeedbackCount(), 0);
    EXPECT_EQ(engine_->GetFeedbackReliability(), 1.0);
}

// The key is split at its colons into component type and id. A key with no colon gives "Unknown"
// and keeps the whole key as the anomaly type. A zero standard deviation gives severity 0, and a
// huge reading is held at 100.
TEST_F(AlertsTest, RecentAnomaliesGiveFiniteSeverities) {
    CHEEngine::ComponentBaseline flat;  // standard deviation 0
    flat.mean = 5;
    CHEEngine::ComponentBaseline wide;
    wide.mean = 5;
    wide.std_dev = 2;
    engine_->RecordAnomalyHistory("CPU:Overall:utilization_percent", 90, flat, "IDLE");
    engine_->RecordAnomalyHistory("CPU:Overall:temperature", 9, wide, "GAMING");
    engine_->RecordAnomalyHistory("nocolon", 1e300, wide, "IDLE");
    const auto list = engine_->GetRecentAnomalies(50);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].severity, 0);
    EXPECT_EQ(list[0].component_type, "CPU");
    EXPECT_EQ(list[0].component_id, "Overall");
    EXPECT_EQ(list[1].severity, 9);
    EXPECT_EQ(list[1].description, "Anomaly detected in CPU:Overall:temperature context: GAMING");
    EXPECT_EQ(list[2].component_type, "Unknown");
    EXPECT_EQ(list[2].severity, 100);  // held to a small range
    // A limit of 1 returns the latest record, which is the "nocolon" one, so the list runs oldest
    // first and the limit keeps the newest.
    EXPECT_EQ(engine_->GetRecentAnomalies(1).size(), 1u);
    EXPECT_EQ(engine_->GetRecentAnomalies(1)[0].anomaly_type, "nocolon");
}

}  // namespace
}  // namespace Korvalis::CHE

namespace Korvalis::CHE {
namespace {

// Status figures are checked across phases and sample totals on a separate engine. In phase 0 the
// training countdown is 120 minus the total (50 gives 70) and bottoms out at 0 once the total
// passes 120. Learning progress is allowed past 1, while confidence is clamped at 1.0.
TEST(EngineStatusFigures, ProgressConfidenceAndTrainingCountdown) {
    auto clock = std::make_shared<ManualClock>(testing::kStartTicks, 1);
    CHEEngine engine(testing::TestOptions(clock, true));
    const struct {
        int phase;
        std::int64_t total;
        double progress, confidence, overall;
        std::int32_t countdown;
    } cases[] = {
        {0, 0, 0, 0, 0, 120},
        {0, 50, 0.1, 0.02, 2, 70},
        {0, 130, 0.26, 0.052, 5.2, 0},  // no training yet and past 120: due now
        {2, 3000, 0.1, 0.42, 42, 0},
        {4, 17500 + 30000, 1.5, 1.0, 110, 0},  // progress unclamped, confidence clamped
    };
    for (const auto& c : cases) {
        // Each case overwrites the phase and total on the same engine, so the cases do not depend
        // on each other's order.
        engine.SetProgressForTesting(c.phase, c.total);
        const auto st = engine.GetStatus();
        EXPECT_EQ(st.phaseNumber, c.phase);
        EXPECT_NEAR(st.learningProgress, c.progress, 1e-9) << c.total;
        EXPECT_NEAR(st.confidenceScore, c.confidence, 1e-9) << c.total;
        EXPECT_NEAR(engine.GetLearningProgress().overallProgress, c.overall, 1e-9) << c.total;
        EXPECT_EQ(engine.GetStatistics().samplesUntilNextTraining, c.countdown) << c.total;
    }
    const auto lp = engine.GetLearningProgress();
    EXPECT_EQ(lp.stages[0].status, "Completed");
    EXPECT_EQ(lp.stages[4].status, "In Progress");
    // The last case's progress of 1.5 appears as 150 for the stage in progress, unclamped.
    EXPECT_EQ(lp.stages[4].progress, 150);
    // A fresh engine's switches.
    const auto st = engine.GetStatus();
    EXPECT_TRUE(st.pipelineEnabled);
    EXPECT_TRUE(st.neuralExpansionEnabled);
    EXPECT_EQ(st.growthThreshold, 0.22);
    EXPECT_EQ(st.growthCooldownMs, 5000u);
    EXPECT_FALSE(st.tuningEnabled);
}

}  // namespace
}  // namespace Korvalis::CHE
