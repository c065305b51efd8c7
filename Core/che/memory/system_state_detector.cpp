/*
 * Scores each incoming sample against eight fixed state definitions and keeps the current state
 * under a hold rule. DetectState appends CPU and memory to 60-value histories, derives the CPU
 * variance and the last memory change from them, and then runs one scoring function per state. A
 * state whose score passes its own threshold becomes a candidate, and the highest-scoring
 * candidate is the best. The best candidate's confidence mixes the share of its key processes
 * found with how many of four range tests pass. A switch is made and recorded in a bounded
 * transition list only when the best differs from the current state, its confidence is at least
 * 0.5, and the current state has been held for three whole seconds.
 */
#include "Core/che/memory/system_state_detector.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/text_parse.h"

namespace Korvalis::CHE {

namespace {

// Number of samples kept for the variance and memory-change tests; the oldest are dropped first.
constexpr std::size_t kHistorySize = 60;
constexpr std::size_t kMaxTransitions = 100;

// Inclusive at both ends; a NaN value fails both comparisons and so is never in range.
bool InRange(double v, double lo, double hi) { return lo <= v && v <= hi; }

}  // namespace

bool ProcessMatchesKey(const std::string& process_name, const std::string& key) {
    std::string name = korvalis::platform::AsciiLower(process_name);
    // Names that already end in .exe after lowering are kept as they are; 'jobs' becomes
    // 'jobs.exe' and therefore contains the key 'obs.exe'.
    if (!name.ends_with(".exe")) name += ".exe";
    return name.find(korvalis::platform::AsciiLower(key)) != std::string::npos;
}

// A null clock falls back to the system clock; the start time set here counts as the start of the
// first state, so no switch can happen within three seconds of construction.
SystemStateDetector::SystemStateDetector(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), definitions_(BuildDefinitions()) {
    state_start_time_ = clock_->NowTicks();
}

std::unordered_map<SystemState, StateDefinition> SystemStateDetector::BuildDefinitions() {
    using S = SystemState;
    // Positional fields are state, name, CPU min and max, CPU variance bound, GPU min and max,
    // memory-change bound, disk min and max, and key processes. IDLE, for example, accepts CPU 0
    // to 5, variance up to 2, GPU 0 to 2, memory change up to 0.1 and disk 0 to 10. Keys are
    // compared case-folded, so 'gta5' matches 'GTA5.exe'.
    std::vector<StateDefinition> defs = {
        {S::IDLE, "IDLE", 0, 5, 2, 0, 2, 0.1, 0, 10, {}},
        {S::WORKING,
         "WORKING",
         15,
         40,
         15,
         0,
         10,
         5,
         5,
         50,
         {"chrome.exe", "firefox.exe", "msedge.exe", "code.exe", "devenv.exe", "outlook.exe", "teams.exe"}},
        {S::GAMING,
         "GAMING",
         60,
         90,
         10,
         70,
         99,
         2,
         10,
         100,
         {"game.exe", "GTA5.exe", "csgo.exe", "valorant.exe", "minecraft.exe", "fortnite.exe"}},
        {S::STREAMING,
         "STREAMING",
         20,
         30,
         5,
         15,
         40,
         3,
         5,
         30,
         {"obs.exe", "obs64.exe", "zoom.exe", "teams.exe", "discord.exe", "streamlabs.exe"}},
        {S::COMPILING,
         "COMPILING",
         90,
         100,
         5,
         0,
         10,
         10,
         50,
         200,
         {"cl.exe", "gcc.exe", "g++.exe", "javac.exe", "msbuild.exe", "cmake.exe", "make.exe"}},
        {S::MAINTENANCE,
         "MAINTENANCE",
         10,
         50,
         20,
         0,
         5,
         5,
         100,
         500,
         {"TrustedInstaller.exe", "svchost.exe", "MsMpEng.exe", "defrag.exe", "SearchIndexer.exe"}},
        {S::CRYPTO_MINING, "CRYPTO_MINING", 95, 100, 2, 95, 100, 0.5, 0, 10, {}},
        {S::INFECTED, "INFECTED", 0, 100, 30, 0, 100, 20, 0, 500, {}},
    };
    std::unordered_map<SystemState, StateDefinition> map;
    // Each state appears once in the list, so every emplace inserts.
    for (auto& d : defs) map.emplace(d.state, std::move(d));
    return map;
}

double SystemStateDetector::CpuVariance() const {
    // With fewer than two values the variance is 0, so on the first sample every variance bound
    // passes.
    if (cpu_history_.size() < 2) return 0;
    double mean = 0;
    for (double v : cpu_history_) mean += v;
    mean /= static_cast<double>(cpu_history_.size());
    double sum = 0;
    for (double v : cpu_history_) sum += (v - mean) * (v - mean);
    // Population variance: the sum is divided by the count, not by the count minus one.
    return sum / static_cast<double>(cpu_history_.size());
}

double SystemStateDetector::MemoryChange() const {
    if (memory_history_.size() < 2) return 0;
    // Only the last two memory values count; the size check makes both indices valid.
    return std::fabs(memory_history_.back() - memory_history_[memory_history_.size() - 2]);
}

// Counts processes, not keys: a process matching several keys counts once ('cmake' matches both
// 'cmake.exe' and 'make.exe'), while the same name listed twice counts twice.
int SystemStateDetector::MatchCount(const std::vector<std::string>& processes, const StateDefinition& def) {
    int count = 0;
    for (const auto& name : processes) {
        for (const auto& key : def.key_processes) {
            if (ProcessMatchesKey(name, key)) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// Looks only at active_processes, against the keys of every state rather than just the new one. It
// returns the smallest matching name in string order, so the result does not depend on map
// iteration order; the result is empty when nothing matches.
std::string SystemStateDetector::TriggerProcess(const StateMetrics& metrics) const {
    std::vector<std::string> hits;
    for (const auto& name : metrics.active_processes) {
        bool match = false;
        for (const auto& [state, def] : definitions_) {
            for (const auto& key : def.key_processes) {
                if (ProcessMatchesKey(name, key)) {
                    match = true;
                    break;
                }
            }
            if (match) break;
        }
        if (match) hits.push_back(name);
    }
    if (hits.empty()) return {};
    return *std::min_element(hits.begin(), hits.end());
}

SystemState SystemStateDetector::DetectState(const StateMetrics& m, double& confidence) {
    std::lock_guard lock(detection_mutex_);
    cpu_history_.push_back(m.cpu_usage);
    memory_history_.push_back(m.memory_usage);
    if (cpu_history_.size() > kHistorySize) cpu_history_.pop_front();
    if (memory_history_.size() > kHistorySize) memory_history_.pop_front();

    const std::int64_t now = clock_->NowTicks();
    const double variance = CpuVariance();
    const double mem_change = MemoryChange();
    // Additional processes join the active ones for every key test.
    std::vector<std::string> processes = m.active_processes;
    processes.insert(processes.end(), m.additional_processes.begin(), m.additional_processes.end());

    const double cpu = m.cpu_usage, gpu = m.gpu_usage, disk = m.disk_io_rate;
    auto cpu_in = [&](const StateDefinition& d) { return InRange(cpu, d.cpu_min, d.cpu_max); };
    auto gpu_in = [&](const StateDefinition& d) { return InRange(gpu, d.gpu_min, d.gpu_max); };
    auto disk_in = [&](const StateDefinition& d) { return InRange(disk, d.disk_io_min, d.disk_io_max); };
    auto var_ok = [&](const StateDefinition& d) { return variance <= d.cpu_variance_max; };
    auto mem_ok = [&](const StateDefinition& d) { return mem_change <= d.memory_change_rate; };

    std::vector<Candidate> candidates;
    // A state becomes a candidate only when its score is strictly above the threshold; a state
    // missing from the map is skipped.
    auto score_state = [&](SystemState s, double threshold, auto&& fn) {
        auto it = definitions_.find(s);
        if (it == definitions_.end()) return;
        double score = fn(it->second);
        if (score > threshold) candidates.push_back({s, score});
    };
    score_state(SystemState::IDLE, 0.5, [&](const StateDefinition& d) {
        double s = 0;
        if (cpu_in(d)) s += 0.3;
        if (var_ok(d)) s += 0.2;
        if (gpu_in(d)) s += 0.2;
        if (disk_in(d)) s += 0.15;
        if (mem_ok(d)) s += 0.15;
        return s;
    });
    score_state(SystemState::GAMING, 0.6, [&](const StateDefinition& d) {
        double s = 0;
        if (gpu_in(d)) s += 0.4;
        if (cpu_in(d)) s += 0.25;
        if (MatchCount(processes, d) > 0) s += 0.25;
        if (var_ok(d)) s += 0.1;
        return s;
    });
    score_state(SystemState::COMPILING, 0.6, [&](const StateDefinition& d) {
        double s = 0;
        if (cpu_in(d)) s += 0.35;
        if (MatchCount(processes, d) > 0) s += 0.35;
        if (disk_in(d)) s += 0.2;
        if (gpu_in(d)) s += 0.1;
        return s;
    });
    score_state(SystemState::STREAMING, 0.5, [&](const StateDefinition& d) {
        double s = 0;
        if (MatchCount(processes, d) >= 1) s += 0.4;
        if (cpu_in(d)) s += 0.2;
        if (gpu_in(d)) s += 0.2;
        if (m.network_rate > 1) s += 0.15;
        if (var_ok(d)) s += 0.05;
        return s;
    });
    score_state(SystemState::MAINTENANCE, 0.5, [&](const StateDefinition& d) {
        double s = 0;
        if (disk_in(d)) s += 0.4;
        if (MatchCount(processes, d) > 0) s += 0.3;
        if (cpu_in(d)) s += 0.15;
        if (gpu_in(d)) s += 0.1;
        if (var_ok(d)) s += 0.05;
        return s;
    });
    score_state(SystemState::WORKING, 0.5, [&](const StateDefinition& d) {
        double s = 0;
        if (cpu_in(d)) s += 0.25;
        if (gpu_in(d)) s += 0.15;
        int matches = MatchCount(processes, d);
        // One matching process adds 0.5 x 0.35 = 0.175; two or more add the full 0.35.
        if (matches > 0) s += std::min(matches * 0.5, 1.0) * 0.35;
        if (disk_in(d)) s += 0.15;
        if (var_ok(d)) s += 0.1;
        return s;
    });
    score_state(SystemState::CRYPTO_MINING, 0.7, [&](const StateDefinition& d) {
        double s = 0;
        bool c = cpu_in(d), g = gpu_in(d);
        // Both CPU and GPU in range are worth 0.6 and one of them 0.3; since the other terms add
        // at most 0.4, a single range hit reaches only 0.7, which is not above the threshold.
        if (c && g) {
            s += 0.6;
        } else if (c || g) {
            s += 0.3;
        }
        if (var_ok(d)) s += 0.2;
        if (disk_in(d)) s += 0.1;
        if (mem_ok(d)) s += 0.1;
        return s;
    });
    score_state(SystemState::INFECTED, 0.6, [&](const StateDefinition& d) {
        double s = 0;
        // These use >= on the bounds, the reverse of var_ok and mem_ok, so a value exactly at a
        // bound passes both. On the first sample both variance and memory change are 0 and fail
        // here.
        if (variance >= d.cpu_variance_max) s += 0.3;
        if (mem_change >= d.memory_change_rate) s += 0.3;
        if ((cpu > 80 && disk < 10) || (disk > 200 && cpu < 20)) s += 0.3;
        if (m.network_rate > 5 && m.process_count < 100) s += 0.1;
        return s;
    });

    SystemState best = SystemState::UNKNOWN;
    double best_score = 0;
    // The comparison is strictly greater, so on equal scores the earlier candidate wins, in the
    // order IDLE, GAMING, COMPILING, STREAMING, MAINTENANCE, WORKING, CRYPTO_MINING, INFECTED;
    // with no candidate the best stays UNKNOWN with confidence 0.
    for (const auto& c : candidates) {
        if (c.score > best_score) {
            best = c.state;
            best_score = c.score;
        }
    }

    double best_confidence = 0;
    if (best != SystemState::UNKNOWN) {
        const StateDefinition& d = definitions_.at(best);
        // States without key processes get a neutral 0.5. For a quiet sample (CPU 2, GPU 1, disk
        // 3) scored as IDLE: 0.4 x 0.5 + 0.6 x (4 x 0.25) = 0.8. The memory-change test is not
        // among the four hits.
        double key_score = 0.5;
        if (!d.key_processes.empty()) {
            key_score = std::min(
                static_cast<double>(MatchCount(processes, d)) / static_cast<double>(d.key_processes.size()),
                1.0);
        }
        int hits = (cpu_in(d) ? 1 : 0) + (gpu_in(d) ? 1 : 0) + (disk_in(d) ? 1 : 0) + (var_ok(d) ? 1 : 0);
        best_confidence = 0.4 * key_score + 0.6 * (hits * 0.25);
    }
    confidence = best_confidence;

    if (best != current_state_ && best_confidence >= 0.5) {
        // Counted in whole seconds, truncated: a hold of 2.9 s gives 2, which is too short.
        std::int64_t held = (now - state_start_time_) / kTicksPerSecond;
        if (held >= 3) {
            StateTransition t;
            t.from_state = current_state_;
            t.to_state = best;
            t.timestamp = now;
            // Capped so that a very long hold fits the 32-bit field.
            t.duration_seconds = static_cast<std::int32_t>(std::min<std::int64_t>(held, INT32_MAX));
            t.confidence = best_confidence;
            t.trigger_process = TriggerProcess(m);
            {
                // history_mutex_ is taken while detection_mutex_ is held; the list keeps only the
                // newest 100 transitions.
                std::lock_guard history(history_mutex_);
                transition_history_.push_back(std::move(t));
                if (transition_history_.size() > kMaxTransitions) transition_history_.pop_front();
            }
            current_state_ = best;
            state_start_time_ = now;
        }
    }
    // Stored even when no switch happens, so GetStateConfidence can describe a different state
    // from the one GetCurrentState returns.
    current_confidence_ = best_confidence;
    // Returns the held state, not the best candidate.
    return current_state_;
}

SystemState SystemStateDetector::GetCurrentState() const {
    std::lock_guard lock(detection_mutex_);
    return current_state_;
}

double SystemStateDetector::GetStateConfidence() const {
    std::lock_guard lock(detection_mutex_);
    return current_confidence_;
}

}  // namespace Korvalis::CHE
