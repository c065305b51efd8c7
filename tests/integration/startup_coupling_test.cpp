// The service is coupled to its sensor sidecar: without it, the service stops itself once the
// grace period has passed, and says why.
#include "startup_test_support.h"

namespace startup_test {
namespace {

using StartupCoupling = ServiceRun;

TEST_F(StartupCoupling, MissingSidecarStopsTheServiceAfterTheGracePeriod) {
    WriteConfig("LOG_LEVEL=INFO\n");
    // The service alone in a folder of its own: no sidecar beside it.
    const fs::path lone = pd_ / "bin" / "KorvalisService";
    fs::create_directories(lone.parent_path());
    fs::copy_file(kService, lone);
    Start(lone, {{"KORVALIS_SIDECAR_GRACE_MS", "1500"}});

    // It ends by itself, through the normal stop path.
    EXPECT_EQ(WaitExit(60s), 0) << MainLog();
    std::string log = MainLog();
    EXPECT_TRUE(InOrder(log, {"Service is running. Press Ctrl+C to stop.",
                              "[LHM] Not available after startup grace period; stopping to enforce coupling.",
                              "StopServices requested", "Stopping gRPC server...",
                              "Database shutdown complete.", "StopServices completed."}));
    EXPECT_NE(EngineLog().find("Internal stop request received"), std::string::npos);
    EXPECT_EQ(Query("SELECT termination_type FROM machine_sessions"), std::vector<std::string>{"NORMAL"});
}

}  // namespace
}  // namespace startup_test
