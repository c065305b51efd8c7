/*
 * Tests the queuing wrapper against real storage with the full schema, using the database test
 * support. The tests check that a whole list becomes one task, that a queued task still stores its
 * rows after the wrapper is replaced and destroyed, that values are stored verbatim and rows are
 * replaced by change_id, that failed rows make failed writes, and that calls are refused without a
 * handler or after the queue stops. BlockWriter parks the writer thread on a shared future, so a
 * test can change state while its task waits in the queue.
 */
#include "system_monitor_thread_safe.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::SystemMonitoring {
namespace {

using Database::testing::Storage;

// Every change gets the same timestamp and type, version_after "1.0", and "/opt/" plus the name as
// its location, so tests differ only by id, name and size.
SoftwareChange Change(const std::string& id, const std::string& name, std::int64_t size) {
    SoftwareChange c;
    c.change_id = id;
    c.timestamp = 1700000000;
    c.change_type = "install";
    c.software_name = name;
    c.version_after = "1.0";
    c.publisher = "Pub";
    c.size_bytes = size;
    c.install_location = "/opt/" + name;
    return c;
}

class QueuedWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s_.Open());
        ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*s_.manager));
    }
    // Holds the writer thread until the returned promise is set.
    std::promise<void> BlockWriter() {
        std::promise<void> gate;
        // A shared future is copyable, so the lambda that waits on it can be copied into the
        // queue.
        auto released = gate.get_future().share();
        EXPECT_TRUE(s_.handler
                        ->QueueWriteOperation(
                            [released] {
                                released.wait();
                                return Database::DbResult::Ok();
                            },
                            "test")
                        .success);
        return gate;
    }
    Storage s_{"software-writes"};
};

TEST_F(QueuedWrites, OneTaskPerListAndItOutlivesTheWrapper) {
    std::vector<SoftwareChange> changes;
    for (int i = 0; i < 150; ++i)
        changes.push_back(Change("id" + std::to_string(i), "app" + std::to_string(i), 0));
    // Draining first keeps tasks queued earlier out of the before/after difference that is checked
    // below.
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    const auto before = s_.queue->ProcessedCount();

    std::promise<void> gate = BlockWriter();
    std::optional<SystemMonitorThreadSafe> wrapper(std::in_place, s_.handler.get());
    ASSERT_TRUE(wrapper->SaveSoftwareChangesAsync(changes));
    // The same storage now holds a wrapper without a facade: a task that went through the
    // wrapper instead of its own copy of the facade's address would store nothing.
    wrapper.emplace(nullptr);
    // The wrapper is destroyed while its task still waits behind the gate, so only the task's own
    // copy of the handler address can store the rows.
    wrapper.reset();
    gate.set_value();

    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    EXPECT_EQ(s_.queue->ProcessedCount() - before, 2u);  // the gate and one task for all 150 rows
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM software_changes"), 150);
    EXPECT_EQ(s_.Text("SELECT install_location FROM software_changes WHERE change_id = 'id149'"),
              "/opt/app149");
}

TEST_F(QueuedWrites, ValuesAreStoredAsGiven) {
    SystemMonitorThreadSafe wrapper(s_.handler.get());
    // The text contains SQL syntax; the test expects it back unchanged as the software_name.
    const std::string hostile = "x'); DROP TABLE software_changes; --";
    ASSERT_TRUE(
        wrapper.SaveSoftwareChangesAsync({Change("five", hostile, 5 * 1048576LL), Change("zero", "z", 0)}));
    ASSERT_TRUE(wrapper.SaveSoftwareChangesAsync({Change("zero", "z2", 1048576)}));  // replaces the row
    ASSERT_TRUE(wrapper.SavePerformanceDegradationAsync("five", 0.0, 20.0, 0.0, 80.0));
    ASSERT_TRUE(wrapper.SaveSoftwareChangesAsync({}));  // nothing to queue is no failure
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));

    EXPECT_EQ(s_.Text("SELECT software_name FROM software_changes WHERE change_id = 'five'"), hostile);
    // 5 × 1048576 bytes comes back as size_mb "5.0", so the conversion from bytes to megabytes
    // happens inside SaveSoftwareChange.
    EXPECT_EQ(s_.Text("SELECT size_mb FROM software_changes WHERE change_id = 'five'"), "5.0");
    EXPECT_EQ(
        s_.Text("SELECT software_name || ':' || size_mb FROM software_changes WHERE change_id = 'zero'"),
        "z2:1.0");
    // Two rows remain: "five" and "zero", the latter replaced by the second call.
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM software_changes"), 2);
    // network_impact 0.0, confidence 0.85 and resolved 0 are not among the wrapper's arguments, so
    // they come from SavePerformanceDegradation itself.
    EXPECT_EQ(
        s_.Text("SELECT change_id || ' ' || cpu_impact || ' ' || memory_impact || ' ' || disk_impact || ' ' "
                "|| network_impact || ' ' || overall_score || ' ' || confidence_level || ' ' || resolved "
                "FROM performance_degradation_events"),
        "five 0.0 20.0 0.0 0.0 80.0 0.85 0");
    // The detection time is set when the row is written, not taken from the change's fixed
    // timestamp.
    EXPECT_GT(s_.Int("SELECT detection_timestamp FROM performance_degradation_events"), 1700000000);
}

// Rows that cannot be written make failed writes, not done ones (the connection is made
// read-only, so each row fails inside SQLite).
TEST_F(QueuedWrites, RowsThatCannotBeWrittenAreFailedWrites) {
    ASSERT_TRUE(s_.manager->ExecuteSQL("PRAGMA query_only = ON"));
    SystemMonitorThreadSafe wrapper(s_.handler.get());
    std::promise<Database::DbResult> outcome;
    ASSERT_TRUE(wrapper.SaveSoftwareChangesAsync({Change("a", "a", 0), Change("b", "b", 0)},
                                                 [&](const Database::DbResult& r) { outcome.set_value(r); }));
    // Blocks until the writer thread has run the task and called `stored`.
    Database::DbResult r = outcome.get_future().get();
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.message.find("2 of 2 software changes not stored: "), std::string::npos) << r.message;
    ASSERT_TRUE(wrapper.SavePerformanceDegradationAsync("a", 0, 1, 0, 99));
    ASSERT_TRUE(s_.queue->WaitForDrain(10000));
    // Both the list task and the degradation task count as failed, and neither counts as
    // processed.
    EXPECT_EQ(s_.queue->FailedCount(), 2u);
    EXPECT_EQ(s_.queue->ProcessedCount(), 0u);
}

TEST_F(QueuedWrites, RefusedWritesSaySo) {
    SystemMonitorThreadSafe none(nullptr);
    EXPECT_FALSE(none.SaveSoftwareChangesAsync({Change("a", "a", 0)}));
    EXPECT_FALSE(none.SavePerformanceDegradationAsync("a", 0, 1, 0, 99));

    // Once the queue is stopped, QueueWriteOperation refuses new tasks, so both calls return false
    // and no row appears.
    s_.queue->Stop();
    SystemMonitorThreadSafe wrapper(s_.handler.get());
    EXPECT_FALSE(wrapper.SaveSoftwareChangesAsync({Change("a", "a", 0)}));
    EXPECT_FALSE(wrapper.SavePerformanceDegradationAsync("a", 0, 1, 0, 99));
    EXPECT_EQ(s_.Int("SELECT COUNT(*) FROM software_changes"), 0);
}

}  // namespace
}  // namespace Korvalis::SystemMonitoring
