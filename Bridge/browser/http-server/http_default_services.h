// The services of the server the service runs: adapters over the process-wide storage facade,
// configuration manager and key store, plus the build-stamped version and program folders.
// The learning engine, the updater and the stop hook are left for the start-up code to add.
#pragma once

#include <memory>

#include "service_interfaces.h"

namespace korvalis::service {

// Owned by the start-up code, which keeps them until the HTTP server and the telemetry
// collector (which sends the alert list) are stopped.
class ServiceHttpAdapters {
  public:
    ServiceHttpAdapters();
    ~ServiceHttpAdapters();
    ServiceHttpAdapters(const ServiceHttpAdapters&) = delete;
    ServiceHttpAdapters& operator=(const ServiceHttpAdapters&) = delete;

    // The services over these adapters; pointers into this object.
    HttpServices Services();
    IAlertStore& Alerts();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The version the build stamped into this program ("1.0.0.0").
const char* ProgramVersion();

}  // namespace korvalis::service
