// Learns recurring usage from a sliding window of samples: temporal patterns (tied to the
// local hour, a quarter hour, or sustained high usage) and activity patterns (resource curves
// of busy periods, recognised again by similarity).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::CHE {

// Running statistics of one value (population standard deviation).
struct MetricStats {
    double min = 0;
    double max = 0;
    double mean = 0;
    double std_dev = 0;
    std::int32_t count = 0;

    void Update(double x);
};

struct TemporalPattern {
    std::string pattern_id;
    std::int32_t granularity = 0;
    std::int32_t hour_of_day = -1;
    std::int32_t day_of_week = -1;
    std::int32_t day_of_month = -1;
    std::int32_t month_of_year = -1;
    MetricStats cpu_stats;
    MetricStats memory_stats;
    MetricStats disk_stats;
    MetricStats network_stats;
    std::int32_t occurrence_count = 0;
    double confidence_score = 0;
    std::int64_t last_matched = 0;
    std::int64_t created_at = 0;
    std::string description;
    bool enabled = true;
};

struct ActivityPattern {
    std::string pattern_id;
    std::string activity_name;
    std::vector<double> cpu_sequence;
    std::vector<double> memory_sequence;
    std::vector<double> disk_sequence;
    std::int32_t typical_duration_seconds = 0;
    double peak_cpu = 0;
    double peak_memory = 0;
    double peak_disk_io = 0;
    double variation_tolerance = 0.2;
    std::int32_t sample_count = 0;
    double confidence_score = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    bool user_labeled = false;
};

class PatternMemory {
  public:
    static constexpr std::size_t kWindowSize = 3600;
    static constexpr std::size_t kMaxPatterns = 1000;

    explicit PatternMemory(std::shared_ptr<const Clock> clock = SystemClock());

    // Adds the sample to the window and, from ten samples on, runs pattern detection. The
    // state is accepted for the caller's convenience; detection does not depend on it.
    void LearnFromMetrics(const StateMetrics& metrics, SystemState state);
    // Feeds the sample into every temporal pattern matching `now` (100-ns ticks) and marks
    // activity patterns resembling the latest ten samples.
    void UpdatePatterns(const StateMetrics& metrics, std::int64_t now);

    std::vector<TemporalPattern> GetTemporalPatterns() const;
    std::vector<ActivityPattern> GetActivityPatterns() const;
    std::uint32_t GetTotalPatternCount() const;

    // Exposed for tests: the similarity and time test used by the operations above.
    static double CalculateSimilarity(const ActivityPattern& pattern,
                                      const std::vector<StateMetrics>& samples);
    bool MatchesTime(const TemporalPattern& pattern, std::int64_t ticks) const;
    std::size_t WindowSize() const;

  private:
    void DetectNewTemporalPattern(const std::vector<StateMetrics>& window);
    void DetectActivityPattern(const std::vector<StateMetrics>& window);
    void LearnFromWindow(ActivityPattern& pattern, const std::vector<StateMetrics>& window);
    bool HasTemporalPattern(const std::string& id) const;
    void AddTemporalPattern(TemporalPattern pattern);

    std::shared_ptr<const Clock> clock_;
    std::deque<StateMetrics> window_;
    std::vector<TemporalPattern> temporal_patterns_;
    std::vector<ActivityPattern> activity_patterns_;
    mutable std::mutex history_mutex_;
    mutable std::mutex pattern_mutex_;
};

}  // namespace Korvalis::CHE
