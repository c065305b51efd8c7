/*
 * Drives the machine identity and session bookkeeping against a real database for each test.
 * Storage gives a handler, a manager and a write queue in its own directory; the tests open it,
 * create the tables, call MachineIdentityManager or ActiveTimeEventManager, and read rows back
 * with plain SQL. The session managers read time from a lambda over clock_, so every stored time
 * is exact. Queued writes such as heartbeats and normal ends are read only after WaitForDrain,
 * while session starts and crash marking are read at once. Other tests show that a KeyStore keeps
 * the identity when the database is lost, and how a damaged, deleted or moved database file is
 * handled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "active_time_event_manager.h"
#include "database_schema.h"
#include "db_test_support.h"
#include "machine_identity_manager.h"
#include "platform/key_store.h"

namespace Korvalis::Database {
namespace {

using testing::Storage;

// Fixed facts for every identity test. The apostrophe in user_name checks SQL quoting, since the
// name is read back unchanged, and installation_id comes back as windows_product_id.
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

// Real wall-clock seconds, used only to check the installation date within 5 s, because
// InitializeMachineIdentity is not given the fake clock.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id is a 16-hex-digit FNV-1a hash of brand, MAC and computer name joined with no separator.
// An empty MAC simply drops out, so the input becomes "Test CPU @ 3.00GHz" followed by "box". The
// first two checks pin the hash itself.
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
    // Before Open there is no database, and after the tables exist there is still no identity row;
    // both loads give an empty optional.
    EXPECT_FALSE(LoadMachineIdentity(*s.handler).has_value());
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    EXPECT_FALSE(LoadMachineIdentity(*s.handler).has_value());

    MachineFacts f = Facts();
    f.mac_address.clear();
    // With no MAC, the stored primary_mac_address is the all-zero placeholder, while the id is
    // still computed from the empty MAC.
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, f).success);
    // Written synchronously: readable at once, no writer needed.
    auto id = LoadMachineIdentity(*s.handler);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->machine_id, MachineIdentityManager::ComputeMachineId(f));
    EXPECT_EQ(id->user_name, "o'brien");
    // Company and full name start as the placeholder "--" until real names are written (see the
    // key store test).
    EXPECT_EQ(id->company_name, "--");
    EXPECT_EQ(id->user_full_name, "--");
    EXPECT_EQ(id->primary_mac_address, "00:00:00:00:00:00");
    EXPECT_EQ(id->motherboard_serial, "Not Available");
    EXPECT_EQ(id->windows_product_id, f.installation_id);
    EXPECT_EQ(id->installer_version, "2.0.0");
    EXPECT_EQ(id->installation_type, "new");
    // On creation the installation date and last_seen are the same second, in both the number and
    // the text columns.
    EXPECT_EQ(id->installation_date, id->last_seen);
    EXPECT_NEAR(static_cast<double>(id->installation_date), static_cast<double>(Now()), 5);
    EXPECT_EQ(s.Text("SELECT installation_date_str = last_seen_str FROM machine_identity"), "1");

    // A second call with a different computer name still succeeds, but it only refreshes: there is
    // still one row and the stored name stays "box".
    MachineFacts other = Facts();
    other.computer_name = "renamed";
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, other).success);
    EXPECT_EQ(s.Int("SELECT COUNT(*) FROM machine_identity"), 1);
    EXPECT_EQ(LoadMachineIdentity(*s.handler)->computer_name, "box");
}

// ApplyLastSeen(now, reference) sets last_seen to now and adds to total_runtime_hours the seconds
// from the later of last_seen and reference up to now, capped at 600. A reference of 0 or one in
// the future adds nothing. For example, now-60 adds 60, and now-7200 would add 7200 but is capped
// at 600.
TEST(MachineIdentityTest, RefreshAddsTimeSinceTheLaterReferenceCapped) {
    Storage s("identity-refresh");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, Facts()).success);
    // A fixed "now" keeps every case exact.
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
        // Each case starts from a zero total and last_seen 0, so the reference alone decides what
        // is added.
        ASSERT_TRUE(
            s.manager->ExecuteSQL("UPDATE machine_identity SET last_seen = 0, total_runtime_hours = 0"));
        ASSERT_TRUE(MachineIdentityManager::ApplyLastSeen(*s.manager, now, c.reference));
        auto st = s.manager->Prepare("SELECT total_runtime_hours, last_seen FROM machine_identity");
        ASSERT_TRUE(st->StepRow());
        // The total is kept in hours, so it is multiplied back to seconds; the tolerance only
        // absorbs floating-point rounding.
        EXPECT_NEAR(st->GetDouble(0) * 3600.0, c.added_seconds, 1e-6) << c.reference;
        EXPECT_EQ(st->GetInt64(1), now);
    }
    // Time already counted up to last_seen is not counted again.
    ASSERT_TRUE(
        s.manager->ExecuteSQL("UPDATE machine_identity SET last_seen = 1999999990, total_runtime_hours = 0"));
    // Here last_seen (now-10) is later than the reference (now-60), so only 10 s are added. The 50
    // s before last_seen were already counted.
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
    // The start row is written at once, with last_heartbeat set to the start time and no duration
    // yet.
    EXPECT_EQ(Row(id1), "1|NULL|NULL|NULL|1800000000");
    clock_ += 60;
    first.UpdateSessionHeartbeat();
    // The heartbeat is queued, so the row is read only after the queue drains. The heartbeat sets
    // duration 60 and last_heartbeat 1800000060.
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(Row(id1), "1|NULL|NULL|60|1800000060");

    // Second run: the leftover row is marked CRASH, ended at its last heartbeat (it once
    // took the new start time and a duration of 0).
    clock_ += 1000;
    ActiveTimeEventManager second(s_.handler.get(), [this] { return clock_; });
    second.StartNewSession();
    const std::int32_t id2 = second.current_session_id();
    ASSERT_GT(id2, id1);
    // The crash end time is the last heartbeat, 1800000060, so the duration stays 60 even though
    // the second run starts 1000 s later.
    EXPECT_EQ(Row(id1), "0|CRASH|1800000060|60|1800000060");
    EXPECT_EQ(Row(id2), "1|NULL|NULL|NULL|1800001060");

    clock_ += 30;
    second.EndCurrentSession();
    second.EndCurrentSession();  // no session any more: nothing queued
    EXPECT_EQ(second.current_session_id(), 0);
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    // A normal end 30 s after the start gives duration 30. last_heartbeat stays at the start
    // because no heartbeat was sent.
    EXPECT_EQ(Row(id2), "0|NORMAL|1800001090|30|1800001060");
    // A heartbeat for an ended row changes nothing.
    second.UpdateSessionHeartbeat();
    // Still two rows: neither the second end nor the late heartbeat created one.
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM machine_sessions"), 2);
}

// A crashed session ends at the later of its last heartbeat and the time in the state file, and
// the file counts only when it names that session. The result is capped at the new run's start.
// For example, a heartbeat at +120 with a file time of +150 gives 150. A file of session 999999 or
// an unreadable file is ignored, so the heartbeat decides.
TEST_F(SessionTest, CrashedSessionEndsAtItsLastSignOfLife) {
    const std::filesystem::path state = std::filesystem::path(s_.dir) / "session.state";
    struct Case {
        const char* name;
        std::int64_t heartbeat_after;  // seconds after the start; 0: none
        std::string state_text;        // "" : no state file; "{id}" is the crashed session's id
        std::int64_t expected_duration;
    };
    const Case cases[] = {
        {"start only", 0, "", 0},
        {"heartbeat only", 120, "", 120},
        {"state file later than the heartbeat", 120, "session={id}\ntime=+150\n", 150},
        {"heartbeat later than the state file", 120, "session={id}\ntime=+30\n", 120},
        {"state file of another session", 120, "session=999999\ntime=+500\n", 120},
        {"state file in the future", 0, "session={id}\ntime=+99999\n", 1000},  // capped at the new start
        {"garbage state file", 60, "session=x\ntime=\n", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any file from the previous case is removed so it cannot leak into this one.
        std::filesystem::remove(state);
        const std::int64_t start = clock_;
        ActiveTimeEventManager first(s_.handler.get(), [this] { return clock_; });
        first.SetStateFile(state);
        first.StartNewSession();
        const std::int32_t id = first.current_session_id();
        ASSERT_GT(id, 0);
        if (c.heartbeat_after > 0) {
            clock_ = start + c.heartbeat_after;
            first.UpdateSessionHeartbeat();
            ASSERT_TRUE(s_.queue->WaitForDrain(10000));
        }
        // The file is removed again before the case's own text is written, so the second run sees
        // only that text, or no file at all.
        std::filesystem::remove(state);
        if (!c.state_text.empty()) {
            std::string text = c.state_text;
            // "{id}" becomes the real session id, and "time=+N" becomes an absolute time. For
            // example, with a start of 1800000000, "+150" becomes time=1800000150. "time=" without
            // "+" in the garbage case is left as it is.
            if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, std::to_string(id));
            if (auto at = text.find("time=+"); at != std::string::npos) {
                std::size_t end = text.find('\n', at);
                const std::int64_t offset = std::stoll(text.substr(at + 6, end - at - 6));
                text.replace(at, end - at, "time=" + std::to_string(start + offset));
            }
            std::ofstream(state) << text;
        }
        // Killed here; the next run starts 1000 s after the first.
        clock_ = start + 1000;
        ActiveTimeEventManager second(s_.handler.get(), [this] { return clock_; });
        second.SetStateFile(state);
        second.StartNewSession();
        // For a crash row, end_time minus start equals duration_seconds, so both columns are
        // compared with the same expected value.
        auto st = s_.manager->Prepare(
            "SELECT termination_type, end_time - ?, duration_seconds FROM machine_sessions WHERE session_id "
            "= ?");
        st->BindInt64(1, start);
        st->BindInt(2, id);
        ASSERT_TRUE(st->StepRow());
        EXPECT_EQ(st->GetText(0), "CRASH");
        EXPECT_EQ(st->GetInt64(1), c.expected_duration);
        EXPECT_EQ(st->GetInt64(2), c.expected_duration);
        // The second session is ended and drained, and the clock moves on, so the next case starts
        // with no open row and a later start.
        second.EndCurrentSession();
        ASSERT_TRUE(s_.queue->WaitForDrain(10000));
        clock_ += 10;
    }
}

// TouchStateFile returns false while no session is open. Otherwise it writes the session id and
// the current time as "session=<id>\ntime=<seconds>\n".
TEST_F(SessionTest, StateFileCarriesTheOpenSession) {
    const std::filesystem::path state = std::filesystem::path(s_.dir) / "session.state";
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    mgr.SetStateFile(state);
    EXPECT_FALSE(mgr.TouchStateFile());  // no session yet
    mgr.StartNewSession();
    clock_ += 7;
    ASSERT_TRUE(mgr.TouchStateFile());
    std::ifstream in(state);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "session=" + std::to_string(mgr.current_session_id()) + "\ntime=1800000007\n");
}

// Starting again while a session is open ends the old one as NORMAL at the new start time. This is
// written at once, since the row is read without a drain, and it leaves exactly one active row.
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
    // The total and last_seen are reset so only the heartbeats count: three beats of 60 s add 180
    // s.
    ASSERT_TRUE(s_.manager->ExecuteSQL("UPDATE machine_identity SET total_runtime_hours = 0, last_seen = 0"));
    mgr.StartNewSession();
    for (int i = 0; i < 3; ++i) {
        clock_ += 60;
        mgr.UpdateSessionHeartbeat();
    }
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(s_.Int("SELECT CAST(round(total_runtime_hours * 3600) AS INTEGER) FROM machine_identity"), 180);
}

// A heartbeat SQLite refuses (a read-only connection here) is a failed write, not a done one.
TEST_F(SessionTest, HeartbeatThatCannotBeWrittenIsAFailedWrite) {
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    mgr.StartNewSession();
    const std::int32_t id = mgr.current_session_id();
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    const std::uint64_t failed = s_.queue->FailedCount();
    // query_only makes the connection refuse writes, so the queued heartbeat fails. The failure
    // counter rises by one and the row is unchanged.
    ASSERT_TRUE(s_.manager->ExecuteSQL("PRAGMA query_only = ON"));
    clock_ += 60;
    mgr.UpdateSessionHeartbeat();
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(s_.queue->FailedCount(), failed + 1);
    ASSERT_TRUE(s_.manager->ExecuteSQL("PRAGMA query_only = OFF"));
    EXPECT_EQ(Row(id), "1|NULL|NULL|NULL|1800000000");
    clock_ += 60;
    // Once writes work again, the next heartbeat succeeds without a new failure. Its duration of
    // 120 is measured from the start, so the lost beat costs nothing.
    mgr.UpdateSessionHeartbeat();
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(s_.queue->FailedCount(), failed + 1);
    EXPECT_EQ(Row(id), "1|NULL|NULL|120|1800000120");
}

TEST_F(SessionTest, EndWithoutWriterIsRecordedDirectly) {
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    mgr.StartNewSession();
    const std::int32_t id = mgr.current_session_id();
    // With the queue stopped, the end is written directly, which is why the row is read without a
    // drain.
    s_.queue->Stop();
    clock_ += 10;
    mgr.EndCurrentSession();
    EXPECT_EQ(Row(id), "0|NORMAL|1800000010|10|1800000000");
}

// Open is never called, so there is no database. Start leaves session id 0, and heartbeat and end
// must simply return.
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

namespace Korvalis::Database {
namespace {

using testing::Storage;

// The KeyStore lives in a folder under the test directory. The first call keeps the machine id and
// installation date but not the "--" placeholder names. Names written later are kept on the next
// call.
TEST(IdentityKeyStoreTest, FreshDatabaseGetsTheKeptIdentityBack) {
    Storage s("identity-keys");
    korvalis::platform::KeyStore keys(s.dir / "registry");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, Facts(), &keys).success);
    const MachineIdentity first = *LoadMachineIdentity(*s.handler);
    // Placeholder names are not kept; the machine id and installation date are.
    EXPECT_EQ(keys.GetString(kIdentityRootKey, "MachineId"), first.machine_id);
    EXPECT_FALSE(keys.GetString(kIdentityRootKey, "CompanyName").has_value());
    EXPECT_EQ(keys.GetInt(kIdentityRootKey, "InstallationDate"), first.installation_date);

    // The names arrive (first run); the next start copies them.
    ASSERT_TRUE(s.manager->ExecuteSQL(
        "UPDATE machine_identity SET company_name = 'Ωμέγα', user_full_name = 'Ann Lee', installation_date = "
        "1700000000"));
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, Facts(), &keys).success);
    EXPECT_EQ(keys.GetString(kIdentityRootKey, "CompanyName"), "Ωμέγα");
    EXPECT_EQ(keys.GetString(kIdentityRootKey, "UserFullName"), "Ann Lee");

    // The database is lost (moved aside as corrupt, deleted): a fresh one on another day, with
    // other facts, takes the kept identity, so the first-run page does not come back.
    ASSERT_TRUE(s.manager->ExecuteSQL("DELETE FROM machine_identity"));
    MachineFacts other = Facts();
    other.computer_name = "renamed";
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, other, &keys).success);
    const MachineIdentity restored = *LoadMachineIdentity(*s.handler);
    EXPECT_EQ(restored.machine_id, first.machine_id);
    EXPECT_EQ(restored.company_name, "Ωμέγα");
    EXPECT_EQ(restored.user_full_name, "Ann Lee");
    EXPECT_EQ(restored.installation_date, 1700000000);
    EXPECT_EQ(restored.computer_name, "renamed");

    // A row with placeholder names never wipes kept names.
    ASSERT_TRUE(
        s.manager->ExecuteSQL("UPDATE machine_identity SET company_name = '--', user_full_name = ''"));
    // Placeholder or empty names in the row leave the kept names as they are.
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, Facts(), &keys).success);
    EXPECT_EQ(keys.GetString(kIdentityRootKey, "CompanyName"), "Ωμέγα");
    EXPECT_EQ(keys.GetString(kIdentityRootKey, "UserFullName"), "Ann Lee");

    // Without a kept machine id: a new identity as before.
    korvalis::platform::KeyStore empty(s.dir / "empty-registry");
    ASSERT_TRUE(s.manager->ExecuteSQL("DELETE FROM machine_identity"));
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, other, &empty).success);
    EXPECT_EQ(LoadMachineIdentity(*s.handler)->machine_id, MachineIdentityManager::ComputeMachineId(other));
    EXPECT_EQ(LoadMachineIdentity(*s.handler)->company_name, "--");
}

// At the default log level the log says what became of a damaged database: where the file
// went, that a new one was opened, and that the machine kept its identity.
TEST(DatabaseFileTest, DamagedFileAtStartIsToldAtTheDefaultLogLevel) {
    // Log output is captured and the level set to Warn. The expected messages must therefore be
    // written at Warn or above, and no DEBUG line may appear.
    test_support::LogCapture logs("korvalis_recovery_", "database");
    Logging::SetGlobalLevel(LogLevel::Warn);
    Storage s("db-damaged-start");
    std::filesystem::create_directories(std::filesystem::path(s.Path()).parent_path());
    // A file of 8192 identical bytes that is not a database. Open moves it to the path plus
    // ".corrupted" and opens an empty one.
    std::ofstream(s.Path(), std::ios::binary) << std::string(8192, '\x7f');
    korvalis::platform::KeyStore keys(s.dir / "registry");
    // A machine id kept beforehand means the fresh database restores it, and this is logged.
    ASSERT_TRUE(keys.SetString(kIdentityRootKey, "MachineId", "kept-machine-id"));
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    ASSERT_TRUE(MachineIdentityManager::InitializeMachineIdentity(*s.handler, Facts(), &keys).success);
    EXPECT_EQ(LoadMachineIdentity(*s.handler)->machine_id, "kept-machine-id");
    EXPECT_TRUE(logs.Contains("Corrupted database moved to: " + s.Path() + ".corrupted")) << logs.Text();
    EXPECT_TRUE(logs.Contains("New empty database opened at: " + s.Path())) << logs.Text();
    EXPECT_TRUE(logs.Contains("Machine identity restored from the key store: kept-machine-id"))
        << logs.Text();
    EXPECT_FALSE(logs.Contains("[DEBUG]"));
    Logging::SetFileLoggingEnabled(false);
}

// FileHasMoved notices that the open file was deleted, renamed, or lost with its folder. Reopen
// then creates a fresh file at the same path, and the caller must create the tables again. A count
// of 1 shows each new insert landed in a new, empty file.
TEST(DatabaseFileTest, DeletedFileIsNoticedAndAFreshOneOpened) {
    Storage s("db-unlinked");
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
    EXPECT_FALSE(s.manager->FileHasMoved());
    ASSERT_TRUE(s.manager->ExecuteSQL("INSERT INTO machine_sessions (start_time, is_active) VALUES (5, 1)"));

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> act;
    };
    const Case cases[] = {
        {"deleted with its companions",
         [](const std::filesystem::path& p) {
             // The -wal and -shm companions are removed too, so nothing of the old database is
             // left behind.
             for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix);
         }},
        {"renamed away",
         [](const std::filesystem::path& p) { std::filesystem::rename(p, p.string() + ".old"); }},
        {"folder removed",
         [](const std::filesystem::path& p) { std::filesystem::remove_all(p.parent_path()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is read before the file is removed, so the check after Reopen compares the same
        // path.
        const std::filesystem::path path = s.manager->GetDatabasePath();
        c.act(path);
        EXPECT_TRUE(s.manager->FileHasMoved());
        ASSERT_TRUE(s.manager->Reopen());
        EXPECT_FALSE(s.manager->FileHasMoved());
        EXPECT_TRUE(std::filesystem::exists(path));
        // A fresh file: the caller recreates the tables, and writes land in the named file.
        ASSERT_TRUE(DatabaseSchema::CreateAllTables(*s.manager));
        ASSERT_TRUE(
            s.manager->ExecuteSQL("INSERT INTO machine_sessions (start_time, is_active) VALUES (6, 1)"));
        EXPECT_EQ(s.Int("SELECT COUNT(*) FROM machine_sessions"), 1);
    }
}

TEST_F(SessionTest, OpenSessionIsWrittenAgainToAFreshDatabase) {
    ActiveTimeEventManager mgr(s_.handler.get(), [this] { return clock_; });
    // RestoreCurrentSession returns false when no session is open.
    EXPECT_FALSE(mgr.RestoreCurrentSession());  // nothing open
    mgr.StartNewSession();
    const std::int32_t id = mgr.current_session_id();
    ASSERT_TRUE(s_.manager->ExecuteSQL("DELETE FROM machine_sessions"));
    clock_ += 42;
    // After the rows are deleted, the open session is written again with its current duration of
    // 42 and last_heartbeat at the restore time.
    ASSERT_TRUE(mgr.RestoreCurrentSession());
    EXPECT_EQ(Row(id), "1|NULL|NULL|42|1800000042");
    // It ends normally later, with its whole duration.
    clock_ += 8;
    mgr.EndCurrentSession();
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    // The end measures from the original start: 50 s, ending at 1800000050.
    EXPECT_EQ(Row(id), "0|NORMAL|1800000050|50|1800000042");
}

}  // namespace
}  // namespace Korvalis::Database
