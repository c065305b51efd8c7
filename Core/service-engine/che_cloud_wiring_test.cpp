#include "che_cloud_wiring.h"

#include <gtest/gtest.h>

#include <memory>

#include "Core/che/engine/che_engine_components.h"
#include "Core/che/engine/che_engine_test_support.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::Service {
namespace {

bool CloudHooksSet(const CHE::CHEEngine& engine) {
    const CHE::EngineHooks hooks = engine.Hooks();
    return hooks.fetch_priors && hooks.cloud_add_sample && hooks.cloud_flush_request &&
           hooks.cloud_opportunistic;
}
bool CloudHooksClear(const CHE::CHEEngine& engine) {
    const CHE::EngineHooks hooks = engine.Hooks();
    return !hooks.fetch_priors && !hooks.cloud_add_sample && !hooks.cloud_flush_request &&
           !hooks.cloud_opportunistic;
}

// The wiring is made for one engine and one storage facade and belongs to its maker: a second
// one serves the engine it is given, and a wiring that goes leaves no hook or advice source
// behind in its engine.
TEST(CloudExchangeWiring, ServesItsOwnEngineAndDetachesWhenDestroyed) {
    Database::testing::Storage storage("cloud_wiring_");
    auto clock = std::make_shared<CHE::ManualClock>(CHE::testing::kStartTicks);
    CHE::EngineOptions options = CHE::testing::TestOptions(clock);
    options.with_models = false;
    options.with_components = true;
    CHE::CHEEngine first(options);
    CHE::CHEEngine second(options);

    auto wiring = ConnectCloudExchange(first, *storage.handler);
    EXPECT_TRUE(CloudHooksSet(first));
    EXPECT_TRUE(CloudHooksClear(second));
    wiring.reset();
    EXPECT_TRUE(CloudHooksClear(first));
    // Decided without advice: nothing is left pointing at the wiring that went.
    CHE::ProposedEvent proposal;
    proposal.component_type = "CPU";
    proposal.metric_name = "utilization_percent";
    proposal.confidence = 0.9;
    proposal.severity = 2;
    (void)first.Components()->Decisions().SubmitProposal(proposal);

    wiring = ConnectCloudExchange(second, *storage.handler);
    EXPECT_TRUE(CloudHooksSet(second));
    EXPECT_TRUE(CloudHooksClear(first));
    // With no cloud origin the exchange is off: the hooks run and send nothing.
    second.Hooks().fetch_priors();
    second.Hooks().cloud_flush_request();
    (void)second.Components()->Decisions().SubmitProposal(proposal);
    wiring.reset();
    EXPECT_TRUE(CloudHooksClear(second));
}

}  // namespace
}  // namespace Korvalis::Service
