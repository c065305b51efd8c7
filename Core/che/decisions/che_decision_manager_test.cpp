/*
 * Drives the decision manager with a shared manual clock and scripted proposals, then checks the
 * Decision each proposal returns, the listings, the history and the held-records bytes and files.
 * The first fixture numbers record ids rec-1, rec-2 and so on, so the expected ids follow raise
 * order. The second fixture adds real storage with the full schema, fake engine services that name
 * a busiest process or throw, and a fake process source, and reads the alerts rows back. Its Drain
 * waits first for the manager's outbox, then for the database write queue. Fake and blocking
 * advice sources check that advice is asked off the proposing thread and that writes keep decision
 * order.
 */
#include "Core/che/decisions/che_decision_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/common/che_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "Core/shared-utils/log_capture_for_tests.h"

namespace Korvalis::CHE {
namespace {

// Fixed starting tick. Every expected time is an offset from it in whole seconds times
// kTicksPerSecond, for example a cooldown end of kStart + 600 * kTicksPerSecond.
constexpr std::int64_t kStart = 1765000000LL * kTicksPerSecond;

// Expected answer of one step; -1 in level means "do not check this step".
struct Want {
    // active is false inside a cooldown even while the track still holds level 1 or 2, as the
    // cool_* answers below show.
    bool active;
    int level;
    // Set only by the proposal that opens a level; a held or cooled answer at the same level
    // leaves it false.
    bool newly_raised;
};

// One proposal. The clock first moves advance_s seconds, so the times in a case add up: steps of
// 0, 5 and 55 propose at 0, 5 and 60 s.
struct Step {
    double advance_s;
    double confidence;
    int severity;
    Want want;
    // Value and reference matter only to the bottleneck cases. With reference 100, a value of 99
    // counts as saturated and 97.9 does not, and a reference of 0 never raises.
    double value = 50;
    double reference = 0;
};

// A named list of steps, run against a fresh manager, all in one category.
struct SequenceCase {
    const char* name;
    const char* category;
    std::vector<Step> steps;
};

class DecisionManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::PinEnvironment();
        // Ids count from 1 in each fixture, so a test's first raise is rec-1 whatever
        // GenerateUuidText would give.
        manager_.SetRecordIdGenerator([this] { return "rec-" + std::to_string(++ids_); });
    }

    // Builds a proposal for the key CPU:cpu0:usage (type, id and metric joined by colons, as the
    // listings show), stamped with the clock's current tick. A test that proposes the same event
    // again later must restamp timestamp itself.
    ProposedEvent Proposal(double confidence, int severity = 0, const char* category = "che_anomaly",
                           double value = 50, double reference = 0) {
        ProposedEvent e;
        e.category = category;
        e.component_type = "CPU";
        e.component_id = "cpu0";
        e.metric_name = "usage";
        e.units = "%";
        e.value = value;
        e.reference = reference;
        e.confidence = confidence;
        e.severity = severity;
        e.summary = "CPU busy";
        e.source = "CHE";
        e.timestamp = clock_->NowTicks();
        e.ttl_seconds = 3600;  // expiry has tests of its own
        return e;
    }

    // One clock shared by every manager a test makes, so a restarted manager sees the time the
    // first one left.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart, 0);
    CheDecisionManager manager_{clock_};
    int ids_ = 0;
};

TEST_F(DecisionManagerTest, ProposalSequencesGiveTheExpectedDecisions) {
    // Shorthands for expected answers. The cool_* answers come inside a cooldown, where the level
    // is still reported but active and newly_raised are false. held_alarm is a level-2 answer
    // after the cooldown that opens nothing new.
    const Want none{false, 0, false};
    const Want ew{true, 1, true};
    const Want alarm{true, 2, true};
    const Want cool_ew{false, 1, false};
    const Want cool_alarm{false, 2, false};
    const Want held_alarm{true, 2, false};
    // The cooldown case raises at 0 s with a 600 s cooldown: the proposal at 10 s answers cooled,
    // the one at 600 s (10 + 590) answers held. The escalation case opens its early warning at 5
    // s, so its 0.8 at 615 s is past that cooldown and raises the alarm.
    const SequenceCase cases[] = {
        {"first 0.8 raises an alarm at once", "che_anomaly", {{0, 0.8, 0, alarm}}},
        {"severity 3 raises at any confidence", "che_anomaly", {{0, 0.1, 3, alarm}}},
        {"two 0.6 raise an early warning", "che_anomaly", {{0, 0.6, 0, none}, {5, 0.6, 0, ew}}},
        {"0.5 twice is not enough, a third 0.6 is",
         "che_anomaly",
         {{0, 0.5, 0, none}, {5, 0.5, 0, none}, {5, 0.6, 0, ew}}},
        {"0.40 lowers the high count by one",
         "che_anomaly",
         {{0, 0.6, 0, none}, {5, 0.40, 0, none}, {5, 0.6, 0, none}, {5, 0.6, 0, ew}}},
        {"exactly 0.4125 is not high",
         "che_anomaly",
         {{0, 0.6, 0, none}, {5, 0.4125, 0, none}, {5, 0.6, 0, none}}},
        {"cooldown answers, then a held alarm",
         "che_anomaly",
         {{0, 0.8, 0, alarm}, {10, 0.8, 0, cool_alarm}, {590, 0.8, 0, held_alarm}}},
        {"early warning escalates after its cooldown",
         "che_anomaly",
         {{0, 0.6, 0, none},
          {5, 0.6, 0, ew},
          {5, 0.8, 0, cool_ew},
          {5, 0.8, 0, cool_ew},
          {600, 0.8, 0, alarm}}},
        {"early warning resolves on low confidence, the next proposal is judged from level 0",
         "che_anomaly",
         {{0, 0.6, 0, none},
          {5, 0.6, 0, ew},
          {5, 0.1, 0, cool_ew},
          {5, 0.1, 0, cool_ew},
          {5, 0.1, 0, cool_ew},
          {600, 0.1, 0, none},
          {1, 0.9, 0, alarm}}},
        {"alarm resolves after three lows",
         "che_anomaly",
         {{0, 0.8, 0, alarm}, {5, 0.3, 0, cool_alarm}, {5, 0.3, 0, cool_alarm}, {600, 0.3, 0, none}}},
        {"alarm holds while low proposals are fewer than three",
         "che_anomaly",
         {{0, 0.8, 0, alarm}, {5, 0.3, 0, cool_alarm}, {600, 0.3, 0, held_alarm}}},
        {"bottleneck without reference never raises", "bottleneck", {{0, 0.9, 3, none}, {5, 0.9, 3, none}}},
        // Sustained means saturated readings spanning the window: one reading, or readings a few
        // seconds apart, never are, however saturated.
        {"one saturated reading does not raise, nor readings seconds apart; a minute later an alarm",
         "bottleneck",
         {{0, 0.9, 0, none, 99, 100}, {5, 0.9, 0, none, 99, 100}, {55, 0.9, 0, alarm, 99, 100}}},
        {"saturated readings spanning 30 s raise an early warning",
         "bottleneck",
         {{0, 0.9, 0, none, 99, 100}, {20, 0.9, 0, none, 99, 100}, {15, 0.9, 0, ew, 99, 100}}},
        {"saturated readings an analysis apart span the minute",
         "bottleneck",
         {{0, 0.9, 0, none, 99, 100}, {100, 0.9, 0, alarm, 99, 100}}},
        {"bottleneck below 98 % of reference does not raise",
         "bottleneck",
         {{0, 0.9, 0, none, 97.9, 100}, {60, 0.9, 0, none, 97.9, 100}}},
        {"bottleneck alarm needs 80 % of the last minute saturated (severity 3, no early warning)",
         "bottleneck",
         {{0, 0.40, 3, none, 10, 100},
          {5, 0.40, 3, none, 10, 100},
          {5, 0.40, 3, none, 10, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          {5, 0.40, 3, none, 99, 100},
          // At 60 s: 10 of the 13 readings from 0 s on are saturated, 77 %.
          {5, 0.40, 3, none, 99, 100},
          // At 65 s: 11 of 13 from 5 s on, 85 %.
          {5, 0.40, 3, alarm, 99, 100}}},
        {"bottleneck early warning needs 70 % of the last 30 s",
         "bottleneck",
         {{0, 0.6, 0, none, 10, 100},
          {5, 0.6, 0, none, 99, 100},
          {5, 0.6, 0, none, 99, 100},
          {5, 0.6, 0, none, 99, 100},
          {5, 0.6, 0, none, 99, 100},
          {5, 0.6, 0, none, 99, 100},
          // At 30 s: 6 of the 7 readings from 0 s on.
          {5, 0.6, 0, ew, 99, 100}}},
        {"readings older than three minutes leave the history",
         "bottleneck",
         {{0, 0.9, 0, none, 99, 100}, {181, 0.9, 0, none, 99, 100}, {60, 0.9, 0, alarm, 99, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case, with the clock set back to kStart, so no track or cooldown
        // carries over between cases.
        CheDecisionManager manager(clock_);
        clock_->SetTicks(kStart);
        int step_no = 0;
        for (const auto& s : c.steps) {
            ++step_no;
            clock_->AdvanceSeconds(s.advance_s);
            Decision d =
                manager.SubmitProposal(Proposal(s.confidence, s.severity, c.category, s.value, s.reference));
            // A negative level skips every check for that step; no case here uses it.
            if (s.want.level < 0) continue;
            EXPECT_EQ(d.active, s.want.active) << "step " << step_no;
            EXPECT_EQ(d.level, s.want.level) << "step " << step_no;
            EXPECT_EQ(d.newly_raised, s.want.newly_raised) << "step " << step_no;
            // A decision carries a record id exactly when it is active, so cooled and level-0
            // answers come back without one.
            EXPECT_EQ(d.record_id.empty(), !d.active) << "step " << step_no;
        }
    }
}

TEST_F(DecisionManagerTest, RaiseAnswerCarriesConfidenceCooldownAndRecordId) {
    ProposedEvent e = Proposal(0.8);
    // The empty code and the repeated one are dropped and first-seen order is kept, as the
    // expected {cpu_high, thermal_rise} shows.
    e.reason_codes = {"cpu_high", "", "cpu_high", "thermal_rise"};
    Decision d = manager_.SubmitProposal(e);
    EXPECT_DOUBLE_EQ(d.confidence, 0.8);
    // An alarm raised at kStart cools for 600 s.
    EXPECT_EQ(d.cooldown_until, kStart + 600 * kTicksPerSecond);
    EXPECT_EQ(d.record_id, "rec-1");
    EXPECT_EQ(d.reason_codes, (std::vector<std::string>{"cpu_high", "thermal_rise"}));

    clock_->AdvanceSeconds(5);
    d = manager_.SubmitProposal(Proposal(0.5));
    // Smoothing weighs the new confidence by 0.3 and the previous smoothed value by 0.7: 0.3 * 0.5
    // + 0.7 * 0.8 = 0.71.
    EXPECT_DOUBLE_EQ(d.confidence, 0.3 * 0.5 + 0.7 * 0.8);
    // Inside the cooldown the answer keeps the same end and no record id, yet the listing below
    // still holds the alarm under rec-1.
    EXPECT_EQ(d.cooldown_until, kStart + 600 * kTicksPerSecond);
    EXPECT_TRUE(d.record_id.empty());

    auto alarms = manager_.GetActiveAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].id, "rec-1");
    EXPECT_EQ(alarms[0].proposal_key, "CPU:cpu0:usage");
    EXPECT_EQ(alarms[0].first_detected, kStart);
    EXPECT_TRUE(manager_.GetEarlyWarnings().empty());
}

TEST_F(DecisionManagerTest, EachEpisodeGetsItsOwnRecordId) {
    ASSERT_EQ(manager_.SubmitProposal(Proposal(0.8)).record_id, "rec-1");
    // Lows at 200, 400 and 600 s, then one more at 610 s, whose answer must be level 0.
    for (int i = 0; i < 3; ++i) {
        clock_->AdvanceSeconds(200);
        manager_.SubmitProposal(Proposal(0.1));
    }
    clock_->AdvanceSeconds(10);
    Decision resolved = manager_.SubmitProposal(Proposal(0.1));
    ASSERT_FALSE(resolved.active);
    ASSERT_EQ(resolved.level, 0);
    clock_->AdvanceSeconds(10);
    // The 0.9 at 620 s opens a new row, rec-2, but its first_detected is 610 s (3 * 200 + 10), ten
    // seconds before this raise.
    Decision again = manager_.SubmitProposal(Proposal(0.9));
    EXPECT_TRUE(again.newly_raised);
    EXPECT_EQ(again.record_id, "rec-2");
    auto alarms = manager_.GetActiveAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    // The episode started with the first proposal after the resolution.
    EXPECT_EQ(alarms[0].first_detected, kStart + 610 * kTicksPerSecond);
}

TEST_F(DecisionManagerTest, StaleTracksExpireByTtlOrAfterHalfAnHour) {
    ProposedEvent e = Proposal(0.8);
    e.ttl_seconds = 600;
    manager_.SubmitProposal(e);
    ProposedEvent quiet = Proposal(0.1);
    quiet.metric_name = "temperature";
    // ttl 0 gives this track no time to live of its own; it goes 30 minutes after its last
    // proposal.
    quiet.ttl_seconds = 0;
    manager_.SubmitProposal(quiet);
    ASSERT_EQ(manager_.TrackCount(), 2u);

    // At 599 s both first tracks remain, and other makes a third.
    clock_->AdvanceSeconds(599);
    ProposedEvent other = Proposal(0.1);
    other.component_id = "other";
    other.ttl_seconds = 0;
    manager_.SubmitProposal(other);
    EXPECT_EQ(manager_.TrackCount(), 3u);
    // At 600 s the ttl-600 alarm has reached its limit, and this proposal's expiry pass removes
    // its track.
    clock_->AdvanceSeconds(1);
    manager_.SubmitProposal(other);
    EXPECT_EQ(manager_.TrackCount(), 2u) << "the ttl-600 track goes 600 s after its proposal";
    EXPECT_TRUE(manager_.GetActiveAlarms().empty());

    // 30 * 60 - 600 = 1200 s more brings the clock to 1800 s. The quiet track's only proposal was
    // at 0 s, while other was proposed again at 600 s and stays.
    clock_->AdvanceSeconds(30 * 60 - 600);
    manager_.SubmitProposal(other);
    EXPECT_EQ(manager_.TrackCount(), 1u) << "the ttl-0 track goes 30 min after its last submission";
}

// The proposer that knows the condition says when it still holds and when it is over: a held
// record outlives its time to live, and an ended one is resolved at once, cooldown or not, with
// its cause, and kept as history with the moment it ended.
TEST_F(DecisionManagerTest, HeldRecordsLastAndEndedOnesAreKeptAsHistory) {
    ProposedEvent e = Proposal(0.8);
    e.ttl_seconds = 600;
    ASSERT_EQ(manager_.SubmitProposal(e).level, 2);
    EXPECT_FALSE(manager_.Hold("CPU:cpu0:other")) << "no such record";
    // Thirty holds a minute apart carry the alarm to 1800 s, three times its 600 s time to live.
    // Each hold restarts that time from its own moment.
    for (int i = 0; i < 30; ++i) {
        clock_->AdvanceSeconds(60);
        ASSERT_TRUE(manager_.Hold("CPU:cpu0:usage")) << "minute " << i;
    }
    ASSERT_EQ(manager_.GetActiveAlarms().size(), 1u) << "held for 30 minutes past its first proposal";
    // A hold moves the event's timestamp to now, though not the reading time checked below.
    EXPECT_EQ(manager_.GetActiveAlarms()[0].event.timestamp, clock_->NowTicks());
    EXPECT_EQ(manager_.LevelOf("CPU:cpu0:usage"), 2);

    clock_->AdvanceSeconds(5);
    EXPECT_FALSE(manager_.Resolve("CPU:cpu0:other", "back_to_normal"));
    ASSERT_TRUE(manager_.Resolve("CPU:cpu0:usage", "back_to_normal"));
    // A second resolve finds no raised record under the key.
    EXPECT_FALSE(manager_.Resolve("CPU:cpu0:usage", "back_to_normal")) << "already over";
    EXPECT_TRUE(manager_.GetActiveAlarms().empty());
    EXPECT_EQ(manager_.LevelOf("CPU:cpu0:usage"), 0);
    auto history = manager_.GetResolvedRecords();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, "rec-1");
    EXPECT_EQ(history[0].proposal_key, "CPU:cpu0:usage");
    EXPECT_EQ(history[0].level, 2);
    EXPECT_EQ(history[0].first_detected, kStart);
    // 30 * 60 + 5 = 1805 s after the raise.
    EXPECT_EQ(history[0].resolved_at, kStart + 1805 * kTicksPerSecond);
    EXPECT_EQ(history[0].resolution, "back_to_normal");
    EXPECT_DOUBLE_EQ(history[0].first_value, e.value);
    EXPECT_EQ(history[0].last_reading_at, e.timestamp) << "holding it took no new reading";

    // An early warning that escalated is remembered as the alarm it became; one that expired says so.
    ProposedEvent w = Proposal(0.6);
    w.metric_name = "temperature";
    w.ttl_seconds = 60;
    // Two proposals at 0.6 are needed. The second, 5 s later and restamped, opens level 1 with a
    // 60 s time to live.
    manager_.SubmitProposal(w);
    clock_->AdvanceSeconds(5);
    w.timestamp = clock_->NowTicks();
    ASSERT_EQ(manager_.SubmitProposal(w).level, 1);
    // 61 s later its time is up. GetEarlyWarnings resolves it itself, as expired, with nothing
    // proposed in between.
    clock_->AdvanceSeconds(61);
    EXPECT_TRUE(manager_.GetEarlyWarnings().empty());
    history = manager_.GetResolvedRecords();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].level, 1);
    EXPECT_EQ(history[1].resolution, "expired");
}

// The raised records survive a restart: a manager that takes back what the stopped one saved
// lists them once, under their own ids and episodes; its proposer's next proposal holds the record
// instead of raising a new one, and its end resolves the same record. A restored record that
// nothing confirms ends as expired after its time to live from the restore, whatever the gap.
TEST_F(DecisionManagerTest, HeldRecordsAreTakenBackOnceAfterARestart) {
    // The process fields are set so the test can check they survive the save.
    ProposedEvent alarm = Proposal(0.8, 0, "che_anomaly", 97);
    alarm.ttl_seconds = 120;
    alarm.reason_codes = {"cpu_high"};
    alarm.process_pid = 4242;
    alarm.process_path = "/usr/bin/burner";
    ASSERT_EQ(manager_.SubmitProposal(alarm).record_id, "rec-1");
    ProposedEvent warning = Proposal(0.6);
    warning.metric_name = "temperature";
    warning.ttl_seconds = 120;
    manager_.SubmitProposal(warning);
    clock_->AdvanceSeconds(5);
    warning.timestamp = clock_->NowTicks();
    ASSERT_EQ(manager_.SubmitProposal(warning).record_id, "rec-2");
    ProposedEvent quiet = Proposal(0.1);
    quiet.component_id = "quiet";
    // quiet never raises, so SaveHeld leaves its track out.
    manager_.SubmitProposal(quiet);
    const std::string saved = manager_.SaveHeld();

    // Stopped for longer than the records' time to live.
    clock_->AdvanceSeconds(900);
    CheDecisionManager restarted(clock_);
    restarted.SetRecordIdGenerator([] { return std::string("new-id"); });
    // The restored records must keep their saved ids; the new generator's "new-id" would show if
    // one were issued a fresh one.
    ASSERT_TRUE(restarted.RestoreHeld(saved));
    EXPECT_EQ(restarted.TrackCount(), 2u) << "a track that raised nothing is no record";
    auto alarms = restarted.GetActiveAlarms();
    auto warnings = restarted.GetEarlyWarnings();
    ASSERT_EQ(alarms.size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(alarms[0].id, "rec-1");
    EXPECT_EQ(alarms[0].first_detected, kStart);
    EXPECT_DOUBLE_EQ(alarms[0].first_value, 97);
    EXPECT_EQ(alarms[0].reason_codes, std::vector<std::string>{"cpu_high"});
    EXPECT_EQ(alarms[0].event.process_pid, 4242u);
    EXPECT_EQ(alarms[0].event.process_path, "/usr/bin/burner");
    EXPECT_EQ(warnings[0].id, "rec-2");

    // Taken back twice, or over a record this run raised, nothing doubles or is replaced.
    ASSERT_TRUE(restarted.RestoreHeld(saved));
    EXPECT_EQ(restarted.GetActiveAlarms().size(), 1u);
    EXPECT_EQ(restarted.GetEarlyWarnings().size(), 1u);

    // Restamped 900 s after the save. The restored track answers as a held alarm under its saved
    // id instead of raising a new one.
    alarm.timestamp = clock_->NowTicks();
    const Decision held = restarted.SubmitProposal(alarm);
    EXPECT_TRUE(held.active);
    EXPECT_FALSE(held.newly_raised);
    EXPECT_EQ(held.record_id, "rec-1");
    ASSERT_TRUE(restarted.Resolve(alarm.Key(), "back_to_normal"));
    // 120 s after the restore, the restored warning's time to live (restarted at the restore) is
    // up. The listing ends it as expired at exactly the current tick.
    clock_->AdvanceSeconds(120);
    EXPECT_TRUE(restarted.GetEarlyWarnings().empty()) << "nothing confirmed it within its time to live";
    const auto history = restarted.GetResolvedRecords();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, "rec-1");
    EXPECT_EQ(history[0].resolution, "back_to_normal");
    EXPECT_EQ(history[1].id, "rec-2");
    EXPECT_EQ(history[1].resolution, "expired");
    EXPECT_EQ(history[1].resolved_at, clock_->NowTicks());
}

// A held-records file that is cut short, foreign, of another version or carries trailing bytes is
// refused whole and changes nothing.
TEST_F(DecisionManagerTest, DamagedHeldRecordsAreRefusedWhole) {
    ProposedEvent alarm = Proposal(0.8);
    manager_.SubmitProposal(alarm);
    ProposedEvent other = Proposal(0.9);
    other.component_id = "cpu1";
    manager_.SubmitProposal(other);
    const std::string good = manager_.SaveHeld();
    // Each damaged form is made from the good bytes: the first four replaced, the next four
    // replaced, one byte appended, or the data cut short.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"foreign", "KVUP" + good.substr(4)},
        {"another version", good.substr(0, 4) + std::string("\x02\0\0\0", 4) + good.substr(8)},
        {"trailing byte", good + "x"},
    };
    // Cuts inside the first eight bytes, a little past them, at the middle, and one byte short of
    // the end.
    for (std::size_t cut : {std::size_t{7}, std::size_t{16}, good.size() / 2, good.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        // A fresh manager each time, so a partly applied restore would show as a nonzero track
        // count.
        CheDecisionManager fresh(clock_);
        EXPECT_FALSE(fresh.RestoreHeld(data));
        EXPECT_EQ(fresh.TrackCount(), 0u);
    }
    CheDecisionManager fresh(clock_);
    // The untouched bytes still restore both alarms, so each refusal above comes from its damage
    // alone.
    ASSERT_TRUE(fresh.RestoreHeld(good));
    EXPECT_EQ(fresh.GetActiveAlarms().size(), 2u);
}

// The held-records file carries a checksum: a flipped byte the contents' own checks would take
// (in a summary, a reading, a record id) or a cut is refused whole and logged; a file written
// before the checksum is taken back once and sealed when saved again.
TEST_F(DecisionManagerTest, AHeldRecordsFileWithAFlippedByteIsRefusedWhole) {
    // Collects log output so the refusal message can be checked at the end.
    Korvalis::test_support::LogCapture logs("korvalis-held-", "che_engine");
    ProposedEvent alarm = Proposal(0.8, 0, "che_anomaly", 97);
    alarm.summary = "CPU busy for ten minutes";
    ASSERT_EQ(manager_.SubmitProposal(alarm).record_id, "rec-1");
    testing::TempDir dir;
    const auto file = dir.Path() / CheDecisionManager::kHeldFileName;
    ASSERT_TRUE(manager_.SaveHeldTo(file));
    const std::string good = testing::ReadAll(file.string());
    // The bare SaveHeld bytes. The file that SaveHeldTo writes holds them at its end, after a
    // prefix of at bytes.
    const std::string contents = manager_.SaveHeld();
    ASSERT_GE(good.size(), contents.size());
    const std::size_t at = good.size() - contents.size();
    // Offsets inside the contents, shifted by at into the file: the fifth character of rec-1, the
    // start of the summary text, and, per its label, a byte of the reading 40 bytes further on.
    const std::pair<const char*, std::size_t> flips[] = {
        {"the record id", at + contents.find("rec-1") + 4},
        {"the summary", at + contents.find("ten minutes")},
        {"the reading", at + contents.find("ten minutes") + 40},
    };
    for (const auto& [what, offset] : flips) {
        SCOPED_TRACE(what);
        ASSERT_LT(offset, good.size());
        std::string bad = good;
        // XOR with 0x02 flips one bit of one byte and keeps the file's size.
        bad[offset] = static_cast<char>(bad[offset] ^ 0x02);
        testing::WriteAll(file.string(), bad);
        CheDecisionManager restarted(clock_);
        EXPECT_FALSE(restarted.LoadHeldFrom(file));
        EXPECT_EQ(restarted.TrackCount(), 0u);
    }
    // The file cut three bytes short of its end.
    testing::WriteAll(file.string(), good.substr(0, good.size() - 3));
    CheDecisionManager cut(clock_);
    EXPECT_FALSE(cut.LoadHeldFrom(file));
    EXPECT_TRUE(logs.Contains("refused")) << logs.Text();

    // The contents alone, without the prefix, are accepted as a file from before the checksum.
    testing::WriteAll(file.string(), contents);
    CheDecisionManager older(clock_);
    ASSERT_TRUE(older.LoadHeldFrom(file)) << "a file from before the checksum";
    ASSERT_EQ(older.GetActiveAlarms().size(), 1u);
    EXPECT_EQ(older.GetActiveAlarms()[0].event.summary, alarm.summary);
    // Saving again writes the prefixed form, which a further manager then reads back.
    ASSERT_TRUE(older.SaveHeldTo(file));
    CheDecisionManager sealed(clock_);
    ASSERT_TRUE(sealed.LoadHeldFrom(file));
    EXPECT_EQ(sealed.GetActiveAlarms().size(), 1u);
}

// A record shows the episode's first reading and its newest one with the time it was taken, so
// a page shows it as of the last evidence rather than as first raised.
TEST_F(DecisionManagerTest, RecordsCarryTheFirstAndTheNewestReading) {
    ProposedEvent e = Proposal(0.8, 0, "che_anomaly", 61.5);
    const std::int64_t first_at = e.timestamp;
    ASSERT_EQ(manager_.SubmitProposal(e).level, 2);
    // A second reading 30 s later replaces the newest value and its time. The hold 30 s after that
    // changes neither.
    clock_->AdvanceSeconds(30);
    e.value = 93.25;
    e.timestamp = clock_->NowTicks();
    manager_.SubmitProposal(e);
    const std::int64_t newest_at = e.timestamp;
    clock_->AdvanceSeconds(30);
    ASSERT_TRUE(manager_.Hold("CPU:cpu0:usage"));
    auto alarms = manager_.GetActiveAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_DOUBLE_EQ(alarms[0].first_value, 61.5);
    EXPECT_EQ(alarms[0].first_detected, first_at);
    EXPECT_DOUBLE_EQ(alarms[0].event.value, 93.25);
    EXPECT_EQ(alarms[0].last_reading_at, newest_at) << "a hold moves no reading";
    ASSERT_TRUE(manager_.Resolve("CPU:cpu0:usage", "learned_as_normal"));
    const auto history = manager_.GetResolvedRecords();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_DOUBLE_EQ(history[0].first_value, 61.5);
    EXPECT_EQ(history[0].last_reading_at, newest_at);

    // The next episode of the same track starts from its own first reading.
    clock_->AdvanceSeconds(3600);
    e.value = 70;
    e.timestamp = clock_->NowTicks();
    manager_.SubmitProposal(e);
    alarms = manager_.GetActiveAlarms();
    auto warnings = manager_.GetEarlyWarnings();
    ASSERT_EQ(alarms.size() + warnings.size(), 1u);
    EXPECT_DOUBLE_EQ(alarms.empty() ? warnings[0].first_value : alarms[0].first_value, 70);
}

// A record whose time to live has passed is never listed, whether or not anything was proposed
// since: the listing itself ends it.
TEST_F(DecisionManagerTest, ListingsEndRecordsWhoseTimeIsUp) {
    ProposedEvent e = Proposal(0.8);
    e.ttl_seconds = 600;
    manager_.SubmitProposal(e);
    // 599 s in, one second before the 600 s time to live runs out.
    clock_->AdvanceSeconds(599);
    EXPECT_EQ(manager_.GetActiveAlarms().size(), 1u);
    // At 600 s the listing itself ends the alarm, removes its track and leaves an expired history
    // entry.
    clock_->AdvanceSeconds(1);
    EXPECT_TRUE(manager_.GetActiveAlarms().empty());
    EXPECT_EQ(manager_.TrackCount(), 0u);
    ASSERT_EQ(manager_.GetResolvedRecords().size(), 1u);
    EXPECT_EQ(manager_.GetResolvedRecords()[0].resolution, "expired");
}

TEST_F(DecisionManagerTest, HugeTtlDoesNotOverflowIntoExpiry) {
    ProposedEvent e = Proposal(0.8);
    // A time to live this large must not turn into an expiry that is already past once it is
    // converted to ticks and added to the raise time. The alarm still lists 100000 s later.
    e.ttl_seconds = std::numeric_limits<std::int64_t>::max() / 2;
    manager_.SubmitProposal(e);
    clock_->AdvanceSeconds(100000);
    ProposedEvent other = Proposal(0.1);
    other.component_id = "other";
    manager_.SubmitProposal(other);
    EXPECT_EQ(manager_.GetActiveAlarms().size(), 1u);
}

TEST_F(DecisionManagerTest, BadProposalsAreRefusedOrBounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double value, reference, confidence;
    } refused[] = {
        {"NaN confidence", 50, 0, nan},      {"NaN value", nan, 0, 0.9},
        {"infinite value", inf, 0, 0.9},     {"infinite reference", 50, -inf, 0.9},
        {"infinite confidence", 50, 0, inf},
    };
    for (const auto& c : refused) {
        // Severity 3 raises at any confidence, so each refusal comes from the non-finite number,
        // not from a low score.
        Decision d = manager_.SubmitProposal(Proposal(c.confidence, 3, "che_anomaly", c.value, c.reference));
        EXPECT_FALSE(d.active) << c.name;
        EXPECT_EQ(d.level, 0) << c.name;
    }
    EXPECT_EQ(manager_.TrackCount(), 0u);

    ProposedEvent long_key = Proposal(0.9);
    // A 10 KiB id, far over kMaxKeyPartBytes (256), refuses the whole proposal before any track is
    // made.
    long_key.component_id.assign(10 * 1024, 'x');
    EXPECT_FALSE(manager_.SubmitProposal(long_key).active);
    EXPECT_EQ(manager_.TrackCount(), 0u);

    // Finite extremes are judged; an out-of-range confidence never leaves 0..1 once smoothed.
    ProposedEvent big = Proposal(1e12, 0, "no such category", -1e12, 1e12);
    big.summary.assign(10 * 1024, 's');
    big.evidence = "";
    big.reason_codes.clear();
    // 500 reason codes are cut to kMaxReasonCodes (64), and the 10 KiB summary to at most
    // kMaxTextBytes (4096).
    for (int i = 0; i < 500; ++i) big.reason_codes.push_back("c" + std::to_string(i));
    Decision d = manager_.SubmitProposal(big);
    EXPECT_TRUE(d.active);
    EXPECT_DOUBLE_EQ(d.confidence, 1.0);
    EXPECT_EQ(d.reason_codes.size(), CheDecisionManager::kMaxReasonCodes);
    auto alarms = manager_.GetActiveAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_LE(alarms[0].event.summary.size(), CheDecisionManager::kMaxTextBytes);

    ProposedEvent empty;
    // Confidence 0.9 alone raises this default proposal, all of whose key parts are empty.
    empty.confidence = 0.9;
    EXPECT_TRUE(manager_.SubmitProposal(empty).active) << "an empty key is still one track";
}

TEST(GenerateUuidTextTest, HasTheDashedShape) {
    std::string a = GenerateUuidText();
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Dashes sit at offsets 8, 13, 18 and 23 of the 36 characters, following the 8-4-4-4-12
        // grouping; every other character must be a lower-case hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
        }
    }
    // Two calls giving different text is the only check on randomness.
    EXPECT_NE(a, GenerateUuidText());
}

// ---- persistence into a real alerts table ----

class FakeServices : public IDecisionEngineServices {
  public:
    // Throws while fail is set, so a raise then gets no cause. FakeServices does not override
    // GetMostActiveProcessFor, so that call's default also lands here.
    std::string GetMostActiveProcess() override {
        if (fail) throw std::runtime_error("no process list");
        return process;
    }
    std::string process = "chrome.exe";
    bool fail = false;
};

class FakeAdvice : public ICloudAdvice {
  public:
    // Counts calls and keeps the process name it was given. When answer is set it copies it out
    // and reports success. during_call runs inside the request, while the manager waits on it.
    bool TryFetchAdvice(const ProposedEvent& proposal, const std::string& top, CloudAdvice& out) override {
        ++calls;
        last_top = top;
        if (during_call) during_call();
        if (!answer) return false;
        out = *answer;
        (void)proposal;
        return true;
    }
    std::optional<CloudAdvice> answer;
    std::function<void()> during_call;
    int calls = 0;
    std::string last_top;
};

class FakeProcesses : public Database::AlertProcessSource {
  public:
    // One busy process for the top-process list and none for network or disk. The first
    // persistence test counts the alert_processes row it leaves.
    std::vector<Database::AlertProcessRecord> GetTopProcesses(int, int) override {
        Database::AlertProcessRecord r;
        r.pid = 4242;
        r.name = "chrome.exe";
        r.cpu_percent = 87.5;
        r.memory_mb = 900;
        return {r};
    }
    std::vector<Database::AlertProcessRecord> GetTopNetworkProcesses(int) override { return {}; }
    std::vector<Database::AlertProcessRecord> GetTopDiskProcesses(int) override { return {}; }
};

class DecisionPersistenceTest : public DecisionManagerTest {
  protected:
    void SetUp() override {
        DecisionManagerTest::SetUp();
        // Opens test storage, creates every table and hands the handler to the fixture's manager
        // before any proposal, so the fixture's raises are written. The process source is set on
        // the handler, not on the manager.
        ASSERT_TRUE(storage_.Open());
        ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage_.manager));
        manager_.Initialize(storage_.handler.get());
        manager_.SetEngineServices(&services_);
        storage_.handler->SetHardwareMonitor(&processes_);
    }
    void Drain() {
        // The order matters: the manager must first hand every decision to the write queue, and
        // only then can waiting on the queue see all of them written.
        ASSERT_TRUE(manager_.WaitForPersistence(std::chrono::seconds(10)));
        ASSERT_TRUE(storage_.queue->WaitForDrain(10000));
    }
    std::string Column(const std::string& id, const std::string& column) {
        // Text of one column of the alerts row with this id, as the storage helper returns it; the
        // Sweep test compares a column against <null>.
        return storage_.Text("SELECT " + column + " FROM alerts WHERE alert_id = '" + id + "'");
    }

    Database::testing::Storage storage_{"decisions"};
    FakeServices services_;
    FakeProcesses processes_;
};

TEST_F(DecisionPersistenceTest, RaiseResolveRaiseLeavesTwoEpisodes) {
    // Severity 3 at confidence 0.8 raises an alarm stored as emergency, with value 97.5 over
    // reference 90.
    ProposedEvent e = Proposal(0.8, 3, "che_anomaly", 97.5, 90);
    e.reason_codes = {"cpu_high", "thermal_rise"};
    e.evidence = "seen for 60 s";
    ASSERT_EQ(manager_.SubmitProposal(e).record_id, "rec-1");
    Drain();
    EXPECT_EQ(Column("rec-1", "status"), "active");
    EXPECT_EQ(Column("rec-1", "tier"), "alarm");
    EXPECT_EQ(Column("rec-1", "severity"), "emergency");
    EXPECT_EQ(Column("rec-1", "alert_type"), "anomaly");
    // Stored times are whole seconds, so kStart and its 600 s cooldown end are divided by
    // kTicksPerSecond.
    EXPECT_EQ(Column("rec-1", "timestamp"), std::to_string(kStart / kTicksPerSecond));
    EXPECT_EQ(Column("rec-1", "cooling_until"), std::to_string(kStart / kTicksPerSecond + 600));
    EXPECT_EQ(Column("rec-1", "proposal_key"), "CPU:cpu0:usage");
    EXPECT_EQ(Column("rec-1", "reason_codes"), "cpu_high,thermal_rise");
    EXPECT_EQ(Column("rec-1", "title"), "CPU busy");
    // Technical details join the metric, value, reference, units, severity, cause process and
    // reason codes. The codes are joined by | here but by a comma in the reason_codes column.
    EXPECT_EQ(Column("rec-1", "technical_details"),
              "metric=usage, value=97.5, reference=90, units=%, severity=3, cause_process=chrome.exe, "
              "reasons=cpu_high|thermal_rise");
    const std::string description = Column("rec-1", "description");
    // The description opens with an effect line, giving value and reference to two decimals, and a
    // cause line naming the fake services' process. The evidence text follows later.
    EXPECT_EQ(description.rfind("Effect: CPU usage is 97.50 % (threshold ~90.00 %).\n"
                                "Cause: likely driven by process 'chrome.exe'.\n",
                                0),
              0u)
        << description;
    EXPECT_NE(description.find("\nseen for 60 s"), std::string::npos);
    // No advice source is set, so the local English and Greek texts are written.
    EXPECT_EQ(Column("rec-1", "recommended_action").rfind("EN: Possible solution: ", 0), 0u);
    EXPECT_NE(Column("rec-1", "recommended_action").find("\nEL: Πιθανή λύση: "), std::string::npos);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alert_processes WHERE alert_id = 'rec-1'"), 1)
        << "the busiest processes are captured with the raise";

    // Lows at 200, 400 and 600 s and one at 601 s end the alarm. The notes join the cause and the
    // tier's resolution label.
    for (int i = 0; i < 3; ++i) {
        clock_->AdvanceSeconds(200);
        manager_.SubmitProposal(Proposal(0.2, 0, "che_anomaly", 50, 90));
    }
    clock_->AdvanceSeconds(1);
    ASSERT_EQ(manager_.SubmitProposal(Proposal(0.2, 0, "che_anomaly", 50, 90)).level, 0);
    Drain();
    EXPECT_EQ(Column("rec-1", "status"), "resolved");
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "alarm_resolved [alarm_resolved]");

    clock_->AdvanceSeconds(5);
    // Severity 1 at 0.9 raises the second episode's alarm, stored as critical in a second row,
    // while the first row stays resolved.
    Decision again = manager_.SubmitProposal(Proposal(0.9, 1, "che_anomaly", 99, 90));
    ASSERT_EQ(again.record_id, "rec-2");
    Drain();
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts"), 2);
    EXPECT_EQ(Column("rec-1", "status"), "resolved") << "the first episode keeps its resolution";
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "alarm_resolved [alarm_resolved]");
    EXPECT_EQ(Column("rec-2", "status"), "active");
    EXPECT_EQ(Column("rec-2", "severity"), "critical");
}

// The cause is named once when a level is raised; a later process list changes neither the
// records nor the row of that episode.
TEST_F(DecisionPersistenceTest, RecordsKeepTheCauseTheyWereRaisedWith) {
    const std::string cause = "Cause: likely driven by process 'chrome.exe'.";
    ASSERT_EQ(manager_.SubmitProposal(Proposal(0.8, 3, "che_anomaly", 97.5, 90)).record_id, "rec-1");
    // The busiest process changes after the raise. The later proposals at the same level must not
    // rename the cause in the listing or in the row.
    services_.process = "backup.exe";
    for (int i = 0; i < 3; ++i) {
        clock_->AdvanceSeconds(5);
        manager_.SubmitProposal(Proposal(0.9, 3, "che_anomaly", 98, 90));
    }
    Drain();
    auto alarms = manager_.GetActiveAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].cause_process, "chrome.exe");
    EXPECT_NE(Column("rec-1", "description").find(cause), std::string::npos)
        << Column("rec-1", "description");
    EXPECT_NE(Column("rec-1", "technical_details").find("cause_process=chrome.exe"), std::string::npos);

    // A failing process list leaves the cause unknown rather than stale.
    ProposedEvent other = Proposal(0.8, 3, "che_anomaly", 97.5, 90);
    other.component_id = "cpu1";
    // The process list throws only while the second track raises, so rec-2 gets an empty cause and
    // rec-1 keeps its own.
    services_.fail = true;
    ASSERT_EQ(manager_.SubmitProposal(other).record_id, "rec-2");
    services_.fail = false;
    Drain();
    for (const auto& a : manager_.GetActiveAlarms())
        EXPECT_EQ(a.cause_process, a.id == "rec-1" ? "chrome.exe" : "") << a.id;

    // A new episode names its own cause.
    clock_->AdvanceSeconds(4000);
    for (int i = 0; i < 4; ++i) {
        clock_->AdvanceSeconds(1);
        manager_.SubmitProposal(Proposal(0.1));
    }
    const Decision again = manager_.SubmitProposal(Proposal(0.9, 3, "che_anomaly", 99, 90));
    ASSERT_TRUE(again.newly_raised);
    alarms = manager_.GetActiveAlarms();
    auto it = std::find_if(alarms.begin(), alarms.end(),
                           [&](const AlarmRecord& a) { return a.id == again.record_id; });
    ASSERT_NE(it, alarms.end());
    EXPECT_EQ(it->cause_process, "backup.exe");

    // A process's own finding names that process, not whichever is busiest.
    ProposedEvent process = Proposal(0.8, 3, "che_anomaly", 97.5, 90);
    // With component type Process the cause is the component id, not the name the services give.
    process.component_type = "Process";
    process.component_id = "cc1plus";
    const std::string id = manager_.SubmitProposal(process).record_id;
    ASSERT_FALSE(id.empty());
    Drain();
    EXPECT_NE(Column(id, "description").find("Cause: likely driven by process 'cc1plus'."), std::string::npos)
        << Column(id, "description");
}

// Alarm rows SQLite refuses (a read-only connection here) are failed writes under their label.
TEST_F(DecisionPersistenceTest, AlarmRowsThatCannotBeWrittenAreFailedWrites) {
    Korvalis::test_support::LogCapture logs("korvalis-decisions-", "database");
    // query_only makes the connection refuse writes, so every write the manager queues fails and
    // is counted.
    ASSERT_TRUE(storage_.manager->ExecuteSQL("PRAGMA query_only = ON"));
    ProposedEvent e = Proposal(0.8, 3, "che_anomaly", 97.5, 90);
    e.ttl_seconds = 60;
    ASSERT_EQ(manager_.SubmitProposal(e).record_id, "rec-1");
    Drain();
    // The raise is one failed write, labelled CHE:PersistAlert.
    EXPECT_EQ(storage_.queue->FailedCount(), 1u);
    EXPECT_TRUE(logs.Contains("Write failed (CHE:PersistAlert)")) << logs.Text();
    // Its expiry writes the resolution and the ended record.
    clock_->AdvanceSeconds(60);
    // 60 s later a proposal on another key expires the alarm. That queues two more writes, the
    // row's resolution and the ended record, for 3 failures in total and none processed.
    ProposedEvent other = Proposal(0.1);
    other.component_id = "other";
    manager_.SubmitProposal(other);
    Drain();
    EXPECT_EQ(storage_.queue->FailedCount(), 3u);
    EXPECT_TRUE(logs.Contains("Write failed (CHE:ResolveAlert)")) << logs.Text();
    EXPECT_TRUE(logs.Contains("Write failed (CHE:StoreEndedRecord)")) << logs.Text();
    EXPECT_EQ(storage_.queue->ProcessedCount(), 0u);
}

TEST_F(DecisionPersistenceTest, EarlyWarningRowAndItsExpiry) {
    // A failing process list leaves no cause process in the row.
    services_.fail = true;
    // Severity 1 at 0.6: two proposals 5 s apart open the early warning, stored with severity
    // warning.
    ProposedEvent e = Proposal(0.6, 1);
    e.ttl_seconds = 60;
    manager_.SubmitProposal(e);
    clock_->AdvanceSeconds(5);
    e.timestamp = clock_->NowTicks();
    ASSERT_EQ(manager_.SubmitProposal(e).level, 1);
    Drain();
    EXPECT_EQ(Column("rec-1", "tier"), "early_warning");
    EXPECT_EQ(Column("rec-1", "severity"), "warning");
    EXPECT_EQ(Column("rec-1", "technical_details"), "metric=usage, value=50, reference=0, units=%")
        << "no severity and no cause process in an early warning without a process";

    // After its 60 s time to live, a proposal on another key expires it. The notes carry expired
    // and the warning's resolution label.
    clock_->AdvanceSeconds(60);
    ProposedEvent other = Proposal(0.1);
    other.component_id = "other";
    manager_.SubmitProposal(other);
    Drain();
    EXPECT_EQ(Column("rec-1", "status"), "resolved");
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "expired [warning_resolved]");
}

// The timer's sweep resolves the row of a record whose time is up even while nothing is proposed
// or read; a condition's end written by its proposer says why it ended.
TEST_F(DecisionPersistenceTest, SweepsAndConditionEndsResolveTheRows) {
    ProposedEvent e = Proposal(0.8);
    e.ttl_seconds = 600;
    ASSERT_EQ(manager_.SubmitProposal(e).record_id, "rec-1");
    ProposedEvent w = Proposal(0.8);
    w.metric_name = "temperature";
    // 0.8 raises an alarm on the temperature metric as well, as rec-2.
    ASSERT_EQ(manager_.SubmitProposal(w).record_id, "rec-2");
    clock_->AdvanceSeconds(60);
    ASSERT_TRUE(manager_.Resolve("CPU:cpu0:temperature", "learned_as_normal"));
    // At 660 s rec-1 is past its 600 s time to live. With no proposal or listing in between, only
    // Sweep can end it.
    clock_->AdvanceSeconds(600);
    manager_.Sweep();
    Drain();
    EXPECT_EQ(Column("rec-1", "status"), "resolved");
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "expired [alarm_resolved]");
    EXPECT_EQ(Column("rec-2", "status"), "resolved");
    EXPECT_EQ(Column("rec-2", "resolution_notes"), "learned_as_normal [alarm_resolved]");
    EXPECT_NE(Column("rec-2", "resolved_at"), "<null>");
}

// Tracks live in memory: after a restart no track owns the rows raised before it, so a new
// manager resolves them as expired when it is handed the storage; the alerts table and the
// listings then agree. Rows of other producers and rows a live track owns are left alone.
TEST_F(DecisionPersistenceTest, RowsOfAnEarlierRunAreResolvedAtStart) {
    ProposedEvent alarm = Proposal(0.8);
    ProposedEvent warning = Proposal(0.6);
    warning.component_id = "cpu1";
    ASSERT_EQ(manager_.SubmitProposal(alarm).level, 2);
    manager_.SubmitProposal(warning);
    clock_->AdvanceSeconds(5);
    warning.timestamp = clock_->NowTicks();
    ASSERT_EQ(manager_.SubmitProposal(warning).level, 1);
    Drain();
    // A row of another producer. Resolving orphaned rows must skip it because its id belongs to no
    // CHE record.
    ASSERT_TRUE(storage_.handler
                    ->ExecuteSQL("INSERT INTO alerts (alert_id, timestamp, component_type, component_id, "
                                 "alert_type, severity, title, status) VALUES ('smart-1', 1, 'Disk', 'sda', "
                                 "'hardware', 'warning', 'SMART', 'active')")
                    .success);
    // The same manager handed the storage again keeps what its own tracks own.
    manager_.Initialize(storage_.handler.get());
    Drain();
    EXPECT_EQ(Column("rec-1", "status"), "active");
    EXPECT_EQ(Column("rec-2", "status"), "active");

    // A manager with no tracks finds rec-1 and rec-2 owned by none, so handing it the storage
    // resolves both as expired.
    CheDecisionManager restarted(clock_);
    restarted.Initialize(storage_.handler.get());
    Drain();
    EXPECT_EQ(Column("rec-1", "status"), "resolved");
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "expired [alarm_resolved]");
    EXPECT_EQ(Column("rec-2", "status"), "resolved");
    EXPECT_EQ(Column("rec-2", "resolution_notes"), "expired [warning_resolved]");
    EXPECT_EQ(Column("smart-1", "status"), "active");
    // The only active row left is the other producer's.
    std::vector<Database::Alert> active;
    ASSERT_TRUE(storage_.handler->QueryActiveAlerts(active).success);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].alert_id, "smart-1");
    EXPECT_TRUE(restarted.GetActiveAlarms().empty());
    EXPECT_TRUE(restarted.GetEarlyWarnings().empty());
    // They are listed as ended, by this run and the next.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        CheDecisionManager next(clock_);
        CheDecisionManager& m = run == 0 ? restarted : next;
        if (run == 1) next.Initialize(storage_.handler.get());
        const auto history = m.GetResolvedRecords();
        ASSERT_EQ(history.size(), 2u);
        for (const auto& r : history) {
            EXPECT_EQ(r.resolution, "expired");
            EXPECT_EQ(r.level, r.id == "rec-1" ? 2 : 1) << r.id;
            EXPECT_EQ(r.event.metric_name, "usage");
            EXPECT_EQ(r.event.units, "%");
            EXPECT_EQ(r.event.summary, "CPU busy");
        }
    }
}

// A record raised before a restart and taken back keeps its row active (no other row is made for
// it), and its end resolves that row.
TEST_F(DecisionPersistenceTest, AHeldRecordKeepsItsRowAcrossARestart) {
    ASSERT_EQ(manager_.SubmitProposal(Proposal(0.8)).record_id, "rec-1");
    Drain();
    // Saved after the row is written, then restored before Initialize. The restored track thus
    // owns rec-1, and Initialize leaves that row active.
    const std::string saved = manager_.SaveHeld();

    CheDecisionManager restarted(clock_);
    restarted.SetRecordIdGenerator([] { return std::string("new-id"); });
    ASSERT_TRUE(restarted.RestoreHeld(saved));
    restarted.Initialize(storage_.handler.get());
    Drain();
    ASSERT_TRUE(restarted.WaitForPersistence(std::chrono::seconds(10)));
    EXPECT_EQ(Column("rec-1", "status"), "active");
    // 700 s later, still within the 3600 s time to live restarted at the restore, a 0.8 proposal
    // holds the restored alarm. The resolve then closes the one existing row.
    clock_->AdvanceSeconds(700);
    EXPECT_FALSE(restarted.SubmitProposal(Proposal(0.8)).newly_raised);
    ASSERT_TRUE(restarted.Resolve("CPU:cpu0:usage", "back_to_normal"));
    ASSERT_TRUE(restarted.WaitForPersistence(std::chrono::seconds(10)));
    Drain();
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts"), 1);
    EXPECT_EQ(Column("rec-1", "status"), "resolved");
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "back_to_normal [alarm_resolved]");
}

// A run that stopped without its final save leaves held records saved before they ended: the
// next run does not take back one that storage lists as ended.
TEST_F(DecisionPersistenceTest, ARecordThatEndedAfterItsSaveIsNotTakenBack) {
    ASSERT_EQ(manager_.SubmitProposal(Proposal(0.8)).record_id, "rec-1");
    // Saved while rec-1 is raised and resolved 30 s later, as if the run stopped before saving
    // again.
    const std::string saved = manager_.SaveHeld();
    clock_->AdvanceSeconds(30);
    ASSERT_TRUE(manager_.Resolve("CPU:cpu0:usage", "back_to_normal"));
    Drain();

    CheDecisionManager restarted(clock_);
    ASSERT_TRUE(restarted.RestoreHeld(saved));
    // Initialize finds rec-1 already ended in stored history and drops the restored track, so
    // rec-1 is listed only as history, with the resolution storage gave it.
    restarted.Initialize(storage_.handler.get());
    EXPECT_TRUE(restarted.GetActiveAlarms().empty());
    EXPECT_EQ(restarted.TrackCount(), 0u);
    const auto history = restarted.GetResolvedRecords();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, "rec-1");
    EXPECT_EQ(history[0].resolution, "back_to_normal");
}

// Ended records are stored as they end and listed again after a restart, with everything the
// listing shows; what is stored stays bounded to the newest kMaxHistory and to the retention
// period however many records end.
TEST_F(DecisionPersistenceTest, EndedRecordsOutliveARestartAndStayBounded) {
    ProposedEvent e = Proposal(0.8, 3, "che_anomaly", 97.5, 90);
    e.reason_codes = {"cpu_high", "saturation"};
    // Evidence with double quotes and an apostrophe, and a path with an apostrophe, check that
    // stored text comes back unchanged.
    e.evidence = "At or beyond 97 % for \"2 min\"; it's held";
    e.process_pid = 77;
    e.process_user = "alice";
    e.process_path = "/opt/o'brien/tool";
    ASSERT_EQ(manager_.SubmitProposal(e).record_id, "rec-1");
    clock_->AdvanceSeconds(30);
    ASSERT_TRUE(manager_.Resolve(e.Key(), "back_to_normal"));
    Drain();
    const ResolvedRecord before = manager_.GetResolvedRecords().at(0);

    CheDecisionManager restarted(clock_);
    // A fresh manager reads the history from storage on Initialize; each field below must match
    // what the first manager listed.
    restarted.Initialize(storage_.handler.get());
    auto history = restarted.GetResolvedRecords();
    ASSERT_EQ(history.size(), 1u);
    const ResolvedRecord& after = history[0];
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.proposal_key, before.proposal_key);
    EXPECT_EQ(after.level, 2);
    EXPECT_EQ(after.resolution, "back_to_normal");
    EXPECT_DOUBLE_EQ(after.confidence, before.confidence);
    EXPECT_EQ(after.first_detected, before.first_detected);
    EXPECT_EQ(after.last_updated, before.last_updated);
    EXPECT_EQ(after.resolved_at, before.resolved_at);
    EXPECT_DOUBLE_EQ(after.first_value, 97.5);
    EXPECT_EQ(after.last_reading_at, before.last_reading_at);
    // The cause named at the raise is stored with the history.
    EXPECT_EQ(after.cause_process, "chrome.exe");
    EXPECT_EQ(after.reason_codes, before.reason_codes);
    EXPECT_EQ(after.event.Key(), e.Key());
    EXPECT_EQ(after.event.category, "che_anomaly");
    EXPECT_EQ(after.event.units, "%");
    EXPECT_DOUBLE_EQ(after.event.reference, 90);
    EXPECT_EQ(after.event.severity, 3);
    EXPECT_EQ(after.event.summary, "CPU busy");
    EXPECT_EQ(after.event.evidence, e.evidence);
    EXPECT_EQ(after.event.reason_codes, e.reason_codes);
    EXPECT_EQ(after.event.timestamp, before.event.timestamp);
    EXPECT_EQ(after.event.process_pid, 77u);
    EXPECT_EQ(after.event.process_user, "alice");
    EXPECT_EQ(after.event.process_path, "/opt/o'brien/tool");

    // Many more records end than are kept.
    const std::size_t many = CheDecisionManager::kMaxHistory + 50;
    for (std::size_t i = 0; i < many; ++i) {
        ProposedEvent p = Proposal(0.9);
        p.component_id = "dev" + std::to_string(i);
        manager_.SubmitProposal(p);
        clock_->AdvanceSeconds(1);
        ASSERT_TRUE(manager_.Resolve(p.Key(), "back_to_normal"));
    }
    Drain();
    // Storage keeps the newest 200, so rec-1, the oldest, is gone.
    const auto kept = static_cast<std::int64_t>(CheDecisionManager::kMaxHistory);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM che_decision_history"), kept);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM che_decision_history WHERE record_id = 'rec-1'"), 0)
        << "the oldest went first";
    CheDecisionManager later(clock_);
    later.Initialize(storage_.handler.get());
    history = later.GetResolvedRecords();
    ASSERT_EQ(history.size(), CheDecisionManager::kMaxHistory);
    EXPECT_EQ(history.back().proposal_key, "CPU:dev" + std::to_string(many - 1) + ":usage");
    EXPECT_TRUE(std::is_sorted(history.begin(), history.end(),
                               [](const auto& a, const auto& b) { return a.resolved_at < b.resolved_at; }));

    // Past the retention period, what ended before it is neither listed nor kept.
    clock_->AdvanceSeconds(CheDecisionManager::kHistoryRetentionSeconds + 1);
    CheDecisionManager month_later(clock_);
    month_later.Initialize(storage_.handler.get());
    EXPECT_TRUE(month_later.GetResolvedRecords().empty());
    ProposedEvent last = Proposal(0.9);
    last.component_id = "last";
    month_later.SubmitProposal(last);
    ASSERT_TRUE(month_later.Resolve(last.Key(), "back_to_normal"));
    ASSERT_TRUE(month_later.WaitForPersistence(std::chrono::seconds(10)));
    Drain();
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM che_decision_history"), 1);
    EXPECT_EQ(month_later.GetResolvedRecords().size(), 1u);
}

// Stored severity by tier and proposal severity: an alarm stores critical at 0 or 2 and emergency
// at 3; an early warning stores warning at 1, info at 0 and critical at 2.
TEST_F(DecisionPersistenceTest, SeverityTextsOfRaises) {
    struct Case {
        double confidence;
        int severity;
        int proposals;  // 1 raises an alarm at 0.8, 2 raise an early warning at 0.6
        const char* stored;
    } cases[] = {
        {0.8, 2, 1, "critical"}, {0.8, 0, 1, "critical"}, {0.8, 3, 1, "emergency"},
        {0.6, 1, 2, "warning"},  {0.6, 0, 2, "info"},     {0.6, 2, 2, "critical"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        ProposedEvent e = Proposal(c.confidence, c.severity);
        // Its own key per case, so each case raises afresh.
        e.component_id = "dev" + std::to_string(n);
        Decision d;
        // The same event, unstamped, is proposed once or twice; two 0.6 proposals open the early
        // warning.
        for (int i = 0; i < c.proposals; ++i) d = manager_.SubmitProposal(e);
        ASSERT_TRUE(d.newly_raised);
        Drain();
        EXPECT_EQ(Column(d.record_id, "severity"), c.stored) << n;
    }
}

TEST_F(DecisionPersistenceTest, CloudAdviceTextsAndThresholds) {
    FakeAdvice advice;
    // With an advice source set, the alerts writes move to the manager's own worker.
    manager_.SetCloudAdvice(&advice);
    // The threshold is stored with one decimal. Warn 75 below reference 80 replaces it; warn 90
    // above a nonzero 80 leaves 80; with reference 0, warn 90 is taken; a NaN warn is ignored. The
    // action joins the English and Greek texts with a newline and leaves out an empty one.
    struct Case {
        double reference;
        double warn;
        const char* en;
        const char* el;
        const char* threshold;
        const char* action;
    } cases[] = {
        {80, 75, "Do A", "Κάνε Α", "75.0", "Do A\nΚάνε Α"},
        {80, 90, "Do A", "", "80.0", "Do A"},
        {0, 90, "", "Κάνε Α", "90.0", "Κάνε Α"},
        {80, std::numeric_limits<double>::quiet_NaN(), "Do A", "", "80.0", "Do A"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        CloudAdvice answer;
        answer.recommended_action_en = c.en;
        answer.recommended_action_el = c.el;
        answer.warn = c.warn;
        advice.answer = answer;
        ProposedEvent e = Proposal(0.8, 0, "che_anomaly", 85, c.reference);
        e.component_id = "dev" + std::to_string(n);
        std::string id = manager_.SubmitProposal(e).record_id;
        Drain();
        EXPECT_EQ(Column(id, "threshold_value"), c.threshold) << n;
        EXPECT_EQ(Column(id, "recommended_action"), c.action) << n;
    }
    // The request was given the busiest process from the fake services.
    EXPECT_EQ(advice.last_top, "chrome.exe");

    // With no answer, the row gets the local texts.
    advice.answer.reset();
    std::string id = manager_.SubmitProposal(Proposal(0.8)).record_id;
    Drain();
    EXPECT_EQ(Column(id, "recommended_action").rfind("EN: ", 0), 0u) << "no answer: the local texts";
}

TEST_F(DecisionPersistenceTest, AdviceRequestDoesNotHoldTheDecisionLock) {
    FakeAdvice advice;
    std::future_status listing = std::future_status::deferred;
    // Runs inside the advice request. If the request held the decision lock, the listing and
    // proposal on the other thread would stall, and wait_for would time out after 10 s.
    advice.during_call = [&] {
        // Another thread lists and proposes while the advice request is outstanding.
        auto f = std::async(std::launch::async, [&] {
            manager_.GetActiveAlarms();
            ProposedEvent other = Proposal(0.1);
            other.component_id = "other";
            manager_.SubmitProposal(other);
        });
        listing = f.wait_for(std::chrono::seconds(10));
        // Waits for the task even when wait_for timed out, so the task never outlives the locals
        // it captured.
        f.wait();
    };
    manager_.SetCloudAdvice(&advice);
    manager_.SubmitProposal(Proposal(0.8));
    Drain();
    EXPECT_EQ(listing, std::future_status::ready);
    EXPECT_EQ(advice.calls, 1);
}

// Advice that blocks: the first request waits for the test, later ones answer at once.
class BlockingAdvice : public ICloudAdvice {
  public:
    // Only the first call records its thread and waits, up to 10 s, for Release; a wait that ends
    // unreleased sets timed_out_. Every call answers with no advice.
    bool TryFetchAdvice(const ProposedEvent&, const std::string&, CloudAdvice&) override {
        std::unique_lock lock(mutex_);
        ++calls_;
        if (calls_ == 1) {
            thread_ = std::this_thread::get_id();
            cv_.notify_all();
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; }))
                timed_out_ = true;
        }
        return false;
    }
    // Waits up to 10 s for the first request to begin.
    bool WaitEntered() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return calls_ > 0; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::thread::id Thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    bool TimedOut() {
        std::lock_guard lock(mutex_);
        return timed_out_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool released_ = false, timed_out_ = false;
    std::thread::id thread_;
};

TEST_F(DecisionPersistenceTest, ProposingNeverWaitsForAdviceAndWritesKeepDecisionOrder) {
    BlockingAdvice advice;
    manager_.SetCloudAdvice(&advice);
    ASSERT_EQ(manager_.SubmitProposal(Proposal(0.8)).record_id, "rec-1");
    ASSERT_TRUE(advice.WaitEntered());
    EXPECT_NE(advice.Thread(), std::this_thread::get_id()) << "advice is asked off the proposing thread";

    // While the raise waits for advice, the track is resolved here without waiting.
    clock_->AdvanceSeconds(700);
    Decision last;
    for (int i = 0; i < 3; ++i) last = manager_.SubmitProposal(Proposal(0.1));
    EXPECT_EQ(last.level, 0);
    EXPECT_TRUE(manager_.GetActiveAlarms().empty());
    advice.Release();
    Drain();
    EXPECT_FALSE(advice.TimedOut()) << "a proposal waited for the advice request";
    EXPECT_EQ(Column("rec-1", "status"), "resolved") << "the resolution is written after the raise";
    EXPECT_EQ(Column("rec-1", "resolution_notes"), "alarm_resolved [alarm_resolved]");
}

TEST_F(DecisionPersistenceTest, RaisesBeyondTheAdviceQueueAreWrittenWithoutAdviceAndCounted) {
    BlockingAdvice advice;
    manager_.SetCloudAdvice(&advice);
    // kMaxPendingAdvice + 8 = 40 raises against a limit of 32 waiting for advice, so eight go
    // without it.
    const int raises = static_cast<int>(CheDecisionManager::kMaxPendingAdvice) + 8;
    for (int i = 0; i < raises; ++i) {
        ProposedEvent e = Proposal(0.8);
        e.component_id = "dev" + std::to_string(i);
        ASSERT_TRUE(manager_.SubmitProposal(e).newly_raised) << i;
        // Waiting until the first request blocks makes sure the first raise is on the worker
        // before the rest queue behind it.
        if (i == 0) {
            ASSERT_TRUE(advice.WaitEntered());
        }
    }
    // The first raise is being advised; the queue holds the rest up to its limit.
    EXPECT_EQ(manager_.AdviceSkipped(), 8u);
    advice.Release();
    manager_.Stop();  // returns once the worker has written everything and ended
    Drain();
    EXPECT_FALSE(advice.TimedOut());
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts WHERE status = 'active'"), raises);
    // Each raise either asked for advice or was counted as skipped.
    EXPECT_EQ(advice.Calls() + static_cast<int>(manager_.AdviceSkipped()), raises);
    // The skipped raises are the last eight, rec-33 to rec-40, written with the local texts.
    for (int i = raises - 8; i < raises; ++i)
        EXPECT_EQ(Column("rec-" + std::to_string(i + 1), "recommended_action").rfind("EN: ", 0), 0u)
            << "skipped: the local texts";

    // Stopped, the manager still writes; the next raise starts the worker again.
    ProposedEvent next = Proposal(0.8);
    next.component_id = "after-stop";
    // A raise after Stop starts the worker again and is advised or skipped like the others.
    ASSERT_TRUE(manager_.SubmitProposal(next).newly_raised);
    Drain();
    EXPECT_EQ(advice.Calls() + static_cast<int>(manager_.AdviceSkipped()), raises + 1);
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts WHERE status = 'active'"), raises + 1);
    // Stopped again so the worker ends while the local advice source still exists.
    manager_.Stop();
}

TEST_F(DecisionPersistenceTest, ManyThreadsProposing) {
    std::vector<std::future<void>> workers;
    // Four threads each make 200 proposals over eight keys, every third at 0.9, with listings in
    // between. Afterwards the active rows must match the listed alarms one for one.
    for (int t = 0; t < 4; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 200; ++i) {
                ProposedEvent e = Proposal(i % 3 == 0 ? 0.9 : 0.1);
                e.component_id = "dev" + std::to_string((t + i) % 8);
                manager_.SubmitProposal(e);
                if (i % 50 == 0) manager_.GetEarlyWarnings();
            }
        }));
    }
    for (auto& w : workers) w.get();
    Drain();
    const auto alarms = manager_.GetActiveAlarms();
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts WHERE status = 'active'"),
              static_cast<std::int64_t>(alarms.size()));
    for (const auto& a : alarms) EXPECT_EQ(Column(a.id, "status"), "active") << a.id;
}

TEST_F(DecisionPersistenceTest, WithoutHandlerDecisionsStillHold) {
    // This manager has no handler: it decides as usual but writes nothing. Drain waits on the
    // fixture's manager and queue, after which the alerts table must still be empty.
    CheDecisionManager bare(clock_);
    Decision d = bare.SubmitProposal(Proposal(0.8));
    EXPECT_TRUE(d.active);
    Drain();
    EXPECT_EQ(storage_.Int("SELECT COUNT(*) FROM alerts"), 0);
}

}  // namespace
}  // namespace Korvalis::CHE
