/*
 * Keeps one machine_sessions row per run of the service, plus a small state file as a second
 * record of the run's last sign of life. StartNewSession ends any session this process still has
 * open, closes every row a previous run left active as CRASH, and inserts the new row. Heartbeats
 * and the normal end are then queued as batchable writes, and TouchStateFile rewrites the file
 * between them. current_session_id_ is the shared switch: while it is zero, heartbeats, touches
 * and ends do nothing.
 */
#include "active_time_event_manager.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"
#include "machine_identity_manager.h"
#include "platform/files.h"

namespace Korvalis::Database {

namespace {

// Normal end of one session row; the duration comes from the row's own start time.
bool EndSessionRow(SQLiteManager& m, std::int32_t id, std::int64_t end_time) {
    // Stays 0 when the row cannot be read; the UPDATE then records no duration, or matches no row.
    std::int64_t duration = 0;
    if (auto stmt = m.Prepare("SELECT start_time FROM machine_sessions WHERE session_id = ?")) {
        stmt->BindInt(1, id);
        if (stmt->StepRow()) duration = end_time - stmt->GetInt64(0);
    }
    auto stmt = m.Prepare(
        "UPDATE machine_sessions SET end_time = ?, duration_seconds = ?, is_active = 0, termination_type = "
        "'NORMAL' "
        "WHERE session_id = ?");
    if (!stmt || !stmt->IsValid()) return false;
    stmt->BindInt64(1, end_time);
    stmt->BindInt64(2, duration);
    stmt->BindInt(3, id);
    bool ok = stmt->Step();
    KLOG(Database, Info, "[ACTIVE_TIME] Session ended: {}", id);
    return ok;
}

// "session=<id>\ntime=<unix seconds>\n"; nullopt-like zeros when unreadable.
struct StateRecord {
    std::int64_t session_id = 0;
    std::int64_t time = 0;
};

StateRecord ParseStateFile(std::string_view text) {
    StateRecord r;
    auto field = [&](std::string_view key) -> std::int64_t {
        std::size_t at = text.find(key);
        // Only the key's first occurrence is looked at, and it counts only at the start of the
        // text or right after a newline; otherwise the field reads as 0.
        if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) return 0;
        std::string_view rest = text.substr(at + key.size());
        std::int64_t v = 0;
        // from_chars stops at the first non-digit, so the newline ends the number:
        // "session=42\ntime=1000\n" gives {42, 1000}, and "session=x" gives 0.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        return ec == std::errc() ? v : 0;
    };
    r.session_id = field("session=");
    r.time = field("time=");
    return r;
}

}  // namespace

ActiveTimeEventManager& ActiveTimeEventManager::GetInstance() {
    static ActiveTimeEventManager instance;
    return instance;
}

ActiveTimeEventManager::ActiveTimeEventManager(DbOperationsHandler* handler, Clock clock)
    : handler_(handler), clock_(std::move(clock)) {}

DbOperationsHandler& ActiveTimeEventManager::Handler() {
    // Resolved on every call, so a null handler_ follows whatever GetInstance() returns at that
    // moment.
    return handler_ != nullptr ? *handler_ : *DbOperationsHandler::GetInstance();
}

std::int64_t ActiveTimeEventManager::Now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ActiveTimeEventManager::SetStateFile(std::filesystem::path path) {
    std::lock_guard lock(state_mutex_);
    state_file_ = std::move(path);
}

bool ActiveTimeEventManager::TouchStateFile() {
    const std::int32_t id = current_session_id_.load();
    std::lock_guard lock(state_mutex_);
    if (state_file_.empty() || id <= 0) return false;
    const std::string text = "session=" + std::to_string(id) + "\ntime=" + std::to_string(Now()) + "\n";
    // Replaced whole by a rename, but not synced to disk: this sign of life comes every few
    // seconds, and one a power cut takes back leaves the older file (or none), whose end time
    // the heartbeat row stands in for.
    const std::filesystem::path temp = state_file_.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        // close() flushes, so a failed write shows in the stream only after it; the partial temp
        // file is removed and the state file is left as it was.
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // rename replaces the existing state file, so a reader finds the old text or the new one,
    // never a half-written file.
    std::filesystem::rename(temp, state_file_, ec);
    return !ec;
}

void ActiveTimeEventManager::StartNewSession() {
    // The previous run's last sign of life, when it left one.
    StateRecord state;
    {
        // Read under the lock, so SetStateFile or TouchStateFile cannot swap or rewrite the file
        // mid-read. An absent or unreadable file leaves time 0, which never wins the MAX below.
        std::lock_guard lock(state_mutex_);
        if (!state_file_.empty()) {
            if (auto text = korvalis::platform::ReadFileBounded(state_file_, 4096))
                state = ParseStateFile(*text);
        }
    }
    DbOperationsHandler& h = Handler();
    SQLiteManager& m = h.Manager();
    // The open session is ended synchronously as NORMAL first, so the CRASH sweep, which takes
    // every active row, does not catch it.
    if (std::int32_t open = current_session_id_.load(); open > 0) {
        const std::int64_t end = Now();
        h.SafeExecute(
            [&]() { return EndSessionRow(m, open, end) ? DbResult::Ok(1) : DbResult::Fail("end failed"); },
            "EndSession");
        current_session_id_ = 0;
        session_start_time_ = 0;
    }
    const std::int64_t start = Now();
    // Set before the insert, so it holds the new start even when the insert fails and the id stays
    // 0.
    session_start_time_ = start;
    std::int64_t new_id = 0;
    DbResult r = h.SafeExecute(
        [&]() {
            // One transaction, so the crash ends, the CRASH marking and the insert all land or
            // none do; after a failure, earlier rows stay active for the next attempt.
            bool ok = m.ExecuteTransaction([&]() {
                // A run that never ended ran until its last sign of life: the later of its last
                // heartbeat and the state file, never past this start.
                auto crash_end = m.Prepare(
                    "UPDATE machine_sessions SET end_time = MIN(?, MAX(start_time, COALESCE(last_heartbeat, "
                    "start_time), CASE WHEN session_id = ? THEN ? ELSE 0 END)) WHERE is_active = 1");
                if (!crash_end) return false;
                // Example: a row started at 100, last heartbeat 400, the state file naming it with
                // time 430, new start 1000 gives MIN(1000, MAX(100, 400, 430)) = 430. Other active
                // rows get the CASE's 0 and end at their heartbeat, and a state time past 1000 is
                // capped at 1000.
                crash_end->BindInt64(1, start);
                crash_end->BindInt64(2, state.session_id);
                crash_end->BindInt64(3, state.time);
                if (!crash_end->Step()) return false;
                // Runs after the end times are set, because the duration reads them; MAX(0, ...)
                // covers an end that came out before start_time.
                auto crash = m.Prepare(
                    "UPDATE machine_sessions SET duration_seconds = MAX(0, end_time - start_time), is_active "
                    "= 0, "
                    "termination_type = 'CRASH' WHERE is_active = 1");
                if (!crash) return false;
                if (!crash->Step()) return false;
                auto insert = m.Prepare(
                    "INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?) "
                    "RETURNING "
                    "session_id");
                if (!insert) return false;
                // last_heartbeat starts at the start time, so a run that dies before its first
                // heartbeat ends at its start, or at a later state-file time.
                insert->BindInt64(1, start);
                insert->BindInt64(2, start);
                if (!insert->StepRow()) return false;
                new_id = insert->GetInt64(0);
                insert->Step();  // finish the statement so the row is complete before COMMIT
                return true;
            });
            return ok ? DbResult::Ok(1) : DbResult::Fail("Failed to create session: " + m.GetLastError());
        },
        "StartNewSession");
    // The id is kept only when it fits the int32 field; otherwise it stays 0 until the next
    // StartNewSession.
    if (r.success && new_id > 0 && new_id <= INT32_MAX) {
        current_session_id_ = static_cast<std::int32_t>(new_id);
        KLOG(Database, Info, "[ACTIVE_TIME] New session started with ID: {}", new_id);
    } else {
        if (r.success) KLOG(Database, Info, "[ACTIVE_TIME] Failed to create new session - no row ID!");
        current_session_id_ = 0;
        KLOG(Database, Info, "[ACTIVE_TIME] Warning: Session ID is still 0 after creation attempt");
    }
}

bool ActiveTimeEventManager::RestoreCurrentSession() {
    const std::int32_t id = current_session_id_.load();
    if (id <= 0) return false;
    const std::int64_t start = session_start_time_.load();
    const std::int64_t now = Now();
    DbOperationsHandler& h = Handler();
    SQLiteManager& m = h.Manager();
    DbResult r = h.SafeExecute(
        [&]() {
            // Same id and start as before; a row that conflicts on a unique key is replaced, not
            // duplicated. The heartbeat is now, and the duration runs from the kept start.
            auto stmt = m.Prepare(
                "INSERT OR REPLACE INTO machine_sessions (session_id, start_time, is_active, last_heartbeat, "
                "duration_seconds) VALUES (?, ?, 1, ?, ?)");
            if (!stmt) return DbResult::Fail("Failed to restore session");
            stmt->BindInt(1, id);
            stmt->BindInt64(2, start);
            stmt->BindInt64(3, now);
            stmt->BindInt64(4, now - start);
            return stmt->Step() ? DbResult::Ok(1)
                                : DbResult::Fail("Failed to restore session: " + m.GetLastError());
        },
        "RestoreCurrentSession");
    if (r.success) KLOG(Database, Info, "[ACTIVE_TIME] Session {} written again to the new database", id);
    return r.success;
}

void ActiveTimeEventManager::UpdateSessionHeartbeat() {
    const std::int32_t id = current_session_id_.load();
    if (id <= 0) return;
    // Taken at call time and copied into the lambda, so a write the queue runs later still records
    // the moment of the call.
    const std::int64_t now = Now();
    const std::int64_t duration = now - session_start_time_.load();
    DbOperationsHandler& h = Handler();
    SQLiteManager* m = &h.Manager();
    DbResult r = h.QueueWriteOperation(
        [m, id, now, duration]() {
            std::int64_t previous = 0;
            // A missing or ended row leaves previous at 0: ApplyLastSeen is skipped, and the
            // UPDATE below changes no row, returning Ok(0).
            if (auto stmt = m->Prepare("SELECT COALESCE(last_heartbeat, start_time) FROM machine_sessions "
                                       "WHERE session_id = ? AND "
                                       "is_active = 1")) {
                stmt->BindInt(1, id);
                if (stmt->StepRow()) previous = stmt->GetInt64(0);
            }
            // When the identity update fails the heartbeat is not written either, so the next call
            // measures from the same older heartbeat.
            if (previous > 0 && !MachineIdentityManager::ApplyLastSeen(*m, now, previous))
                return DbResult::Fail("last seen not updated: " + m->GetLastError());
            auto stmt = m->Prepare(
                "UPDATE machine_sessions SET last_heartbeat = ?, duration_seconds = ? WHERE session_id = ? "
                "AND "
                "is_active = 1");
            if (!stmt) return DbResult::Fail("Database not open", kDbErrorNotInitialized);
            stmt->BindInt64(1, now);
            stmt->BindInt64(2, duration);
            stmt->BindInt(3, id);
            if (!stmt->Step()) return DbResult::Fail("heartbeat not updated: " + m->GetLastError());
            return DbResult::Ok(stmt->ChangesAfterStep());
        },
        "UpdateSessionHeartbeat", DbOperationsHandler::WriteMode::Batchable);
    if (!r.success) KLOG(Database, Warn, "[ACTIVE_TIME] Heartbeat not recorded: {}", r.message);
}

void ActiveTimeEventManager::EndCurrentSession() {
    // exchange(0) reads and clears the id in one step, so only one of several concurrent or
    // repeated calls ends the row, and later heartbeats and touches find no open session.
    const std::int32_t id = current_session_id_.exchange(0);
    if (id <= 0) return;
    session_start_time_ = 0;
    const std::int64_t end = Now();
    DbOperationsHandler& h = Handler();
    SQLiteManager* m = &h.Manager();
    DbResult r = h.QueueWriteOperation(
        [m, id, end]() {
            return EndSessionRow(*m, id, end) ? DbResult::Ok(1) : DbResult::Fail("end failed");
        },
        "EndCurrentSession", DbOperationsHandler::WriteMode::Batchable);
    if (!r.success) {
        // Without a writer the end is recorded directly, so the run is not taken for a crash.
        h.SafeExecute(
            [&]() { return EndSessionRow(*m, id, end) ? DbResult::Ok(1) : DbResult::Fail("end failed"); },
            "EndCurrentSession");
    }
}

}  // namespace Korvalis::Database
