// The services of the server the service runs: adapters over the process-wide storage facade,
// configuration manager and key store, plus the build-stamped version and program folders.
// The learning engine, the updater and the stop hook are left for the start-up code to add.
#pragma once

#include "service_interfaces.h"

namespace korvalis::service {

// Built on first use; the adapters live until process exit.
HttpServices ProcessHttpServices();

// The version the build stamped into this program ("1.0.0.0").
const char* ProgramVersion();

}  // namespace korvalis::service
