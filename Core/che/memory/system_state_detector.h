// Classifies the machine's activity (idle, office work, gaming, ...) from a stream of samples,
// switching state only when the best candidate is confident and the current state was held 3 s.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/memory/state_metrics.h"

namespace Korvalis::CHE {

struct StateDefinition {
    SystemState state = SystemState::UNKNOWN;
    std::string state_name;
    double cpu_min = 0;
    double cpu_max = 0;
    double cpu_variance_max = 0;
    double gpu_min = 0;
    double gpu_max = 0;
    double memory_change_rate = 0;
    double disk_io_min = 0;
    double disk_io_max = 0;
    std::vector<std::string> key_processes;
};

struct StateTransition {
    SystemState from_state = SystemState::UNKNOWN;
    SystemState to_state = SystemState::UNKNOWN;
    std::int64_t timestamp = 0;
    std::int32_t duration_seconds = 0;
    double confidence = 0;
    std::string trigger_process;
};

// True when `process_name` matches the key process `key`: both case-folded, a name without
// the ".exe" suffix is compared as if it had it (so Linux "gcc" matches "gcc.exe"), and the
// key may occur anywhere inside the name ("cmake.exe" contains "make.exe").
bool ProcessMatchesKey(const std::string& process_name, const std::string& key);

class SystemStateDetector {
  public:
    explicit SystemStateDetector(std::shared_ptr<const Clock> clock = SystemClock());

    // Adds the sample to the histories, scores the candidates, may switch state; writes the
    // best candidate's confidence to `confidence` and returns the current state.
    SystemState DetectState(const StateMetrics& metrics, double& confidence);
    SystemState GetCurrentState() const;
    double GetStateConfidence() const;

  private:
    struct Candidate {
        SystemState state;
        double score;
    };

    static std::unordered_map<SystemState, StateDefinition> BuildDefinitions();
    double CpuVariance() const;
    double MemoryChange() const;
    static int MatchCount(const std::vector<std::string>& processes, const StateDefinition& def);
    std::string TriggerProcess(const StateMetrics& metrics) const;

    std::shared_ptr<const Clock> clock_;
    std::unordered_map<SystemState, StateDefinition> definitions_;
    std::deque<double> cpu_history_;
    std::deque<double> memory_history_;
    SystemState current_state_ = SystemState::UNKNOWN;
    double current_confidence_ = 0;
    std::int64_t state_start_time_ = 0;
    std::deque<StateTransition> transition_history_;
    mutable std::mutex detection_mutex_;
    std::mutex history_mutex_;
};

}  // namespace Korvalis::CHE
