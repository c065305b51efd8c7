/*
 * Runs lists of bound statements on SQLite. RunBoundStatements does the work under the connection
 * lock, QueueBoundStatements wraps it in a writer task, AwaitWrite turns that task's future into a
 * result, and WriteBoundStatements chooses between running inline and queueing.
 */
#include "Core/che/common/che_save_types_sql.h"

#include <exception>
#include <mutex>
#include <type_traits>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

namespace Korvalis::CHE {

namespace {

using Database::DbResult;

bool Bind(Database::SqlStatement& stmt, int index, const BoundStatement::Value& value) {
    return std::visit(
        [&](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return stmt.BindNull(index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return stmt.BindInt64(index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return stmt.BindDouble(index, v);
            } else {
                return stmt.BindText(index, v);
            }
        },
        value);
}

}  // namespace

DbResult RunBoundStatements(Database::SQLiteManager& m, const std::vector<BoundStatement>& statements,
                            bool transaction) {
    std::string error;
    auto body = [&]() -> bool {
        for (const auto& s : statements) {
            auto stmt = m.Prepare(s.sql);
            if (!stmt || !stmt->IsValid()) {
                error = stmt ? stmt->ErrorMessage() : m.GetLastError();
                return false;
            }
            for (std::size_t i = 0; i < s.values.size(); ++i) {
                // Values bind to 1-based parameters, so values[0] fills ?1.
                if (!Bind(*stmt, static_cast<int>(i + 1), s.values[i])) {
                    error = m.GetLastError();
                    return false;
                }
            }
            if (!stmt->Step()) {
                error = m.GetLastError();
                return false;
            }
        }
        return true;
    };
    // The lock covers both the connection check and the whole run. Because it is recursive, this
    // thread may take it again while holding it.
    std::lock_guard<std::recursive_mutex> lock(m.ConnectionMutex());
    if (!m.HasConnection()) return DbResult::Fail("database not open");
    // Without a transaction, a failing statement leaves the statements before it in place.
    const bool ok = transaction ? m.ExecuteTransaction(body) : body();
    // The count is of statements run, not rows changed. An empty list still succeeds, with 0.
    if (ok) return DbResult::Ok(static_cast<std::int32_t>(statements.size()));
    // An empty error means no statement reported a failure, so the manager's last error is the
    // only clue left.
    return DbResult::Fail(error.empty() ? "transaction failed: " + m.GetLastError() : error);
}

std::future<DbResult> QueueBoundStatements(Database::DbOperationsHandler& handler,
                                           std::vector<BoundStatement> statements, const std::string& label,
                                           bool transaction) {
    Database::SQLiteManager* m = &handler.Manager();
    return handler.QueueWriteOperationFuture(
        [m, statements = std::move(statements), transaction]() {
            return RunBoundStatements(*m, statements, transaction);
        },
        label);
}

DbResult AwaitWrite(std::future<DbResult>& outcome, std::chrono::milliseconds wait) {
    try {
        if (!outcome.valid()) return DbResult::Fail("no write task");
        if (outcome.wait_for(wait) != std::future_status::ready)
            return DbResult::Fail("timed out waiting for the database writer");
        return outcome.get();
    } catch (const std::exception& e) {
        return DbResult::Fail(std::string("write task lost: ") + e.what());
    }
}

DbResult WriteBoundStatements(Database::DbOperationsHandler& handler, std::vector<BoundStatement> statements,
                              const std::string& label, std::chrono::milliseconds wait, bool transaction) {
    // On the writer thread the statements run inline and `wait` goes unused.
    if (handler.Queue().IsWriterThread())
        return RunBoundStatements(handler.Manager(), statements, transaction);
    auto outcome = QueueBoundStatements(handler, std::move(statements), label, transaction);
    return AwaitWrite(outcome, wait);
}

}  // namespace Korvalis::CHE
