/*
 * Collects user verdicts on alerts and keeps exactly one counted verdict per alert. It turns the
 * pending verdicts into threshold adjustments, and it turns the accumulated counts and recurring
 * patterns into ranked recommendations. AddFeedback (reached directly or through RecordFeedback)
 * updates the counters, the pending list, the verdict map and the patterns under mutex_. When a
 * handler is set, it also queues a delete of the alert's old row, an insert of the new one and a
 * trim of the table on the database writer. AnalyzeFeedback drains pending records into history
 * and builds a LearningOutcome from the per-type analyzers, then stores it, queues its row and
 * folds it into the statistics. ApplyLearning only logs the outcome and counts it again.
 */
#include "Core/che/memory/feedback_learning.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include "Core/che/common/decision_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// Steady-clock nanoseconds are stored as whole seconds by integer division, so 7'500'000'000 ns
// becomes 7.
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Groups records by component type, keeping first-seen order so runs are reproducible.
std::vector<std::pair<std::string, std::int32_t>> CountByComponent(
    const std::vector<FeedbackRecord>& records) {
    // Each record costs a linear scan of the groups found so far. For example, records for CPU,
    // GPU, CPU give [(CPU, 2), (GPU, 1)].
    std::vector<std::pair<std::string, std::int32_t>> groups;
    for (const auto& r : records) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == r.component_type; });
        if (it == groups.end()) {
            groups.emplace_back(r.component_type, 1);
        } else {
            ++it->second;
        }
    }
    return groups;
}

}  // namespace

// A null clock falls back to SystemClock(), and a seed source that tests false falls back to
// RandomDeviceSeeds(). This means clock_ and seeds_ are always usable after construction.
FeedbackLearning::FeedbackLearning(std::shared_ptr<const Clock> clock, SeedSource seeds)
    : clock_(clock ? std::move(clock) : SystemClock()),
      seeds_(seeds ? std::move(seeds) : RandomDeviceSeeds()) {}

FeedbackLearning::~FeedbackLearning() = default;

// The handler is swapped under the lock, so the next AddFeedback or AnalyzeFeedback sees the new
// value. Passing null stops later writes, but tasks already queued keep the handler they captured,
// and counting goes on regardless.
void FeedbackLearning::Initialize(Database::DbOperationsHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_handler_ = handler;
}

// A new generator is seeded from seeds_ on every call, so the id depends only on the seed drawn.
// The number always has eight digits, which makes "FB" and "LO" ids ten characters long.
std::string FeedbackLearning::NewId(const char* prefix) {
    std::mt19937 gen(seeds_());
    std::uniform_int_distribution<int> number(10000000, 99999999);
    return prefix + std::to_string(number(gen));
}

// Records built here always carry component and metric "Unknown" and confidence 0.5. All of them
// therefore share one accuracy bucket and one pattern keyed "Unknown_Unknown". The comment is cut
// to kMaxCommentBytes.
void FeedbackLearning::RecordFeedback(const std::string& alert_id, int feedback_type,
                                      const std::string& comment, int severity_rating) {
    FeedbackRecord record;
    record.feedback_id = NewId("FB");
    record.alert_id = alert_id;
    record.feedback_type = feedback_type;
    record.confidence_score = 0.5;
    record.component_type = "Unknown";
    record.metric_name = "Unknown";
    record.user_comment = BoundedUtf8(comment, kMaxCommentBytes);
    record.severity_rating = severity_rating;
    record.was_helpful = false;
    record.timestamp_ns = clock_->SteadyNanos();
    record.processed = false;
    record.learning_impact = 0.0;
    AddFeedback(record);
}

void FeedbackLearning::AddFeedback(const FeedbackRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The earlier verdict must leave the counts and the pending list before the new one is added.
    // Otherwise the alert would be counted twice.
    const bool repeat = RetractVerdictLocked(record.alert_id);
    pending_.push_back(record);
    // Dropping the oldest pending record does not uncount it. After 10001 additions, pending holds
    // 10000 while total_feedback reads 10001.
    if (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
    if (db_handler_ != nullptr) {
        // The delete is queued ahead of the insert. Run after it, the delete would also remove the
        // new row, because it matches on alert_id alone.
        if (repeat) DeleteStoredVerdict(record.alert_id);
        SaveFeedback(record);
        // A trim is queued after every insert, so the table is pruned as it grows rather than in a
        // separate pass.
        TrimStoredRows();
    }
    CountLocked(record, +1);
    verdicts_[record.alert_id] = record;
    if (!repeat) {
        verdict_order_.push_back(record.alert_id);
        // Once an alert is evicted from verdicts_, its next verdict counts as a new alert rather
        // than a replacement, and its earlier counts stay in the totals.
        if (verdict_order_.size() > kMaxVerdicts) {
            verdicts_.erase(verdict_order_.front());
            verdict_order_.pop_front();
        }
        // A recurring issue is one more alert, not one more verdict on the same alert.
        UpdateFeedbackPatterns({record});
    }
}

// Only unprocessed pending records are removed. An earlier record already analyzed stays in
// history and its outcome stands, but its counts are still taken back.
bool FeedbackLearning::RetractVerdictLocked(const std::string& alert_id) {
    auto it = verdicts_.find(alert_id);
    if (it == verdicts_.end()) return false;
    CountLocked(it->second, -1);
    std::erase_if(pending_, [&](const FeedbackRecord& r) { return r.alert_id == alert_id && !r.processed; });
    return true;
}

void FeedbackLearning::CountLocked(const FeedbackRecord& record, int sign) {
    stats_.total_feedback += sign;
    ComponentAccuracy& acc = component_accuracy_[record.component_type];
    acc.total += sign;
    // Severity votes and unknown types such as 42 change only total_feedback, acc.total and
    // feedback_by_component.
    switch (record.feedback_type) {
        case FALSE_POSITIVE:
            stats_.false_positives += sign;
            acc.false_positives += sign;
            break;
        case CORRECT:
            stats_.correct += sign;
            acc.correct += sign;
            break;
        case MISSED:
            stats_.missed += sign;
            acc.missed += sign;
            break;
        default:
            break;
    }
    stats_.feedback_by_component[record.component_type] += sign;
    // Recall is correct / (correct + missed). For example, 7 correct and 3 missed give 0.7. A
    // component with only false positives keeps recall 0.
    const std::int32_t found = acc.correct + acc.missed;
    acc.recall = found > 0 ? static_cast<double>(acc.correct) / found : 0.0;
}

// The pattern key is component plus metric, and the first record decides the suggested action.
// Each later record raises confidence by 0.1 up to 1.0. By floating-point rounding, 0.5 reaches
// 0.9999999999999999 after five steps and is capped at 1.0 after six.
void FeedbackLearning::UpdateFeedbackPatterns(const std::vector<FeedbackRecord>& records) {
    for (const auto& r : records) {
        const std::string key = r.component_type + "_" + r.metric_name;
        auto it = patterns_.find(key);
        if (it == patterns_.end()) {
            FeedbackPattern p;
            p.pattern_id = "PAT" + key;
            p.description = "Recurring issue with " + r.component_type + " " + r.metric_name;
            p.occurrences = 1;
            p.components = {r.component_type};
            p.confidence = 0.5;
            if (r.feedback_type == FALSE_POSITIVE) {
                p.suggested_action = "Increase threshold for " + r.metric_name;
            } else if (r.feedback_type == MISSED) {
                p.suggested_action = "Decrease threshold for " + r.metric_name;
            } else {
                p.suggested_action = "Review detection logic";
            }
            patterns_.emplace(key, std::move(p));
        } else {
            ++it->second.occurrences;
            it->second.confidence = std::min(it->second.confidence + 0.1, 1.0);
        }
    }
}

FeedbackStatistics FeedbackLearning::GetStatistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::size_t FeedbackLearning::PendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::size_t FeedbackLearning::HistoryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.size();
}

std::size_t FeedbackLearning::OutcomeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_.size();
}

// The patterns come out in the unordered map's iteration order, which is unspecified.
std::vector<FeedbackPattern> FeedbackLearning::GetPatterns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FeedbackPattern> out;
    for (const auto& [key, p] : patterns_) out.push_back(p);
    return out;
}

// A component with at least 3 false positives gets its multiplier moved from 1.0 to 1.1.
// expected_fp_reduction is overwritten by each qualifying component, so the last one in first-seen
// order wins: A with 3 then B with 4 gives 0.4, not 0.7.
LearningOutcome FeedbackLearning::AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records) const {
    LearningOutcome out;
    for (const auto& [component, n] : CountByComponent(records)) {
        if (n < 3) continue;
        out.adjustments.push_back({component, "threshold_multiplier", 1.0, 1.1,
                                   "High false positive rate (" + std::to_string(n) + " reports)"});
        out.expected_fp_reduction = n * 0.1;
    }
    return out;
}

// Two or more misses lower a component's multiplier to 0.9. As with false positives,
// expected_fn_reduction keeps only the last qualifying component's n * 0.15.
LearningOutcome FeedbackLearning::AnalyzeMissedIssues(const std::vector<FeedbackRecord>& records) const {
    LearningOutcome out;
    for (const auto& [component, n] : CountByComponent(records)) {
        if (n < 2) continue;
        out.adjustments.push_back({component, "threshold_multiplier", 1.0, 0.9,
                                   "Missed issues (" + std::to_string(n) + " false negatives)"});
        out.expected_fn_reduction = n * 0.15;
    }
    return out;
}

// The votes are counted across all components, and one side needs a strict majority and at least 3
// votes. For example, 3 higher and 2 lower gives 0.6, while 3 and 3 gives nothing.
LearningOutcome FeedbackLearning::AnalyzeSeverityFeedback(const std::vector<FeedbackRecord>& records) const {
    LearningOutcome out;
    std::int32_t higher = 0;
    std::int32_t lower = 0;
    for (const auto& r : records) {
        if (r.feedback_type == SEVERITY_HIGHER) ++higher;
        if (r.feedback_type == SEVERITY_LOWER) ++lower;
    }
    if (higher > lower && higher >= 3) {
        out.adjustments.push_back(
            {"System", "severity_threshold", 0.7, 0.6, "Users reporting higher severity than detected"});
    } else if (lower > higher && lower >= 3) {
        out.adjustments.push_back(
            {"System", "severity_threshold", 0.7, 0.8, "Users reporting lower severity than detected"});
    }
    return out;
}

LearningOutcome FeedbackLearning::AnalyzeFeedback() {
    // The whole analysis runs under the lock, so no verdict can arrive or be retracted between
    // marking records processed and removing them.
    std::lock_guard<std::mutex> lock(mutex_);
    LearningOutcome outcome;
    outcome.outcome_id = NewId("LO");
    outcome.timestamp_ns = clock_->SteadyNanos();
    // The id and timestamp are set even when nothing is pending. This early return stores no
    // outcome and leaves the statistics untouched.
    if (pending_.empty()) return outcome;

    std::vector<FeedbackRecord> false_positives;
    std::vector<FeedbackRecord> missed;
    std::vector<FeedbackRecord> severity;
    // Every unprocessed record is listed and marked processed, whatever its type, including
    // CORRECT and unknown types that feed no analyzer.
    for (auto& r : pending_) {
        if (r.processed) continue;
        outcome.feedback_ids.push_back(r.feedback_id);
        switch (r.feedback_type) {
            case FALSE_POSITIVE:
                false_positives.push_back(r);
                break;
            case MISSED:
                missed.push_back(r);
                break;
            case SEVERITY_HIGHER:
            case SEVERITY_LOWER:
                severity.push_back(r);
                break;
            default:
                break;
        }
        r.processed = true;
    }
    if (!false_positives.empty()) {
        LearningOutcome part = AnalyzeFalsePositives(false_positives);
        outcome.adjustments.insert(outcome.adjustments.end(), part.adjustments.begin(),
                                   part.adjustments.end());
        outcome.expected_fp_reduction = part.expected_fp_reduction;
    }
    if (!missed.empty()) {
        LearningOutcome part = AnalyzeMissedIssues(missed);
        outcome.adjustments.insert(outcome.adjustments.end(), part.adjustments.begin(),
                                   part.adjustments.end());
        outcome.expected_fn_reduction = part.expected_fn_reduction;
    }
    if (!severity.empty()) {
        LearningOutcome part = AnalyzeSeverityFeedback(severity);
        outcome.adjustments.insert(outcome.adjustments.end(), part.adjustments.begin(),
                                   part.adjustments.end());
    }
    const auto n = static_cast<std::int32_t>(outcome.adjustments.size());
    // Each adjustment adds 0.05, capped at 0.2. For example, five adjustments give 0.25, which is
    // capped to 0.2.
    if (n > 0) outcome.confidence_improvement = std::min(0.05 * n, 0.2);

    for (const auto& r : pending_) {
        if (r.processed) history_.push_back(r);
    }
    // The oldest history entries go first. With 10000 in history and 5 more analyzed, the first 5
    // are erased.
    if (history_.size() > kMaxHistory)
        history_.erase(history_.begin(),
                       history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - kMaxHistory));
    pending_.erase(
        std::remove_if(pending_.begin(), pending_.end(), [](const FeedbackRecord& r) { return r.processed; }),
        pending_.end());

    // The outcome is kept even when it has no adjustments, as long as something was pending.
    outcomes_.push_back(outcome);
    if (outcomes_.size() > kMaxOutcomes) outcomes_.erase(outcomes_.begin());
    if (db_handler_ != nullptr) SaveLearningOutcome(outcome);

    if (n > 0) {
        stats_.model_updates += n;
        // Each average moves halfway toward the latest non-zero value rather than averaging all
        // outcomes. Starting from 0, an outcome of 0.3 gives 0.15, and a following 0.4 gives
        // 0.275.
        if (outcome.expected_fp_reduction > 0)
            stats_.avg_expected_fp_reduction =
                (outcome.expected_fp_reduction + stats_.avg_expected_fp_reduction) * 0.5;
        if (outcome.expected_fn_reduction > 0)
            stats_.avg_expected_fn_reduction =
                (outcome.expected_fn_reduction + stats_.avg_expected_fn_reduction) * 0.5;
    }
    return outcome;
}

void FeedbackLearning::ApplyLearning(const LearningOutcome& outcome) {
    // The handler is copied under the lock and the logging runs outside it. Logging happens only
    // when a handler is set.
    Database::DbOperationsHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = db_handler_;
    }
    if (handler != nullptr) {
        // Nothing is written here: the adjustment is only reported.
        for (const auto& adjustment : outcome.adjustments) {
            KLOG(CheEngine, Info, "[FEEDBACK LEARNING] Applied learning adjustment: {}.{} from {} to {} ({})",
                 adjustment.target, adjustment.parameter, StreamNumberText(adjustment.old_value),
                 StreamNumberText(adjustment.new_value), adjustment.reason);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is added whether or not anything was logged. An outcome that is both analyzed and
    // applied therefore counts each adjustment twice in model_updates.
    stats_.model_updates += static_cast<std::int32_t>(outcome.adjustments.size());
}

std::vector<LearningRecommendation> FeedbackLearning::GetRecommendations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LearningRecommendation> out;
    for (const auto& [component, acc] : component_accuracy_) {
        // Components with fewer than kMinFeedbackPerComponent verdicts (10) are skipped, which
        // covers every record type.
        if (acc.total < kMinFeedbackPerComponent) continue;
        const double accuracy = static_cast<double>(acc.correct) / acc.total;
        if (accuracy < kAccuracyThreshold) {
            // The percentage is truncated. For 57 of 100, 0.57 * 100 is 56.999..., shown as 56%.
            // The score is (0.6 - accuracy) * 100, so ten false positives score 60.
            const auto percent = static_cast<long long>(accuracy * 100.0);
            out.push_back({component, "Retrain model", 0.9,
                           "Accuracy below threshold (" + std::to_string(percent) + "%)",
                           (kAccuracyThreshold - accuracy) * 100.0});
        }
        if (acc.false_positives > acc.correct)
            out.push_back({component, "Increase thresholds", 0.8, "High false positive rate", 20.0});
        // This check only fires when there is at least one miss. For example, 6 correct and 4
        // missed give recall 0.6 and fire, while 7 and 3 give exactly 0.7 and do not.
        if (acc.missed > 0 && acc.recall < 0.7)
            out.push_back({component, "Decrease thresholds", 0.7, "Low recall rate", 15.0});
    }
    for (const auto& [key, p] : patterns_) {
        // A pattern scores 5 per occurrence and targets its first component, or "System" if it has
        // none.
        if (p.occurrences < kMinPatternOccurrences) continue;
        out.push_back({p.components.empty() ? std::string("System") : p.components.front(),
                       p.suggested_action, p.confidence, p.description, p.occurrences * 5.0});
    }
    // The sort is stable and descending by score. Equal scores keep their insertion order, but the
    // order among components follows the unordered map.
    std::stable_sort(
        out.begin(), out.end(),
        [](const LearningRecommendation& a, const LearningRecommendation& b) { return a.score > b.score; });
    return out;
}

// ---- persistence: bound parameters only; ids and comments come from HTTP requests ----

void FeedbackLearning::SaveFeedback(const FeedbackRecord& record) {
    // The task captures the handler pointer and a copy of the record and runs later on the writer.
    // The handler must therefore outlive every queued task.
    Database::DbOperationsHandler* handler = db_handler_;
    if (handler == nullptr) return;
    handler->QueueWriteOperation(
        [handler, record]() {
            auto stmt = handler->Manager().Prepare(
                "INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, component_type, "
                "metric_name, "
                "confidence_score, user_comment, severity_rating, was_helpful, learning_impact, timestamp) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // A failed prepare becomes a Fail carrying the statement's text, or "no connection"
            // when no statement came back.
            if (!stmt || !stmt->IsValid())
                return Database::DbResult::Fail(stmt ? stmt->FailureText() : std::string("no connection"));
            // The placeholders are 1-based and in column order. Ids and comments reach SQLite only
            // as bound values.
            stmt->BindText(1, record.feedback_id);
            stmt->BindText(2, record.alert_id);
            stmt->BindInt(3, record.feedback_type);
            stmt->BindText(4, record.component_type);
            stmt->BindText(5, record.metric_name);
            stmt->BindDouble(6, record.confidence_score);
            stmt->BindText(7, record.user_comment);
            stmt->BindInt(8, record.severity_rating);
            stmt->BindInt(9, record.was_helpful ? 1 : 0);
            stmt->BindDouble(10, record.learning_impact);
            // This stores seconds of the steady clock, truncated, not wall-clock time.
            stmt->BindInt64(11, record.timestamp_ns / kNanosPerSecond);
            return stmt->Step() ? Database::DbResult::Ok(1) : Database::DbResult::Fail(stmt->FailureText());
        },
        "FeedbackLearning:SaveFeedback", Database::DbOperationsHandler::WriteMode::Batchable);
}

void FeedbackLearning::DeleteStoredVerdict(const std::string& alert_id) {
    // There is no null check here. AddFeedback only queues this task when db_handler_ is set.
    Database::DbOperationsHandler* handler = db_handler_;
    handler->QueueWriteOperation(
        [handler, alert_id]() {
            // The feedback_id IS NOT NULL condition limits the delete to verdict rows, because
            // outcome rows leave feedback_id unset. Every verdict row for the alert goes.
            auto stmt = handler->Manager().Prepare(
                "DELETE FROM feedback_learning WHERE alert_id = ? AND feedback_id IS NOT NULL");
            if (!stmt || !stmt->IsValid())
                return Database::DbResult::Fail(stmt ? stmt->FailureText() : std::string("no connection"));
            stmt->BindText(1, alert_id);
            return stmt->Step() ? Database::DbResult::Ok() : Database::DbResult::Fail(stmt->FailureText());
        },
        "FeedbackLearning:ReplaceVerdict", Database::DbOperationsHandler::WriteMode::Batchable);
}

// The table keeps the newest rows only: ids grow with every insert, so everything more than
// kMaxStoredRows below the newest id goes.
void FeedbackLearning::TrimStoredRows() {
    // For example, with 20500 rows plus one new insert, MAX(id) is 20501 and ids up to 501 are
    // deleted, leaving 20000. Gaps left by earlier deletes leave fewer than kMaxStoredRows.
    Database::DbOperationsHandler* handler = db_handler_;
    handler->QueueWriteOperation(
        [handler]() {
            auto stmt = handler->Manager().Prepare(
                "DELETE FROM feedback_learning WHERE id <= (SELECT MAX(id) FROM feedback_learning) - ?");
            if (!stmt || !stmt->IsValid())
                return Database::DbResult::Fail(stmt ? stmt->FailureText() : std::string("no connection"));
            stmt->BindInt64(1, kMaxStoredRows);
            return stmt->Step() ? Database::DbResult::Ok() : Database::DbResult::Fail(stmt->FailureText());
        },
        "FeedbackLearning:TrimRows", Database::DbOperationsHandler::WriteMode::Batchable);
}

void FeedbackLearning::SaveLearningOutcome(const LearningOutcome& outcome) {
    Database::DbOperationsHandler* handler = db_handler_;
    if (handler == nullptr) return;
    // Outcome rows share the verdict table. Only the adjustment count is stored, not the feedback
    // ids or the adjustments, and no trim follows this insert.
    handler->QueueWriteOperation(
        [handler, outcome]() {
            auto stmt = handler->Manager().Prepare(
                "INSERT INTO feedback_learning (outcome_id, adjustment_count, expected_fp_reduction, "
                "expected_fn_reduction, confidence_improvement, validated, actual_improvement, timestamp) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
            if (!stmt || !stmt->IsValid())
                return Database::DbResult::Fail(stmt ? stmt->FailureText() : std::string("no connection"));
            stmt->BindText(1, outcome.outcome_id);
            stmt->BindInt64(2, static_cast<std::int64_t>(outcome.adjustments.size()));
            stmt->BindDouble(3, outcome.expected_fp_reduction);
            stmt->BindDouble(4, outcome.expected_fn_reduction);
            stmt->BindDouble(5, outcome.confidence_improvement);
            stmt->BindInt(6, outcome.validated ? 1 : 0);
            stmt->BindDouble(7, outcome.actual_improvement);
            stmt->BindInt64(8, outcome.timestamp_ns / kNanosPerSecond);
            return stmt->Step() ? Database::DbResult::Ok(1) : Database::DbResult::Fail(stmt->FailureText());
        },
        "FeedbackLearning:SaveLearningOutcome", Database::DbOperationsHandler::WriteMode::Batchable);
}

}  // namespace Korvalis::CHE
