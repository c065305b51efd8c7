/*
 * Keeps a sliding window of metric samples under history_mutex_ and, once at least ten are held,
 * derives two kinds of pattern from it under pattern_mutex_. Temporal patterns are keyed by hour
 * and CPU bucket, by high usage, and by quarter-hour marks. Activity patterns store a whole window
 * as sequences and are matched by similarity. UpdatePatterns folds each new sample into every
 * temporal pattern whose time fields match, and refreshes activity patterns that fit the last ten
 * samples. MetricStats keeps the running min, max, mean and standard deviation that these patterns
 * carry.
 */
#include "Core/che/memory/pattern_memory.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

// Incremental population statistics. From mean 10, std 0, count 1, adding x = 20 gives m2 = 15 and
// variance (10·5 + 0)/2 = 25, so std_dev becomes 5.
void MetricStats::Update(double x) {
    if (count == 0) {
        min = max = mean = x;
        std_dev = 0;
        count = 1;
        return;
    }
    const double n = count;
    const double m = mean;
    min = std::min(x, min);
    max = std::max(x, max);
    const double m2 = (m * n + x) / (n + 1);
    // The old variance is recovered as std_dev squared, so only the deviation needs storing
    // between calls.
    const double variance = ((x - m) * (x - m2) + std_dev * std_dev * n) / (n + 1);
    std_dev = std::sqrt(variance);
    mean = m2;
    count = count + 1;
}

// A null clock falls back to SystemClock(), so clock_ is never null afterwards.
PatternMemory::PatternMemory(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()) {}

void PatternMemory::LearnFromMetrics(const StateMetrics& metrics, SystemState /*state*/) {
    // The history lock is taken before the pattern lock, the same order UpdatePatterns uses.
    // Reversing either order could deadlock the two against each other.
    std::lock_guard history(history_mutex_);
    window_.push_back(metrics);
    if (window_.size() > kWindowSize) window_.pop_front();
    // Below ten samples nothing is detected. The sample is still kept in the window.
    if (window_.size() < 10) return;
    // The detectors take a vector and index it, so the deque is copied once here.
    std::vector<StateMetrics> copy(window_.begin(), window_.end());
    std::lock_guard patterns(pattern_mutex_);
    DetectNewTemporalPattern(copy);
    DetectActivityPattern(copy);
}

// Linear scan by id. The caller must already hold pattern_mutex_, as both detectors do.
bool PatternMemory::HasTemporalPattern(const std::string& id) const {
    return std::any_of(temporal_patterns_.begin(), temporal_patterns_.end(),
                       [&](const TemporalPattern& p) { return p.pattern_id == id; });
}

void PatternMemory::AddTemporalPattern(TemporalPattern pattern) {
    // The description is copied out first because the pattern is moved into the list before
    // logging.
    std::string description = pattern.description;
    temporal_patterns_.push_back(std::move(pattern));
    KLOG(CheEngine, Info, "[PATTERN] NEW: {} (Total: {})", description, temporal_patterns_.size());
}

// Each of the three pattern kinds is added only if its id is new and the kMaxPatterns cap is not
// yet reached.
void PatternMemory::DetectNewTemporalPattern(const std::vector<StateMetrics>& window) {
    if (window.size() < 10) return;
    const std::int64_t now = clock_->NowTicks();
    const LocalTimeFields local = clock_->ToLocal(now);
    const int h = local.hour, w = local.weekday, mi = local.minute;

    double avg_cpu = 0, avg_mem = 0, avg_gpu = 0;
    for (const auto& s : window) {
        avg_cpu += s.cpu_usage;
        avg_mem += s.memory_usage;
        avg_gpu += s.gpu_usage;
    }
    const double n = static_cast<double>(window.size());
    avg_cpu /= n;
    avg_mem /= n;
    avg_gpu /= n;

    // Truncation of a non-finite average has no meaning; such a window makes no pattern id.
    auto trunc_int = [](double v) -> long long {
        if (!std::isfinite(v)) return 0;
        return static_cast<long long>(std::trunc(std::clamp(v, -1e15, 1e15)));
    };

    auto fresh = [&]() {
        TemporalPattern p;
        p.created_at = p.last_matched = now;
        return p;
    };

    const bool finite = std::isfinite(avg_cpu) && std::isfinite(avg_mem);
    if (finite) {
        // Buckets CPU down to tens: an average of 47.3 gives trunc(4.73)·10 = 40 and the id
        // "hour_14_cpu_40" at 14h. An average of −3 truncates toward zero, giving bucket 0.
        const long long bucket = trunc_int(avg_cpu / 10) * 10;
        const std::string id = "hour_" + std::to_string(h) + "_cpu_" + std::to_string(bucket);
        if (!HasTemporalPattern(id) && temporal_patterns_.size() < kMaxPatterns) {
            TemporalPattern p = fresh();
            p.pattern_id = id;
            p.hour_of_day = h;
            p.day_of_week = w;
            for (const auto& s : window) {
                p.cpu_stats.Update(s.cpu_usage);
                p.memory_stats.Update(s.memory_usage);
                p.disk_stats.Update(s.disk_io_rate);
                p.network_stats.Update(s.network_rate);
            }
            p.occurrence_count = 1;
            p.confidence_score = 0.5;
            p.description = "Hour " + std::to_string(h) + " CPU~" + std::to_string(bucket) + "%";
            AddTemporalPattern(std::move(p));
        }
    }

    // avg_gpu only takes part in this threshold; it never appears in the id or the statistics.
    if (finite && (avg_cpu > 50 || avg_mem > 70 || avg_gpu > 40)) {
        const std::string cpu_text = std::to_string(trunc_int(avg_cpu));
        const std::string mem_text = std::to_string(trunc_int(avg_mem));
        const std::string id = "high_" + cpu_text + "_" + mem_text;
        if (!HasTemporalPattern(id) && temporal_patterns_.size() < kMaxPatterns) {
            TemporalPattern p = fresh();
            p.pattern_id = id;
            for (const auto& s : window) {
                p.cpu_stats.Update(s.cpu_usage);
                p.memory_stats.Update(s.memory_usage);
            }
            p.occurrence_count = 1;
            p.confidence_score = 0.6;
            p.description = "HighUsage CPU:" + cpu_text + "% Mem:" + mem_text + "%";
            AddTemporalPattern(std::move(p));
        }
    }

    // Quarter-hour ids depend only on the local clock, not on the window's averages.
    if (mi == 0 || mi == 15 || mi == 30 || mi == 45) {
        const std::string id = "min_" + std::to_string(h) + "_" + std::to_string(mi);
        if (!HasTemporalPattern(id) && temporal_patterns_.size() < kMaxPatterns) {
            TemporalPattern p = fresh();
            p.pattern_id = id;
            p.hour_of_day = h;
            for (const auto& s : window) {
                p.cpu_stats.Update(s.cpu_usage);
                p.memory_stats.Update(s.memory_usage);
            }
            p.occurrence_count = 1;
            p.confidence_score = 0.4;
            // Only minute 0 gets padding, giving "14:00"; 15, 30 and 45 already have two digits.
            p.description = "15min@" + std::to_string(h) + ":" + (mi < 10 ? "0" : "") + std::to_string(mi);
            AddTemporalPattern(std::move(p));
        }
    }
}

void PatternMemory::DetectActivityPattern(const std::vector<StateMetrics>& window) {
    if (window.size() < 10) return;
    double avg_cpu = 0, avg_mem = 0, avg_disk = 0;
    for (const auto& s : window) {
        avg_cpu += s.cpu_usage;
        avg_mem += s.memory_usage;
        avg_disk += s.disk_io_rate;
    }
    const double n = static_cast<double>(window.size());
    avg_cpu /= n;
    avg_mem /= n;
    avg_disk /= n;
    // Windows with low average use make no activity pattern.
    if (!(avg_cpu > 30 || avg_mem > 50 || avg_disk > 50)) return;
    // At the cap the method returns before matching, so existing patterns are no longer relearned
    // either.
    if (activity_patterns_.size() >= kMaxPatterns) return;
    for (auto& p : activity_patterns_) {
        // The first pattern scoring above 0.7 is overwritten with this window and no new pattern
        // is made.
        if (CalculateSimilarity(p, window) > 0.7) {
            LearnFromWindow(p, window);
            return;
        }
    }
    const std::int64_t now = clock_->NowTicks();
    ActivityPattern p;
    // Numbers follow the list size, so ids run activity_0, activity_1 and so on.
    const std::string number = std::to_string(activity_patterns_.size());
    p.pattern_id = "activity_" + number;
    p.activity_name = "UnknownActivity_" + number;
    p.variation_tolerance = 0.2;
    p.sample_count = 0;
    p.user_labeled = false;
    p.first_seen = p.last_seen = now;
    LearnFromWindow(p, window);
    activity_patterns_.push_back(std::move(p));
}

// Replaces the stored sequences wholesale with this window rather than blending them.
void PatternMemory::LearnFromWindow(ActivityPattern& p, const std::vector<StateMetrics>& window) {
    if (window.empty()) return;
    p.cpu_sequence.clear();
    p.memory_sequence.clear();
    p.disk_sequence.clear();
    // Peaks start at 0, so readings that are all negative leave a peak of 0.
    p.peak_cpu = p.peak_memory = p.peak_disk_io = 0;
    for (const auto& s : window) {
        p.cpu_sequence.push_back(s.cpu_usage);
        p.memory_sequence.push_back(s.memory_usage);
        p.disk_sequence.push_back(s.disk_io_rate);
        if (s.cpu_usage > p.peak_cpu) p.peak_cpu = s.cpu_usage;
        if (s.memory_usage > p.peak_memory) p.peak_memory = s.memory_usage;
        if (s.disk_io_rate > p.peak_disk_io) p.peak_disk_io = s.disk_io_rate;
    }
    p.sample_count += 1;
    // Duration is taken as the number of samples in the window.
    p.typical_duration_seconds = static_cast<std::int32_t>(window.size());
    // Confidence grows 0.05 per learn. One sample gives 0.35, and the 0.95 ceiling is reached at
    // thirteen.
    p.confidence_score = std::min(0.3 + 0.05 * p.sample_count, 0.95);
    p.last_seen = clock_->NowTicks();
}

double PatternMemory::CalculateSimilarity(const ActivityPattern& pattern,
                                          const std::vector<StateMetrics>& samples) {
    const std::size_t n = pattern.cpu_sequence.size();
    if (n == 0 || samples.size() < n || pattern.memory_sequence.size() < n ||
        pattern.disk_sequence.size() < n) {
        return 0;
    }
    // Compares the pattern against the most recent n samples only.
    const std::size_t offset = samples.size() - n;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const StateMetrics& s = samples[offset + i];
        // Each field is scaled before averaging: CPU and memory by 100, disk by 500. A gap of 10
        // CPU, 5 memory and 50 disk gives (0.1 + 0.05 + 0.1)/3 ≈ 0.083, so similarity is about
        // 0.917.
        sum += (std::fabs(s.memory_usage - pattern.memory_sequence[i]) / 100 +
                std::fabs(s.cpu_usage - pattern.cpu_sequence[i]) / 100 +
                std::fabs(s.disk_io_rate - pattern.disk_sequence[i]) / 500) /
               3;
    }
    const double avg = sum / static_cast<double>(n);
    double similarity = 1 - avg;
    // With tolerance 0.2 this floor never changes the result, since 1 − avg is already at least
    // 0.8. Only larger tolerances lift it.
    if (avg <= pattern.variation_tolerance) similarity = std::max(similarity, 0.8);
    // NaN (non-finite samples) counts as no similarity.
    if (!(similarity > 0)) return 0;
    return similarity;
}

// A field of −1 matches any value of that field.
bool PatternMemory::MatchesTime(const TemporalPattern& p, std::int64_t ticks) const {
    const LocalTimeFields t = clock_->ToLocal(ticks);
    if (p.hour_of_day != -1 && p.hour_of_day != t.hour) return false;
    if (p.day_of_week != -1 && p.day_of_week != t.weekday) return false;
    if (p.day_of_month != -1 && p.day_of_month != t.day_of_month) return false;
    if (p.month_of_year != -1 && p.month_of_year != t.month) return false;
    return true;
}

void PatternMemory::UpdatePatterns(const StateMetrics& m, std::int64_t now) {
    std::lock_guard history(history_mutex_);
    std::lock_guard patterns(pattern_mutex_);
    for (auto& p : temporal_patterns_) {
        // Matching uses the passed time, while last_matched below takes the clock's current ticks.
        if (!MatchesTime(p, now)) continue;
        p.cpu_stats.Update(m.cpu_usage);
        p.memory_stats.Update(m.memory_usage);
        p.disk_stats.Update(m.disk_io_rate);
        p.network_stats.Update(m.network_rate);
        p.occurrence_count += 1;
        p.confidence_score = std::min(p.confidence_score + 0.01, 0.95);
        p.last_matched = clock_->NowTicks();
    }
    if (window_.size() >= 10) {
        // Patterns longer than ten samples score 0 against this slice, because CalculateSimilarity
        // needs at least n samples. Such patterns never have last_seen refreshed here.
        std::vector<StateMetrics> last(window_.end() - 10, window_.end());
        for (auto& p : activity_patterns_) {
            if (CalculateSimilarity(p, last) > 0.8) p.last_seen = now;
        }
    }
}

std::vector<TemporalPattern> PatternMemory::GetTemporalPatterns() const {
    // Returns a copy taken under the lock, so callers can read it without holding pattern_mutex_.
    std::lock_guard lock(pattern_mutex_);
    return temporal_patterns_;
}

std::vector<ActivityPattern> PatternMemory::GetActivityPatterns() const {
    std::lock_guard lock(pattern_mutex_);
    return activity_patterns_;
}

std::uint32_t PatternMemory::GetTotalPatternCount() const {
    std::lock_guard lock(pattern_mutex_);
    // Sums both lists; the result is narrowed to 32 bits.
    return static_cast<std::uint32_t>(temporal_patterns_.size() + activity_patterns_.size());
}

std::size_t PatternMemory::WindowSize() const {
    std::lock_guard lock(history_mutex_);
    return window_.size();
}

}  // namespace Korvalis::CHE
