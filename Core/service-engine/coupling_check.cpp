/*
 * Reads the sidecar grace period from the environment and runs the coupling check. The check polls
 * the readiness probe between waits on the worker signals until the probe succeeds, a shutdown is
 * requested or the grace period runs out. Only the last case is logged and leads to request_stop.
 * Exceptions from either callback are swallowed.
 */
#include "coupling_check.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "service_log.h"

namespace Korvalis::Service {

CouplingCheckTimings CouplingCheckTimingsFromEnvironment() {
    CouplingCheckTimings t;
    if (const char* text = std::getenv("KORVALIS_SIDECAR_GRACE_MS")) {
        long ms = 0;
        // The whole value must parse as a number. For "15s" the parse stops at 's', so *end is not
        // the terminator and the default stays.
        auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
        if (ec == std::errc() && *end == '\0' && ms >= 1 && ms <= 600000)
            t.grace = std::chrono::milliseconds(ms);
    }
    return t;
}

bool RunCouplingCheck(const std::function<bool()>& sidecar_ready, const std::function<void()>& request_stop,
                      IWorkerSignals& signals, CouplingCheckTimings timings) {
    const auto start = std::chrono::steady_clock::now();
    while (!signals.ShutdownRequested()) {
        // Elapsed time is measured from the start of the check, so the number of polls depends on
        // how long each poll and wait takes.
        if (std::chrono::steady_clock::now() - start >= timings.grace) break;
        try {
            if (sidecar_ready()) return true;
        } catch (...) {
        }
        signals.Wait(timings.poll, false);
    }
    // A loop that ended because of a shutdown returns false without logging or calling
    // request_stop.
    if (signals.ShutdownRequested()) return false;
    LogStamped(LogLevel::Error,
               "] [LHM] Not available after startup grace period; stopping to enforce coupling.");
    try {
        request_stop();
    } catch (...) {
    }
    return false;
}

}  // namespace Korvalis::Service
