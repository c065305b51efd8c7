// Where the collector pushes its per-cycle events for the browser: the snapshot on the live
// stream and the "alerts" and "che-summary" update events. The HTTP side provides it.
#pragma once

#include <string>

#include "telemetry.pb.h"

namespace korvalis::service {

class ITelemetryEventSink {
  public:
    virtual ~ITelemetryEventSink() = default;
    // Sends the view-dependent data event of the live stream.
    virtual void BroadcastSnapshot(const korvalis::TelemetrySnapshot& snapshot) = 0;
    // JSON of the active alerts; empty when there is nothing to send.
    virtual std::string BuildAlertsJson() = 0;
    // JSON of the learning-engine summary; empty when there is nothing to send.
    virtual std::string BuildCheSummaryJson() = 0;
    // Sends a named event to the clients of the update-event channel.
    virtual void BroadcastUpdateEvent(const std::string& event_name, const std::string& json) = 0;
};

}  // namespace korvalis::service
