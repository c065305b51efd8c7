// The retriever table: the seam through which the HTTP routes obtain JSON text from the
// telemetry service and the learning engine. Filled once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korvalis::service {

using JsonRetriever = std::function<std::string()>;
using ProcessListRetriever = std::function<std::string(std::uint32_t limit)>;
using ActiveViewSetter = std::function<std::string(const std::string& view)>;
using ProcessVerifier =
    std::function<std::string(const std::string& process_name, const std::string& file_path)>;

class GrpcBridge {
  public:
    virtual ~GrpcBridge() = default;

    virtual void SetSensorsRetriever(JsonRetriever retriever) = 0;
    virtual void SetProcessesRetriever(JsonRetriever retriever) = 0;
    virtual void SetCpuProcessesRetriever(ProcessListRetriever retriever) = 0;
    virtual void SetMemoryProcessesRetriever(ProcessListRetriever retriever) = 0;
    virtual void SetGpuProcessesRetriever(ProcessListRetriever retriever) = 0;
    virtual void SetDiskProcessesRetriever(ProcessListRetriever retriever) = 0;
    virtual void SetNetworkProcessesRetriever(ProcessListRetriever retriever) = 0;
    virtual void SetTelemetryRetriever(JsonRetriever retriever) = 0;
    virtual void SetNetworkTelemetryRetriever(JsonRetriever retriever) = 0;
    virtual void SetInventoryRetriever(JsonRetriever retriever) = 0;
    virtual void SetDiskRefreshHandler(JsonRetriever handler) = 0;
    virtual void SetProcessVerifier(ProcessVerifier verifier) = 0;
    virtual void SetSystemStatusRetriever(JsonRetriever retriever) = 0;
    virtual void SetActiveViewSetter(ActiveViewSetter setter) = 0;
    virtual void SetHealthPredictionsRetriever(JsonRetriever retriever) = 0;

    virtual std::string GetSensors() = 0;
    virtual std::string GetProcesses() = 0;
    virtual std::string GetCpuProcesses(std::uint32_t limit) = 0;
    virtual std::string GetMemoryProcesses(std::uint32_t limit) = 0;
    virtual std::string GetGpuProcesses(std::uint32_t limit) = 0;
    virtual std::string GetDiskProcesses(std::uint32_t limit) = 0;
    virtual std::string GetNetworkProcesses(std::uint32_t limit) = 0;
    virtual std::string GetTelemetry() = 0;
    virtual std::string GetNetworkTelemetry() = 0;
    virtual std::string GetInventory() = 0;
    virtual std::string RefreshDisks() = 0;
    virtual std::string SetActiveView(const std::string& view) = 0;
    virtual std::string VerifyProcess(const std::string& process_name, const std::string& file_path) = 0;
    virtual std::string GetSystemStatus() = 0;
    virtual std::string GetHealthPredictions() = 0;

    virtual void SetCHEStatusRetriever(JsonRetriever retriever) = 0;
    virtual void SetCHEStatisticsRetriever(JsonRetriever retriever) = 0;
    virtual void SetCHELearningProgressRetriever(JsonRetriever retriever) = 0;

    virtual std::string GetCHEStatus() = 0;
    virtual std::string GetCHEStatistics() = 0;
    virtual std::string GetCHELearningProgress() = 0;

    virtual void SetCHEv2EnsembleRetriever(JsonRetriever retriever) = 0;
    virtual void SetCHEv2PipelineRetriever(JsonRetriever retriever) = 0;
    virtual void SetCHEv2ThresholdsRetriever(JsonRetriever retriever) = 0;
    virtual void SetCHEv2FeedbackRetriever(JsonRetriever retriever) = 0;

    virtual std::string GetCHEv2Ensemble() = 0;
    virtual std::string GetCHEv2Pipeline() = 0;
    virtual std::string GetCHEv2Thresholds() = 0;
    virtual std::string GetCHEv2Feedback() = 0;
};

// One stored callable per data source; an empty slot answers a fixed JSON text.
class GrpcBridgeImpl : public GrpcBridge {
  public:
    GrpcBridgeImpl() = default;

    void SetSensorsRetriever(JsonRetriever retriever) override;
    void SetProcessesRetriever(JsonRetriever retriever) override;
    void SetCpuProcessesRetriever(ProcessListRetriever retriever) override;
    void SetMemoryProcessesRetriever(ProcessListRetriever retriever) override;
    void SetGpuProcessesRetriever(ProcessListRetriever retriever) override;
    void SetDiskProcessesRetriever(ProcessListRetriever retriever) override;
    void SetNetworkProcessesRetriever(ProcessListRetriever retriever) override;
    void SetTelemetryRetriever(JsonRetriever retriever) override;
    void SetNetworkTelemetryRetriever(JsonRetriever retriever) override;
    void SetInventoryRetriever(JsonRetriever retriever) override;
    void SetDiskRefreshHandler(JsonRetriever handler) override;
    void SetProcessVerifier(ProcessVerifier verifier) override;
    void SetSystemStatusRetriever(JsonRetriever retriever) override;
    void SetActiveViewSetter(ActiveViewSetter setter) override;
    void SetHealthPredictionsRetriever(JsonRetriever retriever) override;

    std::string GetSensors() override;
    std::string GetProcesses() override;
    std::string GetCpuProcesses(std::uint32_t limit) override;
    std::string GetMemoryProcesses(std::uint32_t limit) override;
    std::string GetGpuProcesses(std::uint32_t limit) override;
    std::string GetDiskProcesses(std::uint32_t limit) override;
    std::string GetNetworkProcesses(std::uint32_t limit) override;
    std::string GetTelemetry() override;
    std::string GetNetworkTelemetry() override;
    std::string GetInventory() override;
    std::string RefreshDisks() override;
    std::string SetActiveView(const std::string& view) override;
    std::string VerifyProcess(const std::string& process_name, const std::string& file_path) override;
    std::string GetSystemStatus() override;
    std::string GetHealthPredictions() override;

    void SetCHEStatusRetriever(JsonRetriever retriever) override;
    void SetCHEStatisticsRetriever(JsonRetriever retriever) override;
    void SetCHELearningProgressRetriever(JsonRetriever retriever) override;

    std::string GetCHEStatus() override;
    std::string GetCHEStatistics() override;
    std::string GetCHELearningProgress() override;

    void SetCHEv2EnsembleRetriever(JsonRetriever retriever) override;
    void SetCHEv2PipelineRetriever(JsonRetriever retriever) override;
    void SetCHEv2ThresholdsRetriever(JsonRetriever retriever) override;
    void SetCHEv2FeedbackRetriever(JsonRetriever retriever) override;

    std::string GetCHEv2Ensemble() override;
    std::string GetCHEv2Pipeline() override;
    std::string GetCHEv2Thresholds() override;
    std::string GetCHEv2Feedback() override;

  private:
    JsonRetriever sensors_;
    JsonRetriever processes_;
    ProcessListRetriever cpu_processes_;
    ProcessListRetriever memory_processes_;
    ProcessListRetriever gpu_processes_;
    ProcessListRetriever disk_processes_;
    ProcessListRetriever network_processes_;
    JsonRetriever telemetry_;
    JsonRetriever network_telemetry_;
    JsonRetriever inventory_;
    JsonRetriever disk_refresh_;
    ProcessVerifier process_verifier_;
    JsonRetriever system_status_;
    ActiveViewSetter active_view_setter_;
    JsonRetriever health_predictions_;
    JsonRetriever che_status_;
    JsonRetriever che_statistics_;
    JsonRetriever che_learning_progress_;
    JsonRetriever che_v2_ensemble_;
    JsonRetriever che_v2_pipeline_;
    JsonRetriever che_v2_thresholds_;
    JsonRetriever che_v2_feedback_;
};

}  // namespace korvalis::service
