/*
 * Tests the frame builder, the broadcast entry point and the event sink against fakes.
 * FakeProcessRpcs answers the four process handlers with fixed rows and records the limits asked
 * for. RecordingTarget stores frames and events and can throw or report no listeners. Frames are
 * parsed with JsonCpp to check which members appear and in what order, the printing of 64-bit and
 * zero fields, and the idle row's rewrite. The fixture tests use a real HardwareMonitorServiceImpl
 * over fake hardware and storage, so the active view is read as in normal use.
 */
#include "sse_broadcaster.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "hardware_monitor_service_impl.h"
#include "sensors_json.h"
#include "telemetry_test_fakes.h"

namespace korvalis::utils {
namespace {

// The four process handlers, answering `count` entries each and recording the limits asked for.
class FakeProcessRpcs : public korvalis::HardwareMonitorService::Service {
  public:
    // Rows added per call before cpu_rows; 0 leaves only cpu_rows, as the idle-row tests need.
    int count = 2;
    // One entry per handler call: its size shows whether a handler ran, and its value which limit
    // was asked.
    std::vector<std::uint32_t> limits;

    // CPU shares of the answered entries, in order; empty: none set. A pid of 0 marks the idle row.
    std::vector<std::pair<std::uint32_t, double>> cpu_rows;

    template <typename Response>
    grpc::Status Fill(std::uint32_t limit, Response* response) {
        limits.push_back(limit);
        // Fixed rows get pids 100, 101, ... and a memory size of 2^40 = 1099511627776, beyond 32
        // bits, so the JSON check sees a 64-bit integer printed as a string; cpu_percent stays
        // zero.
        for (int i = 0; i < count; ++i) {
            auto* p = response->add_processes();
            p->set_pid(100 + i);
            p->set_name("p" + std::to_string(i));
            p->set_memory_mb(std::uint64_t{1} << 40);
        }
        // cpu_rows follow the fixed rows in the order given, so a test controls exactly where the
        // idle row starts.
        for (const auto& [pid, share] : cpu_rows) {
            auto* p = response->add_processes();
            p->set_pid(pid);
            p->set_cpu_percent(share);
        }
        // Also beyond 32 bits, so it too prints as a quoted string.
        response->set_timestamp_ms(1700000000000);
        return grpc::Status::OK;
    }
    grpc::Status GetCpuProcesses(grpc::ServerContext*, const korvalis::GetCpuProcessesRequest* r,
                                 korvalis::GetCpuProcessesResponse* out) override {
        return Fill(r->limit(), out);
    }
    grpc::Status GetGpuProcesses(grpc::ServerContext*, const korvalis::GetGpuProcessesRequest* r,
                                 korvalis::GetGpuProcessesResponse* out) override {
        return Fill(r->limit(), out);
    }
    grpc::Status GetMemoryProcesses(grpc::ServerContext*, const korvalis::GetMemoryProcessesRequest* r,
                                    korvalis::GetMemoryProcessesResponse* out) override {
        return Fill(r->limit(), out);
    }
    grpc::Status GetNetworkProcesses(grpc::ServerContext*, const korvalis::GetNetworkProcessesRequest* r,
                                     korvalis::GetNetworkProcessesResponse* out) override {
        return Fill(r->limit(), out);
    }
};

class RecordingTarget : public IEventStreamTarget {
  public:
    std::mutex mutex;
    std::vector<std::string> frames;
    std::vector<std::pair<std::string, std::string>> events;
    // fail makes BroadcastTelemetry throw; the two flags are what the listener queries answer.
    bool fail = false;
    bool telemetry_listeners = true;
    bool update_listeners = true;

    bool HasTelemetryListeners() const override { return telemetry_listeners; }
    bool HasUpdateListeners() const override { return update_listeners; }
    void BroadcastTelemetry(const std::string& frame) override {
        // Throws before locking and recording, so a failed send leaves frames unchanged.
        if (fail) throw std::runtime_error("socket gone");
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    }
    void BroadcastUpdateEvent(const std::string& name, const std::string& json) override {
        std::lock_guard lock(mutex);
        events.emplace_back(name, json);
    }
};

Json::Value Parse(const std::string& json) {
    Json::Value root;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return a value here; a parse
    // failure prints the text and the test goes on with root as the reader left it.
    EXPECT_TRUE(Json::Reader().parse(json, root)) << json;
    return root;
}

korvalis::TelemetrySnapshot SmallSnapshot() {
    korvalis::TelemetrySnapshot s;
    // A CPU figure of 10 gives the CPU view an idle row of 90; the adapter keeps the snapshot from
    // being bare.
    s.mutable_cpu()->set_utilization_percent(10);
    s.add_network_adapters()->set_adapter_id("eth0");
    return s;
}

TEST(SseFrame, ProcessListPerView) {
    struct Case {
        int view;
        const char* member;  // nullptr: "sensors" only
        std::uint32_t limit;
    };
    // Views 9 and -1 are outside the table and must behave like the non-process views: sensors
    // only, and no handler called.
    const Case cases[] = {{0, nullptr, 0},
                          {1, "cpuProcesses", 80},
                          {2, "gpuProcesses", 40},
                          {3, "memoryProcesses", 40},
                          {4, "networkProcesses", 10},
                          {5, nullptr, 0},
                          {6, nullptr, 0},
                          {9, nullptr, 0},
                          {-1, nullptr, 0}};
    for (const auto& c : cases) {
        FakeProcessRpcs rpcs;
        const auto snapshot = SmallSnapshot();
        const std::string frame = SSEBroadcaster::BuildFrame(c.view, snapshot, &rpcs);
        const std::string sensors = "{\"sensors\":" + BuildSensorsJson(c.view, snapshot);
        // rfind from position 0 matches only at the start, so the frame must begin with exactly
        // the sensors JSON for that view.
        ASSERT_EQ(frame.rfind(sensors, 0), 0u) << frame;  // "sensors" always comes first
        const Json::Value root = Parse(frame);
        if (c.member == nullptr) {
            EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{"sensors"}) << c.view;
            EXPECT_TRUE(rpcs.limits.empty());
            continue;
        }
        EXPECT_EQ(root.size(), 2u) << frame;
        // Exactly one call, carrying that view's limit: the other three handlers were not asked.
        ASSERT_EQ(rpcs.limits, std::vector<std::uint32_t>{c.limit}) << c.view;
        const Json::Value& list = root[c.member];
        ASSERT_EQ(list["processes"].size(), 2u) << frame;
        EXPECT_EQ(list["processes"][0]["pid"].asUInt(), 100u);
        EXPECT_EQ(list["processes"][0]["memoryMb"].asString(), "1099511627776");  // 64-bit as text
        EXPECT_EQ(list["timestampMs"].asString(), "1700000000000");
        EXPECT_TRUE(list["processes"][0].isMember("gpuPercent"));  // zero fields are printed too
    }
}

// The idle row of the CPU view is 100 % minus the load of the same frame, whatever the older
// process sample said, and the list stays sorted by CPU share.
TEST(SseFrame, IdleRowComesFromTheFramesOwnLoad) {
    struct Case {
        double load;
        std::vector<std::pair<std::uint32_t, double>> rows;  // as the process sample gave them
        std::vector<std::uint32_t> order;                    // pids in the frame
        double idle;
    };
    // Traced: load 10 gives idle 90, which stays first though the sample said 20. Load 30 gives
    // 70, which climbs from the end past 40 and 50. Load 140 gives -40, clamped to 0, which stays
    // below 50.
    const Case cases[] = {
        {10, {{0, 20}, {7, 15}, {8, 5}}, {0, 7, 8}, 90},   // the sample was older: 20 % idle then
        {95, {{0, 60}, {7, 30}, {8, 2}}, {7, 0, 8}, 5},    // the row moves down to its place
        {30, {{7, 50}, {8, 40}, {0, 10}}, {0, 7, 8}, 70},  // and up
        {140, {{7, 50}, {0, 10}}, {7, 0}, 0},              // never below 0
    };
    for (const Case& c : cases) {
        FakeProcessRpcs rpcs;
        // No fixed rows, so the list is exactly c.rows.
        rpcs.count = 0;
        rpcs.cpu_rows = c.rows;
        korvalis::TelemetrySnapshot snapshot = SmallSnapshot();
        snapshot.mutable_cpu()->set_utilization_percent(c.load);
        const Json::Value list = Parse(SSEBroadcaster::BuildFrame(kViewCpu, snapshot, &rpcs))["cpuProcesses"];
        ASSERT_EQ(list["processes"].size(), c.order.size());
        for (Json::ArrayIndex i = 0; i < c.order.size(); ++i) {
            const Json::Value& row = list["processes"][i];
            EXPECT_EQ(row["pid"].asUInt(), c.order[i]) << "load " << c.load << " row " << i;
            if (c.order[i] == 0) {
                EXPECT_DOUBLE_EQ(row["cpuPercent"].asDouble(), c.idle) << "load " << c.load;
            }
        }
    }
    // Other views' lists and a frame without a CPU figure keep the sample's own idle row.
    FakeProcessRpcs rpcs;
    rpcs.count = 0;
    rpcs.cpu_rows = {{0, 20}};
    auto idle = [&rpcs](int view, const korvalis::TelemetrySnapshot& snapshot, const char* member) {
        return Parse(SSEBroadcaster::BuildFrame(view, snapshot, &rpcs))[member]["processes"][0]["cpuPercent"];
    };
    // An empty snapshot has no CPU figure, so the sample's 20 stays; the memory view never
    // rewrites the idle row.
    EXPECT_DOUBLE_EQ(idle(kViewCpu, korvalis::TelemetrySnapshot(), "cpuProcesses").asDouble(), 20.0);
    EXPECT_DOUBLE_EQ(idle(kViewMemory, SmallSnapshot(), "memoryProcesses").asDouble(), 20.0);
}

TEST(SseFrame, EmptyListStillYieldsItsMember) {
    FakeProcessRpcs rpcs;
    rpcs.count = 0;
    const std::string frame = SSEBroadcaster::BuildFrame(kViewGpu, SmallSnapshot(), &rpcs);
    // With no rows the member still appears: the empty array and the timestamp both print, and the
    // closing brace shows it is the frame's last member.
    EXPECT_NE(frame.find(R"(,"gpuProcesses":{"processes":[],"timestampMs":"1700000000000"}})"),
              std::string::npos)
        << frame;
}

class SseServiceTest : public ::testing::Test {
  protected:
    // A real service over fake hardware and storage, so a view set with SetActiveViewValue reaches
    // BroadcastUpdate through GetActiveViewName.
    SseServiceTest() {
        auto hw = std::make_unique<service::testing::FakeHardware>();
        service_ = std::make_unique<service::HardwareMonitorServiceImpl>(
            std::move(hw), std::make_shared<service::testing::FakeStorage>());
    }
    std::unique_ptr<service::HardwareMonitorServiceImpl> service_;
    // Shared by each test's calls, so frames pile up across calls within one test.
    RecordingTarget target_;
};

TEST_F(SseServiceTest, NullServerOrServiceSendsNothing) {
    SSEBroadcaster::BroadcastUpdate(nullptr, SmallSnapshot(), service_.get());
    SSEBroadcaster::BroadcastUpdate(&target_, SmallSnapshot(), nullptr);
    EXPECT_TRUE(target_.frames.empty());
}

TEST_F(SseServiceTest, FrameFollowsTheServiceView) {
    using View = service::HardwareMonitorServiceImpl::ActiveView;
    // Dashboard comes again last, to show the frame follows a switch back and not only the first
    // setting.
    const View views[] = {View::Dashboard, View::Disk, View::Motherboard, View::Network, View::Dashboard};
    for (View v : views) {
        service_->SetActiveViewValue(v);
        SSEBroadcaster::BroadcastUpdate(&target_, SmallSnapshot(), service_.get());
    }
    ASSERT_EQ(target_.frames.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const Json::Value root = Parse(target_.frames[i]);
        // Only the dashboard and motherboard views carry cpu in sensors; only Network adds a
        // process list, because views 5 and 6 have none.
        EXPECT_EQ(root["sensors"].isMember("cpu"),
                  views[i] == View::Dashboard || views[i] == View::Motherboard)
            << target_.frames[i];
        EXPECT_EQ(root.isMember("networkProcesses"), views[i] == View::Network) << target_.frames[i];
    }
}

TEST_F(SseServiceTest, FailedSendIsLoggedAndTheNextFrameGoesOut) {
    target_.fail = true;
    // The first send throws inside BroadcastUpdate and is caught and logged there.
    EXPECT_NO_THROW(SSEBroadcaster::BroadcastUpdate(&target_, SmallSnapshot(), service_.get()));
    target_.fail = false;
    SSEBroadcaster::BroadcastUpdate(&target_, SmallSnapshot(), service_.get());
    // Only the second frame was recorded, since the throwing send stored nothing.
    EXPECT_EQ(target_.frames.size(), 1u);
}

TEST_F(SseServiceTest, EventSinkRoutesFramesAndEvents) {
    auto target = std::make_shared<RecordingTarget>();
    SseEventSink sink(
        target, service_.get(), [] { return std::string(R"({"alerts":[]})"); }, nullptr);
    sink.BroadcastSnapshot(SmallSnapshot());
    EXPECT_EQ(sink.BuildAlertsJson(), R"({"alerts":[]})");
    EXPECT_EQ(sink.BuildCheSummaryJson(), "");
    sink.BroadcastUpdateEvent("alerts", "{}");
    ASSERT_EQ(target->frames.size(), 1u);
    // The snapshot went out as a telemetry frame, not as an update event.
    EXPECT_EQ(target->frames[0].rfind("{\"sensors\":{", 0), 0u);
    ASSERT_EQ(target->events.size(), 1u);
    EXPECT_EQ(target->events[0].first, "alerts");

    // The adapter forwards to any server with the two members.
    struct Server {
        std::string last;
        void BroadcastTelemetry(const std::string& f) { last = "t:" + f; }
        void BroadcastUpdateEvent(const std::string& n, const std::string& j) { last = n + ":" + j; }
    } server;
    // Server has neither client count, so only the forwarding of the two calls is checked here.
    EventStreamTargetOf<Server> adapter(&server);
    adapter.BroadcastTelemetry("x");
    EXPECT_EQ(server.last, "t:x");
    adapter.BroadcastUpdateEvent("che-summary", "{}");
    EXPECT_EQ(server.last, "che-summary:{}");
}

// Nothing is built for a channel nobody listens to, and each channel is judged on its own.
TEST_F(SseServiceTest, EventSinkBuildsNothingForAChannelWithoutListeners) {
    struct Case {
        bool telemetry, update;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        auto target = std::make_shared<RecordingTarget>();
        target->telemetry_listeners = c.telemetry;
        target->update_listeners = c.update;
        int built = 0;
        auto json = [&built] {
            ++built;
            return std::string("{}");
        };
        SseEventSink sink(target, service_.get(), json, json);
        sink.BroadcastSnapshot(SmallSnapshot());
        EXPECT_EQ(target->frames.size(), c.telemetry ? 1u : 0u);
        EXPECT_EQ(sink.BuildAlertsJson().empty(), !c.update);
        EXPECT_EQ(sink.BuildCheSummaryJson().empty(), !c.update);
        // Both callbacks share the counter, so 2 means alerts and summary each ran once, and 0
        // means neither ran.
        EXPECT_EQ(built, c.update ? 2 : 0);
    }

    // The adapter asks a server with client counts; one without them is taken as listened to.
    struct CountingServer {
        std::size_t stream = 0, update = 0;
        void BroadcastTelemetry(const std::string&) {}
        void BroadcastUpdateEvent(const std::string&, const std::string&) {}
        std::size_t StreamClientCount() const { return stream; }
        std::size_t UpdateEventClientCount() const { return update; }
    } counting;
    // Both counts start at 0, so both queries answer false; setting stream to 1 changes only the
    // telemetry answer.
    EventStreamTargetOf<CountingServer> counted(&counting);
    EXPECT_FALSE(counted.HasTelemetryListeners());
    EXPECT_FALSE(counted.HasUpdateListeners());
    counting.stream = 1;
    EXPECT_TRUE(counted.HasTelemetryListeners());
    EXPECT_FALSE(counted.HasUpdateListeners());
    struct PlainServer {
        void BroadcastTelemetry(const std::string&) {}
        void BroadcastUpdateEvent(const std::string&, const std::string&) {}
    } plain;
    // PlainServer has neither count member, so the requires checks fail and each query falls back
    // to true.
    EventStreamTargetOf<PlainServer> uncounted(&plain);
    EXPECT_TRUE(uncounted.HasTelemetryListeners());
    EXPECT_TRUE(uncounted.HasUpdateListeners());
}

}  // namespace
}  // namespace korvalis::utils
