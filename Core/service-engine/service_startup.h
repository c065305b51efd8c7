// Bringing the service's subsystems up and down: StartServices runs the start-up steps and then
// the one-second main loop on the service worker thread; StopServices takes everything down.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace korvalis::service {
class GrpcServer;
class HttpServer;
}  // namespace korvalis::service

// One-shot guards: set on entry; StopServices clears the start guard, nothing clears the stop guard.
extern std::atomic<bool> g_startServicesGuard;
extern std::atomic<bool> g_stopServicesGuard;

// The HTTP server from its creation until StopServices; a reader loads it once and keeps the
// pointer for the rest of its work.
extern std::atomic<std::shared_ptr<korvalis::service::HttpServer>> g_httpServer;
// The telemetry service's gRPC face, emptied by StopServices or when its start throws; read the
// same way.
extern std::atomic<std::shared_ptr<korvalis::service::GrpcServer>> g_grpcServer;
// Starts the gRPC server; joined by StopServices.
extern std::thread g_grpcServerThread;

// Runs the start-up steps, then the main loop until g_shutdownRequested is set, then joins the
// worker threads it started. A critical step's exception leaves it.
void StartServices();

// The ordered shutdown; runs once per process, later calls only log.
void StopServices();
