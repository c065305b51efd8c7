/*
 * Tests the adapter against a real UpdateManager from UpdateManagerFixture, using the fixture's
 * feed map, HTTP server, install root and executable folder. Adapter() builds the adapter lazily
 * on first use, after a test has finished adjusting sources, and registers a listener that records
 * every event under a lock, since events may arrive from other threads. TearDown destroys the
 * adapter before the fixture so the adapter's manager listeners are removed while the manager
 * still exists. Further tests check version detection and smartctl line parsing on their own, and
 * the manager's install root on its own.
 */
#include "update_service_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/update_test_fixture.h"

namespace Korvalis::Service {
namespace {

namespace fs = std::filesystem;
using korvalis::service::UpdateEventInfo;
using korvalis::update::LHM;
using korvalis::update::SERVICE;
using korvalis::update::SMARTCTL;
using korvalis::update::UI;
using korvalis::update::UPDATER;
using test_support::WriteAll;

class UpdateServiceAdapterTest : public test_support::UpdateManagerFixture {
  protected:
    UpdateServiceAdapter& Adapter() {
        if (!adapter) {
            // program_dir points at the fixture's exeDir, so detection looks at the files a test
            // writes there.
            sources.program_version = "1.0.0.0";
            sources.program_dir = exeDir;
            adapter = std::make_unique<UpdateServiceAdapter>(Manager(), sources);
            // The recording listener is added first, so it hears every event; its id is kept for
            // the removal checks.
            listener_id = adapter->AddEventListener([this](const UpdateEventInfo& e) {
                std::lock_guard lock(seen_mutex);
                seen.push_back(e);
            });
        }
        return *adapter;
    }
    std::vector<UpdateEventInfo> Seen() {
        std::lock_guard lock(seen_mutex);
        return seen;
    }
    void TearDown() override {
        adapter.reset();
        UpdateManagerFixture::TearDown();
    }

    ComponentSources sources;
    std::unique_ptr<UpdateServiceAdapter> adapter;
    std::uint64_t listener_id = 0;
    std::mutex seen_mutex;
    std::vector<UpdateEventInfo> seen;
};

TEST_F(UpdateServiceAdapterTest, ChecksReachTheRoutesAsPlansAndEvents) {
    auto ui = Component(UI, "2.1.0+7", "ui.zip", "zip bytes", "ui", "unzip-replace");
    ui.mutable_install()->set_reload_ui(true);
    ui.set_id("ui-bundle");
    auto bare = Component(SMARTCTL, "7.4", "smartctl", "exe", "bin/smartctl");
    // Without an install record, the smartctl item must still reach the routes, with
    // has_install_info false.
    bare.clear_install();
    Publish({ui, bare});
    // The recorded 2.0.0 must appear as the UI item's installed_version, while smartctl, which has
    // no record, gets an empty one.
    ASSERT_TRUE(WriteInstalledVersion(UI, "2.0.0"));

    const auto before = std::chrono::system_clock::now();
    EXPECT_FALSE(Adapter().GetLastPlan().feed_read);  // nothing read yet: no version is known latest
    std::string failure = "stale";
    auto plan = Adapter().CheckForUpdates(failure);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(failure.empty());
    EXPECT_TRUE(plan->feed_read);
    EXPECT_EQ(plan->channel, "stable");
    EXPECT_EQ(plan->timestamp_unix, 1700000000);
    ASSERT_EQ(plan->items.size(), 2u);
    // Component numbers as the routes see them: UI is 4 and SMARTCTL is 6, the same numbers as in
    // the installed-versions test's expected map.
    EXPECT_EQ(plan->items[0].component, 4);
    EXPECT_EQ(plan->items[0].version, "2.1.0+7");
    EXPECT_EQ(plan->items[0].package_url, "ui.zip");
    EXPECT_TRUE(plan->items[0].has_install_info);
    EXPECT_EQ(plan->items[0].install_type, "unzip-replace");
    EXPECT_TRUE(plan->items[0].reload_ui);
    EXPECT_EQ(plan->items[0].installed_version, "2.0.0");
    EXPECT_EQ(plan->items[1].component, 6);
    EXPECT_FALSE(plan->items[1].has_install_info);
    EXPECT_EQ(plan->items[1].installed_version, "");
    EXPECT_EQ(Adapter().GetLastPlan().items.size(), 2u);
    EXPECT_TRUE(Adapter().GetLastPlan().feed_read);

    auto ev = Seen();
    // The check sends exactly one event, stage 1 "Updates available", and that event is not
    // terminal.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].stage, 1);
    EXPECT_EQ(ev[0].message, "Updates available");
    EXPECT_FALSE(ev[0].terminal);
    // 100 ns ticks since 1970.
    const auto at =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ev[0].timestamp * 100)));
    // Ticks drop everything below 100 ns, so the decoded time can fall slightly before the reading
    // taken before the check; one microsecond of slack covers that.
    EXPECT_GE(at + std::chrono::microseconds(1), before);
    EXPECT_LE(at, std::chrono::system_clock::now());

    // A removed route listener hears nothing more; removing it twice is harmless.
    Adapter().RemoveEventListener(listener_id);
    Adapter().RemoveEventListener(listener_id);
    Adapter().CheckForUpdates(failure);
    EXPECT_EQ(Seen().size(), 1u);
}

// A check that could not read its feed says why and reaches the listeners as a failure; without a
// feed nothing was checked, so the listeners hear nothing and only the caller learns why.
TEST_F(UpdateServiceAdapterTest, FailedChecksSayWhyAndReachTheListeners) {
    struct Case {
        const char* name;
        bool feed;
        std::string manifest;  // empty: the feed answers 404
        std::string failure;
    };
    const Case cases[] = {
        {"no feed", false, "", "no update feed configured"},
        {"garbage", true, std::string("\xff\xff\xff\xff garbage", 13), "Failed to parse manifest protobuf"},
        {"missing", true, "", "Remote manifest not available (no update feed reachable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The server's handler reads the feed map, so it is changed only under feedMutex;
            // clearing it first keeps one case's manifest from leaking into the next.
            std::lock_guard lock(feedMutex);
            feed.clear();
            if (!c.manifest.empty()) feed["/feed/manifest.pb"] = c.manifest;
        }
        if (c.feed) {
            ::setenv("KORVALIS_FEED_ROOT", (server.Origin() + "/feed").c_str(), 1);
        } else {
            ::unsetenv("KORVALIS_FEED_ROOT");
        }
        // Both counts are taken before each check because requests and recorded events pile up
        // across cases; each case compares against its own baseline.
        const std::size_t requests = server.Requests().size();
        const std::size_t events = Seen().size();
        std::string failure;
        EXPECT_FALSE(Adapter().CheckForUpdates(failure));
        EXPECT_EQ(failure, c.failure);
        if (!c.feed) {
            EXPECT_EQ(server.Requests().size(), requests);  // nothing fetched
        }
        auto ev = Seen();
        if (!c.feed) {
            EXPECT_EQ(ev.size(), events);
            // Without a feed nothing was read, so the plan still says no feed has been read, while
            // the caller alone learns why.
            EXPECT_FALSE(Adapter().GetLastPlan().feed_read);
            continue;
        }
        ASSERT_EQ(ev.size(), events + 1);
        // Stage 8 is the failed stage; a check that reached a feed but got no usable manifest ends
        // with this terminal event.
        EXPECT_EQ(ev.back().stage, 8);
        EXPECT_TRUE(ev.back().terminal);
    }
}

TEST_F(UpdateServiceAdapterTest, ApplyEndsWithOneTerminalEvent) {
    // In process: the manager's own "completed" event is the only terminal one.
    Publish({Component(UI, "3.0.0", "tool.bin", "new tool", "bin/tool.bin")});
    std::string failure;
    ASSERT_TRUE(Adapter().CheckForUpdates(failure));
    // The server's listener looks up the applied plan on "completed" to reload the web UI.
    std::vector<int> completed_plan;
    // This listener calls GetLastPlan from inside event delivery. The answer comes from applying_,
    // so it still lists UI (4), even though that item counts as installed by then.
    Adapter().AddEventListener([&](const UpdateEventInfo& e) {
        // Stage 7 is the completed stage.
        if (e.stage != 7) return;
        for (const auto& item : Adapter().GetLastPlan().items) completed_plan.push_back(item.component);
    });
    Adapter().ApplyUpdates({});
    EXPECT_EQ(completed_plan, std::vector<int>{4});
    EXPECT_EQ(test_support::ReadAll(installRoot / "bin" / "tool.bin"), "new tool");
    auto terminal = [&] {
        std::vector<UpdateEventInfo> out;
        for (const auto& e : Seen())
            if (e.terminal) out.push_back(e);
        return out;
    };
    ASSERT_EQ(terminal().size(), 1u);
    EXPECT_EQ(terminal()[0].stage, 7);
    // The manager records 3.0.0 for UI after the apply, and a recorded version wins over
    // detection.
    EXPECT_EQ(Adapter().GetInstalledVersions().versions.at(4), "3.0.0");
    // What was just installed is no longer offered, and is not installed a second time.
    EXPECT_TRUE(Adapter().GetLastPlan().items.empty());
    const std::size_t events = Seen().size();
    // The second apply finds an empty pending plan and returns without sending any event.
    Adapter().ApplyUpdates({});
    EXPECT_EQ(Seen().size(), events);

    // Handed off: the hand-off reports no failure event itself; the adapter sends one.
    Publish({Component(SERVICE, "9.0.0", "svc.bin", "service", "bin/KorvalisService")});
    ASSERT_TRUE(Adapter().CheckForUpdates(failure));
    const std::size_t before = terminal().size();
    // The SERVICE item goes through a hand-off that fails here with "Failed to start updater" and
    // no terminal event of its own. The one new terminal event is therefore the adapter's own
    // stage-8 event, and no service file is installed.
    Adapter().ApplyUpdates({});
    ASSERT_EQ(terminal().size(), before + 1);
    EXPECT_EQ(terminal().back().stage, 8);
    EXPECT_EQ(terminal().back().message, "Failed to start updater");
    EXPECT_FALSE(fs::exists(installRoot / "bin" / "KorvalisService"));

    // Once the service is stopping nothing goes out, not even that failure.
    Manager().SetShuttingDown();
    const std::size_t all = Seen().size();
    // The SERVICE item is still pending, yet no event reaches the listeners: DeliverOwn returns
    // early once the manager is shutting down.
    Adapter().ApplyUpdates({});
    EXPECT_EQ(Seen().size(), all);
}

TEST_F(UpdateServiceAdapterTest, StoppingTheServiceEndsARunningDownload) {
    // Packages answer only after half a minute; the stop must not wait for that.
    korvalis::platform::fake::LoopbackHttpServer slow([this](const korvalis::platform::fake::StubRequest& r) {
        korvalis::platform::fake::StubReply reply;
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path != "/feed/manifest.pb") reply.delay = std::chrono::seconds(30);
        std::lock_guard lock(feedMutex);
        auto it = feed.find(path);
        reply.raw = korvalis::platform::fake::MakeReply(it == feed.end() ? 404 : 200,
                                                        it == feed.end() ? "missing" : it->second);
        return reply;
    });
    ASSERT_TRUE(slow.Start());
    ::setenv("KORVALIS_FEED_ROOT", (slow.Origin() + "/feed").c_str(), 1);
    Publish({Component(UI, "3.0.0", "tool.bin", "new tool", "bin/tool.bin")});
    WriteAll(installRoot / "bin" / "tool.bin", "old tool");
    std::string failure;
    ASSERT_TRUE(Adapter().CheckForUpdates(failure)) << failure;

    // The apply runs on its own thread because it blocks on the delayed reply.
    std::thread apply([this] { Adapter().ApplyUpdates({}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for at most 10 seconds until the server has seen two requests, so the stop comes while
    // the apply is waiting on a delayed reply.
    while (slow.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(slow.Requests().size(), 2u);
    const auto stopped_at = std::chrono::steady_clock::now();
    Manager().SetShuttingDown();
    apply.join();
    // Stopping must end the apply long before the 30-second delay, and the old file must remain,
    // which shows nothing was installed.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
    EXPECT_EQ(test_support::ReadAll(installRoot / "bin" / "tool.bin"), "old tool");
    slow.Stop();
}

TEST_F(UpdateServiceAdapterTest, InstalledVersionsRecordedFirstThenWhatIsPresent) {
    fs::create_directories(exeDir / "LHM");
    WriteAll(exeDir / "LHM" / "KorvalisLHMService", "sidecar");
    // The UI is present only as an index.html in the folder that ui_dir returns.
    WriteAll(data.Root() / "ui" / "index.html", "<!doctype html>");
    sources.ui_dir = [this] { return data.Root() / "ui"; };
    sources.smartctl_version_line = [] {
        return std::optional<std::string>("smartctl 7.3 2022-02-28 r5338");
    };
    // LHM is recorded as 5.0.1, and DESKTOP is recorded with no file of it on disk: recorded
    // versions are listed as they are, and detection only fills the gaps.
    ASSERT_TRUE(WriteInstalledVersion(LHM, "5.0.1"));
    ASSERT_TRUE(WriteInstalledVersion(korvalis::update::DESKTOP, "4.4.4"));

    const auto v = Adapter().GetInstalledVersions().versions;
    const std::map<int, std::string> expected = {
        {1, "4.4.4"},    // recorded, though this machine shows nothing of it
        {2, "1.0.0.0"},  // the running program
        {3, "5.0.1"},    // recorded beats "Unknown"
        {4, "Unknown"},  // served but never recorded
        {6, "7.3"},
    };
    EXPECT_EQ(v, expected);
}

TEST(DetectInstalledComponents, WhatThisMachineShows) {
    test_support::TempProgramData data;
    const fs::path dir = data.Root() / "bin";
    const fs::path ui = data.Root() / "ui";
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        std::optional<std::string> smartctl;
        std::map<int, std::string> expected;
    };
    const Case cases[] = {
        {"nothing beside the service", {}, std::nullopt, {{SERVICE, "1.2.3.0"}}},
        {"sidecar beside the service",
         {dir / "KorvalisLHMService"},
         std::nullopt,
         {{SERVICE, "1.2.3.0"}, {LHM, "Unknown"}}},
        {"sidecar in its folder, updater, ui",
         {dir / "LHM" / "KorvalisLHMService", dir / "KorvalisUpdater", ui / "index.html"},
         std::nullopt,
         {{SERVICE, "1.2.3.0"}, {LHM, "Unknown"}, {UI, "Unknown"}, {UPDATER, "Unknown"}}},
        {"ui folder without a page", {ui / "assets" / "x.js"}, std::nullopt, {{SERVICE, "1.2.3.0"}}},
        {"smartctl present, not asked", {}, std::string(), {{SERVICE, "1.2.3.0"}, {SMARTCTL, "Unknown"}}},
        {"smartctl answering",
         {},
         std::string("smartctl 7.3 2022-02-28 r5338 [x86_64-linux] (local build)"),
         {{SERVICE, "1.2.3.0"}, {SMARTCTL, "7.3"}}},
    };
    // Each case clears and rebuilds the program and UI folders so that only its own files are
    // seen. The smartctl line is given directly, where an empty string means present but not
    // asked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::remove_all(ui);
        fs::create_directories(dir);
        for (const auto& f : c.files) WriteAll(f, "x");
        ComponentSources s;
        s.program_version = "1.2.3.0";
        s.program_dir = dir;
        s.ui_dir = [&] { return ui; };
        s.smartctl_version_line = [&] { return c.smartctl; };
        EXPECT_EQ(DetectInstalledComponents(s), c.expected);
    }
    // A program without a build stamp is still installed.
    ComponentSources bare;
    // Default sources have an empty program folder and empty callables, so the service is the only
    // entry, as "Unknown".
    EXPECT_EQ(DetectInstalledComponents(bare), (std::map<int, std::string>{{SERVICE, "Unknown"}}));
}

TEST(DetectInstalledComponents, SmartctlVersionLines) {
    // Each line tests one rule: a double space leaves an empty word, "release" does not start with
    // a digit, a quote fails the character check, forty digits exceed 32 characters, and a line
    // that does not start with "smartctl " is rejected.
    const std::pair<std::string, std::string> cases[] = {
        {"smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)", "7.3"},
        {"smartctl 7.4", "7.4"},
        {"smartctl 6.6-rc1 2017", "6.6-rc1"},
        {"smartctl", "Unknown"},
        {"smartctl  7.3", "Unknown"},
        {"smartctl release \x01\x02", "Unknown"},
        {"smartctl 7.3\"<b>", "Unknown"},
        {"smartctl " + std::string(40, '7'), "Unknown"},
        {"", "Unknown"},
        {"Usage: smartctl [options]", "Unknown"},
    };
    for (const auto& [line, version] : cases) EXPECT_EQ(SmartctlVersionOf(line), version) << line;
}

// Tests the manager directly: KORVALIS_INSTALL_ROOT is used only when it is absolute, and then in
// normal form with doubled slashes and ".." removed. Otherwise the root is the parent of the
// executable folder, /opt/korvalis for /opt/korvalis/bin.
TEST(UpdateInstallRoot, EnvironmentMovesItOnlyToAnAbsoluteFolder) {
    UpdateManagerOptions options;
    options.executableDirectory = "/opt/korvalis/bin";
    UpdateManager m(options);
    const struct {
        const char* value;  // nullptr: unset
        const char* root;
    } cases[] = {
        {nullptr, "/opt/korvalis"},
        {"", "/opt/korvalis"},
        {"relative/root", "/opt/korvalis"},
        {"/tmp/install//x/../root", "/tmp/install/root"},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("KORVALIS_INSTALL_ROOT", c.value, 1);
        } else {
            ::unsetenv("KORVALIS_INSTALL_ROOT");
        }
        EXPECT_EQ(m.InstallRootDirectory(), fs::path(c.root)) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("KORVALIS_INSTALL_ROOT");
}

}  // namespace
}  // namespace Korvalis::Service
