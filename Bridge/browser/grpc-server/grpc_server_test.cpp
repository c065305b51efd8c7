/*
 * Exercises GrpcServer and the HardwareMonitorServiceImpl behind it, both over a loopback channel
 * and by calling handlers in process. MakeService builds a service on fake hardware, storage,
 * clock, settings and peer identity. StartServer wraps it in a server on a system-chosen port and
 * opens a stub, and TearDown stops it. The groups cover health, process lists, the active view,
 * telemetry stream limits, stalls and shutdown, inventory and decision records, start-up refusals,
 * the facade, and the push to the HTTP side.
 */
#include "grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "hardware_monitor_service_impl.h"
#include "platform/fake/fake_peer_identity.h"
#include "platform/fake/unprivileged_child.h"
#include "stream_monitor.h"
#include "telemetry_test_fakes.h"

namespace korvalis::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using View = HardwareMonitorServiceImpl::ActiveView;

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = 10s) {
    // The end is fixed once. Yielding instead of sleeping lets a condition that becomes true
    // quickly end the wait at once.
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The fake hardware plus what the capability probe and a failing process view need.
class TestHardware : public testing::FakeHardware {
  public:
    // Atomic because the test flips them while the server may be reading them.
    std::atomic<bool> sidecar{false};
    std::atomic<bool> dcm{false};
    int failing_view = -1;  // this process view throws (the snapshots read view 0 only)

    bool IsSidecarReady() override { return sidecar; }
    bool IsDcmProviderActive() override { return dcm; }
    std::vector<hardware::ProcessInfo> GetTopProcesses(int view, std::size_t count) override {
        // Only the chosen process view throws, so a list on another view still succeeds; -1
        // matches no view.
        if (view == failing_view) throw std::runtime_error("view locked");
        return FakeHardware::GetTopProcesses(view, count);
    }
};

// Answers from its plain fields. A non-empty error makes GetEarlyWarnings throw, and the
// decision-record RPC then reports INTERNAL with that text.
class FakeDecisions : public IDecisionRecordSource {
  public:
    bool enabled = true;
    std::string error;
    std::vector<EarlyWarningRecord> warnings;
    std::vector<AlarmRecord> alarms;

    bool IsDecisionPipelineEnabled() override { return enabled; }
    std::vector<EarlyWarningRecord> GetEarlyWarnings() override {
        if (!error.empty()) throw std::runtime_error(error);
        return warnings;
    }
    std::vector<AlarmRecord> GetActiveAlarms() override { return alarms; }
};

// Stands in for the HTTP server.
class RecordingHttp {
  public:
    // The collector pushes from its own thread while the test reads, so every member takes the
    // mutex.
    void BroadcastTelemetry(const std::string& frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
    }
    // Only the event name is kept; the push test checks the order of the names.
    void BroadcastUpdateEvent(const std::string& name, const std::string&) {
        std::lock_guard lock(mutex_);
        events_.push_back(name);
    }
    std::size_t Frames() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::string LastFrame() {
        std::lock_guard lock(mutex_);
        return frames_.empty() ? std::string() : frames_.back();
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::vector<std::string> events_;
};

class GrpcServerTest : public ::testing::Test {
  protected:
    // The poll setting is read through options.settings, so a test may change it under
    // settings_mutex_ while the service runs.
    GrpcServerTest() { settings_.hardware_poll_ms = 1000; }

    std::shared_ptr<HardwareMonitorServiceImpl> MakeService() {
        // hw_ keeps a raw pointer to hardware the service owns. It is valid only while that
        // service lives, and each MakeService call repoints it.
        auto hw = std::make_unique<TestHardware>();
        hw_ = hw.get();
        TelemetryServiceOptions options;
        // Uptime and staleness follow the fake clock, so clock_.Advance moves them without real
        // waiting.
        options.steady_now = [this] { return clock_.Now(); };
        options.settings = [this] {
            std::lock_guard lock(settings_mutex_);
            return settings_;
        };
        // A custom identity wins. Otherwise the fake is used, unless live_peers_ leaves
        // options.peers unset so the service uses its own lookup.
        if (custom_peers_) {
            options.peers = custom_peers_;
        } else if (!live_peers_) {
            options.peers = peers_;
        }
        return std::make_shared<HardwareMonitorServiceImpl>(
            std::move(hw), std::make_shared<testing::FakeStorage>(), options);
    }

    void StartServer(GrpcServerOptions options = {}) {
        service_ = MakeService();
        server_ = std::make_unique<GrpcServer>(service_, options);
        // Port 0 lets the system choose. A failing ASSERT ends only this helper, so the test body
        // carries on after it.
        ASSERT_TRUE(server_->Start("127.0.0.1:0"));
        ASSERT_GT(server_->Port(), 0);
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                       grpc::InsecureChannelCredentials());
        stub_ = korvalis::HardwareMonitorService::NewStub(channel_);
    }

    void TearDown() override {
        // Stopping here ends open streams and detaches any HTTP sink before the fixture's members
        // are destroyed.
        if (server_) server_->Stop();
    }

    static std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds deadline = 20s) {
        // Every call gets a deadline, so a server that never answers fails the call instead of
        // hanging the test.
        auto ctx = std::make_unique<grpc::ClientContext>();
        ctx->set_deadline(std::chrono::system_clock::now() + deadline);
        return ctx;
    }

    testing::FakeClock clock_;
    std::mutex settings_mutex_;  // the collector and the streams read the settings
    Korvalis::ConfigSettings settings_;
    std::shared_ptr<platform::FakePeerIdentity> peers_ = std::make_shared<platform::FakePeerIdentity>();
    bool live_peers_ = false;                               // the machine's own answer instead of peers_
    std::shared_ptr<platform::PeerIdentity> custom_peers_;  // instead of both when set
    TestHardware* hw_ = nullptr;
    std::shared_ptr<HardwareMonitorServiceImpl> service_;
    std::unique_ptr<GrpcServer> server_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<korvalis::HardwareMonitorService::Stub> stub_;
};

// ---------------------------------------------------------------------------------------------
// Health

TEST_F(GrpcServerTest, HealthCheckReportsServingVersionAndUptime) {
    StartServer();
    korvalis::HealthCheckRequest request;
    // The requested service name is not checked; any name answers SERVING.
    request.set_service("anything");
    korvalis::HealthCheckResponse response;
    ASSERT_TRUE(stub_->HealthCheck(Context().get(), request, &response).ok());
    EXPECT_EQ(response.status(), korvalis::HealthCheckResponse::SERVING);
    EXPECT_EQ(response.version(), "1.0.0");
    EXPECT_EQ(response.uptime_seconds(), 0u);

    // 90 900 ms of fake time reads as 90 whole seconds of uptime.
    clock_.Advance(90900ms);
    ASSERT_TRUE(stub_->HealthCheck(Context().get(), request, &response).ok());
    EXPECT_EQ(response.uptime_seconds(), 90u);

    // The fake storage holds no history, so a request for an hour answers OK with no snapshots.
    korvalis::GetHistoricalTelemetryRequest history;
    history.set_duration_seconds(3600);
    korvalis::GetHistoricalTelemetryResponse none;
    ASSERT_TRUE(stub_->GetHistoricalTelemetry(Context().get(), history, &none).ok());
    EXPECT_EQ(none.snapshots_size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Process lists

struct ListAnswer {
    grpc::Status status;
    std::vector<korvalis::ProcessMetrics> processes;
    std::uint64_t timestamp_ms = 0;
};

// Sends one list request with the given limit and a 20 s deadline, and keeps the status, the
// entries and the timestamp, whatever the outcome.
template <typename Request, typename Response, typename Call>
ListAnswer AskList(Call call, std::uint32_t limit) {
    Request request;
    request.set_limit(limit);
    Response response;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ListAnswer answer;
    answer.status = call(&ctx, request, &response);
    answer.processes.assign(response.processes().begin(), response.processes().end());
    answer.timestamp_ms = response.timestamp_ms();
    return answer;
}

TEST_F(GrpcServerTest, EveryProcessListHonoursLimitsAndUnits) {
    StartServer();
    {
        // The fake's process tables are guarded by its mutex. Entry 0 of the cpu table gets 250000
        // B/s in, 125000 B/s out and their sum.
        std::lock_guard lock(hw_->mutex);
        hw_->by_cpu[0].networkReceiveRate = 250000;
        hw_->by_cpu[0].networkSendRate = 125000;
        hw_->by_cpu[0].networkTotalRate = 375000;
    }
    auto* stub = stub_.get();
    using Ask = std::function<ListAnswer(std::uint32_t)>;
    struct List {
        const char* name;
        Ask ask;
        std::size_t available;  // entries the fake's view holds
        double recv_per_byte;   // network_recv_mbps per byte per second
    };
    // One unit per field in every list: Mbit/s.
    const double mbit = 1.0 / 125000.0;
    // The disk list's factor of 0.0 expects no receive rate in its entries. The memory view holds
    // only two entries, so the pid and rate checks are skipped for it.
    const List lists[] = {
        {"cpu",
         [stub](std::uint32_t l) {
             return AskList<korvalis::GetCpuProcessesRequest, korvalis::GetCpuProcessesResponse>(
                 [stub](auto* c, const auto& r, auto* o) { return stub->GetCpuProcesses(c, r, o); }, l);
         },
         12, mbit},
        {"memory",
         [stub](std::uint32_t l) {
             return AskList<korvalis::GetMemoryProcessesRequest, korvalis::GetMemoryProcessesResponse>(
                 [stub](auto* c, const auto& r, auto* o) { return stub->GetMemoryProcesses(c, r, o); }, l);
         },
         2, mbit},
        {"gpu",
         [stub](std::uint32_t l) {
             return AskList<korvalis::GetGpuProcessesRequest, korvalis::GetGpuProcessesResponse>(
                 [stub](auto* c, const auto& r, auto* o) { return stub->GetGpuProcesses(c, r, o); }, l);
         },
         12, mbit},
        {"disk",
         [stub](std::uint32_t l) {
             return AskList<korvalis::GetDiskProcessesRequest, korvalis::GetDiskProcessesResponse>(
                 [stub](auto* c, const auto& r, auto* o) { return stub->GetDiskProcesses(c, r, o); }, l);
         },
         12, 0.0},
        {"network",
         [stub](std::uint32_t l) {
             return AskList<korvalis::GetNetworkProcessesRequest, korvalis::GetNetworkProcessesResponse>(
                 [stub](auto* c, const auto& r, auto* o) { return stub->GetNetworkProcesses(c, r, o); }, l);
         },
         12, 1.0 / 125000.0},
    };
    // 0 asks for the default of ten and 3 cuts the list. The two largest values, up to the uint32
    // maximum, must still answer every available entry.
    const std::uint32_t limits[] = {0, 3, 1000000000, std::numeric_limits<std::uint32_t>::max()};
    for (const auto& list : lists) {
        for (std::uint32_t limit : limits) {
            SCOPED_TRACE(std::string(list.name) + " limit " + std::to_string(limit));
            const auto before = std::chrono::system_clock::now();
            const ListAnswer a = list.ask(limit);
            ASSERT_TRUE(a.status.ok()) << a.status.error_message();
            // For example, cpu with limit 3 expects min(3, 12) = 3 entries, and memory with limit
            // 0 expects min(10, 2) = 2.
            const std::size_t wanted = limit == 0 ? 10 : limit;
            EXPECT_EQ(a.processes.size(), std::min(wanted, list.available));
            ASSERT_FALSE(a.processes.empty());
            const auto& first = a.processes.front();
            // The first entry of every view holds 10 MiB of memory.
            EXPECT_EQ(first.memory_mb(), 10u);  // MiB, as the field says
            if (list.available == 12) {
                EXPECT_EQ(first.pid(), 100u);
                EXPECT_DOUBLE_EQ(first.network_recv_mbps(), 250000 * list.recv_per_byte);
            }
            // The timestamp is wall-clock milliseconds. It is accepted from one second before the
            // request up to ten seconds after.
            const auto ms = static_cast<std::int64_t>(a.timestamp_ms);
            const auto lo =
                std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
            EXPECT_GE(ms, lo - 1000);
            EXPECT_LE(ms, lo + 10000);
        }
    }
}

TEST_F(GrpcServerTest, ProcessListFailuresAnswerInternal) {
    // Each case calls the memory handler directly on a new service that was never started, with a
    // fresh ServerContext.
    struct Case {
        const char* name;
        bool without_hardware;
        const char* process_error;  // the sampling and every view fail
        int failing_view;           // only the memory view fails
        const char* message;
    };
    // Without hardware, every list answers "Hardware monitor not available". A failing sampling
    // step gives the handler's fatal message, and a failure of view 2 alone gives "Failed to get
    // top processes".
    const Case cases[] = {
        {"no hardware monitor", true, "", -1, "Hardware monitor not available"},
        {"sampling fails", false, "no process monitor", -1, "Fatal error in GetMemoryProcesses"},
        {"view fails", false, "", 2, "Failed to get top processes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HardwareMonitorServiceImpl> service;
        if (c.without_hardware) {
            service = std::make_unique<HardwareMonitorServiceImpl>(nullptr,
                                                                   std::make_shared<testing::FakeStorage>());
        } else {
            auto hw = std::make_unique<TestHardware>();
            hw->process_error = c.process_error;
            hw->failing_view = c.failing_view;
            service = std::make_unique<HardwareMonitorServiceImpl>(std::move(hw),
                                                                   std::make_shared<testing::FakeStorage>());
        }
        grpc::ServerContext ctx;
        korvalis::GetMemoryProcessesRequest request;
        korvalis::GetMemoryProcessesResponse response;
        const grpc::Status status = service->GetMemoryProcesses(&ctx, &request, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(status.error_message(), c.message);
        // A failure leaves the response empty: no entries and timestamp 0.
        EXPECT_EQ(response.processes_size(), 0);
        EXPECT_EQ(response.timestamp_ms(), 0u);
        if (c.without_hardware) {
            korvalis::GetNetworkProcessesRequest nr;
            korvalis::GetNetworkProcessesResponse nresp;
            EXPECT_EQ(service->GetNetworkProcesses(&ctx, &nr, &nresp).error_message(),
                      "Hardware monitor not available");
            korvalis::GetDiskProcessesRequest dr;
            korvalis::GetDiskProcessesResponse dresp;
            EXPECT_EQ(service->GetDiskProcesses(&ctx, &dr, &dresp).error_message(),
                      "Hardware monitor not available");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Active view

// The in-process call and the RPC are one function over one view table: the same views, the
// same refreshes, and an unknown name refused by both with the view left as it was.
TEST_F(GrpcServerTest, SetActiveViewInProcessAndOverRpcAgree) {
    struct Case {
        std::string view;
        bool known;
        bool disk_refresh;
        bool board_refresh;
    };
    // Names are matched exactly. A different case, an empty name, and names that only contain a
    // known one or add bytes to it are all refused.
    const Case cases[] = {
        {"disk", true, true, false},
        {"dashboard", true, true, false},
        {"motherboard", true, false, true},
        {"gpu", true, false, false},
        {"network", true, false, false},
        {"Dashboard", false, false, false},
        {"", false, false, false},
        {std::string("cpu\0x", 5), false, false, false},
        {std::string("\xE2\x80\xAE") + "cpu", false, false, false},  // U+202E first
        {"<script>alert(1)</script>", false, false, false},
    };
    auto service = MakeService();
    for (const auto& c : cases) {
        for (bool rpc : {false, true}) {
            SCOPED_TRACE(std::string(rpc ? "rpc " : "in-process ") + c.view);
            // Each pass starts from cpu with no refresh pending and a disk list that is 30 s old.
            // Only the call under test can then add a disk or board read.
            service->SetActiveViewValue(View::Cpu);
            service->WaitForRefreshTasks();
            clock_.Advance(30s);  // the disk list is stale, so a disk refresh reads the volumes again
            // The counters are read before the call, so the differences below are the refreshes
            // this call caused.
            const int disks = hw_->disk_calls.load();
            const int boards = hw_->board_calls.load();
            if (rpc) {
                grpc::ServerContext ctx;
                korvalis::SetActiveViewRequest request;
                request.set_view(c.view);
                korvalis::SetActiveViewResponse response;
                const grpc::Status status = service->SetActiveView(&ctx, &request, &response);
                if (c.known) {
                    ASSERT_TRUE(status.ok()) << status.error_message();
                    EXPECT_TRUE(response.success());
                    EXPECT_EQ(response.message(), "View set to: " + c.view);
                } else {
                    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
                    // The refusal lists every known view, in this order.
                    EXPECT_EQ(status.error_message(),
                              "Unknown view; the known views are dashboard, cpu, gpu, memory, network, disk, "
                              "motherboard");
                }
            } else {
                EXPECT_EQ(service->SetActiveView(c.view), c.known);
            }
            // Refreshes run as tasks; waiting for them makes the counts final.
            service->WaitForRefreshTasks();
            EXPECT_EQ(service->GetActiveViewName(), c.known ? c.view : "cpu");
            // disk and dashboard each re-read the volumes once, motherboard reads the board once,
            // and gpu and network read neither. Refused names read nothing.
            EXPECT_EQ(hw_->disk_calls.load() - disks, c.disk_refresh ? 1 : 0);
            EXPECT_EQ(hw_->board_calls.load() - boards, c.board_refresh ? 1 : 0);
        }
    }
}

TEST_F(GrpcServerTest, ATriggerBehindARunningRefreshReturnsAtOnceAndItsRefreshFollows) {
    // The first trigger's disk refresh is held at the volume query. Everything after it must
    // return without waiting for that refresh.
    auto service = MakeService();
    service->SetActiveViewValue(View::Cpu);
    // BlockDisks holds every volume query until ReleaseDisks.
    hw_->BlockDisks();
    service->SetActiveView("disk");  // its refresh now waits at the volume query
    ASSERT_TRUE(WaitUntil([&] { return hw_->DiskCallWaiting(); }));
    // Back to cpu, so that "dashboard" below is a change of view that needs a refresh.
    service->SetActiveViewValue(View::Cpu);
    // The second trigger queues its refresh behind the waiting one and returns; the view is
    // readable meanwhile, and a third trigger adds nothing to the one already queued.
    auto second = std::async(std::launch::async, [&] {
        service->SetActiveView("dashboard");
        service->SetActiveView("dashboard");
    });
    // If the ten-second wait times out, a trigger waited for the held refresh.
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "a trigger waits for an earlier refresh";
    EXPECT_EQ(service->GetActiveViewName(), "dashboard");
    // The held refresh must be let go before waiting for the refresh tasks, or that wait would not
    // end.
    hw_->ReleaseDisks();
    service->WaitForRefreshTasks();
}

// ---------------------------------------------------------------------------------------------
// Telemetry stream

TEST_F(GrpcServerTest, StreamIntervalIsClampedAndZeroTakesThePollSetting) {
    struct Case {
        std::uint32_t interval_ms;
        std::uint32_t poll_ms;
        std::chrono::milliseconds least_gap;
    };
    // 1 ms is raised to 100 ms, 0 takes the 300 ms poll setting, and 250 ms stands. Three messages
    // span two gaps, so the bound is 2 × gap × 4/5, which is 160 ms for the first case.
    const Case cases[] = {{1, 1000, 100ms}, {0, 300, 300ms}, {250, 1000, 250ms}};
    StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval_ms);
        {
            std::lock_guard lock(settings_mutex_);
            settings_.hardware_poll_ms = c.poll_ms;
        }
        korvalis::StreamTelemetryRequest request;
        request.set_interval_ms(c.interval_ms);
        auto ctx = Context();
        auto reader = stub_->StreamTelemetry(ctx.get(), request);
        korvalis::TelemetrySnapshot snapshot;
        // The first message comes at once, and timing starts when it arrives.
        ASSERT_TRUE(reader->Read(&snapshot));
        const auto first = Clock::now();
        EXPECT_TRUE(snapshot.has_cpu());
        ASSERT_TRUE(reader->Read(&snapshot));
        ASSERT_TRUE(reader->Read(&snapshot));
        // Measured where the messages arrive: a late first one shortens the span, so the bound
        // leaves a fifth for delivery jitter. A missing clamp would give a few milliseconds.
        EXPECT_GE(Clock::now() - first, 2 * c.least_gap * 4 / 5);
        // Cancel before Finish, or Finish would wait for a stream that keeps sending.
        ctx->TryCancel();
        reader->Finish();
    }
}

TEST_F(GrpcServerTest, CancelledStreamEndsOnTheServer) {
    StartServer();
    // The stream count is process-wide, so the test compares against the count it found at the
    // start.
    const std::int32_t open_before = monitoring::StreamMonitor::ActiveStreams();
    korvalis::StreamTelemetryRequest request;
    // With a 60 s interval, only the cancellation can end the stream within the test's time.
    request.set_interval_ms(60000);
    auto ctx = Context();
    auto reader = stub_->StreamTelemetry(ctx.get(), request);
    korvalis::TelemetrySnapshot snapshot;
    ASSERT_TRUE(reader->Read(&snapshot));
    EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), open_before + 1);
    ctx->TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // The server notices within its cancel poll, not after the 60 s interval.
    EXPECT_TRUE(WaitUntil([&] { return monitoring::StreamMonitor::ActiveStreams() == open_before; }, 5s));
}

TEST_F(GrpcServerTest, StopWhileStreamingEndsTheStreamsAtOnce) {
    StartServer();
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<korvalis::TelemetrySnapshot>>> readers;
    // Two long intervals, the second about eleven and a half days, show that Stop does not wait
    // for the next send.
    for (std::uint32_t interval : {60000u, 1000000000u}) {
        korvalis::StreamTelemetryRequest request;
        request.set_interval_ms(interval);
        contexts.push_back(Context(60s));
        readers.push_back(stub_->StreamTelemetry(contexts.back().get(), request));
        korvalis::TelemetrySnapshot snapshot;
        ASSERT_TRUE(readers.back()->Read(&snapshot));
    }
    const auto t0 = Clock::now();
    server_->Stop();
    const auto took = Clock::now() - t0;
    // The bound leaves one second above the default 2 s shutdown deadline.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (auto& reader : readers) {
        korvalis::TelemetrySnapshot snapshot;
        EXPECT_FALSE(reader->Read(&snapshot));
        // OK rather than CANCELLED: the service ended the streams before the server's deadline
        // could cancel them.
        EXPECT_TRUE(reader->Finish().ok());
    }
}

TEST_F(GrpcServerTest, StreamsBeyondTheCapAreRefused) {
    GrpcServerOptions options;
    // With a cap of two, the third stream reads nothing and finishes with RESOURCE_EXHAUSTED.
    options.max_telemetry_streams = 2;
    StartServer(options);
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(60000);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<korvalis::TelemetrySnapshot>>> readers;
    for (int i = 0; i < 3; ++i) {
        contexts.push_back(Context());
        readers.push_back(stub_->StreamTelemetry(contexts.back().get(), request));
        korvalis::TelemetrySnapshot snapshot;
        EXPECT_EQ(readers.back()->Read(&snapshot), i < 2) << i;
    }
    const grpc::Status refused = readers[2]->Finish();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    for (int i = 0; i < 2; ++i) contexts[i]->TryCancel();
    // Only the two open readers are finished here; the refused one was finished above.
    for (int i = 0; i < 2; ++i) readers[i]->Finish();
}

// One local user may hold a share of the streams; a newcomer of another user still gets one,
// and the refusal names the limit.
TEST_F(GrpcServerTest, StreamsAreSharedOutPerUser) {
    GrpcServerOptions options;
    options.max_telemetry_streams = 4;
    options.max_telemetry_streams_per_user = 2;
    // No streams are reserved, so only the per-user share limits this test.
    options.telemetry_streams_reserved_for_administrators = 0;
    StartServer(options);
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(60000);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<korvalis::TelemetrySnapshot>>> readers;
    auto open = [&](std::uint32_t uid) {
        // The fake identity names this uid as the caller of the next call.
        peers_->SetPeerUid(uid);
        contexts.push_back(Context());
        readers.push_back(stub_->StreamTelemetry(contexts.back().get(), request));
        korvalis::TelemetrySnapshot snapshot;
        return readers.back()->Read(&snapshot);
    };
    EXPECT_TRUE(open(1000));
    EXPECT_TRUE(open(1000));
    // The third stream of uid 1000 goes over its share of 2, even though two of the four are still
    // free.
    EXPECT_FALSE(open(1000));
    const grpc::Status refused = readers.back()->Finish();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(),
              "Too many telemetry streams for this user: each user may hold 2 of the 4 streams");
    // Another user still gets a stream; 3 of 4 are then open.
    EXPECT_TRUE(open(1001));
    for (std::size_t i = 0; i < contexts.size(); ++i) contexts[i]->TryCancel();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // Reader 2 was refused and has already been finished.
        if (i != 2) readers[i]->Finish();
    }
}

// Ordinary users holding every stream open to them leave the reserved ones to administrators:
// a member of the administrators' group still gets one, then root finds them all taken.
TEST_F(GrpcServerTest, AdministratorsGetAStreamWhenOrdinaryUsersHoldTheRest) {
    GrpcServerOptions options;
    options.max_telemetry_streams = 4;
    options.max_telemetry_streams_per_user = 2;
    // With 4 streams, 2 per user and the last 1 reserved, uid 1000 takes two and uid 1001 takes
    // one. The fourth is reserved, so 1001 and an unnamed caller are refused. 1500, in the
    // administrators set, takes it, and root then finds all four open.
    options.telemetry_streams_reserved_for_administrators = 1;
    StartServer(options);
    peers_->SetAdministrators({0, 1500});
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(60000);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<korvalis::TelemetrySnapshot>>> readers;
    std::vector<bool> open;
    // Records whether each attempt opened, so only open readers are finished at the end.
    auto try_open = [&](std::optional<std::uint32_t> uid) {
        peers_->SetPeerUid(uid);
        contexts.push_back(Context());
        readers.push_back(stub_->StreamTelemetry(contexts.back().get(), request));
        korvalis::TelemetrySnapshot snapshot;
        open.push_back(readers.back()->Read(&snapshot));
        return open.back();
    };
    // Finishes the last, refused reader to read its status; refused readers are skipped at the
    // end.
    auto refusal = [&] { return readers.back()->Finish(); };
    EXPECT_TRUE(try_open(1000));
    EXPECT_TRUE(try_open(1000));
    EXPECT_TRUE(try_open(1001));
    EXPECT_FALSE(try_open(1001));
    grpc::Status kept = refusal();
    EXPECT_EQ(kept.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(kept.error_message(),
              "Too many telemetry streams: the last 1 of the 4 are kept for administrators");
    EXPECT_FALSE(try_open(std::nullopt));  // a caller nobody can name is no administrator
    refusal();

    EXPECT_TRUE(try_open(1500));
    EXPECT_FALSE(try_open(0));
    grpc::Status full = refusal();
    EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(full.error_message(), "Too many telemetry streams: all 4 are open");
    for (auto& ctx : contexts) ctx->TryCancel();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (open[i]) readers[i]->Finish();
    }
}

// Every page a local user may read selects its view, so every local user may set it, as over
// HTTP; the name is checked for everyone.
TEST_F(GrpcServerTest, SetActiveViewAnswersEveryLocalUser) {
    StartServer();
    struct Case {
        const char* who;
        // nullopt is a caller whose user the lookup cannot name.
        std::optional<std::uint32_t> uid;
        const char* view;
    } cases[] = {
        {"an ordinary user", 1000, "cpu"},
        {"nobody", platform::NobodyUid(), "gpu"},
        {"a caller nobody can name", std::nullopt, "disk"},
        {"root", 0, "dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        peers_->SetPeerUid(c.uid);
        korvalis::SetActiveViewRequest request;
        request.set_view(c.view);
        korvalis::SetActiveViewResponse response;
        const grpc::Status status = stub_->SetActiveView(Context().get(), request, &response);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_TRUE(response.success());
        // The view set over the RPC is read back from the service directly.
        EXPECT_EQ(service_->GetActiveViewName(), c.view);
        // An unknown view is an error status, not OK with success=false, and changes nothing.
        request.set_view(std::string(c.view) + "\n");
        // A trailing newline is enough to make the name unknown.
        EXPECT_EQ(stub_->SetActiveView(Context().get(), request, &response).error_code(),
                  grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(service_->GetActiveViewName(), c.view);
    }
}

// The machine's own answer over a real connection: this test's user is an administrator (root,
// or the user the service runs as), so it gets the one stream kept for administrators.
TEST_F(GrpcServerTest, TheCallersUserIsFoundOverTheWire) {
    // options.peers is left unset, so the service asks the machine. With one stream, reserved for
    // administrators, only a caller found to be an administrator can read.
    live_peers_ = true;
    GrpcServerOptions options;
    options.max_telemetry_streams = 1;
    options.telemetry_streams_reserved_for_administrators = 1;
    StartServer(options);
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(60000);
    auto context = Context();
    auto reader = stub_->StreamTelemetry(context.get(), request);
    korvalis::TelemetrySnapshot snapshot;
    EXPECT_TRUE(reader->Read(&snapshot));
    context->TryCancel();
    reader->Finish();
}

// The machine's own lookup, asked only once the test lets it: the call is in the handler and the
// client has gone in between, as when the server is busy.
class LateLookup final : public platform::PeerIdentity {
  public:
    // PeerUid and CheckAdministrator pass straight to the machine's lookup; only the loopback
    // lookup is held.
    std::optional<std::uint32_t> PeerUid(int fd) override { return live_->PeerUid(fd); }
    std::optional<std::uint32_t> LoopbackPeerUid(const platform::SocketEndpoint& local,
                                                 const platform::SocketEndpoint& peer) override {
        // Signals that it was asked, blocks until Release, then asks the machine and publishes the
        // answer under the same mutex.
        std::unique_lock lock(mutex_);
        asked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return go_; });
        answer_ = live_->LoopbackPeerUid(local, peer);
        answered_ = true;
        cv_.notify_all();
        return answer_;
    }
    platform::AdminCheck CheckAdministrator(std::uint32_t uid, const std::string& group) override {
        return live_->CheckAdministrator(uid, group);
    }
    bool WaitAsked(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // True once the handler has reached the lookup, false after the timeout.
        return cv_.wait_for(lock, timeout, [&] { return asked_; });
    }
    // The outer nullopt means no answer came within the timeout. Otherwise the inner optional is
    // what the lookup returned.
    std::optional<std::optional<std::uint32_t>> Release(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        go_ = true;
        cv_.notify_all();
        if (!cv_.wait_for(lock, timeout, [&] { return answered_; })) return std::nullopt;
        return answer_;
    }

  private:
    std::unique_ptr<platform::PeerIdentity> live_ = platform::CreatePeerIdentity();
    std::mutex mutex_;
    std::condition_variable cv_;
    bool asked_ = false, go_ = false, answered_ = false;
    std::optional<std::uint32_t> answer_;
};

// HTTP/2 frame head: length, type, flags, stream.
void AppendFrameHead(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                     std::uint32_t stream) {
    // Nine bytes: a 24-bit big-endian length, the type, the flags and a 32-bit big-endian stream
    // id. For example, length 300 gives 0x00 0x01 0x2C.
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
}

// A complete unary gRPC call as raw bytes, so a forked child can send it with plain system calls.
std::string RawGrpcCall(std::uint16_t port, const std::string& method, const std::string& message) {
    std::string headers;
    auto field = [&](const std::string& name, const std::string& value) {
        headers += '\0';  // literal without indexing, new name; lengths below 127
        headers += static_cast<char>(name.size());
        headers += name;
        headers += static_cast<char>(value.size());
        headers += value;
    };
    // The pseudo-headers come before the regular ones, as HTTP/2 requires, and gRPC servers expect
    // "te: trailers".
    field(":method", "POST");
    field(":scheme", "http");
    field(":path", method);
    field(":authority", "127.0.0.1:" + std::to_string(port));
    field("content-type", "application/grpc");
    field("te", "trailers");
    // The client connection preface, an empty SETTINGS frame, then the whole call on stream 1 as
    // one HEADERS frame and one DATA frame that ends the stream.
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    AppendFrameHead(out, 0, 4, 0, 0);                 // SETTINGS
    AppendFrameHead(out, headers.size(), 1, 0x4, 1);  // HEADERS, END_HEADERS
    out += headers;
    // gRPC's length prefix: a zero compressed flag, then the message length in four big-endian
    // bytes.
    std::string body(1, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((message.size() >> shift) & 0xff);
    body += message;
    AppendFrameHead(out, body.size(), 0, 0x1, 1);  // DATA, END_STREAM
    out += body;
    return out;
}

// A local user who opens a stream and closes before the server looks at it is not root: a closed
// socket's entry names uid 0, so only a connected one may name the caller.
TEST_F(GrpcServerTest, ACallerThatClosedBeforeTheLookupIsNotTakenForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    // The lookup is held until the child has connected, sent the call and closed.
    auto late = std::make_shared<LateLookup>();
    custom_peers_ = late;
    StartServer();
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(60000);
    const std::string call =
        RawGrpcCall(static_cast<std::uint16_t>(server_->Port()),
                    "/korvalis.HardwareMonitorService/StreamTelemetry", request.SerializeAsString());
    int hold[2];
    // The pipe holds the child after it sends: it reads until every write end is closed, so it
    // closes its own copy first and leaves only the parent's.
    ASSERT_EQ(::pipe(hold), 0);
    const std::uint16_t port = static_cast<std::uint16_t>(server_->Port());
    platform::ChildRun run;
    std::thread child([&] {
        // Runs as nobody, so the server sees a caller other than root. The lambda's result becomes
        // the child's exit code.
        run = platform::RunAsUser(platform::NobodyUid(), platform::NobodyGid(), [&](int) {
            ::close(hold[1]);
            const int s = platform::ConnectToLoopback(port);
            // Exit codes 3 and 4 mark a failed connect or send; the test expects 0.
            if (s < 0) return 3;
            if (::send(s, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size()))
                return 4;
            char b;
            while (::read(hold[0], &b, 1) > 0) {
            }
            // An orderly close that leaves the client's entry behind (TIME_WAIT): closing over
            // unread bytes would reset the connection instead.
            ::shutdown(s, SHUT_WR);
            // Drains the server's bytes until it closes or stays silent for five seconds, so the
            // close below is orderly.
            char sink[4096];
            pollfd pfd{s, POLLIN, 0};
            while (::poll(&pfd, 1, 5000) == 1 && ::recv(s, sink, sizeof(sink), 0) > 0) {
            }
            ::close(s);  // gone without the answer
            return 0;
        });
    });
    // Once the handler is blocked in the lookup, the child may close; its connection is then gone
    // before the lookup runs.
    const bool asked = late->WaitAsked(20s);
    ::close(hold[1]);  // the child may close now
    child.join();
    ::close(hold[0]);
    ASSERT_TRUE(asked) << "the call never reached the identity check";
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exit_code, 0);
    // For a connection that has closed, the machine's answer must name nobody; a value would mean
    // a uid was taken from the closed entry.
    const auto answer = late->Release(20s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt) << "a closed caller was named uid " << answer->value_or(0);
}

TEST_F(GrpcServerTest, StreamsThatTakeNoDataLoseTheirSlots) {
    GrpcServerOptions options;
    options.max_telemetry_streams = 2;
    // Two slots, each lost after 300 ms in which its client takes no data.
    options.stream_stall_timeout = 300ms;
    StartServer(options);
    // Clients that never read, with a small receive window so the server's writes block soon.
    grpc::ChannelArguments args;
    // A 1 KiB stream window with the bandwidth probe off keeps the window from growing, so the
    // server's writes soon block.
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    auto stalled_channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                                     grpc::InsecureChannelCredentials(), args);
    auto stalled_stub = korvalis::HardwareMonitorService::NewStub(stalled_channel);
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(100);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<korvalis::TelemetrySnapshot>>> stalled;
    for (int i = 0; i < 2; ++i) {
        contexts.push_back(Context(60s));
        stalled.push_back(stalled_stub->StreamTelemetry(contexts.back().get(), request));
        korvalis::TelemetrySnapshot first;
        ASSERT_TRUE(stalled.back()->Read(&first));  // open; never read again
    }
    // A reading client gets a slot once the stalled ones stop taking data, not never.
    bool served = false;
    const auto deadline = Clock::now() + 20s;
    // Refused attempts are retried until a stalled stream has lost its slot, and each refusal must
    // be RESOURCE_EXHAUSTED.
    while (!served && Clock::now() < deadline) {
        auto ctx = Context(10s);
        auto reader = stub_->StreamTelemetry(ctx.get(), request);
        korvalis::TelemetrySnapshot snapshot;
        // Two reads, so the slot outlasted the first message.
        served = reader->Read(&snapshot) && reader->Read(&snapshot);
        if (served) ctx->TryCancel();
        const grpc::Status status = reader->Finish();
        if (!served) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
        }
    }
    EXPECT_TRUE(served);
    // Once the reader has cancelled, both stalled streams must have lost their slots too, leaving
    // none open.
    EXPECT_TRUE(WaitUntil([&] { return monitoring::StreamMonitor::ActiveStreams() == 0; }, 5s));
    for (auto& ctx : contexts) ctx->TryCancel();
    for (auto& reader : stalled) reader->Finish();
}

// A client that stops reading loses its stream after the stall time even when nobody else
// wants the place: the collector thread notices it.
TEST_F(GrpcServerTest, AStreamWhoseClientStoppedReadingEndsOnItsOwn) {
    GrpcServerOptions options;
    // The default cap is left in place, so nothing but the stall check can end this stream.
    options.stream_stall_timeout = 300ms;
    StartServer(options);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    auto stalled_channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                                     grpc::InsecureChannelCredentials(), args);
    auto stalled_stub = korvalis::HardwareMonitorService::NewStub(stalled_channel);
    const std::int32_t open_before = monitoring::StreamMonitor::ActiveStreams();
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(100);
    auto ctx = Context(60s);
    auto reader = stalled_stub->StreamTelemetry(ctx.get(), request);
    korvalis::TelemetrySnapshot first;
    ASSERT_TRUE(reader->Read(&first));  // open; never read again
    EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), open_before + 1);
    EXPECT_TRUE(WaitUntil([&] { return monitoring::StreamMonitor::ActiveStreams() == open_before; }, 20s));
    ctx->TryCancel();
    reader->Finish();
}

TEST_F(GrpcServerTest, ReadingStreamsKeepTheirSlots) {
    GrpcServerOptions options;
    // One slot, held by a client that keeps reading; the 300 ms stall time must not free it.
    options.max_telemetry_streams = 1;
    options.stream_stall_timeout = 300ms;
    StartServer(options);
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(100);
    auto ctx = Context(30s);
    auto reader = stub_->StreamTelemetry(ctx.get(), request);
    korvalis::TelemetrySnapshot snapshot;
    ASSERT_TRUE(reader->Read(&snapshot));
    // A newcomer finds no stalled stream to take over: refused, and the reader goes on.
    auto other_ctx = Context(10s);
    auto other = stub_->StreamTelemetry(other_ctx.get(), request);
    EXPECT_FALSE(other->Read(&snapshot));
    EXPECT_EQ(other->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    // Ten more messages at 100 ms show the stream outliving the stall time several times over.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(reader->Read(&snapshot)) << i;
    ctx->TryCancel();
    reader->Finish();
}

TEST_F(GrpcServerTest, FiftyStreamsAtOnceThenStop) {
    GrpcServerOptions options;
    options.max_telemetry_streams_per_user = 64;  // all fifty come from this test's user
    StartServer(options);
    constexpr int kStreams = 50;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<korvalis::TelemetrySnapshot>>> readers;
    korvalis::StreamTelemetryRequest request;
    request.set_interval_ms(100);
    for (int i = 0; i < kStreams; ++i) {
        contexts.push_back(Context(60s));
        readers.push_back(stub_->StreamTelemetry(contexts.back().get(), request));
    }
    // Counts streams that got their first message; Stop is called only when all fifty are live.
    std::atomic<int> receiving{0};
    std::vector<std::future<int>> counts;
    for (int i = 0; i < kStreams; ++i) {
        // One thread per stream reads until the stream ends and returns how many messages it saw.
        counts.push_back(std::async(std::launch::async, [&, i] {
            int n = 0;
            korvalis::TelemetrySnapshot snapshot;
            while (readers[i]->Read(&snapshot)) {
                if (++n == 1) ++receiving;
            }
            return n;
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return receiving.load() == kStreams; }, 20s));
    const auto t0 = Clock::now();
    server_->Stop();
    // Fifty open streams must not stretch Stop beyond the 3 s bound.
    EXPECT_LT(Clock::now() - t0, 3s);
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_EQ(counts[i].wait_for(10s), std::future_status::ready);
        EXPECT_GE(counts[i].get(), 1) << i;
        // Each stream ends with OK, as in the two-stream stop test.
        EXPECT_TRUE(readers[i]->Finish().ok()) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Inventory and decision records

TEST_F(GrpcServerTest, HardwareInventoryOverTheWireAndInProcess) {
    StartServer();
    for (bool history : {false, true}) {
        korvalis::GetHardwareInventoryRequest request;
        request.set_include_history(history);
        korvalis::GetHardwareInventoryResponse response;
        ASSERT_TRUE(stub_->GetHardwareInventory(Context().get(), request, &response).ok());
        ASSERT_TRUE(response.has_current_inventory());
        // The fake storage has no history, so even include_history answers none.
        EXPECT_EQ(response.historical_snapshots_size(), 0);
        const auto& inv = response.current_inventory();
        // A current wall-clock time in seconds, not zero.
        EXPECT_GT(inv.timestamp().seconds(), 1600000000);
        // Five components in a fixed order, CPU, GPU, memory, disk and motherboard, as their
        // models and properties show.
        ASSERT_EQ(inv.components_size(), 5);
        EXPECT_EQ(inv.components(0).model(), "Test CPU");
        EXPECT_EQ(inv.components(0).properties().at("sensor_count"), "9");
        EXPECT_EQ(inv.components(1).model(), "Test GPU");
        EXPECT_EQ(inv.components(2).properties().at("total_mb"), "16384");
        EXPECT_EQ(inv.components(3).properties().at("drive_letter"), "/");
        EXPECT_EQ(inv.components(4).component_type(), "Motherboard");
    }
    // The facade yields the same inventory without a channel.
    const korvalis::HardwareInventory local = server_->GetHardwareInventory();
    EXPECT_EQ(local.components_size(), 5);

    {
        std::lock_guard lock(hw_->mutex);
        // A GPU without a name is left out, so four components remain.
        hw_->gpu.name.clear();
    }
    EXPECT_EQ(server_->GetHardwareInventory().components_size(), 4);
}

TEST_F(GrpcServerTest, DecisionRecordsFromTheEngine) {
    StartServer();
    auto engine = std::make_shared<FakeDecisions>();
    EarlyWarningRecord w;
    w.id = "w1";
    w.event.component_type = "CPU";
    w.event.component_id = "cpu0";
    w.event.metric_name = "temperature";
    // Times are 100 ns ticks and the RPC divides by 10 000. So 170000000000000000 becomes
    // 17000000000000 ms, and 170000000000050000 becomes 17000000000005.
    w.first_detected = 170000000000000000;
    engine->warnings = {w};
    AlarmRecord a;
    a.id = "a1";
    a.event.timestamp = 170000000000050000;
    // The same alarm given twice comes back twice; nothing is merged.
    engine->alarms = {a, a};

    auto ask = [&] {
        korvalis::ListDecisionRecordsRequest request;
        request.set_include_resolved(true);
        korvalis::ListDecisionRecordsResponse response;
        grpc::Status status = stub_->GetDecisionRecords(Context().get(), request, &response);
        return std::make_pair(status, response);
    };

    // Without a source the RPC answers OK and empty.
    auto [none_status, none] = ask();  // no engine yet
    EXPECT_TRUE(none_status.ok());
    EXPECT_EQ(none.early_warnings_size() + none.alarms_size(), 0);

    server_->SetDecisionSource(engine);
    auto [status, records] = ask();
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(records.early_warnings_size(), 1);
    // Early warnings carry the tier "early_warning" and the key type:id:metric.
    EXPECT_EQ(records.early_warnings(0).tier(), "early_warning");
    EXPECT_EQ(records.early_warnings(0).proposal_key(), "CPU:cpu0:temperature");
    EXPECT_EQ(records.early_warnings(0).first_detected_ms(), 17000000000000u);
    ASSERT_EQ(records.alarms_size(), 2);
    EXPECT_EQ(records.alarms(1).last_updated_ms(), 17000000000005u);

    // A disabled pipeline answers OK and empty, not an error.
    engine->enabled = false;
    auto [off_status, off] = ask();
    EXPECT_TRUE(off_status.ok());
    EXPECT_EQ(off.early_warnings_size() + off.alarms_size(), 0);

    engine->enabled = true;
    // Enabled again but failing: the exception's text becomes the INTERNAL message.
    engine->error = "engine busy";
    auto [failed, partial] = ask();
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(failed.error_message(), "engine busy");
}

// ---------------------------------------------------------------------------------------------
// Server lifecycle and limits

TEST_F(GrpcServerTest, OversizedRequestIsRefused) {
    StartServer();
    korvalis::SetActiveViewRequest request;
    // 200 KiB against the 64 KiB receive limit. The next small call on the same channel must still
    // succeed.
    request.set_view(std::string(200 * 1024, 'x'));
    korvalis::SetActiveViewResponse response;
    const grpc::Status status = stub_->SetActiveView(Context().get(), request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    request.set_view("gpu");
    ASSERT_TRUE(stub_->SetActiveView(Context().get(), request, &response).ok());
    EXPECT_TRUE(response.success());
    EXPECT_EQ(service_->GetActiveViewName(), "gpu");
}

TEST_F(GrpcServerTest, StartRefusesBusyPortsOtherAddressesAndUninitialisedServices) {
    StartServer();
    struct Case {
        const char* name;
        std::string address;
        bool hardware_ready;
    };
    const Case cases[] = {
        {"port in use", "127.0.0.1:" + std::to_string(server_->Port()), true},
        {"all interfaces", "0.0.0.0:0", true},
        {"another host", "192.0.2.1:0", true},
        {"hardware not ready", "127.0.0.1:0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = MakeService();
        // hw_ now points at the new service's hardware, as MakeService set it just above.
        hw_->initialized = c.hardware_ready;
        GrpcServer other(service);
        EXPECT_FALSE(other.Start(c.address));
        EXPECT_EQ(other.Port(), 0);
        // Initialize ran before each refusal except the last, so the collector runs until Stop.
        EXPECT_EQ(service->IsRunning(), c.hardware_ready);  // "local only": the collector still runs
        EXPECT_TRUE(other.GetCurrentSensors().has_cpu());   // and the facade still answers
        other.Stop();
        EXPECT_FALSE(service->IsRunning());
    }
    // The first server kept its port.
    korvalis::HealthCheckResponse health;
    // A failed Start elsewhere leaves the first server serving on its port.
    EXPECT_TRUE(stub_->HealthCheck(Context().get(), korvalis::HealthCheckRequest(), &health).ok());
}

TEST(GrpcServerAddress, OnlyLoopbackCounts) {
    for (const char* a :
         {"127.0.0.1:50051", "127.1.2.3:0", "localhost:50051", "[::1]:50051", "unix:/tmp/x.sock"}) {
        EXPECT_TRUE(IsLoopbackAddress(a)) << a;
    }
    for (const char* a :
         {"0.0.0.0:50051", "[::]:50051", "192.168.1.2:50051", "example.com:50051", "128.0.0.1:1", ""}) {
        EXPECT_FALSE(IsLoopbackAddress(a)) << a;
    }
}

TEST_F(GrpcServerTest, StopIsIdempotentAndFinal) {
    auto service = MakeService();
    GrpcServer server(service);
    // A Stop before Start makes the server final: Start refuses, and the service never runs.
    server.Stop();  // before Start
    server.Stop();
    EXPECT_FALSE(server.Start("127.0.0.1:0"));
    EXPECT_FALSE(service->IsRunning());

    StartServer();
    server_->Stop();
    server_->Stop();
    korvalis::HealthCheckResponse health;
    // The 2 s deadline keeps the failing call short.
    EXPECT_FALSE(stub_->HealthCheck(Context(2s).get(), korvalis::HealthCheckRequest(), &health).ok());
}

TEST(GrpcServerFacade, WithoutServiceEveryMemberAnswersEmpty) {
    // The explicit constructor with a null service: Start refuses, and each facade member answers
    // its empty form.
    GrpcServer server(nullptr);
    EXPECT_FALSE(server.Start("127.0.0.1:0"));
    EXPECT_EQ(server.GetNetworkTelemetryJson(), "{}");
    EXPECT_EQ(server.GetCurrentSensors().ByteSizeLong(), 0u);
    EXPECT_EQ(server.GetCurrentProcesses().ByteSizeLong(), 0u);
    EXPECT_EQ(server.CollectCurrentTelemetry().ByteSizeLong(), 0u);
    EXPECT_EQ(server.GetHardwareInventory().components_size(), 0);
    EXPECT_EQ(server.GetCpuProcesses(10).processes_size(), 0);
    EXPECT_EQ(server.GetCpuProcesses(10).timestamp_ms(), 0u);
    EXPECT_EQ(server.GetMemoryProcesses(0).processes_size(), 0);
    EXPECT_EQ(server.GetGpuProcesses(0).processes_size(), 0);
    EXPECT_EQ(server.GetDiskProcesses(0).processes_size(), 0);
    EXPECT_EQ(server.GetNetworkProcesses(0).processes_size(), 0);
    EXPECT_EQ(server.RefreshDiskData(), std::nullopt);
    server.SetActiveView("cpu");
    const SystemCapabilities caps = server.GetSystemStatus();
    // Without a service the sidecar is never asked, so lhmAvailable stays false.
    EXPECT_FALSE(caps.lhmAvailable);
    EXPECT_FALSE(caps.dcm);
    server.Stop();
}

TEST_F(GrpcServerTest, FacadeForwardsToTheService) {
    StartServer();
    // 0 gives the default ten, and 3 gives three with a wall-clock timestamp; the memory view has
    // two.
    EXPECT_EQ(server_->GetCpuProcesses(0).processes_size(), 10);
    EXPECT_EQ(server_->GetCpuProcesses(3).processes_size(), 3);
    EXPECT_GT(server_->GetCpuProcesses(3).timestamp_ms(), 0u);
    EXPECT_EQ(server_->GetMemoryProcesses(0).processes_size(), 2);
    EXPECT_TRUE(server_->CollectCurrentTelemetry().has_cpu());
    server_->SetActiveView("memory");
    EXPECT_EQ(service_->GetActiveViewName(), "memory");
    const Json::Value network = [&] {
        Json::Value v;
        Json::Reader().parse(server_->GetNetworkTelemetryJson(), v);
        return v;
    }();
    EXPECT_TRUE(network.isObject());

    EXPECT_FALSE(server_->GetSystemStatus().lhmAvailable);
    // Through GetSystemStatus, lhmAvailable follows the sidecar flag and dcm follows the provider
    // flag.
    hw_->sidecar = true;
    hw_->dcm = true;
    const SystemCapabilities caps = server_->GetSystemStatus();
    EXPECT_TRUE(caps.lhmAvailable);
    EXPECT_TRUE(caps.dcm);
    EXPECT_FALSE(caps.cdiAvailable);
}

TEST_F(GrpcServerTest, CollectorFramesReachTheHttpServerUntilStop) {
    StartServer();
    auto http = std::make_shared<RecordingHttp>();
    // The shared overload keeps a second reference to http inside its target, and Stop releases it
    // when it clears the sink.
    server_->SetHttpServer(
        http, [] { return std::string(R"({"alerts":[]})"); },
        [] { return std::string(R"({"status":"idle"})"); });
    ASSERT_TRUE(WaitUntil([&] { return http->Frames() > 0; }));
    // Each frame is a JSON object whose first member is "sensors".
    EXPECT_EQ(http->LastFrame().rfind("{\"sensors\":{", 0), 0u) << http->LastFrame();
    ASSERT_TRUE(WaitUntil([&] { return http->Events().size() >= 2; }));
    // alerts is pushed before che-summary.
    EXPECT_EQ(http->Events()[0], "alerts");
    EXPECT_EQ(http->Events()[1], "che-summary");

    server_->Stop();
    // The service let go of the HTTP server: nothing more is pushed and only we hold it.
    EXPECT_EQ(http.use_count(), 1);
    // Two reads in a row; the count must not move after Stop.
    const std::size_t frames = http->Frames();
    EXPECT_EQ(http->Frames(), frames);
}

}  // namespace
}  // namespace korvalis::service
