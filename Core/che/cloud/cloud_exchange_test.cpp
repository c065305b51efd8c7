// The exchange as a whole: the origin variable, the outside-traffic gate, "off" meaning no
// request at all, and a stand-in that answers badly in every way it can.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "Core/che/cloud/cloud_advice.h"
#include "Core/che/cloud/cloud_endpoint.h"
#include "Core/che/cloud/cloud_exporter.h"
#include "Core/che/cloud/cloud_test_support.h"
#include "Core/che/cloud/priors_fetcher.h"

namespace Korvalis::CHE {
namespace {

using testing::CloudStandIn;
using testing::CloudStorage;
using testing::CountingHttpClient;
using testing::FakeCloudEngine;
using testing::UtcTicks;

// Counts threshold calls; the tests expect 0, meaning no prior threshold ever reached the sink.
struct NullSink : IPriorThresholdSink {
    void SetPriorThresholds(const std::string&, const std::string&, SystemState, double, double,
                            int) override {
        ++calls;
    }
    int calls = 0;
};

// Sets or unsets a variable for one scope and puts the old value back at the end; a variable that
// was set but empty comes back unset.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_.empty() ? ::unsetenv(name_) : ::setenv(name_, old_.c_str(), 1); }

  private:
    const char* name_;
    std::string old_;
};

// One hour in clock ticks, used to push the exporter into a new hour.
constexpr std::int64_t kHour = 3600LL * kTicksPerSecond;

// Unset, empty and blank values all switch the exchange off. Surrounding spaces and trailing
// slashes are stripped from the rest.
TEST(CloudEndpointTest, OriginComesFromTheEnvironmentOnly) {
    struct Case {
        const char* value;
        const char* origin;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"   ", ""},
        {" https://cloud.example.org/ ", "https://cloud.example.org"},
        {"http://127.0.0.1:8443//", "http://127.0.0.1:8443"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kCloudOriginEnv, c.value);
        // A null client is enough here, since only Origin, Enabled and StatusText are checked.
        CloudEndpoint endpoint(CloudEndpoint::OriginFromEnvironment(), nullptr);
        EXPECT_EQ(endpoint.Origin(), c.origin) << (c.value ? c.value : "unset");
        EXPECT_EQ(endpoint.Enabled(), *c.origin != 0);
        EXPECT_STREQ(endpoint.StatusText(), *c.origin != 0 ? "on" : "off");
    }
    // The process-wide endpoint reads the variable once; unset, it cannot send at all.
    ScopedEnv unset(kCloudOriginEnv, nullptr);
    // With the variable unset, Default builds no client, and Exchange refuses before counting, so
    // the post reports "cloud exchange off" and no requests.
    auto endpoint = CloudEndpoint::Default();
    EXPECT_FALSE(endpoint->Enabled());
    const CloudReply reply = endpoint->PostJson(kRollupPath, "{}", "Korvalis/CHE-Exporter", CloudTimeouts{});
    EXPECT_FALSE(reply.answered);
    EXPECT_EQ(reply.error, "cloud exchange off");
    EXPECT_EQ(endpoint->RequestsMade(), 0u);
}

// An empty origin with a counting client: no exporter sample, advice fetch or priors fetch may
// reach the client, and the engine records nothing.
TEST(CloudExchangeOffTest, NoOriginMeansNoRequestAtAll) {
    testing::PinEnvironment();
    CloudStorage db("cloud-off");
    db.AddIdentity({});
    db.AddSnapshot("h1", {{"CPU", 0, R"({"name":"A"})", "", "", ""}});
    auto client = std::make_shared<CountingHttpClient>();
    auto endpoint = std::make_shared<CloudEndpoint>("", client);
    FakeCloudEngine engine;
    engine.signatures = R"([{"process_name":"a.exe"}])";
    auto clock = std::make_shared<ManualClock>(UtcTicks(2026, 6, 1, 10, 5), 1);

    CloudExporter exporter(endpoint, &engine, db.Handler(), clock);
    EXPECT_STREQ(exporter.ExchangeStatus(), "off");
    for (int i = 0; i < 30; ++i) {
        // Every seventh sample asks for an opportunistic send, and a second snapshot appears at
        // sample 12, giving the exporter every reason it has to send.
        if (i % 7 == 0) exporter.opportunisticRequested = true;
        if (i == 12) db.AddSnapshot("h2", {{"CPU", 0, R"({"name":"B"})", "", "", ""}});
        exporter.AddSample(i, i, i, i, i, i, i, i % 2 ? "Idle" : "Working");
        clock->AdvanceTicks(kHour / 4);
    }
    // Only the current hour is kept in memory.
    std::size_t kept = 0;
    for (const auto& [state, s] : exporter.SeriesByState()) kept += s.Count();
    // Samples come a quarter hour apart, so one hour holds at most 4.
    EXPECT_LE(kept, 4u);

    CloudAdviceClient advice(endpoint, &engine, &db.Handler(), clock);
    AdviceAnswer out;
    EXPECT_FALSE(advice.TryFetchCloudAdvice({"CPU", "temperature", 95, 80}, out));
    NullSink sink;
    PriorsFetcher priors(endpoint, &engine, db.Handler());
    EXPECT_FALSE(priors.FetchPriors(&sink));

    EXPECT_EQ(client->sent.load(), 0);
    EXPECT_EQ(endpoint->RequestsMade(), 0u);
    EXPECT_TRUE(engine.exports.empty());
    EXPECT_TRUE(engine.connectivity.empty());
    EXPECT_TRUE(engine.flushes.empty());
    EXPECT_TRUE(engine.advice.empty());
    EXPECT_EQ(engine.known_calls, 0);
}

// With the outside-traffic variable unset, an https origin to a public host or IP is refused as
// outside traffic, and a plain http origin to a host that is not loopback is refused as "only to
// loopback".
TEST(CloudExchangeGateTest, OutsideOriginRefusedWhileTheGateIsClosed) {
    testing::PinEnvironment();
    ScopedEnv gate("KORVALIS_ALLOW_OUTSIDE_TRAFFIC", nullptr);
    CloudStorage db("cloud-gate");
    FakeCloudEngine engine;
    auto clock = std::make_shared<ManualClock>(UtcTicks(2026, 6, 1, 10, 5), 1);
    struct Case {
        const char* origin;
        const char* error;
    } cases[] = {
        {"https://cloud.korvalis.invalid", "outside traffic disabled"},
        {"https://203.0.113.7:8443", "outside traffic disabled"},
        {"http://cloud.korvalis.invalid", "only to loopback"},
    };
    for (const auto& c : cases) {
        auto endpoint = std::make_shared<CloudEndpoint>(c.origin, korvalis::platform::CreateHttpClient());
        const CloudReply reply =
            endpoint->PostJson(kRollupPath, "{}", "Korvalis/CHE-Exporter", CloudTimeouts{});
        EXPECT_FALSE(reply.answered) << c.origin;
        EXPECT_NE(reply.error.find(c.error), std::string::npos) << c.origin << ": " << reply.error;
        // The probe fails as well, since the refusal means no HTTP answer arrives.
        EXPECT_FALSE(endpoint->Probe(kRollupPath, std::chrono::milliseconds(500))) << c.origin;

        engine.advice.clear();
        CloudAdviceClient advice(endpoint, &engine, &db.Handler(), clock);
        AdviceAnswer out;
        // The refused fetch still reports exactly one failed advice result to the engine.
        EXPECT_FALSE(advice.TryFetchCloudAdvice({"CPU", "temperature", 95, 80}, out));
        ASSERT_EQ(engine.advice.size(), 1u);
        EXPECT_FALSE(engine.advice[0].success);
    }
    // The exporter reports the endpoint as unreachable and its post as failed.
    auto endpoint = std::make_shared<CloudEndpoint>(cases[0].origin, korvalis::platform::CreateHttpClient());
    CloudExporter exporter(endpoint, &engine, db.Handler(), clock);
    // A single sample is enough for the exporter to report the endpoint as unreachable and its
    // post as failed, with no flush.
    exporter.AddSample(1, 1, 1, 1, 1, 1, 1, "Idle");
    EXPECT_EQ(engine.connectivity, std::vector<bool>{false});
    EXPECT_EQ(engine.exports, std::vector<bool>{false});
    EXPECT_TRUE(engine.flushes.empty());
}

// Every bad answer the stand-in can give, against each caller: nothing crashes, nothing counts
// as accepted, and no call outlasts its time-out.
TEST(CloudBadInputTest, NothingIsAcceptedFromABadAnswer) {
    testing::PinEnvironment();
    using korvalis::platform::fake::MakeReply;
    using korvalis::platform::fake::StubReply;
    const auto reply = [](std::string raw) {
        StubReply r;
        r.raw = std::move(raw);
        return r;
    };
    // A 10 s delay, well past the 300 ms cap set on the endpoint below.
    StubReply slow = reply(MakeReply(200, R"({"ok":true,"recommended_action_en":"late"})"));
    slow.delay = std::chrono::seconds(10);
    StubReply reset;
    reset.reset = true;
    struct Case {
        const char* name;
        StubReply answer;
        bool priors_applied;
    } cases[] = {
        {"500 page", reply(MakeReply(500, "<html><body>Internal error</body></html>", "text/html")), false},
        {"200 empty", reply(MakeReply(200, "")), false},
        {"10 MB body", reply(MakeReply(200, "{\"ok\":true,\"pad\":\"" + std::string(10 << 20, 'x') + "\"}")),
         false},
        {"truncated JSON", reply(MakeReply(200, R"({"ok":true,"recommended_action_en":"A)")), false},
        {"wrong types",
         reply(MakeReply(200, R"({"ok":"true","recommended_action_en":1,"tuned_thresholds":[70],)"
                              R"("thresholds":[{"component":"CPU","warn":"80","n":{}}],"ttl_s":"x"})")),
         true},
        {"slow answer", slow, false},
        {"connection reset", reset, false},
        {"redirect to another host",
         reply(MakeReply(302, "", "text/plain",
                         {{"Location", "https://cloud.korvalis.invalid/functions/v1/x"}})),
         false},
    };
    const auto cap = std::chrono::milliseconds(300);
    const auto bounded = [&](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start < cap + std::chrono::seconds(2);
    };
    for (const auto& c : cases) {
        CloudStandIn cloud;
        for (auto path : {kRollupPath, kSignaturesPath, kAdvicePath, kPriorsPath})
            cloud.Answer(std::string(path), c.answer);
        CloudStorage db("cloud-bad");
        db.AddIdentity({});
        db.AddSnapshot("h1", {{"CPU", 0, R"({"name":"A"})", "", "", ""}});
        FakeCloudEngine engine;
        engine.signatures = R"([{"process_name":"a.exe"}])";
        auto clock = std::make_shared<ManualClock>(UtcTicks(2026, 6, 1, 10, 5), 1);
        auto endpoint =
            std::make_shared<CloudEndpoint>(cloud.Origin(), korvalis::platform::CreateHttpClient());
        endpoint->SetTimeoutCap(cap);

        CloudAdviceClient advice(endpoint, &engine, &db.Handler(), clock);
        AdviceAnswer out;
        bool advised = true;
        EXPECT_TRUE(bounded([&] {
            advised = advice.TryFetchCloudAdvice({"CPU", "temperature", 95, 80}, out);
        })) << c.name;
        EXPECT_FALSE(advised) << c.name;
        EXPECT_EQ(advice.CacheSize(), 0u) << c.name;
        EXPECT_EQ(advice.Successes(), 0) << c.name;

        CloudExporter exporter(endpoint, &engine, db.Handler(), clock);
        EXPECT_TRUE(bounded([&] { exporter.AddSample(1, 1, 1, 1, 1, 1, 1, "Idle"); })) << c.name;
        // The summary stays pending because the post was never accepted.
        EXPECT_TRUE(exporter.Summary().Pending()) << c.name;  // never accepted
        // Moving one hour on makes the next sample fall in a new hour, so the exporter tries to
        // post again.
        clock->AdvanceTicks(kHour);
        EXPECT_TRUE(bounded([&] { exporter.AddSample(1, 1, 1, 1, 1, 1, 1, "Idle"); })) << c.name;
        EXPECT_TRUE(exporter.Summary().Pending()) << c.name;

        NullSink sink;
        PriorsFetcher priors(endpoint, &engine, db.Handler());
        bool applied = false;
        EXPECT_TRUE(bounded([&] { applied = priors.FetchPriors(&sink); })) << c.name;
        EXPECT_EQ(applied, c.priors_applied) << c.name;
        EXPECT_EQ(sink.calls, 0) << c.name;
        // Known processes are checked only for the cases where priors were not applied.
        if (!c.priors_applied) {
            EXPECT_EQ(engine.known_calls, 0) << c.name;
        }

        // The redirect was not followed: the stand-in saw each request once, nothing more.
        for (const auto& r : cloud.Requests()) EXPECT_NE(r.target, "/functions/v1/x") << c.name;
    }
}

// No cap is set here, so only the advice client's own time-outs can end the 20 s wait; 1000 ms of
// extra time is allowed.
TEST(CloudBadInputTest, SlowAdviceEndsWithinItsOwnTimeouts) {
    testing::PinEnvironment();
    CloudStandIn cloud;
    korvalis::platform::fake::StubReply slow;
    slow.raw = korvalis::platform::fake::MakeReply(200, R"({"recommended_action_en":"late"})");
    slow.delay = std::chrono::seconds(20);
    cloud.Answer(std::string(kAdvicePath), slow);
    CloudStorage db("cloud-slow");
    FakeCloudEngine engine;
    CloudAdviceClient advice(
        std::make_shared<CloudEndpoint>(cloud.Origin(), korvalis::platform::CreateHttpClient()), &engine,
        &db.Handler());
    AdviceAnswer out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(advice.TryFetchCloudAdvice({"CPU", "temperature", 95, 80}, out));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Four phases of 800 ms at most.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3200 + 1000));
    EXPECT_EQ(advice.Timeouts(), 1);
}

}  // namespace
}  // namespace Korvalis::CHE
