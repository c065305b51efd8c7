#include "Core/che/cloud/cloud_exporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "Core/che/cloud/cloud_test_support.h"

namespace Korvalis::CHE {
namespace {

using testing::CloudStandIn;
using testing::CloudStorage;
using testing::FakeCloudEngine;
using testing::UtcTicks;

// Fails the current test with the offending text when it does not parse, yet still returns the
// value so the caller can continue.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Sets TZ for one test and puts the pinned zone back afterwards.
class ScopedTimeZone {
  public:
    // tzset makes the C library re-read TZ, so localtime_r and mktime in the exporter see the new
    // zone.
    explicit ScopedTimeZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
};

// Durations in clock ticks, the unit AdvanceTicks and UtcTicks use.
constexpr std::int64_t kHour = 3600LL * kTicksPerSecond;
constexpr std::int64_t kMinute = 60LL * kTicksPerSecond;

class CloudExporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::PinEnvironment();
        // The stored identity and the CPU and Disk rows feed the machine hash, the description and
        // the bucket key the golden rollup expects. No GPU row is stored.
        db_.AddIdentity({});
        db_.AddSnapshot("h1", {{"CPU", 0, R"({"name":"Ryzen 5"})", "Ryzen 5", "", ""},
                               {"Disk", 0, R"({"disk_type":"SSD","model":"X"})", "X", "SSD", ""}});
        versions_.key_store_dir = keys_.Path() / "registry";
        versions_.program_dir = keys_.Path();
        versions_.build_version = "1.0.0";
        // One complete signature comes first, then an empty name, a bare number, an object without
        // a name, and one with a non-numeric cpu and an execution_count beyond int. Only code.exe
        // and game survive, the latter with zeros and a clamped count.
        engine_.signatures =
            R"([{"process_name":"code.exe","avg_cpu_usage":12.5,"avg_memory_mb":300,"avg_io_mbps":1.5,)"
            R"("avg_network_mbps":0.25,"avg_gpu_usage":3,"execution_count":42},)"
            R"({"process_name":""},7,{"avg_cpu_usage":1},)"
            R"({"process_name":"game","avg_cpu_usage":"high","execution_count":1e12}])";
    }

    std::unique_ptr<CloudExporter> Make(std::int64_t ticks, std::string origin = "") {
        // The clock starts at the given ticks. The settings lambda reads settings_ on every call,
        // so a test can change settings after the exporter exists.
        clock_ = std::make_shared<ManualClock>(ticks, 5'000'000'000LL);
        if (origin.empty()) origin = cloud_.Origin();
        endpoint_ = std::make_shared<CloudEndpoint>(origin, korvalis::platform::CreateHttpClient());
        return std::make_unique<CloudExporter>(
            endpoint_, &engine_, db_.Handler(), clock_, [this] { return settings_; }, versions_);
    }
    // Derives gpu as cpu + 1 and fixes the rest, so a single sample of 5 gives gpu percentiles of
    // 6, ram 40, disk 12, net 3 and cpu temperature 55 in the rollup.
    static void Add(CloudExporter& e, double cpu, const std::string& state = "Working") {
        e.AddSample(cpu, cpu + 1, 40, 12, 3, 55, 60, state);
    }
    // Only POSTs count, because the connectivity probe uses the same path with OPTIONS.
    std::vector<Json::Value> Rollups() {
        std::vector<Json::Value> out;
        for (auto& r : cloud_.Requests(std::string(kRollupPath)))
            if (r.method == "POST") out.push_back(Parse(r.body));
        return out;
    }
    // No probe goes to the signatures path, so every request there is an upload attempt.
    std::size_t SignaturePosts() { return cloud_.Requests(std::string(kSignaturesPath)).size(); }

    CloudStandIn cloud_;
    FakeCloudEngine engine_;
    CloudStorage db_{"exporter"};
    testing::TempDir keys_;
    ComponentVersionSources versions_;
    Korvalis::ConfigSettings settings_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<CloudEndpoint> endpoint_;
};

TEST_F(CloudExporterTest, StartupFlushSendsGoldenRollupAndSignatures) {
    // 10:20 UTC: the hour started at 10:00.
    auto e = Make(UtcTicks(2026, 6, 1, 10, 20));
    // The first sample takes the start-up path: one probe, one rollup for 10:00 and one signatures
    // upload, after which the buffer is empty.
    Add(*e, 5);
    EXPECT_TRUE(e->SeriesByState().empty());

    auto posts = cloud_.Requests(std::string(kRollupPath));
    ASSERT_EQ(posts.size(), 2u);  // the probe, then the rollup
    EXPECT_EQ(posts[0].method, "OPTIONS");
    EXPECT_EQ(posts[0].headers["user-agent"], "Korvalis/1.0");
    EXPECT_EQ(posts[1].method, "POST");
    EXPECT_EQ(posts[1].headers["user-agent"], "Korvalis/CHE-Exporter");
    EXPECT_EQ(posts[1].headers["content-type"], "application/json; charset=utf-8");
    Json::Value rollup = Parse(posts[1].body);
    ASSERT_TRUE(rollup.isMember("machine"));
    EXPECT_EQ(rollup["machine"]["cpu_model"], "Ryzen 5");
    rollup.removeMember("machine");
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    EXPECT_EQ(
        Json::writeString(w, rollup),
        R"({"bucket_key":"cpu_ryzen_5_gpu_unk_ssd","cpu_p50":5.0,"cpu_p95":5.0,"cpu_temp_c_p50":55.0,)"
        R"("cpu_temp_c_p95":55.0,"disk_r_mb_p95":12.0,"disk_w_mb_p95":12.0,"gpu_p50":6.0,"gpu_p95":6.0,)"
        R"("machine_hash":"m_test_1","net_dn_mb_p95":3.0,"net_up_mb_p95":3.0,"ram_p50":40.0,"ram_p95":40.0,)"
        R"("sample_count":1,"state":"Working","ts_hour":1780308000000})");
    // The only space in the body belongs to the CPU name "Ryzen 5" inside the machine description,
    // so the first blank found must be that one.
    EXPECT_EQ(posts[1].body.find(' '), posts[1].body.find(" 5"));  // compact: no blank outside texts

    auto sigs = cloud_.Requests(std::string(kSignaturesPath));
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(
        sigs[0].body,
        R"([{"bucket_key":"cpu_ryzen_5_gpu_unk_ssd","cpu_p50":12.5,"cpu_p95":12.5,"disk_mb_p95":1.5,)"
        R"("executable":"code.exe","gpu_p50":3.0,"median_duration_s":0.0,"mem_mb_p50":300.0,)"
        R"("net_mb_p95":0.25,"state":"Working","support_count":42},)"
        R"({"bucket_key":"cpu_ryzen_5_gpu_unk_ssd","cpu_p50":0.0,"cpu_p95":0.0,"disk_mb_p95":0.0,)"
        R"("executable":"game","gpu_p50":0.0,"median_duration_s":0.0,"mem_mb_p50":0.0,"net_mb_p95":0.0,)"
        R"("state":"Working","support_count":2147483647}])");
    EXPECT_EQ(engine_.last_signature_max, 20u);
    EXPECT_EQ(engine_.flushes, (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(engine_.exports, (std::vector<bool>{true, true}));
    EXPECT_EQ(engine_.connectivity, (std::vector<bool>{true}));
    EXPECT_FALSE(e->Summary().Pending());

    // Later samples wait for the hour's end.
    Add(*e, 1);
    Add(*e, 3, "Idle");
    // Same hour, start-up already done and no description change, so nothing flushes and both
    // states keep their samples.
    EXPECT_EQ(Rollups().size(), 1u);
    EXPECT_EQ(e->SeriesByState().size(), 2u);
}

TEST_F(CloudExporterTest, HourRollOverFlushesTheClosingHourEvenWhenPostsFail) {
    auto e = Make(UtcTicks(2026, 6, 1, 10, 20));
    Add(*e, 9);  // start-up flush
    // The start-up flush took the 9, so Working now holds 5, 1 and 3 and Gaming holds 70. The 7
    // added at 11:20 joins them before the roll-over, giving 2 states and 5 samples.
    for (double v : {5.0, 1.0, 3.0}) Add(*e, v);
    Add(*e, 70, "Gaming");
    clock_->AdvanceTicks(kHour);  // 11:20
    Add(*e, 7);                   // appended to the closing hour, then flushed with it
    auto rollups = Rollups();
    ASSERT_EQ(rollups.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        const Json::Value& r = rollups[i];
        // Rollup 0 is the start-up one, and both closing-hour rollups carry 10:00 UTC in
        // milliseconds.
        EXPECT_EQ(r["ts_hour"].asInt64(), 1780308000000) << i;
        EXPECT_FALSE(r.isMember("machine")) << i;  // sent once, accepted
        if (r["state"] == "Working") {
            EXPECT_EQ(r["sample_count"], 4);
            EXPECT_EQ(r["cpu_p50"], 3.0);  // 1 3 5 7: index 1
            EXPECT_EQ(r["cpu_p95"], 5.0);  // index floor(3 * 0.95) = 2
        } else {
            EXPECT_EQ(r["state"], "Gaming");
            EXPECT_EQ(r["sample_count"], 1);
        }
    }
    EXPECT_EQ(engine_.flushes.back(), (std::pair<int, int>{2, 5}));
    EXPECT_EQ(e->HourStart() * kTicksPerSecond, UtcTicks(2026, 6, 1, 11, 0));

    // An hour whose posts all fail is dropped all the same, and counts no flush.
    cloud_.Answer(std::string(kRollupPath), 500, "<html>down</html>");
    Add(*e, 1);
    clock_->AdvanceTicks(kHour);
    // This sample lands after the hour boundary and is dropped with the closing hour. Since the
    // 500 answer is recorded as unanswered, no flush is counted and exports ends with false.
    Add(*e, 2);
    EXPECT_TRUE(e->SeriesByState().empty());
    EXPECT_EQ(engine_.flushes.size(), 2u);
    EXPECT_FALSE(engine_.exports.back());
}

TEST_F(CloudExporterTest, PercentilesSelectWithoutInterpolation) {
    struct Case {
        std::vector<double> values;
        double q;
        double expected;
    } cases[] = {
        {{}, 0.5, 0},
        {{5, 1, 3}, 0.5, 3},
        {{5, 1, 3}, 0.95, 3},
        {{4}, 0.95, 4},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95, 9},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.5, 5},
    };
    // {5, 1, 3} at 0.5 takes index floor(2 * 0.5) = 1, the value 3, and at 0.95 floor(1.9) = 1
    // again. Ten values at 0.95 take index floor(8.55) = 8, the value 9, and at 0.5 index 4, the
    // value 5.
    for (const auto& c : cases) EXPECT_EQ(CloudExporter::Percentile(c.values, c.q), c.expected);
}

TEST_F(CloudExporterTest, EarlyFlushesKeepIntervalAndUtcDailyCap) {
    // Athens is 2 h ahead of UTC in winter: the daily count follows UTC midnight, not local.
    ScopedTimeZone tz("EET-2EEST,M3.5.0/3,M10.5.0/4");
    settings_.opportunistic_export_max_per_day = 3;
    settings_.opportunistic_export_min_interval_s = 900;
    auto e = Make(UtcTicks(2026, 1, 10, 21, 0));  // 23:00 local
    Add(*e, 1);                                   // start-up flush
    // Each call moves the clock, asks for an early flush and reports whether the last early-flush
    // time changed, that is, whether one was sent.
    const auto early = [&](std::int64_t advance_ticks) {
        clock_->AdvanceTicks(advance_ticks);
        const std::int64_t before = e->LastOpportunisticFlushMs();
        e->opportunisticRequested = true;
        Add(*e, 2);
        EXPECT_FALSE(e->opportunisticRequested.load());  // consumed either way
        return e->LastOpportunisticFlushMs() != before;
    };
    // There is no earlier early flush yet, so only the daily cap applies.
    EXPECT_TRUE(early(kMinute));
    EXPECT_EQ(e->OpportunisticFlushesToday(), 1);
    EXPECT_EQ(e->LastOpportunisticFlushMs(), (UtcTicks(2026, 1, 10, 21, 1)) / 10000);
    EXPECT_FALSE(early(10 * kMinute));  // 10 minutes after the last: ignored
    EXPECT_TRUE(early(5 * kMinute));    // 15 minutes after
    EXPECT_TRUE(early(15 * kMinute));
    EXPECT_EQ(e->OpportunisticFlushesToday(), 3);
    EXPECT_FALSE(early(15 * kMinute));  // 21:46 UTC: the day's three are used
    EXPECT_FALSE(early(70 * kMinute));  // 22:56 UTC, already the next local day: still capped
    EXPECT_EQ(e->OpportunisticFlushesToday(), 3);
    // A new UTC day resets the counter before the check, so this flush counts as the first of that
    // day.
    EXPECT_TRUE(early(70 * kMinute));  // 00:06 UTC
    EXPECT_EQ(e->OpportunisticFlushesToday(), 1);

    // Switched off: requests are consumed and nothing is sent.
    settings_.opportunistic_export_enable = false;
    EXPECT_FALSE(early(20 * kMinute));
}

TEST_F(CloudExporterTest, FailedEarlyFlushKeepsSeriesAndCount) {
    auto e = Make(UtcTicks(2026, 6, 1, 10, 5));
    Add(*e, 1);
    Add(*e, 2);
    cloud_.Answer(std::string(kRollupPath), 503, "busy");
    e->opportunisticRequested = true;
    // The third sample is appended before the early flush fails on the 503, leaving 2 and 3 in
    // Working and the counter untouched.
    Add(*e, 3);
    EXPECT_EQ(e->OpportunisticFlushesToday(), 0);
    ASSERT_EQ(e->SeriesByState().count("Working"), 1u);
    EXPECT_EQ(e->SeriesByState().at("Working").Count(), 2u);
}

TEST_F(CloudExporterTest, DescriptionChangeFlushesWithinTheHour) {
    auto e = Make(UtcTicks(2026, 6, 1, 10, 5));
    Add(*e, 1);
    Add(*e, 2, "Idle");
    EXPECT_EQ(Rollups().size(), 1u);
    // The new snapshot changes the description, so the next sample triggers a within-hour flush of
    // the non-empty states, here only Idle with its 2 samples.
    db_.AddSnapshot("h2", {{"CPU", 0, R"({"name":"Ryzen 9"})", "Ryzen 9", "", ""}});
    Add(*e, 3, "Idle");
    auto rollups = Rollups();
    ASSERT_EQ(rollups.size(), 2u);
    EXPECT_EQ(rollups[1]["state"], "Idle");
    EXPECT_EQ(rollups[1]["sample_count"], 2);
    EXPECT_EQ(rollups[1]["machine"]["cpu_model"], "Ryzen 9");
    // The new snapshot names no disk type: the stored component rows fill it in.
    EXPECT_EQ(rollups[1]["bucket_key"], "cpu_ryzen_9_gpu_unk_ssd");
    EXPECT_TRUE(e->SeriesByState().empty());
    Add(*e, 4);  // same snapshot: no further flush
    EXPECT_EQ(Rollups().size(), 2u);
}

TEST_F(CloudExporterTest, SummaryStaysPendingUntilARollupIsAccepted) {
    cloud_.Answer(std::string(kRollupPath), 200, R"({"ok":false,"error":"quota"})");
    auto e = Make(UtcTicks(2026, 6, 1, 10, 5));
    Add(*e, 1);  // answered, not accepted
    EXPECT_TRUE(e->Summary().Pending());
    EXPECT_TRUE(e->SeriesByState().empty());  // an answer counts as sent
    EXPECT_EQ(SignaturePosts(), 1u);          // and the signatures still go

    // "ok":true appears only inside a string value, so the parsed answer has no ok member.
    cloud_.Answer(std::string(kRollupPath), 200, R"({"note":"\"ok\":true"})");
    clock_->AdvanceTicks(kHour);
    Add(*e, 2);
    EXPECT_TRUE(e->Summary().Pending());  // "ok":true inside a text is no acceptance

    cloud_.Answer(std::string(kRollupPath), 200, R"({"ok":true})");
    clock_->AdvanceTicks(kHour);
    // The third rollup is accepted and marks the description sent, so the fourth carries none.
    Add(*e, 3);
    clock_->AdvanceTicks(kHour);
    Add(*e, 4);
    auto rollups = Rollups();
    ASSERT_EQ(rollups.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rollups[i].isMember("machine")) << i;
    EXPECT_FALSE(rollups[3].isMember("machine"));
    EXPECT_FALSE(e->Summary().Pending());
}

TEST_F(CloudExporterTest, UnchangedSignaturesSkippedForSixHours) {
    auto e = Make(UtcTicks(2026, 6, 1, 10, 5));
    Add(*e, 1);
    EXPECT_EQ(SignaturePosts(), 1u);
    // Five hourly flushes within six steady hours of the accepted upload produce the same
    // signatures body, so each is skipped.
    for (int h = 1; h <= 5; ++h) {
        clock_->AdvanceTicks(kHour);
        Add(*e, 1);
    }
    EXPECT_EQ(Rollups().size(), 6u);
    EXPECT_EQ(SignaturePosts(), 1u);
    clock_->AdvanceTicks(kHour);  // six hours after the accepted upload
    Add(*e, 1);
    EXPECT_EQ(SignaturePosts(), 2u);

    // An upload that was not accepted is not remembered: the next flush sends again.
    cloud_.Answer(std::string(kSignaturesPath), 200, R"({"ok":"yes"})");
    // A changed body gets past the digest check. Since ok is not the boolean true, neither of the
    // next two uploads is remembered, and both are sent.
    engine_.signatures = R"([{"process_name":"new.exe"}])";
    clock_->AdvanceTicks(kHour);
    Add(*e, 1);
    clock_->AdvanceTicks(kHour);
    Add(*e, 1);
    EXPECT_EQ(SignaturePosts(), 4u);

    // Nothing to export, or a text that is no array: no request.
    for (const char* text : {"", "{\"process_name\":\"x\"}", "[1,2", "[{\"process_name\":5}]"}) {
        // The empty text stops at once and the object is not an array, the truncated array fails
        // to parse, and the numeric name is filtered out, leaving no entries.
        engine_.signatures = text;
        clock_->AdvanceTicks(kHour);
        Add(*e, 1);
        EXPECT_EQ(SignaturePosts(), 4u) << text;
    }
}

TEST_F(CloudExporterTest, HourStartsAcrossDaylightSavingChanges) {
    ScopedTimeZone tz("EET-2EEST,M3.5.0/3,M10.5.0/4");
    struct Case {
        const char* name;
        std::int64_t start;  // UTC ticks
    } cases[] = {
        // Summer time ends 2026-10-25 04:00 local (01:00 UTC); the 03:00 hour happens twice.
        {"fall back", UtcTicks(2026, 10, 24, 22, 30)},
        // Summer time starts 2026-03-29 03:00 local (01:00 UTC); 03:00 never happens.
        {"spring forward", UtcTicks(2026, 3, 28, 22, 30)},
    };
    for (const auto& c : cases) {
        cloud_.Answer(std::string(kRollupPath), 200, R"({"ok":true})");
        // The first case starts at 01:30 local summer time and the second at 00:30 local winter
        // time, so both five-hour runs cross the change.
        auto e = Make(c.start);
        const std::size_t before = Rollups().size();
        Add(*e, 1);  // start-up flush
        for (int h = 1; h <= 5; ++h) {
            clock_->AdvanceTicks(kHour);
            Add(*e, 1);
        }
        auto rollups = Rollups();
        ASSERT_EQ(rollups.size(), before + 6) << c.name;
        // One rollup per real hour, each for the hour before, an hour apart in UTC.
        for (std::size_t i = before + 2; i < rollups.size(); ++i) {
            // The loop starts at before + 2 because the start-up rollup and the first roll-over
            // rollup both carry the opening hour's start.
            EXPECT_EQ(rollups[i]["ts_hour"].asInt64() - rollups[i - 1]["ts_hour"].asInt64(), 3600000)
                << c.name << " " << i;
        }
    }
}

TEST_F(CloudExporterTest, ClockMovedBackWaitsForTheNextLaterHour) {
    auto e = Make(UtcTicks(2026, 6, 1, 10, 50));
    Add(*e, 1);
    clock_->AdvanceTicks(-40 * kMinute);  // 10:10 -> no flush, the hour is the same
    Add(*e, 2);
    clock_->AdvanceTicks(-60 * kMinute);  // 09:10: an earlier hour, still no flush
    // 09:10 falls in an hour earlier than hour_start_. That is no roll-over and does not lower
    // hour_start_, so the sample joins the 10:00 series.
    Add(*e, 3);
    EXPECT_EQ(Rollups().size(), 1u);
    EXPECT_EQ(e->SeriesByState().at("Working").Count(), 2u);
    clock_->AdvanceTicks(2 * kHour);  // 11:10
    Add(*e, 4);
    EXPECT_EQ(Rollups().size(), 2u);
    // 2, 3 and 4 are sent together under 10:00 once 11:10 passes it.
    EXPECT_EQ(Rollups().back()["sample_count"], 3);
}

TEST_F(CloudExporterTest, ConnectivityProbedOncePerInterval) {
    settings_.cloud_connectivity_check_interval_s = 120;
    cloud_.Answer(std::string(kRollupPath), 404, "");  // any answer means reachable
    auto e = Make(UtcTicks(2026, 6, 1, 10, 5));
    // The 404 answers the probe as reachable, and samples at 0, 30, 60, 90 and 120 s put only the
    // first and the last at a full interval.
    for (int i = 0; i < 5; ++i) {
        Add(*e, 1);
        clock_->AdvanceTicks(30 * kTicksPerSecond);
    }
    EXPECT_EQ(engine_.connectivity, (std::vector<bool>{true, true}));  // at 0 s and 120 s
    // A reset connection gives no answer, which the probe reports as unreachable once the interval
    // has passed again.
    korvalis::platform::fake::StubReply reset;
    reset.reset = true;
    cloud_.Answer(std::string(kRollupPath), reset);
    clock_->AdvanceTicks(120 * kTicksPerSecond);
    Add(*e, 1);
    EXPECT_EQ(engine_.connectivity.back(), false);
}

}  // namespace
}  // namespace Korvalis::CHE
