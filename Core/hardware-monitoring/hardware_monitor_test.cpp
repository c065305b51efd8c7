/*
 * Tests the hardware monitor facade over an Impl built from scripted fakes. The fake sidecar
 * client's results, blocking, throwing and dropped connections are driven through a shared
 * FakeControl; fake builders report which sensor set they received; fake process views return
 * tagged lists. Harness assembles the Options with short reconnect pauses and a fixture root, and
 * WaitUntil polls for conditions set by the background sidecar thread. Cases cover start status
 * and cancellation, one sensor set per cycle, sidecar failure and recovery, contained exceptions,
 * process views, an empty facade, /proc-based summaries and counters, concurrent use, and two live
 * runs of the real sidecar program.
 */
#include "Core/hardware-monitoring/hardware_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/shared-utils/log_capture_for_tests.h"
#include "Core/shared-utils/logger.h"
#include "platform/fake/fake_vendor_sensors.h"

using namespace std::chrono_literals;
using namespace korvalis::hardware;
namespace fs = std::filesystem;

namespace {

// Directory of fixture trees passed to the monitor as its root.
const fs::path kFixtures = fs::path(KORVALIS_FIXTURES_DIR);

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // Busy-polls with yield until the predicate holds; returns false once the limit passes, so an
    // ASSERT fails instead of the test hanging.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A sidecar client whose behaviour the test scripts. Shared state lives in a control block the
// test keeps after the Impl takes the client.
struct FakeControl {
    std::atomic<bool> initialize_result{true};
    std::atomic<bool> initialize_blocks{false};  // Initialize waits until Cancel
    std::atomic<bool> initialize_throws{false};
    std::atomic<bool> reconnect_result{true};
    std::atomic<bool> drop_next{false};   // the next exchange loses the connection
    std::atomic<bool> throw_next{false};  // the next exchange throws
    // Call counters the tests assert on.
    std::atomic<int> initialize_calls{0};
    std::atomic<int> reconnect_calls{0};
    std::atomic<int> exchanges{0};
    std::atomic<int> shutdowns{0};
    std::atomic<bool> cancelled{false};
    // Number of GetAllSensors calls in progress at once; overlap_seen is set when a call starts
    // while another is still inside.
    std::atomic<int> in_exchange{0};
    std::atomic<bool> overlap_seen{false};
};

class FakeWrapper final : public ILHMWrapper {
  public:
    explicit FakeWrapper(std::shared_ptr<FakeControl> c) : c_(std::move(c)) {}
    bool Initialize() override {
        ++c_->initialize_calls;
        // A throwing start exercises the catch in StartOrReconnect.
        if (c_->initialize_throws) throw std::runtime_error("launch exploded");
        if (c_->initialize_blocks) {
            // Blocks like a pending sidecar start until Cancel sets cancelled, then reports
            // failure.
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return c_->cancelled.load(); });
            return false;
        }
        connected_ = c_->initialize_result.load();
        return connected_;
    }
    void Shutdown() override {
        ++c_->shutdowns;
        connected_ = false;
    }
    void Update() override {}
    AllSensorData GetAllSensors() const override {
        // fetch_add returns the previous count, so nonzero means another exchange is already
        // inside.
        if (c_->in_exchange.fetch_add(1) != 0) c_->overlap_seen = true;
        ++c_->exchanges;
        AllSensorData d;
        // throw_next and drop_next are one-shot: exchange(false) consumes them.
        if (c_->throw_next.exchange(false)) {
            // Decremented before throwing so the in-progress count stays balanced.
            --c_->in_exchange;
            throw std::runtime_error("pipe exploded");
        }
        if (c_->drop_next.exchange(false)) {
            // A dropped exchange returns empty data and makes IsConnected false, which drives the
            // Impl's drop-and-reconnect path.
            connected_ = false;
        } else if (connected_) {
            LHMSensorData s;
            s.Type = "Temperature";
            s.Name = "System";
            // The value is the exchange number, so each cycle's set differs and a builder result
            // can be tied to one set.
            s.Value = c_->exchanges.load();
            s.Hardware = "Board";
            d.motherboard.push_back(s);
            d.cpu.push_back(s);
        }
        --c_->in_exchange;
        return d;
    }
    std::vector<LHMSensorData> GetCpuSensors() override { return {}; }
    std::vector<LHMSensorData> GetGpuSensors() override { return {}; }
    std::vector<LHMSensorData> GetMemorySensors() override { return {}; }
    std::vector<LHMSensorData> GetStorageSensors() override { return {}; }
    std::vector<LHMSensorData> GetMotherboardSensors() override { return {}; }
    // GetAllSensors is const yet changes connected_, hence the mutable atomic.
    bool IsConnected() const override { return connected_.load(); }
    bool Reconnect() override {
        ++c_->reconnect_calls;
        // Consults reconnect_result on every call, so a test can switch recovery on while the
        // retry loop runs.
        connected_ = c_->reconnect_result.load();
        return connected_;
    }
    void Cancel() override {
        // The flag is set before notifying, so a blocked Initialize sees it when its predicate is
        // checked.
        c_->cancelled = true;
        std::lock_guard lock(m_);
        cv_.notify_all();
    }

  private:
    std::shared_ptr<FakeControl> c_;
    mutable std::atomic<bool> connected_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

// Builders that only report which sensor set they were given.
class FakeInventory final : public IInventoryBuilders {
  public:
    CpuInfo BuildCpuInfo(const CpuCounterSample& counters, const SensorSnapshot& sensors) override {
        CpuInfo c;
        c.usage_percent = counters.total_usage;
        c.core_usages = counters.core_usages;
        c.cores = static_cast<std::int32_t>(counters.core_usages.size());
        // The temperature comes from the first CPU reading of the set; data_source is LHM only
        // when a set was passed.
        c.temperature = sensors && !sensors->cpu.empty() ? sensors->cpu[0].Value : 0.0;
        c.data_source = sensors ? DataSource::LHM : DataSource::Unknown;
        return c;
    }
    GpuInfo BuildGpuInfo(const SensorSnapshot& sensors) override {
        GpuInfo g;
        // The GPU name shows whether a sensor set was present.
        g.name = sensors ? "with sensors" : "GPU Not Detected";
        return g;
    }
    MemoryInfo BuildMemoryInfo(const SensorSnapshot&) override { return MemoryInfo{}; }
    std::vector<DiskInfo> BuildDiskInfo(const SensorSnapshot&) override { return {}; }
    std::vector<NetworkAdapterInfo> GetNetworkAdapters() override {
        NetworkAdapterInfo a;
        a.adapter_name = "eth0";
        return {a};
    }
    void Shutdown() override { ++shutdowns; }
    std::atomic<int> shutdowns{0};
};

class FakeProcesses final : public IProcessViews {
  public:
    // Names each entry with the tag and uses its index as pid, capped at 20: a count of 3 gives
    // pids 0, 1, 2 and a count of 30 gives 20 entries.
    static std::vector<ProcessInfo> View(const char* tag, std::size_t count) {
        std::vector<ProcessInfo> v;
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 20); ++i) {
            ProcessInfo p;
            p.name = tag;
            p.pid = static_cast<std::uint32_t>(i);
            v.push_back(p);
        }
        return v;
    }
    void Update() override {
        // Setting fail makes sampling throw.
        if (fail) throw std::runtime_error("sampling failed");
        ++updates;
    }
    std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t n) const override { return View("cpu", n); }
    std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t n) const override { return View("memory", n); }
    std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t n) const override { return View("gpu", n); }
    std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t n) const override { return View("disk", n); }
    std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t n) const override {
        return View("network", n);
    }
    void Shutdown() override {}
    std::atomic<bool> fail{false};
    std::atomic<int> updates{0};
};

// Builds a monitor over the fakes; set `control` flags before Start.
struct Harness {
    // Shared with the fake client, so the test can change its behaviour after the Impl owns the
    // client.
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
    // Set when the Impl constructor runs the process factory; the Impl owns the object.
    FakeProcesses* processes = nullptr;
    bool with_processes = true;
    fs::path root = kFixtures / "sysfs/desktop";
    // Board identity cache whose source returns an empty BoardInfo.
    BoardIdentityCache board{[] { return korvalis::platform::BoardInfo{}; }};
    std::unique_ptr<HardwareMonitor> monitor;

    HardwareMonitor& Start() {
        // Built from scratch rather than from Defaults, so every part is a fake.
        HardwareMonitor::Impl::Options o;
        o.root = root;
        o.board_cache = &board;
        // The factory captures its own copy of the shared control block.
        auto control_copy = control;
        o.wrapper_factory = [control_copy] { return std::make_unique<FakeWrapper>(control_copy); };
        o.inventory_factory = [] { return std::make_unique<FakeInventory>(); };
        if (with_processes) {
            // Captures the harness to record the created views.
            o.process_factory = [this] {
                auto p = std::make_unique<FakeProcesses>();
                processes = p.get();
                return p;
            };
        }
        o.vendor_factory = [] {
            auto v = std::make_unique<korvalis::platform::FakeVendorSensorProvider>();
            // The vendor provider reports itself unavailable.
            v->available = false;
            return v;
        };
        // Short pauses keep retries fast: 10, 20, 40, then 40 ms.
        o.reconnect_initial = 10ms;
        o.reconnect_max = 40ms;
        monitor = std::make_unique<HardwareMonitor>(std::make_unique<HardwareMonitor::Impl>(std::move(o)));
        return *monitor;
    }
    bool WaitReady() {
        return WaitUntil([&] { return monitor->GetLHMStatus().ready; });
    }
};

}  // namespace

namespace {

struct LogCapture : Korvalis::test_support::LogCapture {
    LogCapture() : Korvalis::test_support::LogCapture("khwlog_") {}
};

}  // namespace

TEST(HardwareMonitorTest, StatusWhileStartingAndAQuickStopOfAPendingStart) {
    Harness h;
    h.control->initialize_blocks = true;
    HardwareMonitor& m = h.Start();
    // Waiting for the first Initialize call means the sidecar thread is blocked inside its first
    // start.
    ASSERT_TRUE(WaitUntil([&] { return h.control->initialize_calls.load() == 1; }));
    LHMStatus s = m.GetLHMStatus();
    EXPECT_TRUE(s.initializing);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.message, "LibreHardwareMonitor initializing...");
    // lhm_ready is still false, so the cycle makes no exchange and publishes no set.
    m.StartSensorCycle();
    EXPECT_EQ(h.control->exchanges.load(), 0);
    EXPECT_EQ(m.GetSensorSnapshot(), nullptr);

    // Destroying the monitor cancels the start and joins its thread; it does not wait it out.
    auto start = std::chrono::steady_clock::now();
    // The destructor calls Cancel, which releases the blocked Initialize, then joins the thread
    // and shuts the client down once.
    h.monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(h.control->cancelled.load());
    EXPECT_EQ(h.control->shutdowns.load(), 1);
}

TEST(HardwareMonitorTest, EveryBuilderOfACycleReadsTheSameSensorSet) {
    LogCapture log;
    Harness h;
    HardwareMonitor& m = h.Start();
    ASSERT_TRUE(h.WaitReady());
    EXPECT_EQ(m.GetLHMStatus().message, "LibreHardwareMonitor ready");
    m.StartSensorCycle();
    SensorSnapshot first = m.GetSensorSnapshot();
    ASSERT_NE(first, nullptr);
    // Within one cycle, every reader gets the same pointer.
    EXPECT_EQ(m.GetSensorSnapshot(), first);
    // The builder's temperature equals the set's first CPU reading, tying the builder to that
    // exact set.
    EXPECT_DOUBLE_EQ(m.GetCpuInfo().temperature, first->cpu[0].Value);
    EXPECT_EQ(m.GetGpuInfo().name, "with sensors");
    // One temperature sensor, matching the fake's single motherboard reading.
    EXPECT_EQ(m.GetMotherboardInfo().temperature_sensors.size(), 1u);
    m.StartSensorCycle();
    // A new cycle publishes a new set, while the first one, still held here, keeps its one CPU
    // reading.
    EXPECT_NE(m.GetSensorSnapshot(), first);
    EXPECT_EQ(first->cpu.size(), 1u);  // a set in use stays intact
    // Two cycles log each marker twice, once per fetch.
    EXPECT_EQ(log.Count("[LHM CALL #"), 2u);
    EXPECT_EQ(log.Count("[SENSOR CYCLE] Fetched fresh data ONCE for distribution"), 2u);
}

TEST(HardwareMonitorTest, FailedStartRunsWithoutSidecarUntilItComesBack) {
    LogCapture log;
    Harness h;
    // Both start paths fail, so the thread stays in its retry loop.
    h.control->initialize_result = false;
    h.control->reconnect_result = false;
    HardwareMonitor& m = h.Start();
    ASSERT_TRUE(WaitUntil([&] { return !m.GetLHMStatus().initializing; }));
    EXPECT_EQ(m.GetLHMStatus().message, "LibreHardwareMonitor not available (PDH fallback active)");
    m.StartSensorCycle();
    EXPECT_EQ(log.Count("[LHM CALL #"), 0u);
    // With no sensor set, the fake builder reports Unknown.
    EXPECT_EQ(m.GetCpuInfo().data_source, DataSource::Unknown);
    EXPECT_TRUE(log.Contains("[LHM] LHM initialization failed - running with PDH only"));

    // Two or more Reconnect calls show the retry loop running with pauses; switching the result on
    // then lets it recover.
    ASSERT_TRUE(WaitUntil([&] { return h.control->reconnect_calls.load() >= 2; }));  // retried with pauses
    h.control->reconnect_result = true;
    ASSERT_TRUE(h.WaitReady());
    m.StartSensorCycle();
    EXPECT_NE(m.GetSensorSnapshot(), nullptr);
    EXPECT_EQ(m.GetCpuInfo().data_source, DataSource::LHM);
}

TEST(HardwareMonitorTest, LostConnectionDropsTheSensorsAndReconnects) {
    LogCapture log;
    Harness h;
    HardwareMonitor& m = h.Start();
    ASSERT_TRUE(h.WaitReady());
    m.StartSensorCycle();
    ASSERT_NE(m.GetSensorSnapshot(), nullptr);

    // The next exchange reports the connection lost, so FetchSensors drops the set.
    h.control->drop_next = true;
    m.StartSensorCycle();
    // No stale readings are handed out as live ones.
    EXPECT_EQ(m.GetSensorSnapshot(), nullptr);
    EXPECT_EQ(m.GetCpuInfo().data_source, DataSource::Unknown);
    EXPECT_TRUE(log.Contains("[LHM] Sensor sidecar connection lost"));

    // After a drop, the thread retries at once and the sidecar becomes ready again.
    ASSERT_TRUE(WaitUntil([&] { return h.control->reconnect_calls.load() >= 1 && m.GetLHMStatus().ready; }));
    m.StartSensorCycle();
    EXPECT_NE(m.GetSensorSnapshot(), nullptr);
}

TEST(HardwareMonitorTest, ExceptionsDuringTheCycleOrTheStartAreContained) {
    {
        LogCapture log;
        Harness h;
        HardwareMonitor& m = h.Start();
        ASSERT_TRUE(h.WaitReady());
        m.StartSensorCycle();
        // The exception leaves FetchSensors without publishing; afterwards the set is gone and the
        // sidecar comes back.
        h.control->throw_next = true;
        m.StartSensorCycle();
        EXPECT_TRUE(log.Contains(
            "[LHM] Exception during StartSensorCycle: pipe exploded; disabling LHM temporarily"));
        EXPECT_EQ(m.GetSensorSnapshot(), nullptr);
        ASSERT_TRUE(h.WaitReady());  // brought back
    }
    {
        LogCapture log;
        Harness h;
        // A throwing start is caught in StartOrReconnect; failing reconnects keep the sidecar not
        // ready.
        h.control->initialize_throws = true;
        h.control->reconnect_result = false;
        HardwareMonitor& m = h.Start();
        ASSERT_TRUE(WaitUntil([&] { return !m.GetLHMStatus().initializing; }));
        EXPECT_FALSE(m.GetLHMStatus().ready);
        EXPECT_TRUE(log.Contains("Exception while starting the sensor sidecar: launch exploded"));
    }
}

TEST(HardwareMonitorTest, ProcessViewsAndSampling) {
    LogCapture log;
    Harness h;
    HardwareMonitor& m = h.Start();
    struct Case {
        int view;
        const char* name;
    } cases[] = {{0, "cpu"}, {1, "gpu"}, {2, "memory"}, {5, "cpu"}, {-1, "cpu"}};
    for (const auto& c : cases) {
        auto v = m.GetTopProcesses(c.view, 3);
        ASSERT_EQ(v.size(), 3u) << c.view;
        EXPECT_EQ(v[0].name, c.name) << c.view;
    }
    EXPECT_EQ(m.GetTopProcesses(1, 10).size(), 10u);
    EXPECT_EQ(m.GetTopDiskProcesses(2)[0].name, "disk");
    EXPECT_EQ(m.GetTopNetworkProcesses(2)[0].name, "network");
    m.UpdateProcesses();
    EXPECT_EQ(h.processes->updates.load(), 1);
    h.processes->fail = true;
    // A sampling failure is logged and rethrown to the caller.
    EXPECT_THROW(m.UpdateProcesses(), std::runtime_error);
    EXPECT_TRUE(log.Contains("[HardwareMonitor] ERROR in process_monitor->Update(): sampling failed"));
    EXPECT_EQ(m.GetNetworkAdapters().at(0).adapter_name, "eth0");

    Harness none;
    // Without a process factory, views are empty and sampling throws.
    none.with_processes = false;
    HardwareMonitor& n = none.Start();
    EXPECT_TRUE(n.GetTopProcesses(0, 5).empty());
    try {
        n.UpdateProcesses();
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hardware monitor or process monitor is null");
    }
    EXPECT_TRUE(log.Contains("[HardwareMonitor] pImpl or process_monitor is null!"));
}

TEST(HardwareMonitorTest, EmptyFacadeGivesDefaults) {
    // A facade without an Impl answers every query with defaults and does not throw from a cycle.
    HardwareMonitor m(nullptr);
    EXPECT_EQ(m.GetLHMStatus().message, "Not initialized");
    EXPECT_FALSE(m.IsInitialized());
    EXPECT_FALSE(m.IsDcmProviderActive());
    EXPECT_EQ(m.GetCpuInfo().cores, 0);
    EXPECT_TRUE(m.GetDiskInfo().empty());
    EXPECT_TRUE(m.GetNetworkAdapters().empty());
    EXPECT_EQ(m.GetMotherboardInfo().manufacturer, "Unknown");
    EXPECT_EQ(m.GetSensorSnapshot(), nullptr);
    m.StartSensorCycle();
    EXPECT_THROW(m.UpdateProcesses(), std::runtime_error);
}

// Uptime and process count from the monitor's root: /proc/uptime and the numeric entries of /proc
// (threads and other entries do not count); a tree without them reports neither.
TEST(HardwareMonitorTest, UptimeAndProcessCountFromProc) {
    const fs::path root = fs::temp_directory_path() / ("khwsys_" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Only "1", "42" and "4242" are numeric, so the count is 3; "self", "net" and "12a" are
    // skipped.
    for (const char* entry : {"1", "42", "4242", "self", "net", "12a"})
        fs::create_directories(root / "proc" / entry);
    // Uptime is the first field of the file.
    std::ofstream(root / "proc/uptime") << "350735.47 234388.90\n";
    Harness h;
    h.root = root;
    const SystemSummary s = h.Start().GetSystemSummary();
    ASSERT_TRUE(s.uptime_seconds.has_value());
    EXPECT_DOUBLE_EQ(*s.uptime_seconds, 350735.47);
    ASSERT_TRUE(s.process_count.has_value());
    EXPECT_EQ(*s.process_count, 3u);
    h.monitor.reset();
    fs::remove_all(root);

    Harness missing;
    // An empty tree yields neither figure.
    missing.root = kFixtures / "sysfs/empty";
    const SystemSummary none = missing.Start().GetSystemSummary();
    EXPECT_FALSE(none.uptime_seconds.has_value());
    EXPECT_FALSE(none.process_count.has_value());
    EXPECT_FALSE(HardwareMonitor(nullptr).GetSystemSummary().process_count.has_value());
}

TEST(HardwareMonitorTest, ProcessorCountersFromProcStat) {
    fs::path root = fs::temp_directory_path() / ("khwcpu_" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Copied so that proc/stat can be rewritten after the monitor has taken its first sample from
    // the fixture.
    fs::copy(kFixtures / "sysfs/desktop", root,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Harness h;
    h.root = root;
    HardwareMonitor& m = h.Start();
    EXPECT_TRUE(m.IsInitialized());
    std::ofstream(root / "proc/stat") << "cpu  4905 150 1120 1644665 1160 0 260 0 0 0\n"
                                         "cpu0 1493 40 319 410000 290 0 85 0 0 0\n"
                                         "cpu1 1200 35 280 411100 300 0 60 0 0 0\n"
                                         "cpu2 1100 40 270 411600 280 0 60 0 0 0\n"
                                         "cpu3 1112 35 251 411965 290 0 55 0 0 0\n";
    // This call collects against the rewritten file; the expected figures follow from the
    // fixture's own stat as the first sample.
    CpuInfo c = m.GetCpuInfo();
    EXPECT_EQ(c.cores, 2);  // physical cores from the topology
    EXPECT_DOUBLE_EQ(c.usage_percent, 40.0);
    ASSERT_EQ(c.core_usages.size(), 2u);
    EXPECT_DOUBLE_EQ(c.core_usages[0], 100.0);  // cpu0 stands for core 1
    EXPECT_DOUBLE_EQ(c.core_usages[1], 0.0);    // cpu1 for core 2
    // A second read in the same tick keeps the figures instead of reporting an idle machine.
    EXPECT_DOUBLE_EQ(m.GetCpuInfo().usage_percent, 40.0);
    h.monitor.reset();
    fs::remove_all(root);

    Harness empty;
    empty.root = kFixtures / "sysfs/empty";
    // Without a stat file the counters never open, and the per-core list stays empty.
    EXPECT_FALSE(empty.Start().IsInitialized());
    EXPECT_EQ(empty.monitor->GetCpuInfo().cores, 0);
}

// Eight threads run the cycle, the builders, the motherboard assembly, the status and process
// sampling at once while the connection drops and comes back. Run under ThreadSanitizer too.
TEST(HardwareMonitorTest, ConcurrentCycleAndBuilders) {
    Harness h;
    HardwareMonitor& m = h.Start();
    ASSERT_TRUE(h.WaitReady());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto run = [&](auto body) {
        // Each thread copies its body and runs it up to 200 times.
        threads.emplace_back([&, body] {
            for (int i = 0; i < 200 && !stop; ++i) body(i);
        });
    };
    run([&](int) { m.StartSensorCycle(); });
    run([&](int) { m.StartSensorCycle(); });
    run([&](int) { m.GetCpuInfo(); });
    run([&](int) { m.GetGpuInfo(); });
    run([&](int) { m.GetMotherboardInfo(); });
    run([&](int) {
        auto s = m.GetSensorSnapshot();
        if (s) {
            // Any set a reader sees holds exactly one CPU reading, so a set is never seen half
            // built.
            EXPECT_EQ(s->cpu.size(), 1u);
        }
        m.GetLHMStatus();
        m.IsDcmProviderActive();
    });
    run([&](int) { m.UpdateProcesses(); });
    run([&](int i) {
        // Every 50th iteration drops the connection, so cycles race with DropSensors and
        // reconnects.
        if (i % 50 == 0) h.control->drop_next = true;
        m.GetTopProcesses(i % 3, 5);
    });
    for (auto& t : threads) t.join();
    // No two GetAllSensors calls overlapped, because exchanges run under wrapper_mutex_.
    EXPECT_FALSE(h.control->overlap_seen.load());  // one exchange at a time
    EXPECT_GT(h.control->exchanges.load(), 0);
}

// On this machine, with the real sidecar beside the test program: whatever it has is reported,
// nothing is required (a container usually has no hwmon, thermal zone, battery or GPU at all).
TEST(HardwareMonitorLiveTest, RealSidecarOnThisMachine) {
    LogCapture log;
    fs::path data = fs::temp_directory_path() / ("khwlive_" + std::to_string(::getpid()));
    // A private data directory for this run, exported through PROGRAMDATA and removed afterwards.
    fs::create_directories(data);
    ::setenv("PROGRAMDATA", data.c_str(), 1);
    {
        // A default-built monitor, so the real sidecar client is used.
        HardwareMonitor m;
        ASSERT_TRUE(WaitUntil([&] { return !m.GetLHMStatus().initializing; }, 60s));
        LHMStatus status = m.GetLHMStatus();
        m.StartSensorCycle();
        SensorSnapshot s = m.GetSensorSnapshot();
        MotherboardInfo board = m.GetMotherboardInfo();
        std::cout << "[ live     ] sidecar: " << status.message << "\n";
        if (s) {
            std::cout << "[ live     ] sensors: cpu " << s->cpu.size() << ", gpu " << s->gpu.size()
                      << ", memory " << s->memory.size() << ", storage " << s->storage.size()
                      << ", motherboard " << s->motherboard.size() << ", battery " << s->battery.size()
                      << "\n";
        }
        std::cout << "[ live     ] board: " << board.manufacturer << " / " << board.model << ", "
                  << board.temperature_sensors.size() << " temperatures, " << board.fan_sensors.size()
                  << " fans, source " << DataSourceName(board.data_source) << "\n";
        // The ready status and the presence of a sensor set must agree.
        EXPECT_EQ(status.ready, s != nullptr);
        if (s) {
            EXPECT_TRUE(log.Contains("[LHM] Sidecar sensors: CPU ")) << log.Text();
        }
        std::string text = log.Text();
        // Prints every sidecar log line that is the sensor summary or the note of missing kinds.
        for (std::size_t p = text.find("[LHM] "); p != std::string::npos; p = text.find("[LHM] ", p + 1)) {
            std::string line = text.substr(p, text.find('\n', p) - p);
            if (line.find("Sidecar sensors") != std::string::npos ||
                line.find("exposes no") != std::string::npos) {
                std::cout << "[ live     ] log: " << line << "\n";
            }
        }
    }
    ::unsetenv("PROGRAMDATA");
    fs::remove_all(data);
}

// The real sidecar on the desktop fixture: killing it is survived, and a later cycle has data
// again without anyone restarting the service.
TEST(HardwareMonitorLiveTest, KilledSidecarIsBroughtBack) {
    LogCapture log;
    fs::path dir = fs::temp_directory_path() / ("khwkill_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    BoardIdentityCache board{[] { return korvalis::platform::BoardInfo{}; }};
    HardwareMonitor::Impl::Options o;
    o.root = kFixtures / "sysfs/desktop";
    o.board_cache = &board;
    o.reconnect_initial = 20ms;
    o.reconnect_max = 200ms;
    // A client for the real sidecar program, found in the binary directory, with its socket in the
    // test directory, the desktop fixture as its root and short connect intervals.
    o.wrapper_factory = [dir] {
        LHMServiceConfig c = LHMServiceConfig::Defaults();
        c.socket_path = dir / "sock";
        c.search_dirs = {fs::path(KORVALIS_BIN_DIR)};
        c.extra_args = {"--root", (kFixtures / "sysfs/desktop").string()};
        c.first_connect_delay = 10ms;
        c.connect_interval = 20ms;
        c.connect_attempts = 500;
        return std::make_unique<LHMServiceWrapper>(c);
    };
    HardwareMonitor m(std::make_unique<HardwareMonitor::Impl>(std::move(o)));
    ASSERT_TRUE(WaitUntil([&] { return m.GetLHMStatus().ready; }, 30s)) << log.Text();
    m.StartSensorCycle();
    ASSERT_NE(m.GetSensorSnapshot(), nullptr);
    // The chip name comes from the desktop fixture.
    EXPECT_EQ(m.GetMotherboardInfo().superio_chip, "Nuvoton NCT6798");

    // Exactly one sidecar process was launched; it is killed next.
    auto pids = LaunchedLHMPids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(static_cast<pid_t>(*pids.begin()), SIGKILL);
    // Cycles go on; once the loss shows, the stale sensors are gone and the sidecar comes back.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Each poll runs a cycle, because an exchange is what detects the loss; the wait ends
            // when a different process is running and the sidecar is ready.
            m.StartSensorCycle();
            return LaunchedLHMPids() != pids && m.GetLHMStatus().ready;
        },
        30s))
        << log.Text();
    m.StartSensorCycle();
    ASSERT_NE(m.GetSensorSnapshot(), nullptr);
    // The restarted sidecar delivers motherboard readings again.
    EXPECT_FALSE(m.GetSensorSnapshot()->motherboard.empty());
    EXPECT_TRUE(log.Contains("[LHM] Sensor sidecar connection lost"));
    EXPECT_TRUE(log.Contains("[LHM] Sensor sidecar available again"));
    fs::remove_all(dir);
}
