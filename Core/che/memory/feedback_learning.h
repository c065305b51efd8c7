// The user's verdicts on CHE alerts: records, statistics, recurring issues, analysis into
// learning adjustments, recommendations, and their rows in the feedback_learning table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/common/che_clock.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

enum FeedbackType : std::int32_t {
    FALSE_POSITIVE = 0,
    CORRECT = 1,
    MISSED = 2,
    SEVERITY_HIGHER = 3,
    SEVERITY_LOWER = 4,
};

struct FeedbackRecord {
    std::string feedback_id;
    std::string alert_id;
    std::int32_t feedback_type = FALSE_POSITIVE;
    double confidence_score = 0;
    std::string component_type;
    std::string metric_name;
    std::string user_comment;
    std::int32_t severity_rating = 0;
    bool was_helpful = false;
    std::int64_t timestamp_ns = 0;  // steady clock
    bool processed = false;
    double learning_impact = 0;
};

struct LearningAdjustment {
    std::string target;
    std::string parameter;
    double old_value = 0;
    double new_value = 0;
    std::string reason;
};

struct LearningOutcome {
    std::string outcome_id;
    std::vector<std::string> feedback_ids;
    std::vector<LearningAdjustment> adjustments;
    double expected_fp_reduction = 0;
    double expected_fn_reduction = 0;
    double confidence_improvement = 0;
    bool validated = false;
    double actual_improvement = 0;
    std::int64_t timestamp_ns = 0;  // steady clock
};

struct LearningRecommendation {
    std::string target;
    std::string action;
    double confidence = 0;
    std::string reason;
    double score = 0;
};

struct ComponentAccuracy {
    std::int32_t total = 0;
    std::int32_t correct = 0;
    std::int32_t false_positives = 0;
    std::int32_t missed = 0;
    double recall = 0;
};

struct FeedbackPattern {
    std::string pattern_id;
    std::string description;
    std::int32_t occurrences = 0;
    std::vector<std::string> components;
    std::string suggested_action;
    double confidence = 0;
};

struct FeedbackStatistics {
    std::int32_t total_feedback = 0;
    std::int32_t model_updates = 0;
    std::int32_t false_positives = 0;
    std::int32_t correct = 0;
    std::int32_t missed = 0;
    double avg_expected_fp_reduction = 0;
    double avg_expected_fn_reduction = 0;
    std::unordered_map<std::string, std::int32_t> feedback_by_component;
    std::unordered_map<std::string, double> component_adjustments;  // nothing fills it
};

class FeedbackLearning {
  public:
    static constexpr std::size_t kMaxPending = 10000;
    static constexpr std::size_t kMaxHistory = 10000;
    static constexpr std::size_t kMaxOutcomes = 1000;
    // Alerts whose verdict is remembered, so that a repeat replaces it; the oldest is forgotten.
    static constexpr std::size_t kMaxVerdicts = 10000;
    // Rows kept in the feedback_learning table (verdicts and outcomes); older ones are deleted.
    static constexpr std::int64_t kMaxStoredRows = 20000;
    // Longest comment kept; a longer one is cut at a character boundary.
    static constexpr std::size_t kMaxCommentBytes = 4096;

    explicit FeedbackLearning(std::shared_ptr<const Clock> clock = SystemClock(),
                              SeedSource seeds = RandomDeviceSeeds());
    ~FeedbackLearning();
    FeedbackLearning(const FeedbackLearning&) = delete;
    FeedbackLearning& operator=(const FeedbackLearning&) = delete;

    // Non-owning; null: nothing is written.
    void Initialize(Database::DbOperationsHandler* handler);

    void RecordFeedback(const std::string& alert_id, int feedback_type, const std::string& comment,
                        int severity_rating);
    // One verdict per alert: a record for an alert that has one already takes its place in the
    // counts, the pending records and the stored rows.
    void AddFeedback(const FeedbackRecord& record);
    FeedbackStatistics GetStatistics() const;

    LearningOutcome AnalyzeFeedback();
    void ApplyLearning(const LearningOutcome& outcome);
    std::vector<LearningRecommendation> GetRecommendations() const;

    std::size_t PendingCount() const;
    std::size_t HistoryCount() const;
    std::size_t OutcomeCount() const;
    std::vector<FeedbackPattern> GetPatterns() const;

    static constexpr std::int32_t kMinFeedbackPerComponent = 10;
    static constexpr double kAccuracyThreshold = 0.6;
    static constexpr std::int32_t kMinPatternOccurrences = 3;

  private:
    std::string NewId(const char* prefix);
    void UpdateFeedbackPatterns(const std::vector<FeedbackRecord>& records);
    LearningOutcome AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records) const;
    LearningOutcome AnalyzeMissedIssues(const std::vector<FeedbackRecord>& records) const;
    LearningOutcome AnalyzeSeverityFeedback(const std::vector<FeedbackRecord>& records) const;
    void SaveFeedback(const FeedbackRecord& record);
    void SaveLearningOutcome(const LearningOutcome& outcome);
    // Takes the alert's earlier verdict out of the counts and the pending records; false when it
    // has none.
    bool RetractVerdictLocked(const std::string& alert_id);
    void CountLocked(const FeedbackRecord& record, int sign);
    // Queued writes: the alert's stored verdict row goes; rows beyond kMaxStoredRows go.
    void DeleteStoredVerdict(const std::string& alert_id);
    void TrimStoredRows();

    std::shared_ptr<const Clock> clock_;
    SeedSource seeds_;
    Database::DbOperationsHandler* db_handler_ = nullptr;
    std::vector<FeedbackRecord> pending_;
    std::vector<FeedbackRecord> history_;
    std::vector<LearningOutcome> outcomes_;
    std::unordered_map<std::string, FeedbackPattern> patterns_;
    std::unordered_map<std::string, ComponentAccuracy> component_accuracy_;
    // The counted verdict of each alert, and the alerts in the order they were first judged.
    std::unordered_map<std::string, FeedbackRecord> verdicts_;
    std::deque<std::string> verdict_order_;
    FeedbackStatistics stats_;
    mutable std::mutex mutex_;
};

}  // namespace Korvalis::CHE
