// Records each run of the service as one machine_sessions row: start, heartbeats, normal end,
// and CRASH marking of rows a previous run left active.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

namespace Korvalis::Database {

class DbOperationsHandler;

class ActiveTimeEventManager {
  public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    static ActiveTimeEventManager& GetInstance();

    // `handler` null means DbOperationsHandler::GetInstance(); `clock` empty means the system clock.
    explicit ActiveTimeEventManager(DbOperationsHandler* handler = nullptr, Clock clock = {});

    // Where the open session's last sign of life is kept between heartbeats (empty: nowhere).
    // A crashed session's end is the later of its last heartbeat and this file's time.
    void SetStateFile(std::filesystem::path path);
    // Writes the open session's id and the current time to the state file.
    bool TouchStateFile();

    // Ends an open session, marks rows left active as CRASH (ended at their last sign of life)
    // and inserts the new row, all synchronously, so the id is known when it returns (0 when
    // the database refused).
    void StartNewSession();
    // Writes the open session's row again, same id and start, after the database was replaced
    // by a fresh one under the running service. False when there is no open session or the
    // write failed.
    bool RestoreCurrentSession();
    // Queues the heartbeat of the open session; it also refreshes the machine identity by
    // the time since the previous heartbeat (at most 600 s).
    void UpdateSessionHeartbeat();
    // Queues the normal end of the open session (run at once when the queue is not running).
    void EndCurrentSession();

    std::int32_t current_session_id() const { return current_session_id_.load(); }
    std::int64_t session_start_time() const { return session_start_time_.load(); }

  private:
    DbOperationsHandler& Handler();
    std::int64_t Now() const;

    DbOperationsHandler* handler_;
    Clock clock_;
    mutable std::mutex state_mutex_;
    std::filesystem::path state_file_;
    std::atomic<std::int32_t> current_session_id_{0};
    std::atomic<std::int64_t> session_start_time_{0};
};

}  // namespace Korvalis::Database
