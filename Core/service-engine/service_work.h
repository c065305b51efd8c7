// The service's start and stop work, which the service host (service_manager) runs on its worker
// thread. Declared apart from the start-up steps that define it (service_startup), which call
// into the host, so the two include each other's headers in one direction only.
#pragma once

// Start and Stop of the living ServiceRuntime. Without one, StartServices throws
// std::runtime_error and StopServices has nothing to stop.
void StartServices();
void StopServices();
