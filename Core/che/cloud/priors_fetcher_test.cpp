#include "Core/che/cloud/priors_fetcher.h"

#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "Core/che/cloud/cloud_test_support.h"
#include "Core/che/memory/adaptive_threshold_manager.h"

namespace Korvalis::CHE {
namespace {

using testing::CloudStandIn;
using testing::CloudStorage;
using testing::FakeCloudEngine;

// Keeps every call in order as a tuple, so a whole run can be compared with one vector.
struct RecordingSink : IPriorThresholdSink {
    using Call = std::tuple<std::string, std::string, SystemState, double, double, int>;
    void SetPriorThresholds(const std::string& component, const std::string& metric, SystemState state,
                            double warning, double critical, int samples) override {
        calls.emplace_back(component, metric, state, warning, critical, samples);
    }
    std::vector<Call> calls;
};

class PriorsFetcherTest : public ::testing::Test {
  protected:
    // The seed yields the bucket key cpu_ryzen_7_gpu_unk_nvme_ssd. The CPU name comes from the
    // row's JSON, there is no GPU row so that part is "unk", and the disk type "NVMe SSD" becomes
    // "nvme_ssd".
    void SetUp() override {
        testing::PinEnvironment();
        db_.AddIdentity({});
        db_.AddSnapshot("h1", {{"CPU", 0, R"({"name":"Ryzen 7"})", "", "", ""},
                               {"Disk", 0, R"({"type":"NVMe SSD"})", "", "", ""}});
    }
    PriorsFetcher Make(const std::string& origin) {
        return PriorsFetcher(std::make_shared<CloudEndpoint>(origin, korvalis::platform::CreateHttpClient()),
                             &engine_, db_.Handler());
    }

    CloudStandIn cloud_;
    FakeCloudEngine engine_;
    CloudStorage db_{"priors"};
    RecordingSink sink_;
};

// Of the eight threshold elements, four are applied. "hot", true and "many" in number slots skip
// their elements, and the bare 7 is not an object. "STREAMING" is not a known label, so it maps to
// IDLE. The element with component 5 gets an empty component, the Idle state, crit 0 from null,
// and n 99. n 1e12 is clamped to INT_MAX.
TEST_F(PriorsFetcherTest, AppliesGoodElementsAndSkipsBadOnes) {
    cloud_.Answer(std::string(kPriorsPath), 200, R"({
        "ttl_s": 90.7,
        "thresholds": [
            {"component":"CPU","metric":"temperature","state":"Gaming","warn":80,"crit":92,"n":250},
            {"component":"CPU","metric":"temperature","state":"Working","warn":"hot","crit":90,"n":1},
            7,
            {"component":"GPU","metric":"temperature","state":"STREAMING","warn":0,"crit":92,"n":0},
            {"component":5,"metric":"usage_percent","warn":70,"crit":null,"n":99.9},
            {"component":"Memory","metric":"usage_percent","state":"Conferencing","warn":75,"crit":true,"n":3},
            {"component":"Memory","metric":"usage_percent","state":"Working","warn":75,"crit":90,"n":"many"},
            {"component":"Disk","metric":"disk_io","state":"Idle","warn":1e300,"crit":2,"n":1e12}
        ],
        "known_processes": {
            "Idle": [{"executable":"Chrome.EXE"}, {"executable":5}, "x", {"executable":""}],
            "Working": ["code.exe", "bash"],
            "Gaming": [{"executable":"game.exe"}, {"executable":"Steam.exe"}],
            "Conferencing": {"executable":"zoom"},
            "Other": [{"executable":"x"}]
        }
    })");
    auto fetcher = Make(cloud_.Origin());
    ASSERT_TRUE(fetcher.FetchPriors(&sink_));

    auto asked = cloud_.Requests(std::string(kPriorsPath));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].target, "/functions/v1/priors?bucket_key=cpu_ryzen_7_gpu_unk_nvme_ssd&days=7&top=20");
    EXPECT_EQ(asked[0].headers["user-agent"], "Korvalis/PriorsFetcher");
    EXPECT_EQ(asked[0].headers["accept"], "application/json");

    const std::vector<RecordingSink::Call> expected = {
        {"CPU", "temperature", SystemState::GAMING, 80, 92, 250},
        {"GPU", "temperature", SystemState::IDLE, 0, 92, 0},
        {"", "usage_percent", SystemState::IDLE, 70, 0, 99},
        {"Disk", "disk_io", SystemState::IDLE, 1e300, 2, INT_MAX},
    };
    EXPECT_EQ(sink_.calls, expected);
    // Idle keeps only "Chrome.EXE", with its case intact. Working holds bare strings, so it gets
    // no entry. Conferencing is an object rather than an array, and "Other" is never read. The
    // Gaming set orders "Steam.exe" before "game.exe" because uppercase sorts first.
    EXPECT_EQ(engine_.known_calls, 1);
    EXPECT_EQ(engine_.known_ttl, 90);
    const std::map<int, std::set<std::string>> known = {{0, {"Chrome.EXE"}}, {2, {"Steam.exe", "game.exe"}}};
    EXPECT_EQ(engine_.known, known);
}

// A numeric ttl_s is truncated or clamped, and any other ttl_s falls back to 3600. A "thresholds"
// object that is not an array is ignored. A root that is an array, broken JSON or null is refused,
// and the engine is then never called.
TEST_F(PriorsFetcherTest, TtlAndUnusableAnswers) {
    struct Case {
        const char* body;
        bool applied;
        int ttl;
    } cases[] = {
        {R"({"ttl_s":0})", true, 0},
        {R"({"ttl_s":-30})", true, -30},
        {R"({"ttl_s":7200})", true, 7200},
        {R"({})", true, 3600},
        {R"({"ttl_s":"60"})", true, 3600},
        {R"({"ttl_s":1e20})", true, INT_MAX},
        {R"({"thresholds":{"component":"CPU"}})", true, 3600},
        {R"([{"ttl_s":5}])", false, 0},
        {R"({"ttl_s":5)", false, 0},
        {"null", false, 0},
    };
    for (const auto& c : cases) {
        engine_.known_calls = 0;
        // A stale set is seeded so that each applied answer shows it replacing the whole map, even
        // with no known_processes.
        engine_.known = {{1, {"stale"}}};
        cloud_.Answer(std::string(kPriorsPath), 200, c.body);
        auto fetcher = Make(cloud_.Origin());
        EXPECT_EQ(fetcher.FetchPriors(&sink_), c.applied) << c.body;
        EXPECT_EQ(engine_.known_calls, c.applied ? 1 : 0) << c.body;
        if (c.applied) {
            EXPECT_EQ(engine_.known_ttl, c.ttl) << c.body;
            EXPECT_TRUE(engine_.known.empty()) << c.body;  // no known_processes: every set cleared
        }
    }
    EXPECT_TRUE(sink_.calls.empty());

    // No manager: nothing asked.
    const std::size_t before = cloud_.Requests().size();
    // A null sink is refused before any HTTP request, which the unchanged request count confirms.
    EXPECT_FALSE(Make(cloud_.Origin()).FetchPriors(static_cast<IPriorThresholdSink*>(nullptr)));
    EXPECT_EQ(cloud_.Requests().size(), before);

    EXPECT_EQ(PriorsFetcher::StateFromLabel("Conferencing"), SystemState::STREAMING);
    EXPECT_EQ(PriorsFetcher::StateFromLabel("gaming"), SystemState::IDLE);
}

}  // namespace
}  // namespace Korvalis::CHE

namespace Korvalis::CHE {
namespace {

// Priors reach che_adaptive_thresholds through the real manager and come back after a restart.
TEST(PriorsIntoThresholdsTest, AppliedSavedAndReadBack) {
    testing::PinEnvironment();
    CloudStandIn cloud;
    cloud.Answer(std::string(kPriorsPath), 200, R"({"ttl_s":1800,"thresholds":[
        {"component":"CPU","metric":"temperature","state":"Gaming","warn":80,"crit":92,"n":250},
        {"component":"GPU","metric":"temperature","state":"Conferencing","warn":"80","crit":90,"n":5},
        {"component":"GPU","metric":"temperature","state":"Idle","warn":0,"crit":82,"n":0},
        {"component":"Memory","metric":"usage_percent","state":"Working","warn":1e300,"crit":99,"n":10},
        {"component":"Disk","metric":"disk_io","state":"Working","warn":300,"crit":500,"n":99}]})");
    CloudStorage db("priors-thresholds");
    db.AddIdentity({});
    FakeCloudEngine engine;
    PriorsFetcher fetcher(
        std::make_shared<CloudEndpoint>(cloud.Origin(), korvalis::platform::CreateHttpClient()), &engine,
        db.Handler());
    {
        // The manager is scoped so that it is destroyed before the second drain, and every write
        // is flushed before the table is read directly.
        AdaptiveThresholdManager manager;
        manager.Initialize(&db.Handler());
        ASSERT_TRUE(fetcher.FetchPriors(&manager));
        ASSERT_TRUE(db.Raw().queue->WaitForDrain(10000));
    }
    ASSERT_TRUE(db.Raw().queue->WaitForDrain(10000));
    // SQLite's || joins the three columns, so a single string checks warning, critical and sample
    // count together.
    EXPECT_EQ(
        db.Raw().Text("SELECT warning_threshold || '/' || critical_threshold || '/' || samples_collected "
                      "FROM che_adaptive_thresholds WHERE component_type = 'CPU' AND metric_name = "
                      "'temperature' AND system_state = 'GAMING'"),
        "80.0/92.0/250");

    // A fresh manager reads the thresholds back from the database, as after a restart.
    AdaptiveThresholdManager reloaded;
    reloaded.Initialize(&db.Handler());
    struct Case {
        const char* component;
        const char* metric;
        SystemState state;
        double warning, critical;
        int samples;
        bool learning;
    } cases[] = {
        {"CPU", "temperature", SystemState::GAMING, 80, 92, 250, false},
        // The seeded row keeps its warning; only the critical threshold came.
        {"GPU", "temperature", SystemState::IDLE, 60, 82, 0, true},
        // The element with a text for a number was skipped; the seeded row stands.
        {"GPU", "temperature", SystemState::STREAMING, 75, 85, 0, true},
        {"Disk", "disk_io", SystemState::WORKING, 300, 500, 99, true},
    };
    for (const auto& c : cases) {
        const ThresholdSet s = reloaded.GetThresholds(c.component, c.metric, c.state);
        EXPECT_EQ(s.warning, c.warning) << c.component << " " << c.metric;
        EXPECT_EQ(s.critical, c.critical) << c.component << " " << c.metric;
        EXPECT_EQ(s.samples_collected, c.samples) << c.component << " " << c.metric;
        EXPECT_EQ(s.learning, c.learning) << c.component << " " << c.metric;
    }
    // An implausible prior is refused by the manager: the seeded Memory row is unchanged.
    const ThresholdSet memory = reloaded.GetThresholds("Memory", "usage_percent", SystemState::WORKING);
    EXPECT_EQ(memory.warning, 70);
    EXPECT_EQ(memory.critical, 85);
    // The TTL reaches the engine even though the thresholds went to a manager.
    EXPECT_EQ(engine.known_ttl, 1800);
}

}  // namespace
}  // namespace Korvalis::CHE
