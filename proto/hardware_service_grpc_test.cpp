// The generated service base served by a real gRPC server on the loopback interface and called
// through the generated client stub and through raw method paths.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hardware_service.grpc.pb.h"
#include "hardware_service.pb.h"

namespace korvalis {
namespace {

// Deadline set on every client call. CallPath waits five seconds longer than this before it gives
// up, so the call's own deadline normally ends it first.
constexpr auto kCallDeadline = std::chrono::seconds(10);

// Runs `service` on 127.0.0.1 with a port the system picks.
class LoopbackServer {
  public:
    // Binding port 0 lets the system pick a free port, and BuildAndStart writes the chosen number
    // into port_. If the build fails, server_ stays null, and Running reports that.
    explicit LoopbackServer(grpc::Service* service) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(service);
        server_ = builder.BuildAndStart();
    }
    // Shutdown gives calls in flight five seconds to finish before they are cancelled, and Wait
    // blocks until the server has stopped. Each test declares its service before the server, so
    // the service outlives this destructor.
    ~LoopbackServer() {
        if (server_) {
            server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
            server_->Wait();
        }
    }
    // Both checks are needed: a built server with port 0 has no listening address to connect to.
    bool Running() const { return server_ != nullptr && port_ > 0; }

    // Every call builds a new channel to the chosen port, so each stub or GenericStub has its own
    // connection.
    std::shared_ptr<grpc::Channel> Channel() const {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // never route loopback calls through a proxy
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                         grpc::InsecureChannelCredentials(), args);
    }

  private:
    // Stays 0 until BuildAndStart reports the port the system chose.
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

// Every call in this file is bounded this way, so a handler that never answers ends in
// DEADLINE_EXCEEDED instead of hanging the test.
void SetDeadline(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
}

// Call is a pointer to a Stub member function and is invoked through stub->*. The request is
// always a default, empty message. Callers that want to inspect the reply pass `response`;
// otherwise the reply lands in a local that is thrown away.
template <typename Request, typename Response, typename Call>
grpc::Status Unary(HardwareMonitorService::Stub* stub, Call call, Response* response = nullptr) {
    grpc::ClientContext context;
    SetDeadline(&context);
    Request request;
    Response local;
    return (stub->*call)(&context, request, response ? response : &local);
}

// `rpc` serves as the trace label and also, in MethodPathsReachTheirOwnHandlers, as the last part
// of the raw method path. It must therefore match the service's method name exactly.
struct StubCall {
    const char* rpc;
    std::function<grpc::Status(HardwareMonitorService::Stub*)> call;
};

// One entry per RPC, in declaration order.
std::vector<StubCall> AllStubCalls() {
    using S = HardwareMonitorService::Stub;
    // The first test asserts that this list holds 11 entries, so adding an RPC needs an entry here
    // and a change to that count.
    return {
        {"StreamTelemetry",
         [](S* stub) {
             grpc::ClientContext context;
             SetDeadline(&context);
             // The default request has interval_ms 0, so NamingService writes no snapshots. The
             // bare service writes none either. The stream has to be drained before Finish is
             // called.
             auto reader = stub->StreamTelemetry(&context, StreamTelemetryRequest());
             TelemetrySnapshot snapshot;
             int received = 0;
             while (reader->Read(&snapshot)) ++received;
             EXPECT_EQ(received, 0);
             return reader->Finish();
         }},
        {"GetHardwareInventory",
         [](S* s) {
             return Unary<GetHardwareInventoryRequest, GetHardwareInventoryResponse>(
                 s, &S::GetHardwareInventory);
         }},
        {"GetHistoricalTelemetry",
         [](S* s) {
             return Unary<GetHistoricalTelemetryRequest, GetHistoricalTelemetryResponse>(
                 s, &S::GetHistoricalTelemetry);
         }},
        {"HealthCheck",
         [](S* s) { return Unary<HealthCheckRequest, HealthCheckResponse>(s, &S::HealthCheck); }},
        {"GetCpuProcesses",
         [](S* s) { return Unary<GetCpuProcessesRequest, GetCpuProcessesResponse>(s, &S::GetCpuProcesses); }},
        {"GetMemoryProcesses",
         [](S* s) {
             return Unary<GetMemoryProcessesRequest, GetMemoryProcessesResponse>(s, &S::GetMemoryProcesses);
         }},
        {"GetGpuProcesses",
         [](S* s) { return Unary<GetGpuProcessesRequest, GetGpuProcessesResponse>(s, &S::GetGpuProcesses); }},
        {"GetDiskProcesses",
         [](S* s) {
             return Unary<GetDiskProcessesRequest, GetDiskProcessesResponse>(s, &S::GetDiskProcesses);
         }},
        {"GetNetworkProcesses",
         [](S* s) {
             return Unary<GetNetworkProcessesRequest, GetNetworkProcessesResponse>(s,
                                                                                   &S::GetNetworkProcesses);
         }},
        {"SetActiveView",
         [](S* s) { return Unary<SetActiveViewRequest, SetActiveViewResponse>(s, &S::SetActiveView); }},
        {"GetDecisionRecords",
         [](S* s) {
             return Unary<ListDecisionRecordsRequest, ListDecisionRecordsResponse>(s, &S::GetDecisionRecords);
         }},
    };
}

// Calls a raw method path with an empty request body and returns the final status.
grpc::Status CallPath(grpc::GenericStub* stub, const std::string& path) {
    // The empty byte buffer parses as an empty message of any request type, so one helper can call
    // every method path.
    grpc::ClientContext context;
    SetDeadline(&context);
    grpc::Slice empty("");
    grpc::ByteBuffer empty_request(&empty, 1);
    grpc::ByteBuffer response;
    // The callback sets this promise from a gRPC thread. `done` is captured by reference, so this
    // function must not return before the callback has run.
    std::promise<grpc::Status> done;
    stub->UnaryCall(&context, path, grpc::StubOptions(), &empty_request, &response,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
    auto future = done.get_future();
    // Waits the call deadline plus five seconds, which is fifteen seconds in all.
    if (future.wait_for(kCallDeadline + std::chrono::seconds(5)) != std::future_status::ready) {
        // After TryCancel the callback still fires, with a cancelled status. future.wait() holds
        // the stack frame alive until then, so the lambda never touches a destroyed promise.
        context.TryCancel();
        future.wait();
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer");
    }
    return future.get();
}

// The generated base class, with nothing overridden, answers each method with UNIMPLEMENTED and an
// empty message.
TEST(HardwareServiceGrpcTest, BareServiceAnswersUnimplementedToEveryRpc) {
    HardwareMonitorService::Service bare;
    LoopbackServer server(&bare);
    ASSERT_TRUE(server.Running());
    auto stub = HardwareMonitorService::NewStub(server.Channel());

    const auto calls = AllStubCalls();
    ASSERT_EQ(calls.size(), 11u);
    for (const auto& c : calls) {
        SCOPED_TRACE(c.rpc);
        const grpc::Status status = c.call(stub.get());
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), "");
    }

    // A path the service does not hold is refused by the runtime itself.
    grpc::GenericStub generic(server.Channel());
    // No registered method has this name, so the call never reaches any service code.
    EXPECT_EQ(CallPath(&generic, "/korvalis.HardwareMonitorService/HealthChek").error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
}

// Overrides every RPC to answer with its own name, so a call shows which method a path reaches.
class NamingService final : public HardwareMonitorService::Service {
  public:
    // Writes interval_ms snapshots, each tagged with its zero-based index under the key "index",
    // and then ends the stream with the ABORTED status from Named.
    grpc::Status StreamTelemetry(grpc::ServerContext*, const StreamTelemetryRequest* request,
                                 grpc::ServerWriter<TelemetrySnapshot>* writer) override {
        for (uint32_t i = 0; i < request->interval_ms(); ++i) {
            TelemetrySnapshot snapshot;
            (*snapshot.mutable_data_sources())["index"] = std::to_string(i);
            writer->Write(snapshot);
        }
        return Named("StreamTelemetry");
    }
    grpc::Status GetHardwareInventory(grpc::ServerContext*, const GetHardwareInventoryRequest*,
                                      GetHardwareInventoryResponse*) override {
        return Named("GetHardwareInventory");
    }
    grpc::Status GetHistoricalTelemetry(grpc::ServerContext*, const GetHistoricalTelemetryRequest*,
                                        GetHistoricalTelemetryResponse*) override {
        return Named("GetHistoricalTelemetry");
    }
    grpc::Status HealthCheck(grpc::ServerContext*, const HealthCheckRequest*,
                             HealthCheckResponse* response) override {
        // Filled, but a non-OK status sends no response message.
        response->set_status(HealthCheckResponse::SERVING);
        response->set_version("1.0.0");
        return Named("HealthCheck");
    }
    grpc::Status GetCpuProcesses(grpc::ServerContext*, const GetCpuProcessesRequest*,
                                 GetCpuProcessesResponse*) override {
        return Named("GetCpuProcesses");
    }
    grpc::Status GetMemoryProcesses(grpc::ServerContext*, const GetMemoryProcessesRequest*,
                                    GetMemoryProcessesResponse*) override {
        return Named("GetMemoryProcesses");
    }
    grpc::Status GetGpuProcesses(grpc::ServerContext*, const GetGpuProcessesRequest*,
                                 GetGpuProcessesResponse*) override {
        return Named("GetGpuProcesses");
    }
    grpc::Status GetDiskProcesses(grpc::ServerContext*, const GetDiskProcessesRequest*,
                                  GetDiskProcessesResponse*) override {
        return Named("GetDiskProcesses");
    }
    grpc::Status GetNetworkProcesses(grpc::ServerContext*, const GetNetworkProcessesRequest*,
                                     GetNetworkProcessesResponse*) override {
        return Named("GetNetworkProcesses");
    }
    grpc::Status SetActiveView(grpc::ServerContext*, const SetActiveViewRequest*,
                               SetActiveViewResponse*) override {
        return Named("SetActiveView");
    }
    grpc::Status GetDecisionRecords(grpc::ServerContext*, const ListDecisionRecordsRequest*,
                                    ListDecisionRecordsResponse*) override {
        return Named("GetDecisionRecords");
    }

  private:
    // ABORTED is used instead of UNIMPLEMENTED so that a reply from a handler can be told apart
    // from the runtime refusing the path. The message carries the handler's name. For example,
    // calling ".../HealthCheck" yields ABORTED with the text "HealthCheck".
    static grpc::Status Named(const std::string& rpc) { return grpc::Status(grpc::StatusCode::ABORTED, rpc); }
};

// Each raw path, "/korvalis.HardwareMonitorService/" plus the RPC name, must reach the override
// with the same name. A routing mix-up would show up as a mismatched message.
TEST(HardwareServiceGrpcTest, MethodPathsReachTheirOwnHandlers) {
    NamingService service;
    LoopbackServer server(&service);
    ASSERT_TRUE(server.Running());
    grpc::GenericStub generic(server.Channel());
    for (const auto& c : AllStubCalls()) {
        SCOPED_TRACE(c.rpc);
        const grpc::Status status =
            CallPath(&generic, std::string("/korvalis.HardwareMonitorService/") + c.rpc);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
        EXPECT_EQ(status.error_message(), c.rpc);
    }
}

TEST(HardwareServiceGrpcTest, StreamDeliversWrittenSnapshotsThenTheReturnedStatus) {
    NamingService service;
    LoopbackServer server(&service);
    ASSERT_TRUE(server.Running());
    auto stub = HardwareMonitorService::NewStub(server.Channel());

    grpc::ClientContext context;
    SetDeadline(&context);
    StreamTelemetryRequest request;
    request.set_interval_ms(3);  // the test service writes this many snapshots
    auto reader = stub->StreamTelemetry(&context, request);
    std::vector<std::string> received;
    TelemetrySnapshot snapshot;
    while (reader->Read(&snapshot)) received.push_back(snapshot.data_sources().at("index"));
    const grpc::Status status = reader->Finish();
    // Snapshots arrive in the order they were written, and all three arrive before the status.
    EXPECT_EQ(received, (std::vector<std::string>{"0", "1", "2"}));
    // A stream can deliver messages and still end with a non-OK status, and Finish reports that
    // status as it was returned.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "StreamTelemetry");
}

TEST(HardwareServiceGrpcTest, FailedUnaryCallSendsNoResponse) {
    NamingService service;
    LoopbackServer server(&service);
    ASSERT_TRUE(server.Running());
    auto stub = HardwareMonitorService::NewStub(server.Channel());

    // Passed in so its contents can be checked after the failed call.
    HealthCheckResponse response;
    const grpc::Status status = Unary<HealthCheckRequest, HealthCheckResponse>(
        stub.get(), &HardwareMonitorService::Stub::HealthCheck, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    // The server filled in SERVING and "1.0.0", but a non-OK status sends no message, so the
    // client's response keeps its default values.
    EXPECT_EQ(response.status(), HealthCheckResponse::UNKNOWN);
    EXPECT_EQ(response.version(), "");
}

}  // namespace
}  // namespace korvalis
