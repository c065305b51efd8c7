// Client of the sensor sidecar KorvalisLHMService: finds and starts the sidecar, connects to its
// socket (checking that the launched child is the one answering), exchanges "BATCH:ALL\n" for
// the six sensor lists, and stops the sidecar again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/sensor_data.h"
#include "LHMService/integration/lhm_protocol.h"

namespace korvalis::platform {
class ChildProcess;
class LocalPipeConnection;
}  // namespace korvalis::platform

namespace korvalis::hardware {

// The sensor source the hardware monitor talks to.
class ILHMWrapper {
  public:
    virtual ~ILHMWrapper() = default;
    // Starts the sidecar and connects to it; true when connected. May take tens of seconds.
    virtual bool Initialize() = 0;
    // Stops the sidecar; safe to call repeatedly.
    virtual void Shutdown() = 0;
    virtual void Update() = 0;
    // One request/reply exchange. Six empty lists when it fails; then IsConnected is false.
    virtual AllSensorData GetAllSensors() const = 0;
    // Copies of the lists of the last exchange that read a reply.
    virtual std::vector<LHMSensorData> GetCpuSensors() = 0;
    virtual std::vector<LHMSensorData> GetGpuSensors() = 0;
    virtual std::vector<LHMSensorData> GetMemorySensors() = 0;
    virtual std::vector<LHMSensorData> GetStorageSensors() = 0;
    virtual std::vector<LHMSensorData> GetMotherboardSensors() = 0;
    // True while the connection to the sidecar is live.
    virtual bool IsConnected() const = 0;
    // Brings a lost connection back: reconnects to a sidecar that still runs, else starts it again.
    virtual bool Reconnect() = 0;
    // Makes a running Initialize or Reconnect give up soon. Thread-safe.
    virtual void Cancel() = 0;
};

struct LHMServiceConfig {
    std::filesystem::path socket_path;               // <RuntimeDir>/KorvalisLHMService
    std::vector<std::filesystem::path> search_dirs;  // <ProgramDir>/LHM, then <ProgramDir>
    std::filesystem::path working_dir;               // <ProgramDir>
    std::vector<std::string> extra_args;             // after the service's pid on the command line
    // Without a launched sidecar, the only process accepted at the other end (tests).
    std::optional<pid_t> expected_peer_pid;
    std::chrono::milliseconds exchange_timeout = lhm_protocol::kExchangeTimeout;
    // Exchanges in a row that got no reply in time before a running sidecar counts as frozen:
    // the next Reconnect kills it through its handle and starts it again.
    int frozen_after_timeouts = 3;
    std::size_t max_reply_bytes = lhm_protocol::kMaxReplyBytes;
    std::chrono::milliseconds first_connect_delay{300};
    int connect_attempts = 200;
    std::chrono::milliseconds connect_interval{200};
    int exit_check_every = 10;
    std::chrono::milliseconds shutdown_grace{100};
    std::chrono::milliseconds terminate_wait{2000};
    std::chrono::milliseconds leftover_wait{250};
    int leftover_probes = 20;
    std::chrono::milliseconds leftover_probe_interval{50};

    static LHMServiceConfig Defaults();
};

class LHMServiceWrapper final : public ILHMWrapper {
  public:
    explicit LHMServiceWrapper(LHMServiceConfig config = LHMServiceConfig::Defaults());
    ~LHMServiceWrapper() override;
    LHMServiceWrapper(const LHMServiceWrapper&) = delete;
    LHMServiceWrapper& operator=(const LHMServiceWrapper&) = delete;

    bool Initialize() override;
    void Shutdown() override;
    void Update() override {}
    AllSensorData GetAllSensors() const override;
    std::vector<LHMSensorData> GetCpuSensors() override { return cache_.cpu; }
    std::vector<LHMSensorData> GetGpuSensors() override { return cache_.gpu; }
    std::vector<LHMSensorData> GetMemorySensors() override { return cache_.memory; }
    std::vector<LHMSensorData> GetStorageSensors() override { return cache_.storage; }
    std::vector<LHMSensorData> GetMotherboardSensors() override { return cache_.motherboard; }
    bool IsConnected() const override { return connected_.load(); }
    bool Reconnect() override;
    void Cancel() override;

    // One connection attempt to a sidecar that already serves, with the peer check.
    bool ConnectPipe() const;
    // Process id of the launched sidecar while it runs.
    std::optional<pid_t> SidecarPid() const;
    void ParseSensorDataJson(const std::string& json, std::vector<LHMSensorData>& out) const;

  private:
    bool Launch();
    std::optional<std::filesystem::path> FindSidecar() const;
    void RetireLeftover();
    void CloseConnection() const;
    void StopChild(bool graceful);
    // Waits `d` unless Cancel is called; false when cancelled.
    bool Pause(std::chrono::milliseconds d);

    LHMServiceConfig config_;
    mutable std::unique_ptr<platform::LocalPipeConnection> pipe_;
    mutable std::atomic<bool> connected_{false};
    // Exchanges in a row that timed out; the first of an episode is logged, the rest are not.
    mutable std::atomic<int> consecutive_timeouts_{0};
    mutable AllSensorData cache_;
    std::shared_ptr<platform::ChildProcess> child_;
    std::atomic<bool> cancelled_{false};
    std::mutex cancel_mutex_;
    std::condition_variable cancel_cv_;
};

// Parses one reply (its terminator removed) into the six lists: tags found by their first
// occurrence, a missing tag (or missing next tag) leaves that list empty, "INITIALIZING" and
// empty payloads are skipped, and the reply ends at its first zero byte.
AllSensorData ParseBatchReply(std::string_view reply);

// Appends the sensors of one section payload ({"Sensors":[...]}) to `out`. Unusable JSON is
// logged and skipped; a sensor that cannot be converted ends that payload.
void ParseSensorDataJson(const std::string& json, std::vector<LHMSensorData>& out);
// The same through the general JSON reader only (comments, trailing commas, any value type).
void ParseSensorDataJsonGeneric(const std::string& json, std::vector<LHMSensorData>& out);
// The sidecar's own layout read directly: true with the sensors appended when `json` is in it,
// false with `out` unchanged otherwise (the general reader's case).
bool ReadSensorListDirect(std::string_view json, std::vector<LHMSensorData>& out);

std::unique_ptr<ILHMWrapper> CreateLHMServiceWrapper();
// No in-process sensor library exists on Linux: always empty.
std::unique_ptr<ILHMWrapper> CreateLHMWrapper();

// Logs "[LHM Service Error] " and the text at ERROR on the sensors log.
void ShowLHMServiceError(const std::string& message);

// Ends every sidecar this process launched and still owns; registered to run at exit.
void KillLaunchedLHMProcesses();
// Process ids of the sidecars launched and not yet shut down.
std::set<std::uint32_t> LaunchedLHMPids();

}  // namespace korvalis::hardware
