// The learning engine's current early warnings and alarms as the decision-record RPC reads
// them. The engine implements IDecisionRecordSource; tests use a fake.
#pragma once

#include <vector>

#include "Core/che/decisions/proposed_event.h"

namespace korvalis::service {

// The decision manager's own records and the proposal each was made on.
using Korvalis::CHE::AlarmRecord;
using Korvalis::CHE::EarlyWarningRecord;
using Korvalis::CHE::ProposedEvent;

class IDecisionRecordSource {
  public:
    virtual ~IDecisionRecordSource() = default;
    virtual bool IsDecisionPipelineEnabled() = 0;
    // Copies taken under the engine's own lock; empty when the pipeline is off.
    virtual std::vector<EarlyWarningRecord> GetEarlyWarnings() = 0;
    virtual std::vector<AlarmRecord> GetActiveAlarms() = 0;
};

}  // namespace korvalis::service
