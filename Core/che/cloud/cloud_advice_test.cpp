#include "Core/che/cloud/cloud_advice.h"

#include <gtest/gtest.h>

#include "Core/che/cloud/cloud_test_support.h"

namespace Korvalis::CHE {
namespace {

using testing::CloudStandIn;
using testing::CloudStorage;
using testing::FakeCloudEngine;

TEST(AdviceKeyTest, KeyHashAndMetricNames) {
    // The expected hashes fix the key hash to exact 16-character lowercase hex strings, so any
    // change in how keys are hashed fails here.
    EXPECT_EQ(CloudAdviceClient::HashAdviceKey(""), "cbf29ce484222325");
    EXPECT_EQ(CloudAdviceClient::HashAdviceKey("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(CloudAdviceClient::HashAdviceKey("foobar"), "85944171f73967e8");

    // 85.37 appears in the key as "85.3": the value is cut to one decimal, not rounded (rounding
    // would give 85.4).
    const AdviceQuery q{"CPU", "temperature", 85.37, 80};
    EXPECT_EQ(CloudAdviceClient::BuildAdviceKey(q, "Gaming", "chrome.exe"),
              "CPU|temperature|Gaming|85.3|80|chrome.exe");
    // With an empty process name the last field and its '|' separator are both left out.
    EXPECT_EQ(CloudAdviceClient::BuildAdviceKey(q, "Idle", ""), "CPU|temperature|Idle|85.3|80");
    // 85.31 also cuts to 85.3, so it shares the cache key; 85.29 cuts to 85.2 and gets a different
    // one.
    EXPECT_EQ(CloudAdviceClient::BuildAdviceKey({"CPU", "temperature", 85.31, 80}, "Gaming", "chrome.exe"),
              CloudAdviceClient::BuildAdviceKey(q, "Gaming", "chrome.exe"));
    EXPECT_NE(CloudAdviceClient::BuildAdviceKey({"CPU", "temperature", 85.29, 80}, "Gaming", "chrome.exe"),
              CloudAdviceClient::BuildAdviceKey(q, "Gaming", "chrome.exe"));

    // Each row is a component and metric as the caller names them, and the metric name that goes
    // into the request body.
    struct Case {
        const char* component;
        const char* metric;
        const char* sent;
    } cases[] = {
        {"CPU", "utilization", "cpu_usage"},
        {"GPU", "utilization_percent", "gpu_usage"},
        {"Memory", "usage", "memory_usage"},
        {"Disk", "usage", "usage"},
        {"Network", "download_mbps", "nic_throughput"},
        {"Network", "network_mbps", "nic_throughput"},
        {"Disk", "read_speed", "disk_io"},
        {"Disk", "disk_io_rate", "disk_io"},
        {"cpu", "usage", "usage"},
        {"CPU", "temperature", "temperature"},
    };
    // "cpu" with "usage" stays "usage" while "CPU" with "usage" becomes "cpu_usage" (see the
    // source test below), so component matching is case-sensitive.
    for (const auto& c : cases)
        EXPECT_EQ(CloudAdviceClient::NormalizeMetricName(c.component, c.metric), c.sent)
            << c.component << c.metric;
}

class CloudAdviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::PinEnvironment();
        db_.AddIdentity({});
        db_.AddSnapshot("h1", {{"CPU", 0, R"({"name":"Core i7"})", "", "", ""},
                               {"GPU", 0, R"({"name":"Arc A770"})", "", "", ""}});
        engine_.state = "Gaming";
        engine_.top_process = "game.exe";
        // The first argument is the wall clock in ticks; the request body shows it as timestamp_ms
        // 1700000000000, so 10,000 ticks make one millisecond.
        clock_ = std::make_shared<ManualClock>(17000000000000000LL, 1'000'000'000LL);
        client_ = Make();
    }
    // Each call gives a client with its own empty cache on the shared clock and engine;
    // max_entries is the cache limit that the pruning test lowers to 3.
    std::unique_ptr<CloudAdviceClient> Make(std::size_t max_entries = 512) {
        auto endpoint =
            std::make_shared<CloudEndpoint>(cloud_.Origin(), korvalis::platform::CreateHttpClient());
        return std::make_unique<CloudAdviceClient>(endpoint, &engine_, &db_.Handler(), clock_, max_entries);
    }
    std::size_t Asked() { return cloud_.Requests(std::string(kAdvicePath)).size(); }

    CloudStandIn cloud_;
    FakeCloudEngine engine_;
    CloudStorage db_{"advice"};
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<CloudAdviceClient> client_;
};

TEST_F(CloudAdviceTest, GoldenRequestWithHostileTexts) {
    engine_.top_process = "evil\"name\\\n\x01.exe";
    AdviceAnswer out;
    cloud_.Answer(std::string(kAdvicePath), 200, R"({"recommended_action_en":"A"})");
    EXPECT_TRUE(client_->TryFetchCloudAdvice({"Memory", "usage", 91.25, 80}, out));
    auto asked = cloud_.Requests(std::string(kAdvicePath));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].headers["user-agent"], "Korvalis/CHE-Client");
    EXPECT_EQ(asked[0].headers["content-type"], "application/json; charset=utf-8");
    // The bucket key lowercases the snapshot's CPU and GPU names and joins their words with
    // underscores. The metric is sent under its mapped name (memory_usage), and persistence_s is
    // 60.
    EXPECT_EQ(asked[0].body,
              R"({"version":"1.0","machine_hash":"m_test_1","bucket_key":"cpu_core_i7_gpu_arc_a770_unk",)"
              R"("timestamp_ms":1700000000000,"state":"Gaming","component":"Memory","metric":"memory_usage",)"
              R"("value":91.25,"baseline":80,"persistence_s":60,)"
              R"("top_processes":[{"name":"evil\"name\\\n\u0001.exe"}]})");

    // Without identity, snapshot or top process.
    CloudStorage empty("advice-empty");
    // With no top process, the top_processes field is left out of the body entirely rather than
    // sent as an empty array.
    engine_.top_process.clear();
    auto endpoint = std::make_shared<CloudEndpoint>(cloud_.Origin(), korvalis::platform::CreateHttpClient());
    CloudAdviceClient bare(endpoint, &engine_, &empty.Handler(), clock_);
    // 1e7 is written in exponent form (1e+07), and the negative baseline is sent as given.
    EXPECT_TRUE(bare.TryFetchCloudAdvice({"CPU", "temperature", 1e7, -0.5}, out));
    // Without an identity the machine hash is m_unknown, and without a snapshot each part of the
    // bucket key is "unk".
    EXPECT_EQ(cloud_.Requests(std::string(kAdvicePath)).back().body,
              R"({"version":"1.0","machine_hash":"m_unknown","bucket_key":"cpu_unk_gpu_unk_unk",)"
              R"("timestamp_ms":1700000000000,"state":"Gaming","component":"CPU","metric":"temperature",)"
              R"("value":1e+07,"baseline":-0.5,"persistence_s":60})");
}

// An answer counts only if it has at least one action text of string type. Thresholds are read
// only inside tuned_thresholds, and a "warn" in another object earlier in the answer does not win.
// Out-of-range or non-numeric thresholds stay 0. In "no text", warn 70 still reaches `out` even
// though the call fails and nothing is cached.
TEST_F(CloudAdviceTest, AnswersAreReadAsJson) {
    struct Case {
        const char* name;
        const char* body;
        bool result;
        const char* en;
        const char* el;
        double warn;
        double crit;
        bool cached;
    } cases[] = {
        {"english only", R"({"recommended_action_en":"A","cache_ttl_s":60})", true, "A", "", 0, 0, true},
        {"tuned thresholds", R"({"recommended_action_el":"B","tuned_thresholds":{"warn":70,"crit":90}})",
         true, "", "B", 70, 90, true},
        {"thresholds outside their object", R"({"recommended_action_en":"A","warn":70,"crit":90})", true, "A",
         "", 0, 0, true},
        {"another warn first",
         R"({"notes":{"warn":5},"recommended_action_en":"A","tuned_thresholds":{"warn":70}})", true, "A", "",
         70, 0, true},
        {"escaped quote and unicode",
         R"({"recommended_action_en":"Close \"Game\" now","recommended_action_el":"\u039a\u03bb\u03b5\u03af\u03c3\u03c4\u03b5"})",
         true, "Close \"Game\" now", "Κλείστε", 0, 0, true},
        {"thresholds out of range or typed wrong",
         R"({"recommended_action_en":"A","tuned_thresholds":{"warn":-5,"crit":1e300}})", true, "A", "", 0, 0,
         true},
        {"threshold as text", R"({"recommended_action_en":"A","tuned_thresholds":{"warn":"70","crit":true}})",
         true, "A", "", 0, 0, true},
        {"no text", R"({"ok":true,"tuned_thresholds":{"warn":70}})", false, "", "", 70, 0, false},
        {"texts of the wrong type", R"({"recommended_action_en":5,"recommended_action_el":["x"]})", false, "",
         "", 0, 0, false},
        {"array", R"([{"recommended_action_en":"A"}])", false, "", "", 0, 0, false},
        {"truncated", R"({"recommended_action_en":"A)", false, "", "", 0, 0, false},
        {"html", "<html>hello</html>", false, "", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        // A fresh client for each case, so an answer cached by an earlier case with the same query
        // cannot be served.
        auto client = Make();
        // The engine is shared across cases, so its recorded results are cleared to check exactly
        // one per case.
        engine_.advice.clear();
        cloud_.Answer(std::string(kAdvicePath), 200, c.body);
        AdviceAnswer out;
        EXPECT_EQ(client->TryFetchCloudAdvice({"CPU", "temperature", 90, 80}, out), c.result) << c.name;
        EXPECT_EQ(out.recommended_action_en, c.en) << c.name;
        EXPECT_EQ(out.recommended_action_el, c.el) << c.name;
        EXPECT_EQ(out.warn, c.warn) << c.name;
        EXPECT_EQ(out.crit, c.crit) << c.name;
        EXPECT_EQ(client->CacheSize(), c.cached ? 1u : 0u) << c.name;
        // Calls counts every attempt, whether it succeeded or not; Successes counts only the ones
        // that returned true.
        EXPECT_EQ(client->Calls(), 1) << c.name;
        EXPECT_EQ(client->Successes(), c.result ? 1 : 0) << c.name;
        if (c.result) {
            ASSERT_EQ(engine_.advice.size(), 1u) << c.name;
            EXPECT_TRUE(engine_.advice[0].success && !engine_.advice[0].cache_hit) << c.name;
        }
    }
}

// The first answer is cached under key "85.3" with a ttl of 60 s. A query for 85.31 after 59 s has
// the same key and is served from the cache with zero latency, and no second request is sent.
TEST_F(CloudAdviceTest, CacheHitsExpiryAndPruning) {
    cloud_.Answer(std::string(kAdvicePath), 200, R"({"recommended_action_en":"A","cache_ttl_s":60})");
    AdviceAnswer out;
    ASSERT_TRUE(client_->TryFetchCloudAdvice({"CPU", "temperature", 85.37, 80}, out));
    clock_->SetSteadyNanos(clock_->SteadyNanos() + 59'000'000'000LL);
    AdviceAnswer again;
    ASSERT_TRUE(client_->TryFetchCloudAdvice({"CPU", "temperature", 85.31, 80}, again));
    EXPECT_EQ(again.recommended_action_en, "A");
    EXPECT_EQ(Asked(), 1u);
    EXPECT_EQ(client_->CacheHits(), 1);
    ASSERT_EQ(engine_.advice.size(), 2u);
    EXPECT_TRUE(engine_.advice[1].success && engine_.advice[1].cache_hit &&
                engine_.advice[1].latency_ms == 0);
    clock_->SetSteadyNanos(clock_->SteadyNanos() + 1'000'000'000LL);  // 60 s: stale
    // After 60 s the entry counts as stale, so the same key goes to the network again.
    ASSERT_TRUE(client_->TryFetchCloudAdvice({"CPU", "temperature", 85.3, 80}, out));
    EXPECT_EQ(Asked(), 2u);

    // A ttl of 0 is stale at once; a huge one is cut to a week instead of overflowing.
    struct Case {
        // Each row gives the ttl text put into the answer, the seconds waited before asking again,
        // and whether that second ask is a cache hit.
        const char* ttl;
        std::int64_t later_s;
        bool hit;
    } cases[] = {{"0", 0, false},           {"-5", 0, false},
                 {"1e30", 6 * 86400, true}, {"1e30", 8 * 86400, false},
                 {"\"60\"", 800, true},     {"\"60\"", 900, false}};
    for (const auto& c : cases) {
        auto client = Make();
        cloud_.Answer(std::string(kAdvicePath), 200,
                      std::string(R"({"recommended_action_en":"A","cache_ttl_s":)") + c.ttl + "}");
        const std::size_t before = Asked();
        ASSERT_TRUE(client->TryFetchCloudAdvice({"GPU", "temperature", 70, 60}, out));
        // The shared clock keeps moving forward across cases, but each case uses a fresh client,
        // so only its own entry is affected.
        clock_->SetSteadyNanos(clock_->SteadyNanos() + c.later_s * 1'000'000'000LL);
        ASSERT_TRUE(client->TryFetchCloudAdvice({"GPU", "temperature", 70, 60}, out));
        EXPECT_EQ(Asked() - before, c.hit ? 1u : 2u) << c.ttl << " after " << c.later_s;
    }

    // The cache holds at most its limit and drops expired entries when a new one comes.
    auto small = Make(3);
    cloud_.Answer(std::string(kAdvicePath), 200, R"({"recommended_action_en":"A","cache_ttl_s":60})");
    // Five distinct keys (50 to 54) one second apart go into a cache of 3, so the two oldest are
    // dropped.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(small->TryFetchCloudAdvice({"CPU", "temperature", 50.0 + i, 40}, out));
        clock_->SetSteadyNanos(clock_->SteadyNanos() + 1'000'000'000LL);
    }
    EXPECT_EQ(small->CacheSize(), 3u);
    // The newest three stayed: the last one is still a hit.
    const std::size_t before = Asked();
    ASSERT_TRUE(small->TryFetchCloudAdvice({"CPU", "temperature", 54, 40}, out));
    EXPECT_EQ(Asked(), before);
    // After 120 s more, all three remaining entries are past their 60 s ttl. Adding the key for 99
    // prunes them, which leaves only the new entry.
    clock_->SetSteadyNanos(clock_->SteadyNanos() + 120'000'000'000LL);
    ASSERT_TRUE(small->TryFetchCloudAdvice({"CPU", "temperature", 99, 40}, out));
    EXPECT_EQ(small->CacheSize(), 1u);
}

// A 500 reply with an HTML page counts as a failed fetch. `out` keeps the caller's "local" text,
// the failure is counted under Timeouts even though there was no time-out, it is reported to the
// engine, and nothing is cached.
TEST_F(CloudAdviceTest, MissingAnswerIsAFailureReport) {
    cloud_.Answer(std::string(kAdvicePath), 500, "<html>oops</html>");
    AdviceAnswer out;
    out.recommended_action_en = "local";
    EXPECT_FALSE(client_->TryFetchCloudAdvice({"CPU", "temperature", 90, 80}, out));
    EXPECT_EQ(out.recommended_action_en, "local");
    EXPECT_EQ(client_->Timeouts(), 1);
    ASSERT_EQ(engine_.advice.size(), 1u);
    EXPECT_FALSE(engine_.advice[0].success);
    EXPECT_EQ(client_->CacheSize(), 0u);
}

}  // namespace
}  // namespace Korvalis::CHE

namespace Korvalis::CHE {
namespace {

// Engine services for the decision manager; its busiest process is the name that appears in the
// advice request.
class BusiestProcess : public IDecisionEngineServices {
  public:
    std::string GetMostActiveProcess() override { return "chrome.exe"; }
};

// A raise of the real decision manager asks the stand-in and stores its advice in the alerts row.
TEST(CloudAdviceSourceTest, RaiseStoresCloudAdviceInTheAlertsRow) {
    testing::PinEnvironment();
    CloudStandIn cloud;
    cloud.Answer(
        std::string(kAdvicePath), 200,
        R"({"recommended_action_en":"Do A","recommended_action_el":"\u039a\u03ac\u03bd\u03b5 \u0391",)"
        R"("tuned_thresholds":{"warn":75,"crit":95},"cache_ttl_s":600})");
    CloudStorage db("advice-source");
    db.AddIdentity({});
    FakeCloudEngine engine;
    engine.state = "Idle";
    auto clock = std::make_shared<ManualClock>(17000000000000000LL, 1);
    CloudAdviceClient client(
        std::make_shared<CloudEndpoint>(cloud.Origin(), korvalis::platform::CreateHttpClient()), &engine,
        &db.Handler(), clock);
    CloudAdviceSource source(client);
    BusiestProcess busiest;

    // Storage, engine services and the advice source are all wired in before the proposal is
    // submitted, so the raise can ask the cloud.
    CheDecisionManager manager(clock);
    manager.Initialize(&db.Handler());
    manager.SetEngineServices(&busiest);
    manager.SetCloudAdvice(&source);
    ProposedEvent e;
    e.category = "che_anomaly";
    e.component_type = "CPU";
    e.component_id = "cpu0";
    e.metric_name = "usage";
    e.units = "%";
    e.value = 85;
    e.reference = 80;
    e.confidence = 0.8;
    e.summary = "CPU busy";
    e.source = "CHE";
    e.timestamp = clock->NowTicks();
    e.ttl_seconds = 3600;
    const Decision d = manager.SubmitProposal(e);
    ASSERT_TRUE(d.newly_raised);
    // Waits for the manager to persist the alert and for the storage queue to drain, so the alerts
    // row is written before it is read.
    ASSERT_TRUE(manager.WaitForPersistence(std::chrono::seconds(10)));
    ASSERT_TRUE(db.Raw().queue->WaitForDrain(10000));

    const std::string where = " FROM alerts WHERE alert_id = '" + d.record_id + "'";
    // The English and Greek action texts are stored joined by a newline. The threshold column
    // holds the tuned warn value 75, not the crit value.
    EXPECT_EQ(db.Raw().Text("SELECT recommended_action" + where), "Do A\nΚάνε Α");
    EXPECT_EQ(db.Raw().Text("SELECT threshold_value" + where), "75.0");
    auto asked = cloud.Requests(std::string(kAdvicePath));
    ASSERT_EQ(asked.size(), 1u);
    // The proposal's "usage" metric on CPU is sent as cpu_usage, and the values 85 and 80 as the
    // value and baseline.
    EXPECT_NE(asked[0].body.find(
                  R"("state":"Idle","component":"CPU","metric":"cpu_usage","value":85,"baseline":80)"),
              std::string::npos)
        << asked[0].body;
    EXPECT_NE(asked[0].body.find(R"("top_processes":[{"name":"chrome.exe"}])"), std::string::npos);
    ASSERT_EQ(engine.advice.size(), 1u);
    EXPECT_TRUE(engine.advice[0].success);
}

}  // namespace
}  // namespace Korvalis::CHE
