// The service runs only together with its sensor sidecar: after start-up the coupling check
// waits a grace period for the sidecar to become ready and stops the service when it does not.
#pragma once

#include <chrono>
#include <functional>

#include "maintenance_workers.h"

namespace Korvalis::Service {

struct CouplingCheckTimings {
    std::chrono::milliseconds grace{25000};
    std::chrono::milliseconds poll{200};
};

// The default timings; the environment variable KORVALIS_SIDECAR_GRACE_MS (whole milliseconds,
// 1 to 600000) shortens or lengthens the grace period, as tests need.
CouplingCheckTimings CouplingCheckTimingsFromEnvironment();

// Polls `sidecar_ready` until it reports true (then ends quietly), a stop is requested (ends
// quietly), or the grace period has passed: then logs why and calls `request_stop`. A poll that
// throws counts as not ready. True when the sidecar was found ready.
bool RunCouplingCheck(const std::function<bool()>& sidecar_ready, const std::function<void()>& request_stop,
                      IWorkerSignals& signals, CouplingCheckTimings timings);

}  // namespace Korvalis::Service
