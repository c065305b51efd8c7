// Bringing the service's subsystems up and down. A ServiceRuntime holds what one service run
// starts; the program's entry point owns it, and StartServices and StopServices work on it.
#pragma once

#include <memory>

#include "service_work.h"

namespace korvalis::service {
class GrpcServer;
class HttpServer;
}  // namespace korvalis::service

// The two servers with their threads, the sidecar coupling check, the retriever table and the
// adapters the HTTP routes point at. Process-wide singletons (settings, logger, database, engine)
// stay where they are; this holds only what a start creates for its own run.
class ServiceRuntime {
  public:
    // While it lives, StartServices and StopServices act on it; a second one at the same time
    // is refused (std::logic_error).
    ServiceRuntime();
    // A start that no stop followed gets the ordered shutdown here. Destroy only after Start
    // has returned.
    ~ServiceRuntime();
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    // Runs the start-up steps, then the main loop until g_shutdownRequested is set, then joins
    // the worker threads it started. A critical step's exception leaves it. One-shot until Stop.
    void Start();
    // The ordered shutdown; runs once, later calls only log.
    void Stop();

    // The HTTP server from its creation until Stop; a reader keeps the pointer for its work.
    std::shared_ptr<korvalis::service::HttpServer> Http() const;
    // The telemetry service's gRPC face, emptied by Stop or when its start fails.
    std::shared_ptr<korvalis::service::GrpcServer> Grpc() const;
    // Set while a start runs or ran; Stop clears it.
    bool StartGuardSet() const;
    // Set once Stop has begun; never cleared.
    bool StopGuardSet() const;

    // What the runtime holds; defined beside the start-up steps, which work on it.
    struct Parts;

  private:
    std::unique_ptr<Parts> parts_;
};
