// Owner of the service's one SQLite connection: opening with pragmas and integrity recovery,
// statements with busy retries, prepared statements, transactions and WAL checkpoints.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Korvalis::Database {

class SQLiteManager;

// Connection settings, fixed at construction.
struct SQLiteSettings {
    std::int32_t cache_size_kib = 64000;
    bool wal_tuning = true;
    bool temp_store_memory = true;
    std::int32_t mmap_size_mib = 256;
    std::int32_t page_size = 4096;
    bool incremental_auto_vacuum = true;
    std::int32_t busy_timeout_ms = 10000;
    // Pause unit of the busy retries (100, 200, 300 ms by default).
    std::chrono::milliseconds retry_unit{100};
};

// Owning wrapper of one prepared statement; finalized on destruction. A wrapper whose
// preparation failed holds no statement: binds and steps answer false and ErrorMessage()
// keeps SQLite's message from the failed preparation.
class SqlStatement {
  public:
    SqlStatement(SQLiteManager* owner, sqlite3_stmt* stmt, std::string error = {});
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool IsValid() const { return stmt_ != nullptr; }
    const std::string& ErrorMessage() const { return error_; }
    sqlite3_stmt* Raw() const { return stmt_; }

    bool BindInt(int index, int value);
    bool BindInt64(int index, std::int64_t value);
    bool BindDouble(int index, double value);
    bool BindText(int index, const std::string& value);
    bool BindNull(int index);

    // One step; true for SQLITE_ROW or SQLITE_DONE (used to run writes).
    bool Step();
    // One step; true only for SQLITE_ROW (the loop condition of readers).
    bool StepRow();
    // Result code of the last step (SQLITE_OK before the first).
    int LastResult() const { return last_rc_; }
    // sqlite3_changes of the connection right after the last Step, read under the lock.
    int ChangesAfterStep() const { return changes_after_step_; }
    // Why the preparation or the last step failed, in SQLite's words; empty when neither did.
    std::string FailureText() const;

    int ColumnCount() const;
    int GetInt(int column) const;
    std::int64_t GetInt64(int column) const;
    double GetDouble(int column) const;
    std::string GetText(int column) const;
    bool IsNull(int column) const;

  private:
    int DoStep();

    friend class SQLiteManager;
    SQLiteManager* owner_;
    sqlite3_stmt* stmt_;
    std::string error_;
    std::vector<sqlite3_stmt*>* slot_ = nullptr;  // where the statement goes back for reuse
    int last_rc_ = SQLITE_OK;
    int changes_after_step_ = 0;
    std::string step_error_;
};

class SQLiteManager {
  public:
    using Settings = SQLiteSettings;

    struct CheckpointResult {
        bool success = false;
        std::int32_t busy = 0;
        std::int32_t log_frames = 0;
        std::int32_t checkpointed_frames = 0;
        // SQLite's result code when the checkpoint failed with an error (a full disk, an I/O
        // error); 0 when it ran or was only kept waiting by other connections.
        int error = 0;
    };

    // Why the last Initialize failed.
    enum class InitFailure { None, Folder, Open, Corrupt, Pragma };

    // The process-wide manager (never null), created on first use.
    static SQLiteManager& GetInstance();

    SQLiteManager();
    explicit SQLiteManager(Settings settings);
    ~SQLiteManager();
    SQLiteManager(const SQLiteManager&) = delete;
    SQLiteManager& operator=(const SQLiteManager&) = delete;

    // Opens `path` (empty: <ProgramData>/Korvalis/database/korvalis.db; a bare file name: the
    // "database" folder beside the executable), checks integrity, moves a corrupt file aside
    // with its -wal and -shm companions, and applies the pragmas.
    bool Initialize(const std::string& path);
    // Final checkpoint and integrity check, then closes (outstanding statements included).
    void Shutdown();
    // True when the open database file no longer has its name: deleted, or renamed or
    // replaced under the running service. Writes would go on into a file nobody can open.
    bool FileHasMoved();
    // Closes the connection and opens the database path again (a fresh file when it is gone).
    // The caller recreates the tables and what they must hold.
    bool Reopen();
    bool IsInitialized() const;
    const Settings& GetSettings() const { return settings_; }
    bool HasConnection() const { return db_.load() != nullptr; }
    std::string GetDatabasePath() const;
    InitFailure GetLastInitFailure() const { return last_init_failure_.load(); }

    std::string GetLastError();
    int GetChanges();
    std::int64_t GetLastInsertRowId();

    bool ExecuteSQL(const std::string& sql);
    sqlite3_stmt* PrepareStatement(const std::string& sql);
    void FinalizeStatement(sqlite3_stmt* stmt);
    // A statement wrapper; compiled statements are reused from a small cache, so repeated
    // writers do not pay for compiling the same text again.
    std::unique_ptr<SqlStatement> Prepare(const std::string& sql);

    bool BeginTransaction();
    bool CommitTransaction();
    bool RollbackTransaction();
    // Runs `body` inside one transaction while holding the connection lock, so statements of
    // other threads cannot slip in. Inside an already open transaction it uses a savepoint.
    // A failed body or COMMIT is rolled back. The body must not call the storage facade.
    bool ExecuteTransaction(std::function<bool()> body);
    // True while the connection is outside any transaction.
    bool IsAutocommit();

    CheckpointResult PerformCheckpoint(const std::string& mode);

    // The connection lock; hold it to keep several calls together.
    std::recursive_mutex& ConnectionMutex() { return mutex_; }
    // The raw handle (null while closed); callers that step it directly rely on the
    // connection's serialized mode.
    sqlite3* Handle() const { return db_.load(); }

    // Notes a result code; I/O and corruption codes raise the calling thread's count.
    static void NoteResult(int rc);
    // I/O and corruption codes seen on the calling thread so far.
    static std::uint64_t ThreadSeriousErrorCount();
    static bool IsSeriousCode(int rc);

    // Default location: <ProgramData>/Korvalis/database/korvalis.db.
    static std::string GetDefaultDatabasePath();

  private:
    std::string ResolvePath(const std::string& path) const;
    bool CreateDatabaseFolder(const std::string& db_path);
    bool OpenDatabase(const std::string& path);
    bool ApplyPragmas();
    void CloseDatabase();
    // "ok", the first failing text, or empty when nothing came back; `rc` gets the result code.
    std::string RunIntegrityCheck(int* rc);
    bool MoveAside(const std::string& path, const std::string& target);
    void SleepRetry(int attempt) const;
    friend class SqlStatement;
    // Takes a finished statement back for reuse, or finalizes it.
    using StatementSlot = std::vector<sqlite3_stmt*>;
    void Recycle(sqlite3_stmt* stmt, StatementSlot* slot);
    void ClearStatementCache();

    const Settings settings_;
    std::atomic<sqlite3*> db_{nullptr};
    mutable std::recursive_mutex mutex_;
    std::atomic<bool> initialized_{false};
    mutable std::mutex path_mutex_;
    std::string db_path_;
    std::atomic<InitFailure> last_init_failure_{InitFailure::None};
    std::atomic<std::int32_t> write_counter_{0};
    std::atomic<std::int32_t> savepoint_counter_{0};
    // Idle compiled statements by SQL text; slots live until the connection closes.
    std::unordered_map<std::string, StatementSlot> statement_cache_;
    std::size_t cached_statements_ = 0;
};

}  // namespace Korvalis::Database
