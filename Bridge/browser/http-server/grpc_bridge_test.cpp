/*
 * Checks the retriever table through its public calls. Empty slots and the kCount sentinel answer
 * nothing, and each kind's name is distinct. Each slot runs only its own callable with the
 * arguments given. The narrow overloads forward the limit unchanged, a throwing retriever keeps
 * its slot, and a second install destroys the first callable.
 */
#include "grpc_bridge.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

namespace korvalis::service {
namespace {

constexpr std::size_t kKinds = static_cast<std::size_t>(DataKind::kCount);

// The JSON of an answer that is there and ok; "<none>" or "<failed: reason>" otherwise.
std::string Text(const std::optional<Retrieved>& r) {
    if (!r) return "<none>";
    // Failed and Unavailable answers both render as "<failed: reason>", since only ok() is tested.
    return r->ok() ? r->json : "<failed: " + r->reason + ">";
}

TEST(GrpcBridge, EmptySlotsAnswerNothingAndEveryKindHasItsOwnName) {
    GrpcBridge b;
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kKinds; ++i) {
        const auto kind = static_cast<DataKind>(i);
        EXPECT_FALSE(b.Has(kind));
        EXPECT_FALSE(b.GetJson(kind).has_value()) << RetrieverName(kind);
        names.insert(RetrieverName(kind));
    }
    // The set collapses duplicates, so equal sizes prove no two kinds share a name.
    EXPECT_EQ(names.size(), kKinds);
    EXPECT_FALSE(b.GetJson(DataKind::kCount).has_value());
    // kCount lies past the array, so SetRetriever returns early and Has stays false.
    b.SetRetriever(DataKind::kCount, JsonRetriever([] { return Retrieved::Ok("x"); }));  // ignored
    EXPECT_FALSE(b.Has(DataKind::kCount));
}

TEST(GrpcBridge, EachKindRunsOnlyItsOwnSlotWithItsArguments) {
    GrpcBridge b;
    for (std::size_t i = 0; i < kKinds; ++i) {
        const auto kind = static_cast<DataKind>(i);
        b.SetRetriever(kind, Retriever([i](const RetrieverArgs& a) {
                           // The answer encodes the slot index and every argument field, so a
                           // wrong slot or a dropped field changes the text.
                           return Retrieved::Ok(std::to_string(i) + ":" + std::to_string(a.limit) + ":" +
                                                a.view + ":" + a.process_name + "@" + a.file_path);
                       }));
    }
    for (std::size_t i = 0; i < kKinds; ++i) {
        const auto kind = static_cast<DataKind>(i);
        EXPECT_EQ(Text(b.GetJson(kind, {.limit = 7, .view = "gpu", .process_name = "x", .file_path = "/y"})),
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
    // A lambda taking only a uint32_t fits ProcessListRetriever alone, so that overload is chosen.
    b.SetRetriever(DataKind::kCpuProcesses, [&](std::uint32_t limit) {
        seen = limit;
        return Retrieved::Failed("no list");
    });
    // The largest uint32_t shows the limit reaches the callable without narrowing or clamping.
    EXPECT_EQ(Text(b.GetJson(DataKind::kCpuProcesses,
                             RetrieverArgs::WithLimit(std::numeric_limits<std::uint32_t>::max()))),
              "<failed: no list>");
    EXPECT_EQ(seen, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(Text(b.GetJson(DataKind::kCpuProcesses, RetrieverArgs::WithLimit(0))), "<failed: no list>");
    EXPECT_EQ(seen, 0u);

    int calls = 0;
    b.SetRetriever(DataKind::kSensors, [&]() {
        if (++calls == 1) throw std::runtime_error("boom");
        return Retrieved::Ok("ok");
    });
    EXPECT_THROW(b.GetJson(DataKind::kSensors), std::runtime_error);
    // The second call succeeds, so the exception left the installed retriever in place.
    EXPECT_EQ(Text(b.GetJson(DataKind::kSensors)), "ok");

    // A second install replaces (and destroys) the first callable.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    b.SetRetriever(DataKind::kTelemetry, [token] { return Retrieved::Ok("first"); });
    token.reset();
    // The lambda stored in the slot still holds a copy of the shared pointer, keeping it alive.
    EXPECT_FALSE(weak.expired());
    b.SetRetriever(DataKind::kTelemetry, [] { return Retrieved::Ok("second"); });
    // Replacing the slot destroyed the first lambda and with it the last owner.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Text(b.GetJson(DataKind::kTelemetry)), "second");
}

}  // namespace
}  // namespace korvalis::service
