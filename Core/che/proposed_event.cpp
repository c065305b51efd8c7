/*
 * Each proposed event is stamped with the CHE system clock's ticks when it is built, and is keyed
 * as component type, id and metric name joined by colons.
 */
#include "proposed_event.h"

#include "che_clock.h"

namespace Korvalis::CHE {

ProposedEvent::ProposedEvent() : timestamp(SystemClock()->NowTicks()) {}

std::string ProposedEvent::Key() const { return component_type + ":" + component_id + ":" + metric_name; }

}  // namespace Korvalis::CHE
