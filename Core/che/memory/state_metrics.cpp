/*
 * Turns SystemState values into their upper-case names and gives every new sample the current
 * system time as its timestamp.
 */
#include "Core/che/memory/state_metrics.h"

#include "Core/che/common/che_clock.h"

namespace Korvalis::CHE {

std::string SystemStateToString(SystemState state) {
    switch (state) {
        case SystemState::IDLE:
            return "IDLE";
        case SystemState::WORKING:
            return "WORKING";
        case SystemState::GAMING:
            return "GAMING";
        case SystemState::STREAMING:
            return "STREAMING";
        case SystemState::COMPILING:
            return "COMPILING";
        case SystemState::MAINTENANCE:
            return "MAINTENANCE";
        case SystemState::CRYPTO_MINING:
            return "CRYPTO_MINING";
        case SystemState::INFECTED:
            return "INFECTED";
        default:
            return "UNKNOWN";
    }
}

// Uses the system clock, not an injected one, so samples built under a manual clock still carry
// real time.
StateMetrics::StateMetrics() : timestamp(SystemClock()->NowTicks()) {}

}  // namespace Korvalis::CHE
