#include <gtest/gtest.h>

#include "active_time_event_manager.h"
#include "database_schema.h"
#include "db_test_support.h"
#include "machine_identity_manager.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;

MachineFacts Facts() {
    MachineFacts f;
    f.cpu_brand = "Test CPU @ 3.00GHz";
    f.mac_address = "0a:1b:2c:3d:4e:5f";
    f.computer_name = "box";
    f.user_name = "o'brien";
    f.os_version = "Debian GNU/Linux 12 (bookworm)";
    f.installation_id = "0123456789abcdef0123456789abcdef";
    return f;
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(MachineIdentityTest, IdIsFnv1aOfBrandMacAndName) {
    EXPECT_EQ(MachineIdentityManager::Fnv1a64Hex(""), "cbf29ce484222325");
    EXPECT_EQ(MachineIdentityManager::Fnv1a64Hex("a"), "af63dc4c8601ec8c");
    MachineFacts f = Facts();
    EXPECT_EQ(MachineIdentityManager::ComputeMachineId(f),
              MachineIdentityManager::Fnv1a64Hex("Test CPU @ 3.00GHz0a:1b:2c:3d:4e:5fbox"));
    f.mac_address.clear();
    EXPECT_EQ(MachineIdentityManager::ComputeMachineId(f),
              MachineIdentityManager::Fnv1a64Hex("Test CPU @ 3.00GHzbox"));
    EXPECT_EQ(MachineIdentityManager::EscapeSql("it's"), "it''s");
}

TEST(MachineIdentityTest, CreatedOnceThenOnlyRefreshed) {
    Storage s("identity");
    EXPECT_FALSE(LoadMachineIdentity(*s.handler).has_value());
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    EXPECT_FALSE(LoadMachineIdentity(*s.handler).has_value());

    MachineFacts f = Facts();
    f.mac_address.clear();
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, f).success);
    // Written synchronously: readable at once, no writer needed.
    auto id = LoadMachineIdentity(*s.handler);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->machine_id, MachineIdentityManager::ComputeMachineId(f));
    EXPECT_EQ(id->user_name, "o'brien");
    EXPECT_EQ(id->company_name, "--");
    EXPECT_EQ(id->user_full_name, "--");
    EXPECT_EQ(id->primary_mac_address, "00:00:00:00:00:00");
    EXPECT_EQ(id->motherboard_serial, "Not Available");
    EXPECT_EQ(id->windows_product_id, f.installation_id);
    EXPECT_EQ(id->installer_version, "2.0.0");
    EXPECT_EQ(id->installation_type, "new");
    EXPECT_EQ(id->installation_date, id->last_seen);
    EXPECT_NEAR(static_cast<double>(id->installation_date), static_cast<double>(Now()), 5);
    EXPECT_EQ(s.Text("SELECT installation_date_str = last_seen_str FROM machine_identity"), "1");

    MachineFacts other = Facts();
    other.computer_name = "renamed";
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, other).success);
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM machine_identity"), 1);
    EXPECT_EQ(LoadMachineIdentity(*s.handler)->computer_name, "box");
}

TEST(MachineIdentityTest, RefreshAddsTimeSinceTheLaterReferenceCapped) {
    Storage s("identity-refresh");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, Facts()).success);
    const std::int64_t now = 2000000000;
    ASSERT_TRUE(s.manager->ExecuteSQL("UPDATE machine_identity SET last_seen = 0, total_runtime_hours = 0"));
    struct Case {
        std::int64_t reference;
        double added_seconds;
    } cases[] = {
        {0, 0},             // no active session
        {now + 10, 0},      // reference in the future
        {now - 60, 60},     // one heartbeat interval
        {now - 7200, 600},  // long gap: capped
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            s.manager->ExecuteSQL("UPDATE machine_identity SET last_seen = 0, total_runtime_hours = 0"));
        ASSERT_TRUE(MachineIdentityManager::ApplyLastSeen(*s.manager, now, c.reference));
        auto st = s.manager->Prepare("SELECT total_runtime_hours, last_seen FROM machine_identity");
        ASSERT_TRUE(st->StepRow());
        EXPECT_NEAR(st->GetDouble(0) * 3600.0, c.added_seconds, 1e-6) << c.reference;
        EXPECT_EQ(st->GetInt64(1), now);
    }
    // Time already counted up to last_seen is not counted again.
    ASSERT_TRUE(
        s.manager->ExecuteSQL("UPDATE machine_identity SET last_seen = 1999999990, total_runtime_hours = 0"));
    ASSERT_TRUE(MachineIdentityManager::ApplyLastSeen(*s.manager, now, now - 60));
    EXPECT_NEAR(s.Int("SELECT CAST(round(total_runtime_hours * 3600) AS INTEGER) FROM machine_identity"), 10,
                0);
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s_.manager));
        ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s_.handler, Facts()).success);
    }
    std::string Row(std::int32_t id) {
        auto st = s_.manager->Prepare(
            "SELECT is_active || '|' || COALESCE(termination_type, 'NULL') || '|' || COALESCE(end_time, "
            "'NULL') || '|' "
            "|| COALESCE(duration_seconds, 'NULL') || '|' || COALESCE(last_heartbeat, 'NULL') FROM "
            "machine_sessions "
            "WHERE session_id = ?");
        st->BindInt(1, id);
        return st->StepRow() ? st->GetText(0) : "<none>";
    }
    Storage s_{"sessions"};
    std::int64_t clock_ = 1800000000;
};

TEST_F(SessionTest, LifecycleAcrossTwoRuns) {
    // First run: it starts, beats once and is killed without an end.
    ActiveTimeEventManager first(s_.handler.get(), [this] { return clock_; });
    first.StartNewSession();
    const std::int32_t id1 = first.current_session_id();
    ASSERT_GT(id1, 0);  // known at once, even before the writer's start delay would end
    EXPECT_EQ(Row(id1), "1|NULL|NULL|NULL|1800000000");
    clock_ += 60;
    first.UpdateSessionHeartbeat();
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(Row(id1), "1|NULL|NULL|60|1800000060");

    // Second run: the leftover row is marked CRASH at the new start time.
    clock_ += 1000;
    ActiveTimeEventManager second(s_.handler.get(), [this] { return clock_; });
    second.StartNewSession();
    const std::int32_t id2 = second.current_session_id();
    ASSERT_GT(id2, id1);
    EXPECT_EQ(Row(id1), "0|CRASH|1800001060|0|1800000060");
    EXPECT_EQ(Row(id2), "1|NULL|NULL|NULL|1800001060");

    clock_ += 30;
    second.EndCurrentSession();
    second.EndCurrentSession();  // no session any more: nothing queued
    EXPECT_EQ(second.current_session_id(), 0);
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(Row(id2), "0|NORMAL|1800001090|30|1800001060");
    // A heartbeat for an ended row changes nothing.
    second.UpdateSessionHeartbeat();
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM machine_sessions"), 2);
}

TEST_F(SessionTest, RestartWhileOpenEndsTheOldSessionNormally) {
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    mgr.StartNewSession();
    const std::int32_t id1 = mgr.current_session_id();
    clock_ += 5;
    mgr.StartNewSession();
    EXPECT_EQ(Row(id1), "0|NORMAL|1800000005|5|1800000000");
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM machine_sessions WHERE is_active = 1"), 1);
}

TEST_F(SessionTest, HeartbeatsAddTheirIntervalToTheRunningTotal) {
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    ASSERT_TRUE(s_.manager->ExecuteSQL("UPDATE machine_identity SET total_runtime_hours = 0, last_seen = 0"));
    mgr.StartNewSession();
    for (int i = 0; i < 3; ++i) {
        clock_ += 60;
        mgr.UpdateSessionHeartbeat();
    }
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(s_.Int("SELECT CAST(round(total_runtime_hours * 3600) AS INTEGER) FROM machine_identity"), 180);
}

TEST_F(SessionTest, EndWithoutWriterIsRecordedDirectly) {
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    mgr.StartNewSession();
    const std::int32_t id = mgr.current_session_id();
    s_.queue->Stop();
    clock_ += 10;
    mgr.EndCurrentSession();
    EXPECT_EQ(Row(id), "0|NORMAL|1800000010|10|1800000000");
}

TEST(SessionWithoutDatabaseTest, StartLeavesNoSession) {
    Storage s("sessions-none");
    ActiveTimeEventManager mgr(s.handler.get());
    mgr.StartNewSession();
    EXPECT_EQ(mgr.current_session_id(), 0);
    mgr.UpdateSessionHeartbeat();
    mgr.EndCurrentSession();
}

}  // namespace
}  // namespace Korvalis::Database
