#include "sqlite_manager.h"

#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "Core/shared-utils/logger.h"
#include "platform/paths.h"

namespace Korvalis::Database {

namespace fs = std::filesystem;

namespace {

// Each thread has its own count, so a caller sees only the failures its own thread caused.
thread_local std::uint64_t tls_serious_errors = 0;

bool Contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// The first match wins, so a SELECT on a che_ table is tagged "CHE", not "SELECT". for_exec
// decides whether write verbs or SELECT are tried after the table checks.
std::string CallerTag(const std::string& sql, bool for_exec) {
    if (Contains(sql, "PRAGMA")) return Contains(sql, "wal_checkpoint") ? "Checkpoint" : "PRAGMA";
    if (Contains(sql, "che_")) return "CHE";
    if (Contains(sql, "telemetry")) return "Telemetry";
    if (Contains(sql, "alerts")) return "Alerts";
    if (Contains(sql, "machine_sessions")) return "Sessions";
    if (for_exec) {
        if (Contains(sql, "software_changes")) return "Software";
        if (Contains(sql, "system_events")) return "Events";
        if (Contains(sql, "INSERT")) return "INSERT";
        if (Contains(sql, "UPDATE")) return "UPDATE";
    } else if (Contains(sql, "SELECT")) {
        return "SELECT";
    }
    return "unknown";
}

// Table name for the write trace line.
std::string TraceTableName(const std::string& sql) {
    // Returns the text from start up to the first of the given end characters, or "unknown" when
    // there is no such character.
    auto cut = [&](std::size_t start, const char* enders) -> std::string {
        if (start > sql.size()) return "unknown";
        std::size_t end = sql.find_first_of(enders, start);
        if (end == std::string::npos) return "unknown";
        return sql.substr(start, end - start);
    };
    // The offset skips the keyword and one space. For example, "INSERT INTO smart_data (timestamp"
    // yields "smart_data".
    if (auto p = sql.find("INSERT INTO"); p != std::string::npos) return cut(p + 12, " (");
    if (auto p = sql.find("UPDATE"); p != std::string::npos) return cut(p + 7, " ");
    if (auto p = sql.find("DELETE FROM"); p != std::string::npos) return cut(p + 12, " ");
    return "unknown";
}

bool IsCorruptionCode(int rc) {
    // Extended result codes are switched on at open, so the low byte is masked off to get the
    // primary code. An extended corruption code thus still counts as SQLITE_CORRUPT.
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SqlStatement

SqlStatement::SqlStatement(SQLiteManager* owner, sqlite3_stmt* stmt, std::string error)
    : owner_(owner), stmt_(stmt), error_(std::move(error)) {}

// A statement from a manager goes back to that manager's cache. A statement without an owner is
// finalized here.
SqlStatement::~SqlStatement() {
    if (stmt_ == nullptr) return;
    if (owner_ != nullptr) {
        owner_->Recycle(stmt_, slot_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

// Binding touches only the statement; SQLite's serialized mode covers it.
#define KORVALIS_BIND(call)                                  \
    if (stmt_ == nullptr || owner_ == nullptr) return false; \
    return (call) == SQLITE_OK;

// Every bind returns false when there is no statement or no owner, and otherwise reports whether
// SQLite accepted it.
bool SqlStatement::BindInt(int index, int value) { KORVALIS_BIND(sqlite3_bind_int(stmt_, index, value)) }
bool SqlStatement::BindInt64(int index, std::int64_t value) {
    KORVALIS_BIND(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)))
}
bool SqlStatement::BindDouble(int index, double value) {
    KORVALIS_BIND(sqlite3_bind_double(stmt_, index, value))
}
// Bound with its length: a NUL inside the text must not cut it short and so match a shorter key.
bool SqlStatement::BindText(int index, const std::string& value) {
    // SQLite takes the length as an int, so longer text is refused. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the string need not outlive the call.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    KORVALIS_BIND(
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT))
}
bool SqlStatement::BindNull(int index) { KORVALIS_BIND(sqlite3_bind_null(stmt_, index)) }

#undef KORVALIS_BIND

// The step runs under the connection mutex, so the change count and error message read right after
// it belong to this step and not to another thread's call.
int SqlStatement::DoStep() {
    if (stmt_ == nullptr) return SQLITE_MISUSE;
    int rc;
    auto step = [this] {
        int r = sqlite3_step(stmt_);
        sqlite3* db = sqlite3_db_handle(stmt_);
        changes_after_step_ = sqlite3_changes(db);
        // The connection's message is only good until its next call.
        if (r != SQLITE_ROW && r != SQLITE_DONE) step_error_ = sqlite3_errmsg(db);
        return r;
    };
    if (owner_ != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(owner_->ConnectionMutex());
        rc = step();
    } else {
        rc = step();
    }
    last_rc_ = rc;
    SQLiteManager::NoteResult(rc);
    return rc;
}

// ROW and DONE both count as success here. StepRow accepts only ROW, which makes it fit a
// row-reading loop.
bool SqlStatement::Step() {
    if (stmt_ == nullptr) return false;
    int rc = DoStep();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool SqlStatement::StepRow() {
    if (stmt_ == nullptr) return false;
    return DoStep() == SQLITE_ROW;
}

// With no statement, this returns the prepare error. After a successful result it returns empty
// text. After a failed step it returns the captured message, or SQLite's generic text for the
// code.
std::string SqlStatement::FailureText() const {
    if (stmt_ == nullptr) return error_.empty() ? std::string("statement not prepared") : error_;
    if (last_rc_ == SQLITE_OK || last_rc_ == SQLITE_ROW || last_rc_ == SQLITE_DONE) return {};
    return step_error_.empty() ? std::string(sqlite3_errstr(last_rc_)) : step_error_;
}

int SqlStatement::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
int SqlStatement::GetInt(int column) const { return stmt_ ? sqlite3_column_int(stmt_, column) : 0; }
std::int64_t SqlStatement::GetInt64(int column) const {
    return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}
double SqlStatement::GetDouble(int column) const {
    return stmt_ ? sqlite3_column_double(stmt_, column) : 0.0;
}
std::string SqlStatement::GetText(int column) const {
    if (stmt_ == nullptr) return {};
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    // The byte count is read after the text, so text containing NUL bytes comes back whole.
    int len = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}
bool SqlStatement::IsNull(int column) const {
    return stmt_ == nullptr || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---------------------------------------------------------------------------------------------
// SQLiteManager: lifecycle

SQLiteManager& SQLiteManager::GetInstance() {
    // A function-local static is built once, on first use, and that construction is thread-safe.
    static SQLiteManager instance;
    return instance;
}

SQLiteManager::SQLiteManager() : SQLiteManager(Settings{}) {}
SQLiteManager::SQLiteManager(Settings settings) : settings_(settings) {}

// Shutdown may throw through logging or the filesystem, and the destructor swallows anything it
// throws.
SQLiteManager::~SQLiteManager() {
    try {
        Shutdown();
    } catch (...) {
    }
}

// Only I/O, corruption and not-a-database failures count as serious. Busy, locked and constraint
// failures do not.
bool SQLiteManager::IsSeriousCode(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void SQLiteManager::NoteResult(int rc) {
    if (IsSeriousCode(rc)) ++tls_serious_errors;
}

std::uint64_t SQLiteManager::ThreadSeriousErrorCount() { return tls_serious_errors; }

std::string SQLiteManager::GetDefaultDatabasePath() {
    return (korvalis::platform::ProgramDataDir() / "Korvalis" / "database" / "korvalis.db").string();
}

// An empty path selects the default location, and a path containing a separator is used as given.
// A bare name such as "x.db" goes under the program's database folder.
std::string SQLiteManager::ResolvePath(const std::string& path) const {
    if (path.empty()) return GetDefaultDatabasePath();
    if (path.find('/') != std::string::npos || path.find('\\') != std::string::npos) return path;
    return (korvalis::platform::ProgramDir() / "database" / path).string();
}

bool SQLiteManager::IsInitialized() const { return initialized_.load() && db_.load() != nullptr; }

std::string SQLiteManager::GetDatabasePath() const {
    std::lock_guard<std::mutex> lock(path_mutex_);
    return db_path_;
}

bool SQLiteManager::Initialize(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initialized_.load()) return true;
    last_init_failure_ = InitFailure::None;

    const std::string resolved = ResolvePath(path);
    KLOG(Database, Debug, "[DB] Using database path: {}", resolved);

    if (!CreateDatabaseFolder(resolved)) {
        KLOG(Database, Error, "Failed to create database folder");
        last_init_failure_ = InitFailure::Folder;
        return false;
    }
    if (!OpenDatabase(resolved)) {
        last_init_failure_ = InitFailure::Open;
        return false;
    }

    KLOG(Database, Debug, "[DB] Checking database integrity...");
    int rc = SQLITE_OK;
    std::string text = RunIntegrityCheck(&rc);
    // Corruption is either a corruption code or any check text other than "ok". An empty text with
    // a busy code does not count as corrupt.
    bool corrupt = IsCorruptionCode(rc) || (!text.empty() && text != "ok");
    if (text == "ok") {
        KLOG(Database, Debug, "[DB] Integrity check passed");
    } else if (corrupt) {
        KLOG(Database, Error, "[DB] Integrity check failed: {}", text.empty() ? sqlite3_errstr(rc) : text);
    }
    if (corrupt) {
        KLOG(Database, Error, "[DB] Database is corrupted. Attempting recovery...");
        // A file that is not a database is not repaired. It goes straight to the still-corrupt
        // test with the same code.
        if ((rc & 0xff) != SQLITE_NOTADB) {
            ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
            ExecuteSQL("VACUUM;");
            ExecuteSQL("REINDEX;");
            text = RunIntegrityCheck(&rc);
        }
        bool still_corrupt = IsCorruptionCode(rc) || (!text.empty() && text != "ok");
        if (still_corrupt) {
            KLOG(Database, Error, "[DB] Recovery failed. Database is still corrupted.");
            // Move first: closing the last connection would delete the -wal and -shm files.
            const std::string target = resolved + ".corrupted";
            const bool moved = MoveAside(resolved, target);
            CloseDatabase();
            // If the damaged file could not be moved, the connection stays closed and Initialize
            // fails rather than opening over it.
            if (!moved) {
                last_init_failure_ = InitFailure::Corrupt;
                return false;
            }
            // The default log level must say what became of the file, not only that repair failed.
            KLOG(Database, Warn, "[DB] Corrupted database moved to: {}", target);
            KLOG(Database, Warn, "[DB] Creating new database...");
            if (!OpenDatabase(resolved)) {
                last_init_failure_ = InitFailure::Corrupt;
                return false;
            }
            KLOG(Database, Warn, "[DB] New empty database opened at: {}", resolved);
        }
    }

    if (!ApplyPragmas()) {
        CloseDatabase();
        last_init_failure_ = InitFailure::Pragma;
        return false;
    }
    {
        std::lock_guard<std::mutex> plock(path_mutex_);
        db_path_ = resolved;
    }
    initialized_ = true;
    KLOG(Database, Debug, "SQLite database initialized at: {}", resolved);
    return true;
}

bool SQLiteManager::CreateDatabaseFolder(const std::string& db_path) {
    fs::path folder = fs::path(db_path).parent_path();
    std::error_code ec;
    // With no parent folder, the database folder becomes "database" under the current directory.
    if (folder.empty() || folder == ".") folder = fs::current_path(ec) / "database";
    try {
        bool exists = fs::exists(folder, ec);
        // An existing path that is not a directory counts as an error.
        if (!ec && exists && !fs::is_directory(folder, ec))
            ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) {
            KLOG(Database, Error, "[DB] Failed to create directory: {} for path: {}", ec.message(),
                 folder.string());
            return false;
        }
        if (!exists) {
            KLOG(Database, Debug, "[DB] Creating database directory: {}", folder.string());
            bool created = fs::create_directories(folder, ec);
            if (ec) {
                KLOG(Database, Error, "[DB] Failed to create directory: {} for path: {}", ec.message(),
                     folder.string());
                return false;
            }
            // create_directories returning false with no error code also fails the call.
            if (!created) {
                KLOG(Database, Error, "[DB] create_directories returned false for: {}", folder.string());
                return false;
            }
            KLOG(Database, Debug, "[DB] Database directory created successfully");
        }
        fs::path backup = folder / "backup";
        // The backup folder is created if it is missing, and failing to create it does not fail
        // the call.
        if (!fs::exists(backup, ec) && !ec) fs::create_directories(backup, ec);
    } catch (const std::exception& e) {
        KLOG(Database, Error, "[DB] Failed to create directory: {} for path: {}", e.what(), folder.string());
        return false;
    }
    return true;
}

bool SQLiteManager::OpenDatabase(const std::string& path) {
    sqlite3* handle = nullptr;
    // FULLMUTEX opens the connection in serialized mode, which the bind comment relies on.
    int rc = sqlite3_open_v2(path.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        KLOG(Database, Error, "Cannot open database: {}",
             handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        // A failed open can still allocate a handle, so it is closed here. db_ is left null.
        if (handle != nullptr) sqlite3_close(handle);
        db_ = nullptr;
        return false;
    }
    // Extended result codes are switched on here, which is why callers mask codes with 0xff.
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, settings_.busy_timeout_ms);
    db_ = handle;
    return true;
}

// Only the first row of the check is read. A NULL text counts as "ok". On a prepare or step error
// the text is empty and the code goes to rc_out.
std::string SQLiteManager::RunIntegrityCheck(int* rc_out) {
    sqlite3* db = db_.load();
    *rc_out = SQLITE_OK;
    if (db == nullptr) return {};
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        *rc_out = sqlite3_extended_errcode(db);
        if (stmt) sqlite3_finalize(stmt);
        return {};
    }
    std::string text;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        text = t ? reinterpret_cast<const char*>(t) : "ok";
    } else if (rc != SQLITE_DONE) {
        *rc_out = sqlite3_extended_errcode(db);
    }
    sqlite3_finalize(stmt);
    return text;
}

bool SQLiteManager::MoveAside(const std::string& path, const std::string& target) {
    auto move_one = [](const fs::path& from, const fs::path& to) -> bool {
        std::error_code ec;
        // A missing source counts as moved. Any existing target is removed first so the rename can
        // replace it.
        if (!fs::exists(from, ec)) return true;
        fs::remove(to, ec);
        ec.clear();
        fs::rename(from, to, ec);
        if (!ec) return true;
        // Across file systems: copy, then remove the original.
        std::error_code ec2;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec2);
        if (ec2) {
            // This logs the rename's error, not the copy's.
            KLOG(Database, Error, "[DB] Failed to move {} aside: {}", from.string(), ec.message());
            return false;
        }
        fs::remove(from, ec2);
        return true;
    };
    bool ok = move_one(path, target);
    // The log and shared-memory files belong to the damaged file; they go with it.
    ok = move_one(path + "-wal", target + "-wal") && ok;
    ok = move_one(path + "-shm", target + "-shm") && ok;
    return ok;
}

bool SQLiteManager::ApplyPragmas() {
    // Page size and auto-vacuum must come before the WAL switch to hold on a new file.
    std::vector<std::string> pragmas;
    pragmas.push_back("PRAGMA page_size = " + std::to_string(settings_.page_size) + ";");
    if (settings_.incremental_auto_vacuum) pragmas.push_back("PRAGMA auto_vacuum = INCREMENTAL;");
    pragmas.push_back("PRAGMA journal_mode = WAL;");
    pragmas.push_back("PRAGMA synchronous = NORMAL;");
    pragmas.push_back("PRAGMA busy_timeout = " + std::to_string(settings_.busy_timeout_ms) + ";");
    // A negative cache_size means KiB rather than pages.
    pragmas.push_back("PRAGMA cache_size = -" + std::to_string(settings_.cache_size_kib) + ";");
    if (settings_.temp_store_memory) pragmas.push_back("PRAGMA temp_store = MEMORY;");
    // MiB become bytes in 64 bits, so 4096 MiB does not overflow int. For example, 256 MiB gives
    // 268435456.
    pragmas.push_back("PRAGMA mmap_size = " +
                      std::to_string(static_cast<std::int64_t>(settings_.mmap_size_mib) * 1048576) + ";");
    if (settings_.wal_tuning) {
        pragmas.push_back("PRAGMA wal_autocheckpoint = 1000;");
        pragmas.push_back("PRAGMA journal_size_limit = 4194304;");
    }
    pragmas.push_back("PRAGMA foreign_keys = ON;");
    for (const auto& p : pragmas) {
        if (!ExecuteSQL(p)) {
            KLOG(Database, Error, "Failed to execute pragma: {}", p);
            return false;
        }
    }
    return true;
}

namespace {
// This limit counts idle statements across all SQL texts together.
constexpr std::size_t kStatementCacheLimit = 64;
// Distinct texts remembered; texts with literal values beyond it are not kept.
constexpr std::size_t kStatementTextLimit = 256;
}  // namespace

// A statement is finalized instead of kept when it has no slot, was prepared on an earlier
// connection, or the cache already holds 64 statements. Otherwise it is reset and its bindings
// cleared before reuse.
void SQLiteManager::Recycle(sqlite3_stmt* stmt, StatementSlot* slot) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Statements of a connection that has since been closed are only finalized; their slot
    // went with that connection.
    if (slot == nullptr || sqlite3_db_handle(stmt) != db_.load() ||
        cached_statements_ >= kStatementCacheLimit) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    slot->push_back(stmt);
    ++cached_statements_;
}

void SQLiteManager::ClearStatementCache() {
    // Only idle cached statements are finalized. Statements still held by callers are not touched
    // here.
    for (auto& [sql, slot] : statement_cache_) {
        for (sqlite3_stmt* stmt : slot) sqlite3_finalize(stmt);
    }
    statement_cache_.clear();
    cached_statements_ = 0;
}

void SQLiteManager::CloseDatabase() {
    // The cache is emptied before the handle is swapped out. db_ becomes null before the close, so
    // other calls see no connection.
    ClearStatementCache();
    sqlite3* db = db_.exchange(nullptr);
    // close_v2 defers the close until statements still held by callers are finalized.
    if (db != nullptr) sqlite3_close_v2(db);
}

bool SQLiteManager::FileHasMoved() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (!initialized_.load() || db == nullptr) return false;
    int moved = 0;
    // Returns false when the query fails or the manager is not initialized, so a failure never
    // reads as "moved".
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
    return moved != 0;
}

bool SQLiteManager::Reopen() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The path is read before closing. Shutdown clears it, so Reopen after Shutdown returns false.
    const std::string path = GetDatabasePath();
    if (path.empty()) return false;
    CloseDatabase();
    initialized_ = false;
    const bool ok = Initialize(path);
    if (!ok) KLOG(Database, Error, "[DB] Reopening the database at {} failed", path);
    return ok;
}

void SQLiteManager::Shutdown() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (!initialized_.load() || db == nullptr) return;
    KLOG(Database, Debug, "[DB] Performing final checkpoint before shutdown...");
    // A FULL checkpoint writes the WAL back into the main file before closing. A failure is logged
    // and shutdown goes on.
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        KLOG(Database, Error, "[DB] Warning: Checkpoint failed: {}", sqlite3_errmsg(db));
    } else {
        KLOG(Database, Debug, "[DB] Checkpoint completed successfully");
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK) {
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            // The integrity result is only logged and never stops shutdown.
            if (t != nullptr && std::string(reinterpret_cast<const char*>(t)) != "ok") {
                KLOG(Database, Error, "[DB] WARNING: Database integrity check failed: {}",
                     reinterpret_cast<const char*>(t));
            }
        }
    }
    if (stmt) sqlite3_finalize(stmt);
    CloseDatabase();
    initialized_ = false;
    {
        std::lock_guard<std::mutex> plock(path_mutex_);
        db_path_.clear();
    }
    KLOG(Database, Debug, "[DB] Database shutdown complete");
}

std::string SQLiteManager::GetLastError() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    return db ? sqlite3_errmsg(db) : "Database not initialized";
}

int SQLiteManager::GetChanges() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    return db ? sqlite3_changes(db) : 0;
}

std::int64_t SQLiteManager::GetLastInsertRowId() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    return db ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(db)) : -1;
}

// ---------------------------------------------------------------------------------------------
// Statements

void SQLiteManager::SleepRetry(int attempt) const {
    // The back-off grows linearly: attempts 1, 2 and 3 wait 1, 2 and 3 retry units, 6 in all.
    std::this_thread::sleep_for(settings_.retry_unit * attempt);
}

bool SQLiteManager::ExecuteSQL(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (db == nullptr) return false;

    // Writes are detected by substring, so any SQL that merely contains one of these words is
    // traced as a write.
    if (Contains(sql, "INSERT") || Contains(sql, "UPDATE") || Contains(sql, "REPLACE") ||
        Contains(sql, "DELETE")) {
        std::int32_t n = ++write_counter_;
        KLOG(Database, Debug, "[SQL_WRITE #{}] Table: {} | Size: {} bytes | SQL: {}{}", n,
             TraceTableName(sql), sql.size(), sql.substr(0, 80), sql.size() > 80 ? "..." : "");
    }
    const bool checkpoint = Contains(sql, "wal_checkpoint");
    // A checkpoint gets one attempt, no busy retry and no error log. limit == 3 marks every other
    // statement.
    const int limit = checkpoint ? 1 : 3;
    for (int attempt = 1;; ++attempt) {
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        NoteResult(rc);
        if (rc == SQLITE_OK) return true;
        int primary = rc & 0xff;
        // A busy or locked result sleeps before each retry, and also after the third attempt
        // before giving up.
        if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && limit == 3) {
            sqlite3_free(err);
            SleepRetry(attempt);
            if (attempt < 3) continue;
            KLOG(Database, Error, "SQL error: Database busy after 3 retries | Caller: {} | SQL: {}...",
                 CallerTag(sql, true), sql.substr(0, 50));
            return false;
        }
        if (!checkpoint) {
            KLOG(Database, Error, "SQL error: {} | SQL: {}...", err ? err : "Unknown error",
                 sql.substr(0, 100));
        }
        sqlite3_free(err);
        return false;
    }
}

sqlite3_stmt* SQLiteManager::PrepareStatement(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (db == nullptr) return nullptr;
    for (int attempt = 1;; ++attempt) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        NoteResult(rc);
        if (rc == SQLITE_OK) return stmt;
        if (stmt) sqlite3_finalize(stmt);
        int primary = rc & 0xff;
        // This uses the same busy and locked retry as ExecuteSQL. Other errors log the full SQL
        // text.
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            SleepRetry(attempt);
            if (attempt < 3) continue;
            KLOG(Database, Error,
                 "Failed to prepare statement: Database busy after 3 retries | Caller: {} | SQL: {}...",
                 CallerTag(sql, false), sql.substr(0, 50));
            return nullptr;
        }
        KLOG(Database, Error, "Failed to prepare statement: {} | SQL: {}", sqlite3_errmsg(db), sql);
        return nullptr;
    }
}

void SQLiteManager::FinalizeStatement(sqlite3_stmt* stmt) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
}

// Returns null only when there is no connection. A failed prepare still returns a wrapper carrying
// the error text.
std::unique_ptr<SqlStatement> SQLiteManager::Prepare(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (db == nullptr) return nullptr;
    StatementSlot* slot = nullptr;
    // A text seen before reuses an idle statement. A new text gets a cache slot only while fewer
    // than 256 texts are known; otherwise its statement is finalized when the wrapper is
    // destroyed.
    if (auto it = statement_cache_.find(sql); it != statement_cache_.end()) {
        slot = &it->second;
        if (!slot->empty()) {
            auto wrapper = std::make_unique<SqlStatement>(this, slot->back());
            slot->pop_back();
            --cached_statements_;
            wrapper->slot_ = slot;
            return wrapper;
        }
    } else if (statement_cache_.size() < kStatementTextLimit) {
        slot = &statement_cache_[sql];
    }
    sqlite3_stmt* stmt = PrepareStatement(sql);
    std::string error;
    // The message is read under the same lock as the failed prepare, so it is that failure's
    // message.
    if (stmt == nullptr) error = sqlite3_errmsg(db);
    auto wrapper = std::make_unique<SqlStatement>(this, stmt, std::move(error));
    if (stmt != nullptr) wrapper->slot_ = slot;
    return wrapper;
}

bool SQLiteManager::BeginTransaction() { return ExecuteSQL("BEGIN TRANSACTION;"); }
bool SQLiteManager::CommitTransaction() { return ExecuteSQL("COMMIT;"); }
bool SQLiteManager::RollbackTransaction() { return ExecuteSQL("ROLLBACK;"); }

bool SQLiteManager::IsAutocommit() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    // With no connection, this reports autocommit as true.
    return db == nullptr || sqlite3_get_autocommit(db) != 0;
}

bool SQLiteManager::ExecuteTransaction(std::function<bool()> body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (db == nullptr) return false;
    // Inside an open transaction the body runs in a savepoint, and a counter keeps each savepoint
    // name unique.
    const bool nested = sqlite3_get_autocommit(db) == 0;
    std::string savepoint;
    if (nested) {
        savepoint = "korvalis_sp_" + std::to_string(++savepoint_counter_);
        if (!ExecuteSQL("SAVEPOINT " + savepoint + ";")) return false;
    } else if (!BeginTransaction()) {
        return false;
    }
    // ROLLBACK TO keeps the savepoint open, so RELEASE follows it. The outer rollback runs only
    // while a transaction is still open.
    auto undo = [&]() {
        if (nested) {
            ExecuteSQL("ROLLBACK TO " + savepoint + ";");
            ExecuteSQL("RELEASE " + savepoint + ";");
        } else if (db_.load() != nullptr && sqlite3_get_autocommit(db_.load()) == 0) {
            RollbackTransaction();
        }
    };
    bool ok = false;
    try {
        // An empty body counts as failure and is undone.
        ok = body ? body() : false;
    } catch (const std::exception& e) {
        KLOG(Database, Error, "Transaction failed: {}", e.what());
        undo();
        return false;
    } catch (...) {
        undo();
        throw;
    }
    if (ok) {
        // A failed commit or release is undone too.
        ok = nested ? ExecuteSQL("RELEASE " + savepoint + ";") : CommitTransaction();
        if (!ok) undo();
        return ok;
    }
    undo();
    return false;
}

SQLiteManager::CheckpointResult SQLiteManager::PerformCheckpoint(const std::string& mode) {
    CheckpointResult result;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = db_.load();
    if (db == nullptr) {
        KLOG(Database, Error, "[CHECKPOINT] ERROR: Database not initialized");
        return result;
    }
    // The mode is spliced into SQL, so only the four checkpoint modes are accepted.
    if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE") {
        KLOG(Database, Error, "[CHECKPOINT] ERROR: Failed to prepare checkpoint: unknown mode {}", mode);
        return result;
    }
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "PRAGMA wal_checkpoint(" + mode + ");";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        KLOG(Database, Error, "[CHECKPOINT] ERROR: Failed to prepare checkpoint: {}", sqlite3_errmsg(db));
        if (stmt) sqlite3_finalize(stmt);
        return result;
    }
    int rc = sqlite3_step(stmt);
    NoteResult(rc);
    int primary = rc & 0xff;
    if (rc == SQLITE_ROW) {
        result.busy = sqlite3_column_int(stmt, 0);
        result.log_frames = sqlite3_column_int(stmt, 1);
        result.checkpointed_frames = sqlite3_column_int(stmt, 2);
        // Success needs no busy reader, and either some frames checkpointed or an empty log. For
        // example, busy 0 with 120 log frames and 0 checkpointed frames fails, while 0 log frames
        // succeeds.
        result.success = result.busy == 0 && (result.checkpointed_frames > 0 || result.log_frames == 0);
        KLOG(Database, Debug, "[CHECKPOINT_DETAIL] Mode={} Busy={} LogFrames={} Checkpointed={} Success={}",
             mode, result.busy, result.log_frames, result.checkpointed_frames,
             result.success ? "TRUE" : "FALSE");
    } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        // A busy or locked result is reported through busy=1 with no error code.
        result.busy = 1;
        KLOG(Database, Warn, "[CHECKPOINT] Skipped: database {} (rc={})",
             primary == SQLITE_BUSY ? "busy" : "locked", rc);
    } else {
        // Every caller reports the failure (the writer once per run of failures), so a full
        // disk does not repeat this line twice a second.
        result.error = rc;
        KLOG(Database, Debug, "[CHECKPOINT] ERROR: Unexpected result from checkpoint: {} ({})", rc,
             sqlite3_errstr(rc));
    }
    sqlite3_finalize(stmt);
    return result;
}

}  // namespace Korvalis::Database
