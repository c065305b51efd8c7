// Fakes for the software monitor tests: a scripted package database, a settable clock, a
// memory load source and a recording proposal sink.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "software_monitor.h"

namespace Korvalis::SystemMonitoring::testing {

using Package = korvalis::platform::InstalledPackage;

// Builds a package with a fixed maintainer text; `kib` defaults to 0, so tests that do not care
// about size get a zero installed size.
inline Package Pkg(const std::string& name, const std::string& version, std::uint64_t kib = 0) {
    Package p;
    p.name = name;
    p.version = version;
    p.maintainer = "Team <t@example.org>";
    p.installed_size_kib = kib;
    return p;
}

// Each List() answers the next scripted reading; the last one repeats. nullopt = unreadable.
class ScriptedSource : public korvalis::platform::InstalledSoftware {
  public:
    using Reading = std::optional<std::vector<Package>>;
    void Push(Reading r) {
        std::lock_guard lock(m_);
        readings_.push_back(std::move(r));
    }
    // An empty script answers an empty list (readable, no packages), not nullopt. The front
    // reading is copied and popped only while more than one remains, so the last reading repeats
    // on every later call. A nullopt reading also fills `error` when one is passed, and every call
    // counts in Calls(), including calls against an empty script.
    std::optional<std::vector<Package>> List(std::string* error) override {
        std::lock_guard lock(m_);
        ++calls_;
        if (readings_.empty()) return std::vector<Package>{};
        Reading r = readings_.front();
        if (readings_.size() > 1) readings_.pop_front();
        if (!r && error) *error = "status: Permission denied";
        return r;
    }
    int Calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

  private:
    std::mutex m_;
    std::deque<Reading> readings_;
    int calls_ = 0;
};

struct FakeClock {
    // Starts at a fixed millisecond count. The count is atomic, so the test thread can Advance it
    // while monitor threads call Now().
    std::atomic<std::int64_t> ms{1'700'000'000'000};
    std::chrono::system_clock::time_point Now() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
    }
    void Advance(std::chrono::milliseconds d) { ms += d.count(); }
};

struct FakeMemory {
    std::atomic<int> load{40};  // < 0: unreadable
    // A negative load reads as unreadable (nullopt); any other value is returned as a double, so
    // 40 reads as 40.0.
    std::optional<double> Read() const {
        int v = load.load();
        if (v < 0) return std::nullopt;
        return static_cast<double>(v);
    }
};

class RecordingSink : public ISoftwareProposalSink {
  public:
    void SubmitProposal(const CHE::ProposedEvent& p) override {
        std::lock_guard lock(m_);
        // A proposal whose component_id equals `throw_for` throws before it is recorded, so it
        // never appears in Proposals(); other proposals are still recorded.
        if (throw_for == p.component_id) throw std::runtime_error("engine busy");
        proposals_.push_back(p);
    }
    // Returns a copy taken under the lock, so a test can inspect it while worker threads keep
    // submitting.
    std::vector<CHE::ProposedEvent> Proposals() {
        std::lock_guard lock(m_);
        return proposals_;
    }
    std::string throw_for;

  private:
    std::mutex m_;
    std::vector<CHE::ProposedEvent> proposals_;
};

// Options wired to the fakes; the impact wait is long unless a test shortens it.
struct Fakes {
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<ImpactWorkers> workers = std::make_unique<ImpactWorkers>();

    // The lambdas capture copies of the shared pointers, so the clock and memory fakes stay alive
    // as long as the options do. The workers are passed as a raw pointer into this struct's
    // unique_ptr, so this Fakes object must outlive any monitor built from the options.
    SoftwareMonitorOptions Options(std::chrono::steady_clock::duration impact_wait = std::chrono::hours(1)) {
        SoftwareMonitorOptions o;
        o.source = source;
        auto c = clock;
        o.now = [c] { return c->Now(); };
        auto m = memory;
        o.memory_load = [m] { return m->Read(); };
        o.impact_wait = impact_wait;
        o.impact_workers = workers.get();
        o.proposal_sink = sink;
        return o;
    }
};

}  // namespace Korvalis::SystemMonitoring::testing
