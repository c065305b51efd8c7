// Combines the confidences of the five detectors into one weighted confidence with a level and
// a recommendation, and keeps running figures of what it computed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

// Detector confidences on a 0..100 scale.
struct ConfidenceFactors {
    double lstm_confidence = 0;
    double neural_confidence = 0;
    double pattern_confidence = 0;
    double statistical_confidence = 0;
    double context_confidence = 0;
};

struct ConfidenceWeights {
    double lstm = 0.25;
    double neural = 0.20;
    double pattern = 0.20;
    double statistical = 0.15;
    double context = 0.20;
};

struct ConfidenceResult {
    ConfidenceFactors factors;
    double final_confidence = 0;
    std::int32_t agreeing_models = 0;
    bool meets_threshold = false;
    std::string level;
    std::string recommendation;
};

// Running figures over every CalculateConfidence call since construction. The two confidences
// are fractions (final confidence / 100), as the analyses that read the first figure expect.
struct ConfidenceStatistics {
    double average_confidence = 0;       // mean final confidence, 0..1
    double last_confidence = 0;          // final confidence of the latest call, 0..1
    std::int64_t calculations = 0;       // calls so far
    double average_agreeing_models = 0;  // mean number of factors above 0
    double threshold = 75.0;
};

class ConfidenceCalculator {
  public:
    static constexpr double kThreshold = 75.0;

    ConfidenceCalculator();
    void Initialize(Database::DbOperationsHandler* handler);
    ConfidenceResult CalculateConfidence(const ConfidenceFactors& factors);
    ConfidenceStatistics GetStatistics() const;
    ConfidenceWeights Weights() const;

  private:
    Database::DbOperationsHandler* db_handler_ = nullptr;
    ConfidenceWeights weights_;
    double threshold_ = kThreshold;
    double confidence_sum_ = 0;
    double agreeing_sum_ = 0;
    double last_confidence_ = 0;
    std::int64_t calculations_ = 0;
    mutable std::mutex mutex_;
};

}  // namespace Korvalis::CHE
