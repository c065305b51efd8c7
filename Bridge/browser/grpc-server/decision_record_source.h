// The learning engine's current early warnings and alarms as the decision-record RPC reads
// them. The engine implements IDecisionRecordSource; tests use a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalis::service {

// The proposal a decision was made on. Times are 100 ns system-clock ticks since 1970.
struct DecisionProposal {
    std::string component_type;
    std::string component_id;
    std::string metric_name;
    std::string summary;
    std::string evidence;
    std::string source;
    std::int64_t timestamp = 0;

    // "<component type>:<component id>:<metric name>", nothing escaped.
    std::string Key() const { return component_type + ":" + component_id + ":" + metric_name; }
};

struct EarlyWarningEntry {
    std::string id;
    DecisionProposal proposal;
    double confidence = 0.0;  // smoothed
    std::int64_t first_detected = 0;
    std::int64_t last_updated = 0;
    std::vector<std::string> reason_codes;
};

struct AlarmEntry {
    std::string id;
    DecisionProposal proposal;
    double confidence = 0.0;
    std::int64_t first_detected = 0;
    std::vector<std::string> reason_codes;
};

class IDecisionRecordSource {
  public:
    virtual ~IDecisionRecordSource() = default;
    virtual bool IsDecisionPipelineEnabled() = 0;
    // Copies taken under the engine's own lock; empty when the pipeline is off.
    virtual std::vector<EarlyWarningEntry> GetEarlyWarnings() = 0;
    virtual std::vector<AlarmEntry> GetActiveAlarms() = 0;
};

}  // namespace korvalis::service
