#include "grpc_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

namespace korvalis::service {
namespace {

TEST(GrpcBridge, EmptySlotsAnswerTheirFixedTexts) {
    GrpcBridgeImpl b;
    const std::pair<std::function<std::string()>, const char*> cases[] = {
        {[&] { return b.GetSensors(); }, R"({"error":"Sensors retriever not set"})"},
        {[&] { return b.GetProcesses(); }, R"({"error":"Processes retriever not set"})"},
        {[&] { return b.GetCpuProcesses(5); }, R"({"error":"CPU processes retriever not set"})"},
        {[&] { return b.GetMemoryProcesses(5); }, R"({"error":"Memory processes retriever not set"})"},
        {[&] { return b.GetGpuProcesses(5); }, R"({"error":"GPU processes retriever not set"})"},
        {[&] { return b.GetDiskProcesses(5); }, R"({"error":"Disk processes retriever not set"})"},
        {[&] { return b.GetNetworkProcesses(5); }, R"({"error":"Network processes retriever not set"})"},
        {[&] { return b.GetTelemetry(); }, R"({"error":"Telemetry retriever not set"})"},
        {[&] { return b.GetNetworkTelemetry(); }, R"({"error":"Network telemetry retriever not set"})"},
        {[&] { return b.GetInventory(); }, R"({"error":"Inventory retriever not set"})"},
        {[&] { return b.RefreshDisks(); }, R"({"status":"Disk refresh not available"})"},
        {[&] { return b.SetActiveView("cpu"); }, R"({"error":"Active view setter not available"})"},
        {[&] { return b.VerifyProcess("a", "b"); }, R"({"error":"Process verifier not set"})"},
        {[&] { return b.GetSystemStatus(); }, R"({"error":"System status retriever not set"})"},
        {[&] { return b.GetHealthPredictions(); }, R"({"error":"Health predictions retriever not set"})"},
        {[&] { return b.GetCHEStatus(); }, R"({"error":"CHE status retriever not set"})"},
        {[&] { return b.GetCHEStatistics(); }, R"({"error":"CHE statistics retriever not set"})"},
        {[&] { return b.GetCHELearningProgress(); },
         R"({"error":"CHE learning progress retriever not set"})"},
        {[&] { return b.GetCHEv2Ensemble(); }, R"({"error":"CHE v2 ensemble retriever not set"})"},
        {[&] { return b.GetCHEv2Pipeline(); }, R"({"error":"CHE v2 pipeline retriever not set"})"},
        {[&] { return b.GetCHEv2Thresholds(); }, R"({"error":"CHE v2 thresholds retriever not set"})"},
        {[&] { return b.GetCHEv2Feedback(); }, R"({"error":"CHE v2 feedback retriever not set"})"},
    };
    for (const auto& [get, text] : cases) EXPECT_EQ(get(), text);
}

TEST(GrpcBridge, EachGetterRunsOnlyItsOwnSlot) {
    GrpcBridgeImpl b;
    b.SetActiveViewSetter([](const std::string& v) { return "view:" + v; });
    b.SetProcessVerifier([](const std::string& n, const std::string& p) { return n + "@" + p; });
    b.SetSystemStatusRetriever([] { return std::string("status"); });
    EXPECT_EQ(b.SetActiveView("gpu"), "view:gpu");
    EXPECT_EQ(b.VerifyProcess("x", "/y"), "x@/y");
    EXPECT_EQ(b.GetSystemStatus(), "status");
    EXPECT_EQ(b.GetHealthPredictions(), R"({"error":"Health predictions retriever not set"})");
}

TEST(GrpcBridge, PassesLimitsUnchangedAndKeepsSlotAfterThrow) {
    GrpcBridgeImpl b;
    std::uint32_t seen = 1;
    b.SetCpuProcessesRetriever([&](std::uint32_t limit) {
        seen = limit;
        return std::string();
    });
    EXPECT_EQ(b.GetCpuProcesses(std::numeric_limits<std::uint32_t>::max()), "");
    EXPECT_EQ(seen, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(b.GetCpuProcesses(0), "");
    EXPECT_EQ(seen, 0u);

    int calls = 0;
    b.SetSensorsRetriever([&]() -> std::string {
        if (++calls == 1) throw std::runtime_error("boom");
        return "ok";
    });
    EXPECT_THROW(b.GetSensors(), std::runtime_error);
    EXPECT_EQ(b.GetSensors(), "ok");

    // A second setter replaces (and destroys) the first callable.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    b.SetTelemetryRetriever([token] { return std::string("first"); });
    token.reset();
    EXPECT_FALSE(weak.expired());
    b.SetTelemetryRetriever([] { return std::string("second"); });
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(b.GetTelemetry(), "second");
}

}  // namespace
}  // namespace korvalis::service
