#include "grpc_bridge.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

namespace korvalis::service {
namespace {

constexpr std::size_t kKinds = static_cast<std::size_t>(DataKind::kCount);

TEST(GrpcBridge, EmptySlotsAnswerNothingAndEveryKindHasItsOwnName) {
    GrpcBridge b;
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kKinds; ++i) {
        const auto kind = static_cast<DataKind>(i);
        EXPECT_FALSE(b.Has(kind));
        EXPECT_FALSE(b.GetJson(kind).has_value()) << RetrieverName(kind);
        names.insert(RetrieverName(kind));
    }
    EXPECT_EQ(names.size(), kKinds);
    EXPECT_FALSE(b.GetJson(DataKind::kCount).has_value());
    b.SetRetriever(DataKind::kCount, JsonRetriever([] { return std::string("x"); }));  // ignored
    EXPECT_FALSE(b.Has(DataKind::kCount));
}

TEST(GrpcBridge, EachKindRunsOnlyItsOwnSlotWithItsArguments) {
    GrpcBridge b;
    for (std::size_t i = 0; i < kKinds; ++i) {
        const auto kind = static_cast<DataKind>(i);
        b.SetRetriever(kind, Retriever([i](const RetrieverArgs& a) {
                           return std::to_string(i) + ":" + std::to_string(a.limit) + ":" + a.view + ":" +
                                  a.process_name + "@" + a.file_path;
                       }));
    }
    for (std::size_t i = 0; i < kKinds; ++i) {
        const auto kind = static_cast<DataKind>(i);
        EXPECT_EQ(b.GetJson(kind, {.limit = 7, .view = "gpu", .process_name = "x", .file_path = "/y"}),
                  std::to_string(i) + ":7:gpu:x@/y");
    }
    // An empty function clears the slot again.
    b.SetRetriever(DataKind::kSensors, JsonRetriever());
    EXPECT_FALSE(b.GetJson(DataKind::kSensors).has_value());
    EXPECT_TRUE(b.Has(DataKind::kProcesses));
}

TEST(GrpcBridge, PassesLimitsUnchangedAndKeepsSlotAfterThrow) {
    GrpcBridge b;
    std::uint32_t seen = 1;
    b.SetRetriever(DataKind::kCpuProcesses, [&](std::uint32_t limit) {
        seen = limit;
        return std::string();
    });
    EXPECT_EQ(b.GetJson(DataKind::kCpuProcesses,
                        RetrieverArgs::WithLimit(std::numeric_limits<std::uint32_t>::max())),
              "");
    EXPECT_EQ(seen, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(b.GetJson(DataKind::kCpuProcesses, RetrieverArgs::WithLimit(0)), "");
    EXPECT_EQ(seen, 0u);

    int calls = 0;
    b.SetRetriever(DataKind::kSensors, [&]() -> std::string {
        if (++calls == 1) throw std::runtime_error("boom");
        return "ok";
    });
    EXPECT_THROW(b.GetJson(DataKind::kSensors), std::runtime_error);
    EXPECT_EQ(b.GetJson(DataKind::kSensors), "ok");

    // A second install replaces (and destroys) the first callable.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    b.SetRetriever(DataKind::kTelemetry, [token] { return std::string("first"); });
    token.reset();
    EXPECT_FALSE(weak.expired());
    b.SetRetriever(DataKind::kTelemetry, [] { return std::string("second"); });
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(b.GetJson(DataKind::kTelemetry), "second");
}

}  // namespace
}  // namespace korvalis::service
