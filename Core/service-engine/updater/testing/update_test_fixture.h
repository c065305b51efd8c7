// Test fixture for the update manager: a loopback feed serving a manifest and packages built in
// the test, a temporary install root and data folder, a scripted service manager and an event
// recorder.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "platform/fake/loopback_http_server.h"
#include "platform/sha256.h"
#include "testing/temp_program_data.h"
#include "update_manager.h"

namespace Korvalis::test_support {

namespace fs = std::filesystem;

// Turns each pair of hex digits into one byte and ignores an odd trailing digit, so "abc" yields
// the single byte 0xab.
inline std::string HexToBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Services as a table; every call is recorded. Thread-safe (heartbeats run beside it).
class ScriptedServiceControl {
  public:
    struct Entry {
        korvalis::platform::ServiceState state = korvalis::platform::ServiceState::Running;
        int pendingQueries = 0;  // queries answering StopPending / StartPending before the change lands
    };
    std::mutex mutex;
    std::map<std::string, Entry> services;
    std::vector<std::string> calls;
    bool failQueries = false;
    std::function<bool()> holdPending;  // while it returns true, pending states stay pending

    std::unique_ptr<korvalis::platform::ServiceControl> Make();
};

// A ServiceControl that works on a shared ScriptedServiceControl. Every method takes its mutex and
// logs the call, so several views can read and change the same table.
class ScriptedControlView : public korvalis::platform::ServiceControl {
  public:
    explicit ScriptedControlView(ScriptedServiceControl& s) : s_(s) {}
    bool Install(const korvalis::platform::ServiceConfig&, int*) override { return false; }
    std::optional<korvalis::platform::ServiceQuery> Query(const std::string& name, int* error) override {
        std::lock_guard lock(s_.mutex);
        s_.calls.push_back("query " + name);
        // When failQueries is set, every query fails with error code 5 before the table is looked
        // at.
        if (s_.failQueries) return (*error = 5), std::nullopt;
        auto it = s_.services.find(name);
        if (it == s_.services.end())
            return (*error = korvalis::platform::kErrorServiceDoesNotExist), std::nullopt;
        auto& e = it->second;
        using korvalis::platform::ServiceState;
        if (e.state == ServiceState::StopPending || e.state == ServiceState::StartPending) {
            bool hold = s_.holdPending && s_.holdPending();
            // A pending state settles once the count is used up. With pendingQueries 2, the first
            // two queries report pending and the third reports the settled state. Because of
            // short-circuit evaluation, a hold does not use up the count.
            if (!hold && e.pendingQueries-- <= 0) {
                e.state =
                    e.state == ServiceState::StopPending ? ServiceState::Stopped : ServiceState::Running;
            }
        }
        korvalis::platform::ServiceQuery q;
        q.state = e.state;
        return q;
    }
    bool Start(const std::string& name, int* error) override {
        std::lock_guard lock(s_.mutex);
        s_.calls.push_back("start " + name);
        // Start and Stop never fail. They create an entry for an unknown name whose default
        // pendingQueries of 0 lets the next Query settle it at once.
        s_.services[name].state = korvalis::platform::ServiceState::StartPending;
        return true;
    }
    bool Stop(const std::string& name, int* error) override {
        std::lock_guard lock(s_.mutex);
        s_.calls.push_back("stop " + name);
        s_.services[name].state = korvalis::platform::ServiceState::StopPending;
        return true;
    }
    bool Uninstall(const std::string&, int*) override { return false; }
    std::string BackendName() const override { return "scripted"; }

  private:
    ScriptedServiceControl& s_;
};

// Each view refers back to this object, so it must outlive every control the factory returns.
inline std::unique_ptr<korvalis::platform::ServiceControl> ScriptedServiceControl::Make() {
    return std::make_unique<ScriptedControlView>(*this);
}

class UpdateManagerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        ::setenv("KORVALIS_FEED_ROOT", (server.Origin() + "/feed").c_str(), 1);
        fs::create_directories(exeDir);
        options.executableDirectory = exeDir;
        options.dataDirectory = data.Root() / "Korvalis";
        options.configuredFeedRoot = [] { return std::string(); };
        options.configuredChannel = [] { return std::string("stable"); };
        options.serviceControlFactory = [this] { return services.Make(); };
        // Polls of 1 ms keep the manager's status and heartbeat waits short in tests.
        options.statusPoll = std::chrono::milliseconds(1);
        options.heartbeatPoll = std::chrono::milliseconds(1);
    }
    void TearDown() override {
        // The manager is declared before the server, so by default it would be destroyed after it.
        // Resetting it here ends the manager while the server and the listener's target are still
        // alive.
        manager.reset();
        server.Stop();
        ::unsetenv("KORVALIS_FEED_ROOT");
    }

    // Builds the manager on first use from the current options. Changes a test makes to options
    // before this call take effect, and later changes do not.
    UpdateManager& Manager() {
        if (!manager) {
            manager = std::make_unique<UpdateManager>(options);
            // The listener appends under eventMutex, the same lock Events uses to copy the list.
            manager->AddEventListener([this](const UpdateEvent& e) {
                std::lock_guard lock(eventMutex);
                events.push_back(e);
            });
        }
        return *manager;
    }

    // A component whose package `name` with `content` is served by the feed.
    korvalis::update::Component Component(korvalis::update::ComponentName name, const std::string& version,
                                          const std::string& package, const std::string& content,
                                          const std::string& target, const std::string& type = "replace") {
        {
            // The server's handler reads feed on its own thread, so writes take feedMutex.
            std::lock_guard lock(feedMutex);
            feed["/feed/" + package] = content;
        }
        korvalis::update::Component c;
        c.set_name(name);
        c.set_version(version);
        c.set_package_url(package);
        // The manifest holds the raw digest, so the hex from Sha256Hex is turned back into bytes.
        c.set_sha256(HexToBytes(korvalis::platform::Sha256Hex(content)));
        c.set_size(content.size());
        c.mutable_install()->set_target(target);
        c.mutable_install()->set_type(type);
        return c;
    }

    // Replaces any earlier manifest, so the last Publish call decides what the feed serves.
    void Publish(const std::vector<korvalis::update::Component>& components,
                 const std::string& channel = "stable") {
        korvalis::update::Manifest m;
        m.set_channel(channel);
        m.set_timestamp_unix(1700000000);
        for (const auto& c : components) *m.add_components() = c;
        std::lock_guard lock(feedMutex);
        feed["/feed/manifest.pb"] = m.SerializeAsString();
    }

    UpdatePlan PlanOf(const std::vector<korvalis::update::Component>& components) {
        UpdatePlan plan;
        for (const auto& c : components) {
            UpdatePlanItem item;
            item.component = c;
            // packagePath is just the relative package name given to Component, not a downloaded
            // file.
            item.packagePath = c.package_url();
            plan.items.push_back(item);
        }
        return plan;
    }

    std::vector<UpdateEvent> Events() {
        std::lock_guard lock(eventMutex);
        return events;
    }

    // Members initialize in declaration order, so data must come first: installRoot and exeDir are
    // derived from data.Root().
    TempProgramData data;
    Korvalis::test_support::LogCapture log{"kv_upd_log_", "service_engine"};
    fs::path installRoot = data.Root() / "install";
    fs::path exeDir = installRoot / "bin";
    ScriptedServiceControl services;
    UpdateManagerOptions options;
    std::unique_ptr<UpdateManager> manager;

    std::mutex feedMutex;
    std::map<std::string, std::string> feed;
    std::map<std::string, std::string> rawFeed;  // whole answers, headers included
    std::mutex eventMutex;
    std::vector<UpdateEvent> events;
    korvalis::platform::fake::LoopbackHttpServer server{[this](
                                                            const korvalis::platform::fake::StubRequest& r) {
        korvalis::platform::fake::StubReply reply;
        // The query is dropped, so cache-busted requests such as "/feed/manifest.pb?t=..." still
        // match their key.
        const std::string path = r.target.substr(0, r.target.find('?'));
        std::lock_guard lock(feedMutex);
        // A rawFeed entry wins over feed, so a test can send a malformed or custom answer
        // verbatim.
        if (auto raw = rawFeed.find(path); raw != rawFeed.end()) {
            reply.raw = raw->second;
            return reply;
        }
        auto it = feed.find(path);
        // Any path the test has not stored gets a 404.
        reply.raw = it == feed.end()
                        ? korvalis::platform::fake::MakeReply(404, "missing", "text/plain")
                        : korvalis::platform::fake::MakeReply(200, it->second, "application/octet-stream");
        return reply;
    }};
};

}  // namespace Korvalis::test_support
