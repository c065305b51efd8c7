// The service's database lost under it or between runs: deleted while it runs, it is noticed
// and a fresh one keeps the identity and the open session; corrupt at start, the fresh one gets
// the identity back from the key store, so the first-run page does not return.
#include <fstream>

#include "startup_test_support.h"

namespace startup_test {
namespace {

using StartupDatabase = ServiceRun;

TEST_F(StartupDatabase, DatabaseDeletedWhileRunningIsNoticedAndReplaced) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Start();
    std::optional<int> port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    ASSERT_EQ(korvalis::testing::HttpRequest(*port, "POST", "/first-run", kIdentityForm).status, 200);
    const std::string machine_id_before = Query("SELECT machine_id FROM machine_identity").at(0);
    const std::string session_before =
        Query("SELECT session_id FROM machine_sessions WHERE is_active = 1").at(0);

    const fs::path db = Root() / "database" / "korvalis.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    ASSERT_TRUE(WaitForLog("was deleted or replaced while the service ran; opening a fresh database", 30s))
        << MainLog();
    ASSERT_TRUE(WaitForLog("Fresh database opened with the machine identity and the open session", 30s))
        << MainLog();
    EXPECT_TRUE(fs::exists(db));
    // The identity is still there: no first-run page, the data routes are open.
    EXPECT_NE(korvalis::testing::HttpGet(*port, "/api/system-status").status, 403);

    // Replaced by another file renamed over it (an empty file is an empty database).
    const char* kReplaced = "Fresh database opened with the machine identity and the open session";
    std::ofstream(Root() / "database" / "other.db").flush();
    fs::rename(Root() / "database" / "other.db", db);
    ASSERT_TRUE(PollUntil([&] { return MainLogCount(kReplaced) == 2; }, 30s)) << MainLog();

    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Query("SELECT machine_id FROM machine_identity"), std::vector<std::string>{machine_id_before});
    EXPECT_EQ(Query("SELECT company_name || '|' || user_full_name FROM machine_identity"),
              std::vector<std::string>{"Acme Works|Ann Lee"});
    // The open session went on in the new file and ended normally there.
    EXPECT_EQ(Query("SELECT session_id || '|' || termination_type FROM machine_sessions"),
              std::vector<std::string>{session_before + "|NORMAL"});
}

TEST_F(StartupDatabase, CorruptDatabaseIsReplacedAndTheIdentityComesBack) {
    WriteConfig("LOG_LEVEL=INFO\n");
    Start();
    std::optional<int> port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    ASSERT_EQ(korvalis::testing::HttpRequest(*port, "POST", "/first-run", kIdentityForm).status, 200);
    ASSERT_EQ(Stop(), 0);
    const std::string machine_id_before = Query("SELECT machine_id FROM machine_identity").at(0);

    const fs::path db = Root() / "database" / "korvalis.db";
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
    Write(db, std::string(8192, 'X'));
    fs::remove(pd_ / "stdout.txt");
    Start();
    port = WaitForDashboard();
    ASSERT_TRUE(port.has_value()) << Stdout() << MainLog();
    EXPECT_TRUE(fs::exists(db.string() + ".corrupted"));
    // The gate stays open: the names came back from the key store.
    EXPECT_NE(korvalis::testing::HttpGet(*port, "/api/system-status").status, 403);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(
        Query("SELECT machine_id || '|' || company_name || '|' || user_full_name FROM machine_identity"),
        std::vector<std::string>{machine_id_before + "|Acme Works|Ann Lee"});
}

}  // namespace
}  // namespace startup_test
