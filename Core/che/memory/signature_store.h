// Where behavioural signatures are kept between runs: a small interface so the collector can
// run against the service's storage facade, a plain SQLite file, or nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvalis::CHE {

// One stored row of che_behavioral_signatures (times in whole seconds since 1970).
struct StoredSignatureRow {
    std::string process_name;
    std::string process_path;
    double avg_cpu_usage = 0;
    double avg_memory_mb = 0;
    double avg_io_mbps = 0;
    double avg_network_mbps = 0;
    double typical_duration_seconds = 0;
    double trust_score = 0;
    std::int32_t anomaly_count = 0;
    std::int32_t execution_count = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
};

// One process's behavioural profile. In the collector times are its clock's ticks; in a save
// handed to the store they are whole seconds and the names are cut to their column limits.
struct BehavioralSignature {
    std::string process_name;
    std::string process_path;
    double avg_cpu_usage = 0;
    double avg_memory_mb = 0;
    double avg_io_mbps = 0;
    double avg_network_mbps = 0;
    double trust_score = 0.5;
    std::int32_t execution_count = 0;
    std::int32_t anomaly_count = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
};

class SignatureStore {
  public:
    virtual ~SignatureStore() = default;
    // Rows of machine 'local' in the order the query returns them; nullopt when no database
    // is available.
    virtual std::optional<std::vector<StoredSignatureRow>> LoadSignatures() = 0;
    // Updates the row of each (name, path) of machine 'local', inserting it when missing; then,
    // when `keep_most_recent` is not 0, deletes the rows of machine 'local' beyond that many most
    // recently seen, in the same transaction. True only once the rows are written; false when
    // they were not (or not in time).
    virtual bool SaveSignatures(const std::vector<BehavioralSignature>& signatures,
                                std::size_t keep_most_recent) = 0;
};

}  // namespace Korvalis::CHE
