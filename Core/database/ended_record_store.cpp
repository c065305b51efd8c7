/*
 * Stores one ended early warning or alarm in che_decision_history and loads the recent ones back,
 * with both methods using the same column list so that bind order and read order line up. Storing
 * runs an insert, a prune by age and a prune by count as one ExecuteTransaction call inside
 * SafeExecute. Loading returns the newest rows that are not too old, oldest first. The two list
 * fields are written as one text through JoinList and read back through SplitList.
 */
#include <limits>

#include "alert.h"
#include "db_operations_handler.h"

namespace Korvalis::Database {

namespace {

// Thirty columns, in the order that both the 1-based binds in StoreEndedRecord and the 0-based
// reads in LoadEndedRecords follow; adding a column means changing the placeholder count and both
// sequences.
constexpr const char* kColumns =
    "record_id, proposal_key, level, resolution, confidence, first_detected, last_updated, resolved_at, "
    "first_value, last_reading_at, cause_process, reason_codes, category, component_type, component_id, "
    "metric_name, units, value, reference, event_confidence, severity, summary, evidence, "
    "event_reason_codes, source, event_timestamp, ttl_seconds, process_pid, process_user, process_path";

// Clamps a count to the int64 range used to bind LIMIT, so a size_t above INT64_MAX binds as
// INT64_MAX instead of wrapping to a negative number.
std::int64_t Bounded(std::size_t n) {
    return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
}

}  // namespace

DbResult DbOperationsHandler::StoreEndedRecord(const EndedRecordRow& row, std::size_t keep,
                                               std::int64_t oldest) {
    // The result is Ok(1) only when the transaction reports success; otherwise the message names
    // the step that failed.
    return SafeExecute(
        [&]() {
            std::string failure;
            const bool stored = manager_.ExecuteTransaction([&]() {
                auto insert =
                    manager_.Prepare(std::string("INSERT OR REPLACE INTO che_decision_history (") + kColumns +
                                     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
                                     "?,?)");
                if (!insert || !insert->IsValid()) {
                    failure = "prepare failed";
                    return false;
                }
                // Parameters are 1-based; only the final Step is checked, not the individual
                // binds.
                int i = 1;
                insert->BindText(i++, row.record_id);
                insert->BindText(i++, row.proposal_key);
                insert->BindInt(i++, row.level);
                insert->BindText(i++, row.resolution);
                insert->BindDouble(i++, row.confidence);
                insert->BindInt64(i++, row.first_detected);
                insert->BindInt64(i++, row.last_updated);
                insert->BindInt64(i++, row.resolved_at);
                insert->BindDouble(i++, row.first_value);
                insert->BindInt64(i++, row.last_reading_at);
                insert->BindText(i++, row.cause_process);
                insert->BindText(i++, JoinList(row.reason_codes));
                insert->BindText(i++, row.category);
                insert->BindText(i++, row.component_type);
                insert->BindText(i++, row.component_id);
                insert->BindText(i++, row.metric_name);
                insert->BindText(i++, row.units);
                insert->BindDouble(i++, row.value);
                insert->BindDouble(i++, row.reference);
                insert->BindDouble(i++, row.event_confidence);
                insert->BindInt(i++, row.severity);
                insert->BindText(i++, row.summary);
                insert->BindText(i++, row.evidence);
                insert->BindText(i++, JoinList(row.event_reason_codes));
                insert->BindText(i++, row.source);
                insert->BindInt64(i++, row.event_timestamp);
                insert->BindInt64(i++, row.ttl_seconds);
                // The uint32 pid is bound as int64, so values above INT32_MAX stay positive.
                insert->BindInt64(i++, row.process_pid);
                insert->BindText(i++, row.process_user);
                insert->BindText(i++, row.process_path);
                if (!insert->Step()) {
                    failure = "insert failed: " + insert->FailureText();
                    return false;
                }
                auto old = manager_.Prepare("DELETE FROM che_decision_history WHERE resolved_at < ?");
                // This prune runs after the insert, so a row whose resolved_at is older than
                // oldest is deleted in the same call. For example, with oldest 1000, a record
                // resolved at 999 is inserted and then removed.
                if (!old || !old->IsValid() || !old->BindInt64(1, oldest) || !old->Step()) {
                    failure = "pruning by age failed";
                    return false;
                }
                // Keeps the newest keep rows by resolved_at, with ties broken by record_id
                // descending, which is the order LoadEndedRecords uses. With keep 3 and five rows,
                // the two oldest go; with keep 0 the table ends empty.
                auto beyond = manager_.Prepare(
                    "DELETE FROM che_decision_history WHERE record_id NOT IN (SELECT record_id FROM "
                    "che_decision_history ORDER BY resolved_at DESC, record_id DESC LIMIT ?)");
                if (!beyond || !beyond->IsValid() || !beyond->BindInt64(1, Bounded(keep)) ||
                    !beyond->Step()) {
                    failure = "pruning by count failed";
                    return false;
                }
                return true;
            });
            if (!stored)
                return DbResult::Fail("ended record not stored: " +
                                      (failure.empty() ? manager_.GetLastError() : failure));
            return DbResult::Ok(1);
        },
        "StoreEndedRecord");
}

DbResult DbOperationsHandler::LoadEndedRecords(std::vector<EndedRecordRow>& rows, std::size_t limit,
                                               std::int64_t oldest) {
    return SafeExecute(
        [&]() {
            // rows is cleared first, so on failure it may still hold the rows read before the
            // error.
            rows.clear();
            // The inner query picks the newest limit rows at or after oldest, and the outer query
            // reverses them. With limit 2 and rows resolved at 10, 20 and 30, the inner query
            // yields 30 and 20, and the caller gets 20 then 30.
            auto stmt = manager_.Prepare(std::string("SELECT * FROM (SELECT ") + kColumns +
                                         " FROM che_decision_history WHERE resolved_at >= ? ORDER BY "
                                         "resolved_at DESC, record_id DESC LIMIT ?) ORDER BY resolved_at, "
                                         "record_id");
            if (!stmt || !stmt->IsValid()) return DbResult::Fail("prepare failed");
            stmt->BindInt64(1, oldest);
            stmt->BindInt64(2, Bounded(limit));
            while (stmt->StepRow()) {
                EndedRecordRow r;
                // Result columns are 0-based, unlike the parameters bound above.
                int c = 0;
                r.record_id = stmt->GetText(c++);
                r.proposal_key = stmt->GetText(c++);
                r.level = stmt->GetInt(c++);
                r.resolution = stmt->GetText(c++);
                r.confidence = stmt->GetDouble(c++);
                r.first_detected = stmt->GetInt64(c++);
                r.last_updated = stmt->GetInt64(c++);
                r.resolved_at = stmt->GetInt64(c++);
                r.first_value = stmt->GetDouble(c++);
                r.last_reading_at = stmt->GetInt64(c++);
                r.cause_process = stmt->GetText(c++);
                r.reason_codes = SplitList(stmt->GetText(c++));
                r.category = stmt->GetText(c++);
                r.component_type = stmt->GetText(c++);
                r.component_id = stmt->GetText(c++);
                r.metric_name = stmt->GetText(c++);
                r.units = stmt->GetText(c++);
                r.value = stmt->GetDouble(c++);
                r.reference = stmt->GetDouble(c++);
                r.event_confidence = stmt->GetDouble(c++);
                r.severity = stmt->GetInt(c++);
                r.summary = stmt->GetText(c++);
                r.evidence = stmt->GetText(c++);
                r.event_reason_codes = SplitList(stmt->GetText(c++));
                r.source = stmt->GetText(c++);
                r.event_timestamp = stmt->GetInt64(c++);
                r.ttl_seconds = stmt->GetInt64(c++);
                r.process_pid = static_cast<std::uint32_t>(stmt->GetInt64(c++));
                r.process_user = stmt->GetText(c++);
                r.process_path = stmt->GetText(c++);
                rows.push_back(std::move(r));
            }
            // StepRow also stops on an error, so only SQLITE_DONE proves every row was read.
            if (stmt->LastResult() != SQLITE_DONE) return DbResult::Fail(manager_.GetLastError());
            return DbResult::Ok(static_cast<std::int32_t>(rows.size()));
        },
        "LoadEndedRecords");
}

}  // namespace Korvalis::Database
