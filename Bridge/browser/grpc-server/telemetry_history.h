// The telemetry history: one row per component metric of a snapshot in telemetry_realtime,
// written through the database write queue, and read back as snapshots for the history RPC.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace korvalis::service {

struct TelemetryHistoryRow {
    std::string component_type;  // "CPU", "GPU", "Memory", "Disk", "Network", "Motherboard"
    std::string component_id;
    std::string metric_name;
    double value = 0;
};

// The rows of `snapshot`: CPU overall and per core, GPUs, memory, disks, adapters and the board's
// temperatures.
std::vector<TelemetryHistoryRow> BuildHistoryRows(const korvalis::TelemetrySnapshot& snapshot);

// Sets the field a row was built from; false for a row no snapshot field matches.
bool ApplyHistoryRow(const TelemetryHistoryRow& row, korvalis::TelemetrySnapshot* snapshot);

// {"snapshots":[...],"kept":{...}}: the kept snapshots under the live frame's member names, each
// with its "timestamp", and what the history keeps of each section. A figure appears only as the
// live frame shows it: one the history does not keep, or that was not measured, is absent,
// never 0.
std::string HistoryJson(const korvalis::GetHistoricalTelemetryResponse& response);

class ITelemetryHistory {
  public:
    virtual ~ITelemetryHistory() = default;
    // Hands the snapshot's rows, stamped `now`, to storage; false when they were not accepted.
    virtual bool Record(const korvalis::TelemetrySnapshot& snapshot,
                        std::chrono::system_clock::time_point now) = 0;
    // Fills `response` with the snapshots of the last `duration_seconds` before `now` (the whole
    // kept history for 0), oldest first, restricted to one component type when `component_filter`
    // is not empty. Long windows are averaged into at most kMaxHistorySnapshots snapshots.
    // False when storage could not be read.
    virtual bool Load(std::uint32_t duration_seconds, const std::string& component_filter,
                      std::chrono::system_clock::time_point now,
                      korvalis::GetHistoricalTelemetryResponse* response) = 0;
};

// Keeps an answer of a day's history below the default gRPC message limit of 4 MiB.
inline constexpr std::int64_t kMaxHistorySnapshots = 2880;

// History in the database of `handler` (the process-wide handler when null).
std::shared_ptr<ITelemetryHistory> CreateDatabaseTelemetryHistory(
    Korvalis::Database::DbOperationsHandler* handler = nullptr);

}  // namespace korvalis::service
