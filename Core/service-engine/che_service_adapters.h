// The learning engine as the rest of the service reaches it: the HTTP routes' engine and
// explainer, the retrievers' CHE texts, the SMART worker's analyzer and the software monitor's
// proposal sink. Each adapter borrows the engine, which outlives them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/service_interfaces.h"
#include "Core/che/engine/che_engine.h"
#include "Core/system-monitoring/software_types.h"
#include "bridge_retrievers.h"
#include "maintenance_workers.h"

namespace Korvalis::Service {

class CheEngineHttpAdapter final : public korvalis::service::ICheEngine {
  public:
    // `exchange_status`, when given, adds the cloud exchange state to the cloud statistics.
    explicit CheEngineHttpAdapter(CHE::CHEEngine& engine, std::function<std::string()> exchange_status = {})
        : engine_(engine), exchange_status_(std::move(exchange_status)) {}

    korvalis::service::CheEngineStatus GetStatus() override;
    double GetFeedbackReliability() override { return engine_.GetFeedbackReliability(); }
    bool IsDecisionPipelineEnabled() override { return engine_.IsDecisionPipelineEnabled(); }
    std::vector<CHE::EarlyWarningRecord> GetEarlyWarnings() override;
    std::vector<CHE::AlarmRecord> GetActiveAlarms() override;
    std::string GetBottleneckJson() override { return engine_.GetBottleneckJson(); }
    std::string GetDegradationJson() override { return engine_.GetDegradationJson(); }
    std::string GetCloudStatsJson() override;
    std::string GetHealthPredictionsJson() override { return engine_.GetHealthPredictionsJson(); }
    std::vector<std::string> GetModelRecommendations() override { return engine_.GetModelRecommendations(); }
    std::string GetPotentialAnomaliesJson() override;
    // The 50 most recent anomaly records.
    std::string GetAnomalyHistoryJson() override;
    // Only for anomalies the engine raised (see IsKnownAnomaly).
    korvalis::service::FeedbackOutcome SubmitUserFeedback(const std::string& anomaly_id,
                                                          bool incorrect) override;
    // Marks the stored alert row of the record resolved, with the resolution as its notes;
    // kNotSupported for a finding kept only in memory, kNotFound for an id the engine never
    // raised, kFailed without a database.
    korvalis::service::ResolveOutcome ResolveAnomaly(const std::string& anomaly_id,
                                                     const std::string& resolution) override;
    // True for an id the engine raised: a current early warning or alarm, an alert, report or
    // potential anomaly it keeps, or a stored alert row.
    bool IsKnownAnomaly(const std::string& anomaly_id);

  private:
    CHE::CHEEngine& engine_;
    std::function<std::string()> exchange_status_;
};

class AlertExplainerAdapter final : public korvalis::service::IAlertExplainer {
  public:
    std::string BuildDescription(const korvalis::service::AlertTextInput& input, const std::string& extra,
                                 const std::vector<std::string>& signals) override;
    std::string BuildRecommendedAction(const korvalis::service::AlertTextInput& input,
                                       const std::vector<std::string>& signals) override;
};

// The engine's JSON views for the CHE text retrievers.
class CheTextAdapter final : public korvalis::service::ICheTextFacade {
  public:
    explicit CheTextAdapter(CHE::CHEEngine& engine) : engine_(engine) {}
    std::string GetCHEStatistics() override;
    std::string GetCHELearningProgress() override;
    std::string GetCHEv2Ensemble() override;
    std::string GetCHEv2Thresholds() override;
    std::string GetCHEv2Feedback() override;

  private:
    CHE::CHEEngine& engine_;
};

class CheSmartAnalyzer final : public ISmartDataAnalyzer {
  public:
    explicit CheSmartAnalyzer(CHE::CHEEngine& engine) : engine_(engine) {}
    void ProcessSMARTData(const std::string& drive, std::int32_t reallocated_sectors,
                          std::int32_t pending_sectors, std::int32_t uncorrectable_errors,
                          std::int32_t crc_errors, std::int32_t power_on_hours, std::int32_t power_cycles,
                          std::int32_t temperature_celsius) override {
        engine_.ProcessSMARTData(drive, reallocated_sectors, pending_sectors, uncorrectable_errors,
                                 crc_errors, power_on_hours, power_cycles, temperature_celsius);
    }

  private:
    CHE::CHEEngine& engine_;
};

class CheSoftwareProposalSink final : public SystemMonitoring::ISoftwareProposalSink {
  public:
    explicit CheSoftwareProposalSink(CHE::CHEEngine& engine) : engine_(engine) {}
    void SubmitProposal(const CHE::ProposedEvent& proposal) override;

  private:
    CHE::CHEEngine& engine_;
};

}  // namespace Korvalis::Service
