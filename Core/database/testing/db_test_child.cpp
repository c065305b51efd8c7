// Database work in a process of its own, for the storage tests that need another process: they
// start this program instead of forking themselves (a forked copy of a process with threads may
// find a lock held for ever, SQLite's and the logger's among them).
//   korvalis_db_test_child burst <db>  writes until it is killed: each committed synchronous insert
//                                      as "S<n>", each drained batch of queued inserts as "Q<n>",
//                                      one line each on standard output
//   korvalis_db_test_child open <db>   exits 0 when the database opens, 1 when it does not
#include <unistd.h>

#include <string>

#include "Core/database/db_test_support.h"

namespace Korvalis::Database {
namespace {

[[noreturn]] void Burst(const std::string& path) {
    auto report = [](const std::string& line) {
        const std::string l = line + "\n";
        if (::write(STDOUT_FILENO, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
    };
    SQLiteManager manager(testing::FastSettings());
    DbWriteQueue queue(&manager, testing::FastTimings());
    DbOperationsHandler handler(manager, queue);
    if (!handler.Initialize(path).success) ::_exit(2);
    if (!handler.ExecuteSQL("CREATE TABLE IF NOT EXISTS burst(kind TEXT, n INTEGER, pad TEXT)").success)
        ::_exit(2);
    const std::string pad(300, 'p');
    for (int i = 1;; ++i) {
        if (handler.ExecuteSQL("INSERT INTO burst VALUES ('sync', " + std::to_string(i) + ", '" + pad + "')")
                .success) {
            report("S" + std::to_string(i));
        }
        for (int j = 0; j < 20; ++j) {
            handler.QueueWriteOperation(
                [&manager, i, j, &pad] {
                    return manager.ExecuteSQL("INSERT INTO burst VALUES ('queued', " +
                                              std::to_string(i * 100 + j) + ", '" + pad + "')")
                               ? DbResult::Ok(1)
                               : DbResult::Fail("insert failed");
                },
                "burst", DbOperationsHandler::WriteMode::Batchable);
        }
        if (i % 10 == 0 && queue.WaitForDrain(10000)) report("Q" + std::to_string(i));
    }
}

int Open(const std::string& path) {
    SQLiteManager manager(testing::FastSettings());
    return manager.Initialize(path) ? 0 : 1;
}

}  // namespace
}  // namespace Korvalis::Database

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string mode = argv[1];
    if (mode == "burst") Korvalis::Database::Burst(argv[2]);
    if (mode == "open") return Korvalis::Database::Open(argv[2]);
    return 64;
}
