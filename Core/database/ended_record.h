// An early warning or alarm of the learning engine that has ended, as the history table keeps it:
// the record, how far it went, when and why it ended, and the newest proposal it held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalis::Database {

struct EndedRecordRow {
    std::string record_id;
    std::string proposal_key;
    std::int32_t level = 0;  // the highest level reached: 1 early warning, 2 alarm
    std::string resolution;
    double confidence = 0;
    // Times in 100-ns ticks since 1970-01-01 UTC, as the engine keeps them.
    std::int64_t first_detected = 0;
    std::int64_t last_updated = 0;
    std::int64_t resolved_at = 0;
    double first_value = 0;
    std::int64_t last_reading_at = 0;
    std::string cause_process;
    std::vector<std::string> reason_codes;
    // The newest proposal of the episode.
    std::string category;
    std::string component_type;
    std::string component_id;
    std::string metric_name;
    std::string units;
    double value = 0;
    double reference = 0;
    double event_confidence = 0;
    std::int32_t severity = 0;
    std::string summary;
    std::string evidence;
    std::vector<std::string> event_reason_codes;
    std::string source;
    std::int64_t event_timestamp = 0;
    std::int64_t ttl_seconds = 0;
    std::uint32_t process_pid = 0;
    std::string process_user;
    std::string process_path;
};

}  // namespace Korvalis::Database
