// The result record of every storage operation.
#pragma once

#include <cstdint>
#include <string>

namespace Korvalis::Database {

// Error codes carried in DbResult::error_code.
inline constexpr std::int32_t kDbErrorInitFailed = -1;
// Codes -1 to -3 mark initialization failures and -100 and -101 refusals by state; none is 0, the
// code Ok sets.
inline constexpr std::int32_t kDbErrorInitException = -2;
inline constexpr std::int32_t kDbErrorInitUnknown = -3;
inline constexpr std::int32_t kDbErrorShuttingDown = -100;
inline constexpr std::int32_t kDbErrorNotInitialized = -101;
inline constexpr std::int32_t kDbErrorRecoveryCrashed = -999;

// Ok and Fail build this positionally as success, message, error_code, rows_affected, so field
// order matters.
struct DbResult {
    bool success = false;
    std::string message;
    std::int32_t error_code = 0;
    std::int32_t rows_affected = 0;

    // A success always carries error_code 0; rows fills rows_affected.
    static DbResult Ok(std::int32_t rows = 0, std::string msg = {}) {
        return DbResult{true, std::move(msg), 0, rows};
    }
    // A failure keeps rows_affected 0, and code stays 0 when the caller gives none.
    static DbResult Fail(std::string msg, std::int32_t code = 0) {
        return DbResult{false, std::move(msg), code, 0};
    }
};

}  // namespace Korvalis::Database
