// The condition watch on its own, with the decision records kept by a small fake: bounded figures
// judged by headroom and pace, a jump far from the limit kept an early warning, one record at a
// mark a figure hovers at, and the whole state carried through a save and restore. Every case
// runs over a table of seeds with the same expectation.
#include "Core/che/watch/condition_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "Core/che/common/che_test_support.h"

namespace Korvalis::CHE {
namespace {

constexpr int kSeeds = 12;
const char* const kDisk = "Disk:vda:usage_percent";

// The decision records the watch raises, holds and resolves, one per key, as the decision
// manager keeps them.
struct Records {
    struct Record {
        int level = 0;
        ProposedEvent last;
    };
    std::map<std::string, Record> active;
    std::vector<std::pair<double, ProposedEvent>> raised;    // newly raised, with the level in severity
    std::vector<std::pair<double, ProposedEvent>> proposed;  // every proposal
    std::vector<std::pair<std::string, std::string>> resolved;
    double now = 0;

    WatchServices Services() {
        WatchServices s;
        s.level = [this](const std::string& key) {
            auto it = active.find(key);
            return it == active.end() ? 0 : it->second.level;
        };
        s.hold = [](const std::string&) {};
        s.resolve = [this](const std::string& key, const std::string& why) {
            if (active.erase(key) > 0) resolved.emplace_back(key, why);
        };
        s.propose = [this](const ProposedEvent& e) {
            Decision d;
            const int level = e.confidence >= 0.75 ? 2 : 1;
            proposed.emplace_back(now, e);
            auto& r = active[e.Key()];
            d.newly_raised = level > r.level;
            r.level = std::max(r.level, level);
            r.last = e;
            d.active = true;
            d.level = r.level;
            if (d.newly_raised) {
                ProposedEvent copy = e;
                copy.severity = level;
                raised.emplace_back(now, copy);
            }
            return d;
        };
        s.temperature_marks = [](const std::string& type, const std::string&) {
            // The configured processor threshold; a drive's own warning and critical marks.
            return type == "Disk" ? TemperatureMarks{70, 80} : TemperatureMarks{0, 80};
        };
        s.main_process = [](const std::string& resource) {
            if (resource == "Disk") return std::string("rsync");
            if (resource == "Memory") return std::string("bloat (pid 9)");
            if (resource == "CPU") return std::string("burner (pid 5)");
            return std::string();
        };
        return s;
    }
    int Raises(int level) const {
        return static_cast<int>(std::count_if(raised.begin(), raised.end(),
                                              [&](const auto& r) { return r.second.severity == level; }));
    }
    std::optional<std::pair<double, ProposedEvent>> First(int level) const {
        for (const auto& r : raised)
            if (r.second.severity == level) return r;
        return std::nullopt;
    }
    // The highest level raised from `from` (seconds) on, and its raises, one a line.
    int Highest(double from = 0) const {
        int level = 0;
        for (const auto& [t, e] : raised)
            if (t >= from) level = std::max(level, e.severity);
        return level;
    }
    std::string Describe() const {
        std::string out;
        for (const auto& [t, e] : raised)
            out += "\n  " + std::to_string(static_cast<long long>(t)) + " s level " +
                   std::to_string(e.severity) + " " + e.Key() + ": " + e.summary;
        return out;
    }
};

// A watch fed one reading of one figure every 5 s, with noise of `sd` on each value.
class FigureFeed {
  public:
    FigureFeed(std::string type, std::string id, std::string metric, std::uint32_t seed)
        : watch(records.Services()),
          type_(std::move(type)),
          id_(std::move(id)),
          metric_(std::move(metric)),
          rng_(seed) {}
    void Feed(int n, const std::function<double(int)>& value, double sd) {
        std::normal_distribution<double> noise(0, sd);
        for (int i = 0; i < n; ++i) {
            records.now = t;
            if (before_reading) before_reading(t);
            watch.ObserveFigure(type_, id_, metric_, std::clamp(value(i) + noise(rng_), 0.0, 150.0), t);
            t += 5;
        }
    }
    void Level(int n, double v, double sd) {
        Feed(
            n, [v](int) { return v; }, sd);
    }
    Records records;
    ConditionWatch watch;
    double t = 1000;
    std::function<void(double)> before_reading;
    std::mt19937& Rng() { return rng_; }

  private:
    std::string type_, id_, metric_;
    std::mt19937 rng_;
};

bool Has(const std::vector<std::string>& codes, const char* code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A watch fed one disk reading every 5 s.
class DiskFeed {
  public:
    explicit DiskFeed(std::uint32_t seed) : watch(records.Services()), rng_(seed) {}
    // `n` readings of `value(i)` plus noise of `sd`.
    void Feed(int n, const std::function<double(int)>& value, double sd = 0.05) {
        std::normal_distribution<double> noise(0, sd);
        for (int i = 0; i < n; ++i) {
            records.now = t;
            watch.ObserveFigure("Disk", "vda", "usage_percent",
                                std::clamp(value(i) + noise(rng_), 0.0, 100.0), t);
            t += 5;
        }
    }
    Records records;
    ConditionWatch watch;
    double t = 1000;

  private:
    std::mt19937 rng_;
};

// A disk filling steadily from 55 % to 97 % over three hours: an early warning while it is full
// within a day, an alarm once it is within a few hours and less than a fifth of it is left, both
// with the pace and the time left and naming the writer, and the alarm well before the disk is
// full.
TEST(ConditionWatch, AFillingDiskIsWarnedAndAlarmedByItsPaceBeforeItIsFull) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        DiskFeed f(seed);
        f.Feed(360, [](int) { return 55.0; });
        const double start = f.t;
        const int rows = 3 * 720;
        f.Feed(rows, [&](int i) { return 55.0 + 42.0 * i / rows; });
        const auto warning = f.records.First(1);
        const auto alarm = f.records.First(2);
        ASSERT_TRUE(alarm.has_value());
        // Full in three hours at 14 points an hour: within the alarm's horizon once the pace is
        // known, an alarm as soon as less than a fifth is left, long before the disk is nearly full.
        const double at_alarm = 55.0 + 42.0 * (alarm->first - start) / 5 / rows;
        EXPECT_GE(at_alarm, 100 - watch_limits::kAlarmRoom - 0.5) << alarm->second.summary;
        EXPECT_LT(at_alarm, 100 - watch_limits::kAlarmRoom + 1) << alarm->second.summary;
        EXPECT_NE(alarm->second.summary.find("Disk vda space used rising"), std::string::npos)
            << alarm->second.summary;
        EXPECT_NE(alarm->second.summary.find("points an hour"), std::string::npos);
        EXPECT_NE(alarm->second.summary.find("full in about"), std::string::npos);
        EXPECT_NE(alarm->second.evidence.find("rsync"), std::string::npos) << alarm->second.evidence;
        if (warning) {
            EXPECT_LE(warning->first, alarm->first);
        }
        EXPECT_EQ(f.records.Raises(2), 1) << "one alarm, held to the end";
        EXPECT_TRUE(f.records.active.count(kDisk));
    }
}

// A slow fill with a third of the volume left (full in about a day, then in 20 hours) is an early
// warning, never an alarm while hours of headroom remain.
TEST(ConditionWatch, ASlowFillIsAnEarlyWarningOnly) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        DiskFeed f(seed);
        f.Feed(360, [](int) { return 65.0; });
        f.Feed(
            720 * 3, [](int i) { return 65.0 + 1.5 * i / 720; }, 0.02);
        EXPECT_EQ(f.records.Raises(2), 0);
        const auto warning = f.records.First(1);
        ASSERT_TRUE(warning.has_value());
        EXPECT_NE(warning->second.summary.find("full in about"), std::string::npos)
            << warning->second.summary;
    }
}

// Another program writes 8 % of the volume in two minutes, far from the limit: at most an early
// warning, saying how much and how fast; never an alarm.
TEST(ConditionWatch, AJumpFarFromTheLimitIsAnEarlyWarningAtMost) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        DiskFeed f(seed);
        f.Feed(360, [](int) { return 27.0; });
        f.Feed(24, [](int i) { return 27.0 + 8.0 * (i + 1) / 24; });
        f.Feed(60, [](int) { return 35.0; });
        EXPECT_EQ(f.records.Raises(2), 0);
        for (const auto& [t, e] : f.records.raised) {
            EXPECT_LT(e.confidence, 0.75);
            EXPECT_EQ(e.summary.find("far from its normal"), std::string::npos) << e.summary;
            if (e.summary.find(" rose ") != std::string::npos) {
                EXPECT_NE(e.evidence.find("points a minute"), std::string::npos) << e.evidence;
            }
        }
    }
}

// A rise out of normal with a fair share of room left says how fast it goes as its readings do:
// a fill creeping 12 points an hour that has just crossed its edge is not 2 points a minute
// because it crossed a minute ago; a jump of 8 points in two minutes is several points a minute.
TEST(ConditionWatch, ARisesPaceIsTheReadingsOwn) {
    const struct {
        const char* name;
        int readings;            // of the rise from 60 % to 60 % + `rise`
        double rise, low, high;  // the pace said, points a minute
    } cases[] = {{"a creeping fill", 180, 3, 0.1, 0.35}, {"a jump", 24, 8, 1, 4.5}};
    for (const auto& c : cases)
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            DiskFeed f(seed);
            f.Feed(360, [](int) { return 60.0; });
            f.Feed(c.readings, [&](int i) { return 60.0 + c.rise * (i + 1) / c.readings; });
            f.Feed(12, [&](int) { return 60.0 + c.rise; });
            bool seen = false;
            for (const auto& [t, e] : f.records.proposed) {
                const auto at = e.evidence.find(" points a minute");
                if (at == std::string::npos) continue;
                const auto from = e.evidence.rfind(", ", at);
                ASSERT_NE(from, std::string::npos) << e.evidence;
                const double pace = std::stod(e.evidence.substr(from + 2, at - from - 2));
                EXPECT_GE(pace, c.low) << e.evidence;
                EXPECT_LE(pace, c.high) << e.evidence;
                seen = true;
            }
            EXPECT_TRUE(seen) << f.records.Describe();
        }
}

// A volume that reaches its last few percent is an alarm on that reading; hovering at the mark is
// one record, not one per crossing; freeing space ends it after the hold time.
TEST(ConditionWatch, ANearlyFullVolumeIsAnAlarmAtOnceAndOneRecordWhileItHovers) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        DiskFeed f(seed);
        f.Feed(360, [](int) { return 80.0; });
        f.Feed(
            1, [](int) { return 96.0; }, 0);
        ASSERT_EQ(f.records.Raises(2), 1);
        EXPECT_NE(f.records.raised.back().second.summary.find("Disk vda space used nearly full"),
                  std::string::npos)
            << f.records.raised.back().second.summary;
        f.Feed(
            720, [](int) { return 95.0; }, 0.6);
        EXPECT_EQ(f.records.Raises(2), 1);
        EXPECT_TRUE(f.records.resolved.empty());
        f.Feed(60, [](int) { return 70.0; });
        ASSERT_EQ(f.records.resolved.size(), 1u);
        EXPECT_EQ(f.records.resolved[0].second, "back_to_normal");
    }
}

// A figure's memory of its excursions survives a save and restore: a recurring job met three
// times before the restart is familiar on its fourth run after it, where a fresh watch would
// raise it. A damaged or foreign state is refused and leaves the watch as it was.
TEST(ConditionWatch, ARestoredWatchRemembersWhatItHadLearned) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        Records records;
        ConditionWatch before(records.Services());
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, 1.5);
        double t = 0;
        auto feed = [&](ConditionWatch& w, int n, double level) {
            for (int i = 0; i < n; ++i, t += 5) {
                records.now = t;
                w.ObserveFigure("CPU", "Overall", "utilization_percent", level + noise(rng), t);
            }
        };
        feed(before, 200, 10);
        for (int run = 0; run < 3; ++run) {
            feed(before, 12, 88);
            feed(before, 168, 10);
        }
        const std::string saved = before.Save(t, 1000);
        ASSERT_FALSE(saved.empty());

        // The other run's clock starts elsewhere; ten minutes passed between save and restore.
        Records after_records;
        ConditionWatch after(after_records.Services());
        const double shift = 5e6;
        ASSERT_TRUE(after.Restore(saved, t + shift, 1000 + 600 * 10'000'000LL));
        EXPECT_EQ(after.FigureCount(), before.FigureCount());
        t += shift + 600;
        records.raised.clear();
        for (int i = 0; i < 12; ++i, t += 5) {
            after_records.now = t;
            after.ObserveFigure("CPU", "Overall", "utilization_percent", 88 + noise(rng), t);
        }
        EXPECT_TRUE(after_records.raised.empty()) << after_records.raised.front().second.summary;

        // A fresh watch raises the same burst.
        Records fresh_records;
        ConditionWatch fresh(fresh_records.Services());
        double u = 0;
        for (int i = 0; i < 200; ++i, u += 5)
            fresh.ObserveFigure("CPU", "Overall", "utilization_percent", 10 + noise(rng), u);
        for (int i = 0; i < 12; ++i, u += 5)
            fresh.ObserveFigure("CPU", "Overall", "utilization_percent", 88 + noise(rng), u);
        EXPECT_FALSE(fresh_records.raised.empty());

        // Damaged: truncated, a flipped count, another file.
        for (const std::string& bad : {saved.substr(0, saved.size() / 2), std::string("not a watch"),
                                       saved.substr(0, 24) + std::string(8, '\xff') + saved.substr(32)}) {
            ConditionWatch other(Records().Services());
            EXPECT_FALSE(other.Restore(bad, 0, 0));
            EXPECT_EQ(other.FigureCount(), 0u);
            EXPECT_TRUE(after.Restore(saved, t, 1000));
            EXPECT_FALSE(after.Restore(bad, t, 1000));
            EXPECT_EQ(after.FigureCount(), before.FigureCount()) << "left as it was";
        }
    }
}

// The file beside the models: written atomically, read back, and a missing one is no state.
TEST(ConditionWatch, TheStateFileRoundTrips) {
    testing::TempDir dir;
    Records records;
    ConditionWatch w(records.Services());
    for (int i = 0; i < 100; ++i) w.ObserveFigure("Memory", "RAM", "utilization_percent", 40, i * 5.0);
    const auto file = dir.Path() / ConditionWatch::kFileName;
    ASSERT_TRUE(w.SaveTo(file, 500, 0));
    ConditionWatch back(records.Services());
    EXPECT_TRUE(back.LoadFrom(file, 500, 0));
    EXPECT_EQ(back.FigureCount(), 1u);
    EXPECT_FALSE(back.LoadFrom(dir.Path() / "missing.dat", 0, 0));
}

// A process's first reading is no finding, however high: its interval may predate the process.
TEST(ConditionWatch, AProcessFirstReadingIsNoFinding) {
    Records records;
    ConditionWatch w(records.Services());
    ProposedEvent report;
    report.component_type = "Process";
    report.component_id = "tool";
    report.metric_name = "cpu_percent";
    w.ObserveProcess({"tool", "/usr/bin/tool", 42}, 100, 0);
    EXPECT_FALSE(w.Judge(report, 0)) << "a report on the first reading";
    w.ObserveProcess({"tool", "/usr/bin/tool", 42}, 100, 5);
    EXPECT_TRUE(records.raised.empty());
    EXPECT_TRUE(w.Judge(report, 5));
    w.ObserveProcess({"tool", "/usr/bin/tool", 42}, 100, 10);
    ASSERT_EQ(records.raised.size(), 1u);
    EXPECT_EQ(records.raised[0].second.process_pid, 42u);
}

// Processes of one name are watched one by one: a report on one instance is confirmed by that
// instance's own load, and the raise names its pid and path, not those of the other instance
// that happened to be read last. Its record ends when it exits, even while the other runs on; a
// pid reused by another program starts afresh.
TEST(ConditionWatch, ProcessesOfOneNameAreWatchedOneByOne) {
    Records records;
    ConditionWatch w(records.Services());
    const ProcessIdentity a{"tool", "/usr/bin/tool", 7}, b{"tool", "/opt/tool/tool", 8};
    for (double t : {0.0, 5.0}) {
        w.ObserveProcess(a, 90, t);
        w.ObserveProcess(b, 90, t);
    }
    EXPECT_EQ(w.ProcessCount(), 2u);
    ProposedEvent report;
    report.component_type = "Process";
    report.component_id = "tool";
    report.metric_name = "cpu_percent";
    report.process_pid = 7;
    ASSERT_TRUE(w.Judge(report, 5));
    records.now = 10;
    w.ObserveProcess(b, 90, 10);
    EXPECT_TRUE(records.raised.empty()) << "the other instance confirmed the report";
    w.ObserveProcess(a, 90, 10);
    ASSERT_EQ(records.raised.size(), 1u);
    EXPECT_EQ(records.raised[0].second.process_pid, 7u);
    EXPECT_EQ(records.raised[0].second.process_path, "/usr/bin/tool");
    Decision d;
    d.active = true;
    d.level = 1;
    w.NoteDecision(records.raised[0].second, d);

    // The reported instance exits; the other keeps its load and raised nothing.
    const std::string key = "Process:tool:cpu_percent";
    double t = 15;
    for (; t <= 10 + FigureWatch::kHoldSeconds + 10; t += 5) {
        w.ObserveProcess(b, 90, t);
        w.EndQuietProcessRecords(t);
    }
    ASSERT_EQ(records.resolved.size(), 1u);
    EXPECT_EQ(records.resolved[0], std::make_pair(key, std::string("process_exited")));

    // Pid 8 reused by another program: its first reading is no finding.
    w.ObserveProcess({"tool", "/home/u/tool", 8}, 100, t);
    report.process_pid = 8;
    EXPECT_FALSE(w.Judge(report, t));
}

// A pid taken by a later run of the same program (same path, another start) or by another
// program is a new process: its first reading is no finding, the report the earlier run had
// gets no confirmation from it, and the earlier run's record ends as that run's exit. The same
// run goes on under its record.
TEST(ConditionWatch, AReusedPidStartsAfresh) {
    const ProcessIdentity earlier{"tool", "/usr/bin/tool", 8, 1000};
    const struct {
        const char* name;
        ProcessIdentity later;
        bool fresh;
    } cases[] = {
        {"another run of the same program", {"tool", "/usr/bin/tool", 8, 2000}, true},
        {"another program", {"tool", "/home/u/tool", 8, 1000}, true},
        {"the same run", {"tool", "/usr/bin/tool", 8, 1000}, false},
        {"the same run, start not known", {"tool", "/usr/bin/tool", 8, 0}, false},
    };
    const std::string key = "Process:tool:cpu_percent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        ConditionWatch w(records.Services());
        ProposedEvent report;
        report.component_type = "Process";
        report.component_id = "tool";
        report.metric_name = "cpu_percent";
        report.process_pid = 8;
        w.ObserveProcess(earlier, 90, 0);
        w.ObserveProcess(earlier, 90, 5);
        ASSERT_TRUE(w.Judge(report, 5));
        records.now = 10;
        w.ObserveProcess(earlier, 90, 10);
        ASSERT_EQ(records.raised.size(), 1u);
        Decision d;
        d.active = true;
        d.level = 1;
        w.NoteDecision(records.raised[0].second, d);

        w.ObserveProcess(c.later, 90, 15);
        EXPECT_EQ(w.Judge(report, 15), !c.fresh) << "a report on the first reading of a new run";
        for (double t = 20; t <= 15 + FigureWatch::kHoldSeconds + 10; t += 5) {
            records.now = t;
            w.ObserveProcess(c.later, 90, t);
            w.EndQuietProcessRecords(t);
        }
        EXPECT_EQ(records.raised.size(), 1u);
        if (c.fresh) {
            ASSERT_EQ(records.resolved.size(), 1u);
            EXPECT_EQ(records.resolved[0], std::make_pair(key, std::string("process_exited")));
        } else {
            EXPECT_TRUE(records.resolved.empty());
            EXPECT_EQ(records.active.count(key), 1u);
        }
    }
}

// The commit charge (sent only where the kernel enforces its limit) is a bounded figure: a steady
// rise is an early warning while it runs out within a day and an alarm within a few hours, with
// the pace, the time left and the holder; nearly no room left is an alarm at once; a jump with
// plenty of room is an early warning at most.
TEST(ConditionWatch, TheCommitChargeIsJudgedByItsRoomAndPace) {
    auto feed = [](std::uint32_t seed, Records& records, ConditionWatch& w, double& t, int n,
                   const std::function<double(int)>& value) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, 0.1);
        for (int i = 0; i < n; ++i, t += 5) {
            records.now = t;
            w.ObserveFigure("Memory", "RAM", "commit_charge_percent", value(i) + noise(rng), t);
        }
    };
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        {
            // 40 % to 85 % over six hours: 7.5 points an hour, out of room in eight hours at first.
            Records records;
            ConditionWatch w(records.Services());
            double t = 1000;
            feed(seed, records, w, t, 360, [](int) { return 40.0; });
            const int rows = 6 * 720;
            feed(seed, records, w, t, rows, [&](int i) { return 40.0 + 45.0 * i / rows; });
            const auto warning = records.First(1);
            const auto alarm = records.First(2);
            ASSERT_TRUE(warning.has_value());
            ASSERT_TRUE(alarm.has_value());
            EXPECT_LT(warning->first, alarm->first);
            EXPECT_EQ(warning->second.Key(), "Memory:RAM:commit_charge_percent");
            EXPECT_EQ(warning->second.summary.rfind("Commit charge rising", 0), 0u)
                << warning->second.summary;
            EXPECT_NE(warning->second.summary.find("points an hour"), std::string::npos);
            EXPECT_NE(warning->second.summary.find("exhausted in about"), std::string::npos);
            EXPECT_NE(warning->second.evidence.find("held by bloat (pid 9)."), std::string::npos)
                << warning->second.evidence;
            // Raised while there is room: before the nearly-exhausted mark.
            EXPECT_LT(alarm->second.value, 100 - watch_limits::kCommitHeadroomAlarm);
        }
        {
            Records records;
            ConditionWatch w(records.Services());
            double t = 1000;
            feed(seed, records, w, t, 360, [](int) { return 60.0; });
            const double from = t;
            feed(seed, records, w, t, 12, [](int) { return 97.0; });
            const auto alarm = records.First(2);
            ASSERT_TRUE(alarm.has_value());
            EXPECT_LE(alarm->first - from, 10);
            EXPECT_EQ(alarm->second.summary.rfind("Commit charge nearly exhausted", 0), 0u)
                << alarm->second.summary;
            EXPECT_NE(alarm->second.evidence.find("held by bloat (pid 9)."), std::string::npos);
        }
        {
            Records records;
            ConditionWatch w(records.Services());
            double t = 1000;
            feed(seed, records, w, t, 360, [](int) { return 40.0; });
            feed(seed, records, w, t, 120, [](int) { return 62.0; });
            EXPECT_EQ(records.Raises(2), 0) << records.First(2)->second.summary;
        }
    }
}

// A machine-wide processor finding names the process that uses most of it; the disk's and
// memory's own names are not used for it.
TEST(ConditionWatch, AProcessorFindingNamesTheProcessUsingMostOfIt) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        Records records;
        ConditionWatch w(records.Services());
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, 1);
        double t = 1000;
        for (int i = 0; i < 200; ++i, t += 5) {
            records.now = t;
            w.ObserveFigure("CPU", "Overall", "utilization_percent", std::clamp(10 + noise(rng), 0.0, 100.0),
                            t);
        }
        for (int i = 0; i < 30; ++i, t += 5) {
            records.now = t;
            w.ObserveFigure("CPU", "Overall", "utilization_percent", std::min(99 + noise(rng), 100.0), t);
        }
        ASSERT_FALSE(records.raised.empty());
        for (const auto& [when, e] : records.raised) {
            EXPECT_EQ(e.Key(), "CPU:Overall:utilization_percent");
            EXPECT_NE(e.evidence.find(" Most of it is used by burner (pid 5)."), std::string::npos)
                << e.evidence;
            EXPECT_EQ(e.evidence.find("bloat"), std::string::npos);
        }
    }
}

// A figure already saturated when the watch starts (every core pinned before the service came up,
// memory held past its mark) is judged against its mark from its first readings: an early warning
// within a minute or so and an alarm once pinned for the alarm's time, saying its normal is not
// known yet and with a cause that claims none; one record throughout.
TEST(ConditionWatch, AFigureSaturatedFromItsFirstReadingIsRaisedWithoutANormal) {
    const struct {
        const char *type, *id, *metric;
        double level, sd;
    } cases[] = {
        {"CPU", "Overall", "utilization_percent", 99.3, 0.3},
        {"GPU", "GPU0", "load_percent", 99, 0.4},
        {"Memory", "RAM", "utilization_percent", 93, 0.3},
    };
    for (const auto& c : cases)
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.type) + " seed " + std::to_string(seed));
            FigureFeed f(c.type, c.id, c.metric, seed);
            const double start = f.t;
            f.Level(12 * 20, c.level, c.sd);
            const auto warning = f.records.First(1);
            const auto alarm = f.records.First(2);
            ASSERT_TRUE(warning.has_value()) << f.records.Describe();
            EXPECT_LE(warning->first - start, 90);
            ASSERT_TRUE(alarm.has_value()) << f.records.Describe();
            EXPECT_LE(alarm->first - start, watch_limits::kSaturatedAlarmSeconds + 60);
            EXPECT_EQ(f.records.Raises(2), 1) << f.records.Describe();
            for (const auto& e : {warning->second, alarm->second}) {
                EXPECT_NE(e.summary.find("saturated"), std::string::npos) << e.summary;
                EXPECT_NE(e.evidence.find("its normal is not known yet"), std::string::npos) << e.evidence;
                EXPECT_TRUE(Has(e.reason_codes, "saturation"));
                EXPECT_TRUE(Has(e.reason_codes, "normal_unknown"));
            }
        }
}

// A saturation record describes readings at its mark: after the load ends, while the minute's
// share has not yet released it, the readings below the mark hold the record and do not rewrite it
// ("saturated: 12.6 %"); and its evidence claims no pinning since the first readings when the
// figure was free before. Both with the normal not known yet and learned.
TEST(ConditionWatch, ASaturationRecordIsNeverRewrittenWithAReadingBelowItsMark) {
    const struct {
        const char* name;
        int quiet;  // readings at 10 % before the load
    } cases[] = {
        {"normal not known yet", 12},
        {"normal learned", 12 * 30},
    };
    for (const auto& c : cases)
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            FigureFeed f("CPU", "Overall", "utilization_percent", seed);
            f.Level(c.quiet, 10, 1);
            f.Level(12 * 4, 99.3, 0.3);
            const auto load_ended = f.t;
            f.Level(12 * 3, 12.6, 1);
            bool saturation_seen = false;
            for (const auto& [when, e] : f.records.proposed) {
                if (!Has(e.reason_codes, "saturation")) continue;
                saturation_seen = true;
                EXPECT_GE(e.value, 97) << when - load_ended << " s after the load: " << e.summary;
                EXPECT_EQ(e.evidence.find("first readings"), std::string::npos) << e.evidence;
            }
            EXPECT_TRUE(saturation_seen) << f.records.Describe();
            // Held, then ended once free: no record outlives the load by more than its hold time.
            EXPECT_TRUE(f.records.active.empty()) << f.records.Describe();
        }
}

// A bounded figure that rises and falls back on its own (a service restarted as its memory grows,
// a log rotated): once it has fallen back from three such rises, its next rises raise nothing,
// however fast they go, until one goes clearly past the highest the earlier ones reached; the
// almost-full mark stays an alarm whatever the history.
TEST(ConditionWatch, RisesThatFallBackOnTheirOwnBecomePartOfTheNormal) {
    const struct {
        const char* name;
        const char *type, *id, *metric;
        double base, top, sd;
        int climb;  // readings
        // Where the last rise goes on to, and what it must raise there.
        double beyond;
        int beyond_level;
    } cases[] = {
        {"memory restarted at the top", "Memory", "RAM", "utilization_percent", 62, 82, 0.3, 1440, 92, 1},
        {"a log rotated", "Disk", "vda", "usage_percent", 80, 84, 0.02, 720, 90, 1},
        {"a log rotated close to full", "Disk", "vda", "usage_percent", 91, 96, 0.02, 720, 96, 2},
    };
    for (const auto& c : cases)
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            FigureFeed f(c.type, c.id, c.metric, seed);
            f.Level(240, c.base, c.sd);
            auto rise = [&](double to, int readings) {
                f.Feed(
                    readings, [&](int i) { return c.base + (to - c.base) * i / readings; }, c.sd);
            };
            double fourth = 0;
            for (int cycle = 1; cycle <= 6; ++cycle) {
                if (cycle == 4) fourth = f.t;
                // Rises of slightly different length and height, each back to the base at once.
                const double jitter = 1 + 0.04 * ((cycle * 7 + static_cast<int>(seed)) % 5 - 2);
                rise(c.base + (c.top - c.base) * jitter, static_cast<int>(c.climb * jitter));
                f.Level(120, c.base, c.sd);
            }
            const bool almost_full = c.top >= 95;
            EXPECT_EQ(f.records.Highest(fourth), almost_full ? 2 : 0)
                << "from the fourth rise on" << f.records.Describe();
            // A rise clearly past the highest before is judged by its pace again, naming the span
            // its pace was taken over.
            const double past = f.t;
            const double pace = (c.top - c.base) / c.climb;
            rise(c.beyond, static_cast<int>((c.beyond - c.base) / pace));
            EXPECT_GE(f.records.Highest(past), c.beyond_level) << f.records.Describe();
            if (!almost_full) {
                ASSERT_FALSE(f.records.raised.empty());
                const ProposedEvent& e = f.records.raised.back().second;
                EXPECT_TRUE(Has(e.reason_codes, "trend_to_exhaustion")) << e.summary;
                EXPECT_NE(e.evidence.find("over the last half hour"), std::string::npos) << e.evidence;
                EXPECT_NE(e.evidence.find("Its earlier rises that fell back on their own reached"),
                          std::string::npos)
                    << e.evidence;
            }
        }
}

// The room left is the floor of caution for a bounded figure: a pace raises an early warning only
// with less than 40 % left and an alarm only with less than 20 % left; a jump with 40 % or more
// left is no finding at all, one with 20 % or more an early warning at most.
TEST(ConditionWatch, TheRoomLeftIsTheFloorOfCaution) {
    const struct {
        const char* name;
        const char *type, *id, *metric;
        double from, to;
        int readings;  // of the rise, then held there for 10 minutes
        int highest;   // the highest level wanted
        bool raised;   // something must be raised
    } cases[] = {
        // A build writing temporary files: 9.7 points an hour, three quarters of the volume left.
        {"a fast fill with most of the room left", "Disk", "vda", "usage_percent", 20, 26.5, 480, 0, false},
        {"a jump of memory with most of the room left", "Memory", "RAM", "utilization_percent", 4.8, 12.7, 72,
         0, false},
        {"a jump of memory with a third left", "Memory", "RAM", "utilization_percent", 40, 67, 24, 1, false},
        // Full in two hours, but 30 % still left: an early warning, not yet an alarm.
        {"a fast fill with a third left", "Disk", "vda", "usage_percent", 55, 70, 720, 1, true},
        {"a fast fill into the last fifth", "Disk", "vda", "usage_percent", 60, 85, 1080, 2, true},
    };
    for (const auto& c : cases)
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            FigureFeed f(c.type, c.id, c.metric, seed);
            f.Level(360, c.from, 0.05);
            f.Feed(
                c.readings, [&](int i) { return c.from + (c.to - c.from) * (i + 1) / c.readings; }, 0.05);
            f.Level(120, c.to, 0.05);
            if (c.raised) {
                EXPECT_EQ(f.records.Highest(), c.highest) << f.records.Describe();
            } else {
                EXPECT_LE(f.records.Highest(), c.highest) << f.records.Describe();
            }
            for (const auto& [t, e] : f.records.raised) {
                const double left = 100 - e.value;
                EXPECT_LT(left, watch_limits::kWarningRoom) << e.summary;
                if (e.severity >= 2) {
                    EXPECT_LT(left, watch_limits::kAlarmRoom + watch_limits::kHeadroomRelease) << e.summary;
                }
            }
        }
}

// A temperature is judged by its climb against its own normal and by its room to its threshold:
// creeping up for hours (a failing fan) is an early warning once it has climbed steadily well past
// its normal, saying its pace in degrees an hour and the time left to the threshold; the
// threshold itself is an alarm; a quick jump far below it (a compile job) is no alarm. A drive's
// warning temperature is an early warning, its critical one an alarm.
TEST(ConditionWatch, ATemperatureIsJudgedByItsClimbAndItsRoomToTheThreshold) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        {
            FigureFeed f("CPU", "Overall", "temperature", seed);
            f.Feed(
                720, [](int i) { return 48 + std::sin(i / 100.0); }, 1);
            const double creep = f.t;
            // 7 °C an hour for three hours: 48 to 69 °C, below the threshold of 80.
            f.Feed(
                3 * 720, [](int i) { return 48 + 7.0 * i / 720; }, 1);
            const auto warning = f.records.First(1);
            ASSERT_TRUE(warning.has_value()) << f.records.Describe();
            EXPECT_LE(warning->first - creep, 2.5 * 3600);
            EXPECT_EQ(f.records.Raises(2), 0) << f.records.Describe();
            // The record says, by now, how fast it climbs and when it reaches the threshold.
            const ProposedEvent& e = f.records.active["CPU:Overall:temperature"].last;
            EXPECT_NE(e.summary.find("°C an hour"), std::string::npos) << e.summary;
            EXPECT_NE(e.summary.find("80.0 °C in about"), std::string::npos) << e.summary;
            EXPECT_TRUE(Has(e.reason_codes, "temperature_creep"));
            // Its normal did not follow the climb.
            EXPECT_NE(e.evidence.find("from a normal of about 4"), std::string::npos) << e.evidence;
            // On to the threshold and past it: an alarm within a couple of minutes of being held there.
            f.Feed(
                720, [](int i) { return std::min(69 + 7.0 * i / 720, 82.0); }, 0.5);
            f.Level(36, 82, 0.5);
            const auto alarm = f.records.First(2);
            ASSERT_TRUE(alarm.has_value()) << f.records.Describe();
            EXPECT_NE(alarm->second.summary.find("threshold 80.0 °C"), std::string::npos)
                << alarm->second.summary;
        }
        {
            FigureFeed f("CPU", "Overall", "temperature", seed);
            f.Level(720, 45, 1);
            f.Level(60, 67, 1);
            EXPECT_EQ(f.records.Raises(2), 0) << "far below the threshold" << f.records.Describe();
        }
        {
            FigureFeed f("Disk", "nvme0n1", "temperature", seed);
            f.Level(720, 40, 0.5);
            const double warm = f.t;
            f.Level(36, 73, 0.5);
            EXPECT_EQ(f.records.Highest(warm), 1) << f.records.Describe();
            const auto& record = f.records.active["Disk:nvme0n1:temperature"].last;
            EXPECT_NE(record.summary.find("warning temperature"), std::string::npos) << record.summary;
            f.Level(36, 83, 0.5);
            EXPECT_EQ(f.records.Highest(warm), 2) << f.records.Describe();
            EXPECT_NE(f.records.raised.back().second.evidence.find("critical temperature of 80.0 °C"),
                      std::string::npos)
                << f.records.raised.back().second.evidence;
        }
    }
}

// A temperature that hovers at its threshold for an hour, dipping under it for minutes at a time,
// is one alarm, not one per dip; once it is clearly below the threshold the alarm ends.
TEST(ConditionWatch, ATemperatureHoveringAtItsThresholdIsOneAlarm) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        FigureFeed f("CPU", "Overall", "temperature", seed);
        // Its normal has come up to just under the threshold (hours of a slow climb).
        f.Level(720, 78.5, 1);
        f.Feed(
            720, [](int i) { return 79.8 + 1.5 * std::sin(i / 30.0); }, 0.5);
        EXPECT_EQ(f.records.Raises(2), 1) << f.records.Describe();
        f.Level(60, 74, 1);
        EXPECT_TRUE(f.records.active.empty()) << f.records.Describe();
        EXPECT_EQ(f.records.Raises(2), 1) << f.records.Describe();
    }
}

// A desktop's processor whose floor rises for good under its usual bursts (a runaway holding one
// core of four) is raised once the floor has stayed up for ten minutes, naming the process that
// holds it; the bursts alone, for two hours, raise no floor finding.
TEST(ConditionWatch, AFloorThatRisesUnderBurstsIsRaisedWithItsHolder) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        FigureFeed f("CPU", "Overall", "utilization_percent", seed);
        std::mt19937& rng = f.Rng();
        std::exponential_distribution<double> gap(1.0 / 48);
        std::uniform_int_distribution<int> length(2, 24);
        std::uniform_real_distribution<double> height(30, 80);
        double floor = 5;
        bool runaway = false;
        f.before_reading = [&](double t) {
            f.watch.ObserveProcess({"editor", "/usr/bin/editor", 12, 0}, 2, t);
            if (runaway) f.watch.ObserveProcess({"runaway", "/usr/bin/runaway", 77, 0}, 25, t);
        };
        auto desktop = [&](double seconds) {
            const double until = f.t + seconds;
            while (f.t < until) {
                const double h = height(rng);
                f.Level(length(rng), std::min(100.0, h + floor - 5), 5);
                f.Level(6 + static_cast<int>(gap(rng)), floor, 1.5);
            }
        };
        desktop(2 * 3600);
        for (const auto& [t, e] : f.records.raised)
            EXPECT_FALSE(Has(e.reason_codes, "floor_rise")) << e.summary;
        const double rise = f.t;
        floor = 30;
        runaway = true;
        desktop(15 * 60);
        // The first proposal of the floor raises the record, or becomes the text of one a burst on
        // top of the floor has just raised.
        std::optional<std::pair<double, ProposedEvent>> found;
        for (const auto& r : f.records.proposed)
            if (r.first >= rise && Has(r.second.reason_codes, "floor_rise")) {
                found = r;
                break;
            }
        ASSERT_TRUE(found.has_value()) << f.records.Describe();
        EXPECT_GE(f.records.active["CPU:Overall:utilization_percent"].level, 1);
        EXPECT_GE(found->first - rise, watch_limits::kFloorSeconds);
        EXPECT_LE(found->first - rise, watch_limits::kFloorSeconds + 180);
        EXPECT_NE(found->second.evidence.find("held by runaway (pid 77, /usr/bin/runaway)"),
                  std::string::npos)
            << found->second.evidence;
    }
}

// A state file of the first version (before the pace over hours, rises that fell back and floors
// were kept) still loads, and what it had learned holds: a job met three times before is familiar.
TEST(ConditionWatch, AStateFileOfTheFirstVersionStillLoads) {
    const FigureTraits plain{1, 97, 0, 3, 0, 20};
    FigureWatch learned(plain);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1.5);
    double t = 0;
    auto feed = [&](int n, double level) {
        for (int i = 0; i < n; ++i, t += 5) learned.Observe(level + noise(rng), t);
    };
    feed(200, 10);
    for (int run = 0; run < 3; ++run) {
        feed(12, 88);
        feed(168, 10);
    }
    ByteWriter state;
    learned.Save(state);
    std::string figure = state.Take();
    // What the second version added at the end of a figure's state, for a figure that keeps no
    // pace, falls or floor: the empty slices, nine numbers, a count, a flag, two counts and two
    // empty lists.
    figure.resize(figure.size() - (8 + 9 * 8 + 4 + 1 + 2 * 8 + 8 + 8));
    ByteWriter v1;
    v1.Put<std::uint32_t>(0x48435757);
    v1.Put<std::uint32_t>(1);
    v1.Put(t);
    v1.Put<std::int64_t>(1000);
    v1.Put<std::uint64_t>(1);
    for (const char* text :
         {"CPU:Overall:utilization_percent", "CPU", "Overall", "utilization_percent", "%", ""})
        v1.PutText(text);
    v1.Put<std::int32_t>(plain.harmful);
    for (double v : {plain.saturation, plain.limit, plain.min_excess, plain.min_share, plain.material_excess,
                     0.0, -1.0, -1.0, t - 5, 0.0, -1.0})
        v1.Put(v);
    for (bool b : {true, false, false, false}) v1.Put(b);
    v1.Put<std::int32_t>(0);
    v1.Put<std::uint32_t>(0);
    std::string file = v1.Take() + figure;
    ByteWriter processes;
    processes.Put<std::uint64_t>(0);
    file += processes.Take();

    Records records;
    ConditionWatch w(records.Services());
    ASSERT_TRUE(w.Restore(file, t, 1000));
    EXPECT_EQ(w.FigureCount(), 1u);
    for (int i = 0; i < 12; ++i, t += 5) {
        records.now = t;
        w.ObserveFigure("CPU", "Overall", "utilization_percent", 88 + noise(rng), t);
    }
    EXPECT_TRUE(records.raised.empty()) << records.Describe();
    // And it is saved in the current version, which loads.
    ConditionWatch again(Records().Services());
    EXPECT_TRUE(again.Restore(w.Save(t, 1000), t, 1000));
    EXPECT_EQ(again.FigureCount(), 1u);
}

TEST(ConditionWatch, FiguresAreNamedAsAUserReadsThem) {
    const struct {
        const char *type, *id, *metric, *name;
    } cases[] = {
        {"Disk", "vda", "usage_percent", "Disk vda space used"},
        {"Memory", "RAM", "utilization_percent", "Memory in use"},
        {"Memory", "RAM", "commit_charge_percent", "Commit charge"},
        {"CPU", "Overall", "utilization_percent", "Processor load"},
        {"CPU", "Overall", "temperature", "Processor temperature"},
        {"GPU", "GPU0", "load_percent", "GPU GPU0 load"},
        {"Network", "eth0", "packet_loss_percent", "Network eth0 packet loss percent"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConditionWatch::DisplayName(c.type, c.id, c.metric), c.name);
}

// Adapters, volumes and processes come and go by the thousand (a container host, a machine that
// mounts and unmounts volumes): the table stays bounded, what is gone makes room, the figures
// that stay keep what they learned, and a figure that appears later is always watched, through
// a save and restore in the middle and while a crowd of adapters is still present.
TEST(ConditionWatch, FiguresThatComeAndGoNeverCrowdOutANewOne) {
    const char* const kAdapterMetrics[] = {"throughput_mbps", "upload_mbps", "download_mbps", "latency_ms"};
    constexpr int kWaves = 60, kAdaptersPerWave = 30, kFeedsPerWave = 36;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        Records records;
        auto watch = std::make_unique<ConditionWatch>(records.Services());
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, 1);
        double t = 1000;
        std::uint32_t next_pid = 1000;
        // One feed: the figures that stay, the wave's adapters, and a few short-lived processes.
        auto feed = [&](int wave, double cpu) {
            records.now = t;
            watch->ObserveFigure("CPU", "Overall", "utilization_percent",
                                 std::clamp(cpu + noise(rng), 0.0, 100.0), t);
            watch->ObserveFigure("Disk", "vda", "usage_percent", 60, t);
            for (int a = 0; wave >= 0 && a < kAdaptersPerWave; ++a)
                for (const char* metric : kAdapterMetrics)
                    watch->ObserveFigure("Network", "veth" + std::to_string(wave) + "_" + std::to_string(a),
                                         metric, std::abs(noise(rng)), t);
            for (int p = 0; p < 3; ++p, ++next_pid)
                watch->ObserveProcess({"job", "/usr/bin/job", next_pid}, 1, t);
            t += 5;
        };
        for (int i = 0; i < 120; ++i) feed(-1, 10);
        for (int wave = 0; wave < kWaves; ++wave) {
            if (wave == kWaves / 2) {
                // A restart in the middle, ten minutes after the save.
                const std::string saved = watch->Save(t, 0);
                watch = std::make_unique<ConditionWatch>(records.Services());
                ASSERT_TRUE(watch->Restore(saved, t + 600, 600 * 10'000'000LL));
                t += 600;
            }
            for (int i = 0; i < kFeedsPerWave; ++i) feed(wave, 10);
            ASSERT_LE(watch->FigureCount(), watch_limits::kMaxWatched);
            ASSERT_LE(watch->ProcessCount(), watch_limits::kMaxWatched);
        }
        // A new volume nearly full, while a crowd of adapters is present: an alarm at once.
        const std::string volume = "Disk:loop0:usage_percent";
        for (int i = 0; i < 6; ++i) {
            watch->ObserveFigure("Disk", "loop0", "usage_percent", 99.4, t);
            feed(kWaves, 10);
        }
        const auto alarm = std::find_if(records.raised.begin(), records.raised.end(),
                                        [&](const auto& r) { return r.second.Key() == volume; });
        ASSERT_NE(alarm, records.raised.end()) << "the new volume is watched";
        EXPECT_EQ(alarm->second.severity, 2);
        // The processor stayed watched through the churn: its learned normal makes a jump a finding.
        const std::size_t before = records.raised.size();
        for (int i = 0; i < 12; ++i) feed(kWaves, 90);
        EXPECT_TRUE(
            std::any_of(records.raised.begin() + static_cast<std::ptrdiff_t>(before), records.raised.end(),
                        [](const auto& r) { return r.second.Key() == "CPU:Overall:utilization_percent"; }))
            << "the processor's normal was lost in the churn";
    }
}

// The state file carries a checksum: a flipped byte anywhere (in a saved time or a name, which
// the contents' own checks would take), a cut or a grown file is refused whole and leaves the
// watch as it was. A file written before the checksum loads once and is sealed when saved again.
TEST(ConditionWatch, ADamagedStateFileIsRefusedWhole) {
    testing::PinEnvironment();
    testing::TempDir dir;
    Records records;
    ConditionWatch w(records.Services());
    for (int i = 0; i < 100; ++i) {
        w.ObserveFigure("Memory", "RAM", "utilization_percent", 40 + i % 3, i * 5.0);
        w.ObserveProcess({"tool", "/usr/bin/tool", 42}, 5 + i % 2, i * 5.0);
    }
    const auto file = dir.Path() / ConditionWatch::kFileName;
    ASSERT_TRUE(w.SaveTo(file, 500, 0));
    const std::string good = testing::ReadAll(file.string());
    const std::string contents = w.Save(500, 0);
    ASSERT_GE(good.size(), contents.size());
    const std::size_t at = good.size() - contents.size();
    const std::size_t name = contents.find("tool");
    ASSERT_NE(name, std::string::npos);
    struct Case {
        std::string name;
        std::string data;
    };
    std::vector<Case> cases;
    const std::pair<const char*, std::size_t> flips[] = {{"the checksum", at / 2},
                                                         {"the saved time", at + 8},
                                                         {"a process name", at + name},
                                                         {"the last byte", good.size() - 1}};
    for (const auto& [what, offset] : flips) {
        std::string bad = good;
        bad[offset] = static_cast<char>(bad[offset] ^ 0x04);
        cases.push_back({std::string("flip in ") + what, bad});
    }
    cases.push_back({"cut short", good.substr(0, good.size() - 9)});
    cases.push_back({"a byte more", good + '\0'});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WriteAll(file.string(), c.data);
        ConditionWatch fresh(records.Services());
        EXPECT_FALSE(fresh.LoadFrom(file, 500, 0));
        EXPECT_EQ(fresh.FigureCount(), 0u);
        ConditionWatch loaded(records.Services());
        testing::WriteAll(file.string(), good);
        ASSERT_TRUE(loaded.LoadFrom(file, 500, 0));
        testing::WriteAll(file.string(), c.data);
        EXPECT_FALSE(loaded.LoadFrom(file, 500, 0));
        EXPECT_EQ(loaded.FigureCount(), 1u) << "left as it was";
        EXPECT_EQ(loaded.ProcessCount(), 1u);
    }

    testing::WriteAll(file.string(), contents);
    ConditionWatch older(records.Services());
    ASSERT_TRUE(older.LoadFrom(file, 500, 0)) << "a file from before the checksum";
    EXPECT_EQ(older.FigureCount(), 1u);
    ASSERT_TRUE(older.SaveTo(file, 500, 0));
    EXPECT_EQ(testing::ReadAll(file.string()), good) << "sealed when saved again";
}

// Ended runs of a program whose records were still raised are kept apart from every live
// instance across a restore, each under its own key: folded into the bare name they would be
// taken for a live process of that name, and two of them would become one.
TEST(ConditionWatch, EndedRunsStayApartAcrossARestore) {
    Records records;
    ConditionWatch w(records.Services());
    ProposedEvent report;
    report.component_type = "Process";
    report.component_id = "tool";
    report.metric_name = "cpu_percent";
    report.process_pid = 8;
    double t = 0;
    // Three runs of one program take pid 8 in turn; the first two raise a record each.
    for (std::uint64_t start : {1000, 2000, 3000}) {
        const ProcessIdentity run{"tool", "/usr/bin/tool", 8, start};
        w.ObserveProcess(run, 90, t);
        w.ObserveProcess(run, 90, t + 5);
        ASSERT_TRUE(w.Judge(report, t + 5));
        records.now = t + 10;
        w.ObserveProcess(run, 90, t + 10);
        if (start != 3000) {
            ASSERT_FALSE(records.raised.empty());
            Decision d;
            d.active = true;
            d.level = 1;
            w.NoteDecision(records.raised.back().second, d);
        }
        t += 15;
    }
    ASSERT_EQ(w.ProcessCount(), 3u) << "the live run and two ended ones";
    ConditionWatch back(records.Services());
    ASSERT_TRUE(back.Restore(w.Save(t, 0), t, 0));
    EXPECT_EQ(back.ProcessCount(), 3u);
    // The live run carries on as itself: its next reading is no first reading.
    back.ObserveProcess({"tool", "/usr/bin/tool", 8, 3000}, 90, t);
    EXPECT_TRUE(back.Judge(report, t));
}

// The watch's state and the held records are saved in two files, and either may be refused
// while the other loads. Each stands on its own: a held record the watch knows nothing of is
// held while its condition shows and ended when it does not; a restored watch with no held
// records raises what still holds afresh and nothing else.
TEST(ConditionWatch, TheWatchAndTheHeldRecordsEachLoadWithoutTheOther) {
    const struct {
        const char* name;
        double level;
        bool still_holds;
    } cases[] = {{"the volume is still nearly full", 99.4, true}, {"the volume was emptied", 60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held records without the watch's state.
        Records records;
        records.active[kDisk].level = 2;
        ConditionWatch fresh(records.Services());
        double t = 1000;
        for (int i = 0; i < 40; ++i, t += 5) {
            records.now = t;
            fresh.ObserveFigure("Disk", "vda", "usage_percent", c.level, t);
        }
        EXPECT_EQ(records.active.count(kDisk), c.still_holds ? 1u : 0u);
        if (!c.still_holds) {
            ASSERT_EQ(records.resolved.size(), 1u);
            EXPECT_EQ(records.resolved[0].second, "back_to_normal");
        }

        // The watch's state without the held records.
        DiskFeed before(1);
        before.Feed(360, [](int) { return 60.0; });
        before.Feed(12, [](int) { return 99.4; });
        ASSERT_EQ(before.records.Raises(2), 1);
        Records none;
        ConditionWatch restored(none.Services());
        ASSERT_TRUE(restored.Restore(before.watch.Save(before.t, 0), before.t, 0));
        for (int i = 0; i < 12; ++i) {
            none.now = before.t + 5 * i;
            restored.ObserveFigure("Disk", "vda", "usage_percent", c.level, none.now);
        }
        EXPECT_EQ(none.Raises(2), c.still_holds ? 1 : 0);
        EXPECT_EQ(none.Raises(1), 0);
        EXPECT_TRUE(none.resolved.empty());
    }
}

}  // namespace
}  // namespace Korvalis::CHE
