/*
 * Tests the retrievers against a fake facade that counts its calls and can throw or block. The
 * tests first go directly through GrpcBridge::GetJson and then through a real HTTP server on
 * loopback. A Holder stands in for the process-wide atomic shared pointer that the loaders read,
 * and a test empties it to mimic the server going away. Text and Get flatten every Retrieved, or
 * an empty slot, into one string, so each expectation compares the outcome and the reason in a
 * single check. The fixture installs both the live and the learning-engine retrievers from one
 * fake, which implements both interfaces.
 */
#include "bridge_retrievers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Bridge/browser/http-server/http_server.h"
#include "test_http_client.h"

namespace korvalis::service {
namespace {

using namespace std::chrono_literals;

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    // On a parse error the test fails showing the input text and the parser errors, and the partly
    // filled value is returned.
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << ": " << errors;
    return v;
}

// The retriever's JSON; "<none>" for an empty slot, "<unavailable: reason>" and
// "<failed: reason>" for the answers without JSON.
std::string Text(const Retrieved& r) {
    // kFailed breaks out to the shared return below, so every enum value yields a string.
    switch (r.outcome) {
        case Retrieved::Outcome::kOk:
            return r.json;
        case Retrieved::Outcome::kUnavailable:
            return "<unavailable: " + r.reason + ">";
        case Retrieved::Outcome::kFailed:
            break;
    }
    return "<failed: " + r.reason + ">";
}

// nullopt from GetJson means no retriever is installed for that kind.
std::string Get(const GrpcBridge& bridge, DataKind kind, RetrieverArgs args = {}) {
    std::optional<Retrieved> r = bridge.GetJson(kind, args);
    return r ? Text(*r) : "<none>";
}

// kServerNotAvailable as Text prints an Unavailable outcome.
const std::string kNotAvailable = "<unavailable: gRPC server not available>";

// What a fake facade call does.
enum class Mode { kNormal, kThrowStd, kThrowOther };

// A thrown type outside the std::exception hierarchy, used to see which retrievers catch only
// std::exception.
struct NotAnException {};

// One object serves both loaders, so a single Holder drives every retriever.
class FakeFacade : public ITelemetryFacade, public ICheTextFacade {
  public:
    // Lets a test see the moment the last shared pointer to the fake is released.
    ~FakeFacade() override {
        if (destroyed != nullptr) destroyed->store(true);
    }

    // Counts the call before any throw, so calls shows whether a retriever reached the facade at
    // all.
    void Act() {
        ++calls;
        if (mode == Mode::kThrowStd) throw std::runtime_error(error_text);
        if (mode == Mode::kThrowOther) throw NotAnException{};
    }
    // Shared by the five process-list responses. last_limit is written after Act, so a throwing
    // call leaves it unchanged.
    template <typename R>
    R Processes(std::uint32_t limit) {
        Act();
        last_limit = limit;
        R r;
        // A value beyond 32 bits, to check that 64-bit fields print as quoted strings.
        r.set_timestamp_ms(1234567890123ull);
        if (with_process) {
            auto* p = r.add_processes();
            // Embedded quotes check that process names are escaped in the JSON.
            p->set_name("proc \"one\"");
            p->set_memory_mb(42);
        }
        return r;
    }

    void SetHttpServer(HttpServer* s) override { http = s; }
    korvalis::TelemetrySnapshot GetCurrentSensors() override {
        Act();
        // Signals sensors_entered, then waits for release_sensors, so that a test can hold a
        // sensors call in progress.
        if (block_sensors) {
            std::unique_lock lock(m);
            sensors_entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release_sensors; });
        }
        korvalis::TelemetrySnapshot s;
        s.mutable_cpu()->set_utilization_percent(0);
        return s;
    }
    korvalis::TelemetrySnapshot GetCurrentProcesses() override {
        Act();
        return {};
    }
    korvalis::TelemetrySnapshot CollectCurrentTelemetry() override {
        Act();
        return {};
    }
    korvalis::HardwareInventory GetHardwareInventory() override {
        Act();
        korvalis::HardwareInventory inv;
        auto* c = inv.add_components();
        c->set_component_type("Storage");
        (*c->mutable_properties())["drive_letter"] = "/";
        return inv;
    }
    korvalis::GetCpuProcessesResponse GetCpuProcesses(std::uint32_t n) override {
        return Processes<korvalis::GetCpuProcessesResponse>(n);
    }
    korvalis::GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t n) override {
        return Processes<korvalis::GetMemoryProcessesResponse>(n);
    }
    korvalis::GetGpuProcessesResponse GetGpuProcesses(std::uint32_t n) override {
        return Processes<korvalis::GetGpuProcessesResponse>(n);
    }
    korvalis::GetDiskProcessesResponse GetDiskProcesses(std::uint32_t n) override {
        return Processes<korvalis::GetDiskProcessesResponse>(n);
    }
    korvalis::GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t n) override {
        return Processes<korvalis::GetNetworkProcessesResponse>(n);
    }
    std::string GetNetworkTelemetryJson() override {
        Act();
        return R"({"networkAdapters":[]})";
    }
    std::optional<std::size_t> RefreshDiskData() override {
        Act();
        ++disk_refreshes;
        // Two volumes give the plural answer "Drives re-read: 2 volumes found".
        return 2;
    }
    bool SetActiveView(const std::string& view) override {
        Act();
        // views is guarded by m because the HTTP tests write it on a server thread and read it on
        // the test thread.
        std::lock_guard lock(m);
        views.push_back(view);
        return true;
    }
    BridgeCapabilities GetSystemStatus() override {
        Act();
        return caps;
    }
    korvalis::GetHistoricalTelemetryResponse GetTelemetryHistory(std::uint32_t seconds) override {
        Act();
        last_seconds = seconds;
        korvalis::GetHistoricalTelemetryResponse r;
        auto* s = r.add_snapshots();
        s->mutable_timestamp()->set_seconds(1797230000);
        s->mutable_cpu()->set_utilization_percent(37.5);
        // Only the commit charge is set, so the test can check that no unset RAM members appear in
        // the history output.
        s->mutable_ram()->set_committed_mb(5120);
        return r;
    }
    std::string GetCHEStatistics() override { return Text("statistics"); }
    std::string GetCHELearningProgress() override { return Text("progress"); }
    std::string GetCHEv2Ensemble() override { return Text("ensemble"); }
    std::string GetCHEv2Thresholds() override { return Text("thresholds"); }
    std::string GetCHEv2Feedback() override { return Text("feedback"); }

    // Each learning-engine method answers with a small object naming itself, so a test can see
    // which method served a slot.
    std::string Text(const char* what) {
        Act();
        return std::string("{\"che\":\"") + what + "\"}";
    }

    Mode mode = Mode::kNormal;
    std::string error_text = "boom";
    bool with_process = false;
    std::atomic<int> calls{0};
    // 999 is a sentinel meaning no process-list call since the last reset.
    std::atomic<std::uint32_t> last_limit{999};
    std::atomic<std::uint32_t> last_seconds{0};
    std::atomic<int> disk_refreshes{0};
    BridgeCapabilities caps;
    HttpServer* http = nullptr;
    std::atomic<bool>* destroyed = nullptr;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> views;
    bool block_sensors = false;
    bool sensors_entered = false;
    bool release_sensors = false;
};

// The process-wide holder the loader reads, as the start-up code keeps it.
struct Holder {
    // An atomic shared pointer, so tests can empty it while another thread loads it.
    std::atomic<std::shared_ptr<FakeFacade>> server;
    FacadeLoader Loader() {
        // Each call copies the current pointer; the copy keeps the fake alive for the call that
        // loaded it.
        return [this]() -> std::shared_ptr<ITelemetryFacade> { return server.load(); };
    }
    CheTextLoader CheLoader() {
        return [this]() -> std::shared_ptr<ICheTextFacade> { return server.load(); };
    }
};

class RetrieverTest : public ::testing::Test {
  protected:
    // Both loaders read the same holder, so emptying it cuts off the live and the learning-engine
    // retrievers alike.
    void SetUp() override {
        fake = std::make_shared<FakeFacade>();
        holder.server.store(fake);
        InstallLiveRetrievers(bridge, holder.Loader());
        InstallCheTextRetrievers(bridge, holder.CheLoader());
    }
    std::shared_ptr<FakeFacade> fake;
    Holder holder;
    GrpcBridge bridge;
};

TEST(BridgeTexts, EscapingAndSystemStatusMemberOrder) {
    // A reason containing quotes, a newline and a backslash must survive a round trip through the
    // JSON parser.
    std::string answer = ErrorJson("bad \"view\"\n\\");
    EXPECT_EQ(Parse(answer)["error"].asString(), "bad \"view\"\n\\");

    // Comparing the exact text pins the member order as well as the values.
    EXPECT_EQ(CapabilitiesJson({}),
              R"({"adminRights":false,"lhmAvailable":false,"smartmonAvailable":false,"cdiAvailable":false,)"
              R"("adv":false,"r0":false,"dcm":false})");
    BridgeCapabilities caps;
    caps.lhmAvailable = true;
    caps.dcm = true;
    Json::Value v = Parse(CapabilitiesJson(caps));
    EXPECT_TRUE(v["lhmAvailable"].asBool());
    EXPECT_TRUE(v["dcm"].asBool());
    EXPECT_FALSE(v["adminRights"].asBool());
}

TEST(BridgeTexts, FallbackBridgeAnswersUnavailableAndLeavesThreeSlotsEmpty) {
    GrpcBridge bridge;
    InstallFallbackRetrievers(bridge);
    for (const std::string& text :
         {Get(bridge, DataKind::kSensors), Get(bridge, DataKind::kProcesses),
          Get(bridge, DataKind::kTelemetry), Get(bridge, DataKind::kInventory),
          Get(bridge, DataKind::kNetworkTelemetry), Get(bridge, DataKind::kHealthPredictions),
          Get(bridge, DataKind::kSystemStatus), Get(bridge, DataKind::kCheStatistics),
          Get(bridge, DataKind::kCheLearningProgress), Get(bridge, DataKind::kCheEnsemble),
          Get(bridge, DataKind::kChePipeline), Get(bridge, DataKind::kCheThresholds),
          Get(bridge, DataKind::kCheFeedback), Get(bridge, DataKind::kTelemetryHistory)}) {
        EXPECT_EQ(text, "<unavailable: " + std::string(kServerFailedToStart) + ">");
    }
    // Limits that vary, including 0, show that the fallback ignores its argument.
    for (const std::string& text : {Get(bridge, DataKind::kCpuProcesses, RetrieverArgs::WithLimit(5)),
                                    Get(bridge, DataKind::kMemoryProcesses, RetrieverArgs::WithLimit(0)),
                                    Get(bridge, DataKind::kGpuProcesses, RetrieverArgs::WithLimit(1)),
                                    Get(bridge, DataKind::kDiskProcesses, RetrieverArgs::WithLimit(10)),
                                    Get(bridge, DataKind::kNetworkProcesses, RetrieverArgs::WithLimit(10))}) {
        EXPECT_EQ(text, "<unavailable: " + std::string(kProcessServerFailedToStart) + ">");
    }
    // These three slots get no fallback, so GetJson reports them empty.
    for (DataKind kind : {DataKind::kDiskRefresh, DataKind::kActiveView, DataKind::kProcessVerify}) {
        EXPECT_FALSE(bridge.GetJson(kind).has_value()) << RetrieverName(kind);
    }
}

TEST_F(RetrieverTest, MessagesPrintDefaultsQuoted64BitValuesAndPassTheLimit) {
    Json::Value sensors = Parse(Get(bridge, DataKind::kSensors));
    // A field equal to its default is still printed, so the UI always finds the member.
    ASSERT_TRUE(sensors["cpu"].isMember("utilizationPercent"));
    EXPECT_EQ(sensors["cpu"]["utilizationPercent"].asDouble(), 0.0);

    fake->with_process = true;
    std::string cpu = Get(bridge, DataKind::kCpuProcesses, RetrieverArgs::WithLimit(5));
    EXPECT_EQ(fake->last_limit.load(), 5u);
    // The 64-bit timestamp and memory fields come out as quoted strings.
    EXPECT_NE(cpu.find(R"("timestampMs":"1234567890123")"), std::string::npos) << cpu;
    EXPECT_NE(cpu.find(R"("memoryMb":"42")"), std::string::npos) << cpu;
    EXPECT_EQ(Parse(cpu)["processes"][0]["name"].asString(), "proc \"one\"");

    fake->with_process = false;
    // A limit of 0 reaches the facade unchanged.
    Get(bridge, DataKind::kDiskProcesses, RetrieverArgs::WithLimit(0));
    EXPECT_EQ(fake->last_limit.load(), 0u);
    EXPECT_NE(Get(bridge, DataKind::kNetworkProcesses, RetrieverArgs::WithLimit(3)).find(R"("processes":[])"),
              std::string::npos);
    EXPECT_NE(Get(bridge, DataKind::kInventory).find(R"("drive_letter":"/")"), std::string::npos);
    EXPECT_EQ(Get(bridge, DataKind::kNetworkTelemetry), R"({"networkAdapters":[]})");
    EXPECT_EQ(Get(bridge, DataKind::kCheStatistics), R"({"che":"statistics"})");
    // The pipeline panel reads the whole statistics text.
    EXPECT_EQ(Get(bridge, DataKind::kChePipeline), Get(bridge, DataKind::kCheStatistics));
    EXPECT_EQ(Get(bridge, DataKind::kCheFeedback), R"({"che":"feedback"})");
    EXPECT_EQ(Get(bridge, DataKind::kDiskRefresh),
              R"({"status":"success","message":"Drives re-read: 2 volumes found","volumes":2})");
    EXPECT_EQ(fake->disk_refreshes.load(), 1);

    // The history under the live frame's member names, which the charts read, with its times.
    RetrieverArgs window;
    window.seconds = 300;
    Json::Value history = Parse(Get(bridge, DataKind::kTelemetryHistory, window));
    EXPECT_EQ(fake->last_seconds.load(), 300u);
    ASSERT_EQ(history["snapshots"].size(), 1u);
    EXPECT_EQ(history["snapshots"][0]["cpu"]["utilizationPercent"].asDouble(), 37.5);
    // Checks the history timestamp's text form.
    EXPECT_EQ(history["snapshots"][0]["timestamp"].asString(), "2026-12-14T06:33:20Z");
    // Only what the history kept: no memory total of 0 beside the kept commit charge.
    EXPECT_EQ(history["snapshots"][0]["ram"]["committedMb"].asInt64(), 5120);
    EXPECT_FALSE(history["snapshots"][0]["ram"].isMember("totalMb"));
}

TEST_F(RetrieverTest, EveryRetrieverAnswersNotAvailableOnceTheServerIsGone) {
    // Mimics shutdown: the fixture's fake still exists, but no loader can reach it.
    holder.server.store(nullptr);
    const int calls_before = fake->calls.load();
    const std::string na(kNotAvailable);
    for (const std::string& text : {Get(bridge, DataKind::kSensors),
                                    Get(bridge, DataKind::kProcesses),
                                    Get(bridge, DataKind::kTelemetry),
                                    Get(bridge, DataKind::kInventory),
                                    Get(bridge, DataKind::kNetworkTelemetry),
                                    Get(bridge, DataKind::kSystemStatus),
                                    Get(bridge, DataKind::kCheStatistics),
                                    Get(bridge, DataKind::kCheLearningProgress),
                                    Get(bridge, DataKind::kCheEnsemble),
                                    Get(bridge, DataKind::kChePipeline),
                                    Get(bridge, DataKind::kCheThresholds),
                                    Get(bridge, DataKind::kCheFeedback),
                                    Get(bridge, DataKind::kCpuProcesses, RetrieverArgs::WithLimit(1)),
                                    Get(bridge, DataKind::kMemoryProcesses, RetrieverArgs::WithLimit(1)),
                                    Get(bridge, DataKind::kGpuProcesses, RetrieverArgs::WithLimit(1)),
                                    Get(bridge, DataKind::kDiskProcesses, RetrieverArgs::WithLimit(1)),
                                    Get(bridge, DataKind::kNetworkProcesses, RetrieverArgs::WithLimit(1)),
                                    Get(bridge, DataKind::kDiskRefresh),
                                    Get(bridge, DataKind::kTelemetryHistory),
                                    Get(bridge, DataKind::kActiveView, RetrieverArgs::WithView("cpu"))}) {
        EXPECT_EQ(text, na);
    }
    // An unchanged count proves that no retriever called the facade once the holder was empty.
    EXPECT_EQ(fake->calls.load(), calls_before);
}

TEST_F(RetrieverTest, ExceptionsBecomeFailuresWithTheirText) {
    fake->mode = Mode::kThrowStd;
    // Quotes and a newline in the error text check that the reason is carried verbatim.
    fake->error_text = "disk \"sda\" failed\n";
    struct Case {
        std::function<std::string()> call;
        std::string expected_error;
    };
    const std::string e = fake->error_text;
    // Most retrievers prefix the error text; the active view, learning-engine and
    // network-telemetry retrievers pass it bare.
    const std::vector<Case> cases = {
        {[&] { return Get(bridge, DataKind::kSensors); }, "Failed to get sensors: " + e},
        {[&] { return Get(bridge, DataKind::kProcesses); }, "Failed to get processes: " + e},
        {[&] { return Get(bridge, DataKind::kTelemetry); }, "Failed to get telemetry: " + e},
        {[&] { return Get(bridge, DataKind::kInventory); }, "Failed to get inventory: " + e},
        {[&] { return Get(bridge, DataKind::kMemoryProcesses, RetrieverArgs::WithLimit(10)); },
         "Failed to get Memory processes: " + e},
        {[&] { return Get(bridge, DataKind::kGpuProcesses, RetrieverArgs::WithLimit(10)); },
         "Failed to get GPU processes: " + e},
        {[&] { return Get(bridge, DataKind::kDiskRefresh); }, "Failed to refresh disk data: " + e},
        {[&] { return Get(bridge, DataKind::kSystemStatus); }, "Failed to get system status: " + e},
        {[&] { return Get(bridge, DataKind::kActiveView, RetrieverArgs::WithView("cpu")); }, e},
        {[&] { return Get(bridge, DataKind::kCheStatistics); }, e},
        {[&] { return Get(bridge, DataKind::kChePipeline); }, e},
        {[&] { return Get(bridge, DataKind::kNetworkTelemetry); }, e},
        {[&] { return Get(bridge, DataKind::kTelemetryHistory); },
         "Failed to read the telemetry history: " + e},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), "<failed: " + c.expected_error + ">");

    // Switches to a thrown type outside std::exception.
    fake->mode = Mode::kThrowOther;
    // The process lists catch everything, so they still answer Failed with the "Unknown error"
    // text.
    EXPECT_EQ(Get(bridge, DataKind::kCpuProcesses, RetrieverArgs::WithLimit(10)),
              "<failed: Unknown error in CPU processes retriever>");
    EXPECT_EQ(Get(bridge, DataKind::kNetworkProcesses, RetrieverArgs::WithLimit(10)),
              "<failed: Unknown error in Network processes retriever>");
    // Other exceptions of the remaining retrievers go on to the HTTP side.
    EXPECT_THROW(Get(bridge, DataKind::kSensors), NotAnException);
}

TEST_F(RetrieverTest, ActiveViewSetsTheViewAndListsTenProcessesForFourViews) {
    struct Case {
        std::string view;
        bool has_processes;
    };
    for (const Case& c : std::vector<Case>{{"cpu", true},
                                           {"memory", true},
                                           {"gpu", true},
                                           {"network", true},
                                           {"disk", false},
                                           {"Disk", false},
                                           {"dashboard", false},
                                           {"", false}}) {
        // Resets the sentinel for each case so that a limit left over from an earlier case cannot
        // pass.
        fake->last_limit = 999;
        Json::Value v = Parse(Get(bridge, DataKind::kActiveView, RetrieverArgs::WithView(c.view)));
        EXPECT_TRUE(v["success"].asBool());
        EXPECT_EQ(v["message"].asString(), "View set to " + c.view);
        if (c.has_processes) {
            EXPECT_TRUE(v["processes"].isObject()) << c.view;
            EXPECT_TRUE(v["processes"]["processes"].isArray()) << c.view;
            EXPECT_EQ(fake->last_limit.load(), 10u);
        } else {
            // Views without a list answer null and never call a process method.
            EXPECT_TRUE(v["processes"].isNull()) << c.view;
            EXPECT_EQ(fake->last_limit.load(), 999u);
        }
    }
    // The view text reaches the answer escaped.
    Json::Value v = Parse(
        Get(bridge, DataKind::kActiveView, RetrieverArgs::WithView("x\"},\"success\":false,\"y\":{\"")));
    // The escaped message keeps the injected text from overriding the success member.
    EXPECT_TRUE(v["success"].asBool());
    EXPECT_EQ(v["message"].asString(), "View set to x\"},\"success\":false,\"y\":{\"");
    std::lock_guard lock(fake->m);
    EXPECT_EQ(fake->views.front(), "cpu");
    // Eight cases plus the escaped one make nine SetActiveView calls; the fake accepts every name,
    // including "" and "dashboard".
    EXPECT_EQ(fake->views.size(), 9u);
}

TEST_F(RetrieverTest, ACallInProgressKeepsTheServerAliveAfterTheHolderIsEmptied) {
    std::atomic<bool> destroyed{false};
    fake->destroyed = &destroyed;
    fake->block_sensors = true;
    std::weak_ptr<FakeFacade> weak = fake;
    // Drops the test's own reference, so only the holder owns the fake, plus the call in flight
    // once it starts.
    fake.reset();

    // The sensors call runs on another thread and blocks inside the fake.
    auto call = std::async(std::launch::async, [&] { return Get(bridge, DataKind::kSensors); });
    // The temporary from lock dies at the end of the statement; raw stays valid because the holder
    // still owns the fake.
    auto* raw = weak.lock().get();
    {
        std::unique_lock lock(raw->m);
        // Waits until the call is inside GetCurrentSensors, at which point it holds its own loaded
        // pointer.
        ASSERT_TRUE(raw->cv.wait_for(lock, 10s, [&] { return raw->sensors_entered; }));
    }
    holder.server.store(nullptr);  // what StopServices does
    // Still alive, because the in-flight call's shared pointer owns it.
    EXPECT_FALSE(destroyed.load());
    // A new call loads the empty holder and answers Unavailable, even while the old call is still
    // running.
    EXPECT_EQ(Get(bridge, DataKind::kSensors), kNotAvailable);
    {
        std::lock_guard lock(raw->m);
        // Set under the lock so the waiting predicate is sure to see it.
        raw->release_sensors = true;
    }
    raw->cv.notify_all();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_NE(call.get().find("utilizationPercent"), std::string::npos);
    // When the call returns, its pointer was the last owner, so the fake has been destroyed.
    EXPECT_TRUE(destroyed.load());
}

// The retrievers behind the real HTTP server, over loopback.
class BridgeOverHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp makes a unique empty directory to serve as the UI root.
        char tmpl[] = "/tmp/bridge_http_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        ui_ = tmpl;
        // Port 0 lets the system pick a free port, which Port reads back.
        ASSERT_TRUE(http_.Start(0, ui_.string()));
        port_ = http_.Port();
    }
    void TearDown() override {
        http_.Stop();
        std::filesystem::remove_all(ui_);
    }
    std::filesystem::path ui_;
    HttpServer http_{HttpServices{}};
    int port_ = 0;
};

TEST_F(BridgeOverHttpTest, LiveBridgeServesRetrieversAndReplaysTheViewPostedBefore) {
    // Before the bridge exists the data routes are unavailable and a view is only stored.
    EXPECT_EQ(korvalis::testing::HttpGet(port_, "/api/sensors").status, 503);
    // The view is only stored by the server, to be replayed later by ConnectBridge.
    auto posted = korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"gpu"})");
    EXPECT_EQ(posted.status, 200);

    auto fake = std::make_shared<FakeFacade>();
    Holder holder;
    holder.server.store(fake);
    // No learning-engine loader is given, to check that those slots stay empty.
    ConnectedBridge connected = ConnectBridge(http_, holder.Loader());
    ASSERT_TRUE(connected.live);
    // Without a source of learning-engine texts their slots stay empty.
    EXPECT_FALSE(connected.bridge->GetJson(DataKind::kCheStatistics).has_value());
    EXPECT_EQ(korvalis::testing::HttpGet(port_, "/api/che/statistics").status, 503);
    EXPECT_EQ(http_.Bridge(), connected.bridge.get());
    EXPECT_EQ(fake->http, &http_);
    {
        std::lock_guard lock(fake->m);
        // The stored view reached the facade exactly once during connection.
        EXPECT_EQ(fake->views, std::vector<std::string>{"gpu"});
    }

    auto sensors = korvalis::testing::HttpGet(port_, "/api/sensors");
    EXPECT_EQ(sensors.status, 200);
    EXPECT_TRUE(Parse(sensors.body)["cpu"].isMember("utilizationPercent"));
    // The limit from the query string is passed through to the facade.
    auto cpu = korvalis::testing::HttpGet(port_, "/api/processes/cpu?limit=5");
    EXPECT_EQ(cpu.status, 200);
    EXPECT_EQ(fake->last_limit.load(), 5u);
    EXPECT_EQ(Parse(cpu.body)["timestampMs"].asString(), "1234567890123");
    auto status = korvalis::testing::HttpGet(port_, "/api/system-status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, CapabilitiesJson({}));

    // Once the server is gone the routes answer unavailable with the reason.
    holder.server.store(nullptr);
    // With the holder empty and this reference gone, the fake is destroyed.
    fake.reset();
    auto gone = korvalis::testing::HttpGet(port_, "/api/sensors");
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(Parse(gone.body)["message"].asString(), kServerNotAvailable);
    // The server threads reach the bridge through the raw pointer given to SetBridge, so they must
    // stop before connected is destroyed at scope exit.
    http_.Stop();  // before the bridge goes
}

TEST_F(BridgeOverHttpTest, WithoutServerTheFallbackBridgeAnswersUnavailableAndNoViewIsReplayed) {
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"cpu"})");
    // The loader returns an empty pointer, which sends ConnectBridge down the fallback path.
    ConnectedBridge connected = ConnectBridge(http_, [] { return std::shared_ptr<ITelemetryFacade>(); });
    EXPECT_FALSE(connected.live);
    auto sensors = korvalis::testing::HttpGet(port_, "/api/sensors");
    EXPECT_EQ(sensors.status, 503);
    // The fallback reasons reach the HTTP answer's message member.
    EXPECT_EQ(Parse(sensors.body)["message"].asString(), kServerFailedToStart);
    auto cpu = korvalis::testing::HttpGet(port_, "/api/processes/cpu?limit=5");
    EXPECT_EQ(cpu.status, 503);
    EXPECT_EQ(Parse(cpu.body)["message"].asString(), kProcessServerFailedToStart);
    http_.Stop();
}

}  // namespace
}  // namespace korvalis::service
