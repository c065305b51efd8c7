// The telemetry service object: owns the hardware source, runs the collector thread that
// builds and publishes one telemetry snapshot per cycle, keeps the snapshot caches, feeds the
// learning engine, hands the hardware inventory to storage and answers in-process requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/decisions/decision_record_source.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/task_runner.h"
#include "che_feed.h"
#include "hardware_service.grpc.pb.h"
#include "hardware_source.h"
#include "platform/peer_identity.h"
#include "proto/proto_json.h"
#include "telemetry.pb.h"
#include "telemetry_events.h"
#include "telemetry_history.h"
#include "telemetry_storage.h"

namespace korvalis::service {

// Clocks, settings and waits of the service; tests replace them.
struct TelemetryServiceOptions {
    std::function<std::chrono::steady_clock::time_point()> steady_now;  // default: steady_clock::now
    std::function<std::chrono::system_clock::time_point()> system_now;  // default: system_clock::now
    // Read when the collector starts; default: ConfigManager::GetInstance().GetSettings().
    std::function<Korvalis::ConfigSettings()> settings;
    // How long a cycle waits for the disk task it started.
    std::chrono::milliseconds disk_task_wait{500};
    // Who is at the other end of a call and whether that user administers the machine; null:
    // the platform's live answer.
    std::shared_ptr<korvalis::platform::PeerIdentity> peers;
    // The administrators group besides root and the service's own user; default: ADMIN_GROUP.
    std::function<std::string()> admin_group;
};

class HardwareMonitorServiceImpl : public korvalis::HardwareMonitorService::Service {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    enum class ActiveView : std::int32_t { Dashboard = 0, Cpu, Gpu, Memory, Network, Disk, Motherboard };

    // One cached snapshot. `data` and `updated_at` are touched only while the slot is held
    // (see SlotHold); `pending` is the handle of the slot's last refresh task.
    struct SnapshotCache {
        korvalis::TelemetrySnapshot data;
        SteadyTime updated_at{};
        std::mutex mutex;  // guards state
        std::condition_variable cv;
        std::int32_t state = 0;    // 0 free, -1 held
        std::mutex pending_mutex;  // guards pending and queued
        std::shared_future<void> pending;
        bool queued = false;  // a refresh is posted and has not started yet
    };

    // Exclusive hold of a slot's data for the lifetime of the object.
    class SlotHold {
      public:
        explicit SlotHold(SnapshotCache& slot);
        ~SlotHold();
        SlotHold(const SlotHold&) = delete;
        SlotHold& operator=(const SlotHold&) = delete;

      private:
        SnapshotCache& slot_;
    };

    // What the collector keeps for the life of its thread.
    struct CollectorState {
        Korvalis::ConfigSettings settings;
        std::uint32_t process_interval_ms = 2000;
        SteadyTime last_process_refresh{};
        bool first_cycle = true;
        std::future<korvalis::TelemetrySnapshot> pending_disk;  // disk task whose result is not taken yet
    };

    // The live service: creates the hardware monitor (throws what its constructor throws) and
    // uses the process-wide database handler for storage.
    HardwareMonitorServiceImpl();
    HardwareMonitorServiceImpl(std::unique_ptr<IHardwareSource> hardware,
                               std::shared_ptr<ITelemetryStorage> storage,
                               TelemetryServiceOptions options = {});
    ~HardwareMonitorServiceImpl() override;
    HardwareMonitorServiceImpl(const HardwareMonitorServiceImpl&) = delete;
    HardwareMonitorServiceImpl& operator=(const HardwareMonitorServiceImpl&) = delete;

    // Hands the hardware source to storage, starts the disk and motherboard refreshes and the
    // collector thread. False (and a crash-log line) when the hardware is not initialised.
    bool Initialize();
    // Stops the collector (interrupting its sleep) and joins it; safe to call repeatedly.
    void Shutdown();
    bool IsRunning() const { return running_.load(); }

    // Where the collector pushes its browser events; may be set or replaced at any time.
    void SetEventSink(std::shared_ptr<ITelemetryEventSink> sink);
    // The learning engine's intake; without one the feed is skipped.
    void SetCheIntake(std::shared_ptr<Korvalis::CHE::ITelemetryIntake> intake);
    // Where the collector keeps its history at the feed's cadence and GetHistoricalTelemetry
    // reads it; without one nothing is kept and the RPC answers no snapshots.
    void SetTelemetryHistory(std::shared_ptr<ITelemetryHistory> history);

    // --- RPC handlers of korvalis.HardwareMonitorService ---
    grpc::Status StreamTelemetry(grpc::ServerContext* context,
                                 const korvalis::StreamTelemetryRequest* request,
                                 grpc::ServerWriter<korvalis::TelemetrySnapshot>* writer) override;
    grpc::Status GetHardwareInventory(grpc::ServerContext* context,
                                      const korvalis::GetHardwareInventoryRequest* request,
                                      korvalis::GetHardwareInventoryResponse* response) override;
    grpc::Status GetHistoricalTelemetry(grpc::ServerContext* context,
                                        const korvalis::GetHistoricalTelemetryRequest* request,
                                        korvalis::GetHistoricalTelemetryResponse* response) override;
    grpc::Status HealthCheck(grpc::ServerContext* context, const korvalis::HealthCheckRequest* request,
                             korvalis::HealthCheckResponse* response) override;
    grpc::Status GetCpuProcesses(grpc::ServerContext* context,
                                 const korvalis::GetCpuProcessesRequest* request,
                                 korvalis::GetCpuProcessesResponse* response) override;
    grpc::Status GetMemoryProcesses(grpc::ServerContext* context,
                                    const korvalis::GetMemoryProcessesRequest* request,
                                    korvalis::GetMemoryProcessesResponse* response) override;
    grpc::Status GetGpuProcesses(grpc::ServerContext* context,
                                 const korvalis::GetGpuProcessesRequest* request,
                                 korvalis::GetGpuProcessesResponse* response) override;
    grpc::Status GetDiskProcesses(grpc::ServerContext* context,
                                  const korvalis::GetDiskProcessesRequest* request,
                                  korvalis::GetDiskProcessesResponse* response) override;
    grpc::Status GetNetworkProcesses(grpc::ServerContext* context,
                                     const korvalis::GetNetworkProcessesRequest* request,
                                     korvalis::GetNetworkProcessesResponse* response) override;
    grpc::Status SetActiveView(grpc::ServerContext* context, const korvalis::SetActiveViewRequest* request,
                               korvalis::SetActiveViewResponse* response) override;
    grpc::Status GetDecisionRecords(grpc::ServerContext* context,
                                    const korvalis::ListDecisionRecordsRequest* request,
                                    korvalis::ListDecisionRecordsResponse* response) override;

    // Sets the view named `view` (one of korvalis::util::kActiveViewNames), then starts the refresh
    // that view shows first: the drives for "dashboard" and "disk", the board for
    // "motherboard". False, with nothing changed, for any other name. The RPC of the same name
    // runs this too; a trigger's failure reaches the caller.
    bool SetActiveView(const std::string& view);
    // Where GetDecisionRecords reads the learning engine's records; none answers no records.
    void SetDecisionSource(std::shared_ptr<IDecisionRecordSource> source);
    // StreamTelemetry calls open at once beyond this are refused.
    void SetMaxTelemetryStreams(std::int32_t max_streams);
    // Of those, what the callers of one local user may hold at once.
    void SetMaxTelemetryStreamsPerUser(std::int32_t max_streams);
    // Of those, the last `reserved` only administrators may open.
    void SetTelemetryStreamsReservedForAdministrators(std::int32_t reserved);
    // Where the server listens (host as given, port as bound): our end of every call, needed
    // to tell whose socket the other end is.
    void SetListenAddress(const std::string& host, int port);
    // A stream whose write has not completed for this long (its client stopped reading) is
    // cancelled, so its slot goes to a client that reads; the collector thread looks for such
    // streams when no other stream's write or newcomer does.
    void SetStreamStallTimeout(std::chrono::milliseconds timeout);
    bool HasHardwareMonitor() const { return hardware_monitor_ != nullptr; }
    bool IsSidecarReady();
    bool IsDcmProviderActive();

    std::string GetActiveViewName() const;
    static const char* ActiveViewText(ActiveView view);
    // Sets the view under the view mutex (no refresh is started here).
    void SetActiveViewValue(ActiveView view);
    // Cycle period for a view: 1950 ms on the dashboard, else the poll setting (100..60000)
    // less 50 ms, never under 100 ms.
    static std::chrono::milliseconds CollectorPeriod(ActiveView view, std::uint32_t hardware_poll_ms);

    // --- in-process getters for the HTTP side ---
    korvalis::TelemetrySnapshot GetCurrentSensors();
    // GetCurrentSensors as JSON: each published snapshot is printed once, however many clients
    // ask for it before the next one.
    google::protobuf::util::Status GetCurrentSensorsJson(std::string* json);
    korvalis::TelemetrySnapshot GetCurrentProcesses();
    korvalis::TelemetrySnapshot GetCurrentTelemetry() { return CollectCurrentTelemetry(); }
    std::string GetNetworkTelemetryJson();
    korvalis::TelemetrySnapshot GetCachedNetworkTelemetry();
    korvalis::TelemetrySnapshot GetCachedProcessTelemetry();

    // A complete fresh snapshot on the caller's thread; each section's failure is logged and
    // leaves that section empty with its data source saying why.
    korvalis::TelemetrySnapshot CollectCurrentTelemetry();

    // Volume records, rebuilt when older than 20 s or empty.
    std::vector<hardware::DiskInfo> GetCachedDiskInfo();
    // Re-reads the volumes and drives now (new, removed or resized ones show at once) and
    // returns how many volumes it found; throws what the read throws. The rate baselines stay,
    // so the rates go on from the previous counters.
    std::size_t RefreshDiskData();

    // --- the collector, one step at a time (the thread runs these; tests step them) ---
    CollectorState BeginCollector();
    // One cycle; returns how long to sleep before the next one.
    std::chrono::milliseconds RunCollectorCycle(CollectorState& state);
    void EndCollector(CollectorState& state);

    bool IsInventoryStored() const { return inventory_stored_.load(); }
    bool HasLatest() const { return has_latest_.load(); }
    std::int32_t CheBatchCount() const { return che_feed_.BatchCount(); }
    // Waits for the refresh tasks started so far (tests and orderly teardown).
    void WaitForRefreshTasks();

  private:
    friend class HardwareMonitorServiceImplTestPeer;

    // The CPU (view 0), GPU (1) and memory (2) lists with their failure texts.
    template <typename Response>
    grpc::Status AnswerTopProcesses(int view, const char* tag, const char* fatal_text,
                                    std::uint32_t requested, Response* response);
    // Waits one stream interval; false as soon as the service stops or the client has gone.
    bool WaitForNextStreamTick(grpc::ServerContext* context, std::chrono::milliseconds interval);
    // The local user at the other end of a call; nullopt when it cannot be told.
    std::optional<std::uint32_t> CallerUid(grpc::ServerContext* context);

    enum class Section { Cpu, Gpu, Memory, Storage, Motherboard, Network, Processes };

    SteadyTime SteadyNow() const { return options_.steady_now(); }

    void BackgroundCollector();

    void TriggerDiskUpdate();
    void TriggerMotherboardUpdate();
    void TriggerProcessUpdate();
    void StartRefresh(korvalis::util::TaskRunner& runner, SnapshotCache& slot,
                      std::function<korvalis::TelemetrySnapshot()> build, const char* what);

    korvalis::TelemetrySnapshot MakeDiskSnapshot();
    korvalis::TelemetrySnapshot MakeMotherboardSnapshot();
    korvalis::TelemetrySnapshot MakeNetworkSnapshot();
    korvalis::TelemetrySnapshot MakeProcessSnapshot();
    korvalis::TelemetrySnapshot ReadThroughSlot(
        SnapshotCache& slot, std::chrono::nanoseconds lifetime,
        korvalis::TelemetrySnapshot (HardwareMonitorServiceImpl::*build)());

    void PopulateCpuTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateGpuTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateMemoryTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateStorageTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateMotherboardTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateNetworkTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateProcessTelemetry(korvalis::TelemetrySnapshot* s);
    void PopulateMultiViewProcessTelemetry(korvalis::TelemetrySnapshot* s);
    // Uptime and process count; a failed read leaves them out.
    void PopulateSystemTelemetry(korvalis::TelemetrySnapshot* s);
    // Runs one population step; a failure is logged (ERROR the first time in a row, DEBUG
    // while it repeats) and marks the section unavailable. True when the step succeeded.
    bool GuardedStep(Section section, korvalis::TelemetrySnapshot* s,
                     void (HardwareMonitorServiceImpl::*step)(korvalis::TelemetrySnapshot*));
    void NoteSectionFailure(Section section, korvalis::TelemetrySnapshot* s, const std::string& reason);

    std::future<korvalis::TelemetrySnapshot> StartDiskTask();
    void InventoryCheck(const korvalis::TelemetrySnapshot& snapshot);
    bool StoreInventoryToDatabase();
    void PushEvents(const korvalis::TelemetrySnapshot& snapshot);
    void SendTelemetryToCHE(korvalis::TelemetrySnapshot& snapshot);
    std::shared_ptr<ITelemetryHistory> History();
    void LogMinuteSummary(const korvalis::TelemetrySnapshot& snapshot, std::int64_t elapsed_ms);

    TelemetryServiceOptions options_;

    ActiveView active_view_ = ActiveView::Dashboard;
    mutable std::mutex view_mutex_;

    std::unique_ptr<IHardwareSource> hardware_monitor_;
    std::shared_ptr<ITelemetryStorage> storage_;
    std::unique_ptr<HardwareAlertProcessSource> alert_source_;

    std::atomic<bool> running_{false};
    std::atomic<std::int32_t> max_telemetry_streams_{64};
    std::atomic<std::int32_t> max_streams_per_user_{16};
    std::atomic<std::int32_t> reserved_streams_{8};
    std::mutex listen_mutex_;
    std::string listen_host_;
    int listen_port_ = 0;
    // Open telemetry streams by session id: their call, its user and when their pending write
    // began.
    struct StreamSlot {
        grpc::ServerContext* context = nullptr;
        std::string owner;
        std::chrono::steady_clock::time_point write_started{};
        bool writing = false;
        bool cancelled = false;
    };
    class StreamSlotGuard;
    // Cancels the streams whose write has been pending longer than the stall time-out.
    void CancelStalledStreamsLocked(std::chrono::steady_clock::time_point now);
    // CancelStalledStreamsLocked for the collector thread; how soon to look again, nullopt while
    // no stream is open.
    std::optional<std::chrono::milliseconds> WatchStalledStreams();
    std::mutex streams_mutex_;
    std::condition_variable streams_cv_;
    std::map<std::int32_t, StreamSlot> streams_;
    std::atomic<std::int64_t> stream_stall_timeout_ms_{30000};
    std::mutex decision_mutex_;
    std::shared_ptr<IDecisionRecordSource> decision_source_;
    SteadyTime start_time_;
    std::thread collector_thread_;
    std::atomic<bool> collector_running_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;

    std::mutex latest_mutex_;
    korvalis::TelemetrySnapshot latest_snapshot_;
    std::uint64_t latest_generation_ = 0;  // counts publishes; guarded by latest_mutex_
    std::string latest_json_;              // latest_snapshot_ printed, or empty
    std::uint64_t latest_json_generation_ = 0;
    std::atomic<bool> has_latest_{false};

    std::mutex sink_mutex_;
    std::shared_ptr<ITelemetryEventSink> event_sink_;
    CheFeed che_feed_;
    std::mutex history_mutex_;  // guards history_
    std::shared_ptr<ITelemetryHistory> history_;

    std::mutex disk_info_mutex_;
    std::vector<hardware::DiskInfo> disk_info_cache_;
    SteadyTime disk_info_time_{};

    // Collector progress kept across collector runs.
    std::optional<SteadyTime> last_inventory_check_;
    std::int32_t inventory_check_counter_ = 0;
    std::atomic<bool> inventory_stored_{false};
    std::int32_t gpu_checks_ = 0;
    SteadyTime last_alerts_push_{};
    SteadyTime last_summary_push_{};
    std::optional<SteadyTime> last_che_feed_;
    std::optional<SteadyTime> last_minute_summary_;
    std::int32_t cycles_since_summary_ = 0;

    std::mutex failure_mutex_;
    std::uint32_t failing_sections_ = 0;  // bit per Section that failed last time

    SnapshotCache disk_cache_;
    SnapshotCache motherboard_cache_;
    SnapshotCache network_cache_;
    SnapshotCache process_cache_;
    // Declared last: destroyed first, so refresh tasks end before the slots and the hardware
    // source go. Drives get their own thread so that a slow drive never holds up the process list.
    korvalis::util::TaskRunner disk_runner_{"kv-disk-refresh"};
    korvalis::util::TaskRunner refresh_runner_{"kv-refresh"};
};

}  // namespace korvalis::service
