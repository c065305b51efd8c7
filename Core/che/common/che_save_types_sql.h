// The one way the CHE's saves write rows: statements with bound values, run as one transaction
// on the database writer thread, with the real outcome handed back to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "Core/database/db_result.h"

namespace Korvalis::Database {
class DbOperationsHandler;
class SQLiteManager;
}  // namespace Korvalis::Database

namespace Korvalis::CHE {

// One statement and the values bound to its parameters, in order.
struct BoundStatement {
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
    std::string sql;
    std::vector<Value> values;
};

// Runs the statements on `m` under its connection lock, in one transaction when asked (a
// savepoint inside an open one); the first failure ends the run and rolls everything back.
// Must run on the writer thread.
Database::DbResult RunBoundStatements(Database::SQLiteManager& m,
                                      const std::vector<BoundStatement>& statements, bool transaction = true);

// Hands the statements to the writer of `handler` as one checked task labelled `label`; the
// future holds its outcome (at once the refusal when the task was not queued). Never wait on
// it from the writer thread.
std::future<Database::DbResult> QueueBoundStatements(Database::DbOperationsHandler& handler,
                                                     std::vector<BoundStatement> statements,
                                                     const std::string& label, bool transaction = true);

// The outcome of a queued write, or a failure when `wait` runs out first.
Database::DbResult AwaitWrite(std::future<Database::DbResult>& outcome, std::chrono::milliseconds wait);

// On the writer thread of `handler` the statements run at once (a save inside a write task
// cannot wait for a later one); elsewhere they go to the writer as one checked task labelled
// `label` and the caller waits up to `wait` for its outcome. A refused task, a failed statement
// and a wait that ran out all come back as failures.
Database::DbResult WriteBoundStatements(Database::DbOperationsHandler& handler,
                                        std::vector<BoundStatement> statements, const std::string& label,
                                        std::chrono::milliseconds wait, bool transaction = true);

}  // namespace Korvalis::CHE
