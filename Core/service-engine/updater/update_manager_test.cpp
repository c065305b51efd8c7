/*
 * Tests UpdateManager against a fixture that supplies a fake update feed, a fake service
 * controller, install and data directories, an event recorder and a log. Each test drives one
 * public entry point (CheckForUpdates, ApplyUpdates, the heartbeat stop and start helpers,
 * download progress reporting or package fetching). It then checks the returned value, the files
 * on disk, the installed-versions record, the service calls and the recorded events. Some tests
 * change the served feed under feedMutex between calls, so the fake server's contents are state
 * shared with the code under test. Milestones drops download chatter so that event sequences can
 * be compared exactly.
 */
#include "update_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "platform/fake/test_archive.h"
#include "testing/update_test_fixture.h"

namespace Korvalis {
namespace {

namespace fs = std::filesystem;
using namespace korvalis::update;
using test_support::ReadAll;
using test_support::WriteAll;

// Empty subclass so TEST_F reaches the fixture's members (options, server, feed, services, log,
// Manager(), Events()) under a suite name of its own.
class UpdateManagerTest : public test_support::UpdateManagerFixture {};

TEST_F(UpdateManagerTest, ListenersGetIdsInOrderAndSeeEventsUntilRemoved) {
    UpdateManager m(options);  // the fixture's feed has no manifest: each check reports a failure
    std::vector<std::string> seen;
    const auto a = m.AddEventListener([&](const UpdateEvent&) { seen.push_back("a"); });
    const auto b = m.AddEventListener([&](const UpdateEvent&) { seen.push_back("b"); });
    // Ids start at 1 and rise by one per registration; the third registration below gets 3 even
    // after a was removed, so ids are not reused.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    m.RemoveEventListener(a);
    // Removing an id twice, or one never handed out (77), must pass quietly.
    m.RemoveEventListener(a);
    m.RemoveEventListener(77);
    std::uint64_t self = 0;
    // self is captured by reference and assigned only after registration returns, so the lambda
    // reads 3 when it runs. It removes itself during delivery, which must take effect for later
    // events.
    self = m.AddEventListener([&](const UpdateEvent&) {
        seen.push_back("self");
        m.RemoveEventListener(self);
    });
    EXPECT_EQ(self, 3u);
    // A null listener may be registered and must be skipped on delivery.
    m.AddEventListener(nullptr);
    m.CheckForUpdates();
    m.CheckForUpdates();
    // Trace: the first check reaches b, then self (a is gone, self then unregisters); the second
    // reaches only b. Delivery follows registration order, and each failing check emits exactly
    // one event here.
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "self", "b"}));

    // A throwing listener ends the delivery and reaches the emitter; later listeners miss it.
    UpdateManager n(options);
    std::vector<int> got;
    n.AddEventListener([&](const UpdateEvent&) { got.push_back(1); });
    n.AddEventListener([&](const UpdateEvent&) -> void { throw std::runtime_error("listener"); });
    n.AddEventListener([&](const UpdateEvent&) { got.push_back(3); });
    // The second listener throws, the exception leaves CheckForUpdates, and the third listener
    // never runs, so got holds only 1.
    EXPECT_THROW(n.CheckForUpdates(), std::runtime_error);
    EXPECT_EQ(got, std::vector<int>{1});

    // Once the service is stopping nothing is delivered any more.
    seen.clear();
    // After SetShuttingDown a check still runs, but no listener is called.
    m.SetShuttingDown();
    m.CheckForUpdates();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(m.IsShuttingDown());
}

TEST_F(UpdateManagerTest, NoFeedConfiguredFetchesNothing) {
    ::unsetenv("KORVALIS_FEED_ROOT");
    options.configuredFeedRoot = [] { return std::string("/var/lib/Korvalis/updates/feed"); };
    std::string why;
    // The result converts to bool, and the optional out-parameter receives the reason.
    EXPECT_FALSE(Manager().CheckForUpdates(&why));
    EXPECT_EQ(why, "no update feed configured");
    EXPECT_TRUE(server.Requests().empty());
    // Nothing was checked, so no update failed: no event.
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Manager().GetLastPlan().items.empty());
}

TEST_F(UpdateManagerTest, BuildsPlansFromTheFeedAndInstalledVersions) {
    // Installed: UI 1.0.0 and DLLS 1.2.9; DESKTOP is absent.
    ASSERT_TRUE(WriteInstalledVersions({{UI, "1.0.0"}, {DLLS, "1.2.9"}}));
    auto unnamed = Component(COMPONENT_NAME_UNSPECIFIED, "9.9.9", "x.bin", "x", "bin/x");
    // Expected plan: DESKTOP is not installed, so it is included with an empty installed version.
    // UI equals its installed version and is skipped. The unnamed entry and SMARTCTL with an empty
    // version are skipped. DLLS 1.2.10 beats 1.2.9, so versions compare by number, not as text.
    // That leaves 2 items, while the manifest keeps all 5.
    Publish({Component(DESKTOP, "2.0.0", "d.bin", "d", "bin/d"),
             Component(UI, "1.0.0", "u.zip", "u", "bin/ui"), unnamed,
             Component(DLLS, "1.2.10", "l.so", "l", "bin/l.so"), Component(SMARTCTL, "", "s", "s", "bin/s")},
            "Beta");
    UpdateManager& m = Manager();
    EXPECT_TRUE(m.GetLastPlan().items.empty());
    auto plan = m.CheckForUpdates();
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->items.size(), 2u);
    EXPECT_EQ(plan->items[0].component.name(), DESKTOP);
    EXPECT_EQ(plan->items[0].installedVersion, "");
    // The package path is the package URL exactly as published, still relative.
    EXPECT_EQ(plan->items[0].packagePath, fs::path("d.bin"));
    EXPECT_EQ(plan->items[1].component.name(), DLLS);
    EXPECT_EQ(plan->items[1].installedVersion, "1.2.9");
    EXPECT_EQ(plan->manifest.components_size(), 5);
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    // A check that finds updates emits one non-terminal checking event; an empty plan gives a
    // terminal one, shown at the end of this test.
    EXPECT_EQ(ev[0].stage, UpdateStage::checking);
    EXPECT_EQ(ev[0].message, "Updates available");
    EXPECT_FALSE(ev[0].terminal);
    EXPECT_EQ(m.GetLastPlan().items.size(), 2u);
    EXPECT_EQ(m.GetInstalledVersions().versions.at(UI), "1.0.0");
    // The published channel "Beta" shows up lower-cased and only produces a log line; the plan is
    // still built.
    EXPECT_TRUE(log.Contains("Manifest channel 'beta' does not match configured channel 'stable'"));
    EXPECT_TRUE(log.Contains("Update plan built: 2 component(s)"));

    // A feed answering with an error page: nothing comes back and the last plan stays.
    {
        std::lock_guard lock(feedMutex);
        // With the manifest gone, the check fails, but GetLastPlan keeps the two items from
        // before.
        feed.erase("/feed/manifest.pb");
    }
    EXPECT_FALSE(m.CheckForUpdates());
    EXPECT_EQ(m.GetLastPlan().items.size(), 2u);
    EXPECT_EQ(Events().back().message, "Failed to load update manifest");
    EXPECT_TRUE(log.Contains("Remote manifest not available (no update feed reachable)"));
    // A corrupt manifest ends the load.
    {
        std::lock_guard lock(feedMutex);
        // Bytes that do not parse as a manifest message replace it, and the check reports the
        // parse failure.
        feed["/feed/manifest.pb"] = std::string("\x1a\xff\xff\xff", 4);
    }
    std::string why;
    EXPECT_FALSE(m.CheckForUpdates(&why));
    EXPECT_EQ(why, "Failed to parse manifest protobuf");
    // An empty manifest is an empty plan.
    Publish({});
    plan = m.CheckForUpdates();
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->items.empty());
    EXPECT_EQ(Events().back().message, "No updates available");
    EXPECT_TRUE(Events().back().terminal);
}

// Comparable snapshot of an UpdateEvent. The defaulted == compares progress exactly, and
// operator<< lets gtest print mismatches.
struct Seen {
    UpdateStage stage;
    std::string message;
    std::string component;
    double progress;
    bool terminal;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << UpdateStageText(s.stage) << " '" << s.message << "' [" << s.component << "] " << s.progress
              << (s.terminal ? " terminal" : "");
}

// Events without the download chatter, whose texts carry URLs and sizes.
std::vector<Seen> Milestones(const std::vector<UpdateEvent>& events) {
    std::vector<Seen> out;
    for (const auto& e : events) {
        // rfind(prefix, 0) == 0 is a starts-with test. It drops the download and fetch messages,
        // whose count depends on how the body was chunked.
        if (e.message.rfind("Downloading", 0) == 0 || e.message.rfind("Package fetched", 0) == 0) continue;
        out.push_back({e.stage, e.message, e.componentId, e.progress, e.terminal});
    }
    return out;
}

TEST_F(UpdateManagerTest, AppliesAPlanInProcess) {
    // Old files to be replaced, a stale UI file that replacement must delete, an extra ui folder
    // under exeDir that must vanish too, and a leftover in the updates folder that must be
    // cleaned.
    WriteAll(exeDir / "libsensor.so", "old library");
    WriteAll(installRoot / "share" / "ui" / "index.html", "old ui");
    WriteAll(installRoot / "share" / "ui" / "stale.js", "stale");
    WriteAll(exeDir / "ui" / "index.html", "copy left by an old installer");
    WriteAll(data.Root() / "Korvalis" / "updates" / "leftover" / "x", "x");
    // 300000 bytes spans several progress events and prints as 0.3 MB, because 300000 / 1048576 ≈
    // 0.29.
    const std::string library(300000, 'L');
    const fs::path zip = data.Root() / "ui.zip";
    // The archive includes an explicit directory entry as well as a file inside that directory.
    ASSERT_TRUE(korvalis::platform::fake::WriteTestZip(
        zip, {{"index.html", "new ui"},
              {"assets/", "", korvalis::platform::fake::TestArchiveMember::Kind::Directory},
              {"assets/app.js", "app"}}));
    auto dlls = Component(DLLS, "2.0.0", "libsensor.so", library, "bin/libsensor.so");
    // The same service is both stopped and restarted, and it starts as Running, so a real stop is
    // requested.
    dlls.mutable_install()->add_stop_services("KorvalisLHMService");
    dlls.mutable_install()->add_start_services("KorvalisLHMService");
    // The id is set, so this item's events carry "ui-bundle"; DLLS has no id and its events carry
    // the name.
    auto ui = Component(UI, "3.1.0", "ui.zip", ReadAll(zip), "share/ui", "unzip-replace");
    ui.set_id("ui-bundle");
    services.services["KorvalisLHMService"].state = korvalis::platform::ServiceState::Running;

    auto result = Manager().ApplyUpdates(PlanOf({dlls, ui}), UpdateTrigger::Manual);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Update applied");
    ASSERT_EQ(result.components.size(), 2u);
    EXPECT_EQ(result.components[0].localPackagePath.filename(), "libsensor.so");
    EXPECT_EQ(result.components[1].localPackagePath.filename(), "ui.zip");

    EXPECT_EQ(ReadAll(exeDir / "libsensor.so"), library);
    // The replaced file is kept beside the new one with a .bak suffix; for a folder target the
    // backup is a sibling folder (ui.bak).
    EXPECT_EQ(ReadAll(exeDir / "libsensor.so.bak"), "old library");
    const fs::path share = installRoot / "share";
    EXPECT_EQ(ReadAll(share / "ui" / "index.html"), "new ui");
    EXPECT_EQ(ReadAll(share / "ui" / "assets" / "app.js"), "app");
    EXPECT_FALSE(fs::exists(share / "ui" / "stale.js"));
    EXPECT_EQ(ReadAll(share / "ui.bak" / "index.html"), "old ui");
    // Only the targets and their backups remain: no staging or temporary files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(exeDir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"libsensor.so", "libsensor.so.bak"}));  // bin/ui went with the UI
    names.clear();
    for (const auto& e : fs::directory_iterator(share)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"ui", "ui.bak"}));
    EXPECT_TRUE(fs::is_empty(data.Root() / "Korvalis" / "updates"));

    InstalledVersions v;
    ASSERT_TRUE(ReadInstalledVersions(v));
    EXPECT_EQ(v.versions[DLLS], "2.0.0");
    EXPECT_EQ(v.versions[UI], "3.1.0");
    EXPECT_FALSE(v.updatedAt.empty());
    auto cached = Manager().GetInstalledVersions();
    EXPECT_EQ(cached.versions[UI], "3.1.0");
    EXPECT_EQ(cached.updatedAt.size(), 20u);  // whole seconds in the cached copy
    // Expected call order: query before stop, two queries while waiting for the stop, then start
    // and a confirming query.
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"query KorvalisLHMService", "stop KorvalisLHMService",
                                        "query KorvalisLHMService", "query KorvalisLHMService",
                                        "start KorvalisLHMService", "query KorvalisLHMService"}));

    // The validating event carries 0.0 for the first of the two items and 0.5 for the second. The
    // later per-item steps use the fixed values 0.3, 0.75, 0.9 and 1.0.
    const std::vector<Seen> expected = {
        {UpdateStage::preparing, "Preparing manual update", "", 0.0, false},
        {UpdateStage::downloading, "Validating update package (DLLS)", "DLLS", 0.0, false},
        // "Stopping services" falls inside the manager's own stop and is held back.
        {UpdateStage::preparing, "Services stopped (DLLS)", "DLLS", 0.3, false},
        {UpdateStage::applying, "Component updated to 2.0.0 (DLLS)", "DLLS", 0.75, false},
        {UpdateStage::restartingServices, "Restarting services (DLLS)", "DLLS", 0.9, false},
        {UpdateStage::applying, "Component update complete (DLLS)", "DLLS", 1.0, false},
        {UpdateStage::downloading, "Validating update package (ui-bundle)", "ui-bundle", 0.5, false},
        {UpdateStage::applying, "Component updated to 3.1.0 (ui-bundle)", "ui-bundle", 0.75, false},
        {UpdateStage::applying, "Component update complete (ui-bundle)", "ui-bundle", 1.0, false},
        {UpdateStage::completed, "Update completed successfully", "", 1.0, true},
    };
    EXPECT_EQ(Milestones(Events()), expected);
    // Download progress: within 0..1, rising, ending at the whole package.
    double last = -1;
    std::string lastKey;
    int progressEvents = 0;
    for (const auto& e : Events()) {
        if (e.message.rfind("Downloading (", 0) != 0) continue;
        ++progressEvents;
        // The comma operator resets tracking when the component changes, since each package's
        // progress starts again near zero.
        if (e.componentId != lastKey) last = -1, lastKey = e.componentId;
        EXPECT_GT(e.progress, last);
        EXPECT_LE(e.progress, 1.0);
        last = e.progress;
    }
    EXPECT_GT(progressEvents, 0);
    bool sawWhole = false;
    for (const auto& e : Events())
        sawWhole |= e.message == "Downloading (0.3/0.3 MB) (DLLS)" && e.progress == 1.0;
    EXPECT_TRUE(sawWhole);
}

TEST_F(UpdateManagerTest, FailedItemsLeaveNothingHalfInstalled) {
    struct Case {
        const char* what;
        std::function<void(korvalis::update::Component&)> spoil;
        std::string message;
    };
    // Archive with a member whose path climbs two levels up. The later checks require that nothing
    // lands outside the target.
    const std::string zipSlip = [&] {
        const fs::path zip = data.Root() / "slip.zip";
        korvalis::platform::fake::WriteTestZip(zip, {{"ok.txt", "ok"}, {"../../escaped.txt", "evil"}});
        return ReadAll(zip);
    }();
    // Each case spoils only the second item of a two-item plan, and the expected message is both
    // the result text and the final event.
    const std::vector<Case> cases = {
        {"wrong digest", [](auto& c) { c.set_sha256(std::string(32, '\x01')); },
         "SHA256 mismatch for component DLLS"},
        {"missing digest", [](auto& c) { c.clear_sha256(); }, "SHA256 mismatch for component DLLS"},
        {"short digest", [](auto& c) { c.set_sha256(c.sha256().substr(1)); },
         "SHA256 mismatch for component DLLS"},
        {"larger than declared", [](auto& c) { c.set_size(100); }, "Package not found for component DLLS"},
        {"package missing", [](auto& c) { c.set_package_url("nothere.so"); },
         "Package not found for component DLLS"},
        {"plain http elsewhere", [](auto& c) { c.set_package_url("http://updates.example/lib.so"); },
         "Package not found for component DLLS"},
        {"relative target outside", [](auto& c) { c.mutable_install()->set_target("../../evil.so"); },
         "Install target outside the install root for component DLLS"},
        {"absolute target outside", [](auto& c) { c.mutable_install()->set_target("/etc/evil.so"); },
         "Install target outside the install root for component DLLS"},
        {"empty target", [](auto& c) { c.mutable_install()->set_target(""); },
         "Install target missing for component DLLS"},
        {"install type in capitals", [](auto& c) { c.mutable_install()->set_type("Replace"); },
         "Unsupported install type 'Replace' for component DLLS"},
        {"foreign service", [](auto& c) { c.mutable_install()->add_stop_services("sshd"); },
         "Service sshd of component DLLS is not a service of this product"},
        {"zip-slip package",
         [&](auto& c) { c = Component(DLLS, "2.0.0", "slip.zip", zipSlip, "bin/lib", "unzip-replace"); },
         "Failed to apply payload for component DLLS"},
    };
    // With 16 bytes of slack, the "larger than declared" case (size 100, body 5000 bytes) exceeds
    // the limit, and the fetch is reported as "Package not found".
    options.packageSizeSlack = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds the install tree, clears the recorded events and drops the previous
        // manager, so Manager() starts fresh.
        fs::remove_all(installRoot);
        WriteAll(exeDir / "lib.so", "old");
        WriteAll(exeDir / "lib" / "keep.txt", "old folder");
        {
            std::lock_guard lock(eventMutex);
            events.clear();
        }
        manager.reset();
        // The good item comes first, so some failures happen after it was handled. The folder
        // check below therefore allows ui.html and its backup.
        auto good = Component(UI, "1.0.0", "ui.html", "ui", "bin/ui.html");
        auto bad = Component(DLLS, "2.0.0", "lib.so", std::string(5000, 'n'), "bin/lib.so");
        c.spoil(bad);
        auto result = Manager().ApplyUpdates(PlanOf({good, bad}), UpdateTrigger::Automatic);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(ReadAll(exeDir / "lib.so"), "old");
        EXPECT_EQ(ReadAll(exeDir / "lib" / "keep.txt"), "old folder");
        EXPECT_FALSE(fs::exists(exeDir / "lib.so.bak"));
        EXPECT_FALSE(fs::exists(installRoot / "escaped.txt"));
        EXPECT_FALSE(fs::exists(data.Root() / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/etc/evil.so"));
        InstalledVersions v;
        ASSERT_TRUE(ReadInstalledVersions(v));
        // The failed run must record no version at all, not even for the good item.
        EXPECT_TRUE(v.versions.empty());
        // Only the old files (and, for late failures, the first item) are in the folder.
        for (const auto& e : fs::directory_iterator(exeDir)) {
            const auto name = e.path().filename().string();
            EXPECT_TRUE(name == "lib.so" || name == "lib" || name == "ui.html" || name == "ui.html.bak")
                << name;
        }
        auto ev = Events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().stage, UpdateStage::failed);
        EXPECT_EQ(ev.back().message, c.message);
        EXPECT_TRUE(ev.back().terminal);
        // Failure events are terminal and carry progress 0.0.
        EXPECT_EQ(ev.back().progress, 0.0);
        EXPECT_FALSE(Manager().IsApplyInProgress());
    }
}

TEST_F(UpdateManagerTest, OwnStopHoldsEventsBackAndAlwaysReleasesThem) {
    WriteAll(exeDir / "lib.so", "old");
    auto dlls = Component(DLLS, "2.0.0", "lib.so", "new", "bin/lib.so");
    dlls.mutable_install()->add_stop_services("KorvalisLHMService");
    // With failing queries the stop step fails. Events raised inside that stop are held back, but
    // the failure must still reach listeners.
    services.failQueries = true;
    auto result = Manager().ApplyUpdates(PlanOf({dlls}), UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Failed to stop services for DLLS");
    // The failure is reported even though it happened inside the manager's own stop.
    auto ev = Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().message, "Failed to stop services for DLLS");
    EXPECT_TRUE(ev.back().terminal);
    EXPECT_EQ(ReadAll(exeDir / "lib.so"), "old");
    // Later events flow again.
    Manager().CheckForUpdates();
    // The feed has no manifest, so the check emits its failure, which shows that delivery resumed
    // after the held-back stop.
    EXPECT_EQ(Events().back().message, "Failed to load update manifest");
}

TEST_F(UpdateManagerTest, ASecondApplyIsRefusedWhileOneRuns) {
    WriteAll(exeDir / "lib.so", "old");
    auto dlls = Component(DLLS, "2.0.0", "lib.so", "new", "bin/lib.so");
    auto service = Component(SERVICE, "2.0.0", "svc.bin", "svc", "bin/KorvalisService");
    // The same re-entry check runs for a plain library plan and for a SERVICE component plan.
    for (const auto& plan : {PlanOf({dlls}), PlanOf({service})}) {
        manager.reset();
        std::optional<UpdateResult> second;
        bool inProgress = false;
        Manager().AddEventListener([&](const UpdateEvent&) {
            // Once second is set, later events do nothing, so the listener re-enters ApplyUpdates
            // only once.
            if (second) return;
            inProgress = Manager().IsApplyInProgress();
            second = Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
        });
        Manager().ApplyUpdates(plan, UpdateTrigger::Manual);
        ASSERT_TRUE(second);
        EXPECT_TRUE(inProgress);
        EXPECT_FALSE(second->success);
        EXPECT_EQ(second->message, "Another update is already running");
        EXPECT_FALSE(Manager().IsApplyInProgress());
    }
    EXPECT_TRUE(log.Contains("Another update is already running"));
    // An empty plan is answered without applying anything.
    EXPECT_EQ(Manager().ApplyUpdates(UpdatePlan{}, UpdateTrigger::Manual).message, "No updates required");
}

TEST_F(UpdateManagerTest, HeartbeatsSurviveThrowingListeners) {
    options.heartbeatPeriod = std::chrono::milliseconds(1);
    std::mutex m;
    int beats = 0;
    std::vector<UpdateEvent> beatEvents;
    // The service stays pending until two heartbeats went out (or a generous deadline passed).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The service stays pending until two heartbeats were delivered or the deadline passed, so the
    // wait has to emit heartbeats to finish.
    services.holdPending = [&] {
        std::lock_guard lock(m);
        return beats < 2 && std::chrono::steady_clock::now() < deadline;
    };
    services.services["KorvalisLHMService"].state = korvalis::platform::ServiceState::Running;
    // This listener throws on every event, yet both helpers must still succeed. Heartbeat delivery
    // therefore must not pass listener exceptions on, unlike CheckForUpdates in the first test.
    Manager().AddEventListener([&](const UpdateEvent& e) -> void {
        {
            std::lock_guard lock(m);
            ++beats;
            beatEvents.push_back(e);
        }
        throw std::runtime_error("listener failure");
    });
    // An empty name in the list must not make the stop fail.
    EXPECT_TRUE(
        Manager().StopServicesWithHeartbeat({"", "KorvalisLHMService"}, std::chrono::seconds(20), "UI"));
    {
        std::lock_guard lock(m);
        // Resetting the count makes the start wait for two fresh heartbeats too.
        beats = 0;
    }
    EXPECT_TRUE(Manager().StartServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(20), "UI"));
    std::lock_guard lock(m);
    ASSERT_GE(beatEvents.size(), 4u);
    EXPECT_EQ(beatEvents.front().stage, UpdateStage::stoppingServices);
    EXPECT_EQ(beatEvents.front().message, "Stopping service KorvalisLHMService (UI)");
    // Stop heartbeats use progress 0.25 and restart heartbeats 0.9.
    EXPECT_EQ(beatEvents.front().progress, 0.25);
    EXPECT_EQ(beatEvents.back().stage, UpdateStage::restartingServices);
    EXPECT_EQ(beatEvents.back().message, "Restarting service KorvalisLHMService (UI)");
    EXPECT_EQ(beatEvents.back().progress, 0.9);
}

TEST_F(UpdateManagerTest, ServiceOperationsOutcomes) {
    using korvalis::platform::ServiceState;
    services.services["KorvalisLHMService"].state = ServiceState::Stopped;
    UpdateManager& m = Manager();
    // Already stopped: no stop request. Missing service: treated as stopped / skipped.
    EXPECT_TRUE(m.StopServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(1), ""));
    EXPECT_TRUE(m.StopServicesWithHeartbeat({"KorvalisService"}, std::chrono::seconds(1), ""));
    EXPECT_TRUE(m.StartServicesWithHeartbeat({"KorvalisService"}, std::chrono::seconds(1), ""));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"query KorvalisLHMService", "query KorvalisService",
                                                        "query KorvalisService"}));
    EXPECT_TRUE(log.Contains("Service KorvalisService does not exist; treating as stopped"));
    EXPECT_TRUE(log.Contains("Service KorvalisService does not exist; skipping start"));
    // Never reaching the state within the limit fails; a foreign name is never touched.
    services.services["KorvalisLHMService"].state = ServiceState::Running;
    services.holdPending = [] { return true; };
    // The service stays pending past the 20 ms limit, so the stop fails and is logged.
    EXPECT_FALSE(m.StopServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::milliseconds(20), ""));
    EXPECT_TRUE(log.Contains("Service KorvalisLHMService did not stop as requested"));
    services.calls.clear();
    // A foreign name fails the whole call before any query, even for the product's own service in
    // the same list.
    EXPECT_FALSE(m.StopServicesWithHeartbeat({"sshd", "KorvalisLHMService"}, std::chrono::seconds(1), ""));
    EXPECT_FALSE(m.StartServicesWithHeartbeat({"getty@tty1"}, std::chrono::seconds(1), ""));
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(UpdateManagerTest, DownloadProgressEventsAndThrowingListeners) {
    korvalis::update::Component ui;
    ui.set_name(korvalis::update::UI);
    UpdateManager& m = Manager();
    m.AddEventListener([](const UpdateEvent&) -> void { throw std::runtime_error("listener"); });
    // 3145728 / 10485760 gives progress 0.3 and "3.0/10.0 MB". A total of 0 gives the sizeless
    // text and progress 0.0. The throwing listener must not break either call.
    m.ReportDownloadProgress(ui, 3145728, 10485760);
    m.ReportDownloadProgress(ui, 4096, 0);
    auto ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].stage, UpdateStage::downloading);
    EXPECT_EQ(ev[0].message, "Downloading (3.0/10.0 MB) (UI)");
    EXPECT_EQ(ev[0].componentId, "UI");
    EXPECT_DOUBLE_EQ(ev[0].progress, 0.3);
    EXPECT_EQ(ev[1].message, "Downloading... (UI)");
    EXPECT_EQ(ev[1].progress, 0.0);
    // A whole package download goes on while the listener throws on every event.
    auto c = Component(korvalis::update::DLLS, "1.0.0", "p.bin", std::string(200000, 'p'), "bin/p.bin");
    std::filesystem::path local;
    // Downloads the 200000-byte package into the local path it reports, with the listener throwing
    // on every event, then checks its digest.
    ASSERT_TRUE(m.EnsureLocalPackage(c, local));
    EXPECT_EQ(test_support::ReadAll(local).size(), 200000u);
    EXPECT_TRUE(m.ValidateSha256(c, local));
}

TEST_F(UpdateManagerTest, APackageAnnouncedAboveTheCapIsRefusedFromItsHeader) {
    // The cap is 1 << 20 = 1048576 bytes, the number in the expected log line.
    options.packageMaxBytes = 1 << 20;
    // The manifest gives no size, the feed announces 10 GB and starts sending.
    auto c = Component(korvalis::update::DLLS, "2.0.0", "huge.bin", "unused", "bin/huge.bin");
    c.clear_size();
    {
        std::lock_guard lock(feedMutex);
        // rawFeed sends these bytes as the response. The header announces 10737418240 bytes while
        // only 65536 follow, so the refusal must come from the header, before any progress event.
        rawFeed["/feed/huge.bin"] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10737418240\r\n"
            "Connection: close\r\n\r\n" +
            std::string(65536, 'h');
    }
    std::filesystem::path local;
    EXPECT_FALSE(Manager().EnsureLocalPackage(c, local));
    EXPECT_TRUE(log.Contains("response announced a body larger than 1048576 bytes"));
    for (const auto& e : Events())
        EXPECT_EQ(e.message.rfind("Downloading (", 0), std::string::npos) << e.message;
    // The error_code overload lets a missing cache folder end the loop without throwing; any entry
    // found is a failure.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Manager().UpdatesDirectory() / "cache", ec))
        ADD_FAILURE() << "left in the cache: " << entry.path();
}

}  // namespace
}  // namespace Korvalis
