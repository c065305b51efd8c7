// Drive failure prediction from SMART figures, and the analysers that hand per-component,
// bottleneck and health questions to the engine's intelligent analyses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/memory/state_metrics.h"

namespace Korvalis::CHE {

// SMART figures of one drive; a figure the source does not know is 0.
struct SMARTData {
    std::int32_t reallocated_sectors = 0;
    std::int32_t pending_sectors = 0;
    std::int32_t uncorrectable_errors = 0;
    std::int32_t crc_errors = 0;
    std::int32_t power_on_hours = 0;
    std::int32_t power_cycles = 0;
    std::int32_t temperature = 0;
    std::int32_t ssd_life_left = 0;  // percent; 0 when unknown
    std::string label;
};

struct FailurePrediction {
    // hours_to_failure when no time estimate was made (probability 0.5 or less).
    static constexpr std::int32_t kHoursNotEstimated = -1;

    std::int32_t failure_predicted = 0;
    std::string component;
    double failure_probability = 0;
    std::int32_t hours_to_failure = kHoursNotEstimated;
    std::string failure_mode;
    double confidence = 0;
    bool failure_imminent = false;
    bool critical = false;
    bool immediate_action = false;
    std::vector<std::string> risk_factors;
    std::vector<std::string> warning_signs;
    std::string recommendation;
    std::vector<std::string> actions;
    double degradation_rate = 0;  // 0 when no time estimate was made
};

// Defined with the engine's intelligent analyses.
struct BottleneckAnalysis;
struct SystemHealthReport;

// The engine's per-component failure prediction, as the failure predictor reaches it.
class IFailurePredictionSource {
  public:
    virtual ~IFailurePredictionSource() = default;
    virtual FailurePrediction PredictFailureIntelligent(const StateMetrics& metrics,
                                                        const std::string& component) = 0;
};

// All three intelligent analyses of the engine, as the analysers reach them.
class IIntelligentAnalyses : public IFailurePredictionSource {
  public:
    virtual BottleneckAnalysis AnalyzeBottlenecksIntelligent(const StateMetrics& metrics) = 0;
    virtual SystemHealthReport GenerateIntelligentHealthReport(const StateMetrics& metrics) = 0;
};

// Health left after the age curve and the SMART findings, 0..1 (exposed for tests).
double DiskHealthScore(const SMARTData& data);
// Whole hours until failure for health `health` losing `rate` per day (720 when unknown).
std::int32_t EstimateHoursToFailure(double health, double rate);

class FailurePredictor {
  public:
    // `analyses` (non-owning, may be null) answers PredictComponentFailure.
    explicit FailurePredictor(IFailurePredictionSource* analyses = nullptr) : analyses_(analyses) {}
    void SetAnalyses(IFailurePredictionSource* analyses) { analyses_ = analyses; }

    FailurePrediction PredictDiskFailure(const SMARTData& data, const std::string& drive) const;
    // The engine's prediction for the component; a default prediction (component set) without one.
    FailurePrediction PredictComponentFailure(const StateMetrics& metrics,
                                              const std::string& component) const;

  private:
    IFailurePredictionSource* analyses_;
};

// Each forwards to the analyses given here (a default result without them). Their members are
// compiled where the result types are complete, together with the intelligent analyses.
class BottleneckAnalyzer {
  public:
    explicit BottleneckAnalyzer(IIntelligentAnalyses* analyses = nullptr) : analyses_(analyses) {}
    void SetAnalyses(IIntelligentAnalyses* analyses) { analyses_ = analyses; }
    IIntelligentAnalyses* Analyses() const { return analyses_; }
    BottleneckAnalysis AnalyzeBottlenecks(const StateMetrics& metrics) const;

  private:
    IIntelligentAnalyses* analyses_;
};

class DegradationScorer {
  public:
    explicit DegradationScorer(IIntelligentAnalyses* analyses = nullptr) : analyses_(analyses) {}
    void SetAnalyses(IIntelligentAnalyses* analyses) { analyses_ = analyses; }
    IIntelligentAnalyses* Analyses() const { return analyses_; }
    SystemHealthReport GenerateHealthReport(const StateMetrics& metrics) const;

  private:
    IIntelligentAnalyses* analyses_;
};

}  // namespace Korvalis::CHE
