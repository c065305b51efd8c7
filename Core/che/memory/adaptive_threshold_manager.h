// Warning and critical thresholds per component, metric and activity state: built-in defaults,
// priors from outside, and their rows in che_adaptive_thresholds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/common/che_save_types_sql.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::Database {
class DbOperationsHandler;
}

namespace Korvalis::CHE {

struct ThresholdKey {
    std::string component;
    std::string metric;
    SystemState state = SystemState::IDLE;

    bool operator==(const ThresholdKey& other) const {
        return component == other.component && metric == other.metric && state == other.state;
    }
};

// FNV-1a over component, metric and the state's four bytes, combined.
struct ThresholdKeyHash {
    std::size_t operator()(const ThresholdKey& key) const;
};

struct ThresholdSet {
    double warning = 0;
    double critical = 0;
    double mean = 0;
    double std_deviation = 0;
    double percentile_95 = 0;
    double percentile_99 = 0;
    std::int32_t samples_collected = 0;
    std::int32_t false_positives = 0;
    std::int32_t true_positives = 0;
    std::int32_t adjustments = 0;
    std::chrono::steady_clock::time_point last_adjusted{};
    double multiplier = 1.0;
    bool learning = true;

    double GetEffectiveWarning() const { return warning * multiplier; }
};

struct ThresholdStatistics {
    std::int32_t total = 0;
    std::int32_t learning = 0;
    std::int32_t stable = 0;
    std::int32_t total_adjustments = 0;
    std::int32_t total_false_positives = 0;
    std::int32_t total_true_positives = 0;
    double average_multiplier = 1.0;
    std::unordered_map<std::string, std::int32_t> adjustments_by_component;
};

// "IDLE" .. "INFECTED" for 0..7, "UNKNOWN" for any other value.
std::string ThresholdStateText(SystemState state);
// The eight texts and "UNKNOWN" back to their states (exact, case-sensitive); nullopt otherwise.
std::optional<SystemState> ThresholdStateFromText(const std::string& text);
// The metric names the feed sends and the engine, its analyses and its stored baselines use
// ("utilization_percent" of CPU and memory, "load_percent" of a GPU); the older short names of
// stored rows, seeded defaults and priors ("utilization", "usage_percent", "usage", ...) name the
// same figures and are read as these. Any other name is kept as it is.
std::string ThresholdMetricName(const std::string& component, const std::string& metric);
// True when `value` is a plausible threshold of `metric`: finite, above 0 and within the
// metric's range (temperatures up to 150, percentages up to 100, anything else up to 1e12).
bool IsPlausibleThreshold(const std::string& metric, double value);

class AdaptiveThresholdManager {
  public:
    static constexpr std::int32_t kMinSamples = 100;
    // Upper bound of stored sets; lookups beyond it answer the default without storing it.
    static constexpr std::size_t kMaxSets = 4096;
    static constexpr std::size_t kMaxNameBytes = 100;

    explicit AdaptiveThresholdManager(std::shared_ptr<const Clock> clock = SystemClock());
    // Queues a save of every stored set when a handler is set (without waiting for it).
    ~AdaptiveThresholdManager();
    AdaptiveThresholdManager(const AdaptiveThresholdManager&) = delete;
    AdaptiveThresholdManager& operator=(const AdaptiveThresholdManager&) = delete;

    // Stores the handler (non-owning) and loads the table.
    void Initialize(Database::DbOperationsHandler* handler);
    // Rows with an unreadable number or an unknown state are skipped (logged once per load).
    void LoadThresholdsFromDatabase();

    // The stored set, or the built-in default, stored first. Metric names are read through
    // ThresholdMetricName.
    ThresholdSet GetThresholds(const std::string& component, const std::string& metric, SystemState state);
    // Merges a prior (values of 0 or less leave a field as it was) and queues its save. A prior
    // with an implausible value, or one that would leave warning at or above critical, is
    // refused whole; the result says whether it was taken.
    bool SetPriorThresholds(const std::string& component, const std::string& metric, SystemState state,
                            double warning, double critical, int samples);
    // Writes every stored set in one transaction: at once on the database writer thread, else
    // through a write task waited for up to `wait`. True only when the rows were written; false
    // without a handler, on a failed write (nothing of it kept) or when the wait ran out.
    bool SaveAllThresholds(std::chrono::milliseconds wait = std::chrono::seconds(10));
    ThresholdStatistics GetStatistics() const;

    // The built-in set; last adjusted is left at the zero time point.
    static ThresholdSet GetDefaultThresholds(const std::string& component, const std::string& metric,
                                             SystemState state);

  private:
    // Queues the write of one set; a failed write is counted and logged by the writer.
    void SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& set);
    // The rows of every stored set; the caller holds the mutex.
    std::vector<BoundStatement> AllRowsLocked() const;

    ThresholdSet DefaultNow(const std::string& component, const std::string& metric, SystemState state) const;

    std::shared_ptr<const Clock> clock_;
    Database::DbOperationsHandler* db_handler_ = nullptr;
    std::unordered_map<ThresholdKey, ThresholdSet, ThresholdKeyHash> thresholds_;
    mutable std::mutex mutex_;
};

}  // namespace Korvalis::CHE
