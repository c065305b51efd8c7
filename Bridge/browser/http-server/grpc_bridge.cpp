#include "grpc_bridge.h"

#include <utility>

namespace korvalis::service {

void GrpcBridgeImpl::SetSensorsRetriever(JsonRetriever retriever) { sensors_ = std::move(retriever); }
std::string GrpcBridgeImpl::GetSensors() {
    return sensors_ ? sensors_() : std::string("{\"error\":\"Sensors retriever not set\"}");
}

void GrpcBridgeImpl::SetProcessesRetriever(JsonRetriever retriever) { processes_ = std::move(retriever); }
std::string GrpcBridgeImpl::GetProcesses() {
    return processes_ ? processes_() : std::string("{\"error\":\"Processes retriever not set\"}");
}

void GrpcBridgeImpl::SetTelemetryRetriever(JsonRetriever retriever) { telemetry_ = std::move(retriever); }
std::string GrpcBridgeImpl::GetTelemetry() {
    return telemetry_ ? telemetry_() : std::string("{\"error\":\"Telemetry retriever not set\"}");
}

void GrpcBridgeImpl::SetNetworkTelemetryRetriever(JsonRetriever retriever) {
    network_telemetry_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetNetworkTelemetry() {
    return network_telemetry_ ? network_telemetry_()
                              : std::string("{\"error\":\"Network telemetry retriever not set\"}");
}

void GrpcBridgeImpl::SetInventoryRetriever(JsonRetriever retriever) { inventory_ = std::move(retriever); }
std::string GrpcBridgeImpl::GetInventory() {
    return inventory_ ? inventory_() : std::string("{\"error\":\"Inventory retriever not set\"}");
}

void GrpcBridgeImpl::SetSystemStatusRetriever(JsonRetriever retriever) {
    system_status_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetSystemStatus() {
    return system_status_ ? system_status_() : std::string("{\"error\":\"System status retriever not set\"}");
}

void GrpcBridgeImpl::SetHealthPredictionsRetriever(JsonRetriever retriever) {
    health_predictions_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetHealthPredictions() {
    return health_predictions_ ? health_predictions_()
                               : std::string("{\"error\":\"Health predictions retriever not set\"}");
}

void GrpcBridgeImpl::SetCHEStatusRetriever(JsonRetriever retriever) { che_status_ = std::move(retriever); }
std::string GrpcBridgeImpl::GetCHEStatus() {
    return che_status_ ? che_status_() : std::string("{\"error\":\"CHE status retriever not set\"}");
}

void GrpcBridgeImpl::SetCHEStatisticsRetriever(JsonRetriever retriever) {
    che_statistics_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCHEStatistics() {
    return che_statistics_ ? che_statistics_()
                           : std::string("{\"error\":\"CHE statistics retriever not set\"}");
}

void GrpcBridgeImpl::SetCHELearningProgressRetriever(JsonRetriever retriever) {
    che_learning_progress_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCHELearningProgress() {
    return che_learning_progress_ ? che_learning_progress_()
                                  : std::string("{\"error\":\"CHE learning progress retriever not set\"}");
}

void GrpcBridgeImpl::SetCHEv2EnsembleRetriever(JsonRetriever retriever) {
    che_v2_ensemble_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCHEv2Ensemble() {
    return che_v2_ensemble_ ? che_v2_ensemble_()
                            : std::string("{\"error\":\"CHE v2 ensemble retriever not set\"}");
}

void GrpcBridgeImpl::SetCHEv2PipelineRetriever(JsonRetriever retriever) {
    che_v2_pipeline_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCHEv2Pipeline() {
    return che_v2_pipeline_ ? che_v2_pipeline_()
                            : std::string("{\"error\":\"CHE v2 pipeline retriever not set\"}");
}

void GrpcBridgeImpl::SetCHEv2ThresholdsRetriever(JsonRetriever retriever) {
    che_v2_thresholds_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCHEv2Thresholds() {
    return che_v2_thresholds_ ? che_v2_thresholds_()
                              : std::string("{\"error\":\"CHE v2 thresholds retriever not set\"}");
}

void GrpcBridgeImpl::SetCHEv2FeedbackRetriever(JsonRetriever retriever) {
    che_v2_feedback_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCHEv2Feedback() {
    return che_v2_feedback_ ? che_v2_feedback_()
                            : std::string("{\"error\":\"CHE v2 feedback retriever not set\"}");
}

void GrpcBridgeImpl::SetCpuProcessesRetriever(ProcessListRetriever retriever) {
    cpu_processes_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetCpuProcesses(std::uint32_t limit) {
    return cpu_processes_ ? cpu_processes_(limit)
                          : std::string("{\"error\":\"CPU processes retriever not set\"}");
}

void GrpcBridgeImpl::SetMemoryProcessesRetriever(ProcessListRetriever retriever) {
    memory_processes_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetMemoryProcesses(std::uint32_t limit) {
    return memory_processes_ ? memory_processes_(limit)
                             : std::string("{\"error\":\"Memory processes retriever not set\"}");
}

void GrpcBridgeImpl::SetGpuProcessesRetriever(ProcessListRetriever retriever) {
    gpu_processes_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetGpuProcesses(std::uint32_t limit) {
    return gpu_processes_ ? gpu_processes_(limit)
                          : std::string("{\"error\":\"GPU processes retriever not set\"}");
}

void GrpcBridgeImpl::SetDiskProcessesRetriever(ProcessListRetriever retriever) {
    disk_processes_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetDiskProcesses(std::uint32_t limit) {
    return disk_processes_ ? disk_processes_(limit)
                           : std::string("{\"error\":\"Disk processes retriever not set\"}");
}

void GrpcBridgeImpl::SetNetworkProcessesRetriever(ProcessListRetriever retriever) {
    network_processes_ = std::move(retriever);
}
std::string GrpcBridgeImpl::GetNetworkProcesses(std::uint32_t limit) {
    return network_processes_ ? network_processes_(limit)
                              : std::string("{\"error\":\"Network processes retriever not set\"}");
}

void GrpcBridgeImpl::SetDiskRefreshHandler(JsonRetriever handler) { disk_refresh_ = std::move(handler); }
std::string GrpcBridgeImpl::RefreshDisks() {
    return disk_refresh_ ? disk_refresh_() : std::string("{\"status\":\"Disk refresh not available\"}");
}

void GrpcBridgeImpl::SetProcessVerifier(ProcessVerifier verifier) { process_verifier_ = std::move(verifier); }
std::string GrpcBridgeImpl::VerifyProcess(const std::string& process_name, const std::string& file_path) {
    return process_verifier_ ? process_verifier_(process_name, file_path)
                             : std::string("{\"error\":\"Process verifier not set\"}");
}

void GrpcBridgeImpl::SetActiveViewSetter(ActiveViewSetter setter) { active_view_setter_ = std::move(setter); }
std::string GrpcBridgeImpl::SetActiveView(const std::string& view) {
    return active_view_setter_ ? active_view_setter_(view)
                               : std::string("{\"error\":\"Active view setter not available\"}");
}

}  // namespace korvalis::service
