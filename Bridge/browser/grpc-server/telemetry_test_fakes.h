// Test doubles of the telemetry service: a hardware source with scripted records and
// failures, storage, a learning-engine intake and an event sink that record what they get,
// and a steady clock that moves only when told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/che/common/che_engine_interface.h"
#include "hardware_source.h"
#include "telemetry_events.h"
#include "telemetry_storage.h"

namespace korvalis::service::testing {

class FakeClock {
  public:
    std::chrono::steady_clock::time_point Now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    // An atomic add, so a test thread can move time while a service thread reads Now.
    void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

  private:
    // 10^6 × 10^9 ns is one million seconds on the steady clock.
    std::atomic<std::int64_t> ns_{std::int64_t{1'000'000} * 1'000'000'000};  // far from the clock's epoch
};

// Fields not set here keep ProcessInfo's defaults; path, GPU, disk and network figures are not
// given.
inline hardware::ProcessInfo MakeProcess(std::uint32_t pid, const std::string& name, double cpu,
                                         std::uint64_t memory_mb) {
    hardware::ProcessInfo p;
    p.pid = pid;
    p.name = name;
    p.cpuPercent = cpu;
    p.memoryMB = memory_mb;
    return p;
}

class FakeHardware : public IHardwareSource {
  public:
    FakeHardware() {
        cpu.name = "Test CPU";
        cpu.usage_percent = 25.0;
        cpu.core_usages = {20.0, 30.0};
        cpu.data_source = hardware::DataSource::PDH;
        gpu.name = "Test GPU";
        gpu.vram_used_mb = 512;
        gpu.data_source = hardware::DataSource::LHM;
        memory.total_mb = 16384;
        memory.usage_percent = 40.0;
        memory.data_source = hardware::DataSource::PDH;
        hardware::DiskInfo root;
        root.drive_letter = "/";
        root.total_gb = 100;
        root.used_gb = 40;
        root.free_gb = 60;
        // 100 << 30 is 100 × 2^30 bytes, which matches total_gb of 100; the used and free values
        // follow the same pattern.
        root.total_bytes = 100ull << 30;
        root.used_bytes = 40ull << 30;
        root.free_bytes = 60ull << 30;
        disks = {root};
        board.data_source = hardware::DataSource::Direct;
        hardware::NetworkAdapterInfo eth;
        eth.adapter_name = "eth0";
        adapters = {eth};
        // Twelve processes with pids 100 to 111, CPU from 50.0 down to 39.0 and memory from 10 to
        // 21 MB. The list is already in descending CPU order, which GetTopProcesses relies on when
        // it takes a prefix.
        for (std::uint32_t i = 0; i < 12; ++i) {
            by_cpu.push_back(MakeProcess(100 + i, "cpu" + std::to_string(i), 50.0 - i, 10 + i));
        }
        // Shares pid 100 "cpu0" with the CPU list and adds one 4096 MB process, so a memory view
        // of count 2 returns exactly these two.
        by_memory = {MakeProcess(100, "cpu0", 50.0, 10), MakeProcess(900, "big", 0.1, 4096)};
    }

    // Records and scripted behaviour; set them before the service runs or under `mutex`.
    std::mutex mutex;
    bool initialized = true;
    hardware::CpuInfo cpu;
    hardware::GpuInfo gpu;
    hardware::MemoryInfo memory;
    std::vector<hardware::DiskInfo> disks;
    hardware::MotherboardInfo board;
    std::vector<hardware::NetworkAdapterInfo> adapters;
    std::vector<hardware::ProcessInfo> by_cpu;
    std::vector<hardware::ProcessInfo> by_memory;
    // A non-empty string makes the matching getter throw runtime_error with that text; an empty
    // string lets it succeed.
    std::string cpu_error, gpu_error, memory_error, disk_error, board_error, network_error, process_error;
    std::function<void()> on_cpu;  // runs inside GetCpuInfo (e.g. to move a fake clock)

    // Each counter is incremented at the top of its call, before any scripted failure, so failed
    // calls are counted too.
    std::atomic<int> sensor_cycles{0}, cpu_calls{0}, gpu_calls{0}, memory_calls{0}, disk_calls{0},
        board_calls{0}, network_calls{0}, process_updates{0}, top_calls{0}, rate_samples{0};
    // Copied into every record by RefreshDiskRates.
    double write_rate_mbps = 0.0;  // what the next rate sample reports
    // Returned unchanged by CpuSensorCount.
    std::size_t cpu_sensors = 9;

    // While blocked, GetDiskInfo waits for Release (a slow volume query).
    void BlockDisks() {
        // Only sets the flag; a GetDiskInfo call already past the gate is not held back.
        std::lock_guard lock(gate_mutex_);
        disks_blocked_ = true;
    }
    void ReleaseDisks() {
        {
            std::lock_guard lock(gate_mutex_);
            // The flag is cleared under the gate lock before notify_all, so a woken waiter
            // re-checking the predicate sees it cleared.
            disks_blocked_ = false;
        }
        gate_cv_.notify_all();
    }
    // True once a GetDiskInfo call is waiting at the gate.
    bool DiskCallWaiting() const { return disk_waiting_.load() > 0; }

    bool IsInitialized() override { return initialized; }
    void StartSensorCycle() override { ++sensor_cycles; }
    // Counts the update, then throws if process_error is set.
    void UpdateProcesses() override {
        ++process_updates;
        Fail(process_error);
    }
    hardware::CpuInfo GetCpuInfo() override {
        ++cpu_calls;
        // The hook runs before `mutex` is taken, so it may lock `mutex` or change fields without
        // deadlocking on the non-recursive mutex.
        if (on_cpu) on_cpu();
        std::lock_guard lock(mutex);
        Fail(cpu_error);
        return cpu;
    }
    hardware::GpuInfo GetGpuInfo() override {
        ++gpu_calls;
        std::lock_guard lock(mutex);
        Fail(gpu_error);
        return gpu;
    }
    hardware::MemoryInfo GetMemoryInfo() override {
        ++memory_calls;
        std::lock_guard lock(mutex);
        Fail(memory_error);
        return memory;
    }
    std::size_t CpuSensorCount() override { return cpu_sensors; }
    void RefreshDiskRates(std::vector<hardware::DiskInfo>& records) override {
        ++rate_samples;
        std::lock_guard lock(mutex);
        // Every record passed in gets the current write_rate_mbps, read under `mutex` so a test
        // can change it while the service runs.
        for (auto& r : records) r.write_speed_mbps = write_rate_mbps;
    }
    std::vector<hardware::DiskInfo> GetDiskInfo() override {
        ++disk_calls;
        {
            std::unique_lock lock(gate_mutex_);
            // The waiter count rises before the wait, so DiskCallWaiting turns true as soon as a
            // call reaches the blocked gate. The predicate wait also absorbs spurious wakeups.
            ++disk_waiting_;
            gate_cv_.wait(lock, [this] { return !disks_blocked_; });
            --disk_waiting_;
        }
        // The gate uses its own mutex, so a call blocked at the gate holds no `mutex` and the
        // other getters keep answering.
        std::lock_guard lock(mutex);
        Fail(disk_error);
        return disks;
    }
    hardware::MotherboardInfo GetMotherboardInfo() override {
        ++board_calls;
        std::lock_guard lock(mutex);
        Fail(board_error);
        return board;
    }
    std::vector<hardware::NetworkAdapterInfo> GetNetworkAdapters() override {
        ++network_calls;
        std::lock_guard lock(mutex);
        Fail(network_error);
        return adapters;
    }
    std::vector<hardware::ProcessInfo> GetTopProcesses(int view, std::size_t count) override {
        ++top_calls;
        std::lock_guard lock(mutex);
        Fail(process_error);
        // View 2 selects the memory list and any other view selects the CPU list.
        const auto& list = view == 2 ? by_memory : by_cpu;
        // Returns the first min(count, size) entries. Count 5 of 12 gives 5, count 20 of 2 gives
        // 2, and count 0 gives an empty list.
        return {list.begin(), list.begin() + std::min(count, list.size())};
    }
    // The disk and network lists reuse the CPU view, so they also raise top_calls and throw
    // process_error.
    std::vector<hardware::ProcessInfo> GetTopDiskProcesses(std::size_t count) override {
        return GetTopProcesses(0, count);
    }
    std::vector<hardware::ProcessInfo> GetTopNetworkProcesses(std::size_t count) override {
        return GetTopProcesses(0, count);
    }

  private:
    // Shared by every getter: an empty message means success.
    static void Fail(const std::string& error) {
        if (!error.empty()) throw std::runtime_error(error);
    }
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool disks_blocked_ = false;
    std::atomic<int> disk_waiting_{0};
};

class FakeStorage : public ITelemetryStorage {
  public:
    enum class Outcome { Stored, Refused, Throws };

    std::atomic<bool> ready{true};
    std::mutex mutex;
    // Use the declared default instead.
    std::deque<Outcome> outcomes;  // consumed one per StoreInventory; Stored when empty
    int store_calls = 0;
    std::int32_t last_total_mb = 0;
    std::size_t last_disk_count = 0;
    std::vector<Korvalis::Database::AlertProcessSource*> sources;
    std::function<void(Korvalis::Database::AlertProcessSource*)> on_set_source;

    bool IsDatabaseReady() override { return ready.load(); }
    bool StoreInventory(const hardware::CpuInfo&, const hardware::GpuInfo&,
                        const hardware::MemoryInfo& memory,
                        const std::vector<hardware::DiskInfo>& disks) override {
        // Each call counts and records its inputs under the lock before the outcome applies, so
        // Refused and Throws calls are still counted. Refused returns false, and Throws raises
        // only after the lock is released.
        Outcome outcome = Outcome::Stored;
        {
            std::lock_guard lock(mutex);
            ++store_calls;
            last_total_mb = memory.total_mb;
            last_disk_count = disks.size();
            if (!outcomes.empty()) {
                outcome = outcomes.front();
                outcomes.pop_front();
            }
        }
        if (outcome == Outcome::Throws) throw std::runtime_error("disk full");
        return outcome == Outcome::Stored;
    }
    void SetAlertProcessSource(Korvalis::Database::AlertProcessSource* source) override {
        // The hook runs before the lock and before the source is recorded, letting a test observe
        // or hold up the hand-off.
        if (on_set_source) on_set_source(source);
        std::lock_guard lock(mutex);
        // Every call is kept in order, null clears included.
        sources.push_back(source);
    }
    int StoreCalls() {
        // store_calls is a plain int, so it is read under the same lock that StoreInventory writes
        // it under.
        std::lock_guard lock(mutex);
        return store_calls;
    }
};

class RecordingIntake : public Korvalis::CHE::ITelemetryIntake {
  public:
    struct Sample {
        std::string name;
        double memory_gb = 0;
    };
    std::mutex mutex;
    std::vector<Korvalis::CHE::TelemetryBatch> batches;
    std::vector<Sample> samples;

    void ProcessTelemetryBatch(const Korvalis::CHE::TelemetryBatch& batch) override {
        std::lock_guard lock(mutex);
        // Each batch is copied whole under the lock.
        batches.push_back(batch);
    }
    void ProcessProcessData(const std::string& name, const std::string&, double, double memory_gb, double,
                            double, double) override {
        std::lock_guard lock(mutex);
        // Of the process data only the name and memory in GB are kept; the other arguments are
        // ignored.
        samples.push_back({name, memory_gb});
    }
};

class RecordingSink : public ITelemetryEventSink {
  public:
    std::mutex mutex;
    int snapshots = 0;
    std::vector<std::string> events;
    bool alerts_throw = false;

    void BroadcastSnapshot(const korvalis::TelemetrySnapshot&) override {
        std::lock_guard lock(mutex);
        // Only the number of snapshots is recorded, not their contents.
        ++snapshots;
    }
    std::string BuildAlertsJson() override {
        // When set, the alert query fails with an exception; otherwise it returns a fixed empty
        // alert list.
        if (alerts_throw) throw std::runtime_error("alert query failed");
        return R"({"alerts":[],"count":0})";
    }
    std::string BuildCheSummaryJson() override { return R"({"status":"learning"})"; }
    void BroadcastUpdateEvent(const std::string& event_name, const std::string&) override {
        std::lock_guard lock(mutex);
        // Keeps just the event names in arrival order; payloads are dropped.
        events.push_back(event_name);
    }
};

}  // namespace korvalis::service::testing
