// The health answer over a real storage facade: degraded while its queued writes fail, ok again
// once one succeeds.
#include "Core/database/db_test_support.h"
#include "http_test_support.h"

namespace korvalis::service::testing {
namespace {

TEST(HttpHealthStorage, DegradedWhileDatabaseWritesFailAndOkOnceOneSucceeds) {
    Korvalis::Database::testing::Storage storage("http-health");
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.server->Stop();
    h.services.health_problems = [&storage] {
        std::vector<std::string> problems;
        if (std::string p = storage.handler->HealthProblem(); !p.empty()) problems.push_back(p);
        return problems;
    };
    h.server = std::make_unique<HttpServer>(h.services);
    ASSERT_TRUE(h.server->Start(0, h.ui_root));
    h.port = h.server->Port();
    h.server->SetBridge(&h.bridge);

    auto health = h.Get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "degraded\ndatabase not open (memory-only mode)");

    ASSERT_TRUE(storage.Open());
    ASSERT_TRUE(storage.handler->ExecuteSQL("CREATE TABLE t(x)").success);
    EXPECT_EQ(h.Get("/health").body, "ok");

    // A read-only connection makes every write fail inside SQLite, as a full disk does.
    ASSERT_TRUE(storage.manager->ExecuteSQL("PRAGMA query_only = ON"));
    auto insert = [&] { return storage.handler->ExecuteQueuedSQL("INSERT INTO t VALUES (1)").get(); };
    for (std::uint64_t i = 0; i < Korvalis::Database::DbWriteQueue::kFailingStreak; ++i) {
        EXPECT_FALSE(insert().success);
    }
    health = h.Get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "degraded\ndatabase writes failing");

    ASSERT_TRUE(storage.manager->ExecuteSQL("PRAGMA query_only = OFF"));
    EXPECT_TRUE(insert().success);
    health = h.Get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
}

}  // namespace
}  // namespace korvalis::service::testing
