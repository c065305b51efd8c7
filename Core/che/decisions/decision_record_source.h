// The learning engine's current early warnings and alarms as the decision-record RPC reads
// them. The engine implements IDecisionRecordSource; tests use a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/decisions/proposed_event.h"

namespace korvalis::service {

// The proposal a decision was made on: the learning engine's own proposal record.
using Korvalis::CHE::ProposedEvent;

struct EarlyWarningEntry {
    std::string id;
    ProposedEvent proposal;
    double confidence = 0.0;  // smoothed
    std::int64_t first_detected = 0;
    std::int64_t last_updated = 0;
    std::vector<std::string> reason_codes;
};

struct AlarmEntry {
    std::string id;
    ProposedEvent proposal;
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
